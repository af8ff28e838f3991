/* Public interface of the media server library: the settings record the host
 * fills from dms.conf, the reader of that file, and the server's start, stop,
 * create and destroy calls. */
#ifndef VDLNA_DMS_H
#define VDLNA_DMS_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct virdir_context;
typedef struct VUPnPDevice VUPnPDevice;

/* Called with a control point's IPv4 address (host byte order):
 * 0 = authorised, any other value = not. */
typedef int (*DmsClientAuthCallback)(uint32_t ip);
/* Called after a rescan request when client_auth is set. */
typedef void (*DmsPostScanCallback)(struct virdir_context* ctx, void* arg);

/* Every char* field is a heap copy (made by parseDmsConfOptions or by the
 * host in the same way); Dms_Stop frees them. Flags hold 0 or 1. */
typedef struct DmsOpenSettings {
    uint32_t reserved;
    char metaDbDir[128];
    char metaInfoDir[128];
    char mediaDir[128];
    char extMediaDir[128];
    char recordedDir[128];
    char timeshiftDirPath[128];
    char liveChannelInfoPath[128];
    char transcodedDir[128];
    uint8_t xcode;
    uint8_t multiResXcode;
    char xcodeSetting[2][256];
    char hlsSetting[3][256];
    uint32_t ContentXferPort;
    uint32_t ServicePort;
    char netInterface[12];
    char ipAddr[64];
    char wanInterface[12];
    char uuid[128];
    uint8_t DTCPprotected;
    char* friendlyName;
    uint8_t SupportXbox;
    char* manufacturer;
    char* manufacturerUrl;
    char* modelDescription;
    char* modelName;
    char* modelNumber;
    char* modelUrl;
    char* serialNumber;
    char* upc;
    char* presentationUrl;
    char* htmlRootDir;
    char* fileExtension;
    char* fileXcodableExt;
    uint8_t enableThumbnailGen;
    uint8_t mapFolderStructure;
    uint8_t sql_cds_tree;
    uint8_t internet_metaDB;
    uint8_t mediaClassification;
    uint8_t metaDB_searchFilename;
    uint8_t client_auth;
    uint8_t addStreamHeader;
    DmsClientAuthCallback client_auth_callback;
    DmsPostScanCallback callback_post_scan;
    void* callback_post_scan_arg;
    int32_t ssdpRefresh;
    uint8_t UPnP_UCTT;
    uint8_t CTT_TEST;
    uint8_t supportAVTransport;
    uint8_t supportSRS;
    uint8_t supportPlaylist;
    uint8_t autoVideoArtworks;
    uint32_t pvrDecKeyHandle;
    uint8_t timeshiftingEnabled;
    char* debug_log;
    char* debug_param;
    int32_t max_media_files;
    uint32_t sat_ip;
} DmsOpenSettings;

/* Reads dms.conf into the record (zero-filled by the caller, or with its own
 * presets in the fields the reader keeps), creates the media, time-shift and
 * recording directories and checks the directories do not overlap.
 * 0 = read and checked, -1 otherwise. */
int parseDmsConfOptions(const char* path, DmsOpenSettings* settings);

/* The file a new device UUID's "uuid=" line is appended to: the one set by
 * dmsSetUuidConfPath, else the configuration file the last successful
 * parseDmsConfOptions read; NULL when neither (then "/etc/dms.conf"). */
const char* dmsConfPath(void);
/* Names the file the "uuid=" line goes to (NULL: back to the file read). */
void dmsSetUuidConfPath(const char* path);

/* Initialises the UPnP stack on ip, creates the server and advertises it.
 * The device handle, 0 on failure. */
VUPnPDevice* Dms_Start(DmsOpenSettings* settings, const char* ip);
/* Stops and destroys the server (when handle is not 0) and frees the
 * settings' heap texts. */
void Dms_Stop(VUPnPDevice* handle, DmsOpenSettings* settings);

VUPnPDevice* VDlna_Dms_Create(DmsOpenSettings* settings);
void VDlna_Dms_Destroy(VUPnPDevice* handle);

/* The settings snapshot taken when the server was created. */
DmsOpenSettings* getDmsOpenSettings(void);

/* ---- While the server runs ---------------------------------------------- */
struct CDS_RESULT;   /* one Browse result: escaped DIDL-Lite text and counts */
struct DidlItemList; /* parsed DIDL-Lite items (vdlna_didl.h) */

/* Answered by the local browse while the content is not ready. */
#define VDLNA_DMS_NOT_READY 12288

/* Hands path to the scan thread; with wait non-zero waits for the scan. */
int VDlna_Dms_ReScan(DmsOpenSettings* settings, const char* path, int wait);
struct CDS_RESULT* VDlna_Dms_Create_Browse_Buffer(void);
void VDlna_Dms_Destroy_Browse_Buffer(struct CDS_RESULT* result);
/* Local Browse, as an unauthorised control point; a UPnP error code. */
int VDlna_Dms_Browse(const char* ObjectID, const char* BrowseFlag, const char* Filter,
                     const char* SortCriteria, uint32_t StartingIndex, uint32_t RequestedCount,
                     uint32_t* NumberReturned, uint32_t* TotalMatches, uint32_t* UpdateID,
                     struct CDS_RESULT* result);
/* Children of a container (RequestedCount 0 = all) as parsed items; the
 * list's earlier items are released first. */
int VDlna_Dms_BrowseChildren(const char* ObjectID, uint32_t StartingIndex, uint32_t RequestedCount,
                             uint32_t* NumberReturned, uint32_t* TotalMatches, uint32_t* UpdateID,
                             struct DidlItemList* list);
int VDlna_Dms_BrowseMetaData(const char* ObjectID, struct DidlItemList* list);
void VDlna_Dms_UpdateMeta(void);
int VDlna_Dms_Start(VUPnPDevice* handle);
int VDlna_Dms_Stop(VUPnPDevice* handle);
int VDlna_Dms_SetFriendlyName(VUPnPDevice* handle, const char* name);
/* The server's IP text (not a URL). */
const char* VDlna_Dms_GetDmsBaseUrl(void);
uint32_t VDlna_Dms_isStreaming(void);
/* The protection attributes of the file at path (each 0 or 1): secured files
 * are hidden from clients that are not authorised and refused to them (403).
 * ctx is the one of the post-scan callback. 0 stored, -1 nothing stored. */
int VDlna_Dms_updateMediaPerm(struct virdir_context* ctx, const char* path, uint32_t secured,
                              uint32_t streamingEncrypted, uint32_t fileEncrypted);
/* A stream prefix (at most 192 bytes) sent ahead of the file's bytes when
 * addStreamHeader is set; the file's attributes must be set first. 0 stored,
 * -1 refused (longer than 192 bytes, no attributes for path): nothing stored. */
int VDlna_Dms_updateMediaPrefix(struct virdir_context* ctx, const char* path,
                                const uint8_t* data, uint32_t length);
int VDlna_Dms_GetHlsResCount(const char* orig_url);
int VDlna_Dms_GetHlsResFromOrigUrl(const char* orig_url, int index, char* out, int size);
/* Scan thread state: 0 stopped, 1 preparing, 2 rescan requested, 3 ready. */
int32_t VDlna_Dms_GetScanState(void);
/* Base of channel and playlist URLs, or NULL when no content tree is open. */
const char* VDlna_Dms_GetBroadcastBaseUrl(void);
/* Live channels: publishes the platform's channel list read from path under
 * TV Channels (container 66, one container 67..70 per group, at most four
 * groups), ids from first_id (0: the next free ids); 1 when published, 0
 * otherwise. The second argument is not read. The channels are removed by a
 * rescan of a path that begins "tuner" (VDlna_Dms_ReScan). */
int create_broadcast_database(struct virdir_context* ctx, void* unused, uint32_t first_id,
                              const char* path);
/* The server's UDN text. */
const char* get_gUUID(void);

#ifdef __cplusplus
}
#endif
#endif

/* The directory database: the content object record, the fixed container
 * tree and the allocation list that owns in-memory objects, the context of
 * the open database, object lookups, accessors and the tree lock. */
#ifndef DMS_DIRDBASE_H
#define DMS_DIRDBASE_H
#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include "buffer.h"

#ifdef __cplusplus
#include <atomic>
typedef std::atomic<uint32_t> dirdb_atomic_u32;
typedef std::atomic<int32_t> dirdb_atomic_i32;
#else
typedef _Atomic uint32_t dirdb_atomic_u32;
typedef _Atomic int32_t dirdb_atomic_i32;
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct dlna_profile;    /* dms_profiles.h */
struct DmsOpenSettings; /* vdlna_dms.h */
struct sqlite3;
struct virdir_context;

/* ---- object ids ---------------------------------------------------- */
#define ROOT_CONTAINER_ID           0u
#define MUSIC_CONTAINER_ID          1u
#define VIDEO_CONTAINER_ID          2u
#define PHOTO_CONTAINER_ID          3u
#define ALL_MUSIC_CONTAINER_ID      4u
#define GENRE_CONTAINER_ID          5u
#define ARTIST_CONTAINER_ID         6u
#define ALBUM_CONTAINER_ID          7u
#define VIDEO_FOLDER_CONTAINER_ID   15u
#define PHOTO_FOLDER_CONTAINER_ID   16u
#define PLAYLIST_CONTAINER_ID       18u
#define RECORDED_CONTAINER_ID       64u
#define TV_CHANNELS_CONTAINER_ID    66u
#define FIRST_CHANNEL_GROUP_ID      67u /* 66 + group number */
#define LAST_CHANNEL_GROUP_ID       70u
#define FIRST_USER_CONTAINER_ID     71u
#define LAST_USER_CONTAINER_ID      9928u
#define LAST_STORAGE_FOLDER_ID      9999u
#define FIRST_ITEM_OBJECT_ID        10000u

#define CDS_OBJECT_CONTAINER        0x1u /* cds_object.flags bit 0 */
/* An item that no container counts (album art, transcoded copies): set it
 * before insert_item, which then leaves item_count alone, as remove_item
 * does later. */
#define CDS_OBJECT_UNCOUNTED        0x2u
/* The video's thumbnail was made (or tried) while the item was built. */
#define CDS_OBJECT_THUMB_TRIED      0x4u

/* Media type codes (file_info.MediaType). */
#define DMS_MEDIA_OTHER 0u
#define DMS_MEDIA_AUDIO 1u
#define DMS_MEDIA_VIDEO 4u
#define DMS_MEDIA_IMAGE 8u

/* Item kinds (dlna_info.itemType). */
#define DMS_ITEM_FILE    0
#define DMS_ITEM_CHANNEL 1

/* ---- the content object record -------------------------------------- */
#define CDS_TITLE_CAP      256
#define CDS_MIME_CLASS_CAP 128
#define CDS_PATH_CAP       256
#define CDS_FILE_PATH_CAP  4096 /* a file's full path: the system's path limit */
#define CDS_URL_CAP        256
#define CDS_PROTOCOL_CAP   1048
#define CDS_XFERURL_CAP    700
#define CDS_PLAY_SPEED_CAP 128
#define CDS_PROTO_MIME_CAP 160

typedef struct cds_container_part {
    uint32_t child_container_count; /* also the order number of the last child */
    uint32_t item_count;            /* items under it, kept in memory in both modes */
    uint32_t first_channel_id;      /* channel groups: id of the first channel */
} cds_container_part;

typedef struct cds_file_info {
    char fullpath[CDS_FILE_PATH_CAP];
    char protocol[CDS_PROTOCOL_CAP];
    char url[CDS_URL_CAP];
    char* importUri;
    uint32_t MediaType;
    uint64_t itemSize;
    uint32_t dtcp_protected;
    double itemDuration;
    char itemDurationString[24];
    uint32_t secured;
    uint32_t streamingEncrypted;
    uint32_t fileEncrypted;
    uint16_t videoWidth;
    uint16_t videoHeight;
} cds_file_info;

typedef struct cds_channel_info {
    int32_t channel_no;
    char channel_name[256];
    char ipaddr[64];
    int32_t port_no;
    char xferurl[CDS_XFERURL_CAP];
    int32_t video_pid;
    int32_t audio_pid;
    int32_t stream_type;
    int32_t freq;
    int32_t symbolRate;
    char qam_annex[32];
    int32_t type; /* 0 IP, 1 QAM, 2 SAT, 3 STREAMER, 4 OFDM */
    char qam_mode[32];
    int32_t xfer_protocol;
    char fullpath[CDS_PATH_CAP];
    char mime_protocol[CDS_PROTOCOL_CAP];
    char url[CDS_URL_CAP];
    int32_t MediaType;
    int64_t itemSize;
    int32_t dtcp_protected;
    char netType[256];
    char wanInterface[30];
    char sat_mode[32];
    char ofdm_mode[32];
    char cciMode[10];
    char priority[10];
    int32_t bandwidth;
    int32_t voltage;
    int32_t symbol_rate;
    char tone_enabled[8];
    /* The channel's own copy of its stream information. */
    uint16_t videoWidth;
    uint16_t videoHeight;
    int32_t videoCodec;
    int32_t audioCodec;
    int32_t videoPid;
    int32_t extraVideoPid;
    int32_t audioPid;
    int32_t pcrPid;
    int32_t pmtPid;
    int32_t mpegType;
    uint8_t psiValid;
    int32_t SourceID;
} cds_channel_info;

typedef struct cds_dlna_info {
    char* DlnaFeatures;
    int32_t ProtocolID;
    int32_t PlaySpeedID;
    int32_t ConvIndicator;
    int32_t Operations;
    uint32_t DlnaFlags;
    struct dlna_profile* profile; /* static in scanned items; owned copy in read-back ones */
    char play_speed[CDS_PLAY_SPEED_CAP];
    int32_t itemType;
    char proto_mime[CDS_PROTO_MIME_CAP];
} cds_dlna_info;

typedef struct cds_object {
    uint32_t id;
    uint32_t flags;
    char restricted[5];
    char title[CDS_TITLE_CAP];
    char mime_class[CDS_MIME_CLASS_CAP];
    /* The sixteen descriptive texts, heap, owned, NULL when absent. */
    char* album_art;
    char* language;
    char* description;
    char* date;
    char* icon;
    char* director;
    char* producer;
    char* artist;
    char* actor;
    char* author;
    char* publisher;
    char* creator;
    char* Album_Title;
    char* Genre;
    char* TrackNum;
    char* res1;
    int32_t parent_id;
    char searchable[2];
    struct cds_object* parent;
    struct cds_object* next_sibling;
    struct cds_object* first_child;
    struct cds_object* next_item;
    cds_container_part container;
    cds_file_info file_info;
    cds_channel_info channel_info;
    cds_dlna_info dlna_info;
} cds_object;

#define CDS_OBJECT_TEXT_COUNT 16
/* The descriptive text fields in column order (album_art .. res1). */
char** cds_object_text_field(cds_object* obj, int index);

/* ---- object records (creation, release, texts, URL) ----------------- */
/* A new zero-filled record, or NULL. */
cds_object* cds_object_create(void);
/* Releases the sixteen texts, DlnaFeatures and importUri (not the profile). */
void cds_object_free_contents(cds_object* obj);
/* cds_object_free_contents, then the record itself. */
void cds_object_destroy(cds_object* obj);
/* Replaces a heap text field (releasing the old text); NULL clears it.
 * Answers 0, or -1 when no memory (the field is then left as it was). */
int cds_object_set_text(char** field, const char* text);
/* Copies src into dst (capacity cap) cut at a character boundary: never
 * inside a UTF-8 sequence nor an XML entity. Answers the length kept. */
size_t dirdb_copy_cut(char* dst, size_t cap, const char* src);
/* A container's title for a raw name: XML-escaped for the SOAP body and
 * cut to 254 bytes at a character boundary. Folder names are compared with
 * container titles in this form. */
void dirdb_container_title(char* out, size_t cap, const char* raw);
/* Sets the title (255 bytes at most, cut at a character boundary). */
void cds_object_set_title(cds_object* obj, const char* title);
/* Sets file_info.fullpath; -1 with a log line when the path does not fit
 * (it is never stored cut), 0 otherwise. */
int cds_object_set_fullpath(cds_object* obj, const char* path);
/* Writes "<FileHttpBaseURL>/<id>_<url-encoded title>" into file_info.url,
 * cut to 255 bytes (never inside a %xx escape). */
void cds_object_make_url(const struct virdir_context* ctx, cds_object* item);
/* A deep copy that owns every text and a copy of the profile; tree links are
 * cleared. Release with cds_object_free_copy. NULL when no memory. */
cds_object* cds_object_copy(const cds_object* src);
void cds_object_free_copy(cds_object* copy);
/* A heap copy of a profile record (its three texts copied), or NULL; and its
 * release. Records read back from the database own such a copy. */
struct dlna_profile* dirdb_copy_profile(const struct dlna_profile* src);
void dirdb_free_profile_copy(struct dlna_profile* profile);
/* The object id named by a content URL ("..._<id>_title", "...?id=<n>"); 0
 * when it names none. */
uint32_t getFileItemIdFromUrl(const char* url);

/* ---- the directory database context --------------------------------- */
typedef struct free_list_node {
    cds_object* object;
    struct free_list_node* next;
} free_list_node;

typedef struct virdir_context {
    free_list_node* free_list;
    uint8_t free_list_count;
    char FileHttpBaseURL[128];
    char BroadcastHttpBaseURL[128];
    char host[30];
    int32_t port;
    int32_t dtcp_port;
    /* Allocate only through dirdb_take_object_ids / dirdb_raise_next_object_id. */
    dirdb_atomic_u32 next_object_id;
    struct sqlite3* metaDB_sql_handle;
    cds_object* DirRoot;
    buffer* src_protocol_list;
    buffer* other_protocol_list;
    char wanInterface[30];
    char netInterface[30];
    uint8_t DTCPprotected;
    struct DmsOpenSettings* settings;
    dirdb_atomic_u32 SystemUpdateID;
    free_list_node* free_list_tail; /* last node, for appends in constant time */
} virdir_context;

/* The first of n consecutive fresh object ids (one atomic step). */
uint32_t dirdb_take_object_ids(virdir_context* ctx, uint32_t n);
/* Moves next_object_id up to at least value; never moves it back. */
void dirdb_raise_next_object_id(virdir_context* ctx, uint32_t value);
/* The id of a scanned file: the one it had before while the file is
 * unchanged and that id is free, else a new one (recorded for the path). */
uint32_t dirdb_file_item_id(virdir_context* ctx, const cds_object* item);
/* Moves the allocator above every id recorded for files. */
void dirdb_raise_past_known_ids(virdir_context* ctx, struct sqlite3* db);
uint32_t dirdb_peek_next_object_id(const virdir_context* ctx);

typedef struct bg_scan_request_t {
    struct DmsOpenSettings* settings;
    char rescan_path[1024];
    virdir_context* context;
} bg_scan_request_t;

#define DIRDB_EXT_ROWS 128
#define DIRDB_EXT_LEN  6

extern int32_t sql_cds_tree;
extern int32_t max_media_files;
extern uint8_t support_xbox;
extern uint8_t map_folder_structure;
extern char fileExtension[DIRDB_EXT_ROWS][DIRDB_EXT_LEN];
extern char* html_root_dir;
extern char* albumart_path;
extern char* transcoded_path;
extern int32_t enable_playlist;
extern int32_t enable_mediaClassification;
extern bg_scan_request_t bg_scan_request;
extern pthread_t bg_scan_thread;
extern dirdb_atomic_i32 scan_state; /* 0 stop, 1 preparing, 2 rescan requested, 3 ready */

#define SCAN_STATE_STOP      0
#define SCAN_STATE_PREPARING 1
#define SCAN_STATE_RESCAN    2
#define SCAN_STATE_READY     3

/* ---- the tree lock ---------------------------------------------------
 * One reader-writer lock guards the container tree, the item lists and the
 * allocation list. Writers (the scan thread, channel and recording builders)
 * hold it exclusively for each insertion or removal, never while probing a
 * file. Readers (Browse, Search, HTTP) hold it shared for a whole walk and
 * copy out what they keep after unlocking. Both are re-entrant on one
 * thread; a thread holding it shared must not ask for it exclusively. The
 * tree functions below take it themselves. Writers are preferred, so take
 * it before any other lock (the CDS mutex, the database's own mutexes): a
 * thread that first waits for it while holding another lock can deadlock
 * against a queued writer. */
void dirdb_read_lock(void);
void dirdb_read_unlock(void);
void dirdb_write_lock(void);
void dirdb_write_unlock(void);

/* ---- open and close --------------------------------------------------- */
virdir_context* init_database(const char* base_url, struct DmsOpenSettings* settings);
void finish_database(virdir_context* ctx);
int create_dummy_dbase(virdir_context* ctx, struct DmsOpenSettings* settings);
virdir_context* get_pdirdbase_context(void);
int32_t VDlna_Dms_GetScanState(void);
const char* VDlna_Dms_GetBroadcastBaseUrl(void);
/* The server's UDN (the core's gUUID): a default text until the server
 * start copies the device UDN (at most 41 characters) into it. */
#define DIRDB_UUID_CAP 42
extern char gUUID[DIRDB_UUID_CAP];
const char* get_gUUID(void);
/* The top-level container 64 (Recorded) or 66 (TV Channels), created under
 * the root with restricted "0" on first use; NULL for other ids or without
 * a root. The open builds neither: recordings and channels ask for them. */
cds_object* dirdb_ensure_top_container(virdir_context* ctx, uint32_t id);

/* ---- containers and the allocation list ------------------------------ */
void add_to_free_list(virdir_context* ctx, cds_object* object);
void remove_item_from_freelist(virdir_context* ctx, cds_object* object);
cds_object* get_container(cds_object* root, uint32_t id);
cds_object* create_empty_cont(virdir_context* ctx, const char* title, const char* restricted,
                              uint32_t id);
void insert_container(cds_object* parent, cds_object* container);
int create_and_insert_container(virdir_context* ctx, cds_object* parent, uint32_t id,
                                const char* title, const char* restricted);
uint32_t getFreeUserContainerId(virdir_context* ctx);
cds_object* get_topContainer_from_itemClass(cds_object* root, const char* mime_class);
/* 0 when placed (list mode) or stored (database mode), -1 otherwise; a
 * container's item_count grows only on success, and not for an item marked
 * CDS_OBJECT_UNCOUNTED. */
int insert_item(cds_object* container, cds_object* item);
void remove_item(virdir_context* ctx, uint32_t id);
void remove_container(virdir_context* ctx, uint32_t id);
int item_has_metadata(cds_object* item, struct sqlite3* db);
void item_update_metadata(cds_object* item, struct sqlite3* db);

/* ---- lookups -----------------------------------------------------------
 * Containers returned are the tree's own. Items: the tree's own in list
 * mode (valid while the caller holds the tree lock), a new record in
 * database mode (release with db_freeItemPtr, then free). */
cds_object* search_item_byId(cds_object* container, uint32_t id);
cds_object* get_iconItem_byTitle(cds_object* container, const char* title);
void db_freeItemPtr(cds_object* item);
/* tree: the criteria list, context: the Filter; both go to the callback. */
void search_item_UnderContainer(void* tree, const char* context, cds_object* container,
                                buffer* didl, uint8_t authorised, int32_t start, int32_t count,
                                uint32_t* result_count, uint32_t* total);
cds_object* search_itemUnderContainer(cds_object* container, int index);
int get_mediaResCount(virdir_context* ctx, int media_id);
int get_mediaResNextId(virdir_context* ctx, int media_id, int current_res_media_id);
void get_mediaResByResId(virdir_context* ctx, int res_media_id, char** url,
                         char** mime_protocol, char** resolution);
cds_object* get_ObjectFromUrl(virdir_context* ctx, const char* url);
char* get_PlaylistFromUrl(virdir_context* ctx, const char* path, char* type, int* length);
cds_object* GetObjectByUrlAndClass(virdir_context* ctx, const char* url, const char* mime_class);
cds_object* getParentContainerByFullpathFromItemClass(virdir_context* ctx, const char* path,
                                                      const char* mime_class);
cds_object* getItemByFullpathFromItemClass(virdir_context* ctx, const char* path,
                                           const char* mime_class);
cds_object* getItemByFullpath(virdir_context* ctx, const char* path);
/* Releases a record returned by a lookup when the caller owns it (database
 * mode items); does nothing for the tree's own records. */
void dirdb_release_lookup(cds_object* object);
/* For callers that keep an item past the tree lock (a stream): a private
 * copy of the item the URL names, or of the object with the id, in either
 * mode; released with cds_object_free_copy. NULL when there is none (and,
 * for the URL, for a container). */
cds_object* dirdb_copy_item_by_url(virdir_context* ctx, const char* url);
cds_object* dirdb_copy_object_by_id(virdir_context* ctx, uint32_t id);

/* ---- accessors -------------------------------------------------------- */
const char* GetMimeClass(const cds_object* obj);
const char* GetAlbumArt(const cds_object* obj);
const char* GetLanguage(const cds_object* obj);
const char* GetDescription(const cds_object* obj);
const char* GetIcon(const cds_object* obj);
const char* GetDirector(const cds_object* obj);
const char* GetProducer(const cds_object* obj);
const char* GetArtist(const cds_object* obj);
const char* GetActor(const cds_object* obj);
const char* GetAuthor(const cds_object* obj);
const char* GetPublisher(const cds_object* obj);
const char* GetCreator(const cds_object* obj);
const char* GetAlbumTitle(const cds_object* obj);
const char* GetGenre(const cds_object* obj);
const char* GetTrackNum(const cds_object* obj);
const char* GetRes1(const cds_object* obj);
int32_t GetParentID(const cds_object* obj);
uint32_t GetChildCount(const cds_object* obj);
uint32_t GetVisibleChildCount(const cds_object* obj);
/* New text (caller frees), or NULL. */
char* GetMimeFromProtocol(const cds_object* item);
/* Writes a stored date text as "YYYY-MM-DD" (a missing or zero month or day
 * becomes 01; "DD.MM.YYYY" is read day first); 0 when it holds no date. */
int dirdb_normalise_date(const char* text, char out[11]);
/* The date as year-month-day, or NULL when the object has no (or an empty)
 * date. The stored text is never changed; the answer lives in a per-thread
 * buffer valid until the same thread's next GetDate call. */
const char* GetDate(const cds_object* obj);
uint32_t database_get_system_update_id(virdir_context* ctx);
void database_increment_system_update_id(virdir_context* ctx);
/* Takes the counter stored in the database and raises it (start). */
void database_restore_system_update_id(virdir_context* ctx);

#ifdef __cplusplus
}

/* Scoped holders of the tree lock. */
struct dirdb_read_guard {
    dirdb_read_guard() { dirdb_read_lock(); }
    ~dirdb_read_guard() { dirdb_read_unlock(); }
    dirdb_read_guard(const dirdb_read_guard&) = delete;
    dirdb_read_guard& operator=(const dirdb_read_guard&) = delete;
};
struct dirdb_write_guard {
    dirdb_write_guard() { dirdb_write_lock(); }
    ~dirdb_write_guard() { dirdb_write_unlock(); }
    dirdb_write_guard(const dirdb_write_guard&) = delete;
    dirdb_write_guard& operator=(const dirdb_write_guard&) = delete;
};
#endif
#endif

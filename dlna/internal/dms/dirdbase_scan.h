/* The scanner of the directory database: item building from files, picture
 * stream information, the item stream probe, the directory scan callback with
 * its post-scan containers, and the scan thread with its rescan requests and
 * status file. */
#ifndef DMS_DIRDBASE_SCAN_H
#define DMS_DIRDBASE_SCAN_H
#include <stddef.h>
#include <stdint.h>

#include "dirdbase.h"
#include "dlna_stream.h"
#include "psi_info.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite3;
struct DmsOpenSettings;

/* ---- item stream probe ---------------------------------------------- */
#define DMS_PLAY_SPEED_CAP 128
/* Fills psi through a short probe session and, when the information is
 * valid, writes the speeds ("-2\,2") into speeds (DMS_PLAY_SPEED_CAP).
 * 1 when valid information was read; 0 otherwise (psi and speeds untouched). */
int get_item_psi_info(cds_object* item, char* speeds, psi_info* psi);
/* The streaming handle probes are opened on (set by the server start). */
void dms_set_probe_handle(DlnaHandle handle);
DlnaHandle dms_get_probe_handle(void);

/* ---- pictures and transcode settings -------------------------------- */
int get_photo_psi_info(const char* dir, cds_object* item, psi_info* psi);
void get_xcodePsi(const char* text, uint32_t* audio_codec, uint32_t* video_codec,
                  uint32_t* mpeg_type, uint32_t* width, uint32_t* height);

/* ---- item building ---------------------------------------------------- */
cds_object* create_new_item(virdir_context* ctx, uint32_t id, const char* fullpath,
                            uint64_t size, const char* title, const char* restricted,
                            int recording);
int populate_item_and_file_info(virdir_context* ctx, cds_object* item, int recording);
void release_new_item(virdir_context* ctx, cds_object* item);
int get_media_type(psi_info* psi, const char* ext);
char* url_encode(const char* text);
void convert_duration_to_didl_string(char* text, unsigned long seconds, int milliseconds);
int is_image_extension(const char* ext);
int broadcast_item_set_dlna_protocol(virdir_context* ctx, cds_object* item,
                                     const char* mime_class, int dtcp_protected,
                                     struct dlna_profile* profile);
/* Adds an item's protocolInfo to the server-wide list it belongs to (the
 * profile list or the other list); 0, or -1 when no memory. */
int dirdb_merge_protocol(virdir_context* ctx, const cds_object* item);

/* ---- directory scan ----------------------------------------------------- */
extern int32_t scanned_file_count;
extern uint8_t scan_limit_reached;

typedef struct scan_context {
    uint32_t next_object_id;
    virdir_context* ctx;
} scan_context;

uint32_t InitiateScan(virdir_context* ctx, uint32_t first_id, const char* directory);
int ScanFileCallback(void* scan_ctx, ScanFileInfo* info);
void populateMusicSubContainer(virdir_context* ctx, uint8_t* done);
void populatePlaylistObject(virdir_context* ctx, uint8_t* done);
void PostScan(virdir_context* ctx);
void PostScanContainer(struct sqlite3* db, cds_object* container);

/* Figures of the last directory walk (files offered, items added). */
typedef struct scan_walk_stats {
    uint32_t files_seen;
    uint32_t items_added;
    uint64_t probe_us; /* summed probe time of the files built */
} scan_walk_stats;
void dms_scan_last_stats(scan_walk_stats* out);
/* Probe workers of a directory walk (1 probes on the scan thread itself);
 * default: the number of processors, at most 4. */
void dms_scan_set_workers(int n);

/* ---- scan thread and rescans -------------------------------------------- */
extern int32_t rescan_pending;
extern int32_t bgScan_exit_status;

void* bgScan_task(void* request);
void rescan_dummy_dbase(struct DmsOpenSettings* settings, virdir_context* ctx,
                        const char* path, int wait);
int rescan_dir(struct DmsOpenSettings* settings, virdir_context* ctx, const char* directory);
int rescan_file(struct DmsOpenSettings* settings, virdir_context* ctx, const char* path);
int add_file(virdir_context* ctx, const char* path);
int remove_file(virdir_context* ctx, const char* path);
int rescan_tuner(struct DmsOpenSettings* settings, virdir_context* ctx);
void write_scan_status(int fd, const char* text);
/* Sets the scan state to stop and wakes the scan thread at once. */
void dms_scan_request_stop(void);

/* Progress of the scan thread for a host that reports it. */
typedef struct dms_scan_progress {
    uint32_t rescans_done;   /* finished rescans since the thread started */
    uint32_t files_seen;     /* files offered by the walks of the last rescan */
    uint32_t items_added;    /* items inserted by the last rescan */
    uint32_t elapsed_ms;     /* duration of the last rescan */
    uint32_t running;        /* 1 while a rescan runs */
} dms_scan_progress;
void dms_scan_get_progress(dms_scan_progress* out);

#ifdef __cplusplus
}
#endif
#endif

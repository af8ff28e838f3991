/* What the scan thread, the rescan steps and the directory walk share. */
#ifndef DMS_DIRDBASE_SCAN_INTERNAL_H
#define DMS_DIRDBASE_SCAN_INTERNAL_H
#include "dirdbase_scan.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kept by the scan thread for its whole life. */
typedef struct scan_thread_state {
    int last_result;        /* of the last source rescan; 0 at thread start */
    uint8_t music_done;     /* music groups made */
    uint8_t playlist_done;  /* Playlists container made */
} scan_thread_state;

/* One rescan of bg_scan_request.rescan_path (the steps between "In
 * scanning" and the return to ready). */
void dirdb_run_rescan(bg_scan_request_t* req, scan_thread_state* st);
/* 1 once a stop is asked of the running scan thread: walks end early. */
int dirdb_scan_stopping(void);
/* Files offered and items added by the walks since the last reset. */
void dirdb_walk_live_counts(uint32_t* files_seen, uint32_t* items_added);
void dirdb_walk_reset_counts(void);

#ifdef __cplusplus
}
#endif
#endif

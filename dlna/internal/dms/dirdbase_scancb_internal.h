/* The three steps of the scan callback, run apart by the directory walk:
 * admission on the walking thread, building (the probe) on a worker, and
 * placing on the walking thread in walk order. */
#ifndef DMS_DIRDBASE_SCANCB_INTERNAL_H
#define DMS_DIRDBASE_SCANCB_INTERNAL_H
#include "dirdbase_scan.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the file goes on to item building (limit, extension filter,
 * playlists and known artwork decided here). */
int dirdb_scan_admit(virdir_context* ctx, const ScanFileInfo* info);
/* The built item, or NULL; *probe_us gets the time spent. Thread-safe. */
cds_object* dirdb_scan_build(virdir_context* ctx, const ScanFileInfo* info, uint64_t* probe_us);
/* Places (or releases) the item; 1 when inserted. */
int dirdb_scan_place(scan_context* sc, cds_object* item);

#ifdef __cplusplus
}
#endif
#endif

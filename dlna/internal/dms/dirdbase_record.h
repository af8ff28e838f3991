/* Recordings in the content tree (container 64): offered while they grow,
 * given their real size and duration when they end. */
#ifndef DMS_DIRDBASE_RECORD_H
#define DMS_DIRDBASE_RECORD_H
#include "dirdbase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The file as a new item under 64 with its size (the placeholder when 0): 1, or 0. */
int database_add_record_item(struct virdir_context* ctx, const char* path);
/* A recording that has just started: the placeholder size whatever the file holds. */
int database_start_record_item(struct virdir_context* ctx, const char* path);
/* A finished recording: its item (added when missing) keeps its id and takes
 * the file's real size and duration. 1, or 0. */
int database_finish_record_item(struct virdir_context* ctx, const char* path);
/* 1 when a stored size is the one a recording announces while it grows. */
int dirdb_is_growing_recording_size(uint64_t size);

#ifdef __cplusplus
}
#endif
#endif

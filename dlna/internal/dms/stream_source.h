/* Stream source strings: the texts that tell the streaming service what a
 * session reads (a file with its range, speed, time offsets and encryption,
 * or a recording target), and reading or rewriting one key of such a text. */
#ifndef DMS_STREAM_SOURCE_H
#define DMS_STREAM_SOURCE_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the texts each form is written into (terminator included): room
 * for a path of the system's limit with every character escaped. */
#define STREAM_SOURCE_PATH_ROOM (3 * 4096)
#define STREAM_SOURCE_MEDIA_CAP (STREAM_SOURCE_PATH_ROOM + 1024)
#define STREAM_SOURCE_PROBE_CAP (STREAM_SOURCE_PATH_ROOM + 512)
#define STREAM_SOURCE_STATIC_CAP (STREAM_SOURCE_PATH_ROOM + 512)
#define STREAM_SOURCE_RECORD_CAP (STREAM_SOURCE_PATH_ROOM + 1024)

/* 1 when text may stand as a field value as it is: no ';', CR or LF. */
int stream_source_value_ok(const char* text);
/* Heap copy (caller frees) with '%', ';', CR and LF as %25, %3B, %0D, %0A:
 * how paths are written into a stream source. */
char* stream_source_escape(const char* text);

/* Every writer answers the length written, or -1 (with a log line and an
 * empty out) when the path is missing or the text would not fit: a stream
 * source is never cut. media_info_dir NULL or empty leaves the MediaInfoDir
 * field out. */
int stream_source_media_file(char* out, size_t cap, const char* path, int pvr_dec,
                             const char* media_info_dir, uint64_t begin, uint64_t end,
                             int enc, int speed, double time_offset, double end_time_offset);
/* The probe form: byte range 0..size, PlaySpeed=1. */
int stream_source_probe_file(char* out, size_t cap, const char* path,
                             const char* media_info_dir, uint64_t size, int enc);
int stream_source_static_file(char* out, size_t cap, const char* path, uint64_t begin,
                              uint64_t end, int enc);
/* A channel's transfer text followed by the recording keys. */
int stream_source_recording(char* out, size_t cap, const char* xferurl, const char* file_name);

/* Value of the first "key=" field into out (cap bytes): 1 when found and it
 * fits, else 0. */
int stream_source_get_key(const char* text, const char* key, char* out, size_t cap);
/* New text (caller frees) with the value of key replaced; NULL when the key
 * is absent or the value is refused. */
char* stream_source_set_key(const char* text, const char* key, const char* value);

#ifdef __cplusplus
}
#endif
#endif

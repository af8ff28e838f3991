/* Small exported text helpers: URL decoding, SQL quote doubling, file-name
 * parts and a growable download record. */
#ifndef DMS_UTILS_H
#define DMS_UTILS_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dms_download {
    char* data;
    uint32_t size;
} dms_download;

void urldecode(char* text);
char* re_sq_str(const char* text);
const char* extract_uri_filename(const char* path);
void re_filename_ext(char* name);
/* Replaces the extension of the last path component by "jpg" within a
 * buffer of cap bytes; 0 on success, -1 when it does not fit. */
int re_filename_ext_n(char* name, size_t cap);
const char* get_fileExt(const char* name);
size_t url_write_data(const void* bytes, size_t size, size_t count, void* record);
void metadb_free_data(dms_download* record);

#ifdef __cplusplus
}
#endif
#endif

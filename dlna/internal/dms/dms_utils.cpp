/* Small exported text helpers: URL decoding, SQL quote doubling, file-name
 * parts (thumbnail names) and the growable download record. */
#include "dms_utils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The "." that starts the extension of the last path component, or NULL. */
char* last_component_dot(char* name) {
    char* slash = strrchr(name, '/');
    return strrchr(slash ? slash + 1 : name, '.');
}

}  // namespace

extern "C" {

void urldecode(char* text) {
    if (!text) return;
    char* out = text;
    for (const char* in = text; *in;) {
        if (*in == '+') {
            *out++ = ' ';
            in++;
        } else if (*in == '%' && hex_value(in[1]) >= 0 && hex_value(in[2]) >= 0) {
            *out++ = static_cast<char>(hex_value(in[1]) * 16 + hex_value(in[2]));
            in += 3;
        } else {
            *out++ = *in++;  // also a "%" without two hex digits after it
        }
    }
    *out = '\0';
}

char* re_sq_str(const char* text) {
    if (!text) return nullptr;
    size_t quotes = 0, n = 0;
    for (; text[n]; n++)
        if (text[n] == '\'') quotes++;
    char* copy = static_cast<char*>(malloc(n + quotes + 1));
    if (!copy) {
        perror("re_sq_str()");
        return nullptr;
    }
    char* out = copy;
    for (const char* in = text; *in; in++) {
        if (*in == '\'') *out++ = '\'';
        *out++ = *in;
    }
    *out = '\0';
    return copy;
}

const char* extract_uri_filename(const char* path) {
    if (!path) return nullptr;
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int re_filename_ext_n(char* name, size_t cap) {
    if (!name) return -1;
    char* dot = last_component_dot(name);
    if (!dot) return 0;  // no extension: left unchanged
    size_t at = size_t(dot - name) + 1;
    if (at + 4 > cap) return -1;
    memcpy(name + at, "jpg", 4);
    return 0;
}

/* The host's form: the caller's buffer must have room for three more bytes
 * than the name holds (the longest growth "x." -> "x.jpg" needs). */
void re_filename_ext(char* name) {
    if (!name) return;
    re_filename_ext_n(name, strlen(name) + 4);
}

const char* get_fileExt(const char* name) { return name ? strrchr(name, '.') : nullptr; }

size_t url_write_data(const void* bytes, size_t size, size_t count, void* record) {
    auto* rec = static_cast<dms_download*>(record);
    if (!rec || (size && count > SIZE_MAX / size)) return 0;
    size_t n = size * count;
    if (n == 0) return 0;
    if (!bytes || n > UINT32_MAX - 1 - uint64_t(rec->size)) return 0;
    char* grown = static_cast<char*>(realloc(rec->data, rec->size + n + 1));
    if (!grown) return 0;
    memcpy(grown + rec->size, bytes, n);
    rec->data = grown;
    rec->size += static_cast<uint32_t>(n);
    rec->data[rec->size] = '\0';
    return n;
}

void metadb_free_data(dms_download* record) {
    if (!record) return;
    free(record->data);
    free(record);
}

}  // extern "C"

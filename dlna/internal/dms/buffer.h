/* The growable text buffer that DIDL-Lite results and protocol lists are
 * built in, the server-address replacement, and XML escaping. */
#ifndef DMS_BUFFER_H
#define DMS_BUFFER_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Invariant: data is NULL until the first append, else terminated with
 * len < capacity. error is set once a growth failed: the text is then
 * incomplete and must not be answered as a success. */
typedef struct buffer {
    char* data;
    uint32_t len;
    uint32_t capacity;
    int error;
} buffer;

buffer* buffer_new(void);
void buffer_append(buffer* b, const char* text);
void buffer_append_len(buffer* b, const char* text, uint32_t n);
void buffer_appendf_new(buffer* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void buffer_free(buffer* b);
void buffer_replaceMasterIP(buffer* b, const char* old_ip, const char* new_ip);

/* Escapes for DIDL-Lite element content inside a SOAP body (two levels);
 * control characters and invalid UTF-8 become U+FFFD. Caller frees. */
char* xml_encode(const char* text);
/* One level of XML escaping (& < > " '), for attribute values and
 * descriptions; control characters and invalid UTF-8 become U+FFFD. */
char* xml_escape(const char* text);

#ifdef __cplusplus
}
#endif
#endif

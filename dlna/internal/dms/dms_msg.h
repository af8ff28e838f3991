/* The optional debug log: filtered by source file and function name, plus
 * the memory-tracking wrappers exported for the host. */
#ifndef DMS_MSG_H
#define DMS_MSG_H
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

extern FILE* LogFileHandle;

uint32_t VlmOpenLog(const char* path, const char* filter);
uint32_t VlmCloseLog(void);
void dms_msg_init(const char* filter);
void dms_msg_term(void);
uint32_t dms_msg_allowed(const char* path, const char* func);
void dms_msg_c(const char* path, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

void* dms_malloc(const char* file, const char* func, int line, size_t size);
void dms_free(const char* file, const char* func, int line, void* block);
char* dms_strdup(const char* file, const char* func, int line, const char* text);
void dms_msg_memory_log(const char* file, const char* func, int line, const char* op,
                        const void* addr, int size);
int32_t get_mem_free(void);

/* Root of the /proc file system (tests point it elsewhere); default "/proc". */
void dms_set_proc_root(const char* root);
const char* dms_proc_root(void);

#ifdef __cplusplus
}
#endif

/* The usual call: the caller's source file and its own function name. */
#define DMS_MSG(...) dms_msg_c(__FILE__, __func__, __VA_ARGS__)

#endif

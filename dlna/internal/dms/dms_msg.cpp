/* The optional debug log: a file opened at service start, written only for
 * the source files and functions its filter names, and the memory-tracking
 * wrappers exported for the host. A closed log costs one atomic check. */
#include "dms_msg.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Writes debug messages and memory-tracking lines to one shared file. Writers test g_open without
// the lock, then take g_lock and test LogFileHandle again, because a close may have run in
// between. VlmOpenLog sets up the file and the filter before it raises g_open; VlmCloseLog lowers
// g_open before it drops them. Messages from dms_msg_c must pass the filter list, while the memory
// lines of the wrappers need only an open log.
FILE* LogFileHandle = nullptr;

namespace {

// One filter entry: the ending of a source path and the function names let through for it. The
// name "*" lets through every function; an empty list lets through none.
struct msg_file_filter {
    std::string file;
    std::vector<std::string> funcs;
};

std::atomic<bool> g_open{false};
std::mutex g_lock;  // guards LogFileHandle, the filter list and every write
std::vector<msg_file_filter> g_filters;
std::string g_proc_root = "/proc";

/* strtok-style token: skips leading delimiters, ends at the next one. */
bool next_token(const std::string& s, size_t& pos, const char* delims, std::string& out) {
    size_t b = s.find_first_not_of(delims, pos);
    if (b == std::string::npos) {
        pos = s.size();
        return false;
    }
    size_t e = s.find_first_of(delims, b);
    if (e == std::string::npos) e = s.size();
    out = s.substr(b, e - b);
    // Steps over the delimiter, so the next call can use a different delimiter set; at the end of
    // the text pos stays at the size and the next call answers false.
    pos = e < s.size() ? e + 1 : e;
    return true;
}

// The caller holds g_lock. An entry matches by the end of the path, so "dms_msg.cpp" fits
// "dlna/internal/dms/dms_msg.cpp".
bool allowed_locked(const char* path, const char* func) {
    if (!path || !func) return false;
    size_t plen = strlen(path);
    for (const auto& f : g_filters) {
        if (f.file.size() > plen || f.file.compare(0, f.file.size(), path + plen - f.file.size()) != 0)
            continue;
        for (const auto& name : f.funcs)
            if (name == "*" || name == func) return true;
        // The first entry whose file fits decides; a later entry for the same file is not
        // consulted.
        return false;
    }
    return false;
}

void memory_line(const char* file, const char* func, int line, const char* op, uintptr_t addr,
                 int size) {
    if (!g_open.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lk(g_lock);
    if (!LogFileHandle) return;
    fprintf(LogFileHandle, "%s:%s,line#%d:%s:%x:%d:%d\n", file ? file : "", func ? func : "", line,
            op ? op : "", static_cast<unsigned>(addr), size,
            get_mem_free());
    fflush(LogFileHandle);
}

}  // namespace

extern "C" {

// Takes no lock, since VlmOpenLog calls it with g_lock held and the mutex is not recursive.
// Entries are added to those present: "a.cpp:foo,bar;b.cpp:*" gives a.cpp with foo and bar, then
// b.cpp with every function.
void dms_msg_init(const char* filter) {
    if (!filter) return;
    printf("ms_msg_init():%s\n", filter);
    std::string text(filter);
    size_t pos = 0;
    std::string file;
    while (next_token(text, pos, ":", file)) {
        msg_file_filter entry{file, {}};
        std::string list;
        if (next_token(text, pos, ";", list)) {
            size_t start = 0;
            for (;;) {  // empty names between two commas are kept
                size_t comma = list.find(',', start);
                // For the last name comma is npos; the length is then larger than the rest of the
                // list and substr stops at its end.
                entry.funcs.push_back(list.substr(start, comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        g_filters.push_back(std::move(entry));
    }
}

void dms_msg_term(void) { g_filters.clear(); }

uint32_t dms_msg_allowed(const char* path, const char* func) {
    std::lock_guard<std::mutex> lk(g_lock);
    return allowed_locked(path, func) ? 1 : 0;
}

uint32_t VlmOpenLog(const char* path, const char* filter) {
    if (!path) {
        printf("*** Debug log is not enabled. To enable debug log, you need to set debug_log and "
               "debug_param in dms.conf ***\n");
        return 0;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    // An open log stays as it is: the new path and filter are ignored and the answer is still
    // success.
    if (LogFileHandle) return 1;
    FILE* f = fopen(path, "w+");
    if (!f) return 0;
    LogFileHandle = f;
    dms_msg_init(filter);
    // Raised last, so a writer that sees it set also finds the handle and filters in place.
    g_open.store(true, std::memory_order_release);
    return 1;
}

uint32_t VlmCloseLog(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!LogFileHandle) return 0;
    g_open.store(false, std::memory_order_release);
    dms_msg_term();
    fflush(LogFileHandle);
    fclose(LogFileHandle);
    LogFileHandle = nullptr;
    return 1;
}

void dms_msg_c(const char* path, const char* func, const char* fmt, ...) {
    if (!g_open.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lk(g_lock);
    if (!LogFileHandle || !fmt || !allowed_locked(path, func)) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(LogFileHandle, fmt, ap);
    va_end(ap);
    fflush(LogFileHandle);
}

void dms_msg_memory_log(const char* file, const char* func, int line, const char* op,
                        const void* addr, int size) {
    memory_line(file, func, line, op, reinterpret_cast<uintptr_t>(addr), size);
}

void* dms_malloc(const char* file, const char* func, int line, size_t size) {
    void* block = malloc(size);
    if (!block) {
        perror("malloc");
        return nullptr;
    }
    memory_line(file, func, line, "malloc", reinterpret_cast<uintptr_t>(block), static_cast<int>(size));
    return block;
}

void dms_free(const char* file, const char* func, int line, void* block) {
    // Logged before the release: afterwards another thread could get the same address and log its
    // "malloc" ahead of this "free".
    memory_line(file, func, line, "free", reinterpret_cast<uintptr_t>(block), 0);
    free(block);
}

char* dms_strdup(const char* file, const char* func, int line, const char* text) {
    if (!text) return nullptr;
    char* copy = strdup(text);
    if (!copy) {
        perror("strdup");
        return nullptr;
    }
    memory_line(file, func, line, "strdup", reinterpret_cast<uintptr_t>(copy),
                static_cast<int>(strlen(text) + 1));
    return copy;
}

// Reads the MemFree: value in kB, so "MemFree: 2048 kB" gives 2048; 0 also when the file cannot be
// opened. It must not take g_lock, because memory_line calls it with the lock held.
int32_t get_mem_free(void) {
    std::string path = std::string(dms_proc_root()) + "/meminfo";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[512];
    int32_t kb = 0;
    while (fgets(line, sizeof line, f)) {
        char word[32];
        long value = 0;
        if (sscanf(line, "%31s %ld", word, &value) == 2 && strcmp(word, "MemFree:") == 0) {
            kb = static_cast<int32_t>(value);
            break;
        }
    }
    fclose(f);
    return kb;  // 0 when the file has no MemFree: line
}

void dms_set_proc_root(const char* root) { g_proc_root = (root && *root) ? root : "/proc"; }

// The pointer is into g_proc_root and holds only until dms_set_proc_root changes it.
const char* dms_proc_root(void) { return g_proc_root.c_str(); }

}  // extern "C"

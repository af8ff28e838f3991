/* Cache of probe results: one ".info" file per media file under the media
 * information directory, named by a hash of the path and holding the path,
 * the file's size, modification time, inode and change time and the record,
 * so a later session on the same unchanged file reads it instead of probing
 * again. The records
 * read are also kept in memory by path, with the directory and the identity
 * of the media file (device, inode, size, modification and change times), so
 * a session on a file served before, unchanged since, reads no file at all. */
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream_internal.h"

namespace dlna {
namespace {

// Version 3: a record names the file by inode and change time too, so another
// file put in its place with the same size and modification time is probed
// again; older records are probed again.
constexpr char kMagic[8] = {'D', 'M', 'S', 'I', 'N', 'F', 'O', '3'};

struct CacheHeader {
    char magic[8];
    uint64_t size;
    int64_t mtimeSec;
    int64_t mtimeNsec;
    uint64_t inode;
    int64_t ctimeSec;
    int64_t ctimeNsec;
    uint32_t pathLength;
    uint32_t valid;
};

uint64_t fnv1a(const std::string& s)
{
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

bool read_all(int fd, void* buf, size_t n)
{
    auto* p = static_cast<char*>(buf);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* buf, size_t n)
{
    auto* p = static_cast<const char*>(buf);
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

CacheHeader header_for(const struct stat& st, const std::string& path)
{
    CacheHeader h{};
    memcpy(h.magic, kMagic, sizeof kMagic);
    h.size = static_cast<uint64_t>(st.st_size);
    h.mtimeSec = st.st_mtim.tv_sec;
    h.mtimeNsec = st.st_mtim.tv_nsec;
    h.inode = static_cast<uint64_t>(st.st_ino);
    h.ctimeSec = st.st_ctim.tv_sec;
    h.ctimeNsec = st.st_ctim.tv_nsec;
    h.pathLength = static_cast<uint32_t>(path.size());
    return h;
}

bool load(const std::string& file, const CacheHeader& want, const std::string& path,
          psi_info* psi, bool* valid)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    CacheHeader h;
    std::string stored(want.pathLength, '\0');
    bool ok = read_all(fd, &h, sizeof h) && memcmp(h.magic, want.magic, 8) == 0 &&
              h.size == want.size && h.mtimeSec == want.mtimeSec &&
              h.mtimeNsec == want.mtimeNsec && h.inode == want.inode &&
              h.ctimeSec == want.ctimeSec && h.ctimeNsec == want.ctimeNsec &&
              h.pathLength == want.pathLength &&
              read_all(fd, stored.data(), stored.size()) && stored == path &&
              read_all(fd, psi, sizeof *psi);
    close(fd);
    *valid = ok && h.valid;
    return ok;
}

void store(const std::string& file, CacheHeader h, const std::string& path, const psi_info& psi,
           bool valid)
{
    h.valid = valid ? 1 : 0;
    // A name of its own per thread: two probes of one file never share a file.
    std::string tmp = file + "." + std::to_string(gettid()) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = write_all(fd, &h, sizeof h) && write_all(fd, path.data(), path.size()) &&
              write_all(fd, &psi, sizeof psi);
    close(fd);
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) unlink(tmp.c_str());
}

// What the media file was when its record was read: any change, or another
// file put in its place, misses.
struct FileStamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st)
{
    return FileStamp{st.st_dev,         st.st_ino,         st.st_size,       st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

struct Remembered {
    std::string dir;
    FileStamp file;
    psi_info psi;
    bool valid;
};

constexpr size_t kRememberMax = 512;
std::mutex g_memory_mutex;
std::unordered_map<std::string, Remembered> g_memory;  // by media file path

bool recall(std::string_view dir, const std::string& path, const FileStamp& file, psi_info* psi,
            bool* valid)
{
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    auto it = g_memory.find(path);
    if (it == g_memory.end() || it->second.dir != dir || !(it->second.file == file)) return false;
    *psi = it->second.psi;
    *valid = it->second.valid;
    return true;
}

void remember(std::string_view dir, const std::string& path, const FileStamp& file,
              const psi_info& psi, bool valid)
{
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    if (g_memory.size() >= kRememberMax && !g_memory.count(path)) g_memory.erase(g_memory.begin());
    g_memory[path] = Remembered{std::string(dir), file, psi, valid};
}

}  // namespace

std::string cache_file_name(std::string_view dir, const std::string& path)
{
    char name[40];
    snprintf(name, sizeof name, "/%016llx.info", static_cast<unsigned long long>(fnv1a(path)));
    return std::string(dir) + name;
}

bool probe_cached(std::string_view dir, const std::string& path, psi_info* psi)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return probe_media_file(path, psi);
    return probe_cached(dir, path, st, psi);
}

bool probe_cached(std::string_view dir, const std::string& path, const struct stat& st,
                  psi_info* psi)
{
    if (dir.empty() || !S_ISREG(st.st_mode)) return probe_media_file(path, psi);
    bool valid = false;
    const FileStamp stamp = stamp_of(st);
    if (recall(dir, path, stamp, psi, &valid)) return valid;
    CacheHeader want = header_for(st, path);
    std::string file = cache_file_name(dir, path);
    if (load(file, want, path, psi, &valid)) {
        remember(dir, path, stamp, *psi, valid);
        return valid;
    }
    valid = probe_media_file(path, psi);
    // The record describes the file as the caller's status saw it: a file that
    // grew while it was probed (a recording) keeps the length the caller compares.
    psi->contentLength = static_cast<uint64_t>(st.st_size);
    if (valid) psi->endFileOffset = st.st_size - 1;
    store(file, want, path, *psi, valid);  // remembered once it is read back
    return valid;
}

}  // namespace dlna

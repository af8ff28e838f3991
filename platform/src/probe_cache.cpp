/* Cache of probe results: one ".info" file per media file under the media
 * information directory, named by a hash of the path and holding the path,
 * the file's size and modification time and the record, so a later session
 * on the same unchanged file reads it instead of probing again. The records
 * read are also kept in memory, by directory, path, size and modification
 * time and the identity of the ".info" file, so a session on a file served
 * before reads no file, it only looks at both. */
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream_internal.h"

namespace dlna {
namespace {

// Version 2: records carry the video profile, the audio object type and the
// container brand; older records are probed again.
constexpr char kMagic[8] = {'D', 'M', 'S', 'I', 'N', 'F', 'O', '2'};

struct CacheHeader {
    char magic[8];
    uint64_t size;
    int64_t mtimeSec;
    int64_t mtimeNsec;
    uint32_t pathLength;
    uint32_t valid;
};

// What the ".info" file was when it was read: a rewritten file is read again.
struct InfoStamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtimeSec, mtimeNsec;
    bool operator==(const InfoStamp&) const = default;
};

InfoStamp stamp_of(const struct stat& st)
{
    return InfoStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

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
    h.pathLength = static_cast<uint32_t>(path.size());
    return h;
}

bool load(const std::string& file, const CacheHeader& want, const std::string& path,
          psi_info* psi, bool* valid, InfoStamp* stamp)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    *stamp = stamp_of(st);
    CacheHeader h;
    std::string stored(want.pathLength, '\0');
    bool ok = read_all(fd, &h, sizeof h) && memcmp(h.magic, want.magic, 8) == 0 &&
              h.size == want.size && h.mtimeSec == want.mtimeSec &&
              h.mtimeNsec == want.mtimeNsec && h.pathLength == want.pathLength &&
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

struct Remembered {
    uint64_t size;
    int64_t mtimeSec, mtimeNsec;
    InfoStamp info;
    psi_info psi;
    bool valid;
};

constexpr size_t kRememberMax = 512;
std::mutex g_memory_mutex;
std::unordered_map<std::string, Remembered> g_memory;

std::string memory_key(const std::string& dir, const std::string& path)
{
    std::string key = dir;
    key.push_back('\0');
    return key += path;
}

bool recall(const std::string& key, const CacheHeader& want, const InfoStamp& info, psi_info* psi,
            bool* valid)
{
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    auto it = g_memory.find(key);
    if (it == g_memory.end()) return false;
    const Remembered& r = it->second;
    if (r.size != want.size || r.mtimeSec != want.mtimeSec || r.mtimeNsec != want.mtimeNsec ||
        !(r.info == info))
        return false;
    *psi = r.psi;
    *valid = r.valid;
    return true;
}

void remember(const std::string& key, const CacheHeader& h, const InfoStamp& info,
              const psi_info& psi, bool valid)
{
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    if (g_memory.size() >= kRememberMax && !g_memory.count(key)) g_memory.clear();
    g_memory[key] = Remembered{h.size, h.mtimeSec, h.mtimeNsec, info, psi, valid};
}

}  // namespace

std::string cache_file_name(const std::string& dir, const std::string& path)
{
    char name[40];
    snprintf(name, sizeof name, "/%016llx.info", static_cast<unsigned long long>(fnv1a(path)));
    return dir + name;
}

bool probe_cached(const std::string& dir, const std::string& path, psi_info* psi)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return probe_media_file(path, psi);
    return probe_cached(dir, path, st, psi);
}

bool probe_cached(const std::string& dir, const std::string& path, const struct stat& st,
                  psi_info* psi)
{
    if (dir.empty() || !S_ISREG(st.st_mode)) return probe_media_file(path, psi);
    CacheHeader want = header_for(st, path);
    std::string key = memory_key(dir, path);
    std::string file = cache_file_name(dir, path);
    bool valid = false;
    struct stat ist;
    if (stat(file.c_str(), &ist) == 0 && recall(key, want, stamp_of(ist), psi, &valid)) return valid;
    InfoStamp stamp{};
    if (load(file, want, path, psi, &valid, &stamp)) {
        remember(key, want, stamp, *psi, valid);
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

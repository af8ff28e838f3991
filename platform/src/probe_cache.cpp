/* Cache of probe results: one ".info" file per media file under the media
 * information directory, named by a hash of the path and holding the path,
 * the file's size and modification time and the record, so a later session
 * on the same unchanged file reads it instead of probing again. */
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream_internal.h"

namespace dlna {
namespace {

constexpr char kMagic[8] = {'D', 'M', 'S', 'I', 'N', 'F', 'O', '1'};

struct CacheHeader {
    char magic[8];
    uint64_t size;
    int64_t mtimeSec;
    int64_t mtimeNsec;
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
    if (dir.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return probe_media_file(path, psi);
    CacheHeader want = header_for(st, path);
    std::string file = cache_file_name(dir, path);
    bool valid = false;
    if (load(file, want, path, psi, &valid)) return valid;
    valid = probe_media_file(path, psi);
    store(file, want, path, *psi, valid);
    return valid;
}

}  // namespace dlna

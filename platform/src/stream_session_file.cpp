/* The media file of a file session, opened once for the session. A thread the
 * platform started (an HTTP connection's) keeps the last file it opened, so the
 * next range of a kept-alive connection on the same file needs no open and no
 * close: the path is looked at instead, and the file kept is used only while
 * it is the same, wholly unchanged file (device, inode and change time). */
#include <fcntl.h>
#include <unistd.h>

#include "stream_service.h"
#include "vthread_internal.h"

namespace dlna {
namespace {

struct Kept {
    std::string path;
    std::shared_ptr<const SessionFile> file;
};
thread_local Kept t_kept;

bool same_inode_unchanged(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Non-blocking, so a FIFO never holds the caller; -1 for no readable regular file.
int open_regular(const std::string& path, struct stat* st)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && (fstat(fd, st) != 0 || !S_ISREG(st->st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace

SessionFile::~SessionFile()
{
    if (fd >= 0) close(fd);
}

std::shared_ptr<const SessionFile> open_session_file(const std::string& path, struct stat* st,
                                                     bool streamed)
{
    // A thread of the platform's own that streams (a probe keeps nothing open).
    const bool keep = streamed && vthread_detail::own_thread();
    if (keep && t_kept.file && t_kept.path == path) {
        struct stat now;
        if (stat(path.c_str(), &now) == 0 && same_inode_unchanged(now, t_kept.file->opened)) {
            *st = now;
            return t_kept.file;
        }
        t_kept = Kept{};  // changed, replaced or gone: not kept any longer
    }
    auto file = std::make_shared<SessionFile>();
    file->fd = open_regular(path, &file->opened);
    if (file->fd < 0) return nullptr;
    *st = file->opened;
    if (keep) t_kept = Kept{path, file};
    return file;
}

}  // namespace dlna

// The last file is kept for a connection's next range, not for the next connection.
void vthread_detail::entry_ended() { dlna::t_kept = dlna::Kept{}; }

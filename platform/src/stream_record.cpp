/* Recording sessions of the streaming service: a live channel's TS packets
 * written to the file named by the FileName key, on the session's worker
 * thread, until a stop, the input's silence or a write failure. The file only
 * ever holds whole packets, so it stays playable whatever ends it. */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stream_live.h"
#include "stream_record.h"
#include "stream_service.h"

namespace dlna {

namespace {

constexpr size_t kStage = 256 * live::kTsPacket;

void drain(int fd)
{
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {}
}

// Writes n bytes; on failure the file is cut back to its last whole packet
// and the end code is answered (0 when all was written).
int32_t write_whole(Recording& r, const uint8_t* p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(r.fd, p + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            r.written += static_cast<uint64_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        int err = w < 0 ? errno : ENOSPC;
        uint64_t keep = r.written - r.written % live::kTsPacket;
        if (keep != r.written && ftruncate(r.fd, static_cast<off_t>(keep)) == 0) r.written = keep;
        return err == ENOSPC || err == EDQUOT ? DLNA_RECORD_END_DISK_FULL
                                              : DLNA_RECORD_END_WRITE_ERROR;
    }
    return 0;
}

// Waits for packets, a stop or time; false when the input fell silent.
bool wait_input(live::Subscription& sub, int wakeFd)
{
    if (sub.silent_ms() > live::kSilenceMs) return false;
    sub.arm();
    pollfd fds[2] = {{sub.notify_fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(fds, 2, 500);
    if (n > 0 && (fds[0].revents & POLLIN)) drain(sub.notify_fd());
    if (n > 0 && (fds[1].revents & POLLIN)) drain(wakeFd);
    return true;
}

const char* end_text(int32_t code)
{
    switch (code) {
    case 0: return "stopped";
    case DLNA_RECORD_END_SOURCE: return "the input sent nothing for 3 s";
    case DLNA_RECORD_END_DISK_FULL: return "the disk is full";
    default: return "the file could not be written";
    }
}

}  // namespace

Recording::~Recording()
{
    if (fd >= 0) close(fd);
}

bool open_record_session(Session* s, std::string* why)
{
    const std::string* name = s->source.field("FileName");
    if (!name || name->empty() || (*name)[0] != '/') {
        *why = "a recording needs an absolute FileName";
        return false;
    }
    auto r = std::make_shared<Recording>();
    r->path = *name;
    if (!live::plan_live_source(s->source.fields, &r->plan, why)) return false;
    r->sub = live::subscribe(r->plan.spec, why);
    if (!r->sub) return false;
    // A new file only: two recordings never share one, and no link is followed.
    r->fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (r->fd < 0) {
        *why = "cannot create " + *name + ": " + strerror(errno);
        return false;
    }
    s->recording = r;
    return true;
}

void run_record_session(Session* s, int wakeFd)
{
    Recording& r = *s->recording;
    live::Subscription& sub = *r.sub;
    std::vector<uint8_t> stage(kStage);
    int32_t end = 0;
    while (!s->stopRequested) {
        size_t n = sub.read_packets(stage.data(), stage.size());
        if (n == 0) {
            if (!wait_input(sub, wakeFd)) {
                end = DLNA_RECORD_END_SOURCE;
                break;
            }
            continue;
        }
        if ((end = write_whole(r, stage.data(), n)) != 0) break;
        s->bytesSent += n;
    }
    r.end.store(end);
    aal_log("recording %s (%s): %s after %llu bytes, %llu dropped\n", r.path.c_str(),
            sub.description().c_str(), end_text(end), static_cast<unsigned long long>(r.written),
            static_cast<unsigned long long>(sub.dropped_bytes()));
}

int32_t record_status(const Session* s)
{
    return s->recording ? s->recording->end.load() : 0;
}

}  // namespace dlna

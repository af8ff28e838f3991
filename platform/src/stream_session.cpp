/* Streaming sessions: open a session on a stream source string, read its
 * stream information (the probe, through the media-information cache, with
 * the byte offsets of a time seek), start it on a worker thread, report its
 * status, stop and close it; a source to transcode gets its transcoder at
 * open, a recording its file. Sources this service does not serve (HLS,
 * encryption, trick play) are refused. */
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream_record.h"
#include "stream_service.h"

namespace dlna {
namespace {

// Why a source cannot be served; nullptr when it can.
const char* refusal(const SessionOpenSettings& o, const StreamSource& src)
{
    if (src.isLive) {
        if (src.record) return src.transcode || o.psiProbe || o.hlsSegment || src.encrypt
                                   ? "a recording is written as received"
                                   : nullptr;
        if (src.encrypt) return "encryption is not offered";
        if (o.psiProbe) return "a live channel is not probed";
        if (o.hlsSegment) return o.clientSocket > 0 ? nullptr : "no client socket";  // transcoded by its HLS session
        if (src.transcode) return "transcoding is not offered";
        return o.clientSocket <= 0 ? "no client socket" : nullptr;
    }
    if (o.liveChannel) return "a live channel needs a /LiveChannel; source";
    if (!src.isFile) return "not a file source";
    if (src.record) return "recording is not offered";
    if (o.hlsSegment) return o.clientSocket > 0 ? nullptr : "no client socket";
    if (o.psiProbe) return nullptr;  // a probe only reads the file's description
    if (src.pvrDec || src.encrypt) return "decryption and encryption are not offered";
    if (src.playSpeed != 0 && src.playSpeed != 1) return "trick play is not offered";
    if (o.clientSocket <= 0) return "no client socket";
    return nullptr;
}

std::string_view info_dir(const StreamSource& src)
{
    if (!src.mediaInfoDir.empty()) return src.mediaInfoDir;
    const char* env = getenv("metaInfoDir");
    return env ? env : "";
}

// The byte range a session sends, inclusive; false when a time cannot be mapped.
bool compute_range(const Session& s, const psi_info& psi, int64_t size, int64_t* b, int64_t* e)
{
    const StreamSource& src = s.source;
    if (src.wantsTimeSeek()) {
        *b = time_to_byte_offset(src.path, psi, src.timeOffset, false);
        *e = src.endTimeOffset > 0 ? time_to_byte_offset(src.path, psi, src.endTimeOffset, true)
                                   : size - 1;
        return *b >= 0 && *e >= 0;
    }
    *b = src.hasBegin ? static_cast<int64_t>(src.byteBegin) : 0;
    *e = src.hasEnd ? static_cast<int64_t>(src.byteEnd) : size - 1;
    if (*e > size - 1) *e = size - 1;
    return true;
}

void read_psi(Session* s)
{
    if (s->psiRead) return;
    s->psiValid = s->fileFd >= 0
                      ? probe_cached(info_dir(s->source), s->source.path, s->fileStat, &s->psi)
                      : probe_cached(info_dir(s->source), s->source.path, &s->psi);
    s->psiRead = true;
}

Session* session_of(DlnaSessionHandle h)
{
    auto* s = static_cast<Session*>(h);
    return session_alive(s) ? s : nullptr;
}

}  // namespace

int start_on_worker(Session* s)
{
    s->startTime = std::chrono::steady_clock::now();
    s->active = true;
    s->started = true;
    {
        std::lock_guard<std::mutex> lock(s->runMutex);
        s->state = RunState::Queued;
    }
    if (!s->service->pool.run(s)) {
        std::lock_guard<std::mutex> lock(s->runMutex);
        s->state = RunState::Idle;
        s->active = false;
        s->started = false;
        return -1;
    }
    return 0;
}

void stop_and_join(Session* s)
{
    s->stopRequested = true;
    if (in_own_callback(s)) return;  // its callback has run already
    std::unique_lock<std::mutex> lock(s->runMutex);
    if (s->wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t w = write(s->wakeFd, &one, sizeof one);
        (void)w;
    }
    s->runDone.wait(lock, [s] { return s->state == RunState::Idle || s->state == RunState::Done; });
}

}  // namespace dlna

using dlna::Session;

extern "C" DlnaSessionHandle DlnaSessionOpen(DlnaHandle handle, const SessionOpenSettings* settings)
{
    auto* svc = static_cast<dlna::Service*>(handle);
    if (!dlna::service_alive(svc) || !settings || !settings->streamSource) return nullptr;
    auto s = std::make_unique<Session>();
    s->service = svc;
    s->open = *settings;
    s->sourceText = settings->streamSource;
    s->open.streamSource = s->sourceText.c_str();
    if (!dlna::parse_stream_source(s->sourceText.c_str(), &s->source)) {
        dlna::aal_log("DlnaSessionOpen(): malformed stream source\n");
        return nullptr;
    }
    if (const char* why = dlna::refusal(s->open, s->source)) {
        dlna::aal_log("DlnaSessionOpen(): %s\n", why);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(svc->mutex);
        uint32_t limit = svc->settings.maxSessions;
        if (limit && svc->sessions.size() >= limit) {
            dlna::aal_log("DlnaSessionOpen(): too many sessions (%u)\n", limit);
            return nullptr;
        }
    }
    if (s->source.isLive) {
        std::string why;
        if (s->source.record ? !dlna::open_record_session(s.get(), &why)
                             : !dlna::open_live_session(s.get(), &why)) {
            dlna::aal_log("DlnaSessionOpen(): live channel: %s\n", why.c_str());
            return nullptr;
        }
    } else if (!(s->file = dlna::open_session_file(s->source.path, &s->fileStat,
                                                    !s->open.psiProbe && s->open.clientSocket > 0))) {
        dlna::aal_log("DlnaSessionOpen(): cannot read %s\n", s->source.path.c_str());
        return nullptr;
    } else {
        s->fileFd = s->file->fd;
    }
    if (s->source.transcode && !s->open.psiProbe && !dlna::open_transcoder(s.get())) return nullptr;
    if (s->open.hlsSegment && !dlna::hls_open(s.get())) return nullptr;
    Session* raw = s.release();
    dlna::register_session(raw);
    return raw;
}

extern "C" int DlnaSessionAcquirePsiInfo(DlnaSessionHandle session, psi_info* psi)
{
    Session* s = dlna::session_of(session);
    if (!s || !psi) return -1;
    if (s->live || s->recording) {  // a live source is not probed: its stream fields come from the channel
        memset(psi, 0, sizeof *psi);
        psi->mpegType = DlnaTransportType_eTs;
        return 0;
    }
    if (s->transcoder) {
        dlna::transcode_psi(*s->transcoder, psi);
        return 0;
    }
    dlna::read_psi(s);
    int64_t size = static_cast<int64_t>(s->psi.contentLength);
    int64_t b = 0, e = size - 1;
    if (!dlna::compute_range(*s, s->psi, size, &b, &e)) {
        dlna::aal_log("DlnaSessionAcquirePsiInfo(): no byte offset for the time of %s\n",
                      s->source.path.c_str());
        return -1;
    }
    s->psi.beginFileOffset = b;
    s->psi.endFileOffset = e;
    *psi = s->psi;
    return 0;
}

extern "C" int DlnaSessionStart(DlnaSessionHandle session, const psi_info* psi)
{
    Session* s = dlna::session_of(session);
    if (!s || s->started || s->open.psiProbe || (s->open.clientSocket <= 0 && !s->recording))
        return -1;
    if (s->live || s->recording) return dlna::start_on_worker(s);
    // The length the header announced: the status taken at the open.
    int64_t size = s->transcoder || s->hls ? 0 : static_cast<int64_t>(s->fileStat.st_size);
    if (!s->transcoder && !s->hls && s->fileFd < 0) return -1;
    int64_t b = 0, e = size - 1;
    if (s->transcoder || s->hls) {
        // A transcode (or HLS segments) is sent from the start time on, as long as it lasts.
    } else if (s->source.wantsTimeSeek() && psi && psi->psiValid && psi->beginFileOffset >= 0 &&
        psi->endFileOffset >= psi->beginFileOffset) {
        b = psi->beginFileOffset;  // the offsets the caller announced
        e = psi->endFileOffset;
    } else {
        if (s->source.wantsTimeSeek()) dlna::read_psi(s);
        if (!dlna::compute_range(*s, s->psi, size, &b, &e)) return -1;
    }
    if (e > size - 1) e = size - 1;
    s->begin = b;
    s->end = e;
    if (!s->transcoder && !s->hls && dlna::send_range_now(*s)) {
        dlna::end_on_caller(s);
        return 0;
    }
    return dlna::start_on_worker(s);
}

extern "C" int DlnaSessionStop(DlnaSessionHandle session)
{
    Session* s = dlna::session_of(session);
    if (!s) return -1;
    if (s->started) dlna::stop_and_join(s);
    return 0;
}

extern "C" int DlnaSessionClose(DlnaSessionHandle session)
{
    auto* s = static_cast<Session*>(session);
    if (!s || !dlna::unregister_session(s)) return -1;
    if (dlna::in_own_callback(s)) dlna::released_in_own_callback();
    dlna::stop_and_join(s);
    dlna::hls_close_handoffs(s);
    delete s;  // its file closes with its last user
    return 0;
}

extern "C" int DlnaGetSessionStatus(DlnaSessionHandle session, SessionStatus* status)
{
    Session* s = dlna::session_of(session);
    if (!s || !status) return -1;
    memset(status, 0, sizeof *status);
    status->active = s->active ? 1 : 0;
    if (s->started) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - s->startTime);
        status->elapsedSeconds = static_cast<int32_t>(secs.count());
        if (s->recording) status->recordStatus = dlna::record_status(s);
    }
    return 0;
}

extern "C" int DlnaSessionSetSettings(DlnaSessionHandle session, const SessionUpdateSettings* update)
{
    Session* s = dlna::session_of(session);
    return s ? dlna::hls_set_settings(s, update) : -1;
}

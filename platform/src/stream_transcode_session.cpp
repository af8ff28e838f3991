/* Transcoding sessions of the streaming service: the transcoder opened for
 * a session whose source carries "TranscodeEnabled=Yes", the stream
 * information of its output, the pump that sends the transport stream to
 * the client as fast as the client takes it, and the capabilities record. */
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <vector>

#include "stream_service.h"

namespace dlna {
namespace {

constexpr size_t kPumpChunk = 64 * 1024;

// Transport stream PIDs the muxer gives its streams.
constexpr uint32_t kVideoPid = 0x100, kAudioPid = 0x101, kPmtPid = 0x1000;

// Sends all of buf; false when the client is gone or a stop was asked.
bool send_all(Session& s, int sock, int wakeFd, const uint8_t* buf, size_t len)
{
    size_t done = 0;
    while (done < len && !s.stopRequested) {
        ssize_t n = send(sock, buf + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            s.bytesSent += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait_writable(s, sock, wakeFd) == Wait::Ready) continue;
        return false;
    }
    return done == len;
}

}  // namespace

bool open_transcoder(Session* s)
{
    if (s->source.isLive) return true;  // a channel is transcoded by its HLS session, from its live input
    std::string why;
    s->transcoder = Transcoder::open(s->source.path, s->source.xcode, s->source.timeOffset, &why);
    if (!s->transcoder) aal_log("DlnaSessionOpen(): cannot transcode %s: %s\n", s->source.path.c_str(), why.c_str());
    return s->transcoder != nullptr;
}

void transcode_psi(const Transcoder& t, psi_info* psi)
{
    const TranscodeOutput& o = t.output();
    *psi = psi_info{};
    psi->psiValid = 1;
    psi->mpegType = DlnaTransportType_eTs;
    psi->videoCodec = o.videoCodec == DLNA_XCODE_VIDEO_MPEG2 ? DlnaVideoCodec_eMpeg2 : DlnaVideoCodec_eH264;
    psi->audioCodec = o.audioCodec == 0                       ? DlnaAudioCodec_eNone
                      : o.audioCodec == DLNA_XCODE_AUDIO_MP2 ? DlnaAudioCodec_eMpeg
                                                              : DlnaAudioCodec_eAac;
    psi->videoPid = kVideoPid;
    psi->pcrPid = kVideoPid;
    psi->audioPid = o.audioCodec ? kAudioPid : 0;
    psi->pmtPid = kPmtPid;
    psi->duration = static_cast<uint32_t>(o.durationMs);
    psi->avgBitrate = static_cast<uint32_t>(o.transportBitrate);
    psi->videoWidth = static_cast<uint16_t>(o.width);
    psi->videoHeight = static_cast<uint16_t>(o.height);
    psi->framerate = static_cast<float>(double(o.frameRateNum) / o.frameRateDen);
    psi->endFileOffset = -1;
}

void run_transcode_session(Session* s, int wakeFd)
{
    const int sock = s->open.clientSocket;
    if (s->stopRequested) return;
    int flags = fcntl(sock, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    std::vector<uint8_t> buf(kPumpChunk);
    bool ok = send_prefix(*s, sock, wakeFd);
    while (ok && !s->stopRequested) {
        long n = s->transcoder->read(buf.data(), buf.size());
        if (n <= 0) {
            if (n < 0) aal_log("run_transcode_session(): the transcode of %s failed\n", s->source.path.c_str());
            break;
        }
        ok = send_all(*s, sock, wakeFd, buf.data(), static_cast<size_t>(n));
    }
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(sock, F_SETFL, flags);
    drop_pending_sigpipe();
}

}  // namespace dlna

extern "C" int DlnaGetHlsXcdCapabilities(DlnaHlsXcdCapabilities** caps, uint32_t* spare)
{
    static const DlnaHlsXcdCapabilities kCaps = {
        {DLNA_XCODE_VIDEO_H264 | DLNA_XCODE_VIDEO_MPEG2, DLNA_XCODE_AUDIO_AAC | DLNA_XCODE_AUDIO_MP2,
         DLNA_XCODE_MAX_SIZE, DLNA_XCODE_MAX_SIZE, DLNA_XCODE_MIN_BITRATE, DLNA_XCODE_MAX_BITRATE},
        dlna::kHlsSegmentSeconds,
        {}};
    if (spare) *spare = 0;
    if (!caps) return -1;
    *caps = const_cast<DlnaHlsXcdCapabilities*>(&kCaps);
    return 0;
}

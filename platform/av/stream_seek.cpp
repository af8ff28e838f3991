/* Time seek: the byte offset at which a file reaches a play time. Containers
 * with an index (MP4, Matroska, ASF, AVI, and the audio formats libavformat
 * seeks exactly) are asked through libavformat; transport and program streams
 * are estimated from size and duration and moved to a packet or pack start. */
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "av_entry.h"
#include "stream_internal.h"

namespace dlna {
namespace {

constexpr size_t kScanWindow = 256 * 1024;

int64_t linear_estimate(const psi_info& psi, double seconds)
{
    double frac = seconds * 1000.0 / psi.duration;
    if (frac > 1.0) frac = 1.0;
    return static_cast<int64_t>(frac * static_cast<double>(psi.contentLength));
}

std::vector<unsigned char> read_at(const std::string& path, int64_t off, size_t n)
{
    std::vector<unsigned char> buf(n);
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return {};
    size_t got = 0;
    if (fseeko(f, off, SEEK_SET) == 0) got = fread(buf.data(), 1, n, f);
    fclose(f);
    buf.resize(got);
    return buf;
}

// Start of the transport packet at or before off (sync byte checked on two packets).
int64_t ts_packet_start(const std::string& path, const psi_info& psi, int64_t off)
{
    const int64_t pkt = psi.tstampEnabled ? 192 : 188;
    const int64_t lead = psi.tstampEnabled ? 4 : 0;
    int64_t aligned = off / pkt * pkt;
    auto b = read_at(path, aligned, static_cast<size_t>(pkt * 2 + lead + 1));
    if (b.size() > static_cast<size_t>(pkt + lead) && b[lead] == 0x47 && b[pkt + lead] == 0x47)
        return aligned;
    // The file does not start on a packet: find the sync pattern near the estimate.
    auto w = read_at(path, aligned, kScanWindow);
    for (size_t i = 0; i + pkt * 2 < w.size(); ++i)
        if (w[i] == 0x47 && w[i + pkt] == 0x47 && w[i + 2 * pkt] == 0x47)
            return aligned + static_cast<int64_t>(i) - lead;
    return aligned;
}

// First pack header (00 00 01 BA) at or after off, else off itself.
int64_t ps_pack_start(const std::string& path, int64_t off)
{
    auto w = read_at(path, off, kScanWindow);
    for (size_t i = 0; i + 4 <= w.size(); ++i)
        if (w[i] == 0 && w[i + 1] == 0 && w[i + 2] == 1 && w[i + 3] == 0xBA)
            return off + static_cast<int64_t>(i);
    return off;
}

struct FormatCloser {
    void operator()(AVFormatContext* ic) const { avformat_close_input(&ic); }
};

// Position of the first packet at or after the key frame before seconds.
int64_t index_seek(const std::string& path, double seconds)
{
    quiet_libav();
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return -1;
    std::unique_ptr<AVFormatContext, FormatCloser> ic(raw);
    int stream = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) stream = av_find_best_stream(ic.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) return -1;
    AVStream* st = ic->streams[stream];
    int64_t ts = av_rescale_q(static_cast<int64_t>(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, st->time_base);
    if (st->start_time != AV_NOPTS_VALUE) ts += st->start_time;
    if (av_seek_frame(ic.get(), stream, ts, AVSEEK_FLAG_BACKWARD) < 0) return -1;
    AVPacket* pkt = av_packet_alloc();
    int64_t pos = -1;
    for (int i = 0; i < 64 && pkt && av_read_frame(ic.get(), pkt) >= 0; ++i) {
        pos = pkt->pos;
        av_packet_unref(pkt);
        if (pos >= 0) break;
    }
    av_packet_free(&pkt);
    return pos;
}

}  // namespace

int64_t av_time_to_byte_offset(const std::string& path, const psi_info& psi, double seconds, bool isEnd)
{
    const int64_t size = static_cast<int64_t>(psi.contentLength);
    if (!psi.psiValid || psi.duration == 0 || size <= 0 || seconds < 0) return -1;
    if (seconds * 1000.0 >= psi.duration) return isEnd ? size - 1 : size;
    if (seconds <= 0.0) return 0;
    int64_t off;
    switch (psi.mpegType) {
    case DlnaTransportType_eTs:
        off = ts_packet_start(path, psi, linear_estimate(psi, seconds));
        break;
    case DlnaTransportType_eVob:
    case DlnaTransportType_eMpeg2Pes:
        off = ps_pack_start(path, linear_estimate(psi, seconds));
        break;
    default:
        off = index_seek(path, seconds);
        if (off < 0) off = linear_estimate(psi, seconds);
        break;
    }
    if (off > size) off = size;
    if (isEnd) return off > 0 ? off - 1 : 0;
    return off;
}

}  // namespace dlna

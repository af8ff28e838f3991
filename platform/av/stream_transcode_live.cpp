/* The live side of the transcoder: a transport stream fed by the caller read
 * through a libavformat reader of its own, its streams learned from its first
 * packets, and the output started at its first video key frame (packets of a
 * picture that cannot be decoded alone are dropped until then). */
#include "stream_transcode_internal.h"

namespace dlna {
namespace {

constexpr int kLiveIoBuffer = 64 * 1024;
// What the stream analysis may read of a live input: it ends at the first
// decoded picture (its size and format), within the first picture's time.
constexpr int64_t kLiveProbeBytes = 32 << 20;
constexpr int64_t kLiveAnalyzeUs = int64_t(kLiveFirstPictureMs) * 1000;

int read_live(void* opaque, uint8_t* buf, int size)
{
    size_t n = static_cast<TsInput*>(opaque)->read(buf, static_cast<size_t>(size));
    return n ? static_cast<int>(n) : AVERROR_EOF;
}

bool fail(std::string* why, const std::string& text)
{
    if (why) *why = text;
    return false;
}

}  // namespace

bool open_live_input(Transcoder::Impl& t, std::string* why)
{
    auto* buf = static_cast<uint8_t*>(av_malloc(kLiveIoBuffer));
    t.liveIo = buf ? avio_alloc_context(buf, kLiveIoBuffer, 0, t.live.get(), read_live, nullptr, nullptr) : nullptr;
    t.in = avformat_alloc_context();
    if (!t.liveIo || !t.in) {
        if (!t.liveIo) av_free(buf);
        return fail(why, "no memory for the live input");
    }
    t.in->pb = t.liveIo;
    t.in->flags |= AVFMT_FLAG_CUSTOM_IO;
    t.in->probesize = kLiveProbeBytes;
    t.in->max_analyze_duration = kLiveAnalyzeUs;
    t.in->fps_probe_size = 0;  // the output's frame rate is the setting's or guessed from the stream's
    if (avformat_open_input(&t.in, nullptr, av_find_input_format("mpegts"), nullptr) < 0)
        return fail(why, "the live input sends no transport stream");
    if (avformat_find_stream_info(t.in, nullptr) < 0) return fail(why, "the live input's streams cannot be read");
    for (unsigned k = 0; k < t.in->nb_streams; k++) {
        const AVCodecParameters* p = t.in->streams[k]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && p->width > 0 && p->height > 0 && p->format >= 0) return true;
    }
    return fail(why, "no picture of the live input within " + std::to_string(kLiveFirstPictureMs / 1000) + " s");
}

void close_live_input(Transcoder::Impl& t)
{
    if (!t.liveIo) return;
    av_freep(&t.liveIo->buffer);
    avio_context_free(&t.liveIo);
}

bool live_packet_wanted(Transcoder::Impl& t, const AVPacket* pkt)
{
    if (t.liveStarted) return true;
    if (pkt->stream_index != t.vIndex || !(pkt->flags & AV_PKT_FLAG_KEY)) return false;
    int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts != AV_NOPTS_VALUE) t.origin = double(ts) * av_q2d(t.in->streams[t.vIndex]->time_base);
    t.liveStarted = true;
    return true;
}

}  // namespace dlna

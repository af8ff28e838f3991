/* Video still pictures for thumbnails (the platform's Dlna_get_framebuffer): the first
 * picture that is not black from a few seconds in, reduced to fit 160 x 160
 * (an integer step over the planes) and written as a JPEG with libavcodec. */
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "dlna_stream.h"
#include "av_entry.h"
#include "stream_internal.h"

namespace dlna {
namespace {

constexpr int kThumbMax = 160;
constexpr int kMaxPackets = 2000;

struct Closer {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
    void operator()(AVFrame* p) const { av_frame_free(&p); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
template <class T> using Ptr = std::unique_ptr<T, Closer>;

bool planar_yuv(int fmt)
{
    return fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_YUV422P ||
           fmt == AV_PIX_FMT_YUVJ422P || fmt == AV_PIX_FMT_YUV444P || fmt == AV_PIX_FMT_YUVJ444P;
}

// Where the still is taken: a tenth into the video, at least a few seconds
// in (the first frames are often black) but never past its middle.
int64_t still_target(const AVFormatContext* ic)
{
    if (ic->duration <= 0) return 0;
    int64_t t = std::min<int64_t>(ic->duration / 10, 60 * (int64_t)AV_TIME_BASE);
    t = std::max<int64_t>(t, 3 * (int64_t)AV_TIME_BASE);
    return std::min<int64_t>(t, ic->duration / 2);
}

// A picture whose sampled luma is that of black (limited range).
bool near_black(const AVFrame* f)
{
    uint64_t sum = 0, n = 0;
    for (int y = 0; y < f->height; y += 8)
        for (int x = 0; x < f->width; x += 8, ++n) sum += f->data[0][y * f->linesize[0] + x];
    return n && sum / n < 24;
}

struct Decoder {
    Ptr<AVFormatContext> ic;
    Ptr<AVCodecContext> dec;
    int idx = -1;
};

bool open_decoder(const std::string& path, Decoder* d)
{
    quiet_libav();
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return false;
    d->ic.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return false;
    const AVCodec* codec = nullptr;
    d->idx = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (d->idx < 0 || !codec) return false;
    d->dec.reset(avcodec_alloc_context3(codec));
    return d->dec && avcodec_parameters_to_context(d->dec.get(), raw->streams[d->idx]->codecpar) >= 0 &&
           avcodec_open2(d->dec.get(), codec, nullptr) >= 0;
}

// Decodes the first picture at or after the target point that is not black
// (a black one is kept only when no other follows within kMaxPackets). With
// may_seek, a long video is entered at a key frame before the target
// (*seeked tells); short ones are read from the start.
Ptr<AVFrame> decode_from(const std::string& path, bool may_seek, bool* seeked)
{
    Decoder d;
    if (!open_decoder(path, &d)) return nullptr;
    AVFormatContext* ic = d.ic.get();
    const AVStream* st = ic->streams[d.idx];
    int64_t target = still_target(ic);
    *seeked = may_seek && ic->duration > 20 * (int64_t)AV_TIME_BASE;
    if (*seeked) av_seek_frame(ic, -1, target + std::max<int64_t>(ic->start_time, 0), AVSEEK_FLAG_BACKWARD);
    int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
    int64_t wanted = start + av_rescale_q(target, AV_TIME_BASE_Q, st->time_base);
    Ptr<AVPacket> pkt(av_packet_alloc());
    Ptr<AVFrame> frame(av_frame_alloc());
    Ptr<AVFrame> fallback;
    if (!pkt || !frame) return nullptr;
    for (int i = 0; i < kMaxPackets; ++i) {
        bool eof = av_read_frame(ic, pkt.get()) < 0;
        if (!eof && pkt->stream_index != d.idx) {
            av_packet_unref(pkt.get());
            continue;
        }
        avcodec_send_packet(d.dec.get(), eof ? nullptr : pkt.get());
        av_packet_unref(pkt.get());
        while (avcodec_receive_frame(d.dec.get(), frame.get()) == 0) {
            int64_t pts = frame->best_effort_timestamp;
            bool early = pts != AV_NOPTS_VALUE && pts < wanted;
            if (early && !eof) continue;
            if (!near_black(frame.get())) return frame;
            if (!fallback) fallback.reset(av_frame_clone(frame.get()));
        }
        if (eof) break;
    }
    return fallback;
}

// A seek that finds no key frame to decode from is followed by a read from the start.
Ptr<AVFrame> decode_still(const std::string& path)
{
    bool seeked = false;
    if (auto f = decode_from(path, true, &seeked)) return f;
    return seeked ? decode_from(path, false, &seeked) : nullptr;
}

// The picture reduced by the smallest integer step that fits the thumbnail size.
Ptr<AVFrame> reduce(const AVFrame* in)
{
    int step = 1;
    while (in->width / step > kThumbMax || in->height / step > kThumbMax) ++step;
    Ptr<AVFrame> out(av_frame_alloc());
    if (!out) return nullptr;
    out->format = in->format;
    out->width = in->width / step > 0 ? in->width / step : 1;
    out->height = in->height / step > 0 ? in->height / step : 1;
    if (av_frame_get_buffer(out.get(), 0) < 0) return nullptr;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(in->format));
    for (int plane = 0; plane < 3; ++plane) {
        int sx = plane ? d->log2_chroma_w : 0, sy = plane ? d->log2_chroma_h : 0;
        int ow = AV_CEIL_RSHIFT(out->width, sx), oh = AV_CEIL_RSHIFT(out->height, sy);
        int iw = AV_CEIL_RSHIFT(in->width, sx), ih = AV_CEIL_RSHIFT(in->height, sy);
        for (int y = 0; y < oh; ++y) {
            const uint8_t* src = in->data[plane] + std::min(y * step, ih - 1) * in->linesize[plane];
            uint8_t* dst = out->data[plane] + y * out->linesize[plane];
            for (int x = 0; x < ow; ++x) dst[x] = src[std::min(x * step, iw - 1)];
        }
    }
    return out;
}

bool encode_jpeg(const AVFrame* pic, const std::string& path)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) return false;
    Ptr<AVCodecContext> enc(avcodec_alloc_context3(codec));
    if (!enc) return false;
    enc->width = pic->width;
    enc->height = pic->height;
    enc->pix_fmt = static_cast<AVPixelFormat>(pic->format);
    enc->time_base = {1, 25};
    enc->color_range = AVCOL_RANGE_MPEG;
    enc->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = FF_QP2LAMBDA * 4;
    if (avcodec_open2(enc.get(), codec, nullptr) < 0) return false;
    Ptr<AVPacket> pkt(av_packet_alloc());
    if (!pkt || avcodec_send_frame(enc.get(), pic) < 0 || avcodec_receive_packet(enc.get(), pkt.get()) < 0)
        return false;
    std::string tmp = path + ".part";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), f) == static_cast<size_t>(pkt->size);
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace
}  // namespace dlna

int dlna::av_framebuffer(const char* picturePath, const char* videoPath)
{
    struct stat st;
    if (!picturePath || !videoPath || stat(videoPath, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    auto frame = dlna::decode_still(videoPath);
    if (!frame || !dlna::planar_yuv(frame->format)) {
        dlna::aal_log("Dlna_get_framebuffer(): no picture decoded from %s\n", videoPath);
        return -1;
    }
    auto small = dlna::reduce(frame.get());
    if (!small || !dlna::encode_jpeg(small.get(), picturePath)) {
        dlna::aal_log("Dlna_get_framebuffer(): cannot write %s\n", picturePath);
        return -1;
    }
    return 0;
}

/* The encoding half of a transcode: the rate plan inside a constant
 * transport rate, the video encoder (libx264 or MPEG-2) with its scaler and
 * frame-rate conversion, the audio encoder (AAC or MP2) with its resampler,
 * and the hand-over of encoded packets to the transport stream muxer. */
#include <algorithm>
#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "stream_transcode_internal.h"

namespace dlna {
namespace {

// MPEG-1 layer II rates at 32, 44.1 and 48 kHz.
const int kMp2Rates[] = {32000, 48000, 56000, 64000, 80000, 96000, 112000,
                         128000, 160000, 192000, 224000, 256000, 320000, 384000};

int64_t mp2_rate_at_most(int64_t want)
{
    int64_t best = kMp2Rates[0];
    for (int r : kMp2Rates)
        if (r <= want) best = r;
    return best;
}

// The source's pictures per second of output (what a dropped or repeated
// frame is counted against).
AVRational frame_rate(const Transcoder::Impl& t)
{
    return AVRational{t.out.frameRateNum, t.out.frameRateDen};
}

void set_video_rate_control(Transcoder::Impl& t, AVCodecContext* c)
{
    const bool mpeg2 = t.out.videoCodec == DLNA_XCODE_VIDEO_MPEG2;
    int64_t rate = t.videoBitrate;
    if (!rate && mpeg2) {
        // No transport rate: about 0.15 bit per pixel, as DVDs carry.
        double pps = double(c->width) * c->height * av_q2d(frame_rate(t));
        rate = std::clamp<int64_t>(int64_t(pps * 0.15), 400000, 15000000);
    }
    if (!rate) {
        av_opt_set(c->priv_data, "crf", "23", 0);
        return;
    }
    c->bit_rate = rate;
    c->rc_max_rate = t.videoBitrate ? rate : rate * 2;
    // One second of buffer, within what an MPEG-2 decoder holds at high level.
    c->rc_buffer_size = int(std::min<int64_t>(c->rc_max_rate, mpeg2 ? 9781248 : INT32_MAX / 2));
}

bool fail(std::string* why, const std::string& text)
{
    if (why) *why = text;
    return false;
}

bool open_scaler(Transcoder::Impl& t, std::string* why)
{
    sws_freeContext(t.sws);
    t.sws = sws_getContext(t.vdec->width, t.vdec->height, t.vdec->pix_fmt, t.out.width, t.out.height,
                           AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    av_frame_free(&t.scaled);
    t.scaled = av_frame_alloc();
    if (!t.sws || !t.scaled) return fail(why, "no scaler for the source's pictures");
    t.scaled->format = AV_PIX_FMT_YUV420P;
    t.scaled->width = t.out.width;
    t.scaled->height = t.out.height;
    if (av_frame_get_buffer(t.scaled, 0) < 0) return fail(why, "no memory for pictures");
    return true;
}

// The display shape of the source kept on the new picture size.
AVRational output_aspect(const Transcoder::Impl& t)
{
    AVRational sar = t.vdec->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
    AVRational dar = av_mul_q(sar, AVRational{t.vdec->width, t.vdec->height});
    AVRational out = av_div_q(dar, AVRational{t.out.width, t.out.height});
    av_reduce(&out.num, &out.den, out.num, out.den, 255);
    return out;
}

}  // namespace

void plan_bitrates(Transcoder::Impl& t)
{
    const int64_t total = t.out.transportBitrate;
    const bool mp2 = t.out.audioCodec == DLNA_XCODE_AUDIO_MP2;
    if (!total) {
        t.videoBitrate = 0;
        t.audioBitrate = mp2 ? 192000 : 128000;
        return;
    }
    int64_t audio = t.aIndex >= 0 ? std::clamp<int64_t>(total / 12, 32000, mp2 ? 192000 : 160000) : 0;
    if (mp2 && audio) audio = mp2_rate_at_most(audio);
    t.audioBitrate = audio;
    // Transport packets, PES headers, tables and clock references take about
    // a tenth of the rate and a few tens of kbit/s.
    t.videoBitrate = std::max<int64_t>(int64_t((total - audio * 1.1) * 0.88) - 24000, 16000);
}

bool open_video_encoder(Transcoder::Impl& t, std::string* why)
{
    avcodec_free_context(&t.venc);
    const bool h264 = t.out.videoCodec == DLNA_XCODE_VIDEO_H264;
    const AVCodec* codec = h264 ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    if (!codec) return fail(why, h264 ? "no H.264 encoder" : "no MPEG-2 video encoder");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return fail(why, "no memory for the video encoder");
    t.venc = c;
    AVRational fps = frame_rate(t);
    c->width = t.out.width;
    c->height = t.out.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = av_inv_q(fps);
    c->framerate = fps;
    c->sample_aspect_ratio = output_aspect(t);
    c->thread_count = kTranscodeThreads;
    // No reordered frames: decode order is output order, so an encoder opened
    // again in mid-stream (a new size or rate) continues the time stamps.
    c->max_b_frames = 0;
    if (h264) {
        c->gop_size = int(std::lround(av_q2d(fps) * 2));
        av_opt_set(c->priv_data, "preset", "veryfast", 0);
        av_opt_set(c->priv_data, "profile", "main", 0);
        av_opt_set(c->priv_data, "forced-idr", "1", 0);
        // A live input comes in real time: frames held back to look ahead
        // would only make its client wait.
        if (t.live) av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    } else {
        c->gop_size = std::max(1, int(std::lround(av_q2d(fps) / 2)));
    }
    set_video_rate_control(t, c);
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) return fail(why, "the video encoder refuses the setting (" + std::to_string(rc) + ")");
    return open_scaler(t, why);
}

bool open_audio_encoder(Transcoder::Impl& t, std::string* why)
{
    const bool mp2 = t.out.audioCodec == DLNA_XCODE_AUDIO_MP2;
    const AVCodec* codec = avcodec_find_encoder(mp2 ? AV_CODEC_ID_MP2 : AV_CODEC_ID_AAC);
    if (!codec) return fail(why, mp2 ? "no MP2 encoder" : "no AAC encoder");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return fail(why, "no memory for the audio encoder");
    t.aenc = c;
    int rate = t.adec->sample_rate;
    const bool mp2_rate = rate == 32000 || rate == 44100 || rate == 48000;
    const bool aac_rate = rate >= 8000 && rate <= 96000;
    if (mp2 ? !mp2_rate : !aac_rate) rate = 48000;
    c->sample_rate = rate;
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&c->ch_layout, t.adec->ch_layout.nb_channels == 1 ? 1 : 2);
    c->bit_rate = t.audioBitrate;
    c->time_base = AVRational{1, rate};
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) return fail(why, "the audio encoder refuses the setting (" + std::to_string(rc) + ")");
    AVChannelLayout inLayout{};
    if (t.adec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || t.adec->ch_layout.nb_channels <= 0)
        av_channel_layout_default(&inLayout, std::max(1, t.adec->ch_layout.nb_channels));
    else
        av_channel_layout_copy(&inLayout, &t.adec->ch_layout);
    rc = swr_alloc_set_opts2(&t.swr, &c->ch_layout, c->sample_fmt, c->sample_rate, &inLayout, t.adec->sample_fmt,
                             t.adec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (rc < 0 || swr_init(t.swr) < 0) return fail(why, "no resampler for the source's audio");
    t.fifo = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, 4096);
    t.audio = av_frame_alloc();
    if (!t.fifo || !t.audio) return fail(why, "no memory for audio");
    return true;
}

bool mux_packets(Transcoder::Impl& t, AVCodecContext* enc, AVStream* st)
{
    for (;;) {
        int rc = avcodec_receive_packet(enc, t.pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        av_packet_rescale_ts(t.pkt, enc->time_base, st->time_base);
        t.pkt->stream_index = st->index;
        rc = av_interleaved_write_frame(t.mux, t.pkt);  // takes the packet's data
        if (rc < 0) return false;
    }
}

bool drain_video(Transcoder::Impl& t)
{
    if (!t.venc) return true;
    avcodec_send_frame(t.venc, nullptr);
    return mux_packets(t, t.venc, t.vst);
}

bool encode_video_frame(Transcoder::Impl& t, AVFrame* frame)
{
    AVStream* ist = t.in->streams[t.vIndex];
    int64_t ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = frame->pts;
    double secs = ts == AV_NOPTS_VALUE ? double(t.nextVideoPts) / av_q2d(frame_rate(t))
                                       : ts * av_q2d(ist->time_base) - t.origin;
    if (secs < -0.001) return true;  // before the start point
    int64_t target = std::llround(secs * av_q2d(frame_rate(t)));
    const int64_t second = t.out.frameRateNum / std::max(1, t.out.frameRateDen);
    if (t.live && std::llabs(target - t.nextVideoPts) > second) {
        // A live clock that jumps (a source looping or restarting) is followed
        // from the next frame on, as the audio is: no gap, no stall.
        t.origin += double(target - t.nextVideoPts) / av_q2d(frame_rate(t));
        target = t.nextVideoPts;
    }
    if (target < t.nextVideoPts) return true;  // a higher source rate: dropped
    // A gap of more than a second (a jump in the source's clock) is not filled.
    if (target - t.nextVideoPts > second) t.nextVideoPts = target;
    // A live stream may change its picture size or format.
    t.sws = sws_getCachedContext(t.sws, frame->width, frame->height, AVPixelFormat(frame->format), t.out.width,
                                 t.out.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!t.sws || av_frame_make_writable(t.scaled) < 0) return false;
    sws_scale(t.sws, frame->data, frame->linesize, 0, frame->height, t.scaled->data, t.scaled->linesize);
    for (; t.nextVideoPts <= target; t.nextVideoPts++) {
        t.scaled->pts = t.nextVideoPts;
        t.scaled->pict_type = t.forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        t.forceKey = false;
        if (avcodec_send_frame(t.venc, t.scaled) < 0 || !mux_packets(t, t.venc, t.vst)) return false;
    }
    return true;
}

// Resamples the frame into the FIFO and encodes every whole encoder frame;
// last sends the rest too (padded with silence where the encoder needs it).
bool encode_audio_frame(Transcoder::Impl& t, AVFrame* frame, bool last)
{
    AVCodecContext* c = t.aenc;
    if (frame) {
        AVStream* ist = t.in->streams[t.aIndex];
        int64_t ts = frame->best_effort_timestamp;
        double secs = ts == AV_NOPTS_VALUE ? 0 : ts * av_q2d(ist->time_base) - t.origin;
        if (t.audioPts == AV_NOPTS_VALUE) {
            if (secs + double(frame->nb_samples) / frame->sample_rate < 0) return true;  // before the start
            t.audioPts = std::max<int64_t>(0, std::llround(secs * c->sample_rate));
        }
        int room = swr_get_out_samples(t.swr, frame->nb_samples);
        uint8_t** planes = nullptr;
        if (av_samples_alloc_array_and_samples(&planes, nullptr, c->ch_layout.nb_channels, room, c->sample_fmt, 0) < 0)
            return false;
        int got = swr_convert(t.swr, planes, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        bool ok = got >= 0 && av_audio_fifo_write(t.fifo, reinterpret_cast<void**>(planes), got) >= got;
        av_freep(&planes[0]);
        av_freep(&planes);
        if (!ok) return false;
    }
    const int size = c->frame_size > 0 ? c->frame_size : 1024;
    while (av_audio_fifo_size(t.fifo) >= size || (last && av_audio_fifo_size(t.fifo) > 0)) {
        int n = std::min(size, av_audio_fifo_size(t.fifo));
        bool small = n < size && !(c->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
        av_frame_unref(t.audio);
        t.audio->nb_samples = small ? size : n;
        t.audio->format = c->sample_fmt;
        t.audio->sample_rate = c->sample_rate;
        if (av_channel_layout_copy(&t.audio->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(t.audio, 0) < 0)
            return false;
        if (small) av_samples_set_silence(t.audio->extended_data, 0, size, c->ch_layout.nb_channels, c->sample_fmt);
        if (av_audio_fifo_read(t.fifo, reinterpret_cast<void**>(t.audio->extended_data), n) < n) return false;
        t.audio->pts = t.audioPts == AV_NOPTS_VALUE ? 0 : t.audioPts;
        t.audioPts = t.audio->pts + t.audio->nb_samples;
        if (avcodec_send_frame(c, t.audio) < 0 || !mux_packets(t, c, t.ast)) return false;
    }
    return true;
}

}  // namespace dlna

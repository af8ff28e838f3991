/* The transcoder's frame: opening the source with its best video and audio
 * streams and decoders, choosing the output size, frame rate and rates, the
 * transport stream muxer writing into memory, and the pull loop that demuxes,
 * decodes and encodes one packet at a time until the reader has bytes. */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

#include "stream_internal.h"
#include "stream_transcode_internal.h"

namespace dlna {
namespace {

constexpr int kIoBuffer = 64 * 1024;

std::atomic<int> g_running{0};  // transcoders alive

// Takes one of the places; false when all are held.
bool take_place()
{
    int n = g_running.load();
    while (n < kMaxTranscoders)
        if (g_running.compare_exchange_weak(n, n + 1)) return true;
    return false;
}
// Packets read while looking for the first decodable video frame.
constexpr int kPrimePackets = 4000;

int write_ts(void* opaque, uint8_t* buf, int size)
{
    auto* t = static_cast<Transcoder::Impl*>(opaque);
    t->pending.insert(t->pending.end(), buf, buf + size);
    return size;
}

bool fail(std::string* why, const std::string& text)
{
    if (why) *why = text;
    return false;
}

int even_clamp(double v)
{
    int n = int(std::lround(v / 2.0)) * 2;
    return std::clamp(n, DLNA_XCODE_MIN_SIZE, DLNA_XCODE_MAX_SIZE);
}

// The best stream of a kind that is no attached picture (cover art).
int best_stream(AVFormatContext* in, AVMediaType type)
{
    int i = av_find_best_stream(in, type, -1, -1, nullptr, 0);
    if (i >= 0 && (in->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        i = -1;
        for (unsigned k = 0; k < in->nb_streams; k++)
            if (in->streams[k]->codecpar->codec_type == type && !(in->streams[k]->disposition & AV_DISPOSITION_ATTACHED_PIC))
                return int(k);
    }
    return i;
}

AVCodecContext* open_decoder(AVStream* st, int threads)
{
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c || avcodec_parameters_to_context(c, st->codecpar) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    c->thread_count = threads;
    c->pkt_timebase = st->time_base;
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
}

bool open_input(Transcoder::Impl& t, const std::string& path, std::string* why)
{
    quiet_libav();
    if (t.live) {
        if (!open_live_input(t, why)) return false;
    } else {
        if (avformat_open_input(&t.in, path.c_str(), nullptr, nullptr) < 0) return fail(why, "the source cannot be opened");
        if (avformat_find_stream_info(t.in, nullptr) < 0) return fail(why, "the source's streams cannot be read");
    }
    t.vIndex = best_stream(t.in, AVMEDIA_TYPE_VIDEO);
    if (t.vIndex < 0) return fail(why, "the source has no video");
    t.vdec = open_decoder(t.in->streams[t.vIndex], kTranscodeThreads / 2);
    if (!t.vdec) return fail(why, "the source's video cannot be decoded");
    t.aIndex = best_stream(t.in, AVMEDIA_TYPE_AUDIO);
    if (t.aIndex >= 0) {
        t.adec = open_decoder(t.in->streams[t.aIndex], 1);
        if (!t.adec) t.aIndex = -1;  // played without sound rather than not at all
    }
    for (unsigned k = 0; k < t.in->nb_streams; k++)
        if (int(k) != t.vIndex && int(k) != t.aIndex) t.in->streams[k]->discard = AVDISCARD_ALL;
    return true;
}

void choose_size(Transcoder::Impl& t)
{
    const DlnaTranscodeSetting& s = t.setting;
    AVRational sar = t.vdec->sample_aspect_ratio;
    double shape = double(t.vdec->width) / std::max(1, t.vdec->height);
    if (sar.num > 0 && sar.den > 0) shape *= av_q2d(sar);
    double w = s.width, h = s.height;
    if (!w && !h) {
        w = t.vdec->width;
        h = t.vdec->height;
        double over = std::max(w, h) / DLNA_XCODE_MAX_SIZE;
        if (over > 1) w /= over, h /= over;
    } else if (!w) {
        w = h * shape;
    } else if (!h) {
        h = w / shape;
    }
    t.out.width = even_clamp(w);
    t.out.height = even_clamp(h);
}

// The setting's frame rate, else the one of the list nearest to the source's.
void choose_frame_rate(Transcoder::Impl& t)
{
    if (t.setting.frameRateNum) {
        t.out.frameRateNum = int(t.setting.frameRateNum);
        t.out.frameRateDen = int(t.setting.frameRateDen);
        return;
    }
    static const AVRational kList[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60000, 1001}, {60, 1}};
    AVStream* st = t.in->streams[t.vIndex];
    AVRational src = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    double want = src.num > 0 && src.den > 0 ? av_q2d(src) : 25.0;
    AVRational best = kList[2];
    for (const AVRational& r : kList)
        if (std::fabs(av_q2d(r) - want) < std::fabs(av_q2d(best) - want)) best = r;
    t.out.frameRateNum = best.num;
    t.out.frameRateDen = best.den;
}

bool open_mux(Transcoder::Impl& t, std::string* why)
{
    if (avformat_alloc_output_context2(&t.mux, nullptr, "mpegts", nullptr) < 0 || !t.mux) return fail(why, "no muxer");
    auto* buf = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    t.mux->pb = buf ? avio_alloc_context(buf, kIoBuffer, 1, &t, nullptr, write_ts, nullptr) : nullptr;
    if (!t.mux->pb) {
        av_free(buf);
        return fail(why, "no memory for the muxer");
    }
    t.mux->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    // Time stamps are not shifted per muxer (the encoder's priming would move
    // them by a different amount in a transport stream opened in mid-stream).
    t.mux->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    // Time stamps run ahead of the clock references by what a decoder buffers.
    t.mux->max_delay = 700000;
    t.vst = avformat_new_stream(t.mux, nullptr);
    t.ast = t.aenc ? avformat_new_stream(t.mux, nullptr) : nullptr;
    if (!t.vst || (t.aenc && !t.ast)) return fail(why, "no memory for the muxer");
    avcodec_parameters_from_context(t.vst->codecpar, t.venc);
    t.vst->time_base = t.venc->time_base;
    if (t.ast) {
        avcodec_parameters_from_context(t.ast->codecpar, t.aenc);
        t.ast->time_base = t.aenc->time_base;
    }
    AVDictionary* opts = nullptr;
    if (t.out.transportBitrate) av_dict_set_int(&opts, "muxrate", t.out.transportBitrate, 0);
    int rc = avformat_write_header(t.mux, &opts);
    av_dict_free(&opts);
    if (rc < 0) return fail(why, "the muxer refuses the streams");
    t.headerWritten = true;
    return true;
}

void close_mux(Transcoder::Impl& t)
{
    if (!t.mux) return;
    if (t.headerWritten) av_write_trailer(t.mux);
    t.headerWritten = false;
    if (t.mux->pb) {
        avio_flush(t.mux->pb);
        av_freep(&t.mux->pb->buffer);
        avio_context_free(&t.mux->pb);
    }
    avformat_free_context(t.mux);
    t.mux = nullptr;
}

bool seek_to(Transcoder::Impl& t, double seconds)
{
    double start = t.in->start_time != AV_NOPTS_VALUE ? double(t.in->start_time) / AV_TIME_BASE : 0.0;
    t.origin = start;
    if (seconds <= 0) return true;
    t.origin = start + seconds;
    int64_t ts = int64_t(t.origin * AV_TIME_BASE);
    if (av_seek_frame(t.in, -1, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(t.vdec);
    if (t.adec) avcodec_flush_buffers(t.adec);
    return true;
}

bool video_frames(Transcoder::Impl& t, bool* any)
{
    for (;;) {
        int rc = avcodec_receive_frame(t.vdec, t.decoded);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return true;  // a damaged picture is skipped
        if (any) *any = true;
        bool ok = encode_video_frame(t, t.decoded);
        av_frame_unref(t.decoded);
        if (!ok) return false;
    }
}

bool audio_frames(Transcoder::Impl& t)
{
    for (;;) {
        int rc = avcodec_receive_frame(t.adec, t.decoded);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF || rc < 0) return true;
        bool ok = encode_audio_frame(t, t.decoded, false);
        av_frame_unref(t.decoded);
        if (!ok) return false;
    }
}

// Drains decoders, encoders and the muxer at the end of the source.
bool finish(Transcoder::Impl& t)
{
    avcodec_send_packet(t.vdec, nullptr);
    bool ok = video_frames(t, nullptr) && drain_video(t);
    if (ok && t.aenc) {
        avcodec_send_packet(t.adec, nullptr);
        ok = audio_frames(t) && encode_audio_frame(t, nullptr, true);
        avcodec_send_frame(t.aenc, nullptr);
        ok = ok && mux_packets(t, t.aenc, t.ast);
    }
    close_mux(t);
    t.finished = true;
    return ok;
}

// One packet of the source through its decoder and encoder; false on an
// error that ends the transcode. any tells whether a video frame came out.
bool step(Transcoder::Impl& t, AVPacket* in, bool* any)
{
    int rc = av_read_frame(t.in, in);
    if (rc < 0) {
        t.inputEnded = true;
        return finish(t);
    }
    bool ok = true;
    if (t.live && !live_packet_wanted(t, in)) {
        av_packet_unref(in);
        return true;
    }
    if (in->stream_index == t.vIndex) {
        if (avcodec_send_packet(t.vdec, in) >= 0) ok = video_frames(t, any);
    } else if (in->stream_index == t.aIndex && t.aenc) {
        if (avcodec_send_packet(t.adec, in) >= 0) ok = audio_frames(t);
    }
    av_packet_unref(in);
    return ok;
}

}  // namespace

Transcoder::Impl::~Impl()
{
    if (counted) g_running--;
    close_mux(*this);
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
    avcodec_free_context(&venc);
    avcodec_free_context(&aenc);
    sws_freeContext(sws);
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
    av_frame_free(&decoded);
    av_frame_free(&scaled);
    av_frame_free(&audio);
    av_packet_free(&pkt);
    av_packet_free(&inPkt);
    avformat_close_input(&in);
    close_live_input(*this);
}

namespace {

std::unique_ptr<Transcoder> open_here(const std::string& path, std::shared_ptr<TsInput> live,
                                      const DlnaTranscodeSetting& setting, double startSeconds, std::string* why)
{
    if (!setting_in_bounds(setting)) {
        fail(why, "the transcode setting is out of bounds");
        return nullptr;
    }
    auto t = std::make_unique<Transcoder::Impl>();
    if (!(t->counted = take_place())) {
        fail(why, "too many transcodes at once (" + std::to_string(kMaxTranscoders) + ")");
        return nullptr;
    }
    t->setting = setting;
    setting_defaults(&t->setting);
    t->live = std::move(live);
    if (!path.empty() == bool(t->live)) {
        fail(why, "no source");
        return nullptr;
    }
    t->out.videoCodec = t->setting.videoCodec;
    t->out.transportBitrate = t->setting.transportBitrate;
    t->decoded = av_frame_alloc();
    t->pkt = av_packet_alloc();
    t->inPkt = av_packet_alloc();
    if (!t->decoded || !t->pkt || !t->inPkt) {
        fail(why, "no memory");
        return nullptr;
    }
    if (!open_input(*t, path, why)) return nullptr;
    t->out.audioCodec = t->aIndex >= 0 ? t->setting.audioCodec : 0;
    choose_size(*t);
    choose_frame_rate(*t);
    plan_bitrates(*t);
    if (!open_video_encoder(*t, why) || (t->aIndex >= 0 && !open_audio_encoder(*t, why)) || !open_mux(*t, why))
        return nullptr;
    if (t->in->duration > 0)
        t->out.durationMs = std::max<int64_t>(0, t->in->duration / 1000 - int64_t(startSeconds * 1000));
    if (!seek_to(*t, startSeconds)) {
        fail(why, "the start time cannot be reached");
        return nullptr;
    }
    // The source must give a picture before anything is promised to a client.
    bool any = false;
    const auto late = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLiveFirstPictureMs);
    for (int i = 0; (t->live || i < kPrimePackets) && !any && !t->finished; i++) {
        if (!step(*t, t->inPkt, &any)) break;
        if (t->live && std::chrono::steady_clock::now() > late) break;
    }
    if (!any) {
        fail(why, "no video frame of the source can be decoded");
        return nullptr;
    }
    return std::make_unique<AvTranscoder>(std::move(t));
}

}  // namespace

AvTranscoder::AvTranscoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AvTranscoder::~AvTranscoder() = default;

std::unique_ptr<Transcoder> open_transcoder(const std::string& path, std::shared_ptr<TsInput> live,
                                            const DlnaTranscodeSetting& setting, double startSeconds,
                                            std::string* why)
{
    // The codecs' threads are made while opening and take the priority of the
    // thread that opens them: a lower one, so that the other streams, Browse
    // and the scan go first when the processors are busy.
    std::unique_ptr<Transcoder> made;
    std::string reason;
    std::thread opener([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kTranscodeNice);
        made = open_here(path, std::move(live), setting, startSeconds, &reason);
    });
    opener.join();
    if (!made && why) *why = reason;
    return made;
}

long AvTranscoder::read(uint8_t* buf, size_t cap)
{
    Impl& t = *impl_;
    while (t.pendingPos >= t.pending.size() && !t.finished && !t.failed)
        if (!step(t, t.inPkt, nullptr)) t.failed = true;
    size_t left = t.pending.size() - t.pendingPos;
    if (left == 0) return t.failed ? -1 : 0;
    size_t n = std::min(left, cap);
    memcpy(buf, t.pending.data() + t.pendingPos, n);
    t.pendingPos += n;
    if (t.pendingPos == t.pending.size()) {
        t.pending.clear();
        t.pendingPos = 0;
    }
    return long(n);
}

bool AvTranscoder::set_output(int64_t transportBitrate, int width, int height)
{
    Impl& t = *impl_;
    auto size_ok = [](int v) { return v == 0 || (v >= DLNA_XCODE_MIN_SIZE && v <= DLNA_XCODE_MAX_SIZE && v % 2 == 0); };
    bool rate_ok = transportBitrate == 0 ||
                   (transportBitrate >= DLNA_XCODE_MIN_BITRATE && transportBitrate <= DLNA_XCODE_MAX_BITRATE);
    if (!size_ok(width) || !size_ok(height) || !rate_ok || t.finished || t.failed) return false;
    const bool newRate = transportBitrate && transportBitrate != t.out.transportBitrate;
    if (!drain_video(t)) return t.failed = true, false;
    if (newRate) {
        // A transport rate is fixed in the muxer: the next part is a new
        // transport stream (its tables first) continuing the clock.
        // The audio encoder goes on: its delayed packets belong to the new one.
        close_mux(t);
        t.out.transportBitrate = transportBitrate;
    }
    if (width) t.out.width = width;
    if (height) t.out.height = height;
    plan_bitrates(t);
    std::string why;
    bool opened = false;
    std::thread opener([&] {  // the new encoder's threads at the codecs' priority, as at open
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kTranscodeNice);
        opened = open_video_encoder(t, &why);
    });
    opener.join();
    if (!opened || (newRate && !open_mux(t, &why))) {
        aal_log("Transcoder::set_output(): %s\n", why.c_str());
        t.failed = true;
        return false;
    }
    t.forceKey = true;
    return true;
}

void AvTranscoder::force_key_frame() { impl_->forceKey = true; }

const TranscodeOutput& AvTranscoder::output() const { return impl_->out; }

double AvTranscoder::position_seconds() const
{
    const Impl& t = *impl_;
    return double(t.nextVideoPts) * t.out.frameRateDen / std::max(1, t.out.frameRateNum);
}

}  // namespace dlna

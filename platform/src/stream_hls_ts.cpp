/* Transport-stream pieces of HLS sessions: the PAT and PMT sent again at the
 * start of each segment with continuous continuity counters, and the remuxing
 * source that serves the stored streams when nothing is transcoded. */
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "stream_hls.h"
#include "stream_internal.h"

namespace dlna {
namespace {

int pid_of(const uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }

void set_cc(uint8_t* p, uint8_t* counter)
{
    p[3] = static_cast<uint8_t>((p[3] & 0xF0) | (*counter & 0x0F));
    *counter = static_cast<uint8_t>((*counter + 1) & 0x0F);
}

// The first program's PMT PID from a PAT packet, -1 when none.
int pmt_pid_of(const uint8_t* p)
{
    if (!(p[1] & 0x40)) return -1;  // a PAT that does not start here
    size_t at = 4;
    if (p[3] & 0x20) at += 1 + p[4];
    if (at >= kTsPacket) return -1;
    at += 1 + p[at];  // pointer field
    // table id, section length (2), ts id (2), version (1), section numbers (2)
    if (at + 12 > kTsPacket || p[at] != 0x00) return -1;
    size_t len = ((p[at + 1] & 0x0F) << 8) | p[at + 2];
    size_t end = at + 3 + len - 4;  // before the CRC
    for (size_t e = at + 8; e + 4 <= end && e + 4 <= kTsPacket; e += 4) {
        int program = (p[e] << 8) | p[e + 1];
        if (program != 0) return ((p[e + 2] & 0x1F) << 8) | p[e + 3];
    }
    return -1;
}

}  // namespace

void PsiRepeater::pass(uint8_t* pkt)
{
    if (pkt[0] != 0x47) return;
    int pid = pid_of(pkt);
    if (pid == 0) {
        if (!havePat_ && (pkt[1] & 0x40)) {
            pmtPid_ = pmt_pid_of(pkt);
            memcpy(pat_, pkt, kTsPacket);
            havePat_ = pmtPid_ >= 0;
        }
        set_cc(pkt, &patCc_);
    } else if (pid == pmtPid_) {
        if (!havePmt_ && (pkt[1] & 0x40)) {
            memcpy(pmt_, pkt, kTsPacket);
            havePmt_ = true;
        }
        set_cc(pkt, &pmtCc_);
    }
}

void PsiRepeater::emit(std::string* out)
{
    if (!havePat_ || !havePmt_) return;
    uint8_t copy[kTsPacket];
    memcpy(copy, pat_, kTsPacket);
    set_cc(copy, &patCc_);
    out->append(reinterpret_cast<char*>(copy), kTsPacket);
    memcpy(copy, pmt_, kTsPacket);
    set_cc(copy, &pmtCc_);
    out->append(reinterpret_cast<char*>(copy), kTsPacket);
}

uint32_t hls_bytes_per_segment(int64_t bitRate)
{
    uint64_t b = static_cast<uint64_t>(bitRate > 0 ? bitRate : 0) / 8 * kHlsSegmentSeconds;
    b -= b % kTsPacket;
    return b > UINT32_MAX ? static_cast<uint32_t>(UINT32_MAX - UINT32_MAX % kTsPacket) : static_cast<uint32_t>(b);
}

namespace {

// The stored video and audio streams copied into a transport stream.
class RemuxSource : public TsSource {
public:
    ~RemuxSource() override
    {
        if (out_) {
            if (out_->pb) avio_context_free(&out_->pb);
            avformat_free_context(out_);
        }
        avformat_close_input(&in_);
        av_packet_free(&pkt_);
    }

    bool open(const std::string& path, double start)
    {
        quiet_libav();
        pkt_ = av_packet_alloc();
        if (!pkt_ || avformat_open_input(&in_, path.c_str(), nullptr, nullptr) != 0) return false;
        if (avformat_find_stream_info(in_, nullptr) < 0) return false;
        if (avformat_alloc_output_context2(&out_, nullptr, "mpegts", nullptr) < 0) return false;
        map_.assign(in_->nb_streams, -1);
        for (int type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
            int i = av_find_best_stream(in_, static_cast<AVMediaType>(type), -1, -1, nullptr, 0);
            if (i < 0) continue;
            AVStream* st = avformat_new_stream(out_, nullptr);
            if (!st || avcodec_parameters_copy(st->codecpar, in_->streams[i]->codecpar) < 0) return false;
            st->codecpar->codec_tag = 0;
            st->time_base = in_->streams[i]->time_base;
            map_[static_cast<size_t>(i)] = st->index;
        }
        if (out_->nb_streams == 0) return false;
        auto* io = static_cast<uint8_t*>(av_malloc(32768));
        out_->pb = avio_alloc_context(io, 32768, 1, this, nullptr, &RemuxSource::write, nullptr);
        if (!out_->pb) {
            av_free(io);
            return false;
        }
        if (start > 0 && av_seek_frame(in_, -1, static_cast<int64_t>(start * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        return avformat_write_header(out_, nullptr) >= 0;
    }

    long read(uint8_t* buf, size_t cap) override
    {
        while (pos_ == pending_.size() && !ended_) {
            pending_.clear();
            pos_ = 0;
            if (!step()) return -1;
        }
        size_t n = pending_.size() - pos_;
        if (n > cap) n = cap;
        memcpy(buf, pending_.data() + pos_, n);
        pos_ += n;
        return static_cast<long>(n);
    }

    bool set_bitrate(int64_t) override { return true; }  // stored streams keep their rate
    void force_key_frame() override {}
    double duration_seconds() const override
    {
        return in_->duration > 0 ? static_cast<double>(in_->duration) / AV_TIME_BASE : 0.0;
    }

private:
    static int write(void* opaque, uint8_t* buf, int size)
    {
        static_cast<RemuxSource*>(opaque)->pending_.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(size));
        return size;
    }

    bool step()
    {
        int r = av_read_frame(in_, pkt_);
        if (r < 0) {
            ended_ = true;
            av_write_trailer(out_);
            avio_flush(out_->pb);
            return true;
        }
        int o = pkt_->stream_index < static_cast<int>(map_.size()) ? map_[static_cast<size_t>(pkt_->stream_index)] : -1;
        if (o >= 0) {
            av_packet_rescale_ts(pkt_, in_->streams[pkt_->stream_index]->time_base, out_->streams[o]->time_base);
            pkt_->stream_index = o;
            pkt_->pos = -1;
            if (av_interleaved_write_frame(out_, pkt_) < 0) return false;
            avio_flush(out_->pb);
        }
        av_packet_unref(pkt_);
        return true;
    }

    AVFormatContext* in_ = nullptr;
    AVFormatContext* out_ = nullptr;
    AVPacket* pkt_ = nullptr;
    std::vector<int> map_;
    std::string pending_;
    size_t pos_ = 0;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<TsSource> open_remux_source(const std::string& path, double startSeconds)
{
    auto src = std::make_unique<RemuxSource>();
    if (!src->open(path, startSeconds)) return nullptr;
    return src;
}

}  // namespace dlna

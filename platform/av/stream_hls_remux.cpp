/* The remuxing source of HLS sessions: the stored video and audio streams
 * copied into a transport stream when nothing is transcoded. */
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_entry.h"
#include "stream_hls.h"
#include "stream_internal.h"

namespace dlna {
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
        // Both calls accept a null pointer, so an open() that stopped halfway is cleaned up here
        // too.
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
        // Maps an input stream index to its output index; -1 marks a stream whose packets step()
        // drops.
        map_.assign(in_->nb_streams, -1);
        for (int type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
            int i = av_find_best_stream(in_, static_cast<AVMediaType>(type), -1, -1, nullptr, 0);
            if (i < 0) continue;
            AVStream* st = avformat_new_stream(out_, nullptr);
            if (!st || avcodec_parameters_copy(st->codecpar, in_->streams[i]->codecpar) < 0) return false;
            // The source container's tag may mean nothing in a transport stream; zero lets the
            // muxer choose its own.
            st->codecpar->codec_tag = 0;
            st->time_base = in_->streams[i]->time_base;
            map_[static_cast<size_t>(i)] = st->index;
        }
        if (out_->nb_streams == 0) return false;
        auto* io = static_cast<uint8_t*>(av_malloc(32768));
        // The muxer's output comes back through write() into pending_. The context keeps this
        // pointer, so the object must stay at its address.
        out_->pb = avio_alloc_context(io, 32768, 1, this, nullptr, &RemuxSource::write, nullptr);
        if (!out_->pb) {
            av_free(io);
            return false;
        }
        // With stream -1 the time is in AV_TIME_BASE units: 12.5 s becomes 12500000. The backward
        // flag can land before start, so output may begin a little early.
        if (start > 0 && av_seek_frame(in_, -1, static_cast<int64_t>(start * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        return avformat_write_header(out_, nullptr) >= 0;
    }

    // Hands out pending_ piecewise and refills it only once used up: 1880 bytes with a cap of 1000
    // give 1000, then 880. One step() may add nothing, hence the loop. Returns 0 at the end and -1
    // when muxing fails.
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
            // Any read error counts as the end. The trailer releases packets still held for
            // interleaving, and read() delivers those bytes before it returns 0.
            ended_ = true;
            av_write_trailer(out_);
            avio_flush(out_->pb);
            return true;
        }
        int o = pkt_->stream_index < static_cast<int>(map_.size()) ? map_[static_cast<size_t>(pkt_->stream_index)] : -1;
        if (o >= 0) {
            // Must precede the new stream_index, which would select the wrong source time base.
            // From 1/1000 to 1/90000, a stamp of 40 becomes 3600.
            av_packet_rescale_ts(pkt_, in_->streams[pkt_->stream_index]->time_base, out_->streams[o]->time_base);
            pkt_->stream_index = o;
            pkt_->pos = -1;
            if (av_interleaved_write_frame(out_, pkt_) < 0) return false;
            // Moves the bytes out of the 32768-byte I/O buffer now, so that read() sees them in
            // pending_.
            avio_flush(out_->pb);
        }
        // A written packet is already blank here; this releases the skipped ones.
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

std::unique_ptr<TsSource> av_open_remux(const std::string& path, double startSeconds)
{
    auto src = std::make_unique<RemuxSource>();
    if (!src->open(path, startSeconds)) return nullptr;
    return src;
}

}  // namespace dlna

/* The state of one transcode shared by its source files: the demuxed input
 * with its decoders, the scaler and resampler, the encoders, and the
 * transport stream muxer writing into the buffer the reader drains. */
#pragma once
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "av_entry.h"
#include "stream_transcode.h"

namespace dlna {

struct Transcoder::Impl {
    DlnaTranscodeSetting setting{};
    TranscodeOutput out;

    AVFormatContext* in = nullptr;
    std::shared_ptr<TsInput> live;  // a live input read in place of a file
    AVIOContext* liveIo = nullptr;  // its reader (the input does not own it)
    bool liveStarted = false;       // a live input's first video key frame came
    int vIndex = -1, aIndex = -1;
    AVCodecContext* vdec = nullptr;
    AVCodecContext* adec = nullptr;
    AVCodecContext* venc = nullptr;
    AVCodecContext* aenc = nullptr;
    SwsContext* sws = nullptr;
    SwrContext* swr = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFormatContext* mux = nullptr;
    AVStream* vst = nullptr;
    AVStream* ast = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* scaled = nullptr;
    AVFrame* audio = nullptr;
    AVPacket* pkt = nullptr;      // encoder output
    AVPacket* inPkt = nullptr;    // demuxed input

    std::vector<uint8_t> pending;  // transport stream not yet read
    size_t pendingPos = 0;

    double origin = 0;            // source seconds that map to output time 0
    int64_t nextVideoPts = 0;     // output frame number of the next video frame
    int64_t audioPts = AV_NOPTS_VALUE;  // output sample number of the next audio frame
    int64_t videoBitrate = 0;     // the video encoder's rate, 0 = quality based
    int64_t audioBitrate = 0;
    bool forceKey = false;
    bool inputEnded = false;
    bool finished = false;
    bool failed = false;
    bool headerWritten = false;
    bool counted = false;         // holds one of the kMaxTranscoders places

    ~Impl();
};

// The transcoder of the media module.
class AvTranscoder final : public Transcoder {
public:
    explicit AvTranscoder(std::unique_ptr<Impl> impl);
    ~AvTranscoder() override;
    long read(uint8_t* buf, size_t cap) override;
    bool set_output(int64_t transportBitrate, int width, int height) override;
    void force_key_frame() override;
    const TranscodeOutput& output() const override;
    double position_seconds() const override;

private:
    std::unique_ptr<Impl> impl_;
};

// Opens the transcoder of the file at path, or of live when path is empty,
// on a thread at the codecs' priority; NULL with why.
std::unique_ptr<Transcoder> open_transcoder(const std::string& path, std::shared_ptr<TsInput> live,
                                            const DlnaTranscodeSetting& setting, double startSeconds,
                                            std::string* why);

// A live input opened as the transcode's source (its streams found), and the
// filter of its demuxed packets: false for a packet that comes before the
// first video key frame (the output's time 0 is set at that frame).
bool open_live_input(Transcoder::Impl& t, std::string* why);
void close_live_input(Transcoder::Impl& t);
bool live_packet_wanted(Transcoder::Impl& t, const AVPacket* pkt);
// Seconds a live input may take to give its first picture.
constexpr int kLiveFirstPictureMs = 5000;

// Rates of the streams inside a transport rate (0: no constant rate).
void plan_bitrates(Transcoder::Impl& t);
// Opens (or opens again at a new size or rate) the video encoder and the
// scaler; false with why.
bool open_video_encoder(Transcoder::Impl& t, std::string* why);
bool open_audio_encoder(Transcoder::Impl& t, std::string* why);
// Drains the video encoder into the muxer.
bool drain_video(Transcoder::Impl& t);
// One decoded video or audio frame through its encoder into the muxer.
bool encode_video_frame(Transcoder::Impl& t, AVFrame* frame);
bool encode_audio_frame(Transcoder::Impl& t, AVFrame* frame, bool last);
// Sends the packets an encoder has ready to the muxer.
bool mux_packets(Transcoder::Impl& t, AVCodecContext* enc, AVStream* st);

}  // namespace dlna

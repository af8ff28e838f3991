/* The transcoder of the streaming service: a media file decoded, scaled,
 * resampled and encoded (H.264 or MPEG-2 video, AAC or MP2 audio) into an
 * MPEG-2 transport stream that the caller pulls at its own pace. It runs on
 * the caller's thread (the encoders' own threads are bounded), so a reader
 * that pulls slowly slows only itself. Segmenters use it too: they set the
 * bit rate or size of the next segment and force its key frame. A live
 * transport stream fed by the caller takes the place of the file for channels. */
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dlna_stream.h"

namespace dlna {

// The keys of a transcode setting as they are read one by one (from a setting
// text or from a stream source string).
struct TranscodeFields {
    DlnaTranscodeSetting setting{};
    uint32_t seen = 0;
    // 1 applied, 0 not a transcode key, -1 a bad or repeated value (why says).
    int apply(std::string_view key, std::string_view value, std::string* why);
    // False (why says) when TranscodeEnabled was not given.
    bool complete(std::string* why) const;
};
void setting_defaults(DlnaTranscodeSetting* s);
bool setting_in_bounds(const DlnaTranscodeSetting& s);

// Encoder threads of one transcode (video encoder; the decoder takes half),
// and the transcodes that may run at once: more are refused at open, so that
// the machine keeps room for the other streams and the services.
constexpr int kTranscodeThreads = 4;
constexpr int kMaxTranscoders = 32;
// The nice value of the codecs' threads.
constexpr int kTranscodeNice = 10;

// What a transcode produces.
// A transport stream that the caller feeds in place of a file (a live input).
class TsInput {
public:
    virtual ~TsInput() = default;
    // Up to cap bytes into buf, waiting for them: the count, 0 once the input
    // has ended or its reader was stopped.
    virtual size_t read(uint8_t* buf, size_t cap) = 0;
    // Takes in what arrived while nobody read, so that a reader's pause loses
    // nothing (called between reads, on the reader's thread).
    virtual void keep_up() {}
};

struct TranscodeOutput {
    int videoCodec = 0;            // DLNA_XCODE_VIDEO_*
    int audioCodec = 0;            // DLNA_XCODE_AUDIO_*, 0 when the source has no audio
    int width = 0, height = 0;
    int frameRateNum = 0, frameRateDen = 1;
    int64_t transportBitrate = 0;  // 0: variable rate
    int64_t durationMs = 0;        // of the source from the start offset, 0 when unknown
};

class Transcoder {
public:
    // Opens path and decodes its first video frame. startSeconds > 0 starts
    // at the key frame before that time (earlier frames are dropped). NULL
    // with the reason in why when the source has no decodable video or an
    // encoder cannot be opened with the setting (or the media module that
    // holds the codecs cannot be loaded).
    static std::unique_ptr<Transcoder> open(const std::string& path, const DlnaTranscodeSetting& setting,
                                            double startSeconds, std::string* why);
    // Opens a live transport stream: its streams are learned from its first
    // packets and the output starts at its first video key frame; a jump of
    // its clock (a source that loops or restarts) is followed without a gap.
    // NULL with the reason when no picture comes within a few seconds.
    static std::unique_ptr<Transcoder> open_live(std::shared_ptr<TsInput> input, const DlnaTranscodeSetting& setting,
                                                 std::string* why);
    // Implemented inside the media module; nothing here may need its symbols.
    virtual ~Transcoder() = default;
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    // Copies up to cap bytes of transport stream into buf: the count, 0 once
    // the whole source has been sent, -1 after an error.
    virtual long read(uint8_t* buf, size_t cap) = 0;
    // From the next video frame on: a new transport bit rate (0 keeps it) and
    // picture size (0 keeps it). The video encoder is drained and opened
    // again, so that frame is a key frame. False when out of bounds.
    virtual bool set_output(int64_t transportBitrate, int width, int height) = 0;
    // The next video frame is encoded as a key frame (IDR for H.264).
    virtual void force_key_frame() = 0;

    virtual const TranscodeOutput& output() const = 0;
    // Seconds of output encoded so far (video time).
    virtual double position_seconds() const = 0;

    struct Impl;

protected:
    Transcoder() = default;
};

}  // namespace dlna

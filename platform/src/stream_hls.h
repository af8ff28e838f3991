/* HLS sessions of the streaming service: the transport stream of a source cut
 * into segments of a fixed byte count, each sent to the connection of the
 * request that asked for it, the next connection handed over by the server
 * while the session runs. A channel's session cuts its live input, transcoded
 * as it is received. */
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "dlna_stream.h"
#include "stream_transcode.h"

namespace dlna {

struct Session;

// Seconds of one segment.
constexpr uint32_t kHlsSegmentSeconds = 4;
constexpr size_t kTsPacket = 188;

// A pull source of transport stream: a transcode, or the stored streams
// remuxed when no transcoder is there.
class TsSource {
public:
    virtual ~TsSource() = default;
    // Up to cap bytes into buf: the count, 0 at the end, -1 after an error.
    virtual long read(uint8_t* buf, size_t cap) = 0;
    // A new transport rate from the next video frame on; false when refused.
    virtual bool set_bitrate(int64_t bitRate) = 0;
    virtual void force_key_frame() = 0;
    // Seconds of the source from the start, 0 when unknown.
    virtual double duration_seconds() const = 0;
    // A live source: it cannot seek, it comes as fast as it is received, and
    // between segments idle() keeps its input from being lost.
    virtual bool live() const { return false; }
    virtual void idle() {}
};

// Opens the remuxing source of path at startSeconds; NULL when it cannot.
std::unique_ptr<TsSource> open_remux_source(const std::string& path, double startSeconds);

// The PAT and PMT of a stream, learned from its packets and sent again at the
// start of every segment; the continuity counters of their PIDs are kept
// continuous across the copies.
class PsiRepeater {
public:
    // Learns from and renumbers one packet in place.
    void pass(uint8_t* pkt);
    // Appends the PAT and PMT copies (none before they were seen).
    void emit(std::string* out);

private:
    uint8_t pat_[kTsPacket] = {}, pmt_[kTsPacket] = {};
    bool havePat_ = false, havePmt_ = false;
    int pmtPid_ = -1;
    uint8_t patCc_ = 0, pmtCc_ = 0;
};

// A connection handed to the running session, with the segment it asks for.
struct HlsHandoff {
    int socket = -1;
    uint32_t segment = 0;
    uint32_t bitRate = 0;       // 0: unchanged
    uint32_t bytesPerSegment = 0;
};

struct HlsState {
    std::mutex m;
    std::condition_variable cv;
    std::deque<HlsHandoff> queue;  // under m
    bool ended = false;            // under m: hand-overs are refused
    uint32_t startSegment = 0;
    int64_t bitRate = 0;
    uint32_t bytesPerSegment = 0;
    std::unique_ptr<TsSource> source;  // made at open, run by the worker
};

// The live input of a channel's HLS session: the session's subscription to
// the channel (taken from its live relay, which is then released) read as a
// transport stream; NULL when the session has none.
std::shared_ptr<TsInput> take_live_input(Session* s);

// Bytes of one segment at a transport rate: whole packets.
uint32_t hls_bytes_per_segment(int64_t bitRate);

// Prepares the HLS state of a session being opened; false when refused.
bool hls_open(Session* s);
// The worker body of an HLS session.
void run_hls_session(Session* s, int wakeFd);
int hls_set_settings(Session* s, const SessionUpdateSettings* update);
// Closes the connections handed over that no segment was sent to.
void hls_close_handoffs(Session* s);

}  // namespace dlna

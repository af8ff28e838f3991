/* Transport-stream pieces of HLS sessions: the PAT and PMT sent again at the
 * start of each segment with continuous continuity counters, and the size of
 * a segment at a rate (the remuxing source is in the media module). */
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace dlna

// MPEG-TS checks for recording tests and benchmarks: whole 188-byte packets
// with their sync byte, and continuity counters that advance by one per PID
// for every packet that carries a payload (a lost packet shows as a jump).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tstest {

struct TsReport {
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint64_t sync_errors = 0;      // packets whose first byte is not 0x47
    uint64_t cc_errors = 0;        // continuity jumps over all PIDs
    bool whole = true;             // the length is a multiple of 188
};

inline void ts_scan(const uint8_t* p, size_t n, TsReport* r, std::vector<int>* last_cc) {
    if (last_cc->size() != 8192) last_cc->assign(8192, -1);
    r->bytes += n;
    if (n % 188) r->whole = false;
    for (size_t at = 0; at + 188 <= n; at += 188) {
        const uint8_t* pkt = p + at;
        r->packets++;
        if (pkt[0] != 0x47) {
            r->sync_errors++;
            continue;
        }
        unsigned pid = ((pkt[1] & 0x1Fu) << 8) | pkt[2];
        if (pid == 0x1FFF || !(pkt[3] & 0x10)) continue;  // null packets, no payload
        int cc = pkt[3] & 0x0F;
        int& last = (*last_cc)[pid];
        if (last >= 0 && cc != ((last + 1) & 0x0F) && cc != last) r->cc_errors++;
        last = cc;
    }
}

inline TsReport ts_check_file(const std::string& path) {
    TsReport r;
    std::vector<int> cc;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return r;
    std::vector<uint8_t> buf(188 * 4096);
    std::vector<uint8_t> carry;
    size_t got;
    uint64_t total = 0;
    while ((got = fread(buf.data(), 1, buf.size(), f)) > 0) {
        total += got;
        carry.insert(carry.end(), buf.begin(), buf.begin() + static_cast<long>(got));
        size_t whole = carry.size() / 188 * 188;
        ts_scan(carry.data(), whole, &r, &cc);
        carry.erase(carry.begin(), carry.begin() + static_cast<long>(whole));
    }
    fclose(f);
    r.whole = total % 188 == 0;
    r.bytes = total;
    return r;
}

// A synthetic TS packet of pid with continuity counter cc and a 184-byte payload.
inline void ts_packet(uint8_t* out, unsigned pid, unsigned cc, uint8_t fill) {
    out[0] = 0x47;
    out[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);
    out[2] = static_cast<uint8_t>(pid & 0xFF);
    out[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
    for (int i = 4; i < 188; i++) out[i] = fill;
}

}  // namespace tstest

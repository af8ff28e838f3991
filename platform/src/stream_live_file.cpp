/* The file side of live inputs: a TS file played in a loop at its own bit
 * rate (measured from its PCRs), standing in for a tuner on a machine that
 * has none. */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stream_internal.h"
#include "stream_live_input.h"

namespace dlna::live {
namespace {

// Turns a regular file into a paced packet source. open_file() checks the file and settles
// fileRate_; run_file(), on the input's thread, then works out from the bytes consumed so far when
// the next chunk is due, reads it and hands its packets to write_packets(). Opening must come
// first, because the pacing divides by fileRate_ and reads from fd_. Readers are woken through
// notify(), whose answer shortens the next sleep.
constexpr size_t kChunkPackets = 7;             // one UDP datagram's worth
constexpr uint64_t kFallbackRate = 4000000;     // bit/s when the file has no PCR
constexpr size_t kScanLimit = 64u << 20;        // bytes read to measure the rate

// The PCR of a packet in 27 MHz units, or -1.
int64_t packet_pcr(const uint8_t* p)
{
    // A PCR needs an adaptation field (0x20) of at least 7 bytes, one of flags and six of clock,
    // with the PCR flag (0x10) set.
    if (p[0] != 0x47 || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
    int64_t base = (int64_t(p[6]) << 25) | (int64_t(p[7]) << 17) | (int64_t(p[8]) << 9) | (int64_t(p[9]) << 1) |
                   (p[10] >> 7);
    // The 33-bit base runs at 90 kHz and the 9-bit extension at 27 MHz: base 90000 with extension
    // 0 gives 27000000, one second.
    return base * 300 + (((p[10] & 1) << 8) | p[11]);
}

}  // namespace

uint64_t ts_file_bitrate(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<uint8_t> data(kScanLimit);
    ssize_t n = read(fd, data.data(), data.size());
    close(fd);
    if (n < static_cast<ssize_t>(2 * kTsPacket)) return 0;
    int pid = -1;
    int64_t first = -1, last = -1;
    size_t firstAt = 0, lastAt = 0;
    for (size_t at = 0; at + kTsPacket <= static_cast<size_t>(n); at += kTsPacket) {
        const uint8_t* p = data.data() + at;
        int64_t pcr = packet_pcr(p);
        if (pcr < 0) continue;
        int this_pid = ((p[1] & 0x1F) << 8) | p[2];
        // Only the first PID that carries a PCR is measured, since another program may run on a
        // different clock. A value not above the highest so far leaves the end point alone.
        if (pid < 0) {
            pid = this_pid;
            first = pcr;
            firstAt = at;
        } else if (this_pid == pid && pcr > last) {
            last = pcr;
            lastAt = at;
        }
    }
    if (first < 0 || last <= first) return 0;
    // Bits between the two PCRs over their distance in seconds: 1,000,000 bytes across 27,000,000
    // ticks give 8,000,000 bit/s.
    return static_cast<uint64_t>((lastAt - firstAt) * 8.0 * 27000000.0 / double(last - first));
}

bool Input::open_file(std::string* why)
{
    fd_ = open(spec_.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // At least one whole packet is required, or run_file() would rewind again and again without
    // sending.
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kTsPacket)) {
        *why = "cannot play " + spec_.file + (fd_ < 0 ? std::string(": ") + strerror(errno) : " (no TS file)");
        return false;
    }
    fileRate_ = ts_file_bitrate(spec_.file);
    if (fileRate_ == 0) {
        aal_log("live input %s: no PCR, played at %llu bit/s\n", description_.c_str(),
                static_cast<unsigned long long>(kFallbackRate));
        fileRate_ = kFallbackRate;
    }
    return true;
}

void Input::run_file()
{
    uint8_t chunk[kChunkPackets * kTsPacket];
    auto start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    bool owed = false;
    for (;;) {
        // The due time counts from the start and not from the previous chunk, so late wake-ups do
        // not add up. At 4,000,000 bit/s the second chunk is due 1316 * 8 / 4,000,000 s = 2.632 ms
        // after the first.
        auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(sent * 8.0 * 1e9 / double(fileRate_)));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        int wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        if (owed && wait > 5) wait = 5;
        pollfd stop{stopFd_, POLLIN, 0};
        // This poll is both the sleep and the stop check; even with a wait of 0 it sees stopFd_.
        if (poll(&stop, 1, wait) > 0) break;
        // The wait was cut to whole milliseconds or to 5 ms, so it can end early; the spare turn
        // serves an owed wake-up.
        if (std::chrono::steady_clock::now() < due) {
            owed = notify(false);
            continue;
        }
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n < static_cast<ssize_t>(kTsPacket)) {  // the end: play it again
            // A tail shorter than a packet is dropped. The byte count keeps running, so the pace
            // carries on across the loop.
            if (lseek(fd_, 0, SEEK_SET) != 0) break;
            continue;
        }
        size_t whole = static_cast<size_t>(n) / kTsPacket * kTsPacket;
        size_t kept = 0;
        for (size_t at = 0; at < whole; at += kTsPacket)
            if (chunk[at] == 0x47) {
                // Packets without the sync byte are squeezed out in place.
                if (kept != at) memmove(chunk + kept, chunk + at, kTsPacket);
                kept += kTsPacket;
            }
        if (kept) write_packets(chunk, kept);
        // Discarded packets count too, because the rate was measured over all bytes of the file.
        sent += whole;
        owed = notify(false);
    }
}

}  // namespace dlna::live

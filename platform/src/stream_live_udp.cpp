/* The UDP side of live inputs: the receiving socket (bound to the channel's
 * port, joined to its multicast group on its interface), the RTP header strip
 * and the receive loop that batches datagrams into the packet ring. */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stream_internal.h"
#include "stream_live_input.h"

namespace dlna::live {
namespace {

constexpr int kBatch = 32;
// No UDP datagram is larger than this, so none is cut short on receipt.
constexpr size_t kDatagram = 65536;
constexpr int kReceiveBuffer = 4 << 20;

bool parse_ipv4(const std::string& text, in_addr* out)
{
    return inet_pton(AF_INET, text.c_str(), out) == 1;
}

// The address to bind: the channel's own unicast address, or any address
// when a group is joined or the address stands for every interface.
bool bind_address(const InputSpec& spec, in_addr* a, std::string* why)
{
    a->s_addr = htonl(INADDR_ANY);
    // A socket bound to a unicast address would not receive datagrams addressed to the group, so a
    // group forces the any address.
    if (!spec.group.empty() || spec.bindAddr.empty() || spec.bindAddr == "0.0.0.0" ||
        spec.bindAddr == "255.255.255.255")
        return true;
    if (!parse_ipv4(spec.bindAddr, a)) {
        *why = "address " + spec.bindAddr + " is not IPv4";
        return false;
    }
    return true;
}

bool join_group(int fd, const InputSpec& spec, std::string* why)
{
    ip_mreqn m{};
    if (!parse_ipv4(spec.group, &m.imr_multiaddr) || (ntohl(m.imr_multiaddr.s_addr) >> 28) != 0xE) {
        *why = spec.group + " is not an IPv4 multicast group";
        return false;
    }
    // Without an interface name the index stays 0 and the kernel picks the interface.
    if (!spec.ifname.empty()) {
        m.imr_ifindex = static_cast<int>(if_nametoindex(spec.ifname.c_str()));
        if (m.imr_ifindex == 0) {
            *why = "no interface " + spec.ifname;
            return false;
        }
    }
    int zero = 0;  // only the groups this socket joined
    // Linux otherwise also delivers groups joined by other sockets on the host to a socket bound
    // to the any address, which would mix channels that share a port.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        *why = "cannot join " + spec.group + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// Finds the whole TS packets in a datagram, bare or in RTP. For 1328 bytes starting with 0x80,
// offset is 12 and count is 1316, seven packets of 188. Trailing bytes short of a packet are left
// out; offset and count are set only on true.
bool ts_payload(const uint8_t* d, size_t len, size_t* offset, size_t* count)
{
    size_t at = 0;
    if (len >= 12 && d[0] != 0x47 && (d[0] & 0xC0) == 0x80) {  // RTP version 2
        // The low four bits count the CSRC entries, four bytes each, after the fixed 12-byte
        // header.
        at = 12 + 4u * (d[0] & 0x0F);
        // The extension has a four-byte header of its own, whose last two bytes give the length of
        // the rest in 32-bit words.
        if ((d[0] & 0x10) && at + 4 <= len) at += 4 + 4u * ((d[at + 2] << 8) | d[at + 3]);
        // With the padding bit set, the last byte tells how many bytes at the end are padding.
        if ((d[0] & 0x20) && len > at && d[len - 1] <= len - at) len -= d[len - 1];
    }
    // Header lengths come from the datagram and may point past its end; this check keeps the
    // subtraction below from wrapping.
    if (at >= len) return false;
    size_t n = (len - at) / kTsPacket;
    if (n == 0) return false;
    // One packet without its sync byte refuses the whole datagram.
    for (size_t i = 0; i < n; i++)
        if (d[at + i * kTsPacket] != 0x47) return false;
    *offset = at;
    *count = n * kTsPacket;
    return true;
}

bool Input::open_udp(std::string* why)
{
    in_addr local{};
    if (spec_.port == 0) {
        *why = "no port";
        return false;
    }
    if (!bind_address(spec_, &local, why)) return false;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        *why = strerror(errno);
        return false;
    }
    int rcv = kReceiveBuffer;
    // The forced size may exceed the system limit but needs a privilege; without it the plain
    // option asks for the same size and the kernel caps it.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(spec_.port);
    sa.sin_addr = local;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *why = "cannot receive on port " + std::to_string(spec_.port) + ": " + strerror(errno);
        return false;
    }
    return spec_.group.empty() || join_group(fd_, spec_, why);
}

void Input::run_udp()
{
    std::vector<uint8_t> bufs(static_cast<size_t>(kBatch) * kDatagram);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    uint64_t junk = 0;
    bool owed = false;
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // When notify last returned true the wait drops from 200 to 5 ms, so it is called again
        // soon even if no datagram arrives.
        int n = poll(fds, 2, owed ? 5 : 200);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;
        if (n > 0 && (fds[0].revents & POLLIN)) {
            // The headers are rebuilt for each call because recvmmsg writes its results into them.
            for (int i = 0; i < kBatch; i++) {
                iov[i] = {bufs.data() + static_cast<size_t>(i) * kDatagram, kDatagram};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int got = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
            // A failed receive returns -1, so this loop is skipped and polling goes on.
            for (int i = 0; i < got; i++) {
                const uint8_t* d = bufs.data() + static_cast<size_t>(i) * kDatagram;
                size_t off = 0, len = 0;
                // Junk is logged for the 1st, 1001st, 2001st such datagram and so on, so a wrong
                // stream cannot flood the log.
                if (ts_payload(d, msgs[i].msg_len, &off, &len)) write_packets(d + off, len);
                else if (junk++ % 1000 == 0) aal_log("live input %s: datagram without TS packets dropped\n", description_.c_str());
            }
        }
        owed = notify(false);
    }
}

}  // namespace dlna::live

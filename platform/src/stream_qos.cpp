/* Socket QoS for a transfer mode: the DSCP in the IP header (IP_TOS or
 * IPV6_TCLASS) and the socket priority that the local queueing honours. */
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include "dlna_stream.h"

namespace {

struct QosClass {
    int dscp;
    int priority;
};

// Streaming: AF41, Interactive: AF21, Background: CS1.
const QosClass kClasses[] = {{8, 1}, {18, 4}, {34, 5}};

}  // namespace

extern "C" int set_dlna_qos(int socket, int qosClass)
{
    if (qosClass < DLNA_QOS_BACKGROUND || qosClass > DLNA_QOS_STREAMING) return -1;
    const QosClass& q = kClasses[qosClass];
    int tos = q.dscp << 2;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    int rc = addr.ss_family == AF_INET6
                 ? setsockopt(socket, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos)
                 : setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    if (rc != 0) return -1;
    return setsockopt(socket, SOL_SOCKET, SO_PRIORITY, &q.priority, sizeof q.priority) == 0 ? 0 : -1;
}

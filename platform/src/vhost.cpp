// Host address (IPv4 of a named interface, from getifaddrs) and device
// identity (random UUIDs from libuuid).
#include "vhost.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <uuid/uuid.h>

#include <cstring>

// Both functions write a string into the caller's buffer and return 0, or -1 on failure. The
// address is the interface's first convertible IPv4 entry; once the buffer is accepted, a failure
// leaves it an empty string.
extern "C" int host_getipaddress(const char* ifname, char* buf, int len) {
    if (!buf || len <= 0) return -1;
    buf[0] = '\0';
    if (!ifname || !*ifname) return -1;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    int rc = -1;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // The list has one entry per address, and ifa_addr may be null.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if (std::strcmp(it->ifa_name, ifname) != 0) continue;
        char text[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        if (std::strlen(text) >= static_cast<size_t>(len)) break;  // does not fit: refuse
        std::strcpy(buf, text);
        rc = 0;
        break;
    }
    freeifaddrs(list);
    return rc;
}

extern "C" int uuid_create(char* buf, int len) {
    // The text is 36 characters plus the terminating NUL; a smaller buffer is left untouched.
    if (!buf || len < 37) return -1;
    uuid_t id;
    uuid_generate_random(id);
    uuid_unparse_lower(id, buf);
    return 0;
}

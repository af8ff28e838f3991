// Shared by the streaming benchmarks: the streaming service they open
// sessions on, and a connected TCP pair on 127.0.0.1 (server end for the
// session, client end for the reader).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dlna_stream.h"

namespace benchstream {

inline DlnaHandle service()
{
    static DlnaHandle h = [] {
        DlnaInitSettings s{};
        s.maxSessions = 600;
        return DlnaInit(&s);
    }();
    return h;
}

struct Tcp {
    int server = -1, client = -1;
    Tcp()
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(l, 1);
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = accept(l, nullptr, nullptr);
        close(l);
    }
    ~Tcp()
    {
        close(server);
        close(client);
    }
    Tcp(const Tcp&) = delete;
    Tcp& operator=(const Tcp&) = delete;
};

}  // namespace benchstream

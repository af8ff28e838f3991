// A connected TCP pair on 127.0.0.1 for tests and benchmarks that hand a real
// socket to the streaming service: `server` is the accepted end, `client` the
// connecting one; both -1 when the pair could not be made.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dmstest {

struct LoopbackPair {
    int server = -1, client = -1;
    LoopbackPair()
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l, 1) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            client = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) server = accept(l, nullptr, nullptr);
        }
        if (l >= 0) close(l);
    }
    ~LoopbackPair()
    {
        if (server >= 0) close(server);
        if (client >= 0) close(client);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
};

}  // namespace dmstest

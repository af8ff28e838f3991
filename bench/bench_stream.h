// Shared by the streaming benchmarks: the streaming service they open
// sessions on, and a connected TCP pair on 127.0.0.1 (server end for the
// session, client end for the reader).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../tests/support/loopback_pair.h"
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

using Tcp = dmstest::LoopbackPair;

}  // namespace benchstream

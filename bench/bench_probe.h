// The streaming service the benchmarks that scan use for their stream probes
// (started once per program, on the loopback address).
#pragma once
#include <string.h>

#include "dlna_stream.h"

inline DlnaHandle probe_service()
{
    static DlnaHandle h = [] {
        DlnaInitSettings s;
        memset(&s, 0, sizeof s);
        s.ipAddr = "127.0.0.1";
        return DlnaInit(&s);
    }();
    return h;
}

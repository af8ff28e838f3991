// Hostile media files against the probe: the input becomes a file that is
// probed through a session (with a time-seek mapping) and read as a picture.
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "dlna_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static DlnaHandle service = [] {
        DlnaInitSettings s{};
        return DlnaInit(&s);
    }();
    int fd = memfd_create("probe", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string src = "/File=" + path + ";ByteRangeBegin=0;ByteRangeEnd=" + std::to_string(size) +
                      ";EncEnabled=No;PlaySpeed=1;TimeOffset=0.500000;endTimeOffset=1.000000;\r\n";
    SessionOpenSettings o{};
    o.streamSource = src.c_str();
    o.psiProbe = 1;
    if (DlnaSessionHandle s = DlnaSessionOpen(service, &o)) {
        psi_info psi{};
        DlnaSessionAcquirePsiInfo(s, &psi);
        DlnaSessionClose(s);
    }
    psi_info pic{};
    DlnaSessionBuildInvalidPsiInfo(nullptr, path.c_str(), &pic);
    close(fd);
    return 0;
}

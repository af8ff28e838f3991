/* Records built without a streaming session: a still image's stream
 * information (DlnaSessionBuildInvalidPsiInfo) and the video still picture,
 * which this platform does not make. */
#include <cstring>

#include "dlna_stream.h"
#include "stream_internal.h"

extern "C" int DlnaSessionBuildInvalidPsiInfo(const char* metaInfoDir, const char* path, psi_info* psi)
{
    (void)metaInfoDir;  // reading a picture header costs less than the cache would
    if (!path || !psi) return -1;
    char kind = dlna::sniff_picture(path);
    psi_info rec;
    if (!kind || !dlna::picture_psi(path, kind, &rec)) {
        dlna::aal_log("DlnaSessionBuildInvalidPsiInfo(): %s is not a readable picture\n", path);
        return -1;
    }
    *psi = rec;
    return 0;
}

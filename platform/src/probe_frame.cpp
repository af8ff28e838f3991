/* Video still pictures for thumbnails (Dlna_get_framebuffer). */
#include "dlna_stream.h"
#include "stream_internal.h"

// Declines every request with -1 and creates no picture; a log line is written only when both
// paths are given.
extern "C" int Dlna_get_framebuffer(const char* picturePath, const char* videoPath, const psi_info* psi)
{
    (void)psi;
    if (!picturePath || !videoPath) return -1;
    dlna::aal_log("Dlna_get_framebuffer(): still pictures are not made on this platform\n");
    return -1;
}

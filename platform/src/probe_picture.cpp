/* Picture headers read without decoding the picture: JPEG through libjpeg's
 * header reader, PNG from its IHDR chunk, GIF from its screen descriptor; and
 * the still image's stream information record built from them. */
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include "stream_internal.h"

namespace dlna {
namespace {

// A regular file opened for reading; anything else (a FIFO would block) is not opened.
struct File {
    FILE* f = nullptr;
    explicit File(const std::string& p)
    {
        // The file type is known only after the open, so O_NONBLOCK must already be set here:
        // without it a FIFO with no writer would hang the scan before fstat could reject it.
        int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0) return;
        // Once fdopen succeeds the stream owns the descriptor and fclose releases both; on every
        // other path f stays null and the descriptor is closed here.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(f = fdopen(fd, "rb"))) close(fd);
    }
    ~File() { if (f) fclose(f); }
};

// Succeeds only with all n bytes: a file shorter than the header asked for counts as a mismatch,
// and buf may then be partly filled.
bool read_head(const std::string& path, unsigned char* buf, size_t n)
{
    File file(path);
    return file.f && fread(buf, 1, n, file.f) == n;
}

struct JpegError {
    // Must stay the first member: libjpeg hands back only a pointer to mgr, which jpeg_error_leave
    // casts to the whole JpegError to reach jump.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg requires that error_exit not return, and its default ends the process; the jump lands in
// the setjmp branch of jpeg_picture_size.
void jpeg_error_leave(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

}  // namespace

bool jpeg_picture_size(const std::string& path, uint32_t* w, uint32_t* h)
{
    File file(path);
    if (!file.f) return false;
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_leave;
    err.mgr.output_message = jpeg_quiet;
    // Set before the first libjpeg call that can fail. File is constructed earlier, so the return
    // after a jump still closes it.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file.f);
    jpeg_read_header(&cinfo, TRUE);
    // Fills output_width and output_height without starting decompression; at the default scale
    // they equal the size in the header.
    jpeg_calc_output_dimensions(&cinfo);
    *w = cinfo.output_width;
    *h = cinfo.output_height;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool png_picture_size(const std::string& path, uint32_t* w, uint32_t* h)
{
    static const unsigned char kSig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    // Signature in bytes 0-7, chunk length in 8-11, chunk type in 12-15, then width and height as
    // big-endian 32-bit numbers: 0, 0, 4, 0 gives 1024.
    unsigned char b[24];
    if (!read_head(path, b, sizeof b) || memcmp(b, kSig, 8) != 0 || memcmp(b + 12, "IHDR", 4) != 0)
        return false;
    *w = (uint32_t(b[16]) << 24) | (uint32_t(b[17]) << 16) | (uint32_t(b[18]) << 8) | b[19];
    *h = (uint32_t(b[20]) << 24) | (uint32_t(b[21]) << 16) | (uint32_t(b[22]) << 8) | b[23];
    return true;
}

bool gif_picture_size(const std::string& path, uint32_t* w, uint32_t* h)
{
    // Six bytes of version text, then width and height, low byte first: 0x40, 0x01 gives 320.
    unsigned char b[10];
    if (!read_head(path, b, sizeof b) || (memcmp(b, "GIF87a", 6) != 0 && memcmp(b, "GIF89a", 6) != 0))
        return false;
    *w = b[6] | (uint32_t(b[7]) << 8);
    *h = b[8] | (uint32_t(b[9]) << 8);
    return true;
}

char sniff_picture(const std::string& path)
{
    unsigned char b[8];
    if (!read_head(path, b, sizeof b)) return 0;
    if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return 'J';
    if (b[0] == 137 && memcmp(b + 1, "PNG", 3) == 0) return 'P';
    if (memcmp(b, "GIF8", 4) == 0) return 'G';
    return 0;
}

bool picture_psi(const std::string& path, char kind, psi_info* psi)
{
    // The record is cleared and filled in steps, so a false return can leave it partly set;
    // DlnaSessionBuildInvalidPsiInfo therefore passes a local one and copies it only on success.
    memset(psi, 0, sizeof *psi);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    psi->contentLength = static_cast<uint64_t>(st.st_size);
    uint32_t w = 0, h = 0;
    bool ok = false;
    switch (kind) {
    case 'J':
        ok = jpeg_picture_size(path, &w, &h);
        psi->mpegType = DlnaTransportType_JPEG;
        break;
    case 'P':
        ok = png_picture_size(path, &w, &h);
        psi->mpegType = DlnaTransportType_PNG;
        break;
    case 'G':
        // No mpegType is set for this kind, so it keeps the zero from the memset.
        ok = gif_picture_size(path, &w, &h);
        break;
    default:
        return false;
    }
    // The record keeps the low 16 bits, as its fields are 16 bits wide.
    psi->videoWidth = static_cast<uint16_t>(w);
    psi->videoHeight = static_cast<uint16_t>(h);
    return ok;
}

}  // namespace dlna

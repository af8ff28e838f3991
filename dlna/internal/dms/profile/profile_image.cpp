// Picture profiles: JPEG size from the libjpeg header read, PNG size from
// the IHDR chunk, GIF size from its screen descriptor, and the size ladders.
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <jpeglib.h>
#include "profile_common.h"
#include "dms_msg.h"

namespace {

// These records have static storage and are handed out by address: a caller does not free them,
// and a write through the pointer would show in later results too.
dlna_profile JPEG_SM = {"JPEG_SM", "image/jpeg", "picture", 0};
dlna_profile JPEG_MED = {"JPEG_MED", "image/jpeg", "picture", 0};
dlna_profile JPEG_LRG = {"JPEG_LRG", "image/jpeg", "picture", 0};
dlna_profile JPEG_TN = {"JPEG_TN", "image/jpeg", "icon", 0};
dlna_profile JPEG_SM_ICO = {"JPEG_SM_ICO", "image/jpeg", "icon", 0};
dlna_profile JPEG_LRG_ICO = {"JPEG_LRG_ICO", "image/jpeg", "icon", 0};
[[maybe_unused]] dlna_profile PNG_TN = {"PNG_TN", "image/png", "icon", 0};
dlna_profile PNG_SM_ICO = {"PNG_SM_ICO", "image/png", "icon", 0};
dlna_profile PNG_LRG_ICO = {"PNG_LRG_ICO", "image/png", "icon", 0};
dlna_profile PNG_LRG = {"PNG_LRG", "image/png", "picture", 0};
dlna_profile GIF_LRG = {"GIF_LRG", "image/gif", "picture", 0};

// One step of a size ladder. Both limits are inclusive, and a null profile marks the end of the
// table.
struct LadderRow {
    dlna_profile* profile;
    uint32_t max_width;
    uint32_t max_height;
};

// Rows run from small to large because the first fit wins; with JPEG_LRG in front the smaller
// names would be out of reach. A 100 x 40 picture misses 48 and takes JPEG_LRG_ICO.
const LadderRow kJpegLadder[] = {{&JPEG_SM_ICO, 48, 48},   {&JPEG_LRG_ICO, 120, 120},
                                 {&JPEG_TN, 160, 160},     {&JPEG_SM, 640, 480},
                                 {&JPEG_MED, 1024, 768},   {&JPEG_LRG, 4096, 4096},
                                 {nullptr, 0, 0}};
// No row lies between 120 and 4096, so a PNG of 121 x 100 already takes PNG_LRG.
const LadderRow kPngLadder[] = {{&PNG_SM_ICO, 48, 48}, {&PNG_LRG_ICO, 120, 120},
                                {&PNG_LRG, 4096, 4096}, {nullptr, 0, 0}};

// Both sides must fit, and the picture is not turned: 640 x 480 is JPEG_SM, but 480 x 640 is too
// high for that row and becomes JPEG_MED. Past the last row the result is null.
dlna_profile* ladder(const LadderRow* rows, uint32_t width, uint32_t height)
{
    for (; rows->profile; ++rows)
        if (width <= rows->max_width && height <= rows->max_height) return rows->profile;
    return nullptr;
}

// Saturates instead of wrapping: 70000 is stored as 65535, where a bare cast would leave 4464.
uint16_t clamp16(uint32_t value) { return value > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(value); }

// The manager must stay the first member, since jpg_error_exit casts the library's pointer to it
// back to the whole struct.
struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf recovery;
};

// Replaces libjpeg's default handler, which ends the process. The library expects this call not to
// return, so it prints the message and jumps back into jpeg_header_size.
void jpg_error_exit(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->recovery, 1);
}

// Plain C on purpose: longjmp must not skip a destructor, and what the
// recovery path reads is volatile or lives in memory set before setjmp.
int jpeg_header_size(const char* path, uint32_t* width, uint32_t* height)
{
    FILE* volatile file = fopen(path, "rb");
    if (!file) {
        DMS_MSG("probe_jpeg(): can't open %s\n", path);
        return 0;
    }
    jpeg_decompress_struct cinfo;
    JpegError error;
    // Zeroed so that jpeg_destroy_decompress finds no memory manager to release if the failure
    // comes before the decompressor is set up.
    memset(&cinfo, 0, sizeof cinfo);
    memset(&error, 0, sizeof error);
    // jpeg_std_error fills in every handler, so our error_exit has to be set after it or it would
    // be overwritten.
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpg_error_exit;
    // Returns 0 when first called; a libjpeg error further down comes back here with 1. It must
    // precede jpeg_create_decompress, which can itself report an error.
    if (setjmp(error.recovery)) {
        jpeg_destroy_decompress(&cinfo);
        fclose(file);
        return 0;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    // TRUE makes a file with tables but no image an error, which takes the recovery path, so the
    // result needs no test.
    jpeg_read_header(&cinfo, TRUE);
    // Fills output_width and output_height without decoding; with the default scale they equal the
    // picture's own size.
    jpeg_calc_output_dimensions(&cinfo);
    *width = cinfo.output_width;
    *height = cinfo.output_height;
    jpeg_destroy_decompress(&cinfo);
    fclose(file);
    return 1;
}

// Signature 8, chunk length 4, chunk type 4, width 4 and height 4 bytes.
constexpr size_t kPngHeadBytes = 24;

int png_size_of_file(const char* path, uint32_t* width, uint32_t* height)
{
    dmsprofile::FileReader file(path);
    if (!file.ok()) {
        DMS_MSG("fopen failed\n");
        return 0;
    }
    std::string head = file.read(0, kPngHeadBytes);
    if (head.size() < kPngHeadBytes) {
        DMS_MSG("read failure = %d\n", static_cast<int>(head.size()));
        return 0;
    }
    return png_size_from_bytes(reinterpret_cast<const uint8_t*>(head.data()), head.size(), width,
                               height);
}

// GIF logical screen size: little-endian words after the "GIF87a"/"GIF89a" tag.
int gif_size_of_file(const char* path, uint32_t* width, uint32_t* height)
{
    dmsprofile::FileReader file(path);
    std::string head = file.read(0, 10);
    if (head.size() < 10 || (head.compare(0, 6, "GIF87a") != 0 && head.compare(0, 6, "GIF89a") != 0))
        return 0;
    // Unsigned bytes keep values from 0x80 up from turning negative. Width bytes 0x40, 0x01 give
    // 64 + 256 = 320.
    const auto* b = reinterpret_cast<const uint8_t*>(head.data());
    *width = b[6] | (uint32_t)b[7] << 8;
    *height = b[8] | (uint32_t)b[9] << 8;
    return 1;
}

// GIF_LRG admits pictures up to 1600 x 1200.
const LadderRow kGifLadder[] = {{&GIF_LRG, 1600, 1200}, {nullptr, 0, 0}};

// Reads the picture size with reader and stores it, clamped, in the record.
int probe_size(int (*reader)(const char*, uint32_t*, uint32_t*), psi_info* psi, const char* path,
               uint32_t* width, uint32_t* height)
{
    // A null path stops before the reader runs, and on failure the record keeps its old size.
    if (!path || !reader(path, width, height)) return 0;
    psi->videoWidth = clamp16(*width);
    psi->videoHeight = clamp16(*height);
    return 1;
}

}  // namespace

// Reads exactly four bytes, which the caller must have checked. Bytes 00 00 02 80 are 640 in
// big-endian order.
extern "C" uint32_t Get32(const uint8_t* b, int big_endian)
{
    if (big_endian)
        return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    return (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
}

extern "C" int png_size_from_bytes(const uint8_t* bytes, size_t length, uint32_t* width,
                                   uint32_t* height)
{
    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (!bytes || length < kPngHeadBytes) return 0;
    if (memcmp(bytes, kSignature, sizeof kSignature) != 0) {
        DMS_MSG("not a png file sig\n");
        return 0;
    }
    // The type follows the 8-byte signature and the 4-byte length, hence offset 12; width and
    // height come next at 16 and 20.
    if (memcmp(bytes + 12, "IHDR", 4) != 0) {
        DMS_MSG("first chunk is not IHDR\n");
        return 0;
    }
    *width = Get32(bytes + 16, 1);
    *height = Get32(bytes + 20, 1);
    DMS_MSG("width =%u height = %u\n", *width, *height);
    return 1;
}

extern "C" int probe_jpeg(psi_info* psi, const char* path)
{
    uint32_t width = 0, height = 0;
    return probe_size(jpeg_header_size, psi, path, &width, &height);
}

extern "C" int probe_png(psi_info* psi, const char* path)
{
    uint32_t width = 0, height = 0;
    return probe_size(png_size_of_file, psi, path, &width, &height);
}

extern "C" dlna_profile* get_profile_jpeg(psi_info* psi, const char* path)
{
    uint32_t width = 0, height = 0;
    // The size is read before the test switch is asked, so an unreadable file has no profile in
    // test mode either.
    if (!probe_size(jpeg_header_size, psi, path, &width, &height)) return nullptr;
    // Test mode ignores the size just read: a 4000 x 3000 picture is JPEG_SM here and JPEG_LRG
    // otherwise.
    if (dmsprofile::ctt_test_mode()) return &JPEG_SM;
    return ladder(kJpegLadder, width, height);
}

// The ladder sees the full 32-bit size; only the stored size is clamped.
extern "C" dlna_profile* get_profile_png(psi_info* psi, const char* path)
{
    uint32_t width = 0, height = 0;
    if (!probe_size(png_size_of_file, psi, path, &width, &height)) return nullptr;
    return ladder(kPngLadder, width, height);
}

// The size is read from the file: a GIF larger than the profile, or one whose
// header cannot be read, has none.
extern "C" dlna_profile* get_profile_gif(psi_info* psi, const char* path)
{
    uint32_t width = 0, height = 0;
    if (!probe_size(gif_size_of_file, psi, path, &width, &height)) return nullptr;
    return ladder(kGifLadder, width, height);
}

// Transcode setting texts from outside (host settings, URLs rewritten by the
// HLS side) against the checked reader: never a crash, nothing out of bounds
// accepted, and an accepted setting written back reads as the same setting,
// alone and inside a stream source string.
#include <cstdint>
#include <cstring>
#include <string>

#include "../platform/src/stream_internal.h"
#include "../platform/src/stream_transcode.h"
#include "dlna_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    DlnaTranscodeSetting s{};
    char why[96];
    if (DlnaParseTranscodeSetting(text.c_str(), &s, why, sizeof why) != 0) {
        if (!memchr(why, '\0', sizeof why)) __builtin_trap();
        return 0;
    }
    if (!dlna::setting_in_bounds(s)) __builtin_trap();
    char canonical[256];
    if (DlnaFormatTranscodeSetting(&s, canonical, sizeof canonical) <= 0) __builtin_trap();
    DlnaTranscodeSetting again{};
    if (DlnaParseTranscodeSetting(canonical, &again, nullptr, 0) != 0) __builtin_trap();
    if (memcmp(&s, &again, sizeof s) != 0) __builtin_trap();
    std::string source = std::string("/File=/media/a.ts;ByteRangeBegin=0;ByteRangeEnd=9;") + canonical + "\r\n";
    dlna::StreamSource src;
    if (!dlna::parse_stream_source(source.c_str(), &src)) __builtin_trap();
    if (src.transcode != (s.enabled != 0) || memcmp(&src.xcode, &s, sizeof s) != 0) __builtin_trap();
    return 0;
}

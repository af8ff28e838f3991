// HLS URL parts from outside: the variant grammar, the playlist and segment
// endings and the stream-source rewrites never crash, and a variant that is
// taken is always within the bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Http_hls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    HlsXcodeParams p{};
    uint32_t id = 0;
    if (hls_parse_variant(text.data(), text.size(), &p, &id) == 0) {
        if (p.BitRate < HLS_MIN_BITRATE || p.BitRate > HLS_MAX_BITRATE) __builtin_trap();
        if (p.XcdWidth < HLS_MIN_SIZE || p.XcdWidth > HLS_MAX_SIZE || p.XcdWidth % 2) __builtin_trap();
        if (p.XcdHeight < HLS_MIN_SIZE || p.XcdHeight > HLS_MAX_SIZE || p.XcdHeight % 2) __builtin_trap();
        if (strlen(p.xcdFrameRate) > 9) __builtin_trap();
    }
    size_t at = 0, len = 0;
    if (hls_playlist_variant(text.c_str(), &at, &len) == 0 && at + len > strlen(text.c_str())) __builtin_trap();
    uint32_t n = 0;
    long seg = hls_segment_suffix(text.c_str(), &n);
    if (seg >= 0 && (static_cast<size_t>(seg) >= text.size() || n > HLS_SEGMENT_MAX)) __builtin_trap();
    parseHlsParamsFromDmsUri(text.c_str(), &p);
    free(updateDmsUriXcodeParamsBitRate(text.c_str(), 1500000));
    char out[1024];
    hls_stream_source(out, sizeof out, text.c_str(), text.c_str());
    return 0;
}

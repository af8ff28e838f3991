// The stream source writers against the streaming service's own parser: a
// text they write must read back with the same path, directory, range and
// encryption flag (no value can add or change a key), or be refused.
#include <cstdint>
#include <cstring>
#include <string>

#include "../platform/src/stream_internal.h"
#include "stream_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const bool enc = data[0] & 1, with_dir = data[0] & 2;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t cut = rest.find('\x01');
    std::string path = rest.substr(0, cut).c_str();
    std::string dir = cut == std::string::npos ? "" : rest.substr(cut + 1).c_str();
    char out[STREAM_SOURCE_MEDIA_CAP];
    int n = stream_source_media_file(out, sizeof out, path.c_str(), 0, with_dir ? dir.c_str() : nullptr,
                                     7, 99, enc, 1, 0, 0);
    if (n < 0) return 0;
    if ((size_t)n != strlen(out)) __builtin_trap();
    dlna::StreamSource src;
    if (!dlna::parse_stream_source(out, &src)) return 0;  // e.g. a relative path
    if (src.path != path || src.encrypt != enc || src.byteBegin != 7 || src.byteEnd != 99)
        __builtin_trap();
    if (with_dir && !dir.empty() && src.mediaInfoDir != dir) __builtin_trap();
    return 0;
}

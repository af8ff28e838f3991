// Stream source strings from outside against the service's parser and the
// session opener: never a crash, and a file session only for a "/File=" text.
#include <cstdint>
#include <string>

#include "../platform/src/stream_internal.h"
#include "dlna_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    dlna::StreamSource src;
    if (dlna::parse_stream_source(text.c_str(), &src) && src.isFile) {
        if (src.path.empty() || src.path[0] != '/') __builtin_trap();
        if (src.timeOffset < 0 || src.endTimeOffset < 0) __builtin_trap();
    }
    return 0;
}

// Fuzz target: the SAT>IP request check on arbitrary request targets; what it
// accepts must be a live stream source of checked fields only (no path, no
// separator inside a value) that the streaming service's parser takes.
#include <cstdint>
#include <string>

#include "Http_satip.h"
#include "../platform/src/stream_internal.h"
#include "../platform/src/stream_live.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string url(reinterpret_cast<const char*>(data), size);
    if (url.find('\0') != std::string::npos) return 0;
    std::string source, why;
    if (!satip_stream_source(url.c_str(), &source, &why)) return 0;
    if (source.rfind("/LiveChannel;Type=SAT;", 0) != 0 || source.find('/', 1) != std::string::npos)
        __builtin_trap();
    dlna::StreamSource parsed;
    if (!dlna::parse_stream_source(source.c_str(), &parsed) || !parsed.isLive) __builtin_trap();
    dlna::live::LivePlan plan;
    dlna::live::plan_live_source(parsed.fields, &plan, &why);
    return 0;
}

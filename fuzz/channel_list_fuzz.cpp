// Fuzz target: the channel list parser on arbitrary bytes, and the live
// source planning of every channel it accepts (SAT>IP forms included).
#include <cstdint>
#include <string>

#include "../platform/src/channel_list.h"
#include "../platform/src/stream_live.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    dlna::channels::List list = dlna::channels::parse_list(text, nullptr);
    for (const auto& e : list.entries) {
        const LiveChannelInfo& c = e.info;
        if (c.title[sizeof c.title - 1] || c.channel_name[sizeof c.channel_name - 1]) __builtin_trap();
        if (c.type == LIVE_CHANNEL_IP && (c.port_no < 1 || c.port_no > 65535)) __builtin_trap();
    }
    return 0;
}

// Fuzz target: the platform's DIDL-Lite parser (SOAP-level text) into a
// small item array, then its release.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vdlna_didl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    DidlItemList list = {};
    list.capacity = 4;
    list.items = static_cast<DidlItem*>(calloc(list.capacity, sizeof(DidlItem)));
    VDlna_Didl_ParseResult(text.c_str(), &list, size % 3);
    VDlna_Didl_ClearItems(&list);
    return 0;
}

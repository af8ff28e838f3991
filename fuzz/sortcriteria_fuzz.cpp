// Fuzz target: the SortCriteria check on arbitrary text.
#include <cstdint>
#include <string>

#include "CDS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    valid_sortCreteria(text.c_str());
    return 0;
}

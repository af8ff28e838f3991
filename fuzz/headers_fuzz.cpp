// Fuzz target of the media header readers used for profiling: the ADTS
// sync search and header, the PNG IHDR size and the transport-stream
// zero time-stamp probe, each on the same input bytes.
#include <stddef.h>
#include <stdint.h>
#include "dms_profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t packed = 0;
    int pos = next_syncword_pos(data, size);
    if (pos >= 0 && (size_t)pos + 1 >= size) __builtin_trap();
    adts_info_from_bytes(data, size, &packed);
    uint32_t width = 0, height = 0;
    png_size_from_bytes(data, size, &width, &height);
    isZeroTTSBytes(data, size);
    return 0;
}

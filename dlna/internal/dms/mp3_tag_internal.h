// Pieces of the ID3 reader shared between its source files.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace dmsid3 {

// Text frames are read up to this many content bytes.
constexpr size_t kTextCap = 64 * 1024;

char* decode_frame_text(uint8_t encoding, const uint8_t* data, size_t length);

}  // namespace dmsid3

// MP3 files with chosen tags for the tests: the audio of the committed
// fixture mp3_id3v24.mp3 under a new ID3v2.4 tag of UTF-8 text frames.
#pragma once
#include <string>

#include "dms_test.h"

namespace dmstest {

inline std::string id3_syncsafe(size_t n) {
    std::string s(4, '\0');
    for (int i = 3; i >= 0; --i, n >>= 7) s[i] = (char)(n & 0x7F);
    return s;
}

// One text frame; "" (no frame) for an empty value.
inline std::string id3_text_frame(const char* id, const std::string& utf8) {
    if (utf8.empty()) return "";
    std::string body = "\x03" + utf8;  // UTF-8
    return std::string(id) + id3_syncsafe(body.size()) + std::string(2, '\0') + body;
}

inline std::string mp3_with_tags(const std::string& title, const std::string& artist,
                                 const std::string& album, const std::string& genre,
                                 const std::string& track = "") {
    std::string src = read_file(fixture("mp3_id3v24.mp3"));
    size_t old = 10 + (((size_t)(src[6] & 0x7F) << 21) | ((size_t)(src[7] & 0x7F) << 14) |
                       ((size_t)(src[8] & 0x7F) << 7) | (size_t)(src[9] & 0x7F));
    std::string frames = id3_text_frame("TIT2", title) + id3_text_frame("TPE1", artist) +
                         id3_text_frame("TALB", album) + id3_text_frame("TCON", genre) +
                         id3_text_frame("TRCK", track);
    return std::string("ID3\x04\x00\x00", 6) + id3_syncsafe(frames.size()) + frames +
           src.substr(old);
}

}  // namespace dmstest

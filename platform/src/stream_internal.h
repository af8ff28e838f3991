/* Internal pieces of the streaming-session service shared by its source files:
 * the parsed stream source string, the probe, the time-to-byte mapping, the
 * media-information cache and the picture header readers. */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include "dlna_stream.h"
#include "psi_info.h"

namespace dlna {

// Error lines of the platform layer go to standard error with the caller's name.
void aal_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A stream source string taken apart ("/File=path;Key=value;...").
struct StreamSource {
    bool isFile = false;
    bool isLive = false;            // "/LiveChannel;..."
    std::string path;
    std::string mediaInfoDir;
    bool pvrDec = false;            // PvrDecEnabled=Yes
    bool encrypt = false;           // EncEnabled=Yes
    bool hasBegin = false, hasEnd = false;
    uint64_t byteBegin = 0, byteEnd = 0;
    int playSpeed = 0;
    double timeOffset = 0.0, endTimeOffset = 0.0;
    bool record = false;            // RecEnabled=Yes or StreamingEnabled=No
    bool transcode = false;         // TranscodeEnabled=Yes
    std::vector<std::pair<std::string, std::string>> fields;  // live channels: every key=value
    const std::string* field(const char* key) const {
        for (const auto& kv : fields)
            if (kv.first == key) return &kv.second;
        return nullptr;
    }
    DlnaTranscodeSetting xcode{};   // the transcode keys, checked
    bool wantsTimeSeek() const { return timeOffset > 0.0 || endTimeOffset > 0.0; }
};

// Parses text; false when it is not a well-formed source string.
bool parse_stream_source(const char* text, StreamSource* out);

// Fills psi for the file at path (libavformat, picture headers). Answers true
// when the record is valid; an unreadable file leaves psi zeroed but for
// contentLength and answers false. Never blocks on anything but the file.
bool probe_media_file(const std::string& path, psi_info* psi);
// The same probe on the calling thread (probe_media_file asks a helper process).
bool probe_media_file_here(const std::string& path, psi_info* psi);
// Ends the idle probe helpers (a service that stops leaves no descriptor open).
void probe_helpers_close();

// The probe through the ".info" cache under dir (empty dir: no cache); st,
// when given, is the file's current status (of the descriptor the caller
// reads): a record is used only while the file is the same and unchanged.
bool probe_cached(std::string_view dir, const std::string& path, psi_info* psi);
bool probe_cached(std::string_view dir, const std::string& path, const struct stat& st,
                  psi_info* psi);
// Cache file name used for path under dir.
std::string cache_file_name(std::string_view dir, const std::string& path);

// Byte offset at which playback of the file reaches seconds; for an end
// offset (isEnd) the last byte before that point. -1 when it cannot be mapped.
int64_t time_to_byte_offset(const std::string& path, const psi_info& psi, double seconds,
                            bool isEnd);

// Picture headers: width and height; false when the header cannot be read.
bool jpeg_picture_size(const std::string& path, uint32_t* w, uint32_t* h);
bool png_picture_size(const std::string& path, uint32_t* w, uint32_t* h);
bool gif_picture_size(const std::string& path, uint32_t* w, uint32_t* h);

// Kind of picture by its first bytes: 'J' JPEG, 'P' PNG, 'G' GIF, 0 none.
char sniff_picture(const std::string& path);
// Fills psi as a still image's record (psiValid 0, mpegType, size, length).
bool picture_psi(const std::string& path, char kind, psi_info* psi);

}  // namespace dlna

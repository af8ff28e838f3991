/* The pieces of the media module that its entry table hands to the platform
 * layer, and what the module's files share. */
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "psi_info.h"

namespace dlna {

class TsSource;

// Keeps libavformat's own complaints about non-media files off standard error.
void quiet_libav();

// The streams of the file at path into psi, whose size is set and which is
// known to be no picture; true when the record is valid.
bool av_probe_streams(const std::string& path, psi_info* psi);
// Byte offset at which playback reaches seconds (see time_to_byte_offset).
int64_t av_time_to_byte_offset(const std::string& path, const psi_info& psi, double seconds, bool isEnd);
// A still of the video at videoPath written as a JPEG to picturePath; 0 when done.
int av_framebuffer(const char* picturePath, const char* videoPath);
// The remuxing source of path at startSeconds; NULL when it cannot be opened.
std::unique_ptr<TsSource> av_open_remux(const std::string& path, double startSeconds);

}  // namespace dlna

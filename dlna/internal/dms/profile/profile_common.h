// Helpers shared by the profile detectors: frame-rate truncation, the
// certification-test switch, size rows and the file-head reader.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include "dms_profiles.h"

namespace dmsprofile {

// Frame rates compared with whole numbers are truncated toward zero first.
inline int whole_fps(float rate) { return static_cast<int>(rate); }

// Container number of the AVC and MPEG-4 tables: 18 for a time-stamped
// transport stream, else the transport itself.
inline uint32_t table_container(const psi_info* psi)
{
    return psi->tstampEnabled ? static_cast<uint32_t>(DlnaTransportType_eTsTimestamped)
                              : psi->mpegType;
}

// True when the server runs in certification-test mode (CTT_TEST = 1).
bool ctt_test_mode();

struct Size {
    uint16_t width;
    uint16_t height;
};

template <size_t N>
bool size_in(const Size (&set)[N], uint32_t width, uint32_t height)
{
    for (const Size& s : set)
        if (s.width == width && s.height == height) return true;
    return false;
}

// One open of a media file for header reads (several reads, one open).
class FileReader {
public:
    explicit FileReader(const char* path);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    bool ok() const { return file_ != nullptr; }
    // Up to count bytes from offset; shorter at the end of the file.
    std::string read(uint64_t offset, size_t count);
private:
    FILE* file_ = nullptr;
};

}  // namespace dmsprofile

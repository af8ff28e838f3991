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
// transport stream, 20 for a 3GPP file (MP4 boxes, 3GPP brand), none (0) for
// a 3GPP2 file, which no name of the tables covers, else the transport itself.
inline uint32_t table_container(const psi_info* psi)
{
    if (psi->tstampEnabled) return DlnaTransportType_eTsTimestamped;
    if (psi->mpegType == DlnaTransportType_eMp4 && psi->containerBrand == PSI_BRAND_3GPP)
        return DlnaTransportType_e3gpp;
    if (psi->mpegType == DlnaTransportType_eMp4 && psi->containerBrand == PSI_BRAND_3GPP2)
        return DlnaTransportType_eUnknown;
    return psi->mpegType;
}

// AAC object type of the stream; one that states none is taken by its codec
// number (HE-AAC, else AAC LC).
inline int aac_object_type(const psi_info* psi)
{
    if (psi->audioProfile) return psi->audioProfile;
    return psi->audioCodec == DlnaAudioCodec_eAacHe ? PSI_AAC_HE : PSI_AAC_LC;
}

inline bool is_aac(uint32_t codec)
{
    return codec >= DlnaAudioCodec_eAac && codec <= DlnaAudioCodec_eAacVariant6;
}

// AAC LC with at most max_channels channels (an unknown count is not held
// against the stream): what the plain AAC names carry.
inline bool is_aac_lc_within(const psi_info* psi, uint32_t max_channels)
{
    return is_aac(psi->audioCodec) && aac_object_type(psi) == PSI_AAC_LC &&
           psi->numchan <= max_channels;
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

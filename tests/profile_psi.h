// Hand-built stream information records and small file writers for the
// profile tests.
#pragma once
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>
#include "dms_profiles.h"
#include "dms_test.h"

namespace proftest {

struct Stream {
    uint32_t mpegType = 0;
    uint32_t videoCodec = 0;
    uint32_t audioCodec = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    float fps = 0;
    uint32_t vbitrate = 0;
    uint32_t avgBitrate = 0;
    uint32_t abitrate = 0;
    uint32_t samplerate = 0;
    uint32_t numchan = 0;
    uint8_t tstamp = 0;
    // What the probe reads beside the codec numbers (0: not read).
    uint8_t videoProfile = 0;  // H.264 profile_idc, MPEG-4 visual profile
    uint8_t videoLevel = 0;
    uint8_t videoFlags = 0;    // PSI_VIDEO_*; PSI_VIDEO_PROFILE_READ is set with a profile
    uint8_t brand = 0;         // PSI_BRAND_*
    uint8_t audioProfile = 0;  // PSI_AAC_* or the MPEG audio layer
};

// The stream as the probe describes a file whose video profile it read.
inline Stream with_profile(Stream s, uint8_t profile, uint8_t level = 0)
{
    s.videoProfile = profile;
    s.videoLevel = level;
    s.videoFlags |= PSI_VIDEO_PROFILE_READ;
    return s;
}

inline psi_info make_psi(const Stream& s)
{
    psi_info p;
    memset(&p, 0, sizeof p);
    p.psiValid = 1;
    p.mpegType = s.mpegType;
    p.videoCodec = s.videoCodec;
    p.audioCodec = s.audioCodec;
    p.videoWidth = s.width;
    p.videoHeight = s.height;
    p.framerate = s.fps;
    p.vbitrate = s.vbitrate;
    p.avgBitrate = s.avgBitrate;
    p.abitrate = s.abitrate;
    p.samplerate = s.samplerate;
    p.numchan = s.numchan;
    p.tstampEnabled = s.tstamp;
    p.videoProfile = s.videoProfile;
    p.videoLevel = s.videoLevel;
    p.videoFlags = s.videoFlags;
    p.containerBrand = s.brand;
    p.audioProfile = s.audioProfile;
    return p;
}

// Profile name of the answer, "(none)" for no profile.
inline std::string name_of(const dlna_profile* p) { return p ? p->profile_id : "(none)"; }

inline bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    return dmstest::write_file(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace proftest

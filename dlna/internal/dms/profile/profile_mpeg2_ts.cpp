// MPEG-2 video in transport streams: AAC low-level, European 25 fps and
// North-American SD/HD profiles, each for the soundtracks its names carry,
// with the zero time-stamp probe that tells "_T" streams from streams whose
// 192-byte packets carry only zero stamps.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include "dms_msg.h"
#include "profile_common.h"

using dmsprofile::Size;
using dmsprofile::whole_fps;

namespace {

const char* const kTts = "video/vnd.dlna.mpeg-tts";
const char* const kMpeg = "video/mpeg";

// Part of the family, though no rule chooses it.
[[maybe_unused]] dlna_profile MPEG_TS_MP_LL_AAC = {"MPEG_TS_MP_LL_AAC", kTts, "CIF30", 0};
dlna_profile MPEG_TS_MP_LL_AAC_T = {"MPEG_TS_MP_LL_AAC_T", kTts, "CIF30", 0};
dlna_profile MPEG_TS_MP_LL_AAC_ISO = {"MPEG_TS_MP_LL_AAC_ISO", kMpeg, "CIF30", 0};
dlna_profile MPEG_TS_SD_EU = {"MPEG_TS_SD_EU", kTts, "SD", 0};
dlna_profile MPEG_TS_SD_EU_T = {"MPEG_TS_SD_EU_T", kTts, "SD", 0};
dlna_profile MPEG_TS_SD_EU_ISO = {"MPEG_TS_SD_EU_ISO", kMpeg, "SD", 0};
dlna_profile MPEG_TS_SD_NA = {"MPEG_TS_SD_NA", kTts, "SD", 0};
dlna_profile MPEG_TS_SD_NA_T = {"MPEG_TS_SD_NA_T", kTts, "SD", 0};
dlna_profile MPEG_TS_SD_NA_ISO = {"MPEG_TS_SD_NA_ISO", kMpeg, "SD", 0};
dlna_profile MPEG_TS_SD_NA_XAC3 = {"MPEG_TS_SD_NA_XAC3", kTts, "SD", 0};
dlna_profile MPEG_TS_SD_NA_XAC3_T = {"MPEG_TS_SD_NA_XAC3_T", kTts, "SD", 0};
dlna_profile MPEG_TS_SD_NA_XAC3_ISO = {"MPEG_TS_SD_NA_XAC3_ISO", kMpeg, "SD", 0};
dlna_profile MPEG_TS_HD_NA = {"MPEG_TS_HD_NA", kTts, "HD", 0};
dlna_profile MPEG_TS_HD_NA_T = {"MPEG_TS_HD_NA_T", kTts, "HD", 0};
dlna_profile MPEG_TS_HD_NA_ISO = {"MPEG_TS_HD_NA_ISO", kMpeg, "HD", 0};
dlna_profile MPEG_TS_HD_NA_XAC3 = {"MPEG_TS_HD_NA_XAC3", kTts, "HD", 0};
dlna_profile MPEG_TS_HD_NA_XAC3_T = {"MPEG_TS_HD_NA_XAC3_T", kTts, "HD", 0};
dlna_profile MPEG_TS_HD_NA_XAC3_ISO = {"MPEG_TS_HD_NA_XAC3_ISO", kMpeg, "HD", 0};

const Size kEuSizes[] = {{720, 576}, {544, 576}, {480, 576}, {352, 576}, {352, 288}, {252, 288}};

struct RatedSize {
    uint16_t width;
    uint16_t height;
    float rate;
};

const RatedSize kNaSdSizes[] = {
    {720, 480, 29.97f}, {720, 480, 30.0f}, {720, 480, 59.94f}, {704, 480, 29.97f},
    {704, 480, 30.0f},  {704, 480, 60.0f}, {704, 480, 59.94f}, {704, 480, 23.976f},
    {704, 480, 24.0f},  {640, 480, 59.94f}, {640, 480, 60.0f}, {640, 480, 29.97f},
    {640, 480, 30.0f},  {640, 480, 23.976f}, {640, 480, 24.0f}, {544, 480, 29.97f},
    {544, 480, 30.0f},  {480, 480, 29.97f}, {480, 480, 30.0f}, {352, 480, 29.97f},
    {352, 480, 30.0f}};

const RatedSize kNaHdSizes[] = {
    {1920, 1080, 29.97f}, {1920, 1080, 30.0f}, {1920, 1080, 23.9761f}, {1920, 1080, 24.0f},
    {1280, 720, 29.97f},  {1280, 720, 30.0f},  {1280, 720, 59.94f},    {1280, 720, 60.0f},
    {1280, 720, 23.976f}, {1280, 720, 24.0f},  {1440, 1080, 29.97f},   {1440, 1080, 30.0f},
    {1440, 1080, 23.976f}, {1440, 1080, 24.0f}, {1280, 1080, 29.97f},  {1280, 1080, 30.0f},
    {1280, 1080, 23.976f}, {1280, 1080, 24.0f}};

template <size_t N>
bool rated_size_in(const RatedSize (&set)[N], const psi_info* psi)
{
    for (const RatedSize& row : set)
        if (row.width == psi->videoWidth && row.height == psi->videoHeight &&
            whole_fps(row.rate) == whole_fps(psi->framerate))
            return true;
    return false;
}

// The three forms of one name: plain packets, real stamps, zero stamps.
struct StampForms {
    dlna_profile* iso;
    dlna_profile* stamped;
    dlna_profile* zero;
};

dlna_profile* by_stamps(const StampForms& forms, const psi_info* psi, int zero)
{
    if (!psi->tstampEnabled) return forms.iso;
    return zero ? forms.zero : forms.stamped;
}

using dmsprofile::is_aac;

// MP@LL with stereo AAC LC: at most 352x288 at 30 frames per second (any
// frame rate up to 30, not 30 alone), 4 Mbit/s video and 256 kbit/s audio.
dlna_profile* get_profile_aac_ts(const psi_info* psi)
{
    if (dmsprofile::is_aac_lc_within(psi, 2) && psi->videoWidth <= 352 &&
        psi->videoHeight <= 288 && whole_fps(psi->framerate) <= 30 &&
        psi->vbitrate <= 4000000 && psi->abitrate <= 256000)
        return psi->tstampEnabled ? &MPEG_TS_MP_LL_AAC_T : &MPEG_TS_MP_LL_AAC_ISO;
    DMS_MSG("get_profile_aac_ts : NULL return because of invlaid stream params for aac ts file\n");
    return nullptr;
}

// The European and North-American names carry MPEG-1 audio (layers I and
// II) or AC-3; other soundtracks (AAC aside) fit none of them.
bool mpeg1_or_ac3_audio(uint32_t codec)
{
    return codec == DlnaAudioCodec_eNone || codec == DlnaAudioCodec_eMpeg ||
           codec == DlnaAudioCodec_eAc3;
}

dlna_profile* get_profile_25fps_ts(const psi_info* psi, int zero)
{
    if (dmsprofile::size_in(kEuSizes, psi->videoWidth, psi->videoHeight))
        return by_stamps({&MPEG_TS_SD_EU_ISO, &MPEG_TS_SD_EU_T, &MPEG_TS_SD_EU}, psi, zero);
    DMS_MSG("get_profile_25fps_ts: return NULL because eu profile is not found\n");
    return nullptr;
}

dlna_profile* get_profile_na_sd_r_hd(const psi_info* psi, int zero)
{
    bool xac3 = psi->abitrate > 448000;
    if (rated_size_in(kNaSdSizes, psi))
        return xac3 ? by_stamps({&MPEG_TS_SD_NA_XAC3_ISO, &MPEG_TS_SD_NA_XAC3_T,
                                 &MPEG_TS_SD_NA_XAC3}, psi, zero)
                    : by_stamps({&MPEG_TS_SD_NA_ISO, &MPEG_TS_SD_NA_T, &MPEG_TS_SD_NA}, psi, zero);
    if (rated_size_in(kNaHdSizes, psi))
        return xac3 ? by_stamps({&MPEG_TS_HD_NA_XAC3_ISO, &MPEG_TS_HD_NA_XAC3_T,
                                 &MPEG_TS_HD_NA_XAC3}, psi, zero)
                    : by_stamps({&MPEG_TS_HD_NA_ISO, &MPEG_TS_HD_NA_T, &MPEG_TS_HD_NA}, psi, zero);
    DMS_MSG("get_profile_na_sd_r_hd(): return NULL because sd/hd profile is not found\n");
    return nullptr;
}

constexpr uint8_t kSync = 0x47;
constexpr size_t kTsProbeBytes = 192 * 5;

// True when a sync byte stands at every packet boundary from pos that the
// data holds (at least one boundary after pos must fit).
bool syncs_every(const uint8_t* bytes, size_t length, size_t pos, size_t stride)
{
    if (pos + stride >= length) return false;
    for (size_t at = pos + stride; at < length; at += stride)
        if (bytes[at] != kSync) return false;
    return true;
}

}  // namespace

// The packet size is judged by sync bytes at the packet boundaries, not by the
// next 0x47 anywhere (payload bytes often hold 0x47); the examined stamp is
// the one before the second packet's sync byte.
extern "C" int isZeroTTSBytes(const uint8_t* bytes, size_t length)
{
    if (!bytes || length < 188) return 0;
    size_t first_candidates = length < 192 ? length : 192;
    for (size_t p = 0; p < first_candidates; ++p) {
        if (bytes[p] != kSync) continue;
        DMS_MSG("isFileZeroTTS(): To sync boundary, offset=%d\n", static_cast<int>(p));
        if (syncs_every(bytes, length, p, 188)) {
            DMS_MSG("isFileZeroTTS(): Normal TS\n");
            return 0;
        }
        if (syncs_every(bytes, length, p, 192)) {
            const uint8_t* stamp = bytes + p + 188;
            DMS_MSG("isFileZeroTTS(): timestamped TS, stamp(%x,%x,%x,%x)\n", stamp[0], stamp[1],
                    stamp[2], stamp[3]);
            if ((stamp[0] | stamp[1] | stamp[2] | stamp[3]) == 0) {
                DMS_MSG("isFileZeroTTS(): zero TTS\n");
                return 1;
            }
            DMS_MSG("isFileZeroTTS(): valid TTS\n");
            return 0;
        }
    }
    DMS_MSG("isFileZeroTTS(): no sync byte is found\n");
    return 0;
}

extern "C" int isFileZeroTTS(const char* path)
{
    dmsprofile::FileReader file(path);
    if (!file.ok()) {
        DMS_MSG("isFileZeroTTS(): %s\n", strerror(errno));
        return 0;
    }
    DMS_MSG("isFileZeroTTS(): To parse the stream(%s)\n", path);
    std::string head = file.read(0, kTsProbeBytes);
    if (head.empty()) {
        DMS_MSG("isFileZeroTTS(): Can't read filename(%s)\n", path);
        return 0;
    }
    return isZeroTTSBytes(reinterpret_cast<const uint8_t*>(head.data()), head.size());
}

extern "C" dlna_profile* get_profile_mpeg2_ts(psi_info* psi, const char* path)
{
    // Only a 192-byte-packet stream can have zero stamps: skip the read otherwise.
    int zero = psi->tstampEnabled ? isFileZeroTTS(path) : 0;
    // AAC has only the low-level names: a stream beyond them gets none.
    if (is_aac(psi->audioCodec)) return get_profile_aac_ts(psi);
    if (!mpeg1_or_ac3_audio(psi->audioCodec)) {
        DMS_MSG("get_profile_mpeg2_ts(): no profile carries audio codec(%u)\n", psi->audioCodec);
        return nullptr;
    }
    if (whole_fps(psi->framerate) == 25) return get_profile_25fps_ts(psi, zero);
    return get_profile_na_sd_r_hd(psi, zero);
}

// WMV video in ASF files: a video class from picture size and average bit
// rate, a WMA audio class, and the map from the pair to the WMV profile.
#include <stdio.h>
#include "profile_common.h"
#include "dms_msg.h"

namespace {

// Picks the DLNA profile record for a WMV stream. Picture size and average bit rate give a video
// class, then channels, sample rate and audio bit rate give an audio class, and the pair is looked
// up in kWmvMap. Both classifiers return 0 for no match, and a 0 from either makes get_profile_wmv
// return null. The audio is only classified once the video has a class.
const char* const kWmv = "video/x-ms-wmv";

dlna_profile WMVMED_BASE = {"WMVMED_BASE", kWmv, "SD", 0};
dlna_profile WMVMED_FULL = {"WMVMED_FULL", kWmv, "SD", 0};
dlna_profile WMVMED_PRO = {"WMVMED_PRO", kWmv, "HD", 0};
dlna_profile WMVHIGH_FULL = {"WMVHIGH_FULL", kWmv, "HD", 0};
dlna_profile WMVHIGH_PRO = {"WMVHIGH_PRO", kWmv, "HD", 0};
[[maybe_unused]] dlna_profile WMVHM_BASE = {"WMVHM_BASE", kWmv, "SD", 0};
dlna_profile WMVSPLL_BASE = {"WMVSPLL_BASE", kWmv, "QCIF15", 0};
dlna_profile WMVSPML_BASE = {"WMVSPML_BASE", kWmv, "CIF15", 0};
dlna_profile WMVSPML_MP3 = {"WMVSPML_MP3", kWmv, "CIF15", 0};

struct WmvLimit {
    uint32_t width;
    uint32_t height;
    float rate;  // listed with the row, not compared
    uint32_t bitrate;
};

const WmvLimit kClass1[] = {{176, 144, 15.0f, 96000}};
const WmvLimit kClass2[] = {
    {240, 176, 30.0f, 384000}, {240, 176, 29.97f, 384000}, {352, 288, 15.0f, 384000}};
const WmvLimit kClass3[] = {{320, 240, 24.0f, 10485760}, {720, 480, 30.0f, 10485760},
                            {720, 480, 29.97f, 10485760}, {720, 576, 25.0f, 10485760}};
const WmvLimit kClass4[] = {{1920, 1080, 30.0f, 20000000}, {1920, 1080, 29.97f, 20000000}};

struct WmvRow {
    dlna_profile* profile;
    int video_class;
    int audio_class;
};

// A pair without a row has no profile: 1280x720 at 8000000 is video class 4, and with audio class
// 28 the lookup finds nothing. The null profile in the last row ends the scan.
const WmvRow kWmvMap[] = {
    {&WMVMED_BASE, 3, 28},  {&WMVMED_FULL, 3, 29},  {&WMVMED_PRO, 3, 30},
    {&WMVHIGH_FULL, 4, 29}, {&WMVHIGH_PRO, 4, 30},  {&WMVSPLL_BASE, 1, 28},
    {&WMVSPML_BASE, 2, 28}, {&WMVSPML_MP3, 2, 26},  {nullptr, 0, 0}};

// One row that holds all three values is enough, and the limits themselves still fit. N is deduced
// from the array, so a row can be added without updating a count.
template <size_t N>
bool fits(const WmvLimit (&rows)[N], const psi_info* psi)
{
    for (const WmvLimit& row : rows)
        if (psi->videoWidth <= row.width && psi->videoHeight <= row.height &&
            psi->avgBitrate <= row.bitrate)
            return true;
    return false;
}

int wmv_video_profile_get(const psi_info* psi)
{
    // The smallest class is tried first because a small stream fits the larger tables too. 320x240
    // at 300000 fails class 1 on width, then fits the 352x288 row and returns 2.
    if (fits(kClass1, psi)) return 1;
    if (fits(kClass2, psi)) return 2;
    if (fits(kClass3, psi)) return 3;
    if (fits(kClass4, psi)) return 4;
    DMS_MSG("wmv_video_profile_get: no valid profile found\n");
    return 0;
}

}  // namespace

// The WMA ladder without the codec test; shared with audio-only WMA.
extern "C" int get_wma_profile(const psi_info* psi)
{
    if (psi->audioCodec == DlnaAudioCodec_eWma && psi->numchan <= 2 && psi->samplerate <= 48000) {
        if (psi->abitrate <= 193000) return 28;
        if (psi->abitrate <= 385000) return 29;
    }
    // WMA that missed both lower steps lands here, and so does any other codec. WMA Pro at 128000
    // therefore gives 30, while stereo WMA at 48000 Hz and 200000 has already returned 29.
    if (psi->numchan <= 8 && psi->samplerate <= 96000 && psi->abitrate <= 1500000) return 30;
    return 0;
}

extern "C" int get_audio_profile_wma(const psi_info* psi)
{
    if (psi->audioCodec != DlnaAudioCodec_eWma && psi->audioCodec != DlnaAudioCodec_eWmaPro) {
        DMS_MSG("get_audio_profile_wma : not wma\n");
        return 0;
    }
    int audio = get_wma_profile(psi);
    if (audio == 0) DMS_MSG("get_audio_profile_wma : no match found\n");
    return audio;
}

extern "C" dlna_profile* get_profile_wmv(psi_info* psi)
{
    dlna_profile* profile = nullptr;
    // The WMV names carry WMV 9 (VC-1) video: WMV 7 and 8 fit none of them.
    int video = psi->videoFlags & PSI_VIDEO_WMV_PRE9 ? 0 : wmv_video_profile_get(psi);
    if (video == 0)
        DMS_MSG("get_profile_wmv(): Can't decide the video's profile via  wmv_video_get_profile()!\n");
    int audio = video ? get_audio_profile_wma(psi) : 0;
    if (video && audio == 0)
        DMS_MSG("get_profile_wmv(): Can't decide the audio's profile via  get_audio_profile_wma()!\n");
    for (const WmvRow* row = kWmvMap; video && audio && row->profile; ++row)
        if (row->video_class == video && row->audio_class == audio) {
            profile = row->profile;
            break;
        }
    if (!profile)
        DMS_MSG("get_profile_wmv(): WMV profile is not supported for this container type(%d)!!!\n",
               psi->mpegType);
    // The result points at one of the static records above, so the caller must not free it.
    return profile;
}

// MPEG-4 Part 2 and H.263 video: the video classes the stream meets by
// codec, visual profile, video bit rate and picture size, then the first map
// row of (container, class, audio); a stream that fits no row has none.
#include <stdio.h>
#include "profile_common.h"
#include "dms_msg.h"

using dmsprofile::whole_fps;

namespace {

const char* const kMp4 = "video/mp4";
// row_container_fits compares this pointer, not the text, so rows for 3GPP files must use this
// constant rather than a literal of their own.
const char* const k3gpp = "video/3gpp";
const char* const kTts = "video/vnd.dlna.mpeg-tts";
const char* const kMpeg = "video/mpeg";
const char* const kAsf = "video/x-ms-asf";

// A profile with its search key of container, video class and audio code. Among rows with equal
// keys the first wins: 10, 7, 3 yields MPEG4_P2_MP4_ASP_AAC and not MPEG4_P2_MP4_ASP_L5_SO_AAC. A
// null profile_id ends the table.
struct P2Row {
    dlna_profile profile;
    uint32_t container;
    int video_class;
    uint32_t audio;
};

// Audio numbers of rows no stream reaches: 26 MPEG-1 L3, 25 MPEG-2 L2, 23 G.726.
P2Row kP2Map[] = {
    {{"MPEG4_P2_MP4_SP_AAC", kMp4, "CIF30", 0}, 10, 4, 3},
    {{"MPEG4_P2_MP4_SP_HEAAC", kMp4, "CIF30", 0}, 10, 4, 5},
    {{"MPEG4_P2_MP4_SP_ATRAC3plus", kMp4, "CIF30", 0}, 10, 4, 22},
    {{"MPEG4_P2_MP4_SP_AAC_LTP", kMp4, "CIF30", 0}, 10, 4, 15},
    {{"MPEG4_P2_MP4_SP_L2_AAC", kMp4, "CIF15", 0}, 10, 3, 3},
    {{"MPEG4_P2_MP4_SP_L2_AMR", kMp4, "CIF15", 0}, 10, 3, 20},
    {{"MPEG4_P2_MP4_SP_VGA_AAC", kMp4, "SD", 0}, 10, 5, 3},
    {{"MPEG4_P2_MP4_SP_VGA_HEAAC", kMp4, "SD", 0}, 10, 5, 5},
    {{"MPEG4_P2_MP4_ASP_AAC", kMp4, "SD", 0}, 10, 7, 3},
    {{"MPEG4_P2_MP4_ASP_HEAAC", kMp4, "SD", 0}, 10, 7, 5},
    {{"MPEG4_P2_MP4_ASP_HEAAC_MULT5", kMp4, "SD", 0}, 10, 7, 5},
    {{"MPEG4_P2_MP4_ASP_ATRAC3plus", kMp4, "SD", 0}, 10, 7, 22},
    {{"MPEG4_P2_MP4_ASP_L5_SO_AAC", kMp4, "SD", 0}, 10, 7, 3},
    {{"MPEG4_P2_MP4_ASP_L5_SO_HEAAC", kMp4, "SD", 0}, 10, 7, 5},
    {{"MPEG4_P2_MP4_ASP_L5_SO_HEAAC_MULT5", kMp4, "SD", 0}, 10, 7, 5},
    {{"MPEG4_P2_MP4_ASP_L4_SO_AAC", kMp4, "CIF30", 0}, 10, 6, 3},
    {{"MPEG4_P2_MP4_ASP_L4_SO_HEAAC", kMp4, "CIF30", 0}, 10, 6, 5},
    {{"MPEG4_P2_MP4_ASP_L4_SO_HEAAC_MULT5", kMp4, "CIF30", 0}, 10, 6, 5},
    {{"MPEG4_H263_MP4_P0_L10_AAC", k3gpp, "QCIF15", 0}, 10, 1, 3},
    {{"MPEG4_H263_MP4_P0_L10_AAC_LTP", k3gpp, "QCIF15", 0}, 10, 1, 15},
    {{"MPEG4_H263_3GPP_P3_L10_AMR", k3gpp, "QCIF15", 0}, 10, 1, 19},
    {{"MPEG4_H263_3GPP_P0_L10_AMR_WBplus", k3gpp, "QCIF15", 0}, 10, 1, 19},
    {{"MPEG4_P2_3GPP_SP_L0B_AAC", k3gpp, "QCIF15", 0}, 10, 2, 3},
    {{"MPEG4_P2_3GPP_SP_L0B_AMR", k3gpp, "QCIF15", 0}, 10, 2, 19},
    {{"MPEG4_P2_TS_SP_AAC", kTts, "CIF30", 0}, 19, 4, 3},
    {{"MPEG4_P2_TS_SP_AAC_T", kTts, "CIF30", 0}, 18, 4, 3},
    {{"MPEG4_P2_TS_SP_AAC_ISO", kMpeg, "CIF30", 0}, 2, 4, 3},
    {{"MPEG4_P2_TS_SP_MPEG1_L3", kTts, "CIF30", 0}, 19, 4, 26},
    {{"MPEG4_P2_TS_SP_MPEG1_L3_T", kTts, "CIF30", 0}, 18, 4, 26},
    {{"MPEG4_P2_TS_SP_MPEG1_L3_ISO", kMpeg, "CIF30", 0}, 2, 4, 26},
    {{"MPEG4_P2_TS_SP_AC3_L3", kTts, "CIF30", 0}, 19, 4, 18},
    {{"MPEG4_P2_TS_SP_AC3_T", kTts, "CIF30", 0}, 18, 4, 18},
    {{"MPEG4_P2_TS_SP_AC3_ISO", kMpeg, "CIF30", 0}, 2, 4, 18},
    {{"MPEG4_P2_TS_SP_MPEG2_L2", kTts, "CIF30", 0}, 19, 4, 25},
    {{"MPEG4_P2_TS_SP_MPEG2_L2_T", kTts, "CIF30", 0}, 18, 4, 25},
    {{"MPEG4_P2_TS_SP_MPEG2_L2_ISO", kMpeg, "CIF30", 0}, 2, 4, 25},
    {{"MPEG4_P2_TS_ASP_AAC", kTts, "SD", 0}, 19, 7, 3},
    {{"MPEG4_P2_TS_ASP_AAC_T", kTts, "CIF30", 0}, 18, 7, 3},
    {{"MPEG4_P2_TS_ASP_AAC_ISO", kMpeg, "SD", 0}, 2, 7, 3},
    {{"MPEG4_P2_TS_ASP_MPEG1_L3", kTts, "SD", 0}, 19, 7, 26},
    {{"MPEG4_P2_TS_ASP_MPEG1_L3_T", kTts, "SD", 0}, 18, 7, 26},
    {{"MPEG4_P2_TS_ASP_MPEG1_L3_ISO", kMpeg, "SD", 0}, 2, 7, 26},
    {{"MPEG4_P2_TS_ASP_AC3_L3", kTts, "SD", 0}, 19, 7, 18},
    {{"MPEG4_P2_TS_ASP_AC3_T", kTts, "SD", 0}, 18, 7, 18},
    {{"MPEG4_P2_TS_ASP_AC3_ISO", kMpeg, "SD", 0}, 2, 7, 18},
    {{"MPEG4_P2_TS_CO_AC3", kTts, "CIF30", 0}, 19, 6, 18},
    {{"MPEG4_P2_TS_CO_AC3_T", kTts, "CIF30", 0}, 18, 6, 18},
    {{"MPEG4_P2_TS_CO_AC3_ISO", kMpeg, "CIF30", 0}, 2, 6, 18},
    {{"MPEG4_P2_TS_CO_MPEG2_L2", kTts, "CIF30", 0}, 19, 6, 25},
    {{"MPEG4_P2_TS_CO_MPEG2_L2_T", kTts, "CIF30", 0}, 18, 6, 25},
    {{"MPEG4_P2_TS_CO_MPEG2_L2_ISO", kMpeg, "CIF30", 0}, 2, 6, 25},
    {{"MPEG4_P2_ASF_SP_G726", kAsf, "CIF30", 0}, 8, 4, 23},
    {{"MPEG4_P2_ASF_ASP_L5_SO_G726", kAsf, "SD", 0}, 8, 7, 23},
    {{"MPEG4_P2_ASF_ASP_L4_SO_G726", kAsf, "CIF30", 0}, 8, 6, 23},
    {{nullptr, nullptr, nullptr, 0}, 0, 0, 0},
};

// Width and height must match exactly, while max_fps is an inclusive ceiling for the truncated
// frame rate.
struct RateSize {
    uint16_t width;
    uint16_t height;
    int max_fps;
};

// The digit in kP1 to kP7 is the video class that mp4_p2_video_classes tests the list for, and the
// number kP2Map holds in its class column.
const RateSize kP1[] = {{176, 144, 15}, {128, 96, 15}};
const RateSize kP2[] = {{176, 144, 15}, {128, 96, 15}};
// The ceiling depends on the size here: 320 x 240 stops at 15 frames per second, 176 x 144 goes up
// to 30.
const RateSize kP3[] = {{352, 288, 15}, {320, 240, 15}, {320, 180, 15}, {176, 144, 30}, {128, 96, 30}};
// A bare row list without outer braces, so it can be spliced into three tables. Sharing it means
// that a size and rate fitting class 4 also fit the lists of classes 6 and 7.
#define DMS_P4_SIZES                                                                        \
    {352, 288, 30}, {352, 240, 30}, {320, 240, 30}, {320, 180, 30}, {240, 180, 30},         \
        {208, 160, 30}, {176, 144, 30}, {176, 120, 30}, {160, 120, 30}, {160, 112, 30},     \
        {160, 90, 30}, {128, 96, 30}
const RateSize kP4[] = {DMS_P4_SIZES};
// Holds no smaller sizes, so a 352 x 288 stream does not meet class 5 however high its bit rate.
const RateSize kP5[] = {{640, 480, 30}, {640, 360, 30}};
const RateSize kP6[] = {{352, 576, 30}, {352, 480, 30}, DMS_P4_SIZES};
const RateSize kP7[] = {{720, 576, 30}, {720, 480, 30}, {704, 576, 30}, {704, 480, 30},
                        {640, 480, 30}, {640, 360, 30}, {544, 576, 30}, {544, 480, 30},
                        {480, 576, 30}, {480, 480, 30}, {480, 360, 30}, {480, 270, 30},
                        {352, 576, 30}, {352, 480, 30}, DMS_P4_SIZES};
#undef DMS_P4_SIZES

// A rate of 29.97 counts as 29 and passes a ceiling of 30; 15.9 counts as 15 and passes 15, but
// 16.0 does not. A rate of 0 passes every ceiling.
template <size_t N>
bool mp4_p2_resolution_match(const RateSize (&set)[N], const psi_info* psi)
{
    for (const RateSize& row : set)
        if (row.width == psi->videoWidth && row.height == psi->videoHeight &&
            whole_fps(psi->framerate) <= row.max_fps)
            return true;
    return false;
}

// Video classes are inclusive rate ceilings with their picture sizes: the
// classes a stream meets are listed in the map's order of preference.
struct ClassList {
    // Six slots cover the six add calls of the MPEG-4 Part 2 branch. A further class there needs a
    // longer array, since add does not test the count.
    int item[6] = {};
    int count = 0;
    void add(int cls) { item[count++] = cls; }
};

// MPEG-4 visual profiles as the probe reports them.
constexpr uint8_t kSimple = 0;
constexpr uint8_t kAdvancedSimple = 15;

// Simple-profile classes (2 to 5) need a Simple stream; the ASP classes (6,
// 7) take Simple and Advanced Simple ones. Without a profile both are tried.
bool simple_allowed(const psi_info* psi)
{
    // kSimple is 0, so a profile field left at zero would look like a Simple stream; the flag
    // tells a profile that was read from one that was not.
    return !(psi->videoFlags & PSI_VIDEO_PROFILE_READ) || psi->videoProfile == kSimple;
}
bool asp_allowed(const psi_info* psi)
{
    return !(psi->videoFlags & PSI_VIDEO_PROFILE_READ) || psi->videoProfile == kSimple ||
           psi->videoProfile == kAdvancedSimple;
}

// Tests run in ascending class order, and that order is the preference the caller follows. A
// Simple stream of 176 x 144 at 15 frames and 100000 bit/s yields 2, 3, 4, 6, 7; the same stream
// as Advanced Simple yields 6, 7.
ClassList mp4_p2_video_classes(const psi_info* psi)
{
    ClassList out;
    // A bit rate of 0 meets all the ceilings below, so such a stream is judged by size, frame rate
    // and profile alone.
    uint32_t v = psi->vbitrate;
    if (psi->videoCodec == DlnaVideoCodec_eH263) {
        // H.263 has this one class; above 64000 bit/s or at another size the list stays empty and
        // no profile results.
        if (v <= 64000 && mp4_p2_resolution_match(kP1, psi)) out.add(1);
        return out;
    }
    if (psi->videoCodec != DlnaVideoCodec_eMpeg4Part2) return out;
    const bool sp = simple_allowed(psi), asp = asp_allowed(psi);
    if (sp && v <= 128000 && mp4_p2_resolution_match(kP2, psi)) out.add(2);
    if (sp && v <= 128000 && mp4_p2_resolution_match(kP3, psi)) out.add(3);
    if (sp && v <= 384000 && mp4_p2_resolution_match(kP4, psi)) out.add(4);
    if (sp && v <= 3000000 && mp4_p2_resolution_match(kP5, psi)) out.add(5);
    if (asp && v <= 2000000 &&
        (mp4_p2_resolution_match(kP4, psi) || mp4_p2_resolution_match(kP6, psi)))
        out.add(6);
    // The widest class: 720 x 576 at 25 frames and 5000000 bit/s meets this one alone.
    if (asp && v <= 8000000 && mp4_p2_resolution_match(kP7, psi)) out.add(7);
    return out;
}

// Audio code of the map: 3 AAC (stereo LC), 5 HE-AAC, 15 AAC LTP (stereo), 19 AMR,
// 18 AC-3, 26 MP3; 0 for soundtracks no name carries.
uint32_t map_audio(const psi_info* psi)
{
    // The codes returned here are those in the audio column of kP2Map, so a number changed in one
    // place must change in the other. AAC with six channels fails all three AAC tests and goes on
    // to the switch, which lists no AAC codec.
    if (dmsprofile::is_aac_lc_within(psi, 2)) return 3;
    // aac_object_type falls back on the codec number when the stream states no object type, so
    // HE-AAC is recognised either way.
    if (dmsprofile::is_aac(psi->audioCodec) && dmsprofile::aac_object_type(psi) == PSI_AAC_HE &&
        psi->numchan <= 2)
        return 5;
    if (dmsprofile::is_aac(psi->audioCodec) && dmsprofile::aac_object_type(psi) == PSI_AAC_LTP &&
        psi->numchan <= 2)
        return 15;
    switch (psi->audioCodec) {
    case DlnaAudioCodec_eAmr: return 19;
    case DlnaAudioCodec_eAc3: return 18;
    case DlnaAudioCodec_eMp3: return 26;
    // Zero also keeps the search in get_profile_mp4_p2 from starting, so it must not become a real
    // audio code.
    default: return 0;
    }
}

// A 3GPP file takes only the rows announced as video/3gpp (the MP4 table
// rows carry them); an MP4 file takes the MP4 rows, as before.
bool row_container_fits(const P2Row& row, uint32_t container)
{
    // No row carries the 3GPP container number, so such a file borrows MP4 rows, picked by MIME
    // pointer: MPEG4_P2_3GPP_SP_L0B_AAC is open to it, MPEG4_P2_MP4_SP_AAC is not.
    if (container == DlnaTransportType_e3gpp)
        return row.container == DlnaTransportType_eMp4 && row.profile.mime == k3gpp;
    // Compares the number alone, so an MP4 file can also reach the video/3gpp rows, which are
    // listed under the MP4 number.
    return row.container == container;
}

// Judges the transport as probed, before table_container turns it into the number used by the map.
bool container_accepted(uint32_t type)
{
    return type == DlnaTransportType_eAsf || type == DlnaTransportType_e3gpp ||
           type == DlnaTransportType_eTs || type == DlnaTransportType_eMp4 ||
           type == DlnaTransportType_emkv;
}

}  // namespace

// Checks the container, builds the three keys, then searches. An MP4 file with the 3GPP2 brand
// passes the first check, but table_container gives it 0, which no row carries, so it ends with
// null.
extern "C" dlna_profile* get_profile_mp4_p2(psi_info* psi)
{
    if (!container_accepted(psi->mpegType)) {
        DMS_MSG("get_profile_mp4_p2(): MPEG4_P2_xxx doesn't support this container type(%d)!\n",
               psi->mpegType);
        return nullptr;
    }
    uint32_t container = dmsprofile::table_container(psi);
    uint32_t audio = map_audio(psi);
    ClassList classes = mp4_p2_video_classes(psi);
    // Classes form the outer loop, so class preference outranks row order. An MP4 Simple stream of
    // 320 x 240 at 15 frames and 100000 bit/s with stereo AAC LC meets 3, 4, 6, 7 and gets
    // MPEG4_P2_MP4_SP_L2_AAC, though the class 4 row MPEG4_P2_MP4_SP_AAC stands earlier. With
    // HE-AAC class 3 has no row, and class 4 gives MPEG4_P2_MP4_SP_HEAAC.
    for (int i = 0; audio && i < classes.count; ++i)
        for (P2Row* row = kP2Map; row->profile.profile_id; ++row)
            if (row_container_fits(*row, container) && row->video_class == classes.item[i] &&
                row->audio == audio)
                return &row->profile;
    // No near name: a stream that fits no row has no profile.
    DMS_MSG("get_profile_mp4_p2(): no MPEG4_P2 profile fits this stream (container type %d)\n",
           psi->mpegType);
    return nullptr;
}

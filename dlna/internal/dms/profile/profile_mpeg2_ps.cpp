// MPEG-2 video in program streams (DVD objects, PES) and elementary streams:
// NTSC and PAL sizes, with the XAC3 forms for AC-3 above 448 kbit/s.
#include <stdio.h>
#include "dms_msg.h"
#include "profile_common.h"

using dmsprofile::Size;
using dmsprofile::whole_fps;

namespace {

// The PS and ES families mirror each other, so one routine can serve both once it is given the
// right four records.
dlna_profile MPEG_PS_NTSC = {"MPEG_PS_NTSC", "video/mpeg", "SD", 0};
dlna_profile MPEG_PS_NTSC_XAC3 = {"MPEG_PS_NTSC_XAC3", "video/mpeg", "SD", 0};
dlna_profile MPEG_PS_PAL = {"MPEG_PS_PAL", "video/mpeg", "SD", 0};
dlna_profile MPEG_PS_PAL_XAC3 = {"MPEG_PS_PAL_XAC3", "video/mpeg", "SD", 0};
dlna_profile MPEG_ES_PAL = {"MPEG_ES_PAL", "video/mpeg", "SD", 0};
dlna_profile MPEG_ES_NTSC = {"MPEG_ES_NTSC", "video/mpeg", "SD", 0};
dlna_profile MPEG_ES_PAL_XAC3 = {"MPEG_ES_PAL_XAC3", "video/mpeg", "SD", 0};
dlna_profile MPEG_ES_NTSC_XAC3 = {"MPEG_ES_NTSC_XAC3", "video/mpeg", "SD", 0};

// Sizes must match exactly. 352 x 288 stands in both lists, so the frame rate, not the size, tells
// NTSC from PAL.
const Size kNtscSizes[] = {{720, 480}, {704, 480}, {544, 480}, {480, 480},
                           {352, 480}, {352, 288}, {352, 240}};
const Size kPalSizes[] = {{720, 576}, {704, 576}, {544, 576}, {480, 576}, {352, 576}, {352, 288}};

// Filled by position in get_profile_mpeg2_ps_es. All four members have the same type, so a swapped
// pair would compile and return the wrong name.
struct PsRecords {
    dlna_profile* pal;
    dlna_profile* pal_xac3;
    dlna_profile* ntsc;
    dlna_profile* ntsc_xac3;
};

// Frame rate picks the size list and the record pair, then size and audio must both fit. For 720 x
// 480 at 29.97 with AC-3, 384000 bit/s gives the plain NTSC record and 640000 the XAC3 one.
dlna_profile* get_profile_mpeg2_ps_r_es(const psi_info* psi, const PsRecords& records)
{
    // MPEG-1 video (an MPEG-1 system stream) is not the MPEG-2 video these names carry.
    if (psi->videoFlags & PSI_VIDEO_MPEG1) {
        DMS_MSG("get_profile_mpeg2_ps_r_es :MPEG-1 video has no profile here\n");
        return nullptr;
    }
    // XAC3 is AC-3 above 448 kbit/s; E-AC-3 (codec 8) is another codec.
    bool xac3 = psi->abitrate > 448000 && psi->audioCodec == DlnaAudioCodec_eAc3;
    if (xac3) DMS_MSG("get_profile_mpeg2_ps_r_es :xac3 set\n");
    // Left unset here because the one branch that does not fill these three returns at once.
    bool size_fits;
    dlna_profile* plain;
    dlna_profile* extended;
    // 29.97 becomes 29 and is accepted; 30.0 and 23.976 become 30 and 23 and get no profile.
    int fps = whole_fps(psi->framerate);
    if (fps == 29) {
        DMS_MSG("get_profile_mpeg2_ps_r_es :framerate 29 case\n");
        size_fits = dmsprofile::size_in(kNtscSizes, psi->videoWidth, psi->videoHeight);
        plain = records.ntsc;
        extended = records.ntsc_xac3;
    } else if (fps == 25) {
        DMS_MSG("get_profile_mpeg2_ps_r_es :framerate 25 case\n");
        size_fits = dmsprofile::size_in(kPalSizes, psi->videoWidth, psi->videoHeight);
        plain = records.pal;
        extended = records.pal_xac3;
    } else {
        return nullptr;
    }
    if (!size_fits) {
        DMS_MSG("get_profile_mpeg2_ps_r_es :no matching width/height found\n");
        return nullptr;
    }
    // Must come before the codec list, which also holds AC-3 and would return the plain record.
    // Exactly 448000 bit/s still counts as plain.
    if (xac3) return extended;
    uint32_t codec = psi->audioCodec;
    // A fitting picture is not enough: a soundtrack outside these three codecs leaves the stream
    // without a profile.
    if (codec == DlnaAudioCodec_eMpeg || codec == DlnaAudioCodec_eAc3 ||
        codec == DlnaAudioCodec_eLpcmDvd)
        return plain;
    DMS_MSG("get_profile_mpeg2_ps_r_es :no matching audio codec found\n");
    return nullptr;
}

}  // namespace

// Only the transport chooses the family; DVD objects and PES share the PS names, and other
// transports get null.
extern "C" dlna_profile* get_profile_mpeg2_ps_es(psi_info* psi)
{
    switch (psi->mpegType) {
    case DlnaTransportType_eVob:
    case DlnaTransportType_eMpeg2Pes:
        DMS_MSG("get_profile_mpeg2_ps_es:DlnaTransportType_eVob/DlnaTransportType_eMpeg2Pes case\n");
        return get_profile_mpeg2_ps_r_es(
            psi, {&MPEG_PS_PAL, &MPEG_PS_PAL_XAC3, &MPEG_PS_NTSC, &MPEG_PS_NTSC_XAC3});
    case DlnaTransportType_eEs:
        DMS_MSG("get_profile_mpeg2_ps_es:DlnaTransportType_eEs case\n");
        return get_profile_mpeg2_ps_r_es(
            psi, {&MPEG_ES_PAL, &MPEG_ES_PAL_XAC3, &MPEG_ES_NTSC, &MPEG_ES_NTSC_XAC3});
    default: return nullptr;
    }
}

// The profile dispatcher: picks the family detector from the transport,
// codecs and, for unknown transports, the file name's extension.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include "dms_msg.h"
#include "dms_profiles.h"

namespace {

// Extension of the last path component, compared without regard to case.
bool has_extension(const char* path, const char* ext)
{
    // A null path matches no extension, so an unknown transport without a name ends with no
    // profile.
    if (!path) return false;
    const char* slash = strrchr(path, '/');
    // The directory part is cut off before looking for the dot: "/a.pcm/track" has no extension,
    // while "/m/x.old.WAV" matches "wav".
    const char* name = slash ? slash + 1 : path;
    const char* dot = strrchr(name, '.');
    return dot && strcasecmp(dot + 1, ext) == 0;
}

dlna_profile* profile_es(psi_info* psi, const char* path)
{
    DMS_MSG("get_dlna_profile(DlnaTransportType_eEs=%d): \n", psi->mpegType);
    // Audio is tested first, so a stream with both codec fields set is handled as audio.
    if (psi->audioCodec != 0) return get_profile_audio(psi, path);
    if (psi->videoCodec == DlnaVideoCodec_eMpeg2) return get_profile_mpeg2_ps_es(psi);
    DMS_MSG("get_dlna_profile():no support for this ES, video codec = %d\n", psi->videoCodec);
    return nullptr;
}

dlna_profile* profile_ts(psi_info* psi, const char* path)
{
    DMS_MSG("get_dlna_profile(DlnaTransportType_eTs=%d): \n", psi->mpegType);
    if (psi->videoCodec == DlnaVideoCodec_eMpeg2) return get_profile_mpeg2_ts(psi, path);
    if (psi->videoCodec == DlnaVideoCodec_eH264) return get_profile_avc(psi);
    // A transport stream needs one of these two video codecs; one with audio alone gets no
    // profile.
    return nullptr;
}

dlna_profile* profile_asf(psi_info* psi, const char* path)
{
    DMS_MSG("get_dlna_profile(DlnaTransportType_eAsf=%d): \n", psi->mpegType);
    // Video comes before audio because a film normally has both codecs set, and testing audio
    // first would class it as music.
    if (psi->videoCodec != 0) return get_profile_wmv(psi);
    if (psi->audioCodec != 0) return get_profile_audio(psi, path);
    DMS_MSG("get_dlna_profile(DlnaTransportType_eAsf(): porbe failed, use a default profile\n");
    // With neither codec known, the WMV detector still gets to choose, so a failed probe does not
    // by itself mean no profile.
    return get_profile_wmv(psi);
}

dlna_profile* profile_mp4(psi_info* psi, const char* path)
{
    DMS_MSG("get_dlna_profile(DlnaTransportType_eMp4=%d): \n", psi->mpegType);
    if (psi->videoCodec == DlnaVideoCodec_eH264) return get_profile_avc(psi);
    // Zero means that no video codec was reported. Other values except H.264 fall through to the
    // MPEG-4 Part 2 detector, which makes the final decision.
    if (psi->videoCodec == 0) {
        DMS_MSG("get_dlna_profile():ts_type MP4 but no video \n");
        return get_profile_audio(psi, path);
    }
    DMS_MSG("get_dlna_profile():ts_type MP4 but video is not AVC codec = %d\n", psi->videoCodec);
    return get_profile_mp4_p2(psi);
}

// Unknown transports: the file name decides.
dlna_profile* profile_by_name(psi_info* psi, const char* path)
{
    DMS_MSG("get_dlna_profile(): default case, ts_type is %d\n", psi->mpegType);
    // Raw PCM names no rate in its header: ".lpcm" and ".l16" files are ".pcm" ones.
    if (has_extension(path, "pcm") || has_extension(path, "lpcm") || has_extension(path, "l16")) {
        DMS_MSG("get_dlna_profile():pcm file, hard code the profile\n");
        return get_profile_lpcm(path);
    }
    if (has_extension(path, "wav")) {
        DMS_MSG("get_dlna_profile():wav file, probe didn't indicate\n");
        // The WAVE detector takes only psi, so the codec and a channel count of one are written
        // there first. The caller sees these changes in its record after the call.
        psi->audioCodec = DlnaAudioCodec_ePcm;
        psi->numchan = 1;
        return get_profile_wave(psi);
    }
    if (has_extension(path, "gif")) {
        DMS_MSG("get_dlna_profile():gif file\n");
        return get_profile_gif(psi, path);
    }
    return nullptr;
}

// A known transport is settled by its own case: if that detector returns null, the file name is
// not tried as a second chance.
dlna_profile* dispatch(psi_info* psi, const char* path)
{
    switch (psi->mpegType) {
    case DlnaTransportType_eEs: return profile_es(psi, path);
    case DlnaTransportType_eTs: return profile_ts(psi, path);
    case DlnaTransportType_eVob:
        DMS_MSG("get_dlna_profile(DlnaTransportType_eVob=%d): \n", psi->mpegType);
        return get_profile_mpeg2_ps_es(psi);
    case DlnaTransportType_eMpeg2Pes:
        DMS_MSG("get_dlna_profile(DlnaTransportType_eMpeg2Pes=%d): \n", psi->mpegType);
        return get_profile_mpeg2_ps_es(psi);
    case DlnaTransportType_eAsf: return profile_asf(psi, path);
    case DlnaTransportType_eMp4: return profile_mp4(psi, path);
    case DlnaTransportType_emkv:
        DMS_MSG("get_dlna_profile(DlnaTransportType_emkv=%d): \n", psi->mpegType);
        // The codec is not examined here; Matroska files go to the AVC detector whatever
        // videoCodec holds.
        return get_profile_avc(psi);
    case DlnaTransportType_eWav:
        DMS_MSG("get_dlna_profile(DlnaTransportType_eWav=%d): \n", psi->mpegType);
        return get_profile_wave(psi);
    case DlnaTransportType_PNG:
        DMS_MSG("get_dlna_profile(DlnaTransportType_PNG=%d): \n", psi->mpegType);
        return get_profile_png(psi, path);
    case DlnaTransportType_JPEG:
        DMS_MSG("get_dlna_profile(DlnaTransportType_JPEG=%d): \n", psi->mpegType);
        return get_profile_jpeg(psi, path);
    // Reached for transport values without a case above; here the extension decides, not the
    // codecs.
    default: return profile_by_name(psi, path);
    }
}

}  // namespace

extern "C" dlna_profile* get_dlna_profile(psi_info* psi, const char* fullpath)
{
    // A null record returns at once, without the message below, because dispatch reads
    // psi->mpegType immediately.
    if (!psi) return nullptr;
    dlna_profile* profile = dispatch(psi, fullpath);
    // Detectors report failure by returning null, and this is the common place where it is logged.
    // The path may be null too, so an empty string is printed instead.
    if (!profile)
        DMS_MSG("get_dlna_profile(): Can't decide the profile for %s!!!\n",
                fullpath ? fullpath : "");
    return profile;
}

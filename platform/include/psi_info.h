/* Stream information record: what the streaming service reports about one
 * stream (transport, codecs, PIDs, sizes, rates, trick-play speeds, time-seek
 * offsets), with the codec and transport numbers the server uses in it. */
#ifndef PSI_INFO_H
#define PSI_INFO_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSI_MAX_SPEEDS 128

/* Transport (container) numbers carried in psi_info.mpegType. */
typedef enum DlnaTransportType {
    DlnaTransportType_eUnknown = 0,
    DlnaTransportType_eEs = 1,
    DlnaTransportType_eTs = 2,
    DlnaTransportType_eVob = 3,
    DlnaTransportType_eMpeg2Pes = 4,
    DlnaTransportType_eAsf = 8,
    DlnaTransportType_eAvi = 9,
    DlnaTransportType_eMp4 = 10,
    DlnaTransportType_emkv = 12,
    DlnaTransportType_eWav = 13,
    DlnaTransportType_PNG = 16,
    DlnaTransportType_JPEG = 17,
    /* Only inside the profile tables: */
    DlnaTransportType_eTsTimestamped = 18, /* TS of 192-byte packets */
    DlnaTransportType_eTsPlain = 19,       /* TS names without a suffix */
    DlnaTransportType_e3gpp = 20
} DlnaTransportType;

/* Video codec numbers carried in psi_info.videoCodec (0 = no video). */
typedef enum DlnaVideoCodec {
    DlnaVideoCodec_eNone = 0,
    DlnaVideoCodec_eMpeg2 = 2,
    DlnaVideoCodec_eMpeg4Part2 = 3,
    DlnaVideoCodec_eH263 = 4,
    DlnaVideoCodec_eH264 = 5
} DlnaVideoCodec;

/* Audio codec numbers carried in psi_info.audioCodec (0 = no audio). */
typedef enum DlnaAudioCodec {
    DlnaAudioCodec_eNone = 0,
    DlnaAudioCodec_eMpeg = 1,
    DlnaAudioCodec_eMp3 = 2,
    DlnaAudioCodec_eAac = 3,        /* plain AAC */
    DlnaAudioCodec_eAacVariant4 = 4, /* 3 to 6: AAC variants */
    DlnaAudioCodec_eAacHe = 5,
    DlnaAudioCodec_eAacVariant6 = 6,
    DlnaAudioCodec_eAc3 = 7,
    DlnaAudioCodec_eAc3Plus = 8,
    DlnaAudioCodec_eLpcmDvd = 10,   /* accepted beside 1 and 7 in program streams */
    DlnaAudioCodec_eWma = 14,
    DlnaAudioCodec_eWmaPro = 15,
    DlnaAudioCodec_ePcm = 18,
    DlnaAudioCodec_eAmr = 19
} DlnaAudioCodec;

/* psi_info.videoFlags: what the probe read beside the codec number. */
#define PSI_VIDEO_PROFILE_READ 0x01 /* videoProfile and videoLevel are known */
#define PSI_VIDEO_MPEG1 0x02        /* MPEG-1 video under the MPEG-2 number */
#define PSI_VIDEO_WMV_PRE9 0x04     /* WMV 7 or 8, not WMV 9 */

/* psi_info.containerBrand. */
#define PSI_BRAND_NONE 0
#define PSI_BRAND_3GPP 1
#define PSI_BRAND_3GPP2 2

/* psi_info.audioProfile for AAC: the MPEG-4 audio object type. */
#define PSI_AAC_MAIN 1
#define PSI_AAC_LC 2
#define PSI_AAC_SSR 3
#define PSI_AAC_LTP 4
#define PSI_AAC_HE 5
#define PSI_AAC_HE_V2 29

/* 648 bytes; the platform's layout is big-endian with 32-bit words. The
 * natural alignment below reproduces the offsets on common ABIs. */
typedef struct psi_info {
    uint8_t psiValid;          /* non-zero: the record describes the stream */
    uint8_t pad0[3];
    uint32_t videoCodec;
    uint32_t extraVideoCodec;
    uint32_t audioCodec;
    uint32_t videoPid;
    uint32_t extraVideoPid;
    uint32_t audioPid;
    uint32_t pcrPid;
    uint32_t pmtPid;
    uint32_t mpegType;         /* DlnaTransportType */
    uint8_t tstampEnabled;     /* 1: 192-byte packets with a 4-byte stamp */
    uint8_t pad1[3];
    uint32_t duration;         /* milliseconds */
    uint32_t avgBitrate;       /* bit/s, whole stream */
    uint32_t reserved0;
    uint32_t firstPts;
    uint32_t numSpeeds;        /* valid entries of playSpeeds, 0..128 */
    uint32_t frameRepeat;
    uint32_t minIFrameSpeed;
    int32_t playSpeeds[PSI_MAX_SPEEDS];
    uint64_t contentLength;
    float framerate;
    uint16_t videoWidth;
    uint16_t videoHeight;
    uint32_t vbitrate;
    uint8_t videoProfile;      /* the codec's profile number (H.264 profile_idc) */
    uint8_t videoLevel;        /* the codec's level number (H.264 level_idc) */
    uint8_t videoFlags;        /* PSI_VIDEO_* */
    uint8_t containerBrand;    /* PSI_BRAND_*: 3GPP files among MP4 ones */
    uint32_t samplerate;
    uint32_t numchan;
    uint32_t abitrate;
    uint8_t audioProfile;      /* AAC object type or MPEG audio layer; 0 unknown */
    uint8_t pad2[3];
    int64_t beginFileOffset;
    int64_t endFileOffset;
    uint32_t reserved3;
    int32_t frameRateInTrickMode;
} psi_info;

/* numSpeeds as reported, but never more entries than playSpeeds holds. */
static inline uint32_t psi_speed_count(const psi_info* psi)
{
    return psi->numSpeeds > PSI_MAX_SPEEDS ? PSI_MAX_SPEEDS : psi->numSpeeds;
}

#ifdef __cplusplus
}
static_assert(sizeof(psi_info) == 648, "psi_info is 648 bytes");
static_assert(offsetof(psi_info, playSpeeds) == 72, "playSpeeds offset");
static_assert(offsetof(psi_info, contentLength) == 584, "contentLength offset");
static_assert(offsetof(psi_info, beginFileOffset) == 624, "beginFileOffset offset");
static_assert(offsetof(psi_info, videoProfile) == 604, "videoProfile offset");
static_assert(offsetof(psi_info, audioProfile) == 620, "audioProfile offset");
static_assert(offsetof(psi_info, frameRateInTrickMode) == 644, "last field offset");
#endif
#endif

/* DLNA media profiles: the profile record, the dispatcher that picks a
 * family detector from the stream information, the family detectors with the
 * header readers they use, and the protocolInfo builder. */
#ifndef DMS_PROFILES_H
#define DMS_PROFILES_H
#include <stddef.h>
#include <stdint.h>
#include "psi_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Media classes of a profile. */
#define DLNA_CLASS_NONE 0
#define DLNA_CLASS_IMAGE 1
#define DLNA_CLASS_AUDIO 2
#define DLNA_CLASS_AV 3

/* DLNA flag bit of link-protected (DTCP) content. */
#define DLNA_FLAG_LINK_PROTECTED 0x00010000u

/* One DLNA media profile. The tables' records are static and handed out by
 * address; the LPCM and WAV answers are records made once per MIME text and
 * kept for the life of the process. */
typedef struct dlna_profile {
    const char* profile_id; /* DLNA.ORG_PN value; "" for the plain WAV records */
    const char* mime;       /* MIME type */
    const char* label;      /* "SD", "HD", "CIF30", ..., "picture", "icon" */
    uint32_t media_class;   /* DLNA_CLASS_*; 0 in every table record */
} dlna_profile;

/* The dispatcher: the profile of the file at fullpath described by psi, or
 * NULL. May adjust audioCodec, numchan, vbitrate, abitrate, videoWidth and
 * videoHeight of the record. */
dlna_profile* get_dlna_profile(psi_info* psi, const char* fullpath);

/* protocolInfo text ("http-get:*:" when mode is 1, the MIME type, ":" and the
 * DLNA fourth field); a new allocation the caller frees, or NULL. dtcp_host
 * is used only when flags carry DLNA_FLAG_LINK_PROTECTED; without a host the
 * DTCP form is left out. */
char* write_protocol_info(int mode, const char* play_speed, int conv_indicator,
                          uint32_t operations, uint32_t flags, const dlna_profile* profile,
                          const char* dtcp_host, int dtcp_port);

/* MPEG-2 transport, program and elementary streams. */
dlna_profile* get_profile_mpeg2_ts(psi_info* psi, const char* path);
dlna_profile* get_profile_mpeg2_ps_es(psi_info* psi);
/* 1 when the file is a 192-byte-packet stream whose examined stamp is zero. */
int isFileZeroTTS(const char* path);
/* The same test on the first bytes of a stream. */
int isZeroTTSBytes(const uint8_t* bytes, size_t length);

/* AVC. */
dlna_profile* get_profile_avc(psi_info* psi);
int avc_get_profile(const psi_info* psi);
dlna_profile* get_avc_profile(uint32_t container, int level_class, int audio_class);

/* WMV and MPEG-4 Part 2. */
dlna_profile* get_profile_wmv(psi_info* psi);
int get_audio_profile_wma(const psi_info* psi);
dlna_profile* get_profile_mp4_p2(psi_info* psi);

/* Audio only. */
dlna_profile* get_profile_audio(psi_info* psi, const char* path);
int get_wma_profile(const psi_info* psi);
/* Index of the first ADTS sync word whose header bytes lie inside the data,
 * or -1. */
int next_syncword_pos(const uint8_t* bytes, size_t length);
/* Packed ADTS summary of the file (0x40 MPEG-2, profile << 4, frequency
 * index), 0 when no ADTS header was found. */
int getAdtsInfo(const char* path);
/* 1 and *packed set when an ADTS header starts within the bytes, else 0. */
int adts_info_from_bytes(const uint8_t* bytes, size_t length, uint8_t* packed);
/* 1 when the file carries an ADTS stream (after any leading ID3v2 tag). */
int file_has_adts(const char* path, uint8_t* packed);

/* Images, LPCM and WAV. */
int probe_jpeg(psi_info* psi, const char* path);
int probe_png(psi_info* psi, const char* path);
/* Width and height from the first 24 bytes of a PNG file; 1 on success. */
int png_size_from_bytes(const uint8_t* bytes, size_t length, uint32_t* width,
                        uint32_t* height);
uint32_t Get32(const uint8_t* bytes, int big_endian);
dlna_profile* get_profile_jpeg(psi_info* psi, const char* path);
dlna_profile* get_profile_png(psi_info* psi, const char* path);
dlna_profile* get_profile_gif(psi_info* psi, const char* path);
dlna_profile* get_profile_lpcm(const char* path);
dlna_profile* get_profile_wave(psi_info* psi);

#ifdef __cplusplus
}
#endif
#endif

/* File extension to UPnP class and MIME table, the DLNA fourth protocolInfo
 * field for items without a profile, DLNA.ORG_FLAGS primary words and the
 * DTCP form of a MIME type. */
#ifndef DMS_MIME_TABLE_H
#define DMS_MIME_TABLE_H
#include <stdint.h>
#include "psi_info.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mime_type_entry {
    const char* ext;        /* extension without the dot, lower case */
    const char* mime_class; /* UPnP class */
    const char* protocol;   /* "http-get:*:" MIME ":" */
} mime_type_entry;

/* 113 rows, then a row of NULLs. */
extern const mime_type_entry MIME_Type_List[];

/* DLNA.ORG_FLAGS primary words. */
#define DLNA_FLAGS_AV          0x01500000u
#define DLNA_FLAGS_IMAGE       0x00D00000u
#define DLNA_FLAGS_OTHER       0x00500000u
#define DLNA_FLAGS_LIVE        0x01300000u
#define DLNA_FLAGS_LINK_PROTECTED 0x00010000u

/* The fourth field is appended to a protocol text of this capacity. */
#define DLNA_PROTOCOL_CAP 1048
#define DLNA_PROTO_MIME_CAP 160

/* Text after the last '.', or NULL when there is none; caller frees. */
char* get_file_extension(const char* path);
/* Row for the extension (any case); media_type 0 takes the first row,
 * 1/4/other ask for the audio/video/photo class. NULL when none. */
const mime_type_entry* GetMimeFromTable(const char* ext, int media_type);
/* First protocolInfo fields of a probed transport stream without a profile,
 * by its packet size ("video/mpeg" 188, "video/vnd.dlna.mpeg-tts" 192
 * bytes); NULL for anything else, which keeps its table row. */
const char* transport_stream_protocol(const psi_info* psi);
uint32_t GetDLNAFlags(int media_type);
/* Appends DLNA.ORG_OP/PS/CI/FLAGS to protocol (capacity DLNA_PROTOCOL_CAP). */
void append_dlna_4th_field(const char* play_speed, int conv_indicator, int operations,
                           uint32_t flags, char* protocol);
/* The first ':'-field beginning "DLNA", as a new text, or NULL. */
char* extract_DlnaFeatures(const char* protocol);
/* Rewrites mime (capacity DLNA_PROTO_MIME_CAP) into its DTCP-IP form. */
void set_mime_type(char* mime, const char* host, int port);

#ifdef __cplusplus
}
#endif
#endif

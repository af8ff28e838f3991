/* HLS on the content port: the variant text of playlist and segment URLs,
 * the media playlist made from a template under the HTML root, and the
 * segment requests that open a client's HLS session or hand their socket to
 * the one already running. */
#ifndef DMS_HTTP_HLS_H
#define DMS_HTTP_HLS_H
#include <stddef.h>
#include <stdint.h>

#include "Http_streamer.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cds_object;

/* The transcode parameters of one HLS variant. */
typedef struct HlsXcodeParams {
    int32_t XcdWidth;
    int32_t XcdHeight;
    int32_t BitRate;        /* bit/s */
    char xcdFrameRate[10];  /* at most 9 characters */
} HlsXcodeParams;

/* Values a variant may ask for; anything else is refused. */
#define HLS_MIN_BITRATE 64000
#define HLS_MAX_BITRATE 60000000
#define HLS_MIN_SIZE 16
#define HLS_MAX_SIZE 4096
#define HLS_DEFAULT_BITRATE 2000000
#define HLS_DEFAULT_WIDTH 640
#define HLS_DEFAULT_HEIGHT 480
#define HLS_DEFAULT_FRAMERATE "24"
#define HLS_TEMPLATE_MAX 255
#define HLS_SEGMENT_MAX 999999999u

/* The variant text ("variant", then "_" fields id<n>, br<n>, fr<rate>, w<n>,
 * h<n>, each at most once) into params, absent fields at their defaults;
 * id (may be NULL) gets the id field or 0. 0 when well formed, else -1. */
int hls_parse_variant(const char* text, size_t length, HlsXcodeParams* params, uint32_t* id);
/* The variant part of a playlist path (its last "variant" field run up to
 * ".m3u8"); 0 and the offset and length, or -1 when there is none. */
int hls_playlist_variant(const char* path, size_t* offset, size_t* length);

/* The variant text's parameters (defaults where a field is absent); 0, or -1
 * (params at the defaults) when the text is malformed. */
int parseHlsParamsFromHlsUri(const char* hlsUri, HlsXcodeParams* params);
/* The parameters of a stream source string (TransportBitrate, OutFrameRate,
 * OutWidth, OutHeight); 0, or -1 when a present value is out of bounds. */
int parseHlsParamsFromDmsUri(const char* dmsUri, HlsXcodeParams* params);
/* A new stream source text with the value replaced (caller frees), NULL when
 * the key is absent or memory is short. */
char* updateDmsUriXcodeParamsBitRate(const char* dmsUri, int32_t value);
char* updateDmsUriXcodeParamsWidth(const char* dmsUri, int32_t value);
char* updateDmsUriXcodeParamsHeight(const char* dmsUri, int32_t value);

/* Replaces the first "255.255.255.255" of text (length bytes, NUL ended, cap
 * bytes of room) by the IPv4 text of the served interface of that index. */
void updateIpAddr(char* text, int length, int interfaceIndex);

/* The served interface the socket's connection arrived on (its local
 * address), 0 when none matches. */
int hls_interface_of_socket(int socket);

/* The segment number of a target ending "_Seg<n>.ts" into *number; the
 * offset of that "_Seg" or -1 when the ending is missing or malformed. */
long hls_segment_suffix(const char* target, uint32_t* number);

/* The HLS stream source of a file item: its file source with the keys of the
 * transcode setting (TranscodeEnabled, codecs, size, rate, frame rate), so a
 * variant can rewrite them. Length written, or -1. */
int hls_stream_source(char* out, size_t cap, const char* fileSource, const char* xcodeSetting);

int SendVariantPlaylistFile(HttpContext* ctx, const char* path);
int prepare_hlsSession(const char* requestUri, uint32_t clientIp, HttpContext* ctx,
                       const char* dmsUri, const char* hlsUri, char** rewrittenUri);

/* The HLS segment branch of the media request handler: the target (cut at
 * its variant) names item; answers the request completely. */
int hls_serve_segment(HttpContext* ctx, struct cds_object* item, char* target, long variantAt,
                      uint8_t isGet);

#ifdef __cplusplus
}
#endif
#endif

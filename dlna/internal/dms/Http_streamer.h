/* HTTP content delivery: the content-port listeners and connection threads,
 * the media request handler, the request-header parsers, the DLNA response
 * fields and the static-file, SAT>IP and playlist responders. */
#ifndef DMS_HTTP_STREAMER_H
#define DMS_HTTP_STREAMER_H
#include <stdint.h>

#include "DMS.h"
#include "vhttp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cds_object;
struct psi_info;

/* Result codes of the request handlers beside 0 and the HTTP statuses. */
#define HTTP_HLS_HANDED_OVER 615
#define HTTP_SESSION_START_FAILED 501

/* The per-request values shared by the handler and the header parsers. */
typedef struct TimeRangeRecord {
    int32_t playSpeed;           /* requested speed, 0 = none; see playSpeedDen */
    char startNpt[16];
    char endNpt[16];
    uint64_t byteLength;
    uint64_t beginOffset;
    uint64_t endOffset;
    int32_t playSpeedDen;        /* denominator of a fractional speed (1 otherwise) */
} TimeRangeRecord;

/* ---- connection layer ------------------------------------------------- */
extern DlnaHandle httpAalHandle;
int http_streamer_init(DmsContext* ctx, VUPnPConnection*** listeners);
int http_streamer_close(VUPnPConnection** listeners);
int HttpContentTx_NewConnectionHandler(VUPnPConnection* connection, void* userData);
/* The thread of one accepted connection (arg: its record from the handler). */
void* HttpContentTx_ProcessReceive(void* accepted);
int HttpContentTx_ProcessRequest(HttpContext* ctx);
int HttpCheckHostVersion(HttpContext* ctx);
int socket_buffered_data(int socket);
/* The peer of socket when it is the connection this thread serves, as its
 * accept gave it: 0, else -1 (then ask the socket). */
struct sockaddr_in;
int http_connection_peer(int socket, struct sockaddr_in* addr);
/* Holds back (1) or pushes out at once (0) partial frames of the socket:
 * a response is corked from its header to the end of its body. Content
 * connections send without delay (http_push), so a streamed body's last frame
 * leaves as the streaming service writes it. */
void http_cork(int socket, int on);
void http_push(int socket);
void IncConnCnt(void);
void DecConnCnt(void);

/* ---- media request handler -------------------------------------------- */
int HttpTxProcessHeadOrGet(HttpContext* ctx, uint8_t isGet);

/* ---- request-header parsing ------------------------------------------- */
int HttpSendErrorResponse(HttpContext* ctx, int status);
int HttpProcessRangeField(HttpContext* ctx, struct cds_object* item, uint64_t* start,
                          uint64_t* end, uint64_t* length);
/* A Range (or Range.dtcp.com) value against a size: 200 with the inclusive
 * range and its length, 400 unparsable, 416 not satisfiable. */
int HttpParseByteRange(const char* value, uint64_t size, uint64_t* start, uint64_t* end,
                       uint64_t* length);
int GetPlaySpeed(const char* value);
/* "speed=N" or "speed=N/D": 1 with the reduced fraction, 0 when unparsable. */
int ParsePlaySpeed(const char* value, int32_t* num, int32_t* den);
int GetTimeSeekRange(struct cds_object* item, const char* value, char* start, char* end);
double NptTimeToSeconds(const char* npt);
int HttpProcessTimeRange(HttpContext* ctx, struct cds_object* item, TimeRangeRecord* record);
int HttpProcessPlaySpeed(HttpContext* ctx, struct cds_object* item, TimeRangeRecord* record);
int HttpProcessDLNAFileds(HttpContext* ctx, struct cds_object* item, char* buf, int capacity,
                          int* written, TimeRangeRecord* record, int byteRangeServed);
int compare_float(float a, float b);
int getPeerName(int socket, uint32_t* ip, char* text, uint16_t* port);

/* ---- media response headers ------------------------------------------- */
/* Appends fmt to the block (4096 bytes) when it fits; 0, or -1 when not. */
int http_block_append(char* block, int* used, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define HTTP_HEADER_BLOCK 4096

/* ---- static files, SAT>IP, playlists ---------------------------------- */
int SendHtmlFile(HttpContext* ctx, const char* path);
int ProcessSatIPClientRequest(HttpContext* ctx, const char* url);
int sendPlaylistFile(HttpContext* ctx, const char* url, const char* body, const char* type);
/* Answers the request for a playlist item with its body (400 when none). */
int http_answer_playlist(HttpContext* ctx, const char* uri);
int SendVariantPlaylistFile(HttpContext* ctx, const char* path);

#ifdef __cplusplus
}
#endif
#endif

/* HTTP request parser of the platform layer: one context per connection that
 * receives request bytes from its socket, parses complete requests (request
 * line and headers; GET and HEAD carry no body) and sends responses. */
#ifndef VHTTP_H
#define VHTTP_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results beside 0 (success). */
#define HTTP_E_PEER_CLOSED 2004 /* Http_Receive: the peer closed the connection */
#define HTTP_E_MALFORMED 2005   /* Http_ParseRequest: not a valid request */
#define HTTP_E_INCOMPLETE 2006  /* Http_ParseRequest: more bytes are needed */
#define HTTP_E_TIMEOUT 2007     /* Http_Receive: no complete request in time, or cancelled */

/* Limits: a request line longer than this, a header block (request line
 * included) longer than HTTP_MAX_HEADER_BYTES or more than HTTP_MAX_HEADERS
 * header lines is malformed. */
#define HTTP_MAX_REQUEST_LINE 8192
#define HTTP_MAX_HEADER_BYTES 16384
#define HTTP_MAX_HEADERS 100
/* A request must be complete within this time after its first wait began. */
#define HTTP_REQUEST_TIMEOUT_MS 10000

/* Per-connection record (352 bytes on the 32-bit platform). The caller zero-
 * fills it, calls Http_CreateContext and then stores the client socket in the
 * first word; everything else belongs to the parser. */
typedef struct HttpContext {
    int32_t socket;
    uint32_t reserved0;
    void* impl;
    uint8_t reserved[336];
} HttpContext;

/* Called by Http_ParseRequest for each complete request; its result is
 * handed back unchanged. */
typedef int (*HttpRequestCallback)(HttpContext* ctx);

/* 0 when initialised. */
int Http_CreateContext(HttpContext* ctx);
/* Releases what the parser holds; never closes the socket. */
void Http_DestroyContext(HttpContext* ctx);
/* Stops a waiting Http_Receive (within 100 ms) once *flag is non-zero; the
 * byte is read atomically. NULL: never. */
void Http_SetCancelFlag(HttpContext* ctx, const uint8_t* flag);

/* Waits for request bytes and reads what is there: 0 when data was read,
 * HTTP_E_PEER_CLOSED when the peer closed, HTTP_E_TIMEOUT when no complete
 * request arrived in time (a partial one is answered 408) or the cancel flag
 * rose, another value for a receive error. */
int Http_Receive(HttpContext* ctx);
/* Parses the first buffered request: calls cb once it is complete and
 * returns its result (the request's bytes are consumed first, so bytes
 * pipelined behind it stay for the next call); HTTP_E_MALFORMED or
 * HTTP_E_INCOMPLETE otherwise. */
int Http_ParseRequest(HttpContext* ctx, HttpRequestCallback cb);
/* 1 when bytes of a further request are already buffered. */
int Http_HasPendingData(HttpContext* ctx);

/* About the request being handled (valid inside the callback). */
int Http_IsPersistent(HttpContext* ctx);
/* The answer to the request being handled ends the connection: its
 * Connection line says close and the request is no longer persistent. */
void Http_SetConnectionClose(HttpContext* ctx);
/* The method in upper case, NULL when there is none. */
const char* Http_GetRequestMethod(HttpContext* ctx);
/* 0 for HTTP/1.0, 1 for HTTP/1.1, -1 for any other version. */
int Http_GetVersion(HttpContext* ctx);
/* The request target as a writable text (the caller may shorten it). */
char* Http_GetRequestUri(HttpContext* ctx);
/* The first header of that name, compared without regard to case, or NULL. */
const char* Http_GetHeaderValue(HttpContext* ctx, const char* name);

/* Sends the status line, a Connection line (close when the connection will
 * not be kept), then headers, a complete block ending with the empty line, or
 * with NULL "Content-Length: 0" and the empty line; then body when given.
 * 0 when sent. */
int Http_SendResponse(HttpContext* ctx, int status, const char* headers, const char* body);

#ifdef __cplusplus
}
#endif
#endif

/* Connection contexts: the record a streaming HTTP request keeps while its
 * session runs, the global list other threads find it in (under one mutex),
 * channel priming marks, preemption of primed streams and the streaming
 * service's end-of-stream callback. */
#ifndef DMS_CONN_CTX_H
#define DMS_CONN_CTX_H
#include <stdint.h>

#include "dlna_stream.h"
#include "vthread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct conn_ctx {
    uint32_t client_ip;          /* host byte order */
    uint32_t client_port;
    uint32_t id;                 /* content object id */
    DlnaSessionHandle ses_ctx;   /* while the session runs */
    uint8_t primed;
    vthread_event_t ctx_eos_event;
    uint8_t closing;             /* another thread is ending this stream */
    void* hContext;              /* the connection's HttpContext */
    uint32_t hls_segment_num;
    char* uri;                   /* HLS part of the request URL, owned */
    uint32_t exit_status;        /* 0, or 615: the session went on elsewhere */
} conn_ctx;

typedef struct conn_ctx_node {
    conn_ctx* ctx;
    struct conn_ctx_node* next;
    uint8_t status;              /* 1 while the stream runs */
} conn_ctx_node;

extern conn_ctx_node* phead_conn_ctx_list;
extern vthread_mutex_t conn_ctx_list_mutex;

void init_ctx_list(void);
void add_to_conn_ctx_list(conn_ctx* ctx, uint32_t ip, uint32_t port, uint8_t status);
int set_conn_status(uint32_t ip, uint32_t port, uint8_t status);
int get_conn_status(uint32_t ip, uint32_t port, uint8_t* status);
conn_ctx* get_conn_ctx(uint32_t ip, uint32_t port);
conn_ctx* get_conn_ctx_using_ip(uint32_t ip);
conn_ctx* get_ip_match_conn_ctx(uint32_t ip);
int set_channel_prime_status(uint32_t ip, uint32_t port, uint8_t flag);
conn_ctx* get_prime_conn_ctx(uint32_t ip);
int wait_for_session_close(conn_ctx* ctx);
int ClosePrimeSession(uint32_t ip);
void update_conn_ctx_hls_segment_num(conn_ctx* ctx, uint32_t number);
void del_conn_ctx(conn_ctx* ctx);
void del_conn_ctx_from_list(void);
void del_all_conn_ctx_list(void);
void _dlnaGlobalEndOfStreamingCallback(void* appCtx, int32_t code);

/* A zero-filled context with its end-of-stream event, or NULL. */
conn_ctx* conn_ctx_create(uint32_t ip, uint32_t port, void* hContext);
/* Destroys the event and releases uri and the context (never listed ones). */
void conn_ctx_free(conn_ctx* ctx);
/* The request handler is done with ctx: a listed context gets node status 0
 * and is freed unless a preemption still holds it (the closer frees it
 * then); an unlisted one is freed at once. */
void conn_ctx_finish(conn_ctx* ctx);
/* Runs fn under the list mutex on the first running context of ip that
 * carries an HLS text (uri), else the first ended one, with its node status;
 * fn's result, or -1 when none. */
int conn_ctx_with_hls(uint32_t ip, int (*fn)(conn_ctx* ctx, uint8_t status, void* arg), void* arg);

#ifdef __cplusplus
}
#endif
#endif

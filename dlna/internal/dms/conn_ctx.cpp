/* The connection-context list: every walk and change under one mutex made
 * once; a context is freed by whichever of its request handler and a
 * preempting closer finishes last, never while the other can still use it. */
#include "conn_ctx.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "dms_msg.h"

// Keeps the contexts of streaming requests in one linked list and settles which thread frees each
// of them. A request's context is created, added with a status and ended by conn_ctx_finish, while
// other threads find it by client address or end its stream through ClosePrimeSession. The closing
// mark and the node status, both changed under the list mutex, decide ownership: a context marked
// closing stays listed with status 0 until the waiting closer frees it. Nodes are unlinked under
// the lock and freed after its release.
conn_ctx_node* phead_conn_ctx_list = nullptr;
vthread_mutex_t conn_ctx_list_mutex = nullptr;

namespace {

std::mutex g_create;  // guards the creation and the destruction of the list mutex

// Makes the mutex on first use, so callers need no separate setup. g_create is released again
// before the list mutex is taken.
struct ListLock {
    ListLock()
    {
        init_ctx_list();
        vthread_mutex_lock(conn_ctx_list_mutex);
    }
    ~ListLock() { vthread_mutex_unlock(conn_ctx_list_mutex); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};

// The caller holds the list lock. Nodes without a context are skipped, so pred may dereference
// x->ctx; among several matches the one added first wins.
template <class Pred>
conn_ctx_node* find_node(Pred pred)
{
    for (conn_ctx_node* n = phead_conn_ctx_list; n; n = n->next)
        if (n->ctx && pred(n)) return n;
    return nullptr;
}

// Unlinks the node of ctx (list lock held); NULL when it is not listed.
conn_ctx_node* unlink_node(conn_ctx* ctx)
{
    // p points at the link itself, the head or a next field, so removing the first node needs no
    // special case.
    for (conn_ctx_node** p = &phead_conn_ctx_list; *p; p = &(*p)->next) {
        if ((*p)->ctx == ctx) {
            conn_ctx_node* n = *p;
            *p = n->next;
            return n;
        }
    }
    return nullptr;
}

// Frees the context together with its node, so the node must be unlinked first.
void free_node(conn_ctx_node* n)
{
    if (!n) return;
    conn_ctx_free(n->ctx);
    free(n);
}

// An atomic load, because wait_for_session_close polls this field without holding the list lock.
DlnaSessionHandle session_of(const conn_ctx* ctx)
{
    return __atomic_load_n(&ctx->ses_ctx, __ATOMIC_ACQUIRE);
}

bool list_empty()
{
    ListLock hold;
    return phead_conn_ctx_list == nullptr;
}

}  // namespace

extern "C" {

conn_ctx* conn_ctx_create(uint32_t ip, uint32_t port, void* hContext)
{
    auto* ctx = static_cast<conn_ctx*>(calloc(1, sizeof(conn_ctx)));
    if (!ctx) return nullptr;
    ctx->client_ip = ip;
    ctx->client_port = port;
    ctx->hContext = hContext;
    ctx->ctx_eos_event = vthread_CreateEvent();
    if (!ctx->ctx_eos_event) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

void conn_ctx_free(conn_ctx* ctx)
{
    if (!ctx) return;
    if (ctx->ctx_eos_event) vthread_DestroyEvent(ctx->ctx_eos_event);
    free(ctx->uri);
    free(ctx);
}

void init_ctx_list(void)
{
    std::lock_guard<std::mutex> g(g_create);
    if (!conn_ctx_list_mutex) conn_ctx_list_mutex = vthread_mutex_create();
}

void add_to_conn_ctx_list(conn_ctx* ctx, uint32_t ip, uint32_t port, uint8_t status)
{
    if (!ctx) return;
    auto* node = static_cast<conn_ctx_node*>(calloc(1, sizeof(conn_ctx_node)));
    ListLock hold;
    ctx->client_ip = ip;
    ctx->client_port = port;
    // Without a node the context stays unlisted but has its address, and conn_ctx_finish then
    // frees it directly.
    if (!node) return;
    node->ctx = ctx;
    node->status = status;
    // Appending at the tail keeps the list in order of arrival, which decides the match when one
    // client has several contexts.
    conn_ctx_node** tail = &phead_conn_ctx_list;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
}

int set_conn_status(uint32_t ip, uint32_t port, uint8_t status)
{
    ListLock hold;
    conn_ctx_node* n = find_node([&](conn_ctx_node* x) {
        return x->ctx->client_ip == ip && x->ctx->client_port == port;
    });
    if (!n) return 0;
    n->status = status;
    return 1;
}

// status may be null to test only for presence; it is left untouched when nothing matches.
int get_conn_status(uint32_t ip, uint32_t port, uint8_t* status)
{
    ListLock hold;
    conn_ctx_node* n = find_node([&](conn_ctx_node* x) {
        return x->ctx->client_ip == ip && x->ctx->client_port == port;
    });
    if (!n) return 0;
    if (status) *status = n->status;
    return 1;
}

// The lock is gone when the pointer is returned and nothing holds the context, so the caller must
// know that it cannot be finished meanwhile.
conn_ctx* get_conn_ctx(uint32_t ip, uint32_t port)
{
    ListLock hold;
    conn_ctx_node* n = find_node([&](conn_ctx_node* x) {
        return x->ctx->client_ip == ip && x->ctx->client_port == port;
    });
    return n ? n->ctx : nullptr;
}

conn_ctx* get_conn_ctx_using_ip(uint32_t ip)
{
    ListLock hold;
    conn_ctx_node* n = find_node([&](conn_ctx_node* x) { return x->ctx->client_ip == ip; });
    return n ? n->ctx : nullptr;
}

// Unlike get_conn_ctx_using_ip, this passes over contexts whose node status is 0.
conn_ctx* get_ip_match_conn_ctx(uint32_t ip)
{
    ListLock hold;
    conn_ctx_node* n =
        find_node([&](conn_ctx_node* x) { return x->status != 0 && x->ctx->client_ip == ip; });
    return n ? n->ctx : nullptr;
}

int set_channel_prime_status(uint32_t ip, uint32_t port, uint8_t flag)
{
    int tries = 0;
    // Waits for the list to gain an entry, not for this client's own: 30 sleeps of 30 ms, about
    // 900 ms, then 0. The lock is free during each sleep so that a context can be added.
    while (list_empty()) {
        if (++tries > 30) return 0;
        usleep(30 * 1000);
    }
    ListLock hold;
    conn_ctx_node* n = find_node([&](conn_ctx_node* x) {
        return x->status != 0 && x->ctx->client_ip == ip && x->ctx->client_port == port;
    });
    if (!n) return 0;
    n->ctx->primed = flag ? 1 : 0;
    return 1;
}

conn_ctx* get_prime_conn_ctx(uint32_t ip)
{
    ListLock hold;
    conn_ctx_node* n = find_node([&](conn_ctx_node* x) {
        return x->status != 0 && session_of(x->ctx) && x->ctx->primed == 1 &&
               x->ctx->client_ip != ip && !x->ctx->closing;
    });
    if (!n) return nullptr;
    // Marked under the same lock as the search, so two closers cannot claim one context and
    // conn_ctx_finish leaves it allocated from here on.
    n->ctx->closing = 1;
    return n->ctx;
}

/* The context is kept alive by its closing mark while this waits (its
 * handler never frees a context marked closing); when the handler has
 * already finished, this frees it. */
int wait_for_session_close(conn_ctx* ctx)
{
    if (!ctx) return 0;
    vthread_SetEvent(ctx->ctx_eos_event);
    // Polls for at most 12 * 30 = 360 ms. Running out of time is not reported: the result is 1
    // either way.
    for (int i = 0; i < 12 && session_of(ctx); i++) usleep(30 * 1000);
    conn_ctx_node* done = nullptr;
    {
        ListLock hold;
        ctx->closing = 0;
        conn_ctx_node* n = find_node([&](conn_ctx_node* x) { return x->ctx == ctx; });
        // Status 0 means the handler finished while the mark was set and left the node behind.
        // With another status the handler still runs, and with the mark cleared it frees the
        // context itself.
        if (n && n->status == 0) done = unlink_node(ctx);
    }
    free_node(done);
    return 1;
}

// ip names the client to spare: only a stream of a different address is ended.
int ClosePrimeSession(uint32_t ip)
{
    conn_ctx* ctx = get_prime_conn_ctx(ip);
    if (!ctx) return 0;
    DMS_MSG("waiting for ses close\n");
    wait_for_session_close(ctx);
    DMS_MSG("wait is  over\n");
    return 1;
}

void update_conn_ctx_hls_segment_num(conn_ctx* ctx, uint32_t number)
{
    if (!ctx) return;
    ListLock hold;
    if (!phead_conn_ctx_list) return;
    ctx->hls_segment_num = number;
}

// Does nothing to an unlisted context, which conn_ctx_finish would free.
void del_conn_ctx(conn_ctx* ctx)
{
    if (!ctx) return;
    conn_ctx_node* n;
    {
        ListLock hold;
        n = unlink_node(ctx);
    }
    free_node(n);
}

// Removes at most one node per call, the first whose status is not 1.
void del_conn_ctx_from_list(void)
{
    conn_ctx_node* n = nullptr;
    {
        ListLock hold;
        conn_ctx_node* found = find_node([](conn_ctx_node* x) { return x->status != 1; });
        if (found) n = unlink_node(found->ctx);
    }
    free_node(n);
}

// Frees contexts whatever their status or closing mark and destroys the mutex, so no other thread
// may still be using either. A later ListLock makes a new mutex.
void del_all_conn_ctx_list(void)
{
    std::lock_guard<std::mutex> g(g_create);
    if (!conn_ctx_list_mutex) return;
    vthread_mutex_lock(conn_ctx_list_mutex);
    conn_ctx_node* n = phead_conn_ctx_list;
    phead_conn_ctx_list = nullptr;
    vthread_mutex_unlock(conn_ctx_list_mutex);
    while (n) {
        conn_ctx_node* next = n->next;
        free_node(n);
        n = next;
    }
    vthread_mutex_destroy(conn_ctx_list_mutex);
    conn_ctx_list_mutex = nullptr;
}

/* Ends the request handler's use of its context: a listed one gets node
 * status 0 and is freed unless a closer holds it; an unlisted one is freed. */
void conn_ctx_finish(conn_ctx* ctx)
{
    if (!ctx) return;
    conn_ctx_node* done = nullptr;
    bool listed = false;
    {
        ListLock hold;
        if (conn_ctx_node* n = find_node([&](conn_ctx_node* x) { return x->ctx == ctx; })) {
            listed = true;
            n->status = 0;
            // The status is set and the mark tested under one lock, so either this call or the
            // closer frees the context, not both.
            if (!ctx->closing) done = unlink_node(ctx);
        }
    }
    if (done)
        free_node(done);
    else if (!listed)
        conn_ctx_free(ctx);
}

int conn_ctx_with_hls(uint32_t ip, int (*fn)(conn_ctx*, uint8_t, void*), void* arg)
{
    ListLock hold;
    conn_ctx_node* n = find_node([&](conn_ctx_node* x) {
        return x->ctx->client_ip == ip && x->ctx->uri && x->status == 1;
    });
    // No match has status 1 by now, so this finds one with another status. fn runs with the lock
    // held, which keeps the context listed meanwhile.
    if (!n) n = find_node([&](conn_ctx_node* x) { return x->ctx->client_ip == ip && x->ctx->uri; });
    return n ? fn(n->ctx, n->status, arg) : -1;
}

// End codes wake the handler; other codes count segments. DLNA_EOS_SEGMENT_BASE + 4 sets the count
// to 5, while a lower code adds one to it.
void _dlnaGlobalEndOfStreamingCallback(void* appCtx, int32_t code)
{
    DMS_MSG("Got callback from AAL: appCtx %p, param %d", appCtx, code);
    auto* ctx = static_cast<conn_ctx*>(appCtx);
    if (!ctx) return;
    if (code == DLNA_EOS_END || code == DLNA_EOS_HANDED_OVER) {
        // Stored before the event is set, so a thread woken by it finds the final status.
        __atomic_store_n(&ctx->exit_status, code == DLNA_EOS_END ? 0u : 615u, __ATOMIC_RELEASE);
        vthread_SetEvent(ctx->ctx_eos_event);
        DMS_MSG("##### end of stream event set for channel Id  %d\n", ctx->id);
        fflush(stdout);
        return;
    }
    // A code that names the segment sent sets the count, so a hand-over made
    // meanwhile (a client fetching ahead) cannot make it run ahead.
    if (code >= DLNA_EOS_SEGMENT_BASE)
        update_conn_ctx_hls_segment_num(ctx, static_cast<uint32_t>(code - DLNA_EOS_SEGMENT_BASE) + 1);
    else
        update_conn_ctx_hls_segment_num(ctx, ctx->hls_segment_num + 1);
}

}  // extern "C"

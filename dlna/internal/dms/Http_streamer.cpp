/* The content port: one listener per served interface registered with the
 * UPnP stack's connection loop, one thread per accepted connection that
 * receives, parses and answers requests and keeps persistent connections. */
#include "Http_streamer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "dms_msg.h"
#include "vsocket.h"
#include "vthread.h"

// Accepts connections on the content port and serves each on a thread of its own.
// http_streamer_init registers a listener per interface; the connection handler accepts a socket,
// counts it and passes it to HttpContentTx_ProcessReceive, whose loop parses, answers and receives
// until the connection ends. Ownership of the socket moves along that path, and the thread closes
// it unless a running session has taken it over. This handle is stored atomically by the handler
// and read by the threads that open sessions.
DlnaHandle httpAalHandle = nullptr;

namespace {

// Changed by several threads, so only through atomic operations. Relaxed order is enough because
// it serves the log and guards no other data.
int32_t connCnt = 0;

// An accepted connection handed to its thread: the socket and the peer's
// address as the accept gave it.
struct Accepted {
    int socket = -1;
    sockaddr_in peer{};
    bool inet = false;
};

// The peer of the connection this thread serves (socket -1: none).
struct ConnectionPeer {
    int socket = -1;
    sockaddr_in addr{};
};
// One copy per thread, so no lock is needed; in exchange, the peer can be asked for just on the
// thread that serves the connection.
thread_local ConnectionPeer t_peer;

// The shutdown ends the connection in both directions even if another descriptor still refers to
// the socket, which close alone would not do.
void close_socket(int sock)
{
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

// Undoes the two counts taken in the connection handler. It must run once for each counted
// connection, whether its thread ran or could not be created.
void thread_ended()
{
    DecConnCnt();
    __atomic_sub_fetch(&gDmsContext.activeHttpThreads, 1, __ATOMIC_ACQ_REL);
}

// Walks to the first null entry, so it also works on a table filled only in part; a null table is
// accepted.
void withdraw_all(VUPnPConnection** table)
{
    for (VUPnPConnection** c = table; c && *c; ++c) VUPnP_RemoveConnection(*c, 1);
}

// Serves requests until the connection ends; true when the socket was handed
// over to a running session and must stay open.
bool serve_connection(HttpContext* ctx)
{
    const int sock = ctx->socket;
    for (;;) {
        // Parsing comes before receiving because the buffer may already hold the next request,
        // sent right behind the last one; waiting on the socket first could stall on it.
        int r = Http_ParseRequest(ctx, HttpContentTx_ProcessRequest);
        if (r == HTTP_E_INCOMPLETE) {
            int rr = Http_Receive(ctx);
            DMS_MSG("HttpContentTx_ProcessReceive(): To parse the request--->\n");
            if (rr == HTTP_E_PEER_CLOSED) {
                // What is buffered is an unfinished request: it is not run.
                DMS_MSG("HttpContentTx_ProcessReceive: socket=%d is closed\n", sock);
                return false;
            }
            if (rr != 0) {
                DMS_MSG("HttpContentTx_ProcessReceive(): Failed from Http_Receive()\n");
                return false;
            }
            continue;
        }
        // After a malformed request it is unclear where the next one would begin, so the
        // connection ends after the 400.
        if (r == HTTP_E_MALFORMED) {
            HttpSendErrorResponse(ctx, 400);
            DMS_MSG("HttpContentTx_ProcessReceive(): Http_ParseRequest() failed for socket=%d\n", sock);
            return false;
        }
        // The socket now belongs to the running session; true keeps the caller from closing it
        // under that session.
        if (r == HTTP_HLS_HANDED_OVER) {
            DMS_MSG("HttpContentTx_ProcessReceive():session is already running part of the previous "
                    "incarnation of HLS session, dont close the socket: %d\n", sock);
            return true;
        }
        if (r != 0) {
            DMS_MSG("HttpContentTx_ProcessReceive():error , always close the socket=%d\n", sock);
            return false;
        }
        DMS_MSG("HttpContentTx_ProcessReceive(): Http_ParseRequest() processed data\n");
        // A finished answer keeps the connection only if the client asked for that and the server
        // is not shutting down.
        if (!Http_IsPersistent(ctx) || dms_shutting_down()) {
            DMS_MSG("HttpContentTx_ProcessReceive:success,persistent then close socket=%d\n", sock);
            return false;
        }
        // A request already buffered is taken at once. Otherwise the client has 300 ms to send
        // more before the connection is closed, so an idle one does not tie up its thread for
        // long.
        if (!Http_HasPendingData(ctx) && !socket_buffered_data(sock)) {
            DMS_MSG("HttpContentTx_ProcessReceive(): No more data needs to be processed socket=%d, "
                    "closing it\n", sock);
            return false;
        }
        DMS_MSG("HttpContentTx_ProcessReceive(): more data needs to be processed socket=%d\n", sock);
    }
}

}  // namespace

extern "C" {

void IncConnCnt(void)
{
    int32_t n = __atomic_add_fetch(&connCnt, 1, __ATOMIC_RELAXED);
    DMS_MSG("= Conn:%d = \n", n);
}

void DecConnCnt(void)
{
    int32_t n = __atomic_sub_fetch(&connCnt, 1, __ATOMIC_RELAXED);
    DMS_MSG("= Conn:%d =\n", n);
}

// Creates one listener per interface, or none at all: a failure takes back those already
// registered and returns 2003 with the table pointer null. On success the caller owns the table
// and gives it back through http_streamer_close.
int http_streamer_init(DmsContext* ctx, VUPnPConnection*** listeners)
{
    dmsCtx = ctx;
    if (!listeners) return 2003;
    const uint16_t port = static_cast<uint16_t>(gDmsContext.contentPort & 0xFFFF);
    DlnaHandle aal = gDmsContext.aalHandle;
    int n = VUPnP_GetTotalInterfaces();
    if (n < 0) n = 0;
    // One zeroed entry more than there are interfaces: three interfaces give four entries, the
    // last staying null to mark the end. With no interface the table is still valid, just empty.
    auto** table = static_cast<VUPnPConnection**>(calloc(static_cast<size_t>(n) + 1, sizeof(VUPnPConnection*)));
    *listeners = table;
    if (!table) return 2003;
    DMS_MSG("http_streamer_init(): To create %d listeners...\n", n);
    for (int i = 0; i < n; i++) {
        const char* addr = VUPnP_GetIPAddress(i);
        DMS_MSG("http_streamer_init(%d): %s:%d\n", i, addr ? addr : "", port);
        int sock = addr ? VSocket_CreateTcpListener(addr, port) : -1;
        VUPnPConnection* c = nullptr;
        // An interface without an address skips this through the -1 socket and is treated as a
        // failure below.
        if (sock >= 0) c = VUPnP_AddConnection(sock, 0, HttpContentTx_NewConnectionHandler, aal, i);
        if (!c) {
            DMS_MSG("http_streamer_init():  Create listner failed!\n");
            // The connection was not registered, so the raw socket is still ours to close; the
            // earlier ones are removed through the table.
            if (sock >= 0) close(sock);
            withdraw_all(table);  // leave no half set behind
            free(table);
            *listeners = nullptr;
            return 2003;
        }
        table[i] = c;
    }
    return 0;
}

// Withdraws the listeners before their table is freed, since the walk reads it. Connections
// already accepted are not touched here.
int http_streamer_close(VUPnPConnection** listeners)
{
    DMS_MSG("http_streamer_close(): To close %d listeners...\n", VUPnP_GetTotalInterfaces());
    withdraw_all(listeners);
    free(listeners);
    return 0;
}

// Called for a listener with a client waiting. It returns 1 on each path, failed accepts included,
// so one bad connection is not reported differently from a good one.
int HttpContentTx_NewConnectionHandler(VUPnPConnection* connection, void* userData)
{
    if (!connection) return 1;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    // Non-blocking: every sender on it waits for room itself (a stalled client
    // holds no thread forever), and a range sent at once needs no switch.
    int sock = accept4(connection->socket, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    DMS_MSG("HttpContentTx_NewConnectionHandler(): Request on socket %d, accepted on %d\n",
            connection->socket, sock);
    // Stored before a thread is started, so the new thread finds the handle in place when it opens
    // a session.
    __atomic_store_n(&httpAalHandle, userData, __ATOMIC_RELEASE);
    if (sock < 0) return 1;
    // During shutdown no new work is taken on: the null pointer leads to the same path as a failed
    // allocation, and the client is disconnected.
    auto* accepted = dms_shutting_down() ? nullptr : new (std::nothrow) Accepted;
    if (!accepted) {
        close_socket(sock);
        return 1;
    }
    accepted->socket = sock;
    // The address is copied only when it is IPv4 and complete; otherwise the connection is served
    // with no peer on record.
    accepted->inet = peer.ss_family == AF_INET && peerLen >= sizeof(sockaddr_in);
    if (accepted->inet) memcpy(&accepted->peer, &peer, sizeof accepted->peer);
    // Both counts go up before the thread exists. A quick thread could otherwise finish and count
    // down first, and shutdown could miss one that is just starting.
    IncConnCnt();
    __atomic_add_fetch(&gDmsContext.activeHttpThreads, 1, __ATOMIC_ACQ_REL);
    if (vthread_create(HttpContentTx_ProcessReceive, accepted)) {
        DMS_MSG("HttpContentTx_NewConnectionHandler(): HttpContentTx_ProcessReceive() is started to "
                "handle this request\n");
    } else {
        DMS_MSG("HttpContentTx_NewConnectionHandler(): Failed to create a thread to start "
                "HttpContentTx_ProcessReceive()\n");
        // With no thread to take them, the record and the socket are still ours, and the counts
        // are given back.
        delete accepted;
        close_socket(sock);
        thread_ended();
    }
    return 1;
}

// Body of a connection's thread. It takes over the Accepted record and frees it at once, serves
// the socket until the end, and gives back context, peer and counts before returning.
void* HttpContentTx_ProcessReceive(void* arg)
{
    auto* accepted = static_cast<Accepted*>(arg);
    const int sock = accepted->socket;
    if (accepted->inet) t_peer = {sock, accepted->peer};
    delete accepted;
    auto* ctx = static_cast<HttpContext*>(calloc(1, sizeof(HttpContext)));
    if (!ctx) printf("\nHttpContentTx_ProcessReceive(): malloc failed..");
    // If the context was not allocated, the creation call is skipped, and free accepts the null
    // pointer.
    if (!ctx || Http_CreateContext(ctx) != 0) {
        free(ctx);
        close_socket(sock);
        thread_ended();
        return nullptr;
    }
    ctx->socket = sock;
    // No Nagle wait on a response's last partial frame (the client may delay its
    // acknowledgement).
    http_push(sock);
    // The context gets the address of the shutdown flag rather than its value, so a change made
    // while this thread is working can be seen through it.
    Http_SetCancelFlag(ctx, &gDmsContext.shuttingDown);
    DMS_MSG("HttpContentTx_ProcessReceive(): To process the request on socket(%d)...\n", sock);
    if (!serve_connection(ctx)) close_socket(sock);
    fflush(stdout);
    Http_DestroyContext(ctx);
    free(ctx);
    DMS_MSG("HttpContentTx_ProcessReceive():end\n");
    t_peer = {};
    // Counts down last, after the context is gone, so a zero count means the threads have finished
    // with their resources.
    thread_ended();
    return nullptr;
}

// Handed to Http_ParseRequest as its callback. It checks the version and Host first, then sends
// GET and HEAD down the same path with 1 or 0 for whether a body follows.
int HttpContentTx_ProcessRequest(HttpContext* ctx)
{
    DMS_MSG("HttpContentTx_ProcessRequest()-->Http_GetRequestMethod()\n");
    const char* method = Http_GetRequestMethod(ctx);
    if (!method) {
        DMS_MSG("HttpContentTx_ProcessRequest(error): UPNP_E_INCOMPLETE\n");
        return HTTP_E_INCOMPLETE;
    }
    if (!HttpCheckHostVersion(ctx)) {
        DMS_MSG("HttpContentTx_ProcessRequest(error): HTTP_BAD_REQUEST\n");
        return HttpSendErrorResponse(ctx, 400);
    }
    int result;
    if (strcasecmp(method, "GET") == 0) {
        DMS_MSG("HttpContentTx_ProcessRequest(GET)-->HttpTxProcessHeadOrGet()\n");
        result = HttpTxProcessHeadOrGet(ctx, 1);
    } else if (strcasecmp(method, "HEAD") == 0) {
        DMS_MSG("HttpContentTx_ProcessRequest(HEAD)-->HttpTxProcessHeadOrGet()\n");
        result = HttpTxProcessHeadOrGet(ctx, 0);
    } else {
        DMS_MSG("HttpContentTx_ProcessRequest(): Invalid method(%s)!\n", method);
        // No answer is sent here; this is the code for which serve_connection sends a 400 and ends
        // the connection.
        result = HTTP_E_MALFORMED;
    }
    DMS_MSG("HttpContentTx_ProcessRequest(): end\n");
    return result;
}

// Returns 1 when the request may go on. Version 0 needs no Host, version 1 needs one that is not
// empty, as HTTP/1.1 demands, and other versions are refused.
int HttpCheckHostVersion(HttpContext* ctx)
{
    int version = Http_GetVersion(ctx);
    if (version == 0) return 1;
    if (version != 1) return 0;
    const char* host = Http_GetHeaderValue(ctx, "Host");
    return host && host[0] ? 1 : 0;
}

// While on, partial frames are held back so that small writes are joined; turning it off also
// pushes out what has gathered. Calls should come in pairs, or the tail of an answer may be
// delayed.
void http_cork(int socket, int on)
{
    setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    if (!on) http_push(socket);
}

void http_push(int socket)
{
    // Setting no-delay sends what is queued; it stays on (see HttpContentTx_ProcessReceive).
    int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Gives the address noted for the connection this thread serves. Asking from another thread, for
// another socket or for a peer that was not IPv4 returns -1 and leaves addr as it was.
int http_connection_peer(int socket, sockaddr_in* addr)
{
    if (socket < 0 || t_peer.socket != socket) return -1;
    *addr = t_peer.addr;
    return 0;
}

// Waits up to 300 ms for input, returning early when some arrives. A client that has closed also
// makes the socket readable, so 1 does not promise data: the following receive tells the two
// apart. Timeouts and poll errors give 0.
int socket_buffered_data(int socket)
{
    pollfd pfd{socket, POLLIN, 0};
    int n = poll(&pfd, 1, 300);
    return n > 0 && (pfd.revents & POLLIN) ? 1 : 0;
}

}  // extern "C"

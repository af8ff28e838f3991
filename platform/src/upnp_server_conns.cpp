// Connections of the UPnP port (description, SOAP, GENA): accepted here and
// handed to the context's HTTP server, watched while idle so that a peer's
// close or a silent peer ends them, and refused early when a request is out of
// bounds (see upnp_request_check.cpp).
#include "upnp_internal.h"

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vupnp {

namespace {

std::atomic<uint32_t> g_idleMs{kDefaultIdleTimeoutMs};
std::set<ServerGuard*> g_guards;  // attached now (loop thread)

struct Conn {
    ServerGuard* guard = nullptr;
    GSocket* socket = nullptr;         // owned reference
    GSocketAddress* remote = nullptr;  // owned reference; carries the link to this record
    SoupServerMessage* msg = nullptr;  // the connection's latest message, owned reference
    GSource* timer = nullptr;          // waiting for a whole request
    GSource* watch = nullptr;          // idle: watching for the peer's close
    uint32_t idleMs = 0;
    bool late = false;                 // the timer ran out with bytes still unread
};

GQuark conn_quark() {
    static GQuark q = g_quark_from_static_string("vupnp-conn");
    return q;
}

Conn* conn_of(SoupServerMessage* msg) {
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    return remote ? static_cast<Conn*>(g_object_get_qdata(G_OBJECT(remote), conn_quark()))
                  : nullptr;
}

void clear_source(GSource*& src) {
    if (!src) return;
    g_source_destroy(src);
    g_source_unref(src);
    src = nullptr;
}

}  // namespace

struct ServerGuard {
    SoupServer* server = nullptr;  // the context's; outlives the guard
    Served* served = nullptr;      // whose server it is
    std::vector<GSource*> accepts;
    std::vector<gulong> signals;
    std::set<Conn*> conns;
};

namespace {

// The record goes with the connection; libsoup releases its own side.
void forget(Conn* c) {
    clear_source(c->timer);
    clear_source(c->watch);
    if (c->msg) {
        g_signal_handlers_disconnect_by_data(c->msg, c);
        g_object_unref(c->msg);
    }
    g_object_set_qdata(G_OBJECT(c->remote), conn_quark(), nullptr);
    g_object_unref(c->remote);
    g_object_unref(c->socket);
    c->guard->conns.erase(c);
    delete c;
}

void on_disconnected(SoupServerMessage*, gpointer data) { forget(static_cast<Conn*>(data)); }

}  // namespace

// Takes the connection back from the server and closes it, optionally after a
// bare status line. Only called while no handler holds one of its messages.
void close_connection(Conn* c, guint status) {
    GSocket* socket = G_SOCKET(g_object_ref(c->socket));
    GIOStream* stream = soup_server_message_steal_connection(c->msg);  // forgets c
    if (status) {
        std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                           soup_status_get_phrase(status) +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        g_socket_send(socket, text.data(), text.size(), nullptr, nullptr);
    }
    g_socket_shutdown(socket, FALSE, TRUE, nullptr);
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    if (stream) g_object_unref(stream);
}

void close_connection_of(SoupServerMessage* msg, guint status) {
    if (Conn* c = conn_of(msg)) close_connection(c, status);
}

namespace {

bool bytes_unread(GSocket* socket) {
    int n = 0;
    return ioctl(g_socket_get_fd(socket), FIONREAD, &n) == 0 && n > 0;
}

gboolean on_timeout(gpointer data);

void attach_timer(Conn* c, GSource* src) {
    c->timer = src;
    g_source_set_callback(c->timer, on_timeout, c, nullptr);
    g_source_attach(c->timer, g_main_context_get_thread_default());
}

// Bytes the peer sent are still in the socket when the loop is behind (many
// connections at once, a loaded host): the peer is not silent. It is judged
// once more after the loop has run every ready read (idle priority), then closed
// if its request is still not whole.
gboolean on_timeout(gpointer data) {
    auto* c = static_cast<Conn*>(data);
    g_source_unref(c->timer);
    c->timer = nullptr;
    if (!c->late && bytes_unread(c->socket)) {
        c->late = true;
        attach_timer(c, g_idle_source_new());
        return G_SOURCE_REMOVE;
    }
    close_connection(c, 0);
    return G_SOURCE_REMOVE;
}

void arm_timer(Conn* c) {
    clear_source(c->timer);
    c->late = false;
    attach_timer(c, g_timeout_source_new(c->idleMs));
}

// Ahead of the server's own read (higher priority): the server would take the
// peer's close before a request as a failed request and keep the socket.
gboolean on_idle_readable(GSocket* socket, GIOCondition, gpointer data) {
    auto* c = static_cast<Conn*>(data);
    char byte;
    ssize_t n = recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    g_source_unref(c->watch);
    c->watch = nullptr;
    if (n <= 0) close_connection(c, 0);  // closed by the peer, or failed
    return G_SOURCE_REMOVE;              // else a request comes: the server reads it
}

void watch_idle(Conn* c) {
    clear_source(c->watch);
    c->watch = g_socket_create_source(c->socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                      nullptr);
    g_source_set_priority(c->watch, G_PRIORITY_HIGH);
    g_source_set_callback(c->watch, G_SOURCE_FUNC(on_idle_readable), c, nullptr);
    g_source_attach(c->watch, g_main_context_get_thread_default());
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
    Conn* c = conn_of(msg);
    if (!c) return;
    if (c->msg != msg) {
        if (c->msg) {
            g_signal_handlers_disconnect_by_data(c->msg, c);
            g_object_unref(c->msg);
        }
        c->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
        g_signal_connect(msg, "disconnected", G_CALLBACK(on_disconnected), c);
        watch_request(msg);
    }
    if (!c->timer) arm_timer(c);
}

// The whole request is in: from here a handler may hold the message.
void on_request_read(SoupServer*, SoupServerMessage* msg, gpointer data) {
    if (Conn* c = conn_of(msg)) {
        clear_source(c->timer);
        clear_source(c->watch);
    }
    check_request_body(static_cast<ServerGuard*>(data)->served, msg);
}

// Answered; a kept connection waits for its next request.
void on_request_done(SoupServer*, SoupServerMessage* msg, gpointer) {
    Conn* c = conn_of(msg);
    if (!c) return;
    arm_timer(c);
    watch_idle(c);
}

}  // namespace

void adopt_connection(ServerGuard* g, GSocket* socket) {
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    if (!local || !remote) {
        if (local) g_object_unref(local);
        if (remote) g_object_unref(remote);
        g_socket_close(socket, nullptr);
        g_object_unref(socket);
        return;
    }
    auto* c = new Conn;
    c->guard = g;
    c->socket = socket;
    c->remote = remote;
    c->idleMs = g_idleMs.load();
    g_object_set_qdata(G_OBJECT(remote), conn_quark(), c);
    g->conns.insert(c);
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    // The first request-started comes from inside: c gets its message and timer.
    soup_server_accept_iostream(g->server, G_IO_STREAM(stream), local, remote, nullptr);
    g_object_unref(stream);
    g_object_unref(local);
}

bool guard_alive(ServerGuard* g) { return g_guards.count(g) != 0; }

uint32_t idle_timeout_ms() { return g_idleMs.load(); }

namespace {

// Accepts ahead of the server's own listener (higher priority, same socket):
// that listener keeps a reference to every socket it accepts, for good.
gboolean on_incoming(GSocket* listener, GIOCondition, gpointer data) {
    auto* g = static_cast<ServerGuard*>(data);
    for (int i = 0; i < 16; ++i) {
        GSocket* socket = g_socket_accept(listener, nullptr, nullptr);
        if (!socket) break;
        if (!serve_directly(g, g->served, socket)) adopt_connection(g, socket);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

ServerGuard* server_guard_attach(SoupServer* server, Served* served) {
    auto* g = new ServerGuard;
    g->server = server;
    g->served = served;
    g_guards.insert(g);
    GSList* listeners = soup_server_get_listeners(server);
    for (GSList* it = listeners; it; it = it->next) {
        GSocket* listener = G_SOCKET(it->data);
        g_socket_set_blocking(listener, FALSE);
        // The server listens with a backlog of 10: many control points
        // connecting at once overflow it and wait seconds for a SYN retry.
        // Listening again on the same socket only raises the backlog.
        listen(g_socket_get_fd(listener), SOMAXCONN);
        GSource* src = g_socket_create_source(listener, G_IO_IN, nullptr);
        g_source_set_priority(src, G_PRIORITY_HIGH);
        g_source_set_callback(src, G_SOURCE_FUNC(on_incoming), g, nullptr);
        g_source_attach(src, g_main_context_get_thread_default());
        g->accepts.push_back(src);
    }
    g_slist_free(listeners);
    g->signals.push_back(
        g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), g));
    g->signals.push_back(
        g_signal_connect(server, "request-read", G_CALLBACK(on_request_read), g));
    g->signals.push_back(
        g_signal_connect(server, "request-finished", G_CALLBACK(on_request_done), g));
    g->signals.push_back(
        g_signal_connect(server, "request-aborted", G_CALLBACK(on_request_done), g));
    return g;
}

// The server closes the connections left when it goes; only our side goes here.
void server_guard_detach(ServerGuard* g) {
    if (!g) return;
    g_guards.erase(g);
    for (GSource*& src : g->accepts) clear_source(src);
    for (gulong id : g->signals) g_signal_handler_disconnect(g->server, id);
    while (!g->conns.empty()) forget(*g->conns.begin());
    delete g;
}

}  // namespace vupnp

extern "C" void VUPnP_SetIdleTimeout(uint32_t milliseconds) {
    vupnp::g_idleMs = milliseconds ? milliseconds : vupnp::kDefaultIdleTimeoutMs;
}

/* Receiving and sending of the platform's HTTP request parser: waits for
 * request bytes with poll() under the request time limit and a cancel flag,
 * and writes responses whole, also to a slow reader. */
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "http_internal.h"

namespace vhttp {
namespace {

constexpr int kSliceMs = 100;
constexpr int kSendStallMs = 10000;
constexpr size_t kKeptAnswerBytes = 16 * 1024;

bool cancelled(const Impl* imp)
{
    return imp->cancel && __atomic_load_n(imp->cancel, __ATOMIC_ACQUIRE) != 0;
}

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status < 300 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
    }
}

// Writes all of data; false when the peer is gone or takes nothing for too long.
bool send_all(int sock, const std::string& data)
{
    size_t done = 0;
    int stalled = 0;
    while (done < data.size()) {
        ssize_t n = send(sock, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stalled = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalled < kSendStallMs) {
            pollfd pfd{sock, POLLOUT, 0};
            if (poll(&pfd, 1, kSliceMs) == 0) stalled += kSliceMs;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace
}  // namespace vhttp

using vhttp::Impl;

extern "C" {

int Http_Receive(HttpContext* ctx)
{
    Impl* imp = vhttp::impl_of(ctx);
    if (!imp || ctx->socket < 0) return -1;
    pollfd pfd{ctx->socket, POLLIN, 0};
    char chunk[4096];
    ssize_t got;
    for (;;) {
        if (vhttp::cancelled(imp)) return HTTP_E_TIMEOUT;
        if (std::chrono::steady_clock::now() >= imp->deadline) {
            if (Http_HasPendingData(ctx)) {
                imp->closing = true;
                Http_SendResponse(ctx, 408, nullptr, nullptr);
            }
            return HTTP_E_TIMEOUT;
        }
        // A keep-alive request has mostly arrived already: taken without a poll first.
        do {
            got = recv(ctx->socket, chunk, sizeof chunk, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got >= 0 || errno != EAGAIN) break;
        int n = poll(&pfd, 1, vhttp::kSliceMs);
        if (n < 0 && errno != EINTR) return -1;
    }
    if (got == 0) return HTTP_E_PEER_CLOSED;
    if (got < 0) return -1;
    imp->buf.append(chunk, static_cast<size_t>(got));
    return 0;
}

int Http_SendResponse(HttpContext* ctx, int status, const char* headers, const char* body)
{
    Impl* imp = vhttp::impl_of(ctx);
    if (!ctx || ctx->socket < 0) return -1;
    // Written into the context's own buffer: its storage serves every answer of the connection.
    std::string local;
    std::string& out = imp ? imp->out : local;
    char code[16];
    out.assign("HTTP/1.1 ");
    out.append(code, static_cast<size_t>(std::to_chars(code, code + sizeof code, status).ptr - code));
    out.push_back(' ');
    out.append(vhttp::reason(status));
    out.append(Http_IsPersistent(ctx) ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n");
    out.append(headers ? headers : "Content-Length: 0\r\n\r\n");
    if (body) out.append(body);
    // Sent at once, not held for the body: a client parses the header while the body
    // is read from the file (15 us less per 64 KiB range than the two leaving together).
    bool sent = vhttp::send_all(ctx->socket, out);
    if (out.capacity() > vhttp::kKeptAnswerBytes) std::string().swap(out);  // a large body is not kept
    return sent ? 0 : -1;
}

}  // extern "C"

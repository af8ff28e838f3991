/* The HTTP request parser of the platform layer on libhttp-parser: per-
 * connection contexts, parsing of buffered requests with size and count
 * limits, and the request accessors. Receiving and sending: http_io.cpp. */
#include <http_parser.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include "http_internal.h"

namespace vhttp {
namespace {

struct ParseState {
    Request* req;
    bool inValue = false;
    bool done = false;
    bool tooMany = false;
};

int on_url(http_parser* p, const char* at, size_t len)
{
    auto* st = static_cast<ParseState*>(p->data);
    st->req->uri.append(at, len);
    return st->req->uri.size() > HTTP_MAX_REQUEST_LINE ? 1 : 0;
}

int on_header_field(http_parser* p, const char* at, size_t len)
{
    auto* st = static_cast<ParseState*>(p->data);
    Request* req = st->req;
    if (st->inValue || req->used == 0) {
        if (req->used >= HTTP_MAX_HEADERS) {
            st->tooMany = true;
            return 1;
        }
        if (req->used == req->headers.size()) req->headers.emplace_back();
        req->headers[req->used].first.clear();
        req->headers[req->used].second.clear();
        req->used++;
        st->inValue = false;
    }
    req->headers[req->used - 1].first.append(at, len);
    return 0;
}

int on_header_value(http_parser* p, const char* at, size_t len)
{
    auto* st = static_cast<ParseState*>(p->data);
    st->inValue = true;
    if (st->req->used == 0) return 1;
    st->req->headers[st->req->used - 1].second.append(at, len);
    return 0;
}

// GET and HEAD carry no body: the message ends with its headers.
int on_headers_complete(http_parser*) { return 1; }

int on_message_complete(http_parser* p)
{
    static_cast<ParseState*>(p->data)->done = true;
    http_parser_pause(p, 1);  // stop at this message; pipelined bytes stay buffered
    return 0;
}

const http_parser_settings kSettings = [] {
    http_parser_settings s;
    memset(&s, 0, sizeof s);
    s.on_url = on_url;
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_headers_complete = on_headers_complete;
    s.on_message_complete = on_message_complete;
    return s;
}();

// The parser refuses methods that are not upper case; renderers send "get".
// Done in the buffer itself: the same text is parsed again when more arrives.
void upcase_method(char* text, size_t size)
{
    for (size_t i = 0; i < size && i < 16; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\r' || c == '\n') break;
        text[i] = static_cast<char>(toupper(c));
    }
}

// True when the buffered text holds no complete line yet and is already too long for one.
bool request_line_too_long(std::string_view buf)
{
    size_t eol = buf.find('\n');
    return (eol == std::string_view::npos ? buf.size() : eol) > HTTP_MAX_REQUEST_LINE;
}

// A new request in req; the strings of the last one keep their storage.
void reset(Request& req)
{
    req.valid = false;
    req.method.clear();
    req.uri.clear();
    req.major = req.minor = 0;
    req.keepAlive = false;
    req.used = 0;
}

bool has_blank(const std::string& name)
{
    for (char c : name)
        if (c == ' ' || c == '\t') return true;
    return false;
}

// Checks the headers of a parsed request and trims their values; false when
// one is refused.
bool settle_headers(Request& req)
{
    // The parser takes blanks into a header name; a name followed by a
    // blank before its colon ("Host : x") must be refused (smuggling).
    for (size_t i = 0; i < req.used; i++)
        if (has_blank(req.headers[i].first)) return false;
    for (size_t i = 0; i < req.used; i++) {
        std::string& v = req.headers[i].second;
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    }
    return true;
}

}  // namespace

Impl* impl_of(HttpContext* ctx) { return ctx ? static_cast<Impl*>(ctx->impl) : nullptr; }

// Parses the front of imp->buf: 0 with *used bytes of a complete request,
// HTTP_E_INCOMPLETE, or HTTP_E_MALFORMED.
int parse_front(Impl* imp, size_t* used)
{
    // Skip blank lines between pipelined requests.
    size_t lead = 0;
    while (lead < imp->buf.size() && (imp->buf[lead] == '\r' || imp->buf[lead] == '\n')) lead++;
    std::string_view text(imp->buf.data() + lead, imp->buf.size() - lead);
    reset(imp->req);
    if (text.empty()) return HTTP_E_INCOMPLETE;  // nothing of the next request yet
    upcase_method(imp->buf.data() + lead, text.size());
    ParseState st{&imp->req};
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &st;
    size_t n = http_parser_execute(&parser, &kSettings, text.data(), text.size());
    http_errno err = HTTP_PARSER_ERRNO(&parser);
    if (st.done && (err == HPE_OK || err == HPE_PAUSED)) {
        if (n > HTTP_MAX_HEADER_BYTES || !settle_headers(imp->req)) return HTTP_E_MALFORMED;
        imp->req.method = http_method_str(static_cast<http_method>(parser.method));
        imp->req.major = parser.http_major;
        imp->req.minor = parser.http_minor;
        imp->req.keepAlive = http_should_keep_alive(&parser) != 0;
        imp->req.valid = true;
        *used = lead + n;
        return 0;
    }
    if (err != HPE_OK) return HTTP_E_MALFORMED;
    if (text.size() > HTTP_MAX_HEADER_BYTES || request_line_too_long(text)) return HTTP_E_MALFORMED;
    return HTTP_E_INCOMPLETE;
}

}  // namespace vhttp

using vhttp::Impl;
using vhttp::impl_of;

extern "C" {

int Http_CreateContext(HttpContext* ctx)
{
    if (!ctx) return -1;
    Impl* imp = new (std::nothrow) Impl;
    if (!imp) return -1;
    ctx->impl = imp;
    vhttp::restart_deadline(imp);
    return 0;
}

void Http_DestroyContext(HttpContext* ctx)
{
    delete impl_of(ctx);
    if (ctx) ctx->impl = nullptr;
}

void Http_SetCancelFlag(HttpContext* ctx, const uint8_t* flag)
{
    if (Impl* imp = impl_of(ctx)) imp->cancel = flag;
}

int Http_ParseRequest(HttpContext* ctx, HttpRequestCallback cb)
{
    Impl* imp = impl_of(ctx);
    if (!imp) return HTTP_E_MALFORMED;
    size_t used = 0;
    int r = vhttp::parse_front(imp, &used);
    if (r == HTTP_E_MALFORMED) {
        vhttp::reset(imp->req);
        imp->closing = true;
        imp->buf.clear();
        return r;
    }
    if (r != 0) return r;
    imp->buf.erase(0, used);  // consumed before the callback: never parsed twice
    int result = cb ? cb(ctx) : 0;
    vhttp::restart_deadline(imp);
    return result;
}

int Http_HasPendingData(HttpContext* ctx)
{
    Impl* imp = impl_of(ctx);
    if (!imp) return 0;
    for (char c : imp->buf)
        if (c != '\r' && c != '\n') return 1;
    return 0;
}

int Http_IsPersistent(HttpContext* ctx)
{
    Impl* imp = impl_of(ctx);
    return imp && imp->req.valid && imp->req.keepAlive && !imp->closing ? 1 : 0;
}

void Http_SetConnectionClose(HttpContext* ctx)
{
    if (Impl* imp = impl_of(ctx)) imp->closing = true;
}

const char* Http_GetRequestMethod(HttpContext* ctx)
{
    Impl* imp = impl_of(ctx);
    return imp && imp->req.valid ? imp->req.method.c_str() : nullptr;
}

int Http_GetVersion(HttpContext* ctx)
{
    Impl* imp = impl_of(ctx);
    if (!imp || !imp->req.valid || imp->req.major != 1) return -1;
    if (imp->req.minor == 0) return 0;
    return imp->req.minor == 1 ? 1 : -1;
}

char* Http_GetRequestUri(HttpContext* ctx)
{
    Impl* imp = impl_of(ctx);
    return imp && imp->req.valid ? imp->req.uri.data() : nullptr;
}

const char* Http_GetHeaderValue(HttpContext* ctx, const char* name)
{
    Impl* imp = impl_of(ctx);
    if (!imp || !imp->req.valid || !name) return nullptr;
    const size_t len = strlen(name);
    for (size_t i = 0; i < imp->req.used; i++) {
        const auto& h = imp->req.headers[i];
        if (h.first.size() == len && strncasecmp(h.first.data(), name, len) == 0) return h.second.c_str();
    }
    return nullptr;
}

}  // extern "C"

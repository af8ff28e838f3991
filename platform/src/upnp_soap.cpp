// SOAP actions answered by the stack itself: a POST to a service's control URL
// naming an action with a handler is taken from the HTTP server before GUPnP,
// parsed and run on a worker, which also writes the whole envelope; the
// out-values go in as the handlers escaped them, never unescaped and redone.
#include "upnp_internal.h"

#include <libsoup/soup.h>

#include <cctype>
#include <cstring>

namespace vupnp {

namespace {

constexpr char kEnvelopeStart[] =
    "<?xml version=\"1.0\"?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
constexpr char kEnvelopeEnd[] = "</s:Body></s:Envelope>";

bool same_path(const char* path, const char* url) {
    if (!path || !url) return false;
    if (*path == '/') ++path;
    if (*url == '/') ++url;
    return std::strcmp(path, url) == 0;
}

VUPnPService* service_at(const Served& s, const char* path) {
    for (const auto& b : s.bindings)
        if (same_path(path, b->service->info->controlURL)) return b->service;
    return nullptr;
}

// An entity reference at text[0] ("&amp;", "&#13;", "&#x3C;"...): its length, else 0.
size_t entity_length(std::string_view t) {
    if (t.size() < 4) return 0;
    switch (t[1]) {
    case 'a': return t.starts_with("&amp;") ? 5 : t.starts_with("&apos;") ? 6 : 0;
    case 'l': return t.starts_with("&lt;") ? 4 : 0;
    case 'g': return t.starts_with("&gt;") ? 4 : 0;
    case 'q': return t.starts_with("&quot;") ? 6 : 0;
    case '#': break;
    default: return 0;
    }
    bool hex = t[2] == 'x';
    size_t i = hex ? 3 : 2, start = i;
    while (i < t.size() && i < start + 8 &&
           (hex ? std::isxdigit(static_cast<unsigned char>(t[i]))
                : std::isdigit(static_cast<unsigned char>(t[i]))))
        ++i;
    return i > start && i < t.size() && t[i] == ';' ? i + 1 : 0;
}

// True when the text can stand in element content as it is: no markup and
// every "&" the start of an entity reference.
bool escaped_for_body(std::string_view text) {
    if (text.find('<') != std::string_view::npos) return false;
    for (size_t amp = text.find('&'); amp != std::string_view::npos;) {
        size_t n = entity_length(text.substr(amp));
        if (!n) return false;
        amp = text.find('&', amp + n);
    }
    return true;
}

void append_value(std::string& out, const std::string& value) {
    if (escaped_for_body(value)) out += value;
    else out += xml_escape(xml_unescape(value));  // a handler's raw text: made safe
}

void on_gone(SoupServerMessage*, gpointer data) { static_cast<VUPnPAction*>(data)->gone = true; }

void free_string(gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

bool take_soap_action(Served* served, SoupServerMessage* msg, const std::string& action) {
    VUPnPService* svc =
        served ? service_at(*served, g_uri_get_path(soup_server_message_get_uri(msg))) : nullptr;
    const ActionInfo* info = svc ? find_action(*svc, action.c_str()) : nullptr;
    // GUPnP answers the rest: unknown actions, state queries, a stop under way.
    if (!info || !info->handler) return false;
    Stack& st = stack();
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        if (st.stopping) return false;
    }
    VUPnPAction* a = new_action(info, svc, served->addr);
    a->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
    a->body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    a->peerIp4 = peer_ip4(msg);
    g_signal_connect(msg, "disconnected", G_CALLBACK(on_gone), a);
    // A status set at request-read keeps the server from calling GUPnP's handler.
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_pause(msg);
    if (!submit_action(a)) {
        if (a->body) g_bytes_unref(a->body);
        a->body = nullptr;
        a->result = 501;
        write_soap_response(a);
        send_soap_response(a);
    }
    return true;
}

void write_soap_response(VUPnPAction* a) {
    std::string& out = a->response;
    if (a->result != 0) {
        int code = a->result > 0 ? a->result : 501;
        out = soap_fault(code, action_error_text(code));
        return;
    }
    const char* name = a->info->name;
    size_t size = sizeof kEnvelopeStart + sizeof kEnvelopeEnd + 2 * std::strlen(name) + 128 +
                  std::strlen(a->service->info->serviceType);
    for (size_t i = 0; i < a->argCount; ++i) size += a->values[i].size() + 64;
    out.reserve(size);
    out.append(kEnvelopeStart).append("<u:").append(name).append("Response xmlns:u=\"");
    out.append(a->service->info->serviceType).append("\">");
    for (size_t i = 0; i < a->argCount; ++i) {
        const ArgumentInfo* arg = a->info->arguments[i];
        if (arg->direction != VUPNP_ARG_OUT) continue;
        out.append("<").append(arg->name).append(">");
        if (a->present[i]) append_value(out, a->values[i]);
        out.append("</").append(arg->name).append(">");
    }
    out.append("</u:").append(name).append("Response>").append(kEnvelopeEnd);
}

void send_soap_response(VUPnPAction* a) {
    SoupServerMessage* msg = a->msg;
    g_signal_handlers_disconnect_by_data(msg, a);
    if (!a->gone) {
        soup_server_message_set_status(
            msg, a->result == 0 ? SOUP_STATUS_OK : SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
        soup_message_headers_replace(headers, "Content-Type", "text/xml; charset=\"utf-8\"");
        soup_message_headers_replace(headers, "Ext", "");
        auto* text = new std::string(std::move(a->response));
        soup_message_headers_set_content_length(headers, static_cast<goffset>(text->size()));
        GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(), free_string, text);
        SoupMessageBody* body = soup_server_message_get_response_body(msg);
        soup_message_body_truncate(body);
        soup_message_body_append_bytes(body, bytes);
        g_bytes_unref(bytes);
        soup_server_message_unpause(msg);
    }
    g_object_unref(msg);
    delete a;
}

}  // namespace vupnp

// Bounds of a request to the UPnP port, checked before GUPnP sees it: a body
// length that is no number or too large ends the connection at once (the
// server would wait for that body), and a SOAP body must be a shallow,
// well-formed envelope whose first Body element is the action of SOAPACTION.
#include "upnp_internal.h"

#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>

namespace vupnp {

namespace {

// Rejects null and empty text as well as signs and spaces, which strtoull would accept.
bool all_digits(const char* text) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Runs before the body is read. Fifteen digits fit easily in an unsigned long long, so the
// conversion cannot overflow. A length of 262144 passes and 262145 closes the connection.
void on_got_headers(SoupServerMessage* msg, gpointer) {
    const char* length = soup_message_headers_get_one(
        soup_server_message_get_request_headers(msg), "Content-Length");
    if (!length) return;
    // No number, or one too long to be a length: the body cannot be framed.
    if (!all_digits(length) || std::strlen(length) > 15)
        close_connection_of(msg, SOUP_STATUS_BAD_REQUEST);
    else if (std::strtoull(length, nullptr, 10) > kMaxRequestBody)
        close_connection_of(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
}

// Catches bodies that came without a Content-Length, such as chunked ones, which on_got_headers
// lets through.
void on_got_chunk(SoupServerMessage* msg, GBytes*, gpointer) {
    if (soup_server_message_get_request_body(msg)->length > goffset(kMaxRequestBody))
        close_connection_of(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
}

// The action name of a SOAPACTION value ("type#name", quoted or not).
std::string action_of(const char* header) {
    std::string v = header ? header : "";
    // Quotes are removed only as a pair. "urn:x:1#Browse" in quotes gives Browse; a value without
    // # gives an empty name, which read_soap_body refuses.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    size_t hash = v.find('#');
    return hash == std::string::npos ? "" : v.substr(hash + 1);
}

xmlNodePtr first_element(xmlNodePtr n) {
    while (n && n->type != XML_ELEMENT_NODE) n = n->next;
    return n;
}

// Walks the tree without recursion, so deep nesting cannot exhaust the stack. The root has depth
// 1, and text nodes count as a level too: a root holding an element with text reaches 3.
bool deeper_than(xmlNodePtr root, int limit) {
    int depth = 1;
    for (xmlNodePtr n = root; n;) {
        if (depth > limit) return true;
        if (n->children) {
            n = n->children;
            ++depth;
            continue;
        }
        // Climbs until a node has a sibling, undoing one level per step. Stopping at the root
        // keeps the walk inside the tree.
        while (n != root && !n->next) {
            n = n->parent;
            --depth;
        }
        if (n == root) break;
        n = n->next;
    }
    return false;
}

// Compares the local name only, so any namespace prefix is accepted; a null node never matches.
bool named(xmlNodePtr n, const char* name) {
    return n && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

}  // namespace

bool read_soap_body(const char* data, size_t size, const std::string& action,
                    const ArgumentSink& sink) {
    // The size test also keeps the cast to int below in range.
    if (!data || action.empty() || size > kMaxRequestBody) return false;
    xmlDocPtr doc = xmlReadMemory(data, static_cast<int>(size), "request.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    if (!doc) return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // SOAP carries no DTD; its entities are never expanded.
    bool ok = !doc->intSubset && named(root, "Envelope") &&
              !deeper_than(root, kMaxRequestDepth);
    // The DTD test comes first in the chain above, so names and depth are looked at only in a
    // document without one. If there are several Body elements, the last one is used.
    xmlNodePtr body = nullptr;
    for (xmlNodePtr n = ok ? root->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && named(n, "Body")) body = n;
    xmlNodePtr call = body ? first_element(body->children) : nullptr;
    ok = ok && named(call, action.c_str());
    // The sink runs only after every check has passed, so a refused body hands over no arguments.
    // Both pointers last only for the call: the text is freed right after it, the name with the
    // document.
    for (xmlNodePtr n = ok && sink ? call->children : nullptr; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        xmlChar* text = xmlNodeGetContent(n);
        sink(reinterpret_cast<const char*>(n->name),
             text ? reinterpret_cast<const char*>(text) : "");
        xmlFree(text);
    }
    xmlFreeDoc(doc);
    return ok;
}

// The description is inserted unescaped, so it must already be valid XML text.
std::string soap_fault(int code, const char* description) {
    return std::string(
               "<?xml version=\"1.0\"?>"
               "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
               "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
               "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>") +
           std::to_string(code) + "</errorCode><errorDescription>" + description +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

namespace {

void answer_invalid_action(SoupServerMessage* msg) {
    std::string fault = soap_fault(401, "Invalid Action");
    // SOAP over HTTP carries a fault with status 500. The body is copied because the string ends
    // with this function.
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    soup_server_message_set_response(msg, "text/xml; charset=\"utf-8\"", SOUP_MEMORY_COPY,
                                     fault.data(), fault.size());
}

}  // namespace

void watch_request(SoupServerMessage* msg) {
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
    g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), nullptr);
}

// At request-read, before any handler: a status set here is the answer.
void check_request_body(Served* served, SoupServerMessage* msg) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    // Checked again on the complete body, before it is flattened or parsed.
    if (body->length > goffset(kMaxRequestBody)) {
        soup_server_message_set_status(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, nullptr);
        return;
    }
    const char* soapAction = soup_message_headers_get_one(
        soup_server_message_get_request_headers(msg), "SOAPAction");
    const char* method = soup_server_message_get_method(msg);
    bool post = method && (std::strcmp(method, "POST") == 0 || std::strcmp(method, "M-POST") == 0);
    if (!post || !soapAction) return;
    std::string action = action_of(soapAction);
    // Comes before the flattening, since a taken message is answered elsewhere and must not be
    // touched here. M-POST is never offered; it goes through the check below and on to GUPnP.
    if (std::strcmp(method, "POST") == 0 && take_soap_action(served, msg, action)) return;
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Without a sink this only validates. The data belongs to bytes, so the reference is dropped
    // after the parse.
    bool fits = read_soap_body(data, size, action, nullptr);
    g_bytes_unref(bytes);
    if (!fits) answer_invalid_action(msg);
}

}  // namespace vupnp

// SOAP actions: the loop thread takes an invoked action and hands it to a
// worker, which reads its arguments by the names of the action record, runs the
// handler and writes the out-values; the loop thread then only sends the answer.
#include "upnp_internal.h"

#include <arpa/inet.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libsoup/soup.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vupnp {

namespace {

thread_local VUPnPAction* t_current = nullptr;

size_t count_arguments(const ActionInfo* info) {
    size_t n = 0;
    if (info->arguments)
        while (info->arguments[n]) ++n;
    return n;
}

int argument_index(const VUPnPAction& a, const char* name) {
    for (size_t i = 0; i < a.argCount; ++i) {
        const ArgumentInfo* arg = a.info->arguments[i];
        if (arg->direction == VUPNP_ARG_IN && arg->name && std::strcmp(arg->name, name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// The in-arguments from the SOAP body: the children of Body's first element.
void read_arguments(VUPnPAction& a, GBytes* bytes) {
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    xmlDocPtr doc = data ? xmlReadMemory(data, static_cast<int>(size), "action.xml", nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR)
                         : nullptr;
    if (doc && doc->intSubset) {  // SOAP carries no DTD; its entities are not expanded
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    if (!doc) return;
    xmlNodePtr body = nullptr;
    for (xmlNodePtr n = xmlDocGetRootElement(doc) ? xmlDocGetRootElement(doc)->children : nullptr;
         n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "Body") == 0) body = n;
    xmlNodePtr call = body ? body->children : nullptr;
    while (call && call->type != XML_ELEMENT_NODE) call = call->next;
    for (xmlNodePtr n = call ? call->children : nullptr; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        int i = argument_index(a, reinterpret_cast<const char*>(n->name));
        if (i < 0) continue;
        xmlChar* text = xmlNodeGetContent(n);
        a.values[static_cast<size_t>(i)] = text ? reinterpret_cast<const char*>(text) : "";
        a.present[static_cast<size_t>(i)] = true;
        xmlFree(text);
    }
    xmlFreeDoc(doc);
}

uint32_t peer_ip4(SoupServerMessage* msg) {
    GSocketAddress* sa = soup_server_message_get_remote_address(msg);
    if (!sa || !G_IS_INET_SOCKET_ADDRESS(sa)) return 0;
    GInetAddress* ia = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(sa));
    if (g_inet_address_get_family(ia) != G_SOCKET_FAMILY_IPV4) return 0;
    uint32_t raw;
    std::memcpy(&raw, g_inet_address_to_bytes(ia), 4);
    return ntohl(raw);
}

const char* error_text(int code) {
    switch (code) {
    case 401: return "Invalid Action";
    case 402: return "Invalid Args";
    case 600: return "Argument Value Invalid";
    case 701: return "No such object";
    case 709: return "Unsupported or invalid sort criteria";
    case 710: return "No such container";
    case 720: return "Cannot process the request";
    default: return "Action Failed";
    }
}

// GUPnP escapes each value into the response text of the action, which only
// its holder touches; done on the worker, the loop is spared that per-character
// work on a large Result. The request stays paused until the loop answers.
void write_out_values(VUPnPAction* a) {
    for (size_t i = 0; i < a->argCount; ++i) {
        const ArgumentInfo* arg = a->info->arguments[i];
        if (arg->direction != VUPNP_ARG_OUT) continue;
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        g_value_set_static_string(&v, a->present[i] ? a->values[i].c_str() : "");
        gupnp_service_action_set_value(a->gaction, arg->name, &v);
        g_value_unset(&v);
    }
}

void answer(VUPnPAction* a) {
    if (a->result == 0) {
        gupnp_service_action_return_success(a->gaction);
    } else {
        int code = a->result > 0 ? a->result : 501;
        gupnp_service_action_return_error(a->gaction, static_cast<guint>(code), error_text(code));
    }
    g_boxed_free(gupnp_service_action_get_type(), a->gaction);
    delete a;
}

void run_handler(VUPnPAction* a, GBytes* request) {
    read_arguments(*a, request);
    if (request) g_bytes_unref(request);
    t_current = a;
    a->result = a->info->handler(a->service, a);
    t_current = nullptr;
    if (a->result == 0) write_out_values(a);
    Stack& st = stack();
    bool first;
    {
        std::lock_guard<std::mutex> lk(st.answersMutex);
        first = st.answers.empty();
        st.answers.push_back(a);
    }
    // One wake-up of the loop serves every answer queued before it runs;
    // stop applies what is left before teardown.
    if (first) post_to_loop(apply_answers);
}

VUPnPAction* action_arg(VUPnPAction* a, int index) {
    return a && index >= 0 && static_cast<size_t>(index) < a->argCount ? a : nullptr;
}

bool parse_number(const char* text, bool allowSign, long long lo, long long hi, long long& out) {
    if (!text) return false;
    while (*text == ' ' || *text == '\t') ++text;
    if (!*text || (!allowSign && *text == '-')) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (errno || end == text || (end && *end) || v < lo || v > hi) return false;
    out = v;
    return true;
}

int set_value(VUPnPAction* action, int index, std::string value) {
    VUPnPAction* a = action_arg(action, index);
    if (!a) return -1;
    a->values[static_cast<size_t>(index)] = std::move(value);
    a->present[static_cast<size_t>(index)] = true;
    return 0;
}

}  // namespace

void on_action_invoked(GUPnPService*, GUPnPServiceAction* gaction, VUPnPService* svc,
                       Served* served) {
    Stack& st = stack();
    const ActionInfo* info = find_action(*svc, gupnp_service_action_get_name(gaction));
    bool stopping;
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        stopping = st.stopping;
    }
    if (!info || !info->handler) {
        gupnp_service_action_return_error(gaction, 401, error_text(401));
        return;
    }
    if (stopping) {
        gupnp_service_action_return_error(gaction, 501, error_text(501));
        return;
    }
    auto* a = new VUPnPAction;
    a->info = info;
    a->service = svc;
    a->argCount = count_arguments(info);
    a->present.assign(a->argCount, false);
    a->values.assign(a->argCount, std::string());
    SoupServerMessage* msg = gupnp_service_action_get_message(gaction);
    GBytes* request = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    a->peerIp4 = peer_ip4(msg);
    g_object_unref(msg);  // the getter returns a new reference; the action keeps its own
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        a->interfaceIndex = interface_index_of(served->addr);
    }
    a->gaction = static_cast<GUPnPServiceAction*>(
        g_boxed_copy(gupnp_service_action_get_type(), gaction));
    if (!st.pool.submit([a, request] { run_handler(a, request); })) {
        if (request) g_bytes_unref(request);
        a->result = 501;
        answer(a);
    }
}

void apply_answers() {
    Stack& st = stack();
    std::deque<VUPnPAction*> ready;
    {
        std::lock_guard<std::mutex> lk(st.answersMutex);
        ready.swap(st.answers);
    }
    for (VUPnPAction* a : ready) answer(a);
}

}  // namespace vupnp

using namespace vupnp;

extern "C" int VUPnPAction_GetStringArgument(VUPnPAction* action, int index, const char** value) {
    if (!value) return -1;
    *value = "";
    VUPnPAction* a = action_arg(action, index);
    if (!a || !a->present[static_cast<size_t>(index)]) return -1;
    *value = a->values[static_cast<size_t>(index)].c_str();
    return 0;
}

extern "C" int VUPnPAction_GetUInt32Argument(VUPnPAction* action, int index, uint32_t* value) {
    const char* text;
    long long v;
    if (!value || VUPnPAction_GetStringArgument(action, index, &text) != 0 ||
        !parse_number(text, false, 0, 0xFFFFFFFFLL, v))
        return -1;
    *value = static_cast<uint32_t>(v);
    return 0;
}

extern "C" int VUPnPAction_GetInt32Argument(VUPnPAction* action, int index, int32_t* value) {
    const char* text;
    long long v;
    if (!value || VUPnPAction_GetStringArgument(action, index, &text) != 0 ||
        !parse_number(text, true, INT32_MIN, INT32_MAX, v))
        return -1;
    *value = static_cast<int32_t>(v);
    return 0;
}

extern "C" int VUPnPAction_SetStringArgument(VUPnPAction* action, int index, const char* value) {
    // The text comes escaped for the SOAP body; GUPnP escapes what it sends.
    return set_value(action, index, xml_unescape(value ? value : ""));
}

extern "C" int VUPnPAction_SetUInt32Argument(VUPnPAction* action, int index, uint32_t value) {
    return set_value(action, index, std::to_string(value));
}

extern "C" int VUPnPAction_SetInt32Argument(VUPnPAction* action, int index, int32_t value) {
    return set_value(action, index, std::to_string(value));
}

extern "C" int VUPnPService_GetNetworkInterface(VUPnPService*) {
    return t_current ? t_current->interfaceIndex : -1;
}

extern "C" uint32_t VUPnPService_GetPeerIp4(VUPnPService*) {
    return t_current ? t_current->peerIp4 : 0;
}

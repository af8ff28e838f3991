// SOAP actions: an invoked action (from GUPnP, or taken before it by
// upnp_soap.cpp) goes to a worker, which reads its arguments by the names of
// the action record, runs the handler and writes the answer; the loop thread
// then only sends it.
#include "upnp_internal.h"

#include <arpa/inet.h>
#include <libsoup/soup.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vupnp {

namespace {

// Set only while run_action is inside a handler, so the service getters at the end can find the
// action although they receive just the service. It is per thread: a thread the handler starts
// itself sees null.
thread_local VUPnPAction* t_current = nullptr;

size_t count_arguments(const ActionInfo* info) {
    // The list ends with a null entry; an action without a list counts as having no arguments.
    size_t n = 0;
    if (info->arguments)
        while (info->arguments[n]) ++n;
    return n;
}

// The index is the position in the whole list, in and out arguments mixed, and so also fits values
// and present. With A in, R out, B in, the name B gives 2 and R gives -1.
int argument_index(const VUPnPAction& a, const char* name) {
    for (size_t i = 0; i < a.argCount; ++i) {
        const ArgumentInfo* arg = a.info->arguments[i];
        if (arg->direction == VUPNP_ARG_IN && arg->name && std::strcmp(arg->name, name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// The in-arguments from the SOAP body: the children of Body's first element.
// False when the body is no envelope of this action.
bool read_arguments(VUPnPAction& a, GBytes* bytes) {
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    return read_soap_body(data, size, a.info->name, [&a](const char* name, const char* value) {
        int i = argument_index(a, name);
        // Names the action does not declare as in-arguments are skipped without failing the
        // request. A repeated name overwrites, so the last one counts.
        if (i < 0) return;
        a.values[static_cast<size_t>(i)] = value;
        a.present[static_cast<size_t>(i)] = true;
    });
}

}  // namespace

uint32_t peer_ip4(SoupServerMessage* msg) {
    GSocketAddress* sa = soup_server_message_get_remote_address(msg);
    if (!sa || !G_IS_INET_SOCKET_ADDRESS(sa)) return 0;
    GInetAddress* ia = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(sa));
    if (g_inet_address_get_family(ia) != G_SOCKET_FAMILY_IPV4) return 0;
    uint32_t raw;
    std::memcpy(&raw, g_inet_address_to_bytes(ia), 4);
    return ntohl(raw);
}

const char* action_error_text(int code) {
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

namespace {

// GUPnP escapes each value into the response text of the action, which only
// its holder touches; done on the worker. The request stays paused until the
// loop answers.
void write_out_values(VUPnPAction* a) {
    for (size_t i = 0; i < a->argCount; ++i) {
        const ArgumentInfo* arg = a->info->arguments[i];
        if (arg->direction != VUPNP_ARG_OUT) continue;
        // Values are kept escaped, and GUPnP escapes again: without this step an ampersand would
        // reach the client as &amp;amp;. An out-argument the handler never set goes out as empty
        // text.
        std::string text = a->present[i] ? xml_unescape(a->values[i]) : "";
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        // The GValue only borrows the text, so it has to be unset before text goes out of scope at
        // the end of this pass.
        g_value_set_static_string(&v, text.c_str());
        gupnp_service_action_set_value(a->gaction, arg->name, &v);
        g_value_unset(&v);
    }
}

// Last step of an action, on the loop thread. The GUPnP branch gives back the boxed copy and
// deletes the action, so callers must not touch it afterwards.
void answer(VUPnPAction* a) {
    if (a->msg) {
        send_soap_response(a);
        return;
    }
    if (a->result == 0) {
        gupnp_service_action_return_success(a->gaction);
    } else {
        // A positive result is sent as the UPnP error code, 701 as 701; a negative one, such as
        // -1, becomes 501.
        int code = a->result > 0 ? a->result : 501;
        gupnp_service_action_return_error(a->gaction, static_cast<guint>(code),
                                          action_error_text(code));
    }
    g_boxed_free(gupnp_service_action_get_type(), a->gaction);
    delete a;
}

}  // namespace

void run_action(VUPnPAction* a) {
    bool fits = read_arguments(*a, a->body);
    // The values were copied into the action's own strings, so the body is no longer needed once
    // reading is done.
    if (a->body) g_bytes_unref(a->body);
    a->body = nullptr;
    if (fits || a->gaction) {  // GUPnP's requests were checked at request-read
        t_current = a;
        a->result = a->info->handler(a->service, a);
        t_current = nullptr;
    } else {
        a->result = 401;
    }
    // An action without a GUPnP action gets its whole response written here, success or error. For
    // a GUPnP action only the out values are set now; answer reports the error.
    if (!a->gaction) write_soap_response(a);
    else if (a->result == 0) write_out_values(a);
}

namespace {

void run_handler(VUPnPAction* a) {
    run_action(a);
    Stack& st = stack();
    bool first;
    {
        std::lock_guard<std::mutex> lk(st.answersMutex);
        // The test and the push share the lock with the swap in apply_answers. An answer found
        // already queued therefore has not been collected yet, and its wake-up covers this one
        // too.
        first = st.answers.empty();
        st.answers.push_back(a);
    }
    // One wake-up of the loop serves every answer queued before it runs;
    // stop applies what is left before teardown.
    if (first) post_to_loop(apply_answers);
}

// Checks the range only, not the direction: an index of an in-argument passes for the setters as
// well.
VUPnPAction* action_arg(VUPnPAction* a, int index) {
    return a && index >= 0 && static_cast<size_t>(index) < a->argCount ? a : nullptr;
}

bool parse_number(const char* text, bool allowSign, long long lo, long long hi, long long& out) {
    if (!text) return false;
    while (*text == ' ' || *text == '\t') ++text;
    if (!*text || (!allowSign && *text == '-')) return false;
    // strtoll sets errno on overflow but never clears it, so a value left from an earlier call
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // The whole text must be the number: 12x stops at x and fails. 4294967296 fits a long long but
    // is above the unsigned limit of 4294967295, so it fails here.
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

VUPnPAction* new_action(const ActionInfo* info, VUPnPService* svc, uint32_t servedAddr) {
    auto* a = new VUPnPAction;
    a->info = info;
    a->service = svc;
    a->argCount = count_arguments(info);
    a->present.assign(a->argCount, false);
    a->values.assign(a->argCount, std::string());
    Stack& st = stack();
    std::lock_guard<std::mutex> lk(st.mutex);
    // The interface table changes with the links, hence the lock. The index is fixed now, and is
    // -1 if the address has already left the table.
    a->interfaceIndex = interface_index_of(servedAddr);
    return a;
}

// After true the action belongs to the worker and may already be gone; after false the caller
// still owns it and has to answer it.
bool submit_action(VUPnPAction* a) {
    return stack().pool.submit([a] { run_handler(a); });
}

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
        gupnp_service_action_return_error(gaction, 401, action_error_text(401));
        return;
    }
    if (stopping) {
        gupnp_service_action_return_error(gaction, 501, action_error_text(501));
        return;
    }
    VUPnPAction* a = new_action(info, svc, served->addr);
    SoupServerMessage* msg = gupnp_service_action_get_message(gaction);
    a->body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    a->peerIp4 = peer_ip4(msg);
    g_object_unref(msg);  // the getter returns a new reference; the action keeps its own
    // The copy keeps the GUPnP action alive after this callback returns; answer frees it.
    a->gaction = static_cast<GUPnPServiceAction*>(
        g_boxed_copy(gupnp_service_action_get_type(), gaction));
    // run_action will not run for a refused action, so its body is released here and the error is
    // sent at once.
    if (!submit_action(a)) {
        if (a->body) g_bytes_unref(a->body);
        a->body = nullptr;
        a->result = 501;
        answer(a);
    }
}

void apply_answers() {
    Stack& st = stack();
    std::deque<VUPnPAction*> ready;
    {
        std::lock_guard<std::mutex> lk(st.answersMutex);
        // Answers are sent outside the lock, so workers can go on queueing; the first of them
        // finds an empty queue and posts a new wake-up.
        ready.swap(st.answers);
    }
    for (VUPnPAction* a : ready) answer(a);
}

}  // namespace vupnp

using namespace vupnp;

// The pointer leads into the action's own string: it holds until that argument is set again or the
// action is deleted. On failure the caller gets empty text, not null.
extern "C" int VUPnPAction_GetStringArgument(VUPnPAction* action, int index, const char** value) {
    if (!value) return -1;
    *value = "";
    VUPnPAction* a = action_arg(action, index);
    if (!a || !a->present[static_cast<size_t>(index)]) return -1;
    *value = a->values[static_cast<size_t>(index)].c_str();
    return 0;
}

// On failure the caller's value is left as it was; a missing argument, an empty one and -1 all
// fail.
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
    // The text comes escaped for the SOAP body; it is kept so.
    return set_value(action, index, value ? value : "");
}

// Digits need no escaping, so the text can be stored directly.
extern "C" int VUPnPAction_SetUInt32Argument(VUPnPAction* action, int index, uint32_t value) {
    return set_value(action, index, std::to_string(value));
}

extern "C" int VUPnPAction_SetInt32Argument(VUPnPAction* action, int index, int32_t value) {
    return set_value(action, index, std::to_string(value));
}

// The service passed in is not used: the answer comes from the action running on this thread, and
// is -1 outside a handler.
extern "C" int VUPnPService_GetNetworkInterface(VUPnPService*) {
    return t_current ? t_current->interfaceIndex : -1;
}

extern "C" uint32_t VUPnPService_GetPeerIp4(VUPnPService*) {
    return t_current ? t_current->peerIp4 : 0;
}

// Keeps the UPnP stack's own outgoing HTTP (its description reads and GENA
// event NOTIFYs to control points) off the host's HTTP proxy: a proxy from
// http_proxy or libproxy would swallow LAN traffic that must go straight out.
#include "upnp_internal.h"

#include <cstring>

namespace vupnp {

namespace {

bool is_gena_event(SoupMessage* msg) {
    if (std::strcmp(soup_message_get_method(msg), "NOTIFY") != 0) return false;
    const char* nt = soup_message_headers_get_one(soup_message_get_request_headers(msg), "NT");
    return nt && g_ascii_strcasecmp(nt, "upnp:event") == 0;
}

// GUPnP sends events through a session of each service's own, out of our
// reach: the session loses its proxy as its first event is queued, before
// it has opened any connection.
gboolean on_request_queued(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 2) return TRUE;
    auto* session = SOUP_SESSION(g_value_get_object(&values[0]));
    auto* msg = SOUP_MESSAGE(g_value_get_object(&values[1]));
    if (is_gena_event(msg) && soup_session_get_proxy_resolver(session))
        soup_session_set_proxy_resolver(session, nullptr);
    return TRUE;
}

}  // namespace

void keep_http_direct(GUPnPContext* context) {
    soup_session_set_proxy_resolver(gupnp_context_get_session(context), nullptr);
    static const bool hooked = [] {
        gpointer klass = g_type_class_ref(SOUP_TYPE_SESSION);
        guint id = g_signal_lookup("request-queued", SOUP_TYPE_SESSION);
        g_signal_add_emission_hook(id, 0, on_request_queued, nullptr, nullptr);
        g_type_class_unref(klass);
        return true;
    }();
    (void)hooked;
}

}  // namespace vupnp

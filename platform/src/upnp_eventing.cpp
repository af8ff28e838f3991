// GENA eventing: state variable values kept by the stack, events sent on the
// loop thread when an evented value changes, the values of the initial event,
// and the LastChange text of a service with a moderation namespace.
#include "upnp_internal.h"

#include <cstring>

namespace vupnp {

namespace {

// Both conditions must hold. In a service without a namespace, a flagged variable is evented under
// its own name like any other.
bool moderated(const VUPnPStateVariable& v) {
    return (v.info->flags & VUPNP_SV_MODERATED) && !v.service->moderateNamespace.empty();
}

// A service has one binding per served context, so one change goes out once on each context that
// carries the service. The GValue owns a copy of the text until the unset frees it.
void send(Served& s, VUPnPService* svc, const char* name, const std::string& value) {
    for (auto& b : s.bindings) {
        if (b->service != svc) continue;
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        g_value_set_string(&v, value.c_str());
        gupnp_service_notify_value(GUPNP_SERVICE(b->gservice), name, &v);
        g_value_unset(&v);
    }
}

VUPnPStateVariable* last_change_variable(VUPnPService& svc) {
    for (auto& v : svc.variables)
        if (v->info->flags & VUPNP_SV_LASTCHANGE) return v.get();
    return nullptr;
}

// Returns 0 once the value is stored or was already the same, so 0 does not say that an event went
// out; -1 means a null variable. The lock ends before the task is queued, because notify_variable
// takes the same non-recursive mutex.
int set_value(VUPnPStateVariable* var, std::string value) {
    if (!var) return -1;
    Stack& st = stack();
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        if (var->value == value) return 0;
        var->value = std::move(value);
        if (!(var->info->flags & (VUPNP_SV_EVENTED | VUPNP_SV_MODERATED))) return 0;
    }
    // Sent from the loop thread; the task reads the value current then.
    post_to_loop([var] { notify_variable(var); });
    return 0;
}

}  // namespace

// Caller holds stack().mutex.
std::string last_change_text(VUPnPService* svc, const VUPnPStateVariable* only) {
    // The namespace becomes one path segment: "RCS" gives metadata-1-0/RCS/.
    std::string out = "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/" +
                      xml_escape(svc->moderateNamespace) + "/\"><InstanceID val=\"0\">";
    // A null only selects every moderated variable, as the initial event needs; otherwise just the
    // changed one is written.
    for (auto& v : svc->variables) {
        if (!(v->info->flags & VUPNP_SV_MODERATED) || (only && v.get() != only)) continue;
        out.append("<").append(v->info->name).append(" val=\"").append(xml_escape(v->value)).append("\"/>");
    }
    return out + "</InstanceID></Event>";
}

void notify_variable(VUPnPStateVariable* var) {
    Stack& st = stack();
    std::string name, value;
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        // Changes queued close together merge here: after setting 5 and then 6, the first task
        // sends 6 and the second finds it already sent. A value changed and set back before the
        // task runs sends nothing.
        if (var->value == var->lastSent) return;
        var->lastSent = var->value;
        if (moderated(*var)) {
            VUPnPStateVariable* lc = last_change_variable(*var->service);
            if (!lc) return;
            name = lc->info->name;
            value = last_change_text(var->service, var);
        } else {
            name = var->info->name;
            value = var->value;
        }
    }
    // Name and value were copied under the lock, so the mutex is not held across the calls into
    // GUPnP.
    for (auto& s : st.served) send(*s, var->service, name.c_str(), value);
}

void on_query_variable(VUPnPService* svc, const char* name, GValue* value) {
    Stack& st = stack();
    std::string text;
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        VUPnPStateVariable* v = find_variable(*svc, name);
        if (v && (v->info->flags & VUPNP_SV_LASTCHANGE) && !svc->moderateNamespace.empty())
            text = last_change_text(svc, nullptr);
        else if (v)
            text = v->value;
    }
    // An unknown name still yields an initialised string value, an empty one.
    g_value_init(value, G_TYPE_STRING);
    g_value_set_string(value, text.c_str());
}

}  // namespace vupnp

using namespace vupnp;

extern "C" VUPnPStateVariable* VUPnPService_GetStateVariable(VUPnPService* service,
                                                             const char* name) {
    if (!service) return nullptr;
    std::lock_guard<std::mutex> lk(stack().mutex);
    return find_variable(*service, name);
}

extern "C" int VUPnPStateVariable_SetString(VUPnPStateVariable* variable, const char* value) {
    return set_value(variable, value ? value : "");
}

extern "C" int VUPnPStateVariable_SetUInt32(VUPnPStateVariable* variable, uint32_t value) {
    return set_value(variable, std::to_string(value));
}

extern "C" int VUPnPService_SetModerateNamespace(VUPnPService* service, const char* ns) {
    if (!service || !ns) return -1;
    std::lock_guard<std::mutex> lk(stack().mutex);
    // An empty text turns moderation off again. Nothing is evented here; the namespace counts from
    // the next notification or query.
    service->moderateNamespace = ns;
    return 0;
}

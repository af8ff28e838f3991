// The registered device: its records (description, type, custom elements,
// services) and, per served context, the GUPnP root device built from the
// documents written for that interface.
#include "upnp_internal.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace vupnp {

namespace {

// The name is copied unescaped into both the start and the end tag, so only ASCII letters, digits
// and a few marks may pass, and the first character must be a letter or an underscore. The colon
// permits a prefixed name such as "ns:Name".
bool valid_element_name(const char* name) {
    if (!name || !*name || !(g_ascii_isalpha(*name) || *name == '_')) return false;
    for (const char* p = name; *p; ++p)
        if (!(g_ascii_isalnum(*p) || *p == '_' || *p == '-' || *p == '.' || *p == ':'))
            return false;
    return true;
}

// Written into the start tag as it is: no markup, and quotes that pair up.
bool valid_attribute(const char* attr) {
    // Null means that no attribute was given, which is allowed.
    if (!attr) return true;
    size_t quotes = 0;
    for (const char* p = attr; *p; ++p) {
        if (*p == '<' || *p == '>' || *p == '&') return false;
        quotes += *p == '"';
    }
    return quotes % 2 == 0;
}

// Takes the stack mutex itself, so a caller must not already hold it; VUPnPDevice_AddService
// therefore calls this before taking its own lock.
bool running() {
    Stack& st = stack();
    std::lock_guard<std::mutex> lk(st.mutex);
    return st.started;
}

// Folder name of a context: interface and address, nothing else.
std::string folder_for(const std::string& name, const std::string& address) {
    std::string out;
    // The joining hyphen is replaced too, so an interface "eth0:1" gives a folder starting
    // "eth0_1_". No slash survives, which keeps the result a single path component.
    for (char c : name + "-" + address) out += g_ascii_isalnum(c) || c == '.' ? c : '_';
    return out;
}

void on_action(GUPnPService* gservice, GUPnPServiceAction* action, gpointer data) {
    // The binding arrives as a raw pointer; it stays valid because detach_device disconnects the
    // handlers before it destroys the bindings.
    auto* b = static_cast<Binding*>(data);
    on_action_invoked(gservice, action, b->service, b->served);
}

void on_query(GUPnPService*, const char* variable, GValue* value, gpointer data) {
    on_query_variable(static_cast<Binding*>(data)->service, variable, value);
}

void on_introspected(GObject* source, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GUPnPServiceIntrospection* intro =
        gupnp_service_info_introspect_finish(GUPNP_SERVICE_INFO(source), res, &err);
    // The introspection itself is not used here and is released at once. A failure is only logged,
    // and the counter still goes down, so that one unreadable description does not leave a waiting
    // start counting on it.
    if (!intro) g_warning("vupnp: service description unreadable: %s", err ? err->message : "?");
    g_clear_error(&err);
    if (intro) g_object_unref(intro);
    Stack& st = stack();
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        --st.pendingIntrospections;
    }
    st.changed.notify_all();
}

// Reads the service's SCPD back through GUPnP: the service learns its evented
// variables the same way, so a start waits for this before it returns.
void introspect(GUPnPServiceInfo* info) {
    Stack& st = stack();
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        // Counted before the asynchronous call begins, so its completion can never be subtracted
        // before it was added. The mutex is released again before GUPnP is called.
        ++st.pendingIntrospections;
    }
    gupnp_service_info_introspect_async(info, nullptr, on_introspected, nullptr);
}

void bind_services(Served& s, VUPnPDevice& device) {
    for (auto& svc : device.services) {
        GUPnPServiceInfo* info =
            gupnp_device_info_get_service(GUPNP_DEVICE_INFO(s.root), svc->info->serviceType);
        // The lookup goes by service type in the parsed description; a service not found there
        // gets no binding and no handlers.
        if (!info) continue;
        auto b = std::make_unique<Binding>();
        b->served = &s;
        b->service = svc.get();
        // Keeps the reference returned by the lookup; detach_device gives it back.
        b->gservice = info;
        // One detailed connection per action: GUPnP answers 401 to actions
        // without a handler for their own detail.
        if (svc->info->actions)
            for (ActionInfo* const* it = svc->info->actions; *it; ++it) {
                std::string signal = std::string("action-invoked::") + (*it)->name;
                // Moving the unique_ptr into the vector later does not move the Binding itself, so
                // the address handed to the signals here remains correct.
                g_signal_connect(info, signal.c_str(), G_CALLBACK(on_action), b.get());
            }
        g_signal_connect(info, "query-variable", G_CALLBACK(on_query), b.get());
        introspect(info);
        s.bindings.push_back(std::move(b));
    }
}

}  // namespace

const ActionInfo* find_action(const VUPnPService& svc, const char* name) {
    // A service without an action table simply has no match. Names are compared exactly, including
    // case, and entries without a name are skipped.
    if (!name || !svc.info->actions) return nullptr;
    for (ActionInfo* const* it = svc.info->actions; *it; ++it)
        if ((*it)->name && std::strcmp((*it)->name, name) == 0) return *it;
    return nullptr;
}

// The returned pointer is borrowed: the variable belongs to the service and goes away with it.
VUPnPStateVariable* find_variable(VUPnPService& svc, const char* name) {
    if (!name) return nullptr;
    for (auto& v : svc.variables)
        if (std::strcmp(v->info->name, name) == 0) return v.get();
    return nullptr;
}

Served* served_create(GUPnPContext* context) {
    Stack& st = stack();
    auto s = std::make_unique<Served>();
    GSSDPClient* client = GSSDP_CLIENT(context);
    // Takes a reference of its own, dropped in served_destroy.
    s->context = GUPNP_CONTEXT(g_object_ref(context));
    track_lifetime(G_OBJECT(context));
    s->name = gssdp_client_get_interface(client);
    s->address = gssdp_client_get_host_ip(client) ? gssdp_client_get_host_ip(client) : "";
    in_addr a{};
    // The address is stored in host byte order, and only when the text parses as IPv4; otherwise
    // addr keeps its initial value.
    if (inet_pton(AF_INET, s->address.c_str(), &a) == 1) s->addr = ntohl(a.s_addr);
    // Turns a prefix length into a host-order mask: 24 leaves 8 host bits, (1 << 8) - 1 is 0xFF,
    // and its complement is 0xFFFFFF00. Lengths of 32 and more are handled apart, since the
    // subtraction would go negative for longer ones.
    if (GInetAddressMask* m = gssdp_client_get_address_mask(client))
        s->mask = g_inet_address_mask_get_length(m) >= 32
                      ? 0xFFFFFFFFu
                      : ~((1u << (32 - g_inet_address_mask_get_length(m))) - 1);
    s->dir = st.documentDir + "/" + folder_for(s->name, s->address);
    gssdp_client_set_server_id(client, VUPnP_GetDescription());
    g_object_set(gupnp_context_get_server(context), "server-header", VUPnP_GetDescription(),
                 nullptr);
    // The guard receives the raw address of the Served, which release() below leaves unchanged;
    // only the ownership passes to the caller, who ends it with served_destroy.
    s->guard = server_guard_attach(gupnp_context_get_server(context), s.get());
    attach_device(*s);
    return s.release();
}

void served_destroy(Served* s) {
    // The device goes first, while its context is still referenced, then the guard comes off that
    // context's server, and the record all these steps read is deleted last.
    detach_device(*s);
    server_guard_detach(s->guard);
    g_object_unref(s->context);
    delete s;
}

void attach_device(Served& s) {
    Stack& st = stack();
    VUPnPDevice* device;
    uint32_t maxAge;
    {
        // Only copies are taken under the lock. It must be free again before bind_services,
        // because introspect locks the same mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lk(st.mutex);
        device = st.device;
        maxAge = st.ssdpRefresh;
    }
    // An existing root means the device is already attached, so repeated calls do no harm; without
    // a registered device the context just stays empty until VUPnP_RegisterDevice attaches one.
    if (!device || s.root) return;
    // The files have to be on disk before the root device is created, since GUPnP loads
    // description.xml from this folder.
    if (!write_documents(*device, s.dir, s.address, gupnp_context_get_port(s.context))) {
        g_warning("vupnp: cannot write the description for %s", s.name.c_str());
        return;
    }
    GError* err = nullptr;
    s.root = gupnp_root_device_new(s.context, "description.xml", s.dir.c_str(), &err);
    if (!s.root) {
        g_warning("vupnp: root device on %s: %s", s.name.c_str(), err ? err->message : "?");
        g_clear_error(&err);
        return;
    }
    GSSDPResourceGroup* group = gupnp_root_device_get_ssdp_resource_group(s.root);
    gssdp_resource_group_set_max_age(group, maxAge);
    gssdp_resource_group_set_message_delay(group, kMessageDelayMs);
    bind_services(s, *device);
    // Comes last so that the handlers are connected before the device is announced. Using the
    // stored flag lets a context that appears after VUPnP_StartDevice go on air by itself.
    served_set_available(s, device->available);
}

void detach_device(Served& s) {
    if (!s.root) return;
    // Withdraws the announcement while the root device still exists.
    served_set_available(s, false);
    for (auto& b : s.bindings) {
        // The handlers carry the binding's address as their data, so they must be disconnected
        // before the bindings are cleared.
        g_signal_handlers_disconnect_by_data(b->gservice, b.get());
        g_object_unref(b->gservice);
    }
    s.bindings.clear();
    g_object_unref(s.root);
    // A null root marks the context as detached and lets attach_device run on it again.
    s.root = nullptr;
}

void served_set_available(Served& s, bool available) {
    if (!s.root) return;
    // The time is taken only on a change from unavailable to available, so starting a running
    // device again keeps the earlier moment. The test has to precede the call below, which changes
    // the state it reads.
    if (available && !gupnp_root_device_get_available(s.root))
        s.announcedAt = std::chrono::steady_clock::now();
    gupnp_root_device_set_available(s.root, available);
}

bool served_rewrite(Served& s) {
    Stack& st = stack();
    VUPnPDevice* device;
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        device = st.device;
    }
    // False also covers a context with nothing attached, so the caller skips the re-announcement
    // there just as after a failed write.
    if (!device || !s.root) return false;
    return write_documents(*device, s.dir, s.address, gupnp_context_get_port(s.context));
}

}  // namespace vupnp

using namespace vupnp;

extern "C" VUPnPDevice* VUPnP_RegisterDevice(DeviceDescription* description) {
    if (!description) return nullptr;
    Stack& st = stack();
    auto* d = new VUPnPDevice;
    // The record is kept by pointer, not copied, and is read again each time the documents are
    // written, so it must outlive the device.
    d->description = description;
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        // Check and assignment share one lock, so of two simultaneous calls only one can register
        // its device; the other gets null.
        if (st.device) {
            delete d;
            return nullptr;
        }
        st.device = d;
    }
    // Runs after the lock is released, because attach_device takes the same mutex.
    run_on_loop([] {
        for (auto& s : stack().served) attach_device(*s);
    });
    return d;
}

extern "C" int VUPnP_UnregisterDevice(VUPnPDevice* device) {
    Stack& st = stack();
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        if (!device || device != st.device) return -1;
    }
    // The bindings point into the device's services, so all contexts must be detached before the
    // device is deleted. st.device stays set meanwhile, which makes a new registration fail until
    // the old device is gone from the contexts.
    run_on_loop([] {
        for (auto& s : stack().served) detach_device(*s);
    });
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        st.device = nullptr;
    }
    delete device;
    return 0;
}

static int set_device_available(VUPnPDevice* device, bool available) {
    Stack& st = stack();
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        if (!device || device != st.device) return -1;
        // The flag is stored as well as applied: the loop below reaches the contexts that exist
        // now, and attach_device reads the flag for those created later.
        device->available = available;
    }
    run_on_loop([available] {
        for (auto& s : stack().served) served_set_available(*s, available);
    });
    return 0;
}

extern "C" int VUPnP_StartDevice(VUPnPDevice* device) { return set_device_available(device, true); }

extern "C" int VUPnP_StopDevice(VUPnPDevice* device) { return set_device_available(device, false); }

extern "C" int VUPnP_SetFriendlyName(VUPnPDevice* device, const char* name) {
    Stack& st = stack();
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        // An empty name is accepted and brings back the one from the description record, since
        // device_description uses the override only when it is not empty.
        if (!device || device != st.device || !name) return -1;
        device->friendlyName = name;
    }
    // Re-announce so control points fetch the new description.
    run_on_loop([] {
        for (auto& s : stack().served) {
            if (!served_rewrite(*s)) continue;
            bool on = s->root && gupnp_root_device_get_available(s->root);
            // A device that is not on air gets its new files but no announcement.
            if (!on) continue;
            // Setting an unchanged availability would announce nothing, so it is switched off and
            // on again. device->available is left alone, because this interruption is not a stop.
            served_set_available(*s, false);
            served_set_available(*s, true);
        }
    });
    return 0;
}

extern "C" int VUPnPDevice_AddCustomDescription(VUPnPDevice* device, const char* element,
                                                const char* text, const char* attribute) {
    // Element and attribute are checked here because device_description later writes them
    // unescaped. Changes are refused once the stack is started.
    if (!device || !valid_element_name(element) || !valid_attribute(attribute) || running())
        return -1;
    device->customs.push_back({element, text ? text : "", attribute ? attribute : ""});
    return 0;
}

extern "C" int VUPnPDevice_SetDeviceType(VUPnPDevice* device, const char* urn) {
    if (!device || !urn || !*urn || running()) return -1;
    device->deviceType = urn;
    return 0;
}

extern "C" int VUPnPDevice_AddService(VUPnPDevice* device, const ServiceInfo* service) {
    // Both strings are needed later without a null check: the type finds the service in
    // bind_services, and the SCPD path is compared here and in VUPnPService_GetFromUrl.
    if (!device || !service || !service->serviceType || !service->SCPDURL || running())
        return -1;
    // The SCPD path must be unique within the device: it names the file written for the service,
    // so two services with "/cds" would overwrite each other, and it is the key of
    // VUPnPService_GetFromUrl.
    for (const auto& s : device->services)
        if (std::strcmp(s->info->SCPDURL, service->SCPDURL) == 0) return -1;
    auto svc = std::make_unique<VUPnPService>();
    // Only the pointer is stored, so the caller's record and its tables must stay valid as long as
    // the device does.
    svc->info = service;
    svc->device = device;
    if (service->stateVariables)
        for (StateVariableInfo* const* it = service->stateVariables; *it; ++it) {
            auto v = std::make_unique<VUPnPStateVariable>();
            v->info = *it;
            v->service = svc.get();
            // Current and last sent value start out equal, with an empty string standing in for a
            // missing default.
            v->value = v->lastSent = (*it)->defaultValue ? (*it)->defaultValue : "";
            svc->variables.push_back(std::move(v));
        }
    Stack& st = stack();
    // The service is complete before the lock is taken, so it covers just the insertion into the
    // list that VUPnPService_GetFromUrl searches under the same mutex.
    std::lock_guard<std::mutex> lk(st.mutex);
    device->services.push_back(std::move(svc));
    return 0;
}

// Expects a block from the malloc family, or null, which free ignores; the other two arguments are
// unused.
extern "C" void VUPnPFreePriv(void* block, const char*, int) { std::free(block); }

extern "C" VUPnPService* VUPnPService_GetFromUrl(const char* scpdUrl) {
    Stack& st = stack();
    std::lock_guard<std::mutex> lk(st.mutex);
    if (!scpdUrl || !st.device) return nullptr;
    // Searches the registered device only. The pointer returned belongs to that device and becomes
    // invalid when VUPnP_UnregisterDevice deletes it.
    for (auto& s : st.device->services)
        if (std::strcmp(s->info->SCPDURL, scpdUrl) == 0) return s.get();
    return nullptr;
}

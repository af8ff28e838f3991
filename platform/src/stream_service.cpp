/* The streaming service object: DlnaInit and DlnaUnInit, and the registry of
 * live services and sessions that lets every entry point refuse a handle that
 * was never opened or is already closed. */
#include <csignal>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <unordered_set>

#include "stream_service.h"

namespace dlna {
namespace {

std::mutex g_registry_mutex;
std::unordered_set<const void*> g_live;

}  // namespace

static void register_handle(const void* h)
{
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    g_live.insert(h);
}

// True for the one caller that removed the handle.
static bool unregister_handle(const void* h)
{
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    return g_live.erase(h) != 0;
}

static bool handle_alive(const void* h)
{
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    return h && g_live.count(h) != 0;
}

bool service_alive(Service* s) { return handle_alive(s); }
bool session_alive(Session* s) { return handle_alive(s); }

void register_session(Session* s)
{
    {
        std::lock_guard<std::mutex> lock(s->service->mutex);
        s->service->sessions.insert(s);
    }
    register_handle(s);
}

bool unregister_session(Session* s)
{
    if (!unregister_handle(s)) return false;
    std::lock_guard<std::mutex> lock(s->service->mutex);
    s->service->sessions.erase(s);
    return true;
}

}  // namespace dlna

using dlna::Service;
using dlna::Session;

extern "C" DlnaHandle DlnaInit(const DlnaInitSettings* settings)
{
    if (!settings) return nullptr;
    auto* svc = new Service;
    svc->settings = *settings;
    if (settings->ipAddr) svc->ipAddr = settings->ipAddr;
    svc->settings.ipAddr = svc->ipAddr.c_str();
    dlna::register_handle(svc);
    return svc;
}

extern "C" void DlnaUnInit(DlnaHandle handle)
{
    auto* svc = static_cast<Service*>(handle);
    if (!svc || !dlna::unregister_handle(svc)) return;
    std::set<Session*> left;
    {
        std::lock_guard<std::mutex> lock(svc->mutex);
        left.swap(svc->sessions);
    }
    // Sessions still open at shut-down are ended and released here.
    for (Session* s : left) {
        if (!dlna::unregister_handle(s)) continue;  // being closed right now
        dlna::stop_and_join(s);
        dlna::hls_close_handoffs(s);
        delete s;
    }
    svc->pool.shutdown();
    dlna::probe_helpers_close();
    delete svc;
}

// Lifecycle of the UPnP stack: settings, the interface table, the thread that
// runs the GLib main loop with one GUPnP context per served interface address
// (made as interfaces arrive, released as they leave), link changes, and the
// start/stop sequence.
#include "upnp_internal.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <glib/gstdio.h>
#include <glib-unix.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vupnp {

Stack& stack() {
    static Stack* s = new Stack;  // lives for the process: workers may outlive static destruction
    return *s;
}

namespace {

thread_local bool t_onLoop = false;

bool on_loop_thread() { return t_onLoop; }

// Work for the loop thread waits in a queue of ours and is signalled through
// an eventfd the loop watches: other threads never touch the main context, and
// the hand-off goes through a lock ThreadSanitizer sees (GLib's are futexes).
struct Mailbox {
    std::mutex m;
    std::deque<std::function<void()>> queue;
    int fd = -1;
    GSource* source = nullptr;
};

Mailbox& mailbox() {
    static Mailbox* b = new Mailbox;  // lives for the process, like the stack
    return *b;
}

// Runs what was queued when the loop woke; later posts wake it again.
gboolean drain_mailbox(gint fd, GIOCondition, gpointer) {
    Mailbox& b = mailbox();
    uint64_t count;
    (void)!read(fd, &count, sizeof count);
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lk(b.m);
        work.swap(b.queue);
    }
    for (auto& fn : work) fn();
    return G_SOURCE_CONTINUE;
}

bool open_mailbox(GMainContext* ctx) {
    Mailbox& b = mailbox();
    b.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (b.fd < 0) return false;
    b.source = g_unix_fd_source_new(b.fd, G_IO_IN);
    g_source_set_callback(b.source, G_SOURCE_FUNC(drain_mailbox), nullptr, nullptr);
    g_source_attach(b.source, ctx);
    return true;
}

// After the loop thread has ended: work never run is dropped (its captures
// release what they hold, e.g. a socket on its way back).
void close_mailbox() {
    Mailbox& b = mailbox();
    g_source_destroy(b.source);
    g_source_unref(b.source);
    b.source = nullptr;
    std::deque<std::function<void()>> left;
    int fd;
    {
        std::lock_guard<std::mutex> lk(b.m);
        left.swap(b.queue);
        fd = b.fd;
        b.fd = -1;
    }
    close(fd);
}

// Never runs on the calling thread (unlike g_main_context_invoke).
void post(std::function<void()> fn) {
    Mailbox& b = mailbox();
    std::lock_guard<std::mutex> lk(b.m);
    if (b.fd < 0) return;
    b.queue.push_back(std::move(fn));
    uint64_t one = 1;
    (void)!write(b.fd, &one, sizeof one);
}

// The host's own address, when no interface is named and it gave a usable one.
std::string only_address(const Stack& st) {
    in_addr a{};
    if (!st.names.empty() || inet_pton(AF_INET, st.ipAddress.c_str(), &a) != 1) return "";
    if (a.s_addr == htonl(INADDR_ANY) || a.s_addr == htonl(INADDR_BROADCAST)) return "";
    return st.ipAddress;
}

// Named interfaces are served (never the WAN one); with none named, the one
// holding the host's address, or else every interface.
bool served_interface(const Stack& st, const std::string& name, const std::string& address) {
    if (!st.wanInterface.empty() && name == st.wanInterface) return false;
    if (!st.names.empty())
        return std::find(st.names.begin(), st.names.end(), name) != st.names.end();
    std::string only = only_address(st);
    return only.empty() || only == address;
}

size_t name_rank(const Stack& st, const std::string& name) {
    auto it = std::find(st.names.begin(), st.names.end(), name);
    return static_cast<size_t>(it - st.names.begin());
}

void sort_table(const Stack& st, std::vector<Interface>& table) {
    std::stable_sort(table.begin(), table.end(), [&](const Interface& a, const Interface& b) {
        size_t ra = name_rank(st, a.name), rb = name_rank(st, b.name);
        return ra != rb ? ra < rb : a.addr < b.addr;
    });
}

// The interfaces of the settings that have an IPv4 address now (getifaddrs).
std::vector<Interface> scan_interfaces(Stack& st) {
    std::vector<Interface> table;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return table;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        Interface i;
        i.name = it->ifa_name;
        i.addr = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        if (it->ifa_netmask)
            i.mask = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
        in_addr a{htonl(i.addr)};
        char text[INET_ADDRSTRLEN];
        std::string address = inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
        if (!served_interface(st, i.name, address)) continue;
        i.address = intern_address(address);
        table.push_back(i);
    }
    freeifaddrs(list);
    sort_table(st, table);
    return table;
}

bool same_addresses(const std::vector<Interface>& a, const std::vector<Interface>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].addr != b[i].addr || a[i].name != b[i].name) return false;
    return true;
}

// Loop thread: the table from the contexts now served; reports a change.
void refresh_table(bool report) {
    Stack& st = stack();
    VUPnPLinkChangeCallback cb = nullptr;
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        std::vector<Interface> table;
        for (const auto& s : st.served) {
            Interface i;
            i.name = s->name;
            i.addr = s->addr;
            i.mask = s->mask;
            i.address = intern_address(s->address);
            table.push_back(i);
        }
        sort_table(st, table);
        if (same_addresses(table, st.interfaces)) return;
        st.interfaces = std::move(table);
        if (report && st.device && st.device->description)
            cb = st.device->description->linkChangeCallback;
    }
    st.changed.notify_all();
    if (cb) st.pool.submit([cb] { cb(nullptr, nullptr, nullptr, nullptr); });
}

void on_context_available(void*, GUPnPContext* context, gpointer) {
    Stack& st = stack();
    std::string name = gssdp_client_get_interface(GSSDP_CLIENT(context));
    const char* host = gssdp_client_get_host_ip(GSSDP_CLIENT(context));
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        if (st.stopping || !served_interface(st, name, host ? host : "")) return;
    }
    Served* s = served_create(context);
    if (!s) return;
    bool report;
    {
        // Written under the mutex as the starting thread reads it.
        std::lock_guard<std::mutex> lk(st.mutex);
        st.served.emplace_back(s);
        report = st.startupDone;
    }
    if (report) {
        refresh_table(true);
    } else {
        st.changed.notify_all();
    }
}

void on_context_unavailable(void*, GUPnPContext* context, gpointer) {
    Stack& st = stack();
    auto it = std::find_if(st.served.begin(), st.served.end(),
                           [&](const auto& s) { return s->context == context; });
    if (it == st.served.end()) return;
    Served* s = it->release();
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        st.served.erase(it);
    }
    served_destroy(s);
    refresh_table(true);
}

// One context per served interface address, made here rather than by GUPnP's
// context manager: the manager makes a context (sockets bound, loopback too)
// for every interface and only then filters them.
void open_context(Stack& st, const Interface& i, const std::string& key) {
    GInetAddress* addr = g_inet_address_new_from_string(i.address);
    GError* err = nullptr;
    GUPnPContext* context = addr ? gupnp_context_new_full(i.name.c_str(), addr, st.port,
                                                          GSSDP_UDA_VERSION_1_0, &err)
                                 : nullptr;
    if (addr) g_object_unref(addr);
    if (!context) {
        if (st.refusedContexts.insert(key).second)
            printf("VUPnP: interface %s (%s) cannot be served: %s\n", i.name.c_str(), i.address,
                   err ? err->message : "no context");
        g_clear_error(&err);
        return;
    }
    st.refusedContexts.erase(key);
    keep_http_direct(context);
    st.contexts[key] = context;
    on_context_available(nullptr, context, nullptr);
}

void close_context(Stack& st, std::map<std::string, GUPnPContext*>::iterator it) {
    GUPnPContext* context = it->second;
    st.contexts.erase(it);
    on_context_unavailable(nullptr, context, nullptr);
    g_object_unref(context);
}

// Loop thread: a context for each served interface that is up and has an
// IPv4 address, none for the others.
void sync_contexts(Stack& st) {
    std::set<std::string> up;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it; it = it->ifa_next)
            if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET && (it->ifa_flags & IFF_UP))
                up.insert(it->ifa_name);
        freeifaddrs(list);
    }
    std::set<std::string> wanted;
    for (const Interface& i : scan_interfaces(st)) {
        if (!up.count(i.name)) continue;
        std::string key = i.name + " " + i.address;
        wanted.insert(key);
        if (!st.contexts.count(key)) open_context(st, i, key);
    }
    for (auto it = st.contexts.begin(); it != st.contexts.end();) {
        auto next = std::next(it);
        if (!wanted.count(it->first)) close_context(st, it);
        it = next;
    }
}

gboolean on_watch(gpointer) {
    Stack& st = stack();
    bool stopping;
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        stopping = st.stopping;
    }
    if (!stopping) sync_contexts(st);
    return G_SOURCE_CONTINUE;
}

void create_manager(Stack& st) {
    sync_contexts(st);
    st.watch = g_timeout_source_new(1000);
    g_source_set_callback(st.watch, on_watch, nullptr, nullptr);
    g_source_attach(st.watch, st.mainContext);
}

std::atomic<int> liveContexts{0};

void loop_main(GMainContext* ctx, GMainLoop* loop) {
    t_onLoop = true;
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    // Let queued byebye messages and answers go out, and let work in flight
    // (a service reading its own SCPD) end so every context releases its
    // sockets before the next start binds them again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < 100 && g_main_context_iteration(ctx, FALSE); ++i) {
    }
    while (liveContexts > 0 && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(ctx, FALSE)) g_usleep(2000);
    }
    g_main_context_pop_thread_default(ctx);
}

// Loop thread, last tasks: answers and byebye; then, once the queued byebye
// messages are out, the release of every GUPnP object.
gboolean release_all(gpointer) {
    Stack& st = stack();
    std::vector<std::unique_ptr<Served>> gone;
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        gone.swap(st.served);
    }
    for (auto& s : gone) served_destroy(s.release());
    if (st.watch) {
        g_source_destroy(st.watch);
        g_source_unref(st.watch);
        st.watch = nullptr;
    }
    for (auto& c : st.contexts) g_object_unref(c.second);
    st.contexts.clear();
    st.refusedContexts.clear();
    g_main_loop_quit(st.loop);
    return G_SOURCE_REMOVE;
}

// How long the queued SSDP messages of a context take to go out once its
// byebyes are queued: the messages of a recent announcement (a byebye and
// two alives per resource) may still wait ahead of them.
guint drain_time_ms(const Served& s) {
    if (!s.root || !gupnp_root_device_get_available(s.root)) return 0;
    auto resources = static_cast<long long>(3 + s.bindings.size());
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - s.announcedAt).count();
    long long ahead = std::max(0LL, 3 * resources * kMessageDelayMs - since);
    return static_cast<guint>(ahead + (resources + 2) * kMessageDelayMs + 100);
}

void teardown() {
    Stack& st = stack();
    apply_answers();
    guint wait = 0;
    for (auto& s : st.served) {
        wait = std::max(wait, drain_time_ms(*s));
        served_set_available(*s, false);
    }
    GSource* src = g_timeout_source_new(wait);
    g_source_set_callback(src, release_all, nullptr, nullptr);
    g_source_attach(src, st.mainContext);
    g_source_unref(src);
}

void remove_tree(const std::string& dir) {
    GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
    if (!d) return;
    while (const char* name = g_dir_read_name(d)) {
        std::string path = dir + "/" + name;
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
            remove_tree(path);
        else
            g_unlink(path.c_str());
    }
    g_dir_close(d);
    g_rmdir(dir.c_str());
}

// Host thread: waits until every interface of the table has its context.
void wait_for_contexts(Stack& st) {
    std::unique_lock<std::mutex> lk(st.mutex);
    st.changed.wait_for(lk, std::chrono::seconds(3), [&] {
        for (const auto& i : st.interfaces) {
            bool found = false;
            for (const auto& s : st.served) found = found || s->addr == i.addr;
            if (!found) return false;
        }
        return st.pendingIntrospections == 0;
    });
}

// The UPnP port must be free on every address served now; GUPnP would only
// warn and serve nothing. Named interfaces without an address are waited for.
bool port_free(const Stack& st) {
    for (const auto& n : st.names) {
        bool present = false;
        for (const auto& i : st.interfaces) present = present || i.name == n;
        if (!present)
            printf("VUPnP_Start(): interface %s has no IPv4 address yet; it is served once it has "
                   "one\n", n.c_str());
    }
    for (const auto& i : st.interfaces) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(st.port);
        sa.sin_addr.s_addr = htonl(i.addr);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        int err = errno;
        close(fd);
        if (!ok) {
            printf("VUPnP_Start(): the UPnP port %u on %s (%s) cannot be used: %s\n", st.port,
                   i.address, i.name.c_str(), strerror(err));
            return false;
        }
    }
    return true;
}

}  // namespace

void track_lifetime(GObject* object) {
    ++liveContexts;
    g_object_weak_ref(object, [](gpointer, GObject*) { --liveContexts; }, nullptr);
}

const char* intern_address(const std::string& text) {
    return stack().internedAddresses.insert(text).first->c_str();
}

int interface_index_of(uint32_t addr) {
    const auto& table = stack().interfaces;
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].addr == addr) return static_cast<int>(i);
    return -1;
}

void run_on_loop(const std::function<void()>& fn) {
    Stack& st = stack();
    if (on_loop_thread()) {
        fn();
        return;
    }
    GMainContext* ctx;
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        ctx = st.mainContext;
    }
    if (!ctx) return;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
        fn();
        std::lock_guard<std::mutex> lk(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return done; });
}

bool post_to_loop(std::function<void()> fn) {
    Stack& st = stack();
    std::lock_guard<std::mutex> lk(st.mutex);
    if (!st.mainContext || !st.started) return false;
    post(std::move(fn));
    return true;
}

}  // namespace vupnp

using namespace vupnp;

extern "C" int VUPnP_Initialize(const UPnPInitSettings* settings) {
    if (!settings) return -1;
    Stack& st = stack();
    std::lock_guard<std::mutex> lk(st.mutex);
    if (st.started) return -1;
    st.ipAddress = settings->ipAddress ? settings->ipAddress : "";
    st.names.clear();
    uint32_t n = std::min<uint32_t>(settings->numInterfaces, VUPNP_MAX_INTERFACES);
    for (uint32_t i = 0; i < n; ++i)
        if (settings->interfaces[i] && settings->interfaces[i][0])
            st.names.emplace_back(settings->interfaces[i]);
    st.wanInterface.assign(settings->wanInterface,
                           strnlen(settings->wanInterface, sizeof settings->wanInterface));
    st.port = settings->port ? settings->port : 2468;
    st.ssdpRefresh = settings->ssdpRefresh ? settings->ssdpRefresh : 1800;
    st.interfaces = scan_interfaces(st);
    st.connections.discard();  // registrations of an earlier run are void now
    st.initialised = true;
    return 0;
}

extern "C" int VUPnP_Start(void) {
    Stack& st = stack();
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        if (!st.initialised) return -1;
        if (st.started) return 0;
        if (!port_free(st)) return -1;
        gchar* dir = g_dir_make_tmp("vupnp-XXXXXX", nullptr);
        if (!dir) return -1;
        st.documentDir = dir;
        g_free(dir);
        st.mainContext = g_main_context_new();
        st.loop = g_main_loop_new(st.mainContext, FALSE);
        if (!open_mailbox(st.mainContext)) {
            g_main_loop_unref(st.loop);
            g_main_context_unref(st.mainContext);
            st.loop = nullptr;
            st.mainContext = nullptr;
            remove_tree(st.documentDir);
            st.documentDir.clear();
            return -1;
        }
        st.started = true;
        st.stopping = false;
        st.startupDone = false;
    }
    st.pool.start(4, 32);
    direct_start();
    st.loopThread = std::thread(loop_main, st.mainContext, st.loop);
    run_on_loop([&] { create_manager(st); });
    wait_for_contexts(st);
    run_on_loop([&] {
        {
            std::lock_guard<std::mutex> lk(st.mutex);
            st.startupDone = true;
        }
        refresh_table(true);
    });
    st.connections.start();
    return 0;
}

extern "C" int VUPnP_Stop(void) {
    Stack& st = stack();
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        if (!st.started || st.stopping) return 0;
        st.stopping = true;
    }
    st.connections.stop();
    direct_stop();
    st.pool.drain();
    run_on_loop(teardown);
    st.loopThread.join();
    st.pool.stop();
    GMainContext* ctx;
    GMainLoop* loop;
    {
        std::lock_guard<std::mutex> lk(st.mutex);
        ctx = st.mainContext;
        loop = st.loop;
        st.mainContext = nullptr;
        st.loop = nullptr;
        st.started = false;
        st.stopping = false;
    }
    close_mailbox();
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
    remove_tree(st.documentDir);
    st.documentDir.clear();
    return 0;
}

extern "C" int VUPnP_GetTotalInterfaces(void) {
    Stack& st = stack();
    std::lock_guard<std::mutex> lk(st.mutex);
    return static_cast<int>(st.interfaces.size());
}

extern "C" const char* VUPnP_GetIPAddress(int index) {
    Stack& st = stack();
    std::lock_guard<std::mutex> lk(st.mutex);
    if (index < 0 || static_cast<size_t>(index) >= st.interfaces.size()) return nullptr;
    return st.interfaces[static_cast<size_t>(index)].address;
}

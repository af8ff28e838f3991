// Inner records of the UPnP stack adapter over GUPnP/GSSDP: the stack's one
// context struct (settings, interface table, device, GLib loop, worker pool,
// connection loop) and the helpers the upnp_*.cpp files share.
#pragma once

#include "vupnp.h"

#include <libgupnp/gupnp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct VUPnPStateVariable {
    const StateVariableInfo* info = nullptr;
    VUPnPService* service = nullptr;
    std::string value;     // guarded by Stack::mutex
    std::string lastSent;  // last value evented (loop thread, under the mutex)
};

struct VUPnPService {
    const ServiceInfo* info = nullptr;
    VUPnPDevice* device = nullptr;
    std::vector<std::unique_ptr<VUPnPStateVariable>> variables;
    std::string moderateNamespace;  // LastChange namespace, "" = none
};

struct VUPnPDevice {
    struct Custom {
        std::string element, text, attribute;
    };
    DeviceDescription* description = nullptr;
    std::string deviceType = "urn:schemas-upnp-org:device:MediaServer:1";
    std::vector<Custom> customs;
    std::vector<std::unique_ptr<VUPnPService>> services;
    std::string friendlyName;  // set by VUPnP_SetFriendlyName; "" = the record's
    bool available = true;
};

// One invocation of an action, handed to a worker thread.
struct VUPnPAction {
    const ActionInfo* info = nullptr;
    VUPnPService* service = nullptr;
    size_t argCount = 0;
    std::vector<bool> present;          // per argument: a value was received/set
    std::vector<std::string> values;    // per argument; out-values escaped for the SOAP body
    int interfaceIndex = -1;
    uint32_t peerIp4 = 0;               // host byte order
    GUPnPServiceAction* gaction = nullptr;  // owned reference; answered on the loop thread
    // Or taken from the HTTP server before GUPnP (upnp_soap.cpp): the paused
    // request (owned reference), its body, and the answer the worker wrote.
    SoupServerMessage* msg = nullptr;
    GBytes* body = nullptr;
    std::string response;
    bool gone = false;                  // the connection ended before the answer
    int result = 0;
};

namespace vupnp {

// Spacing of queued SSDP messages; a stop waits for its byebyes to go out.
constexpr guint kMessageDelayMs = 20;

struct Interface {
    std::string name;
    const char* address = nullptr;  // interned text, lives for the process
    uint32_t addr = 0;              // host byte order
    uint32_t mask = 0;
};

struct Served;
struct ServerGuard;

// One service of the root device on one context.
struct Binding {
    Served* served = nullptr;
    VUPnPService* service = nullptr;
    GUPnPServiceInfo* gservice = nullptr;  // owned reference
};

// One GUPnP context (one interface address) with the root device on it.
struct Served {
    GUPnPContext* context = nullptr;  // owned reference
    std::string name;
    std::string address;
    uint32_t addr = 0, mask = 0;      // host byte order
    std::string dir;                  // its description and SCPD files
    GUPnPRootDevice* root = nullptr;
    std::vector<std::unique_ptr<Binding>> bindings;
    std::chrono::steady_clock::time_point announcedAt;  // last time made available
    ServerGuard* guard = nullptr;     // its HTTP connections
};

// Worker threads for action handlers and link-change callbacks.
class WorkerPool {
public:
    void start(size_t minThreads, size_t maxThreads);
    bool submit(std::function<void()> job);  // false when stopped
    void drain();                            // waits until no job is queued or running
    void stop();                             // drain, then join every thread
private:
    void run();
    std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t busy_ = 0, waiting_ = 0, max_ = 0;
    bool stopping_ = false, running_ = false;
};

// Poll thread calling the accept handlers of the registered listeners.
class ConnectionLoop {
public:
    VUPnPConnection* add(int socket, int flags, VUPnPAcceptHandler h, void* user, int ifIndex);
    int remove(VUPnPConnection* c, bool closeSocket);
    void start();
    void stop();      // joins the thread; registrations stay (inactive)
    void discard();   // frees every registration (stopped loop only)
private:
    void run();
    void wake();
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<VUPnPConnection*> list_;
    VUPnPConnection* running_ = nullptr;
    std::thread thread_;
    std::thread::id threadId_;
    int wakeFd_ = -1;
    bool stop_ = false;
    bool polling_ = false;     // the poll thread runs
    uint64_t generation_ = 0;  // raised by every removal
    uint64_t polled_ = 0;      // the generation the poll thread's socket set reflects
};

struct Stack {
    std::mutex mutex;  // settings, interfaces, device records, variable values
    std::condition_variable changed;

    // Settings of VUPnP_Initialize.
    bool initialised = false;
    std::string ipAddress;
    std::vector<std::string> names;
    std::string wanInterface;
    uint16_t port = 2468;
    uint32_t ssdpRefresh = 1800;

    std::vector<Interface> interfaces;
    std::set<std::string> internedAddresses;
    VUPnPDevice* device = nullptr;

    // Running state.
    bool started = false;
    bool stopping = false;
    bool startupDone = false;  // link changes are reported from here on
    int pendingIntrospections = 0;
    GMainContext* mainContext = nullptr;
    GMainLoop* loop = nullptr;
    std::thread loopThread;
    // The contexts made for the served interfaces, by "name address", and the
    // timer that looks for interfaces arriving or leaving (loop thread only).
    std::map<std::string, GUPnPContext*> contexts;
    std::set<std::string> refusedContexts;  // reported once each
    GSource* watch = nullptr;
    std::vector<std::unique_ptr<Served>> served;  // loop thread only
    std::string documentDir;  // description/SCPD files, one folder per context

    WorkerPool pool;
    ConnectionLoop connections;

    // Answers coming back from the workers, applied on the loop thread.
    std::mutex answersMutex;
    std::deque<VUPnPAction*> answers;
};

Stack& stack();

// Runs fn on the loop thread and waits for it (directly when already there).
void run_on_loop(const std::function<void()>& fn);
// Queues fn on the loop thread without waiting; false when the stack is not running.
bool post_to_loop(std::function<void()> fn);

// Counts the object until it is finalized; a stop waits for the count to drop.
void track_lifetime(GObject* object);
// Before the context is used: its traffic and its services' events go direct.
void keep_http_direct(GUPnPContext* context);

// Interface table helpers (upnp_context.cpp).
const char* intern_address(const std::string& text);  // call with stack().mutex held
int interface_index_of(uint32_t addr);                // call with stack().mutex held

// Text helpers (upnp_description.cpp).
std::string xml_escape(std::string_view text);
std::string xml_unescape(std::string_view text);  // one level
std::string device_description(const VUPnPDevice& device, const std::string& address,
                               uint16_t port);
std::string service_scpd(const ServiceInfo& info);
bool write_documents(const VUPnPDevice& device, const std::string& dir,
                     const std::string& address, uint16_t port);

// Served contexts (upnp_device.cpp), loop thread only.
void attach_device(Served& s);
void detach_device(Served& s);
Served* served_create(GUPnPContext* context);
void served_destroy(Served* s);
void served_set_available(Served& s, bool available);
bool served_rewrite(Served& s);

// Connections of a context's HTTP server (upnp_server_conns.cpp), loop thread.
constexpr uint32_t kDefaultIdleTimeoutMs = 20000;
ServerGuard* server_guard_attach(SoupServer* server, Served* served);
void server_guard_detach(ServerGuard* guard);
// Closes the message's connection now, after a bare status line unless 0.
void close_connection_of(SoupServerMessage* msg, guint status);
void adopt_connection(ServerGuard* guard, GSocket* socket);  // the server takes it
bool guard_alive(ServerGuard* guard);
uint32_t idle_timeout_ms();  // any thread

// Control connections served on threads of their own (upnp_direct.cpp).
// serve_directly: loop thread, false when the HTTP server is to take it.
bool serve_directly(ServerGuard* guard, const Served* served, GSocket* socket);
void direct_start();
void direct_stop();  // ends every such connection and joins its thread

// Request bounds (upnp_request_check.cpp), loop thread unless said.
constexpr size_t kMaxRequestBody = 256 * 1024;
constexpr int kMaxRequestDepth = 32;
void watch_request(SoupServerMessage* msg);  // at request-started
void check_request_body(Served* served, SoupServerMessage* msg);  // at request-read
// Any thread: true when the body is a shallow envelope whose Body starts with
// the action; hands each of the action's child elements to the sink (if any).
using ArgumentSink = std::function<void(const char* name, const char* value)>;
bool read_soap_body(const char* data, size_t size, const std::string& action,
                    const ArgumentSink& sink);
std::string soap_fault(int code, const char* description);  // the whole envelope

// SOAP actions answered without GUPnP (upnp_soap.cpp).
bool take_soap_action(Served* served, SoupServerMessage* msg, const std::string& action);
void write_soap_response(VUPnPAction* a);  // worker
void send_soap_response(VUPnPAction* a);   // loop thread; frees a

// Actions (upnp_actions.cpp), loop thread.
void on_action_invoked(GUPnPService* gservice, GUPnPServiceAction* gaction, VUPnPService* svc,
                       Served* served);
VUPnPAction* new_action(const ActionInfo* info, VUPnPService* svc, uint32_t servedAddr);
// Any thread: reads the arguments, runs the handler and writes the answer
// (GUPnP's out-values, or the whole envelope into a->response).
void run_action(VUPnPAction* a);
bool submit_action(VUPnPAction* a);  // false when the pool is stopped
const char* action_error_text(int code);
uint32_t peer_ip4(SoupServerMessage* msg);  // host byte order, 0 when not IPv4
void apply_answers();

// Eventing (upnp_eventing.cpp), loop thread.
void on_query_variable(VUPnPService* svc, const char* name, GValue* value);
void notify_variable(VUPnPStateVariable* var);
std::string last_change_text(VUPnPService* svc, const VUPnPStateVariable* only);

// Lookup helpers.
const ActionInfo* find_action(const VUPnPService& svc, const char* name);
VUPnPStateVariable* find_variable(VUPnPService& svc, const char* name);

}  // namespace vupnp

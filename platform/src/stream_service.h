/* The streaming service object and its sessions, shared by the service,
 * session and file-sender sources. A session that is started streams on a
 * worker thread the service owns; that thread delivers the one end-of-stream
 * callback of the session before it ends, and Close joins it. */
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "dlna_stream.h"
#include "stream_internal.h"

namespace dlna {

struct Session;

struct Service {
    DlnaInitSettings settings{};
    std::string ipAddr;
    std::mutex mutex;
    std::set<Session*> sessions;   // every open session, under mutex
};

struct Session {
    Service* service = nullptr;
    SessionOpenSettings open{};
    std::string sourceText;
    StreamSource source;
    psi_info psi{};
    bool psiRead = false;
    bool psiValid = false;

    // Byte range being sent, inclusive.
    int64_t begin = 0, end = -1;
    std::thread worker;
    std::atomic<bool> started{false};
    std::atomic<bool> active{false};
    std::atomic<bool> stopRequested{false};
    int wakeFd = -1;               // eventfd that wakes the sender for a stop
    std::chrono::steady_clock::time_point startTime;
    std::atomic<uint64_t> bytesSent{0};
};

// Handle checks: true while the object is registered (opened and not closed).
bool service_alive(Service* s);
bool session_alive(Session* s);
void register_session(Session* s);
// True for the one caller that took the session out (it then releases it).
bool unregister_session(Session* s);

// Worker body: sends the session's range to its client socket, then calls the
// end-of-stream callback once.
void run_file_session(Session* s);

// Stops a running session's worker and joins it (not from the worker itself).
void stop_and_join(Session* s);

}  // namespace dlna

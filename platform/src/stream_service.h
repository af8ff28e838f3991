/* The streaming service object and its sessions, shared by the service,
 * session, pool and file-sender sources. A session that is started streams on
 * one of the service's pooled worker threads (a small file range the socket
 * takes at once: on the starting thread); that thread delivers the one
 * end-of-stream callback of the session, and Close waits for it. */
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <sys/stat.h>

#include "dlna_stream.h"
#include "stream_hls.h"
#include "stream_internal.h"
#include "stream_transcode.h"

namespace dlna {

struct Session;
struct LiveRelay;  // stream_live_session.cpp
namespace live {
class Subscription;
}
struct Recording;  // stream_record.cpp

// Worker threads kept between sessions: a started session goes to an idle
// worker, or to a new one when none is idle, so it never waits behind others.
// A worker idle for a while ends.
class WorkerPool {
public:
    ~WorkerPool() { shutdown(); }
    bool run(Session* s);          // false when no thread could take it
    void shutdown();               // ends every worker (no session may be queued)

private:
    void work(int wakeFd);
    std::mutex m_;
    std::condition_variable wake_, ended_;
    std::deque<Session*> queue_;
    int waiting_ = 0, live_ = 0;
    bool quitting_ = false;
};

struct Service {
    DlnaInitSettings settings{};
    std::string ipAddr;
    std::mutex mutex;
    std::set<Session*> sessions;   // every open session, under mutex
    WorkerPool pool;
};

enum class RunState { Idle, Queued, Running, Done };

// A session's open media file (closed with its last user) and its status at the open.
struct SessionFile {
    int fd = -1;
    struct stat opened{};
    ~SessionFile();
};
// The regular file at path for a session, with its status now in *st; nullptr
// when it is no readable regular file. On the platform's own threads the last
// file streamed stays open for the thread's next session on the same file.
std::shared_ptr<const SessionFile> open_session_file(const std::string& path, struct stat* st,
                                                     bool streamed);

struct Session {
    Service* service = nullptr;
    SessionOpenSettings open{};
    std::string sourceText;
    StreamSource source;
    std::shared_ptr<const SessionFile> file;  // opened once for the whole session
    int fileFd = -1;               // file's descriptor
    struct stat fileStat{};        // its status at the open: the probe key and the length sent
    psi_info psi{};
    bool psiRead = false;
    bool psiValid = false;

    // Byte range being sent, inclusive.
    int64_t begin = 0, end = -1;
    std::atomic<bool> started{false};
    std::atomic<bool> active{false};
    std::atomic<bool> stopRequested{false};
    std::mutex runMutex;           // guards state and wakeFd
    std::condition_variable runDone;
    RunState state = RunState::Idle;
    int wakeFd = -1;               // the running worker's eventfd that wakes it for a stop
    std::chrono::steady_clock::time_point startTime;
    std::atomic<uint64_t> bytesSent{0};
    std::shared_ptr<LiveRelay> live;  // live channel sessions: the relay of the channel's input
    std::unique_ptr<Transcoder> transcoder;  // set for a transcoding session
    std::shared_ptr<HlsState> hls;  // set for an HLS session
    std::shared_ptr<Recording> recording;  // recording sessions: the file written
};

// Handle checks: true while the object is registered (opened and not closed).
bool service_alive(Service* s);
bool session_alive(Session* s);
void register_session(Session* s);
// True for the one caller that took the session out (it then releases it).
bool unregister_session(Session* s);

// Worker body: sends the session's range to its client socket, then calls the
// end-of-stream callback once; wakeFd is the worker's stop eventfd.
void run_file_session(Session* s, int wakeFd);

// Live channel sessions: subscribes the session to the input its source
// names (false with the reason when there is none), and the relay that runs
// on the worker thread.
bool open_live_session(Session* s, std::string* why);
void run_live_session(Session* s, int wakeFd);
// The subscription of s's live relay for a session that reads it itself (an
// HLS session transcodes it), the relay released; channel gets its title.
std::unique_ptr<live::Subscription> take_live_subscription(Session* s, std::string* channel);
// Sender helpers of the worker: waiting for room on the non-blocking client
// socket (or a stop), the session's stream prefix, and the SIGPIPE a failed
// send may leave pending on the worker.
enum class Wait { Ready, Stop, Gone };
Wait wait_writable(const Session& s, int sock, int wakeFd);
bool send_prefix(Session& s, int sock, int wakeFd);
void drop_pending_sigpipe();

// Transcoding sessions: the transcoder of s's source (false, logged, when it
// cannot be made), the stream information of its output, and the worker body
// that sends its transport stream.
bool open_transcoder(Session* s);
void transcode_psi(const Transcoder& t, psi_info* psi);
void run_transcode_session(Session* s, int wakeFd);

// True on the worker thread while it runs s (its end-of-stream callback);
// a Close there calls released_in_own_callback() before it frees s.
bool in_own_callback(Session* s);
void released_in_own_callback();

// Hands a session whose range is set to a worker thread; 0, or -1.
int start_on_worker(Session* s);

// What the socket takes at once of a plain file's range goes out on the
// caller's thread: a small range whole (no hand-over to a worker and back), of
// a larger one the first chunk. True when all of it went; otherwise begin has
// moved past what went and a worker sends the rest.
bool send_range_now(Session& s);
// The end of a session sent whole by the caller: started, then its one
// end-of-stream callback on the caller's thread.
void end_on_caller(Session* s);
void end_of_run(Session* s);

// Stops a started session and waits until its end-of-stream callback has run
// (at once when called from that callback).
void stop_and_join(Session* s);

}  // namespace dlna

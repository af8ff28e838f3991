// What HLS tests count to show that a client's sessions, sockets and threads
// come and go as they should: the server's HLS connection contexts (also their
// peak while a client runs) and this process's descriptors and threads.
#ifndef DMS_TEST_HLS_ACCOUNTING_H
#define DMS_TEST_HLS_ACCOUNTING_H
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "conn_ctx.h"

namespace hlstest {

// Connection contexts that carry an HLS text (one per running HLS client).
inline size_t contexts()
{
    size_t n = 0;
    if (!conn_ctx_list_mutex) return 0;
    vthread_mutex_lock(conn_ctx_list_mutex);
    for (conn_ctx_node* x = phead_conn_ctx_list; x; x = x->next) n += x->ctx && x->ctx->uri ? 1 : 0;
    vthread_mutex_unlock(conn_ctx_list_mutex);
    return n;
}

inline bool wait_contexts(size_t n, int ms)
{
    for (int i = 0; i < ms / 20 && contexts() != n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return contexts() == n;
}

inline size_t count_entries(const char* dir)
{
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename() != "." ? 1 : 0;
    return n;
}

// This process's descriptors and what they point at, for a failure message.
inline std::string fd_list()
{
    std::string out;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out += e.path().filename().string() + "->" + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
    }
    return out;
}

// The most HLS contexts seen at once from construction until stop().
class PeakContexts {
public:
    PeakContexts()
        : watch_([this] {
              while (!done_) {
                  size_t n = contexts();
                  if (n > most_) most_ = n;
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~PeakContexts() { stop(); }
    size_t stop()
    {
        done_ = true;
        if (watch_.joinable()) watch_.join();
        return most_;
    }

private:
    std::atomic<size_t> most_{0};
    std::atomic<bool> done_{false};
    std::thread watch_;
};

}  // namespace hlstest

#endif

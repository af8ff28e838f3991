/* The probe in a helper process: a scan probes thousands of files, and the
 * demuxer and decoder code and heap that libavformat touches doing so would
 * stay resident in the server long after. A child forked on the first probe
 * answers them over a socket pair and ends when no probe came for a while; a
 * file on which it dies or hangs is answered as not described, so a malformed
 * file cannot take the server down. Sanitizer builds probe in-process. */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>

#include "av_module.h"
#include "stream_internal.h"

namespace dlna {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHelper = false;
#else
constexpr bool kHelper = true;
#endif

constexpr int kHelperIdleMs = 5000;    // the helper ends after this long without a probe
constexpr int kAnswerMs = 15000;       // beyond the probe's own 5 s deadline
constexpr uint32_t kPathMax = 64 * 1024;

struct Reply {
    uint8_t valid;
    psi_info psi;
};

bool write_all(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads len bytes, waiting at most ms for each part; false on end, error or
// time-out (then *timedOut, when given, is set).
bool read_all(int fd, void* data, size_t len, int ms, bool* timedOut = nullptr)
{
    char* p = static_cast<char*>(data);
    while (len > 0) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && timedOut) *timedOut = true;
        if (r <= 0) return false;
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The helper ends at the end of the socket too: when the server has gone.
[[noreturn]] void helper_main(int sock)
{
    sigset_t all;
    sigemptyset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    // Only the socket stays open: a client connection of the server must close when it does.
    if (sock != 3) {
        dup2(sock, 3);
        close(sock);
    }
    close_range(4, ~0U, 0);
    prctl(PR_SET_NAME, "probe");
    std::string path;
    for (;;) {
        uint32_t len = 0;
        if (!read_all(3, &len, sizeof len, kHelperIdleMs) || len == 0 || len > kPathMax) _exit(0);
        path.resize(len);
        if (!read_all(3, path.data(), len, kAnswerMs)) _exit(0);
        Reply r{};
        r.valid = probe_media_file_here(path, &r.psi) ? 1 : 0;
        if (!write_all(3, &r, sizeof r)) _exit(0);
    }
}

// One helper process; used by one caller at a time.
class Helper {
public:
    ~Helper() { close_socket(); }

    // True when the helper answered; false when none could be started.
    bool probe(const std::string& path, psi_info* psi, bool* valid)
    {
        for (int attempt = 0; attempt < 2; attempt++) {
            if (sock_ < 0 && !start()) return false;
            uint32_t len = static_cast<uint32_t>(path.size());
            if (!write_all(sock_, &len, sizeof len) || !write_all(sock_, path.data(), len)) {
                close_socket();  // it had ended while idle: a new one takes the file
                continue;
            }
            Reply r;
            bool hung = false;
            if (!read_all(sock_, &r, sizeof r, kAnswerMs, &hung)) {
                // It died or hung on this very file. Its end of the socket still
                // open means it is alive: only then is its pid its own to signal.
                if (hung) kill(pid_, SIGKILL);
                close_socket();
                return answer_undescribed(path, psi, valid);
            }
            *psi = r.psi;
            *valid = r.valid != 0;
            return true;
        }
        return false;
    }

private:
    // Forked twice, so that the helper is nobody's child here to wait for:
    // the middle process tells its pid and ends at once.
    bool start()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        pid_t middle = fork_outside_av_loader();
        if (middle == 0) {
            close(sv[0]);
            pid_t pid = fork();
            if (pid == 0) helper_main(sv[1]);
            _exit(pid > 0 && write_all(sv[1], &pid, sizeof pid) ? 0 : 1);
        }
        close(sv[1]);
        int status = 1;
        if (middle > 0)
            while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
        pid_t pid = -1;
        if (middle < 0 || status != 0 || !read_all(sv[0], &pid, sizeof pid, kAnswerMs)) {
            close(sv[0]);
            return false;
        }
        pid_ = pid;
        sock_ = sv[0];
        return true;
    }

    // The helper ends when it reads the end of the socket.
    void close_socket()
    {
        if (sock_ >= 0) close(sock_);
        sock_ = -1;
        pid_ = -1;
    }

    static bool answer_undescribed(const std::string& path, psi_info* psi, bool* valid)
    {
        memset(psi, 0, sizeof *psi);
        struct stat st;
        if (stat(path.c_str(), &st) == 0) psi->contentLength = static_cast<uint64_t>(st.st_size);
        *valid = false;
        return true;
    }

    int sock_ = -1;
    pid_t pid_ = -1;
};

// Idle helpers; concurrent probes (the scan probes on several threads) each take one.
class HelperPool {
public:
    bool probe(const std::string& path, psi_info* psi, bool* valid)
    {
        if (path.empty() || path.size() > kPathMax) return false;
        std::unique_ptr<Helper> h;
        {
            std::lock_guard<std::mutex> hold(mu_);
            if (!idle_.empty()) {
                h = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!h) h = std::make_unique<Helper>();
        bool answered = h->probe(path, psi, valid);
        std::lock_guard<std::mutex> hold(mu_);
        idle_.push_back(std::move(h));
        return answered;
    }

    void close_idle()
    {
        std::lock_guard<std::mutex> hold(mu_);
        idle_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<Helper>> idle_;
};

HelperPool& helpers()
{
    static HelperPool* pool = new HelperPool;  // lives as long as the process
    return *pool;
}

}  // namespace

bool probe_media_file(const std::string& path, psi_info* psi)
{
    bool valid = false;
    if (kHelper && helpers().probe(path, psi, &valid)) return valid;
    return probe_media_file_here(path, psi);
}

void probe_helpers_close() { helpers().close_idle(); }

}  // namespace dlna

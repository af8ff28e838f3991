// Child-process driver of vlmmserver for black-box tests (see vlmm_process.h).
#include "vlmm_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace dmstest {
namespace {

using clock_type = std::chrono::steady_clock;

// Runs vlmmserver as a child and talks to it through two pipes, one to its stdin and one from its
// stdout and stderr. read_line does the reading: it cuts pending_ into lines and records them in
// lines_, and command, wait_for and wait_exit build on it. status_ stays negative until an exit is
// recorded. Deadlines are passed on as time left, clamped to 0 because poll takes a negative
// timeout as endless.
int ms_until(clock_type::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

VlmmProcess::~VlmmProcess() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

bool VlmmProcess::start(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return false;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    std::string exe = std::string(DMS_BINARY_DIR) + "/vlmmserver";
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    argv_text.push_back("--console");
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The dup2 copies do not inherit O_CLOEXEC, so they survive execv while the original pipe
        // ends close.
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        dup2(from_child[1], 2);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    // If the parent kept the child's write end open, read_line would not see end of file when the
    // child exits.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    return pid_ > 0;
}

bool VlmmProcess::read_line(std::string* line, int timeout_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            lines_.push_back(*line);
            return true;
        }
        pollfd p{out_, POLLIN, 0};
        if (out_ < 0 || poll(&p, 1, ms_until(end)) != 1) return false;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::string VlmmProcess::command(const std::string& line, int timeout_ms) {
    std::string text = line + "\n";
    if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return "";
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    // Other lines met before the reply are skipped here but stay in lines_, where wait_for can
    // find them.
    while (read_line(&got, ms_until(end)))
        if (got.rfind("ok", 0) == 0 || got.rfind("error:", 0) == 0) return got;
    return "";
}

std::string VlmmProcess::wait_for(const std::string& text, int timeout_ms) {
    // Output already read counts too, so a match may predate this call; the oldest one wins.
    for (const std::string& l : lines_)
        if (l.find(text) != std::string::npos) return l;
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    while (read_line(&got, ms_until(end)))
        if (got.find(text) != std::string::npos) return got;
    return "";
}

int VlmmProcess::wait_exit(int timeout_ms) {
    if (status_ >= 0) return status_;
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string ignored;
    for (;;) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // Death by signal maps to 128 plus its number, so SIGTERM (15) gives 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (ms_until(end) == 0) return -1;
        // Reading on keeps the child from blocking on a full pipe. After end of file read_line
        // returns at once, so the sleep prevents a busy loop.
        if (!read_line(&ignored, 50)) usleep(20000);
    }
}

int VlmmProcess::stop(int timeout_ms) {
    if (pid_ <= 0) return -1;
    if (status_ < 0 && command("quit", 2000).empty()) kill(pid_, SIGTERM);
    int st = wait_exit(timeout_ms);
    if (st < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // This is 128 + 9 for SIGKILL. The call still returns -1, which tells the caller that the
        // child had to be killed; a later wait_exit returns 137.
        status_ = 137;
    }
    return st;
}

}  // namespace dmstest

// Runs the vlmmserver host program as a child process with its console on a
// pipe, for black-box tests: send a console command, wait for its answer line
// or for a line of its log, stop it and read its exit status.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace dmstest {

class VlmmProcess {
public:
    VlmmProcess() = default;
    ~VlmmProcess();
    VlmmProcess(const VlmmProcess&) = delete;
    VlmmProcess& operator=(const VlmmProcess&) = delete;

    // Starts DMS_BINARY_DIR/vlmmserver with args (plus --console); false when
    // it could not be started.
    bool start(const std::vector<std::string>& args);
    // Sends one console line and answers the first "ok"/"error:" line that
    // follows ("" on time-out or exit).
    std::string command(const std::string& line, int timeout_ms = 15000);
    // Waits for an output line that contains text; "" on time-out or exit.
    std::string wait_for(const std::string& text, int timeout_ms = 15000);
    // Sends "quit" (or SIGTERM when the console is closed) and answers the exit
    // status, -1 when it did not end in time (it is then killed).
    int stop(int timeout_ms = 10000);
    // Waits for the process to end by itself; the exit status or -1.
    int wait_exit(int timeout_ms);
    pid_t pid() const { return pid_; }
    // Every line printed so far (standard output and standard error).
    const std::vector<std::string>& lines() const { return lines_; }

private:
    bool read_line(std::string* line, int timeout_ms);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    int status_ = -1;
};

}  // namespace dmstest

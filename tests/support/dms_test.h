// Helpers shared by the test programs: temporary folders, fixture paths and a
// private network namespace so that network tests never touch real interfaces.
#pragma once
#include <string>

struct DmsOpenSettings;
struct VUPnPDevice;

namespace dmstest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// Path of a committed media fixture (tests/fixtures/NAME).
std::string fixture(const std::string& name);

// Writes text to a file, creating or truncating it; true on success.
bool write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// Waits up to timeout_ms for the scan thread to be ready (idle); true when it is.
bool wait_scan_ready(int timeout_ms = 5000);

// A server started on lo (127.0.0.1) over one media folder and scanned once;
// stopped by its destructor. extraConf holds further dms.conf lines.
class StartedServer {
public:
    StartedServer() = default;
    ~StartedServer();
    StartedServer(const StartedServer&) = delete;
    StartedServer& operator=(const StartedServer&) = delete;
    bool start(const std::string& media, const std::string& dbDir, int upnpPort, int contentPort,
               const std::string& extraConf = "");
    DmsOpenSettings* settings() const { return settings_; }
    VUPnPDevice* device() const { return dev_; }
private:
    DmsOpenSettings* settings_ = nullptr;
    VUPnPDevice* dev_ = nullptr;
};

// Moves the calling process into a new network namespace whose loopback is up
// and carries multicast (239.0.0.0/8 routed on lo). Call before any thread is
// started. Answers false with the reason when that is not possible (not root).
bool enter_private_netns(std::string* why);

// GTEST_SKIP()s the current test unless the process is in a private namespace.
#define DMS_REQUIRE_NETNS()                                                  \
    do {                                                                     \
        std::string why_;                                                    \
        if (!dmstest::enter_private_netns(&why_)) GTEST_SKIP() << why_;      \
    } while (0)

}  // namespace dmstest

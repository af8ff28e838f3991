// Implementation of the shared test helpers.
#include "dms_test.h"

#include <sched.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dirdbase.h"
#include "vdlna_dms.h"

namespace dmstest {

// Sets up and tears down what tests run against: scratch folders, small files, a server over one
// media folder, and a network namespace. StartedServer::start writes its config with write_file
// and uses wait_scan_ready to wait around the rescan; its destructor stops the server. The
// namespace outcome sits in statics, so it is settled once per process.
TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dmstest-XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Gives the owner back any rights a test took from the folder itself, since a non-root user
    // could not delete its entries without them. The error_code overloads keep failures from
    // throwing out of the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string fixture(const std::string& name) { return std::string(DMS_FIXTURES) + "/" + name; }

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_scan_ready(int timeout_ms) {
    // Time is counted in sleeps, not read from a clock: a timeout of 25 checks at 0, 10, 20 and 30
    // ms, then gives up.
    for (int waited = 0; VDlna_Dms_GetScanState() != SCAN_STATE_READY; waited += 10) {
        if (waited >= timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool StartedServer::start(const std::string& media, const std::string& dbDir, int upnpPort,
                          int contentPort, const std::string& extraConf) {
    std::string conf = dbDir + "/dms.conf";
    write_file(conf, "mediaDir=" + media + "\nmetaDbDir=" + dbDir + "\nServicePort=" +
                         std::to_string(upnpPort) + "\nContentXferPort=" +
                         std::to_string(contentPort) + "\nnetInterface=lo\n" + extraConf);
    settings_ = new DmsOpenSettings{};
    if (parseDmsConfOptions(conf.c_str(), settings_) != 0) return false;
    dev_ = Dms_Start(settings_, "127.0.0.1");
    if (!dev_) return false;
    wait_scan_ready(5000);
    VDlna_Dms_ReScan(settings_, media.c_str(), 1);
    return wait_scan_ready(20000);
}

StartedServer::~StartedServer() {
    // Dms_Stop still takes the settings, so they are deleted after it. A start that failed halfway
    // leaves settings without a device.
    if (dev_) Dms_Stop(dev_, settings_);
    delete settings_;
}

bool enter_private_netns(std::string* why) {
    static int state = 0;  // 0 not tried, 1 inside, -1 impossible
    static std::string reason;
    // unshare moves just the calling thread, and threads made later inherit its namespace. Another
    // try would switch to a fresh, unconfigured one, so the first outcome is reused.
    if (state == 0) {
        if (geteuid() != 0) {
            state = -1;
            reason = "needs root to create a network namespace";
        } else if (unshare(CLONE_NEWNET) != 0) {
            state = -1;
            reason = "unshare(CLONE_NEWNET) failed";
        } else if (system("ip link set lo up && ip link set lo multicast on && "
                          "ip route add 239.0.0.0/8 dev lo src 127.0.0.1") != 0) {
            state = -1;
            reason = "could not set up loopback multicast in the namespace";
        } else {
            state = 1;
        }
    }
    if (state < 0 && why) *why = reason;
    return state == 1;
}

}  // namespace dmstest

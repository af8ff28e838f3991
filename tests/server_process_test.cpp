// vlmmserver as a process in a private network namespace: a start that cannot
// work (metaDbDir a file, read-only, full or missing; the UPnP port taken)
// ends within 2 s with status 1 and a message that names the cause; under a
// 256-descriptor limit the server keeps answering; SIGHUP rescans the media
// folders and the server goes on; SystemUpdateID moves on across a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cds_soap_client.h"
#include "dms_test.h"
#include "upnp_test_net.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fixed port numbers work here because the fixture puts the test process into its own network
// namespace before a server starts.
constexpr int kUpnpPort = 2489;
constexpr int kContentPort = 8319;

// A plain record: nothing kills or reaps the process when a Child goes out of scope, so a test has
// to signal it and collect it with wait_exit.
struct Child {
    pid_t pid = -1;
    std::string log;
};

// Runs "sh -c script" with stdout and stderr into log.
Child spawn(const std::string& script, const std::string& log) {
    Child c;
    c.log = log;
    c.pid = fork();
    if (c.pid == 0) {
        // Mode "w" empties the log of an earlier run, so a search of the log finds only lines of
        // the current process.
        FILE* out = freopen(log.c_str(), "w", stdout);
        // Standard error shares the open file, and so its write position, with stdout; opened
        // separately, the two would overwrite each other.
        dup2(fileno(out), 2);
        execl("/bin/sh", "sh", "-c", script.c_str(), (char*)nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    return c;
}

// Exit status, or -1 when still running after waitMs.
int wait_exit(const Child& c, int waitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the process runs. Death by a signal counts as 128,
        // so a crash can't pass for status 0 or 1. Once a status is returned the process is
        // reaped, and its pid must not be signalled or waited for again.
        if (waitpid(c.pid, &status, WNOHANG) == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (Clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool wait_answering(int waitMs) {
    // The limit decides whether another probe may begin; it doesn't cut short one already under
    // way.
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    while (Clock::now() < end) {
        if (upnptest::status_of(upnptest::http_get("127.0.0.1", kUpnpPort, "/description.xml")) == 200)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class ServerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A skip in SetUp returns from it and keeps the test body from running, so no server is
        // started outside a private namespace.
        if (!dmstest::enter_private_netns(&why)) GTEST_SKIP() << why;
        fs::create_directories(dir_.file("media"));
        fs::copy_file(dmstest::fixture("jpeg_160x120.jpg"), dir_.file("media/one.jpg"));
        fs::create_directories(dir_.file("db"));
    }
    // Each call overwrites the same dms.conf, so the tests run one server at a time.
    std::string conf(const std::string& dbDir) {
        std::string path = dir_.file("dms.conf");
        dmstest::write_file(path, "mediaDir=" + dir_.file("media") + "\nmetaDbDir=" + dbDir +
                                      "\nServicePort=" + std::to_string(kUpnpPort) +
                                      "\nContentXferPort=" + std::to_string(kContentPort) +
                                      "\nnetInterface=lo\nsql_cds_tree=y\n"
                                      "uuid=uuid:0a1b2c3d-0000-4000-8000-000000000010\n");
        return path;
    }
    std::string server() { return std::string(DMS_BINARY_DIR) + "/vlmmserver"; }
    dmstest::TempDir dir_;
};

TEST_F(ServerProcess, StartThatCannotWorkEndsAtOnceWithStatusOneAndItsCause) {
    std::string db = dir_.file("db");
    dmstest::write_file(dir_.file("a-file"), "x");
    // The prefix of the full case ends in ";" and not "&&" because its dd is meant to fail: 64
    // blocks of 4 KiB are 256 KiB, four times what the 64 KiB tmpfs holds.
    struct Case {
        const char* name;
        std::string before;  // shell lines run first, in a mount namespace of their own
        std::string dbDir;
        const char* cause;
    } cases[] = {
        {"metaDbDir is a file", "", dir_.file("a-file"), "Not a directory"},
        {"metaDbDir is missing", "", dir_.file("missing/db"), "No such file or directory"},
        {"metaDbDir is read-only", "mount -t tmpfs -o ro tmpfs " + db + " && ", db, "Read-only file system"},
        {"metaDbDir is full", "mount -t tmpfs -o size=64k tmpfs " + db + " && dd if=/dev/zero of=" +
                                  db + "/fill bs=4k count=64 2>/dev/null; ", db, "No space left on device"},
        {"UPnP port taken", "", db, "Address already in use"},
    };
    for (const Case& c : cases) {
        int holder = -1;
        if (std::string(c.name) == "UPnP port taken") {
            // Close-on-exec keeps the server from inheriting this socket, so the port is held by
            // the test process alone until the case is over.
            holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(kUpnpPort);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            listen(holder, 4);
        }
        std::string file = conf(c.dbDir);
        // The mounts live in the namespace made by unshare, so db is an ordinary writable
        // directory again for the next case. The inner script stands in single quotes; neither the
        // prefix nor the paths may contain one.
        std::string script = "unshare -m sh -c '" + c.before + "exec " + server() + " -f " + file + "'";
        auto t0 = Clock::now();
        Child child = spawn(script, dir_.file("out.txt"));
        // Waiting longer than the 2 s allowed lets a slow start still report its status and time,
        // while a hang gives -1 and is killed below.
        int status = wait_exit(child, 5000);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (status < 0) kill(child.pid, SIGKILL), waitpid(child.pid, nullptr, 0);
        if (holder >= 0) close(holder);
        std::string out = dmstest::read_file(child.log);
        EXPECT_EQ(status, 1) << c.name << "\n" << out;
        EXPECT_LT(ms, 2000) << c.name;
        EXPECT_NE(out.find(c.cause), std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(out.find("vlmmserver: the server could not be started"), std::string::npos) << c.name;
    }
}

TEST_F(ServerProcess, UnderA256DescriptorLimitItKeepsAnsweringAndSighupRescans) {
    // exec and prlimit replace the shell, so child.pid is the server itself and the signals sent
    // later reach it.
    Child child = spawn("exec prlimit --nofile=256:256 " + server() + " -f " + conf(dir_.file("db")),
                        dir_.file("out.txt"));
    ASSERT_TRUE(wait_answering(10000)) << dmstest::read_file(child.log);
    // Polls for up to 10 s; running out of time is no failure here, the checks that follow decide.
    for (int i = 0; i < 100 && dmstest::read_file(child.log).find(" done: ") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Without a "Connection: close" header an HTTP/1.1 connection may stay open. A descriptor kept
    // for each of the 1000 requests would use up the 256 long before the loop ends.
    std::string get = "GET /description.xml HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(kUpnpPort) + "\r\n\r\n";  // the client closes after it
    int failures = 0;
    for (int i = 0; i < 1000; i++)
        failures += upnptest::status_of(upnptest::http("127.0.0.1", kUpnpPort, get)) != 200;
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(wait_answering(1000));
    // Any HTTP status will do, even an error.
    std::string icon = upnptest::http_get("127.0.0.1", kContentPort, "/cds/ContentDir/0");
    EXPECT_NE(upnptest::status_of(icon), 0) << "the content port does not answer";

    // The picture must be in place before the signal, or the rescan could pass the folder without
    // seeing it.
    fs::copy_file(dmstest::fixture("jpeg_640x480.jpg"), dir_.file("media/two.jpg"));
    kill(child.pid, SIGHUP);
    bool rescanned = false;
    for (int i = 0; i < 100 && !rescanned; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A RequestedCount of 0 asks for all matches, so two.jpg can't be missed for lying beyond
        // a page.
        auto r = soaptest::call(kUpnpPort, "/cds_control",
                                "urn:schemas-upnp-org:service:ContentDirectory:1", "Search",
                                {{"ContainerID", "0"},
                                 {"SearchCriteria", "upnp:class derivedfrom \"object.item.imageItem\""},
                                 {"Filter", "*"}, {"StartingIndex", "0"}, {"RequestedCount", "0"},
                                 {"SortCriteria", ""}});
        rescanned = r.out["Result"].find("two.jpg") != std::string::npos;
    }
    EXPECT_TRUE(rescanned) << dmstest::read_file(child.log);
    EXPECT_NE(dmstest::read_file(child.log).find("SIGHUP, rescanning"), std::string::npos);
    // Here -1 is the wanted result: the process is still running after 200 ms.
    EXPECT_EQ(wait_exit(child, 200), -1) << "SIGHUP ended the server";
    EXPECT_TRUE(wait_answering(1000));
    kill(child.pid, SIGTERM);
    // Status 0 shows that the server handled SIGTERM and exited by itself; death by the signal
    // would give 128.
    EXPECT_EQ(wait_exit(child, 8000), 0);
}

unsigned long system_update_id() {
    auto r = soaptest::call(kUpnpPort, "/cds_control", "urn:schemas-upnp-org:service:ContentDirectory:1",
                            "GetSystemUpdateID", {});
    // A failed call gives 0, which can't pass the caller's check for an ID greater than the last.
    return r.http == 200 ? std::stoul(r.out["Id"]) : 0;
}

TEST_F(ServerProcess, SystemUpdateIdMovesOnAcrossARestart) {
    // Starting from 0, the first run needs an ID of at least 1; if it reads 5, the second needs 6
    // or more.
    unsigned long last = 0;
    for (int run = 0; run < 2; run++) {
        // Both runs use the same database directory, the one thing besides the media that lasts
        // from one server to the next.
        Child child = spawn("exec " + server() + " -f " + conf(dir_.file("db")), dir_.file("out.txt"));
        ASSERT_TRUE(wait_answering(10000)) << dmstest::read_file(child.log);
        for (int i = 0; i < 100 && dmstest::read_file(child.log).find(" done: ") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        unsigned long id = system_update_id();
        EXPECT_GT(id, last) << "run " << run;  // the restart emptied and refilled the content
        last = id;
        // The server has to be gone before the next run, which takes the same ports and database.
        kill(child.pid, SIGTERM);
        EXPECT_EQ(wait_exit(child, 8000), 0);
    }
}

}  // namespace

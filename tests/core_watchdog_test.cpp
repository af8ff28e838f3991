// The shutdown watchdog, run in child processes with their own process
// names: it ends a process whose stop hangs (also a real Dms_Stop waiting for
// an HTTP thread), stays quiet after a clean stop, signals nothing when no
// process has the name, and ends other processes of the name first. The
// process list is read from a /proc tree the test builds.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "DMS.h"
#include "dms_msg.h"
#include "dms_test.h"
#include "vdlna_dms.h"

namespace {

std::string unique_name(const char* tag) { return std::string(tag) + std::to_string(getpid() % 100000); }

void become(const std::string& name) {
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    dms_set_proc_root("/proc");
    dms_watchdog_set_process_name(name.c_str());
    dms_watchdog_set_delay_ms(200);
}

// Runs body in a child process; answers its wait status.
template <typename F>
int in_child(F body) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool killed_by_term(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM; }

TEST(Watchdog, FindsProcessesByNameUnderProcRoot) {
    dmstest::TempDir proc;
    auto add = [&](const std::string& pid, const std::string& status) {
        mkdir(proc.file(pid).c_str(), 0755);
        if (!status.empty()) dmstest::write_file(proc.file(pid + "/status"), status);
    };
    add("123", "Name:\tvlmmserver\nState:\tS (sleeping)\n");
    add("456", "Name:\tother\n");
    add("789", "Name:   vlmmserver\n");
    add("999", "");                          // no status file: skipped
    add("self", "Name:\tvlmmserver\n");      // not a number: skipped
    add("321", "Name:\tvlmmserver2\n");      // exact name only
    dms_set_proc_root(proc.path().c_str());
    int count = 0;
    int* pids = find_pid_by_name("vlmmserver", &count);
    ASSERT_NE(pids, nullptr);
    std::vector<int> got(pids, pids + count);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{123, 789}));
    free(pids);

    for (int i = 0; i < 25; i++) add(std::to_string(1000 + i), "Name:\tmany\n");
    testing::internal::CaptureStdout();
    pids = find_pid_by_name("many", &count);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, 20);
    EXPECT_NE(out.find("find_pid_by_name(): too many child process need to be killed!"), std::string::npos);
    free(pids);

    dms_set_proc_root(proc.file("missing").c_str());
    count = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(find_pid_by_name("vlmmserver", &count), nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, -1);
    EXPECT_NE(out.find("find_pid_by_name(): Cannot open /proc !!!"), std::string::npos);
    dms_set_proc_root(nullptr);
}

TEST(Watchdog, FiresWhenTheStopHangs) {
    int status = in_child([] {
        become(unique_name("dmswdA"));
        dms_watchdog_arm();
        sleep(10);  // the stop never ends
        _exit(3);
    });
    EXPECT_TRUE(killed_by_term(status)) << status;
}

TEST(Watchdog, QuietAfterCleanStop) {
    int status = in_child([] {
        become(unique_name("dmswdB"));
        dms_watchdog_arm();
        dms_watchdog_cancel();
        usleep(600 * 1000);  // well past the delay
        dms_watchdog_arm();  // a second stop arms it again
        dms_watchdog_cancel();
        usleep(400 * 1000);
        _exit(7);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Watchdog, NoProcessOfTheNameSignalsNothing) {
    int status = in_child([] {
        become(unique_name("dmswdC"));
        dms_watchdog_set_process_name("no-such-process-name");
        dms_watchdog_arm();
        usleep(600 * 1000);
        dms_watchdog_cancel();
        _exit(5);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(Watchdog, EndsOtherProcessesOfTheNameThenItself) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int status = in_child([&] {
        std::string name = unique_name("dmswdD");
        signal(SIGCHLD, SIG_IGN);  // the sibling is reaped at once
        pid_t sibling = fork();
        if (sibling == 0) {
            close(fds[0]);
            prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            for (;;) pause();  // holds the pipe's write end until it dies
        }
        close(fds[1]);
        usleep(100 * 1000);
        become(name);
        dms_watchdog_arm();
        sleep(10);
        _exit(3);
    });
    close(fds[1]);
    EXPECT_TRUE(killed_by_term(status)) << status;
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0) << "the other process of the name still runs";
    close(fds[0]);
}

TEST(Watchdog, EndsARealStopWaitingForAnHttpThread) {
    dmstest::TempDir dir;  // removed by the parent: the child is killed
    int status = in_child([&] {
        std::string why;
        if (!dmstest::enter_private_netns(&why)) _exit(77);
        dmstest::write_file(dir.file("dms.conf"), "mediaDir=" + dir.file("m") + "\nmetaDbDir=" + dir.path() +
                                                      "\nnetInterface=lo\nServicePort=2475\nuuid=uuid:wd\n");
        DmsOpenSettings s{};
        if (parseDmsConfOptions(dir.file("dms.conf").c_str(), &s) != 0) _exit(4);
        become(unique_name("dmswdE"));
        VUPnPDevice* dev = Dms_Start(&s, "127.0.0.1");
        if (!dev) _exit(6);
        __atomic_store_n(&gDmsContext.activeHttpThreads, 1, __ATOMIC_RELEASE);  // never ends
        Dms_Stop(dev, &s);
        _exit(3);
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs a private network namespace";
    EXPECT_TRUE(killed_by_term(status)) << status;
}

}  // namespace

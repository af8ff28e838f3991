// The probe helper process: its answers match the probe on the calling thread
// for every fixture (media, pictures, bad and missing files), also from several
// threads at once; a helper that died is replaced; closing leaves no descriptor.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dms_test.h"
#include "stream_internal.h"

namespace {

// Both comparison tests walk this whole list, so a name added here is checked singly and from
// several threads. The last name is meant to have no fixture behind it.
const char* const kFiles[] = {
    "mp3_id3v23.mp3", "h264_aac.ts", "h264_aac.m2ts", "h264_aac.mp4", "h264_aac.mkv",
    "mpeg2_mp2.mpg",  "wav_s16le.wav", "jpeg_160x120.jpg", "png_320x240.png", "text.mp4",
    "truncated.mp4",  "empty.mp4",     "lpcm_s16be.pcm",   "no_such_file.mp4",
};

struct Answer {
    bool valid;
    psi_info psi;
};

// The answer starts zeroed, so bytes the probe on this thread does not write stay zero in the
// reference.
Answer here(const std::string& path)
{
    Answer a{};
    a.valid = dlna::probe_media_file_here(path, &a.psi);
    return a;
}

void expect_same(const std::string& path, const Answer& want)
{
    psi_info psi;
    // The record is filled with 0xAB because the helper path must deliver every byte, also for a
    // failed probe. A byte left unwritten would differ from the zeroed reference in the memcmp
    // below.
    memset(&psi, 0xAB, sizeof psi);
    bool valid = dlna::probe_media_file(path, &psi);
    EXPECT_EQ(want.valid, valid) << path;
    EXPECT_EQ(0, memcmp(&want.psi, &psi, sizeof psi)) << path;
}

std::vector<pid_t> own_children_named(const char* comm)
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        // Entries that are not process numbers, such as "self", convert to 0 and are skipped.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name may itself hold a parenthesis, so the last one ends it. In "123 (probe) S 45"
        // open is 4 and close is 10, the name is the 5 characters between, and the scan after it
        // reads state S and parent 45.
        size_t close = line.rfind(')');
        size_t open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::string name = line.substr(open + 1, close - open - 1);
        int ppid = 0;
        char state = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        // Zombies keep their /proc entry until reaped, so the state check leaves only live helpers
        // to signal.
        if (name == comm && ppid == getpid() && state != 'Z') out.push_back(pid);
    }
    if (d) closedir(d);
    return out;
}

size_t open_fd_count()
{
    // The count includes "." and ".." and the descriptor of this opendir, the same surplus each
    // time, so only differences between two counts mean something.
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

TEST(ProbeHelper, AnswersAsTheProbeOnTheCallingThread)
{
    for (const char* f : kFiles) {
        std::string path = dmstest::fixture(f);
        SCOPED_TRACE(f);
        expect_same(path, here(path));
    }
    dlna::probe_helpers_close();
}

TEST(ProbeHelper, ConcurrentProbesEachGetTheirOwnAnswer)
{
    std::vector<std::string> paths;
    std::vector<Answer> want;
    for (const char* f : kFiles) {
        paths.push_back(dmstest::fixture(f));
        want.push_back(here(paths.back()));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++)
                for (size_t i = 0; i < paths.size(); i++) {
                    // Each thread starts one file further on, so at any moment different files
                    // tend to be in flight and a swapped answer shows. With 14 files, thread 5 at
                    // i = 10 probes file 1.
                    size_t k = (i + static_cast<size_t>(t)) % paths.size();
                    expect_same(paths[k], want[k]);
                }
        });
    for (auto& th : threads) th.join();
    dlna::probe_helpers_close();
}

TEST(ProbeHelper, AHelperThatDiedIsReplacedAndClosingLeavesNoDescriptor)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds probe on the calling thread";
#endif
    // As the subreaper, this process becomes the helpers' parent: their pids are its own to signal.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    size_t fdsBefore = open_fd_count();
    std::string mp4 = dmstest::fixture("h264_aac.mp4");
    Answer want = here(mp4);
    expect_same(mp4, want);
    std::vector<pid_t> helpers = own_children_named("probe");
    ASSERT_FALSE(helpers.empty());
    for (pid_t p : helpers) {
        kill(p, SIGKILL);
        // Waiting makes sure the helper is gone before the next probe, which therefore has to cope
        // with a dead one.
        waitpid(p, nullptr, 0);
    }
    expect_same(mp4, want);
    dlna::probe_helpers_close();
    EXPECT_EQ(fdsBefore, open_fd_count());
    for (pid_t p : own_children_named("probe")) waitpid(p, nullptr, 0);  // they end on the closed socket
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace

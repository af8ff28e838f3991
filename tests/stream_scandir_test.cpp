// The directory walk used by scans: regular files only, each file once even
// when links reach it twice, link loops ended, unreadable directories skipped,
// name pattern and file limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dlna_stream.h"
#include "dms_test.h"

namespace {

struct Seen {
    std::vector<std::string> paths;
    std::vector<uint64_t> sizes;
    int answer = 1;
    size_t takes = SIZE_MAX;  // the callback takes this many files, then refuses
};

int collect(void* user, ScanFileInfo* info) {
    auto* seen = static_cast<Seen*>(user);
    std::string path = info->fullPath;
    EXPECT_EQ(path.substr(path.rfind('/') + 1), info->fileName);
    seen->paths.push_back(path);
    seen->sizes.push_back(info->fileSize);
    return seen->paths.size() <= seen->takes ? seen->answer : 0;
}

void mkfile(const std::string& path, size_t size) {
    ASSERT_TRUE(dmstest::write_file(path, std::string(size, 'a')));
}

// root/a.mp3, root/sub/b.mp4, root/sub/deep/c.jpg, plus a FIFO, a socket, a
// link to a.mp3, a link loop and a dangling link.
void build_tree(const dmstest::TempDir& t) {
    ASSERT_EQ(0, mkdir(t.file("sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir(t.file("sub/deep").c_str(), 0755));
    mkfile(t.file("a.mp3"), 10);
    mkfile(t.file("sub/b.mp4"), 20);
    mkfile(t.file("sub/deep/c.jpg"), 30);
    ASSERT_EQ(0, mkfifo(t.file("pipe.ts").c_str(), 0644));
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sp = t.file("sock.ts");
    ASSERT_LT(sp.size(), sizeof a.sun_path);
    sp.copy(a.sun_path, sp.size());
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
    close(s);
    ASSERT_EQ(0, symlink(t.file("a.mp3").c_str(), t.file("sub/dup.mp3").c_str()));
    ASSERT_EQ(0, symlink("..", t.file("sub/deep/loop").c_str()));
    ASSERT_EQ(0, symlink(t.path().c_str(), t.file("sub/root").c_str()));
    ASSERT_EQ(0, symlink("/nonexistent/x.mp3", t.file("dangling.mp3").c_str()));
}

TEST(ScanDir, RegularFilesOnceEachAndLoopsEnd) {
    dmstest::TempDir t;
    build_tree(t);
    Seen seen;
    EXPECT_EQ(3, ScanDir(t.path().c_str(), 1, "*", 2000, collect, &seen));
    std::vector<std::string> want = {t.file("a.mp3"), t.file("sub/b.mp4"), t.file("sub/deep/c.jpg")};
    EXPECT_EQ(want, seen.paths);
    EXPECT_EQ((std::vector<uint64_t>{10, 20, 30}), seen.sizes);
}

TEST(ScanDir, NotRecursiveStaysInTheDirectory) {
    dmstest::TempDir t;
    build_tree(t);
    Seen seen;
    EXPECT_EQ(1, ScanDir(t.path().c_str(), 0, "*", 0, collect, &seen));
    EXPECT_EQ(std::vector<std::string>{t.file("a.mp3")}, seen.paths);
}

TEST(ScanDir, PatternSelectsNames) {
    dmstest::TempDir t;
    build_tree(t);
    Seen seen;
    EXPECT_EQ(1, ScanDir(t.path().c_str(), 1, "*.mp4", 0, collect, &seen));
    EXPECT_EQ(std::vector<std::string>{t.file("sub/b.mp4")}, seen.paths);
}

TEST(ScanDir, LimitOffersOneMoreFileThenEnds) {
    dmstest::TempDir t;
    for (int i = 0; i < 5; ++i) mkfile(t.file("f" + std::to_string(i)), 1);
    Seen seen;
    seen.takes = 2;  // as the scan callback does once its own count is reached
    EXPECT_EQ(2, ScanDir(t.path().c_str(), 1, "*", 2, collect, &seen));
    // The third file still reaches the callback, so it can note the limit.
    EXPECT_EQ(3u, seen.paths.size());
    // Files the callback refuses do not count toward the limit.
    Seen refused;
    refused.answer = 0;
    EXPECT_EQ(0, ScanDir(t.path().c_str(), 1, "*", 2, collect, &refused));
    EXPECT_EQ(5u, refused.paths.size());
}

// Walks root and answers the files seen; as root the walk runs in a child
// that has dropped to an unprivileged user, for whom permissions hold.
std::vector<std::string> walk_unprivileged(const std::string& root) {
    if (geteuid() != 0) {
        Seen seen;
        ScanDir(root.c_str(), 1, "*", 0, collect, &seen);
        return seen.paths;
    }
    int fds[2];
    if (pipe(fds) != 0) return {"pipe failed"};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        if (access(root.c_str(), R_OK | X_OK) != 0) _exit(4);  // the temp folder is out of reach
        Seen seen;
        ScanDir(root.c_str(), 1, "*", 0, collect, &seen);
        for (const std::string& p : seen.paths) {
            std::string line = p + "\n";
            if (write(fds[1], line.data(), line.size()) < 0) _exit(3);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 4) return {"unreachable"};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
    std::vector<std::string> paths;
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
        paths.push_back(out.substr(pos, nl - pos));
    return paths;
}

TEST(ScanDir, UnreadableDirectoryIsSkipped) {
    dmstest::TempDir t;
    ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
    ASSERT_EQ(0, mkdir(t.file("closed").c_str(), 0755));
    mkfile(t.file("closed/x.mp3"), 1);
    mkfile(t.file("open.mp3"), 1);
    ASSERT_EQ(0, mkdir(t.file("z").c_str(), 0755));
    mkfile(t.file("z/after.mp3"), 1);
    ASSERT_EQ(0, chmod(t.file("closed").c_str(), 0));
    std::vector<std::string> seen = walk_unprivileged(t.path());
    if (seen == std::vector<std::string>{"unreachable"})
        GTEST_SKIP() << "the temporary folder is not reachable for an unprivileged user";
    // The walk goes on past the unreadable directory.
    EXPECT_EQ((std::vector<std::string>{t.file("open.mp3"), t.file("z/after.mp3")}), seen);
    chmod(t.file("closed").c_str(), 0755);
}

TEST(ScanDir, MissingDirectoryOrNoCallbackFails) {
    Seen seen;
    EXPECT_EQ(-1, ScanDir("/nonexistent/dir", 1, "*", 0, collect, &seen));
    EXPECT_EQ(-1, ScanDir(DMS_FIXTURES "/h264_aac.ts", 1, "*", 0, collect, &seen));
    EXPECT_EQ(-1, ScanDir(DMS_FIXTURES, 1, "*", 0, nullptr, &seen));
    EXPECT_TRUE(seen.paths.empty());
}

TEST(ScanDir, TrailingSlashGivesCleanPaths) {
    dmstest::TempDir t;
    mkfile(t.file("x.mp3"), 1);
    Seen seen;
    EXPECT_EQ(1, ScanDir((t.path() + "/").c_str(), 1, nullptr, 0, collect, &seen));
    EXPECT_EQ(std::vector<std::string>{t.file("x.mp3")}, seen.paths);
}

}  // namespace

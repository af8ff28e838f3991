// The debug log: filter grammar and decisions, open/close behaviour, the
// memory-tracking lines and the free-memory reader under an overridable /proc.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dms_msg.h"
#include "dms_test.h"

namespace {

struct LogFixture : ::testing::Test {
    dmstest::TempDir dir;
    std::string path = dir.file("dms.log");
    void TearDown() override { VlmCloseLog(); }
    std::string log() { return dmstest::read_file(path); }
};

TEST_F(LogFixture, FilterDecisions) {
    ASSERT_EQ(VlmOpenLog(path.c_str(), "CDS.cpp:*;dirdbase.cpp:scan_one,add_item;dirdbase.cpp:other;"
                                       "base.cpp:first;nofuncs.cpp"),
              1u);
    struct Case {
        const char* file;
        const char* func;
        uint32_t want;
    } cases[] = {
        {"/src/dlna/CDS.cpp", "Browse", 1},       // "*" lets every function through
        {"dlna/dirdbase.cpp", "scan_one", 1},     // named function
        {"dlna/dirdbase.cpp", "add_item", 1},
        {"dlna/dirdbase.cpp", "other", 0},        // first entry for the file decides
        {"x/dirdbase.cpp", "scan", 0},            // exact name, not a prefix
        {"/a/metadbase.cpp", "first", 1},         // a common ending matches both files
        {"/a/dirdbase.cpp", "first", 0},          // ...but dirdbase.cpp's own entry came first
        {"nofuncs.cpp", "anything", 0},           // file part without a function list
        {"cpp", "Browse", 0},                     // a filter longer than the path never matches
        {"/src/HTTP.cpp", "Browse", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dms_msg_allowed(c.file, c.func), c.want) << c.file << " " << c.func;

    dms_msg_c("/src/dlna/CDS.cpp", "Browse", "browse %d\n", 7);
    dms_msg_c("/src/dlna/CDS.cpp", "Browse", "no newline;");
    dms_msg_c("dlna/dirdbase.cpp", "other", "hidden\n");
    EXPECT_EQ(log(), "browse 7\nno newline;");
}

TEST_F(LogFixture, ClosedLogDropsMessagesAndReopenTruncates) {
    dms_msg_c("CDS.cpp", "f", "dropped\n");
    EXPECT_EQ(VlmOpenLog(nullptr, "CDS.cpp:*"), 0u);
    EXPECT_EQ(VlmCloseLog(), 0u);
    ASSERT_EQ(VlmOpenLog(path.c_str(), "CDS.cpp:*"), 1u);
    EXPECT_NE(LogFileHandle, nullptr);
    EXPECT_EQ(VlmOpenLog(path.c_str(), "other.cpp:*"), 1u);  // filter is not read again
    EXPECT_EQ(dms_msg_allowed("CDS.cpp", "f"), 1u);
    EXPECT_EQ(dms_msg_allowed("other.cpp", "f"), 0u);
    dms_msg_c("CDS.cpp", "f", "one\n");
    EXPECT_EQ(VlmCloseLog(), 1u);
    EXPECT_EQ(LogFileHandle, nullptr);
    EXPECT_EQ(dms_msg_allowed("CDS.cpp", "f"), 0u);  // filter released
    dms_msg_c("CDS.cpp", "f", "after close\n");
    EXPECT_EQ(log(), "one\n");
    ASSERT_EQ(VlmOpenLog(path.c_str(), "CDS.cpp:*"), 1u);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(VlmOpenLog(dir.file("no/such/dir/log").c_str(), "x"), 1u);  // still the open one
    VlmCloseLog();
    EXPECT_EQ(VlmOpenLog(dir.file("no/such/dir/log").c_str(), "x"), 0u);
}

TEST_F(LogFixture, EmptyNamesAndRepeatedColons) {
    ASSERT_EQ(VlmOpenLog(path.c_str(), "a.cpp:f,,g;b.cpp::h"), 1u);
    EXPECT_EQ(dms_msg_allowed("a.cpp", "f"), 1u);
    EXPECT_EQ(dms_msg_allowed("a.cpp", "g"), 1u);
    EXPECT_EQ(dms_msg_allowed("a.cpp", ""), 1u);  // kept empty name between two commas
    EXPECT_EQ(dms_msg_allowed("a.cpp", "h"), 0u);
    EXPECT_EQ(dms_msg_allowed("b.cpp", ":h"), 1u);  // the function list runs to the next ";"
}

TEST_F(LogFixture, ConcurrentWritersAndCloseDoNotCrash) {
    ASSERT_EQ(VlmOpenLog(path.c_str(), "t.cpp:*"), 1u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; i++) dms_msg_c("t.cpp", "w", "%d:%d\n", t, i);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    VlmCloseLog();
    for (auto& th : threads) th.join();
    std::string text = log();
    // every line that was written is whole
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    EXPECT_LE(lines, 8000u);
}

TEST_F(LogFixture, MemoryLinesAndFreeMemory) {
    dmstest::TempDir proc;
    dmstest::write_file(proc.file("meminfo"), "MemTotal:  1000 kB\nMemFree:\t  \t 1234 kB\nBuffers: 5 kB\n");
    dms_set_proc_root(proc.path().c_str());
    EXPECT_EQ(get_mem_free(), 1234);
    ASSERT_EQ(VlmOpenLog(path.c_str(), "x"), 1u);
    char* s = dms_strdup("host.c", "main", 12, "hello");
    ASSERT_STREQ(s, "hello");
    dms_free("host.c", "main", 13, s);
    void* m = dms_malloc("host.c", "main", 14, 40);
    dms_free("host.c", "main", 15, m);
    std::string text = log();
    EXPECT_NE(text.find("host.c:main,line#12:strdup:"), std::string::npos) << text;
    EXPECT_NE(text.find(":6:1234\n"), std::string::npos) << text;
    EXPECT_NE(text.find("host.c:main,line#13:free:"), std::string::npos);
    EXPECT_NE(text.find("host.c:main,line#14:malloc:"), std::string::npos);
    EXPECT_NE(text.find(":40:1234\n"), std::string::npos);
    dmstest::write_file(proc.file("meminfo"), "MemTotal: 1 kB\n");
    EXPECT_EQ(get_mem_free(), 0);
    dms_set_proc_root(proc.file("none").c_str());
    EXPECT_EQ(get_mem_free(), 0);
    dms_set_proc_root(nullptr);
    EXPECT_STREQ(dms_proc_root(), "/proc");
}

}  // namespace

// vlmmserver as a black box: started on a configuration in a temp folder,
// driven through its console on a pipe (rescan, status, rename, quit, errors).
#include <gtest/gtest.h>

#include <filesystem>

#include "dms_test.h"
#include "upnp_test_net.h"
#include "vlmm_process.h"

namespace {

using dmstest::TempDir;
using dmstest::VlmmProcess;

// A configuration serving lo with one folder holding an MP3 and an MP4.
std::string make_library(const TempDir& dir) {
    namespace fs = std::filesystem;
    // copy_file does not create folders, so media has to exist before the fixtures are copied.
    for (const char* d : {"media", "db", "info", "html"}) fs::create_directories(dir.file(d));
    fs::copy_file(dmstest::fixture("mp3_id3v23.mp3"), dir.file("media/tone.mp3"));
    fs::copy_file(dmstest::fixture("h264_aac.mp4"), dir.file("media/clip.mp4"));
    std::string conf = dir.file("dms.conf");
    // Port 52468 is written out again where the test fetches description.xml; the two must change
    // together.
    dmstest::write_file(conf, "friendlyName=Console Test\nnetInterface=lo\nServicePort=52468\n"
                              "ContentXferPort=54321\nmediaDir=" + dir.file("media") +
                              "\nmetaDbDir=" + dir.file("db") + "\nmetaInfoDir=" +
                              dir.file("info") + "\nhtmlRootDir=" + dir.file("html") +
                              "\nfileExtension=mp3:mp4\nsql_cds_tree=y\n");
    return conf;
}

TEST(VlmmConsole, CommandsAnswerOneLineEachAndQuitStopsCleanly) {
    DMS_REQUIRE_NETNS();
    TempDir dir;
    VlmmProcess server;
    ASSERT_TRUE(server.start({"-f", make_library(dir)}));
    // The item count checked next is complete only when both files have been scanned.
    ASSERT_NE(server.wait_for("scan of " + dir.file("media") + " done"), "");

    std::string status = server.command("status");
    // The status line is searched for its parts, so other fields may stand between them.
    EXPECT_NE(status.find("ok state=ready"), std::string::npos) << status;
    EXPECT_NE(status.find("items=2"), std::string::npos) << status;

    EXPECT_EQ(server.command("rescan " + dir.file("media") + " wait"),
              "ok scanned " + dir.file("media"));
    // The escaped %20 arrives as a space.
    EXPECT_EQ(server.command("rename Living%20Room"), "ok renamed to Living Room");
    // The description is fetched from the running server, so the new name must show without a
    // restart.
    std::string desc = upnptest::http_get("127.0.0.1", 52468, "/description.xml");
    EXPECT_NE(desc.find("<friendlyName>Living Room</friendlyName>"), std::string::npos);

    // The last line sends a blank line and then status. An answer to the blank line would be read
    // first and fail the comparison.
    struct { const char* line; const char* answer; } errors[] = {
        {"frobnicate", "error: unknown command frobnicate"},
        {"rescan", "error: usage: rescan DIR [wait]"},
        {"rename", "error: usage: rename NAME"},
        {" \nstatus", "ok state=ready"},  // a blank line gets no answer
    };
    // Each answer needs only to start with the expected text, which lets the status line carry its
    // further fields.
    for (const auto& c : errors) {
        EXPECT_EQ(server.command(c.line).rfind(c.answer, 0), 0u) << c.line;
    }
    EXPECT_EQ(server.stop(), 0);
}

TEST(VlmmConsole, UnreadableConfigurationFailsWithStatusOne) {
    TempDir dir;
    VlmmProcess server;
    // Starting succeeds because the process itself is launched; the bad configuration shows only
    // in its exit status.
    ASSERT_TRUE(server.start({"-f", dir.file("missing.conf")}));
    EXPECT_EQ(server.wait_exit(10000), 1);
    // The process has already ended, so a short wait for its message is enough.
    EXPECT_NE(server.wait_for("cannot use the configuration file", 100), "");
}

}  // namespace

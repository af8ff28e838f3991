// A stop while eight file streams run (their clients have stopped reading)
// returns within the five seconds of the watchdog, ends every connection
// thread and leaves no descriptor of the server open.
#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "dirdbase.h"
#include "dms_test.h"
#include "http_client.h"
#include "vdlna_dms.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUpnpPort = 2495;
constexpr int kPort = 8325;

// What the process's descriptors name ("socket:[..]", paths), one per line;
// the UPnP stack's wake-up eventfds live as long as the process and are left out.
std::string open_fds() {
    std::string out;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind("anon_inode:", 0) != 0) out += target.string() + "\n";
    }
    return out;
}

TEST(HttpStop, StopUnderLoadEndsEveryStreamInTime) {
    DMS_REQUIRE_NETNS();
    dmstest::TempDir dir;
    std::string media = dir.file("media");
    fs::create_directories(media);
    // A transport stream of some 30 MB: the fixture's packets over and over.
    std::string clip = dmstest::read_file(dmstest::fixture("h264_aac.ts"));
    {
        std::ofstream out(media + "/long.ts", std::ios::binary);
        for (int i = 0; i < 700; i++) out << clip;
    }
    std::string conf = dir.file("dms.conf");
    dmstest::write_file(conf, "mediaDir=" + media + "\nmetaDbDir=" + dir.path() + "\nServicePort=" +
                                  std::to_string(kUpnpPort) + "\nContentXferPort=" + std::to_string(kPort) +
                                  "\nnetInterface=lo\n");
    DmsOpenSettings settings{};
    ASSERT_EQ(parseDmsConfOptions(conf.c_str(), &settings), 0);
    const std::string fdsBefore = open_fds();
    VUPnPDevice* dev = Dms_Start(&settings, "127.0.0.1");
    ASSERT_NE(dev, nullptr);
    dmstest::wait_scan_ready(5000);
    VDlna_Dms_ReScan(&settings, media.c_str(), 1);
    std::string url;
    {
        dirdb_read_guard hold;
        cds_object* it = getItemByFullpath(get_pdirdbase_context(), (media + "/long.ts").c_str());
        if (it) url = it->file_info.url;
        dirdb_release_lookup(it);
    }
    ASSERT_FALSE(url.empty());
    url = url.substr(url.find("/cds/"));
    std::vector<int> clients;
    for (int i = 0; i < 8; i++) {
        int s = httptest::connect_to(kPort);
        ASSERT_GE(s, 0);
        std::string pending;
        ASSERT_TRUE(httptest::send_text(s, httptest::get(url)));
        // The headers and the first bytes arrive; then this client reads no more.
        ASSERT_TRUE(httptest::read_until(s, pending, [](const std::string& b) { return b.size() > 100000; }, 5000));
        clients.push_back(s);
    }
    EXPECT_TRUE(VDlna_Dms_isStreaming());
    auto start = std::chrono::steady_clock::now();
    Dms_Stop(dev, &settings);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(VDlna_Dms_isStreaming());
    for (int s : clients) {
        EXPECT_TRUE(httptest::closed_by_peer(s, 5000));  // the server closed its end
        close(s);
    }
    EXPECT_EQ(open_fds(), fdsBefore);
}

}  // namespace

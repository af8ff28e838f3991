// vlmmserver's artwork options and console commands as a black box: the
// album-art folder is made, a poster in it is matched to its video after the
// scan and served as the video's albumArtURI, "autoart" and "postscan"
// answer, and an option without its value is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "cds_didl_check.h"
#include "cds_soap_client.h"
#include "dms_test.h"
#include "upnp_test_net.h"
#include "vlmm_process.h"

namespace {

using dmstest::TempDir;
using dmstest::VlmmProcess;
namespace fs = std::filesystem;

TEST(VlmmArtwork, PosterOfTheAlbumArtFolderBecomesTheVideosAlbumArt) {
    DMS_REQUIRE_NETNS();
    TempDir dir;
    for (const char* d : {"media", "db"}) fs::create_directories(dir.file(d));
    fs::copy_file(dmstest::fixture("h264_aac.mp4"), dir.file("media/Trip.mp4"));
    std::string art = dir.file("art/posters");  // made by the server
    std::string conf = dir.file("dms.conf");
    dmstest::write_file(conf, "netInterface=lo\nServicePort=52478\nContentXferPort=54331\nmediaDir=" +
                                  dir.file("media") + "\nmetaDbDir=" + dir.file("db") +
                                  "\nfileExtension=mp4:jpg\nsql_cds_tree=y\n");
    VlmmProcess server;
    ASSERT_TRUE(server.start({"-f", conf, "--albumart-dir", art, "--artwork-conf", dir.file("none.conf"),
                              "--multires-conf", dir.file("none2.conf"), "--auto-artwork", "--console"}));
    ASSERT_NE(server.wait_for("scan of " + dir.file("media") + " done"), "");
    ASSERT_TRUE(fs::is_directory(art));
    fs::copy_file(dmstest::fixture("jpeg_160x120.jpg"), art + "/Trip poster.jpg");
    // A rescan of the media walks the album-art folder after them.
    EXPECT_EQ(server.command("rescan " + dir.file("media") + " wait"), "ok scanned " + dir.file("media"));
    std::string answer = server.command("autoart");
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    EXPECT_EQ(server.command("postscan"), "ok refreshed");

    soaptest::Args args = {{"ObjectID", "2"}, {"BrowseFlag", "BrowseDirectChildren"}, {"Filter", "*"},
                           {"StartingIndex", "0"}, {"RequestedCount", "0"}, {"SortCriteria", ""}};
    auto r = soaptest::call(52478, "/cds_control", "urn:schemas-upnp-org:service:ContentDirectory:1",
                            "Browse", args);
    auto didl = cdscheck::parse_didl(r.out["Result"]);
    ASSERT_TRUE(didl.ok) << didl.error;
    ASSERT_EQ(didl.objects.size(), 1u);
    std::string url = didl.objects[0].elements["upnp:albumArtURI"];
    ASSERT_FALSE(url.empty());
    std::string host, path;
    int port = 0;
    ASSERT_TRUE(upnptest::split_url(url, host, port, path));
    std::string raw = upnptest::http_get(host, port, path);
    EXPECT_EQ(upnptest::status_of(raw), 200);
    EXPECT_EQ(upnptest::header_value(raw, "Content-Type"), "image/jpeg");
    EXPECT_EQ(server.stop(), 0);
}

TEST(VlmmArtwork, OptionWithoutItsValueIsRefused) {
    VlmmProcess server;
    ASSERT_TRUE(server.start({"--albumart-dir"}));
    EXPECT_EQ(server.wait_exit(10000), 2);
    EXPECT_NE(server.wait_for("needs a value", 100), "");
}

}  // namespace

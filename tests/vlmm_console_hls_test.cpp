// vlmmserver's HLS console commands as a black box: "hls-add" offers a
// scanned video in one variant and answers its playlist URL, which serves the
// media playlist; "hls" lists the item's playlist URLs; bad input answers
// "error:" lines. A published channel is offered the same way by its URL.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cds_soap_client.h"
#include "dms_test.h"
#include "upnp_test_net.h"
#include "vlmm_process.h"

namespace {

using dmstest::TempDir;
using dmstest::VlmmProcess;

// Both ports go into the configuration, but the expected URLs and regular expressions below spell
// 54323 out, so changing kPort means changing those literals too. SOAP goes to kUpnpPort,
// playlists come from kPort. Both tests use the same pair, each for a server of its own.
constexpr int kUpnpPort = 52470, kPort = 54323;

// Returns the path of the written configuration. Everything it names lies in dir, so dir has to
// outlive the server. The MP3 is there to be refused: it is scanned like the video but is no
// video.
std::string make_library(const TempDir& dir) {
    namespace fs = std::filesystem;
    // The folders come first because copy_file throws when the target folder is missing.
    for (const char* d : {"media", "db", "info", "html"}) fs::create_directories(dir.file(d));
    fs::copy_file(dmstest::fixture("h264_aac_20s.mp4"), dir.file("media/clip.mp4"));
    fs::copy_file(dmstest::fixture("mp3_id3v23.mp3"), dir.file("media/tone.mp3"));
    std::string conf = dir.file("dms.conf");
    dmstest::write_file(conf, "netInterface=lo\nServicePort=" + std::to_string(kUpnpPort) + "\nContentXferPort=" +
                                  std::to_string(kPort) + "\nmediaDir=" + dir.file("media") + "\nmetaDbDir=" +
                                  dir.file("db") + "\nmetaInfoDir=" + dir.file("info") + "\nhtmlRootDir=" +
                                  dir.file("html") + "\nfileExtension=mp3:mp4\nsql_cds_tree=y\n");
    return conf;
}

TEST(VlmmConsoleHls, AddAVariantAndListIt) {
    DMS_REQUIRE_NETNS();
    TempDir dir;
    VlmmProcess server;
    ASSERT_TRUE(server.start({"-f", make_library(dir)}));
    // hls-add accepts scanned files only, so a command sent before the scan ends could be refused.
    ASSERT_NE(server.wait_for("scan of " + dir.file("media") + " done"), "");

    std::string added = server.command("hls-add " + dir.file("media/clip.mp4") + " 2000000 640 360");
    std::smatch m;
    // Group 1 is the whole URL, group 2 its path for the HTTP request, group 3 the item id. The
    // match holds iterators into added, which must stay unchanged while m is used. regex_match
    // covers the whole answer, so trailing text would fail.
    ASSERT_TRUE(std::regex_match(added, m, std::regex(R"(ok (http://127\.0\.0\.1:54323(/clip_variant_id(\d+)_br2000000_w640_h360\.m3u8)))")))
        << added;
    std::string list = upnptest::body_of(upnptest::http_get("127.0.0.1", kPort, m[2].str()));
    // The item id appears twice in a segment name: id 7 gives
    // 7_hls_variant_id7_br2000000_w640_h360_Seg0.ts. The search string also pins segment 0 as the
    // first entry after a media sequence of 0.
    EXPECT_NE(list.find("#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:4.0,\nhttp://127.0.0.1:54323/cds/ContentDir/" + m[3].str() +
                        "_hls_variant_id" + m[3].str() + "_br2000000_w640_h360_Seg0.ts"),
              std::string::npos)
        << list;

    // The item's URL as a control point sees it, and its HLS playlist URLs.
    soaptest::Reply r = soaptest::call(kUpnpPort, "/cds_control", "urn:schemas-upnp-org:service:ContentDirectory:1",
                                       "Browse", {{"ObjectID", "2"}, {"BrowseFlag", "BrowseDirectChildren"},
                                                  {"Filter", "*"}, {"StartingIndex", "0"}, {"RequestedCount", "0"},
                                                  {"SortCriteria", ""}});
    std::smatch res;
    // A named copy, because res keeps iterators into the string it searched.
    const std::string didl = r.out["Result"];
    ASSERT_TRUE(std::regex_search(didl, res, std::regex(R"((http://127\.0\.0\.1:54323/cds/ContentDir/[^<]+)</res>)")))
        << didl;
    // The answer carries only the number of playlists; the URL itself is awaited separately in the
    // server's output.
    EXPECT_EQ(server.command("hls " + res[1].str()), "ok 1");
    EXPECT_NE(server.wait_for(m[1].str(), 2000), "");
    // An URL that matches no item is not an error, it just has no playlists.
    EXPECT_EQ(server.command("hls http://127.0.0.1:54323/cds/ContentDir/999_none"), "ok 0");

    // The values 641 and 99 parse as numbers and are refused as out of bounds, while -5 already
    // fails as usage.
    struct { std::string line; std::string answer; } errors[] = {
        {"hls", "error: usage: hls URL"},
        {"hls-add " + dir.file("media/clip.mp4") + " 2000000 640", "error: usage: hls-add PATH BITRATE WIDTH HEIGHT"},
        {"hls-add " + dir.file("media/clip.mp4") + " 2000000 641 360", "error: bit rate"},
        {"hls-add " + dir.file("media/clip.mp4") + " 99 640 360", "error: bit rate"},
        {"hls-add " + dir.file("media/clip.mp4") + " -5 640 360", "error: usage"},
        {"hls-add " + dir.file("media/tone.mp3") + " 2000000 640 360", "error: no scanned video"},
        {"hls-add /nowhere.mp4 2000000 640 360", "error: no scanned video"},
    };
    // rfind with position 0 yields 0 only if the answer starts with the expected text, so the rest
    // of a message may change freely.
    for (const auto& c : errors) EXPECT_EQ(server.command(c.line).rfind(c.answer, 0), 0u) << c.line;
    EXPECT_EQ(server.stop(), 0);
}

TEST(VlmmConsoleHls, AChannelIsOfferedByItsUrl) {
    DMS_REQUIRE_NETNS();
    TempDir dir;
    std::string conf = make_library(dir);
    dmstest::write_file(dir.file("channels.m3u"), "#EXTM3U\n#EXTINF:-1 tvg-chno=\"1\",Channel One\nudp://@:5450\n");
    VlmmProcess server;
    ASSERT_TRUE(server.start({"-f", conf}));
    ASSERT_NE(server.wait_for("scan of " + dir.file("media") + " done"), "");
    // The last argument becomes the id of the one channel in the list. 20000 is therefore known
    // below, and 20001 belongs to nothing.
    ASSERT_EQ(server.command("channels " + dir.file("channels.m3u") + " 20000"),
              "ok 1 channels published from " + dir.file("channels.m3u"));
    const std::string channel = "http://127.0.0.1:54323/cds/ContentDir/?id=20000";
    // The space in the channel's name turns into a hyphen, and the variant id is the channel id.
    // The request further down takes the path from /Channel onwards.
    const std::string url = "http://127.0.0.1:54323/Channel-One_variant_id20000_br1000000_w320_h240.m3u8";
    EXPECT_EQ(server.command("hls-add " + channel + " 1000000 320 240"), "ok " + url);
    EXPECT_EQ(server.command("hls " + channel), "ok 1");
    EXPECT_NE(server.wait_for(url, 2000), "");
    // The live playlist: the next three segments, no end.
    std::string list = upnptest::body_of(upnptest::http_get("127.0.0.1", kPort, url.substr(url.find("/Channel"))));
    EXPECT_NE(list.find("http://127.0.0.1:54323/cds/ContentDir/20000_hls_variant_id20000_br1000000_w320_h240_Seg2.ts"),
              std::string::npos)
        << list;
    // An end tag would tell a player that the playlist is complete, and it would stop reloading
    // it.
    EXPECT_EQ(list.find("ENDLIST"), std::string::npos) << list;
    // The neighbouring id has the right URL form but no channel behind it, so the lookup is what
    // refuses it.
    EXPECT_EQ(server.command("hls-add http://127.0.0.1:54323/cds/ContentDir/?id=20001 1000000 320 240")
                  .rfind("error: no scanned video or channel", 0),
              0u);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace

// ContentDirectory over real SOAP against a started server in a private
// network namespace, with a scanned media folder: every action with argument
// tables, paging 350 scanned pictures, Search, SystemUpdateID events, and
// results read by an independent DIDL-Lite parse.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "CDS.h"
#include "cds_didl_check.h"
#include "cds_soap_client.h"
#include "dirdbase.h"
#include "dms_test.h"
#include "upnp_test_net.h"
#include "vdlna_dms.h"

namespace {

namespace fs = std::filesystem;
using soaptest::Args;

constexpr int kUpnpPort = 2481;
constexpr int kContentPort = 8311;
const char kCds[] = "urn:schemas-upnp-org:service:ContentDirectory:1";

soaptest::Reply cds(const std::string& action, const Args& args) {
    return soaptest::call(kUpnpPort, "/cds_control", kCds, action, args);
}

// Numbers are passed as text so that tests can send values such as "abc" or "-5". The order
// matters to callers: the argument table reads positions 0 and 3 for its trace.
Args browse_args(const std::string& id, const std::string& flag, const std::string& start,
                 const std::string& count, const std::string& sort = "",
                 const std::string& filter = "*") {
    return {{"ObjectID", id},        {"BrowseFlag", flag},     {"Filter", filter},
            {"StartingIndex", start}, {"RequestedCount", count}, {"SortCriteria", sort}};
}

// SearchTable reads the criteria at position 1 and the requested count at position 4, so the order
// has to stay.
Args search_args(const std::string& id, const std::string& criteria, const std::string& start,
                 const std::string& count) {
    return {{"ContainerID", id},      {"SearchCriteria", criteria}, {"Filter", "*"},
            {"StartingIndex", start}, {"RequestedCount", count},    {"SortCriteria", ""}};
}

// One server and one scanned folder serve the whole suite, because starting and scanning are slow
// to repeat. The tests share them and should leave the library unchanged.
class CdsSoap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        // The fixed ports and the loopback address are used inside a private network namespace.
        // Where that cannot be entered, the reason is kept and SetUp skips each test with it.
        if (!dmstest::enter_private_netns(&why)) {
            skip_ = why;
            return;
        }
        dir_ = new dmstest::TempDir;
        std::string media = dir_->file("media");
        fs::create_directories(media + "/many");
        // The names run from p1000 to p1349, so the prefix "p1" identifies these 350 pictures.
        for (int i = 0; i < 350; i++)
            fs::copy_file(dmstest::fixture("jpeg_160x120.jpg"),
                          media + "/many/p" + std::to_string(1000 + i) + ".jpg");
        fs::copy_file(dmstest::fixture("mp3_id3v23.mp3"), media + "/song.mp3");
        // The name holds a non-ASCII letter and characters that are special in XML, for the test
        // of well-formed results.
        fs::copy_file(dmstest::fixture("jpeg_640x480.jpg"), media + "/Caf\xC3\xA9 & <Friends> 'x'.jpg");
        std::string conf = dir_->file("dms.conf");
        dmstest::write_file(conf, "mediaDir=" + media + "\nmetaDbDir=" + dir_->path() +
                                      "\nServicePort=" + std::to_string(kUpnpPort) +
                                      "\nContentXferPort=" + std::to_string(kContentPort) +
                                      "\nnetInterface=lo\n");
        settings_ = new DmsOpenSettings{};
        // An early return here or after Dms_Start leaves dev_ null, and SetUp then fails each test
        // instead of letting it call a server that is not there.
        if (parseDmsConfOptions(conf.c_str(), settings_) != 0) return;
        settings_->client_auth = 1;
        // The callback has no user pointer and its lambda captures nothing, so the address goes
        // into a static member. It is atomic because the server may call from another thread than
        // the one that reads it.
        settings_->client_auth_callback = [](uint32_t ip) {
            peer_ip_ = ip;
            return 0;
        };
        dev_ = Dms_Start(settings_, "127.0.0.1");
        if (!dev_) return;
        dmstest::wait_scan_ready(5000);
        // The counter has to be read before the rescan, since SimpleActions checks that scanning
        // moved it on.
        auto first = cds("GetSystemUpdateID", {});
        update_before_ = std::strtoul(first.out["Id"].c_str(), nullptr, 10);
        VDlna_Dms_ReScan(settings_, media.c_str(), 1);
        dmstest::wait_scan_ready(10000);
    }
    static void TearDownTestSuite() {
        // The server is stopped first because it is handed the settings and works on the files in
        // the directory, both of which are deleted next.
        if (dev_) Dms_Stop(dev_, settings_);
        dev_ = nullptr;
        delete settings_;
        delete dir_;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_NE(dev_, nullptr);
    }
    // The container holding the 350 pictures (parent of a "p1000" picture).
    std::string pictures() {
        // Container ids are assigned by the server, so the test finds the folder through a picture
        // in it. An empty string means that no such picture was found.
        auto r = cds("Search", search_args("0", R"(upnp:class derivedfrom "object.item.imageItem")",
                                           "0", "0"));
        auto didl = cdscheck::parse_didl(r.out["Result"]);
        for (auto& o : didl.objects)
            if (o.elements["dc:title"].rfind("p1", 0) == 0) return o.attrs["parentID"];
        return "";
    }
    static inline std::string skip_;
    static inline dmstest::TempDir* dir_ = nullptr;
    static inline DmsOpenSettings* settings_ = nullptr;
    static inline VUPnPDevice* dev_ = nullptr;
    static inline unsigned long update_before_ = 0;
    static inline std::atomic<uint32_t> peer_ip_{0};
};

TEST_F(CdsSoap, SimpleActions) {
    auto caps = cds("GetSearchCapabilities", {});
    EXPECT_EQ(caps.http, 200);
    EXPECT_EQ(caps.out["SearchCaps"], CDS_SEARCH_CAPS);
    auto sort = cds("GetSortCapabilities", {});
    EXPECT_EQ(sort.http, 200);
    EXPECT_TRUE(sort.out.count("SortCaps"));
    EXPECT_EQ(sort.out["SortCaps"], "");
    auto id = cds("GetSystemUpdateID", {});
    EXPECT_EQ(id.http, 200);
    // The scan committed something: the counter moved on.
    EXPECT_GT(std::stoul(id.out["Id"]), update_before_);
    // ... and the ConnectionManager sources the scanned protocols.
    auto info = soaptest::call(kUpnpPort, "/cms_control",
                               "urn:schemas-upnp-org:service:ConnectionManager:1", "GetProtocolInfo", {});
    // The profile name is cut after "JPEG_" so that a JPEG profile of any size satisfies the
    // check.
    EXPECT_NE(info.out["Source"].find("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_"), std::string::npos)
        << info.out["Source"].substr(0, 300);
}

TEST_F(CdsSoap, HostCallbackGetsThePeerInHostOrder) {
    // Cleared first, so that an address left by an earlier request cannot make the test pass.
    peer_ip_ = 0;
    auto r = cds("Browse", browse_args("0", "BrowseMetadata", "0", "0"));
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(peer_ip_.load(), 0x7F000001u);
}

TEST_F(CdsSoap, BrowseArgumentTable) {
    // An error of 0 stands for success. Ids must be plain decimal numbers within 32 bits: "1e3" is
    // refused, and so is 4294967296, one more than the largest value. Sort properties need a sign,
    // hence 709 for "dc:title" but success for "+dc:title,-dc:date". A missing ObjectID gives 402.
    struct Case {
        Args args;
        int error;
    } cases[] = {
        {browse_args("0", "BrowseDirectChildren", "0", "10"), 0},
        {browse_args("0", "BrowseMetadata", "0", "0"), 0},
        {browse_args("1abc", "BrowseMetadata", "0", "0"), 701},
        {browse_args("1 OR 1=1", "BrowseMetadata", "0", "0"), 701},
        {browse_args("1e3", "BrowseMetadata", "0", "0"), 701},
        {browse_args("abc", "BrowseMetadata", "0", "0"), 701},
        {browse_args("4294967296", "BrowseMetadata", "0", "0"), 701},
        {browse_args("987654", "BrowseMetadata", "0", "0"), 701},
        {browse_args("0", "BrowseMetadata", "1", "0"), 402},
        {browse_args("0", "browsemetadata", "0", "0"), 402},
        {browse_args("0", "BrowseDirectChildren", "0", "10", "dc:title"), 709},
        {browse_args("0", "BrowseDirectChildren", "0", "10", "+dc:title,-dc:date"), 0},
        {{{"BrowseFlag", "BrowseMetadata"}, {"Filter", "*"}, {"StartingIndex", "0"},
          {"RequestedCount", "0"}, {"SortCriteria", ""}}, 402},
        {browse_args("0", "BrowseDirectChildren", "abc", "10"), 402},
        {browse_args("0", "BrowseDirectChildren", "0", "-5"), 402},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args[0].second + " " + (c.args.size() > 3 ? c.args[3].second : ""));
        auto r = cds("Browse", c.args);
        if (c.error == 0) {
            ASSERT_EQ(r.http, 200) << r.raw.substr(0, 400);
            auto didl = cdscheck::parse_didl(r.out["Result"]);
            EXPECT_TRUE(didl.ok) << didl.error;
            EXPECT_EQ(didl.objects.size(), std::stoul(r.out["NumberReturned"]));
            EXPECT_TRUE(r.out.count("UpdateID"));
        } else {
            // A UPnP error travels as a SOAP fault with HTTP status 500, and the actual code is in
            // its body.
            EXPECT_EQ(r.http, 500);
            EXPECT_EQ(r.error, c.error) << r.raw.substr(0, 400);
        }
    }
}

TEST_F(CdsSoap, PagesOfScannedPictures) {
    std::string c = pictures();
    ASSERT_FALSE(c.empty());
    std::set<std::string> ids, titles;
    // Four pages of 100 have room for the 350 pictures and a few other objects in the same
    // container. A failed insert of an id shows an object repeated across pages.
    for (int start = 0; start < 400; start += 100) {
        auto r = cds("Browse", browse_args(c, "BrowseDirectChildren", std::to_string(start), "100"));
        ASSERT_EQ(r.http, 200);
        auto didl = cdscheck::parse_didl(r.out["Result"]);
        ASSERT_TRUE(didl.ok) << didl.error;
        EXPECT_EQ(std::to_string(didl.objects.size()), r.out["NumberReturned"]);
        for (auto& o : didl.objects) {
            EXPECT_TRUE(ids.insert(o.attrs["id"]).second);
            titles.insert(o.elements["dc:title"]);
            ASSERT_FALSE(o.res.empty());
            // URLs carry the address the request came in on.
            EXPECT_EQ(o.res[0].url.rfind("http://127.0.0.1:", 0), 0u) << o.res[0].url;
        }
    }
    size_t photos = 0;
    // Titles are counted by prefix, so other objects in the container do not disturb the figure of
    // 350.
    for (auto& t : titles) photos += t.rfind("p1", 0) == 0;
    EXPECT_EQ(photos, 350u);
    // A requested count of 0 asks for everything, so this one answer must hold as many objects as
    // the pages together.
    auto all = cds("Browse", browse_args(c, "BrowseDirectChildren", "0", "0"));
    EXPECT_EQ(cdscheck::parse_didl(all.out["Result"]).objects.size(), ids.size());
    // Starting far past the end succeeds with nothing returned and the same total as before.
    auto past = cds("Browse", browse_args(c, "BrowseDirectChildren", "5000", "10"));
    EXPECT_EQ(past.out["NumberReturned"], "0");
    EXPECT_EQ(past.out["TotalMatches"], all.out["TotalMatches"]);
}

// The title is escaped once inside the DIDL-Lite text and again when that text is placed in the
// SOAP reply. Both layers must be undone exactly once for the original characters to reappear.
TEST_F(CdsSoap, HostileFileNameIsWellFormed) {
    auto r = cds("Search", search_args("0", R"(upnp:class derivedfrom "object.item.imageItem")",
                                       "0", "0"));
    ASSERT_EQ(r.http, 200);
    auto didl = cdscheck::parse_didl(r.out["Result"]);
    ASSERT_TRUE(didl.ok) << didl.error;
    bool found = false;
    // Only the ASCII part of the name is compared, so the check does not depend on how the
    // accented letter is represented.
    for (auto& o : didl.objects)
        found = found || o.elements["dc:title"].find("& <Friends> 'x'") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(CdsSoap, SearchTable) {
    // A container id that is not a number gives 710, while a valid number without a container
    // gives 600; Browse answers 701 in both situations. The first two rows are used again by index
    // after the loop, so they must keep their places.
    struct Case {
        Args args;
        int error;
    } cases[] = {
        {search_args("0", R"(upnp:class derivedfrom "object.item.audioItem" and @refID exists false)", "0", "0"), 0},
        {search_args("0", R"((upnp:class derivedfrom "object.item.imageItem") and (@refID exists false))", "0", "10"), 0},
        {search_args("0", "*", "0", "5"), 0},
        {search_args("0", "upnp:class = object.item", "0", "0"), 708},
        {search_args("0", "upnp:class = \"object.item", "0", "0"), 708},
        {search_args("abc", "*", "0", "0"), 710},
        {search_args("987654", "*", "0", "0"), 600},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args[1].second);
        auto r = cds("Search", c.args);
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
            continue;
        }
        ASSERT_EQ(r.http, 200);
        auto didl = cdscheck::parse_didl(r.out["Result"]);
        EXPECT_TRUE(didl.ok) << didl.error;
        uint32_t n = std::stoul(r.out["NumberReturned"]);
        EXPECT_EQ(didl.objects.size(), n);
        EXPECT_GE(std::stoul(r.out["TotalMatches"]), n);
        // A count of "0" sets no limit, so the upper bound is checked only for rows that ask for a
        // definite number.
        if (c.args[4].second != "0") {
            EXPECT_LE(n, std::stoul(c.args[4].second));
        }
    }
    // The folder holds one song, so exactly one is returned. For pictures the request for 10 out
    // of 351 fills its page, and the total must still count beyond it.
    auto audio = cds("Search", cases[0].args);
    EXPECT_EQ(audio.out["NumberReturned"], "1");
    auto pics = cds("Search", cases[1].args);
    EXPECT_EQ(pics.out["NumberReturned"], "10");
    EXPECT_GT(std::stoul(pics.out["TotalMatches"]), 10u);
}

}  // namespace

// Hostile names and tags end to end, against a started server in a private
// network namespace: files whose names hold "]]>", markup, quotes, control
// bytes, invalid UTF-8, ';', CR or LF, paths of 300 and 1000 characters, and
// an MP3 whose ID3 texts are hostile, are all published; every Browse Result
// parses with expat, and every item streams byte-exact from the content port.
// Files replaced after the scan stream as they are now; deleted ones answer 404.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "cds_didl_check.h"
#include "cds_soap_client.h"
#include "dms_test.h"
#include "upnp_test_net.h"
#include "vdlna_dms.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUpnpPort = 2487;
constexpr int kContentPort = 8317;
const char kCds[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
const char kHostileTitle[] = "]]> <b>&amp; 'q' \"d\" ;x";
const char kHostileArtist[] = "AC/DC ]]> & <Friends>";

// An ID3v2.4 frame with a UTF-8 text.
std::string frame(const std::string& id, const std::string& text) {
    uint32_t n = static_cast<uint32_t>(text.size() + 1);
    std::string f = id;
    for (int shift : {21, 14, 7, 0}) f += static_cast<char>((n >> shift) & 0x7F);
    f += std::string("\0\0\3", 3) + text;
    return f;
}

// The fixture's audio without its tag: the title comes from the name.
std::string untagged_mp3() {
    std::string mp3 = dmstest::read_file(dmstest::fixture("mp3_id3v24.mp3"));
    auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(mp3[i])); };
    return mp3.substr(10 + ((b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9)));
}

// The same audio behind a new tag with hostile texts.
std::string tagged_mp3() {
    std::string frames = frame("TIT2", kHostileTitle) + frame("TPE1", kHostileArtist) +
                         frame("TALB", "Album <&>") + frame("TCON", "Rock]]>");
    uint32_t n = static_cast<uint32_t>(frames.size());
    std::string tag = std::string("ID3\4\0\0", 6);
    for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((n >> shift) & 0x7F);
    return tag + frames + untagged_mp3();
}

// A folder chain under base whose full paths reach at least length.
std::string deep_dir(const std::string& base, size_t length) {
    std::string dir = base;
    for (int i = 0; dir.size() + 20 < length; i++)
        dir += "/" + std::string(std::min<size_t>(200, length - dir.size() - 20), 'a' + i);
    fs::create_directories(dir);
    return dir;
}

struct Browsed {
    bool ok = true;
    std::string error;
    std::map<std::string, cdscheck::Object> items;  // by id
};

void browse_all(const std::string& id, Browsed& out, int depth = 0) {
    auto r = soaptest::call(kUpnpPort, "/cds_control", kCds, "Browse",
                            {{"ObjectID", id}, {"BrowseFlag", "BrowseDirectChildren"},
                             {"Filter", "*"}, {"StartingIndex", "0"}, {"RequestedCount", "0"},
                             {"SortCriteria", ""}});
    auto didl = cdscheck::parse_didl(r.out["Result"]);
    if (r.http != 200 || !didl.ok) {
        out.ok = false;
        out.error += "container " + id + ": " + didl.error + "\n" + r.out["Result"].substr(0, 800);
        return;
    }
    for (auto& o : didl.objects) {
        if (o.container && depth < 12) browse_all(o.attrs["id"], out, depth + 1);
        if (!o.container) out.items[o.attrs["id"]] = o;
    }
}

class HostileNames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!dmstest::enter_private_netns(&why)) {
            skip_ = why;
            return;
        }
        dir_ = new dmstest::TempDir;
        media_ = dir_->file("media");
        fs::create_directories(media_);
        std::string mp3 = untagged_mp3() + "name-";
        std::string jpg = dmstest::read_file(dmstest::fixture("jpeg_160x120.jpg"));
        const std::string names[] = {
            "]]>x.mp3", "a<b>&c.mp3", "q'u\"ote.mp3", "ctl\x01name.mp3", "bad\xFFutf8.mp3",
            "Artist; feat. Other.mp3", "semi;EncEnabled=No;x.mp3", "line\nfeed.mp3",
            "carriage\rreturn.mp3", "100%25 pure.mp3", "]]>pic.jpg",
        };
        for (const auto& n : names) {
            std::string path = media_ + "/" + n;
            // Each file its own bytes, so that a stream shows which file it read.
            dmstest::write_file(path, n.ends_with(".jpg") ? jpg : mp3 + n);
            files_[n] = dmstest::read_file(path);
        }
        for (size_t length : {300u, 1000u}) {
            std::string name = "long;" + std::to_string(length) + ".mp3";
            std::string path = deep_dir(media_ + "/deep" + std::to_string(length), length) + "/" +
                               name;
            dmstest::write_file(path, mp3 + name);
            files_[name] = dmstest::read_file(path);
        }
        for (const char* n : {"grows.jpg", "shrinks.mp3", "deleted.jpg"})
            dmstest::write_file(media_ + "/" + n, (std::string(n).ends_with(".jpg") ? jpg : mp3) + n);
        dmstest::write_file(media_ + "/tagged.mp3", tagged_mp3());
        files_[kHostileTitle] = tagged_mp3();
        server_ = new dmstest::StartedServer;
        server_->start(media_, dir_->path(), kUpnpPort, kContentPort, "sql_cds_tree=y\nmediaClassification=1\n");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete dir_;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(server_ && server_->device());
    }
    static inline std::string skip_, media_;
    static inline std::map<std::string, std::string> files_;  // title -> bytes
    static inline dmstest::TempDir* dir_ = nullptr;
    static inline dmstest::StartedServer* server_ = nullptr;
};

TEST_F(HostileNames, EveryFileIsPublishedInWellFormedResults) {
    Browsed b;
    browse_all("0", b);
    ASSERT_TRUE(b.ok) << b.error;
    std::set<std::string> titles;
    for (auto& [id, o] : b.items) titles.insert(o.elements["dc:title"]);
    for (const auto& [t, bytes] : files_) {
        if (t.find_first_of("\x01\xFF") != std::string::npos) continue;  // those get U+FFFD
        EXPECT_TRUE(titles.count(t)) << "missing " << t << " in " << testing::PrintToString(titles);
    }
    EXPECT_TRUE(titles.count("ctl\xEF\xBF\xBDname.mp3"));
    EXPECT_TRUE(titles.count("bad\xEF\xBF\xBDutf8.mp3"));
    bool tagged = false;
    for (auto& [id, o] : b.items)
        if (o.elements["dc:title"] == kHostileTitle) {
            tagged = true;
            EXPECT_EQ(o.elements["upnp:artist"], kHostileArtist);
        }
    EXPECT_TRUE(tagged);
}

TEST_F(HostileNames, EveryItemStreamsByteExact) {
    Browsed b;
    browse_all("0", b);
    ASSERT_TRUE(b.ok) << b.error;
    std::set<std::string> streamed;
    for (auto& [id, o] : b.items) {
        std::string title = o.elements["dc:title"];
        auto file = files_.find(title);
        if (file == files_.end() || streamed.count(title)) continue;
        ASSERT_FALSE(o.res.empty()) << title;
        std::string host, path;
        int port = 0;
        ASSERT_TRUE(upnptest::split_url(o.res[0].url, host, port, path)) << o.res[0].url;
        std::string reply = upnptest::http_get("127.0.0.1", port, path);
        ASSERT_EQ(upnptest::status_of(reply), 200) << title << "\n" << reply.substr(0, 300);
        std::string body = upnptest::body_of(reply);
        EXPECT_EQ(upnptest::header_value(reply, "Content-Length"), std::to_string(body.size()));
        EXPECT_TRUE(body == file->second) << title << ": " << body.size() << " bytes, file "
                                          << file->second.size();
        streamed.insert(title);
    }
    for (const auto& [title, bytes] : files_) {
        if (title.find_first_of("\x01\xFF") != std::string::npos) continue;
        EXPECT_TRUE(streamed.count(title)) << "not streamed: " << title;
    }
}

// Content-Length equals the bytes sent, and both are the file as it is now.
TEST_F(HostileNames, ReplacedFilesStreamAsTheyAreNowAndDeletedOnesAnswer404) {
    Browsed b;
    browse_all("0", b);
    ASSERT_TRUE(b.ok) << b.error;
    std::map<std::string, std::string> paths;  // title -> URL path
    for (auto& [id, o] : b.items) {
        std::string host, path;
        int port = 0;
        if (!o.res.empty() && upnptest::split_url(o.res[0].url, host, port, path))
            paths[o.elements["dc:title"]] = path;
    }
    ASSERT_EQ(paths.count("grows.jpg") + paths.count("shrinks.mp3") + paths.count("deleted.jpg"), 3u);
    std::string grown = dmstest::read_file(dmstest::fixture("jpeg_640x480.jpg"));
    std::string shrunk = untagged_mp3().substr(0, 3000);
    // A new file under the old name (a new inode), and one cut in place.
    dmstest::write_file(media_ + "/grows.new", grown);
    fs::rename(media_ + "/grows.new", media_ + "/grows.jpg");
    fs::resize_file(media_ + "/shrinks.mp3", shrunk.size());
    fs::remove(media_ + "/deleted.jpg");
    for (auto [title, bytes] : {std::pair{"grows.jpg", grown}, std::pair{"shrinks.mp3", shrunk}}) {
        std::string reply = upnptest::http_get("127.0.0.1", kContentPort, paths[title]);
        ASSERT_EQ(upnptest::status_of(reply), 200) << title;
        std::string body = upnptest::body_of(reply);
        EXPECT_EQ(upnptest::header_value(reply, "Content-Length"), std::to_string(bytes.size()));
        EXPECT_TRUE(body == bytes) << title << ": " << body.size() << " bytes sent";
        // A range past the new end is refused with the size as it is now.
        std::string range = upnptest::http("127.0.0.1", kContentPort,
            "GET " + paths[title] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" +
            std::to_string(bytes.size() + 10) + "-\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(upnptest::status_of(range), 416) << title;
    }
    EXPECT_EQ(upnptest::status_of(upnptest::http_get("127.0.0.1", kContentPort, paths["deleted.jpg"])),
              404);
}

}  // namespace

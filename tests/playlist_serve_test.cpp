// Playlists through the whole server in a private network namespace: a real
// scan of a library holding M3U, extended M3U and PLS files (relative, "../",
// absolute, drive-letter and backslash, remote, missing, outside, FIFO and
// recursive entries; two playlists sharing an entry text in two folders),
// Browse of Music/Playlists, GET and HEAD of each playlist URL byte for byte,
// each entry URL, a second interface's address in the entries, and ffprobe
// reading an extended M3U body as a player does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cds_didl_check.h"
#include "cds_soap_client.h"
#include "dirdbase.h"
#include "dms_test.h"
#include "http_client.h"
#include "vdlna_dms.h"

namespace {

namespace fs = std::filesystem;
using httptest::Response;

// The configuration takes this value as ServicePort, and the SOAP Browse calls go to it. kPort is
// ContentXferPort, where playlist bodies and media files are fetched.
constexpr int kUpnpPort = 2497;
constexpr int kPort = 8327;
const char kCds[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
// Must stay equal to the address that SetUpTestSuite gives dmspl0, because the requests for the
// second interface connect to it.
const char kSecond[] = "10.78.0.1";

// A RequestedCount of 0 asks for all children, so a caller sees the whole container in one reply
// and needs no paging.
soaptest::Args browse(const std::string& id) {
    return {{"ObjectID", id},       {"BrowseFlag", "BrowseDirectChildren"}, {"Filter", "*"},
            {"StartingIndex", "0"}, {"RequestedCount", "0"},                {"SortCriteria", ""}};
}

std::string path_of(const std::string& url) {
    size_t p = url.find("/cds/");
    return p == std::string::npos ? url : url.substr(p);
}

// One request to addr:port on a fresh connection.
Response fetch_at(const char* addr, const std::string& request, bool head = false) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, addr, &a.sin_addr);
    Response r;
    std::string pending;
    // The head flag has to reach the reader, since a HEAD reply states a Content-Length but
    // carries no body to wait for. If connecting or sending fails, the default Response is
    // returned.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && httptest::send_text(s, request))
        r = httptest::read_response(s, pending, head);
    close(s);
    return r;
}

// Collects standard output only, so a command that wants its error text checked must redirect it
// itself. The exit status is dropped, and a failed popen gives an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// One server and one library serve all the tests, so a change made by one test is visible to those
// after it. The rescan test deletes album1/02.wav, which the byte-for-byte test needs, and
// therefore has to stay behind it.
class PlaylistServe : public ::testing::Test {
protected:
    // There are two ways to stop early. A missing namespace or interface sets skip_, and SetUp
    // then skips the tests; a configuration or start failure leaves dev_ null, and SetUp then
    // fails them.
    static void SetUpTestSuite() {
        std::string why;
        if (!dmstest::enter_private_netns(&why)) {
            skip_ = why;
            return;
        }
        // Runs after the private namespace is entered, so the links and address stay out of the
        // host's network. Both ends are brought up because a veth end has no carrier while its
        // peer is down.
        if (system("ip link add dmspl0 type veth peer name dmspl1 && ip addr add 10.78.0.1/24 dev dmspl0 && "
                   "ip link set dmspl1 up && ip link set dmspl0 up") != 0) {
            skip_ = "no veth pair in the namespace";
            return;
        }
        dir_ = new dmstest::TempDir;
        // The library sits one level below the temporary directory, which leaves room for
        // outside.mp3 beside it: from media/album1, "../../outside.mp3" names a file that exists
        // but lies outside mediaDir.
        media_ = dir_->file("media");
        make_library();
        std::string conf = dir_->file("dms.conf");
        dmstest::write_file(conf, "mediaDir=" + media_ + "\nmetaDbDir=" + dir_->path() +
                                      "\nServicePort=" + std::to_string(kUpnpPort) +
                                      "\nContentXferPort=" + std::to_string(kPort) +
                                      "\nnetInterface=lo,dmspl0\nsql_cds_tree=y\nsupportPlaylist=1\n"
                                      "fileExtension=mp3:wav:aac\n");
        // Value-initialised, so fields the configuration does not set start at zero. The object is
        // used again by the rescans and by Dms_Stop, so it must live until teardown.
        settings_ = new DmsOpenSettings{};
        if (parseDmsConfOptions(conf.c_str(), settings_) != 0) return;
        dev_ = Dms_Start(settings_, "127.0.0.1");
        if (!dev_) return;
        // The wait comes before the explicit rescan so that the two scans do not overlap; the
        // second wait lets the tests start on a finished database.
        dmstest::wait_scan_ready(5000);
        VDlna_Dms_ReScan(settings_, media_.c_str(), 1);
        dmstest::wait_scan_ready(10000);
    }
    static void make_library() {
        // create_directories also makes media_ itself, which does not exist yet, so this loop must
        // precede the copies and writes below.
        for (const char* d : {"album1", "album2", "Playlists"}) fs::create_directories(media_ + "/" + d);
        fs::copy_file(dmstest::fixture("mp3_id3v23.mp3"), media_ + "/album1/01.mp3");
        fs::copy_file(dmstest::fixture("wav_s16le.wav"), media_ + "/album1/02.wav");
        fs::copy_file(dmstest::fixture("mp3_id3v24.mp3"), media_ + "/album2/01.mp3");
        fs::copy_file(dmstest::fixture("aac_adts.aac"), media_ + "/album1/03.aac");
        // Has a listed extension but no writer, so a plain blocking open for reading would hang on
        // it. The expected body of list.m3u leaves it out.
        mkfifo((media_ + "/album1/fifo.mp3").c_str(), 0600);
        dmstest::write_file(dir_->file("outside.mp3"), dmstest::read_file(dmstest::fixture("mp3_id3v23.mp3")));
        // Of these eight entries four are expected back: the two 01.mp3 files, the absolute 02.wav
        // and the remote stream. The last line has no line ending, which covers a final entry cut
        // off by the end of the file.
        put("album1/list.m3u", "01.mp3\r\n../album2/01.mp3\r\n" + media_ + "/album1/02.wav\r\nnothere.mp3\r\n"
                               "http://radio.example/stream\r\n/etc/passwd\r\n../../outside.mp3\r\nfifo.mp3");
        // "01.mp3" must resolve against album2 here, although list.m3u uses the same text for
        // album1's file. The entry naming the list itself is expected to vanish together with its
        // #EXTINF line.
        put("album2/list.m3u8", "#EXTM3U\n#EXTINF:3,Second album\n01.mp3\n#EXTINF:-1,Radio\nhttp://radio.example/two\n"
                                "#EXTINF:5,Self\nlist.m3u8\n");
        // File1 is expected to resolve to album1/01.mp3 in the library although no Music folder
        // exists there, and File2 relative to the Playlists folder. File4 names another playlist
        // and is dropped, so NumberOfEntries goes from 4 to 3 in the served body.
        put("Playlists/mix.pls", "[playlist]\nFile1=C:\\Music\\album1\\01.mp3\nTitle1=First\nLength1=12\n"
                                 "File2=C:..\\album2\\01.mp3\nTitle2=Second\nLength2=34\n"
                                 "File3=http://radio.example/x\nTitle3=Radio\nLength3=-1\n"
                                 "File4=..\\album1\\list.m3u\nTitle4=Nested\nLength4=0\nNumberOfEntries=4\n");
        // Its only entry is itself, so nothing is left to list: the expected answer is status 200
        // with an empty body, not an error.
        put("Playlists/self.m3u", "self.m3u\n");
        put("Playlists/player.m3u", "#EXTM3U\n#EXTINF:1,One\n../album1/03.aac\n#EXTINF:1,Two\nmissing.aac\n");
    }
    static void put(const std::string& rel, const std::string& text) { dmstest::write_file(media_ + "/" + rel, text); }
    static void TearDownTestSuite() {
        // The device stops first because Dms_Stop is still handed settings_, and the library
        // directory goes last. After a skipped setup the pointers are null and the deletes do
        // nothing.
        if (dev_) Dms_Stop(dev_, settings_);
        dev_ = nullptr;
        delete settings_;
        delete dir_;
    }
    void SetUp() override {
        // Checked before dev_, because a skipped setup also leaves dev_ null and would otherwise
        // be reported as a failure.
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_NE(dev_, nullptr);
    }
    // Gives the URL the database holds for a library file, or an empty string when the path is not
    // found. The guard covers the lookup, and the URL is copied into a std::string before the
    // object is released.
    static std::string url_of(const std::string& rel) {
        virdir_context* ctx = get_pdirdbase_context();
        dirdb_read_guard hold;
        cds_object* found = getItemByFullpath(ctx, (media_ + "/" + rel).c_str());
        std::string url = found ? found->file_info.url : "";
        dirdb_release_lookup(found);
        return url;
    }
    // The playlist items of Music/Playlists by title.
    static std::map<std::string, cdscheck::Object> playlists() {
        // "18" is the id of the Playlists container, which the first test also looks up under
        // Music. The total of 5 matches the five playlists that make_library writes.
        auto r = soaptest::call(kUpnpPort, "/cds_control", kCds, "Browse", browse("18"));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.out["TotalMatches"], "5");
        auto didl = cdscheck::parse_didl(r.out["Result"]);
        EXPECT_TRUE(didl.ok) << didl.error;
        std::map<std::string, cdscheck::Object> out;
        // Items sharing a title would overwrite each other here, so the map cannot reveal
        // duplicates; the TotalMatches check above does that.
        for (auto& o : didl.objects) out[o.elements["dc:title"]] = o;
        return out;
    }
    static inline std::string skip_, media_;
    static inline dmstest::TempDir* dir_ = nullptr;
    static inline DmsOpenSettings* settings_ = nullptr;
    static inline VUPnPDevice* dev_ = nullptr;
};

TEST_F(PlaylistServe, MusicHoldsPlaylistsWithOneItemEach) {
    auto music = soaptest::call(kUpnpPort, "/cds_control", kCds, "Browse", browse("1"));
    auto didl = cdscheck::parse_didl(music.out["Result"]);
    bool found = false;
    for (auto& o : didl.objects)
        if (o.container && o.attrs["id"] == "18") found = o.elements["dc:title"] == "Playlists";
    EXPECT_TRUE(found) << music.out["Result"];

    auto items = playlists();
    const std::map<std::string, std::string> protocols = {
        {"list.m3u", "http-get:*:audio/mpegurl:"}, {"list.m3u8", "http-get:*:audio/mpegurl:"},
        {"mix.pls", "http-get:*:audio/x-scpls:"},  {"self.m3u", "http-get:*:audio/mpegurl:"},
        {"player.m3u", "http-get:*:audio/mpegurl:"}};
    for (const auto& [title, protocol] : protocols) {
        SCOPED_TRACE(title);
        ASSERT_TRUE(items.count(title));
        const auto& o = items[title];
        EXPECT_FALSE(o.container);
        EXPECT_EQ(o.attrs.at("parentID"), "18");
        EXPECT_EQ(o.elements.at("upnp:class"), "object.item.playlistItem");
        ASSERT_EQ(o.res.size(), 1u);
        EXPECT_EQ(o.res[0].attrs.at("protocolInfo"), protocol);
        EXPECT_EQ(o.res[0].url, "http://127.0.0.1:" + std::to_string(kPort) + "/cds/ContentDir/?id=" + o.attrs.at("id"));
    }
}

TEST_F(PlaylistServe, EachBodyByteForByteAndEachEntryServesItsFile) {
    // The expected bodies are built from these URLs, so an empty one is caught first instead of
    // showing up later as a puzzling body mismatch.
    const std::string a1 = url_of("album1/01.mp3"), a2 = url_of("album2/01.mp3"), wav = url_of("album1/02.wav");
    ASSERT_FALSE(a1.empty());
    ASSERT_FALSE(a2.empty());
    ASSERT_FALSE(wav.empty());
    const std::map<std::string, std::pair<std::string, std::string>> expect = {
        {"list.m3u",
         {"audio/mpegurl", a1 + "\r\n\r\n" + a2 + "\r\n\r\n" + wav + "\r\n\r\nhttp://radio.example/stream\r\n\r\n"}},
        {"list.m3u8",
         {"audio/mpegurl", "#EXTM3U\r\n\r\n#EXTINF:3,Second album\r\n\r\n" + a2 +
                               "\r\n\r\n#EXTINF:-1,Radio\r\n\r\nhttp://radio.example/two\r\n\r\n"}},
        {"mix.pls",
         {"audio/x-scpls", "[playlist]\r\n\r\nFile1=" + a1 + "\r\nTitle1=First\r\nLength1=12\r\n\r\nFile2=" + a2 +
                               "\r\nTitle2=Second\r\nLength2=34\r\n\r\nFile3=http://radio.example/x\r\nTitle3=Radio\r\n"
                               "Length3=-1\r\n\r\nNumberOfEntries=3\r\n\r\n"}},
        {"self.m3u", {"audio/mpegurl", ""}},
    };
    auto items = playlists();
    for (const auto& [title, want] : expect) {
        SCOPED_TRACE(title);
        ASSERT_TRUE(items.count(title));
        const std::string path = path_of(items[title].res[0].url);
        Response r = httptest::fetch(kPort, httptest::get(path));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), want.first);
        EXPECT_EQ(r.header("content-length"), std::to_string(want.second.size()));
        EXPECT_EQ(r.body, want.second);
        // HEAD must announce the same length as GET. The last argument tells the reader that no
        // body follows.
        Response h = httptest::fetch(kPort, httptest::get(path, "", "HEAD"), true);
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.header("content-length"), std::to_string(want.second.size()));
    }
    const std::map<std::string, std::string> files = {
        {a1, "album1/01.mp3"}, {a2, "album2/01.mp3"}, {wav, "album1/02.wav"}};
    for (const auto& [url, rel] : files) {
        Response r = httptest::fetch(kPort, httptest::get(path_of(url)));
        ASSERT_TRUE(r.ok) << url;
        EXPECT_EQ(r.status, 200) << url;
        EXPECT_EQ(r.body, dmstest::read_file(media_ + "/" + rel)) << url;
    }
    // A URL naming no playlist, or a playlist id past the published ones.
    EXPECT_EQ(httptest::fetch(kPort, httptest::get("/cds/ContentDir/?id=999999")).status, 404);
}

TEST_F(PlaylistServe, EntriesNameTheInterfaceTheRequestCameIn) {
    auto items = playlists();
    const std::string path = path_of(items["list.m3u"].res[0].url);
    Response lo = httptest::fetch(kPort, httptest::get(path));
    Response other = fetch_at(kSecond, httptest::get(path));
    ASSERT_TRUE(lo.ok);
    ASSERT_TRUE(other.ok);
    std::string want = lo.body;
    for (size_t p; (p = want.find("127.0.0.1")) != std::string::npos;) want.replace(p, 9, kSecond);
    EXPECT_EQ(other.body, want);
    EXPECT_NE(other.body.find("http://radio.example/stream"), std::string::npos);
    EXPECT_EQ(other.header("content-length"), std::to_string(want.size()));
    // The rewritten entry is served on that interface.
    std::string first = other.body.substr(0, other.body.find("\r\n"));
    EXPECT_EQ(fetch_at(kSecond, httptest::get(path_of(first))).status, 200);
}

TEST_F(PlaylistServe, APlayerOpensTheFirstEntry) {
    auto items = playlists();
    const std::string url = "http://127.0.0.1:" + std::to_string(kPort) + path_of(items["player.m3u"].res[0].url);
    // The list has no end marker, so the HLS reader treats it as live; the reload and hold limits,
    // with the outer timeout, keep it from polling for long. The quotes protect the "?" in the URL
    // from the shell, and 2>&1 brings error messages into the checked output.
    std::string out = run("timeout 30 ffprobe -v error -protocol_whitelist http,tcp -f hls -max_reload 1 "
                          "-m3u8_hold_counters 5 -show_entries stream=codec_name,sample_rate -of csv=p=0 '" +
                          url + "' 2>&1");
    // The first entry's stream (the ADTS AAC file), as ffprobe reads it from the file itself.
    EXPECT_EQ(out.substr(0, out.find('\n')), "aac,48000") << out;
    // Leaving out the first letter matches both "Error" and "error".
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
}

TEST_F(PlaylistServe, ALaterRescanPublishesNothingAgainButKeepsEntriesServed) {
    const std::string before = url_of("album1/01.mp3");
    // Only the media file goes; list.m3u still names it, so the shorter body below must come from
    // the server checking entries against the current library.
    fs::remove(media_ + "/album1/02.wav");
    VDlna_Dms_ReScan(settings_, media_.c_str(), 1);
    dmstest::wait_scan_ready(10000);
    auto items = playlists();
    EXPECT_EQ(items.size(), 5u);
    const std::string a1 = url_of("album1/01.mp3"), a2 = url_of("album2/01.mp3");
    EXPECT_EQ(a1, before);  // an unchanged file keeps its id (and URL) across rescans
    Response r = httptest::fetch(kPort, httptest::get(path_of(items["list.m3u"].res[0].url)));
    // The removed file is left out; the others name their URLs.
    EXPECT_EQ(r.body, a1 + "\r\n\r\n" + a2 + "\r\n\r\nhttp://radio.example/stream\r\n\r\n");
    // Confirms that the URL written into the list still leads to the file after the rescan.
    EXPECT_EQ(httptest::fetch(kPort, httptest::get(path_of(a1))).status, 200);
}

}  // namespace

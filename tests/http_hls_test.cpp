// HLS on the content port: the variant grammar and the stream-source
// rewriters as tables, then a server on a veth interface of a private network
// namespace: the playlist responder (numbering from the client's context, the
// interface address, the 255-byte cut, bad templates and paths), the segment
// requests' statuses, ffmpeg as the HLS client over real sockets, the
// hand-off accounting and the client time-out.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "Http_hls.h"
#include "dirdbase_hls.h"
#include "conn_ctx.h"
#include "dirdbase.h"
#include "dms_test.h"
#include "hls_accounting.h"
#include "http_client.h"
#include "vdlna_dms.h"

namespace {

namespace fs = std::filesystem;
using hlstest::count_entries;
using hlstest::wait_contexts;
using httptest::Response;

// The first port goes into the server's ServicePort setting and the second into ContentXferPort;
// the requests below go to the second one.
constexpr int kUpnpPort = 2495;
constexpr int kPort = 8325;
// This address is the server's and, for a request without a chosen source address, also the
// client's, since the kernel uses the same address at both ends when a host connects to itself.
constexpr char kAddr[] = "10.77.5.1";
constexpr int kClients = 20;

std::string client_addr(int i) { return "10.77.5." + std::to_string(10 + i); }

// One variant text with what the parser should make of it. With rc -1 the expected sizes, rate and
// id are only fillers that are not compared.
struct VariantCase {
    const char* text;
    int rc;
    int w, h, br;
    const char* fr;
    uint32_t id;
};

TEST(HlsVariant, GrammarAndBounds) {
    const VariantCase cases[] = {
        {"variant", 0, 640, 480, 2000000, "24", 0},
        {"variant_br1500000_fr30_w1280_h720", 0, 1280, 720, 1500000, "30", 0},
        {"variant_id10005_h720_w1280", 0, 1280, 720, 2000000, "24", 10005},
        {"variant_br64000", 0, 640, 480, 64000, "24", 0},
        {"variant_br60000000", 0, 640, 480, 60000000, "24", 0},
        {"variant_br63999", -1, 0, 0, 0, "", 0},       // below the lowest rate
        {"variant_br60000001", -1, 0, 0, 0, "", 0},
        {"variant_br99999999999999999999", -1, 0, 0, 0, "", 0},
        {"variant_w641", -1, 0, 0, 0, "", 0},          // odd width
        {"variant_w8", -1, 0, 0, 0, "", 0},
        {"variant_h4098", -1, 0, 0, 0, "", 0},
        {"variant_w-640", -1, 0, 0, 0, "", 0},
        {"variant_fr31", -1, 0, 0, 0, "", 0},          // not a rate of the list
        {"variant_fr29.97", 0, 640, 480, 2000000, "29.97", 0},
        {"variant_br2000000_br1000000", -1, 0, 0, 0, "", 0},  // repeated
        {"variant_x5", -1, 0, 0, 0, "", 0},            // unknown field
        {"variant_", -1, 0, 0, 0, "", 0},
        {"variant__w640", -1, 0, 0, 0, "", 0},
        {"variantw640", -1, 0, 0, 0, "", 0},
        {"Movie_w1920_variant", -1, 0, 0, 0, "", 0},   // a title is not a variant
        {"variant_br", -1, 0, 0, 0, "", 0},
        {"variant_id0", -1, 0, 0, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        HlsXcodeParams p{};
        // 99 is no expected id, so a text without an id field passes only if the parser itself
        // writes 0 here.
        uint32_t id = 99;
        int rc = hls_parse_variant(c.text, strlen(c.text), &p, &id);
        EXPECT_EQ(rc, c.rc);
        if (rc != 0) {
            EXPECT_EQ(p.BitRate, 2000000);  // the defaults are left on a refusal
            continue;
        }
        EXPECT_EQ(p.XcdWidth, c.w);
        EXPECT_EQ(p.XcdHeight, c.h);
        EXPECT_EQ(p.BitRate, c.br);
        EXPECT_STREQ(p.xcdFrameRate, c.fr);
        EXPECT_EQ(id, c.id);
    }
}

// These two functions only find where the parts of a path lie and do not judge the variant's
// fields: "variantx_id7" is returned as it stands. The word has to start a part of the name, so
// "Myvariant" is not found.
TEST(HlsVariant, PlaylistAndSegmentParts) {
    struct { const char* path; int rc; const char* variant; } lists[] = {
        {"/Clip_variant_id7_br2000000.m3u8", 0, "variant_id7_br2000000"},
        {"/hls/variant_720.m3u8", 0, "variant_720"},
        {"/a variant of_variant_id7.m3u8", 0, "variant_id7"},  // the last variant counts
        {"/x/variantx_id7.m3u8", 0, "variantx_id7"},
        {"/Clip_variant_id7.m3u8?x=1", 0, "variant_id7"},
        {"/Clip.m3u8", -1, ""},
        {"/Clip_variant_id7.ts", -1, ""},
        {"/Myvariant.m3u8", -1, ""},
    };
    for (const auto& c : lists) {
        SCOPED_TRACE(c.path);
        // The result is an offset and a length into the path, not a copy. For the first row they
        // are 6 and 21: "/Clip_" is skipped and ".m3u8" is left out.
        size_t at = 0, len = 0;
        ASSERT_EQ(hls_playlist_variant(c.path, &at, &len), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(std::string(c.path + at, len), c.variant);
        }
    }
    // The expected value is the offset of the "_Seg" that counts: "/cds/ContentDir/" is 16 bytes
    // and "5_C_variant" 11 more, hence 27. In the last row "_Seg1" adds 5, hence 32. A number may
    // have nine digits; the row with ten is refused.
    struct { const char* target; long at; uint32_t n; } segs[] = {
        {"/cds/ContentDir/5_C_variant_Seg7.ts", 27, 7},
        {"/cds/ContentDir/5_C_variant_Seg0.ts", 27, 0},
        {"/cds/ContentDir/5_C_variant_Seg999999999.ts", 27, 999999999},
        {"/cds/ContentDir/5_C_variant_Seg1000000000.ts", -1, 0},
        {"/cds/ContentDir/5_C_variant_Seg.ts", -1, 0},
        {"/cds/ContentDir/5_C_variant_Seg-1.ts", -1, 0},
        {"/cds/ContentDir/5_C_variant_Seg7", -1, 0},
        {"/cds/ContentDir/5_C_variant_Seg7.tsx", -1, 0},
        {"/cds/ContentDir/5_C_variant_Seg1_Seg2.ts", 32, 2},  // the variant part then fails
    };
    for (const auto& c : segs) {
        SCOPED_TRACE(c.target);
        // The start value differs from the numbers in the table, so segment 0 is told apart from a
        // number that was not written. After a refusal it is not looked at.
        uint32_t n = 12345;
        EXPECT_EQ(hls_segment_suffix(c.target, &n), c.at);
        if (c.at >= 0) {
            EXPECT_EQ(n, c.n);
        }
    }
}

TEST(HlsVariant, StreamSourceRewrites) {
    const char* src = "/File=/m/a.mp4;ByteRangeBegin=0;TransportBitrate=2000000;OutWidth=640;OutHeight=480;\r\n";
    // Each rewriter returns a new heap string and replaces one value, leaving the other keys and
    // the line ending as they were. The three calls are chained, so the last string must show all
    // three changes, and each string is freed on its own.
    char* br = updateDmsUriXcodeParamsBitRate(src, 1500000);
    ASSERT_NE(br, nullptr);
    char* w = updateDmsUriXcodeParamsWidth(br, 1280);
    ASSERT_NE(w, nullptr);
    char* h = updateDmsUriXcodeParamsHeight(w, 720);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h, "/File=/m/a.mp4;ByteRangeBegin=0;TransportBitrate=1500000;OutWidth=1280;OutHeight=720;\r\n");
    free(br);
    free(w);
    free(h);
    // A rewriter replaces a key that is there and does not add one: without OutHeight the result
    // is null.
    EXPECT_EQ(updateDmsUriXcodeParamsHeight("/File=/m/a.mp4;OutWidth=640;", 720), nullptr);

    // The structure starts zeroed, so the 480 below can only come from the parser's default.
    HlsXcodeParams p{};
    EXPECT_EQ(parseHlsParamsFromDmsUri("/File=/m/a.mp4;OutWidth=640;", &p), 0);
    EXPECT_EQ(p.XcdHeight, 480);  // absent: the default, so no rewrite is tried
    EXPECT_EQ(parseHlsParamsFromDmsUri("/File=/m/a.mp4;OutWidth=99999;", &p), -1);

    // A file item's HLS source carries every key a variant can change.
    char out[1024];
    // The options go in before the line ending, which moves to the end. Keys already given keep
    // their value, here the bit rate of 6000000, and only the missing width, height and frame rate
    // are added.
    ASSERT_GT(hls_stream_source(out, sizeof out, "/File=/m/a.mp4;ByteRangeBegin=0;\r\n",
                                "TranscodeEnabled=Yes;OutVideoCodec=H264;TransportBitrate=6000000;"), 0);
    EXPECT_STREQ(out, "/File=/m/a.mp4;ByteRangeBegin=0;TranscodeEnabled=Yes;OutVideoCodec=H264;"
                      "TransportBitrate=6000000;OutWidth=640;OutHeight=480;OutFrameRate=24;\r\n");
    // A source without a line ending gets one, and the keys a transcode needs are filled in with
    // the same defaults as a bare "variant" has: 2000000 bit/s, 640 by 480, 24 frames.
    ASSERT_GT(hls_stream_source(out, sizeof out, "/File=/m/a.mp4;", ""), 0);
    EXPECT_STREQ(out, "/File=/m/a.mp4;TranscodeEnabled=Yes;TransportBitrate=2000000;OutWidth=640;OutHeight=480;"
                      "OutFrameRate=24;\r\n");
}

// A connection from the given source address (NULL: any).
int connect_from(const char* from) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding before the connect fixes the source address, which is how one process can act as
    // several clients. The port stays 0, so the kernel picks a free one and clients can reconnect
    // freely.
    if (from) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, from, &b.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            close(s);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(kPort));
    inet_pton(AF_INET, kAddr, &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// One request; the body is read up to the close when no length is given.
Response request(const std::string& path, const std::string& method = "GET", int timeoutMs = 10000,
                 const char* from = nullptr) {
    // If the connect or the send fails, this untouched Response is returned, so callers check ok
    // before they rely on the status.
    Response r;
    int s = connect_from(from);
    if (s < 0) return r;
    std::string pending;
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + kAddr + "\r\n\r\n";
    // The HEAD flag matters because such an answer carries a Content-Length but no body, and
    // waiting for that many bytes would only run into the time-out.
    if (httptest::send_text(s, text)) r = httptest::read_response(s, pending, method == "HEAD", timeoutMs);
    if (r.ok && !r.has("content-length") && method != "HEAD") {
        // The deadline starts anew here, after the headers, so a call can take longer than
        // timeoutMs in total. The loop stops at the first result of 0 or less, and what has
        // gathered in pending then becomes the body.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (httptest::recv_some(s, pending, end) > 0) {}
        r.body = pending;
    }
    close(s);
    return r;
}

// One server is shared by the tests of this suite. Setup problems of the machine are kept in skip_
// and turn into skipped tests, while a server that does not start leaves dev_ null and fails them.
// As client contexts outlive a connection, each test starts by waiting until none is left.
class HlsServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        // This has to come first: threads and child processes inherit the network namespace of the
        // thread that creates them, so the server, the ip commands and ffmpeg started later all
        // end up in the private one.
        if (!dmstest::enter_private_netns(&why)) {
            skip_ = why;
            return;
        }
        // Both ends of the pair stay in this namespace. The server's address is on dmshls0, the
        // clients' addresses on dmshls1, where they are local and can be bound. The commands are
        // joined with &&, so one that fails makes the whole setup a skip.
        std::string up = std::string("ip link add dmshls0 type veth peer name dmshls1 && ip addr add ") + kAddr +
                         "/24 dev dmshls0 && ip link set dmshls1 up && ip link set dmshls0 up";
        for (int i = 0; i < kClients; i++) up += " && ip addr add " + client_addr(i) + "/32 dev dmshls1";
        if (system(up.c_str()) != 0) {
            skip_ = "no veth interface";
            return;
        }
        dir_ = new dmstest::TempDir;
        media_ = dir_->file("media");
        html_ = dir_->file("html");
        fs::create_directories(media_);
        fs::create_directories(html_ + "/sub");
        // The same 20 s clip under three names gives three items: one for most tests, one to
        // change to, and one whose file a test deletes without harm to the others.
        fs::copy_file(dmstest::fixture("h264_aac_20s.mp4"), media_ + "/clip.mp4");
        fs::copy_file(dmstest::fixture("h264_aac_20s.mp4"), media_ + "/other.mp4");
        fs::copy_file(dmstest::fixture("h264_aac_20s.mp4"), media_ + "/gone.mp4");
        fs::copy_file(dmstest::fixture("jpeg_640x480.jpg"), media_ + "/Pic_Seg7_variant.jpg");
        // This template lies beside the HTML root, not in it, and has the same content as one that
        // is served from a subdirectory. A refusal of it therefore comes from where it lies.
        dmstest::write_file(dir_->file("outside_variant_id1.m3u8"), "#EXTM3U\nSEQUENCE:0\nx_Seg");
        std::string conf = dir_->file("dms.conf");
        dmstest::write_file(conf, "mediaDir=" + media_ + "\nmetaDbDir=" + dir_->path() + "\nhtmlRootDir=" + html_ +
                                      "\nServicePort=" + std::to_string(kUpnpPort) + "\nContentXferPort=" +
                                      std::to_string(kPort) + "\nnetInterface=dmshls0\nxcode=y\n");
        settings_ = new DmsOpenSettings{};
        // Returning here leaves dev_ null, which SetUp reports as a failure of each test.
        if (parseDmsConfOptions(conf.c_str(), settings_) != 0) return;
        dev_ = Dms_Start(settings_, kAddr);
        if (!dev_) return;
        // The start-up scan is waited for before the rescan is requested, and the rescan before
        // the lookups, which need the rows of the media files.
        dmstest::wait_scan_ready(5000);
        VDlna_Dms_ReScan(settings_, media_.c_str(), 1);
        dmstest::wait_scan_ready(10000);
        virdir_context* ctx = get_pdirdbase_context();
        // The guard stays until the function returns and so covers the lookups below. What the
        // tests need is copied into strings and an id before each object is handed back with
        // dirdb_release_lookup.
        dirdb_read_guard hold;
        cds_object* it = getItemByFullpath(ctx, (media_ + "/clip.mp4").c_str());
        // If the clip is not found, item_ stays empty and SetUp fails on it.
        if (it) {
            id_ = it->id;
            item_ = url_path(it);
        }
        dirdb_release_lookup(it);
        for (auto [name, out] : {std::pair{"/other.mp4", &other_}, std::pair{"/gone.mp4", &gone_}}) {
            cds_object* o = getItemByFullpath(ctx, (media_ + name).c_str());
            if (o) *out = url_path(o);
            dirdb_release_lookup(o);
        }
    }
    static std::string url_path(const cds_object* it) {
        std::string url = it->file_info.url;
        return url.substr(url.find("/cds/"));
    }
    static void TearDownTestSuite() {
        // The server stops before its settings and the directory with its files are deleted. After
        // a skipped setup the pointers are null and the deletes do nothing.
        if (dev_) Dms_Stop(dev_, settings_);
        dev_ = nullptr;
        delete settings_;
        delete dir_;
    }
    void SetUp() override {
        // The skip has to come before the check of dev_, which is null after a skipped setup as
        // well.
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_NE(dev_, nullptr);
        ASSERT_FALSE(item_.empty());
        // An abandoned session lasts two segments of 4 s, so 12 s is enough for one that an
        // earlier test left behind to run out.
        ASSERT_TRUE(wait_contexts(0, 12000)) << "a session of an earlier test is still running";
    }
    // Builds a segment's request path. The default text "variant_id" is only a marker that is
    // replaced by the clip's real id and the lowest rate: with id 5, seg(2) ends in
    // "_variant_id5_br64000_Seg2.ts". An empty item stands for clip.mp4.
    static std::string seg(uint32_t n, const std::string& variant = "variant_id", const std::string& item = "") {
        std::string v = variant == "variant_id" ? "variant_id" + std::to_string(id_) + "_br64000" : variant;
        return (item.empty() ? item_ : item) + "_" + v + "_Seg" + std::to_string(n) + ".ts";
    }
    // A template whose stem is the segment URL on the placeholder address.
    static std::string write_template(const std::string& name) {
        // The text stops right after "_Seg", with no number and no newline, because the responder
        // adds the number and ".ts" to each entry. It must stay within the 255 bytes the responder
        // reads, of which 94 are used before the item's path.
        std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:4,\nhttp://255.255.255.255:" +
                           std::to_string(kPort) + item_ + "_variant_id" + std::to_string(id_) + "_br64000_Seg";
        dmstest::write_file(html_ + "/" + name, body);
        return body;
    }
    static inline std::string skip_, media_, html_, item_, other_, gone_;
    static inline uint32_t id_ = 0;
    static inline dmstest::TempDir* dir_ = nullptr;
    static inline DmsOpenSettings* settings_ = nullptr;
    static inline VUPnPDevice* dev_ = nullptr;
};

TEST_F(HlsServer, PlaylistFromTemplate) {
    std::string name = "clip_variant_id" + std::to_string(id_) + "_br64000.m3u8";
    write_template(name);
    Response r = request("/" + name);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/x-mpegURL");
    // The stem starts with the newline that ends the line before it, so the entries can simply be
    // joined and only the last needs a newline of its own. The placeholder address has become the
    // server's. Without a session the numbers are 0, 1 and 2.
    std::string stem = "\n#EXTINF:4,\nhttp://" + std::string(kAddr) + ":" + std::to_string(kPort) + item_ +
                       "_variant_id" + std::to_string(id_) + "_br64000_Seg";
    EXPECT_EQ(r.body, "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0" + stem + "0.ts" + stem + "1.ts" +
                          stem + "2.ts\n");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    Response h = request("/" + name, "HEAD");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("content-length"), std::to_string(r.body.size()));

    // A template of 300 bytes is read up to its 255th byte.
    std::string big = "#EXTM3U\nSEQUENCE:0\n" + std::string(300, 'a');
    dmstest::write_file(html_ + "/big_variant_id7.m3u8", big);
    Response b = request("/big_variant_id7.m3u8");
    EXPECT_EQ(b.status, 200);
    // The two header lines take 19 bytes, so 236 of the 300 letters fit into the 255. The cut text
    // is then the stem of the three entries.
    std::string tail(255 - 19, 'a');
    EXPECT_EQ(b.body, "#EXTM3U\nSEQUENCE:0\n" + tail + "0.ts\n" + tail + "1.ts\n" + tail + "2.ts\n");
}

TEST_F(HlsServer, PlaylistRefusals) {
    dmstest::write_file(html_ + "/empty_variant_id7.m3u8", "");
    dmstest::write_file(html_ + "/noseq_variant_id7.m3u8", "#EXTM3U\n#EXTINF:4,\nx_Seg");
    // The explicit length of 15 keeps the zero byte and what follows it; built from a plain C
    // string, the file would end at the newline.
    dmstest::write_file(html_ + "/bin_variant_id7.m3u8", std::string("SEQUENCE:0\n\0\x01\x02x", 15));
    // The content is good and only the name lacks an id, which gives 500 where a bad template or
    // path gives 400.
    dmstest::write_file(html_ + "/noid_variant_br64000.m3u8", "SEQUENCE:0\nx_Seg");
    dmstest::write_file(html_ + "/sub/ok_variant_id7.m3u8", "SEQUENCE:0\nx_Seg");
    // The link's name lies within the HTML root but its target does not. With the "..", the
    // percent-encoded and the double-slash paths below, it is one of the ways to name the file
    // outside.
    fs::create_symlink(dir_->file("outside_variant_id1.m3u8"), html_ + "/link_variant_id1.m3u8");
    struct { std::string path; int status; } cases[] = {
        {"/empty_variant_id7.m3u8", 400},
        {"/noseq_variant_id7.m3u8", 400},
        {"/bin_variant_id7.m3u8", 400},
        {"/missing_variant_id7.m3u8", 400},
        {"/noid_variant_br64000.m3u8", 500},
        {"/bad_variant_id7_w3.m3u8", 400},
        {"/sub/ok_variant_id7.m3u8", 200},
        {"/sub/../../outside_variant_id1.m3u8", 400},
        {"/sub/%2e%2e/%2E%2E/outside_variant_id1.m3u8", 400},
        {"//" + dir_->file("outside_variant_id1.m3u8").substr(1), 400},
        {"/link_variant_id1.m3u8", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Response r = request(c.path);
        // A refusal must still be a complete HTTP answer; a dropped connection fails here.
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(HlsServer, SegmentStatuses) {
    // The clip's 20 s make five segments of 4 s, numbered 0 to 4, so 5 is the first number without
    // content.
    struct { std::string path; std::string method; int status; } cases[] = {
        {item_ + "_Seg7.ts", "GET", 500},                             // "_Seg" without a variant
        {seg(0, "variant_w641"), "GET", 400},
        {seg(0, "variant_br5"), "GET", 400},
        {seg(0, "variant_br64000_br64000"), "GET", 400},
        {item_ + "_variant_Seg.ts", "GET", 400},
        {item_ + "_variant_Seg99999999999999.ts", "GET", 400},
        {item_ + "_variant_Seg1_Seg2.ts", "GET", 400},
        {seg(5), "GET", 404},                                         // past the end of 20 s
        {seg(1), "HEAD", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Response r = request(c.path, c.method);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
    }
    // A title holding "_Seg" and "_variant" is the item itself.
    virdir_context* ctx = get_pdirdbase_context();
    std::string pic;
    {
        // The block ends the read guard before the request is sent, so that the test holds no
        // database lock while the server, in this same process, answers it.
        dirdb_read_guard hold;
        cds_object* it = getItemByFullpath(ctx, (media_ + "/Pic_Seg7_variant.jpg").c_str());
        ASSERT_NE(it, nullptr);
        pic = std::string(it->file_info.url).substr(std::string(it->file_info.url).find("/cds/"));
        dirdb_release_lookup(it);
    }
    Response p = request(pic);
    EXPECT_EQ(p.status, 200);
    // The body is compared with the whole file, which shows that the name was not split at
    // "_Seg7".
    EXPECT_EQ(p.body, dmstest::read_file(media_ + "/Pic_Seg7_variant.jpg"));
    // One second is far less than the idle time of a session, so none of the requests above can
    // have left one running.
    EXPECT_TRUE(wait_contexts(0, 1000));
}

// ffmpeg reads the item as an HLS client through a playlist naming each segment.
TEST_F(HlsServer, FfmpegPlaysTheItemToTheEnd) {
    // This playlist is written by the test and not by the server. It names all five segments and
    // ends with ENDLIST, so ffmpeg reads through and stops without reloading it.
    std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < 5; i++)
        list += "#EXTINF:4.0,\nhttp://" + std::string(kAddr) + ":" + std::to_string(kPort) + seg(i) + "\n";
    list += "#EXT-X-ENDLIST\n";
    dmstest::write_file(dir_->file("client.m3u8"), list);
    hlstest::PeakContexts peak;
    std::string out = dir_->file("out.ts");
    // A playlist opened from a local file may not lead ffmpeg to http addresses by default, hence
    // the protocol list. Copying the streams leaves the server's own output in the file for the
    // checks below.
    std::string cmd = "ffmpeg -nostdin -v error -y -protocol_whitelist file,http,tcp -allowed_extensions ALL -i " +
                      dir_->file("client.m3u8") + " -c copy " + out + " 2>" + dir_->file("ffmpeg.log");
    int rc = system(cmd.c_str());
    const size_t most = peak.stop();
    EXPECT_EQ(rc, 0) << dmstest::read_file(dir_->file("ffmpeg.log"));
    EXPECT_EQ(most, 1u) << "one running session for the client throughout";
    std::string probe = "ffprobe -v error -show_entries format=duration -of csv=p=0 " + out + " > " + dir_->file("d.txt");
    ASSERT_EQ(system(probe.c_str()), 0);
    double d = atof(dmstest::read_file(dir_->file("d.txt")).c_str());
    // The tolerance is one segment, so a client that misses two of them is noticed.
    EXPECT_NEAR(d, 20.0, 4.0);
    // ffmpeg can exit with 0 although it met damaged data, so the error log has to be empty too.
    std::string decode = "ffmpeg -nostdin -v error -i " + out + " -f null - 2>" + dir_->file("decode.log");
    EXPECT_EQ(system(decode.c_str()), 0);
    EXPECT_EQ(dmstest::read_file(dir_->file("decode.log")), "");
    // Two seconds is too short for the idle time-out, so this passes only if serving the last
    // segment ends the session.
    EXPECT_TRUE(wait_contexts(0, 2000)) << "the session ends with the item";
}

// A client that fetches one segment and no more: its session ends after two
// segment durations and nothing of it is left.
TEST_F(HlsServer, IdleClientTimesOut) {
    Response r = request(seg(2));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "video/MP2T");
    EXPECT_EQ(r.header("connection"), "close");
    // 32000 bytes hold 170 whole packets of 188 bytes, which is 31960.
    EXPECT_EQ(r.header("content-length"), "31960");  // 64000 / 8 * 4 in whole packets
    ASSERT_EQ(r.body.size(), 31960u);
    // 0x47 is the sync byte that starts each transport stream packet, so the segment begins on a
    // packet boundary.
    EXPECT_EQ(r.body[0], 0x47);
    // The connection is closed by now, but the session is kept for the client's next segment.
    EXPECT_EQ(hlstest::contexts(), 1u);
    // The playlist numbers from the client's context: segment 3 is next, 4 the item's last.
    std::string name = "clip_variant_id" + std::to_string(id_) + "_br64000.m3u8";
    write_template(name);
    std::string stem = "\n#EXTINF:4,\nhttp://" + std::string(kAddr) + ":" + std::to_string(kPort) + item_ +
                       "_variant_id" + std::to_string(id_) + "_br64000_Seg";
    // A window has up to three entries. Starting at 3 it reaches the item's last segment after
    // two, and the list is then closed with ENDLIST.
    EXPECT_EQ(request("/" + name).body, "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:3" + stem + "3.ts" +
                                            stem + "4.ts\n#EXT-X-ENDLIST\n");
    // Another item's playlist for the same client starts at 0.
    dmstest::write_file(html_ + "/o_variant_id7.m3u8", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\nx_Seg");
    EXPECT_EQ(request("/o_variant_id7.m3u8").body, "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\nx_Seg0.ts\nx_Seg1.ts\nx_Seg2.ts\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_contexts(0, 12000));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The expected end is at 8 s. The bound is lower because the clock starts only after the
    // segment and both playlists were fetched.
    EXPECT_GT(secs, 6.0);
}

// Segment after segment of one client: the bodies' sizes (0 for a failure).
std::vector<size_t> fetch_segments(const std::vector<std::string>& paths, const char* from = nullptr) {
    // The requests run one after the other, each on its own connection. A failure is noted as 0
    // and the rest is still fetched, so the result has one entry for each path.
    std::vector<size_t> sizes;
    for (const auto& p : paths) {
        Response r = request(p, "GET", 20000, from);
        sizes.push_back(r.ok && r.status == 200 ? r.body.size() : 0);
    }
    return sizes;
}

// Each segment is exactly the variant's bytes per segment of constant-rate
// transport stream; a new bit rate takes effect from the next segment on;
// the last segment takes the rest of the item. After the client is done
// nothing of its session is left: no context, descriptor or thread.
TEST_F(HlsServer, VariantChangeAndHandOffAccounting) {
    const std::string v64 = "variant_id" + std::to_string(id_) + "_br64000";
    const std::string v128 = "variant_id" + std::to_string(id_) + "_br128000";
    // Asking for the last segment ends the warm-up session at once, so the wait below can be
    // short.
    fetch_segments({seg(0, v64), seg(4, v64)});  // warms the worker pool up
    ASSERT_TRUE(wait_contexts(0, 2000));
    // A context can be gone shortly before its descriptors and threads are, so the counts are
    // taken after a pause, here and at the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t fds = count_entries("/proc/self/fd"), threads = count_entries("/proc/self/task");
    std::vector<size_t> sizes = fetch_segments({seg(0, v64), seg(1, v128), seg(2, v128), seg(3, v64), seg(4, v64)});
    ASSERT_EQ(sizes.size(), 5u);
    EXPECT_EQ(sizes[0], 31960u);  // 64000 / 8 * 4, whole packets
    // 128000 / 8 * 4 is 64000 bytes, of which 340 whole packets, or 63920 bytes, are sent. Segment
    // 3 then goes back to the lower rate within the same session.
    EXPECT_EQ(sizes[1], 63920u);
    EXPECT_EQ(sizes[2], 63920u);
    EXPECT_EQ(sizes[3], 31960u);
    EXPECT_GT(sizes[4], 0u);
    EXPECT_TRUE(wait_contexts(0, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The warm-up's last descriptors may still be closing when the first count is taken
    // (a slow run): a leak only adds descriptors.
    EXPECT_LE(count_entries("/proc/self/fd"), fds);
    // The streaming service may keep one more idle worker; an encoder would leave several threads.
    EXPECT_LE(count_entries("/proc/self/task"), threads + 1);
}

// Twenty clients at once, each on its own address, each starting where it
// likes (segment 3 first is served from 12 s on): every segment answered,
// one session per client, none left after.
TEST_F(HlsServer, TwentyClientsAtOnce) {
    std::vector<std::thread> clients;
    // The vector has its full size before the threads start. Each thread writes only its own
    // element, so no lock is needed, and the elements are read after the join.
    std::vector<std::vector<size_t>> got(kClients);
    hlstest::PeakContexts peak;
    for (int i = 0; i < kClients; i++) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        clients.emplace_back([&, i] {
            std::string from = client_addr(i);
            std::vector<std::string> paths;
            // Even clients fetch segments 0 to 4, odd ones only 3 and 4. Both end with the last
            // segment, so their sessions end without the idle time-out.
            for (int n = i % 2 ? 3 : 0; n < 5; n++) paths.push_back(seg(n));
            got[i] = fetch_segments(paths, from.c_str());
        });
    }
    for (auto& t : clients) t.join();
    const size_t most = peak.stop();
    for (int i = 0; i < kClients; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got[i].size(), i % 2 ? 2u : 5u);
        // The last segment is left out of the exact comparison because it holds whatever remains
        // of the item.
        for (size_t k = 0; k + 1 < got[i].size(); k++) EXPECT_EQ(got[i][k], 31960u);
        EXPECT_GT(got[i].back(), 0u);
    }
    // Only an upper bound holds here: the sessions need not all overlap, but a second one for a
    // client could push the count above 20.
    EXPECT_LE(most, static_cast<size_t>(kClients));
    EXPECT_TRUE(wait_contexts(0, 3000));
}

// A client that turns to another item: its old session ends without the
// 500 ms wait holding anything, and the new item plays; an item whose file
// is gone answers 500 at once.
TEST_F(HlsServer, ChangeOfItemAndItemGone) {
    // With an empty path seg() would fall back to clip.mp4, and no change of item would be tested.
    ASSERT_FALSE(other_.empty());
    Response a = request(seg(0));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(hlstest::contexts(), 1u);
    auto t0 = std::chrono::steady_clock::now();
    // The variant carries the clip's id while the path names the other item. The path decides what
    // is played, as the deleted file below shows with the same id.
    Response b = request(seg(0, "variant_id" + std::to_string(id_) + "_br64000", other_));
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body.size(), 31960u);
    // The limit is well under the 8 s idle time, so the new item cannot have waited for the old
    // session to run out.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
    // Meanwhile another client is served at once.
    Response c = request(seg(4), "GET", 10000, client_addr(0).c_str());
    EXPECT_EQ(c.status, 200);
    // The second item's last segment ends this client's session, as segment 4 did for the other
    // client.
    EXPECT_EQ(request(seg(4, "variant_id" + std::to_string(id_) + "_br64000", other_)).status, 200);
    EXPECT_TRUE(wait_contexts(0, 3000));

    // The file goes after the scan and the test asks for no new one, so the request still uses the
    // URL the item had.
    fs::remove(media_ + "/gone.mp4");
    Response g = request(seg(0, "variant_id" + std::to_string(id_) + "_br64000", gone_), "GET", 3000);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.status, 500);
    EXPECT_TRUE(wait_contexts(0, 1000));
}

// What a host does to offer a video in one variant, through the public
// calls: the item's HLS playlist URL, served from its template; ffmpeg opens
// that URL as an HLS client and reads the item to its end.
TEST_F(HlsServer, HlsResourcesOfAnItem) {
    std::string full;
    {
        dirdb_read_guard hold;
        cds_object* it = getItemByFullpath(get_pdirdbase_context(), (media_ + "/clip.mp4").c_str());
        ASSERT_NE(it, nullptr);
        full = it->file_info.url;
        dirdb_release_lookup(it);
    }
    char text[256] = "x";
    EXPECT_EQ(VDlna_Dms_GetHlsResCount(full.c_str()), 0);
    EXPECT_EQ(VDlna_Dms_GetHlsResFromOrigUrl(full.c_str(), 0, text, sizeof text), 0);
    char url[256];
    // A rate of 5 is below the lowest of 64000, and this has its own error code. An unknown path
    // and a picture are both answered as no item.
    EXPECT_EQ(hls_add_variant((media_ + "/clip.mp4").c_str(), 5, 160, 120, url, sizeof url), HLS_ADD_BAD_VARIANT);
    EXPECT_EQ(hls_add_variant((media_ + "/none.mp4").c_str(), 64000, 160, 120, url, sizeof url), HLS_ADD_NO_ITEM);
    EXPECT_EQ(hls_add_variant((media_ + "/Pic_Seg7_variant.jpg").c_str(), 64000, 160, 120, url, sizeof url),
              HLS_ADD_NO_ITEM);
    ASSERT_EQ(hls_add_variant((media_ + "/clip.mp4").c_str(), 64000, 160, 120, url, sizeof url), 0);
    const std::string title = "clip_variant_id" + std::to_string(id_) + "_br64000_w160_h120";
    EXPECT_EQ(std::string(url), "http://" + std::string(kAddr) + ":" + std::to_string(kPort) + "/" + title + ".m3u8");
    EXPECT_EQ(hls_add_variant((media_ + "/clip.mp4").c_str(), 64000, 160, 120, url, sizeof url), 0);  // no second row
    EXPECT_EQ(VDlna_Dms_GetHlsResCount(full.c_str()), 1);
    ASSERT_EQ(VDlna_Dms_GetHlsResFromOrigUrl(full.c_str(), 0, text, sizeof text), 1);
    EXPECT_STREQ(text, url);
    // The index counts from 0, so 1 is past the only resource, and the result is 0.
    EXPECT_EQ(VDlna_Dms_GetHlsResFromOrigUrl(full.c_str(), 1, text, sizeof text), 0);
    char small[20];
    EXPECT_EQ(VDlna_Dms_GetHlsResFromOrigUrl(full.c_str(), 0, small, sizeof small), 0);  // never a cut URL
    EXPECT_STREQ(small, "");

    Response list = request("/" + title + ".m3u8");
    ASSERT_EQ(list.status, 200);
    // The segments are addressed by the item's id followed by "_hls_", not by its title.
    EXPECT_NE(list.body.find("http://" + std::string(kAddr) + ":" + std::to_string(kPort) + "/cds/ContentDir/" +
                             std::to_string(id_) + "_hls_variant_id"),
              std::string::npos)
        << list.body;
    // The first window shows three of the five segments, so the list must stay open for ffmpeg to
    // load it again and go on.
    EXPECT_EQ(list.body.find("ENDLIST"), std::string::npos);

    std::string out = dir_->file("own.ts");
    std::string cmd = "ffmpeg -nostdin -v error -y -i " + std::string(url) + " -c copy " + out + " 2>" +
                      dir_->file("own.log");
    EXPECT_EQ(system(cmd.c_str()), 0) << dmstest::read_file(dir_->file("own.log"));
    std::string probe = "ffprobe -v error -show_entries format=duration -of csv=p=0 " + out + " > " + dir_->file("d2.txt");
    ASSERT_EQ(system(probe.c_str()), 0);
    EXPECT_NEAR(atof(dmstest::read_file(dir_->file("d2.txt")).c_str()), 20.0, 4.0);
    std::string decode = "ffmpeg -nostdin -v error -i " + out + " -f null - 2>" + dir_->file("decode2.log");
    EXPECT_EQ(system(decode.c_str()), 0);
    EXPECT_EQ(dmstest::read_file(dir_->file("decode2.log")), "");
    EXPECT_TRUE(wait_contexts(0, 2000));

    // The resource depends on its template: once the file is gone the lookup gives 0 and also
    // clears the URL still in the buffer.
    fs::remove(html_ + "/" + title + ".m3u8");
    EXPECT_EQ(VDlna_Dms_GetHlsResFromOrigUrl(full.c_str(), 0, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
}

// A live-channel stream of the same client (a context without HLS text)
// neither blocks its playlists nor its segments.
TEST_F(HlsServer, AChannelStreamDoesNotBlockHls) {
    // The address must be the server's own, since request() without a source address connects from
    // it; only then do the context and the HLS client share an address. Both calls take it in host
    // byte order.
    in_addr a{};
    inet_pton(AF_INET, kAddr, &a);
    conn_ctx* channel = conn_ctx_create(ntohl(a.s_addr), 40000, nullptr);
    ASSERT_NE(channel, nullptr);
    add_to_conn_ctx_list(channel, ntohl(a.s_addr), 40000, 1);
    std::string name = "clip_variant_id" + std::to_string(id_) + "_br64000.m3u8";
    write_template(name);
    Response list = request("/" + name);
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("SEQUENCE:0"), std::string::npos);
    Response r = request(seg(4));
    EXPECT_EQ(r.status, 200);
    EXPECT_GT(r.body.size(), 0u);
    // The count reaches 0 while the channel's context is still listed, so contexts of this kind
    // are not counted as HLS sessions.
    EXPECT_TRUE(wait_contexts(0, 2000));
    del_conn_ctx(channel);
}

}  // namespace

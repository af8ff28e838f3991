// The content port over real sockets against a started server in a private
// network namespace with scanned fixtures: a table of GET and HEAD requests
// checked for status, headers and body bytes, keep-alive, the request-line
// and header checks, client authorisation, static files (device icons) and
// hostile input (traversal, huge and slow requests, many connections).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "dirdbase.h"
#include "dms_test.h"
#include "http_client.h"
#include "vdlna_dms.h"

namespace {

namespace fs = std::filesystem;
using httptest::Response;

// Both ports go into the configuration written by SetUpTestSuite; kPort is the one the tests in
// this file connect to.
constexpr int kUpnpPort = 2493;
constexpr int kPort = 8323;

std::string url_path(const std::string& url) {
    size_t p = url.find("/cds/");
    return p == std::string::npos ? url : url.substr(p);
}

// One server, started once, serves all the tests of this suite, so its state outlives each test. A
// test that changes an item's protection or refuse_ has to put it back, or later tests see 403
// answers.
class HttpStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        // The namespace comes first, before any file or server exists. On failure only the reason
        // is kept here, and SetUp then skips each test with it.
        if (!dmstest::enter_private_netns(&why)) {
            skip_ = why;
            return;
        }
        dir_ = new dmstest::TempDir;
        std::string media = dir_->file("media"), html = dir_->file("html");
        fs::create_directories(media);
        fs::create_directories(html);
        for (const char* f : {"h264_aac.ts", "h264_aac.mp4", "mp3_id3v23.mp3", "jpeg_640x480.jpg"})
            fs::copy_file(dmstest::fixture(f), media + "/" + f);
        // The "_Seg7" in this name looks like part of a segment request; UrlRoutingAndIdChecks
        // uses it to tell the two apart.
        fs::copy_file(dmstest::fixture("jpeg_640x480.jpg"), media + "/Clip_Seg7 part.jpg");
        fs::copy_file(dmstest::fixture("jpeg_160x120.jpg"), html + "/icon1.jpg");
        fs::copy_file(dmstest::fixture("png_320x240.png"), html + "/icon3.png");
        dmstest::write_file(html + "/index.html", "<html>dms</html>");
        // This lies beside the html directory, not in it, so "../secret.txt" from the html root
        // names an existing file. Without it the traversal requests would get 404 for the wrong
        // reason.
        dmstest::write_file(dir_->file("secret.txt"), "outside the root");
        std::string conf = dir_->file("dms.conf");
        dmstest::write_file(conf, "mediaDir=" + media + "\nmetaDbDir=" + dir_->path() +
                                      "\nhtmlRootDir=" + html + "\nServicePort=" + std::to_string(kUpnpPort) +
                                      "\nContentXferPort=" + std::to_string(kPort) + "\nnetInterface=lo\n");
        settings_ = new DmsOpenSettings{};
        // An early return here or after Dms_Start leaves dev_ null, which SetUp turns into a
        // failure of each test.
        if (parseDmsConfOptions(conf.c_str(), settings_) != 0) return;
        settings_->client_auth = 1;
        // The lambda captures nothing and reads the static refuse_, so a test can switch the
        // answer while the server runs. A result of 1 refuses the client, 0 lets it in.
        settings_->client_auth_callback = [](uint32_t) { return refuse_.load() ? 1 : 0; };
        dev_ = Dms_Start(settings_, "127.0.0.1");
        if (!dev_) return;
        // The first wait lets the start-up scan settle, the rescan then picks up the media
        // directory, and the second wait keeps tests from looking items up before they are in the
        // database.
        dmstest::wait_scan_ready(5000);
        VDlna_Dms_ReScan(settings_, media.c_str(), 1);
        dmstest::wait_scan_ready(10000);
        // item() and file() build their full paths from this, so neither works before the set-up
        // has come this far.
        media_ = media;
    }
    static void TearDownTestSuite() {
        // The server is stopped while its settings and directory still exist, as Dms_Stop is given
        // the settings. After a skipped set-up all three pointers are null and nothing happens
        // here.
        if (dev_) Dms_Stop(dev_, settings_);
        dev_ = nullptr;
        delete settings_;
        delete dir_;
    }
    void SetUp() override {
        // The skip is tested first, since a skipped set-up also leaves dev_ null and would
        // otherwise count as a failure.
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_NE(dev_, nullptr);
    }
    // A private copy of the scanned item of a media file (release with cds_object_free_copy).
    static cds_object* item(const std::string& name) {
        virdir_context* ctx = get_pdirdbase_context();
        if (!ctx) return nullptr;
        // The guard spans the lookup, the copy and the release, so a scan cannot change the record
        // between them. The caller gets a copy that stays usable after the guard is gone, or null
        // if the file was not scanned.
        dirdb_read_guard hold;
        cds_object* found = getItemByFullpath(ctx, (media_ + "/" + name).c_str());
        cds_object* copy = found ? cds_object_copy(found) : nullptr;
        dirdb_release_lookup(found);
        return copy;
    }
    // Gives an empty string for a file that is not in the database. Item ids are handed out by
    // scans, so tests ask for the path here and do not spell it out.
    static std::string path_of(const std::string& name) {
        cds_object* it = item(name);
        std::string p = it ? url_path(it->file_info.url) : "";
        cds_object_free_copy(it);
        return p;
    }
    // Marks the file secured (or not) through the host's call.
    static void set_secured(const std::string& name, int secured) {
        // A failed ASSERT leaves only this helper: the test is marked failed but carries on after
        // the call.
        ASSERT_EQ(VDlna_Dms_updateMediaPerm(get_pdirdbase_context(), (media_ + "/" + name).c_str(), secured, 0, 0), 0);
    }
    static std::string file(const std::string& name) { return dmstest::read_file(media_ + "/" + name); }
    static inline std::string skip_, media_;
    static inline dmstest::TempDir* dir_ = nullptr;
    static inline DmsOpenSettings* settings_ = nullptr;
    static inline VUPnPDevice* dev_ = nullptr;
    // Atomic because the test thread writes it while the server's authorisation callback may read
    // it.
    static inline std::atomic<bool> refuse_{false};
};

// Both ends are inclusive, so the expected length is end - begin + 1. For the 400 and 416 cases
// begin and end are not looked at.
struct RangeCase {
    std::string range;
    int status;
    uint64_t begin, end;  // expected inclusive bytes (200/206)
};

TEST_F(HttpStream, ByteRangesOfAFile) {
    const std::string ts = path_of("h264_aac.ts"), body = file("h264_aac.ts");
    ASSERT_FALSE(ts.empty());
    const uint64_t n = body.size();
    const std::string size = std::to_string(n);
    // For a file of 1000 bytes, "bytes=-500" means 500-999 and "bytes=-1005" means 0-999, still
    // answered with 206. A well-formed range that selects no byte gives 416; one that is reversed
    // or cannot be parsed gives 400. The fixture must hold at least 500 bytes, or n - 500 wraps
    // round.
    const RangeCase cases[] = {
        {"", 200, 0, n - 1},
        {"bytes=0-", 206, 0, n - 1},
        {"bytes=100-199", 206, 100, 199},
        {"bytes=-500", 206, n - 500, n - 1},
        {"bytes=-" + std::to_string(n + 5), 206, 0, n - 1},       // a suffix longer than the file
        {"bytes=100-" + std::to_string(n + 1000), 206, 100, n - 1}, // end clamped
        {"bytes=" + size + "-", 416, 0, 0},
        {"bytes=99999999999999999999999-", 416, 0, 0},            // huge start
        {"bytes=-0", 416, 0, 0},
        {"bytes=200-100", 400, 0, 0},
        {"bytes=abc", 400, 0, 0},
        {"bytes 10-20", 400, 0, 0},
        {"bytes=10-20,30-40", 206, 10, 20},                        // the first range counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        // The empty case sends no Range header at all, which is what makes it a plain 200.
        Response r = httptest::fetch(kPort, httptest::get(ts, c.range.empty() ? "" : "Range: " + c.range + "\r\n"));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 416) {
            // With no range to report, the header still tells the client the full size, so it can
            // ask again with a valid one.
            EXPECT_EQ(r.header("content-range"), "bytes */" + size);
        }
        // The refused cases end here; their begin and end are placeholders, not bytes to compare.
        if (c.status != 200 && c.status != 206) continue;
        EXPECT_EQ(r.header("content-length"), std::to_string(c.end - c.begin + 1));
        // "bytes=100-199" must give exactly 100 bytes starting at offset 100 of the file on disk.
        EXPECT_EQ(r.body, body.substr(c.begin, c.end - c.begin + 1));
        EXPECT_EQ(r.header("content-type").rfind("video/", 0), 0u) << r.header("content-type");
        if (c.status == 206) {
            EXPECT_EQ(r.header("content-range"),
                      "bytes " + std::to_string(c.begin) + "-" + std::to_string(c.end) + "/" + size);
        } else {
            EXPECT_EQ(r.header("accept-ranges"), "bytes");
        }
        EXPECT_TRUE(r.has("date"));
    }
}

TEST_F(HttpStream, DlnaHeadersAndHead) {
    cds_object* it = item("h264_aac.ts");
    ASSERT_NE(it, nullptr);
    const std::string ts = url_path(it->file_info.url), body = file("h264_aac.ts");
    // The scanned item's own flags and operations decide below which answer is right, so they are
    // read out before the copy is freed.
    const uint32_t flags = it->dlna_info.DlnaFlags;
    // If this bit is clear, each seek request below is expected to get 406, the malformed ones
    // too.
    const bool timeSeek = it->dlna_info.Operations & 0x10;
    const std::string features = it->dlna_info.DlnaFeatures ? it->dlna_info.DlnaFeatures : "";
    cds_object_free_copy(it);

    Response f = httptest::fetch(kPort, httptest::get(ts, "getcontentFeatures.dlna.org: 1\r\n"));
    EXPECT_EQ(f.status, 200);
    // Stream information with its speeds gives the features of the probed stream.
    std::string pn = features.substr(0, features.find(';'));
    // Only the part up to the first ';' is compared, followed by the start of the operations
    // field. The values after "DLNA.ORG_OP=" may differ from the stored ones. A find at position 0
    // makes this a prefix test.
    EXPECT_EQ(f.header("contentfeatures.dlna.org").rfind(pn + ";DLNA.ORG_OP=", 0), 0u)
        << f.header("contentfeatures.dlna.org");
    EXPECT_EQ(httptest::fetch(kPort, httptest::get(ts, "getcontentFeatures.dlna.org: 2\r\n")).status, 400);

    Response m = httptest::fetch(kPort, httptest::get(ts, "transferMode.dlna.org: streaming\r\n"));
    // The same request is right with either answer: 200 and the whole body if the item has this
    // flag, 406 if it does not. The reply spells the mode "Streaming" although the request has it
    // in lower case.
    if (flags & 0x01000000u) {
        EXPECT_EQ(m.status, 200);
        EXPECT_EQ(m.header("transfermode.dlna.org"), "Streaming");
        EXPECT_EQ(m.body, body);
    } else {
        EXPECT_EQ(m.status, 406);
    }
    // This value gives 400 whatever the item's flags say, unlike the 406 for a known mode the item
    // lacks.
    EXPECT_EQ(httptest::fetch(kPort, httptest::get(ts, "transferMode.dlna.org: Bulk\r\n")).status, 400);
    Response rt = httptest::fetch(kPort, httptest::get(ts, "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\n"));
    EXPECT_EQ(rt.header("realtimeinfo.dlna.org"), "DLNA.ORG_TLAG=*");

    // Speed 1 is always normal play; fractions are never taken for it.
    struct { const char* speed; int status; } speeds[] = {
        {"speed=1", 200}, {"speed=2/2", 200}, {"speed=1/2", 406}, {"speed=-1/2", 406},
        {"speed=0", 400}, {"speed=abc", 400}, {"speed=1/0", 400}, {"speed=99999999999", 400}};
    // "2/2" equals 1, so it is served and echoed in the plain form "speed=1". "1/2" is a valid
    // speed that is not offered, hence 406; cutting it down to a whole number would give 0, not a
    // refusal of this kind. Zero, a zero divisor and an overflowing number are bad requests.
    for (auto& s : speeds) {
        SCOPED_TRACE(s.speed);
        Response r = httptest::fetch(kPort, httptest::get(ts, std::string("PlaySpeed.dlna.org: ") + s.speed + "\r\n"));
        EXPECT_EQ(r.status, s.status);
        if (s.status == 200) {
            EXPECT_EQ(r.header("playspeed.dlna.org"), "speed=1");
            EXPECT_EQ(r.body, body);
        }
    }

    // Well-formed times that select nothing, such as a start past the end or an end before the
    // start, give 416. A negative or unreadable time gives 400.
    struct { const char* range; int status; } seeks[] = {
        {"npt=0-", 200}, {"npt=0.5-1.5", 200}, {"npt=0:00:01-", 200}, {"npt=999-", 416},
        {"npt=1.5-0.5", 416}, {"npt=-5-10", 400}, {"npt=abc-", 400}, {"npt=1-x", 400}};
    for (auto& s : seeks) {
        SCOPED_TRACE(s.range);
        Response r = httptest::fetch(kPort, httptest::get(ts, std::string("TimeSeekRange.dlna.org: ") + s.range + "\r\n"));
        if (!timeSeek) {
            EXPECT_EQ(r.status, 406);
            continue;
        }
        EXPECT_EQ(r.status, s.status);
        if (s.status != 200) continue;
        std::string echo = r.header("timeseekrange.dlna.org");
        EXPECT_EQ(echo.rfind("npt=", 0), 0u) << echo;
        size_t b = echo.find("bytes=");
        // The test must stop here if the byte part is missing, as the offsets below are counted
        // from b.
        ASSERT_NE(b, std::string::npos) << echo;
        // The search for '-' starts at b to pass over the dash in the npt part. From "npt=0.5-1.5
        // bytes=188-939/5000" this takes first = 188 and last = 939, because stoull stops at the
        // first non-digit, and the body must then be 752 bytes.
        uint64_t first = std::stoull(echo.substr(b + 6)), last = std::stoull(echo.substr(echo.find('-', b) + 1));
        EXPECT_EQ(r.header("content-length"), std::to_string(last - first + 1));
        EXPECT_EQ(r.body, body.substr(first, last - first + 1));
    }

    // HEAD: the same headers as the GET, never a body (the next answer follows at once).
    int s = httptest::connect_to(kPort);
    std::string pending;
    // Both requests go out in one send. If the HEAD answer carried a body, those bytes would stand
    // where the second status line is expected and the next read would fail.
    ASSERT_TRUE(httptest::send_text(s, httptest::get(ts, "", "HEAD") + httptest::get(ts, "Range: bytes=0-9\r\n")));
    // The last argument says that no body follows, since Content-Length still gives the size a GET
    // would have sent.
    Response h = httptest::read_response(s, pending, true);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(h.header("accept-ranges"), "bytes");
    Response next = httptest::read_response(s, pending, false);
    EXPECT_EQ(next.status, 206);
    EXPECT_EQ(next.body, body.substr(0, 10));
    close(s);
}

TEST_F(HttpStream, KeepAliveServesSeveralRequestsOnOneConnection) {
    const std::string mp4 = path_of("h264_aac.mp4"), body = file("h264_aac.mp4");
    int s = httptest::connect_to(kPort);
    std::string pending;
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        // Even rounds fetch the whole file, odd ones bytes 10 to 1009, which is 1000 bytes. A
        // wrong length in one answer would throw the next one out of step.
        ASSERT_TRUE(httptest::send_text(s, httptest::get(mp4, i % 2 ? "Range: bytes=10-1009\r\n" : "")));
        Response r = httptest::read_response(s, pending, false);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.header("connection"), "keep-alive");
        EXPECT_EQ(r.body, i % 2 ? body.substr(10, 1000) : body);
    }
    // Pipelined: two requests in one send.
    ASSERT_TRUE(httptest::send_text(s, httptest::get(mp4, "Range: bytes=0-0\r\n") + httptest::get(mp4, "Range: bytes=1-1\r\n")));
    // Both reads share the pending string, as the two answers may arrive together. They must come
    // in the order of the requests: byte 0, then byte 1.
    EXPECT_EQ(httptest::read_response(s, pending, false).body, body.substr(0, 1));
    EXPECT_EQ(httptest::read_response(s, pending, false).body, body.substr(1, 1));
    // "Connection: close" ends it after the answer.
    ASSERT_TRUE(httptest::send_text(s, httptest::get(mp4, "Range: bytes=0-3\r\nConnection: close\r\n")));
    Response last = httptest::read_response(s, pending, false);
    EXPECT_EQ(last.header("connection"), "close");
    // Content-Length alone marks the end of the body, so the closing of the socket needs its own
    // check.
    EXPECT_TRUE(httptest::closed_by_peer(s, 2000));
    close(s);
}

TEST_F(HttpStream, RequestLineHostAndVersionChecks) {
    const std::string mp3 = path_of("mp3_id3v23.mp3"), body = file("mp3_id3v23.mp3");
    // The field closes tells whether the server is expected to end the connection after its
    // answer. The request without Host is the one 400 in this table after which the connection
    // stays usable.
    struct { std::string request; int status; bool closes; } cases[] = {
        {"get " + mp3 + " HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
        {"Head " + mp3 + " HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
        {"GET " + mp3 + " HTTP/1.0\r\n\r\n", 200, true},
        {"GET " + mp3 + " HTTP/1.1\r\n\r\n", 400, false},        // no Host: the connection goes on
        {"GET " + mp3 + " HTTP/2.0\r\nHost: x\r\n\r\n", 400, true},
        {"POST " + mp3 + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 400, true},
        {"GARBAGE\r\n\r\n", 400, true},
        {"GET /\r\n\r\n", 400, true},                             // HTTP/0.9
        {"GET " + mp3 + " HTTP/1.1\r\nHost : x\r\n\r\n", 400, true},  // blank before the colon
        {"GET " + mp3 + " HTTP/1.1\r\nHost: x\r\nRange\t: bytes=0-1\r\n\r\n", 400, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.request);
        int s = httptest::connect_to(kPort);
        std::string pending;
        ASSERT_TRUE(httptest::send_text(s, c.request));
        // The table spells the method "Head" to show that case does not matter; the reader has to
        // know that this answer has no body.
        bool head = c.request.rfind("Head", 0) == 0;
        Response r = httptest::read_response(s, pending, head);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200 && !head) {
            EXPECT_EQ(r.body, body);
        }
        if (c.closes) {
            EXPECT_TRUE(httptest::closed_by_peer(s, 2000));
        } else {  // the connection serves a next request sent at once
            // A second request proves that the connection is still open and that nothing of the
            // first was left unread on it.
            ASSERT_TRUE(httptest::send_text(s, httptest::get(mp3, "Range: bytes=0-1\r\n")));
            EXPECT_EQ(httptest::read_response(s, pending, false).body, body.substr(0, 2));
        }
        close(s);
    }
}

TEST_F(HttpStream, UrlRoutingAndIdChecks) {
    cds_object* it = item("h264_aac.ts");
    ASSERT_NE(it, nullptr);
    const std::string id = std::to_string(it->id);
    cds_object_free_copy(it);
    const std::string body = file("h264_aac.ts");
    // Only the item's own URL names it: another title with its id is a stale link
    // (ids are handed out anew by scans), and an id past 2^32 names none.
    const std::string own = path_of("h264_aac.ts");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two binary bodies.
    EXPECT_TRUE(httptest::fetch(kPort, httptest::get(own)).body == body);
    const std::string mp3 = path_of("mp3_id3v23.mp3");
    // The last entry joins two real items: the id of the mp3 and the title of the transport
    // stream. If the mp3 has id 12 it is "/cds/ContentDir/12_h264_aac.ts". Both halves exist, yet
    // together they name nothing.
    for (const std::string& stale :
         {"/cds/ContentDir/" + id + "_other.ts", "/cds/ContentDir/" + id + "_",
          "/cds/ContentDir/" + id, "/cds/ContentDir/" + id + "_h264_aac.ts.old",
          mp3.substr(0, mp3.find('_')) + "_h264_aac.ts"}) {
        SCOPED_TRACE(stale);
        EXPECT_EQ(httptest::fetch(kPort, httptest::get(stale)).status, 404);
        EXPECT_EQ(httptest::fetch(kPort, httptest::get(stale, "", "HEAD"), true).status, 404);
    }
    // For id 5 this is 4294967301, whose low 32 bits are 5 again.
    uint64_t wrapped = (1ull << 32) + std::stoull(id);
    EXPECT_EQ(httptest::fetch(kPort, httptest::get("/cds/ContentDir/" + std::to_string(wrapped) + "_x.ts")).status, 404);
    EXPECT_EQ(httptest::fetch(kPort, httptest::get("/cds/ContentDir/99999999_x.ts")).status, 404);
    // A title holding "_Seg" is the item itself; a real segment name is not served (no HLS).
    const std::string seg = path_of("Clip_Seg7 part.jpg");
    ASSERT_FALSE(seg.empty());
    Response pic = httptest::fetch(kPort, httptest::get(seg));
    EXPECT_EQ(pic.status, 200);
    EXPECT_EQ(pic.body, file("Clip_Seg7 part.jpg"));
    // The id is real here, but the name after it has the form of a segment, and no item has that
    // URL.
    EXPECT_EQ(httptest::fetch(kPort, httptest::get("/cds/ContentDir/" + id + "_Clip_variant_br2000000_Seg7.ts")).status, 404);
}

TEST_F(HttpStream, SecuredItemsNeedAnAuthorisedClient) {
    const std::string jpg = path_of("jpeg_640x480.jpg");
    set_secured("jpeg_640x480.jpg", 1);
    // A refusal needs both conditions: the item is secured and the callback refuses.
    refuse_ = true;
    EXPECT_EQ(httptest::fetch(kPort, httptest::get(jpg)).status, 403);
    EXPECT_EQ(httptest::fetch(kPort, httptest::get(jpg, "", "HEAD"), true).status, 403);
    // The client is still refused at this point, so the 200 shows that an unsecured item does not
    // depend on the callback's answer.
    EXPECT_EQ(httptest::fetch(kPort, httptest::get(path_of("mp3_id3v23.mp3")), false).status, 200);
    refuse_ = false;
    // The item is still secured; only the callback's answer has changed, and the full body comes
    // back.
    EXPECT_EQ(httptest::fetch(kPort, httptest::get(jpg)).body, file("jpeg_640x480.jpg"));
    // The server is shared by the suite, so the protection is taken off again for the tests that
    // fetch this picture.
    set_secured("jpeg_640x480.jpg", 0);
}

TEST_F(HttpStream, StaticFilesUnderTheHtmlRoot) {
    const std::string icon = dmstest::read_file(dmstest::fixture("jpeg_160x120.jpg"));
    Response r = httptest::fetch(kPort, httptest::get("/icon1.jpg"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.body, icon);
    Response png = httptest::fetch(kPort, httptest::get("/icon3.png"));
    EXPECT_EQ(png.header("content-type"), "image/png");
    EXPECT_EQ(png.body, dmstest::read_file(dmstest::fixture("png_320x240.png")));
    Response part = httptest::fetch(kPort, httptest::get("/icon1.jpg", "Range: bytes=10-29\r\n"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 10-29/" + std::to_string(icon.size()));
    // Bytes 10 to 29 inclusive are 20 bytes.
    EXPECT_EQ(part.body, icon.substr(10, 20));
    EXPECT_EQ(httptest::fetch(kPort, httptest::get("/icon1.jpg", "Range: bytes=999999-\r\n")).status, 416);
    Response head = httptest::fetch(kPort, httptest::get("/icon1.jpg", "", "HEAD"), true);
    EXPECT_EQ(head.header("content-length"), std::to_string(icon.size()));
    // The root path is answered with index.html.
    Response index = httptest::fetch(kPort, httptest::get("/"));
    EXPECT_EQ(index.body, "<html>dms</html>");
    EXPECT_EQ(index.header("content-type"), "text/html");
    // The targets climb out of the root in plain, percent-encoded and mixed form, with an encoded
    // slash, and through the "/cds/" prefix. One hides a zero byte before a second extension, and
    // one simply names no file.
    for (const char* bad : {"/../secret.txt", "/%2e%2e/secret.txt", "/a/%2E%2E/../secret.txt", "/icon1.jpg%00.png",
                            "/..%2fsecret.txt", "/missing.jpg", "/cds/../../secret.txt"}) {
        SCOPED_TRACE(bad);
        Response b = httptest::fetch(kPort, httptest::get(bad));
        EXPECT_TRUE(b.status == 400 || b.status == 404) << b.status;
        // Either error status will do, but the body must not hold the text of secret.txt either.
        EXPECT_EQ(b.body.find("outside the root"), std::string::npos);
    }
    // A variant playlist path goes to the HLS responder, which refuses a malformed variant.
    EXPECT_EQ(httptest::fetch(kPort, httptest::get("/hls/variant_720.m3u8")).status, 400);
    // A SAT>IP target whose path is not "/" is no SAT>IP request.
    EXPECT_EQ(httptest::fetch(kPort, httptest::get("/x?src=1&msys=dvbs")).status, 400);
}

TEST_F(HttpStream, OversizedAndSlowRequestsGetAClearStatus) {
    const std::string mp3 = path_of("mp3_id3v23.mp3");
    // One header line of 64 KiB, then many small headers, then a long target: each exceeds a
    // different limit and gets 400.
    std::string big = "GET " + mp3 + " HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    EXPECT_EQ(httptest::fetch(kPort, big).status, 400);
    std::string many = "GET " + mp3 + " HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 10000; i++) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(httptest::fetch(kPort, many + "\r\n").status, 400);
    EXPECT_EQ(httptest::fetch(kPort, "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n").status, 400);
    // One byte every 500 ms never completes the request within its time limit.
    int s = httptest::connect_to(kPort);
    std::string text = httptest::get(mp3), pending;
    auto start = std::chrono::steady_clock::now();
    Response r;
    // The poll both paces the bytes and notices an answer as soon as it comes. If sending fails or
    // the text runs out before an answer, r keeps its default status and the check for 408 fails.
    for (size_t i = 0; i < text.size(); i++) {
        if (!httptest::send_text(s, text.substr(i, 1))) break;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 500) > 0) {
            r = httptest::read_response(s, pending, false, 1000);
            break;
        }
    }
    EXPECT_EQ(r.status, 408);
    // At two bytes a second this bound allows about 30 bytes, so the limit has to cover the whole
    // request and not start anew with each byte.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    close(s);
}

TEST_F(HttpStream, PeerClosingMidRequestIsNotServed) {
    const std::string ts = path_of("h264_aac.ts");
    int s = httptest::connect_to(kPort);
    // The blank line that ends the headers is missing, so the request is never complete.
    ASSERT_TRUE(httptest::send_text(s, "GET " + ts + " HTTP/1.1\r\nHost: x\r\n"));  // unfinished
    // Only the sending half is closed. The server sees the end of the input, while an answer could
    // still be received here.
    shutdown(s, SHUT_WR);
    std::string got;
    // The condition is never true, so this collects whatever arrives until the server closes or a
    // second has passed.
    httptest::read_until(s, got, [](const std::string&) { return false; }, 1000);
    EXPECT_EQ(got, "");
    close(s);
}

TEST_F(HttpStream, TwoHundredConcurrentConnections) {
    const std::string jpg = path_of("jpeg_640x480.jpg"), body = file("jpeg_640x480.jpg");
    std::vector<int> socks;
    // All 200 connections are opened before the first request, and all requests are sent before
    // the first answer is read, so the server has to hold them at the same time.
    for (int i = 0; i < 200; i++) socks.push_back(httptest::connect_to(kPort));
    for (int s : socks) ASSERT_GE(s, 0);
    for (int s : socks) httptest::send_text(s, httptest::get(jpg));
    int good = 0;
    for (int s : socks) {
        std::string pending;
        // The answers are read one after another, so the later ones may have waited for a while;
        // hence the longer limit of 20 seconds.
        Response r = httptest::read_response(s, pending, false, 20000);
        good += r.status == 200 && r.body == body;
        close(s);
    }
    EXPECT_EQ(good, 200);
    // Gives the streams up to five seconds (100 times 50 ms) to wind down before the next test or
    // the tear-down. It does not fail if they take longer.
    for (int i = 0; i < 100 && VDlna_Dms_isStreaming(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

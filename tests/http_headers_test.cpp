// The request parser of the platform layer over a socket pair (method case,
// header names, limits, versions, pipelining, a time limit), the header
// parsers of the content port (byte ranges, play speeds, npt times) and the
// response block of a media item.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Http_internal.h"
#include "Http_streamer.h"
#include "dirdbase.h"
#include "dms_profiles.h"
#include "vupnp.h"

namespace {

// A request context on one end of a socket pair: the parser reads from sv[0], and the test plays
// the client on sv[1].
struct Pair {
    int sv[2];
    HttpContext ctx{};
    Pair() {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        Http_CreateContext(&ctx);
        ctx.socket = sv[0];
    }
    ~Pair() {
        Http_DestroyContext(&ctx);
        close(sv[0]);
        close(sv[1]);
    }
    // The text is written in one go on the same thread that later reads it, so it has to fit the
    // socket's buffer or the write would block.
    void feed(const std::string& text) { ASSERT_EQ(write(sv[1], text.data(), text.size()), (ssize_t)text.size()); }
    // Receives until a request is complete or malformed; the parse result.
    int parse(HttpRequestCallback cb) {
        // Parsing comes before receiving, so bytes left over from an earlier request are used
        // first. Besides the parser's own result it returns -1 when receiving fails and -2 when
        // 100 rounds gave no complete request.
        for (int i = 0; i < 100; i++) {
            int r = Http_ParseRequest(&ctx, cb);
            if (r != HTTP_E_INCOMPLETE) return r;
            if (Http_Receive(&ctx) != 0) return -1;
        }
        return -2;
    }
};

// The callback gets nothing but the context, so it hands its findings to the tests through these
// globals.
std::string g_method, g_uri, g_range;
int g_version;

// The 7 is just a recognisable value: seeing it as the parse result shows that the callback ran
// and that its return value was passed on.
int record(HttpContext* ctx) {
    g_method = Http_GetRequestMethod(ctx);
    g_uri = Http_GetRequestUri(ctx);
    g_version = Http_GetVersion(ctx);
    // Asked for in upper case while the request below writes "range", so the lookup must ignore
    // case.
    const char* r = Http_GetHeaderValue(ctx, "RANGE");
    g_range = r ? r : "(none)";
    return 7;
}

TEST(HttpParser, RequestsAndTheirFields) {
    // version is the minor number for HTTP/1.x and -1 for anything else. The rows also show
    // methods turned to upper case, blanks after a value dropped and bare line feeds accepted.
    struct { std::string text; int result; std::string method; int version; std::string range; } cases[] = {
        {"get /a HTTP/1.1\r\nHost: x\r\nrange: bytes=1-2  \r\n\r\n", 7, "GET", 1, "bytes=1-2"},
        {"Head /b HTTP/1.0\r\n\r\n", 7, "HEAD", 0, "(none)"},
        {"GET /c HTTP/2.0\r\n\r\n", 7, "GET", -1, "(none)"},
        {"GET /d HTTP/1.1\nHost: y\n\n", 7, "GET", 1, "(none)"},
        {"GET /e\r\n\r\n", 7, "GET", -1, "(none)"},  // HTTP/0.9: refused by the version check
        {"NOPE\r\n\r\n", HTTP_E_MALFORMED, "", 0, ""},
        {"GET / HTTP/1.1\r\nBad header\r\n\r\n", HTTP_E_MALFORMED, "", 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        Pair p;
        p.feed(c.text);
        g_method.clear();
        EXPECT_EQ(p.parse(record), c.result);
        // In malformed rows the callback does not run, so their remaining fields are only fillers.
        if (c.result != 7) continue;
        EXPECT_EQ(g_method, c.method);
        EXPECT_EQ(g_version, c.version);
        EXPECT_EQ(g_range, c.range);
    }
}

TEST(HttpParser, LimitsOnLineHeaderBlockAndCount) {
    std::vector<std::string> bad = {
        "GET /" + std::string(HTTP_MAX_REQUEST_LINE + 10, 'a'),  // no end of line needed to refuse it
        "GET / HTTP/1.1\r\nX: " + std::string(HTTP_MAX_HEADER_BYTES, 'b') + "\r\n\r\n",
    };
    std::string many = "GET / HTTP/1.1\r\n";
    // The <= writes one header more than HTTP_MAX_HEADERS, the smallest count that must be
    // refused.
    for (int i = 0; i <= HTTP_MAX_HEADERS; i++) many += "H" + std::to_string(i) + ": v\r\n";
    bad.push_back(many + "\r\n");
    for (auto& text : bad) {
        Pair p;
        p.feed(text);
        EXPECT_EQ(p.parse(record), HTTP_E_MALFORMED);
    }
}

TEST(HttpParser, PipelinedRequestsAreParsedOnceEach) {
    Pair p;
    p.feed("GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\nGET /3");
    EXPECT_EQ(p.parse(record), 7);
    EXPECT_EQ(g_uri, "/1");
    EXPECT_TRUE(Http_HasPendingData(&p.ctx));
    // Calls the parser directly, without a receive: the second request has to come from bytes that
    // arrived with the first.
    EXPECT_EQ(Http_ParseRequest(&p.ctx, record), 7);
    EXPECT_EQ(g_uri, "/2");
    EXPECT_EQ(Http_ParseRequest(&p.ctx, record), HTTP_E_INCOMPLETE);
    // Ends the client's sending side so that the next receive sees the end of the stream instead
    // of waiting for the rest of the third request.
    shutdown(p.sv[1], SHUT_WR);
    EXPECT_EQ(Http_Receive(&p.ctx), HTTP_E_PEER_CLOSED);  // the unfinished third is never run
}

TEST(HttpParser, CancelFlagEndsAWaitingReceive) {
    Pair p;
    // The flag is already set and nothing is sent, so the receive must give up by itself. A
    // cancelled wait has the same code as one that timed out.
    uint8_t flag = 1;
    Http_SetCancelFlag(&p.ctx, &flag);
    EXPECT_EQ(Http_Receive(&p.ctx), HTTP_E_TIMEOUT);
}

TEST(HttpHeaders, ByteRanges) {
    // 200 means a usable range, 416 one that starts at or past the end, 400 bad syntax. An end
    // beyond the file is cut to the last byte, even when it exceeds 64 bits. "bytes=-500" of 1000
    // means the last 500 bytes, 500-999, and of several ranges the first is taken.
    struct { const char* v; uint64_t size; int r; uint64_t s, e; } cases[] = {
        {"bytes=0-", 1000, 200, 0, 999},     {"bytes=100-1000", 1000, 200, 100, 999},
        {"bytes=100-1001", 1000, 200, 100, 999}, {"bytes=1000-", 1000, 416, 0, 0},
        {"bytes=1001-", 1000, 416, 0, 0},    {"bytes=-500", 1000, 200, 500, 999},
        {"bytes=-5000", 1000, 200, 0, 999},  {"bytes=-0", 1000, 416, 0, 0},
        {"bytes=0-", 0, 416, 0, 0},          {"bytes=-1", 0, 416, 0, 0},
        {"bytes=5-4", 1000, 400, 0, 0},      {"bytes=x-", 1000, 400, 0, 0},
        {"bytes=1-2x", 1000, 400, 0, 0},     {"bytes 1-2", 1000, 400, 0, 0},
        {"bytes= 1 - 2 ", 1000, 200, 1, 2},  {"bytes=1-2,5-6", 1000, 200, 1, 2},
        {"bytes=0-99999999999999999999999", 10, 200, 0, 9},
        {"bytes=18446744073709551615-", UINT64_MAX, 416, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.v);
        // The outputs start at 77, so one that the parser fails to write cannot pass for an
        // expected 0.
        uint64_t s = 77, e = 77, len = 77;
        EXPECT_EQ(HttpParseByteRange(c.v, c.size, &s, &e, &len), c.r);
        if (c.r != 200) continue;
        EXPECT_EQ(s, c.s);
        EXPECT_EQ(e, c.e);
        // Both ends are inclusive: 100-999 is 900 bytes.
        EXPECT_EQ(len, c.e - c.s + 1);
    }
}

TEST(HttpHeaders, PlaySpeedsAndNptTimes) {
    // A speed is a fraction with its sign on the numerator, reduced to lowest terms: 4/2 gives 2
    // and 1. A zero denominator, an empty value and a decimal point are refused.
    struct { const char* v; int ok; int n, d; } speeds[] = {
        {"speed=1", 1, 1, 1}, {"speed=-8", 1, -8, 1}, {"speed=1/2", 1, 1, 2}, {"speed=-1/2", 1, -1, 2},
        {"speed=4/2", 1, 2, 1}, {"speed=1/0", 0, 0, 0}, {"speed=", 0, 0, 0}, {"speed=1.5", 0, 0, 0}};
    for (auto& c : speeds) {
        SCOPED_TRACE(c.v);
        int32_t n = 0, d = 0;
        EXPECT_EQ(ParsePlaySpeed(c.v, &n, &d), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(n, c.n);
        EXPECT_EQ(d, c.d);
    }
    EXPECT_EQ(GetPlaySpeed("speed=-8"), -8);
    // Two fields are hours and minutes, not minutes and seconds: 1 * 3600 + 30 * 60 = 5400.
    EXPECT_DOUBLE_EQ(NptTimeToSeconds("1:30"), 5400.0);
    EXPECT_DOUBLE_EQ(NptTimeToSeconds("0:01:02.5"), 62.5);
    EXPECT_DOUBLE_EQ(NptTimeToSeconds("12.25"), 12.25);
    EXPECT_DOUBLE_EQ(NptTimeToSeconds(""), 0.0);
    cds_object item{};
    strcpy(item.file_info.itemDurationString, "0:01:00.000");
    char s[16] = "", e[16] = "";
    // An open end is filled with the item's duration string, while the start keeps the text of the
    // request.
    EXPECT_EQ(GetTimeSeekRange(&item, "npt=10-", s, e), 1);
    EXPECT_STREQ(s, "10");
    EXPECT_STREQ(e, "0:01:00.000");
    EXPECT_EQ(GetTimeSeekRange(&item, "npt=-5-10", s, e), 0);
    // Equality has a tolerance: a difference of 0.000001 counts as equal, 0.001 does not.
    EXPECT_EQ(compare_float(1.0f, 1.000001f), 1);
    EXPECT_EQ(compare_float(1.0f, 1.001f), 0);
}

}  // namespace

namespace {

// ---- the response block of a media item -----------------------------------

struct BlockCase {
    const char* name;
    std::string request_headers;
    std::string mime;
    bool range;               // 100-65635 of 1000000 bytes served
    bool psi, speeds, extra;  // stream information, with trick-mode speeds, an extra video stream
    std::string features;     // the item's DlnaFeatures
    uint32_t prefix;
    std::string expected;     // up to the date line
};

// Points into the test's local array and is set before each parse, so build_block may run only
// from within that loop.
const BlockCase* g_case = nullptr;
std::string g_block;

// Runs as the request callback, so the header builder sees a really parsed request. It fills a
// MediaRequest from the current case and leaves the text in g_block; the 0 it returns becomes the
// parse result.
int build_block(HttpContext* ctx) {
    const BlockCase& c = *g_case;
    dlna_profile profile{"MPEG_TS_HD_NA_ISO", "video/mpeg", "HD", 0};
    auto item = std::make_unique<cds_object>();
    item->file_info.itemSize = 1000000;
    item->dlna_info.itemType = DMS_ITEM_FILE;
    item->dlna_info.Operations = 0x01;
    item->dlna_info.DlnaFlags = 0x01700000u;
    item->dlna_info.profile = &profile;
    // The field wants a plain char pointer, but the string belongs to a const case and must not be
    // written through it.
    item->dlna_info.DlnaFeatures = const_cast<char*>(c.features.c_str());
    dmshttp::MediaRequest r;
    r.http = ctx;
    r.isGet = true;
    r.item = item.get();
    r.mime = c.mime;
    r.rangeServed = c.range;
    // The end is inclusive: 65635 - 100 + 1 = 65536.
    if (c.range) r.begin = 100, r.end = 65635, r.length = 65536;
    r.prefixLength = c.prefix;
    r.tr.playSpeedDen = 1;
    psi_info& p = r.psi;
    p.psiValid = c.psi;
    p.videoPid = c.speeds ? 0xFFFFFFFFu : 256;  // written as signed
    p.videoCodec = 27, p.pcrPid = 256, p.audioPid = 257, p.audioCodec = 15, p.mpegType = 1;
    p.videoWidth = 1280, p.videoHeight = 720;
    if (c.extra) p.extraVideoPid = 4113, p.extraVideoCodec = 36;
    if (c.speeds) {
        p.numSpeeds = 3;
        p.playSpeeds[0] = 2, p.playSpeeds[1] = -2, p.playSpeeds[2] = 4;
        // The duration is in milliseconds and is sent as whole seconds, cut off rather than
        // rounded: 125999 becomes 125.
        p.duration = 125999, p.frameRepeat = 2, p.minIFrameSpeed = 4, p.frameRateInTrickMode = -1;
        p.firstPts = 4294967295u;
    }
    char block[HTTP_HEADER_BLOCK];
    int status = dmshttp::build_media_headers(r, block);
    // A failure is stored as text, so the comparison in the test shows the status instead of an
    // old block.
    g_block = status == 200 ? block : "status " + std::to_string(status);
    return 0;
}

const std::string kServer = std::string("Server: ") + VUPnP_GetDescription() + "\r\n";
// The lines that follow VLM-Video-Pid. That one differs between the cases and is therefore written
// out in each.
const std::string kStreamLines =
    "VLM-Video-Type: 27\r\nVLM-Pcr-Pid: 256\r\nVLM-Audio-Pid: 257\r\nVLM-Audio-Type: 15\r\nTTS: 0\r\n"
    "VLM-Transport-Type: 1\r\nVLM-Video-Width: 1280\r\nVLM-Video-Height: 720\r\nVLM-LiveChannel: 0\r\n";

}  // namespace

// The exact lines a client gets, in their order; a line too long for the block
// is left out whole and the block still ends with the date and the empty line.
TEST(HttpHeaders, MediaResponseBlockLines) {
    // Each is long enough to keep its header line out of the block. With the long MIME type the
    // Server line is expected to go too, while the lines after it remain.
    const std::string longMime(5000, 'm'), longFeatures(4090, 'f');
    // The prefix is added to the length: 1000000 + 12 = 1000012. When features are asked for, the
    // item's own string is sent if it has one; with an empty string they are put together from
    // profile, operations, speeds and flags.
    const BlockCase cases[] = {
        {"range with stream information", "", "video/mpeg", true, true, false, false, "", 0,
         "Content-Type: video/mpeg\r\n" + kServer +
             "Content-Length: 65536\r\nContent-Range: bytes 100-65635/1000000\r\nVLM-Video-Pid: 256\r\n" +
             kStreamLines + "Accept-Ranges: bytes\r\n"},
        {"whole file with speeds and a prefix", "getcontentFeatures.dlna.org: 1\r\n", "video/mpeg", false, true,
         true, true, "", 12,
         "Content-Type: video/mpeg\r\n" + kServer + "Content-Length: 1000012\r\nVLM-Video-Pid: -1\r\n" +
             kStreamLines +
             "VLM-Extra-Video-Pid: 4113\r\nVLM-Extra-Video-Type: 36\r\nx-intel-MediaDuration: 125\r\n"
             "VLM-Frame-Repeat: 2\r\nVLM-Min-Iframe-Speed: 4\r\nFrameRateInTrickMode.dlna.org: rate = -1\r\n"
             "VLM-First-PTS: 4294967295\r\nContentFeatures.dlna.org: DLNA.ORG_PN=MPEG_TS_HD_NA_ISO;DLNA.ORG_OP=11;"
             "DLNA.ORG_PS=2,-2,4;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"
             "Accept-Ranges: bytes\r\nVLM-App-Header-Inserted: length=12\r\n"},
        {"features asked, transfer mode", "getcontentFeatures.dlna.org: 1\r\ntransferMode.dlna.org: streaming\r\n",
         "audio/mpeg", false, false, false, false, "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", 0,
         "Content-Type: audio/mpeg\r\n" + kServer +
             "Content-Length: 1000000\r\ntransferMode.dlna.org: Streaming\r\n"
             "contentFeatures.dlna.org: DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\r\n"},
        {"a MIME type too long", "", longMime, false, false, false, false, "", 0,
         "Content-Length: 1000000\r\nAccept-Ranges: bytes\r\n"},
        {"features too long", "getcontentFeatures.dlna.org: 1\r\n", "audio/mpeg", true, false, false, false,
         longFeatures, 0,
         "Content-Type: audio/mpeg\r\n" + kServer +
             "Content-Length: 65536\r\nContent-Range: bytes 100-65635/1000000\r\n"},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.feed("GET /x HTTP/1.1\r\nHost: h\r\n" + c.request_headers + "\r\n");
        g_case = &c;
        ASSERT_EQ(p.parse(build_block), 0);
        const std::string date = "Date:  ";
        // Has to stop the test on a mismatch: with a block shorter than expected, the substr that
        // follows would throw.
        ASSERT_EQ(g_block.substr(0, c.expected.size()), c.expected) << g_block;
        std::string rest = g_block.substr(c.expected.size());
        // The date changes from run to run, so only its shape is checked: 29 characters, then the
        // 4 of the line end and the empty line.
        ASSERT_EQ(rest.size(), date.size() + 29 + 4) << rest;
        EXPECT_EQ(rest.substr(0, date.size()), date);
        // Weekday, date and time take 25 of the 29 characters, and " GMT" the other 4.
        EXPECT_EQ(rest.substr(date.size() + 25), " GMT\r\n\r\n");
    }
}

// Protection attributes, stream prefixes and transcoded renditions through
// vlmmserver as a black box: --deny and the console commands perm, prefix and
// res, checked against Browse (SOAP), the content port (status, headers and
// body bytes, from an authorised and a refused address) and ffprobe reading
// a rendition over HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cds_soap_client.h"
#include "dms_test.h"
#include "http_client.h"
#include "upnp_test_net.h"
#include "vlmm_process.h"

namespace {

namespace fs = std::filesystem;
using dmstest::TempDir;
using dmstest::VlmmProcess;
using httptest::Response;

// Browse and its SOAP requests use kUpnpPort; file bodies and renditions come from kPort. Both
// numbers reach the server through the configuration.
constexpr int kUpnpPort = 52478;
constexpr int kPort = 54331;
const char kDenied[] = "127.0.0.2";
const char kCds[] = "urn:schemas-upnp-org:service:ContentDirectory:1";

// The files have fixed roles: film.ts is used for permissions and prefixes, clip.mp4 is the main
// item, and small.mp4 and broken.mp4 become its renditions. The last two are copies of one
// fixture, so their scanned properties are equal.
std::string make_library(const TempDir& dir) {
    for (const char* d : {"media", "db", "info", "html"}) fs::create_directories(dir.file(d));
    fs::copy_file(dmstest::fixture("h264_aac_5s.mp4"), dir.file("media/clip.mp4"));
    fs::copy_file(dmstest::fixture("h264_aac.ts"), dir.file("media/film.ts"));
    fs::copy_file(dmstest::fixture("h264_aac.mp4"), dir.file("media/small.mp4"));
    fs::copy_file(dmstest::fixture("h264_aac.mp4"), dir.file("media/broken.mp4"));
    std::string conf = dir.file("dms.conf");
    // The two xcodeSetting lines are numbered from 0, and the res command picks one by that
    // number. Setting 0 gives 640x360 output; setting 1 has the width 641, which is refused when
    // its stream is requested. DTCPprotected=1 is why Browse announces DTCP for the scanned files.
    dmstest::write_file(
        conf, "friendlyName=Protect Test\nnetInterface=lo\nServicePort=" + std::to_string(kUpnpPort) +
                  "\nContentXferPort=" + std::to_string(kPort) + "\nmediaDir=" + dir.file("media") +
                  "\nmetaDbDir=" + dir.file("db") + "\nmetaInfoDir=" + dir.file("info") + "\nhtmlRootDir=" +
                  dir.file("html") + "\nfileExtension=mp4:ts\nsql_cds_tree=n\nDTCPprotected=1\n"
                  "addStreamHeader=y\nxcode=y\nmultiResXcode=y\n"
                  "xcodeSetting=TranscodeEnabled=Yes;OutVideoCodec=H264;OutWidth=640;OutHeight=360;"
                  "OutAudioCodec=AAC;TransportBitrate=1000000;\n"
                  "xcodeSetting=TranscodeEnabled=Yes;OutVideoCodec=H264;OutWidth=641;\n");
    return conf;
}

// One HTTP exchange from the source address src; the whole response text.
std::string exchange_from(const char* src, const std::string& request) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free source port and only the address is fixed.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src, &a.sin_addr);
    std::string out;
    // If binding, connecting or sending fails, the result stays empty, which status_from reports
    // as 0.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        a.sin_port = 0;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && httptest::send_text(s, request)) {
            // The deadline is computed once, so the 10 seconds cover the whole response and not
            // each read.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (httptest::recv_some(s, out, end) > 0) {}
        }
    }
    close(s);
    return out;
}

// HTTP/1.0 lets the server end the response by closing, which ends the read loop. The status
// starts after the nine characters of the version and its space: "HTTP/1.0 403 Forbidden" gives
// 403. An answer too short to hold a status gives 0.
int status_from(const char* src, const std::string& path) {
    std::string r = exchange_from(src, "GET " + path + " HTTP/1.0\r\n\r\n");
    return r.size() > 12 ? atoi(r.c_str() + 9) : 0;
}

// The res elements (protocolInfo, resolution, URL) of the Video item whose
// URL names file, from a Browse of the Video container.
struct Res {
    std::string protocol, resolution, url;
};
// The leading space keeps a name from matching the end of a longer attribute name. The added 3
// skips that space, the equals sign and the opening quote. A missing attribute gives an empty
// string.
std::string attr(const std::string& tag, const std::string& name) {
    size_t p = tag.find(" " + name + "=\"");
    if (p == std::string::npos) return "";
    p += name.size() + 3;
    return tag.substr(p, tag.find('"', p) - p);
}
// Returns the res elements of the first matching item in document order, the item's own first and
// its renditions after it. An empty result means that no item matched, which the tests read as
// hidden.
std::vector<Res> res_of(const std::string& didl, const std::string& file) {
    std::vector<Res> out;
    for (size_t at = didl.find("<item "); at != std::string::npos; at = didl.find("<item ", at + 1)) {
        std::string item = didl.substr(at, didl.find("</item>", at) - at);
        std::vector<Res> all;
        for (size_t r = item.find("<res "); r != std::string::npos; r = item.find("<res ", r + 1)) {
            // In <res a="b">URL</res> the bracket is at 10 and the end tag at 14, so the text
            // starts at 11 and is 14 - 10 - 1 = 3 characters long.
            size_t gt = item.find('>', r), end = item.find("</res>", gt);
            std::string tag = item.substr(r, gt - r);
            all.push_back({attr(tag, "protocolInfo"), attr(tag, "resolution"), item.substr(gt + 1, end - gt - 1)});
        }
        // Only the first URL decides, because it is the item's own; the others belong to
        // renditions. The underscore is the one between id and file name, so the name has to start
        // right there.
        if (!all.empty() && all[0].url.find("_" + file) != std::string::npos) return all;
    }
    return out;
}

std::string path_of(const std::string& url) {
    size_t p = url.find("/cds/");
    return p == std::string::npos ? url : url.substr(p);
}

// Each test gets a fresh folder and its own server, so permissions, prefixes and renditions set by
// one test never reach another.
class VlmmProtect : public ::testing::Test {
protected:
    void SetUp() override {
        DMS_REQUIRE_NETNS();
        // A fatal failure in SetUp keeps the test body from running against a server that is not
        // there.
        ASSERT_TRUE(server.start({"-f", make_library(dir), "--deny", kDenied}));
        ASSERT_NE(server.wait_for("scan of " + dir.file("media") + " done", 20000), "");
    }
    // Browse of the Video container from 127.0.0.1 (authorised) or the denied address.
    std::string browse_video(bool denied) {
        // A RequestedCount of 0 asks for all children, so no item can be missing just because of
        // paging.
        soaptest::Args args = {{"ObjectID", "2"}, {"BrowseFlag", "BrowseDirectChildren"}, {"Filter", "*"},
                               {"StartingIndex", "0"}, {"RequestedCount", "0"}, {"SortCriteria", ""}};
        // The denied case is written out by hand below because its socket must be bound to the
        // other source address before it connects.
        if (!denied) return soaptest::call(kUpnpPort, "/cds_control", kCds, "Browse", args).out["Result"];
        std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse xmlns:u=\"" +
                           std::string(kCds) + "\">";
        // The values go in without XML escaping, so an argument must not contain markup
        // characters.
        for (auto& a : args) body += "<" + a.first + ">" + a.second + "</" + a.first + ">";
        body += "</u:Browse></s:Body></s:Envelope>";
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // One structure serves twice: first as the source address with port 0, then, with port and
        // address replaced, as the server to connect to.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, kDenied, &a.sin_addr);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        a.sin_port = htons(kUpnpPort);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        std::string raw;
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            httptest::send_text(s, "POST /cds_control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kUpnpPort) +
                                   "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                                   "SOAPACTION: \"" + std::string(kCds) + "#Browse\"\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)) {
            // The request asks for Connection: close, so reading goes on until the server closes
            // or 10 seconds have passed in total.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (httptest::recv_some(s, raw, end) > 0) {}
        }
        close(s);
        soaptest::Reply r;
        r.raw = raw;
        soaptest::parse_reply(&r);
        return r.out["Result"];
    }
    // Declared before server, so it is destroyed after it and the folder outlives the process that
    // uses it.
    TempDir dir;
    VlmmProcess server;
};

TEST_F(VlmmProtect, PermissionsHideRefuseAndUnprotectFiles) {
    std::string didl = browse_video(false);
    // Being on the deny list changes nothing by itself; it takes effect only for files that have
    // been secured.
    ASSERT_EQ(browse_video(true), didl);  // nothing secured yet: the same answer for both
    auto film = res_of(didl, "film.ts");
    ASSERT_EQ(film.size(), 1u) << didl;
    const std::string url = path_of(film[0].url);
    // The bytes on disk are the reference for what the server must send unchanged.
    const std::string body = dmstest::read_file(dir.file("media/film.ts"));
    // Scanned with DTCPprotected: Browse announces DTCP-IP; a request for a file
    // without attributes gets it in clear with the plain content features.
    EXPECT_NE(film[0].protocol.find("DTCP"), std::string::npos) << film[0].protocol;
    // This request header asks for contentFeatures in the response, which the checks below need.
    Response plain = httptest::fetch(kPort, httptest::get(url, "getcontentFeatures.dlna.org: 1\r\n"));
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, body);
    EXPECT_EQ(plain.header("content-type").find("dtcp"), std::string::npos) << plain.header("content-type");
    EXPECT_EQ(plain.header("contentfeatures.dlna.org").find("DTCP"), std::string::npos)
        << plain.header("contentfeatures.dlna.org");
    EXPECT_NE(plain.header("contentfeatures.dlna.org").find("DLNA.ORG_PN="), std::string::npos);
    // The denied address may still fetch the file, as long as no attribute secures it.
    EXPECT_EQ(status_from(kDenied, url), 200);

    const std::string path = dir.file("media/film.ts");
    EXPECT_EQ(server.command("perm " + path + " 1 1 0"), "ok");
    EXPECT_EQ(res_of(browse_video(true), "film.ts").size(), 0u);   // hidden from the refused client
    EXPECT_EQ(res_of(browse_video(false), "film.ts").size(), 1u);  // shown to the others
    // The denied client gets 403 where the authorised one gets 500, so its address is judged
    // before the encryption.
    EXPECT_EQ(status_from(kDenied, url), 403);
    // To be sent encrypted, and no DTCP-IP here: refused, never sent in clear.
    EXPECT_EQ(httptest::fetch(kPort, httptest::get(url)).status, 500);
    // Still announced with DTCP-IP: the request changed only its own copy.
    EXPECT_NE(res_of(browse_video(false), "film.ts")[0].protocol.find("DTCP"), std::string::npos);
    EXPECT_EQ(server.command("perm " + path + " 0 0 1"), "ok");  // stored encrypted: cannot be decrypted here
    EXPECT_EQ(httptest::fetch(kPort, httptest::get(url)).status, 500);
    // Clearing all three flags must bring back both the plain stream and the entry in the denied
    // client's Browse.
    EXPECT_EQ(server.command("perm " + path + " 0 0 0"), "ok");
    // The text includes the response headers, so an answer with the whole file has to be longer
    // than the file.
    EXPECT_EQ(exchange_from(kDenied, "GET " + url + " HTTP/1.0\r\n\r\n").size() > body.size(), true);
    EXPECT_EQ(res_of(browse_video(true), "film.ts").size(), 1u);

    // The cases are an unknown file, a flag that is neither 0 nor 1, a missing flag and no
    // arguments at all.
    struct { std::string line, answer; } errors[] = {
        {"perm " + dir.file("media/none.ts") + " 1 0 0", "error: no scanned file"},
        {"perm " + path + " 2 0 0", "error: usage: perm"},
        {"perm " + path + " 1 0", "error: usage: perm"},
        {"perm", "error: usage: perm"},
    };
    for (const auto& e : errors) EXPECT_EQ(server.command(e.line).rfind(e.answer, 0), 0u) << e.line;
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(VlmmProtect, APrefixGoesAheadOfEveryBodyAndIsCounted) {
    auto film = res_of(browse_video(false), "film.ts");
    ASSERT_EQ(film.size(), 1u);
    const std::string url = path_of(film[0].url), path = dir.file("media/film.ts");
    const std::string body = dmstest::read_file(path);
    std::string prefix, hex;
    // The bytes are i * 37 modulo 256, so they include a zero and values above 127, which would
    // expose handling as text. The cast before printing keeps two digits: i = 7 gives 259, stored
    // as 3 and printed as 03.
    for (int i = 0; i < 100; i++) {
        prefix += char(i * 37);
        char h[3];
        snprintf(h, sizeof h, "%02x", (unsigned char)(i * 37));
        hex += h;
    }
    EXPECT_EQ(server.command("prefix " + path + " " + hex).rfind("error:", 0), 0u);  // no attributes yet
    // All flags are 0, yet the command is needed: it creates the attributes that a prefix is
    // stored with.
    ASSERT_EQ(server.command("perm " + path + " 0 0 0"), "ok");
    EXPECT_EQ(server.command("prefix " + path + " " + hex), "ok 100 bytes");
    Response r = httptest::fetch(kPort, httptest::get(url));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("vlm-app-header-inserted"), "length=100");
    EXPECT_EQ(r.header("content-length"), std::to_string(body.size() + 100));
    // Compared inside EXPECT_TRUE so that a failure does not print two binary bodies.
    EXPECT_TRUE(r.body == prefix + body);
    // The range counts bytes of the file, not of the prefixed body. The answer carries the 100
    // prefix bytes plus file bytes 100 to 199, so its length is 200 while Content-Range still
    // names the file's own size.
    Response part = httptest::fetch(kPort, httptest::get(url, "Range: bytes=100-199\r\n"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 100-199/" + std::to_string(body.size()));
    EXPECT_EQ(part.header("content-length"), "200");
    EXPECT_TRUE(part.body == prefix + body.substr(100, 100));
    // HEAD must announce the same length as GET, prefix included.
    Response head = httptest::fetch(kPort, httptest::get(url, "", "HEAD"), true);
    EXPECT_EQ(head.header("content-length"), std::to_string(body.size() + 100));
    // 192 bytes fit the field; 193 are refused and the stored prefix stays.
    EXPECT_EQ(server.command("prefix " + path + " " + std::string(384, 'a')), "ok 192 bytes");
    // Two hex digits make one byte, so 386 digits are 193 bytes, one more than fits.
    EXPECT_EQ(server.command("prefix " + path + " " + std::string(386, 'b')).rfind("error: a prefix holds at most 192", 0),
              0u);
    // The 384 digits accepted before are 192 bytes of 0xaa; the refused b digits must have left no
    // trace.
    EXPECT_EQ(httptest::fetch(kPort, httptest::get(url)).body, std::string(192, '\xaa') + body);
    // The space after the path marks an empty value, which removes the prefix. The header then
    // disappears altogether and does not report a length of 0.
    EXPECT_EQ(server.command("prefix " + path + " "), "ok 0 bytes");  // cleared
    Response none = httptest::fetch(kPort, httptest::get(url));
    EXPECT_FALSE(none.has("vlm-app-header-inserted"));
    EXPECT_EQ(none.body, body);
    // Two digits would be a whole byte, so it is the g that gets this refused.
    EXPECT_EQ(server.command("prefix " + path + " 0g").rfind("error: usage: prefix", 0), 0u);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(VlmmProtect, RenditionsAreBrowsedInIdOrderAndStreamTranscoded) {
    const std::string clip = dir.file("media/clip.mp4");
    // The arguments are the main file, the file that describes the rendition and the number of the
    // transcoding setting.
    std::string small = server.command("res " + clip + " " + dir.file("media/small.mp4") + " 0");
    ASSERT_EQ(small.rfind("ok http://", 0), 0u) << small;
    // Linking with the bad setting succeeds; its width is judged only when the stream is
    // requested, at the end of this test.
    std::string broken = server.command("res " + clip + " " + dir.file("media/broken.mp4") + " 1");
    ASSERT_EQ(broken.rfind("ok http://", 0), 0u) << broken;
    // Cuts off the three characters of "ok " and leaves the URL.
    small = small.substr(3), broken = broken.substr(3);
    EXPECT_EQ(server.command("res " + clip + " " + clip + " 0"), "error: a file is not its own rendition");
    // There are two settings, 0 and 1, so 2 is out of range.
    EXPECT_EQ(server.command("res " + clip + " " + dir.file("media/small.mp4") + " 2").rfind("error: usage", 0), 0u);

    auto res = res_of(browse_video(false), "clip.mp4");
    // The item's own resource plus the two renditions.
    ASSERT_EQ(res.size(), 3u);
    // In res_media_id order: the ids are the ones the URLs name.
    auto id_of = [](const std::string& u) { return atoi(u.c_str() + u.rfind('/') + 1); };
    std::vector<std::string> want = {small, broken};
    // The test does not control which file gets the lower id, so the expected order is taken from
    // the URLs. id_of reads the digits after the last slash: an URL ending in /12_small.mp4 gives
    // 12.
    if (id_of(broken) < id_of(small)) std::swap(want[0], want[1]);
    EXPECT_EQ(res[1].url, want[0]);
    EXPECT_EQ(res[2].url, want[1]);
    // Browse shows the linked file's own size, not the 640x360 of the setting. This holds
    // whichever rendition comes first, since both files are the same fixture.
    EXPECT_EQ(res[1].resolution, "720x576");
    auto film = res_of(browse_video(false), "small.mp4");
    ASSERT_FALSE(film.empty());
    EXPECT_EQ(res[1].protocol, film[0].protocol);

    // The rendition's URL streams the main item transcoded with its setting.
    Response head = httptest::fetch(kPort, httptest::get(path_of(small), "", "HEAD"), true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "video/mpeg");
    // The size of a transcoded stream is not known in advance, so closing the connection marks its
    // end.
    EXPECT_FALSE(head.has("content-length"));
    EXPECT_EQ(head.header("connection"), "close");
    // ffprobe reads it whole over HTTP: its codecs, size and 5 s of frames.
    std::string cmd = "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
                      "-of default=nw=1 '" + small + "' 2>&1";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char line[256];
    while (f && fgets(line, sizeof line, f)) out += line;
    // Only a pipe that was opened may be closed; if popen failed, out stays empty and the checks
    // below report it.
    if (f) pclose(f);
    // The lines must follow each other directly, which ties the size and the frame count to the
    // H.264 stream.
    EXPECT_NE(out.find("codec_name=h264\nwidth=640\nheight=360\nnb_read_frames="), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
    size_t n = out.find("nb_read_frames=");
    ASSERT_NE(n, std::string::npos) << out;
    // The 15 skips the text "nb_read_frames=". With the tolerance, 113 to 137 frames pass.
    EXPECT_NEAR(atoi(out.c_str() + n + 15), 125, 12) << out;  // 5 s at 25 frames per second
    // A setting out of bounds is refused before anything is sent.
    EXPECT_EQ(httptest::fetch(kPort, httptest::get(path_of(broken))).status, 500);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace

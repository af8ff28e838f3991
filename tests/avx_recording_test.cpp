// Recording channels over real SOAP in a private network namespace: UDP
// senders play a TS into two IP channels, control points prepare
// connections and record them; the files grow under Recorded (64) with a res
// that plays, end on Stop, on the input's end (the record monitor) and on a
// full disk (a small tmpfs in the test's own mount namespace), and are valid
// TS (ffprobe, continuity counters).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CDS.h"
#include "cds_didl_check.h"
#include "cds_soap_client.h"
#include "dirdbase_channel.h"
#include "dms_test.h"
#include "ts_check.h"
#include "ts_udp_sender.h"
#include "upnp_test_net.h"
#include "vdlna_dms.h"

namespace {

namespace fs = std::filesystem;
using soaptest::Args;
using namespace std::chrono_literals;
using tstest::UdpSender;

// Drives a running server over SOAP and checks a recording from three sides: the action replies,
// the children of container 64, and the file in the record directory. start() comes first in each
// test, because it launches the server and fills urls, whose index matches kPorts. A UdpSender
// then feeds a port, prepare() obtains an instance id, and record() sets the URI and starts the
// recording. After that a test ends the recording in its own way and checks that the item's
// announced size equals the file's size, or that the file has stopped growing. TearDown stops the
// server unless the test has already done so.
constexpr int kUpnpPort = 2495;
constexpr int kContentPort = 8325;
constexpr int kPorts[] = {5170, 5171};
const char kAvt[] = "urn:schemas-upnp-org:service:AVTransport:1";
const char kCms[] = "urn:schemas-upnp-org:service:ConnectionManager:1";
const char kCds[] = "urn:schemas-upnp-org:service:ContentDirectory:1";

soaptest::Reply avt(const std::string& action, const Args& args) {
    return soaptest::call(kUpnpPort, "/avx_control", kAvt, action, args);
}
soaptest::Reply cms(const std::string& action, const Args& args) {
    return soaptest::call(kUpnpPort, "/cms_control", kCms, action, args);
}
Args inst(int id) { return {{"InstanceID", std::to_string(id)}}; }
std::string state_of(int id) {
    return avt("GetTransportInfo", inst(id)).out["CurrentTransportState"];
}

// Asks the server afresh on each call, so two calls around an action show its effect on the tree.
// Filter "*" is needed for the res attributes the tests read, and a RequestedCount of 0 asks for
// all children.
cdscheck::Didl children(const std::string& id) {
    auto r = soaptest::call(kUpnpPort, "/cds_control", kCds, "Browse",
                            {{"ObjectID", id}, {"BrowseFlag", "BrowseDirectChildren"},
                             {"Filter", "*"}, {"StartingIndex", "0"}, {"RequestedCount", "0"},
                             {"SortCriteria", ""}});
    return cdscheck::parse_didl(r.out["Result"]);
}

// Takes a path or a URL. The quotes are needed because recording names contain spaces, and stderr
// is merged in so that a failed check can print ffprobe's own message. If popen fails the result
// is empty, and the callers' searches for a codec name then fail.
std::string run_ffprobe(const std::string& what) {
    std::string cmd = "ffprobe -v error -show_entries stream=codec_name:format=format_name \"" +
                      what + "\" 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// The predicate runs before the deadline is looked at, so it is tried at least once and once more
// after the last sleep. The limit is checked only between calls, so a slow SOAP request inside the
// predicate can overrun it.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The members outlive the server, because gtest runs TearDown before it destroys the fixture and
// with it dir and s.
struct AvxRecording : ::testing::Test {
    dmstest::TempDir dir;
    DmsOpenSettings s{};
    VUPnPDevice* dev = nullptr;
    std::vector<std::string> urls;  // channel res URLs in list order
    std::string ts = dmstest::read_file(dmstest::fixture("h264_aac.ts"));

    // The ports are fixed, so the tests need a network namespace of their own. Ending the test
    // here keeps its body from running, but TearDown still runs, with dev null.
    void SetUp() override { DMS_REQUIRE_NETNS(); }
    // Called by each test rather than from SetUp, because the record directory differs and the
    // full-disk test must mount it first. A failed ASSERT leaves only this function, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    void start(const std::string& rec) {
        std::string list = dir.file("channels.m3u");
        // Both channels share one group, and the second title carries dots and slashes so that
        // building its file name is put to the test.
        dmstest::write_file(list, "#EXTM3U\n"
                                  "#EXTINF:-1 group-title=\"News\" tvg-chno=\"1\" net=\"LAN\",Channel One\n"
                                  "udp://@:" + std::to_string(kPorts[0]) + "\n"
                                  "#EXTINF:-1 group-title=\"News\" tvg-chno=\"2\" net=\"LAN\",../Channel/Two\n"
                                  "udp://@:" + std::to_string(kPorts[1]) + "\n");
        std::string conf = dir.file("dms.conf");
        dmstest::write_file(conf, "mediaDir=" + dir.file("media") + "\nmetaDbDir=" + dir.path() +
                                      "\nrecordedDir=" + rec +
                                      "\nServicePort=" + std::to_string(kUpnpPort) +
                                      "\nContentXferPort=" + std::to_string(kContentPort) +
                                      "\nnetInterface=lo\n");
        ASSERT_EQ(parseDmsConfOptions(conf.c_str(), &s), 0);
        // Has to be set before Dms_Start, since the instances used by every test here belong to
        // the AVTransport service.
        s.supportAVTransport = 1;
        dev = Dms_Start(&s, "127.0.0.1");
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(dmstest::wait_scan_ready());
        ASSERT_EQ(create_broadcast_database(get_pdirdbase(), nullptr, 0, list.c_str()), 1);
        // One group is published flat under TV Channels, more as containers.
        for (const auto& o : children("66").objects) {
            if (!o.container && !o.res.empty()) urls.push_back(o.res[0].url);
            if (o.container)
                for (const auto& item : children(o.attrs.at("id")).objects)
                    if (!item.res.empty()) urls.push_back(item.res[0].url);
        }
        // Tests index urls[0] and urls[1] without further checks, so a short list must end the
        // test here.
        ASSERT_EQ(urls.size(), 2u);
    }
    void TearDown() override {
        if (dev) Dms_Stop(dev, &s);
    }
    // Returns the new instance id, or -1 when the action is refused.
    int prepare() {
        auto r = cms("PrepareForConnection", {{"RemoteProtocolInfo", "http-get:*:video/mpeg:*"},
                                              {"PeerConnectionManager", "p"},
                                              {"PeerConnectionID", "-1"},
                                              {"Direction", "Output"}});
        return r.http == 200 ? std::atoi(r.out["AVTransportID"].c_str()) : -1;
    }
    // Returns 0 on success, otherwise the UPnP error of whichever action failed first. The URI has
    // to be set first because Record takes no source of its own and uses the one stored in the
    // instance.
    int record(int id, const std::string& url) {
        auto set = avt("SetAVTransportURI",
                       {{"InstanceID", std::to_string(id)}, {"CurrentURI", url},
                        {"CurrentURIMetaData", "<DIDL-Lite/>"}});
        if (set.http != 200) return set.error;
        return avt("Record", inst(id)).error;
    }
    // Sorted because a directory iterator gives no fixed order.
    std::vector<fs::path> recordings(const std::string& rec) {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(rec)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The item of file under 64, or an empty object.
    cdscheck::Object recorded_item(const fs::path& file) {
        // The item's title is the whole file name, extension included, which ties an item to its
        // file. The count check comes first because at() throws on a missing key.
        for (const auto& o : children("64").objects)
            if (o.elements.count("dc:title") && o.elements.at("dc:title") == file.filename().string())
                return o;
        return {};
    }
};

TEST_F(AvxRecording, RecordGrowsInTheTreeAndStopLeavesAValidFile) {
    std::string rec = dir.file("rec");
    ASSERT_NO_FATAL_FAILURE(start(rec));
    // Feeds the second channel, the one with the awkward title, before recording starts so that
    // input is already arriving.
    UdpSender src(kPorts[1], 2e6, ts);
    int id = prepare();
    ASSERT_EQ(id, 0);
    ASSERT_EQ(record(id, urls[1]), 0);
    EXPECT_EQ(state_of(id), "RECORDING");
    EXPECT_EQ(avt("Record", inst(id)).error, 501);  // already recording
    // 701 is the AVTransport error for a transition not available in the current state. The
    // literal "0" works because id was asserted to be 0.
    EXPECT_EQ(avt("Play", {{"InstanceID", "0"}, {"Speed", "1"}}).error, 701);
    auto media = avt("GetMediaInfo", inst(id));
    EXPECT_EQ(media.out["CurrentURI"], urls[1]);
    EXPECT_EQ(media.out["CurrentURIMetaData"], "<DIDL-Lite/>");
    EXPECT_EQ(avt("GetPositionInfo", inst(id)).out["Track"], "0");
    EXPECT_EQ(avt("GetTransportSettings", inst(id)).out["PlayMode"], "NORMAL");
    EXPECT_EQ(avt("GetDeviceCapabilities", inst(id)).out["RecMedia"], "HDD,UNKNOWN");
    EXPECT_EQ(avt("GetTransportInfo", inst(id)).out["CurrentTransportStatus"], "OK");

    // Read straight after Record, so the file must exist by the time the action has been answered.
    auto files = recordings(rec);
    ASSERT_EQ(files.size(), 1u);
    // The title's "/" and ";" never reach the path.
    EXPECT_EQ(files[0].filename().string().rfind("___Channel_Two ", 0), 0u) << files[0];
    // Shows that data is arriving and gives ffprobe enough of the stream to recognise the codec.
    ASSERT_TRUE(wait_until([&] { return fs::file_size(files[0]) > 100000; }, 5000ms));
    auto growing = recorded_item(files[0]);
    ASSERT_FALSE(growing.res.empty()) << "not under 64";
    EXPECT_EQ(growing.elements["upnp:class"], "object.item.videoItem");
    EXPECT_EQ(growing.res[0].attrs["size"], "4096000000");
    EXPECT_NE(run_ffprobe(growing.res[0].url).find("h264"), std::string::npos);
    // Served as far as it is written, still announced with its placeholder.
    EXPECT_EQ(recorded_item(files[0]).res[0].attrs["size"], "4096000000");

    ASSERT_EQ(avt("Stop", inst(id)).http, 200);
    EXPECT_EQ(state_of(id), "STOPPED");
    EXPECT_EQ(avt("Stop", inst(id)).http, 200);
    // Measured right after the reply to Stop, so a write still pending at that moment would show
    // up as a difference after the pause.
    uint64_t size = fs::file_size(files[0]);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fs::file_size(files[0]), size);  // nothing written after Stop
    auto done = recorded_item(files[0]);
    ASSERT_FALSE(done.res.empty());
    EXPECT_EQ(done.res[0].attrs["size"], std::to_string(size));
    EXPECT_FALSE(done.res[0].attrs["duration"].empty());
    std::string probe = run_ffprobe(files[0].string());
    EXPECT_NE(probe.find("format_name=mpegts"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    auto check = tstest::ts_check_file(files[0].string());
    EXPECT_TRUE(check.whole);
    EXPECT_EQ(check.sync_errors, 0u);

    // The channel gone, Record is refused.
    ASSERT_EQ(VDlna_Dms_ReScan(&s, "tuner", 1), 0);
    // No new URI is set before this call, so the refusal comes from the rescan and not from a
    // changed request.
    EXPECT_EQ(avt("Record", inst(id)).error, 501);
}

TEST_F(AvxRecording, TwoClientsKeepTheirOwnRecordings) {
    std::string rec = dir.file("rec");
    ASSERT_NO_FATAL_FAILURE(start(rec));
    UdpSender a(kPorts[0], 2e6, ts), b(kPorts[1], 2e6, ts);
    // The declarators are initialised from left to right, so first gets 0 and second gets 1.
    int first = prepare(), second = prepare();
    ASSERT_EQ(first, 0);
    ASSERT_EQ(second, 1);
    ASSERT_EQ(record(first, urls[0]), 0);
    ASSERT_EQ(record(second, urls[1]), 0);
    auto files = recordings(rec);
    ASSERT_EQ(files.size(), 2u);
    // Stop ends the recording but keeps the instance; its id becomes free only with
    // ConnectionComplete below.
    ASSERT_EQ(avt("Stop", inst(first)).http, 200);
    EXPECT_EQ(state_of(second), "RECORDING");
    ASSERT_EQ(cms("ConnectionComplete", {{"ConnectionID", "0"}}).http, 200);
    EXPECT_EQ(prepare(), 0);  // reused only now, and not the running one
    EXPECT_EQ(state_of(0), "STOPPED");
    EXPECT_EQ(state_of(second), "RECORDING");
    // Picks the second channel's file by ruling out the "Channel One" prefix. Both operands are
    // elements of files, so the reference stays valid as long as the vector does.
    const fs::path& other = files[0].filename().string().rfind("Channel One", 0) == 0 ? files[1] : files[0];
    uint64_t before = fs::file_size(other);
    ASSERT_TRUE(wait_until([&] { return fs::file_size(other) > before; }, 3000ms));
    // Completing a connection that still records ends its recording.
    ASSERT_EQ(cms("ConnectionComplete", {{"ConnectionID", "1"}}).http, 200);
    uint64_t size = fs::file_size(other);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fs::file_size(other), size);
    EXPECT_EQ(recorded_item(other).res.at(0).attrs["size"], std::to_string(size));
}

TEST_F(AvxRecording, MonitorEndsARecordingWhoseInputStops) {
    std::string rec = dir.file("rec");
    ASSERT_NO_FATAL_FAILURE(start(rec));
    // Held by pointer so that the input can be cut off in the middle of the test.
    auto src = std::make_unique<UdpSender>(kPorts[0], 2e6, ts);
    int id = prepare();
    ASSERT_EQ(record(id, urls[0]), 0);
    // Lets some data reach the file before the input goes silent.
    std::this_thread::sleep_for(500ms);
    src.reset();
    // The input's silence ends the session; the monitor then completes the connection.
    ASSERT_TRUE(wait_until([&] { return avt("GetTransportInfo", inst(id)).error == 501; }, 8000ms));
    // Instance 0 already answers 501 here, so a list of "0" does not by itself mean that the
    // recording's connection is alive.
    EXPECT_EQ(cms("GetCurrentConnectionIDs", {}).out["ConnectionIDs"], "0");
    auto files = recordings(rec);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(recorded_item(files[0]).res.at(0).attrs["size"],
              std::to_string(fs::file_size(files[0])));
}

TEST_F(AvxRecording, FullDiskEndsTheRecordingCleanly) {
    // Must come before start(): unshare affects the calling thread, and the server's threads
    // inherit the namespace when they are created. Without MS_PRIVATE a shared root would pass the
    // tmpfs mount on to the parent namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace (needs root)";
    std::string rec = dir.file("small");
    fs::create_directories(rec);
    // 256k is 262144 bytes, which leaves room for the 100000 bytes expected below yet fills
    // quickly at this sender's higher rate.
    ASSERT_EQ(mount("tmpfs", rec.c_str(), "tmpfs", 0, "size=256k"), 0);
    ASSERT_NO_FATAL_FAILURE(start(rec));
    UdpSender src(kPorts[0], 4e6, ts);
    int id = prepare();
    ASSERT_EQ(record(id, urls[0]), 0);
    // Nobody sends Stop here; the failed write alone has to bring the state to STOPPED.
    ASSERT_TRUE(wait_until([&] { return state_of(id) == "STOPPED"; }, 5000ms));
    // The status tells this end from an ordinary Stop, which leaves it at OK. The instance still
    // answers, unlike after the silent input above, so the test completes the connection itself.
    EXPECT_EQ(avt("GetTransportInfo", inst(id)).out["CurrentTransportStatus"], "ERROR_OCCURRED");
    auto files = recordings(rec);
    ASSERT_EQ(files.size(), 1u);
    auto check = tstest::ts_check_file(files[0].string());
    EXPECT_TRUE(check.whole) << check.bytes;
    EXPECT_GT(check.bytes, 100000u);
    EXPECT_NE(run_ffprobe(files[0].string()).find("codec_name=h264"), std::string::npos);
    // The rest of the server goes on.
    EXPECT_EQ(children("0").objects.empty(), false);
    EXPECT_EQ(avt("Stop", inst(id)).http, 200);
    EXPECT_EQ(cms("ConnectionComplete", {{"ConnectionID", "0"}}).http, 200);
    // The server runs until TearDown and may still hold files open here, which would make a plain
    // unmount fail as busy; MNT_DETACH detaches the mount at once.
    umount2(rec.c_str(), MNT_DETACH);
}

}  // namespace

namespace {

// Both connections are still recording when the server is stopped, so Dms_Stop itself has to end
// the sessions and leave whole files.
TEST_F(AvxRecording, ServerStopEndsRunningRecordings) {
    std::string rec = dir.file("rec");
    ASSERT_NO_FATAL_FAILURE(start(rec));
    UdpSender a(kPorts[0], 2e6, ts), b(kPorts[1], 2e6, ts);
    ASSERT_EQ(record(prepare(), urls[0]), 0);
    ASSERT_EQ(record(prepare(), urls[1]), 0);
    std::this_thread::sleep_for(300ms);
    Dms_Stop(dev, &s);
    // Keeps TearDown from stopping the same device a second time.
    dev = nullptr;
    for (const auto& f : recordings(rec)) {
        uint64_t size = fs::file_size(f);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(fs::file_size(f), size) << f;
        EXPECT_TRUE(tstest::ts_check_file(f.string()).whole) << f;
    }
}

}  // namespace

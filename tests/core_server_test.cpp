// Server start and stop on the real UPnP stack inside a private network
// namespace: the advertised device and its description, the UDN created once
// and kept in the configuration file, the context the start fills, byebye at
// stop, and twenty start/stop cycles that leave no thread or fd behind.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "DMS.h"
#include "dms_test.h"
#include "upnp_test_net.h"
#include "vdlna_dms.h"

namespace {

using namespace upnptest;

// These fixed ports go into each configuration; the tests' own network namespace keeps them from
// clashing with the host. Port 8301 must stay free as well, since streaming uses the one after the
// content port.
constexpr int kUpnpPort = 2470;
constexpr int kContentPort = 8300;

// Skips names that start with a dot, among them . and .., and gives 0 for a directory that cannot
// be opened. For /proc/self/fd the result includes the descriptor opened here, the same in each
// call, so two counts can be compared.
size_t count_entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Returns the decoded text of an element with this name, or an empty string. A list of siblings is
// searched to its end before the child lists left on the stack, the last one first, so with a
// repeated name the result need not be the first in the document.
std::string xml_text(xmlDocPtr doc, const char* name) {
    std::vector<xmlNodePtr> todo{xmlDocGetRootElement(doc)};
    while (!todo.empty()) {
        xmlNodePtr n = todo.back();
        todo.pop_back();
        for (; n; n = n->next) {
            if (n->type == XML_ELEMENT_NODE && !xmlStrcmp(n->name, BAD_CAST name)) {
                xmlChar* t = xmlNodeGetContent(n);
                std::string s = t ? reinterpret_cast<char*>(t) : "";
                xmlFree(t);
                return s;
            }
            if (n->children) todo.push_back(n->children);
        }
    }
    return "";
}

// Counts matches that do not overlap. piece must not be empty, as the position would then stop
// advancing.
size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(piece, p)) != std::string::npos; p += piece.size()) n++;
    return n;
}

// Runs a real server from a configuration file in a temporary directory. The server keeps state in
// globals such as gDmsContext and gUUID, so a test must stop one server before it starts the next.
struct Server : ::testing::Test {
    dmstest::TempDir dir;
    std::string conf = dir.file("dms.conf");
    DmsOpenSettings s{};
    VUPnPDevice* dev = nullptr;

    void SetUp() override { DMS_REQUIRE_NETNS(); }
    void TearDown() override {
        // A failed ASSERT leaves the test body early, so a server can still be running here.
        if (dev) Dms_Stop(dev, &s);
        dev = nullptr;
    }
    std::string base_conf() const {
        return "mediaDir=" + dir.file("media") + "\nmetaDbDir=" + dir.path() +
               "\nServicePort=" + std::to_string(kUpnpPort) +
               "\nContentXferPort=" + std::to_string(kContentPort) + "\n";
    }
    // Writes the file anew, which also removes a uuid line added by an earlier start, so the
    // device gets a new UDN. with_newline_end=false drops the last newline, for the test of
    // appending to such a file.
    void start(const std::string& extra, bool with_newline_end = true) {
        std::string text = base_conf() + extra;
        if (!with_newline_end && !text.empty() && text.back() == '\n') text.pop_back();
        dmstest::write_file(conf, text);
        restart();
    }
    // Starts from the file as it stands, including a uuid line added before. The old texts of s
    // must be freed already, which stop() does. A failed ASSERT ends only this function: the
    // caller goes on with dev still null.
    void restart() {
        s = DmsOpenSettings{};
        ASSERT_EQ(parseDmsConfOptions(conf.c_str(), &s), 0);
        dev = Dms_Start(&s, "127.0.0.1");
        ASSERT_NE(dev, nullptr);
    }
    void stop() {
        Dms_Stop(dev, &s);
        dev = nullptr;
    }
    // The description fetched from the LOCATION of an M-SEARCH answer.
    std::string description(const std::string& st = "urn:schemas-upnp-org:device:MediaServer:1") {
        // Discovery runs over UDP, where a request or an answer can get lost, so up to five rounds
        // are made. Without a usable answer the result is an empty string, which callers have to
        // check.
        for (int attempt = 0; attempt < 5; attempt++) {
            auto answers = msearch(st, 1000);
            if (answers.empty()) continue;
            std::string host, path;
            int port = 0;
            if (!split_url(header_value(answers[0], "LOCATION"), host, port, path)) continue;
            std::string r = http_get(host, port, path);
            if (status_of(r) == 200) return body_of(r);
        }
        return "";
    }
};

TEST_F(Server, AdvertisedWithWellFormedDescription) {
    // The name holds &, < and >, so the XML parses and gives the same text back only if the server
    // escapes it.
    start("netInterface=lo\nfriendlyName=Tom & Jerry <Media>\n");
    EXPECT_STREQ(s.netInterface, "lo");
    EXPECT_STREQ(gDmsContext.ipAddr, "127.0.0.1");
    EXPECT_STREQ(gDmsContext.baseUrl, ("http://127.0.0.1:" + std::to_string(kContentPort)).c_str());
    EXPECT_EQ(gDmsContext.metaDbPath, dir.file("metadb.sl3db"));
    EXPECT_NE(getDmsOpenSettings(), nullptr);
    std::string xml = description();
    ASSERT_FALSE(xml.empty());
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "d.xml", nullptr, 0);
    ASSERT_NE(doc, nullptr) << xml;
    EXPECT_EQ(xml_text(doc, "friendlyName"), "Tom & Jerry <Media>");
    EXPECT_EQ(xml_text(doc, "deviceType"), "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_EQ(xml_text(doc, "X_DLNADOC"), "DMS-1.50");
    EXPECT_EQ(xml_text(doc, "manufacturer"), "Velmora Corporation.");
    EXPECT_EQ(xml_text(doc, "modelName"), "Windows Media Player Compatible");
    EXPECT_EQ(xml_text(doc, "modelNumber"), "68778345001");
    EXPECT_EQ(xml_text(doc, "serialNumber"), "12345678");
    EXPECT_EQ(xml_text(doc, "UDN"), gUUID);
    EXPECT_EQ(std::string(gUUID).rfind("uuid:", 0), 0u);
    // "uuid:" has 5 characters and the UUID text 36, together 41.
    EXPECT_EQ(strlen(gUUID), 41u);
    xmlFreeDoc(doc);
    const std::string port = std::to_string(kContentPort);
    for (const char* icon : {"icon1.jpg", "icon2.jpg", "icon3.png", "icon4.png"})
        EXPECT_NE(xml.find("http://127.0.0.1:" + port + "/" + icon), std::string::npos) << icon;
    EXPECT_NE(xml.find("urn:schemas-upnp-org:service:ContentDirectory:1"), std::string::npos);
    EXPECT_NE(xml.find("urn:schemas-upnp-org:service:ConnectionManager:1"), std::string::npos);
    EXPECT_EQ(xml.find("AVTransport"), std::string::npos);
    EXPECT_EQ(xml.find("X_MS_MediaReceiverRegistrar"), std::string::npos);

    // Listening has to begin before stop(), since the byebye messages go out while the server
    // shuts down.
    SsdpListener listener;
    stop();
    EXPECT_TRUE(listener.wait_for({"ssdp:byebye", gUUID}, 3000));
    EXPECT_EQ(s.friendlyName, nullptr);  // stop frees the record's texts
    EXPECT_EQ(s.htmlRootDir, nullptr);
    EXPECT_EQ(getDmsOpenSettings()->friendlyName, nullptr);
}

// With sat-ip the device type changes and modelNumber appears as configured. UPnP_UCTT drops
// X_DLNADOC and, since the reader clears SupportXbox, the Xbox service too. SupportXbox replaces
// the configured modelName and encodes the number: ab-7 becomes 6566457, as a and b count as A 65
// and B 66, the dash is 45 and 7 stays.
TEST_F(Server, DescriptionVariants) {
    struct Case {
        std::string conf;
        std::string type;
        std::vector<std::string> present, absent;
        std::string modelName, modelNumber;
    } cases[] = {
        {"sat-ip=y\nmodelName=Box\nmodelNumber=AB-7\n", "urn:ses-com:device:SatIPServer:1",
         {"ContentDirectory:1", "X_DLNADOC"}, {"ConnectionManager:1"}, "Box", "AB-7"},
        {"UPnP_UCTT=1\nSupportXbox=1\n", "urn:schemas-upnp-org:device:MediaServer:1",
         {"ContentDirectory:1"}, {"X_DLNADOC", "X_MS_MediaReceiverRegistrar"}, "Windows Media Player Compatible",
         "68778345001"},
        {"SupportXbox=1\nmodelName=Box\nmodelNumber=ab-7\n", "urn:schemas-upnp-org:device:MediaServer:1",
         {"X_MS_MediaReceiverRegistrar:1", "ConnectionManager:1"}, {}, "Windows Media Player Compatible",
         "6566457"},
    };
    for (const auto& c : cases) {
        start("netInterface=lo\n" + c.conf);
        std::string xml = description(c.type);
        xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "d.xml", nullptr, 0);
        ASSERT_NE(doc, nullptr) << c.conf << xml;
        EXPECT_EQ(xml_text(doc, "deviceType"), c.type) << c.conf;
        EXPECT_EQ(xml_text(doc, "modelName"), c.modelName) << c.conf;
        EXPECT_EQ(xml_text(doc, "modelNumber"), c.modelNumber) << c.conf;
        xmlFreeDoc(doc);
        for (const auto& p : c.present) EXPECT_NE(xml.find(p), std::string::npos) << c.conf << p;
        for (const auto& a : c.absent) EXPECT_EQ(xml.find(a), std::string::npos) << c.conf << a;
        stop();
    }
}

TEST_F(Server, UuidCreatedOnceAndReused) {
    start("netInterface=lo\n", false);  // the file does not end in a newline
    std::string udn = gUUID;
    std::string text = dmstest::read_file(conf);
    EXPECT_EQ(count_of(text, "uuid="), 1u);
    // Without the leading newline the new entry would run on from netInterface=lo and spoil both
    // keys.
    EXPECT_NE(text.find("\nuuid=" + udn + "\n"), std::string::npos) << text;
    stop();
    restart();  // reads the line back
    EXPECT_STREQ(s.uuid, udn.c_str());
    EXPECT_EQ(std::string(gUUID), udn);
    stop();
    EXPECT_EQ(count_of(dmstest::read_file(conf), "uuid="), 1u);

    // An unwritable target only costs persistence; another start makes another UDN.
    dmstest::write_file(conf, base_conf() + "netInterface=lo\n");
    // This path goes ahead of the file just read, so the new UDN cannot be stored and conf stays
    // untouched.
    dmsSetUuidConfPath(dir.file("no/such/dir/dms.conf").c_str());
    restart();
    EXPECT_NE(std::string(gUUID), udn);
    stop();
    // The path is global and would otherwise stay set for the tests that follow.
    dmsSetUuidConfPath(nullptr);
    EXPECT_EQ(count_of(dmstest::read_file(conf), "uuid="), 0u);
}

TEST_F(Server, WithoutInterfaceTheBroadcastTextStandsForTheAddress) {
    start("xcode=y\n");
    EXPECT_STREQ(gDmsContext.ipAddr, "255.255.255.255");
    EXPECT_STREQ(gDmsContext.baseUrl, ("http://255.255.255.255:" + std::to_string(kContentPort)).c_str());
    EXPECT_EQ(gDmsContext.contentPort, static_cast<uint32_t>(kContentPort));
    // xcode=y without an xcodeSetting line brings in a default, and the context and the caller's
    // record must hold the same text.
    EXPECT_EQ(std::string(gDmsContext.xcodeSetting[0]).rfind("TranscodeEnabled=Yes;OutVideoCodec=H264;", 0), 0u);
    EXPECT_STREQ(s.xcodeSetting[0], gDmsContext.xcodeSetting[0]);
    EXPECT_EQ(VlmIconList[0]->url, ":" + std::to_string(kContentPort) + "/icon1.jpg");
    EXPECT_FALSE(description().empty());
    stop();
    // Stop releases the icon URLs and the database path and nulls them; shuttingDown stays set
    // afterwards.
    EXPECT_EQ(VlmIconList[0]->url, nullptr);
    EXPECT_EQ(gDmsContext.metaDbPath, nullptr);
    EXPECT_EQ(gDmsContext.shuttingDown, 1);
}

TEST_F(Server, TwentyCyclesLeaveNoThreadOrFd) {
    start("netInterface=lo\n");  // the first run loads GLib's lasting threads
    stop();
    size_t threads = count_entries("/proc/self/task"), fds = count_entries("/proc/self/fd");
    for (int i = 0; i < 20; i++) {
        restart();
        stop();
    }
    // Threads end asynchronously after their join points; give them a moment.
    for (int i = 0; i < 20 && count_entries("/proc/self/task") > threads; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    EXPECT_EQ(count_of(dmstest::read_file(conf), "uuid="), 1u);
    restart();  // and it still serves
    EXPECT_FALSE(description().empty());
}

TEST_F(Server, StartWithoutAnyListenerFailsAndAdvertisesNothing) {
    // A trial start tells whether listeners exist at all; without them an occupied port would
    // prove nothing.
    start("netInterface=lo\n");
    bool have_listeners = gDmsContext.listeners != nullptr;
    stop();
    if (!have_listeners) GTEST_SKIP() << "the HTTP listener layer is not linked yet";
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kContentPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    // The steps of restart() are written out here because that helper asserts a successful start.
    s = DmsOpenSettings{};
    ASSERT_EQ(parseDmsConfOptions(conf.c_str(), &s), 0);
    EXPECT_EQ(Dms_Start(&s, "127.0.0.1"), nullptr);
    EXPECT_TRUE(msearch("urn:schemas-upnp-org:device:MediaServer:1", 1200).empty());
    // The failed start must have undone its own work, as there is no handle to stop it with.
    EXPECT_EQ(gDmsContext.metaDbPath, nullptr);
    // Frees the texts of s before restart() zeroes the record and loses the pointers.
    Dms_Stop(nullptr, &s);
    close(taken);
    restart();  // the port is free again: the next start serves
    EXPECT_FALSE(description().empty());
}

TEST_F(Server, TwoInterfacesServedFirstNameKept) {
    // A second interface inside the test's own namespace.
    ASSERT_EQ(system("ip link add dmst0 type veth peer name dmst1 && ip addr add 10.77.0.1/24 dev dmst0 && "
                     "ip link set dmst1 up && ip link set dmst0 up multicast on"),
              0);
    // Both names are served, but the record keeps just the first. dmst9 does not exist and must
    // not keep the server from starting.
    start("netInterface=lo,dmst0\nwanInterface=dmst9\n");
    EXPECT_STREQ(s.netInterface, "lo");
    EXPECT_EQ(VUPnP_GetTotalInterfaces(), 2);
    std::vector<std::string> addrs;
    for (int i = 0; i < VUPnP_GetTotalInterfaces(); i++)
        if (const char* a = VUPnP_GetIPAddress(i)) addrs.emplace_back(a);
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), "10.77.0.1"), addrs.end());
    EXPECT_STREQ(gDmsContext.ipAddr, "127.0.0.1");  // the first name's address
    stop();
    // Deleting one end of a veth pair removes its peer too. It comes after stop(), as the server
    // uses the interface until then.
    EXPECT_EQ(system("ip link del dmst0"), 0);
}

// Covers a caller that has read its configuration but has no running server: the texts must still
// be freed, including the htmlRootDir default, which no line in the file set.
TEST_F(Server, StopWithoutHandleOnlyFreesTexts) {
    dmstest::write_file(conf, base_conf() + "friendlyName=x\n");
    ASSERT_EQ(parseDmsConfOptions(conf.c_str(), &s), 0);
    Dms_Stop(nullptr, &s);
    EXPECT_EQ(s.friendlyName, nullptr);
    EXPECT_EQ(s.htmlRootDir, nullptr);
}

}  // namespace

// The UPnP stack on a real network stack (a private namespace's loopback):
// discovery, description, SCPD, SOAP actions with arguments by index, GENA
// events, byebye at stop and repeated start/stop without leftovers.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dms_test.h"
#include "upnp_test_net.h"
#include "vsocket.h"
#include "vupnp.h"

using namespace upnptest;

// Sanitizer builds: GUPnP 1.6 itself leaks a parsed URI for each refused
// event callback and a name for each interface that goes away.
// The system libraries lack frame pointers: unwind slowly so the suppression
// sees the library frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:libgupnp-1.6.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

// Some raw requests and the alive test spell this port out as 2468 instead of using the constant,
// so a new value has to go there as well.
constexpr uint16_t kPort = 2468;
const char* kUdn = "uuid:4d696e69-444c-164e-9d41-b827eb000001";

// A small service of our own: Echo reads two in-arguments by index and
// writes two out-arguments; Fail answers 701; Slow takes a while.
std::atomic<int> gSeenIndex{-2};
std::atomic<uint32_t> gSeenPeer{0};
// What the last Echo call received. The tests read these values after the answer has come back,
// when the handler has finished writing them.
std::string gSeenText;
uint32_t gSeenNumber = 0;
// Raised while slow() sleeps and lowered before it returns. Tests wait for a nonzero value to be
// sure the handler has been entered, and for zero to know it is done.
std::atomic<int> gSlowRunning{0};

StateVariableInfo svText{"A_ARG_TYPE_Text", 0, VUPNP_TYPE_STRING, "", nullptr};
StateVariableInfo svCount{"A_ARG_TYPE_Count", 0, VUPNP_TYPE_UI4, "", nullptr};
const char* const kModes[] = {"One", "Two", nullptr};
// The allowed values end with a null pointer, and each is listed as an allowedValue element in the
// SCPD.
StateVariableInfo svMode{"A_ARG_TYPE_Mode", VUPNP_SV_LIST, VUPNP_TYPE_STRING, "", kModes};
// The default "0" is what a new subscriber gets in its first event, before any test has set the
// variable.
StateVariableInfo svUpdate{"SystemUpdateID", VUPNP_SV_EVENTED, VUPNP_TYPE_UI4, "0", nullptr};

ArgumentInfo argText{"Text", VUPNP_ARG_IN, &svText};
ArgumentInfo argNumber{"Number", VUPNP_ARG_IN, &svCount};
ArgumentInfo argResult{"Result", VUPNP_ARG_OUT, &svText};
ArgumentInfo argTotal{"Total", VUPNP_ARG_OUT, &svCount};
ArgumentInfo argMode{"Mode", VUPNP_ARG_IN, &svMode};

// Indexes run through in and out arguments together, in the order of echoArgs: 0 is Text, 1
// Number, 2 Result and 3 Total. A missing text or a number that does not fit makes the getter
// fail, and the 402 returned here reaches the caller as the UPnP error code.
int echo(VUPnPService* service, VUPnPAction* action) {
    const char* text = nullptr;
    uint32_t number = 0;
    if (VUPnPAction_GetStringArgument(action, 0, &text) != 0) return 402;
    if (VUPnPAction_GetUInt32Argument(action, 1, &number) != 0) return 402;
    gSeenText = text;
    gSeenNumber = number;
    gSeenIndex = VUPnPService_GetNetworkInterface(service);
    gSeenPeer = VUPnPService_GetPeerIp4(service);
    // Out texts are handed over escaped for the SOAP body; "raw" asks for an
    // unescaped one, which the answer must still carry as well-formed XML.
    VUPnPAction_SetStringArgument(action, 2, gSeenText == "raw" ? "a & b <c> &bogus;"
                                                                : "x&amp;y&lt;z &quot;q&quot;");
    // The answer depends on the input, so a test can tell which request it belongs to: Number 41
    // comes back as Total 42.
    VUPnPAction_SetUInt32Argument(action, 3, number + 1);
    return 0;
}

int fail(VUPnPService*, VUPnPAction*) { return 701; }

// The 1500 ms are tied to the limits in the tests: the one with a parallel search needs Echo and a
// 1200 ms search to finish while this handler still sleeps. A shorter sleep would break that test.
int slow(VUPnPService*, VUPnPAction*) {
    ++gSlowRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    --gSlowRunning;
    return 0;
}

// The position in this list is the index the handler uses, so reordering the entries means
// changing echo() too. Like the other lists here it ends with a null pointer.
ArgumentInfo* echoArgs[] = {&argText, &argNumber, &argResult, &argTotal, nullptr};
ArgumentInfo* modeArgs[] = {&argMode, nullptr};
ActionInfo actEcho{"Echo", echo, echoArgs};
ActionInfo actFail{"Fail", fail, modeArgs};
ActionInfo actSlow{"Slow", slow, nullptr};
ActionInfo* actions[] = {&actEcho, &actFail, &actSlow, nullptr};
StateVariableInfo* variables[] = {&svText, &svCount, &svMode, &svUpdate, nullptr};
// The three paths are, in order, the SCPD, the control and the event URL. The first one is also
// the key by which VUPnPService_GetFromUrl finds the service.
ServiceInfo service{"urn:schemas-upnp-org:service:ContentDirectory:1",
                    "urn:upnp-org:serviceId:ContentDirectory", "/tst", "/tst_control",
                    "/tst_event", actions, variables};

// A service whose state is reported through LastChange.
StateVariableInfo svLast{"LastChange", VUPNP_SV_EVENTED | VUPNP_SV_LASTCHANGE, VUPNP_TYPE_STRING, "",
                         nullptr};
// A moderated variable is reported inside the LastChange document of its service, with this
// default as its first value.
StateVariableInfo svState{"TransportState", VUPNP_SV_MODERATED, VUPNP_TYPE_STRING,
                          "NO_MEDIA_PRESENT", nullptr};
StateVariableInfo* avtVariables[] = {&svLast, &svState, nullptr};
ActionInfo* avtActions[] = {&actSlow, nullptr};
ServiceInfo avtService{"urn:schemas-upnp-org:service:AVTransport:1",
                       "urn:upnp-org:serviceId:AVTransport", "/avx_scpd", "/avx_control",
                       "/avx_event", avtActions, avtVariables};

IconInfo icon1{48, 48, 24, const_cast<char*>(":4321/icon1.jpg"), const_cast<char*>("image/jpeg")};
IconInfo icon2{120, 120, 24, const_cast<char*>(":4321/icon4.png"), const_cast<char*>("image/png")};
IconInfo* icons[] = {&icon1, &icon2, nullptr};

// Counts calls of the link-change callback. SetUp clears it, and a test that waits for another
// change clears it again first.
std::atomic<int> gLinkChanges{0};
void on_link_change(void*, void*, void*, void*) { ++gLinkChanges; }

// The count includes "." and ".." and, for /proc/self/fd, the descriptor that opendir itself
// holds. These extras are the same at each call, so results are good for comparing with each
// other, not as absolute numbers. A directory that cannot be opened counts as 0.
size_t count_entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Walks the tree depth first and returns the text of the first element with this local name, or an
// empty string. Prefixes are ignored, so X_DLNADOC finds dlna:X_DLNADOC, and of the two icons url
// gives the first. Entities come back decoded.
std::string xml_text(xmlDocPtr doc, const char* name) {
    std::function<std::string(xmlNodePtr)> find = [&](xmlNodePtr n) -> std::string {
        for (; n; n = n->next) {
            if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0) {
                // libxml2 hands over an allocated copy, which has to be released with xmlFree once
                // its text is in the string.
                xmlChar* c = xmlNodeGetContent(n);
                std::string s = reinterpret_cast<char*>(c);
                xmlFree(c);
                return s;
            }
            std::string s = find(n->children);
            // An empty result from the children counts as not found, so the search goes on with
            // the next sibling.
            if (!s.empty()) return s;
        }
        return "";
    };
    return find(xmlDocGetRootElement(doc));
}

// Posts one action to the ContentDirectory control URL and returns the whole answer, headers
// included. The arguments are pasted in as XML, so the caller escapes the text in them: "a&b" has
// to be passed as "a&amp;b".
std::string soap(const std::string& action, const std::string& args) {
    std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
        " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + args + "</u:" + action +
        "></s:Body></s:Envelope>";
    std::string req = "POST /tst_control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                      "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
                      "\"urn:schemas-upnp-org:service:ContentDirectory:1#" + action +
                      "\"\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    return http("127.0.0.1", kPort, req);
}

// Subscribes the callback URL to the ContentDirectory events for 300 seconds. The SID is stored if
// the caller passes a string for it; a refused subscription shows in the status of the returned
// answer.
std::string subscribe(const std::string& callback, std::string* sid = nullptr) {
    std::string r = http("127.0.0.1", kPort,
                         "SUBSCRIBE /tst_event HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                             "\r\nCALLBACK: <" + callback + ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300"
                             "\r\nConnection: close\r\n\r\n");
    if (sid) *sid = header_value(r, "SID");
    return r;
}

// SetUp initializes the stack without registering or starting anything, so a test can still change
// settings_ and call VUPnP_Initialize again before start(). Tests that stop the stack themselves
// clear started_, which keeps TearDown from stopping it a second time.
class UpnpStack : public ::testing::Test {
protected:
    void SetUp() override {
        DMS_REQUIRE_NETNS();
        gLinkChanges = 0;
        // Zeroing makes the fields not set below empty: no second interface name and no WAN
        // interface.
        std::memset(&settings_, 0, sizeof settings_);
        settings_.ipAddress = "127.0.0.1";
        settings_.interfaces[0] = const_cast<char*>("lo");
        settings_.numInterfaces = 1;
        settings_.port = kPort;
        settings_.ssdpRefresh = 1800;
        settings_.recordVersion = 1;
        std::memset(&desc_, 0, sizeof desc_);
        // The markup characters are deliberate: the description must carry them escaped, and a
        // parser must read the same name back.
        desc_.friendlyName = const_cast<char*>("Tom & Jerry <Media>");
        desc_.manufacturer = const_cast<char*>("Velmora Corporation.");
        desc_.modelName = const_cast<char*>("DMS");
        desc_.modelNumber = const_cast<char*>("68778345001");
        desc_.UDN = const_cast<char*>(kUdn);
        desc_.iconList = icons;
        desc_.presentationURL = const_cast<char*>("/webs/html_root/index.html");
        desc_.linkChangeCallback = on_link_change;
        ASSERT_EQ(0, VUPnP_Initialize(&settings_));
    }
    void register_device() {
        device_ = VUPnP_RegisterDevice(&desc_);
        ASSERT_NE(nullptr, device_);
        ASSERT_EQ(0, VUPnPDevice_AddCustomDescription(device_, "dlna:X_DLNADOC", "DMS-1.50",
                                                      "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\""));
        ASSERT_EQ(0, VUPnPDevice_SetDeviceType(device_, "urn:schemas-upnp-org:device:MediaServer:1"));
        ASSERT_EQ(0, VUPnPDevice_AddService(device_, &service));
        ASSERT_EQ(0, VUPnPDevice_AddService(device_, &avtService));
        EXPECT_EQ(-1, VUPnPDevice_AddService(device_, &service));  // one per SCPD path
        // Custom elements that would break the description are refused.
        EXPECT_EQ(-1, VUPnPDevice_AddCustomDescription(device_, "a<b", "x", nullptr));
        // The attribute value here lacks its closing quote, and the one in the next call holds a
        // bare "<", which XML does not allow inside an attribute value.
        EXPECT_EQ(-1, VUPnPDevice_AddCustomDescription(device_, "x:y", "t", "xmlns:x=\"u"));
        EXPECT_EQ(-1, VUPnPDevice_AddCustomDescription(device_, "x:y", "t", "a=\"<\""));
    }
    // The device and its services are registered before the stack starts, so the first
    // announcements already cover them. started_ is set after the ASSERT, so a failed start is not
    // followed by a stop.
    void start() {
        register_device();
        ASSERT_EQ(0, VUPnP_Start());
        started_ = true;
    }
    // Runs after a failed ASSERT too, hence the two checks. The stack is stopped before the device
    // is unregistered, so the device is not taken away while it is still being served.
    void TearDown() override {
        if (started_) VUPnP_Stop();
        if (device_) VUPnP_UnregisterDevice(device_);
    }
    UPnPInitSettings settings_;
    DeviceDescription desc_;
    VUPnPDevice* device_ = nullptr;
    bool started_ = false;
};

TEST_F(UpnpStack, FoundByDeviceTypeWithWellFormedDescriptionAndScpd) {
    start();
    EXPECT_EQ(1, VUPnP_GetTotalInterfaces());
    ASSERT_STREQ("127.0.0.1", VUPnP_GetIPAddress(0));
    auto answers = msearch("urn:schemas-upnp-org:device:MediaServer:1", 1500);
    ASSERT_FALSE(answers.empty());
    // The description address is taken from the search answer, as a control point would do it, so
    // the answer, the URL and the HTTP server are tested as one chain.
    std::string location = header_value(answers[0], "LOCATION");
    EXPECT_NE(std::string::npos, header_value(answers[0], "USN").find(kUdn));
    std::string host, path;
    int port = 0;
    ASSERT_TRUE(split_url(location, host, port, path)) << location;
    EXPECT_EQ("127.0.0.1", host);
    EXPECT_EQ(kPort, port);

    std::string r = http_get(host, port, path);
    ASSERT_EQ(200, status_of(r));
    std::string xml = body_of(r);
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "d.xml", nullptr, 0);
    ASSERT_NE(nullptr, doc) << xml;
    EXPECT_EQ("Tom & Jerry <Media>", xml_text(doc, "friendlyName"));
    EXPECT_EQ(kUdn, xml_text(doc, "UDN"));
    EXPECT_EQ("urn:schemas-upnp-org:device:MediaServer:1", xml_text(doc, "deviceType"));
    EXPECT_EQ("DMS-1.50", xml_text(doc, "X_DLNADOC"));
    EXPECT_EQ("http://127.0.0.1:4321/icon1.jpg", xml_text(doc, "url"));
    EXPECT_EQ("/tst", xml_text(doc, "SCPDURL"));
    xmlFreeDoc(doc);
    // The parsed value above proves the text is right after decoding; this looks at the raw bytes
    // to see the escaped form itself.
    EXPECT_NE(std::string::npos, xml.find("Tom &amp; Jerry &lt;Media&gt;"));
    EXPECT_NE(std::string::npos, xml.find("http://127.0.0.1:4321/icon4.png"));
    EXPECT_NE(std::string::npos, xml.find("xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\""));

    // The SCPD is built from the tables at the top: parsing shows that it is well formed, and the
    // pieces below show that names, directions, types, allowed values and the evented flag all
    // made it into the document.
    std::string scpd = body_of(http_get(host, port, "/tst"));
    doc = xmlReadMemory(scpd.data(), static_cast<int>(scpd.size()), "s.xml", nullptr, 0);
    ASSERT_NE(nullptr, doc) << scpd;
    xmlFreeDoc(doc);
    for (const char* piece : {"<name>Echo</name>", "<direction>out</direction>",
                              "<relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable>",
                              "<allowedValue>Two</allowedValue>", "sendEvents=\"yes\"",
                              "<dataType>ui4</dataType>"})
        EXPECT_NE(std::string::npos, scpd.find(piece)) << piece;

    // Service type searches are answered too.
    EXPECT_FALSE(msearch("urn:schemas-upnp-org:service:ContentDirectory:1", 1500).empty());
}

TEST_F(UpnpStack, ActionArgumentsByIndexAndTextsEscapedOnce) {
    start();
    std::string r = soap("Echo", "<Text>a&amp;b&lt;c</Text><Number>41</Number>");
    ASSERT_EQ(200, status_of(r)) << r;
    // The handler sees decoded text: "a&amp;b&lt;c" in the request has become "a&b<c".
    EXPECT_EQ("a&b<c", gSeenText);
    EXPECT_EQ(41u, gSeenNumber);
    EXPECT_EQ(0, gSeenIndex.load());
    EXPECT_EQ(0x7F000001u, gSeenPeer.load());
    std::string body = body_of(r);
    EXPECT_NE(std::string::npos, body.find("<Result>x&amp;y&lt;z &quot;q&quot;</Result>")) << body;
    EXPECT_NE(std::string::npos, body.find("<Total>42</Total>")) << body;
    // Escaping the handler's already escaped "x&amp;y" once more would give "x&amp;amp;y", which
    // this would catch.
    EXPECT_EQ(std::string::npos, body.find("&amp;amp;"));
    // Outside a handler there is no action being handled.
    EXPECT_EQ(-1, VUPnPService_GetNetworkInterface(VUPnPService_GetFromUrl("/tst")));
}

// Texts a handler left unescaped are escaped on the way out; a peer that
// leaves while its action runs costs nothing to the ones that stay.
TEST_F(UpnpStack, RawOutTextsEscapedAndAbandonedActionsHarmless) {
    start();
    std::string r = soap("Echo", "<Text>raw</Text><Number>1</Number>");
    ASSERT_EQ(200, status_of(r)) << r;
    std::string body = body_of(r);
    // "&bogus;" looks like an entity but is not a known one, so its ampersand is escaped like the
    // bare one before it. Left as it was, it would make the answer unparsable.
    EXPECT_NE(std::string::npos, body.find("<Result>a &amp; b &lt;c&gt; &amp;bogus;</Result>"))
        << body;
    xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "r.xml", nullptr, 0);
    ASSERT_NE(nullptr, doc) << body;
    EXPECT_EQ("a & b <c> &bogus;", xml_text(doc, "Result"));
    xmlFreeDoc(doc);

    std::string slowBody = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/"
                           "soap/envelope/\"><s:Body><u:Slow xmlns:u=\"urn:schemas-upnp-org:service:"
                           "ContentDirectory:1\"/></s:Body></s:Envelope>";
    std::string req = "POST /tst_control HTTP/1.1\r\nHost: 127.0.0.1\r\nSOAPACTION: \"urn:schemas-"
                      "upnp-org:service:ContentDirectory:1#Slow\"\r\nContent-Length: " +
                      std::to_string(slowBody.size()) + "\r\n\r\n" + slowBody;
    int fd = connect_to("127.0.0.1", kPort);
    ASSERT_GE(fd, 0);
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    while (gSlowRunning == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The handler is known to be running at this point, so the peer leaves in the middle of its
    // action and not before it. The next Echo is answered while Slow is likely still asleep.
    close(fd);
    EXPECT_EQ(200, status_of(soap("Echo", "<Text>t</Text><Number>1</Number>")));
    while (gSlowRunning != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // By now Slow has ended and its answer had no peer to go to; this call shows that the server
    // still works after that.
    r = soap("Echo", "<Text>t</Text><Number>2</Number>");
    EXPECT_EQ(200, status_of(r));
    EXPECT_NE(std::string::npos, r.find("<Total>3</Total>")) << r;
}

// Control requests and others share a connection: sent back to back in one
// write, each is answered in order; an HTTP/1.0 request ends its connection.
TEST_F(UpnpStack, MixedAndPipelinedRequestsOnOneConnection) {
    start();
    // Builds one Echo request without sending it, so that several can be joined into a single
    // write. Each answer is recognized by its Total, which is n + 1.
    auto post = [](int n, const char* version, const char* extra) {
        std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/"
                           "soap/envelope/\"><s:Body><u:Echo xmlns:u=\"urn:schemas-upnp-org:service:"
                           "ContentDirectory:1\"><Text>t</Text><Number>" + std::to_string(n) +
                           "</Number></u:Echo></s:Body></s:Envelope>";
        return std::string("POST /tst_control ") + version + "\r\nHost: 127.0.0.1\r\nSOAPACTION: "
               "\"urn:schemas-upnp-org:service:ContentDirectory:1#Echo\"\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string get = "GET /tst HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Each case is one connection: the bytes written to it, a piece of each expected answer in
    // order, and whether the server should then close. HTTP/1.1 stays open unless told to close,
    // HTTP/1.0 closes unless told to keep alive.
    struct Case {
        const char* name;
        std::string requests;
        std::vector<std::string> answers;  // a piece of each answer, in order
        bool closed;                       // the server ends the connection after them
    } cases[] = {
        {"two posts in one write", post(1, "HTTP/1.1", "") + post(2, "HTTP/1.1", ""),
         {"<Total>2</Total>", "<Total>3</Total>"}, false},
        {"post, get, post", post(4, "HTTP/1.1", "") + get + post(5, "HTTP/1.1", ""),
         {"<Total>5</Total>", "<name>Echo</name>", "<Total>6</Total>"}, false},
        {"HTTP/1.0", post(9, "HTTP/1.0", ""), {"<Total>10</Total>"}, true},
        {"HTTP/1.0 kept alive", post(13, "HTTP/1.0", "Connection: keep-alive\r\n"),
         {"<Total>14</Total>"}, false},
        {"Connection: close", post(11, "HTTP/1.1", "Connection: close\r\n"),
         {"<Total>12</Total>"}, true},
    };
    for (const Case& c : cases) {
        int fd = connect_to("127.0.0.1", kPort);
        ASSERT_GE(fd, 0);
        send(fd, c.requests.data(), c.requests.size(), MSG_NOSIGNAL);
        // Answers may come in one read: take them as one stream, in order.
        std::string all;
        // Reading goes on until the piece of the last answer has come or five seconds are over,
        // since one read may hold part of an answer or several of them.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (all.find(c.answers.back()) == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            all += read_response(fd, 1000);
        // Each search starts where the previous piece was found. In "post, get, post" the status
        // line and Total 5 come first, then a new status line before the SCPD's Echo, then another
        // before Total 6. Swapped or missing answers fail the check, and a missing piece moves the
        // position to the end so that the later ones fail too.
        size_t at = 0;
        for (const std::string& piece : c.answers) {
            size_t status = all.find("HTTP/1.1 200 OK\r\n", at);
            size_t found = all.find(piece, at);
            EXPECT_TRUE(status != std::string::npos && found != std::string::npos && status < found)
                << c.name << ": " << piece << "\n" << all;
            at = found == std::string::npos ? all.size() : found;
        }
        pollfd p{fd, POLLIN, 0};
        char byte;
        // recv returning 0 means the server has ended the connection. If nothing happens within
        // 500 ms the connection counts as kept open.
        bool ended = poll(&p, 1, 500) == 1 && recv(fd, &byte, 1, 0) == 0;
        EXPECT_EQ(c.closed, ended) << c.name;
        close(fd);
    }
}

// Covers the ways a call can fail: an error from the handler itself, numbers just outside the ui4
// range (-1, and 4294967296, which is one above the largest value), a missing argument and an
// action the service does not have. Each gives HTTP status 500 with the UPnP code in the body.
TEST_F(UpnpStack, ActionErrorsAndBadArguments) {
    start();
    struct Case {
        const char* action;
        const char* args;
        int status;
        const char* code;
    } cases[] = {
        {"Fail", "<Mode>One</Mode>", 500, "<errorCode>701</errorCode>"},
        {"Echo", "<Text>t</Text><Number>-1</Number>", 500, "<errorCode>402</errorCode>"},
        {"Echo", "<Text>t</Text><Number>4294967296</Number>", 500, "<errorCode>402</errorCode>"},
        {"Echo", "<Number>1</Number>", 500, "<errorCode>402</errorCode>"},
        {"Nope", "", 500, "<errorCode>401</errorCode>"},
    };
    // A body with a DTD (entity tricks) gives the handler no arguments at all.
    std::string dtd = "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY a \"aaaaaaaa\">]>"
                      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                      "<u:Echo xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                      "<Text>&a;</Text><Number>1</Number></u:Echo></s:Body></s:Envelope>";
    std::string r = http("127.0.0.1", kPort,
                         "POST /tst_control HTTP/1.1\r\nHost: 127.0.0.1:2468\r\nContent-Type: text/xml\r\n"
                         "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Echo\"\r\n"
                         "Content-Length: " + std::to_string(dtd.size()) + "\r\nConnection: close\r\n\r\n" + dtd);
    // Any refusal will do here; the test does not depend on which status is chosen.
    EXPECT_NE(200, status_of(r)) << r;
    for (const auto& c : cases) {
        std::string r = soap(c.action, c.args);
        EXPECT_EQ(c.status, status_of(r)) << c.action << c.args;
        EXPECT_NE(std::string::npos, r.find(c.code)) << c.action << c.args << r;
    }
}

TEST_F(UpnpStack, SlowActionStallsNeitherSsdpNorOtherActions) {
    start();
    // The call blocks until its answer comes, so it needs a thread of its own while this one sends
    // the other requests.
    std::thread slowCall([] { soap("Slow", ""); });
    while (gSlowRunning == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(200, status_of(soap("Echo", "<Text>t</Text><Number>1</Number>")));
    EXPECT_FALSE(msearch("upnp:rootdevice", 1200).empty());
    EXPECT_EQ(1, gSlowRunning.load());  // both answered while Slow still runs
    // The search alone takes up to 1200 ms, which leaves about 200 ms for Echo. Had Echo waited
    // for Slow to end, it would have used up most of the 1500 ms and both checks would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
    slowCall.join();
}

TEST_F(UpnpStack, StopWaitsForRunningHandler) {
    start();
    std::thread slowCall([] { soap("Slow", ""); });
    while (gSlowRunning == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Called while the handler is known to be asleep. When it returns the counter must be back to
    // zero, so no handler code is still running after the stop.
    VUPnP_Stop();
    started_ = false;
    EXPECT_EQ(0, gSlowRunning.load());
    // Joined after the stop, because the client may still be waiting for its answer or for the end
    // of its connection until then.
    slowCall.join();
}

TEST_F(UpnpStack, EventsOnlyWhenTheValueChanges) {
    start();
    // The sink has to be listening before the subscription, as the first event is sent to it right
    // after that.
    EventSink sink;
    std::string sid;
    std::string r = subscribe("http://127.0.0.1:" + std::to_string(sink.port()) + "/ev", &sid);
    ASSERT_EQ(200, status_of(r)) << r;
    ASSERT_FALSE(sid.empty());
    ASSERT_EQ(1u, sink.wait_count(0, 3000));  // initial event with the current value
    EXPECT_NE(std::string::npos, sink.body(0).find("<SystemUpdateID>0</SystemUpdateID>")) << sink.body(0);

    VUPnPStateVariable* var =
        VUPnPService_GetStateVariable(VUPnPService_GetFromUrl("/tst"), "SystemUpdateID");
    ASSERT_NE(nullptr, var);
    ASSERT_EQ(0, VUPnPStateVariable_SetUInt32(var, 5));
    ASSERT_EQ(2u, sink.wait_count(1, 3000));
    EXPECT_NE(std::string::npos, sink.body(1).find("<SystemUpdateID>5</SystemUpdateID>"));

    // From another thread, the same value: no event; then a new one.
    std::thread([&] { VUPnPStateVariable_SetUInt32(var, 5); }).join();
    // 800 ms have to pass without a third event. The two events counted are the initial one and
    // the change to 5.
    EXPECT_EQ(2u, sink.wait_count(2, 800));
    // A ui4 variable can be set from text too, and the event looks the same as for a number.
    std::thread([&] { VUPnPStateVariable_SetString(var, "6"); }).join();
    ASSERT_EQ(3u, sink.wait_count(2, 3000));
    EXPECT_NE(std::string::npos, sink.body(2).find("<SystemUpdateID>6</SystemUpdateID>"));
}

// A host behind an HTTP proxy (http_proxy set, no no_proxy): events to a
// control point on the LAN still go to it directly, never to the proxy.
TEST_F(UpnpStack, EventsBypassTheEnvironmentProxy) {
    // Two sinks: one plays the proxy and must stay empty, the other is the real subscriber. The
    // environment is changed before start(), so whatever the stack reads from it while starting
    // already includes the proxy.
    EventSink proxy, sink;
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) setenv(name, proxyUrl.c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) unsetenv(name);
    start();
    std::string sid;
    ASSERT_EQ(200, status_of(subscribe("http://127.0.0.1:" + std::to_string(sink.port()) + "/ev",
                                       &sid)));
    EXPECT_EQ(1u, sink.wait_count(0, 3000));
    VUPnPStateVariable* var =
        VUPnPService_GetStateVariable(VUPnPService_GetFromUrl("/tst"), "SystemUpdateID");
    ASSERT_NE(nullptr, var);
    ASSERT_EQ(0, VUPnPStateVariable_SetUInt32(var, 9));
    EXPECT_EQ(2u, sink.wait_count(1, 3000));
    EXPECT_NE(std::string::npos, sink.body(1).find("<SystemUpdateID>9</SystemUpdateID>"));
    EXPECT_EQ(0u, proxy.wait_count(0, 200)) << proxy.body(0);
    // The environment belongs to the whole process, so the variables are removed again for the
    // tests that follow.
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) unsetenv(name);
}

TEST_F(UpnpStack, LastChangeCarriesTheModeratedVariables) {
    start();
    VUPnPService* avt = VUPnPService_GetFromUrl("/avx_scpd");
    ASSERT_NE(nullptr, avt);
    // Set before subscribing, because the first event already names it: "AVT" becomes the last
    // part of the namespace urn:schemas-upnp-org:metadata-1-0/AVT/.
    ASSERT_EQ(0, VUPnPService_SetModerateNamespace(avt, "AVT"));
    EventSink sink;
    std::string r = http("127.0.0.1", kPort,
                         "SUBSCRIBE /avx_event HTTP/1.1\r\nHost: 127.0.0.1:2468\r\nCALLBACK: <http://127.0.0.1:" +
                             std::to_string(sink.port()) + "/>\r\nNT: upnp:event\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(200, status_of(r)) << r;
    ASSERT_EQ(1u, sink.wait_count(0, 3000));
    // LastChange is a string variable whose value is itself an XML document, so inside the event
    // its markup appears escaped, quotes included.
    EXPECT_NE(std::string::npos,
              sink.body(0).find("<LastChange>&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/AVT/&quot;&gt;"
                                "&lt;InstanceID val=&quot;0&quot;&gt;&lt;TransportState val=&quot;NO_MEDIA_PRESENT&quot;/&gt;"))
        << sink.body(0);
    VUPnPStateVariable_SetString(VUPnPService_GetStateVariable(avt, "TransportState"), "STOPPED");
    ASSERT_EQ(2u, sink.wait_count(1, 3000));
    EXPECT_NE(std::string::npos, sink.body(1).find("TransportState val=&quot;STOPPED&quot;")) << sink.body(1);
}

TEST_F(UpnpStack, FriendlyNameChangeAndDeviceWithdrawal) {
    start();
    ASSERT_EQ(0, VUPnP_SetFriendlyName(device_, "Living <Room> & Co"));
    std::string desc = body_of(http_get("127.0.0.1", kPort, "/description.xml"));
    EXPECT_NE(std::string::npos, desc.find("<friendlyName>Living &lt;Room&gt; &amp; Co</friendlyName>"));
    // Created before the device is withdrawn, because a multicast message sent earlier than that
    // would be missed.
    SsdpListener listener;
    ASSERT_EQ(0, VUPnP_StopDevice(device_));
    EXPECT_TRUE(listener.wait_for({"ssdp:byebye", kUdn}, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(msearch("upnp:rootdevice", 600).empty());
    // The device was withdrawn but not unregistered, so the same handle can be announced again and
    // is found by searches as before.
    ASSERT_EQ(0, VUPnP_StartDevice(device_));
    EXPECT_TRUE(listener.wait_for({"ssdp:alive", kUdn}, 3000));
    EXPECT_FALSE(msearch("upnp:rootdevice", 1000).empty());
}

// The stack serves loopback alone here, so both callback addresses lie outside its subnet, one in
// a private range and one in a documentation range.
TEST_F(UpnpStack, EventCallbackOutsideTheSubnetRefused) {
    start();
    EXPECT_NE(200, status_of(subscribe("http://10.99.0.1:4000/ev")));
    EXPECT_NE(200, status_of(subscribe("http://192.0.2.7/ev")));
}

TEST_F(UpnpStack, AliveAtStartByebyeAtStop) {
    // Listens before the start, since the announcements go out as soon as the stack runs.
    SsdpListener listener;
    start();
    EXPECT_TRUE(listener.wait_for({"ssdp:alive", kUdn, "http://127.0.0.1:2468/"}, 3000));
    VUPnP_Stop();
    started_ = false;
    EXPECT_TRUE(listener.wait_for({"ssdp:byebye", kUdn}, 3000));
    EXPECT_TRUE(msearch("upnp:rootdevice", 800).empty());
}

TEST_F(UpnpStack, TwentyStartStopCyclesLeaveNoThreadOrFd) {
    // Registers without start(), because this test starts and stops the stack itself. The device
    // is registered once and has to survive all the cycles, as the search at the end shows.
    register_device();
    ASSERT_EQ(0, VUPnP_Start());  // first run loads GLib's own lasting threads
    VUPnP_Stop();
    // The baseline is taken after one complete run, so that what libraries set up once and keep is
    // not mistaken for a leak.
    size_t threads = count_entries("/proc/self/task"), fds = count_entries("/proc/self/fd");
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(0, VUPnP_Initialize(&settings_));
        ASSERT_EQ(0, VUPnP_Start());
        ASSERT_EQ(1, VUPnP_GetTotalInterfaces());
        VUPnP_Stop();
    }
    // GLib's worker threads come and go by themselves: a leak only adds threads.
    EXPECT_GE(threads, count_entries("/proc/self/task"));
    // Descriptors must match exactly: one left behind in each cycle would add 20.
    EXPECT_EQ(fds, count_entries("/proc/self/fd"));
    ASSERT_EQ(0, VUPnP_Start());  // and it still serves
    started_ = true;
    EXPECT_FALSE(msearch("urn:schemas-upnp-org:device:MediaServer:1", 1500).empty());
    // Starting and stopping is not a link change, so the callback must not have run in any of the
    // cycles.
    EXPECT_EQ(0, gLinkChanges.load());
}

TEST_F(UpnpStack, WithoutNamesOnlyTheHostAddressIsServed) {
    // The pair goes with the test's namespace; a run of the whole program shares one.
    ASSERT_EQ(0, system("ip link del dmsveth2 2>/dev/null; "
                        "ip link add dmsveth2 type veth peer name dmsveth3 && "
                        "ip addr add 198.18.9.1/24 dev dmsveth2 && ip link set dmsveth3 up && "
                        "ip link set dmsveth2 up"));
    settings_.interfaces[0] = nullptr;
    settings_.numInterfaces = 0;
    ASSERT_EQ(0, VUPnP_Initialize(&settings_));
    start();
    ASSERT_EQ(1, VUPnP_GetTotalInterfaces());
    EXPECT_STREQ("127.0.0.1", VUPnP_GetIPAddress(0));
    EXPECT_NE(200, status_of(http_get("198.18.9.1", kPort, "/description.xml")));
}

TEST_F(UpnpStack, WanInterfaceIsNotServed) {
    // lo is now both a named interface and the WAN interface; the exclusion wins and no interface
    // remains. The start itself still succeeds.
    std::strcpy(settings_.wanInterface, "lo");
    ASSERT_EQ(0, VUPnP_Initialize(&settings_));
    start();
    EXPECT_EQ(0, VUPnP_GetTotalInterfaces());
    EXPECT_EQ(nullptr, VUPnP_GetIPAddress(0));
    EXPECT_TRUE(msearch("upnp:rootdevice", 800).empty());
}

// The content-listener loop: a listener registered before the start is served
// after it, the handler gets its registration and user data, and a withdrawn
// or stopped registration is no longer served.
struct Accepted {
    // Shared between the handler and the waiting test. The -1 values mean that the handler has not
    // run yet.
    std::atomic<int> calls{0};
    std::atomic<int> socket{-1};
    std::atomic<int> index{-1};
};

// Takes the waiting connection and closes it at once, leaving the listening socket open for the
// next one. The call counter is raised last, so a test that has seen it rise finds the socket and
// index already stored.
int accept_handler(VUPnPConnection* c, void* user) {
    auto* a = static_cast<Accepted*>(user);
    int fd = accept(c->socket, nullptr, nullptr);
    if (fd >= 0) close(fd);
    a->socket = c->socket;
    a->index = c->interfaceIndex;
    ++a->calls;
    return 1;
}

// Checks every 5 ms until at least n calls have been made or the time is up; 2000 ms gives 400
// rounds. The final comparison also catches a call made during the last sleep.
bool wait_calls(const Accepted& a, int n, int ms) {
    for (int i = 0; i < ms / 5 && a.calls < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return a.calls >= n;
}

TEST_F(UpnpStack, ContentListenersServedUntilWithdrawnOrStopped) {
    register_device();
    int fd = VSocket_CreateTcpListener("127.0.0.1", 4321);
    ASSERT_GE(fd, 0);
    Accepted acc;
    // acc is passed as user data and lives on this test's stack, so the registration has to be
    // gone before the test returns; it is removed at the end.
    VUPnPConnection* c = VUPnP_AddConnection(fd, 0, accept_handler, &acc, 0);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(fd, c->socket);
    ASSERT_EQ(0, VUPnP_Start());
    started_ = true;
    int s1 = connect_to("127.0.0.1", 4321);
    ASSERT_TRUE(wait_calls(acc, 1, 2000));
    close(s1);
    EXPECT_EQ(fd, acc.socket.load());
    EXPECT_EQ(0, acc.index.load());

    // Stopped: nothing is accepted; started again: served again.
    VUPnP_Stop();
    // The stop leaves the listening socket open, so the kernel completes the connection although
    // no handler accepts it. The restart then finds it waiting and the handler runs a second time.
    int s2 = connect_to("127.0.0.1", 4321);  // waits in the backlog
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1, acc.calls.load());
    ASSERT_EQ(0, VUPnP_Start());
    EXPECT_TRUE(wait_calls(acc, 2, 2000));
    close(s2);

    ASSERT_EQ(0, VUPnP_RemoveConnection(c, 1));
    EXPECT_EQ(-1, VUPnP_RemoveConnection(c, 1));  // already withdrawn
    // A refused connection shows that removing the registration closed the listening socket as
    // well.
    EXPECT_EQ(-1, connect_to("127.0.0.1", 4321));  // and its socket closed
    EXPECT_EQ(2, acc.calls.load());
}

// A second interface appearing while the stack runs: it is served with its own
// index, the link-change callback runs, and actions report that index.
TEST_F(UpnpStack, InterfaceArrivingLaterIsServedAndReported) {
    // This interface does not exist yet. Naming it is no error: the stack starts with lo alone and
    // takes the other one up when it appears.
    settings_.interfaces[1] = const_cast<char*>("dmsveth0");
    settings_.numInterfaces = 2;
    ASSERT_EQ(0, VUPnP_Initialize(&settings_));
    start();
    EXPECT_EQ(1, VUPnP_GetTotalInterfaces());
    ASSERT_EQ(0, system("ip link add dmsveth0 type veth peer name dmsveth1 && "
                        "ip addr add 198.18.7.1/24 dev dmsveth0 && ip link set dmsveth1 up && "
                        "ip link set dmsveth0 up"));
    // Waits up to three seconds (300 rounds of 10 ms) for the callback, as the kernel reports the
    // new interface asynchronously.
    for (int i = 0; i < 300 && gLinkChanges == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(gLinkChanges.load(), 1);
    ASSERT_EQ(2, VUPnP_GetTotalInterfaces());
    EXPECT_STREQ("127.0.0.1", VUPnP_GetIPAddress(0));
    EXPECT_STREQ("198.18.7.1", VUPnP_GetIPAddress(1));

    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                       "<s:Body><u:Echo xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                       "<Text>t</Text><Number>1</Number></u:Echo></s:Body></s:Envelope>";
    std::string r = http("198.18.7.1", kPort,
                         "POST /tst_control HTTP/1.1\r\nHost: 198.18.7.1:2468\r\nContent-Type: text/xml\r\n"
                         "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Echo\"\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ASSERT_EQ(200, status_of(r)) << r;
    EXPECT_EQ(1, gSeenIndex.load());
    EXPECT_EQ(0xC6120701u, gSeenPeer.load());
    std::string desc = body_of(http_get("198.18.7.1", kPort, "/description.xml"));
    EXPECT_NE(std::string::npos, desc.find("http://198.18.7.1:4321/icon1.jpg")) << desc;

    // Gone again: withdrawn from the table.
    gLinkChanges = 0;
    ASSERT_EQ(0, system("ip link del dmsveth0"));
    // The counter was cleared before the interface was deleted, so this waits for the removal and
    // not for the earlier arrival.
    for (int i = 0; i < 300 && gLinkChanges == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, VUPnP_GetTotalInterfaces());
}

// Local addresses of the namespace's UDP and TCP sockets (/proc/net), as
// "a.b.c.d:port".
std::vector<std::string> bound_addresses() {
    std::vector<std::string> out;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/tcp"}) {
        FILE* f = fopen(table, "r");
        if (!f) continue;
        char line[512];
        // The first line holds column titles. If even that cannot be read, the loop below ends at
        // once and the table adds nothing.
        if (!fgets(line, sizeof line, f)) line[0] = 0;  // header
        while (fgets(line, sizeof line, f)) {
            unsigned addr = 0, port = 0, state = 0;
            if (sscanf(line, " %*d: %8X:%4X %*8X:%*4X %2X", &addr, &port, &state) != 3) continue;
            // TCP: listeners only (connections of earlier tests linger in TIME_WAIT).
            if (std::string_view(table).ends_with("tcp") && state != 0x0A) continue;
            in_addr a{addr};
            out.push_back(std::string(inet_ntoa(a)) + ":" + std::to_string(port));
        }
        fclose(f);
    }
    return out;
}

TEST_F(UpnpStack, OnlyTheNamedInterfacesAreBound) {
    // The pair goes with the test's namespace; a run of the whole program shares one.
    ASSERT_EQ(0, system("ip link del dmsveth2 2>/dev/null; "
                        "ip link add dmsveth2 type veth peer name dmsveth3 && "
                        "ip addr add 198.18.9.1/24 dev dmsveth2 && ip link set dmsveth3 up && "
                        "ip link set dmsveth2 up && ip link set dmsveth2 multicast on"));
    // Replaces lo by the new interface and makes its address the host address, so a socket bound
    // to 127.x afterwards would belong to an interface that was not asked for.
    settings_.interfaces[0] = const_cast<char*>("dmsveth2");
    settings_.numInterfaces = 1;
    settings_.ipAddress = "198.18.9.1";
    ASSERT_EQ(0, VUPnP_Initialize(&settings_));
    start();
    ASSERT_EQ(1, VUPnP_GetTotalInterfaces());
    EXPECT_STREQ("198.18.9.1", VUPnP_GetIPAddress(0));
    EXPECT_EQ(200, status_of(http_get("198.18.9.1", kPort, "/description.xml")));
    for (const std::string& a : bound_addresses())
        EXPECT_NE(a.rfind("127.", 0), 0u) << a << " is bound though lo is not named";
    // Stopped before the pair is deleted, so the running stack does not have to handle its
    // interface going away.
    VUPnP_Stop();
    started_ = false;
    ASSERT_EQ(0, system("ip link del dmsveth2"));
}

}  // namespace

// A started server in the test's own network namespace over a media folder
// the test fills: Browse over real SOAP (results read by the independent
// DIDL-Lite parse), and HTTP fetches of the URLs it publishes.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "cds_didl_check.h"
#include "cds_soap_client.h"
#include "dirdbase.h"
#include "dms_test.h"
#include "upnp_test_net.h"
#include "vdlna_dms.h"

namespace mediatest {

// Result of Server::fetch. A status still at 0 with empty strings means the URL could not be split
// and no request was sent.
struct Fetched {
    int status = 0;
    std::string type;
    std::string body;
};

// Holds one server and the temporary folder it runs on. The constructor only stores the ports;
// start must have returned "" before browse, search or rescan are of use. The destructor body
// stops the server before any member goes, so the folder and settings still exist during shutdown.
class Server {
public:
    Server(int upnp_port, int content_port) : upnp_(upnp_port), content_(content_port) {}
    ~Server() { stop(); }

    // Starts on dms.conf lines (mediaDir and the ports are added); "" or why not.
    std::string start(const std::string& media, const std::string& conf_lines) {
        std::string why;
        // The namespace comes first because everything after it, the server's ports included, has
        // to live inside it; on failure its own reason is passed back.
        if (!dmstest::enter_private_netns(&why)) return why;
        std::string conf = dir.file("dms.conf");
        // The metadata database lands in the same temporary folder as dms.conf. The caller's lines
        // go last, after the fixed ones.
        dmstest::write_file(conf, "mediaDir=" + media + "\nmetaDbDir=" + dir.path() +
                                      "\nServicePort=" + std::to_string(upnp_) +
                                      "\nContentXferPort=" + std::to_string(content_) +
                                      "\nnetInterface=lo\n" + conf_lines);
        if (parseDmsConfOptions(conf.c_str(), &settings) != 0) return "configuration refused";
        dev_ = Dms_Start(&settings, "127.0.0.1");
        if (!dev_) return "server did not start";
        // Tests browse straight after start, so the first scan is waited for here.
        dmstest::wait_scan_ready(5000);
        return "";
    }
    // Rescans one folder of the running server and waits again, with a longer limit than at start,
    // so that a following browse can see the new content.
    void rescan(const std::string& dir_path) {
        VDlna_Dms_ReScan(&settings, dir_path.c_str(), 1);
        dmstest::wait_scan_ready(20000);
    }
    void stop() {
        // Clearing dev_ makes a second call do nothing, so a test may stop the server itself and
        // still let the destructor run.
        if (dev_) Dms_Stop(dev_, &settings);
        dev_ = nullptr;
    }

    // Browse with its DIDL-Lite parsed; every answer must parse.
    cdscheck::Didl browse(const std::string& id, const std::string& flag, int start = 0, int count = 0,
                          std::string* total = nullptr) {
        soaptest::Args args = {{"ObjectID", id},
                               {"BrowseFlag", flag},
                               {"Filter", "*"},
                               {"StartingIndex", std::to_string(start)},
                               {"RequestedCount", std::to_string(count)},
                               {"SortCriteria", ""}};
        auto r = soaptest::call(upnp_, "/cds_control", "urn:schemas-upnp-org:service:ContentDirectory:1",
                                "Browse", args);
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns a Didl.
        EXPECT_EQ(r.http, 200) << id;
        if (total) *total = r.out["TotalMatches"];
        auto didl = cdscheck::parse_didl(r.out["Result"]);
        // The message quotes at most 300 characters of the answer, enough to show where it went
        // wrong without flooding the log.
        EXPECT_TRUE(didl.ok) << didl.error << " in " << r.out["Result"].substr(0, 300);
        return didl;
    }
    cdscheck::Didl children(const std::string& id) { return browse(id, "BrowseDirectChildren"); }

    // Search with its DIDL-Lite parsed (all matches on one page).
    cdscheck::Didl search(const std::string& id, const std::string& criteria,
                          std::string* total = nullptr) {
        soaptest::Args args = {{"ContainerID", id},          {"SearchCriteria", criteria},
                               {"Filter", "*"},              {"StartingIndex", "0"},
                               {"RequestedCount", "0"},      {"SortCriteria", ""}};
        auto r = soaptest::call(upnp_, "/cds_control", "urn:schemas-upnp-org:service:ContentDirectory:1",
                                "Search", args);
        EXPECT_EQ(r.http, 200) << criteria;
        if (total) *total = r.out["TotalMatches"];
        auto didl = cdscheck::parse_didl(r.out["Result"]);
        EXPECT_TRUE(didl.ok) << didl.error;
        return didl;
    }

    // Static, as host, port and path all come from the URL itself, so it follows what the server
    // published and not the port given to the constructor.
    static Fetched fetch(const std::string& url) {
        Fetched f;
        std::string host, path;
        int port = 0;
        if (!upnptest::split_url(url, host, port, path)) return f;
        std::string raw = upnptest::http_get(host, port, path);
        f.status = upnptest::status_of(raw);
        f.type = upnptest::header_value(raw, "Content-Type");
        f.body = upnptest::body_of(raw);
        return f;
    }

    dmstest::TempDir dir;
    // One object serves parsing, start, rescan and stop, so it has to live as long as the device
    // does.
    DmsOpenSettings settings{};

private:
    int upnp_, content_;
    VUPnPDevice* dev_ = nullptr;
};

}  // namespace mediatest

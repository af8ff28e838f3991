// A small SOAP client for the service tests: posts one UPnP action to a
// control URL on 127.0.0.1 and reads the response's output arguments or the
// UPnP error code with expat.
#pragma once
#include <expat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "upnp_test_net.h"

namespace soaptest {

struct Reply {
    int http = 0;
    int error = 0;                            // UPnP errorCode, 0 when none
    std::map<std::string, std::string> out;   // output argument -> text (SOAP-decoded)
    std::string raw;
};

using Args = std::vector<std::pair<std::string, std::string>>;

// Works through the input once, so the ampersands it writes are not escaped again: a<b becomes
// a&lt;b.
inline std::string escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += c;
        }
    }
    return o;
}

namespace detail {
// State shared by the expat callbacks. In a usual reply the envelope is at depth 1, the body at 2,
// the response element at 3 and its output arguments at 4. response_depth stays -1 until that
// element is seen, so a fault fills no arguments.
struct Reader {
    Reply* r;
    int depth = 0;
    int response_depth = -1;
    std::string name, text;
};
// Drops the namespace prefix, so the server is free to choose its own: u:BrowseResponse and
// m:BrowseResponse read alike.
inline std::string local(const char* n) {
    const char* c = strchr(n, ':');
    return c ? c + 1 : n;
}
}  // namespace detail

inline void parse_reply(Reply* r) {
    std::string body = upnptest::body_of(r->raw);
    detail::Reader rd{r};
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &rd);
    XML_SetElementHandler(
        p,
        [](void* ud, const XML_Char* n, const XML_Char**) {
            auto* s = static_cast<detail::Reader*>(ud);
            s->depth++;
            std::string l = detail::local(n);
            if (s->response_depth < 0 && l.size() > 8 && l.compare(l.size() - 8, 8, "Response") == 0)
                s->response_depth = s->depth;
            s->text.clear();
        },
        [](void* ud, const XML_Char* n) {
            auto* s = static_cast<detail::Reader*>(ud);
            std::string l = detail::local(n);
            // The depth is lowered at the end of this handler, so here it still belongs to the
            // closing element. Only direct children of the response element become arguments.
            if (s->response_depth > 0 && s->depth == s->response_depth + 1) s->r->out[l] = s->text;
            if (l == "errorCode") s->r->error = std::atoi(s->text.c_str());
            s->text.clear();
            s->depth--;
        });
    // Expat may deliver one run of text in several pieces, for instance around entities, so the
    // pieces are appended until the element closes.
    XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* t, int len) {
        static_cast<detail::Reader*>(ud)->text.append(t, len);
    });
    XML_Parse(p, body.data(), (int)body.size(), 1);
    XML_ParserFree(p);
}

inline Reply call(int port, const std::string& control, const std::string& service_type,
                  const std::string& action, const Args& args) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + service_type + "\">";
    // Arguments go out in the order given and may be missing or malformed, which lets tests send
    // bad requests. Values are escaped; names are written as they are.
    for (auto& a : args) body += "<" + a.first + ">" + escape(a.second) + "</" + a.first + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>";
    // Content-Length counts the bytes of the finished body, so the body has to be built first.
    std::string req = "POST " + control + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" +
                      service_type + "#" + action + "\"\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    Reply r;
    r.raw = upnptest::http("127.0.0.1", port, req, 10000);
    r.http = upnptest::status_of(r.raw);
    parse_reply(&r);
    return r;
}

}  // namespace soaptest

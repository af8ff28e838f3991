// Independent reading of ContentDirectory results for the tests: removes the
// SOAP level of escaping and parses the DIDL-Lite document with expat in
// namespace mode, checking namespaces, required attributes and elements.
#pragma once
#include <expat.h>

#include <map>
#include <string>
#include <vector>

namespace cdscheck {

constexpr const char* kDidlNs = "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/";
constexpr const char* kDcNs = "http://purl.org/dc/elements/1.1/";
constexpr const char* kUpnpNs = "urn:schemas-upnp-org:metadata-1-0/upnp/";

struct Res {
    std::map<std::string, std::string> attrs;
    std::string url;
};

struct Object {
    bool container = false;
    std::map<std::string, std::string> attrs;     // id, parentID, ...
    std::map<std::string, std::string> elements;  // "dc:title" -> text (first one)
    std::vector<Res> res;
};

// ok requires both well-formed XML and no broken rule. When it is false, objects may still hold
// what was read before the problem.
struct Didl {
    bool ok = false;
    std::string error;
    std::vector<Object> objects;
};

// The text a SOAP client reads from the Result element holding `escaped`.
inline bool soap_decode(const std::string& escaped, std::string* out) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    out->clear();
    XML_SetUserData(p, out);
    // Expat may deliver one text in several pieces, especially around entities, so the handler
    // appends and never assigns.
    XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* s, int len) {
        static_cast<std::string*>(ud)->append(s, len);
    });
    // The wrapper supplies the single root element a document needs. Decoding turns &lt;item&gt;
    // into <item>, one level only.
    std::string doc = "<Result>" + escaped + "</Result>";
    bool ok = XML_Parse(p, doc.data(), (int)doc.size(), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

namespace detail {
// The stack holds the names of the open elements, so its size is the depth. cur points into the
// objects vector and is valid only while that object is open, since adding the next one may move
// the storage.
struct State {
    Didl* d;
    std::vector<std::string> stack;
    Object* cur = nullptr;
    std::string text;
    bool root_seen = false;
};

// Maps by namespace and not by the prefix used in the document. Names without a namespace or with
// an unknown one start with "?", which on_start looks for.
inline std::string prefixed(const std::string& expat_name) {
    // expat gives "namespace|local"
    size_t bar = expat_name.find('|');
    if (bar == std::string::npos) return "?:" + expat_name;
    std::string ns = expat_name.substr(0, bar), local = expat_name.substr(bar + 1);
    if (ns == kDidlNs) return local;
    if (ns == kDcNs) return "dc:" + local;
    if (ns == kUpnpNs) return "upnp:" + local;
    return "?" + ns + ":" + local;
}

// Keeps the first problem, as later ones are often its consequences.
inline void fail(State* s, const std::string& why) {
    if (s->d->error.empty()) s->d->error = why;
}

inline void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    State* s = static_cast<State*>(ud);
    std::string n = prefixed(name);
    std::map<std::string, std::string> attrs;
    for (int i = 0; atts[i]; i += 2) attrs[atts[i]] = atts[i + 1];
    // The element is not on the stack yet, so the size is the number of its ancestors: 0 for the
    // root, 1 for an object, 2 for a property.
    if (s->stack.empty()) {
        if (n != "DIDL-Lite") fail(s, "root is not DIDL-Lite: " + n);
        s->root_seen = true;
    } else if (s->stack.size() == 1) {
        if (n != "container" && n != "item") fail(s, "unexpected child of DIDL-Lite: " + n);
        s->d->objects.push_back(Object{});
        s->cur = &s->d->objects.back();
        s->cur->container = n == "container";
        s->cur->attrs = attrs;
        for (const char* req : {"id", "parentID", "restricted"})
            if (!attrs.count(req)) fail(s, std::string("missing attribute ") + req);
    } else if (s->stack.size() == 2 && s->cur) {
        if (n[0] == '?') fail(s, "element in an unknown namespace: " + n);
        if (n == "res") {
            s->cur->res.push_back(Res{attrs, ""});
            if (!attrs.count("protocolInfo")) fail(s, "res without protocolInfo");
        }
    }
    s->stack.push_back(n);
    s->text.clear();
}

inline void XMLCALL on_end(void* ud, const XML_Char*) {
    State* s = static_cast<State*>(ud);
    std::string n = s->stack.back();
    // Popping first gives the same depth numbers as in on_start.
    s->stack.pop_back();
    if (s->stack.size() == 2 && s->cur) {
        if (n == "res") s->cur->res.back().url = s->text;
        else if (!s->cur->elements.count(n)) s->cur->elements[n] = s->text;
    } else if (s->stack.size() == 1 && s->cur) {
        // Required children can only be judged when the object closes.
        if (!s->cur->elements.count("dc:title")) fail(s, "object without dc:title");
        if (!s->cur->elements.count("upnp:class")) fail(s, "object without upnp:class");
        s->cur = nullptr;
    }
    s->text.clear();
}
}  // namespace detail

// Parses a DIDL-Lite document (already SOAP-decoded).
inline Didl parse_didl(const std::string& xml) {
    Didl d;
    detail::State s{&d};
    // The separator must be the character that prefixed() searches for.
    XML_Parser p = XML_ParserCreateNS("UTF-8", '|');
    XML_SetUserData(p, &s);
    XML_SetElementHandler(p, detail::on_start, detail::on_end);
    XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* t, int len) {
        static_cast<detail::State*>(ud)->text.append(t, len);
    });
    bool ok = XML_Parse(p, xml.data(), (int)xml.size(), 1) == XML_STATUS_OK;
    // The error code has to be read before the parser is freed. A syntax error replaces any rule
    // violation noted earlier.
    if (!ok) d.error = std::string("expat: ") + XML_ErrorString(XML_GetErrorCode(p));
    XML_ParserFree(p);
    if (!s.root_seen && d.error.empty()) d.error = "empty document";
    d.ok = ok && d.error.empty();
    return d;
}

// Both steps on the escaped Result text as the server hands it to the stack.
inline Didl parse_result(const std::string& escaped) {
    std::string xml;
    if (!soap_decode(escaped, &xml)) {
        Didl d;
        d.error = "SOAP level is not well formed";
        return d;
    }
    return parse_didl(xml);
}

}  // namespace cdscheck

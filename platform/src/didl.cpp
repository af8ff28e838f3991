/* DIDL-Lite parsing on expat for the host's local browse: the SOAP level of
 * escaping is removed first, then the document is read in namespace mode
 * into DidlItem records, never past the array's capacity. */
#include "vdlna_didl.h"

#include <expat.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns the escaped text of a browse answer into records, using two expat passes that run one
// after the other. The first pass yields the plain document; the second drives on_start, on_text
// and on_end, which share one Reader and decide by element depth: 1 is the root, 2 an object, 3 a
// property of it. Text is gathered between start and end and stored when the property closes.
// Strings placed in the records are heap copies, which VDlna_Didl_ClearItems releases.
const char kDidlNs[] = "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/";
const char kDcNs[] = "http://purl.org/dc/elements/1.1/";
const char kUpnpNs[] = "urn:schemas-upnp-org:metadata-1-0/upnp/";

struct Unescape {
    XML_Parser parser;
    std::string out;
    int depth = 0;
};

// A document type declaration could define entities: refuse it.
void XMLCALL refuse_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<Unescape*>(ud)->parser, XML_FALSE);
}

// The text a SOAP client would read from an element holding the escaped text.
bool soap_unescape(const char* text, std::string* out) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (!p) return false;
    Unescape u{p, {}};
    XML_SetUserData(p, &u);
    XML_SetStartDoctypeDeclHandler(p, refuse_doctype);
    XML_SetElementHandler(
        p,
        [](void* ud, const XML_Char*, const XML_Char**) {
            auto* s = static_cast<Unescape*>(ud);
            // The wrapper element is depth 1, so escaped markup such as &lt;item&gt; arrives as
            // plain text, while a real tag inside raises depth to 2 and ends the pass.
            if (++s->depth > 1) XML_StopParser(s->parser, XML_FALSE);  // markup at this level
        },
        [](void* ud, const XML_Char*) { static_cast<Unescape*>(ud)->depth--; });
    // Expat may deliver one run of text in several calls, for instance around each entity, so the
    // pieces are appended.
    XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* s, int len) {
        static_cast<Unescape*>(ud)->out.append(s, (size_t)len);
    });
    // Expat needs a root element, so the text is fed between these two tags; only the last call is
    // marked final.
    static const char open[] = "<r>", close[] = "</r>";
    bool ok = XML_Parse(p, open, sizeof open - 1, 0) == XML_STATUS_OK &&
              XML_Parse(p, text, (int)strlen(text), 0) == XML_STATUS_OK &&
              XML_Parse(p, close, sizeof close - 1, 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    if (ok) out->swap(u.out);
    return ok;
}

// State of the second pass. next is the slot for the following object; cur is null outside an
// accepted object, which makes children of unknown depth 2 elements be ignored.
struct Reader {
    XML_Parser parser;
    DidlItemList* list;
    uint32_t next;
    int rc = VDLNA_DIDL_OK;
    int depth = 0;
    DidlItem* cur = nullptr;
    bool first_res_done = false;
    char** text_target = nullptr;  // element whose text is being collected
    std::string text;
};

// Keeps the first error code. Stopping also makes XML_Parse fail, so rc is what tells a deliberate
// stop from a syntax error.
void stop(Reader* r, int rc) {
    if (r->rc == VDLNA_DIDL_OK) r->rc = rc;
    XML_StopParser(r->parser, XML_FALSE);
}

// Copies the value, because expat's strings last only for the callback. A field that is already
// set counts as success, so slots must start with null pointers to be filled.
bool set_text(Reader* r, char** field, const char* value) {
    if (*field) return true;  // the first occurrence wins
    *field = strdup(value);
    if (!*field) stop(r, VDLNA_DIDL_NO_MEMORY);
    return *field != nullptr;
}

const char* attr(const XML_Char** atts, const char* name) {
    // Expat passes names and values alternately and ends the array with a null name.
    for (int i = 0; atts[i]; i += 2)
        if (strcmp(atts[i], name) == 0) return atts[i + 1];
    return nullptr;
}

// "namespace|local" split into a known namespace and the local name.
bool in_ns(const XML_Char* name, const char* ns, const char* local) {
    size_t n = strlen(ns);
    // Requiring the separator right after the prefix keeps a longer namespace that merely starts
    // with ns from matching.
    return strncmp(name, ns, n) == 0 && name[n] == '|' && strcmp(name + n + 1, local) == 0;
}

void begin_object(Reader* r, const XML_Char* name, const XML_Char** atts) {
    bool container = in_ns(name, kDidlNs, "container");
    if (!container && !in_ns(name, kDidlNs, "item")) return;
    // Objects filled before the array ran out stay in the list, for the caller to clear.
    if (r->next >= r->list->capacity) return stop(r, VDLNA_DIDL_TOO_MANY);
    DidlItem* it = &r->list->items[r->next++];
    r->cur = it;
    r->first_res_done = false;
    it->isContainer = container;
    const char* v;
    if ((v = attr(atts, "id"))) set_text(r, &it->id, v);
    if ((v = attr(atts, "parentID"))) set_text(r, &it->parentId, v);
    if ((v = attr(atts, "restricted"))) it->restricted = strcmp(v, "1") == 0 || strcmp(v, "true") == 0;
    if ((v = attr(atts, "childCount"))) it->childCount = (uint32_t)strtoul(v, nullptr, 10);
}

void begin_property(Reader* r, const XML_Char* name, const XML_Char** atts) {
    DidlItem* it = r->cur;
    static const struct {
        const char* ns;
        const char* local;
        size_t offset;
    } kFields[] = {
        {kDcNs, "title", offsetof(DidlItem, title)},
        {kUpnpNs, "class", offsetof(DidlItem, upnpClass)},
        {kUpnpNs, "albumArtURI", offsetof(DidlItem, albumArtUri)},
        {kUpnpNs, "artist", offsetof(DidlItem, artist)},
        {kUpnpNs, "album", offsetof(DidlItem, album)},
        {kDcNs, "date", offsetof(DidlItem, date)},
    };
    for (const auto& f : kFields)
        if (in_ns(name, f.ns, f.local)) {
            r->text_target = reinterpret_cast<char**>(reinterpret_cast<char*>(it) + f.offset);
            return;
        }
    // Only the first res of an object is used, so the URL, protocolInfo, duration, resolution and
    // size all describe the same resource.
    if (!in_ns(name, kDidlNs, "res") || r->first_res_done) return;
    r->first_res_done = true;
    const char* v;
    if ((v = attr(atts, "protocolInfo"))) set_text(r, &it->protocolInfo, v);
    if ((v = attr(atts, "duration"))) set_text(r, &it->duration, v);
    if ((v = attr(atts, "resolution"))) set_text(r, &it->resolution, v);
    if ((v = attr(atts, "size"))) it->size = strtoull(v, nullptr, 10);
    r->text_target = &it->resUrl;
}

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    Reader* r = static_cast<Reader*>(ud);
    r->depth++;
    r->text.clear();
    // Any nested start tag drops the collection in progress: a title holding a child element is
    // not stored at all.
    r->text_target = nullptr;
    if (r->depth == 1) {
        if (!in_ns(name, kDidlNs, "DIDL-Lite")) stop(r, VDLNA_DIDL_MALFORMED);
    } else if (r->depth == 2) {
        begin_object(r, name, atts);
    } else if (r->depth == 3 && r->cur) {
        begin_property(r, name, atts);
    }
}

void XMLCALL on_end(void* ud, const XML_Char*) {
    Reader* r = static_cast<Reader*>(ud);
    // Runs before depth is lowered, so 3 still means the closing property. An empty element stores
    // an empty string, which then blocks later occurrences.
    if (r->depth == 3 && r->text_target) set_text(r, r->text_target, r->text.c_str());
    if (r->depth == 2) r->cur = nullptr;
    r->text_target = nullptr;
    r->depth--;
}

void XMLCALL on_text(void* ud, const XML_Char* s, int len) {
    Reader* r = static_cast<Reader*>(ud);
    if (r->text_target) r->text.append(s, (size_t)len);
}

void free_item(DidlItem* it) {
    char** texts[] = {&it->id,     &it->parentId,    &it->title,  &it->upnpClass,
                      &it->resUrl, &it->protocolInfo, &it->albumArtUri, &it->artist,
                      &it->album,  &it->date,         &it->duration, &it->resolution};
    for (char** t : texts) free(*t);
    memset(it, 0, sizeof *it);
}

}  // namespace

extern "C" {

int VDlna_Didl_ParseResult(const char* text, DidlItemList* list, uint32_t start) {
    // start equal to capacity is accepted: an empty result then succeeds, and the first object
    // gives VDLNA_DIDL_TOO_MANY.
    if (!text || !list || (list->capacity && !list->items) || start > list->capacity)
        return VDLNA_DIDL_BAD_ARGUMENT;
    std::string xml;
    if (!soap_unescape(text, &xml)) return VDLNA_DIDL_MALFORMED;
    // The separator must stay the one in_ns compares with.
    XML_Parser p = XML_ParserCreateNS("UTF-8", '|');
    if (!p) return VDLNA_DIDL_NO_MEMORY;
    Reader r{p, list, start};
    XML_SetUserData(p, &r);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    XML_SetStartDoctypeDeclHandler(p, [](void* ud, const XML_Char*, const XML_Char*,
                                         const XML_Char*, int) {
        stop(static_cast<Reader*>(ud), VDLNA_DIDL_MALFORMED);
    });
    bool ok = XML_Parse(p, xml.data(), (int)xml.size(), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    // Checked before ok, since a stopped parse would otherwise be reported as malformed even when
    // memory or slots ran out.
    if (r.rc != VDLNA_DIDL_OK) return r.rc;
    return ok ? VDLNA_DIDL_OK : VDLNA_DIDL_MALFORMED;
}

void VDlna_Didl_ClearItems(DidlItemList* list) {
    if (!list) return;
    // Goes by capacity, not count, so records left by a failed parse are freed too. Every slot
    // must therefore hold null or heap pointers, and items itself must come from malloc or calloc.
    for (uint32_t i = 0; list->items && i < list->capacity; i++) free_item(&list->items[i]);
    free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

}  // extern "C"

/* The DIDL-Lite writer of Browse and Search: containers, file items and
 * channel items appended to a buffer already escaped for the SOAP body
 * (markup as entity references, texts escaped for both levels). */
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "CDS.h"
#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb_media.h"
#include "metadb_res.h"
#include "vdlna_dms.h"

namespace {

// A text that needs no escaping at either level.
bool plain_text(const char* s) {
    // Only printable ASCII without the five XML special characters counts as plain. UTF-8
    // multi-byte text therefore goes through the escapers, even if it holds nothing to escape.
    for (const unsigned char* p = (const unsigned char*)s; *p; p++)
        if (*p < 0x20 || *p > 0x7E || *p == '&' || *p == '<' || *p == '>' || *p == '"' ||
            *p == '\'')
            return false;
    return true;
}

// Appends a text escaped for the DIDL-Lite level and again for the SOAP level:
// valid in element content and in attribute values.
void append_escaped2(buffer* b, const char* s) {
    if (!s) return;
    // The short way for the common case: no allocation and the same output.
    if (plain_text(s)) {
        buffer_append(b, s);
        return;
    }
    // Escaped twice because the receiver unescapes twice, once for the SOAP body and once for the
    // DIDL-Lite text: an & becomes &amp; and then &amp;amp;.
    char* once = xml_escape(s);
    char* twice = once ? xml_escape(once) : nullptr;
    // A failed escape writes nothing and marks the buffer as failed, rather than letting unescaped
    // text through. Freeing the null results afterwards is harmless.
    if (twice) buffer_append(b, twice);
    else b->error = 1;
    free(once);
    free(twice);
}

// Appends element content escaped for both levels (xml_encode).
void append_encoded(buffer* b, const char* s) {
    if (!s) return;
    if (plain_text(s)) {
        buffer_append(b, s);
        return;
    }
    // Covers both levels in a single call, unlike the two passes of append_escaped2.
    char* enc = xml_encode(s);
    if (enc) buffer_append(b, enc);
    else b->error = 1;
    free(enc);
}

bool present(const char* s) { return s && *s; }

// Leaves the tag open so that attributes can be appended; close_open_tag must follow before any
// content.
void open_tag(buffer* b, const char* name) {
    buffer_append(b, "&lt;");
    buffer_append(b, name);
}
void close_open_tag(buffer* b) { buffer_append(b, "&gt;"); }
void end_tag(buffer* b, const char* name) {
    buffer_append(b, "&lt;/");
    buffer_append(b, name);
    buffer_append(b, "&gt;");
}

// An element with its value appended by the given escaper.
void add_text_element(buffer* b, const char* name, const char* value,
                      void (*append)(buffer*, const char*)) {
    // A null or empty value leaves the whole element out instead of writing an empty one.
    if (!present(value)) return;
    open_tag(b, name);
    close_open_tag(b);
    append(b, value);
    end_tag(b, name);
}

// Descriptive texts: escaped for both levels as element content.
void add_encoded_element(buffer* b, const char* name, const char* value) {
    add_text_element(b, name, value, append_encoded);
}

// URLs: escaped for both levels, so an "&" never breaks either document.
void add_url_element(buffer* b, const char* name, const char* value) {
    add_text_element(b, name, value, append_escaped2);
}
// Counterpart of didl_add_attribute for values that still need escaping; that one writes its value
// as given.
void add_url_attribute(buffer* b, const char* name, const char* value) {
    if (!present(value)) return;
    buffer_append(b, " ");
    buffer_append(b, name);
    buffer_append(b, "=&quot;");
    append_escaped2(b, value);
    buffer_append(b, "&quot;");
}

// protocolInfo is always written, even when empty.
void add_protocol_attribute(buffer* b, const char* value) {
    buffer_append(b, " protocolInfo=&quot;");
    append_escaped2(b, value ? value : "");
    buffer_append(b, "&quot;");
}

// The buffer is ample: two 10-digit numbers, the "x" and the terminator need 22 bytes.
void add_resolution(buffer* b, uint32_t w, uint32_t h) {
    char text[32];
    snprintf(text, sizeof text, "%ux%u", w, h);
    didl_add_attribute(b, "resolution", text);
}

bool res_rule(const char* filter) {
    // A substring test, so a filter of "res@size" alone also brings in the res elements, which a
    // whole-token comparison with "res" would not. A null filter brings none.
    return filter && (strcmp(filter, "*") == 0 || strstr(filter, "res"));
}

// Settings attached to the directory context take precedence over the global ones. Callers still
// test the result for null and treat that as the option being off.
const DmsOpenSettings* settings() {
    virdir_context* ctx = get_pdirdbase();
    if (ctx && ctx->settings) return ctx->settings;
    return getDmsOpenSettings();
}

bool ctt_test() {
    const DmsOpenSettings* s = settings();
    return s && s->CTT_TEST;
}

bool multires_xcode() {
    const DmsOpenSettings* s = settings();
    return s && s->xcode && s->multiResXcode;
}

void add_duration(buffer* b, const cds_object* item, const cds_object* main,
                  const char* filter) {
    // The main item decides whether a duration is written, but the text is that of item, which for
    // a linked res is the other object. An empty text leaves the attribute out.
    if (main->file_info.itemDuration != 0 && filter_match(filter, "@duration"))
        add_url_attribute(b, "duration", item->file_info.itemDurationString);
}

// A further res taken from another object (a photo's icon, a video's
// pre-transcoded copy): its own protocolInfo, size, resolution and URL.
void add_linked_res(buffer* b, const cds_object* main, const char* url, const char* mime_class,
                    const char* filter) {
    // A found object has to be given back with dirdb_release_lookup. The early return below holds
    // nothing to release.
    cds_object* other = GetObjectByUrlAndClass(get_pdirdbase(), url, mime_class);
    if (!other) {
        DMS_MSG("didl_add_item(): Oops! can't find the icon object!?\n");
        return;
    }
    open_tag(b, "res");
    add_protocol_attribute(b, other->file_info.protocol);
    if (filter_match(filter, "@size")) didl_add_u64_attribute(b, "size", other->file_info.itemSize);
    add_duration(b, other, main, filter);
    if (filter_match(filter, "@resolution") && other->file_info.videoWidth &&
        other->file_info.videoHeight)
        add_resolution(b, other->file_info.videoWidth, other->file_info.videoHeight);
    close_open_tag(b);
    append_escaped2(b, other->file_info.url);
    end_tag(b, "res");
    // Comes last because the protocol, duration and URL written above are read straight from the
    // object.
    dirdb_release_lookup(other);
}

// Carries the writer's state through the void pointer argument of the callback, whose lambda
// captures nothing.
struct RenditionOut {
    buffer* b;
    const cds_object* item;
    const char* filter;
};

// Every transcoded copy linked to a video, each as a further res; the
// item's own res1 text when the media rows name none.
void add_renditions(buffer* b, const cds_object* item, const char* filter) {
    virdir_context* ctx = get_pdirdbase();
    RenditionOut out{b, item, filter};
    int n = ctx ? metaDB_forEachMultiResUri(ctx->metaDB_sql_handle, item->file_info.fullpath,
                                            [](const char* url, void* arg) {
                                                auto* o = static_cast<RenditionOut*>(arg);
                                                add_linked_res(o->b, o->item, url,
                                                               "object.item.videoItem", o->filter);
                                            },
                                            &out)
                : 0;
    // The fallback runs only when no linked copy was reported, which includes the case of no
    // directory context, where n is 0.
    if (n > 0) return;
    if (present(GetRes1(item)))
        add_linked_res(b, item, GetRes1(item), "object.item.videoItem", filter);
    else
        DMS_MSG("didl_add_item(): Pre-xcoded resolution is not ready for this video(%s) yet, you "
                "may see it after  restarting\n", item->title);
}

// The transcoded resources of an item (file or channel), in res_media_id
// order, those registered for the item's own file only.
void add_xcoded_res(buffer* b, const cds_object* item, const char* filter, bool channel) {
    virdir_context* ctx = get_pdirdbase();
    // The rows are looked up by item id, so an item with id 0 has none to ask for.
    if (!ctx || !item->id) return;
    const char* path = channel ? item->channel_info.fullpath : item->file_info.fullpath;
    for (const metadb::MediaRes& r : metadb::media_res_rows(ctx->metaDB_sql_handle, (int)item->id, path)) {
        // The first row without a URL ends the loop; rows after it are not written.
        if (!r.url || r.url->empty()) break;
        open_tag(b, "res");
        if (r.protocol && !r.protocol->empty()) add_protocol_attribute(b, r.protocol->c_str());
        else if (channel)
            printf("didl_add_broadcast_item(): can't get protocolInfo of the additional "
                   "resource for (%s)\n", item->title);
        else
            printf("didl_add_item(): can't get protocolInfo of the additional resource "
                   "for (%s)\n", item->title);
        if (r.resolution) add_url_attribute(b, "resolution", r.resolution->c_str());
        // Duration and size come from file_info, so they are written for files only, not for
        // channels.
        if (!channel) {
            add_duration(b, item, item, filter);
            if (filter_match(filter, "@size"))
                didl_add_u64_attribute(b, "size", item->file_info.itemSize);
        }
        close_open_tag(b);
        append_escaped2(b, r.url->c_str());
        end_tag(b, "res");
    }
}

void add_main_res(buffer* b, const cds_object* item, const char* filter) {
    const cds_file_info& f = item->file_info;
    open_tag(b, "res");
    add_protocol_attribute(b, f.protocol);
    // importUri is offered only while the item has no URL of its own.
    if (present(f.importUri) && !f.url[0]) add_url_attribute(b, "importUri", f.importUri);
    if (filter_match(filter, "@size")) didl_add_u64_attribute(b, "size", f.itemSize);
    add_duration(b, item, item, filter);
    // Both dimensions must be known; a resolution with a zero in it is not written.
    if (filter_match(filter, "@resolution") && f.videoWidth && f.videoHeight)
        add_resolution(b, f.videoWidth, f.videoHeight);
    close_open_tag(b);
    append_escaped2(b, f.url);
    end_tag(b, "res");
}

// The parent link, else the container a pager read the row under, else a lookup.
int32_t item_parent(const cds_object* item) {
    if (item->parent) return (int32_t)item->parent->id;
    // Zero and negative values count as not set and lead to the lookup.
    if (item->parent_id > 0) return item->parent_id;
    return GetParentID(item);
}

void item_start(buffer* b, const cds_object* item, const char* restricted) {
    open_tag(b, "item");
    // The casts carry the sign through to 64 bits: an id of 4294967295 becomes -1 and is printed
    // as "-1" by didl_add_u64_attribute.
    didl_add_u64_attribute(b, "id", (uint64_t)(int64_t)(int32_t)item->id);
    didl_add_u64_attribute(b, "parentID", (uint64_t)(int64_t)item_parent(item));
    didl_add_attribute(b, "restricted", restricted);
    close_open_tag(b);
    // Written out by hand rather than through add_encoded_element, so the title element appears
    // even when the title is empty.
    open_tag(b, "dc:title");
    close_open_tag(b);
    append_encoded(b, item->title);
    end_tag(b, "dc:title");
    didl_add_element(b, "upnp:class", item->mime_class);
}

}  // namespace

extern "C" {

// Looks for the property among the comma-separated tokens. An element name must equal a whole
// token; a name starting with "@" is compared with the part of the token from its "@" on, whatever
// element stands before it. In "dc:title,res@size", "@size" matches because the second token has 8
// characters with "@" at offset 3, leaving 5; "res" does not match.
int filter_match(const char* filter, const char* property) {
    // An empty filter matches nothing, so optional properties are left out; "*" matches
    // everything, but only as the whole filter.
    if (!filter || !property || !*filter) return 0;
    if (strcmp(filter, "*") == 0) return 1;
    const bool attribute = property[0] == '@';
    const size_t plen = strlen(property);
    const char* p = filter;
    for (;;) {
        const char* comma = strchr(p, ',');
        size_t len = comma ? (size_t)(comma - p) : strlen(p);
        const char* tok = p;
        size_t tlen = len;
        if (attribute) {
            const char* at = (const char*)memchr(tok, '@', len);
            // A token without "@" gives a null tok, which the test below checks before it compares
            // memory.
            tlen = at ? len - (size_t)(at - tok) : 0;
            tok = at;
        }
        if (tok && tlen == plen && memcmp(tok, property, plen) == 0) return 1;
        if (!comma) return 0;
        p = comma + 1;
    }
}

void didl_begin(buffer* b) {
    buffer_append(b, "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
                     "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
                     "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;");
}

void didl_end(buffer* b) { buffer_append(b, "&lt;/DIDL-Lite&gt;"); }

// Values given here are written as they are (already escaped or plain).
void didl_add_element(buffer* b, const char* name, const char* value) {
    if (!present(value)) return;
    open_tag(b, name);
    close_open_tag(b);
    buffer_append(b, value);
    end_tag(b, name);
}

void didl_add_int_element(buffer* b, const char* name, int32_t value) {
    // Zero stands for an unknown number and writes no element.
    if (value == 0) return;
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    didl_add_element(b, name, text);
}

void didl_add_attribute(buffer* b, const char* name, const char* value) {
    if (!present(value)) return;
    buffer_append(b, " ");
    buffer_append(b, name);
    buffer_append(b, "=&quot;");
    buffer_append(b, value);
    buffer_append(b, "&quot;");
}

void didl_add_u64_attribute(buffer* b, const char* name, uint64_t value) {
    // Ids arrive widened with their sign: print them signed when negative.
    char text[24];
    // Values with the top bit set are printed as negative numbers. The longest result has 20
    // characters, which leaves room for the terminator that to_chars does not write itself.
    std::to_chars_result r = (int64_t)value < 0
                                 ? std::to_chars(text, text + sizeof text, (int64_t)value)
                                 : std::to_chars(text, text + sizeof text, value);
    *r.ptr = '\0';
    didl_add_attribute(b, name, text);
}

void didl_add_container(buffer* b, int32_t id, int32_t parent_id, int32_t child_count,
                        const char* restricted, const char* searchable, const char* title,
                        const char* mime_class, const char* filter) {
    open_tag(b, "container");
    didl_add_u64_attribute(b, "id", (uint64_t)(int64_t)id);
    // The root container, id 0, has no parent, so -1 is written whatever parent_id holds.
    didl_add_u64_attribute(b, "parentID", (uint64_t)(int64_t)(id == 0 ? -1 : parent_id));
    // A negative count suppresses the attribute. Unlike id, parentID and restricted, which do not
    // depend on the filter, childCount must be asked for.
    if (child_count >= 0 && filter_match(filter, "@childCount"))
        didl_add_u64_attribute(b, "childCount", (uint64_t)child_count);
    didl_add_attribute(b, "restricted", restricted);
    if (present(searchable) && filter && (filter[0] == '*' || filter_match(filter, "@searchable")))
        didl_add_attribute(b, "searchable", searchable);
    close_open_tag(b);
    // Container titles are stored escaped for both levels.
    open_tag(b, "dc:title");
    close_open_tag(b);
    // Appended as it is, in contrast to item titles, which item_start encodes. Encoding here as
    // well would make the entities visible to the client.
    buffer_append(b, title ? title : "");
    end_tag(b, "dc:title");
    didl_add_element(b, "upnp:class", mime_class);
    // Here a null or empty filter also includes the element, which filter_match alone would not
    // allow.
    if (mime_class && strcasecmp(mime_class, "object.container.storageFolder") == 0 &&
        (!filter || !*filter || strcmp(filter, "*") == 0 || filter_match(filter, "upnp:storageUsed")))
        didl_add_element(b, "upnp:storageUsed", "-1");
    end_tag(b, "container");
}

void didl_add_item_movieInfo(buffer* b, cds_object* item, const char*, const char* filter) {
    DMS_MSG("didl_add_item_movieInfo(%s): To get meta info...\n", item->title);
    if (filter_match(filter, "upnp:albumArtURI"))
        add_url_element(b, "upnp:albumArtURI", GetAlbumArt(item));
    // The icon does not depend on the filter; only the CTT_TEST setting turns it off.
    if (!ctt_test()) add_url_element(b, "upnp:icon", GetIcon(item));
    // Each name serves both as the property looked up in the filter and as the element written, so
    // a further text needs only another row. The elements appear in table order, and a getter
    // without a value adds nothing.
    static const struct {
        const char* name;
        const char* (*get)(const cds_object*);
    } kTexts[] = {{"dc:language", GetLanguage},     {"dc:description", GetDescription},
                  {"dc:date", GetDate},             {"upnp:director", GetDirector},
                  {"upnp:producer", GetProducer},   {"upnp:artist", GetArtist},
                  {"upnp:actor", GetActor},         {"upnp:author", GetAuthor},
                  {"dc:publisher", GetPublisher},   {"dc:creator", GetCreator},
                  {"upnp:album", GetAlbumTitle},    {"upnp:genre", GetGenre},
                  {"upnp:originalTrackNumber", GetTrackNum}};
    for (const auto& t : kTexts)
        if (filter_match(filter, t.name)) add_encoded_element(b, t.name, t.get(item));
    DMS_MSG("didl_add_item_movieInfo(%s):end\n", item->title);
}

void didl_add_item(buffer* b, cds_object* item, const char* restricted, const char* filter) {
    DMS_MSG("didl_add_item(%s)\n", item->title);
    item_start(b, item, restricted);
    didl_add_item_movieInfo(b, item, restricted, filter);
    // Without a res in the filter, the item ends after its descriptive elements. Otherwise its own
    // res comes first and the alternatives follow.
    if (res_rule(filter)) {
        add_main_res(b, item, filter);
        // A photo gets its icon as a second res. The icon is looked up as an object by its URL, so
        // that its own size and resolution are given.
        if (strcmp(item->mime_class, "object.item.imageItem.photo") == 0) {
            if (present(GetIcon(item)))
                add_linked_res(b, item, GetIcon(item), "object.item.imageItem.photo", filter);
            else
                DMS_MSG("didl_add_item(): icon is not ready for this photo(%s) yet, you may see "
                        "it after  restarting\n", item->title);
        }
        if (strcmp(item->mime_class, "object.item.videoItem") == 0) {
            const DmsOpenSettings* s = settings();
            // The two sources are independent: linked copies need a transcoded directory, database
            // rows need both transcoding settings. A video can have resources from both.
            if (s && s->transcodedDir[0]) add_renditions(b, item, filter);
            if (multires_xcode()) add_xcoded_res(b, item, filter, false);
        }
    }
    end_tag(b, "item");
    DMS_MSG("didl_add_item(%s):end\n", item->title);
}

void didl_add_broadcast_item(buffer* b, cds_object* item, const char* restricted,
                             const char* filter) {
    DMS_MSG("didl_add_broadcast_item(%s)\n", item->title);
    const cds_channel_info& c = item->channel_info;
    item_start(b, item, restricted);
    didl_add_int_element(b, "upnp:channelNr", c.channel_no);
    add_encoded_element(b, "upnp:channelName", c.channel_name);
    didl_add_item_movieInfo(b, item, restricted, filter);
    if (res_rule(filter)) {
        open_tag(b, "res");
        add_protocol_attribute(b, c.mime_protocol);
        if (c.videoWidth && c.videoHeight) add_resolution(b, c.videoWidth, c.videoHeight);
        close_open_tag(b);
        append_escaped2(b, c.url);
        end_tag(b, "res");
    }
    if (multires_xcode()) add_xcoded_res(b, item, filter, true);
    end_tag(b, "item");
}

void didl_add_object(buffer* b, cds_object* object, const char* restricted, const char* filter) {
    // The container flag is tested first, so itemType is consulted for items only. The child count
    // here comes from GetChildCount, whereas Browse writes GetVisibleChildCount through
    // write_container.
    if (object->flags & CDS_OBJECT_CONTAINER)
        didl_add_container(b, (int32_t)object->id, GetParentID(object),
                           (int32_t)GetChildCount(object), restricted,
                           present(object->searchable) ? object->searchable : nullptr,
                           object->title, object->mime_class, filter);
    else if (object->dlna_info.itemType == DMS_ITEM_CHANNEL)
        didl_add_broadcast_item(b, object, restricted, filter);
    else
        didl_add_item(b, object, restricted, filter);
}

}  // extern "C"

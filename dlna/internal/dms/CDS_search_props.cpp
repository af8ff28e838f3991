/* The properties Search evaluates and the operators on them: one table row
 * per property (how to read it from an object, text or number), string
 * comparisons without regard to ASCII case, as ContentDirectory asks. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "CDS.h"
#include "CDS_criteria.h"
#include "dirdbase.h"
#include "dms_msg.h"

namespace {

enum class Kind { Text, Number, Class };

using Value = std::optional<std::string>;

bool is_file_item(const cds_object* o) {
    return !(o->flags & CDS_OBJECT_CONTAINER) && o->dlna_info.itemType == DMS_ITEM_FILE;
}

Value text_or_none(const char* text) {
    if (!text || !*text) return std::nullopt;
    return std::string(text);
}

// Container titles are kept XML-escaped; criteria values are plain text.
std::string unescape_title(const char* title) {
    static const struct { const char* entity; char c; } kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (const char* p = title; *p;) {
        bool matched = false;
        for (const auto& e : kEntities) {
            size_t n = strlen(e.entity);
            if (strncmp(p, e.entity, n) == 0) {
                out += e.c;
                p += n;
                matched = true;
                break;
            }
        }
        if (!matched) out += *p++;
    }
    return out;
}

Value get_title(const cds_object* o) {
    if (o->flags & CDS_OBJECT_CONTAINER) return unescape_title(o->title);
    return std::string(o->title);
}
Value get_class(const cds_object* o) { return text_or_none(o->mime_class); }
Value get_creator(const cds_object* o) { return text_or_none(GetCreator(o)); }
Value get_artist(const cds_object* o) { return text_or_none(GetArtist(o)); }
Value get_album(const cds_object* o) { return text_or_none(GetAlbumTitle(o)); }
Value get_genre(const cds_object* o) { return text_or_none(GetGenre(o)); }
Value get_date(const cds_object* o) { return text_or_none(GetDate(o)); }
Value get_track(const cds_object* o) {
    const char* t = GetTrackNum(o);
    if (!t || *t < '0' || *t > '9') return std::nullopt;
    return std::to_string(strtol(t, nullptr, 10));
}
Value get_id(const cds_object* o) { return std::to_string(o->id); }
Value get_parent(const cds_object* o) {
    return std::to_string(o->parent ? (int64_t)o->parent->id : (int64_t)o->parent_id);
}
Value get_ref(const cds_object*) { return std::nullopt; }  // no reference items
Value get_size(const cds_object* o) {
    if (!is_file_item(o)) return std::nullopt;
    return std::to_string(o->file_info.itemSize);
}
Value get_duration(const cds_object* o) {
    if (!is_file_item(o) || o->file_info.itemDuration <= 0) return std::nullopt;
    return std::string(o->file_info.itemDurationString);
}

struct Property {
    const char* name;
    Kind kind;
    Value (*get)(const cds_object*);
    bool duration;  // numbers written as H:MM:SS.fff
};

// CDS_SEARCH_CAPS (CDS.h) lists exactly these names.
const Property kProperties[] = {
    {"dc:title", Kind::Text, get_title, false},
    {"dc:creator", Kind::Text, get_creator, false},
    {"upnp:artist", Kind::Text, get_artist, false},
    {"upnp:album", Kind::Text, get_album, false},
    {"upnp:genre", Kind::Text, get_genre, false},
    {"upnp:class", Kind::Class, get_class, false},
    {"dc:date", Kind::Text, get_date, false},
    {"upnp:originalTrackNumber", Kind::Number, get_track, false},
    {"@id", Kind::Number, get_id, false},
    {"@parentID", Kind::Number, get_parent, false},
    {"@refID", Kind::Number, get_ref, false},
    {"res@size", Kind::Number, get_size, false},
    {"res@duration", Kind::Number, get_duration, true},
};

const Property* find_property(const char* name) {
    for (const Property& p : kProperties)
        if (strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

std::string fold(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return out;
}

// A number, or "H:MM:SS[.fff]" in seconds when duration is set.
std::optional<double> to_number(const std::string& text, bool duration) {
    const char* p = text.c_str();
    char* end = nullptr;
    double v = strtod(p, &end);
    if (end == p) return std::nullopt;
    if (duration) {
        while (*end == ':') {
            const char* next = end + 1;
            double part = strtod(next, &end);
            if (end == next) return std::nullopt;
            v = v * 60 + part;
        }
    }
    while (*end == ' ') end++;
    if (*end) return std::nullopt;
    return v;
}

// -1, 0, 1 as for strcmp, numerically where both sides are numbers.
int compare(const Property& prop, const std::string& have, const std::string& want) {
    if (prop.kind == Kind::Number) {
        auto a = to_number(have, prop.duration), b = to_number(want, prop.duration);
        if (a && b) return *a < *b ? -1 : *a > *b ? 1 : 0;
    }
    return fold(have).compare(fold(want)) < 0 ? -1 : fold(have) == fold(want) ? 0 : 1;
}

// "object.item" is derived from itself and from nothing that merely shares
// its first letters ("object.itemx" is not below "object.item").
bool derived_from(const std::string& have, const std::string& want) {
    std::string h = fold(have), w = fold(want);
    while (!w.empty() && w.back() == '.') w.pop_back();
    return h.compare(0, w.size(), w) == 0 && (h.size() == w.size() || h[w.size()] == '.');
}

bool apply(const Property& prop, const std::string& op, const std::string& have,
           const std::string& want) {
    if (op == "=") return compare(prop, have, want) == 0;
    if (op == "!=") return compare(prop, have, want) != 0;
    if (op == "<") return compare(prop, have, want) < 0;
    if (op == "<=") return compare(prop, have, want) <= 0;
    if (op == ">") return compare(prop, have, want) > 0;
    if (op == ">=") return compare(prop, have, want) >= 0;
    if (op == "contains") return fold(have).find(fold(want)) != std::string::npos;
    if (op == "doesNotContain") return fold(have).find(fold(want)) == std::string::npos;
    if (op == "derivedfrom") return derived_from(have, want);
    return false;
}

}  // namespace

extern "C" {

int cds_search_rel_supported(const relExp* rel) {
    if (!rel || !find_property(rel->property)) {
        DMS_MSG("cds_search_rel_supported(): the property(%s) is not searchable\n",
                rel ? rel->property : "");
        return 0;
    }
    if (strcmp(rel->op, "exists") == 0)
        return strcmp(rel->property_value, "true") == 0 ||
               strcmp(rel->property_value, "false") == 0;
    return 1;
}

int evaluate_relExp(cds_object* object, const relExp* rel) {
    if (!object || !rel) return 0;
    const Property* prop = find_property(rel->property);
    if (!prop) return 0;
    Value have = prop->get(object);
    if (strcmp(rel->op, "exists") == 0)
        return have.has_value() == (strcmp(rel->property_value, "true") == 0);
    // A property the object does not have satisfies no comparison.
    return have && apply(*prop, rel->op, *have, rel->property_value);
}

}  // extern "C"

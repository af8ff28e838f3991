/* The properties Search evaluates and the operators on them: one table row
 * per property (how to read it from an object and from an item row in SQL,
 * text or number), string comparisons without regard to ASCII case, as
 * ContentDirectory asks. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "CDS.h"
#include "CDS_criteria.h"
#include "CDS_search_walk.h"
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
    // The column in an item row, for a plain item and for a music-group
    // member (the text "NULL" or an empty text stands for none); NULL where
    // only the object itself can tell.
    const char* sql[2];
    bool always;  // every item has it
};

// An item's title is always there ("" when none is stored).
#define DMS_TITLE \
    "(case when upnp_object.title is null or upnp_object.title = 'NULL' then '' " \
    "else upnp_object.title end)"

// The leading number of a track text that begins with a digit (strtol's).
#define DMS_TRACK \
    "(case when substr(upnp_object.TrackNum, 1, 1) between '0' and '9' " \
    "then cast(upnp_object.TrackNum as integer) end)"

// CDS_SEARCH_CAPS (CDS.h) lists exactly these names.
const Property kProperties[] = {
    {"dc:title", Kind::Text, get_title, false, {DMS_TITLE, DMS_TITLE}, true},
    {"dc:creator", Kind::Text, get_creator, false,
     {"upnp_object.creator", "upnp_object.creator"}, false},
    {"upnp:artist", Kind::Text, get_artist, false,
     {"upnp_object.artist", "upnp_object.artist"}, false},
    {"upnp:album", Kind::Text, get_album, false,
     {"upnp_object.Album_Title", "upnp_object.Album_Title"}, false},
    {"upnp:genre", Kind::Text, get_genre, false, {"upnp_object.Genre", "upnp_object.Genre"},
     false},
    {"upnp:class", Kind::Class, get_class, false,
     {"upnp_object.mime_class", "upnp_object.mime_class"}, false},
    {"dc:date", Kind::Text, get_date, false, {nullptr, nullptr}, false},
    {"upnp:originalTrackNumber", Kind::Number, get_track, false, {DMS_TRACK, DMS_TRACK}, false},
    {"@id", Kind::Number, get_id, false, {"upnp_object.item_id", "upnp_group.fake_id"}, true},
    {"@parentID", Kind::Number, get_parent, false,
     {"upnp_object.parent_id", "upnp_group.container_id"}, true},
    {"@refID", Kind::Number, get_ref, false, {"NULL", "NULL"}, false},
    {"res@size", Kind::Number, get_size, false, {nullptr, nullptr}, false},
    {"res@duration", Kind::Number, get_duration, true, {nullptr, nullptr}, false},
};
#undef DMS_TITLE
#undef DMS_TRACK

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
// Both sides folded and followed by a dot, the class must begin with the base.
std::string class_base(const std::string& want) {
    std::string w = fold(want);
    while (!w.empty() && w.back() == '.') w.pop_back();
    return w + ".";
}

bool derived_from(const std::string& have, const std::string& want) {
    return (fold(have) + ".").compare(0, class_base(want).size(), class_base(want)) == 0;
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

bool ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// A LIKE pattern for an ASCII text anywhere (LIKE folds ASCII only, and on
// ASCII it matches exactly where a byte search would).
std::string like_anywhere(const std::string& want) {
    std::string p = "%";
    for (char c : want) {
        if (c == '%' || c == '_' || c == '\\') p += '\\';
        p += c;
    }
    return p + "%";
}

// The SQL of one comparison on a present value v (of both row forms), its
// values appended; empty when SQL cannot decide it as apply() does.
std::string compare_sql(const Property& prop, const std::string& op, const std::string& want,
                        const std::string& v, std::vector<metadb::SqlValue>* values) {
    auto param = [values](metadb::SqlValue x) {
        values->push_back(std::move(x));
        std::string p(1, '?');
        p += std::to_string(metadb::kFirstSearchValue + values->size() - 1);
        return p;
    };
    static const struct { const char* op; const char* sql; } kOrder[] = {
        {"=", "="}, {"!=", "<>"}, {"<", "<"}, {"<=", "<="}, {">", ">"}, {">=", ">="}};
    const std::string text = prop.kind == Kind::Number ? "cast(" + v + " as text)" : v;
    if (op == "contains" || op == "doesNotContain") {
        const char* neg = op == "contains" ? "" : "not ";
        if (ascii(want) && want.size() < 16000) {  // within LIKE's pattern limit
            std::string pattern = param({true, like_anywhere(want)});
            return neg + ("(" + text + " like " + pattern + " escape '\\')");
        }
        // instr() tries the positions that begin a character: an exact byte
        // search for a text that begins one.
        if (((unsigned char)want[0] & 0xC0) == 0x80) return "";
        return neg + ("(instr(lower(" + text + "), " + param({true, fold(want)}) + ") > 0)");
    }
    if (op == "derivedfrom") {  // the class itself, or one below it
        std::string base = class_base(want), below = base;
        below.back() = '.' + 1;
        base.pop_back();
        return "(" + text + " = " + param({true, base}) + " collate nocase or (" + text + " >= " +
               param({true, base + "."}) + " collate nocase and " + text + " < " +
               param({true, below}) + " collate nocase))";
    }
    for (const auto& o : kOrder) {
        if (op != o.op) continue;
        std::optional<double> n;
        if (prop.kind == Kind::Number) n = to_number(want, prop.duration);
        if (n && std::isnan(*n))  // compare() finds NaN equal to all
            return (op == "=" || op == "<=" || op == ">=") ? "1" : "0";
        // As doubles, as compare() has them.
        if (n) return "cast(" + v + " as real) " + o.sql + " " + param({false, "", *n});
        return text + " " + o.sql + " " + param({true, want}) + " collate nocase";
    }
    return "";
}

}  // namespace

bool cds_search_rel_sql(const relExp* rel, std::string sql[2],
                        std::vector<metadb::SqlValue>* values) {
    const Property* prop = rel ? find_property(rel->property) : nullptr;
    if (!prop || !prop->sql[0]) return false;
    const std::string op = rel->op, want = rel->property_value;
    size_t before = values->size();
    std::string cond[2];
    for (int form = 0; form < 2; form++) {
        std::string v = prop->sql[form];
        std::string present =
            prop->always ? "1" : "coalesce(" + v + " not in ('', 'NULL'), 0)";
        if (op == "exists") {
            cond[form] = want == "true" ? present : "not " + present;
            continue;
        }
        values->resize(before);  // both forms share the parameters
        std::string c = compare_sql(*prop, op, want, v, values);
        if (c.empty()) return false;
        cond[form] = "(" + present + " and " + c + ")";
    }
    sql[0] += cond[0];
    sql[1] += cond[1];
    return true;
}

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

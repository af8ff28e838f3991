// Fuzz target: the SearchCriteria parser and the evaluation of what it
// accepts, on arbitrary bytes; where the criteria have an SQL form, that
// form must decide an item row (plain and as a music-group member) as the
// evaluation decides the record read from it.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CDS.h"
#include "CDS_criteria.h"
#include "CDS_search_walk.h"
#include "dirdbase.h"

namespace {

cds_object* make_object(uint32_t id, int32_t parent) {
    auto* o = static_cast<cds_object*>(calloc(1, sizeof(cds_object)));
    o->id = id;
    o->parent_id = parent;
    strcpy(o->title, "Heron's 100% _Song");
    strcpy(o->mime_class, "object.item.audioItem.musicTrack");
    o->artist = strdup("Ann Birch");
    o->Album_Title = strdup("Rock'n'Roll");
    o->Genre = strdup("");
    o->TrackNum = strdup("07/12");
    return o;
}

// The rows the objects are read from ("NULL" and "" stand for no text).
sqlite3* make_db() {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "create table upnp_object (item_id integer primary key, title varchar(1024), "
                 "mime_class varchar(128), artist varchar(32), creator varchar(64), "
                 "Album_Title varchar(128), Genre varchar(1024), TrackNum varchar(1024), "
                 "parent_id integer);"
                 "create table upnp_group (container_id integer, item_id integer, "
                 "fake_id integer);"
                 "insert into upnp_object values (10005, 'Heron''s 100% _Song', "
                 "'object.item.audioItem.musicTrack', 'Ann Birch', 'NULL', 'Rock''n''Roll', "
                 "'', '07/12', 4);"
                 "insert into upnp_group values (77, 10005, 20001);",
                 nullptr, nullptr, nullptr);
    return db;
}

// What the condition decides on the row (NULL counts as no match); -1 when
// SQLite refuses it (too deep: the search then walks instead).
int row_matches(sqlite3* db, const std::string& cond, const char* from,
                 const std::vector<metadb::SqlValue>& values) {
    std::string sql = "select (" + cond + ") " + from;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return -1;
    }
    int i = metadb::kFirstSearchValue;
    for (const metadb::SqlValue& v : values) {
        if (v.text) sqlite3_bind_text(st, i++, v.str.data(), (int)v.str.size(), SQLITE_STATIC);
        else sqlite3_bind_double(st, i++, v.num);
    }
    int match = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL &&
                sqlite3_column_int(st, 0) != 0;
    sqlite3_finalize(st);
    return match;
}

bool all_supported(const relExp* rels) {
    for (const relExp* r = rels; r; r = r->next)
        if (!cds_search_rel_supported(r)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static cds_object* plain = make_object(10005, 4);
    static cds_object* member = make_object(20001, 77);
    static sqlite3* db = make_db();
    std::string text(reinterpret_cast<const char*>(data), size);
    relExp* rels = nullptr;
    searchExp* nodes = nullptr;
    if (cds_parse_criteria(text.c_str(), &rels, &nodes) == 0) {
        int want = evaluate_searchExp_list(plain, nodes);
        int want_member = evaluate_searchExp_list(member, nodes);
        get_searchExp_value(searchExp_root(nodes), "upnp:class");
        std::string sql[2];
        std::vector<metadb::SqlValue> values;
        if (all_supported(rels) && search_criteria_sql(searchExp_root(nodes), sql, &values)) {
            int got = row_matches(db, sql[0], "from upnp_object where item_id = 10005", values);
            if (got >= 0 && got != (want != 0)) abort();
            got = row_matches(db, sql[1],
                              "from upnp_group cross join upnp_object on upnp_object.item_id = "
                              "upnp_group.item_id where fake_id = 20001",
                              values);
            if (got >= 0 && got != (want_member != 0)) abort();
        }
    }
    free_searchExp_list(nodes);
    free_relExp_list(rels);
    return 0;
}

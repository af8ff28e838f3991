// Search of items in SQL: one statement finds the visible rows under the
// given containers that meet the criteria (the ids and the URL each names,
// no whole records), and the records of the chosen page are read after it
// in the same snapshot.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"
#include "metadb_rows_internal.h"
#include "metadb_search.h"

using namespace metadb;

namespace {

// ?1 plain containers, ?2 groups (JSON arrays of ids), ?3 album-art path,
// ?4 authorised, ?5 the album-art path followed by a byte above any UTF-8
// byte, the criteria's values from kFirstSearchValue. A row is hidden when
// it is a secured file for a client that is not authorised or a file under
// the album-art path, judged as the paged listing does and as the record
// read from the row would be.
constexpr const char* kVisible =
    " and upnp_object.item_id not in"
    " (select item_id from file_info where ?4 = 0 and secured > 0 union all"
    " select item_id from file_info where ?3 != '' and fullpath >= ?3 and fullpath < ?5)"
    " and not (item.item_id is not null and coalesce(item.itemType, 0) = 0 and"
    " file_info.item_id is not null and"
    " ((?3 != '' and coalesce(instr(nullif(file_info.fullpath, 'NULL'), ?3), 0) = 1) or"
    " (?4 = 0 and coalesce(file_info.secured, 0) != 0)))";

// Item type (0 a file) and the URL a record of the row would carry.
constexpr const char* kRowFile =
    "coalesce(item.itemType, 0), case when item.item_id is not null and "
    "coalesce(item.itemType, 0) = 0 then nullif(file_info.url, 'NULL') end";

constexpr const char* kRowJoins =
    " left join item on item.item_id = upnp_object.item_id"
    " left join file_info on file_info.item_id = upnp_object.item_id";

// How much of a row the statement must read: whether a row can stand for a
// file met elsewhere too (then its type and URL), and whether rows can be
// hidden at all.
struct MatchForm {
    bool files;
    bool hidden;
};

std::string match_sql(const ItemSearch& q, MatchForm f, bool groups) {
    bool joins = f.files || f.hidden;
    std::string file = f.files ? kRowFile : "-1, null";
    std::string sql = "select upnp_object.item_id, upnp_object.parent_id, upnp_object.item_id, " +
                      file + ", 0 from upnp_object" + (joins ? kRowJoins : "") +
                      " where upnp_object.parent_id in (select value from json_each(?1))"
                      " and upnp_object.parent_id != -1" + (f.hidden ? kVisible : "") +
                      " and (" + q.plain_where + ")";
    if (!groups) return sql;
    return sql + " union all select upnp_group.fake_id, upnp_group.container_id, " +
           "upnp_group.item_id, " + file + ", 1 from upnp_group cross join upnp_object on " +
           "upnp_object.item_id = upnp_group.item_id" + (joins ? kRowJoins : "") +
           " where upnp_group.container_id in (select value from json_each(?2))"
           " and +upnp_object.parent_id = 4" + (f.hidden ? kVisible : "") + " and (" +
           q.group_where + ")";
}

// Whether every file row's URL names its own item (or nothing): then a row
// under plain containers stands for a file no other such row stands for.
// Known per committed snapshot generation.
bool urls_name_their_rows(sqlite3* main, sqlite3* db, const ReadConn& reader) {
    auto state = conn_state(main);
    if (reader.snapshot()) {
        std::lock_guard<std::mutex> lk(state->page_mu);
        if (state->own_urls_generation == reader.snapshot_generation()) return state->own_urls;
    }
    Stmt st(db, "select file_info.item_id, file_info.url from file_info join item on "
                "item.item_id = file_info.item_id where coalesce(item.itemType, 0) = 0");
    if (!st) return false;
    bool own = true;
    int rc;
    while (own && (rc = st.step()) == SQLITE_ROW) {
        const char* url = col_text(st.get(), 1);
        uint32_t named = url ? getFileItemIdFromUrl(url) : 0;
        own = named == 0 || named == (uint32_t)sqlite3_column_int64(st.get(), 0);
    }
    if (own && rc != SQLITE_DONE) return false;
    st.release();
    if (reader.snapshot() && generation(main) == reader.snapshot_generation()) {
        std::lock_guard<std::mutex> lk(state->page_mu);
        state->own_urls_generation = reader.snapshot_generation();
        state->own_urls = own;
    }
    return own;
}

// The page's whole rows, as the paged listing reads them.
const std::string& page_sql(bool group) {
    static const std::string sql[2] = {
        std::string("select ") + kObjectSelect + "," + kFullRowColumns +
            " from upnp_object left join file_info on file_info.item_id = upnp_object.item_id" +
            kFullRowJoins + " where upnp_object.item_id in (select value from json_each(?1))",
        std::string("select ") + kObjectSelect + ",upnp_group.fake_id," + kFullRowColumns +
            " from upnp_group cross join upnp_object on upnp_object.item_id = upnp_group.item_id"
            " left join file_info on file_info.item_id = upnp_object.item_id" +
            kFullRowJoins + " where upnp_group.fake_id in (select value from json_each(?1))"};
    return sql[group ? 1 : 0];
}

struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using OwnStmt = std::unique_ptr<sqlite3_stmt, Finalize>;

std::string id_list(const std::vector<uint32_t>& ids) {
    std::string json = "[";
    for (uint32_t id : ids) {
        if (json.size() > 1) json += ',';
        json += std::to_string(id);
    }
    return json + "]";
}

void bind_values(sqlite3_stmt* st, const ItemSearch& q, const std::string& plain,
                 const std::string& groups, const std::string& art) {
    sqlite3_bind_text(st, 1, plain.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, groups.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, art.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 4, q.authorised ? 1 : 0);
    std::string upper = art + "\xff";
    sqlite3_bind_text(st, 5, upper.c_str(), -1, SQLITE_TRANSIENT);
    int i = kFirstSearchValue;
    for (const SqlValue& v : q.values) {
        if (v.text) sqlite3_bind_text(st, i++, v.str.data(), (int)v.str.size(), SQLITE_STATIC);
        else sqlite3_bind_double(st, i++, v.num);
    }
}

// Every match, sorted into walk order; false when the statement fails.
bool read_matches(sqlite3* main, const ReadConn& reader, const ItemSearch& q,
                  std::vector<SearchRow>* rows) {
    sqlite3* db = reader.get();
    std::vector<uint32_t> plain, groups;
    std::unordered_map<uint32_t, uint32_t> rank;
    for (const SearchContainer& c : q.containers) {
        rank.emplace(c.id, (uint32_t)rank.size());
        (c.group ? groups : plain).push_back(c.id);
    }
    std::string art = albumart_path ? albumart_path : "";
    MatchForm form{!groups.empty() || !urls_name_their_rows(main, db, reader),
                   !art.empty() || !q.authorised};
    std::string sql = match_sql(q, form, !groups.empty());
    std::string plain_ids = id_list(plain), group_ids = id_list(groups);
    sqlite3_stmt* raw = nullptr;
    // Not cached: the text follows the shape of each client's criteria.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        DMS_MSG("metaDB_searchItems(): %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(raw);
        return false;
    }
    OwnStmt st(raw);
    bind_values(raw, q, plain_ids, group_ids, art);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        SearchRow r;
        r.id = (uint32_t)sqlite3_column_int64(raw, 0);
        r.container = (uint32_t)sqlite3_column_int64(raw, 1);
        r.key = (uint32_t)sqlite3_column_int64(raw, 2);
        r.file_item = sqlite3_column_int(raw, 3) == DMS_ITEM_FILE;
        const char* url = (const char*)sqlite3_column_text(raw, 4);
        r.file = url ? getFileItemIdFromUrl(url) : 0;
        r.group = sqlite3_column_int(raw, 5) != 0;
        auto it = rank.find(r.container);
        if (it == rank.end()) continue;
        r.rank = it->second;
        rows->push_back(r);
    }
    if (rc != SQLITE_DONE) {
        printf("metaDB_searchItems(%d): SELECT error! %s\n", rc, sqlite3_errmsg(db));
        rows->clear();
        return false;
    }
    std::stable_sort(rows->begin(), rows->end(), [](const SearchRow& a, const SearchRow& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.key < b.key;
    });
    return true;
}

using Records = std::unordered_map<uint32_t, cds_object*>;

void read_page(sqlite3* db, bool group, const std::vector<uint32_t>& ids, Records* out) {
    if (ids.empty()) return;
    Stmt st(db, page_sql(group).c_str());
    if (!st) return;
    st.bind(id_list(ids));
    while (st.step() == SQLITE_ROW) {
        cds_object* item = build_full_record(st.get(), group ? 21 : -1, group ? 22 : 21);
        if (item && !out->emplace(item->id, item).second) {
            metaDB_freeItemPtr(item);
            free(item);
        }
    }
}

void free_records(Records& records) {
    for (auto& [id, item] : records) {
        metaDB_freeItemPtr(item);
        free(item);
    }
}

}  // namespace

bool metadb::search_items(
    virdir_context* ctx, const ItemSearch& q,
    const std::function<std::vector<size_t>(const std::vector<SearchRow>&)>& choose,
    const std::function<void(cds_object*)>& on_record) {
    if (!ctx || !ctx->metaDB_sql_handle) return false;
    ReadConn reader(ctx->metaDB_sql_handle);
    sqlite3* db = reader.get();
    std::vector<SearchRow> rows;
    if (!read_matches(ctx->metaDB_sql_handle, reader, q, &rows)) return false;
    std::vector<size_t> page = choose(rows);

    std::vector<uint32_t> ids[2];
    for (size_t pos : page) ids[rows[pos].group ? 1 : 0].push_back(rows[pos].id);
    Records records[2];
    read_page(db, false, ids[0], &records[0]);
    read_page(db, true, ids[1], &records[1]);
    for (size_t pos : page) {
        const SearchRow& r = rows[pos];
        auto it = records[r.group ? 1 : 0].find(r.id);
        if (it == records[r.group ? 1 : 0].end()) continue;
        it->second->parent_id = (int32_t)r.container;
        on_record(it->second);
    }
    free_records(records[0]);
    free_records(records[1]);
    return true;
}

void metadb::in_one_snapshot(virdir_context* ctx, const std::function<void()>& f) {
    ReadConn reader(ctx ? ctx->metaDB_sql_handle : nullptr);
    f();
}

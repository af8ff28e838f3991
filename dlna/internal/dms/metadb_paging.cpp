// The Browse and Search pagers. Hidden rows take no page position: the
// visibility rule is part of the query. Pages start from a remembered item
// id (keyset) whenever an earlier page of the same listing ended or began
// there and nothing changed since, so sequential pages do not rescan.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"
#include "metadb_paging.h"
#include "metadb_rows_internal.h"

using namespace metadb;

namespace {

constexpr size_t kMaxListings = 64;
constexpr size_t kMaxMarks = 512;

// Parameters: ?1 container, ?2 keyset bound, ?3 album-art path, ?4
// authorised, ?5 limit, ?6 offset, ?7 the album-art path followed by a byte
// above any UTF-8 byte (the end of the range of paths that begin with it).
// The hidden files (secured ones for a client that is not authorised, those
// under the album-art path) come from the indexes on secured and fullpath;
// the listing walks the parent index and leaves them out.
constexpr const char* kNotHidden =
    " and upnp_object.item_id not in"
    " (select item_id from file_info where ?4 = 0 and secured > 0 union all"
    " select item_id from file_info where ?3 != '' and fullpath >= ?3 and fullpath < ?7)";

// A listing without hidden rows (filtered false) walks the index alone.
std::string listing_clause(bool group, bool filtered) {
    // A group is walked in its member index (container, item) order, so a
    // page stops at its limit instead of sorting every member.
    return std::string(group ? " from upnp_group cross join upnp_object on upnp_object.item_id = "
                               "upnp_group.item_id where upnp_group.container_id = ?1 and "
                               "+upnp_object.parent_id = 4"
                             : " from upnp_object where upnp_object.parent_id = ?1 and "
                               "upnp_object.parent_id != -1") +
           (filtered ? kNotHidden : " and ?3 = ?3 and ?4 = ?4 and ?7 = ?7");
}

// The hidden rows of a plain container, through the same two indexes.
constexpr const char* kHiddenSql =
    "select count(*) from upnp_object where item_id in"
    " (select item_id from file_info where ?4 = 0 and secured > 0 union all"
    " select item_id from file_info where ?3 != '' and fullpath >= ?3 and fullpath < ?7)"
    " and parent_id = ?1 and parent_id != -1 and ?2 = ?2 and ?5 = ?5 and ?6 = ?6";

// Column of the whole-row part in a page row.
int full_base(bool group) { return group ? 22 : 21; }

// The page's ids come from the listing alone (so skipped rows cost an index
// step); the whole rows of those ids are joined afterwards, in id order
// straight from the id list.
const std::string& page_sql(bool group, bool filtered) {
    auto make = [](bool g, bool f) {
        std::string key = g ? "upnp_group.item_id" : "upnp_object.item_id";
        std::string ids = "select " + key + listing_clause(g, f) + " and " + key +
                          " > ?2 order by " + key + " limit ?5 offset ?6";
        return std::string("select ") + kObjectSelect + (g ? ",upnp_group.fake_id," : ",") +
               kFullRowColumns + " from upnp_object" +
               (g ? " join upnp_group on upnp_group.item_id = upnp_object.item_id and "
                    "upnp_group.container_id = ?1"
                  : "") +
               " left join file_info on file_info.item_id = upnp_object.item_id" + kFullRowJoins +
               " where upnp_object.item_id in (" + ids + ") order by upnp_object.item_id";
    };
    static const std::string sql[4] = {make(false, false), make(false, true), make(true, false),
                                       make(true, true)};
    return sql[(group ? 2 : 0) + (filtered ? 1 : 0)];
}

const std::string& count_sql(bool group, bool filtered) {
    auto make = [](bool g, bool f) {
        return "select count(*)" + listing_clause(g, f) + " and ?2 = ?2 and ?5 = ?5 and ?6 = ?6";
    };
    static const std::string sql[4] = {make(false, false), make(false, true), make(true, false),
                                       make(true, true)};
    return sql[(group ? 2 : 0) + (filtered ? 1 : 0)];
}

std::string listing_key(const PageQuery& q) {
    return std::to_string(q.container) + (q.group ? "g" : "p") + (q.authorised ? "a" : "u") +
           q.art;
}

// The marks of a listing for the current generation (emptied when stale).
PageMarks& marks_for(ConnState& st, const std::string& key, int64_t gen) {
    if (st.pages.size() >= kMaxListings && !st.pages.count(key)) st.pages.clear();
    PageMarks& m = st.pages[key];
    if (m.generation != gen) {
        m = PageMarks{};
        m.generation = gen;
    }
    return m;
}

void bind_listing(Stmt& st, const PageQuery& q, int64_t after, uint32_t limit = 0,
                  uint32_t offset = 0) {
    std::string upper = q.art + "\xff";
    st.bind(q.container, (long long)after, q.art, q.authorised ? 1 : 0, limit, offset, upper);
}

// Whether the listing has rows to leave out: always assumed for groups; for
// a plain container counted through the indexes (cached with the marks).
bool needs_filter(sqlite3* main, sqlite3* db, ConnState& state, const PageQuery& q,
                  const std::string& key, bool marks, int64_t gen) {
    if (q.art.empty() && q.authorised) return false;
    if (q.group) return true;
    if (marks) {
        std::lock_guard<std::mutex> lk(state.page_mu);
        int64_t n = marks_for(state, key, gen).hidden_count;
        if (n >= 0) return n > 0;
    }
    Stmt st(db, kHiddenSql);
    if (!st) return true;
    bind_listing(st, q, -1);
    int64_t n = st.step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : -1;
    st.release();
    if (n < 0) return true;
    if (marks && generation(main) == gen) {
        std::lock_guard<std::mutex> lk(state.page_mu);
        marks_for(state, key, gen).hidden_count = n;
    }
    return n > 0;
}

}  // namespace

PageQuery metadb::page_query(virdir_context* ctx, uint32_t container, bool authorised) {
    PageQuery q;
    q.container = container;
    q.group = isMusicSubContainer(ctx, container) != 0;
    q.authorised = authorised;
    q.art = albumart_path ? albumart_path : "";
    return q;
}

int64_t metadb::visible_count(virdir_context* ctx, const PageQuery& q) {
    sqlite3* main = ctx->metaDB_sql_handle;
    if (!main) return -1;
    ReadConn reader(main);
    sqlite3* db = reader.get();
    auto state = conn_state(main);
    std::string key = listing_key(q);
    // Marks describe committed snapshots; the main view never uses them.
    const bool marks = reader.snapshot();
    int64_t gen = reader.snapshot_generation();
    if (marks) {
        std::lock_guard<std::mutex> lk(state->page_mu);
        PageMarks& m = marks_for(*state, key, gen);
        if (m.visible_count >= 0) return m.visible_count;
    }
    bool filtered = needs_filter(main, db, *state, q, key, marks, gen);
    Stmt st(db, count_sql(q.group, filtered).c_str());
    if (!st) return -1;
    bind_listing(st, q, -1);
    int64_t n = st.step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : -1;
    st.release();
    if (marks && n >= 0 && generation(main) == gen) {
        std::lock_guard<std::mutex> lk(state->page_mu);
        marks_for(*state, key, gen).visible_count = n;
    }
    return n;
}

bool metadb::page_rows(virdir_context* ctx, const PageQuery& q, uint32_t offset, uint32_t limit,
                       const std::function<bool(sqlite3_stmt*, uint32_t)>& on_row) {
    sqlite3* main = ctx->metaDB_sql_handle;
    if (!main) return false;
    ReadConn reader(main);
    sqlite3* db = reader.get();
    auto state = conn_state(main);
    std::string key = listing_key(q);
    const bool marks = reader.snapshot();
    int64_t gen = reader.snapshot_generation();
    uint32_t base = 0;  // the position the keyset bound stands for
    int64_t after = -1;
    if (marks) {
        std::lock_guard<std::mutex> lk(state->page_mu);
        PageMarks& m = marks_for(*state, key, gen);
        auto it = m.after_id.upper_bound(offset);
        if (it != m.after_id.begin()) {
            --it;
            base = it->first;
            after = it->second;
        }
    }
    bool filtered = needs_filter(main, db, *state, q, key, marks, gen);
    Stmt st(db, page_sql(q.group, filtered).c_str());
    if (!st) return false;
    bind_listing(st, q, after, limit, offset - base);
    uint32_t seen = 0;
    int64_t first_id = -1, last_id = -1;
    while (seen < limit && st.step() == SQLITE_ROW) {
        last_id = sqlite3_column_int64(st.get(), 0);
        if (first_id < 0) first_id = last_id;
        ++seen;
        if (!on_row(st.get(), offset + seen - 1)) break;
    }
    st.release();
    if (marks && first_id >= 0 && generation(main) == gen) {
        std::lock_guard<std::mutex> lk(state->page_mu);
        PageMarks& m = marks_for(*state, key, gen);
        if (m.after_id.size() >= kMaxMarks) m.after_id.clear();
        m.after_id[offset] = first_id - 1;
        m.after_id[offset + seen] = last_id;
    }
    return true;
}

extern "C" void metaDB_addObjectsFromContWithCount(virdir_context* ctx, uint32_t container_id,
                                                   uint32_t count, metaDB_browse_cb callback,
                                                   uint32_t* seen, uint32_t StartingIndex,
                                                   buffer* didl, const char* Filter,
                                                   uint32_t* returned, uint8_t authorised,
                                                   uint32_t* skipped) {
    DMS_MSG("metaDB_addObjectsFromContWithCount(%d,%d): container(%d)\n", count,
            seen ? *seen : 0, container_id);
    if (!ctx || !callback || !seen || !returned) return;
    PageQuery q = page_query(ctx, container_id, authorised != 0);
    bool stopped = false;
    bool ok = page_rows(ctx, q, StartingIndex, count, [&](sqlite3_stmt* st, uint32_t pos) {
        cds_object* item = build_full_record(st, q.group ? 21 : -1, full_base(q.group));
        if (!item) return true;
        item->parent_id = (int32_t)container_id;  // the group, for a member shown in it
        *seen = pos;
        callback(item, seen, StartingIndex, didl, Filter, returned, authorised, skipped);
        metaDB_freeItemPtr(item);
        free(item);
        if (*returned == count) {
            DMS_MSG("metaDB_addObjectsFromContWithCount(): The request is provided, %d objects are returned\n",
                    *returned);
            stopped = true;
            return false;
        }
        return true;
    });
    if (!ok)
        printf("metaDB_addObjectsFromContWithCount(%d): Error for index=%d! %s\n", SQLITE_ERROR, 0,
               sqlite3_errmsg(ctx->metaDB_sql_handle));
    else if (!stopped)
        DMS_MSG("metaDB_addObjectsFromContWithCount(%d/%d): end\n", *returned, count);
}

extern "C" void metaDB_addSearchObjectsFromContWithCount(
    virdir_context* ctx, uint32_t container_id, uint32_t count, metaDB_search_cb callback,
    uint32_t StartingIndex, buffer* didl, const char* Filter, void* criteria,
    uint8_t authorised, uint32_t* result_count, uint32_t* total_count) {
    DMS_MSG("metaDB_addSearchObjectsFromContWithCount(begin): request %d items started from %d under container(%d), result_count(%d)\n",
            count, StartingIndex, container_id, result_count ? *result_count : 0);
    if (!ctx || !callback) return;
    PageQuery q = page_query(ctx, container_id, authorised != 0);
    int64_t n = visible_count(ctx, q);
    if (n < 0) {
        printf("metaDB_addSearchObjectsFromContWithCount(%d): SELECT error! %s\n", SQLITE_ERROR,
               sqlite3_errmsg(ctx->metaDB_sql_handle));
        return;
    }
    if (n == 0) {
        DMS_MSG("metaDB_addSearchObjectsFromContWithCount(): no items is available under  container(%d)\n",
                container_id);
        return;
    }
    uint32_t limit = count > 0 ? count : (uint32_t)n;
    DMS_MSG("metaDB_addSearchObjectsFromContWithCount(): limit=%d\n", (int)n);
    bool ok = page_rows(ctx, q, StartingIndex, limit, [&](sqlite3_stmt* st, uint32_t) {
        cds_object* item = build_full_record(st, q.group ? 21 : -1, full_base(q.group));
        if (!item) return true;
        item->parent_id = (int32_t)container_id;
        callback(didl, Filter, item, criteria, authorised, count, result_count, total_count);
        metaDB_freeItemPtr(item);
        free(item);
        return true;
    });
    if (!ok)
        printf("metaDB_addSearchObjectsFromContWithCount(%d): SELECT error! %s\n", SQLITE_ERROR,
               sqlite3_errmsg(ctx->metaDB_sql_handle));
    DMS_MSG("metaDB_addSearchObjectsFromContWithCount(end): %d/%d, %d\n",
            result_count ? *result_count : 0, count, total_count ? *total_count : 0);
}

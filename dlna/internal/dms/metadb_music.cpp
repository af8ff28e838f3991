// Music groups: the distinct values of a category (genre, artist, album)
// among the music items, and the members of one group, each shown under a
// fake id taken from the object-id counter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb_internal.h"
#include "metadb_media.h"

using namespace metadb;

namespace {

// The column name goes into the statement text: only the grouping columns.
bool grouping_column(const char* column) {
    // The match is exact and case-sensitive, so "genre" is refused although SQLite itself would
    // take it as the same column. A null column is refused too, before strcmp could read it.
    return column && (strcmp(column, "Genre") == 0 || strcmp(column, "artist") == 0 ||
                      strcmp(column, "Album_Title") == 0);
}

// Members already recorded for the group (a grouping interrupted before).
bool recorded_members(sqlite3* db, uint32_t group_id, std::set<uint32_t>* members) {
    // False means only that the statement could not be prepared. A group with nothing recorded yet
    // gives true and an empty set.
    Stmt st(db, "select item_id from upnp_group where container_id = ?");
    if (!st) return false;
    st.bind(group_id);
    while (st.step() == SQLITE_ROW) members->insert((uint32_t)sqlite3_column_int64(st.get(), 0));
    return true;
}

// The members of every value of the category listed last on this thread,
// so that recording each group does not read the whole category again.
struct GroupCache {
    // The main handle, not the read connection the rows came from. Together with parent and column
    // it forms the key that group_items compares; null means nothing is cached.
    sqlite3* db = nullptr;
    uint32_t parent = 0;
    std::string column;
    // Kept apart from the map because an unordered_map has no stable order to list the values in.
    // group_items takes entries out of members but leaves this list alone, so the two match only
    // right after read_category.
    std::vector<std::string> order;  // values by first occurrence
    std::unordered_map<std::string, std::vector<uint32_t>> members;
};
// One cache per thread, so it needs no lock. Only the thread that listed the category can find its
// members here; another thread falls back to the query in group_items.
thread_local GroupCache g_cache;

bool read_category(sqlite3* main, uint32_t parent_id, const char* column, GroupCache* cache) {
    *cache = GroupCache{};
    ReadConn reader(main);
    sqlite3* db = reader.get();
    // Leaves out rows holding the text 'NULL' and also real SQL nulls, since comparing a null is
    // never true. The item_id order settles both the order of the values and the order of members
    // within each.
    std::string sql = std::string("select ") + column + ",item_id from upnp_object where " +
                      "parent_id = ? and " + column + " != 'NULL' order by item_id";
    Stmt st(db, sql.c_str());
    if (!st) {
        printf("metaDB_getListOfMusicSubContainer(%d): Error for parent(%d)! %s\n", st.prepare_rc(),
               parent_id, sqlite3_errmsg(db));
        return false;
    }
    st.bind(parent_id);
    while (st.step() == SQLITE_ROW) {
        const char* v = (const char*)sqlite3_column_text(st.get(), 0);
        if (!v) continue;
        // For rows (Rock,5), (Jazz,7), (Rock,9) the order becomes Rock, Jazz and the members Rock
        // {5,9}, Jazz {7}.
        auto [it, fresh] = cache->members.try_emplace(v);
        if (fresh) cache->order.push_back(v);
        it->second.push_back((uint32_t)sqlite3_column_int64(st.get(), 1));
    }
    // The key is filled in after the rows, so a failed prepare leaves the emptied cache with a
    // null db that no lookup matches.
    cache->db = main;
    cache->parent = parent_id;
    cache->column = column;
    return true;
}

bool group_items(sqlite3* db, uint32_t parent_id, const char* column, const char* value,
                 std::vector<uint32_t>* items) {
    GroupCache& c = g_cache;
    if (c.db == db && c.parent == parent_id && c.column == column) {
        auto it = c.members.find(value);
        if (it != c.members.end()) {
            *items = std::move(it->second);
            // The vector was moved out, so the entry must go: left in place, a second request for
            // this value would find an emptied list. Without the entry it runs the query below
            // instead.
            c.members.erase(it);
            return true;
        }
    }
    // Same item_id order as the cached path, so fake ids are handed out in the same sequence
    // whichever path supplies the members.
    std::string sql = std::string("select item_id from upnp_object where  parent_id = ? and ") +
                      column + " = ? order by item_id";
    Stmt st(db, sql.c_str());
    if (!st) {
        printf("metaDB_setupAudioGroup(%d): Error for parent(%s)! %s\n", st.prepare_rc(), value,
               sqlite3_errmsg(db));
        return false;
    }
    st.bind(parent_id, value);
    while (st.step() == SQLITE_ROW) items->push_back((uint32_t)sqlite3_column_int64(st.get(), 0));
    return true;
}

}  // namespace

extern "C" char** metaDB_getListOfMusicSubContainer(virdir_context* ctx, uint32_t parent_id,
                                                    const char* column) {
    if (!ctx || !ctx->metaDB_sql_handle) return nullptr;
    DMS_MSG("metaDB_getListOfMusicSubContainer(): To get music item's count for category(%s)\n",
            column ? column : "");
    if (!grouping_column(column)) {
        printf("metaDB_getListOfMusicSubContainer(%d): Error for parent(%d)! no such column: %s\n",
               SQLITE_ERROR, parent_id, column ? column : "");
        return nullptr;
    }
    GroupCache& cache = g_cache;
    if (!read_category(ctx->metaDB_sql_handle, parent_id, column, &cache)) return nullptr;
    // The extra zeroed slot is the NULL terminator. A category without values therefore gives an
    // array holding just that NULL, not a null pointer.
    char** list = (char**)calloc(cache.order.size() + 1, sizeof(char*));
    if (!list) return nullptr;
    for (size_t i = 0; i < cache.order.size(); ++i) {
        // Copies, because the caller frees them and the cache is replaced at the next listing.
        list[i] = strdup(cache.order[i].c_str());
        if (!list[i]) {
            for (size_t j = 0; j < i; ++j) free(list[j]);
            free(list);
            return nullptr;
        }
        DMS_MSG("metaDB_getListOfMusicSubContainer(): (%s) is appended under category(%s)\n",
                list[i], column);
    }
    DMS_MSG("metaDB_getListOfMusicSubContainer(): return %d\n", (int)cache.order.size());
    return list;
}

extern "C" uint32_t metaDB_setupAudioGroup(virdir_context* ctx, uint32_t parent_id,
                                           uint32_t group_id, const char* column,
                                           const char* value) {
    if (!ctx || !ctx->metaDB_sql_handle || !value) return 0;
    sqlite3* db = ctx->metaDB_sql_handle;
    DMS_MSG("metaDB_setupAudioGroup(): To collect music items items for category(%s) is %s\n",
            column ? column : "", value);
    if (!grouping_column(column)) {
        printf("metaDB_setupAudioGroup(%d): Error for parent(%s)! no such column: %s\n",
               SQLITE_ERROR, value, column ? column : "");
        return 0;
    }
    ObjectTxn txn(db);
    std::vector<uint32_t> items;
    std::set<uint32_t> recorded;
    if (!group_items(db, parent_id, column, value, &items) || !recorded_members(db, group_id, &recorded))
        return 0;
    uint32_t fresh = 0;
    // Counted ahead so that the ids are taken as one consecutive run in a single call. With items
    // {5,7,9} and 7 already recorded, fresh is 2: 5 gets the first id, 9 the next, and the
    // function returns 3.
    for (uint32_t id : items) fresh += recorded.count(id) ? 0 : 1;
    uint32_t fake = fresh ? dirdb_take_object_ids(ctx, fresh) : 0;
    uint32_t count = 0;
    Stmt insert = prepare_busy(db, "insert into upnp_group (container_id, item_id, fake_id) values (?, ?, ?)",
                               "metaDB_setupAudioGroup");
    if (!insert) {
        printf("metaDB_setupAudioGroup(%d): Error for parent(%s)! %s\n", insert.prepare_rc(), value,
               sqlite3_errmsg(db));
        return 0;
    }
    for (uint32_t id : items) {
        // Counted before the skip, so the result covers recorded members as well. The skip leaves
        // fake untouched, which keeps the ids used equal to the number taken.
        ++count;
        if (recorded.count(id)) continue;
        DMS_MSG("metaDB_setupAudioGroup(): Item(%d) belongs to the group(%s,%s)\n", id, column, value);
        insert.bind(group_id, id, fake);
        exec_stmt(db, insert, "metaDB_setupAudioGroup(INSERT upnp_group):");
        DMS_MSG("metaDB_setupAudioGroup(): fake_id(%d) created\n", fake);
        ++fake;
    }
    txn.commit();
    DMS_MSG("metaDB_setupAudioGroup(): %d items belong to the group(%s)\n", count, value);
    return count;
}

// Transcoded resources of items (table media_res): the host's writers keyed
// by (media_id, res_media_id) or by media_id, and the readers of the
// DIDL-Lite writer and of the lookups by a rendition's URL. Each row keeps the
// path of its main item beside the registered columns, and a row whose
// media_id names another file (or nothing) after a new scan is not read.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"
#include "metadb_res.h"

using namespace metadb;

namespace {

// Stores and looks up rows of media_res, always in relation to the main item they belong to. Both
// writers first pass checked_main, whose result supplies the path saved in media_fullpath, then
// probe for a row and insert or update. Lookups by URL or by res_media_id go through valid_rows,
// which fetches the main item for each candidate row and compares path and kind. Lookups by
// media_id get the main item first and let media_res_rows compare the path in SQL. main_item takes
// its data from the tables or from the directory tree, depending on sql_cds_tree.
const char* kRowColumns = "media_id, item_type, res_media_id, res_url, res_mime_protocol, res_resolution, "
                          "xcode_setting_index, media_fullpath";

// Keeps NULL apart from an empty string: NULL gives no value, while an empty text gives a string
// of length 0.
std::optional<std::string> opt_text(sqlite3_stmt* st, int col) {
    const unsigned char* t = sqlite3_column_text(st, col);
    if (sqlite3_column_type(st, col) == SQLITE_NULL || !t) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(t));
}

// The indexes follow kRowColumns. Column 7, the stored path, is not part of MediaRes; valid_rows
// reads it separately.
MediaRes read_row(sqlite3_stmt* st) {
    MediaRes r;
    r.media_id = sqlite3_column_int(st, 0);
    r.item_type = sqlite3_column_int(st, 1);
    r.res_media_id = sqlite3_column_int(st, 2);
    r.url = opt_text(st, 3);
    r.protocol = opt_text(st, 4);
    r.resolution = opt_text(st, 5);
    r.setting_index = sqlite3_column_int(st, 6);
    return r;
}

// The single bound id fills ?1 in both halves of the union. The constant third column tells which
// table answered: 0 for file_info, 1 for channel_info. Only one row is taken, and a NULL path or
// URL becomes an empty string.
std::optional<MainItem> main_item_in_tables(sqlite3* db, int id) {
    Stmt st(db, "select fullpath, url, 0 from file_info where item_id = ?1 union all "
                "select fullpath, url, 1 from channel_info where item_id = ?1");
    if (!st) return std::nullopt;
    st.bind(id);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    MainItem m;
    m.path = col_text(st.get(), 0) ? col_text(st.get(), 0) : "";
    m.url = col_text(st.get(), 1) ? col_text(st.get(), 1) : "";
    m.item_type = sqlite3_column_int(st.get(), 2);
    return m;
}

// Works on a copy of the tree's object that has to be released on each way out. Containers are
// refused because they are not media items.
std::optional<MainItem> main_item_in_tree(int id) {
    cds_object* copy = dirdb_copy_object_by_id(get_pdirdbase_context(), (uint32_t)id);
    if (!copy || (copy->flags & CDS_OBJECT_CONTAINER)) {
        cds_object_free_copy(copy);
        return std::nullopt;
    }
    MainItem m;
    m.item_type = copy->dlna_info.itemType == DMS_ITEM_CHANNEL ? 1 : 0;
    // An itemType other than DMS_ITEM_CHANNEL counts as a file here. Path and URL are copied into
    // strings before the object is freed.
    m.path = m.item_type ? copy->channel_info.fullpath : copy->file_info.fullpath;
    m.url = m.item_type ? copy->channel_info.url : copy->file_info.url;
    cds_object_free_copy(copy);
    return m;
}

// Rows of a query whose first parameter is bound to v, still valid.
template <typename T>
std::vector<MediaRes> valid_rows(sqlite3* db, const std::string& where, const T& v, int item_type,
                                 const char* fn) {
    // where becomes part of the SQL text, so it should be a fixed condition with one placeholder,
    // and the value goes through bind. A failed prepare is printed and looks like an empty result
    // to the caller.
    std::vector<MediaRes> out;
    std::string sql = std::string("select ") + kRowColumns + " from media_res where " + where;
    ReadConn reader(db);
    sqlite3* conn = reader.get();
    Stmt st(conn, sql.c_str());
    if (!st) {
        printf("%s(%d): Error! %s\n", fn, st.prepare_rc(), sqlite3_errmsg(conn));
        return out;
    }
    st.bind(v);
    std::vector<std::pair<MediaRes, std::string>> rows;
    while (st.step() == SQLITE_ROW) {
        MediaRes r = read_row(st.get());
        // A negative item_type accepts both kinds.
        if (item_type >= 0 && r.item_type != item_type) continue;
        const char* path = col_text(st.get(), 7);
        rows.emplace_back(r, path ? path : "");
    }
    // The rows are collected and the statement is released before the loop below, since main_item
    // runs a query of its own or copies from the tree for each row. The reader stays open, so with
    // sql_cds_tree set those nested reads use the same connection.
    st.release();
    for (auto& [r, path] : rows) {
        auto m = main_item(db, r.media_id);
        // A row counts only if its media_id still leads to an item with the same path and kind. If
        // media 5 was registered as /a.mpg and id 5 now belongs to /b.mpg, the row is left out. A
        // row without a stored path is left out as well.
        if (m && !path.empty() && m->path == path && m->item_type == r.item_type)
            out.push_back(r);
        else
            DMS_MSG("%s(): resource(%d) of media(%d) was registered for another file, left out\n", fn,
                    r.res_media_id, r.media_id);
    }
    return out;
}

// The main item the host names, checked: it must exist, be of the kind given
// and not be published under the rendition's own URL.
std::optional<MainItem> checked_main(sqlite3* db, const char* fn, int media_id, int item_type, const char* url) {
    // Ids start at 1 here; 0 and negative values are refused before a lookup is made.
    if (!db || media_id <= 0 || !url || !*url) {
        printf("%s(): media_id(%d) or res_url missing, nothing stored\n", fn, media_id);
        return std::nullopt;
    }
    auto m = main_item(db, media_id);
    // Any nonzero item_type is taken as a channel, so a call with item_type 1 is refused when
    // media_id names a file.
    if (!m || m->item_type != (item_type ? 1 : 0)) {
        printf("%s(): media_id(%d) names no %s item, nothing stored\n", fn, media_id, item_type ? "channel" : "file");
        return std::nullopt;
    }
    if (m->url == url) {
        printf("%s(): res_url(%s) is the URL of media(%d) itself, nothing stored\n", fn, url, media_id);
        return std::nullopt;
    }
    return m;
}

}  // namespace

namespace metadb {

// Gives no value when the id is not positive, is unknown or, in the tree, names a container.
// Inside an outer ReadConn on the same database the reader here is nested and shares its
// connection.
std::optional<MainItem> main_item(sqlite3* db, int media_id) {
    if (media_id <= 0) return std::nullopt;
    if (sql_cds_tree) {
        ReadConn reader(db);
        return main_item_in_tables(reader.get(), media_id);
    }
    return main_item_in_tree(media_id);
}

// The caller passes the main item's present path, and the comparison in SQL drops rows saved for
// another file. The ascending order matters to metaDB_getMediaResNextId, which stops at the first
// larger id. Invalid arguments and a failed prepare both give an empty list.
std::vector<MediaRes> media_res_rows(sqlite3* db, int media_id, const char* main_path) {
    std::vector<MediaRes> out;
    if (!db || media_id <= 0 || !main_path) return out;
    ReadConn reader(db);
    sqlite3* conn = reader.get();
    Stmt st(conn, (std::string("select ") + kRowColumns +
                   " from media_res where media_id = ? and media_fullpath = ? order by res_media_id ASC")
                      .c_str());
    if (!st) return out;
    st.bind(media_id, main_path);
    while (st.step() == SQLITE_ROW) out.push_back(read_row(st.get()));
    return out;
}

// Takes the first valid row. The query sets no order, so if several valid rows share a URL, it is
// not fixed which one is returned. Pass -1 as item_type to accept both kinds.
std::optional<MediaRes> media_res_by_url(sqlite3* db, const char* url, int item_type) {
    if (!db || !url) return std::nullopt;
    auto rows = valid_rows(db, "res_url = ?", url, item_type, "media_res_by_url");
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

}  // namespace metadb

// Keyed by the pair (media_id, res_media_id). A first call with (5, 1001) inserts a row, a second
// one with the same pair overwrites its other columns, and (5, 1002) adds a second row. Returns 0
// when the row is stored and -1 otherwise.
extern "C" int metaDB_addMediaRes(sqlite3* db, int media_id, int item_type, int res_media_id,
                                  const char* res_mime_protocol, const char* res_url,
                                  const char* res_resolution, int xcoded, int xcode_setting_index) {
    DMS_MSG("metaDB_addMediaRes(): To add res(%d,%s) for media_id=%d\n", res_media_id, res_url ? res_url : "",
            media_id);
    auto m = checked_main(db, "metaDB_addMediaRes", media_id, item_type, res_url);
    if (!m) return -1;
    Stmt probe(db, "select item_type from media_res where media_id = ? and res_media_id = ?");
    if (!probe) {
        printf("metaDB_addMediaRes(%d): Error for %d! %s\n", probe.prepare_rc(), media_id, sqlite3_errmsg(db));
        return -1;
    }
    probe.bind(media_id, res_media_id);
    int rc = probe.step();
    // Only the step's result is needed, so the probe is released before the write that follows.
    probe.release();
    // An error must not pass for a missing row, or the code below would try to insert or update
    // after a failed read.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        printf("metaDB_addMediaRes(%d): Error for %d! %s\n", rc, media_id, sqlite3_errmsg(db));
        return -1;
    }
    if (rc == SQLITE_DONE) {
        DMS_MSG("metaDB_addMediaRes(): Insert (%d,%d,%d,%s,%s,%s,%d,%d) into media_res\n", media_id, item_type,
                res_media_id, res_mime_protocol ? res_mime_protocol : "", res_url, res_resolution ? res_resolution : "",
                xcoded, xcode_setting_index);
        if (exec_bound(db, "metaDB_addMediaRes(INSERT media_res):",
                       "insert into media_res (media_id, item_type, res_media_id, res_mime_protocol, res_url, "
                       "res_resolution, xcoded, xcode_setting_index, media_fullpath) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       media_id, item_type, res_media_id, res_mime_protocol, res_url, res_resolution, xcoded,
                       xcode_setting_index, m->path) != 0)
            return -1;
        DMS_MSG("metaDB_addMediaRes(): media(%d)'s additional resource is inserted(%d,%s)\n", media_id, res_media_id,
                res_url);
        return 0;
    }
    DMS_MSG("metaDB_addMediaRes(): media_res(%s) has been added before, override its()\n", res_url);
    // The path is written again with the other columns, so registering a rendition anew makes a
    // row valid again whose media_id had come to name another file.
    if (exec_bound(db, "metaDB_addMediaRes(UPDATE media_res):",
                   "update media_res set item_type = ?, res_mime_protocol = ?, res_url = ?, res_resolution = ?, "
                   "xcoded = ?, xcode_setting_index = ?, media_fullpath = ? where media_id = ? and res_media_id = ?",
                   item_type, res_mime_protocol, res_url, res_resolution, xcoded, xcode_setting_index, m->path,
                   media_id, res_media_id) != 0)
        return -1;
    DMS_MSG("metaDB_addMediaRes() media_res(%s)'s attributes are updated\n", res_url);
    return 0;
}

// Unlike metaDB_addMediaRes, this looks for a row by media_id alone, and res_media_id is one of
// the values written. If the media has no row yet, one is inserted.
extern "C" int metaDB_updateMediaRes(sqlite3* db, int media_id, int item_type, int res_media_id,
                                     const char* res_mime_protocol, const char* res_url,
                                     const char* res_resolution, int xcoded, int xcode_setting_index) {
    DMS_MSG("metaDB_updateMediaRes(): media_id=%d\n", media_id);
    auto m = checked_main(db, "metaDB_updateMediaRes", media_id, item_type, res_url);
    if (!m) return -1;
    Stmt probe(db, "select item_type from media_res where media_id = ?");
    if (!probe) {
        printf("metaDB_updateMediaRes(%d): Error for %d! %s\n", probe.prepare_rc(), media_id, sqlite3_errmsg(db));
        return -1;
    }
    probe.bind(media_id);
    int rc = probe.step();
    probe.release();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return -1;
    const char* label = "metaDB_updateMediaRes(UPDATE media):";
    // The update's condition names only media_id, so it addresses each row of that media and not
    // just the one with the given res_media_id. Both branches save the checked item's path.
    int w = rc == SQLITE_DONE
                ? exec_bound(db, label,
                             "insert into media_res (media_id, item_type, res_media_id, res_mime_protocol, res_url, "
                             "res_resolution, xcoded, xcode_setting_index, media_fullpath) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             media_id, item_type, res_media_id, res_mime_protocol, res_url, res_resolution, xcoded,
                             xcode_setting_index, m->path)
                : exec_bound(db, label,
                             "update media_res set item_type = ?, res_media_id = ?, res_mime_protocol = ?, res_url = ?, "
                             "res_resolution = ?, xcoded = ?, xcode_setting_index = ?, media_fullpath = ? where media_id = ?",
                             item_type, res_media_id, res_mime_protocol, res_url, res_resolution, xcoded,
                             xcode_setting_index, m->path, media_id);
    DMS_MSG("metaDB_updateMediaRes(): media(%d)'s resources are %s\n", media_id, w == 0 ? "stored" : "not stored");
    return w == 0 ? 0 : -1;
}

// Removes the media's rows whatever their res_media_id. The main item is not looked up, so rows of
// an item that no longer exists can be removed too.
extern "C" void metaDB_deleteMediaRes(sqlite3* db, int media_id) {
    DMS_MSG("metaDB_deleteMediaRes(): media_id=%d\n", media_id);
    if (!db) return;
    if (exec_bound(db, "metaDB_deleteMediaRes(UPDATE media):", "delete from media_res where media_id = ?", media_id) == 0)
        DMS_MSG("metaDB_deleteMediaRes(): media(Id=%d) is deleted from database\n", media_id);
}

// Counts only rows that still match the main item's path, and leaves out those with res_media_id
// 0. Ids 0, 1001 and 1002 give a count of 2. An unknown media gives 0.
extern "C" int metaDB_getMediaResCount(sqlite3* db, int media_id) {
    DMS_MSG("metaDB_getMediaResCount(): media_id=%d\n", media_id);
    auto m = db ? main_item(db, media_id) : std::nullopt;
    int count = 0;
    if (m)
        for (const MediaRes& r : media_res_rows(db, media_id, m->path.c_str())) count += r.res_media_id != 0;
    DMS_MSG("metaDB_getMediaResCount(): count=%d for media_id(%d)\n", count, media_id);
    return count;
}

// Steps through the renditions of a media in rising id order. With ids 1001 and 1002, a call with
// 0 gives 1001, with 1001 gives 1002 and with 1002 gives 0. The result 0 marks the end, and also
// an unknown media.
extern "C" int metaDB_getMediaResNextId(sqlite3* db, int media_id, int current_res_media_id) {
    DMS_MSG("metaDB_getMediaResNextId(): media_id=%d, current_res_media_id=%d\n", media_id, current_res_media_id);
    auto m = db ? main_item(db, media_id) : std::nullopt;
    int next = 0;
    if (m)
        for (const MediaRes& r : media_res_rows(db, media_id, m->path.c_str()))
            if (r.res_media_id > current_res_media_id) {
                next = r.res_media_id;
                break;
            }
    DMS_MSG("metaDB_getMediaResNextId(): (%d)-->(%d)\n", current_res_media_id, next);
    return next;
}

// Each output that has a value receives a strdup copy, which the caller must free. Outputs are
// left untouched when no row is valid or the column is NULL, so the caller should set the pointers
// to null beforehand. Any output pointer may itself be null.
extern "C" void metaDB_getMediaResByResId(sqlite3* db, int res_media_id, char** res_url, char** res_mime_protocol,
                                          char** res_resolution) {
    DMS_MSG("metaDB_getMediaResByResId(): res_media_id=%d\n", res_media_id);
    if (!db) return;
    auto rows = valid_rows(db, "res_media_id = ?", res_media_id, -1, "metaDB_getMediaResByResId");
    if (rows.empty()) return;
    const MediaRes& r = rows.front();
    auto give = [](char** out, const std::optional<std::string>& v) {
        if (out && v) *out = strdup(v->c_str());
    };
    give(res_url, r.url);
    give(res_mime_protocol, r.protocol);
    give(res_resolution, r.resolution);
    DMS_MSG("metaDB_getMediaResByResId(): res_url(%s),res_mime_protocol(%s),res_resolution(%s)\n",
            r.url ? r.url->c_str() : "", r.protocol ? r.protocol->c_str() : "", r.resolution ? r.resolution->c_str() : "");
}

// Returns 0 when no valid row has this URL. That cannot be mistaken for a real id, because
// main_item accepts only positive ones.
extern "C" int metaDB_getMediaIdByXcodeUrl(sqlite3* db, const char* res_url, int item_type) {
    DMS_MSG("metaDB_getMediaIdByXcodeUrl(%p): xcode_url=%s\n", (void*)db, res_url ? res_url : "");
    auto r = media_res_by_url(db, res_url, item_type);
    if (r) DMS_MSG("metaDB_getMediaIdByXcodeUrl(): A media_id(%d) is found\n", r->media_id);
    DMS_MSG("metaDB_getMediaIdByXcodeUrl(): end\n");
    return r ? r->media_id : 0;
}

// Searches both kinds of item. A result of 0 can mean either that nothing was found or that the
// stored index is 0.
extern "C" int metaDB_getXcodeSettingIndexByXcodeUrl(sqlite3* db, const char* res_url) {
    DMS_MSG("metaDB_getXcodeSettingIndexByXcodeUrl(): xcode_url=%s\n", res_url ? res_url : "");
    auto r = media_res_by_url(db, res_url, -1);
    return r ? r->setting_index : 0;
}

// Removing stored items (one, a container's, a directory's), the clean-up at
// start, the item id of a content URL, the HLS resource rows of an item, and
// the host's artwork-URL update, recording parts and object-id check.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"
#include "vdlna_dms.h"

using namespace metadb;

namespace {

// The upnp_object, item and file_info rows of an id.
int delete_rows(sqlite3* db, uint32_t id) {
    // Each later table is touched only if the one before succeeded, and the first error code is
    // returned. Having no rows for the id is not an error. The caller supplies the transaction
    // that undoes a partial deletion.
    int rc = exec_bound(db, "metaDB_deleteMediaItem(DELETE upnp_object):",
                        "delete from upnp_object where item_id = ?", id);
    if (!rc)
        rc = exec_bound(db, "metaDB_deleteMediaItem(DELETE item):",
                        "delete from item where item_id = ?", id);
    if (!rc)
        rc = exec_bound(db, "metaDB_deleteMediaItem(DELETE file_info):",
                        "delete from file_info where item_id = ?", id);
    return rc;
}

// The channel_info and XcdOutputParams rows of an id.
int delete_extra_rows(sqlite3* db, uint32_t id) {
    // Kept apart from delete_rows() because metaDB_deleteMediaItem() runs it for the item itself
    // but not for the item it references.
    int rc = exec_bound(db, "metaDB_deleteMediaItem(DELETE channel_info):",
                        "delete from  channel_info where item_id=?", id);
    if (!rc)
        rc = exec_bound(db, "metaDB_deleteMediaItem(DELETE channel_info):",
                        "delete from XcdOutputParams where item_id=?", id);
    return rc;
}

// The ids a query with one text (or number) parameter yields; false when it
// cannot be prepared.
template <typename A>
bool collect_ids(sqlite3* db, const char* sql, const A& arg, std::vector<uint32_t>* ids) {
    // The ids are gathered in full before the caller deletes anything, so no select is still
    // walking a table while its rows disappear. They are read as 64-bit values so that ids above
    // the signed 32-bit range survive the cast.
    Stmt st(db, sql);
    if (!st) return false;
    st.bind(arg);
    while (st.step() == SQLITE_ROW) ids->push_back((uint32_t)sqlite3_column_int64(st.get(), 0));
    return true;
}

// Item id of the first row of "select item_id ... where url = ?" under the
// busy rule; -1 when the query cannot be prepared.
int64_t id_for_url(sqlite3* db, const char* sql, const char* url) {
    Stmt st = prepare_busy(db, sql, "metaDB_getItemIdByUrl");
    if (!st) return -1;
    st.bind(url);
    // An address without a row gives 0, which metaDB_getItemIdByUrl() uses as its sign to try the
    // next table.
    return st.step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : 0;
}

// Paths at dir or below it: dir itself, or a binary range from dir + "/" up to
// (not including) dir + "0", the character after "/". Unlike LIKE this is
// case-sensitive and has no wildcards, so /m/movies never takes /m/Movies.
const char* const kUnderDir = "(fullpath = ?1 or (fullpath >= ?2 and fullpath < ?3))";

// Deletes the rows of every file item at dir or below it, table by table;
// 1 (nothing deleted) when one of them references another item, -1 when a
// statement failed (the caller's transaction then undoes the rest).
int delete_under(sqlite3* db, const std::string& dir, const std::string& lo, const std::string& hi) {
    // Built once and reused by the check and the deletions. The numbered parameters let every
    // statement bind the same three values, and the leading space separates the text from the word
    // before it.
    static const std::string kFiles =
        std::string(" (select item_id from file_info where ") + kUnderDir + ")";
    {
        // The table-wise deletion removes just the files under the directory. An item that
        // references another needs that one removed as well, so such a case is counted before
        // anything is deleted.
        std::string sql = std::string("select count(*) from upnp_object where ref_item_id > 0 and "
                                      "item_id in") + kFiles;
        Stmt st(db, sql.c_str());
        if (!st) return -1;
        st.bind(dir, lo, hi);
        // A count that cannot be read is handled like a found reference, which sends the caller to
        // the slower item-by-item way.
        if (st.step() != SQLITE_ROW || sqlite3_column_int64(st.get(), 0) != 0) return 1;
    }
    // The order matters: file_info comes last because the subquery of the other deletions reads
    // it. Were it emptied first, the remaining statements would match nothing and leave orphaned
    // rows.
    for (const char* table : {"item", "upnp_object", "channel_info", "XcdOutputParams", "file_info"}) {
        std::string sql = std::string("delete from ") + table + " where item_id in" + kFiles;
        std::string label = std::string("metaDB_deleteMediaItem(DELETE ") + table + "):";
        if (exec_bound(db, label.c_str(), sql.c_str(), dir, lo, hi) != 0) return -1;
    }
    return 0;
}

}  // namespace

// Returns the parent id of the deleted item, or 0 when nothing was deleted. Since 0 also stands
// for failure, a caller cannot tell a stored parent of 0 from an error.
extern "C" int32_t metaDB_deleteMediaItem(virdir_context* ctx, uint32_t id) {
    if (!ctx || !ctx->metaDB_sql_handle) return 0;
    sqlite3* db = ctx->metaDB_sql_handle;
    ObjectTxn txn(db);
    if (!txn.ok()) return 0;
    int32_t parent = 0;
    int64_t ref = 0;
    {
        // Read before the deletions, since both values vanish with the row. The inner block also
        // closes the select before the tables are changed.
        Stmt st(db, "select parent_id,ref_item_id from upnp_object where item_id = ?");
        if (!st) {
            printf("metaDB_deleteMediaItem(%d): Error for Item(%d)! %s\n", st.prepare_rc(), id,
                   sqlite3_errmsg(db));
            return 0;
        }
        st.bind(id);
        if (st.step() != SQLITE_ROW) {
            printf("metaDB_deleteMediaItem(): Can't find file(Id=%d) in the database!\n", id);
            return 0;
        }
        parent = sqlite3_column_int(st.get(), 0);
        ref = sqlite3_column_int64(st.get(), 1);
    }
    DMS_MSG("metaDB_deleteMediaItem(): To delete file(Id=%d) from the database\n", id);
    int rc = delete_rows(db, id);
    // The referenced item goes along with the one that points to it: deleting item 20 with
    // ref_item_id 8 removes the main rows of both, but the channel and output rows of 20 alone. A
    // reference held by item 8 itself is not followed.
    if (!rc && ref > 0) rc = delete_rows(db, (uint32_t)ref);
    if (!rc) rc = delete_extra_rows(db, id);
    if (rc) {
        printf("metaDB_deleteMediaItem(): file(Id=%d) is kept, its deletion failed\n", id);
        return 0;  // rolled back: the item stays whole
    }
    txn.commit();
    DMS_MSG("metaDB_deleteMediaItem() media(%d) is deleted from its parent(%d)\n", id, parent);
    return parent;
}

// Removes the direct children of the container; the container's own row and deeper levels are not
// selected. The result is 0 in every case, so it tells the caller nothing about success.
extern "C" int32_t metaDB_deleteMediaItemOfContainer(virdir_context* ctx, uint32_t container_id) {
    DMS_MSG("metaDB_deleteMediaItemOfContainer(): To delete objects under container(%d)\n",
            container_id);
    if (!ctx || !ctx->metaDB_sql_handle) return 0;
    sqlite3* db = ctx->metaDB_sql_handle;
    ObjectTxn txn(db);  // one transaction for the whole walk
    std::vector<uint32_t> ids;
    if (!collect_ids(db, "select item_id from upnp_object where parent_id = ?", container_id,
                     &ids)) {
        printf("metaDB_deleteMediaItemOfContainer(%d): Error for parent_id(%d)! %s\n",
               SQLITE_ERROR, container_id, sqlite3_errmsg(db));
        return 0;
    }
    // The result of a single deletion is not looked at, so an item that is already gone does not
    // stop the rest.
    for (uint32_t id : ids) {
        DMS_MSG("metaDB_deleteMediaItemOfContainer(): To delete media(%d)\n", id);
        metaDB_deleteMediaItem(ctx, id);
    }
    txn.commit();
    DMS_MSG("metaDB_deleteMediaItem(): Items under parent_id(=%d) are deleted from the database\n",
            container_id);
    return 0;
}

extern "C" int32_t metaDB_deleteMediaItemWithPathPrefix(virdir_context* ctx, const char* path) {
    if (!ctx || !ctx->metaDB_sql_handle || !path) return 0;
    DMS_MSG("metaDB_deleteMediaItemWithPathPrefix(): To delete objects with path prefix(%s)\n",
            path);
    sqlite3* db = ctx->metaDB_sql_handle;
    // Whole path components only: /media/sda1 is not a prefix of /media/sda10.
    std::string dir(path);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    // For "/media/sda1/" the range runs from "/media/sda1/" up to "/media/sda10".
    // "/media/sda1/a.mp3" falls inside, while "/media/sda10/b.mp3" sorts after the upper end and
    // is left alone. A path of slashes alone trims to nothing and gives the range "/" to "0",
    // which covers every absolute path.
    const std::string lo = dir + "/", hi = dir + "0";
    ObjectTxn txn(db);
    std::vector<uint32_t> ids;
    {
        // The ids are needed for the item-by-item way and for the traces, and must be read now
        // because delete_under() removes the rows they come from.
        Stmt st(db, (std::string("select item_id from file_info where ") + kUnderDir).c_str());
        if (!st) {
            printf("metaDB_deleteMediaItemWithPathPrefix(%d): Error for prefix(%s)! %s\n",
                   st.prepare_rc(), path, sqlite3_errmsg(db));
            return 0;
        }
        st.bind(dir, lo, hi);
        while (st.step() == SQLITE_ROW) ids.push_back((uint32_t)sqlite3_column_int64(st.get(), 0));
    }
    // Nothing matched, so the transaction can end without a commit.
    if (ids.empty()) return 0;
    // Three outcomes follow: a negative value abandons the work, 1 means nothing was deleted yet
    // and the items are walked singly, and 0 means the tables are done.
    int rc = delete_under(db, dir, lo, hi);
    if (rc < 0) {
        printf("metaDB_deleteMediaItemWithPathPrefix(): items under %s are kept, their deletion failed\n",
               path);
        return 0;  // rolled back
    }
    // An id in the list may already have been removed as the reference of an earlier one.
    // metaDB_deleteMediaItem() then reports it as not found and the loop goes on.
    if (rc == 1)  // some item references another one: the item-by-item way follows it
        for (uint32_t id : ids) metaDB_deleteMediaItem(ctx, id);
    for (uint32_t id : ids)
        DMS_MSG("metaDB_deleteMediaItemWithPathPrefix(): media(%d) is deleted for prefix(%s)\n", id,
                path);
    txn.commit();
    DMS_MSG("metaDB_deleteMediaItemWithPathPrefix(): Items with prefix(%s) are deleted from the database\n",
            path);
    return 0;
}

// Clears the records of the folders stored in the system table and then those of the folders now
// set. It has to run while the system row still holds the earlier folders, or their items would
// not be found.
extern "C" void metaDB_remove_missed_files(DmsOpenSettings* settings, virdir_context* ctx) {
    DMS_MSG("metaDB_remove_missed_files(): To remove files on the old folders...\n");
    if (!ctx || !ctx->metaDB_sql_handle) return;
    sqlite3* db = ctx->metaDB_sql_handle;
    // Holds copies, because the column texts belong to the statement and are gone once the block
    // below closes it.
    std::vector<std::string> old_dirs;
    {
        Stmt st = prepare_busy(db, "select mediaDir,extMediaDir,recordDir from system",
                               "metaDB_remove_missed_files");
        if (!st) {
            printf("metaDB_remove_missed_files(): Error(%d)! %s\n", st.prepare_rc(),
                   sqlite3_errmsg(db));
            return;
        }
        if (st.step() == SQLITE_ROW) {
            // Used for the trace alone; a null column becomes a printable text so that %s does not
            // get a null pointer.
            auto text = [&](int i) {
                const char* d = (const char*)sqlite3_column_text(st.get(), i);
                return d ? d : "(null)";
            };
            if (settings)
                DMS_MSG("metaDB_remove_missed_files():old settings(%s,%s,%s) ---> new settings(%s,%s,%s)\n",
                        text(0), text(1), text(2), settings->mediaDir, settings->extMediaDir,
                        settings->recordedDir);
            // Null columns are left out here, so the printable substitute from the trace is not
            // taken for a folder.
            for (int i = 0; i < 3; ++i)
                if (const char* d = (const char*)sqlite3_column_text(st.get(), i))
                    old_dirs.emplace_back(d);
        } else {
            printf("metaDB_remove_missed_files(): Impossible for nothing is got!");
        }
    }
    // Runs after the block has closed the select on the system table. Each folder is deleted in a
    // transaction of its own, so a failure in one does not undo another.
    for (const auto& d : old_dirs) metaDB_deleteMediaItemWithPathPrefix(ctx, d.c_str());
    DMS_MSG("metaDB_remove_missed_files(): To remove all the current files' records...\n");
    // Without new settings just the stored folders are cleared.
    if (!settings) return;
    // An empty setting is skipped, since its prefix range would cover every absolute path instead
    // of no files.
    for (const char* d : {settings->mediaDir, settings->extMediaDir, settings->recordedDir})
        if (d[0]) metaDB_deleteMediaItemWithPathPrefix(ctx, d);
}

// Looks among the channels first and then among the files, so a channel wins when both tables hold
// the address. Returns 0 for a null argument, an unknown address or a failed query.
extern "C" uint32_t metaDB_getItemIdByUrl(sqlite3* main, const char* url) {
    if (!main || !url) return 0;
    ReadConn reader(main);
    sqlite3* db = reader.get();
    int64_t id = id_for_url(db, "select item_id from channel_info where url = ?", url);
    // A failed query ends the search here; just a clean miss, reported as 0, moves on to the
    // files.
    if (id < 0) {
        printf("metaDB_getItemIdByUrl(%d): Error!!! %s. \n", SQLITE_ERROR, sqlite3_errmsg(db));
        return 0;
    }
    if (id == 0) {
        DMS_MSG("metaDB_getItemIdByUrl(): url(%s) is not for a channel(%s). Try the file...\n", url,
                "channel_info");
        id = id_for_url(db, "select item_id from file_info where url = ?", url);
        if (id < 0) {
            printf("metaDB_getItemIdByUrl(%d): Error!!! %s. sqlcmd=%s\n", SQLITE_ERROR,
                   sqlite3_errmsg(db), "select item_id from file_info where url = ?");
            return 0;
        }
        if (id == 0) {
            printf("metaDB_getItemIdByUrl(): url(%s) is not for a file(%s).\n", url, "file_info");
            return 0;
        }
    }
    DMS_MSG("metaDB_getItemIdByUrl(): return %d\n", (int)id);
    return (uint32_t)id;
}

extern "C" uint32_t metaDB_getHlsResCount(sqlite3* db, const char* url) {
    // Also covers null arguments: the lookup gives 0 for them, so the code after the test can rely
    // on db and url being set.
    uint32_t id = metaDB_getItemIdByUrl(db, url);
    if (!id) {
        DMS_MSG("metaDB_getHlsResCount(): invalid url(%s)\n", url ? url : "");
        return 0;
    }
    ReadConn reader(db);
    db = reader.get();
    // An aggregate without grouping yields one row even when nothing matches, so an item without
    // resources comes back as a count of 0 and not as a missing row.
    Stmt st = prepare_busy(db, "select count(res_media_id) from media_res where media_id = ?",
                           "metaDB_getHlsResCount");
    if (!st) {
        printf("metaDB_getHlsResCount(%d): Error!!! %s. \n", st.prepare_rc(), sqlite3_errmsg(db));
        return 0;
    }
    st.bind(id);
    if (st.step() != SQLITE_ROW) {
        DMS_MSG("metaDB_getHlsResCount(): no xcoded resource is found for url(%s)\n", url);
        return 0;
    }
    uint32_t n = (uint32_t)sqlite3_column_int64(st.get(), 0);
    DMS_MSG("metaDB_getHlsResCount(): %d resources for url(%s)\n", n, url);
    return n;
}

// Returns 1 with the title copied, or 0 when the address is unknown, the index is out of range or
// there is no buffer. The buffer is left untouched in the cases that return 0.
extern "C" int metaDB_getHlsResTitleFromOrigUrl(sqlite3* db, const char* url, int index,
                                                char* title, size_t size) {
    DMS_MSG("metaDB_getHlsResTitleFromOrigUrl(): To find %d-th resource for url(%s)\n", index,
            url ? url : "");
    uint32_t id = metaDB_getItemIdByUrl(db, url);
    if (!id) {
        DMS_MSG("metaDB_getHlsResTitleFromOrigUrl(): invalid url(%s)\n", url ? url : "");
        return 0;
    }
    // The sort by item_id keeps the numbering stable between calls, so a caller can count up from
    // 0 to the value of metaDB_getHlsResCount() less one.
    const char* sql = "select title from upnp_object where item_id in (select res_media_id from "
                      "media_res where media_id = ?) order by item_id";
    ReadConn reader(db);
    db = reader.get();
    Stmt st = prepare_busy(db, sql, "metaDB_getHlsResTitleFromOrigUrl");
    if (!st) {
        printf("metaDB_getHlsResTitleFromOrigUrl(%d): Error!!! %s. sqlcmd=%s\n", st.prepare_rc(),
               sqlite3_errmsg(db), sql);
        return 0;
    }
    st.bind(id);
    // Rows before the wanted one are stepped over. A negative index matches no row and, like one
    // past the end, falls out of the loop to the final return.
    for (int row = 0; st.step() == SQLITE_ROW; ++row) {
        if (row != index) continue;
        if (!title || size == 0) return 0;
        const char* t = (const char*)sqlite3_column_text(st.get(), 0);
        // Leaves two bytes of the buffer out of the copy: a size of 10 allows 8 title bytes plus
        // the terminator, and a size of 1 or 2 gives an empty title. The test on size keeps the
        // unsigned subtraction from wrapping.
        size_t n = t ? strlen(t) : 0, cap = size >= 2 ? size - 2 : 0;
        if (n > cap) n = cap;
        // A null title is copied as an empty one, with n at 0, and still counts as found.
        memcpy(title, t ? t : "", n);
        title[n] = '\0';
        DMS_MSG("metaDB_getHlsResTitleFromOrigUrl(): res title(%s) is for (%s)\n", title, url);
        return 1;
    }
    return 0;
}

// Takes the first media row that uses the picture and sets both addresses on all rows of that
// media path. Other media paths sharing the picture are not changed, unlike in
// metaDB_modifyMediaArtworkUri().
extern "C" void metaDB_updateAlbumart_uri(sqlite3* db, const char* picture_path, const char* url) {
    if (!db || !picture_path || !url) return;
    DMS_MSG("metaDB_updateAlbumart_uri(): albumart_uri = %s, %s\n", url, picture_path);
    std::string media_path;
    {
        Stmt st(db, "select fullpath from media where albumart_fullpath = ? ");
        if (!st) {
            printf("metaDB_updateAlbumart_uri(%d): Error for %s! %s\n", st.prepare_rc(),
                   picture_path, sqlite3_errmsg(db));
            return;
        }
        st.bind(picture_path);
        // A picture that no media row uses, or a row with a null path, ends the call without a
        // message.
        if (st.step() != SQLITE_ROW || !sqlite3_column_text(st.get(), 0)) return;
        // Copied because the text belongs to the statement, which is closed before the updates use
        // the path.
        media_path = (const char*)sqlite3_column_text(st.get(), 0);
    }
    exec_bound(db, "metaDB_updateAlbumart_uri(UPDATE media):",
               "update media set albumart_uri = ? where fullpath = ?", url, media_path);
    exec_bound(db, "metaDB_updateAlbumart_uri(UPDATE media):",
               "update media set icon_uri = ? where fullpath = ?", url, media_path);
}

// Builds a linked list that passes to the caller. Null stands for an empty result as well as for a
// failed query.
extern "C" srs_part* metaDB_get_rs_parts(sqlite3* db, int rs_id) {
    if (!db) return nullptr;
    ReadConn reader(db);
    db = reader.get();
    Stmt st = prepare_busy(db, "select tag,value,prop from srs_parts where rs_id = ?;",
                           "metaDB_get_rs_parts");
    if (!st) {
        printf("metaDB_get_rs_parts(%d): Error!!! %s. \n", st.prepare_rc(), sqlite3_errmsg(db));
        return nullptr;
    }
    st.bind(rs_id);
    srs_part* head = nullptr;
    // Points at the link to fill next: the head at first, then the next field of the last node.
    // Nodes are thus appended in row order without a special case for the first.
    srs_part** tail = &head;
    while (st.step() == SQLITE_ROW) {
        // Zeroed memory leaves the next field null, so the list is properly ended after every
        // round.
        auto* node = (srs_part*)calloc(1, sizeof(srs_part));
        // When memory runs out, the nodes built so far are still returned, so a shorter list is
        // possible.
        if (!node) break;
        // Column text does not outlive the next step of the statement, so the node takes its
        // fields through col_dup() instead of keeping the raw pointers.
        node->tag = col_dup(st.get(), 0);
        node->value = col_dup(st.get(), 1);
        node->prop = col_dup(st.get(), 2);
        *tail = node;
        tail = &node->next;
    }
    return head;
}

// Returns 1 when a upnp_object row has this id and 0 otherwise, with a failed query counted as not
// valid.
extern "C" int metaDB_validCDSObjectID(sqlite3* db, const char* id_text) {
    if (!db || !id_text) return 0;
    // Reads the leading digits and ignores what follows, so "12abc" is checked as 12. Text without
    // a leading number becomes 0 and is looked up as that id.
    int id = atoi(id_text);
    ReadConn reader(db);
    db = reader.get();
    Stmt st = prepare_busy(db, "select item_id from upnp_object where item_id = ?",
                           "metaDB_validCDSObjectID");
    if (!st) {
        printf("metaDB_validCDSObjectID(%d): Error!!! %s. \n", st.prepare_rc(), sqlite3_errmsg(db));
        return 0;
    }
    st.bind(id);
    if (st.step() == SQLITE_ROW) return 1;
    DMS_MSG("metaDB_validCDSObjectID(): There is no this UPnP item with id(%s)\n", id_text);
    return 0;
}

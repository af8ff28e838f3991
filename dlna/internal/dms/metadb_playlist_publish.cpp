/* Publication of the registered playlists after the first scan: each entry
 * is resolved to the content URL of a scanned file (remote "http://" entries
 * stay as written), the playlist gets a URL of its own and a playlistItem
 * object under the Playlists container; later rescans resolve the entries
 * of the published playlists again. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"
#include "metadb_playlist.h"
#include "metadb_playlist_internal.h"

using namespace metadb;

namespace {

struct PlaylistRow {
    int32_t id = 0;
    std::string name, path, type;
};

struct EntryRow {
    int64_t rowid = 0;
    std::string entry;
};

/* The playlists not yet published, or the published ones. */
std::vector<PlaylistRow> playlists(sqlite3* db, bool published)
{
    std::vector<PlaylistRow> rows;
    Stmt st = prepare_busy(db, published ? "select id,name,fullpath,type from playlist where url != 'NULL' order by id"
                                         : "select id,name,fullpath,type from playlist where url = 'NULL' order by id",
                           "metaDB_setupAudioPlaylist");
    if (!st) {
        DMS_MSG("metaDB_setupAudioPlaylist(%d): Error! %s\n", st.prepare_rc(), sqlite3_errmsg(db));
        return rows;
    }
    while (st.step() == SQLITE_ROW) {
        PlaylistRow r;
        r.id = sqlite3_column_int(st.get(), 0);
        const char* t;
        if ((t = col_text(st.get(), 1))) r.name = t;
        if ((t = col_text(st.get(), 2))) r.path = t;
        if ((t = col_text(st.get(), 3))) r.type = std::string(t).substr(0, 6);
        rows.push_back(std::move(r));
    }
    return rows;
}

std::vector<EntryRow> entries_of(sqlite3* db, int32_t playlist_id)
{
    std::vector<EntryRow> rows;
    Stmt st = prepare_busy(db, "select rowid,fullpath from playlist_item where playlist_id = ? order by rowid",
                           "metaDB_setupAudioPlaylist");
    if (!st) {
        DMS_MSG("metaDB_setupAudioPlaylist(%d): Error! %s\n", st.prepare_rc(), sqlite3_errmsg(db));
        return rows;
    }
    st.bind(playlist_id);
    while (st.step() == SQLITE_ROW) {
        const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
        rows.push_back({sqlite3_column_int64(st.get(), 0), t ? t : ""});
    }
    return rows;
}

/* Resolves the entries of one playlist and stores their URLs; an entry that
 * no longer names a scanned file loses its URL when forget is set. Each
 * update names its row, so equal entry texts of other playlists are left
 * alone. */
void resolve_entries(sqlite3* db, StoredFiles& files, const PlaylistRow& pl, bool forget)
{
    Stmt remote = prepare_busy(db, "update playlist_item set url=? where rowid = ?", "metaDB_setupAudioPlaylist");
    Stmt local = prepare_busy(db, "update playlist_item set fullpath=?,url=? where rowid = ?", "metaDB_setupAudioPlaylist");
    for (EntryRow& e : entries_of(db, pl.id)) {
        if (e.entry.compare(0, 7, "http://") == 0) {
            DMS_MSG("metaDB_setupAudioPlaylist(): The file(%s) is outside the DMS' service\n", e.entry.c_str());
            run_prepared(db, remote, "metaDB_setupAudioPlaylist(update playlist_item): remote url", e.entry,
                         static_cast<long long>(e.rowid));
            continue;
        }
        std::string copy = e.entry;
        char* found = match_playlist_entry(files, pl.path.c_str(), copy.data());
        if (!found) DMS_MSG("metaDB_setupAudioPlaylist():  Skip this file(%s), can't find it!\n", e.entry.c_str());
        if (found || forget)
            run_prepared(db, local, "metaDB_setupAudioPlaylist(update playlist_item): local file", copy.c_str(),
                         found, static_cast<long long>(e.rowid));
        free(found);
    }
}

/* Resolves the entries of one playlist and marks it published with its URL;
 * false (nothing kept) when the playlist row could not be marked. */
bool resolve_and_mark(virdir_context* ctx, StoredFiles& files, uint32_t container_id, const PlaylistRow& pl,
                      uint32_t object_id, const std::string& url)
{
    sqlite3* db = ctx->metaDB_sql_handle;
    ObjectTxn txn(db);
    resolve_entries(db, files, pl, false);
    DMS_MSG("metaDB_setupAudioPlaylist(): the url=%s\n", url.c_str());
    int rc = exec_bound(db, "metaDB_setupAudioPlaylist(update playlist):url",
                        "update playlist set url=?,parent_id=?,item_id=? where id = ?", url, container_id, object_id,
                        pl.id);
    return rc == 0 && txn.commit() == 0;
}

const char* protocol_of(const std::string& type)
{
    if (type.compare(0, 3, "m3u") == 0 || type.compare(0, 4, "em3u") == 0) return "http-get:*:audio/mpegurl:";
    if (type.compare(0, 3, "pls") == 0) return "http-get:*:audio/x-scpls:";
    return "";
}

/* The playlistItem object of a published playlist, under the container. */
void insert_object(virdir_context* ctx, cds_object* container, const PlaylistRow& pl, uint32_t id,
                   const std::string& url)
{
    cds_object* obj = cds_object_create();
    if (!obj) return;
    obj->id = id;
    snprintf(obj->restricted, sizeof obj->restricted, "%s", "1");
    snprintf(obj->mime_class, sizeof obj->mime_class, "%s", "object.item.playlistItem");
    snprintf(obj->file_info.protocol, sizeof obj->file_info.protocol, "%s", protocol_of(pl.type));
    snprintf(obj->file_info.url, sizeof obj->file_info.url, "%s", url.c_str());
    obj->file_info.MediaType = DMS_MEDIA_AUDIO;
    obj->dlna_info.itemType = DMS_ITEM_FILE;
    cds_object_set_title(obj, pl.name.c_str());
    DMS_MSG("metaDB_setupAudioPlaylist(Id=%d): url(%s), protocol(%s)\n", id, obj->file_info.url,
            obj->file_info.protocol);
    bool stored;
    {
        dirdb_write_guard hold;
        stored = container && insert_item(container, obj) == 0;
    }
    if (!stored) printf("metaDB_setupAudioPlaylist(): playlist(%s) could not be stored\n", pl.path.c_str());
    if (stored && !sql_cds_tree) add_to_free_list(ctx, obj);
    else release_new_item(ctx, obj);
}

}  // namespace

extern "C" {

void metaDB_setupAudioPlaylist(virdir_context* ctx, uint32_t container_id)
{
    DMS_MSG("metaDB_setupAudioPlaylist(): \n");
    if (!ctx || !ctx->metaDB_sql_handle) return;
    cds_object* container = get_container(ctx->DirRoot, container_id);
    std::vector<PlaylistRow> todo = playlists(ctx->metaDB_sql_handle, false);
    if (todo.empty()) return;
    auto files = stored_files_in_memory(ctx->metaDB_sql_handle);
    metaDB_beginBatch(ctx->metaDB_sql_handle);  // the playlists' writes share transactions
    // The list is taken once: a playlist that fails is not tried again.
    for (const PlaylistRow& pl : todo) {
        DMS_MSG("metaDB_setupAudioPlaylist(): id=%d, type=%s\n", pl.id, pl.type.c_str());
        DMS_MSG("metaDB_setupAudioPlaylist(): To create a playlistItem with title(%s)\n", pl.name.c_str());
        uint32_t n = dirdb_take_object_ids(ctx, 1);
        std::string url = std::string(ctx->BroadcastHttpBaseURL) + "/?id=" + std::to_string(n);
        if (url.size() >= CDS_URL_CAP || !resolve_and_mark(ctx, *files, container_id, pl, n, url)) {
            printf("metaDB_setupAudioPlaylist(): playlist(%s) is not published\n", pl.path.c_str());
            continue;
        }
        insert_object(ctx, container, pl, n, url);
        DMS_MSG("metaDB_setupAudioPlaylist(): end of one playlist file\n");
    }
    metaDB_commitBatch(ctx->metaDB_sql_handle);
    DMS_MSG("metaDB_setupAudioPlaylist(): End of processing all playlist files\n");
    DMS_MSG("metaDB_setupAudioPlaylist(): end\n");
}

void metaDB_refreshPlaylists(virdir_context* ctx)
{
    if (!ctx || !ctx->metaDB_sql_handle) return;
    sqlite3* db = ctx->metaDB_sql_handle;
    std::vector<PlaylistRow> todo = playlists(db, true);
    if (todo.empty()) return;
    DMS_MSG("metaDB_refreshPlaylists(): %zu playlists\n", todo.size());
    auto files = stored_files_in_memory(db);
    metaDB_beginBatch(db);
    for (const PlaylistRow& pl : todo) {
        ObjectTxn txn(db);
        resolve_entries(db, *files, pl, true);
        txn.commit();
    }
    metaDB_commitBatch(db);
}

}  // extern "C"

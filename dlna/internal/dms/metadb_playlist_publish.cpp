/* Publication of the registered playlists after the first scan: each entry
 * is resolved to the content URL of a scanned file (remote "http://" entries
 * stay as written), the playlist gets a URL of its own and a playlistItem
 * object under the Playlists container. Only scanned files are ever named. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"
#include "metadb_playlist.h"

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

bool is_regular(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* "/a/b/../c" names the file "/a/c": scanned paths are stored in that form
 * (an absolute path; ".." at the root stays at the root). */
std::string normal_form(const std::string& path)
{
    if (path.find("/.") == std::string::npos && path.find("//") == std::string::npos) return path;
    std::string out;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string_view seg(path.data() + pos, end - pos);
        if (seg == "..") {
            size_t cut = out.rfind('/');
            out.resize(cut == std::string::npos ? 0 : cut);
        } else if (!seg.empty() && seg != ".") {
            out += '/';
            out += seg;
        }
        pos = end + 1;
    }
    return out.empty() ? "/" : out;
}

/* "%" and the name with LIKE's wildcards and the escape character escaped. */
std::string ends_with_pattern(const char* name)
{
    std::string p = "%";
    for (const char* c = name; *c; ++c) {
        if (*c == '%' || *c == '_' || *c == '\\') p += '\\';
        p += *c;
    }
    return p;
}

/* The best of the stored paths that end with path's last component: the
 * one sharing the longest tail with path, the first (smallest item id) of
 * equal ones. */
class BestMatch {
public:
    explicit BestMatch(const char* path) : path_(path) {}
    void offer(const char* candidate)
    {
        int32_t score = rev_strcmp(candidate, path_);
        if (score <= score_) return;
        if (score_ >= 0) DMS_MSG("metadb_searchFile(): %s looks more correct than %s\n", candidate, best_.c_str());
        best_ = candidate;
        score_ = score;
    }
    char* result() const
    {
        if (score_ < 0) {
            DMS_MSG("metadb_searchFile(): Can't find the similar file(%s)\n", path_);
            return nullptr;
        }
        DMS_MSG("metadb_searchFile(): file(%s) is corrected to be file(%s)\n", path_, best_.c_str());
        return strdup(best_.c_str());
    }

private:
    const char* path_;
    std::string best_;
    int32_t score_ = -1;
};

const char* last_component(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* Where the matcher finds scanned files: their URLs by stored path and the
 * stored-path search. */
class StoredFiles {
public:
    virtual ~StoredFiles() = default;
    virtual char* url_of(const std::string& path) = 0;
    virtual char* search(const char* path) = 0;
};

/* Asks the database for each lookup. */
class StoredInDb : public StoredFiles {
public:
    explicit StoredInDb(sqlite3* db) : db_(db) {}
    char* url_of(const std::string& path) override
    {
        Stmt st = prepare_busy(db_, "select url from file_info where fullpath = ?", "metaDB_getMatchedItemUrl");
        if (!st) {
            printf("metaDB_getMatchedItemUrl(%d): Error! %s\n", st.prepare_rc(), sqlite3_errmsg(db_));
            return nullptr;
        }
        st.bind(path);
        return st.step() == SQLITE_ROW ? col_dup(st.get(), 0) : nullptr;
    }
    char* search(const char* path) override { return metadb_searchFile(db_, path); }

private:
    sqlite3* db_;
};

/* The scanned files read once, for a publication of many entries. */
class StoredInMemory : public StoredFiles {
public:
    explicit StoredInMemory(sqlite3* db)
    {
        Stmt st = prepare_busy(db, "select fullpath,url from file_info order by item_id", "metaDB_setupAudioPlaylist");
        if (!st) {
            printf("metaDB_getMatchedItemUrl(%d): Error! %s\n", st.prepare_rc(), sqlite3_errmsg(db));
            return;
        }
        while (st.step() == SQLITE_ROW) {
            const char* path = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
            const char* url = col_text(st.get(), 1);
            if (!path) continue;
            paths_.emplace_back(path);
            if (url) urls_.emplace(path, url);
        }
    }
    char* url_of(const std::string& path) override
    {
        auto it = urls_.find(path);
        return it == urls_.end() ? nullptr : strdup(it->second.c_str());
    }
    // The LIKE "%<name>" of the stored-path search: ASCII letters compared
    // without regard to case.
    char* search(const char* path) override
    {
        const char* name = last_component(path);
        if (!*name) return BestMatch(path).result();
        const size_t n = strlen(name);
        BestMatch best(path);
        for (const std::string& p : paths_)
            if (p.size() >= n && strncasecmp(p.c_str() + p.size() - n, name, n) == 0) best.offer(p.c_str());
        return best.result();
    }

private:
    std::vector<std::string> paths_;
    std::unordered_map<std::string, std::string> urls_;
};

/* The URL of the scanned file stored at path, NULL when there is none. */
char* url_of_stored(StoredFiles& files, const std::string& path)
{
    char* url = files.url_of(path);
    if (!url) DMS_MSG("metaDB_getMatchedItemUrl(): Can't find the corrected file(%s)\n", path.c_str());
    return url;
}

char* match_entry(StoredFiles& files, const char* playlist_path, char* entry)
{
    DMS_MSG("metaDB_getMatchedItemUrl():%s\n", entry);
    // Only an absolute entry is tried as it stands: a relative one belongs to
    // the playlist's folder, never to the server's working directory.
    if (entry[0] == '/' && is_regular(entry)) {
        DMS_MSG("metaDB_getMatchedItemUrl(): This is a local filepath\n");
        return url_of_stored(files, normal_form(entry));
    }
    DMS_MSG("metaDB_getMatchedItemUrl(): The file(%s) can't be found, try to match it from the scanned database\n",
            entry);
    for (char* c = entry; *c; ++c)
        if (*c == '\\') *c = '/';
    const char* rel = entry[0] && entry[1] == ':' ? entry + 2 : entry;
    std::string dir = playlist_path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "" : dir.substr(0, slash);
    std::string candidate;
    if (rel[0] == '/') {
        char* found = files.search(rel);
        if (found) candidate = found;
        free(found);
    } else {
        candidate = dir + "/" + rel;
    }
    if (candidate.empty()) {
        DMS_MSG("metaDB_getMatchedItemUrl(): Can't find the file(%s)\n", entry);
        return nullptr;
    }
    candidate = normal_form(candidate);
    if (candidate[0] != '/' || !is_regular(candidate)) {
        DMS_MSG("metaDB_getMatchedItemUrl(): The composited filepath(%s) is incorrect!\n", candidate.c_str());
        return nullptr;
    }
    return url_of_stored(files, candidate);
}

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
    for (EntryRow& e : entries_of(db, pl.id)) {
        if (e.entry.compare(0, 7, "http://") == 0) {
            DMS_MSG("metaDB_setupAudioPlaylist(): The file(%s) is outside the DMS' service\n", e.entry.c_str());
            exec_bound(db, "metaDB_setupAudioPlaylist(update playlist_item): remote url",
                       "update playlist_item set url=? where rowid = ?", e.entry, static_cast<long long>(e.rowid));
            continue;
        }
        std::string copy = e.entry;
        char* found = match_entry(files, pl.path.c_str(), copy.data());
        if (!found) DMS_MSG("metaDB_setupAudioPlaylist():  Skip this file(%s), can't find it!\n", e.entry.c_str());
        if (found || forget)
            exec_bound(db, "metaDB_setupAudioPlaylist(update playlist_item): local file",
                       "update playlist_item set fullpath=?,url=? where rowid = ?", copy.c_str(), found,
                       static_cast<long long>(e.rowid));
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

int32_t rev_strcmp(const char* a, const char* b)
{
    if (!a || !b) return 0;
    size_t la = strlen(a), lb = strlen(b);
    size_t shorter = la < lb ? la : lb;
    size_t limit = shorter ? shorter - 1 : 0, n = 0;
    while (n < limit && a[la - 1 - n] == b[lb - 1 - n]) ++n;
    return static_cast<int32_t>(n);
}

char* metadb_searchFile(sqlite3* db, const char* path)
{
    if (!db || !path) return nullptr;
    const char* name = last_component(path);
    if (!*name) return BestMatch(path).result();
    Stmt st = prepare_busy(db, "select fullpath from file_info where fullpath like ? escape '\\' order by item_id",
                           "metadb_searchFile");
    if (!st) {
        printf("metadb_searchFile(%d): Error! %s\n", st.prepare_rc(), sqlite3_errmsg(db));
        return nullptr;
    }
    st.bind(ends_with_pattern(name));
    BestMatch best(path);
    while (st.step() == SQLITE_ROW)
        if (const char* cand = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0))) best.offer(cand);
    return best.result();
}

char* metaDB_getMatchedItemUrl(virdir_context* ctx, const char* playlist_path, char* entry)
{
    if (!ctx || !ctx->metaDB_sql_handle || !playlist_path || !entry) return nullptr;
    StoredInDb files(ctx->metaDB_sql_handle);
    return match_entry(files, playlist_path, entry);
}

void metaDB_setupAudioPlaylist(virdir_context* ctx, uint32_t container_id)
{
    DMS_MSG("metaDB_setupAudioPlaylist(): \n");
    if (!ctx || !ctx->metaDB_sql_handle) return;
    cds_object* container = get_container(ctx->DirRoot, container_id);
    std::vector<PlaylistRow> todo = playlists(ctx->metaDB_sql_handle, false);
    if (todo.empty()) return;
    StoredInMemory files(ctx->metaDB_sql_handle);
    metaDB_beginBatch(ctx->metaDB_sql_handle);  // the playlists' writes share transactions
    // The list is taken once: a playlist that fails is not tried again.
    for (const PlaylistRow& pl : todo) {
        DMS_MSG("metaDB_setupAudioPlaylist(): id=%d, type=%s\n", pl.id, pl.type.c_str());
        DMS_MSG("metaDB_setupAudioPlaylist(): To create a playlistItem with title(%s)\n", pl.name.c_str());
        uint32_t n = dirdb_take_object_ids(ctx, 1);
        std::string url = std::string(ctx->BroadcastHttpBaseURL) + "/?id=" + std::to_string(n);
        if (url.size() >= CDS_URL_CAP || !resolve_and_mark(ctx, files, container_id, pl, n, url)) {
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
    StoredInMemory files(db);
    metaDB_beginBatch(db);
    for (const PlaylistRow& pl : todo) {
        ObjectTxn txn(db);
        resolve_entries(db, files, pl, true);
        txn.commit();
    }
    metaDB_commitBatch(db);
}

}  // extern "C"

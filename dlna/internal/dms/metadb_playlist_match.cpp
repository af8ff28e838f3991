/* Matching a playlist entry to a scanned file: an absolute path as it
 * stands, a relative one (drive letters and backslashes allowed) under the
 * playlist's folder, an absolute Windows path by the stored path sharing the
 * longest tail; only regular files that the scan published are named. */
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
#include "dms_msg.h"
#include "metadb_internal.h"
#include "metadb_playlist.h"
#include "metadb_playlist_internal.h"

using namespace metadb;

namespace {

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
    bool regular(const std::string& path) override { return is_regular(path); }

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
    // Playlists name the same files again and again: each is checked once.
    bool regular(const std::string& path) override
    {
        auto it = regular_.find(path);
        if (it == regular_.end()) it = regular_.emplace(path, is_regular(path)).first;
        return it->second;
    }

private:
    std::vector<std::string> paths_;
    std::unordered_map<std::string, std::string> urls_;
    std::unordered_map<std::string, bool> regular_;
};

/* The URL of the scanned file stored at path, NULL when there is none. */
char* url_of_stored(StoredFiles& files, const std::string& path)
{
    char* url = files.url_of(path);
    if (!url) DMS_MSG("metaDB_getMatchedItemUrl(): Can't find the corrected file(%s)\n", path.c_str());
    return url;
}

}  // namespace

char* metadb::match_playlist_entry(StoredFiles& files, const char* playlist_path, char* entry)
{
    DMS_MSG("metaDB_getMatchedItemUrl():%s\n", entry);
    // Only an absolute entry is tried as it stands: a relative one belongs to
    // the playlist's folder, never to the server's working directory.
    if (entry[0] == '/' && files.regular(entry)) {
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
    if (candidate[0] != '/' || !files.regular(candidate)) {
        DMS_MSG("metaDB_getMatchedItemUrl(): The composited filepath(%s) is incorrect!\n", candidate.c_str());
        return nullptr;
    }
    return url_of_stored(files, candidate);
}

std::unique_ptr<StoredFiles> metadb::stored_files_in_memory(sqlite3* db)
{
    return std::make_unique<StoredInMemory>(db);
}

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
    return match_playlist_entry(files, playlist_path, entry);
}

}  // extern "C"

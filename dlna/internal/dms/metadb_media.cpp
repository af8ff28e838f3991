// Media rows: the published URL and MP3 tag values of media files, the
// readers that apply the artwork links to an item object, and the changed
// marks of the post-scan refresh.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb_internal.h"
#include "metadb_media.h"

using namespace metadb;

namespace {

// A written update of the path's rows, in a transaction of its own.
template <typename... A>
void update_rows(sqlite3* db, const char* label, const char* sql, const A&... args) {
    // Becomes a savepoint when a scan batch is open, so the change then reaches other connections
    // only with the batch's commit. A failed update shows only in the message exec_bound prints.
    ObjectTxn txn(db);
    exec_bound(db, label, sql, args...);
    txn.commit();
}

const char* path_of(const cds_object* item) {
    if (item->dlna_info.itemType == DMS_ITEM_FILE) {
        DMS_MSG("metaDB_updateItemMovieInfo(): for movie file (%s)\n", item->file_info.fullpath);
        // The path points into the item itself, so it stays usable only as long as the item does.
        return item->file_info.fullpath;
    }
    if (item->dlna_info.itemType == DMS_ITEM_CHANNEL) {
        DMS_MSG("metaDB_updateItemMovieInfo(): for movie channel(%s)\n", item->channel_info.fullpath);
        return item->channel_info.fullpath;
    }
    printf("metaDB_updateItemMovieInfo(): Not defined item_type(%d)!\n", item->dlna_info.itemType);
    // For any other item type there is no path, and metaDB_updateItemMovieInfo stops before
    // touching the database.
    return nullptr;
}

// Yields one row per matching pair of media and artwork rows, so a file whose album art and icon
// are different artworks gives two rows. apply_link reads the five columns by position, so their
// order must not change. Artwork still marked 'NULL' has no URL to publish and is left out.
const char kItemLinks[] =
    "select artwork.fullpath,artwork.upnp_uri,media.albumart_fullpath,media.icon_fullpath,"
    "media.res1_fullpath from media,artwork where media.fullpath = ? and artwork.upnp_uri != "
    "'NULL' and (artwork.fullpath = media.albumart_fullpath or artwork.fullpath = "
    "media.icon_fullpath or artwork.fullpath = media.res1_fullpath) order by media.id";

// An SQL NULL column arrives as a null pointer and matches nothing, not even another null.
bool same(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

// Applies one joined row: the first of album art, icon, second resource.
void apply_link(cds_object* item, sqlite3_stmt* st) {
    // These pointers belong to the statement and are valid only until its next step, so the row
    // must be used up within this call.
    const char* art = (const char*)sqlite3_column_text(st, 0);
    const char* url = (const char*)sqlite3_column_text(st, 1);
    // One row sets one field at most. If a file's album art and icon are the same path, that
    // artwork's row fills album_art and leaves icon alone.
    if (same(art, (const char*)sqlite3_column_text(st, 2))) {
        DMS_MSG("metaDB_updateItemMovieInfo(): there is a record for albumArt: album_art(%s) has uri(%s)\n", art, url);
        cds_object_set_text(&item->album_art, url);
    } else if (same(art, (const char*)sqlite3_column_text(st, 3))) {
        DMS_MSG("metaDB_updateItemMovieInfo(): there is a record for icon: icon(%s) has uri(%s)\n", art, url);
        cds_object_set_text(&item->icon, url);
    } else if (same(art, (const char*)sqlite3_column_text(st, 4))) {
        DMS_MSG("metaDB_updateItemMovieInfo(): there is a record for res1: icon(%s) has uri(%s)\n", art, url);
        cds_object_set_text(&item->res1, url);
    }
}

// The media column a host tag names, NULL for any other tag.
const char* movie_info_column(const char* tag) {
    // The returned name is spliced into SQL text, because a column name cannot be a bound
    // parameter. Handing out only these fixed names keeps the caller's tag out of the statement.
    if (strcmp(tag, "upnp:albumArtURI") == 0) return "albumart_fullpath";
    if (strcmp(tag, "upnp:icon") == 0) return "icon_fullpath";
    if (strcmp(tag, "res") == 0) return "res1_fullpath";
    return nullptr;
}

std::string first_linked_path(sqlite3* db, const char* column, const char* media) {
    // column must come from movie_info_column, as it is inserted as plain text; the media path is
    // bound. The 'NULL' test skips rows that hold only the placeholder.
    std::string sql = std::string("select ") + column + " from media where fullpath = ? and  " +
                      column + " != 'NULL';";
    Stmt st = prepare_busy(db, sql.c_str(), "metaDB_getMovieInfo");
    if (!st) {
        printf("metaDB_getMovieInfo(): Error(%d)! %s\n", st.prepare_rc(), sqlite3_errmsg(db));
        // The empty string stands for a failed prepare as well as for no linked artwork; the
        // caller treats both as nothing found.
        return "";
    }
    st.bind(media);
    // Stepped once only, so when several media rows share the path, just one of them is used.
    const char* p = st.step() == SQLITE_ROW ? (const char*)sqlite3_column_text(st.get(), 0) : nullptr;
    if (!p) {
        DMS_MSG("metaDB_getMovieInfo(step#1): no record fo %s\n", media);
        return "";
    }
    DMS_MSG("metaDB_getMovieInfo(): there is a record for step#1\n");
    DMS_MSG("metaDB_getMovieInfo(): poster(%s) for %s\n", p, media);
    // Copied into a string of its own, since the column text is gone once st returns to the cache.
    // Paths are cut to 1023 bytes, so a longer one would no longer match its artwork row.
    return std::string(p).substr(0, 1023);
}

// A lookup by path under the busy rule, bound; an invalid statement after
// "<fn>(code): Error for <path>! <message>" when it cannot be prepared.
Stmt path_lookup(sqlite3* db, const char* sql, const char* fn, const char* path) {
    Stmt st = prepare_busy(db, sql, fn);
    if (!st) {
        printf("%s(%d): Error for %s! %s\n", fn, st.prepare_rc(), path, sqlite3_errmsg(db));
        // The caller must test the result before stepping it; the error has already been printed
        // here.
        return st;
    }
    // The text is copied when bound, so path need not outlive the returned statement.
    st.bind(path);
    return st;
}

}  // namespace

extern "C" int metaDB_updateMediaUri(sqlite3* db, const char* media_path, const char* url) {
    // The result is 0 on every path, including missing arguments, so it does not tell whether a
    // row was changed.
    if (!db || !media_path || !url) return 0;
    DMS_MSG("metaDB_updateMediaUri(): media(%s) with uri(%s)\n", media_path, url);
    update_rows(db, "metaDB_updateMediaUri(UPDATE media):",
                "update media set upnp_uri = ? where fullpath = ?", url, media_path);
    DMS_MSG("metaDB_updateMediaUri(): media(%s) is updated\n", media_path);
    return 0;
}

extern "C" int metaDB_addImageMedia(sqlite3* db, const char* media_path, const char* mime_class,
                                    const char* url) {
    if (!db || !media_path) return 0;
    // Changes existing rows only; a path without a media row stays without one. A null or empty
    // url or class is written as the text "NULL", which the artwork readers here filter out for
    // their own columns.
    update_rows(db, "metaDB_addImageMedia(UPDATE media):",
                "update media set upnp_uri = ?,upnp_mime = ? where fullpath = ?", stored(url),
                stored(mime_class), media_path);
    DMS_MSG("metaDB_addImageMedia(): media(%s) updated with mime=%s\n", media_path,
            mime_class ? mime_class : "");
    return 0;
}

extern "C" void metaDB_addMp3Media(sqlite3* db, const char* path, const char* mime_class,
                                   const char* url, const char* artist, const char* album_title,
                                   const char* genre, const char* date, const char* tracknum) {
    if (!db || !path) return;
    // One scope spans the lookup, the insert and the update, so readers on other connections never
    // see a new row without its URL and class. Leaving early, as after a failed prepare, rolls
    // back through the destructor.
    ObjectTxn txn(db);
    {
        Stmt st = prepare_busy(db, "select id from media where fullpath = ?", "metaDB_addMp3Media");
        if (!st) {
            printf("metaDB_addMp3Media(%d): Error for %s! %s\n", st.prepare_rc(), path,
                   sqlite3_errmsg(db));
            return;
        }
        st.bind(path);
        bool exists = st.step() == SQLITE_ROW;
        // Ends the select before the table is written and hands the statement back to the cache.
        // The answer was already saved in exists.
        st.release();
        if (!exists) {
            // Tag values are written only with a new row; an existing row keeps its own artist,
            // album, genre, date and track number. The six marks take the path and those five
            // tags, while the remaining columns start from fixed values.
            exec_bound(db, "metaDB_addMp3Media(INSERT media):",
                       "insert into media (fullpath,artist,album_title,genre,date,tracknum,"
                       "artwork_id,tmdb_id,tmdb_retry,albumart_uri,albumart_fullpath,icon_uri,"
                       "icon_fullpath) values (?,?,?,?,?,?,0,'0','0','NULL','NULL','NULL','NULL')",
                       path, stored(artist), stored(album_title), stored(genre), stored(date),
                       stored(tracknum));
            DMS_MSG("metaDB_addMp3Media(): media(%s) inserted\n", path);
        } else {
            DMS_MSG("metaDB_addMp3Media(): media exists\n");
        }
    }
    // Runs for new and existing rows alike, because the insert above does not set the URL or the
    // class.
    exec_bound(db, "metaDB_addImageMedia(UPDATE media):",
               "update media set upnp_uri = ?,upnp_mime = ? where fullpath = ?", stored(url),
               stored(mime_class), path);
    txn.commit();
    DMS_MSG("metaDB_addMp3Media(): media(%s) updated with mime=%s\n", path, mime_class ? mime_class : "");
}

extern "C" int metaDB_HasMovieInfo(sqlite3* db, const char* path) {
    if (!db || !path) return 0;
    // On the thread that is writing or owns the batch, this reads the main connection and so finds
    // rows not yet committed; other threads see only committed ones.
    ReadConn reader(db);
    Stmt st = prepare_busy(reader.get(), "select tmdb_id from media where fullpath = ?;",
                           "metaDB_HasMovieInfo");
    if (!st) {
        // No pause here: this runs inside scans and HTTP requests.
        printf("metaDB_HasMovieInfo(): Error(%d)! %s\n", st.prepare_rc(), sqlite3_errmsg(reader.get()));
        return 0;
    }
    st.bind(path);
    // Any row for the path counts, whatever its tmdb_id holds; the column's value is never looked
    // at.
    return st.step() == SQLITE_ROW ? 1 : 0;
}

extern "C" char* metaDB_getMovieInfo(sqlite3* db, const char* media_path, const char* tag) {
    if (!db || !media_path || !tag) return nullptr;
    DMS_MSG("metaDB_getMovieInfo(): item(%s)=(%s,%s)? for movie(%s)\n", tag, "upnp:albumArtURI",
            "upnp:icon", media_path);
    const char* column = movie_info_column(tag);
    // An unsupported tag is turned away before a read connection is opened.
    if (!column) return nullptr;
    // Both lookups run inside this scope, so on a pooled connection the artwork path and its URL
    // come from the same snapshot.
    ReadConn reader(db);
    std::string art = first_linked_path(reader.get(), column, media_path);
    if (art.empty()) return nullptr;
    // The second step turns the artwork path found in the media row into the URL published for it.
    // An artwork row without a URL yet gives a null result, just like a missing one.
    Stmt st = prepare_busy(reader.get(),
                           "select upnp_uri from artwork where fullpath = ? and upnp_uri != 'NULL';",
                           "metaDB_getMovieInfo(step#2)");
    if (!st) {
        printf("metaDB_getMovieInfo(step#2): Error(%d)! %s\n", st.prepare_rc(),
               sqlite3_errmsg(reader.get()));
        return nullptr;
    }
    st.bind(art);
    const char* url = st.step() == SQLITE_ROW ? (const char*)sqlite3_column_text(st.get(), 0) : nullptr;
    if (!url) {
        DMS_MSG("metaDB_getMovieInfo(step#2): Can't find URI for artwork(%s)\n", art.c_str());
        return nullptr;
    }
    DMS_MSG("metaDB_getMovieInfo(step#2): return %s\n", url);
    // The column text ends with st, so the caller gets a heap copy and must free it with free().
    return strdup(url);
}

extern "C" void metaDB_updateItemMovieInfo(sqlite3* db, cds_object* item, int lookup) {
    if (!db || !item) return;
    const char* path = path_of(item);
    if (!path) return;
    ReadConn reader(db);
    Stmt st = prepare_busy(reader.get(), kItemLinks, "metaDB_updateItemMovieInfo");
    if (!st) {
        printf("metaDB_updateItemMovieInfo(): Error(%d)! %s\n", st.prepare_rc(),
               sqlite3_errmsg(reader.get()));
        return;
    }
    // Each row of the query is then applied to the item in media.id order. With no matching row
    // the item keeps its present fields.
    st.bind(path);
    while (st.step() == SQLITE_ROW) apply_link(item, st.get());
    DMS_MSG("metaDB_updateItemMovieInfo(): End of sql_cmd=%s\n", kItemLinks);
    if (lookup) {
        DMS_MSG("metaDB_updateItemMovieInfo(): looking for further movie information of %s\n", path);
        // The nested ReadConn shares this scope's connection. The answer only goes to the debug
        // output, so lookup has no effect on the item.
        int has = metaDB_HasMovieInfo(db, path);
        DMS_MSG("metaDB_updateItemMovieInfo(): %s has %s media row\n", path, has ? "a" : "no");
    }
}

extern "C" int metaDB_hasArtworkUri(sqlite3* db, const char* path) {
    if (!db || !path) return 0;
    ReadConn reader(db);
    Stmt st = path_lookup(reader.get(), "select albumart_uri from media where fullpath = ?;",
                          "metaDB_hasArtworkUri", path);
    if (!st) return 0;
    const char* uri = st.step() == SQLITE_ROW ? (const char*)sqlite3_column_text(st.get(), 0) : nullptr;
    if (uri && strncmp(uri, "http://", 7) == 0) {
        DMS_MSG("metaDB_hasArtworkUri(): file(%s) has been inserted with uri(%s) before!\n", path, uri);
        return 1;
    }
    DMS_MSG("metaDB_hasArtworkUri(): file(%s) has NOT been inserted yet\n", path);
    return 0;
}

extern "C" int metaDB_isFileInsertedItem(sqlite3* db, const char* path) {
    if (!db || !path) return 0;
    ReadConn reader(db);
    Stmt st = path_lookup(reader.get(), "select item_id from file_info where fullpath = ?",
                          "metaDB_isFileInsertedItem", path);
    if (!st) return 0;
    // Having a row is the whole test; the item_id is used just for the message.
    if (st.step() != SQLITE_ROW) {
        DMS_MSG("metaDB_isFileInsertedItem(): file(%s) has NOT been inserted yet\n", path);
        return 0;
    }
    DMS_MSG("metaDB_isFileInsertedItem(): file(%s) has been inserted with item_id(%d) before!\n", path,
            sqlite3_column_int(st.get(), 0));
    return 1;
}

extern "C" int metaDB_forEachMultiResUri(sqlite3* db, const char* media_path,
                                         void (*cb)(const char*, void*), void* arg) {
    if (!db || !media_path || !cb) return 0;
    ReadConn reader(db);
    // Prepared once without the busy retry, so a busy database gives 0 here, the same as having no
    // extra resources.
    Stmt st(reader.get(),
            "select artwork.upnp_uri from media join artwork on artwork.fullpath = "
            "media.res1_fullpath where media.fullpath = ? and artwork.upnp_uri != 'NULL' "
            "group by artwork.id order by min(media.id)");
    if (!st) return 0;
    st.bind(media_path);
    int n = 0;
    // Grouping by artwork.id reports each artwork once even if several media rows link it, and
    // min(media.id) keeps the order of the first link.
    while (st.step() == SQLITE_ROW) {
        if (const char* url = (const char*)sqlite3_column_text(st.get(), 0)) {
            // The URL is valid only during the callback, because the next step replaces it; a
            // callback that needs it later must copy it. The read scope stays open while the
            // callback runs.
            cb(url, arg);
            ++n;
        }
    }
    return n;
}

extern "C" void metaDB_itemInfoIsChanged(sqlite3* db, const char* path) {
    if (!db || !path) return;
    DMS_MSG("metaDB_itemInfoIsChanged(): Mark %s as meta info changed\n", path);
    // Sets the mark that localMeta_scan looks for; metaDB_itemInfoIsUpdated clears it again. A
    // path with no media row is not remembered.
    update_rows(db, "metaDB_itemInfoIsChanged(UPDATE media):",
                "update media set updated = 1 where fullpath = ?", path);
}

extern "C" void metaDB_itemInfoIsUpdated(sqlite3* db, const char* path) {
    if (!db || !path) return;
    DMS_MSG("metaDB_itemInfoIsUpdated(): Mark %s as meta info updated to CDS database\n", path);
    // Belongs after the refreshed information has been stored, since a file with the mark cleared
    // no longer makes localMeta_scan return 1.
    update_rows(db, "metaDB_itemInfoIsUpdated(UPDATE media):",
                "update media set updated = 0 where fullpath = ?", path);
}

extern "C" int localMeta_scan(sqlite3* db) {
    if (!db) return 0;
    ReadConn reader(db);
    Stmt st = prepare_busy(reader.get(), "select fullpath from media where updated = 1;", "localMeta_scan");
    if (!st) {
        printf("localMeta_scan%d): Error!!! %s. \n", st.prepare_rc(), sqlite3_errmsg(reader.get()));
        return 0;
    }
    // Stops at the first marked row: the result says only whether there is refresh work, not how
    // much or for which files. A failed prepare also gives 0.
    if (st.step() == SQLITE_ROW) {
        DMS_MSG("localMeta_scan(): Fle(%s) has updated meta info\n", (const char*)sqlite3_column_text(st.get(), 0));
        return 1;
    }
    DMS_MSG("localMeta_scan(): No record is updated\n");
    return 0;
}

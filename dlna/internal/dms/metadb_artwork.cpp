// The artwork registry and the links of media files to their album art,
// icon and second resources (transcoded copies). Values reach SQL only as
// bound parameters; every write keeps its rows together in one transaction.
#include <cstdio>
#include <cstring>
#include <string>

#include "dms_msg.h"
#include "metadb_internal.h"
#include "metadb_media.h"

using namespace metadb;

namespace {

// The id of an artwork row: > 0 found, 0 no row, -1 stored id 0, or the
// negated SQLite error code.
int artwork_id(sqlite3* db, const char* path, const char* fn, const char* shown_path) {
    // Runs the lookup inside the caller's transaction, so a link or address written afterwards
    // rests on the same artwork row. The last argument is just the path used in the message.
    Stmt st = prepare_busy(db, "select id from artwork where fullpath = ?", fn);
    if (!st) {
        printf("%s(%d): Error for %s! %s\n", fn, st.prepare_rc(), shown_path, sqlite3_errmsg(db));
        return -st.prepare_rc();
    }
    st.bind(path);
    // Any step result other than a row gives 0, which the callers treat as an artwork that was not
    // registered.
    if (st.step() != SQLITE_ROW) return 0;
    int id = sqlite3_column_int(st.get(), 0);
    // Zero already means that no row was found, so a stored id of 0 is moved to -1 to keep the two
    // cases apart for add_link().
    return id == 0 ? -1 : id;
}

// One kind of link: the media columns it writes and its messages.
struct LinkKind {
    // Prefix of the printed messages and, through label(), of the statement labels.
    const char* fn;
    // Takes the media path. Rows whose id column is 0 are filtered out, so a returned row means
    // that something is linked.
    const char* probe;   // linked ids of the path's rows
    // Binds the path, then the id. The quoted 'NULL' values are four-letter texts, not SQL nulls,
    // so a test with "is null" would not match them.
    const char* insert;  // a new row of the path with the id
    // Binds the id, the artwork path and the media path, in that order. The path column is filled
    // here and not by the insert, so a fresh row needs both statements.
    const char* update;  // id and path on every row of the path
    // When set, probe_links() reads all the rows of the path and a second resource is inserted
    // beside the first instead of replacing it.
    bool multi;          // further resources keep rows of their own
};

// Shares the artwork_id column with kIcon, so linking a picture through one kind is seen by the
// probe of the other.
const LinkKind kArt = {
    "artworkDB_addMediaArt",
    "select artwork_id from media where fullpath = ? and artwork_id != '0'",
    "insert into media (fullpath,artwork_id,secured,streamingEncrypted,fileEncrypted,tmdb_id,"
    "tmdb_retry,albumart_uri,albumart_fullpath,icon_uri,icon_fullpath) values "
    "(?,?,0,0,0,'0','0','NULL','NULL','NULL','NULL')",
    "update media set artwork_id = ?, albumart_fullpath = ? where fullpath = ?", false};

// Differs from kArt in the path column it updates. Because artwork_id is shared, an icon with
// another id replaces the id stored there, while albumart_fullpath keeps its text.
const LinkKind kIcon = {
    "artworkDB_addMediaIcon",
    "select artwork_id from media where fullpath = ? and artwork_id != '0'",
    "insert into media (fullpath,artwork_id,tmdb_id,tmdb_retry,albumart_uri,albumart_fullpath,"
    "icon_uri,icon_fullpath) values (?,?,'0','0','NULL','NULL','NULL','NULL')",
    "update media set artwork_id = ?, icon_fullpath = ? where fullpath = ?", false};

// Uses res1_id and res1_fullpath, so second resources do not disturb the artwork_id of the same
// media path.
const LinkKind kMultiRes = {
    "artworkDB_addMediaMultiRes",
    "select res1_id from media where fullpath = ? and res1_id != '0'",
    "insert into media (fullpath,res1_id,secured,streamingEncrypted,fileEncrypted,tmdb_id,"
    "tmdb_retry,albumart_uri,albumart_fullpath,icon_uri,icon_fullpath) values "
    "(?,?,0,0,0,'0','0','NULL','NULL','NULL','NULL')",
    "update media set res1_id = ?, res1_fullpath = ? where fullpath = ?", true};

// Returns a temporary string. Its c_str() stays valid until the end of the full call expression,
// which is why it is built inside the exec_bound() argument list and not kept as a pointer.
std::string label(const LinkKind& k, const char* what) {
    return std::string(k.fn) + "(" + what + " media):";
}

// The linked ids of the path: first id (0 none), whether id is among them;
// false when the probe cannot be prepared.
bool probe_links(sqlite3* db, const LinkKind& k, const char* media, int id, int* first,
                 bool* has_id) {
    Stmt st(db, k.probe);
    if (!st) {
        // On this path first and has_id are left unwritten, so the caller must not read them after
        // a false result.
        printf("%s(%d): Error for %s! %s\n", k.fn, st.prepare_rc(), media, sqlite3_errmsg(db));
        return false;
    }
    st.bind(media);
    *first = 0;
    *has_id = false;
    while (st.step() == SQLITE_ROW) {
        int linked = sqlite3_column_int(st.get(), 0);
        // The probe filters out zeros, so the first row settles this value and later rows leave it
        // alone.
        if (!*first) *first = linked;
        if (linked == id) *has_id = true;
        // A single-link kind is judged by its first row alone. For a multi kind the walk goes on,
        // because the id may sit in a later row: with rows 4 and 6 and id 6, first is 4 and has_id
        // becomes true in the second round.
        if (!k.multi) break;
    }
    return true;
}

// Returns 0 when a link was written, and 1 when it existed before, an argument is null or the
// artwork has no usable row. Other lookup failures return the SQLite code. Returns before commit()
// leave the transaction to be undone by its destructor.
int add_link(sqlite3* db, const LinkKind& k, const char* media, const char* art) {
    if (!db || !media || !art) return 1;
    ObjectTxn txn(db);
    int id = artwork_id(db, art, k.fn, art);
    // Turns the negated code back into a positive SQLite code. It has to come before the tests for
    // 0 and -1, which have messages of their own.
    if (id < -1) return -id;
    if (id == 0) {
        printf("%s(): ERROR! No record for artwork(%s)\n", k.fn, art);
        return 1;
    }
    if (id == -1) {
        printf("%s(): ERROR! No valid id for artwork(%s)!\n", k.fn, art);
        return 1;
    }
    int first = 0;
    bool has_id = false;
    if (!probe_links(db, k, media, id, &first, &has_id)) return 1;
    // With links 4 and 6 stored, a multi kind takes id 6 as linked and id 9 as new. A single kind
    // with 4 stored takes 6 as a change and goes on to overwrite the id.
    if (k.multi ? has_id : first == id) {
        // The kinds are single constants passed by reference, so comparing addresses identifies
        // them. A matching artwork_id may have come from kArt, in which case icon_fullpath still
        // lacks this path and has to be set here.
        if (&k == &kIcon)
            exec_bound(db, "artworkDB_addMediaIcon(UPDATE media):",
                       "update media set icon_fullpath = ? where fullpath = ?", art, media);
        txn.commit();
        return 1;
    }
    // The shared update statement must not run in this case: it matches by media path and would
    // overwrite the id and path of the resources linked earlier. The insert therefore carries the
    // resource path itself.
    if (k.multi && first) {
        // Another resource is linked already: this one gets a row of its own.
        exec_bound(db, label(k, "INSERT").c_str(),
                   "insert into media (fullpath,res1_id,res1_fullpath,secured,streamingEncrypted,"
                   "fileEncrypted,tmdb_id,tmdb_retry,albumart_uri,albumart_fullpath,icon_uri,"
                   "icon_fullpath) values (?,?,?,0,0,0,'0','0','NULL','NULL','NULL','NULL')",
                   media, id, art);
    } else {
        // Nothing is linked yet, so a row is added first. The update below then completes it along
        // with other rows of the same path; run the other way round, it would miss the new row.
        if (!first) exec_bound(db, label(k, "INSERT").c_str(), k.insert, media, id);
        exec_bound(db, label(k, "UPDATE").c_str(), k.update, id, art, media);
    }
    txn.commit();
    return 0;
}

}  // namespace

// Registers a picture once. This must happen before the picture can be linked, since add_link()
// refuses a path that has no artwork row. A picture already present counts as success.
extern "C" int artworkDB_addArt(sqlite3* db, const char* path) {
    if (!db || !path) return SQLITE_MISUSE;
    ObjectTxn txn(db);
    Stmt st = prepare_busy(db, "select id,fullpath,upnp_uri from artwork where fullpath = ?",
                           "artworkDB_addArt");
    if (!st) {
        printf("artworkDB_addArt(): Error(%d)! %s\n", st.prepare_rc(), sqlite3_errmsg(db));
        return st.prepare_rc();
    }
    st.bind(path);
    if (st.step() == SQLITE_ROW) {
        DMS_MSG("artworkDB_addArt(): this artwork(%d) is added before, skip it(%s,%s)\n",
                sqlite3_column_int(st.get(), 0), path, (const char*)sqlite3_column_text(st.get(), 2));
        // Nothing was written, so leaving without a commit loses nothing.
        return 0;
    }
    // Ends the lookup before the insert, so no open read of the table remains when the transaction
    // commits.
    st.release();
    // The id is left for the table to supply; artwork_id() reads it back when a link is made.
    exec_bound(db, "artworkDB_addArt(INSERT artwork):",
               "insert into artwork (fullpath,upnp_uri) values (?,'NULL')", path);
    txn.commit();
    DMS_MSG("artworkDB_addArt(): the artwork(%s) is added now\n", path);
    return 0;
}

// Gives the artwork id rather than a plain yes or no, so callers can test it for nonzero. No row
// and a failed lookup both give 0.
extern "C" int metaDB_isArt(sqlite3* db, const char* path) {
    if (!db || !path) return 0;
    DMS_MSG("metaDB_isArt(): Is artwork(%s)?\n", path);
    // The read may use another connection than db, and SQLite keeps its error text per connection,
    // so the message below asks the reader for it.
    ReadConn reader(db);
    Stmt st(reader.get(), "select id from artwork where fullpath = ?");
    if (!st) {
        // A failed lookup must not hide the file from Browse as artwork.
        printf("metaDB_isArt(%d): Error for %s! %s (taken as no artwork)\n", st.prepare_rc(), path,
               sqlite3_errmsg(reader.get()));
        return 0;
    }
    st.bind(path);
    int id = st.step() == SQLITE_ROW ? sqlite3_column_int(st.get(), 0) : 0;
    DMS_MSG("metaDB_isArt():  return %d\n", id);
    return id;
}

extern "C" int metaDB_updateArtworkUri(sqlite3* db, const char* art_path, const char* url) {
    if (!db || !art_path || !url) return SQLITE_MISUSE;
    DMS_MSG("metaDB_updateArtworkUri(): set artwork(%s) uri(%s) in table artwork\n", art_path, url);
    ObjectTxn txn(db);
    // The id just tells whether the row exists; the update itself is keyed by the path.
    int id = artwork_id(db, art_path, "metaDB_updateArtworkUri", art_path);
    if (id < -1) return -id;
    // An unregistered picture is not an error here: the call returns 0 and adds no row.
    if (id == 0) {
        DMS_MSG("metaDB_updateArtworkUri(): The artwork(%s) has not been inserted in table artwork before!\n",
                art_path);
        return 0;
    }
    DMS_MSG("metaDB_updateArtworkUri(): Update artwork(%s) uri(%s) in table artwork\n", art_path, url);
    exec_bound(db, "metaDB_updateArtworkUri(UPDATE artwork):",
               "update artwork set upnp_uri = ? where fullpath = ?", url, art_path);
    txn.commit();
    return 0;
}

// Gives one address to both the album art and the icon of the media rows. They are matched by
// albumart_fullpath, so a row that names the picture just in icon_fullpath keeps its addresses.
extern "C" int metaDB_modifyMediaArtworkUri(sqlite3* db, const char* art_path, const char* url) {
    if (!db || !art_path || !url) return 0;
    DMS_MSG("metaDB_modifyMediaArtworkUri(): set artwork(%s) uri(%s) in table media\n", art_path, url);
    ObjectTxn txn(db);
    exec_bound(db, "metaDB_modifyMediaArtworkUri(UPDATE media):",
               "update media set albumart_uri = ?,icon_uri = ?  where albumart_fullpath = ?", url,
               url, art_path);
    txn.commit();
    return 0;
}

extern "C" void metaDB_markArtworkUsersChanged(sqlite3* db, const char* art_path) {
    if (!db || !art_path) return;
    ObjectTxn txn(db);
    // The numbered parameter ?1 stands in three places and is bound once, so a row qualifies
    // whether it uses the picture as art, icon or second resource.
    exec_bound(db, "metaDB_markArtworkUsersChanged(UPDATE media):",
               "update media set updated = 1 where albumart_fullpath = ?1 or icon_fullpath = ?1 "
               "or res1_fullpath = ?1",
               art_path);
    txn.commit();
}

extern "C" int artworkDB_addMediaArt(sqlite3* db, const char* media_path, const char* art_path) {
    // The null checks protect the %s arguments of the trace; add_link() then answers a null path
    // with 1.
    DMS_MSG("artworkDB_addMediaArt(): artwork(%s) is for media(%s)\n", art_path ? art_path : "",
            media_path ? media_path : "");
    return add_link(db, kArt, media_path, art_path);
}

// The resource path is looked up in the artwork table like a picture, so it has to be registered
// with artworkDB_addArt() first.
extern "C" int artworkDB_addMediaMultiRes(sqlite3* db, const char* media_path, const char* res_path) {
    return add_link(db, kMultiRes, media_path, res_path);
}

extern "C" int artworkDB_addMediaIcon(sqlite3* db, const char* media_path, const char* icon_path) {
    return add_link(db, kIcon, media_path, icon_path);
}

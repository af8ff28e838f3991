/* Playlist bodies: the text a renderer gets for a published playlist, built
 * anew for each request from the stored entries in the playlist's own
 * format (M3U, extended M3U or PLS), with only the resolved entries. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "buffer.h"
#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb_internal.h"
#include "metadb_playlist.h"

using namespace metadb;

namespace {

/* A stored text as one body line: CR and LF become blanks, so no value can
 * add lines of its own. */
std::string one_line(const char* text)
{
    // A null text becomes an empty one. Each character is replaced singly, so "a\r\nb" turns into
    // "a", two blanks and "b", with the length unchanged.
    std::string s = text ? text : "";
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

enum class Format { M3u, Em3u, Pls, Other };

Format format_of(const char* type)
{
    // Three characters are compared because metaDB_getPlaylistContent passes the type cut to that
    // length: "em3u" arrives as "em3". The comparison is case-sensitive.
    if (strncmp(type, "m3u", 3) == 0) return Format::M3u;
    if (strncmp(type, "em3", 3) == 0) return Format::Em3u;
    if (strncmp(type, "pls", 3) == 0) return Format::Pls;
    return Format::Other;
}

const char* growth_message(Format f)
{
    switch (f) {
    case Format::Em3u: return "realloc(em3u):metaDB_buildPlaylistContent()";
    case Format::Pls: return "realloc(pls):metaDB_buildPlaylistContent()";
    default: return "realloc(m3u):metaDB_buildPlaylistContent()";
    }
}

/* Appends one entry; the count of entries written grows. */
void append_entry(buffer* b, Format f, int* written, const char* url, const char* title, int duration)
{
    // Named copies keep the c_str() pointers valid while the entry is formatted.
    const std::string u = one_line(url), t = one_line(title);
    switch (f) {
    case Format::M3u:
        buffer_appendf_new(b, "%s\r\n\r\n", u.c_str());
        break;
    case Format::Em3u:
        // The header goes out with the first entry written, so a list without resolved entries has
        // none.
        if (*written == 0) buffer_append(b, "#EXTM3U\r\n\r\n");
        buffer_appendf_new(b, "#EXTINF:%d,%s\r\n\r\n%s\r\n\r\n", duration, t.c_str(), u.c_str());
        break;
    case Format::Pls: {
        if (*written == 0) buffer_append(b, "[playlist]\r\n\r\n");
        // PLS numbers start at 1: with two entries already written, this one gets File3, Title3
        // and Length3.
        int n = *written + 1;
        buffer_appendf_new(b, "File%d=%s\r\nTitle%d=%s\r\nLength%d=%d\r\n\r\n", n, u.c_str(), n, t.c_str(), n,
                           duration);
        break;
    }
    case Format::Other:
        // Leaves before the count grows, so an unsupported type adds neither text nor entries.
        return;
    }
    ++*written;
}

/* The buffer's text handed over to the caller (an empty text when nothing
 * was appended). */
char* take_text(buffer* b)
{
    // The text is detached before buffer_free, which would otherwise release it along with the
    // buffer. The caller owns the result.
    char* text = b->data ? b->data : strdup("");
    b->data = nullptr;
    buffer_free(b);
    return text;
}

}  // namespace

extern "C" {

// Reads the entries in one pass and appends each to a growing buffer. An unsupported type still
// gives an empty text with length 0; NULL is kept for bad arguments and failures.
char* metaDB_buildPlaylistContent(sqlite3* main, int32_t playlist_id, const char* type, int* length)
{
    if (length) *length = 0;
    if (!main || !type) return nullptr;
    DMS_MSG("metaDB_buildPlaylistContent(%d,%s):\n", playlist_id, type);
    const Format f = format_of(type);
    if (f == Format::Other) DMS_MSG("metaDB_buildPlaylistContent(): Not supported type(%s)\n", type);
    // The rowid order keeps the sequence, and with it the PLS numbering, the same from one request
    // to the next.
    static const char kSql[] =
        "select fullpath,title,duration,url from playlist_item where playlist_id = ? order by rowid";
    ReadConn reader(main);
    sqlite3* db = reader.get();
    Stmt st = prepare_busy(db, kSql, "metaDB_buildPlaylistContent");
    if (!st) {
        DMS_MSG("metaDB_buildPlaylistContent(%d):Error!  %s, sqlcmd=%s\n", st.prepare_rc(), sqlite3_errmsg(db), kSql);
        return nullptr;
    }
    st.bind(playlist_id);
    buffer* b = buffer_new();
    if (!b) {
        perror(growth_message(f));
        return nullptr;
    }
    int written = 0;
    while (st.step() == SQLITE_ROW) {
        const char* url = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 3));
        // Skipped before it is counted, so PLS numbers have no gaps: if the second of three
        // entries is unresolved, the others become File1 and File2.
        if (!url) continue;  // an entry that was not resolved
        append_entry(b, f, &written, url, reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1)),
                     sqlite3_column_int(st.get(), 2));
    }
    // The total is known only after the loop, so it closes the body; it is written even when it is
    // 0.
    if (f == Format::Pls) buffer_appendf_new(b, "NumberOfEntries=%d\r\n\r\n", written);
    // The appends above are not checked singly; the buffer's error mark is tested once here. The
    // length must also fit the int handed to the caller.
    if (b->error || b->len > INT32_MAX) {
        perror(growth_message(f));
        buffer_free(b);
        return nullptr;
    }
    // Read now, because take_text frees the buffer.
    int len = static_cast<int>(b->len);
    char* text = take_text(b);
    if (!text) return nullptr;
    if (length) *length = len;
    DMS_MSG("metaDB_buildPlaylistContent(): return %d bytes content\n", len);
    return text;
}

// Finds the playlist's id and type by its URL, then has metaDB_buildPlaylistContent make the body,
// which the caller owns.
char* metaDB_getPlaylistContent(virdir_context* ctx, const char* url, char* type, int* length)
{
    // Set first, so that the early returns below report 0 bytes.
    if (length) *length = 0;
    if (!ctx || !ctx->metaDB_sql_handle || !url) return nullptr;
    DMS_MSG("metaDB_getPlaylistContent(): %s\n", url);
    int32_t id = 0;
    // Three characters and the terminator. All four bytes are copied to type, so the caller's
    // array must hold them.
    char kind[4] = "";
    {
        // The inner scope ends this reader and its statement before metaDB_buildPlaylistContent
        // sets up its own.
        ReadConn reader(ctx->metaDB_sql_handle);
        sqlite3* db = reader.get();
        Stmt st = prepare_busy(db, "select id,type from playlist where url = ?", "metaDB_getPlaylistContent");
        if (!st) {
            DMS_MSG("metaDB_getPlaylistContent(%d): Error! %s\n", st.prepare_rc(), sqlite3_errmsg(db));
            return nullptr;
        }
        st.bind(url);
        if (st.step() != SQLITE_ROW) {
            DMS_MSG("metaDB_getPlaylistContent(): Can't find the content of the playList(%s)\n", url);
            return nullptr;
        }
        id = sqlite3_column_int(st.get(), 0);
        col_copy(st.get(), 1, kind, 3);
    }
    // Filled in once the playlist is found, even if building its body then fails.
    if (type) memcpy(type, kind, sizeof kind);
    char* body = metaDB_buildPlaylistContent(ctx->metaDB_sql_handle, id, kind, length);
    DMS_MSG("metaDB_getPlaylistContent(): return %d bytes content\n", length ? *length : 0);
    return body;
}

}  // extern "C"

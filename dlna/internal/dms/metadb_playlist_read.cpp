/* Reading playlist files at scan time: M3U (plain and extended) and PLS
 * files are split into lines and their entries stored, as written, in the
 * playlist tables; resolving them to content URLs comes later. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb_internal.h"
#include "metadb_playlist.h"
#include "metadb_playlist_internal.h"

using namespace metadb;

namespace {

// Reads a playlist file and stores its entries through one prepared insert, inside a single
// transaction. metaDB_scan_playlist picks the parser by extension, refuses paths that already have
// a playlist row, opens the file and hands the descriptor to LineReader. read_m3u or read_pls then
// pulls one Line at a time and works through a Reading, which carries the playlist id and the
// counts of stored and skipped entries. begin() has to register the playlist before store() can
// insert, since each entry carries its id.
struct Line {
    std::string text;  // at most PLAYLIST_LINE_MAX characters
    bool too_long = false;
    bool has_nul = false;
};

/* The lines of a file: a CR or a LF ends a line (CR LF ends one and then an
 * empty one); a last line without line end is a line too. A UTF-8 byte order
 * mark at the start is not part of the first line. */
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    bool next(Line& out)
    {
        out.text.clear();
        out.too_long = out.has_nul = false;
        bool any = false;
        // A line may span several buffer loads, so each pass appends one piece and refills when
        // the buffer is used up. At the end of the file, any tells a last line without line end
        // from nothing left: "a\nb" gives "a", "b", then false.
        for (;;) {
            if (pos_ == len_ && !fill()) return any;
            const char* start = buf_ + pos_;
            const char* end = buf_ + len_;
            const char* p = start;
            while (p < end && *p != '\r' && *p != '\n') ++p;
            take(out, start, static_cast<size_t>(p - start));
            any = any || p > start;
            pos_ = static_cast<size_t>(p - buf_);
            if (p < end) {
                ++pos_;
                return true;
            }
        }
    }

private:
    bool fill()
    {
        ssize_t n;
        // A read interrupted by a signal is repeated; another error leaves len_ at 0 and so looks
        // like the end of the file.
        do {
            n = read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        pos_ = 0;
        len_ = n > 0 ? static_cast<size_t>(n) : 0;
        // Only the first load is checked, so the same three bytes later in the file stay in the
        // text. A file holding just the mark yields no line, because pos_ equals len_.
        if (first_ && len_ >= 3 && memcmp(buf_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
        first_ = false;
        return len_ > pos_;
    }
    static void take(Line& out, const char* p, size_t n)
    {
        if (memchr(p, '\0', n)) out.has_nul = true;
        // text never grows past PLAYLIST_LINE_MAX, so this subtraction cannot wrap. A line of
        // exactly that length is whole; one more byte sets too_long, and the rest is read but
        // dropped.
        size_t room = PLAYLIST_LINE_MAX - out.text.size();
        if (n > room) out.too_long = true;
        out.text.append(p, n < room ? n : room);
    }
    int fd_;
    char buf_[65536];
    size_t pos_ = 0, len_ = 0;
    bool first_ = true;
};

/* Opens a regular file only, without blocking on a FIFO or a device. */
int open_regular(const char* path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    // The type is checked on the open descriptor, so it is the file actually opened that is
    // judged. errno is set after close() because the caller prints it with perror().
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

/* atoi's reading of a number, kept within int. */
int number_of(const char* text)
{
    // Reading stops at the first character that is no digit, so "123,Song" gives 123; text without
    // a number gives 0.
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

std::string title_of(const std::string& text)
{
    char cut[PLAYLIST_TITLE_MAX + 1];
    dirdb_copy_cut(cut, sizeof cut, text.c_str());
    return cut;
}

std::string without_tail_blanks(const std::string& text)
{
    size_t n = text.find_last_not_of(' ');
    return n == std::string::npos ? std::string() : text.substr(0, n + 1);
}

bool starts(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Shared by store() and metaDB_addPlaylistItem; both bind entry, title, duration and playlist id
// in this order.
const char kInsertEntry[] = "insert into playlist_item (fullpath,title,duration,playlist_id) values (?, ?, ?, ?)";
const char kInsertEntryLabel[] = "metaDB_addPlaylistItem(INSERT playlist_item):";

/* One file being read: its playlist and what has been stored. */
struct Reading {
    sqlite3* db;
    const char* path;
    const char* name;
    // Members are initialised in declaration order, so db must stay above this line.
    Stmt insert = prepare_busy(db, kInsertEntry, "metaDB_addPlaylistItem");
    int32_t id = -1;  // -1 none registered yet; 0 the registration failed
    int stored = 0;
    int skipped = 0;

    // A failed registration leaves id at 0, not -1, so read_m3u does not try again at each plain
    // line and store() inserts nothing.
    void begin(const char* type) { id = metaDB_addPlaylist(db, path, name, type); }
    /* An entry line too long to keep whole or holding NUL bytes is skipped,
     * never cut (a cut path could name another file). */
    void store(const std::string& entry, bool too_long, bool has_nul, const std::string& title, int duration)
    {
        if (too_long || has_nul) {
            DMS_MSG("metaDB_scan_playlist(): entry of %s skipped (%s)\n", path,
                    too_long ? "longer than 1023 characters" : "NUL byte");
            ++skipped;
            return;
        }
        if (id > 0 && run_prepared(db, insert, kInsertEntryLabel, entry, title, duration, id) == 0) ++stored;
    }
};

void read_m3u(Reading& r, LineReader& lines)
{
    Line line;
    bool extended = false;
    std::string title;
    int duration = 0;
    while (lines.next(line)) {
        const std::string& t = line.text;
        if (starts(t, "#EXTM3")) {
            extended = true;
            r.begin("em3u");
        } else if (!extended) {
            if (r.id < 0) r.begin("m3u");
            DMS_MSG("metaDB_scan_playlist(m3u): To insert a playlist(%d) simple item\n", r.id);
            std::string entry = without_tail_blanks(t);
            r.store(entry, line.too_long, line.has_nul, title_of(entry), 0);
        } else if (starts(t, "#EXTINF:")) {
            std::string rest = t.substr(8);
            size_t comma = rest.find(',');
            duration = number_of(rest.c_str());
            // The title runs to the next comma: for "10,a,b" the commas are at 2 and 4, and 4 - 2
            // - 1 = 1 character gives "a". Without a second comma the count, npos - 3, is still
            // huge, so substr takes the rest.
            title = comma == std::string::npos ? "" : title_of(rest.substr(comma + 1, rest.find(',', comma + 1) - comma - 1));
        } else if (!t.empty() && static_cast<unsigned char>(t[0]) > 0x20 && (duration != 0 || !title.empty())) {
            // Reached only while a title or a nonzero duration is pending from an #EXTINF line.
            // Clearing both ties them to one entry; empty lines, such as the one a CR LF adds,
            // leave them pending.
            r.store(without_tail_blanks(t), line.too_long, line.has_nul, title, duration);
            title.clear();
            duration = 0;
        }
    }
    DMS_MSG("metaDB_scan_playlist(m3u): End of parsing\n");
}

void read_pls(Reading& r, LineReader& lines, const char* type)
{
    // Registered before any line is read, so even a file given up at the signature check keeps its
    // playlist row, and a later scan then refuses it as registered.
    r.begin(type);
    Line line;
    bool signature = false;
    std::string path, title;
    bool path_long = false, path_nul = false;
    while (lines.next(line)) {
        const std::string& t = line.text;
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            if (starts(t, "[playlist]")) signature = true;
            continue;
        }
        if (!signature) {
            DMS_MSG("metaDB_scan_playlist(pls): the signature of PLS is not found before a key is found! Quit.\n");
            break;
        }
        // Split at the first '=', so the value may hold more of them: "File1=/a?x=1" gives the key
        // "File1" and the value "/a?x=1".
        std::string key = t.substr(0, eq), value = t.substr(eq + 1);
        if (starts(key, "File")) {
            path = value;
            // Kept apart from line, which the Title and Length lines overwrite before the entry is
            // stored.
            path_long = line.too_long;
            path_nul = line.has_nul;
        } else if (starts(key, "Title")) {
            title = title_of(value);
        } else if (starts(key, "Length")) {
            // Length closes an entry: the path and title gathered so far are stored, then cleared
            // for the next one.
            int duration = number_of(value.c_str());
            path = without_tail_blanks(path);
            DMS_MSG("metaDB_scan_playlist(pls): File(%s), Title(%s), Length(%d)\n", path.c_str(), title.c_str(),
                    duration);
            r.store(path, path_long, path_nul, title, duration);
            path.clear();
            title.clear();
            path_long = path_nul = false;
        } else if (starts(key, "NumberOfEntries")) {
            int declared = number_of(value.c_str());
            if (declared != r.stored)
                DMS_MSG("metaDB_scan_playlist(pls): The number of parsed records is wrong! %d != %d\n", r.stored,
                        declared);
        }
    }
    DMS_MSG("metaDB_scan_playlist(): End of parsing\n");
}

/* A file read by an earlier scan: its rows stay as they are. */
bool registered_before(sqlite3* db, const char* path)
{
    Stmt st = prepare_busy(db, "select 1 from playlist where fullpath = ? limit 1", "metaDB_scan_playlist");
    if (!st) return false;
    st.bind(path);
    return st.step() == SQLITE_ROW;
}

}  // namespace

extern "C" {

void skip_tailSpace(char* text)
{
    if (!text) return;
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

// Returns the new playlist id, 1 or higher, or 0 on failure. The id is one above the highest
// stored; on an empty table max(id) is NULL, which reads as 0, so the first playlist gets 1.
int32_t metaDB_addPlaylist(sqlite3* db, const char* path, const char* name, const char* type)
{
    if (!db) return 0;
    int64_t id = 0;
    {
        Stmt st;
        for (;;) {
            st = Stmt(db, "select max(id) from playlist");
            if (st.prepare_rc() != SQLITE_BUSY) break;
            printf("metaDB_addPlaylist(): %s, wait 1 sec\n", sqlite3_errmsg(db));
            pause_seconds(1);
        }
        if (!st) {
            printf("metaDB_addPlaylist(%d): Error!!! %s. \n", st.prepare_rc(), sqlite3_errmsg(db));
            return 0;
        }
        if (st.step() == SQLITE_ROW) id = sqlite3_column_int64(st.get(), 0);
    }
    // Keeps id + 1 within int32_t and above 0, the value that means failure.
    if (id < 0 || id >= INT32_MAX) return 0;
    int32_t next = static_cast<int32_t>(id + 1);
    if (exec_bound(db, "metaDB_addPlaylist(INSERT playlist):",
                   "insert into playlist (id,fullpath,type,name,url,content) values (?, ?, ?, ?, 'NULL','NULL')",
                   next, path ? path : "", type ? type : "", name ? name : "") != 0)
        return 0;
    return next;
}

int metaDB_addPlaylistItem(sqlite3* db, int32_t playlist_id, const char* entry, const char* title, int duration)
{
    if (!db || !entry) return SQLITE_MISUSE;
    return exec_bound(db, kInsertEntryLabel, kInsertEntry, entry, title ? title : "", duration, playlist_id);
}

// Returns the number of entries stored, possibly 0, or -1 when the file was not read at all.
int metaDB_scan_playlist(sqlite3* db, const char* path, const char* name, const char* ext)
{
    if (!db || !path || !ext) return -1;
    // Only the first three characters count, so "m3u8" is read as M3U too.
    const bool m3u = strncmp(ext, "m3u", 3) == 0, pls = strncmp(ext, "pls", 3) == 0;
    if (!m3u && !pls) {
        DMS_MSG("metaDB_scan_playlist(): playlist(%s) is not supported\n", path);
        return -1;
    }
    if (registered_before(db, path)) {
        DMS_MSG("metaDB_scan_playlist(): %s is registered already\n", path);
        return -1;
    }
    int fd = open_regular(path);
    if (fd < 0) {
        perror("metaDB_scan_playlist():open()");
        return -1;
    }
    DMS_MSG("metaDB_scan_playlist(): start to parse %s...\n", path);
    Reading r{db, path, name ? name : ""};
    {
        ObjectTxn txn(db);  // one commit for the whole file
        // The reader holds a 64 KiB buffer, which this keeps off the stack.
        auto lines = std::make_unique<LineReader>(fd);
        if (m3u) read_m3u(r, *lines);
        else read_pls(r, *lines, ext);
        txn.commit();
    }
    close(fd);
    if (r.skipped)
        printf("metaDB_scan_playlist(): %d entries of %s skipped (longer than %d characters or holding NUL bytes)\n",
               r.skipped, path, PLAYLIST_LINE_MAX);
    DMS_MSG("metaDB_scan_playlist():end of processing %d items\n", r.stored);
    return r.stored;
}

}  // extern "C"

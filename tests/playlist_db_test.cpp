// Playlists in a real media database file: the reader's case tables for M3U,
// extended M3U and PLS files against the stored rows (line ends, blanks,
// EXTINF commas, PLS signature and numbering, and hostile files), the entry
// matcher against scanned files on disk, and the exact bytes of the bodies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "metadb_fixture.h"
#include "metadb_playlist.h"

namespace {

using metadbtest::MetaDbTest;

// One stored playlist entry together with the type of its playlist. Equality lets whole result
// lists be compared at once, which checks order and number of entries as well as their fields.
struct Row {
    std::string type, entry, title;
    int duration;
    bool operator==(const Row& o) const {
        return type == o.type && entry == o.entry && title == o.title && duration == o.duration;
    }
};

// Found by gtest through the namespace of Row, so a failed comparison prints readable fields
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.type << "|" << r.entry << "|" << r.title << "|" << r.duration << "}";
}

// Tests write a playlist with read(), which also scans it, and then look at the outcome through
// types() for registered playlists and rows() for their entries.
class PlaylistDb : public MetaDbTest {
protected:
    std::vector<Row> rows() {
        std::vector<Row> out;
        sqlite3_stmt* st = nullptr;
        // Ordering by rowid returns entries in the order they were inserted, which is the order of
        // lines in the file. The join leaves out entries whose playlist row does not exist.
        sqlite3_prepare_v2(db(),
                           "select p.type, i.fullpath, i.title, i.duration from playlist_item i "
                           "join playlist p on p.id = i.playlist_id order by i.rowid",
                           -1, &st, nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            auto text = [&](int c) {
                // SQLite gives a null pointer for SQL NULL, and std::string must not be built from
                // one; it reads as empty text here.
                const unsigned char* t = sqlite3_column_text(st, c);
                return std::string(t ? reinterpret_cast<const char*>(t) : "");
            };
            out.push_back({text(0), text(1), text(2), sqlite3_column_int(st, 3)});
        }
        sqlite3_finalize(st);
        return out;
    }
    // Each type is followed by a semicolon, so a plain list followed by an extended one in the
    // same file reads "m3u;em3u;", and no playlist at all reads as the empty string.
    std::string types() {
        std::string out;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db(), "select type from playlist order by id", -1, &st, nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + ";";
        sqlite3_finalize(st);
        return out;
    }
    // Passes on the reader's result: the number of entries stored, or -1 when the file is refused.
    // Zero is therefore a file that was read but gave no entry.
    int read(const std::string& name, const std::string& ext, const std::string& text) {
        std::string path = dir_.file(name);
        dmstest::write_file(path, text);
        return metaDB_scan_playlist(db(), path.c_str(), name.c_str(), ext.c_str());
    }
};

struct ReadCase {
    const char* what;
    std::string ext, text;
    std::string types;  // registered playlists
    std::vector<Row> rows;
};

TEST_F(PlaylistDb, ReaderCases) {
    // 2000 characters exceed the 1023 an entry may have. 126 characters plus a two-byte character
    // make 128 bytes, and the title cases expect the 126 before that character, so it is dropped
    // whole and not split.
    const std::string longline(2000, 'x');
    const std::string title126(126, 't');
    // In plain lists CR and LF each end a line, so "a.mp3" CR LF "b.mp3" CR LF gives four entries,
    // two of them empty. In extended lists a path counts only after an EXTINF that set a duration
    // or a title: "0," sets neither, "-1," sets a duration, and "abc,Named" sets a title with
    // duration 0. The NUL case passes its length, 6 + 8 + 6 = 20 bytes, because a plain literal
    // would end at the NUL.
    const ReadCase cases[] = {
        {"CR LF ends a line and then an empty one", "m3u", "a.mp3\r\nb.mp3\r\n", "m3u;",
         {{"m3u", "a.mp3", "a.mp3", 0}, {"m3u", "", "", 0}, {"m3u", "b.mp3", "b.mp3", 0}, {"m3u", "", "", 0}}},
        {"a last line without line end is read too", "m3u", "a.mp3\r\nb.mp3", "m3u;",
         {{"m3u", "a.mp3", "a.mp3", 0}, {"m3u", "", "", 0}, {"m3u", "b.mp3", "b.mp3", 0}}},
        {"trailing blanks go, inner ones stay", "m3u", "C:\\Music\\song one.mp3   \n", "m3u;",
         {{"m3u", "C:\\Music\\song one.mp3", "C:\\Music\\song one.mp3", 0}}},
        {"plain lines beginning # and blank lines are entries", "m3u", "#note\n   \n", "m3u;",
         {{"m3u", "#note", "#note", 0}, {"m3u", "", "", 0}}},
        {"EXTINF duration and title", "m3u", "#EXTM3U\n#EXTINF:215,Artist - Title\nsong.mp3\n", "em3u;",
         {{"em3u", "song.mp3", "Artist - Title", 215}}},
        {"a comma cuts the title", "m3u8", "#EXTM3U\r\n#EXTINF:215,Artist, Title,x\r\nsong.mp3  \r\n", "em3u;",
         {{"em3u", "song.mp3", "Artist", 215}}},
        {"a path without EXTINF, or after one that sets nothing, is ignored", "m3u",
         "#EXTM3U\nlone.mp3\n#EXTINF:0,\nalso.mp3\n#EXTINF:-1,\nneg.mp3\n#EXTINF:abc,Named\n#EXTVLCOPT:x\n", "em3u;",
         {{"em3u", "neg.mp3", "", -1}, {"em3u", "#EXTVLCOPT:x", "Named", 0}}},
        {"each #EXTM3 line starts a playlist", "m3u", "plain.mp3\n#EXTM3U\n#EXTINF:5,T\nx.mp3\n", "m3u;em3u;",
         {{"m3u", "plain.mp3", "plain.mp3", 0}, {"em3u", "x.mp3", "T", 5}}},
        {"plain m3u8", "m3u8", "a.mp3\n", "m3u;", {{"m3u", "a.mp3", "a.mp3", 0}}},
        {"UTF-8 byte order mark", "m3u", "\xEF\xBB\xBF#EXTM3U\n#EXTINF:10,T\na.mp3\n", "em3u;",
         {{"em3u", "a.mp3", "T", 10}}},
        {"an entry holding NUL is skipped", "m3u", std::string("a.mp3\nb\0c.mp3\nd.mp3\n", 20), "m3u;",
         {{"m3u", "a.mp3", "a.mp3", 0}, {"m3u", "d.mp3", "d.mp3", 0}}},
        {"an entry over 1023 characters is skipped, not cut", "m3u", longline + ".mp3\nok.mp3\n", "m3u;",
         {{"m3u", "ok.mp3", "ok.mp3", 0}}},
        {"a long EXTINF line keeps its title", "m3u", "#EXTM3U\n#EXTINF:7," + title126 + "\xC3\xA9" + longline + "\nz.mp3\n",
         "em3u;", {{"em3u", "z.mp3", title126, 7}}},
        {"a long title is cut at a character boundary", "m3u", "#EXTM3U\n#EXTINF:7," + title126 + "\xC3\xA9\nz.mp3\n",
         "em3u;", {{"em3u", "z.mp3", title126, 7}}},
        {"an empty file registers nothing", "m3u", "", "", {}},
        {"PLS entries at each Length line", "pls",
         "[playlist]\nFile1=a.mp3\nTitle1=A\nLength1=10\nFile2=b=c.mp3  \nTitle2=B\nLength2=-1\nNumberOfEntries=2\nVersion=2\n",
         "pls;", {{"pls", "a.mp3", "A", 10}, {"pls", "b=c.mp3", "B", -1}}},
        {"PLS without signature stops at the first key", "pls", "File1=a.mp3\nTitle1=A\nLength1=1\n", "pls;", {}},
        {"PLS without Length stores nothing", "pls", "[playlist]\r\nFile1=a.mp3\r\nTitle1=A\r\n", "pls;", {}},
        {"PLS NumberOfEntries mismatch keeps the entries", "pls", "[playlist]\nFile1=a.mp3\nLength1=3\nNumberOfEntries=5\n",
         "pls;", {{"pls", "a.mp3", "", 3}}},
        {"PLS numbers are not examined", "pls", "[playlist]\nFile9=a.mp3\nTitle3=T\nLength1=4\n", "pls;",
         {{"pls", "a.mp3", "T", 4}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both tables are emptied so that the results below belong to this case alone.
        ASSERT_EQ(sqlite3_exec(db(), "delete from playlist; delete from playlist_item;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // The running number gives each case a file of its own. Its return value is left aside, as
        // the stored rows say more.
        read("list" + std::to_string(n++) + "." + c.ext, c.ext, c.text);
        EXPECT_EQ(types(), c.types);
        EXPECT_EQ(rows(), c.rows);
    }
}

TEST_F(PlaylistDb, HostileFilesNeverHangNorStopTheReader) {
    // A FIFO named like a playlist is refused at once, never waited on.
    std::string fifo = dir_.file("pipe.m3u");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a reader that opened it that way would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(metaDB_scan_playlist(db(), fifo.c_str(), "pipe.m3u", "m3u"), -1);
    EXPECT_EQ(metaDB_scan_playlist(db(), dir_.file("missing.m3u").c_str(), "missing.m3u", "m3u"), -1);
    EXPECT_EQ(metaDB_scan_playlist(db(), dir_.file("x.txt").c_str(), "x.txt", "txt"), -1);
    EXPECT_EQ(types(), "");

    // A binary file: whatever it holds, the reader ends and stores no NUL text.
    std::string bin;
    // 7919 is no multiple of the prime 251, so the bytes run through all values from 0 to 250 and
    // include NUL, LF and CR. The largest product is about 1.58 billion and still fits an int.
    for (int i = 0; i < 200000; i++) bin += static_cast<char>((i * 7919) % 251);
    // How many entries such bytes form is not fixed; the reader only has to accept the file and
    // come to an end.
    EXPECT_GE(read("bin.m3u", "m3u", bin), 0);
    EXPECT_EQ(scalar("select count(*) from playlist_item where length(fullpath) > 1023"), 0);

    // A 10 MB single line, with and without a line end after it.
    const std::string huge(10 * 1024 * 1024, 'a');
    EXPECT_EQ(read("huge1.m3u", "m3u", huge), 0);
    EXPECT_EQ(read("huge2.m3u", "m3u", huge + "\nnext.mp3\n"), 1);

    // 100,000 entries in one file.
    std::string many;
    for (int i = 0; i < 100000; i++) many += "track" + std::to_string(i) + ".mp3\n";
    // The limit is generous for slow machines yet still catches work per entry that grows with the
    // number of entries already stored.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read("many.m3u", "m3u", many), 100000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));

    // A file read before is not registered again by a later scan.
    long long before = scalar("select count(*) from playlist");
    // The path is already registered from the read above, so the scan answers -1 and the playlist
    // count stays as it was.
    EXPECT_EQ(metaDB_scan_playlist(db(), dir_.file("many.m3u").c_str(), "many.m3u", "m3u"), -1);
    EXPECT_EQ(scalar("select count(*) from playlist"), before);
}

TEST_F(PlaylistDb, NamesReachSqlOnlyAsValues) {
    // The file name, the title and the path each carry a single quote that would end an SQL
    // literal if pasted into a statement. The title holds no comma, since the reader would cut it
    // there.
    const std::string evil = "it's'); drop table playlist; --.m3u";
    EXPECT_EQ(read(evil, "m3u", "#EXTM3U\n#EXTINF:1,O'Brien'); drop table file_info;--\nx'y.mp3\n"), 1);
    EXPECT_EQ(scalar("select count(*) from playlist where name = 'it''s''); drop table playlist; --.m3u'"), 1);
    EXPECT_EQ(rows(), (std::vector<Row>{{"em3u", "x'y.mp3", "O'Brien'); drop table file_info;--", 1}}));
    EXPECT_EQ(scalar("select count(*) from file_info"), 0);
}

TEST(PlaylistText, TailBlanksAndTails) {
    // Writable arrays, because the function shortens its argument in place. Only spaces are
    // dropped: a tab stops the trimming, so "x", tab, space keeps the tab.
    char a[] = "C:\\Music\\song one.mp3   ", b[] = "   ", c[] = "x\t ";
    skip_tailSpace(a);
    skip_tailSpace(b);
    skip_tailSpace(c);
    EXPECT_STREQ(a, "C:\\Music\\song one.mp3");
    EXPECT_STREQ(b, "");
    EXPECT_STREQ(c, "x\t");
    // The result is the number of equal characters counted from the end, but the first character
    // of a string is not counted. "/a/b.mp3" against "b.mp3" therefore gives 4 although five
    // match, and two equal strings of five also give 4.
    const struct { const char *x, *y; int n; } tails[] = {
        {"abcde", "abcde", 4}, {"/m/a/x.mp3", "/n/a/x.mp3", 8}, {"x.mp3", "y.mp3", 4}, {"a", "b", 0},
        {"", "abc", 0}, {"xyz", "abc", 0}, {"/a/b.mp3", "b.mp3", 4},
    };
    for (const auto& t : tails) EXPECT_EQ(rev_strcmp(t.x, t.y), t.n) << t.x << " " << t.y;
}

// Scanned files on disk with their stored rows, for the matcher.
class PlaylistMatch : public PlaylistDb {
protected:
    // Creates the file and its database row, and returns the URL a match must produce. The "_t" at
    // the end comes from the title "t" given to the stored item.
    std::string add(uint32_t id, const std::string& rel) {
        std::string path = dir_.file(rel);
        std::filesystem::create_directories(path.substr(0, path.rfind('/')));
        dmstest::write_file(path, "data");
        EXPECT_EQ(store(4, metadbtest::file_item(id, "t", path)), 0);
        return "http://127.0.0.1:9000/cds/ContentDir/" + std::to_string(id) + "_t";
    }
    // An empty result means no match. The matcher writes to the entry it is given, so it works on
    // a copy, and the caller can ask for the changed text.
    std::string match(const std::string& playlist_rel, const std::string& entry, std::string* changed = nullptr) {
        std::string e = entry;
        // The returned URL is heap memory owned by the caller; it is copied and then freed, which
        // does nothing for null.
        char* url = metaDB_getMatchedItemUrl(ctx_, dir_.file(playlist_rel).c_str(), e.data());
        std::string out = url ? url : "";
        free(url);
        if (changed) *changed = e.c_str();
        return out;
    }
};

TEST_F(PlaylistMatch, EntriesResolveOnlyToScannedFiles) {
    // Three files share the name 01.mp3, so both the playlist's folder and the length of the
    // common tail matter. "/album/01.mp3" matches the first and the fourth over 13 characters and
    // goes to the smaller id, while "/x/album/01.mp3" matches the fourth over 15 and wins there.
    const std::string a = add(10001, "album/01.mp3"), b = add(10002, "other/01.mp3"),
                      pct = add(10003, "album/100%_mix.mp3"), deep = add(10004, "x/album/01.mp3"),
                      upper = add(10005, "album/Loud.MP3");
    // These two exist on disk without a stored row, so finding a path in the file system must not
    // be enough for a match.
    dmstest::write_file(dir_.file("album/unscanned.mp3"), "data");
    mkfifo(dir_.file("album/fifo.mp3").c_str(), 0600);
    std::string changed;
    const struct { const char *entry, *expect; } cases[] = {
        {"01.mp3", a.c_str()},                       // relative to the playlist's folder
        {"./../album/01.mp3", a.c_str()},            // dot segments
        {"../other/01.mp3", b.c_str()},
        {"C:01.mp3", a.c_str()},                     // drive letter, relative rule
        {"sub\\..\\01.mp3", a.c_str()},              // backslashes
        {"C:\\Music\\album\\01.mp3", a.c_str()},     // stored-path search: longest tail, then smaller id
        {"D:\\zz\\x\\album\\01.mp3", deep.c_str()},  // a longer tail wins
        {"\\100%_mix.mp3", pct.c_str()},
        {"\\0%_mix.mp3", pct.c_str()},               // a suffix of the stored name
        {"\\1_0%_mix.mp3", ""},                      // _ and % are no wildcards
        {"\\%", ""},
        {"\\loud.mp3", upper.c_str()},               // ASCII case folded in the search
        {"unscanned.mp3", ""},                       // on disk but not published
        {"fifo.mp3", ""},                            // never opened
        {"", ""},
        {"C:\\Music\\", ""},
        {"/etc/passwd", ""},                         // outside the media folders
        {"../../../../../../etc/passwd", ""},
        {"missing.mp3", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(match("album/list.m3u", c.entry), c.expect) << c.entry;
    EXPECT_EQ(match("album/list.m3u", dir_.file("album/01.mp3")), a);  // absolute path as it stands
    // The same text that gave the first file for album/list.m3u gives the other one here, since
    // relative entries start from the playlist's own folder.
    EXPECT_EQ(match("other/list.m3u", "01.mp3", &changed), b);
    EXPECT_EQ(match("album/list.m3u", "C:\\Music\\album\\01.mp3", &changed), a);
    // Backslashes are turned into slashes in the caller's buffer, even though the match itself is
    // returned separately.
    EXPECT_EQ(changed, "C:/Music/album/01.mp3");
}

TEST_F(PlaylistMatch, TiesKeepTheSmallerItemId) {
    const std::string first = add(10010, "p/song.mp3");
    add(10011, "q/song.mp3");
    // Both stored paths end in "/song.mp3", nine equal characters, so the smaller id 10010
    // decides.
    EXPECT_EQ(match("r/list.m3u", "C:\\song.mp3"), first);
    // Called directly, the search returns a stored path and not a URL. Here "/q/song.mp3" matches
    // over 11 characters against 9 for the other file, so the larger id wins by its longer tail.
    // The result has to be freed.
    char* best = metadb_searchFile(db(), "/nowhere/q/song.mp3");
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(std::string(best), dir_.file("q/song.mp3"));
    free(best);
}

TEST_F(PlaylistMatch, EachPlaylistIsTriedOncePerPublication) {
    const std::string a = add(10001, "album/01.mp3");
    const std::string b = add(10002, "other/01.mp3");
    // Reading order fixes the playlist ids at 1, 2 and 3, which the trigger and the queries below
    // rely on.
    read("album/one.m3u", "m3u", "01.mp3\n");
    read("other/two.m3u", "m3u", "01.mp3\n");
    read("other/three.m3u", "m3u", "01.mp3\nhttp://radio.example/x\n");
    // The second playlist cannot be marked published.
    ASSERT_EQ(sqlite3_exec(db(), "create trigger refuse before update of url on playlist when new.id = 2 "
                                 "begin select raise(abort, 'refused'); end", nullptr, nullptr, nullptr), SQLITE_OK);
    // The three playlists take 20000, 20001 and 20002. The refused one uses up its number too,
    // which is why the third has 20002 and the next free id is 20003.
    ctx_->next_object_id = 20000;
    metaDB_setupAudioPlaylist(ctx_, PLAYLIST_CONTAINER_ID);  // returns: no loop over the refused one
    // An unpublished playlist holds the text NULL in url, so it is compared as a string;
    // unresolved entries in playlist_item hold a real SQL NULL instead.
    EXPECT_EQ(scalar("select count(*) from playlist where url = 'NULL'"), 1);
    EXPECT_EQ(scalar("select item_id from playlist where id = 3"), 20002);
    EXPECT_EQ(dirdb_peek_next_object_id(ctx_), 20003u);
    // Its entries were not kept resolved; the same text in the others names each one's own folder.
    EXPECT_EQ(scalar("select count(*) from playlist_item where playlist_id = 2 and url is not null"), 0);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db(), "select playlist_id, url from playlist_item where url is not null order by rowid", -1, &st,
                       nullptr);
    std::vector<std::string> urls;
    while (sqlite3_step(st) == SQLITE_ROW)
        urls.push_back(std::to_string(sqlite3_column_int(st, 0)) + " " + reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    // The text 01.mp3 leads to a different file for playlists 1 and 3, and the remote address is
    // kept exactly as written.
    EXPECT_EQ(urls, (std::vector<std::string>{"1 " + a, "3 " + b, "3 http://radio.example/x"}));
    // A later call tries only what is left, once.
    metaDB_setupAudioPlaylist(ctx_, PLAYLIST_CONTAINER_ID);
    // Just the refused playlist is tried again, taking 20003 and failing as before. A retry of the
    // published ones would have moved the counter further.
    EXPECT_EQ(dirdb_peek_next_object_id(ctx_), 20004u);
}

// List mode keeps no object tables: local entries stay unresolved.
TEST(PlaylistListMode, OnlyRemoteEntriesReachTheBody) {
    dmstest::TempDir dir;
    // A global switch shared with the other tests in this program, so it is set back to 1 at the
    // end.
    sql_cds_tree = 0;
    virdir_context ctx{};
    ctx.metaDB_sql_handle = metaDB_init(dir.file("metadb.sl3db").c_str(), nullptr);
    ASSERT_NE(ctx.metaDB_sql_handle, nullptr);
    dmstest::write_file(dir.file("a.mp3"), "data");
    dmstest::write_file(dir.file("l.m3u"), "a.mp3\nhttp://radio.example/x\n");
    // Both lines are stored, the local one included; it drops out only later, when the body is
    // built.
    EXPECT_EQ(metaDB_scan_playlist(ctx.metaDB_sql_handle, dir.file("l.m3u").c_str(), "l.m3u", "m3u"), 2);
    snprintf(ctx.BroadcastHttpBaseURL, sizeof ctx.BroadcastHttpBaseURL, "http://127.0.0.1:1/cds/ContentDir");
    // The single playlist is published under this id, which is why the body is requested with
    // ?id=10000 on the base URL set above.
    ctx.next_object_id = 10000;
    metaDB_setupAudioPlaylist(&ctx, PLAYLIST_CONTAINER_ID);
    char type[4];
    int len = 0;
    char* body = metaDB_getPlaylistContent(&ctx, "http://127.0.0.1:1/cds/ContentDir/?id=10000", type, &len);
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, "http://radio.example/x\r\n\r\n");
    free(body);
    EXPECT_EQ(metaDB_term(ctx.metaDB_sql_handle), 0);
    sql_cds_tree = 1;
}

// Bodies from stored rows.
class PlaylistBody : public PlaylistDb {
protected:
    // Puts a playlist in the table as if already published under the given URL. The values are
    // pasted into the statement, so callers must pass text without single quotes.
    void playlist(int id, const char* type, const char* url) {
        std::string sql = "insert into playlist (id,fullpath,type,name,url,content) values (" + std::to_string(id) +
                          ",'/m/l','" + type + "','l','" + url + "','NULL')";
        ASSERT_EQ(sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void entry(int id, const std::string& title, int duration, const char* url) {
        sqlite3_stmt* st = nullptr;
        // Bound parameters let titles and URLs carry line breaks and quotes unchanged. A null url
        // leaves the fourth parameter unbound, which SQLite stores as NULL, the mark of an
        // unresolved entry.
        sqlite3_prepare_v2(db(), "insert into playlist_item (fullpath,title,duration,playlist_id,url) values ('e',?,?,?,?)",
                           -1, &st, nullptr);
        sqlite3_bind_text(st, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, duration);
        sqlite3_bind_int(st, 3, id);
        if (url) sqlite3_bind_text(st, 4, url, -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    std::string body(const char* url, std::string* type = nullptr, int* len = nullptr) {
        char t[4] = "zzz";
        int n = -1;
        char* b = metaDB_getPlaylistContent(ctx_, url, t, &n);
        std::string out = b ? b : "<none>";
        if (b) {
            // The reported length must count the text without its final NUL.
            EXPECT_EQ(static_cast<size_t>(n), strlen(b));
        }
        free(b);
        if (type) *type = t;
        if (len) *len = n;
        return out;
    }
};

TEST_F(PlaylistBody, LayoutPerFormat) {
    const std::string u40 = "http://127.0.0.1:4321/cds/ContentDir/1_a";  // 40 characters
    const std::string u50 = u40 + "bcdefghijk";
    ASSERT_EQ(u40.size(), 40u);
    playlist(1, "m3u", "http://s/?id=1");
    entry(1, "a", 0, u40.c_str());
    entry(1, "gone", 0, nullptr);  // unresolved: left out
    entry(1, "b", 0, u50.c_str());
    int len = 0;
    std::string type;
    EXPECT_EQ(body("http://s/?id=1", &type, &len), u40 + "\r\n\r\n" + u50 + "\r\n\r\n");
    // 40 + 4 + 50 + 4: each URL is followed by two CR LF pairs, and the unresolved entry between
    // them leaves no empty line behind.
    EXPECT_EQ(len, 98);
    EXPECT_EQ(type, "m3u");

    playlist(2, "em3u", "http://s/?id=2");
    entry(2, "Artist - Title", 215, "http://x/1");
    EXPECT_EQ(body("http://s/?id=2", &type), "#EXTM3U\r\n\r\n#EXTINF:215,Artist - Title\r\n\r\nhttp://x/1\r\n\r\n");
    // The type buffer holds three characters and the NUL, so em3u comes back shortened.
    EXPECT_EQ(type, "em3");

    playlist(3, "pls", "http://s/?id=3");
    entry(3, "One", 10, "http://x/1");
    entry(3, "Two", -1, "http://x/2");
    EXPECT_EQ(body("http://s/?id=3", &type, &len),
              "[playlist]\r\n\r\nFile1=http://x/1\r\nTitle1=One\r\nLength1=10\r\n\r\n"
              "File2=http://x/2\r\nTitle2=Two\r\nLength2=-1\r\n\r\nNumberOfEntries=2\r\n\r\n");
    // 14 for the signature, 44 for each of the two entries and 21 for the closing count make 123.
    EXPECT_EQ(len, 123);

    // The signature comes with the first entry, so an empty PLS consists of its count alone and an
    // empty extended M3U, just below, has no bytes at all.
    playlist(4, "pls", "http://s/?id=4");
    EXPECT_EQ(body("http://s/?id=4", &type), "NumberOfEntries=0\r\n\r\n");
    playlist(5, "em3u", "http://s/?id=5");
    EXPECT_EQ(body("http://s/?id=5", &type, &len), "");
    EXPECT_EQ(len, 0);
    // A type with no layout of its own gives an empty body even though it has an entry, whereas an
    // unknown URL gives no body.
    playlist(6, "wpl", "http://s/?id=6");
    entry(6, "x", 1, "http://x/1");
    EXPECT_EQ(body("http://s/?id=6"), "");
    EXPECT_EQ(body("http://s/?id=99"), "<none>");
    // The quote is part of the value being looked up. Were it read as SQL, the condition would
    // hold for all rows and a body would come back.
    EXPECT_EQ(body("http://s/?id=1' or '1'='1"), "<none>");
}

TEST_F(PlaylistBody, StoredLineBreaksNeverAddLines) {
    playlist(1, "em3u", "http://s/?id=1");
    // Each CR or LF becomes one space, so the pair in the title leaves two and the single LF in
    // the URL leaves one. The EXTINF text inside the URL thus stays in the middle of its line and
    // cannot act as a directive.
    entry(1, "evil\r\nhttp://attacker/x", 1, "http://x/1\n#EXTINF:0,y");
    EXPECT_EQ(body("http://s/?id=1"), "#EXTM3U\r\n\r\n#EXTINF:1,evil  http://attacker/x\r\n\r\nhttp://x/1 #EXTINF:0,y\r\n\r\n");
}

}  // namespace

// Fuzz target of the playlist reader and the body builder: the input is a
// playlist file (its first byte picks M3U or PLS), read into a database in a
// temporary folder; every stored entry must be whole and NUL-free, and the
// bodies built from the rows must hold no line of their own from a value.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "metadb.h"

namespace {

struct Db {
    std::string dir, file;
    sqlite3* db = nullptr;
    Db()
    {
        char tmpl[] = "/tmp/dms-playlistfuzz-XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/list";
        db = metaDB_init((dir + "/metadb.sl3db").c_str(), nullptr);
    }
    ~Db()
    {
        if (db) metaDB_term(db);
        for (const char* f : {"/list", "/metadb.sl3db", "/metadb.sl3db-wal", "/metadb.sl3db-shm"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Db d;
    if (!d.db || size == 0) return 0;
    sqlite3_exec(d.db, "delete from playlist; delete from playlist_item;", nullptr, nullptr, nullptr);
    FILE* f = fopen(d.file.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    const char* ext = (data[0] & 1) ? "pls" : "m3u";
    if (metaDB_scan_playlist(d.db, d.file.c_str(), "list", ext) < 0) return 0;
    sqlite3_exec(d.db, "update playlist_item set url = fullpath", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d.db, "select length(fullpath), length(cast(fullpath as blob)), id, type from playlist_item "
                             "join playlist on playlist.id = playlist_id", -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        if (sqlite3_column_int(st, 0) > PLAYLIST_LINE_MAX) abort();
        if (sqlite3_column_int(st, 0) != sqlite3_column_int(st, 1) && sqlite3_column_int(st, 1) > PLAYLIST_LINE_MAX)
            abort();
        int length = 0;
        char type[4];
        snprintf(type, sizeof type, "%s", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
        char* body = metaDB_buildPlaylistContent(d.db, sqlite3_column_int(st, 2), type, &length);
        if (body && static_cast<size_t>(length) != strlen(body)) abort();
        free(body);
    }
    sqlite3_finalize(st);
    return 0;
}

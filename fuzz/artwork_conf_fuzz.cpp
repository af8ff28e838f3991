// Fuzz target of the artwork and multi-resource configuration readers: the
// input is the file (its first byte picks which), read into a database in a
// temporary folder; every stored path must be whole (at most 127 characters,
// no line end or NUL inside) and each link must name a registered artwork.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "metadb.h"
#include "metadb_media.h"

namespace {

struct Db {
    std::string dir, file;
    sqlite3* db = nullptr;
    Db()
    {
        char tmpl[] = "/tmp/dms-artconffuzz-XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/art.conf";
        metaDB_setArtworkConfPaths(file.c_str(), file.c_str());
        db = metaDB_init((dir + "/metadb.sl3db").c_str(), nullptr);
    }
    ~Db()
    {
        if (db) metaDB_term(db);
        for (const char* f : {"/art.conf", "/metadb.sl3db", "/metadb.sl3db-wal", "/metadb.sl3db-shm"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }
};

void check_paths(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        int bytes = sqlite3_column_bytes(st, 0);
        const char* p = reinterpret_cast<const char*>(sqlite3_column_blob(st, 0));
        if (bytes > 127 || (p && (memchr(p, '\n', bytes) || memchr(p, '\r', bytes) || memchr(p, 0, bytes))))
            abort();
    }
    sqlite3_finalize(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Db d;
    if (!d.db || size == 0) return 0;
    sqlite3_exec(d.db, "delete from artwork; delete from media;", nullptr, nullptr, nullptr);
    FILE* f = fopen(d.file.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    if (data[0] & 1) MultiResDB_config(d.db);
    else artworkDB_config(d.db);
    check_paths(d.db, "select cast(fullpath as blob) from artwork");
    check_paths(d.db, "select cast(fullpath as blob) from media");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d.db, "select count(*) from media where res1_id != 0 and res1_id not in (select id from artwork)",
                       -1, &st, nullptr);
    if (st && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) != 0) abort();
    sqlite3_finalize(st);
    return 0;
}

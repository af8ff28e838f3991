// Life of the database file on real files: creation, the version and
// storage-mode check, re-creation of old, foreign and corrupt files, the
// emptying at start, path limits, the executor's busy rule and closing.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "metadb_fixture.h"
#include "vdlna_dms.h"

using namespace metadbtest;

namespace {

// Runs statements on a file through a connection of its own.
void raw_exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // The message stays null on success, hence the fallback to an empty text; sqlite3_free accepts
    // null as well.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// Returns the first column of the first row, or -1 if the statement cannot be prepared or gives no
// row. A missing table thus reads as -1 and an empty one as a count of 0.
long long raw_scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
    long long v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
}

// The name is pasted into the SQL unescaped, so it must be a plain literal without quotes.
bool has_table(sqlite3* db, const char* name) {
    return raw_scalar(db, std::string("select count(*) from sqlite_master where type='table' and name='") +
                              name + "'") == 1;
}

// The five tables that exist only in tree mode; they are the difference between the 18 and 13
// tables counted below.
const char* const kObjectTables[] = {"upnp_object", "item", "channel_info", "XcdOutputParams",
                                     "file_info"};

class MetaDbSchema : public ::testing::Test {
protected:
    // The mode is a global that tests change, so it is set to 1 both before and after each test.
    void SetUp() override { sql_cds_tree = 1; }
    void TearDown() override { sql_cds_tree = 1; }
    // Uses EXPECT because ASSERT cannot return from a function with a result; callers therefore
    // check for null themselves.
    sqlite3* open_db() {
        sqlite3* db = metaDB_init(path_.c_str(), nullptr);
        EXPECT_NE(db, nullptr);
        return db;
    }
    // A started file with a row in every table that survives or is emptied.
    void fill_and_close() {
        sqlite3* db = open_db();
        ASSERT_NE(db, nullptr);
        // Needs tree mode, since upnp_object is missing otherwise. The object_ids row holds a
        // path, its id and the two numbers, 5 and 7, that a later lookup must match.
        ASSERT_EQ(sqlite3_exec(db,
                               "insert into media_res (media_id, res_media_id) values (1, 2);"
                               "insert into object_ids values ('/m.ts', 10000, 5, 7);"
                               "insert into artwork (fullpath) values ('/a.jpg');"
                               "insert into media (fullpath) values ('/m.ts');"
                               "insert into playlist (fullpath) values ('/p.m3u');"
                               "insert into upnp_group values (100, 10000, 20000);"
                               "insert into upnp_object (item_id, parent_id) values (10000, 2);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(metaDB_term(db), 0);
    }
    // Must stay declared before path_, whose initialiser uses it: members are initialised in order
    // of declaration.
    dmstest::TempDir dir_;
    std::string path_ = dir_.file("metadb.sl3db");
};

}  // namespace

// Each pass removes the file and lets metaDB_init build a new one for the mode. On the first pass
// there is nothing to remove, and the failed unlink is ignored.
TEST_F(MetaDbSchema, NewFileHasTheTablesOfItsModeAndTheSystemRow) {
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        unlink(path_.c_str());
        sql_cds_tree = mode;
        sqlite3* db = open_db();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(raw_scalar(db, "select count(*) from sqlite_master where type='table'"),
                  mode ? 18 : 13);
        for (const char* t : kObjectTables) EXPECT_EQ(has_table(db, t), mode == 1) << t;
        EXPECT_EQ(raw_scalar(db, "select schema_version from system"), METADB_SCHEMA_VERSION);
        EXPECT_EQ(raw_scalar(db, "select sql_cds_tree from system"), mode);
        // The row exists from the start, but its settings stay null until they are stored.
        EXPECT_EQ(raw_scalar(db, "select count(*) from system where mediaDir is null"), 1);
        EXPECT_EQ(raw_scalar(db, "select count(*) from sqlite_master where type='index' and "
                                 "name='media_fullpath'"),
                  1);
        EXPECT_EQ(raw_scalar(db, "select count(*) from sqlite_master where type='index' and "
                                 "name='upnp_object_parent'"),
                  mode);
        // In list mode the object tables are absent: their operations fail cleanly.
        if (!mode) {
            // A zeroed context with only the database handle is enough for these two calls, which
            // must report nothing found instead of failing hard.
            virdir_context ctx{};
            ctx.metaDB_sql_handle = db;
            EXPECT_EQ(metaDB_getItemById(&ctx, 10000), nullptr);
            EXPECT_EQ(metaDB_getChildItemCount(&ctx, 2), 0u);
        }
        EXPECT_EQ(metaDB_term(db), 0);
    }
}

// Fills and closes a valid file, then opens it again in the same mode, so the start keeps the file
// and only empties it.
TEST_F(MetaDbSchema, KeptFileIsEmptiedButSystemMediaResAndObjectIdsSurvive) {
    fill_and_close();
    sqlite3* db = open_db();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(raw_scalar(db, "select count(*) from media_res"), 1);
    EXPECT_EQ(metaDB_getKnownObjectId(db, "/m.ts", 5, 7), 10000u);
    EXPECT_EQ(metaDB_getKnownObjectId(db, "/m.ts", 6, 7), 0u);  // another size: another file
    EXPECT_EQ(metaDB_getMaxKnownObjectId(db), 10000u);
    EXPECT_EQ(raw_scalar(db, "select count(*) from system"), 1);
    // A count of 0 also proves that the table is still there, as raw_scalar gives -1 for a missing
    // one.
    for (const char* t : {"artwork", "media", "playlist", "upnp_group", "upnp_object"})
        EXPECT_EQ(raw_scalar(db, std::string("select count(*) from ") + t), 0) << t;
    EXPECT_STREQ(sqlite3_db_filename(db, "main"), path_.c_str());
    // The journal mode is text, which raw_scalar would turn into a number, so it is read by hand.
    // The text belongs to the statement and must be compared before the finalize.
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "pragma journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ((const char*)sqlite3_column_text(st, 0), "wal");
    sqlite3_finalize(st);
    EXPECT_EQ(metaDB_term(db), 0);
}

// Each case makes a valid filled file, spoils it while closed and opens it again. The open must
// succeed every time, with a new file in the requested mode.
TEST_F(MetaDbSchema, OldForeignCorruptOrOtherModeFilesAreRecreated) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        int mode_at_open;
    } cases[] = {
        {"version 30", [](const std::string& p) { raw_exec(p, "update system set schema_version = 30"); }, 1},
        {"other mode", [](const std::string&) {}, 0},
        {"no system table", [](const std::string& p) { raw_exec(p, "drop table system"); }, 1},
        {"empty system table", [](const std::string& p) { raw_exec(p, "delete from system"); }, 1},
        {"foreign columns", [](const std::string& p) {
             // The table keeps its name and only its columns change, so a check of table names
             // alone would miss it.
             raw_exec(p, "drop table file_info; create table file_info (item_id integer, path text)");
         }, 1},
        {"missing table", [](const std::string& p) { raw_exec(p, "drop table playlist_item"); }, 1},
        {"cannot be emptied", [](const std::string& p) {
             // The trigger fires once per deleted row, so this case depends on the media row that
             // fill_and_close leaves.
             raw_exec(p, "create trigger keep before delete on media begin select raise(abort, 'kept'); end");
         }, 1},
        {"not a database", [](const std::string& p) {
             ASSERT_TRUE(dmstest::write_file(p, std::string(8192, 'x')));
             // The log and shared-memory files belong to the old content and are removed so that
             // only the spoiled main file remains.
             unlink((p + "-wal").c_str());
             unlink((p + "-shm").c_str());
         }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path_.c_str());
        // Has to be reset before filling: the "other mode" case leaves 0, and the fill needs
        // upnp_object.
        sql_cds_tree = 1;
        fill_and_close();
        c.spoil(path_);
        sql_cds_tree = c.mode_at_open;
        sqlite3* db = open_db();
        ASSERT_NE(db, nullptr);
        // This row would survive in a kept file, so 0 shows that the file was really made anew.
        EXPECT_EQ(raw_scalar(db, "select count(*) from media_res"), 0);  // nothing carried over
        EXPECT_EQ(raw_scalar(db, "select schema_version from system"), METADB_SCHEMA_VERSION);
        EXPECT_EQ(raw_scalar(db, "select sql_cds_tree from system"), c.mode_at_open);
        EXPECT_EQ(has_table(db, "file_info"), c.mode_at_open == 1);
        EXPECT_EQ(raw_scalar(db, "select count(*) from sqlite_master where type='table'"),
                  c.mode_at_open ? 18 : 13);
        EXPECT_EQ(metaDB_term(db), 0);
    }
}

TEST_F(MetaDbSchema, PathsThatCannotBeUsedAreRefused) {
    // Larger than the 1033 characters tried below, so that refusal comes from the path limit and
    // not from the buffer.
    char out[2048];
    EXPECT_EQ(metaDB_makePath("/tmp", out, sizeof out), 0);
    EXPECT_STREQ(out, "/tmp/metadb.sl3db");
    std::string long_dir(1020, 'd');
    EXPECT_EQ(metaDB_makePath(long_dir.c_str(), out, sizeof out), -1);  // 1033 characters
    // The earlier result was still in the buffer; a refusal must clear it so that no stale path is
    // used.
    EXPECT_STREQ(out, "");
    // The full path has 17 characters plus the terminator, which does not fit in 10.
    EXPECT_EQ(metaDB_makePath("/tmp", out, 10), -1);  // never cut to the buffer
    // The slash makes this one character longer than METADB_PATH_MAX.
    std::string too_long = "/" + std::string(METADB_PATH_MAX, 'p');
    EXPECT_EQ(metaDB_init(too_long.c_str(), nullptr), nullptr);
    EXPECT_EQ(metaDB_init(dir_.file("no/such/dir/metadb.sl3db").c_str(), nullptr), nullptr);
    EXPECT_EQ(metaDB_init(dir_.path().c_str(), nullptr), nullptr);  // a directory
    EXPECT_EQ(metaDB_open(dir_.file("no/such/dir/x").c_str()), nullptr);
    if (geteuid() != 0) {  // root writes through permissions
        std::string ro = dir_.file("ro");
        // Mode 0500 lets the directory be read and entered, but no file can be created in it.
        ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
        EXPECT_EQ(metaDB_init((ro + "/metadb.sl3db").c_str(), nullptr), nullptr);
        chmod(ro.c_str(), 0700);
    }
}

TEST_F(MetaDbSchema, SystemSettingsAreStoredWithQuotes) {
    sqlite3* db = open_db();
    ASSERT_NE(db, nullptr);
    // Zeroed, so recordDir stays an empty string. It must be stored as empty text: a null column
    // would give a null pointer and fail the last comparison.
    DmsOpenSettings s{};
    strcpy(s.mediaDir, "/media/Bob's disk");
    strcpy(s.extMediaDir, "/mnt/usb");
    EXPECT_EQ(metaDB_updateSystemSetting(db, &s), 0);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select mediaDir, extMediaDir, recordDir from system", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ((const char*)sqlite3_column_text(st, 0), "/media/Bob's disk");
    EXPECT_STREQ((const char*)sqlite3_column_text(st, 1), "/mnt/usb");
    EXPECT_STREQ((const char*)sqlite3_column_text(st, 2), "");
    sqlite3_finalize(st);
    EXPECT_EQ(metaDB_term(db), 0);
}

TEST_F(MetaDbSchema, ExecutorEscapingAndClose) {
    sqlite3* db = open_db();
    ASSERT_NE(db, nullptr);
    // Every single quote is doubled for use inside an SQL literal. The result is allocated and the
    // caller releases it with free.
    char* e = esc_sql_str("it's 'quoted'");
    EXPECT_STREQ(e, "it''s ''quoted''");
    free(e);
    EXPECT_EQ(blocked_sqlite3_exec(db, "insert into artwork (fullpath) values ('a')", "test:"), 0);
    EXPECT_EQ(blocked_sqlite3_exec(db, "insert into nowhere values (1)", "test:"), SQLITE_ERROR);
    // The format has one letter for each placeholder. The first text is bound as data, so its
    // quote and drop statement are not run; the null pointer becomes an SQL null.
    EXPECT_EQ(blocked_sqlite3_exec_bind(db, "test:", "insert into artwork (fullpath, upnp_uri) values (?, ?)",
                                        "ss", "x'; drop table media; --", nullptr),
              0);
    // Two rows match: 'a', inserted without a upnp_uri, and the one bound to null.
    EXPECT_EQ(raw_scalar(db, "select count(*) from artwork where upnp_uri is null"), 2);
    EXPECT_TRUE(has_table(db, "media"));

    // A writer on another connection keeps the file locked for a while: the
    // executor waits for it instead of failing.
    sqlite3* other = metaDB_open(path_.c_str());
    ASSERT_NE(other, nullptr);
    // IMMEDIATE takes the write lock at once, before the insert below is tried; a plain BEGIN
    // would not lock anything yet.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(blocked_sqlite3_exec(db, "insert into artwork (fullpath) values ('b')", "test:"), 0);
    // The join must come before the close, because the thread still uses the connection, and a
    // thread destroyed unjoined ends the program.
    release.join();
    metaDB_close(other);

    // An open statement does not keep the close from ending.
    sqlite3_stmt* left = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select * from artwork", -1, &left, nullptr), SQLITE_OK);
    // Left standing on a row and not finalized on purpose: plain sqlite3_close would refuse with
    // SQLITE_BUSY here. The statement must not be touched after metaDB_term.
    ASSERT_EQ(sqlite3_step(left), SQLITE_ROW);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(metaDB_term(db), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    // A null handle is reported as SQLITE_BUSY, not as success.
    EXPECT_EQ(metaDB_term(nullptr), SQLITE_BUSY);
}

// Music groups through the real server: a library of MP3s with varied ID3v2
// tags (shared and distinct values, absent ones, quotes, percent signs,
// non-ASCII, a 64 KiB genre, an album of spaces) is scanned, and Genre,
// Artist and Album must hold one container per distinct value with its
// members, pageable, each member answering BrowseMetadata with its group as
// parent and playing over HTTP. A grouping cut short is completed on retry
// without duplicates.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dirdbase_scan.h"
#include "id3_fixture.h"
#include "media_server_fixture.h"
#include "metadb_media.h"

namespace {

namespace fs = std::filesystem;

struct Song {
    const char* file;
    const char* title;
    std::string artist, album, genre;  // "" = no frame
};

std::string mp3_with_tags(const Song& s) {
    return dmstest::mp3_with_tags(s.title, s.artist, s.album, s.genre);
}

// 65536 characters, far above the 254 that expected() keeps, so the group for this genre must show
// a cut title.
const std::string kLongGenre(64 * 1024, 'G');

std::vector<Song> library() {
    // Rock and rock differ only in case and must stay two genres; 100% and 100%_Hits must stay two
    // albums although % and _ are wildcards in SQL LIKE. Song Five has no tags and belongs to no
    // group. The artist literal of song Four is split before the d because a hex escape takes in
    // all hex digits that follow it.
    return {
        {"a1.mp3", "One", "Alpha", "Rock'n'Roll", "Rock"},
        {"a2.mp3", "Two", "Alpha", "Rock'n'Roll", "rock"},
        {"a3.mp3", "Three", "Beta", "100%_Hits", "Rock"},
        {"a4.mp3", "Four", "\xC3\x9Cn\xC3\xAF c\xC3\xB8" "d\xC3\xA9", "100%_Hits", "Pop"},
        {"a5.mp3", "Five", "", "", ""},
        {"a6.mp3", "Six", "Beta", "   ", kLongGenre},
        {"a7.mp3", "Seven", "Quote \"Q\" & <Co>", "Rock'n'Roll", "Pop"},
        {"sub/a8.mp3", "Eight", "Alpha", "100%", "Jazz"},
    };
}

// Expected groups of one category: shown title -> member titles.
std::map<std::string, std::multiset<std::string>> expected(std::string Song::*field) {
    // The member pointer picks the tag to group by, so one function serves all three categories.
    // For genre this gives five groups: Rock with One and Three, rock with Two, Pop with Four and
    // Seven, Jazz with Eight, and 254 G's with Six. Empty values make no group, while the album of
    // three spaces does.
    std::map<std::string, std::multiset<std::string>> groups;
    for (const Song& s : library())
        if (!(s.*field).empty()) groups[(s.*field).substr(0, 254)].insert(s.title);
    return groups;
}

// One server and one scanned library serve the whole suite, so a test that changes the database
// has to leave it complete again for the others.
class MusicGroups : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new mediatest::Server(2491, 8321);
        media_ = server_->dir.file("media");
        for (const Song& s : library()) {
            fs::create_directories(fs::path(media_ + "/" + s.file).parent_path());
            dmstest::write_file(media_ + "/" + s.file, mp3_with_tags(s));
        }
        // The files must be on disk before the scan. A non-empty string from start() is the reason
        // the server could not run; it is kept so that SetUp can skip each test with it.
        skip_ = server_->start(media_, "mediaClassification=y\nsql_cds_tree=y\n");
        if (skip_.empty()) server_->rescan(media_);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    // Every member of a group, paged two at a time.
    std::vector<cdscheck::Object> members(const std::string& group_id) {
        std::vector<cdscheck::Object> all;
        // With a total of 3 the pages start at 0 and 2, and the loop ends because 2 + 2 >= 3. The
        // empty page is tested first, which ends the loop even when the total is larger than what
        // can be fetched, and keeps stoi from parsing a total that came with no objects.
        for (int start = 0;; start += 2) {
            std::string total;
            auto page = server_->browse(group_id, "BrowseDirectChildren", start, 2, &total);
            for (auto& o : page.objects) all.push_back(o);
            if (page.objects.empty() || start + 2 >= std::stoi(total)) break;
        }
        return all;
    }

    void check_category(const char* id, std::string Song::*field) {
        SCOPED_TRACE(id);
        auto want = expected(field);
        auto groups = server_->children(id);
        std::set<std::string> titles;
        for (auto& g : groups.objects) {
            ASSERT_TRUE(g.container);
            std::string title = g.elements["dc:title"];
            SCOPED_TRACE(title.substr(0, 40));
            EXPECT_TRUE(titles.insert(title).second) << "group made twice";
            // This must come before want[title] is read: operator[] would add a missing title to
            // the map and so change the size compared at the end.
            ASSERT_TRUE(want.count(title));
            EXPECT_EQ(g.elements["upnp:class"], "object.container.storageFolder");
            EXPECT_EQ(g.attrs["childCount"], std::to_string(want[title].size()));
            std::multiset<std::string> got;
            std::set<std::string> ids;
            // Titles go into a multiset so that a song listed twice shows up in the comparison
            // with the expected members, and the id set catches the same object being returned on
            // two pages.
            for (auto& m : members(g.attrs["id"])) {
                got.insert(m.elements["dc:title"]);
                EXPECT_TRUE(ids.insert(m.attrs["id"]).second);
                EXPECT_EQ(m.attrs["parentID"], g.attrs["id"]);
            }
            EXPECT_EQ(got, want[title]);
        }
        // Each title seen was new and expected, so equal sizes prove that no expected group is
        // missing.
        EXPECT_EQ(titles.size(), want.size());
    }

    static inline mediatest::Server* server_ = nullptr;
    static inline std::string media_, skip_;
};

TEST_F(MusicGroups, OneContainerPerDistinctValueWithItsMembers) {
    check_category("5", &Song::genre);
    check_category("6", &Song::artist);
    check_category("7", &Song::album);
}

TEST_F(MusicGroups, MemberUnderAGroupAnswersWithItsGroupAndPlays) {
    auto albums = server_->children("7");
    ASSERT_FALSE(albums.objects.empty());
    for (auto& g : albums.objects) {
        SCOPED_TRACE(g.elements["dc:title"]);
        auto m = members(g.attrs["id"]);
        ASSERT_FALSE(m.empty());
        // The song is asked for by the id it has inside the group, and must name that group as
        // parent, not the All Music container that also holds it.
        auto meta = server_->browse(m[0].attrs["id"], "BrowseMetadata");
        ASSERT_EQ(meta.objects.size(), 1u);
        EXPECT_EQ(meta.objects[0].attrs["parentID"], g.attrs["id"]);
        ASSERT_FALSE(meta.objects[0].res.empty());
        auto f = mediatest::Server::fetch(meta.objects[0].res[0].url);
        EXPECT_EQ(f.status, 200);
        EXPECT_EQ(f.type, "audio/mpeg");
        EXPECT_GT(f.body.size(), 10000u);
    }
}

TEST_F(MusicGroups, AllMusicKeepsEverySongOnce) {
    // Eight songs at two per page take four requests. Song Five, absent from all groups, must
    // appear here.
    auto all = members("4");
    EXPECT_EQ(all.size(), library().size());
    for (auto& o : all) EXPECT_EQ(o.attrs["parentID"], "4");
}

// Group members stand for the same files: a Search from the root answers
// each song once, and a Search below a group answers its members.
TEST_F(MusicGroups, SearchAnswersEachSongOnce) {
    std::string total;
    auto all = server_->search("0", R"(dc:title exists true and upnp:class derivedfrom "object.item")",
                               &total);
    // Uniqueness is judged by URL, since one file can be listed under several containers but would
    // repeat its resource there.
    std::set<std::string> urls;
    for (auto& o : all.objects) {
        ASSERT_FALSE(o.res.empty());
        EXPECT_TRUE(urls.insert(o.res[0].url).second) << o.elements["dc:title"];
    }
    EXPECT_EQ(urls.size(), library().size());
    EXPECT_EQ(total, std::to_string(library().size()));
    // The search value is lower case and the tags say Pop, so this comparison ignores case, unlike
    // the grouping, which keeps Rock and rock apart.
    auto pop = server_->search("0", R"(upnp:genre = "pop")");
    EXPECT_EQ(pop.objects.size(), 2u);  // Four and Seven
    auto genres = server_->children("5");
    for (auto& g : genres.objects) {
        auto under = server_->search(g.attrs["id"], R"(dc:title exists true)");
        EXPECT_EQ(under.objects.size(), std::stoul(g.attrs["childCount"])) << g.elements["dc:title"];
        for (auto& o : under.objects) EXPECT_EQ(o.attrs["parentID"], g.attrs["id"]);
    }
}

TEST_F(MusicGroups, AnInterruptedGroupingIsCompletedWithoutDuplicates) {
    virdir_context* ctx = get_pdirdbase_context();
    ASSERT_NE(ctx, nullptr);
    sqlite3* db = ctx->metaDB_sql_handle;
    // Yields -1 when the statement cannot be prepared or gives no row, a value no real count can
    // have.
    auto count = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        long long v = st && sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        return v;
    };
    long long rows = count("select count(*) from upnp_group");
    cds_object* artists = get_container(ctx->DirRoot, ARTIST_CONTAINER_ID);
    // At least two groups are needed, so that the one losing a member and the one removed entirely
    // are different.
    ASSERT_GE(artists->container.child_container_count, 2u);
    uint32_t groups = artists->container.child_container_count;
    // As a grouping cut short leaves it: one group lacks a member, the last
    // group was never made.
    uint32_t first = artists->first_child->id, last = 0;
    // Ids are noted before anything is removed, because the last node is gone from the list after
    // remove_container.
    for (cds_object* c = artists->first_child; c; c = c->next_sibling) last = c->id;
    std::string sql = "delete from upnp_group where container_id = " + std::to_string(first) +
                      " and item_id = (select min(item_id) from upnp_group where container_id = " +
                      std::to_string(first) + "); delete from upnp_group where container_id = " +
                      std::to_string(last);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // The rows are already deleted; the container goes from the tree in memory as well, so that
    // table and tree agree on the missing group.
    remove_container(ctx, last);
    uint8_t done = 0;
    populateMusicSubContainer(ctx, &done);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(count("select count(*) from upnp_group"), rows);
    // Equal row totals alone could hide one row missing and another doubled, so repeated pairs of
    // container and item are looked for separately.
    EXPECT_EQ(count("select count(*) from (select container_id, item_id from upnp_group group by 1, 2 having count(*) > 1)"), 0);
    EXPECT_EQ(get_container(ctx->DirRoot, ARTIST_CONTAINER_ID)->container.child_container_count, groups);
    // Checked again through the server, which shares this context, so the repaired groups must
    // also be what a client sees.
    check_category("6", &Song::artist);
}

}  // namespace

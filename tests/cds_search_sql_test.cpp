// Database-mode Search answers items through one SQL statement: on a really
// scanned library (tagged MP3s, videos, photos, a secured file, files under
// the album-art path; with music groups, and with the folder tree mirrored)
// every answer must be byte for byte the object walk's, for a table of
// criteria, start containers, pages and both kinds of client.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "CDS_search_walk.h"
#include "folder_support.h"
#include "id3_fixture.h"

namespace {

// Statements that read Search matches, on any connection.
std::atomic<int> g_sql_searches{0};
int count_search(unsigned, void*, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && strncmp(sql, "select upnp_object.item_id, upnp_object.parent_id, ", 51) == 0)
        g_sql_searches++;
    return 0;
}
int trace_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_search, nullptr);
    return SQLITE_OK;
}

struct Song {
    const char* file;
    const char* title;
    const char* artist;
    const char* album;
    const char* genre;
    const char* track;
};

const Song kSongs[] = {
    {"a/s01.mp3", "Heron Song", "Ann Birch", "Blue", "Rock", "3"},
    {"a/s02.mp3", "100% Pure", "The Cedars", "100%_Hits", "Jazz", "07/12"},
    {"a/s03.mp3", "a_b side", "O'Hara", "100%_Hits", "rock", "12"},
    {"a/s04.mp3", "Say \"Hi\"", "the cedars", "Blue", "", "x1"},
    {"a/s05.mp3", "\xC3\x89lan vital", "", "", "Pop", ""},
    {"b/c/s06.mp3", "heron's flight", "Ann Birch", "", "Jazz", "7"},
    {"b/c/s07.mp3", "Song 7", "O'Hara", "Rock'n'Roll", "Rock", "1"},
    {"b/c/s08.mp3", "AB side", "The Cedars", "Rock'n'Roll", "Pop", ""},
    {"b/s09.mp3", "Lone", "", "Blue", "", "20"},
    {"b/s10.mp3", "Secret heron", "Ann Birch", "Blue", "Rock", "4"},
    {"art/s11.mp3", "Art heron", "Ann Birch", "Blue", "Rock", "5"},
};

// A long "or" chain: one parameter per leaf, nesting as deep as the chain.
std::string long_chain() {
    std::string c = R"(dc:title contains "heron")";
    for (int i = 0; i < 300; i++) c += " or upnp:artist = \"nobody " + std::to_string(i) + "\"";
    return c;
}

const std::string kCriteria[] = {
    "*",
    R"(upnp:class derivedfrom "object.item.audioItem")",
    R"(upnp:class derivedfrom "OBJECT.ITEM.")",
    R"(upnp:class derivedfrom "object.item.audio")",
    R"(upnp:class = "object.item.audioItem.musicTrack")",
    R"(upnp:class derivedfrom "object.container")",
    R"(upnp:class exists true and @refID exists false)",
    R"(dc:title contains "heron")",
    R"(dc:title contains "100%")",
    R"(dc:title contains "a_b")",
    R"(dc:title contains "heron's")",
    R"(dc:title contains "\"hi\"")",
    "dc:title contains \"\xC3\x89LAN\"",
    "dc:title contains \"\xC3\x89lan\"",
    R"(dc:title doesNotContain "song")",
    R"(dc:title < "m" and dc:title >= "a")",
    R"(dc:title = "no such title")",
    R"(upnp:artist = "THE CEDARS")",
    R"(upnp:artist exists false)",
    R"(upnp:artist exists true and upnp:genre != "rock")",
    R"(upnp:album = "100%_Hits" or upnp:genre = "jazz")",
    R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "heron")",
    R"((upnp:genre = "Rock" or upnp:genre = "Pop") and dc:creator exists true)",
    R"(dc:creator contains "birch" or upnp:album contains "'n'")",
    R"(@id >= "10004" and @id < "1e9")",
    R"(@id = "x")",
    R"(@parentID = "4" or @parentID contains "7")",
    R"(upnp:class derivedfrom "object.item.videoItem" or )"
    R"(upnp:class derivedfrom "object.item.imageItem")",
    R"(upnp:originalTrackNumber >= "7")",
    R"(upnp:originalTrackNumber = "7" or upnp:originalTrackNumber contains "2")",
    R"(upnp:originalTrackNumber exists false and upnp:class derivedfrom "object.item.audioItem")",
    R"(dc:date exists true)",  // decided by the walk in both runs
    long_chain(),
};

struct Page {
    uint32_t start, count;
};
const Page kPages[] = {{0, 0}, {0, 4}, {3, 5}, {7, 200}, {1000, 10}};

class SearchSql : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { sqlite3_auto_extension((void (*)(void))trace_connection); }

    // Every Search of the table from the container, through SQL and through
    // the walk; the number of answers compared.
    int compare_from(uint32_t container) {
        int compared = 0;
        for (const std::string& text : kCriteria) {
            const char* criteria = text.c_str();
            for (const Page& p : kPages) {
                for (uint8_t auth : {1, 0}) {
                    SCOPED_TRACE(std::string(criteria) + " from " + std::to_string(container) +
                                 " at " + std::to_string(p.start) + "+" + std::to_string(p.count) +
                                 (auth ? "" : " unauthorised"));
                    cds_search_use_sql(1);
                    auto sql = cdstest::search(container, criteria, p.start, p.count, auth);
                    cds_search_use_sql(0);
                    auto walk = cdstest::search(container, criteria, p.start, p.count, auth);
                    cds_search_use_sql(1);
                    EXPECT_EQ(sql.rc, walk.rc);
                    EXPECT_EQ(sql.returned, walk.returned);
                    EXPECT_EQ(sql.total, walk.total);
                    EXPECT_EQ(sql.text, walk.text);
                    compared++;
                }
            }
        }
        return compared;
    }
};

TEST_P(SearchSql, AnswersAsTheWalkDoes) {
    const bool folders = GetParam();
    dmstest::TempDir dir;
    foldertest::Server s(dir, true, folders);
    s.settings.mediaClassification = 1;
    for (const Song& song : kSongs)
        scantest::put_file(s.media + "/" + song.file,
                           dmstest::mp3_with_tags(song.title, song.artist, song.album, song.genre,
                                                  song.track));
    s.add("h264_aac.mp4", "v/heron clip.mp4");
    s.add("h264_aac.mp4", "v/other.mp4");
    s.add("jpeg_640x480.jpg", "p/heron.jpg");
    s.add("jpeg_640x480.jpg", "art/cover.jpg");
    free(albumart_path);
    albumart_path = strdup((s.media + "/art").c_str());  // released by the server at stop
    ASSERT_TRUE(s.open());
    s.rescan();
    ASSERT_EQ(VDlna_Dms_updateMediaPerm(s.ctx, (s.media + "/b/s10.mp3").c_str(), 1, 0, 0), 0);

    auto audio = cdstest::search(0, kCriteria[1].c_str(), 0, 0);
    ASSERT_EQ(audio.rc, 0);
    EXPECT_EQ(audio.total, 10u);  // every song once, none under the album-art path
    std::vector<uint32_t> starts = {0, MUSIC_CONTAINER_ID, ALL_MUSIC_CONTAINER_ID,
                                    VIDEO_CONTAINER_ID};
    auto genres = cdstest::browse(GENRE_CONTAINER_ID, "BrowseDirectChildren", "*", 0, 0);
    if (!folders) {
        ASSERT_GT(genres.didl.objects.size(), 1u);  // the groups are there to be searched
        starts.push_back(GENRE_CONTAINER_ID);
        starts.push_back((uint32_t)std::stoul(genres.didl.objects[1].attrs["id"]));
    } else {
        cds_object* folder = s.folder("b", foldertest::kMusic);
        ASSERT_NE(folder, nullptr);
        starts.push_back(folder->id);
    }
    int before = g_sql_searches;
    int compared = 0;
    for (uint32_t start : starts) compared += compare_from(start);
    // Only the date test and the searches of containers alone are walked.
    EXPECT_GE(g_sql_searches - before, compared * 3 / 4);
    before = g_sql_searches;
    EXPECT_EQ(cdstest::search(0, long_chain().c_str(), 0, 10).total, 5u);
    EXPECT_EQ(g_sql_searches - before, 1);
}

INSTANTIATE_TEST_SUITE_P(Trees, SearchSql, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Folders" : "MusicGroups"; });

}  // namespace

// Search over a real directory database in both storage modes: class tests
// choose containers or items, paging counts matches (StartingIndex skips
// matches, NumberReturned never above RequestedCount, TotalMatches exact on
// every page), properties other than the class, and the error answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "CDS_criteria.h"
#include "cds_tree_fixture.h"

namespace {

using cdstest::search;

// Each test gets a fresh tree from SetUp, so it may add objects without disturbing the others. The
// counts asserted below rest on its 56 items: 30 songs, 20 movies, 5 clips in Sub and 1 picture.
// Adding an item to SetUp therefore means adjusting the expected numbers.
class CdsSearch : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        tree_ = std::make_unique<cdstest::CdsTree>(GetParam());
        ASSERT_TRUE(tree_->ok());
        for (int i = 0; i < 30; i++)
            add(ALL_MUSIC_CONTAINER_ID, "song" + std::to_string(i), "object.item.audioItem.musicTrack");
        for (int i = 0; i < 20; i++)
            add(VIDEO_CONTAINER_ID, "movie" + std::to_string(i), "object.item.videoItem");
        sub_ = tree_->add_container(VIDEO_CONTAINER_ID, "Sub");
        ASSERT_NE(sub_, 0u);
        // The clip with i == 0 is secured. It is counted among the 25 videos for an authorised
        // client and leaves 24 for an unauthorised one.
        for (int i = 0; i < 5; i++)
            add(sub_, "clip" + std::to_string(i), "object.item.videoItem", i == 0);
        first_photo_ = add(PHOTO_CONTAINER_ID, "pic", "object.item.imageItem.photo");
    }
    void TearDown() override { tree_.reset(); }
    // The id check is an EXPECT because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns an id.
    uint32_t add(uint32_t parent, const std::string& name, const char* cls, bool secured = false) {
        uint32_t id = tree_->add_item(parent, name, cls, tree_->dir().file(name), secured);
        EXPECT_NE(id, 0u);
        return id;
    }
    std::unique_ptr<cdstest::CdsTree> tree_;
    uint32_t sub_ = 0;
    uint32_t first_photo_ = 0;
};

TEST_P(CdsSearch, AudioItemsFromTheRoot) {
    // The three spellings must give the same answer. The second adds a test that is true for these
    // songs, and the third still carries its quotes as XML entities, which the criteria reader has
    // to accept.
    for (const char* criteria :
         {R"(upnp:class derivedfrom "object.item.audioItem")",
          R"(upnp:class derivedfrom "object.item.audioItem" and @refID exists false)",
          R"(upnp:class derivedfrom &quot;object.item.audioItem&quot;)"}) {
        SCOPED_TRACE(criteria);
        auto a = search(0, criteria, 0, 0);
        ASSERT_EQ(a.rc, 0);
        ASSERT_TRUE(a.didl.ok) << a.didl.error;
        EXPECT_EQ(a.returned, 30u);
        EXPECT_EQ(a.total, 30u);
        // A repeated object would keep the count at 30 but shrink this set, so its size proves
        // that the 30 answers are different songs.
        std::set<std::string> ids;
        for (auto& o : a.didl.objects) {
            EXPECT_EQ(o.elements["upnp:class"], "object.item.audioItem.musicTrack");
            ids.insert(o.attrs["id"]);
        }
        EXPECT_EQ(ids.size(), 30u);
    }
}

TEST_P(CdsSearch, PagingCountsMatches) {
    const char* videos = R"(upnp:class derivedfrom "object.item.videoItem")";
    std::set<std::string> ids;
    uint32_t last_total = 0;
    // The pages start at 0, 10 and 20 and should hold 10, 10 and 5 matches. A failed insert
    // exposes an object that appears on two pages, and the final set size of 25 shows that none
    // fell between pages.
    for (uint32_t start = 0; start < 25; start += 10) {
        auto a = search(0, videos, start, 10);
        ASSERT_EQ(a.rc, 0);
        ASSERT_TRUE(a.didl.ok) << a.didl.error;
        EXPECT_LE(a.returned, 10u);
        EXPECT_EQ(a.didl.objects.size(), a.returned);
        EXPECT_EQ(a.total, 25u);
        for (auto& o : a.didl.objects) EXPECT_TRUE(ids.insert(o.attrs["id"]).second);
        last_total = a.total;
    }
    const uint32_t visible = 24;  // one secured clip
    EXPECT_EQ(ids.size(), 25u);
    EXPECT_EQ(last_total, 25u);
    auto unauth = search(0, videos, 0, 0, 0);
    EXPECT_EQ(unauth.returned, visible);
    EXPECT_EQ(unauth.total, visible);

    auto small = search(0, videos, 0, 3);
    EXPECT_EQ(small.returned, 3u);
    // A start beyond the 25 matches is not an error: the page is empty, but the total is still
    // exact.
    auto past = search(0, videos, 40, 10);
    EXPECT_EQ(past.rc, 0);
    EXPECT_EQ(past.returned, 0u);
    EXPECT_EQ(past.total, 25u);
    // Asking for 500 must not yield more than 200 objects in one answer. The total is checked only
    // from below, because the tree's own containers match "*" as well.
    auto capped = search(0, "*", 0, 500);
    EXPECT_LE(capped.returned, 200u);
    EXPECT_GE(capped.total, 56u);  // 56 items and the containers
}

TEST_P(CdsSearch, ContainersAndEverything) {
    auto conts = search(0, R"(upnp:class derivedfrom "object.container")", 0, 0);
    ASSERT_TRUE(conts.didl.ok) << conts.didl.error;
    ASSERT_GT(conts.returned, 5u);
    for (auto& o : conts.didl.objects) EXPECT_TRUE(o.container);

    // The start container is not part of its own answer: Sub, 20 movies and 5 clips make 26.
    auto all = search(VIDEO_CONTAINER_ID, "*", 0, 0);
    ASSERT_TRUE(all.didl.ok) << all.didl.error;
    EXPECT_EQ(all.returned, 26u);  // Sub, then 25 videos
    EXPECT_TRUE(all.didl.objects.at(0).container);

    // The clips have Sub as their parent, so this test leaves them out although the search does
    // descend into Sub.
    auto parent = search(VIDEO_CONTAINER_ID, R"(@parentID = "2")", 0, 0);
    EXPECT_EQ(parent.returned, 21u);  // Sub and the 20 movies directly under Video

    // Other properties are tested too, below the container only.
    auto none = search(sub_, R"(dc:title contains "rock and roll")", 0, 0);
    EXPECT_EQ(none.returned, 0u);
    EXPECT_EQ(none.total, 0u);
    // The upper-case text matches the lower-case titles clip0 to clip4, so "contains" ignores
    // case. The secured clip0 counts too, since search is authorised unless told otherwise.
    auto clips = search(sub_, R"(dc:title contains "CLIP")", 0, 0);
    EXPECT_EQ(clips.returned, 5u);
    auto movies = search(0, R"(dc:title contains "movie1")", 0, 0);
    EXPECT_EQ(movies.returned, 11u);  // movie1, movie10..movie19
    auto under_sub = search(sub_, R"(dc:title contains "movie")", 0, 0);
    EXPECT_EQ(under_sub.returned, 0u);
    // A class test in one branch of an "or" does not narrow the walk.
    auto either = search(0, R"(upnp:class derivedfrom "object.item.audioItem" or dc:title = "pic")", 0, 0);
    EXPECT_EQ(either.returned, 31u);
    auto unknown = search(0, R"(upnp:rating = "x")", 0, 0);
    EXPECT_EQ(unknown.rc, 708);
}

// With the 30 songs of SetUp the library grows to 590, which needs pages of 200, 200 and 190. The
// short third page ends the loop; the bound of 800 stops it if full pages kept coming.
TEST_P(CdsSearch, LargeContainerPagedToTheEnd) {
    for (int i = 30; i < 590; i++)
        add(ALL_MUSIC_CONTAINER_ID, "song" + std::to_string(i), "object.item.audioItem.musicTrack");
    std::set<std::string> ids;
    uint32_t total = 0;
    for (uint32_t start = 0; start < 800; start += 200) {
        auto a = cdstest::search(0, R"(upnp:class derivedfrom "object.item.audioItem")", start, 200);
        ASSERT_TRUE(a.didl.ok) << a.didl.error;
        for (auto& o : a.didl.objects) EXPECT_TRUE(ids.insert(o.attrs["id"]).second);
        total = a.total;
        if (a.returned < 200) break;
    }
    EXPECT_EQ(ids.size(), 590u);
    EXPECT_EQ(total, 590u);
}

// Calls the container walk directly with parsed criteria, without going through search. The test
// owns the buffer and both parsed lists and frees them itself.
TEST_P(CdsSearch, ContainerWalkAlone) {
    relExp* rels = nullptr;
    searchExp* nodes = nullptr;
    ASSERT_EQ(cds_parse_criteria(R"(upnp:class derivedfrom "object.container")", &rels, &nodes), 0);
    buffer* b = buffer_new();
    // The walk appends objects only, so didl_begin and didl_end have to enclose it for the result
    // to parse as a document.
    didl_begin(b);
    int returned = 0, total = 0;
    search_container_UnderContainer(b, "*", get_container(tree_->ctx()->DirRoot, 0), nodes, 1, 1,
                                    3, &returned, &total);
    didl_end(b);
    auto didl = cdscheck::parse_result(b->data);
    EXPECT_TRUE(didl.ok) << didl.error;
    // The walk stops writing at the limit of 3 but goes on counting, which is why the total must
    // reach at least 4.
    EXPECT_EQ(returned, 3);
    EXPECT_EQ(didl.objects.size(), 3u);
    EXPECT_GE(total, 4);
    buffer_free(b);
    free_searchExp_list(nodes);
    free_relExp_list(rels);
}

// A tagged library: song i has artist kArtists[i % 3], album kAlbums[i % 4],
// genre Rock for even i, year 2000 + i % 5, track i % 12 + 1, and "Cedar"
// in the title of every fifth song.
const char* const kArtists[] = {"Ann Birch", "The Cedars", "O'Hara"};
// The values are awkward for SQL on purpose: an apostrophe ends a string literal, and % and _ are
// wildcards in LIKE. "Blue" and "blue" differ only in case, so a comparison that ignores case must
// find both.
const char* const kAlbums[] = {"Rock'n'Roll", "100%_Hits", "Blue", "blue"};

// Reads the number after the last space, so "Cedar Song 35" gives 35. The title must contain a
// space, because strrchr returns null without one.
int song_number(const cds_object* item) { return atoi(strrchr(item->title, ' ') + 1); }

// Derives the tags from the number in the title, which must be set before this runs. Song 7 gets
// The Cedars (7 % 3 = 1), blue (7 % 4 = 3), Jazz, year 2002 and track 8.
void tag_song(cds_object* item) {
    int i = song_number(item);
    cds_object_set_text(&item->artist, kArtists[i % 3]);
    cds_object_set_text(&item->creator, kArtists[i % 3]);
    cds_object_set_text(&item->Album_Title, kAlbums[i % 4]);
    cds_object_set_text(&item->Genre, i % 2 ? "Jazz" : "Rock");
    cds_object_set_text(&item->date, std::to_string(2000 + i % 5).c_str());
    cds_object_set_text(&item->TrackNum, std::to_string(i % 12 + 1).c_str());
}

TEST_P(CdsSearch, TaggedLibraryExactResultsOnEveryPage) {
    uint32_t tagged = tree_->add_container(MUSIC_CONTAINER_ID, "Tagged");
    ASSERT_NE(tagged, 0u);
    // The hook must be in place before the songs are added and is cleared afterwards, so that
    // later items with other titles do not reach song_number.
    tree_->prepare_ = tag_song;
    for (int i = 0; i < 40; i++)
        add(tagged, std::string(i % 5 ? "Song " : "Cedar Song ") + std::to_string(i),
            "object.item.audioItem.musicTrack");
    tree_->prepare_ = nullptr;
    // Each predicate restates its criteria in terms of the song number. Dates hold only a year,
    // yet 2003 has to satisfy ">= 2003-01-01". Track numbers compare as numbers: as text, "10"
    // would sort below "3" and tracks 10 to 12 would wrongly match.
    struct { const char* criteria; bool (*want)(int); } cases[] = {
        {R"(dc:title contains "cedar")", [](int i) { return i % 5 == 0; }},
        {R"(upnp:artist = "the cedars")", [](int i) { return i % 3 == 1; }},
        {R"(dc:creator = "O'Hara")", [](int i) { return i % 3 == 2; }},
        {R"(upnp:album = "100%_Hits")", [](int i) { return i % 4 == 1; }},
        {R"(upnp:album = "Rock'n'Roll")", [](int i) { return i % 4 == 0; }},
        {R"(upnp:album = "BLUE")", [](int i) { return i % 4 >= 2; }},
        {R"(upnp:genre = "Rock" and dc:date >= "2003-01-01")",
         [](int i) { return i % 2 == 0 && i % 5 >= 3; }},
        {R"(upnp:originalTrackNumber <= "3" or dc:title contains "cedar")",
         [](int i) { return i % 12 < 3 || i % 5 == 0; }},
        {R"(upnp:class derivedfrom "object.item.audioItem" and upnp:genre != "rock")",
         [](int i) { return i % 2 == 1; }},
        {R"(upnp:artist doesNotContain "birch")", [](int i) { return i % 3 != 0; }},
        {R"(dc:date = "2002-01-01")", [](int i) { return i % 5 == 2; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.criteria);
        std::set<std::string> want, got;
        for (int i = 0; i < 40; i++)
            if (c.want(i)) want.insert((i % 5 ? "Song " : "Cedar Song ") + std::to_string(i));
        // The starts run from 0 to 49, past the largest result, so empty pages are checked for
        // their totals too.
        for (uint32_t start = 0; start < 50; start += 7) {
            auto a = search(tagged, c.criteria, start, 7);
            ASSERT_EQ(a.rc, 0);
            ASSERT_TRUE(a.didl.ok) << a.didl.error;
            EXPECT_EQ(a.total, want.size()) << "page at " << start;
            // Eight cedar songs give pages of 7, 1 and then 0. The size is compared with start
            // before subtracting, because the unsigned difference would wrap to a huge value on a
            // page past the end.
            EXPECT_EQ(a.returned, std::min<size_t>(7, want.size() > start ? want.size() - start : 0));
            for (auto& o : a.didl.objects) EXPECT_TRUE(got.insert(o.elements["dc:title"]).second);
        }
        EXPECT_EQ(got, want);
    }
}

// An unknown container gives 600, criteria that cannot be parsed or name an unsupported property
// give 708, and a null argument gives 402.
TEST_P(CdsSearch, Errors) {
    EXPECT_EQ(search(987654, "*", 0, 0).rc, 600);
    EXPECT_EQ(search(0, "upnp:class = object.item", 0, 0).rc, 708);
    EXPECT_EQ(search(0, "upnp:class = \"x", 0, 0).rc, 708);
    EXPECT_EQ(search(0, "", 0, 0).rc, 708);
    EXPECT_EQ(search(0, R"(upnp:rating = "x")", 0, 0).rc, 708);
    EXPECT_EQ(search(0, R"(upnp:class exists maybe)", 0, 0).rc, 708);
    EXPECT_EQ(search(0, nullptr, 0, 0).rc, 402);
    EXPECT_EQ(search(0, "*", 0, 0, 1, nullptr).rc, 402);
    // An item is accepted as the start of a search; having nothing below it, it yields an empty
    // but well-formed result.
    auto on_item = search(first_photo_, "*", 0, 0);
    EXPECT_EQ(on_item.rc, 0);
    EXPECT_TRUE(on_item.didl.ok);
    EXPECT_EQ(on_item.returned, 0u);
    EXPECT_EQ(on_item.total, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CdsSearch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Database" : "List"; });

}  // namespace

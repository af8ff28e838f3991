// Content object records: ids parsed from URLs, titles cut at character
// boundaries, over-long paths refused, item URLs, deep copies and the atomic
// object id allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dirdbase.h"
#include "dms_profiles.h"

// The id is either the last id= value of the query or the digits that begin the last path part, so
// 12a_b gives 12 and _12 gives 0. A number too large for 32 bits, such as 99999999999, gives 0 and
// not a wrapped value. Callers read 0 as no id.
TEST(TreeObject, IdFromUrl)
{
    struct Case {
        const char* url;
        uint32_t id;
    } cases[] = {
        {"http://127.0.0.1:4321/cds/ContentDir/10023_Holiday.mp4", 10023},
        {"http://127.0.0.1:4321/cds/?id=70001", 70001},
        {"http://127.0.0.1:4321/cds/ContentDir/icon.png", 0},
        {"http://127.0.0.1:4321/cds/ContentDir/icon_120x120.png", 0},
        {"http://h/x?id=5&other=1&id=77", 77},
        {"http://h/cds/ContentDir/_12.mp4", 0},
        {"http://h/cds/ContentDir/12a_b.mp4", 12},
        {"http://h/cds/ContentDir/99999999999_b.mp4", 0},
        {"http://h/?id=", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(getFileItemIdFromUrl(c.url), c.id) << c.url;
    EXPECT_EQ(getFileItemIdFromUrl(nullptr), 0u);
}

// The capacity includes the terminating null, so at most cap - 1 bytes are kept, less when the cut
// would fall inside a character or an entity.
TEST(TreeObject, CutKeepsWholeCharactersAndEntities)
{
    // With capacity 8 there is room for 7 bytes, which would end inside the 8-byte unit &amp;lt;
    // and so leaves just x. Capacity 10 has room for 9, exactly x and the whole unit.
    struct Case {
        // Some literals are split in front of the letter b, because a hex escape takes in all hex
        // digits that follow it.
        std::string src;
        size_t cap;
        std::string kept;
    } cases[] = {
        {"abcdef", 4, "abc"},
        {"abc", 4, "abc"},
        {"ab\xc3\xa4", 4, "ab"},                     // ä would be split
        {"a\xe2\x82\xac" "b", 5, "a\xe2\x82\xac"},   // € fits exactly
        {"a\xe2\x82\xac" "b", 4, "a"},
        {"x&amp;y", 5, "x"},                         // inside &amp;
        {"x&amp;y", 7, "x&amp;"},
        {"x&amp;lt;y", 8, "x"},                      // inside a doubly escaped entity
        {"x&amp;lt;y", 10, "x&amp;lt;"},
        {"Tom & Jerry", 6, "Tom &"},                 // a bare '&' is no entity
    };
    for (const auto& c : cases) {
        // 64 bytes are more than the largest capacity in the table, so the cut is caused by c.cap
        // and not by this array.
        char out[64];
        size_t n = dirdb_copy_cut(out, c.cap, c.src.c_str());
        EXPECT_EQ(std::string(out), c.kept) << c.src << " cap " << c.cap;
        // The return value is the length kept, without the terminating null.
        EXPECT_EQ(n, c.kept.size());
    }
}

TEST(TreeObject, TitleOf255BytesAndMoreIsCut)
{
    cds_object* obj = cds_object_create();
    std::string ascii(300, 't');
    cds_object_set_title(obj, ascii.c_str());
    EXPECT_EQ(strlen(obj->title), 255u);
    // Each character takes two bytes. 127 of them use 254 of the 255 bytes, and a 128th would need
    // 256, so one byte stays unused.
    std::string umlauts;
    for (int i = 0; i < 200; ++i) umlauts += "\xc3\xa4";  // 400 bytes
    cds_object_set_title(obj, umlauts.c_str());
    EXPECT_EQ(strlen(obj->title), 254u);  // 127 whole characters
    EXPECT_EQ(std::string(obj->title), umlauts.substr(0, 254));
    cds_object_destroy(obj);
}

// A cut path would name another file, so an over-long one is reported with -1, unlike a title,
// which is shortened.
TEST(TreeObject, OverlongPathIsRefusedNeverCut)
{
    cds_object* obj = cds_object_create();
    std::string ok = "/media/" + std::string(4088, 'p');  // 4095 characters
    EXPECT_EQ(cds_object_set_fullpath(obj, ok.c_str()), 0);
    EXPECT_EQ(std::string(obj->file_info.fullpath), ok);
    std::string longer = ok + "x";
    EXPECT_EQ(cds_object_set_fullpath(obj, longer.c_str()), -1);
    // The refused call left the earlier path whole: the length is settled before the field is
    // changed.
    EXPECT_EQ(std::string(obj->file_info.fullpath), ok);
    cds_object_destroy(obj);
}

// The URL consists of the base, a slash, the id, an underscore and the title. The parser for ids
// must read back the same id, also after a cut.
TEST(TreeObject, ItemUrlFormAndCut)
{
    virdir_context ctx{};
    snprintf(ctx.FileHttpBaseURL, sizeof ctx.FileHttpBaseURL, "http://127.0.0.1:4321/cds/ContentDir");
    cds_object* item = cds_object_create();
    // Id and title must be set before cds_object_make_url, which builds the text from them. A
    // later title reaches the URL through another call, as below.
    item->id = 10023;
    cds_object_set_title(item, "Holiday.mp4");
    cds_object_make_url(&ctx, item);
    EXPECT_STREQ(item->file_info.url, "http://127.0.0.1:4321/cds/ContentDir/10023_Holiday.mp4");
    EXPECT_EQ(getFileItemIdFromUrl(item->file_info.url), 10023u);

    // The cut takes characters from the end of the title. The id stands in front of it and
    // survives, so the URL still leads to the item.
    cds_object_set_title(item, std::string(300, 'a').c_str());
    cds_object_make_url(&ctx, item);
    EXPECT_EQ(strlen(item->file_info.url), 255u);
    EXPECT_EQ(getFileItemIdFromUrl(item->file_info.url), 10023u);

    // Encoded bytes are three characters each: the cut never splits one.
    std::string umlauts;
    // 60 characters of two bytes make 120 bytes, and 360 characters once encoded. That is more
    // than the 255 the field holds, so a cut is certain.
    for (int i = 0; i < 60; ++i) umlauts += "\xc3\xa4";
    cds_object_set_title(item, umlauts.c_str());
    cds_object_make_url(&ctx, item);
    std::string url = item->file_info.url;
    EXPECT_LE(url.size(), 255u);
    // A whole encoded byte is a percent sign and two digits. If the URL ends with one, the last
    // percent sign stands exactly three places before the end.
    size_t pct = url.find_last_of('%');
    if (pct != std::string::npos) {
        EXPECT_EQ(pct + 3, url.size()) << url;
    }
    cds_object_destroy(item);
}

// cds_object_set_text gives the record a text of its own. Setting it again replaces the former
// one, and a null pointer clears the field.
TEST(TreeObject, TextsAreOwnedAndReplaced)
{
    cds_object* obj = cds_object_create();
    ASSERT_EQ(cds_object_set_text(&obj->artist, "first"), 0);
    ASSERT_EQ(cds_object_set_text(&obj->artist, "second"), 0);
    EXPECT_STREQ(obj->artist, "second");
    ASSERT_EQ(cds_object_set_text(&obj->artist, nullptr), 0);
    EXPECT_EQ(obj->artist, nullptr);
    // Valid indexes run from 0 to CDS_OBJECT_TEXT_COUNT - 1. The count itself gives nullptr, which
    // the check after the loop relies on.
    for (int i = 0; i < CDS_OBJECT_TEXT_COUNT; ++i)
        ASSERT_EQ(cds_object_set_text(cds_object_text_field(obj, i), "t"), 0);
    EXPECT_STREQ(obj->album_art, "t");
    EXPECT_STREQ(obj->res1, "t");
    EXPECT_EQ(cds_object_text_field(obj, CDS_OBJECT_TEXT_COUNT), nullptr);
    cds_object_destroy(obj);  // the sanitizer build reports any leak
}

TEST(TreeObject, CopyIsIndependentOfTheOriginal)
{
    // The profile is static and not on the heap, so destroying the source must leave it alone,
    // while the copy gets a profile of its own at another address.
    static dlna_profile profile = {"MPEG_TS_HD_NA_ISO", "video/vnd.dlna.mpeg-tts", "HD", 0};
    cds_object* src = cds_object_create();
    src->id = 10001;
    cds_object_set_title(src, "film");
    cds_object_set_text(&src->date, "2009.05.17");
    // A heap string is needed here, since the record releases this text when it is destroyed.
    src->dlna_info.DlnaFeatures = strdup("DLNA.ORG_PN=MPEG_TS_HD_NA_ISO");
    src->dlna_info.profile = &profile;
    // The copy must not keep the link to a parent, because it may outlive the tree; hence the
    // expected nullptr below.
    cds_object parent{};
    src->parent = &parent;

    cds_object* copy = cds_object_copy(src);
    ASSERT_NE(copy, nullptr);
    // Destroying the source before the checks turns any shared text into a read of freed memory,
    // which the sanitizer build reports.
    cds_object_destroy(src);  // the copy keeps nothing of the original
    EXPECT_EQ(copy->id, 10001u);
    EXPECT_STREQ(copy->title, "film");
    EXPECT_STREQ(copy->date, "2009.05.17");
    EXPECT_STREQ(copy->dlna_info.DlnaFeatures, "DLNA.ORG_PN=MPEG_TS_HD_NA_ISO");
    ASSERT_NE(copy->dlna_info.profile, nullptr);
    EXPECT_NE(copy->dlna_info.profile, &profile);
    EXPECT_STREQ(copy->dlna_info.profile->mime, "video/vnd.dlna.mpeg-tts");
    EXPECT_EQ(copy->parent, nullptr);
    cds_object_free_copy(copy);
}

// Eight threads take ids from one counter at once. No id may come twice, none may be left out, and
// a thread must see its ids rise.
TEST(TreeObject, ObjectIdsNeverCollideNorGoBack)
{
    virdir_context ctx{};
    dirdb_raise_next_object_id(&ctx, FIRST_ITEM_OBJECT_ID);
    EXPECT_EQ(dirdb_peek_next_object_id(&ctx), 10000u);

    constexpr int kThreads = 8, kEach = 5000;
    std::vector<std::vector<uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends to its own vector, so the counter in the context is all they
            // share and no lock is needed.
            for (int i = 0; i < kEach; ++i) taken[t].push_back(dirdb_take_object_ids(&ctx, 1));
        });
    for (auto& th : threads) th.join();
    std::set<uint32_t> all;
    for (auto& v : taken) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(v.begin(), v.end());
    }
    // The set drops duplicates, so 40000 entries mean 40000 different ids. With 10000 as the
    // smallest and 50000 as the next free one, the range has no gap.
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 10000u);
    EXPECT_EQ(dirdb_peek_next_object_id(&ctx), 10000u + kThreads * kEach);

    // A block is consecutive; a restart value below the counter is ignored.
    uint32_t first = dirdb_take_object_ids(&ctx, 3);
    // The block of three starts at 50000, so the next single id is 50003 and the counter stands at
    // 50004. Raising it to 10000 changes nothing; raising it to 60000 moves it.
    EXPECT_EQ(dirdb_take_object_ids(&ctx, 1), first + 3);
    dirdb_raise_next_object_id(&ctx, FIRST_ITEM_OBJECT_ID);
    EXPECT_EQ(dirdb_peek_next_object_id(&ctx), first + 4);
    dirdb_raise_next_object_id(&ctx, 60000);
    EXPECT_EQ(dirdb_peek_next_object_id(&ctx), 60000u);
}

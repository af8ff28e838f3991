// Object accessors: the normalised date (never written back), the MIME type
// of an item's resource, child counts and parent ids of bare records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dirdbase.h"

// Runs the read accessors on cds_object records built on the stack, so no database is opened. The
// date and child-count tests set the global sql_cds_tree to 0, the mode with items in memory, and
// put the earlier value back at the end. Text fields hold heap strings, which a test frees itself
// or through cds_object_free_contents. Results differ in ownership: the MIME type is freed by the
// caller, while the other getters' results are only read.
TEST(TreeAccess, DateIsNormalisedInACopy)
{
    // Missing or zero month and day become 01, so "2021-00-00" gives 2021-01-01, and whatever
    // follows the day is dropped. Year 0000, month 13 and eight digits without separators give no
    // date.
    struct Case {
        const char* stored;
        const char* shown;  // nullptr: no dc:date at all
    } cases[] = {
        {"2009", "2009-01-01"},       {"2009.05", "2009-05-01"},
        {"2009.05.17", "2009-05-17"}, {"17.05.2009", "2009-05-17"},
        {"2009-05-17", "2009-05-17"}, {"2009.05.17.10", "2009-05-17"},
        {"2021-00-00", "2021-01-01"}, {"2009-5-7", "2009-05-07"},
        {"2009-05-17T10:30:00", "2009-05-17"}, {" 1999", "1999-01-01"},
        {"0000", nullptr},            {"2009-13-01", nullptr},
        {"unknown", nullptr},         {"20090517", nullptr},
        {"", nullptr},                {nullptr, nullptr},
    };
    int32_t saved = sql_cds_tree;
    sql_cds_tree = 0;
    for (const auto& c : cases) {
        cds_object obj{};
        obj.date = c.stored ? strdup(c.stored) : nullptr;
        const char* shown = GetDate(&obj);
        if (!c.shown) {
            EXPECT_EQ(shown, nullptr) << (c.stored ? c.stored : "NULL");
        } else {
            ASSERT_NE(shown, nullptr);
            EXPECT_STREQ(shown, c.shown);
            EXPECT_STREQ(GetDate(&obj), c.shown);  // again: the same
            EXPECT_STREQ(obj.date, c.stored);      // the stored text is untouched
        }
        free(obj.date);
    }
    sql_cds_tree = saved;
}

TEST(TreeAccess, MimeFromProtocol)
{
    // The MIME type is the third colon-separated part, with or without a fourth; "short" has no
    // such part and gives null. The item type decides which of the two protocol strings is read.
    struct Case {
        int item_type;
        const char* file_protocol;
        const char* channel_protocol;
        const char* mime;
    } cases[] = {
        {DMS_ITEM_FILE, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", "", "audio/mpeg"},
        {DMS_ITEM_FILE, "http-get:*:video/mpeg:*", "", "video/mpeg"},
        {DMS_ITEM_FILE, "http-get:*:image/jpeg", "", "image/jpeg"},
        {DMS_ITEM_CHANNEL, "", "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=X",
         "video/vnd.dlna.mpeg-tts"},
        {DMS_ITEM_FILE, "short", "", nullptr},
    };
    for (const auto& c : cases) {
        cds_object obj{};
        obj.dlna_info.itemType = c.item_type;
        snprintf(obj.file_info.protocol, sizeof obj.file_info.protocol, "%s", c.file_protocol);
        snprintf(obj.channel_info.mime_protocol, sizeof obj.channel_info.mime_protocol, "%s",
                 c.channel_protocol);
        char* mime = GetMimeFromProtocol(&obj);
        if (!c.mime) {
            EXPECT_EQ(mime, nullptr);
        } else {
            ASSERT_NE(mime, nullptr);
            EXPECT_STREQ(mime, c.mime);
        }
        // The string belongs to the caller; free accepts the null of the "short" case.
        free(mime);
    }
}

TEST(TreeAccess, CountsAndParentsInMemory)
{
    int32_t saved = sql_cds_tree;
    sql_cds_tree = 0;
    cds_object root{}, cont{}, item{};
    cont.id = 2;
    cont.flags = CDS_OBJECT_CONTAINER;
    cont.parent = &root;
    cont.container.child_container_count = 3;
    cont.container.item_count = 5;
    item.id = 10000;
    item.parent = &cont;
    // Sub-containers and items are added: 3 + 5 = 8.
    EXPECT_EQ(GetChildCount(&cont), 8u);
    EXPECT_EQ(GetVisibleChildCount(&cont), 8u);
    EXPECT_EQ(GetChildCount(&item), 0u);
    EXPECT_EQ(GetParentID(&root), -1);
    EXPECT_EQ(GetParentID(&cont), 0);
    EXPECT_EQ(GetParentID(&item), 2);
    // A non-zero id does not help: without a parent pointer the answer is -1, which stays distinct
    // from 0, the root's id.
    cds_object orphan{};
    orphan.id = 10001;
    EXPECT_EQ(GetParentID(&orphan), -1);
    sql_cds_tree = saved;
}

TEST(TreeAccess, FieldAccessors)
{
    cds_object obj{};
    // Each slot holds its own index as text, so a getter that reads a neighbouring slot is caught.
    for (int i = 0; i < CDS_OBJECT_TEXT_COUNT; ++i)
        *cds_object_text_field(&obj, i) = strdup(std::to_string(i).c_str());
    // The position in this table is the slot index, so the order matters; slot 3 has no getter
    // here and is skipped.
    const char* (*getters[])(const cds_object*) = {
        GetAlbumArt, GetLanguage,  GetDescription, nullptr,       GetIcon,    GetDirector,
        GetProducer, GetArtist,    GetActor,       GetAuthor,     GetPublisher, GetCreator,
        GetAlbumTitle, GetGenre,   GetTrackNum,    GetRes1};
    for (int i = 0; i < CDS_OBJECT_TEXT_COUNT; ++i)
        if (getters[i]) {
            EXPECT_STREQ(getters[i](&obj), std::to_string(i).c_str()) << i;
        }
    snprintf(obj.mime_class, sizeof obj.mime_class, "object.item.videoItem");
    EXPECT_STREQ(GetMimeClass(&obj), "object.item.videoItem");
    cds_object_free_contents(&obj);
    EXPECT_EQ(GetArtist(&obj), nullptr);
}

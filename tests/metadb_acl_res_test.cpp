// Protection attributes, stream prefixes and transcoded resources in a real
// database file: the identity rules of the writers, the prefix limit and
// binary bytes, a failed lookup reported as such, rows surviving a restart
// but read only while their media_id still names the file they were made for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dirdbase.h"
#include "dirdbase_security.h"
#include "dms_profiles.h"
#include "metadb_fixture.h"
#include "mime_table.h"

namespace {

using metadbtest::MetaDbTest;

// Adds short forms for storing items and resources to the database fixture. Resources hang on a
// media id, so tests call add_file before add_res unless a refusal is what they want.
class AclRes : public MetaDbTest {
protected:
    // Stores a file item with the id at path under Video (2).
    void add_file(uint32_t id, const std::string& path) {
        // The title is "clip" plus the id, and the own-URL test depends on that: item 10005 gets a
        // URL ending in 10005_clip10005. A failed ASSERT leaves this helper but not the test that
        // called it.
        ASSERT_EQ(store(2, metadbtest::file_item(id, "clip" + std::to_string(id), path)), 0);
    }
    // Adds a resource of type 0, the type that the lookup by URL has to be given to find it again.
    // The last argument is the setting index, which reads back through
    // metaDB_getXcodeSettingIndexByXcodeUrl.
    int add_res(int media, int res, const std::string& url, int index = 0, const char* proto = "http-get:*:video/mpeg:*",
                const char* resolution = "640x360") {
        return metaDB_addMediaRes(db(), media, 0, res, proto, url.c_str(), resolution, 1, index);
    }
    // Feeds each id back in to get the next higher one, starting from 0 and ending when 0 comes
    // back. Every id is followed by a space, so ids 7, 9 and 12 give "7 9 12 " and no rows give
    // "".
    std::string walk(int media) {
        std::string out;
        int id = 0;
        while ((id = metaDB_getMediaResNextId(db(), media, id)) != 0) out += std::to_string(id) + " ";
        return out;
    }
};

TEST_F(AclRes, PermissionRowsKeepOnePerPathAndThePrefixAcrossFlagChanges) {
    const char* p = "/m/it's a film.ts";  // a quote reaches SQL as a bound value
    // The outputs start at 9 so that the zero sum below proves the lookup wrote them, even though
    // it found no row. Its result is 1 for no row, 0 for a row and -1 for a failure.
    uint32_t s = 9, se = 9, fe = 9;
    EXPECT_EQ(metaDB_getMediaPerm(db(), p, &s, &se, &fe), 1);
    EXPECT_EQ(s + se + fe, 0u);
    EXPECT_EQ(metaDB_updateMediaPerm(db(), p, 1, 0, 1), 0);
    EXPECT_EQ(metaDB_updateMediaPerm(db(), p, 0, 1, 7), 0);  // any non-zero flag is stored as 1
    EXPECT_EQ(scalar("select count(*) from media_acl"), 1);
    EXPECT_EQ(metaDB_getMediaPerm(db(), p, &s, &se, &fe), 0);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(se, 1u);
    EXPECT_EQ(fe, 1u);

    // The 0xEE filling shows whether a lookup without a prefix writes to the buffer.
    uint8_t buf[METADB_STREAM_PREFIX_MAX + 64];
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(metaDB_getMediaPrefix(db(), p, buf), 0);  // flags, no prefix: buffer untouched
    EXPECT_EQ(buf[0], 0xEE);
    // The length has to be given because the first byte is zero and would otherwise end the string
    // at once. The zero, quote and line-end bytes would be damaged by any text handling on the way
    // to the database.
    std::string bytes("\x00\xFF\x01;'\r\n\x47", 8);
    EXPECT_EQ(metaDB_updateMediaPrefix(db(), p, (const uint8_t*)bytes.data(), (uint32_t)bytes.size()), 0);
    // Changing the flags of a row that has a prefix must update it in place; replacing the row
    // would lose the 8 bytes read back next.
    EXPECT_EQ(metaDB_updateMediaPerm(db(), p, 1, 1, 0), 0);
    ASSERT_EQ(metaDB_getMediaPrefix(db(), p, buf), 8);
    EXPECT_EQ(std::string((char*)buf, 8), bytes);
    EXPECT_EQ(metaDB_getMediaPerm(db(), p, &s, &se, &fe), 0);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(metaDB_updateMediaPerm(db(), nullptr, 1, 1, 1), -1);
    EXPECT_EQ(metaDB_updateMediaPerm(db(), "", 1, 1, 1), -1);
}

// The cases share one row and run in order, so a refused write is checked against what the
// previous case left behind.
TEST_F(AclRes, PrefixesUpToTheFieldSizeAreStoredWholeAndLongerOnesRefused) {
    const char* p = "/m/a.ts";
    // No flags yet: refused, nothing stored.
    EXPECT_EQ(metaDB_updateMediaPrefix(db(), p, (const uint8_t*)"abc", 3), -1);
    // A prefix does not create the row; a permission update has to come first, even one with all
    // flags 0.
    EXPECT_EQ(scalar("select count(*) from media_acl"), 0);
    ASSERT_EQ(metaDB_updateMediaPerm(db(), p, 0, 0, 0), 0);
    std::string full(METADB_STREAM_PREFIX_MAX, '\0');
    // Since 7 is odd, i * 7 cut to a byte does not repeat within 256 positions, so a shifted or
    // shortened prefix cannot compare equal. Position 37, for example, holds 259 - 256 = 3.
    for (size_t i = 0; i < full.size(); i++) full[i] = char(i * 7);
    uint8_t buf[METADB_STREAM_PREFIX_MAX * 2];
    // Length 192 is stored, then 193 and 100000 are refused and 192 bytes still read back, so a
    // long prefix is neither cut nor allowed to clear the old one. Length 0 is accepted and
    // empties it.
    struct Case {
        size_t len;
        int rc;
        int read_back;  // length read back afterwards
    } const cases[] = {{1, 0, 1}, {192, 0, 192}, {193, -1, 192}, {100000, -1, 192}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        std::string bytes(c.len, 'x');
        // Lengths beyond the field stay all 'x'. If a refused write were stored cut to 192 bytes,
        // the comparison with full would show it.
        if (c.len <= full.size()) bytes = full.substr(0, c.len);
        EXPECT_EQ(metaDB_updateMediaPrefix(db(), p, (const uint8_t*)bytes.data(), (uint32_t)bytes.size()), c.rc);
        memset(buf, 0, sizeof buf);
        ASSERT_EQ(metaDB_getMediaPrefix(db(), p, buf), c.read_back);
        EXPECT_EQ(std::string((char*)buf, (size_t)c.read_back), full.substr(0, (size_t)c.read_back));
        EXPECT_EQ(buf[METADB_STREAM_PREFIX_MAX], 0);  // never past the field
    }
    // A stored length larger than the field or the blob is cut to both.
    ASSERT_EQ(sqlite3_exec(db(), "update media_acl set streamPrefix = x'0102030405', streamPrefixLen = 999", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(metaDB_getMediaPrefix(db(), p, buf), 5);
    EXPECT_EQ(buf[5], 0);
    // A null pointer with a non-zero length is refused, unlike the empty prefix above, which came
    // with a valid pointer.
    EXPECT_EQ(metaDB_updateMediaPrefix(db(), p, nullptr, 5), -1);
}

TEST_F(AclRes, AFailedPermissionLookupIsReportedNotReadAsUnprotected) {
    ASSERT_EQ(metaDB_updateMediaPerm(db(), "/m/a.ts", 0, 0, 0), 0);
    // Renaming the table makes the permission statements fail while the connection itself stays
    // open.
    ASSERT_EQ(sqlite3_exec(db(), "alter table media_acl rename to media_acl_gone", nullptr, nullptr, nullptr),
              SQLITE_OK);
    uint32_t s = 5, se = 5, fe = 5;
    // The flags are zeroed on failure too, so they look the same as those of an unprotected file.
    // A caller has to look at the -1 to tell the two apart.
    EXPECT_EQ(metaDB_getMediaPerm(db(), "/m/a.ts", &s, &se, &fe), -1);
    EXPECT_EQ(s + se + fe, 0u);
    EXPECT_EQ(metaDB_updateMediaPerm(db(), "/m/a.ts", 1, 1, 1), -1);
    uint8_t buf[METADB_STREAM_PREFIX_MAX];
    // The prefix lookup has no separate failure result here: 0 also stands for a row without a
    // prefix.
    EXPECT_EQ(metaDB_getMediaPrefix(db(), "/m/a.ts", buf), 0);

    // The item keeps its scan-time protection and is taken as secured.
    static dlna_profile profile = {"AVC_TS_MP_SD_AAC_MULT5_ISO", "video/vnd.dlna.mpeg-tts", "SD", 0};
    cds_object* item = metadbtest::file_item(10001, "a", "/m/a.ts");
    item->file_info.dtcp_protected = 1;
    item->dlna_info.DlnaFlags = 0x01510000u;
    item->dlna_info.profile = &profile;
    strcpy(item->file_info.protocol, "http-get:*:application/x-dtcp1;CONTENTFORMAT=video/mpeg:DLNA.ORG_PN=DTCP_AVC");
    update_security_attributes(ctx_, item);
    // The row was stored with all flags 0, so this 1 comes from the failed lookup and not from the
    // table. DTCP and the protocolInfo stay as the scan set them.
    EXPECT_EQ(item->file_info.secured, 1u);
    EXPECT_EQ(item->file_info.dtcp_protected, 1u);
    EXPECT_STREQ(item->file_info.protocol,
                 "http-get:*:application/x-dtcp1;CONTENTFORMAT=video/mpeg:DLNA.ORG_PN=DTCP_AVC");
    metadbtest::free_built(item);
}

// The attributes a streamed item's copy gets from the table, with the
// protocolInfo rebuilt when DTCP-IP is switched off for the file.
TEST_F(AclRes, SecurityAttributesSwitchDtcpOffPerFileAndRestoreThePlainProtocolInfo) {
    static dlna_profile profile = {"AVC_TS_MP_SD_AAC_MULT5_ISO", "video/vnd.dlna.mpeg-tts", "SD", 0};
    // DTCP stays on in the first case, where s and se are both 1, and goes off in the second,
    // where only fe is 1, and in the third, which has no row. The fourth shows that the flags do
    // not switch DTCP on for a file scanned without it.
    struct Case {
        bool row;
        uint32_t s, se, fe;
        int dtcp;          // scan-time DTCPprotected
        int dtcp_after;
    } const cases[] = {
        {true, 1, 1, 0, 1, 1}, {true, 0, 0, 1, 1, 0}, {false, 0, 0, 0, 1, 0}, {true, 1, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.row << c.s << c.se << c.fe << c.dtcp);
        // The case's index in the array gives each one its own path: /m/v0.ts to /m/v3.ts.
        // Otherwise the third case would find a row left by an earlier one.
        const std::string path = "/m/v" + std::to_string(&c - cases) + ".ts";
        if (c.row) {
            ASSERT_EQ(metaDB_updateMediaPerm(db(), path.c_str(), c.s, c.se, c.fe), 0);
        }
        cds_object* item = metadbtest::file_item(10001, "v", path);
        item->dlna_info.profile = &profile;
        // Speed, operations, flags and profile are set on the item as well as passed to
        // write_protocol_info, because the rebuilt protocolInfo is made from the item: Operations
        // 0x11 has to come out as DLNA.ORG_OP=11.
        strcpy(item->dlna_info.play_speed, "-4,1,4");
        item->dlna_info.Operations = 0x11;
        item->dlna_info.DlnaFlags = 0x01500000u | (c.dtcp ? DLNA_FLAGS_LINK_PROTECTED : 0);
        item->file_info.dtcp_protected = (uint32_t)c.dtcp;
        // Builds the protocolInfo as a scan would leave it. A host is passed only for the DTCP
        // cases, and the returned string belongs to the caller.
        char* p = write_protocol_info(1, "-4,1,4", 0, 0x11, item->dlna_info.DlnaFlags, &profile,
                                      c.dtcp ? "127.0.0.1" : nullptr, 4322);
        ASSERT_NE(p, nullptr);
        snprintf(item->file_info.protocol, sizeof item->file_info.protocol, "%s", p);
        const std::string scan = p;
        free(p);
        update_security_attributes(ctx_, item);
        EXPECT_EQ(item->file_info.secured, c.s);
        EXPECT_EQ(item->file_info.streamingEncrypted, c.se);
        EXPECT_EQ(item->file_info.fileEncrypted, c.fe);
        EXPECT_EQ(item->file_info.dtcp_protected, (uint32_t)c.dtcp_after);
        // The protocolInfo has to stay byte for byte the same unless DTCP was on and is now off.
        // Only the second and third cases reach the other branch.
        if (c.dtcp_after || !c.dtcp) {
            EXPECT_EQ(scan, item->file_info.protocol);
        } else {
            // Just the link protection bit is cleared; the other flags survive and appear again in
            // DLNA.ORG_FLAGS.
            EXPECT_EQ(item->dlna_info.DlnaFlags, 0x01500000u);
            EXPECT_STREQ(item->dlna_info.proto_mime, "video/vnd.dlna.mpeg-tts");
            EXPECT_EQ(std::string(item->file_info.protocol),
                      "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_MP_SD_AAC_MULT5_ISO;DLNA.ORG_OP=11;"
                      "DLNA.ORG_PS=-4,1,4;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000");
            ASSERT_NE(item->dlna_info.DlnaFeatures, nullptr);
            // DlnaFeatures holds the fourth field alone. It has to be renewed together with the
            // full string, or the two would describe different protection.
            EXPECT_EQ(std::string("http-get:*:video/vnd.dlna.mpeg-tts:") + item->dlna_info.DlnaFeatures,
                      item->file_info.protocol);
        }
        metadbtest::free_built(item);
    }
    // Without a profile the fourth field is written anew, once.
    cds_object* plain = metadbtest::file_item(10002, "avi", "/m/x.avi");
    strcpy(plain->file_info.protocol, "http-get:*:video/avi:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01510000000000000000000000000000");
    plain->dlna_info.DlnaFlags = 0x01510000u;
    plain->dlna_info.Operations = 1;
    plain->file_info.dtcp_protected = 1;
    update_security_attributes(ctx_, plain);
    std::string proto = plain->file_info.protocol;
    EXPECT_EQ(proto.rfind("http-get:*:video/avi:DLNA.ORG_", 0), 0u) << proto;
    // Equal first and last positions mean the flags were replaced and not appended a second time.
    // They would also be equal if the text were absent, which the next check rules out.
    EXPECT_EQ(proto.find("DLNA.ORG_FLAGS="), proto.rfind("DLNA.ORG_FLAGS="));
    EXPECT_NE(proto.find("DLNA.ORG_FLAGS=01500000"), std::string::npos) << proto;
    metadbtest::free_built(plain);
}

TEST_F(AclRes, ResourceRowsFollowTheirIdentityRulesAndWalkInIdOrder) {
    add_file(10005, "/m/film.ts");
    add_file(10006, "/m/other.ts");
    const std::string base = "http://127.0.0.1:9000/cds/ContentDir/";
    EXPECT_EQ(metaDB_getMediaResCount(db(), 10005), 0);
    EXPECT_EQ(walk(10005), "");
    // Added out of order on purpose, so that the walk shows sorting by id and not by insertion.
    for (int id : {12, 7, 9}) EXPECT_EQ(add_res(10005, id, base + "r" + std::to_string(id)), 0);
    // The same media and resource id again overwrites the row: three rows remain, and id 9 now
    // carries the new URL, protocol and resolution.
    EXPECT_EQ(add_res(10005, 9, base + "r9b", 1, "http-get:*:video/mpeg:X", "320x180"), 0);
    EXPECT_EQ(scalar("select count(*) from media_res"), 3);
    EXPECT_EQ(metaDB_getMediaResCount(db(), 10005), 3);
    EXPECT_EQ(walk(10005), "7 9 12 ");
    char *url = nullptr, *proto = nullptr, *res = nullptr;
    // The outputs are allocated strings that the caller frees.
    metaDB_getMediaResByResId(db(), 9, &url, &proto, &res);
    EXPECT_STREQ(url, (base + "r9b").c_str());
    EXPECT_STREQ(proto, "http-get:*:video/mpeg:X");
    EXPECT_STREQ(res, "320x180");
    free(url), free(proto), free(res);
    // A quote in a URL is stored and found; the type must match for the id
    // lookup, not for the setting index.
    EXPECT_EQ(metaDB_addMediaRes(db(), 10006, 0, 20, nullptr, (base + "it's").c_str(), nullptr, 0, 1), 0);
    EXPECT_EQ(metaDB_getMediaIdByXcodeUrl(db(), (base + "it's").c_str(), 0), 10006);
    // The stored type is 0, so asking with type 1 gives 0, meaning no media. The setting index
    // lookup takes no type and finds the row by URL alone.
    EXPECT_EQ(metaDB_getMediaIdByXcodeUrl(db(), (base + "it's").c_str(), 1), 0);
    EXPECT_EQ(metaDB_getXcodeSettingIndexByXcodeUrl(db(), (base + "it's").c_str()), 1);
    // The pointers were just freed. As NULL columns leave their outputs alone, stale values would
    // remain in proto and res and fail the checks below.
    url = proto = res = nullptr;
    metaDB_getMediaResByResId(db(), 20, &url, &proto, &res);  // NULL columns leave the outputs
    EXPECT_NE(url, nullptr);
    EXPECT_EQ(proto, nullptr);
    EXPECT_EQ(res, nullptr);
    free(url);
    // update: every row of the media gets the same values.
    EXPECT_EQ(metaDB_updateMediaRes(db(), 10005, 0, 30, "P", (base + "u").c_str(), "1x1", 0, 1), 0);
    // Rows 7, 9 and 12 all became resource 30, so after an update the resource id no longer tells
    // the rows of one media apart.
    EXPECT_EQ(scalar("select count(*) from media_res where media_id = 10005 and res_media_id = 30 and res_url = '" +
                     base + "u'"),
              3);
    metaDB_deleteMediaRes(db(), 10005);
    EXPECT_EQ(scalar("select count(*) from media_res where media_id = 10005"), 0);
}

TEST_F(AclRes, ResourcesNamingNoItemOrTheItemsOwnUrlAreRefused) {
    add_file(10005, "/m/film.ts");
    // This is the URL the item itself gets from its id and title, so a resource with it could not
    // be told from the main item.
    const std::string own = "http://127.0.0.1:9000/cds/ContentDir/10005_clip10005";
    EXPECT_EQ(add_res(10005, 1, own), -1);                 // the main item's own URL
    // The added "x" makes the URL differ from the item's own, leaving the unknown id 10099 as the
    // reason for the refusal.
    EXPECT_EQ(add_res(10099, 1, own + "x"), -1);           // no such item
    EXPECT_EQ(metaDB_addMediaRes(db(), 10005, 1, 1, "P", "u", "r", 0, 0), -1);  // not a channel
    EXPECT_EQ(metaDB_addMediaRes(db(), 10005, 0, 1, "P", nullptr, "r", 0, 0), -1);
    EXPECT_EQ(metaDB_addMediaRes(db(), 10005, 0, 1, "P", "", "r", 0, 0), -1);
    EXPECT_EQ(metaDB_updateMediaRes(db(), 0, 0, 1, "P", "u", "r", 0, 0), -1);
    // A refusal must leave nothing behind, so the table is still empty after all of the calls.
    EXPECT_EQ(scalar("select count(*) from media_res"), 0);
}

TEST_F(AclRes, RowsSurviveARestartButAreReadOnlyForTheFileTheyWereMadeFor) {
    add_file(10005, "/m/film.ts");
    const std::string url = "http://127.0.0.1:9000/cds/ContentDir/r1";
    // The setting index is 1 and not the default 0, because 0 is also what the index lookup
    // returns when it finds nothing.
    ASSERT_EQ(add_res(10005, 7, url, 1), 0);
    ASSERT_EQ(metaDB_updateMediaPerm(db(), "/m/film.ts", 1, 0, 0), 0);
    ASSERT_EQ(metaDB_term(ctx_->metaDB_sql_handle), 0);
    // The new handle goes into ctx_, because later calls such as metaDB_deleteMediaItem take the
    // context and not a handle.
    ctx_->metaDB_sql_handle = metaDB_init(path_.c_str(), nullptr);
    ASSERT_NE(db(), nullptr);
    EXPECT_EQ(scalar("select count(*) from media_res"), 1);
    uint32_t s, se, fe;
    // The two tables differ across a restart: the resource row is kept, while the permission row
    // is gone and the lookup reports no row.
    EXPECT_EQ(metaDB_getMediaPerm(db(), "/m/film.ts", &s, &se, &fe), 1);  // emptied at start
    // The new scan gave id 10005 to another file: the row is not its rendition.
    add_file(10005, "/m/news.ts");
    // The row made for film.ts is still in the table but hidden from count, id, index and resource
    // lookups, as id 10005 now names news.ts.
    EXPECT_EQ(metaDB_getMediaResCount(db(), 10005), 0);
    EXPECT_EQ(metaDB_getMediaIdByXcodeUrl(db(), url.c_str(), 0), 0);
    EXPECT_EQ(metaDB_getXcodeSettingIndexByXcodeUrl(db(), url.c_str()), 0);
    char* u = nullptr;
    // Outputs that are not wanted may be null.
    metaDB_getMediaResByResId(db(), 7, &u, nullptr, nullptr);
    EXPECT_EQ(u, nullptr);
    // The same file under the same id again: the rendition is back.
    ASSERT_EQ(metaDB_deleteMediaItem(ctx_, 10005), 2);
    add_file(10005, "/m/film.ts");
    // Nothing has written the resource again since the restart, so the row also outlived the
    // deletion of item 10005. It counts once more because id and path match those it was made for.
    EXPECT_EQ(metaDB_getMediaResCount(db(), 10005), 1);
    EXPECT_EQ(metaDB_getMediaIdByXcodeUrl(db(), url.c_str(), 0), 10005);
    EXPECT_EQ(metaDB_getXcodeSettingIndexByXcodeUrl(db(), url.c_str()), 1);
}

}  // namespace

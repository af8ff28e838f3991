// Object rows on a real database file: every column of file items, channel
// items, recordings and music-group members written and read back, duplicate
// and failed inserts, the descriptive update and the parent id.
#include "metadb_fixture.h"

using namespace metadbtest;

namespace {

// The initialisers fill profile_id, mime, label and media_class in that order. Its mime differs
// from the video/mpeg expected in proto_mime, so swapping the two columns fails the test.
dlna_profile kProfile = {"MPEG_TS_HD_NA_ISO", "video/vnd.dlna.mpeg-tts", "HD", 3};
dlna_profile kNoLabel = {"MP3", "audio/mpeg", nullptr, 2};

// The order matters: entry i is written to and compared with the field that cds_object_text_field
// gives for i. Entry 2 mixes an ampersand, angle brackets and both kinds of quote, which must come
// back unescaped.
const char* const kTexts[CDS_OBJECT_TEXT_COUNT] = {
    "http://h/art.jpg", "en", "Tom & Jerry <\"the\" 'best'>", "2024-01-02", "http://h/icon.png",
    "Dir O'Neil", "Prod", "Artist", "Actor", "Author", "Pub", "Creator", "Album", "Genre", "7",
    "http://h/res1.mp4"};

// Starts from the plain record of file_item and overwrites the rest with values that are easily
// damaged on the way through SQL. Callers pass the result to store() and do not free it
// themselves.
cds_object* rich_file_item(uint32_t id, const dlna_profile* profile) {
    cds_object* o = file_item(id, "It's \"50%_off\" & <more>", "/media/sda1/It's 50%_off.ts");
    for (int i = 0; i < CDS_OBJECT_TEXT_COUNT; ++i) set_text(cds_object_text_field(o, i), kTexts[i]);
    // Text fields that are pointers are set through set_text with the address of the field; fixed
    // arrays such as play_speed take a strcpy and must fit.
    set_text(&o->dlna_info.DlnaFeatures, "DLNA.ORG_PN=MPEG_TS_HD_NA_ISO;DLNA.ORG_OP=01");
    o->dlna_info.ConvIndicator = 1;
    o->dlna_info.Operations = 0x11;
    // As a number this is 2171666432, above the signed 32-bit maximum of 2147483647, so it
    // survives only if it is carried as unsigned or in 64 bits.
    o->dlna_info.DlnaFlags = 0x81710000u;  // bit 31 set
    // The C escape leaves one backslash, so the stored text is the five characters -2\,2.
    strcpy(o->dlna_info.play_speed, "-2\\,2");
    o->dlna_info.profile = const_cast<dlna_profile*>(profile);
    set_text(&o->file_info.importUri, "http://h/import");
    // Needs more than 32 bits: cut to 32 it would read back as 705032704.
    o->file_info.itemSize = 5000000000ULL;
    o->file_info.dtcp_protected = 1;
    // 12.5 is exact in binary and in six decimals, so the round trip loses nothing.
    o->file_info.itemDuration = 12.5;
    strcpy(o->file_info.itemDurationString, "0:00:12.500");
    o->file_info.secured = 0;
    o->file_info.streamingEncrypted = 1;
    o->file_info.fileEncrypted = 1;
    // The largest unsigned 16-bit value; read as a signed 16-bit number it would become -1.
    o->file_info.videoWidth = 65535;
    o->file_info.videoHeight = 1080;
    return o;
}

// The cast is needed because the accessor takes a non-const object; the fields are only read here.
// The index is added to a failure message to show which text differs.
void expect_texts(const cds_object* o) {
    for (int i = 0; i < CDS_OBJECT_TEXT_COUNT; ++i)
        EXPECT_STREQ(*cds_object_text_field(const_cast<cds_object*>(o), i), kTexts[i]) << i;
}

}  // namespace

class MetaDbRows : public MetaDbTest {};

// Each case is stored, then read back by id into a separate record and compared field by field.
// The two ids differ because both rows stay in the database until the counts at the end.
TEST_F(MetaDbRows, FileItemsAndRecordingsKeepEveryColumn) {
    struct Case {
        uint32_t container;
        uint32_t id;
        const char* mime_class;
    } cases[] = {{2, 10000, "object.item.videoItem"},
                 {64, 10001, "object.item.videoItem"}};  // a recording under Recorded
    for (const auto& c : cases) {
        cds_object* in = rich_file_item(c.id, &kProfile);
        strcpy(in->mime_class, c.mime_class);
        ASSERT_EQ(store(c.container, in), 0);
        cds_object* o = metaDB_getItemById(ctx_, c.id);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->id, c.id);
        EXPECT_STREQ(o->restricted, "0");
        EXPECT_STREQ(o->title, "It's \"50%_off\" & <more>");
        EXPECT_STREQ(o->mime_class, c.mime_class);
        expect_texts(o);
        EXPECT_STREQ(o->dlna_info.DlnaFeatures, "DLNA.ORG_PN=MPEG_TS_HD_NA_ISO;DLNA.ORG_OP=01");
        EXPECT_EQ(o->dlna_info.ProtocolID, 1);
        EXPECT_EQ(o->dlna_info.PlaySpeedID, 1);
        EXPECT_EQ(o->dlna_info.ConvIndicator, 1);
        EXPECT_EQ(o->dlna_info.Operations, 0x11);
        EXPECT_EQ(o->dlna_info.DlnaFlags, 0x81710000u);
        EXPECT_STREQ(o->dlna_info.play_speed, "-2\\,2");
        EXPECT_EQ(o->dlna_info.itemType, 0);
        EXPECT_STREQ(o->dlna_info.proto_mime, "video/mpeg");
        ASSERT_NE(o->dlna_info.profile, nullptr);
        EXPECT_NE(o->dlna_info.profile, &kProfile);  // a copy owned by the record
        EXPECT_STREQ(o->dlna_info.profile->profile_id, "MPEG_TS_HD_NA_ISO");
        EXPECT_STREQ(o->dlna_info.profile->mime, "video/vnd.dlna.mpeg-tts");
        EXPECT_STREQ(o->dlna_info.profile->label, "HD");
        EXPECT_EQ(o->dlna_info.profile->media_class, 3u);
        const cds_file_info& f = o->file_info;
        EXPECT_STREQ(f.fullpath, "/media/sda1/It's 50%_off.ts");
        EXPECT_STREQ(f.protocol, "http-get:*:video/mpeg:*");
        // A find result of 0 means the url starts with this prefix; what follows the prefix is
        // left unchecked.
        EXPECT_EQ(std::string(f.url).find("http://127.0.0.1:9000/cds/ContentDir/"), 0u);
        EXPECT_STREQ(f.importUri, "http://h/import");
        EXPECT_EQ(f.MediaType, 4u);
        EXPECT_EQ(f.itemSize, 5000000000ULL);
        EXPECT_EQ(f.dtcp_protected, 1u);
        EXPECT_DOUBLE_EQ(f.itemDuration, 12.5);
        EXPECT_STREQ(f.itemDurationString, "0:00:12.500");
        EXPECT_EQ(f.secured, 0u);
        EXPECT_EQ(f.streamingEncrypted, 1u);
        EXPECT_EQ(f.fileEncrypted, 1u);
        EXPECT_EQ(f.videoWidth, 65535);
        EXPECT_EQ(f.videoHeight, 1080);
        // The record read back is not linked into a tree, so its parent has to come from the
        // database by id. The result is signed because -1 stands for no parent.
        EXPECT_EQ(o->parent, nullptr);
        EXPECT_EQ(o->next_item, nullptr);
        EXPECT_EQ(metaDB_getParentId(ctx_, o), (int32_t)c.container);
        free_item(o);
    }
    // What is stored follows the row conventions: text NULL for absent texts,
    // numbers as integers, the duration with six decimals.
    EXPECT_EQ(scalar("select count(*) from upnp_object where ref_item_id = 0 and group_id is null"), 2);
    // The comparison itself yields 1 or 0 in SQL. A size stored as text would give 0 even if its
    // digits were right.
    EXPECT_EQ(scalar("select typeof(itemSize) = 'integer' from file_info where item_id = 10000"), 1);
    EXPECT_EQ(scalar("select XcdedItem from file_info where item_id = 10000"), 0);
}

// Fields with similar names get different numbers, such as video_pid 100 and videoPid 200, or
// symbolRate 6900 and symbol_rate 27500, so a column bound to the wrong one of a pair is caught.
TEST_F(MetaDbRows, ChannelItemKeepsEveryColumn) {
    // Zeroed memory matters: the text pointers and file_info, which the test does not set, must be
    // null or empty when the record is stored.
    auto* in = (cds_object*)calloc(1, sizeof(cds_object));
    in->id = 70001;
    strcpy(in->restricted, "1");
    strcpy(in->title, "News 24");
    strcpy(in->mime_class, "object.item.videoItem.videoBroadcast");
    // Marks the record as a channel; the same constant is expected back as 1.
    in->dlna_info.itemType = DMS_ITEM_CHANNEL;
    cds_channel_info& c = in->channel_info;
    c.channel_no = 5;
    strcpy(c.channel_name, "News 24");
    strcpy(c.ipaddr, "239.1.1.1");
    c.port_no = 1234;
    strcpy(c.xferurl, "/LiveChannel;Type=IP;Addr=239.1.1.1");
    c.video_pid = 100;
    c.audio_pid = 101;
    c.stream_type = 2;
    c.freq = 474000;
    c.symbolRate = 6900;
    strcpy(c.qam_annex, "A");
    c.type = 1;
    strcpy(c.qam_mode, "QAM256");
    c.xfer_protocol = 3;
    strcpy(c.fullpath, "/TV/News 24");
    strcpy(c.mime_protocol, "http-get:*:video/mpeg:*");
    strcpy(c.url, "http://127.0.0.1:9000/?id=70001");
    c.MediaType = 4;
    c.itemSize = 77;
    c.dtcp_protected = 1;
    strcpy(c.netType, "LAN");
    strcpy(c.wanInterface, "eth1");
    strcpy(c.sat_mode, "DVB-S2");
    strcpy(c.ofdm_mode, "8K");
    strcpy(c.cciMode, "cci");
    strcpy(c.priority, "high");
    c.bandwidth = 8;
    c.voltage = 13;
    c.symbol_rate = 27500;
    strcpy(c.tone_enabled, "on");
    c.videoWidth = 1920;
    c.videoHeight = 1080;
    c.videoCodec = 27;
    c.audioCodec = 3;
    c.videoPid = 200;
    c.extraVideoPid = 201;
    c.audioPid = 202;
    c.pcrPid = 203;
    c.pmtPid = 204;
    c.mpegType = 1;
    // Goes in as 7 but is expected back as 1, so callers cannot rely on the exact number being
    // kept.
    c.psiValid = 7;
    c.SourceID = 99;  // has no column
    ASSERT_EQ(store(67, in), 0);

    cds_object* o = metaDB_getItemById(ctx_, 70001);
    ASSERT_NE(o, nullptr);
    const cds_channel_info& r = o->channel_info;
    EXPECT_EQ(o->dlna_info.itemType, 1);
    EXPECT_STREQ(o->restricted, "1");
    EXPECT_EQ(r.channel_no, 5);
    EXPECT_STREQ(r.channel_name, "News 24");
    EXPECT_STREQ(r.ipaddr, "239.1.1.1");
    EXPECT_EQ(r.port_no, 1234);
    EXPECT_STREQ(r.xferurl, "/LiveChannel;Type=IP;Addr=239.1.1.1");
    EXPECT_EQ(r.video_pid, 100);
    EXPECT_EQ(r.audio_pid, 101);
    EXPECT_EQ(r.stream_type, 2);
    EXPECT_EQ(r.freq, 474000);
    EXPECT_EQ(r.symbolRate, 6900);
    EXPECT_STREQ(r.qam_annex, "A");
    EXPECT_EQ(r.type, 1);
    EXPECT_STREQ(r.qam_mode, "QAM256");
    EXPECT_EQ(r.xfer_protocol, 3);
    EXPECT_STREQ(r.fullpath, "/TV/News 24");
    EXPECT_STREQ(r.mime_protocol, "http-get:*:video/mpeg:*");
    EXPECT_STREQ(r.url, "http://127.0.0.1:9000/?id=70001");
    EXPECT_EQ(r.MediaType, 4);
    EXPECT_EQ(r.itemSize, 77);
    EXPECT_EQ(r.dtcp_protected, 1);
    EXPECT_STREQ(r.netType, "LAN");
    EXPECT_STREQ(r.wanInterface, "eth1");
    EXPECT_STREQ(r.sat_mode, "DVB-S2");
    EXPECT_STREQ(r.ofdm_mode, "8K");
    EXPECT_STREQ(r.cciMode, "cci");
    EXPECT_STREQ(r.priority, "high");
    EXPECT_EQ(r.bandwidth, 8);
    EXPECT_EQ(r.voltage, 13);
    EXPECT_EQ(r.symbol_rate, 27500);
    EXPECT_STREQ(r.tone_enabled, "on");
    EXPECT_EQ(r.videoWidth, 1920);
    EXPECT_EQ(r.videoHeight, 1080);
    EXPECT_EQ(r.videoCodec, 27);
    EXPECT_EQ(r.audioCodec, 3);
    EXPECT_EQ(r.videoPid, 200);
    EXPECT_EQ(r.extraVideoPid, 201);
    EXPECT_EQ(r.audioPid, 202);
    EXPECT_EQ(r.pcrPid, 203);
    EXPECT_EQ(r.pmtPid, 204);
    EXPECT_EQ(r.mpegType, 1);
    EXPECT_EQ(r.psiValid, 1);
    // The 99 put in is lost, and a field without a column reads as zero rather than as leftover
    // memory.
    EXPECT_EQ(r.SourceID, 0);
    EXPECT_EQ(o->file_info.fullpath[0], '\0');
    free_item(o);
    // The record is already freed, so the id is found from the stored url alone.
    EXPECT_EQ(metaDB_getItemIdByUrl(db(), "http://127.0.0.1:9000/?id=70001"), 70001u);
}

TEST_F(MetaDbRows, AbsentValuesAndOtherItemTypes) {
    // No profile, empty restricted text, NULL title, item type 2.
    cds_object* in = file_item(10005, "", "/x/a.bin");
    // An empty restricted text reads back as "0", not as an empty string.
    in->restricted[0] = '\0';
    in->dlna_info.itemType = 2;
    ASSERT_EQ(store(2, in), 0);
    EXPECT_EQ(scalar("select count(*) from file_info"), 0);
    // These are the four letters NULL stored as text: a real SQL null would never match with an
    // equals sign. The empty title is written this way too, yet reads back as an empty string.
    EXPECT_EQ(scalar("select count(*) from upnp_object where title = 'NULL' and restricted = 'NULL'"), 1);
    // A missing profile, by contrast, is a real SQL null.
    EXPECT_EQ(scalar("select count(*) from item where dlna_profile_id is null"), 1);
    cds_object* o = metaDB_getItemById(ctx_, 10005);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->restricted, "0");
    EXPECT_STREQ(o->title, "");
    EXPECT_EQ(o->album_art, nullptr);
    EXPECT_EQ(o->dlna_info.DlnaFeatures, nullptr);
    // A profile structure is present even when none was stored, with null texts and class 0, so
    // readers must test its members and not just the pointer.
    ASSERT_NE(o->dlna_info.profile, nullptr);
    EXPECT_EQ(o->dlna_info.profile->profile_id, nullptr);
    EXPECT_EQ(o->dlna_info.profile->mime, nullptr);
    EXPECT_EQ(o->dlna_info.profile->media_class, 0u);
    // Item type 2 gets no file_info row, so the path given to file_item is not kept.
    EXPECT_EQ(o->file_info.fullpath[0], '\0');
    free_item(o);

    // A profile whose label is absent reads back with a NULL label.
    cds_object* mp3 = file_item(10006, "song", "/x/song.mp3");
    mp3->dlna_info.profile = &kNoLabel;
    ASSERT_EQ(store(4, mp3), 0);
    o = metaDB_getItemById(ctx_, 10006);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->dlna_info.profile->mime, "audio/mpeg");
    EXPECT_EQ(o->dlna_info.profile->label, nullptr);
    free_item(o);
}

// The second insert reuses id 10000 with another container, title and path. It returns 1, distinct
// from the -1 of a failure, and the first row keeps its values, including parent 2.
TEST_F(MetaDbRows, DuplicateInsertChangesNothing) {
    ASSERT_EQ(store(2, file_item(10000, "first", "/m/first.ts")), 0);
    EXPECT_EQ(store(3, file_item(10000, "second", "/m/second.ts")), 1);
    cds_object* o = metaDB_getItemById(ctx_, 10000);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->title, "first");
    EXPECT_STREQ(o->file_info.fullpath, "/m/first.ts");
    EXPECT_EQ(metaDB_getParentId(ctx_, o), 2);
    free_item(o);
    EXPECT_EQ(scalar("select count(*) from item"), 1);
}

TEST_F(MetaDbRows, FailedInsertIsReportedAndUndone) {
    // The trigger makes just the file_info insert of /m/bad.ts fail. Raise(abort) undoes only that
    // statement, so rows already written for the object in other tables must be removed by the
    // store itself.
    ASSERT_EQ(sqlite3_exec(db(),
                           "create trigger refuse before insert on file_info when "
                           "new.fullpath = '/m/bad.ts' begin select raise(abort, 'refused'); end",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(store(2, file_item(10000, "bad", "/m/bad.ts")), -1);
    EXPECT_EQ(scalar("select count(*) from upnp_object"), 0);
    EXPECT_EQ(scalar("select count(*) from item"), 0);
    // A normal insert straight after the failure shows that no broken transaction is left behind.
    EXPECT_EQ(store(2, file_item(10001, "good", "/m/good.ts")), 0);
    // Inside a scan batch the failing object is undone, its neighbours kept.
    ASSERT_EQ(metaDB_beginBatch(db()), 0);
    EXPECT_EQ(store(2, file_item(10002, "a", "/m/a.ts")), 0);
    // The undo must reach only this object's rows: rolling back the whole batch would also lose
    // 10002, stored just before.
    EXPECT_EQ(store(2, file_item(10003, "bad", "/m/bad.ts")), -1);
    EXPECT_EQ(store(2, file_item(10004, "b", "/m/b.ts")), 0);
    ASSERT_EQ(metaDB_commitBatch(db()), 0);
    EXPECT_EQ(scalar("select count(*) from upnp_object where item_id in (10001, 10002, 10004)"), 3);
    // The query above names the expected ids; this one proves there are no others. Id 10001 dates
    // from before the batch.
    EXPECT_EQ(scalar("select count(*) from upnp_object"), 3);
    EXPECT_EQ(scalar("select count(*) from item where item_id = 10003"), 0);
}

TEST_F(MetaDbRows, SaveItemMetaRewritesDescriptiveTexts) {
    ASSERT_EQ(store(2, file_item(10000, "old", "/m/a.ts")), 0);
    cds_object* o = metaDB_getItemById(ctx_, 10000);
    ASSERT_NE(o, nullptr);
    strcpy(o->title, "New 'title'");
    set_text(&o->Genre, "Rock & Roll");
    // Changed in memory only; the save must leave the stored column as it was.
    set_text(&o->res1, "http://ignored");
    EXPECT_EQ(metaDB_saveItemMeta(o, db()), 0);
    // The edited record is dropped first, so the checks below see what the database holds.
    free_item(o);
    o = metaDB_getItemById(ctx_, 10000);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->title, "New 'title'");
    EXPECT_STREQ(o->Genre, "Rock & Roll");
    EXPECT_EQ(o->res1, nullptr);  // res1 is not rewritten
    EXPECT_EQ(o->artist, nullptr);
    free_item(o);
}

TEST_F(MetaDbRows, ParentIdsAndMusicGroupMembers) {
    ASSERT_EQ(store(4, file_item(10000, "song", "/m/song.mp3")), 0);
    // The cast gives 4294967295, the value that means no container; the parent of this item later
    // reads as -1.
    ASSERT_EQ(store((uint32_t)-1, file_item(10001, "art", "/art/a.jpg")), 0);
    // The row ties group 100 to the real item 10000 under the fake id 20000.
    ASSERT_EQ(sqlite3_exec(db(), "insert into upnp_group values (100, 10000, 20000)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // Only the id is filled in, which is enough for the parent lookup. It lives on the stack, so
    // it must not go to free_item.
    cds_object probe{};
    probe.id = 10001;
    EXPECT_EQ(metaDB_getParentId(ctx_, &probe), -1);  // stored without a container
    probe.id = 20000;
    EXPECT_EQ(metaDB_getParentId(ctx_, &probe), -1);  // groups off: not looked up
    // This switch is global and must be off again for other tests. Only EXPECT checks stand before
    // the reset, so a failed check cannot skip it.
    enable_mediaClassification = 1;
    EXPECT_EQ(metaDB_getParentId(ctx_, &probe), 100);
    probe.id = 31337;
    EXPECT_EQ(metaDB_getParentId(ctx_, &probe), -1);
    enable_mediaClassification = 0;

    // A fake id finds the member, carrying the fake id, whatever the switch.
    cds_object* o = metaDB_getItemById(ctx_, 20000);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->id, 20000u);
    EXPECT_STREQ(o->title, "song");
    EXPECT_STREQ(o->file_info.fullpath, "/m/song.mp3");
    free_item(o);
    EXPECT_EQ(metaDB_getItemById(ctx_, 0), nullptr);
    EXPECT_EQ(metaDB_getItemById(ctx_, 424242), nullptr);
    // The probe still carries 31337, an id that no row has.
    EXPECT_EQ(metaDB_getRefItem(ctx_, &probe), nullptr);
}

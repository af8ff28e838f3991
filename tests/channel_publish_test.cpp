// The channel list file and the channel builder: the platform's parser (its
// fields, groups and the entries it refuses, each named by its line), and
// the publication under TV Channels and its groups in both storage modes:
// ids, titles, classes, URLs, transfer texts of the five types (LAN and
// WAN), the group limit, refused texts, a stop in the middle, the tuner
// rescan and republication.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CDS.h"
#include "dirdbase_channel.h"
#include "dirdbase_scan.h"
#include "tree_fixture.h"
#include "vchannel.h"

namespace {

using treetest::Found;
using treetest::OpenTree;

// Writes the text to a channel list file and, unless load is false, reads it into the parser's
// global list while capturing stderr, so that messages holds the refusals. dir is declared before
// path because path is built from it.
struct ListFile {
    dmstest::TempDir dir;
    std::string path = dir.file("channels.m3u");
    std::string messages;
    explicit ListFile(const std::string& text, bool load = true)
    {
        dmstest::write_file(path, text);
        if (!load) return;
        testing::internal::CaptureStderr();
        setLiveChannelInfoPath(path.c_str());
        messages = testing::internal::GetCapturedStderr();
    }
};

std::string extinf(const std::string& attrs, const std::string& title, const std::string& url)
{
    return "#EXTINF:-1 " + attrs + "," + title + "\n" + (url.empty() ? "" : url + "\n");
}

// Groups and channels are both counted from 1, so channel(1, 2) is the second entry of the first
// group. A failed lookup is reported with its indices, but the test goes on.
LiveChannelInfo channel(int g, int c)
{
    LiveChannelInfo info;
    EXPECT_EQ(getChannelInfo(g, c, 0, &info), 0) << g << "/" << c;
    return info;
}

std::string group_name(int g)
{
    char name[128];
    getGroupName(g, name, 127);
    return name;
}

TEST(ChannelList, FieldsOfEachAttribute) {
    ListFile f("#EXTM3U\n" +
               extinf("group-title=\"News\" tvg-chno=\"1\" net=\"LAN\" dtcp=\"1\" interface=\"eth1\"", "Channel One",
                      "udp://@239.1.1.1:5000") +
               extinf("group-title=\"News\" tvg-chno=\"2\" net=\"WAN\" tvg-logo=\"x.png\"", "Channel Two", "rtp://@:5002") +
               extinf("group-title=\"Sat\" tvg-chno=\"3\" type=\"SAT\" freq=\"11494\" symbol-rate=\"22000\" "
                      "sat-mode=\"DVB-S2\" voltage=\"18\" tone=\"off\" pol=\"h\" video-pid=\"101\" audio-pid=\"102\" "
                      "pcr-pid=\"100\" video-codec=\"h264\" audio-codec=\"aac\" source=\"/srv/sat1.ts\"",
                      "Sat One", "") +
               extinf("tvg-chno=\"4\" qam-mode=\"QAM256\" qam-annex=\"B\" source-id=\"77\" freq=\"474000\" "
                      "symbol-rate=\"5361\"",
                      "Cable", "tuner://qam") +
               extinf("tvg-chno=\"5\" ofdm-mode=\"DVB-T2\" bandwidth=\"8\" priority=\"high\" cci=\"free\" freq=\"506\"",
                      "Terrestrial", "tuner://ofdm"));
    EXPECT_EQ(f.messages.find("refused"), std::string::npos) << f.messages;
    ASSERT_EQ(getNumChannelGroups(), 3);
    EXPECT_EQ(group_name(1), "News");
    EXPECT_EQ(group_name(2), "Sat");
    EXPECT_EQ(group_name(3), "Channels");  // an entry without group-title
    EXPECT_EQ(getNumChannels(1), 2);
    EXPECT_EQ(getNumChannels(3), 2);
    // A group number past the last one counts as an empty group.
    EXPECT_EQ(getNumChannels(4), 0);
    LiveChannelInfo one = channel(1, 1);
    EXPECT_EQ(one.type, LIVE_CHANNEL_IP);
    EXPECT_STREQ(one.ipaddr, "239.1.1.1");
    EXPECT_EQ(one.port_no, 5000);
    EXPECT_EQ(one.dtcp_protected, 1);
    EXPECT_STREQ(one.wanInterface, "eth1");
    EXPECT_STREQ(one.title, "Channel One");
    // The entry's title fills both fields, since the list gives no separate name.
    EXPECT_STREQ(one.channel_name, "Channel One");
    LiveChannelInfo two = channel(1, 2);
    EXPECT_STREQ(two.ipaddr, "");
    EXPECT_STREQ(two.netType, "WAN");
    LiveChannelInfo sat = channel(2, 1);
    EXPECT_EQ(sat.type, LIVE_CHANNEL_SAT);
    EXPECT_EQ(sat.freq, 11494);
    EXPECT_EQ(sat.symbol_rate, 22000);
    EXPECT_STREQ(sat.sat_mode, "DVB-S2");
    EXPECT_EQ(sat.voltage, 18);
    EXPECT_STREQ(sat.tone_enabled, "off");
    EXPECT_EQ(sat.videoPid, 101);
    EXPECT_EQ(sat.audioPid, 102);
    EXPECT_EQ(sat.pcrPid, 100);
    // This entry supplies its own PIDs and codecs, and the parser marks its stream fields as
    // valid.
    EXPECT_EQ(sat.psiValid, 1);
    EXPECT_EQ(sat.videoCodec, 5);
    EXPECT_EQ(sat.audioCodec, 3);
    // The satellite entry has no net attribute, so LAN is the default.
    EXPECT_STREQ(sat.netType, "LAN");
    LiveChannelInfo qam = channel(3, 1);
    EXPECT_EQ(qam.type, LIVE_CHANNEL_QAM);
    EXPECT_STREQ(qam.qam_mode, "QAM256");
    EXPECT_STREQ(qam.qam_annex, "B");
    EXPECT_EQ(qam.SourceID, 77);
    // The symbol-rate attribute lands in symbolRate for a QAM channel but in symbol_rate for a
    // satellite one; these are two separate fields.
    EXPECT_EQ(qam.symbolRate, 5361);
    LiveChannelInfo ofdm = channel(3, 2);
    EXPECT_EQ(ofdm.type, LIVE_CHANNEL_OFDM);
    EXPECT_EQ(ofdm.bandwidth, 8);
    EXPECT_STREQ(ofdm.priority, "high");
    EXPECT_STREQ(ofdm.cciMode, "free");
    LiveChannelInfo none;
    // Group 1 holds two channels, so asking for a third is an error rather than an empty answer.
    EXPECT_EQ(getChannelInfo(1, 3, 0, &none), -1);
    // A list that can't be opened also drops the one loaded before: the three groups are gone
    // afterwards.
    EXPECT_EQ(setLiveChannelInfoPath(f.dir.file("missing.m3u").c_str()), -1);
    EXPECT_EQ(getNumChannelGroups(), 0);
}

// One malformed entry with a label for failure output and a piece of the text expected in the
// parser's message.
struct BadEntry {
    const char* what;
    std::string entry;
    const char* message;  // part of the refusal
};

// Each case puts one bad entry between two good ones. Two things must hold: the message names the
// bad entry's line and its reason, and the neighbours survive.
TEST(ChannelList, MalformedEntriesAreRefusedByLineAndTheRestIsRead) {
    const std::string good = extinf("group-title=\"G\" tvg-chno=\"1\"", "Good", "udp://@239.1.1.1:6000");
    const BadEntry cases[] = {
        {"port 0", extinf("", "P0", "udp://@239.1.1.2:0"), "port"},
        {"port 70000", extinf("", "P7", "udp://@239.1.1.2:70000"), "port"},
        {"not multicast", extinf("", "Uni", "udp://@192.168.1.1:6002"), "not a multicast group"},
        {"not IPv4", extinf("", "V6", "udp://@[ff02::1]:6003"), "not an IPv4 address"},
        {"unknown type", extinf("type=\"DAB\"", "Radio", ""), "unknown type"},
        {"unknown tuner", extinf("", "Radio", "tuner://dab"), "unknown tuner"},
        {"unknown scheme", extinf("", "Web", "http://example.invalid/x.ts"), "neither"},
        {"no URL line", extinf("", "Lost", ""), "no URL line"},
        {"no title", extinf("", "", "udp://@239.1.1.9:6009"), "no title"},
        {"not UTF-8", extinf("", "Caf\xe9", "udp://@239.1.1.4:6004"), "not UTF-8"},
        {"duplicate", extinf("", "Again", "udp://@239.1.1.1:6000"), "same channel as line 2"},
        {"bad number", extinf("tvg-chno=\"x1\"", "NaN", "udp://@239.1.1.5:6005"), "tvg-chno"},
        {"text too long", extinf("tone=\"offoffoff\"", "Tone", "tuner://sat"), "longer than 7"},
        {"bad pid", extinf("video-pid=\"9000\"", "Pid", "udp://@239.1.1.6:6006"), "video-pid"},
        {"bad pol", extinf("pol=\"x\"", "Pol", "tuner://sat"), "pol"},
        {"unterminated", "#EXTINF:-1 group-title=\"G,Open\nudp://@239.1.1.7:6007\n", "unterminated"},
    };
    for (const BadEntry& c : cases) {
        ListFile f("#EXTM3U\n" + good + c.entry + good.substr(0, good.find(',')) + ",Last\nudp://@239.1.1.8:6008\n");
        EXPECT_NE(f.messages.find("line 4: "), std::string::npos) << c.what << ": " << f.messages;
        EXPECT_NE(f.messages.find(c.message), std::string::npos) << c.what << ": " << f.messages;
        // Group 1 is G, and its two channels are Good and Last.
        EXPECT_EQ(getNumChannels(1), 2) << c.what;  // the entries around it are kept
    }
}

// Covers how many groups the parser can hold, and how it treats over-long titles and an unusual
// network type. The limit of four groups belongs to the builder, not to the parser, which takes
// 300 here.
TEST(ChannelList, GroupsNamesAndNetworkTypes) {
    for (int groups : {1, 2, 5, 300}) {
        std::string text = "#EXTM3U\n";
        // Each entry gets its own port, 7000 to 7299 at most, because a repeated address and port
        // would be refused as a duplicate.
        for (int g = 0; g < groups; g++)
            text += extinf("group-title=\"G" + std::to_string(g) + "\"", "C" + std::to_string(g),
                           "udp://@:" + std::to_string(7000 + g));
        ListFile f(text);
        // Each load replaces the list before it, so the count is that of the current file and not
        // a running sum.
        EXPECT_EQ(getNumChannelGroups(), groups);
        EXPECT_EQ(group_name(groups), "G" + std::to_string(groups - 1));
    }
    // Titles are kept up to 255 bytes. The three entries test that edge: exactly 255 bytes, 300
    // single-byte characters, and 300 bytes of two-byte characters.
    std::string longName(300, 'n');
    std::string utf8;
    for (int i = 0; i < 150; i++) utf8 += "\xc3\xa4";  // 300 bytes of two-byte characters
    ListFile f("#EXTM3U\n" + extinf("net=\"MAN\"", std::string(255, 'a'), "udp://@:7100") +
               extinf("", longName, "udp://@:7101") + extinf("", utf8, "udp://@:7102"));
    ASSERT_EQ(getNumChannels(1), 3);
    EXPECT_EQ(strlen(channel(1, 1).title), 255u);
    EXPECT_STREQ(channel(1, 1).netType, "MAN");  // kept: the builder stops there
    // The odd network type is reported with its line although the entry itself stays in the list.
    EXPECT_NE(f.messages.find("line 2: net \"MAN\""), std::string::npos) << f.messages;
    EXPECT_EQ(strlen(channel(1, 2).title), 255u);
    // 255 is odd, so a plain cut would split a two-byte character; 127 whole characters give 254
    // bytes.
    EXPECT_EQ(strlen(channel(1, 3).title), 254u);  // never cut inside a character
}

// Each test gets its own tree, opened in the storage mode given by the test parameter. The helpers
// look objects up by id, so the same checks serve both modes.
class ChannelBuild : public ::testing::TestWithParam<int> {
protected:
    OpenTree tree_{GetParam()};
    virdir_context* ctx() { return tree_.ctx(); }
    // A private copy of an object (release with cds_object_free_copy).
    cds_object* object(uint32_t id) { return dirdb_copy_object_by_id(ctx(), id); }
    // Answers -2 for an id that isn't in the tree, which can't be confused with 0, the parent id
    // of a container directly below the root.
    int32_t parent_of(uint32_t id)
    {
        Found f(search_item_byId(tree_.root(), id));
        return f ? GetParentID(f.obj) : -2;
    }
    // Answers an empty string both for an unknown id and for an object without a transfer text.
    // The text is copied out before the private copy is released.
    std::string xfer(uint32_t id)
    {
        cds_object* o = object(id);
        std::string x = o ? o->channel_info.xferurl : "";
        cds_object_free_copy(o);
        return x;
    }
    // Writes the list and runs the builder on it, keeping what it prints to stdout in output_. The
    // file is not loaded beforehand because the builder gets its path and reads it itself. first
    // is the id wanted for the first channel. The result is 1 for a full publication and 0 when
    // the builder stopped or had nothing to publish.
    int publish(const std::string& text, uint32_t first)
    {
        ListFile f(text, false);
        testing::internal::CaptureStdout();
        int rc = create_broadcast_database(ctx(), nullptr, first, f.path.c_str());
        output_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::string output_;
};

// With a single group no group container is made: the channels hang directly below TV Channels and
// the group title "Only" is not used as a folder.
TEST_P(ChannelBuild, OneGroupIsFlatUnderTvChannels) {
    std::string text = "#EXTM3U\n";
    for (int i = 0; i < 3; i++)
        text += extinf("group-title=\"Only\" tvg-chno=\"" + std::to_string(i + 1) + "\"", "Ch" + std::to_string(i),
                       "udp://@239.2.0." + std::to_string(i + 1) + ":" + std::to_string(5000 + i));
    // The container does not exist until the first publication, so the builder has to create it.
    ASSERT_EQ(tree_.container(TV_CHANNELS_CONTAINER_ID), nullptr);
    ASSERT_EQ(publish(text, 50000), 1);
    cds_object* tv = tree_.container(TV_CHANNELS_CONTAINER_ID);
    ASSERT_NE(tv, nullptr);
    EXPECT_EQ(GetParentID(tv), 0);
    EXPECT_STREQ(tv->title, "TV Channels");
    EXPECT_STREQ(tv->restricted, "0");
    EXPECT_EQ(tv->container.first_channel_id, 50000u);
    EXPECT_EQ(tv->container.item_count, 3u);
    // Three channels starting at 50000 use 50000 to 50002, which moves the counter to 50003.
    EXPECT_EQ(dirdb_peek_next_object_id(ctx()), 50003u);
    for (uint32_t id = 50000; id < 50003; id++) {
        cds_object* o = object(id);
        ASSERT_NE(o, nullptr) << id;
        EXPECT_EQ(parent_of(id), 66);
        EXPECT_EQ(o->dlna_info.itemType, DMS_ITEM_CHANNEL);
        EXPECT_STREQ(o->mime_class, "object.item.videoItem.videoBroadcast");
        // The URL is made from the server address and the object's id, not from the address in the
        // list.
        EXPECT_EQ(std::string(o->channel_info.url), "http://127.0.0.1:4321/cds/ContentDir/?id=" + std::to_string(id));
        EXPECT_EQ(std::string(o->channel_info.fullpath), "/TV Channels/Ch" + std::to_string(id - 50000));
        EXPECT_EQ(o->channel_info.MediaType, 4);
        EXPECT_NE(std::string(o->channel_info.mime_protocol).find("DLNA.ORG_PN=MPEG_TS_HD_NA_ISO"), std::string::npos);
        EXPECT_NE(std::string(o->channel_info.mime_protocol).find("DLNA.ORG_FLAGS=013"), std::string::npos);
        cds_object_free_copy(o);
    }
    EXPECT_EQ(xfer(50001), "/LiveChannel;Type=IP;Address=127.0.0.1;Port=5001;Protocol=UDP;InterfaceName=;EncEnabled=No;");
    buffer* b = buffer_new();
    cds_object* o = object(50000);
    // The item is written as escaped DIDL, ready to sit inside a SOAP answer, hence the &lt; and
    // &gt; in the expected pieces.
    didl_add_broadcast_item(b, o, "1", "*");
    std::string didl(b->data, b->len);
    cds_object_free_copy(o);
    buffer_free(b);
    // The number comes from tvg-chno and the name from the title of the first entry.
    EXPECT_NE(didl.find("&lt;upnp:channelNr&gt;1&lt;/upnp:channelNr&gt;"), std::string::npos) << didl;
    EXPECT_NE(didl.find("&lt;upnp:channelName&gt;Ch0&lt;/upnp:channelName&gt;"), std::string::npos) << didl;
    EXPECT_NE(didl.find("http://127.0.0.1:4321/cds/ContentDir/?id=50000&lt;/res&gt;"), std::string::npos) << didl;
    EXPECT_NE(didl.find("object.item.videoItem.videoBroadcast"), std::string::npos) << didl;
}

// Publishes eight entries in three groups and compares each transfer text in full, so a changed
// field order or a missing semicolon fails as well. SubChannel carries the tvg-chno of the entry.
TEST_P(ChannelBuild, TransferTextsOfTheFiveTypesInGroups) {
    snprintf(ctx()->netInterface, sizeof ctx()->netInterface, "lo");
    snprintf(ctx()->wanInterface, sizeof ctx()->wanInterface, "lo");
    std::string text = "#EXTM3U\n" +
                       extinf("group-title=\"IP\" net=\"LAN\" dtcp=\"1\"", "Lan", "udp://@239.3.0.1:5000") +
                       extinf("group-title=\"IP\" net=\"WAN\"", "Wan", "rtp://@:5002") +
                       extinf("group-title=\"Tuners\" type=\"STREAMER\" tvg-chno=\"2\"", "Streamer", "") +
                       extinf("group-title=\"Tuners\" tvg-chno=\"3\" freq=\"11494\" symbol-rate=\"22000\" "
                              "sat-mode=\"DVB-S2\" voltage=\"18\" tone=\"off\"",
                              "Sat", "tuner://sat") +
                       extinf("group-title=\"Tuners\" tvg-chno=\"4\" qam-mode=\"QAM256\" qam-annex=\"B\" source-id=\"77\" "
                              "freq=\"474000\" symbol-rate=\"5361\" video-pid=\"33\" audio-pid=\"34\"",
                              "Cable", "tuner://qam") +
                       extinf("group-title=\"Tuners\" type=\"7\"", "Unknown", "") +
                       extinf("group-title=\"Tuners\" tvg-chno=\"5\" ofdm-mode=\"T2\" bandwidth=\"8\" priority=\"high\" "
                              "cci=\"free\" freq=\"506\"",
                              "Terrestrial", "tuner://ofdm") +
                       extinf("group-title=\"Radio\"", "Radio", "udp://@:5010");
    // Ids run through the groups in list order from 20000, and the unknown type in the middle of
    // Tuners must not leave a gap.
    ASSERT_EQ(publish(text, 20000), 1);
    struct Expect {
        uint32_t id;
        int32_t parent;
        std::string xfer;
    };
    // The groups take container ids 67, 68 and 69 in order of first appearance. EncEnabled=Yes
    // appears just for the first channel, the one entry with dtcp="1".
    const Expect cases[] = {
        {20000, 67, "/LiveChannel;Type=IP;Address=127.0.0.1;Port=5000;Protocol=UDP;InterfaceName=lo;EncEnabled=Yes;"},
        {20001, 67, "/LiveChannel;Type=IP;Address=127.0.0.1;Port=5002;Protocol=UDP;InterfaceName=lo;EncEnabled=No;"},
        {20002, 68, "/LiveChannel;Type=STREAMER;SubChannel=2;TimeshiftingEnabled=No;EncEnabled=No;"},
        {20003, 68,
         "/LiveChannel;Type=SAT;SatMode=DVB-S2;DiseqcVoltage=18;ToneEnabled=off;SymbolRate=22000;Freq=11494;"
         "SubChannel=3;TimeshiftingEnabled=No;EncEnabled=No;"},
        {20004, 68,
         "/LiveChannel;Type=QAM;QamMode=QAM256;SourceID=77;Freq=474000;SubChannel=4;QamAnnex=B;SymbolRate=5361;"
         "EncEnabled=No;"},
        {20005, 68, "/LiveChannel;Type=OFDM;OfdmMode=T2;Bandwidth=8;Freq=506;SubChannel=5;cciMode=free;priority=high;EncEnabled=No;"},
        {20006, 69, "/LiveChannel;Type=IP;Address=127.0.0.1;Port=5010;Protocol=UDP;InterfaceName=lo;EncEnabled=No;"},
    };
    for (const Expect& e : cases) {
        EXPECT_EQ(xfer(e.id), e.xfer) << e.id;
        EXPECT_EQ(parent_of(e.id), e.parent) << e.id;
    }
    EXPECT_EQ(dirdb_peek_next_object_id(ctx()), 20007u);  // the type-7 channel took no id
    const char* titles[] = {"IP", "Tuners", "Radio"};
    for (uint32_t g = 0; g < 3; g++) {
        cds_object* c = tree_.container(67 + g);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->title, titles[g]);
        EXPECT_STREQ(c->mime_class, "object.container.channelGroup");
        EXPECT_STREQ(c->restricted, "0");
        EXPECT_EQ(GetParentID(c), 66);
    }
    // Each group remembers the id of its own first channel: IP holds 20000 and 20001, so Tuners
    // starts at 20002.
    EXPECT_EQ(tree_.container(67)->container.first_channel_id, 20000u);
    EXPECT_EQ(tree_.container(68)->container.first_channel_id, 20002u);
    cds_object* o = object(20004);
    EXPECT_EQ(o->channel_info.mpegType, 2);  // stream fields given: not probed
    EXPECT_EQ(o->channel_info.videoPid, 33);
    cds_object_free_copy(o);
    // A WAN interface without an address: 0.0.0.0, published all the same.
    snprintf(ctx()->wanInterface, sizeof ctx()->wanInterface, "nosuchif0");
    // The count returned is the number of channels removed, seven here; the groups are not part of
    // it. The tree has to be emptied of them before the next list goes in.
    ASSERT_EQ(dirdb_remove_channels(ctx()), 7);
    ASSERT_EQ(publish("#EXTM3U\n" + extinf("net=\"WAN\"", "Wan", "udp://@:5020"), 30000), 1);
    EXPECT_NE(output_.find("WAN Addr not available"), std::string::npos);
    // The port and interface name are still written, so a lookup that found no address shows up in
    // the Address field and in the printed message.
    EXPECT_EQ(xfer(30000), "/LiveChannel;Type=IP;Address=0.0.0.0;Port=5020;Protocol=UDP;InterfaceName=nosuchif0;EncEnabled=No;");
}

// Goes through one tree's life in order: too many groups, a repeat, a tuner rescan, a list that
// stops halfway, and an id clash. Each step relies on the state the one before it left.
TEST_P(ChannelBuild, LimitsFailuresAndRepublication) {
    // Five groups: four published (67..70), the fifth logged.
    std::string five = "#EXTM3U\n";
    for (int g = 0; g < 5; g++)
        five += extinf("group-title=\"G" + std::to_string(g) + "\"", "C" + std::to_string(g),
                       "udp://@:" + std::to_string(6000 + g));
    ASSERT_EQ(publish(five, 0), 1);
    // The message counts groups from 1, so the fifth group is the one titled G4.
    EXPECT_NE(output_.find("group#5(G4) is not published"), std::string::npos) << output_;
    EXPECT_EQ(tree_.container(71), nullptr);
    EXPECT_NE(tree_.container(70), nullptr);
    // A repeated call reuses the group containers.
    ASSERT_EQ(publish(five, 0), 1);
    // This pointer is read again after both rescans below. They remove channels and group
    // containers but leave the TV Channels container itself in place.
    cds_object* tv = tree_.container(TV_CHANNELS_CONTAINER_ID);
    // Four and not eight: the second call found the containers 67 to 70 and used them again.
    EXPECT_EQ(tv->container.child_container_count, 4u);
    // The tuner rescan removes every channel and group; republishing adds them once.
    ASSERT_EQ(rescan_tuner(&tree_.settings(), ctx()), 0);
    for (uint32_t id = 67; id <= 70; id++) EXPECT_EQ(tree_.container(id), nullptr);
    // None of these entries has a group title, so they form one group and are published flat. B's
    // title holds ';' and '=', the separators of the transfer text, where it could be read as an
    // extra field.
    std::string flat = "#EXTM3U\n" + extinf("", "A", "udp://@:6100") + extinf("", "B;EncEnabled=No", "udp://@:6101") +
                       extinf("", "C", "udp://@:6102") + extinf("net=\"MAN\"", "D", "udp://@:6103") +
                       extinf("", "E", "udp://@:6104");
    uint32_t before = dirdb_peek_next_object_id(ctx());
    // Stopping at D gives 0, but what was published before it stays.
    EXPECT_EQ(publish(flat, 0), 0);  // stops at the channel whose network type is neither LAN nor WAN
    EXPECT_NE(output_.find("Wrong IP parameters!"), std::string::npos);
    EXPECT_NE(output_.find("holds ';' or '='"), std::string::npos) << output_;
    EXPECT_EQ(tv->container.item_count, 2u);  // A and C; B refused, E never reached
    // A and C took at least one id each, so the counter moved even though the publication failed.
    EXPECT_GE(dirdb_peek_next_object_id(ctx()), before + 2);
    ASSERT_EQ(rescan_tuner(&tree_.settings(), ctx()), 0);
    // The rescan also resets the container's channel count and first channel id, so the next
    // publication starts from an empty folder.
    EXPECT_EQ(tv->container.item_count, 0u);
    EXPECT_EQ(tv->container.first_channel_id, 0u);
    ASSERT_EQ(publish("#EXTM3U\n" + extinf("", "A", "udp://@:6100"), 0), 1);
    EXPECT_EQ(tv->container.item_count, 1u);
    // An id already stored is skipped, and next_object_id never goes back.
    uint32_t taken = tree_.add_item(VIDEO_CONTAINER_ID, "clip", "/m/clip.ts");
    uint32_t next = dirdb_peek_next_object_id(ctx());
    // The list asks to start at the id the clip already holds, so Z is stored under taken + 1.
    ASSERT_EQ(publish("#EXTM3U\n" + extinf("", "Z", "udp://@:6200"), taken), 1);
    // The clip is still there and has no transfer text; a channel stored over it would have one.
    EXPECT_EQ(xfer(taken), "");
    EXPECT_EQ(parent_of(taken + 1), 66);
    // Asking for a starting id below the counter must not pull the counter back, or later objects
    // could be given ids already in use.
    EXPECT_GE(dirdb_peek_next_object_id(ctx()), next);
    // A list with a header and no entries is reported and counts as a failure.
    EXPECT_EQ(publish("#EXTM3U\n", 0), 0);
    EXPECT_NE(output_.find("No group info is provided!"), std::string::npos);
}

// Runs every ChannelBuild test twice, once for each storage mode.
INSTANTIATE_TEST_SUITE_P(StorageModes, ChannelBuild, ::testing::Values(0, 1));

}  // namespace

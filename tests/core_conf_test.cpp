// The dms.conf reader: resets, every key kind and its token rules, the
// directory rule, the refusal checks with their messages, and malformed input
// (CRLF, blanks before keys, over-long lines, bad ports and over-long paths).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "dms_test.h"
#include "vdlna_dms.h"

namespace {

// Frees the fifteen heap texts and nulls them, so a second call meets only null pointers, which
// free() ignores. Call it before a record is zeroed for reuse: the assignment alone would drop the
// pointers without freeing them.
void free_texts(DmsOpenSettings& s) {
    char** texts[] = {&s.friendlyName, &s.manufacturer, &s.manufacturerUrl, &s.modelDescription,
                      &s.modelName, &s.modelNumber, &s.modelUrl, &s.serialNumber, &s.upc,
                      &s.presentationUrl, &s.htmlRootDir, &s.fileExtension, &s.fileXcodableExt,
                      &s.debug_log, &s.debug_param};
    for (char** t : texts) {
        free(*t);
        *t = nullptr;
    }
}

// Gives each test its own directory and a zeroed record. The record is not reset between two
// parse() calls of one test, so a test that needs a clean start frees and zeroes it itself.
struct Conf : ::testing::Test {
    dmstest::TempDir dir;
    DmsOpenSettings s{};
    std::string out;  // what the reader printed

    // Each search starts again at the front of the text, so the directory's path must not contain
    // the marker itself, or the loop would not end.
    std::string expand(std::string text) const {
        for (size_t p; (p = text.find("@D@")) != std::string::npos;) text.replace(p, 3, dir.path());
        return text;
    }
    // Only the reader runs under the capture, which is closed before returning because gtest
    // allows one at a time. Each call replaces out, so check the messages of one call before
    // making the next.
    int parse(const std::string& text) {
        std::string path = dir.file("dms.conf");
        dmstest::write_file(path, expand(text));
        testing::internal::CaptureStdout();
        int rc = parseDmsConfOptions(path.c_str(), &s);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }
    // Expected texts go through the same expansion as the file, so a message with a path can be
    // written with the marker. A match anywhere in the latest output counts.
    bool printed(const std::string& text) const { return out.find(expand(text)) != std::string::npos; }
    void TearDown() override { free_texts(s); }
};

// With an empty record the reader returns -1 unless mediaDir or extMediaDir is set, so tests of
// other keys put this line first.
const std::string kMedia = "mediaDir=@D@/media\n";

TEST_F(Conf, ResetsAndDefaults) {
    // A byte the reader leaves alone still reads 0x5A afterwards. TearDown hands fifteen pointers
    // to free(), and only four are nulled here, so the reader has to clear or replace the other
    // eleven.
    memset(&s, 0x5A, sizeof s);  // kept fields keep what the caller put there
    s.friendlyName = s.manufacturer = s.manufacturerUrl = s.modelDescription = nullptr;
    // The empty file is accepted only because mediaDir is already set by the caller and survives
    // the reader's resets.
    snprintf(s.mediaDir, sizeof s.mediaDir, "%s", dir.file("preset").c_str());
    s.uuid[0] = s.recordedDir[0] = 0;
    ASSERT_EQ(parse(""), 0) << out;
    EXPECT_STREQ(s.metaDbDir, "/tmp");
    EXPECT_EQ(s.sql_cds_tree, 1);
    EXPECT_STREQ(s.htmlRootDir, "/webs/html_root");
    EXPECT_TRUE(printed("parseDmsConfOptions(): htmlRootDir is not set, use the default path"));
    EXPECT_EQ(s.friendlyName, nullptr);
    EXPECT_EQ(s.xcodeSetting[0][0], 0);
    EXPECT_EQ(s.ContentXferPort, 0u);
    EXPECT_EQ(s.enableThumbnailGen, 0);
    EXPECT_EQ(s.sat_ip, 0u);
    EXPECT_EQ(s.DTCPprotected, 0x5A);       // kept
    EXPECT_EQ(s.pvrDecKeyHandle, 0x5A5A5A5Au);
    EXPECT_EQ(s.reserved, 0x5A5A5A5Au);
    EXPECT_TRUE(printed("parseDmsConfOptions()\n"));
    EXPECT_TRUE(printed("parseDmsConfOptions(): end"));
}

TEST_F(Conf, MissingFile) {
    testing::internal::CaptureStdout();
    // parse() would create the file, so the reader is called directly and out is filled by hand
    // for printed().
    EXPECT_EQ(parseDmsConfOptions(dir.file("none.conf").c_str(), &s), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(printed("\nparseDmsConfOptions(): DMS config file(@D@/none.conf) file does not exist!!\n"));
}

TEST_F(Conf, KeysAndTokenRules) {
    ASSERT_EQ(parse(kMedia +
                    "# comment=ignored\n"
                    "friendlyName=My Media, Server\n"
                    "manufacturer=\n"
                    "modelName==Model X\n"
                    "netInterface=eth0,wlan0,br0\n"
                    "xcodeSetting=TranscodeEnabled=Yes;OutWidth=640;\n"
                    "xcodeSetting=second, with comma\n"
                    "xcodeSetting=third\n"
                    "hlsSetting=h1\nhlsSetting=h2\nhlsSetting=h3\nhlsSetting=h4\n"
                    "debug_param=CDS.cpp:*;HTTP.cpp:a,b\n"
                    "uuid=uuid:1234\n"
                    "ipAddr=10.1.2.3\n"
                    "wanInterface=eth1\n"
                    "metaDbDir=@D@/db\n"
                    "ssdpRefresh=  -12abc\n"
                    "DTCPprotected=7\n"
                    "SupportXbox=0\n"
                    "supportPlaylist=1\n"
                    "max_media_files=500\n"
                    "fileExtension=mp3:mp4:jpg\n"
                    "sql_cds_tree=1\n"
                    "xcode=y\n"
                    "disableThumbnailGen=n\n"
                    "mapFolderStructure=y\n"
                    "ContentXferPort=8200\n"
                    "ServicePort=2469\n"
                    "sat-ip=y\n"
                    "friendlyName=Final Name\n"
                    "unknownKey=whatever\n"),
              0)
        << out;
    EXPECT_STREQ(s.friendlyName, "Final Name");  // the later line wins
    EXPECT_EQ(s.manufacturer, nullptr);          // "=" and nothing else
    EXPECT_STREQ(s.modelName, "Model X");
    EXPECT_STREQ(s.netInterface, "eth0,wlan0,");  // whole list, cut to 11 characters
    EXPECT_STREQ(s.xcodeSetting[0], "TranscodeEnabled=Yes;OutWidth=640;");
    EXPECT_STREQ(s.xcodeSetting[1], "second, with comma");
    EXPECT_TRUE(printed("parseDmsConfOptions(): xcodeSetting[1]=second, with comma\n"));
    // Both slots checked above are taken by then, so the third line is dropped without a trace in
    // the output.
    EXPECT_FALSE(printed("third"));
    EXPECT_STREQ(s.hlsSetting[2], "h3");
    EXPECT_TRUE(printed("parseDmsConfOptions(): hlsSetting=h1\n\n"));
    EXPECT_STREQ(s.debug_param, "CDS.cpp:*;HTTP.cpp:a,b");
    EXPECT_TRUE(printed("\n\nCDS.cpp:*;HTTP.cpp:a,b\n\n"));
    EXPECT_STREQ(s.uuid, "uuid:1234");
    EXPECT_STREQ(s.ipAddr, "10.1.2.3");
    EXPECT_STREQ(s.wanInterface, "eth1");
    EXPECT_EQ(s.metaDbDir, dir.file("db"));
    // Leading blanks are skipped and the number ends at the first character that is no digit: "
    // -12abc" gives -12.
    EXPECT_EQ(s.ssdpRefresh, -12);
    EXPECT_EQ(s.DTCPprotected, 1);
    EXPECT_EQ(s.supportPlaylist, 1);
    EXPECT_EQ(s.max_media_files, 500);
    EXPECT_TRUE(printed("parseDmsConfOptions(): max_media_files= 500\n"));
    EXPECT_STREQ(s.fileExtension, "mp3:mp4:jpg");
    EXPECT_EQ(s.sql_cds_tree, 0);  // only "y" selects the database
    EXPECT_TRUE(printed("parseDmsConfOptions(): sql_cds_tree=1\n"));
    EXPECT_TRUE(printed("parseDmsConfOptions(): Use linked list CDS."));
    EXPECT_EQ(s.xcode, 1);
    EXPECT_EQ(s.enableThumbnailGen, 1);  // any value but "y" enables
    EXPECT_EQ(s.mapFolderStructure, 1);
    EXPECT_EQ(s.ContentXferPort, 8200u);
    EXPECT_EQ(s.ServicePort, 2469u);
    EXPECT_EQ(s.sat_ip, 1u);
    EXPECT_TRUE(printed("parseDmsConfOptions(): @D@/media was created for holding media's covers now.\n"));
    struct stat st;
    ASSERT_EQ(stat(dir.file("media").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A bad line may lose its own value but must leave other fields alone. friendlyName is set
// properly once, then later lines try to overwrite it through blanks in the key and the tail of an
// over-long line.
TEST_F(Conf, MalformedLinesNeverLeakIntoOtherFields) {
    std::string longName(600, 'n');
    ASSERT_EQ(parse(kMedia +
                    "friendlyName=First\r\n"
                    " friendlyName=Blank Before\n"
                    "friendlyName =Blank Before Equals\n"
                    "modelName=" + std::string(505, 'x') + "friendlyName=Tail\n" +
                    "modelNumber=" + longName + "\n" +
                    "\r\n\n"
                    "=\n"
                    ",,,\n"
                    "serialNumber=S1\tignored\n"
                    "upc=42"),  // no trailing newline
              0)
        << out;
    EXPECT_STREQ(s.friendlyName, "First");  // CR ends the value; blanks make other keys
    ASSERT_NE(s.modelName, nullptr);
    // A line is cut at 511 characters, key included: "modelName=" takes 10, which leaves 501 of
    // the 505 x. The rest, "xxxxfriendlyName=Tail", must not be read as a line that sets
    // friendlyName. In the same way "modelNumber=" takes 12 and leaves 499 of 600.
    EXPECT_EQ(strlen(s.modelName), 511u - strlen("modelName="));
    EXPECT_EQ(strlen(s.modelNumber), 511u - strlen("modelNumber="));
    EXPECT_STREQ(s.serialNumber, "S1");
    EXPECT_STREQ(s.upc, "42");
}

// ServicePort goes up to 65535, but ContentXferPort ends at 65534 because streaming uses the port
// after it. An out-of-range number leaves the field 0 and is reported; a 0 in the file or text
// without digits also gives 0, but silently.
TEST_F(Conf, PortsAndNumbers) {
    struct Case {
        const char* line;
        uint32_t content, service;
        bool message;
    } cases[] = {
        {"ContentXferPort=0\nServicePort=0\n", 0, 0, false},
        {"ContentXferPort=65534\nServicePort=65535\n", 65534, 65535, false},
        {"ContentXferPort=65535\n", 0, 0, true},  // its streaming port would be 65536
        {"ServicePort=70000\n", 0, 0, true},
        {"ServicePort=-1\n", 0, 0, true},
        {"ContentXferPort=99999999999999\n", 0, 0, true},
        {"ContentXferPort=abc\n", 0, 0, false},  // reads 0: the default
    };
    for (const auto& c : cases) {
        free_texts(s);
        s = DmsOpenSettings{};
        ASSERT_EQ(parse(kMedia + c.line), 0) << c.line;
        EXPECT_EQ(s.ContentXferPort, c.content) << c.line;
        EXPECT_EQ(s.ServicePort, c.service) << c.line;
        EXPECT_EQ(printed("the default is used"), c.message) << c.line << out;
    }
    free_texts(s);
    s = DmsOpenSettings{};
    // 9999999999 is larger than any 32-bit integer, so the limit stays 0 and the line is reported,
    // yet the file is still accepted and the key after it is read.
    ASSERT_EQ(parse(kMedia + "max_media_files=9999999999\nssdpRefresh=5000\n"), 0);
    EXPECT_EQ(s.max_media_files, 0);
    EXPECT_EQ(s.ssdpRefresh, 5000);
    EXPECT_TRUE(printed("max_media_files=9999999999 does not fit a number"));
}

TEST_F(Conf, PathLengths) {
    // 127 characters fit the 128-byte field; 130 are refused instead of cut.
    std::string base = dir.path() + "/";
    // The padding brings the whole path to the wanted length: after a base of 20 characters, 107
    // letters follow. The base must not exceed 127, as the unsigned subtraction would wrap round
    // to a huge count.
    std::string p127 = base + std::string(127 - base.size(), 'a');
    // Uses another letter than p127, because the first 127 characters of this path are checked for
    // existence below and must not name the directory made for p127.
    std::string p130 = base + std::string(130 - base.size(), 'b');
    // mediaDir and metaDbDir may be the same directory; the overlap check does not cover this
    // pair.
    ASSERT_EQ(parse("mediaDir=" + p127 + "\nmetaDbDir=" + p127 + "\n"), 0) << out;
    EXPECT_EQ(std::string(s.mediaDir), p127);
    EXPECT_EQ(std::string(s.metaDbDir), p127);
    for (const char* key : {"mediaDir", "recordedDir", "metaDbDir", "extMediaDir", "timeshiftDirPath"}) {
        free_texts(s);
        s = DmsOpenSettings{};
        EXPECT_EQ(parse(kMedia + key + "=" + p130 + "\n"), -1) << key;
        EXPECT_TRUE(printed(std::string(key) + "(" + p130 + ") is longer than 127 characters")) << out;
        struct stat st;
        EXPECT_NE(stat(p130.c_str(), &st), 0) << "a cut path must not be created";
        // The cut name is looked up too, since a shortened copy in the 128-byte field would have
        // led to just that directory.
        EXPECT_NE(stat(p130.substr(0, 127).c_str(), &st), 0);
    }
}

// A path must be a directory already or be creatable in one step. Missing parents are not made, so
// @D@/no/such/rec fails whatever rights the test runs with.
TEST_F(Conf, DirectoryRule) {
    dmstest::write_file(dir.file("afile"), "x");
    EXPECT_EQ(parse("mediaDir=@D@/afile\n"), -1);
    EXPECT_TRUE(printed("*********************************************\nparseDmsConfOptions(): directory(@D@/afile) "
                        "doesn't exist! Please check if mediaDir is set correctly in dms.conf\n"
                        "*********************************************\n"))
        << out;
    EXPECT_EQ(parse(kMedia + "recordedDir=@D@/no/such/rec\n"), -1);
    EXPECT_TRUE(printed("parseDmsConfOptions(): @D@/no/such/rec didn't exist and can't be created by this "
                        "process! Please check if recordedDir is set correctly in dms.conf\n"))
        << out;
    EXPECT_FALSE(printed("*****\nparseDmsConfOptions(): @D@/no/such/rec"));  // recordedDir: not framed
    EXPECT_EQ(parse(kMedia + "timeshiftDirPath=@D@/no/such/ts\n"), -1);
    EXPECT_TRUE(printed("Please check if timeshiftDirPath is set correctly in dms.conf\n"
                        "*********************************************\n"));
    mkdir(dir.file("exists").c_str(), 0755);
    EXPECT_EQ(parse("mediaDir=@D@/exists\n"), 0) << out;
}

// An empty message means that only the result is checked. Overlap is decided on the text alone:
// @D@/media is a prefix of @D@/mediaRec, so these siblings are refused, while @D@/rec passes.
TEST_F(Conf, RefusalChecks) {
    struct Case {
        std::string text;
        int rc;
        std::string message;
        const char* presetMediaDir = "";  // set by the caller, no directory is made
    } cases[] = {
        {"", -1, "parseDmsConfOptions(): mediaDir or extMediaDir must be set in dms.conf !!!\n"},
        {"mediaDir=/\n", -1, "mediaDir or extMediaDir must be set"},  // one character is not "set"
        {"extMediaDir=/media/usb\n", -1,
         "parseDmsConfOptions(): extMediaDir must be set to started with /mnt/ in dms.conf!!!\n"},
        {"extMediaDir=/mnt/usb\n", 0, ""},
        {kMedia + "recordedDir=@D@/media/rec\n", -1,
         "parseDmsConfOptions(): mediaDir=@D@/media or recordedDir=@D@/media/rec should not be contained by "
         "another !!!\n"},
        {kMedia + "recordedDir=@D@/mediaRec\n", -1, "should not be contained"},  // plain text prefix
        {kMedia + "recordedDir=@D@/rec\n", 0, ""},
        {"extMediaDir=/mnt/a\n", -1, "mediaDir=/mnt/a/b or extMediaDir=/mnt/a should not be contained",
         "/mnt/a/b"},
        {kMedia + "metaInfoDir=@D@/media/info\n", -1, "or metaInfoDir=@D@/media/info should not"},
        {"extMediaDir=/mnt/x\nmetaInfoDir=/mnt/x/info\n", -1,
         "metaInfoDir=/mnt/x/info or extMediaDir=/mnt/x should not"},
        // overlap checks need both sides set: an empty text is a prefix of all
        {"extMediaDir=/mnt/x\n", 0, ""},
        {kMedia + "metaInfoDir=\n", 0, ""},
    };
    for (const auto& c : cases) {
        free_texts(s);
        s = DmsOpenSettings{};
        snprintf(s.mediaDir, sizeof s.mediaDir, "%s", c.presetMediaDir);
        EXPECT_EQ(parse(c.text), c.rc) << c.text << out;
        if (!c.message.empty()) {
            EXPECT_TRUE(printed(c.message)) << c.text << "\n" << out;
            EXPECT_TRUE(printed("*********************************************\n")) << out;
        }
    }
}

TEST_F(Conf, CertificationModeClearsXboxAndAVTransport) {
    // Set beforehand, so that the 0 below can only come from the reader. The file switches
    // SupportXbox on before UPnP_UCTT, so the mode also overrides a key already read.
    s.supportAVTransport = 1;
    ASSERT_EQ(parse(kMedia + "SupportXbox=1\nUPnP_UCTT=1\n"), 0);
    EXPECT_EQ(s.UPnP_UCTT, 1);
    EXPECT_EQ(s.SupportXbox, 0);
    EXPECT_EQ(s.supportAVTransport, 0);
}

TEST_F(Conf, SampleConfigurationReadsInsideItsRunFolder) {
    std::string sample = dmstest::read_file(std::string(DMS_SOURCE_DIR) + "/examples/dms.conf");
    ASSERT_FALSE(sample.empty());
    for (size_t p; (p = sample.find("@RUN@")) != std::string::npos;) sample.replace(p, 5, "@D@");
    ASSERT_EQ(parse(sample), 0) << out;
    EXPECT_STREQ(s.netInterface, "lo");
    // The list names its element type because it mixes char arrays with a char pointer. rfind with
    // position 0 can match only at the start, so each path must begin with the directory and a
    // slash.
    for (const char* d : std::initializer_list<const char*>{s.mediaDir, s.metaDbDir, s.metaInfoDir, s.recordedDir,
                                                             s.htmlRootDir})
        EXPECT_EQ(std::string(d).rfind(dir.path() + "/", 0), 0u) << d;
    EXPECT_EQ(s.uuid[0], 0);  // the first start makes the device's UDN
}

}  // namespace

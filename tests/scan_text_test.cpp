// The extension table, DLNA flags and fourth field, and the stream source
// strings: the texts items and sessions are built from.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "mime_table.h"
#include "stream_source.h"

namespace {

// Takes over a heap string, copies it and frees it. Null becomes "(null)", which keeps it distinct
// from an empty result; free accepts null.
std::string take(char* text)
{
    std::string s = text ? text : "(null)";
    free(text);
    return s;
}

TEST(MimeTable, HasItsRowsInOrder)
{
    // The table ends with a row whose ext is null, so the count excludes that row and the last
    // valid index is 112.
    int rows = 0;
    while (MIME_Type_List[rows].ext) ++rows;
    EXPECT_EQ(rows, 113);
    EXPECT_STREQ(MIME_Type_List[25].ext, "mp4");
    EXPECT_STREQ(MIME_Type_List[59].protocol, "http-get:*:audio/mp4:");
    EXPECT_STREQ(MIME_Type_List[99].protocol, "http-get:*:text/srt:");  // stl
    EXPECT_STREQ(MIME_Type_List[112].mime_class, "object.item.videoItem.videoBroadcast");
}

TEST(MimeTable, ExtensionOfPath)
{
    // The search runs over the whole path, not just its last part: the dot in the folder a.b
    // counts, and the slash ends up in the result.
    EXPECT_EQ(take(get_file_extension("/media/a.b/movie")), "b/movie");
    // A trailing dot gives an empty string, while a path without any dot gives null.
    EXPECT_EQ(take(get_file_extension("/media/movie.")), "");
    EXPECT_EQ(take(get_file_extension(".hidden")), "hidden");
    EXPECT_EQ(take(get_file_extension("movie")), "(null)");
    EXPECT_EQ(take(get_file_extension("")), "(null)");
}

TEST(MimeTable, LookupByExtensionAndMediaType)
{
    // A row of -1 means no match is expected. Type 0 puts no limit on the media type, so mp4 gives
    // its first row, 25, while type 1 skips ahead to row 59. Case is ignored, as MP4 and JPG show.
    struct Case { const char* ext; int type; int row; } cases[] = {
        {"MP4", 1, 59}, {"mp4", 4, 25}, {"mp4", 0, 25}, {"webm", 1, -1}, {"3gp", 1, 45},
        {"srt", 0, 97}, {"srt", 4, -1}, {"xyz", 0, -1}, {"JPG", 8, 82}, {"ts", 4, 29},
    };
    for (const Case& c : cases) {
        const mime_type_entry* row = GetMimeFromTable(c.ext, c.type);
        // Comparing addresses shows that the lookup returns a pointer into the table itself, so
        // callers must not free it.
        if (c.row < 0) EXPECT_EQ(row, nullptr) << c.ext << " " << c.type;
        else EXPECT_EQ(row, &MIME_Type_List[c.row]) << c.ext << " " << c.type;
    }
}

TEST(MimeTable, FlagsFourthFieldAndFeatures)
{
    // All four values share 0x00500000. Types 1 and 4 add 0x01000000, and type 8 adds 0x00800000.
    EXPECT_EQ(GetDLNAFlags(1), 0x01500000u);
    EXPECT_EQ(GetDLNAFlags(4), 0x01500000u);
    EXPECT_EQ(GetDLNAFlags(8), 0x00D00000u);
    EXPECT_EQ(GetDLNAFlags(0), 0x00500000u);

    // The flags are written as eight hex digits followed by these 24 zeros, 32 digits in all.
    const std::string zeros(24, '0');
    char proto[DLNA_PROTOCOL_CAP] = "http-get:*:video/mpeg:";
    // The field is appended in place, so proto needs room beyond the text it holds. The operation
    // value is printed as two hex digits, 0x11 becoming "11".
    append_dlna_4th_field("-2,2", 0, 0x11, 0x01510000, proto);
    EXPECT_EQ(std::string(proto), "http-get:*:video/mpeg:DLNA.ORG_OP=11;DLNA.ORG_PS=-2,2;"
                                  "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01510000" + zeros);
    strcpy(proto, "http-get:*:audio/mpeg:");
    // The speed list "1" means normal speed alone, and then DLNA.ORG_PS is left out altogether.
    append_dlna_4th_field("1", 0, 0x01, 0x01510000, proto);
    EXPECT_EQ(std::string(proto),
              "http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01510000" + zeros);

    EXPECT_EQ(take(extract_DlnaFeatures("http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01")),
              "DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01");
    // A fourth field of "*" carries no features and gives null, just like a null input.
    EXPECT_EQ(take(extract_DlnaFeatures("http-get:*:video/mpeg:*")), "(null)");
    EXPECT_EQ(extract_DlnaFeatures(nullptr), nullptr);

    char mime[DLNA_PROTO_MIME_CAP] = "video/mpeg";
    // Rewrites the buffer in place: the old type moves to the end as CONTENTFORMAT, so the buffer
    // must hold much more than the original text.
    set_mime_type(mime, "10.0.0.2", 4322);
    EXPECT_STREQ(mime, "application/x-dtcp1;DTCP1HOST=10.0.0.2;DTCP1PORT=4322;CONTENTFORMAT=video/mpeg");
}

TEST(StreamSource, FileFormsAsTheServiceReadsThem)
{
    char out[STREAM_SOURCE_MEDIA_CAP];
    // With a null directory the MediaInfoDir key is left out rather than written empty.
    ASSERT_GT(stream_source_media_file(out, sizeof out, "/media/a.ts", 0, nullptr, 0, 999, 0, 0, 0, 0), 0);
    EXPECT_STREQ(out, "/File=/media/a.ts;PvrDecEnabled=No;ByteRangeBegin=0;ByteRangeEnd=999;"
                      "EncEnabled=No;PlaySpeed=0;TimeOffset=0.000000;endTimeOffset=0.000000;\r\n");
    // The end offset does not fit in 32 bits and must still come out whole; the speed may be
    // negative.
    ASSERT_GT(stream_source_media_file(out, sizeof out, "/media/a.ts", 1, "/var/meta", 10,
                                       5000000000ull, 1, -4, 10, 20.5), 0);
    EXPECT_STREQ(out, "/File=/media/a.ts;PvrDecEnabled=Yes;MediaInfoDir=/var/meta;ByteRangeBegin=10;"
                      "ByteRangeEnd=5000000000;EncEnabled=Yes;PlaySpeed=-4;TimeOffset=10.000000;"
                      "endTimeOffset=20.500000;\r\n");
    // An empty directory string counts as none, as null does. This form writes PlaySpeed=1 without
    // taking a speed argument.
    ASSERT_GT(stream_source_probe_file(out, sizeof out, "/media/a.ts", "", 1000, 0), 0);
    EXPECT_STREQ(out, "/File=/media/a.ts;ByteRangeBegin=0;ByteRangeEnd=1000;EncEnabled=No;PlaySpeed=1;\r\n");
    ASSERT_GT(stream_source_static_file(out, sizeof out, "/w/i.html", 0, 12, 0), 0);
    EXPECT_STREQ(out, "/File=/w/i.html;ByteRangeBegin=0;ByteRangeEnd=12;EncEnabled=No;\r\n");
    // The channel text is kept as the start and the recording keys follow it; unlike the file
    // forms, this one has no line end.
    ASSERT_GT(stream_source_recording(out, sizeof out, "/LiveChannel;Type=IP;Address=1.2.3.4;", "/rec/x.mpg"), 0);
    EXPECT_STREQ(out, "/LiveChannel;Type=IP;Address=1.2.3.4;StreamingEnabled=No;RecEnabled=Yes;FileName=/rec/x.mpg;");
}

TEST(StreamSource, LongPathKeepsEveryKeyOrIsRefused)
{
    // A 255-character path with a long media-information directory still
    // carries EncEnabled and PlaySpeed: the probe text is never cut.
    std::string path = "/" + std::string(254, 'p');
    std::string dir = "/" + std::string(126, 'm');
    char out[STREAM_SOURCE_PROBE_CAP];
    // The path alone has 255 characters, so a result above 255 shows that the length covers the
    // keys as well.
    ASSERT_GT(stream_source_probe_file(out, sizeof out, path.c_str(), dir.c_str(), 1, 1), 255);
    EXPECT_NE(strstr(out, "EncEnabled=Yes;PlaySpeed=1;\r\n"), nullptr);

    char small[64];
    // When the text does not fit, the result is -1 and the buffer holds an empty string, so a
    // caller that ignores the result finds no partial text.
    EXPECT_EQ(stream_source_probe_file(small, sizeof small, path.c_str(), nullptr, 1, 0), -1);
    EXPECT_STREQ(small, "");
}

TEST(StreamSource, PathsAreEscapedSoNoneAddsAKey)
{
    char out[STREAM_SOURCE_MEDIA_CAP];
    struct Case {
        const char* path;
        const char* written;
    } cases[] = {
        {"/m/a;EncEnabled=No.ts", "/m/a%3BEncEnabled=No.ts"},
        {"/m/a\r\n.ts", "/m/a%0D%0A.ts"},
        {"/m/100%.ts", "/m/100%25.ts"},
        {"/m/a=b.ts", "/m/a=b.ts"},  // '=' does not end a field
    };
    for (const Case& c : cases) {
        // Each text must begin with the escaped path and its closing semicolon. The percent sign
        // is escaped too, or a file name containing "%3B" could not be told from an escaped
        // semicolon.
        std::string want = std::string("/File=") + c.written + ";";
        ASSERT_GT(stream_source_probe_file(out, sizeof out, c.path, nullptr, 1, 1), 0) << c.path;
        EXPECT_EQ(std::string(out).rfind(want, 0), 0u) << out;
        ASSERT_GT(stream_source_media_file(out, sizeof out, c.path, 0, nullptr, 0, 1, 1, 0, 0, 0), 0);
        EXPECT_EQ(std::string(out).rfind(want, 0), 0u) << out;
        // The first and the last match being the same means the key occurs exactly once; a
        // semicolon let through from the path would add a second.
        EXPECT_EQ(std::string(out).find(";EncEnabled="), std::string(out).rfind(";EncEnabled=")) << out;
        // The only line break allowed is the closing pair, which starts two characters before the
        // end.
        EXPECT_EQ(std::string(out).find_first_of("\r\n"), std::string(out).size() - 2) << out;
        ASSERT_GT(stream_source_static_file(out, sizeof out, c.path, 0, 1, 1), 0);
        EXPECT_EQ(std::string(out).rfind(want, 0), 0u) << out;
    }
    ASSERT_GT(stream_source_probe_file(out, sizeof out, "/m/a", "/meta;EncEnabled=No", 1, 1), 0);
    EXPECT_NE(std::string(out).find("MediaInfoDir=/meta%3BEncEnabled=No;"), std::string::npos);
    // Only the file name is escaped here; the semicolons of the channel text separate its keys and
    // must stay.
    ASSERT_GT(stream_source_recording(out, sizeof out, "/LiveChannel;Type=IP;", "/rec/a;b.mpg"), 0);
    EXPECT_STREQ(out, "/LiveChannel;Type=IP;StreamingEnabled=No;RecEnabled=Yes;FileName=/rec/a%3Bb.mpg;");
    // A path of the system's limit, every character escaped, still fits.
    std::string longest = "/" + std::string(4094, ';');
    // Each of the 4094 semicolons grows to three characters, so the path alone takes 12283
    // characters of the buffer.
    EXPECT_GT(stream_source_media_file(out, sizeof out, longest.c_str(), 0, "/var/meta", 0, 1, 1,
                                       0, 0, 0), 0);
}

TEST(StreamSource, ReadAndRewriteAKey)
{
    const char* text = "/File=/m/a.ts;TransportBitrate=6000000;OutWidth=640;OutHeight=480;\r\n";
    char value[32];
    ASSERT_TRUE(stream_source_get_key(text, "OutWidth", value, sizeof value));
    EXPECT_STREQ(value, "640");
    // A key must match from its start: "Width" is not found inside "OutWidth".
    EXPECT_FALSE(stream_source_get_key(text, "Width", value, sizeof value));
    EXPECT_FALSE(stream_source_get_key(text, "OutFrameRate", value, sizeof value));
    // TimeOffset is also the tail of endTimeOffset, so a loose search could return 1. The last key
    // is read although no semicolon follows it.
    ASSERT_TRUE(stream_source_get_key("/File=x;TimeOffset=1;endTimeOffset=2", "endTimeOffset", value, sizeof value));
    EXPECT_STREQ(value, "2");
    // The result is a new heap string, which take() frees; the source text is constant, and the
    // new value may differ in length.
    EXPECT_EQ(take(stream_source_set_key(text, "TransportBitrate", "2000000")),
              "/File=/m/a.ts;TransportBitrate=2000000;OutWidth=640;OutHeight=480;\r\n");
    // A value with a semicolon would add a key, so it is refused with null; a key that is not
    // there is not added either.
    EXPECT_EQ(stream_source_set_key(text, "OutWidth", "1;EncEnabled=No"), nullptr);
    EXPECT_EQ(stream_source_set_key(text, "Missing", "1"), nullptr);
}

}  // namespace

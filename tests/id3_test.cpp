// ID3 tag reader on crafted tags (text encodings, v2.3/v2.4 sizes, hostile
// frame sizes, fallbacks to ID3v1) and the music-tag step that copies the
// texts into a scanned item.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <vector>
#include "dirdbase.h"
#include "dirdbase_enrich.h"
#include "dms_test.h"
#include "mp3_tag.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The left side is taken by value, so a chain such as text(id) + be32(n) + content builds up a new
// buffer and leaves named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes be32(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }

// Seven bits go into each byte and the top bit stays clear: 200 = 1 * 128 + 72 becomes 00 00 01
// 48. Only 28 bits fit, so 0x0FFFFFFF is the largest value that survives.
Bytes syncsafe(uint32_t v)
{
    return {(uint8_t)((v >> 21) & 0x7F), (uint8_t)((v >> 14) & 0x7F), (uint8_t)((v >> 7) & 0x7F),
            (uint8_t)(v & 0x7F)};
}

// A frame whose declared size is the content's, or size when given.
Bytes frame(int major, const char* id, const Bytes& content, int64_t size = -1)
{
    // The parameter is 64 bits wide so that 0xFFFFFFF6 arrives as a positive number. As a 32-bit
    // int it would be negative and be taken for "use the content's size".
    uint32_t n = size < 0 ? (uint32_t)content.size() : (uint32_t)size;
    // The ten header bytes are the four-letter id, four size bytes and two zero flag bytes. The
    // size does not count them: five bytes of content make a 15-byte frame that declares 5.
    return text(id) + (major == 4 ? syncsafe(n) : be32(n)) + Bytes{0, 0} + content;
}

// The size in the header is syncsafe for every version and covers frames plus padding, but not the
// ten header bytes. With no frames the default padding still leaves a body of 16 zero bytes.
Bytes tag(int major, const Bytes& frames, uint8_t flags = 0, size_t padding = 16)
{
    Bytes body = frames;
    body.resize(body.size() + padding, 0);
    return Bytes{'I', 'D', '3', (uint8_t)major, 0, flags} + syncsafe((uint32_t)body.size()) + body;
}

// A 128-byte ID3v1 tag; track 0 leaves byte 125 to the comment (ID3v1.0).
Bytes v1_tag(const std::string& title, const std::string& comment, uint8_t track, uint8_t genre)
{
    Bytes t(128, 0);
    // Longer texts are cut at n and no terminator is added. A 30-character text therefore fills
    // its field to the last byte, and the reader has to stop at the field's width.
    auto put = [&t](size_t at, const std::string& s, size_t n) {
        for (size_t i = 0; i < s.size() && i < n; ++i) t[at + i] = (uint8_t)s[i];
    };
    put(0, "TAG", 3);
    put(3, title, 30);
    put(33, "V1 Artist", 30);
    put(63, "V1 Album", 30);
    put(93, "1999", 4);
    put(97, comment, 30);
    // This runs after the comment is written, because the comment field spans bytes 97 to 126. The
    // zero at 125 is what marks byte 126 as a track number, so it must replace any comment
    // character there.
    if (track) {
        t[125] = 0;
        t[126] = track;
    }
    t[127] = genre;
    return t;
}

// The filler 0x55 is the letter U, so no run of it can look like "ID3" or "TAG".
Bytes audio_bytes(size_t n) { return Bytes(n, 0x55); }

// Owns the texts that the reader allocates for v2. The structs start zeroed so that the destructor
// also works when nothing was read. Pass it by pointer, as a copy would hold the same text
// pointers and release them a second time.
struct Tags {
    MP3ID3V1Info v1{};
    MP3ID3V2Info v2{};
    int result = -1;
    ~Tags() { FreeMp3ID3V2Texts(&v2); }
    // A missing title becomes "(null)", which keeps it apart from the empty title that some cases
    // expect.
    std::string title() const { return v2.title ? v2.title : "(null)"; }
};

void read_tags(const Bytes& file, Tags* tags)
{
    tags->result = GetMp3TagInfoBytes(file.data(), file.size(), &tags->v1, &tags->v2);
}

const Bytes kBomLE = {0xFF, 0xFE};

}  // namespace

TEST(Id3Text, EncodingsToUtf8)
{
    struct Case {
        const char* what;
        int major;
        // The first byte selects the encoding: 0 Latin-1, 1 UTF-16 with a mark, 2 UTF-16BE, 3
        // UTF-8. In the non-BMP row the little-endian units are D83D and DE00, which join to
        // U+1F600 and give four UTF-8 bytes.
        Bytes content;  // encoding byte first
        const char* expected;
    } cases[] = {
        {"v2.3 UTF-16LE with mark", 3, Bytes{1} + kBomLE + Bytes{'A', 0, 'B', 0}, "AB"},
        {"UTF-16BE mark", 3, Bytes{1, 0xFE, 0xFF, 0, 'A', 0, 'B'}, "AB"},
        {"v2.4 UTF-16 without mark is big-endian", 4, Bytes{1, 0, 'A', 0, 'B'}, "AB"},
        {"UTF-16BE encoding without mark", 4, Bytes{2, 0, 'A', 0, 'B'}, "AB"},
        {"UTF-16BE encoding with an LE mark", 4, Bytes{2} + kBomLE + Bytes{'A', 0}, "A"},
        {"Latin-1 Cafe with e-acute", 3, Bytes{0, 'C', 'a', 'f', 0xE9}, "Caf\xC3\xA9"},
        {"UTF-8 stays as it is", 4, Bytes{3, 'C', 'a', 'f', 0xC3, 0xA9}, "Caf\xC3\xA9"},
        {"odd UTF-16 length drops the last byte", 3, Bytes{1} + kBomLE + Bytes{'A', 0, 'B'}, "A"},
        {"mark only", 3, Bytes{1} + kBomLE, ""},
        {"one UTF-16 byte: no mark test", 3, Bytes{1, 0xFF}, ""},
        {"encoding byte only", 3, Bytes{0}, ""},
        {"non-BMP pair", 3, Bytes{1} + kBomLE + Bytes{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
        {"terminated texts end at the zero", 3, Bytes{0, 'A', 0, 'B'}, "A"},
    };
    for (const Case& c : cases) {
        // A new object for each case frees the last case's texts and keeps them from passing for
        // this one's.
        Tags tags;
        read_tags(tag(c.major, frame(c.major, "TIT2", c.content)), &tags);
        EXPECT_EQ(tags.result, 0) << c.what;
        EXPECT_EQ(tags.title(), c.expected) << c.what;
    }
}

TEST(Id3Frames, SizesHeadersAndWantedFrames)
{
    // v2.4 sizes are syncsafe: a 200-byte album read as a plain number would
    // swallow the next frame.
    Tags v24;
    // With its encoding byte the content is 200 bytes, stored as 00 00 01 48. Read as a plain
    // number that is 328, which would run past the end of this tag, since only 48 bytes follow the
    // album.
    std::string album(199, 'x');
    read_tags(tag(4, frame(4, "TALB", Bytes{0} + text(album)) + frame(4, "TPE1", Bytes{0} + text("Artist")) +
                         frame(4, "TDRC", Bytes{0} + text("2004"))),
              &v24);
    ASSERT_EQ(v24.result, 0);
    EXPECT_EQ(std::string(v24.v2.album ? v24.v2.album : ""), album);
    EXPECT_STREQ(v24.v2.leadArtist, "Artist");
    EXPECT_STREQ(v24.v2.year, "2004");

    // A picture before the title, an unknown frame, and a repeated title.
    Tags apic;
    // The picture has to be stepped over by its declared size. Its 100000 bytes of 0xFF hold no
    // frame id, so a reader that lost its place would not find the texts behind it.
    read_tags(tag(3, frame(3, "APIC", Bytes(100000, 0xFF)) + frame(3, "TXXX", Bytes{0, 'z'}) +
                         frame(3, "TIT2", Bytes{0} + text("Old")) +
                         frame(3, "TIT2", Bytes{0} + text("Title")) +
                         frame(3, "TRCK", Bytes{0} + text("3/12")) +
                         frame(3, "TCON", Bytes{0} + text("(17)"))),
              &apic);
    // The later of two equal frames wins.
    EXPECT_EQ(apic.title(), "Title");
    // The reader hands out track and genre as written. Cutting "3/12" down to "3" is left to the
    // step that fills the item.
    EXPECT_STREQ(apic.v2.trackNum, "3/12");
    EXPECT_STREQ(apic.v2.contentType, "(17)");

    // An extended header (v2.3: 4-byte size, then that many bytes) is skipped.
    Tags ext;
    // Flag 0x40 announces the extended header. Its size, 6, leaves out its own four bytes, so the
    // first frame starts ten bytes into the body; counting them in would start the walk four bytes
    // early, on zeros.
    read_tags(tag(3, be32(6) + Bytes(6, 0) + frame(3, "TIT2", Bytes{0} + text("Ext")), 0x40), &ext);
    EXPECT_EQ(ext.title(), "Ext");

    // A zero-length wanted frame gives an empty text.
    Tags empty;
    // The album frame lacks even an encoding byte. It must yield "" and not null, and the walk
    // must go on to the title.
    read_tags(tag(3, frame(3, "TALB", {}) + frame(3, "TIT2", Bytes{0} + text("T"))), &empty);
    EXPECT_STREQ(empty.v2.album, "");
    EXPECT_EQ(empty.title(), "T");

    // Header fields: size bytes 00 00 02 01 are 257 bytes.
    Bytes header = Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 2, 1} + Bytes(257, 0);
    Tags sized;
    read_tags(header, &sized);
    // The header alone sets found and tagSize (2 * 128 + 1 = 257), while result depends on a text
    // being found.
    EXPECT_EQ(sized.v2.found, 1);
    EXPECT_EQ(sized.v2.tagSize, 257u);
    EXPECT_EQ(sized.result, -1) << "no frames and no ID3v1 tag";
}

TEST(Id3Frames, HostileSizesEndTheWalk)
{
    // 0xFFFFFFF6 is 2^32 - 10, so adding the ten header bytes in 32 bits gives 0 and the walk
    // would stand still. 0x7FFFFFF0 plus the header still fits a signed int, but passes its limit
    // once the 15-byte title frame before it is added.
    struct Case {
        const char* what;
        Bytes file;
    } cases[] = {
        {"v2.3 size 0xFFFFFFF6", tag(3, frame(3, "TIT2", Bytes{0} + text("Kept")) +
                                            frame(3, "TALB", Bytes{0, 'a'}, 0xFFFFFFF6))},
        {"v2.3 size 0x7FFFFFF0", tag(3, frame(3, "TIT2", Bytes{0} + text("Kept")) +
                                            frame(3, "TPE1", Bytes{0, 'a'}, 0x7FFFFFF0))},
        {"v2.4 largest syncsafe size", tag(4, frame(4, "TIT2", Bytes{0} + text("Kept")) +
                                                  frame(4, "TALB", Bytes{0, 'a'}, 0x0FFFFFFF))},
        {"unknown frame of hostile size", tag(3, frame(3, "TIT2", Bytes{0} + text("Kept")) +
                                                     frame(3, "XXXX", Bytes{0}, 0xFFFFFFF6))},
    };
    for (const Case& c : cases) {
        Tags tags;
        read_tags(c.file, &tags);
        EXPECT_EQ(tags.result, 0) << c.what;
        EXPECT_EQ(tags.title(), "Kept") << c.what;
        EXPECT_EQ(tags.v2.album, nullptr) << c.what;
    }
    // A tag that claims 256 MiB in a file of a few bytes, and one cut inside a frame.
    Bytes huge = Bytes{'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F} +
                 frame(3, "TIT2", Bytes{0} + text("Kept")) + frame(3, "TALB", Bytes{0} + text("cut here"));
    // The album declares nine content bytes and five are left. It is dropped whole, not kept as
    // "cut ".
    huge.resize(huge.size() - 4);
    Tags tags;
    read_tags(huge, &tags);
    EXPECT_EQ(tags.result, 0);
    EXPECT_EQ(tags.title(), "Kept") << "a short read keeps the frames read before it";
    EXPECT_EQ(tags.v2.album, nullptr);
}

TEST(Id3Fallbacks, Version1WhenVersion2GivesNothing)
{
    Bytes v1 = v1_tag("V1 Title", "comment", 7, 17);
    // Each head fails to give a version 2 text for a different reason. In the unsynchronised row
    // the title "X" is there to be read, so ignoring flag 0x80 would show up as a version 2 text.
    struct Case {
        const char* what;
        Bytes head;
    } cases[] = {
        {"v2 header without frames", tag(3, {})},
        {"unsynchronised v2 tag", tag(3, frame(3, "TIT2", Bytes{0} + text("X")), 0x80)},
        {"v2.2 three-letter frames", tag(2, text("TT2") + Bytes{0, 0, 3, 0, 'X', 'Y'})},
        {"only unwanted frames", tag(3, frame(3, "APIC", Bytes(64, 1)))},
        {"no v2 tag at all", {}},
    };
    for (const Case& c : cases) {
        Tags tags;
        // The ID3v1 tag has to be the last 128 bytes of the file, so it is appended after the
        // audio.
        read_tags(c.head + audio_bytes(400) + v1, &tags);
        EXPECT_EQ(tags.result, 0) << c.what;
        EXPECT_EQ(tags.v1.found, 1) << c.what;
        EXPECT_STREQ(tags.v1.title, "V1 Title") << c.what;
        EXPECT_FALSE(Mp3ID3V2HasText(&tags.v2)) << c.what;
    }
    // 200 bytes are enough for an ID3v1 tag but hold no "TAG" mark. The 20 bytes below are fewer
    // than 128, so stepping back from the end would leave the buffer.
    Tags none;
    read_tags(audio_bytes(200), &none);
    EXPECT_EQ(none.result, -1);
    Tags tiny;
    read_tags(audio_bytes(20), &tiny);
    EXPECT_EQ(tiny.result, -1);
}

TEST(Id3Version1, FieldsTrackAndGenre)
{
    // In the v1.0 row the comment covers bytes 125 and 126 with 'c'. As byte 125 is not zero, the
    // 'c' at 126 must not be reported as track 99.
    struct Case {
        const char* what;
        Bytes tag;
        uint8_t track;
        const char* genre;
    } cases[] = {
        {"v1.1 track 7, Rock", v1_tag("T", "short", 7, 17), 7, "Rock"},
        {"v1.0 with a 30-character comment", v1_tag("T", std::string(30, 'c'), 0, 0), 0, "Blues"},
        {"genre 255 has no name", v1_tag("T", "", 12, 255), 12, ""},
        {"genre 147", v1_tag("T", "", 1, 147), 1, "SynthPop"},
        {"genre 148 is past the list", v1_tag("T", "", 1, 148), 1, ""},
        {"the common spellings", v1_tag("T", "", 1, 67), 1, "Psychadelic"},
    };
    for (const Case& c : cases) {
        Tags tags;
        read_tags(audio_bytes(300) + c.tag, &tags);
        ASSERT_EQ(tags.result, 0) << c.what;
        EXPECT_EQ(tags.v1.track, c.track) << c.what;
        EXPECT_STREQ(tags.v1.strGenre, c.genre) << c.what;
        EXPECT_STREQ(tags.v1.artist, "V1 Artist") << c.what;
        EXPECT_STREQ(tags.v1.year, "1999") << c.what;
    }
    // Names are compared letter by letter. 79 and 80 sit on either side of the point where the
    // original genre list ends and its extension begins.
    EXPECT_STREQ(id3v1_genre_name(118), "Rhytmic Soul");
    EXPECT_STREQ(id3v1_genre_name(79), "Hard Rock");
    EXPECT_STREQ(id3v1_genre_name(80), "Folk");
    EXPECT_STREQ(id3v1_genre_name(12), "Other");
}

TEST(Id3Files, OpenFailureAndFixtures)
{
    // Unlike in Tags, these start uninitialised, so the values checked below can come only from
    // the reader. After the failed open they are neither read nor freed.
    MP3ID3V1Info v1;
    MP3ID3V2Info v2;
    EXPECT_EQ(GetMp3TagInfo(nullptr, "/nonexistent/song.mp3", &v1, &v2), -1);
    for (const char* name : {"mp3_id3v23.mp3", "mp3_id3v24.mp3"}) {
        ASSERT_EQ(GetMp3TagInfo(nullptr, dmstest::fixture(name).c_str(), &v1, &v2), 0) << name;
        EXPECT_STREQ(v2.title, "Fixture_Title") << name;
        EXPECT_STREQ(v2.leadArtist, "Fixture_Artist") << name;
        EXPECT_STREQ(v2.album, "Fixture_Album") << name;
        EXPECT_STREQ(v2.contentType, "Rock") << name;
        EXPECT_STREQ(v2.trackNum, "7") << name;
        EXPECT_STREQ(v2.year, "2021") << name;
        // Both files share one struct, so the texts are released before the next call overwrites
        // the pointers.
        FreeMp3ID3V2Texts(&v2);
    }
}

TEST(Mp3TagStep, CopiesTagTextsIntoTheItem)
{
    dmstest::TempDir dir;
    cds_object* item = cds_object_create();
    ASSERT_NE(item, nullptr);
    get_mp3_tag_info(nullptr, item, dmstest::fixture("mp3_id3v23.mp3").c_str());
    EXPECT_STREQ(item->title, "Fixture_Title");
    EXPECT_STREQ(item->artist, "Fixture_Artist");
    EXPECT_STREQ(item->Album_Title, "Fixture_Album");
    EXPECT_STREQ(item->Genre, "Rock");
    EXPECT_STREQ(item->date, "2021");
    EXPECT_STREQ(item->TrackNum, "7");
    cds_object_destroy(item);

    // ID3v1 only: Latin-1 texts become UTF-8; track 12 stays two digits.
    Bytes v1 = v1_tag("Caf\xE9", "", 12, 255);
    std::string path = dir.file("v1.mp3");
    Bytes file = audio_bytes(500) + v1;
    ASSERT_TRUE(dmstest::write_file(path, std::string(file.begin(), file.end())));
    item = cds_object_create();
    // The title starts as the file name, to show that a tag replaces it. The last block sets one
    // the same way to show that it stays when there is no tag.
    cds_object_set_title(item, "v1.mp3");
    get_mp3_tag_info(nullptr, item, path.c_str());
    EXPECT_STREQ(item->title, "Caf\xC3\xA9");
    EXPECT_STREQ(item->TrackNum, "12");
    EXPECT_EQ(item->Genre, nullptr) << "genre 255 has no name";
    EXPECT_STREQ(item->artist, "V1 Artist");
    cds_object_destroy(item);

    // The track number of the item is the leading number of "TRCK".
    const struct {
        // A null want means that TrackNum stays unset. " 07" loses its space but keeps its zero,
        // so the number is copied as text; "/5" has no digits before the slash and gives nothing.
        const char* trck;
        const char* want;
    } tracks[] = {{"3/12", "3"}, {" 07", "07"}, {"/5", nullptr}, {"x", nullptr}};
    for (const auto& t : tracks) {
        SCOPED_TRACE(t.trck);
        Bytes v2 = tag(3, frame(3, "TIT2", Bytes{0} + text("T")) + frame(3, "TRCK", Bytes{0} + text(t.trck)));
        Bytes body = v2 + audio_bytes(500);
        ASSERT_TRUE(dmstest::write_file(path, std::string(body.begin(), body.end())));
        item = cds_object_create();
        get_mp3_tag_info(nullptr, item, path.c_str());
        if (t.want) EXPECT_STREQ(item->TrackNum, t.want);
        else EXPECT_EQ(item->TrackNum, nullptr);
        cds_object_destroy(item);
    }

    // No tag: the item keeps what it had.
    item = cds_object_create();
    cds_object_set_title(item, "plain.mp3");
    // A WAV file stands for a file without either tag.
    get_mp3_tag_info(nullptr, item, dmstest::fixture("wav_s16le.wav").c_str());
    EXPECT_STREQ(item->title, "plain.mp3");
    EXPECT_EQ(item->artist, nullptr);
    cds_object_destroy(item);
}

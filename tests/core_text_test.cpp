// The text buffer (growth, formatted appends, address replacement), XML
// escaping of special and invalid bytes, and the string/URL helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "buffer.h"
#include "dms_utils.h"

namespace {

// Checks the text buffer, the two XML escapers and the string, URL and download helpers by
// comparing their output with exact expected bytes. Buffer tests hold their buffer in a BufferPtr,
// which frees it on scope exit, and read it back through text(), which copies by length and gives
// an empty string while no block exists. Helpers that hand back heap strings go through take(),
// while in-place helpers get a writable copy. The table-driven tests print the input on failure,
// so a broken row can be found without a debugger.
struct BufferPtr {
    buffer* b = buffer_new();
    ~BufferPtr() { buffer_free(b); }
    std::string text() const { return b->data ? std::string(b->data, b->len) : std::string(); }
};

// Takes ownership of a heap string and frees it after copying. A null result turns into "<null>",
// so a failed helper shows up as a mismatch instead of a crash.
std::string take(char* p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

TEST(Buffer, GrowsFromFirstBlockAndDoubles) {
    BufferPtr buf;
    EXPECT_EQ(buf.b->data, nullptr);
    buffer_append(buf.b, "abc");
    EXPECT_EQ(buf.b->capacity, 32768u);
    EXPECT_EQ(buf.b->len, 3u);

    BufferPtr big;
    buffer_append(big.b, std::string(30000, 'a').c_str());
    buffer_append(big.b, std::string(40000, 'b').c_str());
    // Doubling 32768 gives 65536, which is still short of the 70000 characters plus terminator, so
    // the capacity must jump to the exact need of 70001.
    EXPECT_EQ(big.b->capacity, 70001u);
    EXPECT_EQ(big.b->len, 70000u);
    EXPECT_EQ(big.b->data[70000], '\0');
    // Bytes 29999 and 30000 sit on either side of the join, which shows that the old text survived
    // the move to a larger block.
    EXPECT_EQ(big.b->data[29999], 'a');
    EXPECT_EQ(big.b->data[30000], 'b');
    EXPECT_EQ(big.b->error, 0);

    // A null buffer or null text is accepted and changes nothing.
    buffer_append(nullptr, "x");
    buffer_append(buf.b, nullptr);
    EXPECT_EQ(buf.text(), "abc");
}

TEST(Buffer, FormattedAppendIsWholeAtAnyLength) {
    BufferPtr buf;
    buffer_appendf_new(buf.b, "%s-%d", "id", 42);
    EXPECT_EQ(buf.text(), "id-42");
    std::string long_text(40000, 'x');
    buffer_appendf_new(buf.b, "[%s]", long_text.c_str());
    // The first append left 5 characters; the second adds 40000 plus two brackets.
    EXPECT_EQ(buf.b->len, 5u + 40002u);
    EXPECT_EQ(buf.text(), "id-42[" + long_text + "]");
    // exactly filling the remaining room must grow, not cut
    BufferPtr edge;
    // One character leaves 32767 bytes of the 32768 block. The next 32767 characters would fit
    // without their terminator, but with it they need one byte more.
    buffer_append(edge.b, "a");
    buffer_appendf_new(edge.b, "%s", std::string(32767, 'y').c_str());
    EXPECT_EQ(edge.b->len, 32768u);
    EXPECT_EQ(edge.text().back(), 'y');
    EXPECT_EQ(edge.b->error, 0);
}

TEST(Buffer, FailedGrowthSetsErrorFlag) {
    BufferPtr buf;
    buffer_append(buf.b, "abc");
    // Adding 5 characters and a terminator to 4294967293 passes the 32-bit range; a wrapped sum
    // would be 3 and look as if it fitted.
    buf.b->len = UINT32_MAX - 2;  // pretend a huge text: the next growth cannot be made
    buffer_append(buf.b, "defgh");
    EXPECT_EQ(buf.b->error, 1);
    // The true length is put back so that text() stays inside the block, and so that the error
    // flag, not a lack of room, is what stops the "z".
    buf.b->len = 3;
    buffer_append(buf.b, "z");  // after an error nothing more is appended
    EXPECT_EQ(buf.text(), "abc");
}

TEST(Buffer, ReplaceMasterIpOnlyWholeAddresses) {
    struct Case {
        const char* text;
        const char* old_ip;
        const char* new_ip;
        const char* want;
    } cases[] = {
        {"http://255.255.255.255:4321/a http://255.255.255.255:4321/b x255.255.255.255", "255.255.255.255",
         "10.0.0.1", "http://10.0.0.1:4321/a http://10.0.0.1:4321/b x10.0.0.1"},
        {"http://10.0.0.1:80/ 10.0.0.1", "10.0.0.1", "192.168.100.200",
         "http://192.168.100.200:80/ 192.168.100.200"},
        {"10.0.0.15 and 110.0.0.1 and 10.0.0.1.5", "10.0.0.1", "1.2.3.4",
         "10.0.0.15 and 110.0.0.1 and 10.0.0.1.5"},
        {"DTCP1HOST=10.0.0.1;DTCP1PORT=8000", "10.0.0.1", "10.0.0.2", "DTCP1HOST=10.0.0.2;DTCP1PORT=8000"},
        {"10.0.0.15 10.0.0.1", "10.0.0.1", "X", "10.0.0.15 X"},
        {"no address here", "10.0.0.1", "1.1.1.1", "no address here"},
    };
    for (const auto& c : cases) {
        BufferPtr buf;
        buffer_append(buf.b, c.text);
        buffer_replaceMasterIP(buf.b, c.old_ip, c.new_ip);
        EXPECT_EQ(buf.text(), c.want) << c.text;
        // The stored length and the terminator must move together when the replacement is shorter
        // or longer than the old address.
        EXPECT_EQ(strlen(buf.b->data), buf.b->len);
    }
    BufferPtr three;
    buffer_append(three.b, "255.255.255.255/255.255.255.255/255.255.255.255");
    uint32_t before = three.b->len;
    buffer_replaceMasterIP(three.b, "255.255.255.255", "10.0.0.1");
    // Each address shrinks from 15 to 8 characters, so three of them save 21.
    EXPECT_EQ(three.b->len, before - 21);

    BufferPtr empty;  // never appended to: nothing happens
    buffer_replaceMasterIP(empty.b, "1.2.3.4", "5.6.7.8");
    EXPECT_EQ(empty.b->data, nullptr);
}

TEST(Buffer, ReplaceGrowsFullBuffer) {
    BufferPtr buf;
    // The text is 32760 + 8 = 32768 characters. Swapping a 7-character address for one of 15 makes
    // 32776, and the capacity must still leave a byte for the terminator.
    std::string text = std::string(32760, '-') + " 1.2.3.4";
    buffer_append(buf.b, text.c_str());
    buffer_replaceMasterIP(buf.b, "1.2.3.4", "111.222.133.144");
    EXPECT_EQ(buf.text(), std::string(32760, '-') + " 111.222.133.144");
    EXPECT_GT(buf.b->capacity, buf.b->len);
}

// xml_encode escapes '&', '<', '>' and carriage return twice, for text that is itself carried
// inside escaped XML; xml_escape does it once. Quotes get a single level from both, and tab, line
// feed and valid UTF-8 pass unchanged.
TEST(XmlEscape, SpecialCharactersTwoLevelsAndOne) {
    struct Case {
        const char* in;
        const char* two;
        const char* one;
    } cases[] = {
        {"Tom & Jerry", "Tom &amp;amp; Jerry", "Tom &amp; Jerry"},
        {"a<b>c", "a&amp;lt;b&amp;gt;c", "a&lt;b&gt;c"},
        {"x]]>y", "x]]&amp;gt;y", "x]]&gt;y"},
        {"say \"hi\" 'x'", "say &quot;hi&quot; &apos;x&apos;", "say &quot;hi&quot; &apos;x&apos;"},
        {"plain text", "plain text", "plain text"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr&amp;#13;", "tab\tlf\ncr&#13;"},
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xB5",
         "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xB5"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take(xml_encode(c.in)), c.two) << c.in;
        EXPECT_EQ(take(xml_escape(c.in)), c.one) << c.in;
    }
    EXPECT_EQ(xml_encode(nullptr), nullptr);
}

// Malformed input costs one replacement per bad byte, so the three bytes of a surrogate half give
// three. A well-formed sequence for a forbidden character gives one for the whole sequence, as C2
// 85 does. Both escapers must agree.
TEST(XmlEscape, ControlAndInvalidBytesBecomeReplacement) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"a\x01z", "a" + R + "z"},
        {"\x1F\x7F", R + R},
        {"bad\xFFname", "bad" + R + "name"},
        {"\xC3(", R + "("},                   // truncated two-byte sequence
        {"\xC0\xAF", R + R},                  // overlong "/"
        {"\xED\xA0\x80", R + R + R},          // surrogate half
        {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
        {"end\xE6\x97", "end" + R + R},       // cut at the terminator
        {"\xC2\x85", R},                      // C1 control
        {"\xEF\xBF\xBE", R},                  // U+FFFE is no XML character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take(xml_encode(c.in.c_str())), c.want) << c.in;
        EXPECT_EQ(take(xml_escape(c.in.c_str())), c.want) << c.in;
    }
}

// A '%' without two hex digits after it stays as it is, and decoding resumes at the very next
// character: in "%%41" the first '%' is kept and "%41" becomes 'A'.
TEST(Utils, UrlDecode) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"%41%62+c", "Ab c"}, {"a%2fb", "a/b"},  {"a%2Fb", "a/b"}, {"100%", "100%"},
        {"%4", "%4"},         {"%zz1", "%zz1"},  {"%4g", "%4g"},   {"%%41", "%A"},
        {"", ""},             {"%C3%A9", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        urldecode(s.data());
        // Decoding works in place and can shorten the text without changing s.size(), so the
        // comparison runs up to the terminator.
        EXPECT_STREQ(s.c_str(), c.want) << c.in;
    }
    urldecode(nullptr);
}

TEST(Utils, QuoteDoublingAndNames) {
    EXPECT_EQ(take(re_sq_str("it's")), "it''s");
    // Twelve quotes are the worst case for the output size, since each input byte becomes two.
    EXPECT_EQ(take(re_sq_str(std::string(12, '\'').c_str())), std::string(24, '\''));
    // These results are not passed to take(), because they must not be freed. A path ending in '/'
    // gives an empty name, whereas a name without a dot gives a null extension.
    EXPECT_STREQ(extract_uri_filename("/a/b/c.mp4"), "c.mp4");
    EXPECT_STREQ(extract_uri_filename("/a/b/"), "");
    EXPECT_STREQ(extract_uri_filename("name"), "name");
    EXPECT_STREQ(get_fileExt("x.tar.gz"), ".gz");
    EXPECT_EQ(get_fileExt("noext"), nullptr);
}

// The dot is looked for after the last '/', so "/dir.d/file" keeps its name although its folder
// has a dot.
TEST(Utils, ThumbnailNameReplacesLastComponentExtension) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"movie.mpeg", "movie.jpg"}, {"a.b.ts", "a.b.jpg"},   {"noext", "noext"},
        {"/dir.d/file", "/dir.d/file"}, {"/m/dir.d/clip.ts", "/m/dir.d/clip.jpg"}, {"x.", "x.jpg"},
    };
    for (const auto& c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        re_filename_ext(buf);
        EXPECT_STREQ(buf, c.want) << c.in;
        // The first call has already rewritten buf, so the input is loaded again before the
        // bounded variant runs.
        snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(re_filename_ext_n(buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.want) << c.in;
    }
    char small[6] = "a.ts";  // "a.jpg" needs 6 bytes: fits
    EXPECT_EQ(re_filename_ext_n(small, sizeof small), 0);
    EXPECT_STREQ(small, "a.jpg");
    char tight[5] = "a.ts";  // does not fit: unchanged
    EXPECT_EQ(re_filename_ext_n(tight, sizeof tight), -1);
    EXPECT_STREQ(tight, "a.ts");
}

TEST(Utils, DownloadRecord) {
    // Zeroed memory gives the record an empty start: no data and a size of 0.
    auto* rec = static_cast<dms_download*>(calloc(1, sizeof(dms_download)));
    EXPECT_EQ(url_write_data("abc", 1, 3, rec), 3u);
    // The amount is size times count, here 2 * 2 = 4, and it is appended to the 3 bytes already
    // held.
    EXPECT_EQ(url_write_data("defg", 2, 2, rec), 4u);
    EXPECT_EQ(rec->size, 7u);
    EXPECT_STREQ(rec->data, "abcdefg");
    EXPECT_EQ(url_write_data("x", SIZE_MAX / 2, 3, rec), 0u);  // size*count overflows
    EXPECT_EQ(url_write_data("x", 1, 1, nullptr), 0u);
    EXPECT_EQ(rec->size, 7u);
    // Releases the record along with its data, so the test does not free rec itself.
    metadb_free_data(rec);
    metadb_free_data(nullptr);
}

}  // namespace

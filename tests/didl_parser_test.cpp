// The platform's DIDL-Lite parser: it removes the SOAP level first, reads
// containers and items with their first res, stops at the array's capacity,
// and refuses malformed text, other documents and document type declarations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vdlna_didl.h"

namespace {

// Feeds the DIDL-Lite parser text that is escaped once more, as it travels inside a SOAP result,
// and checks the entries it writes into a caller-supplied array. Documents are put together from
// kOpen, item() and kClose; leaving out kClose gives an unfinished one. List owns the array for a
// test and has the parser's own clean-up release the entries, also after a parse that failed
// halfway.
const std::string kOpen =
    "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
    "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
    "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;";
const std::string kClose = "&lt;/DIDL-Lite&gt;";

// The title is inserted as given, so callers must escape it for both levels. The URL's "&amp;amp;"
// becomes "&amp;" when the SOAP level is removed and '&' when the XML is read. The second res is
// there to show that it does not overwrite the first.
std::string item(int id, const std::string& title) {
    return "&lt;item id=&quot;" + std::to_string(id) +
           "&quot; parentID=&quot;2&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;" + title +
           "&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;"
           "&lt;res protocolInfo=&quot;http-get:*:video/mpeg:*&quot; size=&quot;42&quot; "
           "resolution=&quot;10240x4320&quot;&gt;http://h/a?x=1&amp;amp;y=2&lt;/res&gt;"
           "&lt;res protocolInfo=&quot;second&quot;&gt;u2&lt;/res&gt;&lt;/item&gt;";
}

struct List {
    DidlItemList l = {};
    explicit List(uint32_t cap) {
        // Zeroed entries let a test recognise an untouched slot by its null id, and let clean-up
        // run over a partly filled array.
        l.items = static_cast<DidlItem*>(calloc(cap, sizeof(DidlItem)));
        l.capacity = cap;
    }
    ~List() { VDlna_Didl_ClearItems(&l); }
};

TEST(DidlParser, ReadsItemsAndContainers) {
    std::string text = kOpen +
                       "&lt;container id=&quot;7&quot; parentID=&quot;0&quot; childCount=&quot;3&quot; "
                       "restricted=&quot;1&quot;&gt;&lt;dc:title&gt;A&amp;amp;B&lt;/dc:title&gt;"
                       "&lt;upnp:class&gt;object.container&lt;/upnp:class&gt;&lt;/container&gt;" +
                       item(10001, "x &amp;lt;y&gt; \xF0\x9F\x8E\xB5") + kClose;
    List list(4);
    // Writing starts at index 1 of 4, so the container lands in 1, the item in 2, and slots 0 and
    // 3 must stay empty.
    ASSERT_EQ(VDlna_Didl_ParseResult(text.c_str(), &list.l, 1), VDLNA_DIDL_OK);
    EXPECT_EQ(list.l.items[0].id, nullptr);  // before start: untouched
    const DidlItem& c = list.l.items[1];
    EXPECT_TRUE(c.isContainer);
    EXPECT_STREQ(c.id, "7");
    EXPECT_STREQ(c.title, "A&B");
    EXPECT_EQ(c.childCount, 3u);
    EXPECT_TRUE(c.restricted);
    const DidlItem& i = list.l.items[2];
    EXPECT_FALSE(i.isContainer);
    // "&amp;lt;" unwraps to "&lt;" and then '<', while "&gt;" is already a bare '>' after the
    // first level, which XML allows in text.
    EXPECT_STREQ(i.title, "x <y> \xF0\x9F\x8E\xB5");
    EXPECT_STREQ(i.parentId, "2");
    EXPECT_STREQ(i.resUrl, "http://h/a?x=1&y=2");
    EXPECT_STREQ(i.protocolInfo, "http-get:*:video/mpeg:*");
    EXPECT_STREQ(i.resolution, "10240x4320");
    EXPECT_EQ(i.size, 42u);
    EXPECT_EQ(list.l.items[3].id, nullptr);
}

TEST(DidlParser, CapacityBound) {
    std::string text = kOpen;
    // The closing tag is left out as well, yet the fourth item overruns the array first, so the
    // answer is TOO_MANY and not a syntax error.
    for (int k = 0; k < 5; k++) text += item(k, "t");
    List list(3);
    EXPECT_EQ(VDlna_Didl_ParseResult(text.c_str(), &list.l, 0), VDLNA_DIDL_TOO_MANY);
    EXPECT_STREQ(list.l.items[2].id, "2");  // filled so far, released by ClearItems
    List full(3);
    // A start equal to the capacity is a valid position with no room left. A start beyond it is a
    // bad argument, reported even though "x" is not a valid document either.
    EXPECT_EQ(VDlna_Didl_ParseResult((kOpen + item(1, "t") + kClose).c_str(), &full.l, 3),
              VDLNA_DIDL_TOO_MANY);
    EXPECT_EQ(VDlna_Didl_ParseResult("x", &full.l, 4), VDLNA_DIDL_BAD_ARGUMENT);
}

TEST(DidlParser, RefusesWhatIsNotDidlLite) {
    const std::string cases[] = {
        kOpen + item(1, "t"),                            // no end
        kOpen + item(1, "a &amp;bogus; b") + kClose,     // unknown entity inside
        "<DIDL-Lite/>",                                   // markup at the SOAP level
        "&lt;other/&gt;",                                 // another document
        "&lt;!DOCTYPE d [&lt;!ENTITY e &quot;x&quot;&gt;]&gt;" + kOpen + kClose,
        kOpen + item(1, "bad \xC3") + kClose,             // invalid UTF-8
        "",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        List list(2);
        // Any error code will do, since the cases fail at different stages.
        EXPECT_NE(VDlna_Didl_ParseResult(text.c_str(), &list.l, 0), VDLNA_DIDL_OK);
    }
    EXPECT_EQ(VDlna_Didl_ParseResult(nullptr, nullptr, 0), VDLNA_DIDL_BAD_ARGUMENT);
    // Clearing must accept a list that has no array, and a null list.
    DidlItemList empty = {};
    VDlna_Didl_ClearItems(&empty);
    VDlna_Didl_ClearItems(nullptr);
}

}  // namespace

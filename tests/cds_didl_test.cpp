// The DIDL-Lite writer's exact escaped forms for a container and a file item,
// the Filter rule, and texts that must survive both levels of escaping.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CDS.h"
#include "cds_didl_check.h"
#include "dirdbase.h"

namespace {

// Calls the DIDL writer and the filter rule directly, with no server or database behind them. The
// writer appends to a buffer that the test creates and frees, and this helper copies its text into
// a std::string, giving an empty one for a null data pointer. Small fragments are compared
// literally; a whole document closed by didl_begin and didl_end is parsed back, so the escaping is
// checked in both directions.
std::string text(buffer* b) { return b->data ? b->data : ""; }

TEST(CdsDidl, ContainerExactForm) {
    buffer* b = buffer_new();
    didl_add_container(b, 1, 0, 3, "1", "1", "Music", "object.container", "*");
    EXPECT_EQ(text(b),
              "&lt;container id=&quot;1&quot; parentID=&quot;0&quot; childCount=&quot;3&quot; "
              "restricted=&quot;1&quot; searchable=&quot;1&quot;&gt;&lt;dc:title&gt;Music&lt;/"
              "dc:title&gt;&lt;upnp:class&gt;object.container&lt;/upnp:class&gt;&lt;/container&gt;");
    buffer_free(b);

    b = buffer_new();
    // Id 0 is written with parentID -1 even though 5 is passed as the parent. The empty filter
    // drops childCount, yet storageUsed still appears for the storageFolder class.
    didl_add_container(b, 0, 5, 2, "1", nullptr, "Root", "object.container.storageFolder", "");
    EXPECT_NE(text(b).find("parentID=&quot;-1&quot;"), std::string::npos);
    EXPECT_EQ(text(b).find("childCount"), std::string::npos);
    EXPECT_NE(text(b).find("&lt;upnp:storageUsed&gt;-1&lt;/upnp:storageUsed&gt;"), std::string::npos);
    buffer_free(b);
}

TEST(CdsDidl, FileItemExactFormUnderFilterRes) {
    auto parent = std::make_unique<cds_object>();
    parent->id = 2;
    parent->flags = CDS_OBJECT_CONTAINER;
    auto item = std::make_unique<cds_object>();
    item->id = 10005;
    item->parent = parent.get();
    snprintf(item->restricted, sizeof item->restricted, "1");
    snprintf(item->title, sizeof item->title, "Clip");
    snprintf(item->mime_class, sizeof item->mime_class, "object.item.videoItem");
    snprintf(item->file_info.protocol, sizeof item->file_info.protocol, "http-get:*:video/mpeg:*");
    snprintf(item->file_info.url, sizeof item->file_info.url, "http://h:1/cds/ContentDir/10005_Clip?a=1&b=2");
    // Five digits on each side give an 11-character resolution text, which the second half of the
    // test expects without truncation.
    item->file_info.videoWidth = 65535;
    item->file_info.videoHeight = 65535;
    buffer* b = buffer_new();
    // The filter "res" lets the element through but not its optional attributes, so the expected
    // text has protocolInfo and no resolution, although width and height are set.
    didl_add_item(b, item.get(), item->restricted, "res");
    // The ampersand in the URL is escaped once for the DIDL document and once for the text around
    // it: & becomes &amp;amp; and then &amp;amp;amp; in the buffer's form, while the tags
    // themselves are escaped only once.
    EXPECT_EQ(text(b),
              "&lt;item id=&quot;10005&quot; parentID=&quot;2&quot; restricted=&quot;1&quot;&gt;"
              "&lt;dc:title&gt;Clip&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.videoItem&lt;/"
              "upnp:class&gt;&lt;res protocolInfo=&quot;http-get:*:video/mpeg:*&quot;&gt;"
              "http://h:1/cds/ContentDir/10005_Clip?a=1&amp;amp;b=2&lt;/res&gt;&lt;/item&gt;");
    buffer_free(b);

    b = buffer_new();
    // A parser needs one root element, so the item is wrapped here, unlike the bare fragment
    // above.
    didl_begin(b);
    snprintf(item->title, sizeof item->title, "A&B <\"x\"> 'y'");
    didl_add_item(b, item.get(), item->restricted, "*");
    didl_end(b);
    auto didl = cdscheck::parse_result(text(b));
    ASSERT_TRUE(didl.ok) << didl.error;
    ASSERT_EQ(didl.objects.size(), 1u);
    EXPECT_EQ(didl.objects[0].elements["dc:title"], "A&B <\"x\"> 'y'");
    EXPECT_EQ(didl.objects[0].res.at(0).url, "http://h:1/cds/ContentDir/10005_Clip?a=1&b=2");
    EXPECT_EQ(didl.objects[0].res.at(0).attrs["resolution"], "65535x65535");  // written whole
    // The parse shows that the title comes back; this shows that it was escaped twice on the way.
    EXPECT_NE(text(b).find("A&amp;amp;B"), std::string::npos);
    buffer_free(b);
}

TEST(CdsDidl, FilterRule) {
    // Names match as whole comma-separated entries, with case and spaces significant: "
    // upnp:album" after a comma and a space does not match. An attribute matches by its @ part, so
    // "res@size" and "@size" both admit "@size" but "size" does not. An empty entry is skipped,
    // and a null filter admits nothing.
    struct { const char* filter; const char* property; int match; } cases[] = {
        {"*", "@size", 1},          {"*", "dc:title", 1},        {"", "dc:title", 0},
        {nullptr, "dc:title", 0},   {"dc:title", "dc:title", 1}, {"dc:title,upnp:album", "upnp:album", 1},
        {"dc:title, upnp:album", "upnp:album", 0},                {"res@size", "@size", 1},
        {"@size", "@size", 1},      {"size", "@size", 0},        {"res@size,@duration", "@duration", 1},
        {"DC:TITLE", "dc:title", 0}, {"dc:titles", "dc:title", 0}, {"x,,dc:title", "dc:title", 1},
    };
    for (auto& c : cases) {
        // A std::string must not be built from a null pointer, so the null case is given a
        // printable name.
        SCOPED_TRACE(std::string(c.filter ? c.filter : "(null)") + " / " + c.property);
        EXPECT_EQ(filter_match(c.filter, c.property), c.match);
    }
}

}  // namespace

// The one-level unescape the UPnP layer applies to out-values handed over
// escaped for the SOAP body: entities are decoded once, anything that is not
// a well-formed entity is kept as it stands.
#include <gtest/gtest.h>

#include "../platform/src/upnp_internal.h"

TEST(UpnpText, UnescapesOneLevelAndKeepsWhatIsNoEntity) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"&lt;DIDL-Lite xmlns=&quot;u&quot;&gt;", "<DIDL-Lite xmlns=\"u\">"},
        {"Tom &amp;amp; Jerry &amp;lt;x&amp;gt;", "Tom &amp; Jerry &lt;x&gt;"},
        {"&apos;q&apos;&amp;", "'q'&"},
        {"&#38;&#x3C;&#X3e;&#233;", "&<>\xC3\xA9"},
        {"a & b &am &ampx end&", "a & b &am &ampx end&"},
        {"&bogus; &#; &#0; &#xD800; &#x110000; &#12 &#x;", "&bogus; &#; &#0; &#xD800; &#x110000; &#12 &#x;"},
        {"&&lt;&", "&<&"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, vupnp::xml_unescape(c.in)) << c.in;
}

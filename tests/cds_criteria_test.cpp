// SearchCriteria parsing and evaluation: the grouping rules ("and" before
// "or", parentheses), quoting (also "&quot;" and escaped quotes), malformed
// and oversized criteria refused with 708, and the leaf semantics.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "CDS.h"
#include "CDS_criteria.h"
#include "dirdbase.h"

namespace {

// Builds a bare object without any database. Fields not set here keep what value-initialisation
// gives them, and the tests treat those as absent tags. Over-long class or title text is cut to
// the array size by snprintf.
std::unique_ptr<cds_object> make(const char* cls, int32_t parent_id, bool container = false,
                                 const char* title = "") {
    auto o = std::make_unique<cds_object>();
    snprintf(o->mime_class, sizeof o->mime_class, "%s", cls);
    snprintf(o->title, sizeof o->title, "%s", title);
    o->parent_id = parent_id;
    if (container) o->flags = CDS_OBJECT_CONTAINER;
    return o;
}

// Parses in the constructor and owns both resulting lists. The nodes refer to the comparisons in
// rels, so they are released first. The leaves keep start_p and end_p pointing into the parsed
// text, so a test that reads these must keep its string alive itself.
struct Parsed {
    int rc = -1;
    relExp* rels = nullptr;
    searchExp* nodes = nullptr;
    explicit Parsed(const std::string& text) { rc = cds_parse_criteria(text.c_str(), &rels, &nodes); }
    ~Parsed() {
        free_searchExp_list(nodes);
        free_relExp_list(rels);
    }
    // Counts comparisons only; "and" and "or" exist as nodes and not in this list.
    int leaves() const {
        int n = 0;
        for (relExp* r = rels; r; r = r->next) n++;
        return n;
    }
};

struct Case {
    const char* criteria;
    int rc;
    // expected match of track, video, album (ignored when rc != 0)
    bool track, video, album;
};

// In the row for A or B and C, the video matches through A alone. Grouped the other way, (A or B)
// and C, it would fail because no object has a refID. The rows with "x" work by letter order: each
// class starts with "o", so <= holds for all three and >= for none. "exists maybe" still parses
// with 0 but matches nothing, which separates syntax errors from values without meaning.
const Case kCases[] = {
    {R"(upnp:class derivedfrom "object.item.audioItem")", 0, true, false, false},
    {R"(upnp:class derivedfrom "object.item.audioItem" and @refID exists false)", 0, true, false,
     false},
    {R"(dc:title contains "rock and roll")", 0, true, false, false},
    {R"((upnp:class = "object.item.videoItem") and (upnp:class derivedfrom "object.item"))", 0,
     false, true, false},
    // A or B and C: "and" binds tighter, so A alone decides here.
    {R"(upnp:class = "object.item.videoItem" or upnp:class = "object.container.album.musicAlbum" and @refID exists true)",
     0, false, true, false},
    {R"((upnp:class = "object.item.videoItem" and @refID exists false) or upnp:class derivedfrom "object.container")",
     0, false, true, true},
    {R"(upnp:class derivedfrom &quot;object.item.audioItem&quot;)", 0, true, false, false},
    {R"(upnp:class contains "audioItem")", 0, true, false, false},
    {R"(upnp:class != "object.item.videoItem")", 0, true, false, true},
    {R"(upnp:class exists true)", 0, true, true, true},
    {R"(upnp:class exists maybe)", 0, false, false, false},
    {R"(@parentID = "4")", 0, true, false, false},
    {R"(@refID exists true)", 0, false, false, false},
    {R"(upnp:class <= "x")", 0, true, true, true},
    {R"(upnp:class >= "x")", 0, false, false, false},
    {R"(upnp:class="object.item.videoItem")", 0, false, true, false},
    {R"(  ( ( upnp:class = "object.item.videoItem" ) )  )", 0, false, true, false},
    // malformed
    {R"(upnp:class = object.item)", 708},
    {R"(upnp:class = "object.item)", 708},
    {R"(upnp:class = ")", 708},
    {R"((upnp:class = "x")", 708},
    {R"(upnp:class = "x"))", 708},
    {R"(( )", 708},
    {R"(upnp:class = "x" and)", 708},
    {R"(and upnp:class = "x")", 708},
    {R"(upnp:class = "x" upnp:class = "y")", 708},
    {R"(upnp:class ! "x")", 708},
    {"foo", 708},
    {"", 708},
    {"()", 708},
};

TEST(CdsCriteria, CaseTable) {
    // The track title contains "And", so the quoted "rock and roll" must be found as text,
    // ignoring case, and not split at the operator word. The parent ids 4, 2 and 7 differ so that
    // a @parentID test picks a single object.
    auto track = make("object.item.audioItem.musicTrack", 4, false, "Rock And Roll Ride");
    auto video = make("object.item.videoItem", 2, false, "Sunset");
    auto album = make("object.container.album.musicAlbum", 7, true, "Rock &amp; Roll");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.criteria);
        Parsed p(c.criteria);
        // Must be fatal: going on after an unexpected refusal would evaluate a null list.
        ASSERT_EQ(p.rc, c.rc);
        if (c.rc != 0) {
            // A refused criterion leaves both lists null, so a caller has nothing to release.
            EXPECT_EQ(p.rels, nullptr);
            EXPECT_EQ(p.nodes, nullptr);
            continue;
        }
        EXPECT_EQ(evaluate_searchExp_list(track.get(), p.nodes), c.track);
        EXPECT_EQ(evaluate_searchExp_list(video.get(), p.nodes), c.video);
        EXPECT_EQ(evaluate_searchExp_list(album.get(), p.nodes), c.album);
    }
}

// Every searchable property with its operators, on a music track with tags,
// a video file without them and a container whose title is kept escaped.
TEST(CdsCriteria, PropertyEvaluationTable) {
    auto track = make("object.item.audioItem.musicTrack", 4, false, "Cedar Lane");
    // The ids have different digit counts on purpose. Compared as text, "10042" < "9999" would
    // hold because "1" sorts before "9", and the track would wrongly match; as numbers only the
    // folder's 80 does.
    track->id = 10042;
    track->dlna_info.itemType = DMS_ITEM_FILE;
    track->creator = strdup("Ann Other");
    track->artist = strdup("The Birches");
    track->Album_Title = strdup("Rock'n'Roll 100%_Hits");
    track->Genre = strdup("Folk");
    // A bare year compares as its first day: "2021" equals "2021-01-01" and lies between
    // "2020-06-01" and "2022".
    track->date = strdup("2021");
    // Only the number before the slash counts. "3/12" equals 3 and is not above 10, whereas a text
    // comparison would put it after "10".
    track->TrackNum = strdup("3/12");
    track->file_info.itemSize = 5000000;
    // 185.5 seconds is 3 * 60 + 5.5, the same time as the string below, and lies just above the
    // 0:03:00 used as the limit in the table.
    track->file_info.itemDuration = 185.5;
    snprintf(track->file_info.itemDurationString, sizeof track->file_info.itemDurationString,
             "0:03:05.500");
    // This object gets no tags and no duration. The duration rows expect both "exists true" and
    // "<" to fail for it, so an unset duration is absent and not a very short one.
    auto video = make("object.item.videoItem", 2, false, "Mountain Drive");
    video->id = 10043;
    video->dlna_info.itemType = DMS_ITEM_FILE;
    video->file_info.itemSize = 150000000;
    // The title is stored with "&amp;", yet the table finds it with a plain "&", so the comparison
    // has to work on the unescaped text.
    auto folder = make("object.container.storageFolder", 0, true, "Cedar &amp; Pine");
    folder->id = 80;

    // The derivedfrom rows show that class names match by whole components: "object.it" does not
    // reach "object.item", while a trailing dot after "object.container" is tolerated. Letter case
    // is ignored for classes as it is for titles.
    struct { const char* criteria; bool track, video, folder; } cases[] = {
        {R"(dc:title contains "cedar")", true, false, true},
        {R"(dc:title = "CEDAR LANE")", true, false, false},
        {R"(dc:title = "Cedar & Pine")", false, false, true},
        {R"(dc:title doesNotContain "cedar")", false, true, false},
        {R"(dc:title < "d")", true, false, true},
        {R"(dc:creator = "ann other")", true, false, false},
        {R"(dc:creator != "nobody")", true, false, false},  // absent: no comparison holds
        {R"(upnp:artist contains "birch")", true, false, false},
        {R"(upnp:album = "Rock'n'Roll 100%_Hits")", true, false, false},
        {R"(upnp:album contains "%_")", true, false, false},
        {R"(upnp:genre = "folk" and upnp:artist exists true)", true, false, false},
        {R"(upnp:genre exists false)", false, true, true},
        {R"(dc:date = "2021-01-01")", true, false, false},
        {R"(dc:date >= "2020-06-01" and dc:date < "2022")", true, false, false},
        {R"(upnp:originalTrackNumber = "3")", true, false, false},
        {R"(upnp:originalTrackNumber > "10")", false, false, false},
        {R"(@id = "10043")", false, true, false},
        {R"(@id >= "10042")", true, true, false},
        {R"(@id < "9999")", false, false, true},  // numbers, not text: "80" < "9999"
        {R"(@parentID = "0")", false, false, true},
        {R"(@refID exists false)", true, true, true},
        {R"(res@size > "100000000")", false, true, false},
        {R"(res@size <= "5000000")", true, false, false},
        {R"(res@duration > "0:03:00")", true, false, false},
        {R"(res@duration < "0:03:00")", false, false, false},
        {R"(res@duration exists true)", true, false, false},
        {R"(upnp:class derivedfrom "object.item")", true, true, false},
        {R"(upnp:class derivedfrom "OBJECT.ITEM.videoitem")", false, true, false},
        {R"(upnp:class derivedfrom "object.it")", false, false, false},
        {R"(upnp:class derivedfrom "object.container.")", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.criteria);
        Parsed p(c.criteria);
        ASSERT_EQ(p.rc, 0);
        // Evaluation alone would not reveal a property that is wrongly reported as unsupported, so
        // each leaf is also put to the check that decides on refusal.
        for (relExp* r = p.rels; r; r = r->next) EXPECT_TRUE(cds_search_rel_supported(r));
        EXPECT_EQ(evaluate_searchExp_list(track.get(), p.nodes), c.track);
        EXPECT_EQ(evaluate_searchExp_list(video.get(), p.nodes), c.video);
        EXPECT_EQ(evaluate_searchExp_list(folder.get(), p.nodes), c.folder);
    }
    // Releases the strdup copies held by the track; the unique_ptr frees only the structure
    // itself. The other two objects own no such strings.
    cds_object_free_contents(track.get());
}

// SearchCapabilities names exactly what is evaluated; anything else is refused.
TEST(CdsCriteria, CapabilitiesListWhatIsEvaluated) {
    char caps[512];
    ASSERT_EQ(cds_get_search_caps(caps, sizeof caps), 0);
    std::string list = caps;
    size_t start = 0;
    // Cuts the list at its commas. For the last name find returns npos, which substr takes as "up
    // to the end", and the loop leaves by the break.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
        // "exists true" serves as the probe because it fits any property, whether its values are
        // text, numbers or dates.
        Parsed p(name + " exists true");
        ASSERT_EQ(p.rc, 0) << name;
        EXPECT_TRUE(cds_search_rel_supported(p.rels)) << name;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // These are correct in grammar, so parsing returns 0. The refusal comes from the separate
    // support check, for an unknown property or for an operand that is neither true nor false.
    for (const char* refused : {R"(upnp:rating = "x")", R"(dc:description contains "a")",
                                R"(upnp:class exists maybe)", R"(res@bitrate > "1")"}) {
        Parsed p(refused);
        ASSERT_EQ(p.rc, 0) << refused;
        EXPECT_FALSE(cds_search_rel_supported(p.rels)) << refused;
    }
}

TEST(CdsCriteria, QuotedValuesKeepOperatorsAndEscapes) {
    // The first value holds escaped quotes, parentheses, "and", "or" and "=", none of which may
    // end it or create another leaf. The second value is enclosed in &quot; and must lose those
    // marks just like plain quotes.
    Parsed p(R"(dc:title = "say \"hi\" and (or) = x" or dc:creator contains &quot;a&quot;)");
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.leaves(), 2);
    EXPECT_STREQ(p.rels->property, "dc:title");
    EXPECT_STREQ(p.rels->op, "=");
    EXPECT_STREQ(p.rels->property_value, "say \"hi\" and (or) = x");
    EXPECT_STREQ(p.rels->next->property_value, "a");
    // Leaves are numbered first, the root is the last node.
    searchExp* root = searchExp_root(p.nodes);
    // With the two leaves numbered 1 and 2, the "or" that joins them becomes node 3; left and
    // right hold these numbers, not pointers.
    ASSERT_TRUE(root->logical);
    EXPECT_STREQ(root->op, "or");
    EXPECT_EQ(root->left, 1);
    EXPECT_EQ(root->right, 2);
    EXPECT_EQ(root->index, 3);
}

TEST(CdsCriteria, OperatorWordsAndTextRanges) {
    // Kept in a named string because start_p and end_p are compared with addresses inside it,
    // which would be gone with a temporary.
    const std::string held = R"(upnp:class >= "b" and @parentID exists true)";
    const char* text = held.c_str();
    Parsed p(held);
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(p.rels->op, ">=");
    EXPECT_EQ(p.rels->start_p, text);
    // end_p is inclusive: it points at the last character of the comparison, here the closing
    // quote, and for an unquoted operand at the final "e" of true.
    EXPECT_EQ(*p.rels->end_p, '"');
    EXPECT_STREQ(p.rels->next->op, "exists");
    EXPECT_STREQ(p.rels->next->property_value, "true");
    EXPECT_EQ(p.rels->next->end_p, text + strlen(text) - 1);
}

TEST(CdsCriteria, FirstClassValueFoundDepthFirst) {
    // The search goes down the left side first, passes the @refID leaf and stops at the image
    // class, so the "x" on the right is never returned. A property that does not occur gives null.
    Parsed p(R"((@refID exists false or upnp:class = "object.item.imageItem") and upnp:class = "x")");
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(get_searchExp_value(searchExp_root(p.nodes), "upnp:class"),
                 "object.item.imageItem");
    EXPECT_EQ(get_searchExp_value(searchExp_root(p.nodes), "dc:title"), nullptr);
}

TEST(CdsCriteria, SizeBounds) {
    std::string many;
    for (int i = 0; i < 200; i++)
        many += std::string(i ? " or " : "") + "upnp:class = \"object.item.t" + std::to_string(i) + "\"";
    // Only the last of the 200 alternatives matches t199, so the evaluation has to get through the
    // whole chain to find it.
    Parsed ok(many);
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.leaves(), 200);
    auto t = make("object.item.t199", 0);
    EXPECT_EQ(evaluate_searchExp_list(t.get(), ok.nodes), 1);

    // 600 comparisons are refused where 200 were accepted, so the limit lies between the two.
    // Likewise a 65536-character value is too long, and 100 nested parentheses are too deep while
    // 20 are fine.
    std::string too_many;
    for (int i = 0; i < 600; i++) too_many += std::string(i ? " and " : "") + "@refID exists false";
    EXPECT_EQ(Parsed(too_many).rc, 708);

    std::string huge = "dc:title contains \"" + std::string(64 * 1024, 'a') + "\"";
    EXPECT_EQ(Parsed(huge).rc, 708);

    std::string deep = std::string(100, '(') + "@refID exists false" + std::string(100, ')');
    EXPECT_EQ(Parsed(deep).rc, 708);
    std::string nested = std::string(20, '(') + "@refID exists false" + std::string(20, ')');
    EXPECT_EQ(Parsed(nested).rc, 0);
}

TEST(CdsCriteria, TwoStepInterface) {
    const char* text = R"(upnp:class derivedfrom "object.item" and @refID exists false)";
    // The comparisons come first because the second call links its nodes to them, as the pointer
    // checks show. They must therefore outlive the nodes, and the release runs in reverse order.
    relExp* rels = create_relExp_list(text);
    ASSERT_NE(rels, nullptr);
    searchExp* nodes = create_searchExp_list(text, rels);
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes->rel, rels);
    EXPECT_EQ(nodes->next->rel, rels->next);
    free_searchExp_list(nodes);
    free_relExp_list(rels);
    EXPECT_EQ(create_relExp_list("upnp:class = \""), nullptr);
    EXPECT_EQ(create_searchExp_list("x", nullptr), nullptr);
}

// A result of 1 means accepted. In these cases a name with a namespace prefix needs a leading + or
// -, and one entry without it spoils the whole list. Entries without a colon, such as "ab" or "x",
// and empty entries pass.
TEST(CdsSortCriteria, ModifierRule) {
    EXPECT_EQ(valid_sortCreteria(nullptr), 1);
    EXPECT_EQ(valid_sortCreteria(""), 1);
    EXPECT_EQ(valid_sortCreteria("+dc:title,-dc:date"), 1);
    EXPECT_EQ(valid_sortCreteria("ab"), 1);
    EXPECT_EQ(valid_sortCreteria("TIME+"), 1);
    EXPECT_EQ(valid_sortCreteria("+dc:title,,x"), 1);
    EXPECT_EQ(valid_sortCreteria("dc:title"), 0);
    EXPECT_EQ(valid_sortCreteria("+dc:title,dc:date"), 0);
}

// Blanks around the number are allowed, but signs, extra zeros and trailing text are not.
// 4294967295 is the largest 32-bit value; the next number must fail and not wrap round to 0, the
// root container. A null text is an argument error, 402, not an unknown object.
TEST(CdsObjectId, ParseRules) {
    struct { const char* text; int rc; uint32_t id; } cases[] = {
        {"0", 0, 0}, {"12", 0, 12}, {"  7", 0, 7}, {" 7 ", 0, 7}, {"4294967295", 0, 4294967295u},
        {"12abc", 701, 0}, {"1e3", 701, 0}, {"1 OR 1=1", 701, 0}, {"1;", 701, 0}, {"+1", 701, 0},
        {"4294967296", 701, 0}, {"99999999999999999999", 701, 0}, {"abc", 701, 0}, {"", 701, 0},
        {"-1", 701, 0}, {"00", 701, 0}, {nullptr, 402, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // Starts from a value that no case expects, so a parser that returns 0 without storing the
        // id is caught, also for the text "0".
        uint32_t id = 12345;
        EXPECT_EQ(cds_parse_object_id(c.text, &id), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(id, c.id);
        }
    }
}

}  // namespace

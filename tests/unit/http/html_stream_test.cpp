// The incremental HTML parser: the same tags whatever the block boundaries
// (of a plain or a gzip or deflate body), comments and quoted ">" respected, tags longer than the limit skipped,
// only the unparsed tail held, the scan limit, and a tree whose closing
// tags look up a bounded number of levels.
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "http/html_stream.h"
#include "log_capture.h"

namespace {

// Every src of an img the stream reports, in order.
struct Sources {
    HTMLStream stream;
    std::vector<std::string> found;
    explicit Sources(uint64_t limit = HTML_SCAN_LIMIT) : stream(false, limit) {
        stream.Callback("IMG", [this](const HtmlTag& tag) {
            for (const HtmlAttribute& a : tag.attributes)
                if (a.name == "src" || a.name == "SRC") found.push_back(a.value);
            return true;
        });
    }
    void add(const std::string& text) { stream.Add(text.data(), text.size()); }
};

const std::string PAGE =
    "<!DOCTYPE html><html><head><title>t</title></head>\n<body>"
    "<img src=a.gif><!-- <img src=\"commented.gif\"> -- > still in the comment -->"
    "<p class=\"x > y\">text <IMG alt=\"a b > c\" SRC=\"b c.gif\"></p>"
    "<img\nsrc = \"d.gif\" / ><img src=\"\"><!----><img src=e.gif></body></html>";
const std::vector<std::string> PAGE_SOURCES = {"a.gif", "b c.gif", "d.gif", "", "e.gif"};

TEST(HtmlStream, ReportsTheSameTagsWhateverTheBlockBoundaries) {
    {
        Sources whole;
        whole.add(PAGE);
        whole.stream.Add(nullptr, 0);
        EXPECT_EQ(whole.found, PAGE_SOURCES);
    }
    // Every block size, and every single cut into two blocks.
    for (std::size_t size = 1; size <= 17; size++) {
        Sources s;
        for (std::size_t at = 0; at < PAGE.size(); at += size) s.add(PAGE.substr(at, size));
        EXPECT_EQ(s.found, PAGE_SOURCES) << "blocks of " << size;
    }
    for (std::size_t cut = 0; cut <= PAGE.size(); cut++) {
        Sources s;
        s.add(PAGE.substr(0, cut));
        s.add(PAGE.substr(cut));
        EXPECT_EQ(s.found, PAGE_SOURCES) << "cut at " << cut;
    }
}

// `text` in the gzip format (or raw deflate).
std::string compressed(const std::string& text, bool gzip = true) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, gzip ? 16 + MAX_WBITS : -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(HtmlStream, InflatesACodedPageWhateverTheBlockBoundaries) {
    for (bool gzip : {true, false}) {
        const std::string coded = compressed(PAGE, gzip);
        for (std::size_t size : {std::size_t(1), std::size_t(7), coded.size()}) {
            Sources s;
            s.stream.Decode(gzip);
            for (std::size_t at = 0; at < coded.size(); at += size) s.add(coded.substr(at, size));
            EXPECT_EQ(s.found, PAGE_SOURCES) << (gzip ? "gzip" : "deflate") << ", blocks of " << size;
        }
    }
    // A body that inflates to far more than the scan limit is looked at up
    // to the limit; a corrupt one stops the stream.
    Sources bomb(1 << 20);
    bomb.stream.Decode(true);
    bomb.add(compressed("<img src=first.gif>" + std::string(64 << 20, ' ') + "<img src=last.gif>"));
    EXPECT_EQ(bomb.found, std::vector<std::string>{"first.gif"});
    EXPECT_TRUE(bomb.stream.stopped());
    EXPECT_LE(bomb.stream.consumed(), uint64_t(1) << 20);
    Sources corrupt;
    corrupt.stream.Decode(true);
    corrupt.add("this is no gzip stream <img src=x.gif>");
    EXPECT_TRUE(corrupt.stream.stopped());
    EXPECT_TRUE(corrupt.found.empty());
}

TEST(HtmlStream, SkipsTagsOverTheLimitAndHoldsOnlyTheTail) {
    Sources s;
    s.add("<img src=before.gif><img alt=\"");
    const std::string block(4096, 'x');
    std::size_t most = 0;
    for (std::size_t sent = 0; sent < 3 * HTML_TAG_MAX; sent += block.size()) {
        s.add(block);
        most = std::max(most, s.stream.held());
    }
    s.add("\" src=inside.gif><img src=after.gif>");
    EXPECT_EQ(s.found, (std::vector<std::string>{"before.gif", "after.gif"}));
    EXPECT_LE(most, HTML_TAG_MAX + 2 * block.size());

    // Text, comments and closed tags are never held.
    Sources t;
    for (int i = 0; i < 1000; i++) t.add("some text <b>bold</b> <!-- a comment --> ");
    EXPECT_LT(t.stream.held(), 64u);
}

TEST(HtmlStream, StopsLookingAtTheScanLimitOrWhenACallbackSaysSo) {
    Sources s(1024);
    s.add("<img src=early.gif>" + std::string(2000, ' ') + "<img src=late.gif>");
    EXPECT_EQ(s.found, std::vector<std::string>{"early.gif"});
    EXPECT_TRUE(s.stream.stopped());
    EXPECT_EQ(s.stream.held(), 0u);

    HTMLStream once;
    int calls = 0;
    once.Callback("img", [&calls](const HtmlTag&) { return ++calls < 2; });
    const std::string page = "<img src=1><img src=2><img src=3>";
    once.Add(page.data(), page.size());
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(once.stopped());
}

TEST(HtmlStream, ParsesOneTag) {
    struct Case {
        const char* text;
        std::optional<std::string> name;
        std::vector<std::pair<std::string, std::string>> attributes;
    } cases[] = {
        {"<img src=\"a b > c.gif\" alt=x>", "img", {{"src", "a b > c.gif"}, {"alt", "x"}}},
        {"<IMG SRC = 'q' >", "IMG", {{"SRC", "'q'"}}},
        {"<input disabled value=\"\">", "input", {{"disabled", ""}, {"value", ""}}},
        {"<br/>", "br", {}},
        {"<img src=a.gif />", "img", {{"src", "a.gif"}}},
        {"<>", std::nullopt, {}},
        {"<", std::nullopt, {}},
        {"< >", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        std::optional<HtmlTag> tag = htmlstream_tag_parse(c.text);
        ASSERT_EQ(tag.has_value(), c.name.has_value()) << c.text;
        if (!tag) continue;
        EXPECT_EQ(tag->name, *c.name) << c.text;
        std::vector<std::pair<std::string, std::string>> got;
        for (const HtmlAttribute& a : tag->attributes) got.emplace_back(a.name, a.value);
        EXPECT_EQ(got, c.attributes) << c.text;
    }
}

class HtmlTree : public vtest::LogCaptureTest {};

TEST_F(HtmlTree, ClosingTagsLookUpABoundedNumberOfLevels) {
    auto tree = [](const std::string& page) {
        auto s = std::make_unique<HTMLStream>(true);
        s->Add(page.data(), page.size());
        s->Add(nullptr, 0);
        return s;
    };
    auto nested = [](int n) {
        std::string page = "<div>";
        for (int i = 0; i < n; i++) page += "<span>";
        return page + "</div><p>after</p>";
    };
    // Within reach, the closing tag closes the element: what follows is its
    // sibling at the top.
    auto near = tree(nested(10));
    const auto& n1 = near->nodes();
    ASSERT_GE(n1.size(), 2u);
    EXPECT_EQ(n1[n1.size() - 2].label, "p");
    EXPECT_EQ(n1[n1.size() - 2].depth, 0);
    EXPECT_EQ(n1.back().parent, static_cast<int>(n1.size() - 2));
    EXPECT_EQ(near->unmatched_closings(), 0u);

    // Out of reach it closes nothing, and says so.
    clear_log();
    auto far = tree(nested(HTML_NESTING_MAX + 10));
    EXPECT_EQ(far->unmatched_closings(), 1u);
    EXPECT_GT(far->nodes()[far->nodes().size() - 2].depth, HTML_NESTING_MAX);
    EXPECT_TRUE(logged("HTML nesting limit 64 reached")) << log_text();

    // A page of unclosed tags closed many times over: every closing tag
    // looks at most HTML_NESTING_MAX levels, and the tree keeps at most
    // HTML_TREE_NODES nodes.
    std::string hostile;
    for (int i = 0; i < 200000; i++) hostile += "<b>";
    for (int i = 0; i < 200000; i++) hostile += "</i>";
    auto big = tree(hostile);
    EXPECT_EQ(big->nodes().size(), HTML_TREE_NODES);
    EXPECT_EQ(big->unmatched_closings(), 200000u);
    EXPECT_NE(big->tree_html().find("Only the first"), std::string::npos);
}

TEST_F(HtmlTree, ShowsTextAndAttributesEscaped) {
    HTMLStream s(true);
    const std::string page = "<p title=\"&<x>\">a &lt; <b>b</b></p><script>1<2</script>";
    s.Add(page.data(), page.size());
    s.Add(nullptr, 0);
    const std::string html = s.tree_html();
    EXPECT_NE(html.find("&amp;&lt;x&gt;"), std::string::npos) << html;
    EXPECT_EQ(html.find("<x>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<script"), std::string::npos) << html;
}

}  // namespace

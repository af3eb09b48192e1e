// The configuration editor's read-only listing: which fields show, their
// alternating rows, escaping of values, and an entry's links.
#include <gtest/gtest.h>

#include <string>

#include "config/editor.h"
#include "config/html.h"
#include "config/section.h"

namespace {

// html_escape always turns <, >, & and the double quote into entities. The apostrophe becomes
// &#39; only when the second argument is true, and characters such as / ? = pass through
// unchanged. SCOPED_TRACE adds the case name to any failure message.
TEST(Editor, HtmlEscaping) {
    struct Case {
        const char* name;
        std::string text;
        bool apostrophe;
        std::string expected;
    } cases[] = {
        {"markup and quotes", "<script>alert(\"x&y\")</script>", false,
         "&lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script&gt;"},
        {"apostrophe kept by default", "it's", false, "it's"},
        {"apostrophe escaped on request", "it's", true, "it&#39;s"},
        {"plain text unchanged", "www.example.test/a?b=c", false, "www.example.test/a?b=c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_escape(c.text, c.apostrophe), c.expected);
    }
}

// The tool tip's texts pass through HTML, a script string and an attribute,
// each escaped for the next: none can end its string or its attribute, or
// start an element once the tool tip shows it.
TEST(Editor, ToolTipTextsStayInsideTheirString) {
    // Two layers of escaping show in the expected text. The caption's apostrophe first becomes
    // &#39; for the script string, then its & becomes &amp; for the attribute, giving &amp;#39;.
    // The quotes that delimit the script's own arguments are escaped only once, as &#39;. The
    // trailing backslash is doubled so it cannot escape the closing quote.
    const std::string tip = tooltip_attributes("It's <b>", "x');alert(1);//\"><img src=x>\\");
    EXPECT_EQ(tip,
              " onmouseover=\"EnterContent(&#39;It&amp;#39;s &amp;lt;b&amp;gt;&#39;,&#39;x&amp;#39;);alert(1);//"
              "&amp;quot;&amp;gt;&amp;lt;img src=x&amp;gt;\\\\&#39;); Activate();\" onmouseout=\"deActivate();\"");
}

// Builds an enabled STRING field that is not optional. The last constructor argument is the
// optional flag, as the hour field below shows by passing true.
Field text_field(const std::string& name, const std::string& comment, const std::string& value, bool enabled = true) {
    return Field(enabled, name, comment, "", value, Field::STRING, false);
}

// display skips fields whose value is empty, fields disabled in the schema, and optional fields
// not marked active. The even/odd classes count only the rows actually written, so Host, Minute
// and Template get even, odd, even. Labels come from the comment, and values are HTML-escaped.
TEST(Editor, FieldRowsShowOnlyWhatIsSetAndAlternate) {
    FieldVector fields;
    fields.push_back(text_field("host", "Host", "<b>ex&ample</b>"));
    fields.push_back(text_field("file", "File", ""));                    // empty: not shown
    fields.push_back(text_field("secret", "Hidden", "x", false));       // disabled in the schema
    Field hour(true, "hour", "Hour", "", "0,23", Field::INT_RANGE, true);  // optional, not active
    fields.push_back(hour);
    hour.name = "minute";
    hour.comment = "Minute";
    hour.active = true;
    hour.text = "5,10";
    fields.push_back(hour);                                              // optional and active
    fields.push_back(text_field("template", "Template", "blocked"));

    std::string body;
    fields.display(body);
    EXPECT_EQ(body,
              "<tr class=\"entryfieldeven\"><td width=\"20%\">Host</td><td>&lt;b&gt;ex&amp;ample&lt;/b&gt;</td></tr>\n"
              "<tr class=\"entryfieldodd\"><td width=\"20%\">Minute</td><td>5,10</td></tr>\n"
              "<tr class=\"entryfieldeven\"><td width=\"20%\">Template</td><td>blocked</td></tr>\n");
}

TEST(Editor, AnEntryWithItsLinks) {
    FieldVector fields;
    fields.push_back(text_field("host", "Host", "example"));
    Subsection kind(true, "url-filtering", "deny", "Deny", "", fields);
    Item item(kind);
    const std::string where = "config?section=url-filtering&amp;subsection=deny&amp;";
    const std::string id = "id=" + std::to_string(item.id);

    std::string plain;
    item.display(plain, false);
    // rfind with start position 0 can only match at index 0, so this is a starts-with test: the
    // head row, the single field row, then the foot row that carries the links.
    EXPECT_EQ(plain.rfind("<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n"
                          "<tr class=\"entryfieldeven\"><td width=\"20%\">Host</td><td>example</td></tr>\n"
                          "<tr class=\"entrydialogfoot\">",
                          0),
              0u)
        << plain;
    EXPECT_NE(plain.find("<a href=\"" + where + "dialog=show&amp;" + id + "\">Edit</a>"), std::string::npos) << plain;
    EXPECT_NE(plain.find("<a href=\"" + where + "action=delete&amp;" + id + "\">Delete</a>"), std::string::npos);
    EXPECT_NE(plain.find("<a href=\"" + where + "action=clone&amp;" + id + "\">Clone</a>"), std::string::npos);
    EXPECT_EQ(plain.find("action=shift"), std::string::npos);

    std::string moves;
    // With the second argument true the listing also carries shift links for the four directions;
    // with false, as above, it carries none.
    item.display(moves, true);
    for (const char* direction : {"up", "down", "top", "bottom"})
        EXPECT_NE(moves.find(where + "action=shift&amp;" + id + "&amp;direction=" + direction + "\""),
                  std::string::npos)
            << direction;
}

}  // namespace

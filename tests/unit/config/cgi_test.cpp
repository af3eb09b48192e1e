// Form parameters: how query strings and form bodies split into pairs, how
// they decode, and how numbers are read from them without overflowing.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

#include "config/cgi.h"

namespace {

using Pairs = std::map<std::string, std::string, std::less<>>;

// Each case parses one text into a CGIMap and compares the whole map. A name seen twice keeps its
// last value, and a name ends at the last '=' of its piece, so "flag&y=5" yields the single name
// "flag&y".
TEST(CGIMap, SplitsAndDecodesPairs) {
    struct Case {
        const char* name;
        std::string text;
        Pairs expected;
    } cases[] = {
        {"later pair replaces", "a=1&b=2&a=3", {{"a", "3"}, {"b", "2"}}},
        {"last '=' separates", "x=1=2", {{"x=1", "2"}}},
        {"piece without '=' starts the next name", "flag&y=5", {{"flag&y", "5"}}},
        {"final piece without '=' adds nothing", "a=1&tail", {{"a", "1"}}},
        {"empty text", "", {}},
        {"percent and plus", "q=a+b%2Fc%3d&n%61me=%41", {{"q", "a b/c="}, {"name", "A"}}},
        {"stray percent kept", "p=100%&r=%zz", {{"p", "100%"}, {"r", "%zz"}}},
        {"%00 ends a value", "v=abc%00def&w=%00", {{"v", "abc"}, {"w", ""}}},
        {"empty value", "e=&f=1", {{"e", ""}, {"f", "1"}}},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name, so a broken row can be told from the others.
        SCOPED_TRACE(c.name);
        CGIMap m(c.text);
        EXPECT_EQ(m.values(), c.expected);
    }
}

// get on an absent name returns an empty string, so only has tells absent from present-but-empty.
// A second parse adds to the map rather than clearing it, which is why "a" is still there after
// parsing "b=2".
TEST(CGIMap, MissingNamesReadEmpty) {
    CGIMap m("a=1&e=");
    EXPECT_EQ(m.get("missing"), "");
    EXPECT_FALSE(m.has("missing"));
    EXPECT_TRUE(m.has("e"));
    m.parse("b=2");
    EXPECT_EQ(m.get("a"), "1");
    EXPECT_EQ(m.get("b"), "2");
}

// An empty text gives -1, while a text with no leading digits gives 0. Digits past the int range
// stop at INT_MAX or INT_MIN; "2147483648" is one past INT_MAX.
TEST(CGIMap, NumbersClampInsteadOfOverflowing) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"", -1},
        {"42", 42},
        {"12abc", 12},
        {"abc", 0},
        {"-7", -7},
        {"99999999999999999999999", INT_MAX},
        {"-99999999999999999999999", INT_MIN},
        {"2147483648", INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xatoi(c.text), c.expected);
    }
    // With these arguments a huge value comes back as 100000 and -5 as 0. The word "x" reads as 0,
    // and only the absent name falls back to 10.
    CGIMap m("size=99999999999&neg=-5&word=x");
    EXPECT_EQ(m.number("size", 0, 100000, 10), 100000);
    EXPECT_EQ(m.number("neg", 0, 100000, 10), 0);
    EXPECT_EQ(m.number("word", 0, 100000, 10), 0);
    EXPECT_EQ(m.number("absent", 0, 100000, 10), 10);
}

// The value is masked when the decoded name holds "password", so old%70assword is masked too while
// its name stays as typed. Raw CR and LF turn into '?', but their percent forms pass through
// unchanged.
TEST(CGIMap, TheDebugLineHidesPasswords) {
    EXPECT_EQ(cgi_log_text("username=admin&password=s3cr%65t&x=1"), "username=admin&password=*****&x=1");
    EXPECT_EQ(cgi_log_text("old%70assword=a&newpassword=b"), "old%70assword=*****&newpassword=*****");
    EXPECT_EQ(cgi_log_text("a=1%0d%0a&b=\r\n"), "a=1%0d%0a&b=??");
}

}  // namespace

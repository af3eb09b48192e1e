// Regular expressions: yes/no tests, the option letters and bits, the
// replacement syntax, search-and-replace over bytes (empty matches, zero
// bytes, too many groups, patterns that would run away), and literal
// replacement.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/regexp.h"
#include "log_capture.h"

namespace {

using namespace std::string_literals;

using RegexpTest = vtest::LogCaptureTest;

// Runs reg_replace on `text`; the new text, or the old one when nothing
// matched (the output is then left alone, which is checked too).
struct Replaced {
    int count;
    std::string text;
};
Replaced replace(const std::string& pattern, const std::string& text, std::optional<std::string> replacement,
                 int options = REG_SUB_CASELESS | REG_SUB_MULTILINE | REG_SUB_DOTALL | REG_SUB_EXTENDED) {
    RegexPtr sub = reg_sub_compile(pattern.c_str(), options);
    EXPECT_TRUE(sub) << pattern;
    std::string out = "untouched";
    int count = reg_replace(text, out, sub.get(),
                            replacement ? std::optional<std::string_view>(*replacement) : std::nullopt);
    if (count == 0) {
        EXPECT_EQ(out, "untouched");
        return {0, text};
    }
    return {count, out};
}

TEST_F(RegexpTest, YesNoTests) {
    struct Case {
        const char* name;
        const char* pattern;
        int flags;
        std::string text;
        bool matches;
    } cases[] = {
        {"anywhere in the text", "html", REG_FLAG_ICASE, "text/html; charset=utf-8", true},
        {"without regard to case", "^text/HTML", REG_FLAG_ICASE, "Text/Html", true},
        {"case when asked", "^text/HTML", 0, "text/html", false},
        {"no match", "^image/", REG_FLAG_ICASE, "text/html", false},
        {"^ at a line start only with the newline flag", "^b", REG_FLAG_NEWLINE, "a\nb", true},
        {"^ at the text start without it", "^b", 0, "a\nb", false},
        {"the test ends at a zero byte", "secret", REG_FLAG_ICASE, "text\0secret"s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegexPtr re(reg_compile(c.pattern, c.flags));
        ASSERT_TRUE(re);
        EXPECT_EQ(reg_exec(re.get(), std::string_view(c.text)) == 0, c.matches);
        if (c.text.find('\0') == std::string::npos) {
            EXPECT_EQ(reg_exec(re.get(), c.text.c_str()) == 0, c.matches);
        }
    }
    EXPECT_NE(reg_exec(nullptr, "anything"), 0);
}

TEST_F(RegexpTest, BrokenPatternsAreLoggedAndGiveNothing) {
    for (const char* pattern : {"(", "[a-", "a{2,1}", "(?<n"}) {
        SCOPED_TRACE(pattern);
        clear_log();
        EXPECT_EQ(reg_compile(pattern, REG_FLAG_ICASE), nullptr);
        EXPECT_FALSE(reg_sub_compile(pattern, 15));
        EXPECT_TRUE(logged("failed to compile regular expression: "s + pattern)) << log_text();
    }
}

TEST(Regexp, OptionLetters) {
    struct Case {
        const char* letters;
        int options;
    } cases[] = {
        {"", 0},
        {"i", REG_SUB_CASELESS},
        {"IMSXU", 0x1 | 0x2 | 0x4 | 0x8 | 0x200},
        {"msx", 0xe},
        {"gq-u", 0x200},  // other letters are ignored
        {"ii", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letters);
        EXPECT_EQ(pcre_options(c.letters), c.options);
    }
}

// Each configuration bit means its own thing, whatever bit the library
// uses for it; bits without a meaning change nothing.
TEST(Regexp, OptionBits) {
    struct Case {
        const char* name;
        const char* pattern;
        int options;
        std::string text;
        bool matches;
    } cases[] = {
        {"caseless", "FOO", 0x1, "foo", true},
        {"case-sensitive", "FOO", 0, "foo", false},
        {"multiline", "^b$", 0x2, "a\nb\nc", true},
        {"single line", "^b$", 0, "a\nb\nc", false},
        {"dot matches a line feed", "a.b", 0x4, "a\nb", true},
        {"dot stops at a line feed", "a.b", 0, "a\nb", false},
        {"extended: a space is ignored", "foo bar", 0x8, "foobar", true},
        {"extended: so the spaced text does not match", "foo bar", 0x8, "foo bar", false},
        {"extended: an escaped space", "foo\\ bar", 0x8, "foo bar", true},
        {"extended: a space in brackets", "foo[ ]bar", 0x8, "foo bar", true},
        {"extended: # starts a comment", "foo # bar", 0x8, "foo", true},
        {"not extended", "foo bar", 0, "foo bar", true},
        {"bits without a meaning", "FOO", 0x10 | 0x20 | 0x40 | 0x100 | 0x400, "foo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegexPtr sub = reg_sub_compile(c.pattern, c.options);
        ASSERT_TRUE(sub);
        EXPECT_EQ(reg_sub_exec(sub.get(), c.text).has_value(), c.matches);
    }
    // Ungreedy: quantifiers take as little as they can.
    RegexPtr lazy = reg_sub_compile("<.+>", 0x200), greedy = reg_sub_compile("<.+>", 0);
    EXPECT_EQ(reg_sub_exec(lazy.get(), "<a><b>")->strings[0], "<a>");
    EXPECT_EQ(reg_sub_exec(greedy.get(), "<a><b>")->strings[0], "<a><b>");
}

TEST(Regexp, MatchRecord) {
    RegexPtr sub = reg_sub_compile("(a)(x)?(c)", 0);
    std::optional<RegexMatch> m = reg_sub_exec(sub.get(), "zzac");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, 2u);
    EXPECT_EQ(m->end, 4u);
    EXPECT_EQ(m->count, 4);
    EXPECT_EQ(m->strings[0], "ac");
    EXPECT_EQ(m->strings[1], "a");
    EXPECT_EQ(m->strings[2], "");  // the group that took no part
    EXPECT_EQ(m->strings[3], "c");
    // Groups after the last one that took part are not counted.
    m = reg_sub_exec(reg_sub_compile("(a)(b)?", 0).get(), "a");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->count, 2);
    EXPECT_FALSE(reg_sub_exec(nullptr, "a"));
}

TEST(Regexp, ReplacementText) {
    // The match of "(f)(o)(o)(b)(a)(r)(1)(2)(3)(4)(5)" in "foobar12345":
    // eleven groups, so "$:" (the character after '9') is group 10.
    RegexPtr sub = reg_sub_compile("(f)(o)(o)(b)(a)(r)(1)(2)(3)(4)(5)", 0);
    std::optional<RegexMatch> m = reg_sub_exec(sub.get(), "<foobar12345>");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->count, 12);
    struct Case {
        const char* name;
        std::string replacement;
        std::string expected;
    } cases[] = {
        {"groups", "$4$5$6$1$2$3", "barfoo"},
        {"the whole match", "[$0]", "[foobar12345]"},
        {"groups past 9", "$:$;", "45"},
        {"beyond the captured strings", "a$<b", "ab"},  // '<' is group 12: not captured
        {"below '0'", "a$/b$!c", "abc"},                // never a negative index
        {"far beyond", "a$zb$\xff" "c", "abc"},
        {"dollar dollar", "$$1", "$1"},
        {"a dollar at the end stays", "cost: 5$", "cost: 5$"},
        {"escapes", "\\t\\n\\r\\a\\e\\f", "\t\n\r\a\x1b\f"},
        {"an escaped backslash", "a\\\\b", "a\\b"},
        {"any other escaped character", "\\$1\\x\\@", "$1x@"},
        {"a backslash at the end gives nothing", "ab\\", "ab"},
        {"variables are the caller's: @ is plain", "@HTTP_HOST@", "@HTTP_HOST@"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reg_sub_parse(*m, c.replacement), c.expected);
    }
}

TEST(Regexp, SearchAndReplace) {
    struct Case {
        const char* name;
        std::string pattern;
        std::string text;
        std::optional<std::string> replacement;
        int count;
        std::string expected;
    } cases[] = {
        {"groups swapped", "(foo)(bar)", "xfoobarx", "$2$1", 1, "xbarfoox"},
        {"every match", "o", "foo boo", "0", 4, "f00 b00"},
        {"no match leaves the text", "zzz", "abc", "y", 0, "abc"},
        {"null replacement deletes", "o+", "foo boo!", std::nullopt, 2, "f b!"},
        {"empty replacement deletes", "o+", "foo boo!", "", 2, "f b!"},
        {"whole text", "^.*$", "abc", "X", 1, "X"},
        // A pattern that matches the empty text moves on by one byte.
        {"x* between bytes", "x*", "axb", "-", 3, "-a--b"},
        {"nothing is searched in the empty text", "x*", "", "-", 0, ""},
        {"look-ahead", "(?=a)", "baab", "-", 2, "b-a-ab"},
        {"end of text", "$", "ab", "!", 1, "ab!"},
        // Each search starts anew where the last match ended, so "^" holds
        // there again; the empty end of the text is not searched again.
        {"^ at every new start", "^", "ab", "X", 2, "XaXb"},
        {"^foo after a match", "^foo", "foofoo", "bar", 2, "barbar"},
        {"case and extended syntax", "F O O", "Foo foo", "x", 2, "x x"},
        // The search ends at the first zero byte; what follows it is kept
        // by length.
        {"binary body", "foo", "foo\0foo"s, "bar", 1, "bar\0foo"s},
        {"zero byte first", "foo", "\0foo"s, "bar", 0, "\0foo"s},
        {"empty match before a zero byte", "x*", "a\0b"s, "-", 1, "-a\0b"s},
        {"zero bytes and high bytes kept", "b", "ab\0\xff\x01"s, "B", 1, "aB\0\xff\x01"s},
        // Fifteen groups are reported; a sixteenth taking part is not a
        // match at all.
        {"fifteen groups", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)", "abcdefghijklmno", "$?$1", 1, "oa"},
        {"sixteen groups", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)", "abcdefghijklmnop", "$1", 0,
         "abcdefghijklmnop"},
        {"sixteen groups, the last taking no part", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)?",
         "abcdefghijklmno", "$1", 1, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Replaced r = replace(c.pattern, c.text, c.replacement);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.text, c.expected);
    }
    std::string out = "untouched";
    EXPECT_EQ(reg_replace("abc", out, nullptr, "x"), 0);
    EXPECT_EQ(out, "untouched");
}

// Bodies of a realistic size stay well inside the limits, also where the
// pattern is tried at many places or repeats a group many times.
TEST_F(RegexpTest, LargeBodiesStayWithinTheLimits) {
    std::string many_starts;
    for (int i = 0; i < 300000; i++) many_starts += "fo";
    many_starts += "foobar";
    EXPECT_EQ(replace("(foo)(bar)", many_starts, "$2$1").count, 1);

    std::string page;
    for (int i = 0; i < 20000; i++) page += "<p>foo " + std::to_string(i) + "</p>\n";
    EXPECT_EQ(replace("foo", page, "bar").count, 20000);

    std::string repeated(100000, 'a');
    repeated += 'c';
    EXPECT_EQ(replace("(?:a|b)*c", repeated, "x").count, 1);
    EXPECT_FALSE(logged("taken as no match")) << log_text();
}

// A pattern that backtracks without end on client text stops at a limit,
// counts as no match, and is logged once, not once per request.
TEST_F(RegexpTest, RunawayPatternStopsAtALimit) {
    const std::string text = std::string(5000, 'a') + "b";
    RegexPtr sub = reg_sub_compile("(a+)+$", 15);
    RegexPtr test(reg_compile("(a+)+$", REG_FLAG_ICASE));
    ASSERT_TRUE(sub);
    ASSERT_TRUE(test);
    std::string out = "untouched";
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(reg_replace(text, out, sub.get(), "x"), 0);
        EXPECT_FALSE(reg_sub_exec(sub.get(), text));
    }
    EXPECT_EQ(out, "untouched");
    EXPECT_NE(reg_exec(test.get(), text), 0);
    int lines = 0;
    for (const auto& line : g.logbuffer->lines)
        if (line.find("regular expression (a+)+$: ") != std::string::npos &&
            line.find("taken as no match") != std::string::npos)
            lines++;
    // One line for each compiled pattern.
    EXPECT_EQ(lines, 2) << log_text();
}

// Each thread matches with working memory of its own.
TEST(Regexp, ThreadsMatchTheSamePattern) {
    RegexPtr sub = reg_sub_compile("(\\w+)@(\\w+)", 0);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            const std::string user = "user" + std::to_string(t), text = "x " + user + "@host" + std::to_string(t);
            for (int i = 0; i < 2000; i++) {
                std::string out;
                if (reg_replace(text, out, sub.get(), "$2:$1") != 1 || out != "x host" + std::to_string(t) + ":" + user)
                    wrong[t]++;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(Regexp, LiteralReplace) {
    struct Case {
        const char* name;
        std::string buffer;
        std::string text;
        std::optional<std::string> replacement;
        int count;
        std::string expected;
    } cases[] = {
        {"every occurrence", "a-b-c", "-", "+", 2, "a+b+c"},
        {"longer replacement", "abab", "b", "bbb", 2, "abbbabbb"},
        {"the replacement holds the text", "aa", "a", "aa", 2, "aaaa"},
        {"removal", "xxaxxbxx", "xx", std::nullopt, 3, "ab"},
        {"removal joins the rest", "aababb", "ab", std::nullopt, 2, "ab"},
        {"no occurrence", "abc", "z", "y", 0, "abc"},
        {"empty text", "abc", "", "y", 0, "abc"},
        {"stops at a zero byte", "a-\0-"s, "-", "+", 1, "a+\0-"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer = c.buffer;
        EXPECT_EQ(string_replace(buffer, c.text,
                                 c.replacement ? std::optional<std::string_view>(*c.replacement) : std::nullopt),
                  c.count);
        EXPECT_EQ(buffer, c.expected);
    }
}

}  // namespace

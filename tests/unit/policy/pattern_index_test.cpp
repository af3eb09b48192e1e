// The index of literal patterns picks the same entry as trying every
// pattern in turn.

#include "policy/pattern_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/profiles.h"

namespace {

TEST(PatternIndex, RecognisesOnlyPatternsThatNameOneText) {
    struct Case {
        const char* pattern;
        const char* literal;
    } cases[] = {
        {"^User-Agent$", "user-agent"},
        {"^application/x-msdownload$", "application/x-msdownload"},
        {"^application/xhtml\\+xml$", "application/xhtml+xml"},
        {"^image/svg\\.xml$", "image/svg.xml"},
        {"^text/html", ""},          // a prefix
        {"text/html$", ""},          // anywhere before the end
        {"^image/.*$", ""},          // a class
        {"^a.b$", ""},               // '.' is any character
        {"^X-(A|B)$", ""},           // alternatives
        {"^X\\d$", ""},              // an escaped letter is a class
        {"^$", ""},                  // the empty text
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(pattern_literal(c.pattern), c.literal) << c.pattern;
}

TEST(PatternIndex, FirstMatchInListOrderAsWithoutTheIndex) {
    const std::vector<std::string> patterns = {"^x-bench-1$", "^text/", "^TEXT/HTML$", "", "^text/html$", "^a.c$"};
    std::vector<Pattern> compiled;
    for (const std::string& p : patterns) compiled.emplace_back(p);
    PatternIndex index;
    index.build(patterns.size(), [&](std::size_t i) { return std::string_view(patterns[i]); });
    std::vector<bool> enabled(patterns.size(), true);
    auto first_by_trying = [&](const std::string& text) {
        for (std::size_t i = 0; i < patterns.size(); i++)
            if (enabled[i] && (!compiled[i].set() || compiled[i].matches(text))) return static_cast<int>(i);
        return -1;
    };
    auto first_by_index = [&](const std::string& text) {
        return index.first(text, [&](std::size_t i) {
            return enabled[i] && (!compiled[i].set() || compiled[i].matches(text));
        });
    };
    for (const char* text : {"text/html", "Text/HTML", "X-Bench-1", "image/png", "abc", "a.c", ""}) {
        enabled.assign(patterns.size(), true);
        EXPECT_EQ(first_by_index(text), first_by_trying(text)) << text;
        // With the entries that take any text switched off, the literal
        // entries and the patterns still come out in list order.
        enabled[1] = enabled[3] = false;
        EXPECT_EQ(first_by_index(text), first_by_trying(text)) << text;
        enabled[2] = false;
        EXPECT_EQ(first_by_index(text), first_by_trying(text)) << text;
    }
}

}  // namespace

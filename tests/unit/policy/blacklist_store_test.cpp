// The URL blacklist's list store: reading a list directory (line ends,
// comments, over-long and unusable lines, the category limit), the look-up
// of a request's categories by host suffix and path prefix with the host
// normalised and address literals kept whole, the first category in name
// order, and the bounded search of the list page.
#include "policy/blacklist_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vtest::TempDir;

void write_list(const TempDir& dir, const std::string& category, const std::string& file, const std::string& text) {
    std::filesystem::create_directories(dir.file(category));
    dir.write(category + "/" + file, text);
}

// Three categories: "adult" (LF), "gambling" (CRLF) and "news"; a plain file
// and a hidden directory beside them are no categories.
class BlacklistFixture : public ::testing::Test {
protected:
    void SetUp() override {
        write_list(dir_, "adult", "domains",
                   "# adult sites\n"
                   "blocked.example\n"
                   "\n"
                   "   \n"
                   "BLOCKED.example.\n"                        // the same name again
                   + std::string(1100, 'a') + ".example\n" +   // over 1 KiB
                   "10.1.2.3\n"
                   "2.3.4\n"                                   // an address: 2.3.0.4
                   "[2001:DB8::1]\n"
                   "bad name.example\n"                        // not a host name
                   "under_score.example\n"
                   "two..dots.example\n"
                   "1.2.3.4.5\n");                             // neither name nor address
        write_list(dir_, "adult", "urls",
                   "partial.example/bad/\n"
                   "blocked.example/anything\n"   // listed whole in this category
                   "partial.example/bad/\n"       // repeated
                   "nopath.example\n"             // no path
                   "  www.deep.example/x/y  \n"); // blanks around it
        write_list(dir_, "gambling", "domains", "casino.example\r\n# comment\r\n\r\nblocked.example\r\n");
        write_list(dir_, "news", "urls", "Partial.example/News/\r\ncasino.example/news/\r\n");
        write_list(dir_, "news", "domains", "sub.casino.example");  // no line end at the end
        dir_.write("not-a-category", "x.example\n");
        write_list(dir_, ".svn", "domains", "hidden.example\n");
        store_ = BlacklistStore::load(dir_.path(), stats_);
    }

    // The names of `bits`, in index order, joined by ','.
    std::string names(std::uint64_t bits) const {
        std::string out;
        for (std::size_t i = 0; i < store_->categories().size(); i++)
            if (bits & (std::uint64_t{1} << i)) out += (out.empty() ? "" : ",") + store_->categories()[i];
        return out;
    }
    std::uint64_t mask(std::initializer_list<const char*> categories) const {
        std::uint64_t m = 0;
        for (const char* c : categories) {
            const int i = store_->category_index(c);
            EXPECT_GE(i, 0) << c;
            if (i >= 0) m |= std::uint64_t{1} << i;
        }
        return m;
    }

    TempDir dir_;
    BlacklistLoadStats stats_;
    std::shared_ptr<const BlacklistStore> store_;
};

TEST_F(BlacklistFixture, ReadsCategoriesInNameOrderAndCountsWhatItLeftOut) {
    EXPECT_TRUE(stats_.opened);
    EXPECT_EQ(store_->categories(), (std::vector<std::string>{"adult", "gambling", "news"}));
    EXPECT_EQ(store_->category_index("gambling"), 1);
    EXPECT_EQ(store_->category_index("not-a-category"), -1);
    EXPECT_EQ(stats_.categories, 3u);
    EXPECT_TRUE(stats_.dropped.empty());
    // 13 + 5 + 4 + 2 + 1 lines.
    EXPECT_EQ(stats_.lines, 25u);
    // "# adult sites", "", "   ", "# comment", "".
    EXPECT_EQ(stats_.ignored, 5u);
    // The over-long line, "bad name.example", "two..dots.example",
    // "1.2.3.4.5", "nopath.example".
    EXPECT_EQ(stats_.skipped, 5u);
    // "BLOCKED.example.", "blocked.example/anything", the second
    // "partial.example/bad/".
    EXPECT_EQ(stats_.redundant, 3u);
    // blocked, 10.1.2.3, 2.3.0.4, 2001:db8::1, under_score, partial,
    // www.deep, casino, sub.casino.
    EXPECT_EQ(stats_.domains, 9u);
    EXPECT_EQ(store_->size(), 9u);
    // partial /bad/, www.deep /x/y, Partial /News/, casino /news/.
    EXPECT_EQ(stats_.prefixes, 4u);
}

TEST_F(BlacklistFixture, FindsCategoriesBySuffixAndPathPrefix) {
    struct Case {
        const char* host;
        const char* path;
        const char* categories;
    } cases[] = {
        {"blocked.example", "/", "adult,gambling"},
        {"www.blocked.example", "/x", "adult,gambling"},
        {"BLOCKED.example.", "/", "adult,gambling"},      // case and the trailing dot
        {"WWW.Blocked.Example.", "/", "adult,gambling"},
        {"notblocked.example", "/", ""},                   // no dot boundary
        {"blocked.example.org", "/", ""},
        {"example", "/", ""},
        {"", "/", ""},
        {"partial.example", "/bad/x", "adult"},
        {"partial.example", "/BAD/x", "adult"},            // prefixes without regard to case
        {"www.partial.example", "/bad/", "adult"},
        {"partial.example", "/bad", ""},
        {"partial.example", "/good", ""},
        {"partial.example", "/news/today", "news"},
        {"casino.example", "/", "gambling"},
        {"casino.example", "/news/1", "gambling,news"},
        {"a.sub.casino.example", "/", "gambling,news"},
        {"deep.example", "/x/y", ""},
        {"www.deep.example", "/x/y/z", "adult"},
        {"under_score.example", "/", "adult"},
        // Addresses: whole, in any spelling the resolver reads the same.
        {"10.1.2.3", "/", "adult"},
        {"10.1.2.3.", "/", "adult"},
        {"167838211", "/", "adult"},                       // 10.1.2.3 as one number
        {"010.1.2.3", "/", ""},                            // octal: 8.1.2.3
        {"2.3.0.4", "/", "adult"},
        {"1.2.3.4", "/", ""},                              // "2.3.4" is no suffix of it
        {"5.10.1.2.3", "/", ""},
        {"[2001:db8:0::1]", "/", "adult"},
        {"[2001:db8::2]", "/", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(store_->categories_of(c.host, c.path)), c.categories) << c.host << c.path;
}

TEST_F(BlacklistFixture, MatchReportsTheFirstCategoryInNameOrderAndTheShortestListedName) {
    struct Case {
        const char* host;
        const char* path;
        std::uint64_t mask;
        const char* category;  // "" for none
        const char* domain;
        const char* prefix;
    } cases[] = {
        {"www.blocked.example", "/", ~std::uint64_t{0}, "adult", "blocked.example", ""},
        {"www.blocked.example", "/", mask({"gambling", "news"}), "gambling", "blocked.example", ""},
        {"www.blocked.example", "/", mask({"news"}), "", "", ""},
        {"partial.example", "/Bad/1", ~std::uint64_t{0}, "adult", "partial.example", "/bad/"},
        {"partial.example", "/news/1", ~std::uint64_t{0}, "news", "partial.example", "/News/"},
        {"a.sub.casino.example", "/", ~std::uint64_t{0}, "gambling", "casino.example", ""},
        {"a.sub.casino.example", "/news/", mask({"news"}), "news", "casino.example", "/news/"},
        {"a.sub.casino.example", "/", mask({"news"}), "news", "sub.casino.example", ""},
    };
    for (const Case& c : cases) {
        const BlacklistMatch m = store_->match(c.host, c.path, c.mask);
        SCOPED_TRACE(std::string(c.host) + c.path);
        if (!*c.category) {
            EXPECT_FALSE(m);
            continue;
        }
        ASSERT_TRUE(m);
        EXPECT_EQ(store_->categories()[static_cast<std::size_t>(m.category)], c.category);
        EXPECT_EQ(m.domain, c.domain);
        EXPECT_EQ(m.prefix, c.prefix);
    }
}

TEST_F(BlacklistFixture, SearchListsRowsInCategoryNameAndLineOrder) {
    auto rows = [&](const BlacklistSearch& s) {
        std::vector<std::string> out;
        for (const BlacklistRow& r : s.rows)
            out.push_back(store_->categories()[static_cast<std::size_t>(r.category)] + " " + std::string(r.domain) +
                          std::string(r.path));
        return out;
    };
    const BlacklistSearch all = store_->search(~std::uint64_t{0}, {}, {});
    EXPECT_FALSE(all.more);
    EXPECT_EQ(rows(all), (std::vector<std::string>{
                             "adult 10.1.2.3/", "adult 2.3.0.4/", "adult 2001:db8::1/", "adult blocked.example/",
                             "adult partial.example/bad/", "adult under_score.example/", "adult www.deep.example/x/y",
                             "gambling blocked.example/", "gambling casino.example/",
                             "news casino.example/news/", "news partial.example/News/", "news sub.casino.example/"}));

    // Only the categories asked for, the names and paths that pass.
    auto contains = [](const char* part) {
        return [part](std::string_view text) { return text.find(part) != std::string_view::npos; };
    };
    EXPECT_EQ(rows(store_->search(mask({"news"}), contains("casino"), {})),
              (std::vector<std::string>{"news casino.example/news/", "news sub.casino.example/"}));
    EXPECT_EQ(rows(store_->search(~std::uint64_t{0}, {}, contains("/n"))),
              (std::vector<std::string>{"news casino.example/news/"}));
    EXPECT_TRUE(store_->search(0, {}, {}).rows.empty());

    // Cut after the first rows in order, with the rest announced.
    const BlacklistSearch cut = store_->search(~std::uint64_t{0}, {}, {}, 3);
    EXPECT_TRUE(cut.more);
    EXPECT_EQ(rows(cut), (std::vector<std::string>{"adult 10.1.2.3/", "adult 2.3.0.4/", "adult 2001:db8::1/"}));
}

TEST(BlacklistStore, SearchShowsTheFirstThousandRowsOfALongCategory) {
    // 1,500 names written in shuffled order.
    std::vector<std::string> names;
    for (int i = 0; i < 1500; i++) names.push_back("host" + std::to_string(10000 + i) + ".example");
    std::vector<std::string> shuffled = names;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(30));
    std::string text;
    for (const std::string& n : shuffled) text += n + "\n";
    TempDir dir;
    write_list(dir, "spam", "domains", text);
    BlacklistLoadStats stats;
    auto store = BlacklistStore::load(dir.path(), stats);
    ASSERT_EQ(store->size(), 1500u);

    const BlacklistSearch s = store->search(1, {}, {});
    EXPECT_TRUE(s.more);
    ASSERT_EQ(s.rows.size(), BLACKLIST_SEARCH_ROWS);
    for (std::size_t i = 0; i < s.rows.size(); i++) ASSERT_EQ(s.rows[i].domain, names[i]) << i;

    // Exactly as many rows as the limit: nothing more to announce.
    const BlacklistSearch few = store->search(1, [](std::string_view d) { return d < "host11000"; }, {});
    EXPECT_EQ(few.rows.size(), 1000u);
    EXPECT_FALSE(few.more);
}

TEST(BlacklistStore, LinesAtTheLengthLimitAndAcrossReadBlocks) {
    TempDir dir;
    const std::string at_limit = "limit.example/" + std::string(BLACKLIST_MAX_LINE - 14, 'p');
    const std::string over_limit = "over.example/" + std::string(BLACKLIST_MAX_LINE - 12, 'p');
    ASSERT_EQ(at_limit.size(), BLACKLIST_MAX_LINE);
    ASSERT_EQ(over_limit.size(), BLACKLIST_MAX_LINE + 1);
    // The limit is on the line without its CR. Many lines, so that some
    // straddle the reader's blocks, and one line longer than a block.
    std::string text = at_limit + "\r\n" + over_limit + "\n" + std::string(600 * 1024, 'x') + "\n";
    for (int i = 0; i < 40000; i++) text += "n" + std::to_string(i) + ".example/p\r\n";
    text += "last.example/p";
    write_list(dir, "c", "urls", text);
    BlacklistLoadStats stats;
    auto store = BlacklistStore::load(dir.path(), stats);
    EXPECT_EQ(stats.lines, 40004u);
    EXPECT_EQ(stats.skipped, 2u);
    EXPECT_EQ(store->size(), 40002u);
    EXPECT_EQ(store->categories_of("limit.example", "/" + std::string(BLACKLIST_MAX_LINE - 14, 'P') + "/x"), 1u);
    EXPECT_EQ(store->categories_of("over.example", "/" + std::string(BLACKLIST_MAX_LINE - 13, 'p')), 0u);
    for (int i : {0, 1, 9999, 20000, 39999})
        EXPECT_EQ(store->categories_of("n" + std::to_string(i) + ".example", "/p"), 1u) << i;
    EXPECT_EQ(store->categories_of("last.example", "/p"), 1u);
}

TEST(BlacklistStore, KeepsTheFirstSixtyFourCategoriesInNameOrder) {
    TempDir dir;
    for (int i = 0; i < 66; i++) {
        const std::string name = "cat" + std::to_string(100 + i);
        write_list(dir, name, "domains", name + ".example\n");
    }
    BlacklistLoadStats stats;
    auto store = BlacklistStore::load(dir.path(), stats);
    ASSERT_EQ(store->categories().size(), BLACKLIST_MAX_CATEGORIES);
    EXPECT_EQ(stats.dropped, (std::vector<std::string>{"cat164", "cat165"}));
    EXPECT_EQ(store->categories_of("cat163.example", "/"), std::uint64_t{1} << 63);
    EXPECT_EQ(store->categories_of("cat100.example", "/"), 1u);
    EXPECT_EQ(store->categories_of("cat164.example", "/"), 0u);
    const BlacklistMatch m = store->match("www.cat163.example", "/", ~std::uint64_t{0});
    EXPECT_EQ(m.category, 63);
}

TEST(BlacklistStore, AMissingDirectoryListsNothing) {
    TempDir dir;
    BlacklistLoadStats stats;
    auto store = BlacklistStore::load(dir.file("absent"), stats);
    EXPECT_FALSE(stats.opened);
    EXPECT_TRUE(store->categories().empty());
    EXPECT_EQ(store->categories_of("blocked.example", "/"), 0u);
    EXPECT_FALSE(store->match("blocked.example", "/", ~std::uint64_t{0}));
    EXPECT_TRUE(store->search(~std::uint64_t{0}, {}, {}).rows.empty());
    // An empty store is usable too.
    EXPECT_EQ(BlacklistStore().categories_of("blocked.example", "/"), 0u);
}

}  // namespace

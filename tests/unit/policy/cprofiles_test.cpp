// Category profiles: score ranges, the two passes that add and remove
// profiles, the lines of the hint and cache files, the bounded cache, and
// the saved file with what wins when it is read back.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "http/header.h"
#include "log_capture.h"
#include "policy/cprofiles.h"
#include "section_support.h"
#include "section_xml.h"
#include "test_support.h"

namespace {

TEST(CProfilesParse, ScoreRanges) {
    struct Case {
        std::string text;
        int low, high;
    } cases[] = {
        {"10-20", 10, 20},      {"50", 50, 50},  {"5-10-20", 5, 20}, {"abc", 0, 0},   {"-5", 0, 5},
        {" 7- 9", 7, 9},        {"100-", 100, 0}, {"99999999999-1", INT_MAX, 1},
    };
    for (const Case& c : cases) {
        const ScoreRange r = parse_score_range(c.text);
        EXPECT_EQ(r.low, c.low) << c.text;
        EXPECT_EQ(r.high, c.high) << c.text;
    }
    EXPECT_TRUE(parse_score_range("10-20").contains(10));
    EXPECT_TRUE(parse_score_range("10-20").contains(20));
    EXPECT_FALSE(parse_score_range("10-20").contains(21));
    EXPECT_FALSE(parse_score_range("0-100").contains(-1));
}

std::string values_line(int first, int count = 32, int rest = 0) {
    std::string text = std::to_string(first);
    for (int i = 1; i < count; i++) text += "," + std::to_string(rest);
    return text;
}

TEST(CProfilesParse, FileLines) {
    struct Case {
        std::string line;
        bool ok;
    } cases[] = {
        {"news.example\t" + values_line(7), true},
        {"news.example\t" + values_line(7) + "\r", true},
        {"news.example\t" + values_line(65535), true},
        {"news.example\t" + values_line(65536), false},      // out of range
        {"news.example\t" + values_line(-1), false},         // below 0
        {"news.example\t" + values_line(1, 31), false},      // too few values
        {"news.example\t" + values_line(1, 33), false},      // too many
        {"news.example\t" + values_line(1) + ",", false},    // trailing comma
        {"news.example\t" + values_line(1) + " x", false},   // text after
        {"news.example\t" + values_line(1, 32, 1) + "0000000", false},
        {"news example\t" + values_line(1), false},          // blank in host
        {"\t" + values_line(1), false},                      // no host
        {"news.example " + values_line(1), false},           // no tab
        {std::string(1024, 'a') + "\t" + values_line(1), true},
        {std::string(1025, 'a') + "\t" + values_line(1), false},
        {"h\t" + values_line(1) + std::string(2047, ' '), false},  // over-long line
    };
    for (const Case& c : cases) {
        std::string host;
        CategoryValues values{};
        EXPECT_EQ(cp_parse_line(c.line, host, values), c.ok) << c.line.substr(0, 80);
    }
    std::string host;
    CategoryValues values{};
    ASSERT_TRUE(cp_parse_line("News.Example\t1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,"
                              "26,27,28,29,30,31,32",
                              host, values));
    EXPECT_EQ(host, "News.Example");
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[31], 32);
}

CategoryValues scores(int news) {
    CategoryValues v{};
    v[static_cast<std::size_t>(cp_category_index("news"))] = news;
    return v;
}

TEST(CProfilesCache, KeysBoundAndFirstRecordWins) {
    CategoryCache cache(3);
    cache.add("hint.example", scores(1), CategoryCache::Source::hint);
    cache.add("HINT.example.", scores(2), CategoryCache::Source::saved);
    for (int i = 0; i < 5; i++) cache.add("h" + std::to_string(i) + ".example", scores(i), CategoryCache::Source::service);
    // Hint records are never evicted; the others are held to three, the
    // oldest going first (the saved record of hint.example among them).
    EXPECT_EQ(cache.evictable(), 3u);
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_FALSE(cache.find("h0.example"));
    EXPECT_FALSE(cache.find("h1.example"));
    ASSERT_TRUE(cache.find("h4.example"));
    EXPECT_EQ(*cache.find("hint.example"), scores(1));
    // Keys without regard to case or a trailing dot; "ab" and "ba" apart.
    cache.add("ab.example", scores(10), CategoryCache::Source::service);
    cache.add("ba.example", scores(20), CategoryCache::Source::service);
    EXPECT_EQ(*cache.find("AB.Example."), scores(10));
    EXPECT_EQ(*cache.find("ba.example"), scores(20));
    // A second service answer for a host does not add a record.
    cache.add("ba.example", scores(30), CategoryCache::Source::service);
    EXPECT_EQ(*cache.find("ba.example"), scores(20));
}

TEST(CProfilesCache, PurgeRevealsTheNextRecord) {
    CategoryCache cache;
    cache.add("both.example", scores(1), CategoryCache::Source::hint);
    cache.add("both.example", scores(2), CategoryCache::Source::saved);
    EXPECT_EQ(*cache.find("both.example"), scores(1));
    EXPECT_TRUE(cache.purge("both.example"));
    EXPECT_EQ(*cache.find("both.example"), scores(2));
    EXPECT_TRUE(cache.purge("both.example"));
    EXPECT_FALSE(cache.find("both.example"));
    EXPECT_FALSE(cache.purge("both.example"));
}

TEST(CProfilesCache, SaveCopyCountsOnlyWhatItHeld) {
    CategoryCache cache;
    cache.add("hint.example", scores(1), CategoryCache::Source::hint);
    cache.add("saved.example", scores(2), CategoryCache::Source::saved);
    // Nothing new since the files were read: nothing to save.
    EXPECT_FALSE(cache.copy_for_save());
    cache.add("asked.example", scores(3), CategoryCache::Source::service);
    std::optional<CategoryCache::Copy> copy = cache.copy_for_save();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->records, 2u);  // hints stay in their own files
    EXPECT_EQ(copy->text.find("hint.example"), std::string::npos);
    EXPECT_EQ(copy->text.front(), '\n');
    EXPECT_NE(copy->text.back(), '\n');
    // A record that came while the copy was written stays unsaved.
    cache.add("later.example", scores(4), CategoryCache::Source::service);
    cache.saved(copy->unsaved);
    EXPECT_EQ(cache.unsaved(), 1u);
}

struct Rule {
    std::string comment;
    std::string categories;
    std::string scorerange;
    std::string addprofiles{};
    std::string removeprofiles{};
    std::string profiles{};
    bool log = true;
};

class CProfilesTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_.make(cprofiles_section);
    }
    void TearDown() override {
        section_.reset();
        LogCaptureTest::TearDown();
    }

    void configure(const std::vector<Rule>& rules, const vtest::Fields& globals = {}) {
        vtest::SectionXml x("cProfiles");
        vtest::Fields g{{"enabled", true}, {"zone", ""}};
        for (const auto& f : globals) g.push_back(f);
        x.set(g);
        for (const Rule& r : rules)
            x.entry("rule", {{"comment", r.comment},
                             {"log", r.log},
                             {"profiles", r.profiles},
                             {"categories", r.categories},
                             {"scorerange", r.scorerange},
                             {"addprofiles", r.addprofiles},
                             {"removeprofiles", r.removeprofiles}});
        vtest::configure(*section_, x.xml());
    }

    // A request for `host` whose values are those of `values` (news) and
    // whose profiles are `profiles`.
    std::unique_ptr<CONNECTION_T> request(const std::string& host, std::vector<std::string> profiles = {}) {
        auto c = std::make_unique<CONNECTION_T>();
        c->ip = "192.0.2.7";
        c->request = header_new();
        c->request->type = HEADER_PROXY;
        c->request->method = "GET";
        c->request->proto = "http";
        c->request->host = host;
        c->request->port = 80;
        c->request->file = "/";
        c->profiles = std::move(profiles);
        return c;
    }

    vtest::ScopedSection<CPROFILES_Section> section_;
};

TEST_F(CProfilesTest, PassesAddAndRemove) {
    configure({
        {"plain", "sports,news", "100-1000", "newsreader", "kids"},
        {"conditioned", "news", "500", "staff-news", "", "staff"},
        {"again", "news,sports", "0-1000", "newsreader,extra", ""},
        {"both", "news", "500", "both", "both"},
        {"low", "news", "0-10", "never"},
    });
    section_->cache().add("news.example", scores(500), CategoryCache::Source::hint);

    // Pass 0: only entries without profile conditions.
    auto c = request("news.example", {"staff", "kids"});
    cprofiles_first(c.get());
    EXPECT_EQ(c->categories[21], 500);
    EXPECT_EQ(c->profiles, (std::vector<std::string>{"staff", "newsreader", "extra"}));
    // Pass 1: the conditioned entry too; nothing is added twice.
    cprofiles_second(c.get());
    EXPECT_EQ(c->profiles, (std::vector<std::string>{"staff", "newsreader", "extra", "staff-news"}));
    EXPECT_TRUE(logged("cProfiles: host:news.example Added:  Profile: newsreader"));
    EXPECT_TRUE(logged("cProfiles: host:news.example Removed:  Profile: kids"));

    // Without the condition's profile, pass 1 leaves it out.
    auto other = request("news.example");
    cprofiles_second(other.get());
    EXPECT_EQ(other->profiles, (std::vector<std::string>{"newsreader", "extra"}));
}

TEST_F(CProfilesTest, UnknownHostsAndMalformedEntries) {
    configure({
        {"any score", "news", "0-100", "scored"},
        {"no categories", "", "0-100", "x"},
        {"no range", "news", "", "x"},
        {"empty name", "unknown,,news", "0-100000", "named"},
        {"silent", "", "0-100", "x", "", "", false},
    });
    // Not in the cache: the values stay -1 and no range of scores holds.
    auto c = request("unknown.example");
    cprofiles_first(c.get());
    EXPECT_EQ(c->categories[0], -1);
    EXPECT_TRUE(c->profiles.empty());
    EXPECT_EQ(section_->queries(), 0u);  // the passes never ask the service
    EXPECT_TRUE(logged("cprofiles: [IP:192.0.2.7] malformed entry: category not specified."));
    EXPECT_TRUE(logged("cprofiles: [IP:192.0.2.7] malformed entry: score range not specified."));

    section_->cache().add("low.example", scores(50), CategoryCache::Source::hint);
    clear_log();
    auto low = request("LOW.example.");
    cprofiles_first(low.get());
    EXPECT_EQ(low->profiles, (std::vector<std::string>{"scored", "named"}));
    EXPECT_TRUE(logged("cprofiles: [IP:192.0.2.7] malformed specification of category"));
}

TEST_F(CProfilesTest, SavedFileRoundTripAndHintsWin) {
    vtest::TempDir dir;
    const std::string hints = dir.path() + "/hints";
    configure({}, {{"hintsdirectory", hints}});
    section_->cache().add("asked.example", scores(500), CategoryCache::Source::service);
    section_->cache().add("both.example", scores(1), CategoryCache::Source::service);
    ASSERT_TRUE(section_->save());  // creates the directory
    const std::string saved = vtest::read_file(hints + "/cprofiles.cache");
    EXPECT_EQ(saved.front(), '\n');
    EXPECT_NE(saved.back(), '\n');
    EXPECT_NE(saved.find("\nasked.example\t0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,500,0,0,0,0,0,0,0,0,0,0"),
              std::string::npos)
        << saved;
    EXPECT_EQ(section_->cache().unsaved(), 0u);
    dir.write("hints/local.cprofiles", "# a comment\nboth.example\t" + values_line(9) + "\r\nbad line\n");
    dir.write("hints/other.cprofiles.txt", "ignored.example\t" + values_line(9) + "\n");

    // Another process reads it back: the hint first, then the saved file.
    section_.make(cprofiles_section);
    configure({}, {{"hintsdirectory", hints}});
    section_->load_files();
    EXPECT_EQ(*section_->cached("asked.example"), scores(500));
    EXPECT_EQ((*section_->cached("both.example"))[0], 9);
    EXPECT_FALSE(section_->cached("ignored.example"));
    EXPECT_TRUE(logged("skipped 2 malformed lines"));
    // What was read is not saved again.
    EXPECT_EQ(section_->cache().unsaved(), 0u);
    section_->cache().purge("both.example");
    EXPECT_EQ(*section_->cached("both.example"), scores(1));
}

}  // namespace

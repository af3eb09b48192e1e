// Transfer limits: which entries decide a request (refusals, the lowest
// allowances, the smallest rate, a rate of 0 removing the pacing), counting
// in 64 bits that saturate, the modes, the reset of ended windows, and a
// request starting from no limit on a kept-alive connection.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "config/section.h"
#include "http/header.h"
#include "net/atom.h"
#include "policy/limits.h"
#include "log_capture.h"
#include "section_support.h"
#include "test_support.h"

namespace {

constexpr uint64_t GiB = 1ULL << 30;

struct tm at(int hour, int minute = 0) {
    struct tm t = {};
    t.tm_year = 126;
    t.tm_mon = 4;
    t.tm_mday = 15;
    t.tm_wday = 3;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

class LimitsTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_.make(limit_section);
        c_.ip = "192.0.2.7";
        c_.request = http_header_parse_request("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n");
        ASSERT_TRUE(c_.request);
    }
    void TearDown() override {
        section_.reset();
        LogCaptureTest::TearDown();
    }
    void configure(const std::vector<vtest::Fields>& entries, bool enabled = true) {
        vtest::SectionXml x("limits");
        x.set("enabled", enabled);
        for (const vtest::Fields& e : entries) x.entry("limit", e);
        vtest::configure(*section_, x.xml());
    }
    const LimitConfig& config() {
        config_ = section_->config();
        return *config_;
    }
    LimitDecision decide(const struct tm& now = at(12)) {
        return config().decide(&c_, now, ALLOWANCE_UNLIMITED, ALLOWANCE_UNLIMITED);
    }

    vtest::ScopedSection<LimitSection> section_;
    std::shared_ptr<const LimitConfig> config_;
    CONNECTION_T c_;
};

TEST_F(LimitsTest, TheSmallestRateWinsAndAnEntryWithoutOneRemovesThePacing) {
    struct Case {
        const char* name;
        std::vector<unsigned> rates;  // of the entries, in order
        unsigned paced;
    } cases[] = {
        {"one entry", {50000}, 50000},
        {"the smaller one later", {50000, 20000}, 20000},
        {"a larger one later leaves the smaller", {20000,50000}, 20000},
        {"an entry without a rate after them removes it", {50000, 20000, 0}, 0},
        {"and a rate after that sets its own", {50000, 20000, 0, 30000}, 30000},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<vtest::Fields> entries;
        for (unsigned rate : t.rates) entries.push_back({{"rate", std::to_string(rate)}});
        configure(entries);
        const LimitDecision d = decide();
        EXPECT_TRUE(d.any);
        EXPECT_EQ(d.rate, t.paced);
        EXPECT_EQ(d.bucket, nullptr);
    }

    // A shared entry paces every connection with its one bucket.
    configure({{{"rate", "100k"}, {"mode", "shared"}}});
    const LimitDecision a = decide();
    const LimitDecision b = decide();
    ASSERT_NE(a.bucket, nullptr);
    EXPECT_EQ(a.bucket, b.bucket);
    EXPECT_EQ(a.bucket->rate, 100u * 1024u);
}

TEST_F(LimitsTest, RefusalsAllowancesAndWhoIsExempt) {
    configure({{{"downloadquota", "10m"}, {"uploadquota", "1m"}},
               {{"downloadquota", "4m"}, {"requestquota", "3"}, {"profiles", "staff"}},
               {{"block", "true"}, {"hour", "9,17"}, {"profiles", "pupils"}}});
    LimitDecision d = decide();
    EXPECT_EQ(d.refusing, nullptr);
    EXPECT_EQ(d.transfer_limit, 10ULL << 20);
    EXPECT_EQ(d.upload_limit, 1ULL << 20);

    // The lower allowance of two entries wins; the request quota refuses
    // once it is used up.
    c_.profiles = {"staff"};
    d = decide();
    EXPECT_EQ(d.transfer_limit, 4ULL << 20);
    EXPECT_EQ(d.downloadquota, 4ULL << 20);
    for (int i = 0; i < 3; i++) config().count(&c_, at(12), 0, false, 0);
    d = decide();
    ASSERT_NE(d.refusing, nullptr);
    EXPECT_FALSE(d.time_block);

    // A time block inside its window, not outside it.
    c_.profiles = {"pupils"};
    d = decide(at(10));
    ASSERT_NE(d.refusing, nullptr);
    EXPECT_TRUE(d.time_block);
    EXPECT_EQ(decide(at(18)).refusing, nullptr);

    // An exempt request, or the section off: nothing applies.
    c_.bypass = BYPASS_LIMITS;
    d = decide(at(10));
    EXPECT_FALSE(d.any);
    EXPECT_EQ(d.refusing, nullptr);
    EXPECT_EQ(d.transfer_limit, ALLOWANCE_UNLIMITED);
    c_.bypass = 0;
    configure({{{"block", "true"}}}, false);
    EXPECT_EQ(decide().refusing, nullptr);
}

TEST_F(LimitsTest, CountersAre64BitSaturateAndFollowTheModes) {
    configure({{{"downloadquota", "6g"}, {"uploadquota", "6g"}},
               {{"downloadquota", "1g"}, {"mode", "cached"}},
               {{"downloadquota", "1g"}, {"requestquota", "1"}, {"mode", "nocount"}}});
    const LimitConfig& cfg = config();
    ASSERT_EQ(cfg.entries.size(), 3u);
    EXPECT_EQ(cfg.entries[0].downloadquota, 6 * GiB);

    // 5 GiB in one request counts as 5 GiB (no wrap at 4 GiB).
    cfg.count(&c_, at(12), 5 * GiB, false, 5 * GiB);
    EXPECT_EQ(cfg.entries[0].usage->downloaded.load(), 5 * GiB);
    EXPECT_EQ(cfg.entries[0].usage->uploaded.load(), 5 * GiB);
    EXPECT_EQ(decide().transfer_limit, 0u);  // the 1g entry is used up
    EXPECT_EQ(cfg.entries[2].usage->downloaded.load(), 0u);
    EXPECT_EQ(cfg.entries[2].usage->requested.load(), 0u);

    // A copy from the cache counts only for the entry whose mode says so.
    cfg.count(&c_, at(12), 1000, true, 0);
    EXPECT_EQ(cfg.entries[0].usage->downloaded.load(), 5 * GiB);
    EXPECT_EQ(cfg.entries[1].usage->downloaded.load(), 5 * GiB + 1000);

    // Near the top the counter stops instead of wrapping to a small value.
    std::atomic<uint64_t> counter{UINT64_MAX - 5};
    counter_add_saturating(counter, 10);
    EXPECT_EQ(counter.load(), UINT64_MAX);
}

TEST_F(LimitsTest, EndedWindowsStartAgainFromZero) {
    configure({{{"downloadquota", "1m"}, {"hour", "9,17"}}, {{"downloadquota", "1m"}}});
    const LimitConfig& cfg = config();
    cfg.count(&c_, at(12), 1 << 20, false, 0);
    EXPECT_EQ(decide(at(12)).transfer_limit, 0u);
    cfg.reset(at(17, 59));  // the window still holds
    EXPECT_EQ(cfg.entries[0].usage->downloaded.load(), 1u << 20);
    cfg.reset(at(18));
    EXPECT_EQ(cfg.entries[0].usage->downloaded.load(), 0u);
    // An entry without a window runs until the next configuration load.
    EXPECT_EQ(cfg.entries[1].usage->downloaded.load(), 1u << 20);
    configure({{{"downloadquota", "1m"}}});
    EXPECT_EQ(config().entries[0].usage->downloaded.load(), 0u);
}

TEST_F(LimitsTest, EachRequestStartsFromNoLimit) {
    // The last request's allowances stay behind on a kept-alive connection
    // only until the next request's first check.
    c_.transfer_limit = 5;
    c_.upload_limit = 5;
    configure({});
    EXPECT_FALSE(section_->check_and_block(&c_, true));
    EXPECT_EQ(c_.transfer_limit, ALLOWANCE_UNLIMITED);
    EXPECT_EQ(c_.upload_limit, ALLOWANCE_UNLIMITED);
    EXPECT_TRUE(c_.flags & CONN_LIMIT_COUNT);

    configure({{{"downloadquota", "2m"}}, {{"downloadquota", "1m"}, {"profiles", "late"}}});
    EXPECT_FALSE(section_->check_and_block(&c_, true));
    EXPECT_EQ(c_.transfer_limit, 2ULL << 20);
    EXPECT_EQ(c_.variables["DOWNLOADLIMIT"], std::to_string(2ULL << 20));
    // The second check only lowers.
    c_.profiles = {"late"};
    EXPECT_FALSE(section_->check_and_block(&c_, false));
    EXPECT_EQ(c_.transfer_limit, 1ULL << 20);
    c_.profiles.clear();
    EXPECT_FALSE(section_->check_and_block(&c_, false));
    EXPECT_EQ(c_.transfer_limit, 1ULL << 20);
}

}  // namespace

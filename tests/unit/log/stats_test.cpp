// Statistics: counting, shares, bounded groups, saturation, refused
// callbacks, and exact totals under concurrent counting.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/stats.h"

namespace {

TEST(StatGroup, CountsOnlyExistingCountersAndTakesBackADecrement) {
    StatGroup g("cache", STAT_SHARES);
    ASSERT_TRUE(g.Add("hit", STAT_COUNT));
    ASSERT_TRUE(g.Add("miss", STAT_COUNT));
    EXPECT_FALSE(g.Add("hit", STAT_COUNT));
    for (int i = 0; i < 3; i++) g.Increment("hit");
    g.Increment("miss");
    EXPECT_EQ(g.Increment("nothing"), 0u);
    EXPECT_EQ(g.Size(), 2u);
    EXPECT_EQ(g.Total(), 4u);
    g.Increment("hit");
    g.Decrement("hit");
    EXPECT_EQ(g.Value("hit"), 3u);
    EXPECT_EQ(g.Total(), 4u);
}

TEST(StatGroup, CountersSaturateInsteadOfWrapping) {
    StatGroup g("network", STAT_VALUES);
    ASSERT_TRUE(g.Add("bytes in", STAT_SIZE));
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    g.Increment("bytes in", max - 1);
    EXPECT_EQ(g.Increment("bytes in", 5), max);
    EXPECT_EQ(g.Total(), max);
    g.Decrement("bytes in", max);
    EXPECT_EQ(g.Decrement("bytes in", 7), 0u);
    EXPECT_EQ(g.Total(), 0u);
}

TEST(StatGroup, ABoundedGroupDropsTheCounterChangedLongestAgo) {
    StatGroup g("hosts", STAT_SHARES);
    g.Limit(STAT_LIMIT, STAT_PRUNE_OLDEST);
    for (int i = 0; i < 99; i++) g.IncrementOrAdd("host" + std::to_string(i));
    EXPECT_EQ(g.Size(), 99u);
    // host0 is refreshed, so host1 is now the one changed longest ago.
    g.Increment("host0");
    g.IncrementOrAdd("new");
    EXPECT_EQ(g.Size(), 99u);
    EXPECT_EQ(g.Value("host1"), 0u);
    EXPECT_EQ(g.Value("host0"), 2u);
    // A new counter counts at once: it is never the one dropped for itself.
    EXPECT_EQ(g.Value("new"), 1u);
}

TEST(StatGroup, CallbacksThatDoNotFitAreRefusedWhenAdded) {
    StatGroup shares("cache", STAT_SHARES);
    EXPECT_FALSE(shares.Add("n", stat_number_callback([] { return uint64_t{1}; }), STAT_COUNT));
    EXPECT_FALSE(shares.Add("s", STAT_SIZE));
    StatGroup values("system", STAT_VALUES);
    EXPECT_FALSE(values.Add("t", stat_text_callback([] { return std::string("x"); }), STAT_COUNT));
    EXPECT_FALSE(values.Add("n", stat_number_callback([] { return uint64_t{1}; }), STAT_TEXT));
    ASSERT_TRUE(values.Add("t", stat_text_callback([] { return std::string("text"); }), STAT_TEXT));
    ASSERT_TRUE(values.Add("n", stat_number_callback([] { return uint64_t{42}; }), STAT_SIZE));
    StatGroupView view = values.Snapshot();
    ASSERT_EQ(view.counters.size(), 2u);
    EXPECT_EQ(view.counters[0].text, "text");
    EXPECT_EQ(view.counters[1].value, 42u);
    // A callback counter is never changed by counting.
    EXPECT_EQ(values.Increment("n"), 0u);
}

TEST(Stats, ProcessWideSetHasItsGroupsInOrder) {
    globalstats_init();
    ASSERT_NE(globalstats, nullptr);
    std::vector<std::string> names;
    for (const StatGroupView& g : globalstats->Snapshot()) names.push_back(g.name);
    const std::vector<std::string> expected = {"system", "requests", "network", "DNS cache", "cache", "cache refresh",
                                               "connection pool", "hosts", "mimes", "users", "ip addresses"};
    EXPECT_EQ(names, expected);
    auto entry = userstats_init();
    names.clear();
    for (const StatGroupView& g : entry->Snapshot()) names.push_back(g.name);
    EXPECT_EQ(names, (std::vector<std::string>{"requests", "cache", "cache refresh", "hosts", "mimes"}));
}

// Many threads count the same counters, and create-and-count counters of
// a bounded family that is never full: every count arrives.
TEST(StatsStress, ConcurrentCountersEndExact) {
    Stats s;
    s.AddGroup("requests", STAT_VALUES);
    s.AddCounter("requests", "HTTP requests", STAT_COUNT);
    s.AddGroup("hosts", STAT_SHARES);
    s.Limit("hosts", STAT_LIMIT, STAT_PRUNE_OLDEST);
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 2000;
    constexpr int HOSTS = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++) {
        workers.emplace_back([&s, t] {
            for (int i = 0; i < ROUNDS; i++) {
                s.Increment("requests", "HTTP requests");
                s.IncrementOrAdd("hosts", "host" + std::to_string((i + t) % HOSTS));
                if (i % 100 == 0) (void)s.Snapshot();
            }
        });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(s.Group("requests")->Value("HTTP requests"), uint64_t{THREADS} * ROUNDS);
    StatGroup* hosts = s.Group("hosts");
    EXPECT_EQ(hosts->Total(), uint64_t{THREADS} * ROUNDS);
    EXPECT_EQ(hosts->Size(), std::size_t{HOSTS});
    uint64_t sum = 0;
    for (int h = 0; h < HOSTS; h++) sum += hosts->Value("host" + std::to_string(h));
    EXPECT_EQ(sum, uint64_t{THREADS} * ROUNDS);
}

}  // namespace

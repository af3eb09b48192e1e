// Timer list ordering and re-scheduling.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "base/timers.h"
#include "log/compat.h"

namespace {

// Shared log, one entry per callback run; record_arg appends the string it is given, so a callback
// can be told apart by its argument.
std::string calls;
void record_a(void*) { calls += "a"; }
void record_b(void*) { calls += "b"; }
void record_arg(void* p) { calls += static_cast<const char*>(p); }

// Timers due in 5, 5 and 1 seconds; a check at now plus 5 runs all three by due time, and the two
// with the same time in the order they were added, giving "xba".
TEST(Timers, SameSecondRunsInInsertionOrder) {
    std::unique_ptr<TIMERS> t(timers_init());
    calls.clear();
    timers_add(t.get(), 5, 0, record_b, nullptr);
    timers_add(t.get(), 5, 0, record_a, nullptr);
    timers_add(t.get(), 1, 0, record_arg, const_cast<char*>("x"));
    timers_check(t.get(), time(nullptr) + 5);
    EXPECT_EQ(calls, "xba");
    EXPECT_TRUE(t->entries.empty());  // one-shot timers are gone
}

TEST(Timers, PeriodicReschedulesWithoutBurst) {
    std::unique_ptr<TIMERS> t(timers_init());
    calls.clear();
    // TIMER_REPEAT keeps the entry after it runs; when checked on time, the next due time is the
    // old one plus the 10-second period.
    int id = timers_add(t.get(), 10, TIMER_REPEAT, record_a, nullptr);
    time_t first_due = t->entries.front().due;
    timers_check(t.get(), first_due);
    EXPECT_EQ(calls, "a");
    ASSERT_EQ(t->entries.size(), 1u);
    EXPECT_EQ(t->entries.front().due, first_due + 10);
    // Checked long after it was due: runs once, next run one second later.
    time_t late = first_due + 100;
    timers_check(t.get(), late);
    EXPECT_EQ(calls, "aa");
    EXPECT_EQ(t->entries.front().due, late + 1);
    // The id returned by timers_add is what removes a repeating timer.
    timers_remove(t.get(), id);
    EXPECT_TRUE(t->entries.empty());
}

// wsa_strerror gives the errno name and its message joined by a colon; 0 gives an empty string.
TEST(Compat, StrerrorForm) {
    EXPECT_EQ(wsa_strerror(0), "");
    EXPECT_EQ(wsa_strerror(2), "ENOENT: No such file or directory");
    EXPECT_EQ(wsa_strerror(111), "ECONNREFUSED: Connection refused");
    EXPECT_EQ(wsa_strerror(500), "OK");
}

}  // namespace

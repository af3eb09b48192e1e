// The string-keyed table behind the DNS cache: its hash values, chains,
// insertion that keeps an existing entry, case-insensitive keys within a
// bucket, purging and expiry.
#include <gtest/gtest.h>

#include <string>

#include "net/hash.h"

namespace {

TEST(HashKey, BucketsOfTheTableHash) {
    struct Case {
        const char* name;
        std::string key;
        int size;
        uint32_t bucket;
    } cases[] = {
        {"empty key", "", 8111, 0},
        {"one letter", "a", 8111, 1970},  // (20*97 + 24 + 6 + 8111) % 8111
        {"capital letter", "A", 8111, 1320},
        // Bytes above 0x7f count as negative, with arithmetic shifts:
        // 20*-23 - 6 - 2 + 8111.
        {"byte above 0x7f", "\xe9", 8111, 7643},
        {"two bytes", "ab", 8111, 3960},
        {"one bucket", "anything", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hash_key(c.size, c.key), c.bucket);
    }
    // The sum is unsigned: a negative byte with a small addend wraps around
    // instead of giving a negative bucket.
    EXPECT_EQ(hash_sum("\x80", 1), 4294964697u);
}

TEST(HashTable, InsertSearchPurgeWithinChains) {
    auto table = hash_create<std::string>(8111);
    // "ab" and "ba" sum alike: one chain, kept in insertion order.
    ASSERT_EQ(hash_key(8111, "ab"), hash_key(8111, "ba"));
    HASH_ENTRY<std::string>* ab = hash_insert(table.get(), "ab", std::string("first"));
    HASH_ENTRY<std::string>* ba = hash_insert(table.get(), "ba", std::string("second"));
    EXPECT_EQ(ab->time, 0);
    EXPECT_EQ(ab->tag, 0);
    const auto& chain = table->buckets[hash_key(8111, "ab")];
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain.front().key, "ab");
    EXPECT_EQ(chain.back().key, "ba");

    // An existing key keeps its entry and data; the new data is dropped.
    ab->time = 42;
    EXPECT_EQ(hash_insert(table.get(), "ab", std::string("other")), ab);
    EXPECT_EQ(ab->data, "first");
    EXPECT_EQ(ab->time, 42);
    EXPECT_EQ(hash_count(table.get()), 2u);

    EXPECT_EQ(hash_search(table.get(), "ba"), ba);
    EXPECT_EQ(hash_search(table.get(), "abc"), nullptr);

    // Letter case is ignored only where the other case lands in the same
    // bucket: not in a large table, always in a table of one bucket.
    EXPECT_EQ(hash_search(table.get(), "AB"), nullptr);
    auto one = hash_create<std::string>(1);
    HASH_ENTRY<std::string>* host = hash_insert(one.get(), "host.example", std::string("10.0.0.1"));
    EXPECT_EQ(hash_search(one.get(), "HOST.Example"), host);

    EXPECT_TRUE(hash_purge(table.get(), "ab"));
    EXPECT_FALSE(hash_purge(table.get(), "ab"));
    EXPECT_EQ(hash_search(table.get(), "ba"), ba);  // its neighbour stays where it was
    EXPECT_EQ(hash_count(table.get()), 1u);
    hash_destroy(table);
    EXPECT_EQ(table, nullptr);
}

TEST(HashTable, ExpiryRemovesWhatIsAgeOrOlder) {
    auto table = hash_create<int>(7);
    const time_t now = 1000000;
    struct Case {
        const char* key;
        time_t time;
        bool stays;
    } cases[] = {
        {"older", now - 601, false},
        {"exactly the age", now - 600, false},
        {"just younger", now - 599, true},
        {"new", now, true},
    };
    for (const auto& c : cases) hash_insert(table.get(), c.key, 0)->time = c.time;
    EXPECT_EQ(hash_expire(table.get(), 600, now), 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(hash_search(table.get(), c.key) != nullptr, c.stays);
    }
    EXPECT_EQ(hash_expire(table.get(), 0, now), 2);
    EXPECT_EQ(hash_count(table.get()), 0u);
}

}  // namespace

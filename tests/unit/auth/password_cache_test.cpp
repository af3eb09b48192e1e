// The password cache: records by user and password that keep no password,
// replacement, removal of one record per user, expiry, the bounds on a
// chain and on the table, the locked entry points, and many workers using
// them at once (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth/password_cache.h"
#include "base/global.h"
#include "base/settings.h"
#include "net/hash.h"

namespace {

constexpr time_t NOW = 1000000;

// Whether the bytes of `needle` appear anywhere in the record.
bool record_holds(const PASSWORD_CACHE_ENTRY& e, const std::string& needle) {
    auto in = [&](const void* data, std::size_t size) {
        std::string_view bytes(static_cast<const char*>(data), size);
        return bytes.find(needle) != std::string_view::npos;
    };
    return in(e.user.data(), e.user.size()) || in(e.digest.data(), e.digest.size());
}

TEST(PasswordCache, BucketsUseTheCacheSizeAsAddend) {
    settings_reset();
    // The table hash with password_cachesize (8111 by default) added per byte.
    EXPECT_EQ(password_cache_key(8111, "a"), hash_key(8111, "a"));
    EXPECT_EQ(password_cache_key(8111, ""), 0u);
    // A small addend makes a negative byte's term negative: the sum wraps
    // as an unsigned number (4294964697 % 7), never a negative bucket.
    password_cachesize = 1;
    EXPECT_EQ(password_cache_key(7, "\x80"), 2u);
    settings_reset();
}

TEST(PasswordCache, RecordsByUserAndPassword) {
    auto table = password_cache_create(8111);
    const PASSWORD_CACHE_ENTRY* alice = password_cache_insert(table.get(), "alice", "secret", PASSWORD_ACCEPTED, NOW);
    password_cache_insert(table.get(), "alice", "wrong", PASSWORD_REJECTED, NOW + 1);
    password_cache_insert(table.get(), "Alice", "secret", PASSWORD_REJECTED, NOW + 2);

    struct Case {
        const char* name;
        const char* user;
        const char* password;
        int state;  // of the record found, PASSWORD_NONE for none
    } cases[] = {
        {"accepted", "alice", "secret", PASSWORD_ACCEPTED},
        {"rejected", "alice", "wrong", PASSWORD_REJECTED},
        {"user names compare exactly", "Alice", "secret", PASSWORD_REJECTED},
        {"another password", "alice", "Secret", PASSWORD_NONE},
        {"a password that is a prefix", "alice", "secre", PASSWORD_NONE},
        {"an unknown user", "bob", "secret", PASSWORD_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PASSWORD_CACHE_ENTRY* e = password_cache_search(table.get(), c.user, c.password);
        EXPECT_EQ(e ? e->state : PASSWORD_NONE, c.state);
    }
    // By user alone: the first record of the user, whatever its password.
    EXPECT_EQ(password_cache_search(table.get(), "alice"), alice);
    // No record keeps the password.
    EXPECT_FALSE(record_holds(*alice, "secret"));
    EXPECT_EQ(alice->time, NOW);
}

TEST(PasswordCache, UpdateReplacesAndUserRemovalTakesOne) {
    settings_reset();
    GLOBAL g;
    GLOBAL* saved = global;
    global = &g;
    g.password_cache = password_cache_create(101);

    EXPECT_EQ(check_password_cache("alice", "secret"), PASSWORD_NONE);
    update_password_cache("alice", "secret", PASSWORD_REJECTED);
    update_password_cache("alice", "secret", PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("alice", "secret"), PASSWORD_ACCEPTED);
    EXPECT_EQ(g.password_cache->count(), 1u);  // replaced, not added

    update_password_cache("alice", "old", PASSWORD_REJECTED);
    EXPECT_EQ(check_password_cache("alice"), PASSWORD_ACCEPTED);  // her first record
    // One record per call, even for a user with two.
    EXPECT_EQ(password_cache_flush_user("alice"), 1);
    EXPECT_EQ(g.password_cache->count(), 1u);
    EXPECT_EQ(check_password_cache("alice", "secret"), PASSWORD_NONE);
    EXPECT_EQ(check_password_cache("alice", "old"), PASSWORD_REJECTED);
    EXPECT_EQ(password_cache_flush_user("alice"), 1);
    EXPECT_EQ(password_cache_flush_user("alice"), 0);

    // Without a table nothing is cached and nothing is found.
    g.password_cache.reset();
    update_password_cache("bob", "builder", PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("bob", "builder"), PASSWORD_NONE);
    EXPECT_EQ(password_cache_flush_user("bob"), -1);
    global = saved;
}

TEST(PasswordCache, ExpiryAtTheAge) {
    auto table = password_cache_create(13);
    password_cache_insert(table.get(), "old", "pw", PASSWORD_ACCEPTED, NOW - 600);
    password_cache_insert(table.get(), "older", "pw", PASSWORD_REJECTED, NOW - 601);
    password_cache_insert(table.get(), "young", "pw", PASSWORD_REJECTED, NOW - 599);
    EXPECT_EQ(password_cache_expire(table.get(), 600, NOW), 2);
    EXPECT_EQ(password_cache_search(table.get(), "old"), nullptr);
    EXPECT_EQ(password_cache_search(table.get(), "older"), nullptr);
    ASSERT_NE(password_cache_search(table.get(), "young"), nullptr);
    // The cleaning timer runs every 600 seconds with the same age: a record
    // inserted just after one run survives the next and goes with the one
    // after.
    password_cache_expire(table.get(), 0, NOW);
    password_cache_insert(table.get(), "fresh", "pw", PASSWORD_ACCEPTED, NOW + 1);
    EXPECT_EQ(password_cache_expire(table.get(), 600, NOW + 600), 0);
    EXPECT_EQ(password_cache_expire(table.get(), 600, NOW + 1200), 1);
    EXPECT_EQ(table->count(), 0u);
}

TEST(PasswordCache, AFloodOfWrongPasswordsStaysBounded) {
    {
        // One user's wrong passwords share one chain: it keeps at most
        // PASSWORD_CHAIN_MAX records, dropping its oldest rejection first,
        // so the accepted record of the same user stays.
        auto table = password_cache_create(8111);
        password_cache_insert(table.get(), "alice", "secret", PASSWORD_ACCEPTED, NOW);
        for (int i = 0; i < 1000; i++)
            password_cache_insert(table.get(), "alice", "wrong" + std::to_string(i), PASSWORD_REJECTED, NOW + i);
        EXPECT_EQ(table->buckets[password_cache_key(8111, "alice")].size(), PASSWORD_CHAIN_MAX);
        EXPECT_NE(password_cache_search(table.get(), "alice", "secret"), nullptr);
        EXPECT_NE(password_cache_search(table.get(), "alice", "wrong999"), nullptr);
        EXPECT_EQ(password_cache_search(table.get(), "alice", "wrong0"), nullptr);
    }
    {
        // Many users: the table keeps at most PASSWORD_CACHE_FILL records per
        // bucket, dropping the oldest rejection anywhere first.
        auto table = password_cache_create(4);
        password_cache_insert(table.get(), "alice", "secret", PASSWORD_ACCEPTED, NOW);
        password_cache_insert(table.get(), "bob", "builder", PASSWORD_ACCEPTED, NOW);
        for (int i = 0; i < 100; i++)
            password_cache_insert(table.get(), "user" + std::to_string(i), "x", PASSWORD_REJECTED, NOW + i);
        EXPECT_EQ(table->count(), 4 * PASSWORD_CACHE_FILL);
        EXPECT_NE(password_cache_search(table.get(), "alice", "secret"), nullptr);
        EXPECT_NE(password_cache_search(table.get(), "bob", "builder"), nullptr);
        EXPECT_NE(password_cache_search(table.get(), "user99", "x"), nullptr);
        EXPECT_EQ(password_cache_search(table.get(), "user0", "x"), nullptr);
        // Accepted records alone: the oldest of them goes.
        auto small = password_cache_create(1);
        for (int i = 0; i < 5; i++)
            password_cache_insert(small.get(), "u" + std::to_string(i), "p", PASSWORD_ACCEPTED, NOW + i);
        EXPECT_EQ(small->count(), PASSWORD_CACHE_FILL);
        EXPECT_EQ(password_cache_search(small.get(), "u0"), nullptr);
        EXPECT_NE(password_cache_search(small.get(), "u4"), nullptr);
    }
}

TEST(PasswordCache, PasswordsCompareWhole) {
    EXPECT_TRUE(password_equal("secret", "secret"));
    EXPECT_FALSE(password_equal("secret", "secreT"));
    EXPECT_FALSE(password_equal("secret", "secret2"));
    EXPECT_FALSE(password_equal("", "x"));
    EXPECT_TRUE(password_equal("", ""));
    // The digest covers the user: one password of two users gives two.
    EXPECT_NE(password_digest("alice", "pw"), password_digest("bob", "pw"));
    EXPECT_NE(password_digest("alice", "pw"), password_digest("alic", "epw"));
}

// Workers check, update and flush while the cleaning timer runs.
TEST(PasswordCacheConcurrency, WorkersAndTheTimerAtOnce) {
    settings_reset();
    password_cachexpire = 0;  // every cleaning run empties the table
    GLOBAL g;
    GLOBAL* saved = global;
    global = &g;
    g.password_cache = password_cache_create(7);

    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &wrong] {
            const std::string user = "user" + std::to_string(t % 2);
            for (int i = 0; i < 300; i++) {
                const std::string password = "pw" + std::to_string(i % 5);
                update_password_cache(user, password, i % 2 ? PASSWORD_ACCEPTED : PASSWORD_REJECTED);
                const int state = check_password_cache(user, password);
                // Another thread may have replaced or flushed it meanwhile.
                if (state != PASSWORD_NONE && state != PASSWORD_ACCEPTED && state != PASSWORD_REJECTED) wrong = true;
                check_password_cache(user);
                if (i % 7 == 0) password_cache_flush_user(user);
            }
        });
    threads.emplace_back([] {
        for (int i = 0; i < 100; i++) password_cache_clean(nullptr);
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(wrong);
    EXPECT_LE(g.password_cache->count(), 7 * PASSWORD_CACHE_FILL);
    global = saved;
    settings_reset();
}

}  // namespace

#pragma once
// The password cache: per user name and password, whether PAM or the
// directory last accepted (state 1) or rejected (state 2) them, so that the
// credentials a browser repeats on every request are checked once per
// expiry period. Also the constant-time comparison of passwords the
// configuration holds.
//
// A record never holds the password: it holds an HMAC-SHA-256 of the user
// name and the password under a key drawn at random once per process, and
// look-ups compare digests in constant time. A record lives from its
// insertion until the cleaning timer finds it `password_cachexpire` seconds
// old (one to two expiry periods).
//
// The table is bounded: at most PASSWORD_CHAIN_MAX records per bucket and
// PASSWORD_CACHE_FILL records per bucket of the table in all. When either
// limit is reached the oldest rejected record (of that bucket, or of the
// table) makes room, else the oldest record, so a flood of wrong passwords
// can neither grow memory nor one chain without bound, and the accepted
// records of real users are the last to go.
//
// Owns: the process key (made once, under a std::call_once). The process's
// table is global->password_cache, guarded by global->password_cache_lock
// (reader/writer): the locked entry points below take it; the table
// functions take no lock and leave it to their caller. The lock is a leaf:
// nothing else is taken while it is held, nothing is logged under it.

#include <array>
#include <cstdint>
#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// States of a record, and what a look-up without a record gives.
constexpr int PASSWORD_NONE = 0;
constexpr int PASSWORD_ACCEPTED = 1;
constexpr int PASSWORD_REJECTED = 2;

// Limits of one table (see above).
constexpr std::size_t PASSWORD_CHAIN_MAX = 64;
constexpr std::size_t PASSWORD_CACHE_FILL = 4;

using PasswordDigest = std::array<unsigned char, 32>;

struct PASSWORD_CACHE_ENTRY {
    time_t time = 0;          // when inserted
    std::string user;         // compared exactly
    PasswordDigest digest{};  // HMAC-SHA-256 of the user and the password
    int state = PASSWORD_NONE;
    uint32_t bucket = 0;
};

struct PASSWORD_CACHE_TABLE {
    using Records = std::list<PASSWORD_CACHE_ENTRY>;
    int size = 0;                  // buckets
    std::size_t capacity = 0;      // records held at most: size * PASSWORD_CACHE_FILL
    Records accepted;              // records of state 1, oldest first
    Records rejected;              // records of state 2, oldest first
    // Each bucket's chain, in insertion order, pointing into the lists.
    std::vector<std::vector<Records::iterator>> buckets;

    std::size_t count() const { return accepted.size() + rejected.size(); }
};

// The bucket of `user` in a table of `size` buckets: the proxy's table hash
// with the current password_cachesize as its addend.
uint32_t password_cache_key(int size, std::string_view user);

// A table of `size` empty buckets; a size below 1 is a fatal stop.
std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache_create(int size);

// The digest a record keeps for `user` and `password`.
PasswordDigest password_digest(std::string_view user, std::string_view password);

// Whether two passwords are equal, in time that depends on neither (both are
// digested under the process key first).
bool password_equal(std::string_view a, std::string_view b);

// The table functions. A null table is a fatal stop. Returned records stay
// valid until removed.
//
// Appends a record for `user` and `password` with `state` and time `now`,
// after making room when a limit is reached. Callers purge the same user
// and password first (update_password_cache does).
const PASSWORD_CACHE_ENTRY* password_cache_insert(PASSWORD_CACHE_TABLE* table, std::string_view user,
                                                  std::string_view password, int state, time_t now = time(nullptr));
// The first record of `user`, whatever its password; or null.
const PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, std::string_view user);
// The record of `user` with `password`; or null.
const PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, std::string_view user,
                                                  std::string_view password);
// Removes the record of `user` with `password`; true when there was one.
bool password_cache_purge(PASSWORD_CACHE_TABLE* table, std::string_view user, std::string_view password);
// Removes the first record of `user` (one only, whatever its password): 1
// when one was removed, else 0.
int password_cache_user_remove(PASSWORD_CACHE_TABLE* table, std::string_view user);
// Removes every record whose time is not later than `now` - `age`; the number
// removed.
int password_cache_expire(PASSWORD_CACHE_TABLE* table, int age, time_t now = time(nullptr));

// The locked entry points on the process's table.
//
// The state of the record of `user` with `password` (PASSWORD_ACCEPTED or
// PASSWORD_REJECTED), or PASSWORD_NONE when there is none or no table. Read
// lock.
int check_password_cache(std::string_view user, std::string_view password);
// The state of the first record of `user`, or PASSWORD_NONE. Read lock.
int check_password_cache(std::string_view user);
// Replaces the record of `user` with `password` by one with `state`, stamped
// now. Nothing without a table. Write lock.
void update_password_cache(std::string_view user, std::string_view password, int state);
// Forgets the first record of `user`: 1 when one was removed, 0 when none,
// -1 when there is no table. Write lock.
int password_cache_flush_user(std::string_view user);
// Timer function: drops the records password_cachexpire seconds old or
// older. Write lock.
void password_cache_clean(void* unused);
// Whether verdicts are taken from the cache: a table exists and the cache
// is not switched off (authflag). Records are written either way.
bool password_cache_in_use();

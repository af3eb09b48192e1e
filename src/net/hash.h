#pragma once
// HASH_TABLE: a string-keyed table of chained, time-stamped entries, sized
// once and never rehashed. The DNS cache keeps its addresses in one; the
// object cache's index and the credential caches use its hash function.
//
// No locks of its own: every table belongs to one owner, which supplies the
// lock (the DNS cache's is global->dnscache_lock). A table handed in as null
// is a broken invariant and stops the process.

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

// The sum behind every bucket index of the proxy's tables: for each byte c
// of `key`, taken as a signed 8-bit value, 20*c + (c >> 2) + (c >> 4) + k
// (arithmetic shifts), added in unsigned 32-bit arithmetic with wrap-around.
// An empty key sums to 0.
uint32_t hash_sum(std::string_view key, uint32_t k);

// The bucket of `key` in a table of `size` buckets (k = 8111). `size` must be
// at least 1.
uint32_t hash_key(int size, std::string_view key);

// One entry. `time` and `tag` are the caller's: 0 when inserted.
template <typename T>
struct HASH_ENTRY {
    time_t time = 0;
    std::string key;
    T data;
    int tag = 0;
};

template <typename T>
struct HASH_TABLE {
    int size = 0;
    // Chains in insertion order; an entry keeps its address until removed.
    std::vector<std::list<HASH_ENTRY<T>>> buckets;
};

namespace hash_detail {

[[noreturn]] inline void no_table(const char* function) { fatal_stop("src/hash", __LINE__, function); }

// Keys are compared without regard to case (ASCII letters).
bool keys_equal(std::string_view a, std::string_view b);

}  // namespace hash_detail

// A table of `size` empty buckets; a size below 1 is a fatal stop.
template <typename T>
std::unique_ptr<HASH_TABLE<T>> hash_create(int size) {
    if (size < 1) fatal_stop("src/hash", __LINE__, "hash_create");
    auto table = std::make_unique<HASH_TABLE<T>>();
    table->size = size;
    table->buckets.resize(static_cast<std::size_t>(size));
    return table;
}

// Looks `key` up (without regard to case, within the bucket of the key as
// given: callers pass keys already in one case). The entry or null; the
// pointer is valid until the entry is removed.
template <typename T>
HASH_ENTRY<T>* hash_search(HASH_TABLE<T>* table, std::string_view key) {
    if (!table) hash_detail::no_table("hash_search");
    for (HASH_ENTRY<T>& e : table->buckets[hash_key(table->size, key)])
        if (hash_detail::keys_equal(e.key, key)) return &e;
    return nullptr;
}

// Appends a new entry (time 0, tag 0, a copy of `key`, `data`) to the end of
// its chain and returns it. When an entry with an equal key exists, `data`
// is dropped and that entry is returned unchanged.
template <typename T>
HASH_ENTRY<T>* hash_insert(HASH_TABLE<T>* table, std::string_view key, T data) {
    if (!table) hash_detail::no_table("hash_insert");
    std::list<HASH_ENTRY<T>>& chain = table->buckets[hash_key(table->size, key)];
    for (HASH_ENTRY<T>& e : chain)
        if (hash_detail::keys_equal(e.key, key)) return &e;
    chain.push_back(HASH_ENTRY<T>{0, std::string(key), std::move(data), 0});
    return &chain.back();
}

// Removes the first entry with an equal key; true when there was one.
template <typename T>
bool hash_purge(HASH_TABLE<T>* table, std::string_view key) {
    if (!table) hash_detail::no_table("hash_purge");
    std::list<HASH_ENTRY<T>>& chain = table->buckets[hash_key(table->size, key)];
    for (auto it = chain.begin(); it != chain.end(); ++it)
        if (hash_detail::keys_equal(it->key, key)) {
            chain.erase(it);
            return true;
        }
    return false;
}

// Removes every entry whose time is not later than `now` - `age`; the number
// removed.
template <typename T>
int hash_expire(HASH_TABLE<T>* table, int age, time_t now = time(nullptr)) {
    if (!table) hash_detail::no_table("hash_expire");
    const time_t limit = now - age;
    int removed = 0;
    for (auto& chain : table->buckets)
        removed += static_cast<int>(chain.remove_if([limit](const HASH_ENTRY<T>& e) { return e.time <= limit; }));
    return removed;
}

// The number of entries (walks every chain).
template <typename T>
std::size_t hash_count(const HASH_TABLE<T>* table) {
    if (!table) hash_detail::no_table("hash_count");
    std::size_t n = 0;
    for (const auto& chain : table->buckets) n += chain.size();
    return n;
}

// Frees every entry and the table.
template <typename T>
void hash_destroy(std::unique_ptr<HASH_TABLE<T>>& table) {
    if (!table) hash_detail::no_table("hash_destroy");
    table.reset();
}

// The password cache (see password_cache.h).

#include "auth/password_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/global.h"
#include "base/settings.h"
#include "log/log.h"
#include "net/hash.h"

namespace {

// The key of every digest this process makes (it never leaves the process),
// and the HMAC implementation, fetched once.
std::array<unsigned char, 32> process_key;
EVP_MAC* hmac = nullptr;
std::once_flag process_key_made;

// Runs its body once per process, on the first digest, and fetches the HMAC implementation and
// draws the key together. A failed fetch or a failed random draw stops the process, since no
// digest could be made without them.
void make_key() {
    std::call_once(process_key_made, [] {
        hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!hmac || RAND_bytes(process_key.data(), static_cast<int>(process_key.size())) != 1)
            fatal_stop("src/password_cache", __LINE__, "password_digest");
    });
}

// A size below 1 or a null table is a fatal stop, named by the line and function it came from; it
// never returns.
[[noreturn]] void no_table(int line, const char* function) { fatal_stop("src/password_cache", line, function); }

// CRYPTO_memcmp reads all 32 bytes whatever the first difference, so the time taken does not tell
// how much of a digest matched.
bool digests_equal(const PasswordDigest& a, const PasswordDigest& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Any state other than PASSWORD_ACCEPTED maps to the rejected list; insert stores only states 1
// and 2, so a record's state always names the list that holds it.
PASSWORD_CACHE_TABLE::Records& list_of(PASSWORD_CACHE_TABLE* table, int state) {
    return state == PASSWORD_ACCEPTED ? table->accepted : table->rejected;
}

// Takes one record out of its chain and its list.
void remove_record(PASSWORD_CACHE_TABLE* table, PASSWORD_CACHE_TABLE::Records::iterator record) {
    // The chain is found through the record's own bucket field. The chain's iterator is erased
    // before the list element, because erasing from the list makes that iterator dangle. The
    // search is at most PASSWORD_CHAIN_MAX steps.
    auto& chain = table->buckets[record->bucket];
    chain.erase(std::find(chain.begin(), chain.end(), record));
    list_of(table, record->state).erase(record);
}

// Makes room for one more record in `bucket`: the oldest rejected record of
// the chain when it is full, and of the table when that is full (or, with
// no rejected record there, the oldest record).
void make_room(PASSWORD_CACHE_TABLE* table, uint32_t bucket) {
    auto& chain = table->buckets[bucket];
    // Chains are in insertion order, so the front is the oldest record. Example: a full chain of
    // 64 with rejected records at positions 5 and 9 loses the one at 5; a full chain with none
    // loses its front.
    if (chain.size() >= PASSWORD_CHAIN_MAX) {
        auto victim = std::find_if(chain.begin(), chain.end(), [](auto r) { return r->state == PASSWORD_REJECTED; });
        remove_record(table, victim != chain.end() ? *victim : chain.front());
    }
    // Checked after the chain step, which may already have freed a slot. Records are only ever
    // appended, so begin() of either list is its oldest. Example: 256 buckets hold at most 1024
    // records.
    if (table->count() >= table->capacity) {
        if (!table->rejected.empty())
            remove_record(table, table->rejected.begin());
        else
            remove_record(table, table->accepted.begin());
    }
}

}  // namespace

uint32_t password_cache_key(int size, std::string_view user) {
    if (size < 1) no_table(__LINE__, "password_cache_key");
    // A size below 1 would make this modulo divide by zero, hence the stop above.
    return hash_sum(user, static_cast<uint32_t>(password_cachesize)) % static_cast<uint32_t>(size);
}

std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache_create(int size) {
    if (size < 1) no_table(__LINE__, "password_cache_create");
    auto table = std::make_unique<PASSWORD_CACHE_TABLE>();
    table->size = size;
    table->capacity = static_cast<std::size_t>(size) * PASSWORD_CACHE_FILL;
    table->buckets.resize(static_cast<std::size_t>(size));
    return table;
}

PasswordDigest password_digest(std::string_view user, std::string_view password) {
    make_key();
    // The user's name and a zero byte go in front of the password, so equal
    // passwords of two users give unrelated digests.
    static const unsigned char zero = 0;
    char digest_name[] = "SHA256";
    // OSSL_PARAM_construct_utf8_string takes a writable pointer, hence the char array; length 0
    // has OpenSSL measure the string.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
    PasswordDigest out{};
    std::size_t written = 0;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
    // Each step runs only when the one before succeeded, and the final step must write exactly 32
    // bytes; any failure stops the process rather than return an unfinished digest.
    const bool ok =
        ctx && EVP_MAC_init(ctx, process_key.data(), process_key.size(), params) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(user.data()), user.size()) == 1 &&
        EVP_MAC_update(ctx, &zero, 1) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(password.data()), password.size()) == 1 &&
        EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
    EVP_MAC_CTX_free(ctx);
    if (!ok) fatal_stop("src/password_cache", __LINE__, "password_digest");
    return out;
}

bool password_equal(std::string_view a, std::string_view b) {
    // Both sides are digested with the same empty user name, so equal passwords give equal digests
    // and the comparison always runs over 32 bytes, whatever the passwords' lengths.
    return digests_equal(password_digest({}, a), password_digest({}, b));
}

const PASSWORD_CACHE_ENTRY* password_cache_insert(PASSWORD_CACHE_TABLE* table, std::string_view user,
                                                  std::string_view password, int state, time_t now) {
    if (!table) no_table(__LINE__, "password_cache_insert");
    // Any state but accepted is stored as rejected, so list_of and the record's state always
    // agree.
    if (state != PASSWORD_ACCEPTED) state = PASSWORD_REJECTED;
    const uint32_t bucket = password_cache_key(table->size, user);
    // Room is made before the append, so the new record can never be its own victim.
    make_room(table, bucket);
    auto& list = list_of(table, state);
    // The chain keeps an iterator into the list; std::list iterators stay valid through other
    // insertions and removals, which lets a record sit in a chain and a list at once.
    list.push_back(PASSWORD_CACHE_ENTRY{now, std::string(user), password_digest(user, password), state, bucket});
    auto record = std::prev(list.end());
    table->buckets[bucket].push_back(record);
    return &*record;
}

const PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, std::string_view user) {
    if (!table) no_table(__LINE__, "password_cache_search");
    // Returns the first match in insertion order; one user may have several records, one per
    // password tried.
    for (auto record : table->buckets[password_cache_key(table->size, user)])
        if (record->user == user) return &*record;
    return nullptr;
}

namespace {

// Returns a pointer to the chain's slot rather than a copy; the slot is valid only until that
// chain changes.
PASSWORD_CACHE_TABLE::Records::iterator* find_record(PASSWORD_CACHE_TABLE* table, std::string_view user,
                                                     std::string_view password) {
    const PasswordDigest digest = password_digest(user, password);
    for (auto& record : table->buckets[password_cache_key(table->size, user)])
        if (record->user == user && digests_equal(record->digest, digest)) return &record;
    return nullptr;
}

}  // namespace

const PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, std::string_view user,
                                                  std::string_view password) {
    if (!table) no_table(__LINE__, "password_cache_search");
    auto* found = find_record(table, user, password);
    return found ? &**found : nullptr;
}

bool password_cache_purge(PASSWORD_CACHE_TABLE* table, std::string_view user, std::string_view password) {
    if (!table) no_table(__LINE__, "password_cache_purge");
    auto* found = find_record(table, user, password);
    if (!found) return false;
    // remove_record takes the iterator by value, so erasing the slot it came from does not disturb
    // it.
    remove_record(table, *found);
    return true;
}

int password_cache_user_remove(PASSWORD_CACHE_TABLE* table, std::string_view user) {
    if (!table) no_table(__LINE__, "password_cache_user_remove");
    // Removes only the first record and stops at once, since the erase changes the chain this loop
    // walks.
    for (auto record : table->buckets[password_cache_key(table->size, user)])
        if (record->user == user) {
            remove_record(table, record);
            return 1;
        }
    return 0;
}

int password_cache_expire(PASSWORD_CACHE_TABLE* table, int age, time_t now) {
    if (!table) no_table(__LINE__, "password_cache_expire");
    // A record expires when its time is at or before now - age. Example: age 600 at now 10000
    // removes records stamped 9400 or earlier.
    const time_t limit = now - age;
    int removed = 0;
    for (auto* list : {&table->accepted, &table->rejected})
        for (auto it = list->begin(); it != list->end();) {
            // Taken before the removal, because erasing the element makes `it` dangle.
            auto next = std::next(it);
            if (it->time <= limit) {
                remove_record(table, it);
                removed++;
            }
            it = next;
        }
    return removed;
}

// ---------------------------------------------------------------- the process's table

int check_password_cache(std::string_view user, std::string_view password) {
    if (!global) return PASSWORD_NONE;
    // The digest is made before the lock is taken: nothing slow under it.
    const PasswordDigest digest = password_digest(user, password);
    // Shared lock: many look-ups run at once; writers wait for them.
    std::shared_lock<std::shared_mutex> guard(global->password_cache_lock);
    PASSWORD_CACHE_TABLE* table = global->password_cache.get();
    if (!table) return PASSWORD_NONE;
    for (auto record : table->buckets[password_cache_key(table->size, user)])
        if (record->user == user && digests_equal(record->digest, digest)) return record->state;
    return PASSWORD_NONE;
}

int check_password_cache(std::string_view user) {
    if (!global) return PASSWORD_NONE;
    std::shared_lock<std::shared_mutex> guard(global->password_cache_lock);
    PASSWORD_CACHE_TABLE* table = global->password_cache.get();
    if (!table) return PASSWORD_NONE;
    const PASSWORD_CACHE_ENTRY* record = password_cache_search(table, user);
    return record ? record->state : PASSWORD_NONE;
}

void update_password_cache(std::string_view user, std::string_view password, int state) {
    if (!global) return;
    // Purge then insert: a user and password keep at most one record, and a repeated verdict
    // renews its time, pushing its expiry forward.
    const time_t now = time(nullptr);
    std::unique_lock<std::shared_mutex> guard(global->password_cache_lock);
    PASSWORD_CACHE_TABLE* table = global->password_cache.get();
    if (!table) return;
    password_cache_purge(table, user, password);
    password_cache_insert(table, user, password, state, now);
}

int password_cache_flush_user(std::string_view user) {
    if (!global) return -1;
    // Removal under the write lock: readers walk the same chains.
    std::unique_lock<std::shared_mutex> guard(global->password_cache_lock);
    PASSWORD_CACHE_TABLE* table = global->password_cache.get();
    if (!table) return -1;
    return password_cache_user_remove(table, user);
}

void password_cache_clean(void*) {
    if (!global) return;
    const time_t now = time(nullptr);
    std::unique_lock<std::shared_mutex> guard(global->password_cache_lock);
    if (PASSWORD_CACHE_TABLE* table = global->password_cache.get())
        password_cache_expire(table, password_cachexpire, now);
}

bool password_cache_in_use() {
    // authflag turns verdicts off even when a table exists; the lock is taken only to read the
    // table pointer.
    if (!global || authflag) return false;
    std::shared_lock<std::shared_mutex> guard(global->password_cache_lock);
    return global->password_cache != nullptr;
}

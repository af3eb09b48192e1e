#pragma once
// Statistics: named counters in named groups. One process-wide set counts
// requests by protocol, cache, refresh, DNS-cache and connection-pool hits
// and misses, network traffic, the busiest hosts, content types, users and
// client addresses, and process figures; every access entry owns a smaller
// set that the users it admits see on their own page. Groups of unbounded
// families (hosts, types, users, addresses) are bounded: a full group drops
// a counter before it takes a new one.
//
// Locks: each group's own mutex, a leaf (no other lock is taken under it,
// nothing is logged under it, and no operation holds two). The list of
// groups of a set is filled before the set is shared and only read
// afterwards, so finding a group takes no lock. A set is shared through
// std::shared_ptr (the access entry and every connection it admitted).

#include <sys/resource.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;

// Counter flags: how the value is obtained and shown.
constexpr int STAT_COUNT = 1;     // a count
constexpr int STAT_SIZE = 2;      // a byte size
constexpr int STAT_TEXT = 4;      // a text
constexpr int STAT_CALLBACK = 8;  // the value comes from a callback

// Group types.
constexpr int STAT_VALUES = 0;  // each counter on its own
constexpr int STAT_SHARES = 1;  // each stored count with its share of the total

// Prune modes of a bounded group.
constexpr int STAT_PRUNE_OLDEST = 0;    // the counter changed least recently goes
constexpr int STAT_PRUNE_SMALLEST = 1;  // the counter with the smallest value goes

// Bound of the groups of unbounded families.
constexpr int STAT_LIMIT = 100;

using stat_number_callback = std::function<uint64_t()>;
using stat_text_callback = std::function<std::string()>;

struct StatCounter {
    int flags = STAT_COUNT;
    std::string name;
    struct timeval updated {};
    uint64_t changed = 0;  // the group's change count at its last change: orders changes made within one tick
    stat_number_callback number;  // with STAT_CALLBACK and STAT_COUNT or STAT_SIZE
    stat_text_callback text;      // with STAT_CALLBACK and STAT_TEXT
    uint64_t value = 0;
};

// What a page shows of one counter: its value read once (callbacks run).
struct StatCounterView {
    int flags = STAT_COUNT;
    std::string name;
    uint64_t value = 0;
    std::string text;  // for STAT_TEXT
};

struct StatGroupView {
    int type = STAT_VALUES;
    std::string name;
    uint64_t total = 0;
    std::vector<StatCounterView> counters;  // in order of creation
};

class StatGroup {
public:
    StatGroup(std::string name, int type) : type_(type), name_(std::move(name)) {}
    StatGroup(const StatGroup&) = delete;
    StatGroup& operator=(const StatGroup&) = delete;

    const std::string& name() const { return name_; }
    int type() const { return type_; }

    // Adds a stored counter (flags STAT_COUNT or STAT_SIZE) unless one of
    // that name exists; a bounded group first drops one (Prune). False when
    // nothing was added: the name exists, the flags are not a stored count
    // or size, or a size is offered to a group of shares.
    bool Add(const std::string& name, int flags);
    // Adds a counter whose value a callback gives: a number (STAT_COUNT or
    // STAT_SIZE) or a text (STAT_TEXT); STAT_CALLBACK is added. Refused
    // (false) in a group of shares, whose percentages need stored counts,
    // and for flags that do not fit the callback.
    bool Add(const std::string& name, stat_number_callback callback, int flags);
    bool Add(const std::string& name, stat_text_callback callback, int flags);

    // The counter's new value, or 0 when there is no such counter (none is
    // created). Counters and the total stop at the largest value instead of
    // wrapping, and a decrement stops at 0.
    uint64_t Increment(std::string_view name, uint64_t n = 1);
    uint64_t Decrement(std::string_view name, uint64_t n = 1);
    // Finds or creates the stored count `name` and adds `n`, under one hold
    // of the mutex, so that a new counter cannot be dropped before it
    // counts. Returns the new value.
    uint64_t IncrementOrAdd(std::string_view name, uint64_t n = 1);

    // Sets the bound (0: none) and the prune mode.
    void Limit(int limit, int prune_mode);

    // A copy of the group for a page: names, values and the total, the
    // callbacks run once each, with the mutex released before they run.
    StatGroupView Snapshot() const;

    // The value of one counter (0 when missing); callbacks are not run.
    uint64_t Value(std::string_view name) const;
    uint64_t Total() const;
    std::size_t Size() const;

private:
    using List = std::list<StatCounter>;
    // Everything below: the mutex is held.
    StatCounter* find_unlocked(std::string_view name);
    StatCounter& append_unlocked(StatCounter counter);
    void prune_unlocked();
    void change_unlocked(StatCounter& counter, uint64_t n, bool up);

    const int type_;
    const std::string name_;
    mutable std::mutex mutex_;
    int limit_ = 0;                                         // guarded by mutex_
    int prune_mode_ = STAT_PRUNE_OLDEST;                    // guarded by mutex_
    uint64_t total_ = 0;                                    // guarded by mutex_
    uint64_t changes_ = 0;                                  // guarded by mutex_
    struct timeval updated_ {};                             // guarded by mutex_
    List counters_;                                         // guarded by mutex_; in order of creation
    std::map<std::string, List::iterator, std::less<>> index_;  // guarded by mutex_
};

class Stats {
public:
    Stats() = default;
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    // Appends a group unless one of that name exists. Only while the set is
    // being built, before it is shared.
    void AddGroup(const std::string& name, int type);
    // The counter calls of the group named `group`; false or 0 when there is
    // no such group.
    bool AddCounter(std::string_view group, const std::string& name, int flags);
    bool AddCounter(std::string_view group, const std::string& name, stat_number_callback callback, int flags);
    bool AddCounter(std::string_view group, const std::string& name, stat_text_callback callback, int flags);
    uint64_t Increment(std::string_view group, std::string_view name, uint64_t n = 1);
    uint64_t Decrement(std::string_view group, std::string_view name, uint64_t n = 1);
    uint64_t IncrementOrAdd(std::string_view group, std::string_view name, uint64_t n = 1);
    void Limit(std::string_view group, int limit, int prune_mode);

    // The group named `name`, or null.
    StatGroup* Group(std::string_view name) const;
    // Every group, in order of creation, for a page.
    std::vector<StatGroupView> Snapshot() const;

private:
    std::vector<std::unique_ptr<StatGroup>> groups_;  // filled before the set is shared
};

// The process-wide set: "system", "requests", "network", "DNS cache",
// "cache", "cache refresh", "connection pool", then the bounded "hosts",
// "mimes", "users" and "ip addresses". Built once at start-up, before any
// worker runs; null until then (every shorthand below then does nothing).
extern Stats* globalstats;
void globalstats_init();
// A new set for an access entry: "requests", "cache", "cache refresh",
// "hosts" and "mimes".
std::shared_ptr<Stats> userstats_init();

// The process's own usage: every thread, living or ended.
struct rusage usage_now();
// Field `index` (0 size, 1 resident, 2 shared) of /proc/self/statm in
// bytes; 0 (and an error line) when the file cannot be read.
uint64_t statm_field(int index);

// Shorthands of the request path: each counts in the process-wide set and,
// when the connection has one, in its access entry's set.
void statincr_httprequests(const CONNECTION_T* c);
void statincr_ftprequests(const CONNECTION_T* c);
void statincr_connectrequests(const CONNECTION_T* c);
void statincr_cachehit(const CONNECTION_T* c);
void statincr_cachemiss(const CONNECTION_T* c);
void statdecr_cachehit(const CONNECTION_T* c);
void statincr_cacherefreshhit(const CONNECTION_T* c);
void statincr_cacherefreshmiss(const CONNECTION_T* c);
// The request's host, the response's content type (up to any ';'), the
// connection's user (its name before the '@' of the client address): a
// counter of that name in "hosts", "mimes" and "users" (process-wide only)
// is created when missing and counted.
void statincr_hosts(const CONNECTION_T* c, std::string_view host);
void statincr_mimes(const CONNECTION_T* c, std::string_view type);
void statincr_users(std::string_view user);
// The client address in "ip addresses" (process-wide only).
void statincr_ipaddresses(const CONNECTION_T* c);
// Process-wide counters of the network layer and the pools.
void statincr_global(std::string_view group, std::string_view name, uint64_t n = 1);
// The byte totals of a destroyed socket, into "network" (the shape of
// socket_totals_hook).
void stat_socket_totals(uint64_t bytes_in, uint64_t bytes_out);

// How requests ended, for the metrics page: one count per kind of record
// (the cache code, the status class 1 to 5 (0 without a status), and the
// filter that refused, "-" for none), counted as each access-log record is
// written. Lock-free after the first record of a kind: the kinds are a
// small bounded set (codes and filter names come from the program, never
// from outside); past STAT_RECORD_KINDS kinds the rest count as result
// "other".
constexpr int STAT_RECORD_KINDS = 128;
void stat_record(std::string_view result, int status, std::string_view filter);
struct StatRecordCount {
    std::string result;
    int status_class = 0;
    std::string filter;
    uint64_t count = 0;
};
// Every kind counted so far, in order of first appearance.
std::vector<StatRecordCount> stat_records();

// Credentials checked for access entries that ask for them, by result
// (relaxed atomics, for the metrics page).
void stat_authentication(bool success);
uint64_t stat_authentications(bool success);

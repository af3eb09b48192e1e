// Statistics: counters, groups, sets, the process-wide set with its
// process figures, and the shorthands the request path counts with (see
// stats.h for the locks).

#include "base/stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "base/connection.h"
#include "log/log.h"

// Null until globalstats_init finishes; every helper below checks it and drops the count while it
// is null.
Stats* globalstats = nullptr;

namespace {

constexpr uint64_t STAT_MAX = std::numeric_limits<uint64_t>::max();

struct timeval now_tv() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

// Sums clamp at the maximum instead of wrapping: STAT_MAX - 1 plus 5 gives STAT_MAX.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > STAT_MAX - b ? STAT_MAX : a + b; }
// Differences clamp at zero: 3 minus 5 gives 0.
uint64_t sub_saturating(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

}  // namespace

// ---------------------------------------------------------------- StatGroup

StatCounter* StatGroup::find_unlocked(std::string_view name) {
    // Looks the name up in index_, whose entries lead to elements of counters_; null when absent.
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &*it->second;
}

void StatGroup::prune_unlocked() {
    // Removes one counter before an append once the group holds at least limit_ - 1; a limit of 0
    // disables this. With limit 10, a group of 9 loses one and is back at 9 after the append.
    if (limit_ <= 0 || static_cast<int>(counters_.size()) < limit_ - 1 || counters_.empty()) return;
    List::iterator victim = counters_.begin();
    for (List::iterator it = counters_.begin(); it != counters_.end(); ++it) {
        // The victim has the smallest value, or in the other mode the lowest change stamp, i.e.
        // the counter changed least recently; the comparison is strict, so among equals the
        // earliest in the list goes.
        if (prune_mode_ == STAT_PRUNE_SMALLEST ? it->value < victim->value : it->changed < victim->changed)
            victim = it;
    }
    // Erased from the index first, while victim->name still exists.
    index_.erase(victim->name);
    counters_.erase(victim);
}

StatCounter& StatGroup::append_unlocked(StatCounter counter) {
    // Pruning runs before the push so the counter being added can never be the one removed.
    prune_unlocked();
    counter.updated = now_tv();
    // Each append or change takes the next value of changes_, so the oldest-prune mode can tell
    // which counter was touched least recently.
    counter.changed = ++changes_;
    counters_.push_back(std::move(counter));
    List::iterator it = std::prev(counters_.end());
    index_.emplace(it->name, it);
    return *it;
}

void StatGroup::change_unlocked(StatCounter& counter, uint64_t n, bool up) {
    if (up) {
        counter.value = add_saturating(counter.value, n);
        // The group total moves by the same n, clamped on its own, so it is kept without summing
        // the counters.
        total_ = add_saturating(total_, n);
    } else {
        counter.value = sub_saturating(counter.value, n);
        total_ = sub_saturating(total_, n);
    }
    counter.updated = now_tv();
    counter.changed = ++changes_;
    updated_ = counter.updated;
}

bool StatGroup::Add(const std::string& name, int flags) {
    // Plain counters take only STAT_COUNT or STAT_SIZE, and a shares group only STAT_COUNT; a
    // wrong flag or an existing name returns false and changes nothing.
    if (flags != STAT_COUNT && flags != STAT_SIZE) return false;
    if (type_ == STAT_SHARES && flags != STAT_COUNT) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (find_unlocked(name)) return false;
    StatCounter c;
    c.flags = flags;
    c.name = name;
    append_unlocked(std::move(c));
    return true;
}

bool StatGroup::Add(const std::string& name, stat_number_callback callback, int flags) {
    // The stored flags gain STAT_CALLBACK, which makes Increment, Decrement and IncrementOrAdd
    // leave the counter alone.
    if ((flags != STAT_COUNT && flags != STAT_SIZE) || type_ == STAT_SHARES || !callback) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (find_unlocked(name)) return false;
    StatCounter c;
    c.flags = flags | STAT_CALLBACK;
    c.name = name;
    c.number = std::move(callback);
    append_unlocked(std::move(c));
    return true;
}

bool StatGroup::Add(const std::string& name, stat_text_callback callback, int flags) {
    if (flags != STAT_TEXT || type_ == STAT_SHARES || !callback) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (find_unlocked(name)) return false;
    StatCounter c;
    c.flags = flags | STAT_CALLBACK;
    c.name = name;
    c.text = std::move(callback);
    append_unlocked(std::move(c));
    return true;
}

uint64_t StatGroup::Increment(std::string_view name, uint64_t n) {
    std::lock_guard<std::mutex> guard(mutex_);
    StatCounter* c = find_unlocked(name);
    // An unknown name or a callback counter returns 0 and changes nothing; otherwise the result is
    // the new value.
    if (!c || (c->flags & STAT_CALLBACK)) return 0;
    change_unlocked(*c, n, true);
    return c->value;
}

uint64_t StatGroup::Decrement(std::string_view name, uint64_t n) {
    std::lock_guard<std::mutex> guard(mutex_);
    StatCounter* c = find_unlocked(name);
    if (!c || (c->flags & STAT_CALLBACK)) return 0;
    change_unlocked(*c, n, false);
    return c->value;
}

uint64_t StatGroup::IncrementOrAdd(std::string_view name, uint64_t n) {
    std::lock_guard<std::mutex> guard(mutex_);
    StatCounter* c = find_unlocked(name);
    // A missing name becomes a STAT_COUNT counter starting at 0, possibly pruning another first; a
    // new host counted with n = 1 returns 1.
    if (!c) {
        StatCounter fresh;
        fresh.flags = STAT_COUNT;
        fresh.name = std::string(name);
        c = &append_unlocked(std::move(fresh));
    }
    if (c->flags & STAT_CALLBACK) return 0;
    change_unlocked(*c, n, true);
    return c->value;
}

void StatGroup::Limit(int limit, int prune_mode) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A negative limit becomes 0, meaning no limit. Lowering it removes nothing now; each later
    // append removes at most one counter before adding one.
    limit_ = limit < 0 ? 0 : limit;
    prune_mode_ = prune_mode;
}

StatGroupView StatGroup::Snapshot() const {
    StatGroupView view;
    view.type = type_;
    view.name = name_;
    // Callbacks may take other locks (the resource totals) or read files:
    // they run once the mutex is released, on copies.
    std::vector<stat_number_callback> numbers;
    std::vector<stat_text_callback> texts;
    {
        // Names, flags and plain values are copied under the lock, and the callbacks go into
        // vectors indexed like view.counters.
        std::lock_guard<std::mutex> guard(mutex_);
        view.total = total_;
        view.counters.reserve(counters_.size());
        for (const StatCounter& c : counters_) {
            StatCounterView v;
            v.flags = c.flags;
            v.name = c.name;
            v.value = c.value;
            view.counters.push_back(std::move(v));
            numbers.push_back(c.number);
            texts.push_back(c.text);
        }
    }
    for (std::size_t i = 0; i < view.counters.size(); i++) {
        StatCounterView& v = view.counters[i];
        if (!(v.flags & STAT_CALLBACK)) continue;
        // A text callback fills text, and a number callback replaces value, which the group itself
        // never sets for callback counters.
        if ((v.flags & STAT_TEXT) && texts[i])
            v.text = texts[i]();
        else if (numbers[i])
            v.value = numbers[i]();
    }
    return view;
}

uint64_t StatGroup::Value(std::string_view name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = index_.find(name);
    // Unknown names give 0, as do callback counters, whose callback is not run here.
    return it == index_.end() ? 0 : it->second->value;
}

uint64_t StatGroup::Total() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return total_;
}

std::size_t StatGroup::Size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return counters_.size();
}

// ---------------------------------------------------------------- Stats

void Stats::AddGroup(const std::string& name, int type) {
    // A duplicate name is ignored, keeping the first group with its type and counters.
    if (Group(name)) return;
    groups_.push_back(std::make_unique<StatGroup>(name, type));
}

StatGroup* Stats::Group(std::string_view name) const {
    for (const auto& g : groups_)
        if (g->name() == name) return g.get();
    return nullptr;
}

bool Stats::AddCounter(std::string_view group, const std::string& name, int flags) {
    StatGroup* g = Group(group);
    // An unknown group gives false, as does any refusal by the group's Add.
    return g && g->Add(name, flags);
}

bool Stats::AddCounter(std::string_view group, const std::string& name, stat_number_callback callback, int flags) {
    StatGroup* g = Group(group);
    return g && g->Add(name, std::move(callback), flags);
}

bool Stats::AddCounter(std::string_view group, const std::string& name, stat_text_callback callback, int flags) {
    StatGroup* g = Group(group);
    return g && g->Add(name, std::move(callback), flags);
}

uint64_t Stats::Increment(std::string_view group, std::string_view name, uint64_t n) {
    StatGroup* g = Group(group);
    // An unknown group gives 0, the same as an unknown counter.
    return g ? g->Increment(name, n) : 0;
}

uint64_t Stats::Decrement(std::string_view group, std::string_view name, uint64_t n) {
    StatGroup* g = Group(group);
    return g ? g->Decrement(name, n) : 0;
}

uint64_t Stats::IncrementOrAdd(std::string_view group, std::string_view name, uint64_t n) {
    StatGroup* g = Group(group);
    return g ? g->IncrementOrAdd(name, n) : 0;
}

void Stats::Limit(std::string_view group, int limit, int prune_mode) {
    if (StatGroup* g = Group(group)) g->Limit(limit, prune_mode);
}

std::vector<StatGroupView> Stats::Snapshot() const {
    std::vector<StatGroupView> out;
    out.reserve(groups_.size());
    // Groups come out in the order they were added, each group running its own callbacks inside
    // its Snapshot.
    for (const auto& g : groups_) out.push_back(g->Snapshot());
    return out;
}

// ---------------------------------------------------------------- the sets

namespace {

// "hh:mm:ss.cc", hours not wrapped.
std::string duration_text(const struct timeval& tv) {
    // Counts centiseconds: 3725 s and 500000 us give 372550, printed as 01:02:05.50; 100 hours
    // print as 100:00:00.00.
    const long long cs = static_cast<long long>(tv.tv_sec) * 100 + tv.tv_usec / 10000;
    char text[48];
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
    return text;
}

}  // namespace

struct rusage usage_now() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru;
}

// The first three numbers of /proc/self/statm (size, resident, shared), in
// pages; 0 when the file cannot be read.
uint64_t statm_field(int index) {
    // The result is pages times the page size, so bytes: 1000 resident pages of 4096 bytes give
    // 4096000, and 4096 is used when sysconf fails. Every failing call logs again.
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) {
        putlog(LOG_ERROR, "failed to open /proc/self/statm");
        return 0;
    }
    std::size_t v[7] = {};
    const int got = fscanf(f, "%zu %zu %zu %zu %zu %zu %zu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    fclose(f);
    if (got != 7) {
        putlog(LOG_ERROR, "failed to read from /proc/self/statm");
        return 0;
    }
    const long page = sysconf(_SC_PAGESIZE);
    return static_cast<uint64_t>(v[index]) * static_cast<uint64_t>(page > 0 ? page : 4096);
}

namespace {

void add_shares(Stats& s, const char* group) {
    s.AddGroup(group, STAT_SHARES);
    s.AddCounter(group, "hit", STAT_COUNT);
    s.AddCounter(group, "miss", STAT_COUNT);
}

void add_requests(Stats& s) {
    s.AddGroup("requests", STAT_VALUES);
    s.AddCounter("requests", "HTTP requests", STAT_COUNT);
    s.AddCounter("requests", "FTP requests", STAT_COUNT);
    s.AddCounter("requests", "CONNECT requests", STAT_COUNT);
}

void add_bounded(Stats& s, const char* group) {
    // No counters are made here: IncrementOrAdd adds one per new name, and at STAT_LIMIT the least
    // recently changed one is dropped first.
    s.AddGroup(group, STAT_SHARES);
    s.Limit(group, STAT_LIMIT, STAT_PRUNE_OLDEST);
}

// The process-wide set and, when the connection has one, its entry's.
template <typename F>
void both(const CONNECTION_T* c, F f) {
    // The process-wide set first, then the connection's own set, each skipped when absent.
    if (globalstats) f(*globalstats);
    if (c && c->stats) f(*c->stats);
}

}  // namespace

void globalstats_init() {
    // Calling again after a completed run returns at once and leaves the set as it is.
    static Stats set;
    if (globalstats) return;
    Stats& s = set;
    s.AddGroup("system", STAT_VALUES);
    // These callbacks run at Snapshot time, so each read reports the process figures of that
    // moment.
    s.AddCounter("system", "user time", stat_text_callback([] { return duration_text(usage_now().ru_utime); }),
                 STAT_TEXT);
    s.AddCounter("system", "system time", stat_text_callback([] { return duration_text(usage_now().ru_stime); }),
                 STAT_TEXT);
    s.AddCounter("system", "memory resident", stat_number_callback([] { return statm_field(1); }), STAT_SIZE);
    s.AddCounter("system", "memory size", stat_number_callback([] { return statm_field(0); }), STAT_SIZE);
    s.AddCounter("system", "memory shared", stat_number_callback([] { return statm_field(2); }), STAT_SIZE);
    s.AddCounter("system", "minor pagefaults",
                 stat_number_callback([] { return static_cast<uint64_t>(usage_now().ru_minflt); }), STAT_COUNT);
    s.AddCounter("system", "major pagefaults",
                 stat_number_callback([] { return static_cast<uint64_t>(usage_now().ru_majflt); }), STAT_COUNT);
    add_requests(s);
    s.AddGroup("network", STAT_VALUES);
    s.AddCounter("network", "successful connections", STAT_COUNT);
    s.AddCounter("network", "failed connections", STAT_COUNT);
    s.AddCounter("network", "DNS failures", STAT_COUNT);
    s.AddCounter("network", "bytes in", STAT_SIZE);
    s.AddCounter("network", "bytes out", STAT_SIZE);
    add_shares(s, "DNS cache");
    add_shares(s, "cache");
    add_shares(s, "cache refresh");
    add_shares(s, "connection pool");
    add_bounded(s, "hosts");
    add_bounded(s, "mimes");
    add_bounded(s, "users");
    add_bounded(s, "ip addresses");
    // Published only after every group and counter exists, so a helper that sees a non-null
    // pointer finds the full set.
    globalstats = &s;
}

std::shared_ptr<Stats> userstats_init() {
    // Holds the groups that both() counts into for a connection: requests, cache, cache refresh,
    // hosts and mimes.
    auto s = std::make_shared<Stats>();
    add_requests(*s);
    add_shares(*s, "cache");
    add_shares(*s, "cache refresh");
    add_bounded(*s, "hosts");
    add_bounded(*s, "mimes");
    return s;
}

void statincr_httprequests(const CONNECTION_T* c) {
    both(c, [](Stats& s) { s.Increment("requests", "HTTP requests"); });
}
void statincr_ftprequests(const CONNECTION_T* c) {
    both(c, [](Stats& s) { s.Increment("requests", "FTP requests"); });
}
void statincr_connectrequests(const CONNECTION_T* c) {
    both(c, [](Stats& s) { s.Increment("requests", "CONNECT requests"); });
}
void statincr_cachehit(const CONNECTION_T* c) {
    both(c, [](Stats& s) { s.Increment("cache", "hit"); });
}
void statincr_cachemiss(const CONNECTION_T* c) {
    both(c, [](Stats& s) { s.Increment("cache", "miss"); });
}
void statdecr_cachehit(const CONNECTION_T* c) {
    // Decrement clamps at zero, so a taken-back hit never makes the count negative.
    both(c, [](Stats& s) { s.Decrement("cache", "hit"); });
}
void statincr_cacherefreshhit(const CONNECTION_T* c) {
    both(c, [](Stats& s) { s.Increment("cache refresh", "hit"); });
}
void statincr_cacherefreshmiss(const CONNECTION_T* c) {
    both(c, [](Stats& s) { s.Increment("cache refresh", "miss"); });
}

void statincr_hosts(const CONNECTION_T* c, std::string_view host) {
    if (host.empty()) return;
    both(c, [host](Stats& s) { s.IncrementOrAdd("hosts", host); });
}

void statincr_mimes(const CONNECTION_T* c, std::string_view type) {
    // The type stops at the first ';' and loses trailing spaces: "text/html ; charset=x" gives
    // "text/html", and with no ';' the whole text is kept.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    if (type.empty()) return;
    both(c, [type](Stats& s) { s.IncrementOrAdd("mimes", type); });
}

void statincr_users(std::string_view user) {
    // Everything from the last '@' is cut: "u@realm" counts as "u", a name without '@' stays
    // whole, and "@realm" becomes empty and is skipped.
    user = user.substr(0, user.rfind('@'));
    if (user.empty() || !globalstats) return;
    globalstats->IncrementOrAdd("users", user);
}

void statincr_ipaddresses(const CONNECTION_T* c) {
    // Counted in the process-wide set only, keyed by the connection's address text.
    if (!c || c->ip.empty() || !globalstats) return;
    globalstats->IncrementOrAdd("ip addresses", c->ip);
}

void statincr_global(std::string_view group, std::string_view name, uint64_t n) {
    if (globalstats) globalstats->Increment(group, name, n);
}

void stat_socket_totals(uint64_t bytes_in, uint64_t bytes_out) {
    if (!globalstats) return;
    // Zero amounts are skipped, so the group's lock is taken only when there is something to add.
    if (bytes_in) globalstats->Increment("network", "bytes in", bytes_in);
    if (bytes_out) globalstats->Increment("network", "bytes out", bytes_out);
}

namespace {

// One kind of record. `used` is set (release) once the key is written and
// never cleared; the key is then only read.
struct RecordKind {
    std::atomic<bool> used{false};
    // The key is result, status class and filter; count is bumped without the lock.
    std::string result;
    int status_class = 0;
    std::string filter;
    std::atomic<uint64_t> count{0};
};

struct RecordTable {
    // Slots fill in order from 0; size counts the complete ones, and other counts records that
    // came after all STAT_RECORD_KINDS slots were taken.
    RecordKind kinds[STAT_RECORD_KINDS];
    std::atomic<int> size{0};
    std::mutex adding;  // a leaf: taken only to add a kind
    std::atomic<uint64_t> other{0};
};

RecordTable& record_table() {
    static RecordTable* table = new RecordTable();  // never destroyed: late records at exit
    return *table;
}

RecordKind* record_find(RecordTable& t, int size, std::string_view result, int status_class,
                        std::string_view filter) {
    // A linear scan of the first size slots, with the cheap status class compared before the
    // strings.
    for (int i = 0; i < size; i++) {
        RecordKind& k = t.kinds[i];
        if (k.status_class == status_class && k.result == result && k.filter == filter) return &k;
    }
    return nullptr;
}

}  // namespace

void stat_record(std::string_view result, int status, std::string_view filter) {
    RecordTable& t = record_table();
    // Only 100 to 599 give a class: 404 gives 4, while 99, 600 or a negative status give 0.
    const int status_class = status >= 100 && status < 600 ? status / 100 : 0;
    // An empty filter is stored and matched as "-", the same filter the other row shows.
    if (filter.empty()) filter = "-";
    // The fast path takes no lock; the acquire load of size makes the keys of those slots visible.
    if (RecordKind* k = record_find(t, t.size.load(std::memory_order_acquire), result, status_class, filter)) {
        k->count.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> guard(t.adding);
    const int size = t.size.load(std::memory_order_relaxed);
    // Searched again under the lock, because another thread may have added the same key since the
    // first search; without this one key could take two slots.
    RecordKind* k = record_find(t, size, result, status_class, filter);
    if (!k) {
        if (size == STAT_RECORD_KINDS) {
            t.other.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        k = &t.kinds[size];
        k->result = result;
        k->status_class = status_class;
        k->filter = filter;
        k->used.store(true, std::memory_order_release);
        // size is raised with release only after the key is complete, so a lock-free reader never
        // sees a half-written slot.
        t.size.store(size + 1, std::memory_order_release);
    }
    k->count.fetch_add(1, std::memory_order_relaxed);
}

std::vector<StatRecordCount> stat_records() {
    RecordTable& t = record_table();
    std::vector<StatRecordCount> out;
    // The acquire pairs with stat_record's release, so every slot below size has its key; the
    // relaxed counts may trail records still in flight.
    const int size = t.size.load(std::memory_order_acquire);
    for (int i = 0; i < size; i++) {
        const RecordKind& k = t.kinds[i];
        out.push_back({k.result, k.status_class, k.filter, k.count.load(std::memory_order_relaxed)});
    }
    // The other row appears only once some record has found the table full.
    if (uint64_t other = t.other.load(std::memory_order_relaxed)) out.push_back({"other", 0, "-", other});
    return out;
}

namespace {
std::atomic<uint64_t> authentications[2];  // failures, successes
}  // namespace

void stat_authentication(bool success) { authentications[success ? 1 : 0].fetch_add(1, std::memory_order_relaxed); }

uint64_t stat_authentications(bool success) { return authentications[success ? 1 : 0].load(std::memory_order_relaxed); }

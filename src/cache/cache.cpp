// The object cache store (see cache.h): the section and its entries, the
// index of objects, their mappings and files, the journals, the cleaner,
// the deletion thread, and the cache's pages.
//
// Crash safety rests on three rules. An object's journal record goes out
// with one write(2) on an O_APPEND descriptor, and the record that says an
// object is complete is written only after its file is; a journal rewrite
// goes through journal.new, fsync and rename. At start-up an object whose
// last record does not say "complete" is removed, never served. And the
// reader of a journal takes only lines whose every field parses, so a line
// cut short by a crash is skipped.
//
// A peer never sizes memory or disk: a response's Content-Length pre-sizes
// a mapping only up to maxsize (or CACHE_PRESIZE_MAX), and a file grows
// through posix_fallocate, so a full disk is an error reported where the
// object grows (the object is dropped, the store marked full) rather than a
// signal where its bytes are copied in.

#include "cache/cache.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/connection.h"
#include "base/perflog.h"
#include "config/html.h"
#include "http/header.h"
#include "http/misc.h"
#include "http/pages.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/relay.h"
#include "net/socket.h"
#include "policy/profiles.h"

// The section the layers below reach through SectionCache. Its open returns null while this is
// null; the other calls of that link dereference it directly, so they need an object that open
// returned.
CacheSection* cache_section = nullptr;
// Bound on mapped objects. housekeeping_unlocked starts a clean once objects_ reaches it, and
// clean_unlocked derives its count limit from it.
int max_mementries = 2000;

CACHEMAP::CACHEMAP() = default;
CACHEMAP::~CACHEMAP() = default;

namespace {

// Field positions of the globals and of the two kinds of entry.
enum : std::size_t {
    // Positions in globals[] that update() reads. GLOBAL_FIELDS below lists its FieldSpec entries
    // in this same order, and the static_assert after the tables applies fields_ordered to each
    // table.
    G_ENABLED,
    G_VIOLATIONS,
    G_MEMSIZE,
    G_MEMEXTRA,
    G_MINSIZE,
    G_MAXSIZE,
    G_PREFETCHWINDOW,
    G_ICPPORT,
    G_ICPTIMEOUT,
    G_STORESELECT,
    G_JOURNALSIZE,
    G_CLEANINTERVAL
};
// Positions in the fields of each "store" entry, in the order of STORE_FIELDS.
enum : std::size_t { S_ENABLED, S_COMMENT, S_PROFILES, S_DIRECTORY, S_SIZE, S_CLEANSIZE, S_MD5 };
// Positions in the fields of each "refresh" entry, in the order of REFRESH_FIELDS.
enum : std::size_t { R_ENABLED, R_COMMENT, R_PROFILES, R_CACHE, R_MIN, R_MAX, R_DEFAULT, R_LMFACTOR };
// The schema of the section's globals, handed to globals_expect by the constructor; update() reads
// the parsed values back by the G_ positions.
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_VIOLATIONS, "violations", Field::BOOL},
    {G_MEMSIZE, "memsize", Field::UINT},
    {G_MEMEXTRA, "memextra", Field::UINT},
    {G_MINSIZE, "minsize", Field::UINT},
    {G_MAXSIZE, "maxsize", Field::UINT},
    {G_PREFETCHWINDOW, "prefetchwindow", Field::INT},
    {G_ICPPORT, "icpport", Field::INT},
    {G_ICPTIMEOUT, "icptimeout", Field::INT},
    {G_STORESELECT, "storeselect", Field::INT},
    {G_JOURNALSIZE, "journalsize", Field::UINT},
    {G_CLEANINTERVAL, "cleaninterval", Field::UINT},
};
// The schema of one "store" entry; update() turns each such entry into a Store.
constexpr FieldSpec STORE_FIELDS[] = {
    {S_ENABLED, "enabled", Field::BOOL},
    {S_COMMENT, "comment", Field::STRING},
    {S_PROFILES, "profiles", Field::STRING_LIST},
    {S_DIRECTORY, "directory", Field::STRING},
    {S_SIZE, "size", Field::FILE_SIZE},
    {S_CLEANSIZE, "cleansize", Field::FILE_SIZE},
    {S_MD5, "md5", Field::BOOL},
};
// The schema of one "refresh" entry; update() turns each such entry into a Refresh rule for
// refresh_select.
constexpr FieldSpec REFRESH_FIELDS[] = {
    {R_ENABLED, "enabled", Field::BOOL},
    {R_COMMENT, "comment", Field::STRING},
    {R_PROFILES, "profiles", Field::STRING_LIST},
    {R_CACHE, "cache", Field::BOOL},
    {R_MIN, "min", Field::UINT},
    {R_MAX, "max", Field::UINT},
    {R_DEFAULT, "default", Field::UINT},
    {R_LMFACTOR, "lmfactor", Field::UINT},
};
// Compilation stops unless fields_ordered holds for all three tables.
static_assert(fields_ordered(GLOBAL_FIELDS) && fields_ordered(STORE_FIELDS) && fields_ordered(REFRESH_FIELDS));

// resize_unlocked rounds mapping lengths up to a multiple of this. For example, a first add
// needing 70000 bytes with no declared length gets a mapping of 131072 bytes.
constexpr uint64_t GROW_STEP = 65536;
// journal_add_unlocked drops a record longer than this, counting its leading newline, so such a
// change leaves no line in the journal.
constexpr std::size_t JOURNAL_RECORD_MAX = 8191;
// key_usable refuses longer keys, so a journal line's key field and a file path stay bounded.
constexpr std::size_t KEY_MAX = 4096;
// How much of a body still arriving goes to a reader's socket in one go.
constexpr std::size_t STREAM_PIECE = 65536;
// Complete bodies up to this size leave in the same write as their header.
constexpr uint64_t SMALL_BODY = 16384;
// How long a temporary (buffer-wait) object is kept after it was stored.
constexpr time_t DISCARD_AFTER = 60;

// Set while the calling thread holds the cache mutex, so that a fatal stop
// inside the cache does not wait for the mutex at shutdown.
thread_local bool mutex_held = false;

// The mutex, with the mark above.
class Held {
public:
    // The mark is set only after the lock is had, so it is never true for a thread that is still
    // waiting.
    explicit Held(const CacheSection& s) : s_(s) {
        s_.mutex_lock();
        mutex_held = true;
    }
    // The mark is cleared before unlocking, so this thread never shows it while the mutex is free.
    ~Held() {
        mutex_held = false;
        s_.unlock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // The mark is false while cond_timedwait has the mutex released, and true again once the wait
    // returns. Callers wait at most one second at a time and then recheck the object's flags.
    void wait(std::condition_variable& cv, std::chrono::steady_clock::time_point deadline) {
        mutex_held = false;
        s_.cond_timedwait(cv, deadline);
        mutex_held = true;
    }
    // Lets send() write to a socket without the mutex. The destructor still unlocks, so each
    // release must be followed by retake before the Held goes out of scope.
    void release() {
        mutex_held = false;
        s_.unlock();
    }
    void retake() {
        s_.mutex_lock();
        mutex_held = true;
    }

private:
    // A reference: the section must outlive the Held, which lasts one call.
    const CacheSection& s_;
};

// The bucket of a key among `size`: each byte as a signed value c adds
// 20·c + (c >> 2) + (c >> 4) + 8111, in 32-bit arithmetic with wrap-around.
uint32_t hash_bucket(std::string_view key, uint32_t size) {
    // Example: the key "a" has c = 97, which adds 1940 + 24 + 6 + 8111 = 10081; 10081 % 256 = 97,
    // so the bucket is 0x61. Bytes of 0x80 and up count as negative values.
    uint32_t sum = 0;
    for (char ch : key) {
        int32_t c = static_cast<signed char>(ch);
        sum += static_cast<uint32_t>(20 * c + (c >> 2) + (c >> 4) + 8111);
    }
    // A size of 0 gives bucket 0 rather than a division by zero.
    return size ? sum % size : 0;
}

// A key may name a file and a journal line only when it holds no control
// byte: a line feed or tab in it would forge a journal record.
bool key_usable(const std::string& key) {
    // Empty keys and keys longer than KEY_MAX are refused. Bytes of 0x80 and up pass.
    if (key.empty() || key.size() > KEY_MAX) return false;
    for (unsigned char ch : key)
        if (ch < 0x20 || ch == 0x7f) return false;
    return true;
}

// Every stored, accessed and clean time of the cache is taken from this one clock.
time_t now_utc() { return utc_time(); }

// The text of an errno value for the log lines below. Callers save errno before any other call
// that could change it.
std::string system_error(int e) { return strerror(e); }

// ---------------------------------------------------------------- digests

std::string digest_of(const char* data, uint64_t size) {
    // The data is fed to md5_update in pieces of at most 1 MiB each. The result is written in
    // lowercase hex, high nibble first.
    md5_context ctx;
    md5_starts(&ctx);
    uint64_t done = 0;
    while (done < size) {
        std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(size - done, 1 << 20));
        md5_update(&ctx, data + done, piece);
        done += piece;
    }
    unsigned char d[16];
    md5_finish(&ctx, d);
    static const char HEX[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; i++) {
        out[2 * i] = HEX[d[i] >> 4];
        out[2 * i + 1] = HEX[d[i] & 15];
    }
    // The journal keeps 31 digits.
    out.resize(31);
    return out;
}

// ---------------------------------------------------------------- the deletion list

struct PendingDeletes {
    // Paths of object files to unlink, filled under the cache mutex by pending_add and emptied by
    // unlink_thread or unlink_pending.
    std::mutex lock;  // a leaf: nothing is taken under it
    std::condition_variable cond;
    std::deque<std::string> paths;  // guarded by lock; oldest first
};

PendingDeletes& pending() {
    // Built on first use and never destroyed; every caller shares this one list, including the
    // deletion thread, which loops forever on it.
    static PendingDeletes* p = new PendingDeletes;
    return *p;
}

// Notifies after the lock is released, so the woken deletion thread can take it at once.
void pending_add(const std::string& path) {
    PendingDeletes& p = pending();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        p.paths.push_back(path);
    }
    p.cond.notify_one();
}

// A path that gets a new file must not lose it to an old deletion.
void pending_withdraw(const std::string& path) {
    // Removes every queued copy of the path. The deletion thread unlinks with this lock held, so
    // once this returns, no unlink of that path is under way and none is queued.
    PendingDeletes& p = pending();
    std::lock_guard<std::mutex> guard(p.lock);
    p.paths.erase(std::remove(p.paths.begin(), p.paths.end(), path), p.paths.end());
}

// ---------------------------------------------------------------- journal lines

// Digits only, within `max`; anything else does not parse.
bool parse_number(std::string_view text, uint64_t max, uint64_t& out) {
    // The check keeps value·10 + digit ≤ max. Example with max 2147483647 and the text
    // "2147483648": before the last digit the value is 214748364, and (2147483647 − 8) / 10 =
    // 214748363 is smaller, so the text is refused.
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        uint64_t digit = static_cast<uint64_t>(ch - '0');
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Accepts "0" and any text starting with '(', which digest_check_unlocked treats as having no
// digest, or exactly 31 or 32 lowercase hex digits. An empty field and uppercase digits are
// refused.
bool digest_text_valid(std::string_view text) {
    if (text == "0" || (!text.empty() && text.front() == '(')) return true;
    if (text.size() != 31 && text.size() != 32) return false;
    for (char ch : text)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    return true;
}

// One parsed journal line. md5 starts as "0", which stands for no digest.
struct JournalRecord {
    uint32_t flags = 0;
    std::string key;
    uint64_t size = 0;
    time_t stored = 0;
    time_t accessed = 0;
    bool has_refresh = false;
    RefreshValues refresh;
    std::string md5 = "0";
};

// One journal line: flags, key, size, stored, accessed, then optionally the
// four refresh values and the digest, split at tabs.
bool journal_parse(std::string_view line, JournalRecord& r) {
    // Collects up to 11 fields, so a line with an eleventh field is seen and refused below instead
    // of being cut to ten.
    std::string_view fields[11];
    std::size_t n = 0;
    while (n < 11) {
        std::size_t tab = line.find('\t');
        fields[n++] = line.substr(0, tab);
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    // The refresh values are read only when there are at least 9 fields, and the digest only when
    // there are exactly 10.
    if (n < 5 || n > 10) return false;
    uint64_t v = 0;
    // Flags are capped at the largest int, matching the %d that journal_record prints them with.
    if (!parse_number(fields[0], 0x7fffffff, v)) return false;
    r.flags = static_cast<uint32_t>(v);
    r.key.assign(fields[1]);
    // The same check as cache_open's, so a journal line cannot bring in a key the cache would
    // refuse.
    if (!key_usable(r.key)) return false;
    if (!parse_number(fields[2], UINT64_MAX, r.size)) return false;
    if (!parse_number(fields[3], INT64_MAX, v)) return false;
    r.stored = static_cast<time_t>(v);
    if (!parse_number(fields[4], INT64_MAX, v)) return false;
    r.accessed = static_cast<time_t>(v);
    // All four refresh values must parse, or the whole line is skipped.
    if (n >= 9) {
        uint64_t a, b, c, d;
        if (!parse_number(fields[5], UINT32_MAX, a) || !parse_number(fields[6], UINT32_MAX, b) ||
            !parse_number(fields[7], UINT32_MAX, c) || !parse_number(fields[8], UINT32_MAX, d))
            return false;
        r.has_refresh = true;
        r.refresh = {static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c),
                     static_cast<uint32_t>(d)};
    }
    if (n == 10) {
        if (!digest_text_valid(fields[9])) return false;
        r.md5.assign(fields[9]);
    }
    return true;
}

// Always writes all ten fields, tab-separated and with no line end; callers add the newline. The
// numbers after the key take at most 138 bytes (20 for the size, 5 × 20 for the times and ages, 10
// for the factor, 8 tabs), within head.
std::string journal_record(const CACHEMAP* o) {
    char head[160];
    int n = snprintf(head, sizeof head, "%d\t", static_cast<int>(o->flags));
    std::string out(head, static_cast<std::size_t>(n));
    out += o->key;
    n = snprintf(head, sizeof head, "\t%llu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t", static_cast<unsigned long long>(o->size),
                 static_cast<unsigned long>(o->stored), static_cast<unsigned long>(o->accessed),
                 static_cast<unsigned long>(o->refresh_min), static_cast<unsigned long>(o->refresh_max),
                 static_cast<unsigned long>(o->refresh_default), o->refresh_lmfactor);
    out.append(head, static_cast<std::size_t>(n));
    out += o->md5;
    return out;
}

// Retries after EINTR and continues after short writes. It fails on any other error or on a write
// of zero bytes.
bool write_all(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// found reports only whether the file opened. A read error ends the text early, and what was read
// up to that point is returned.
std::string read_whole(const std::string& path, bool& found) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    found = fd >= 0;
    if (fd < 0) return out;
    char block[65536];
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Subtraction that stops at 0, for counters that may have drifted below the amount removed from
// them.
uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Truncates, so 3 of 8 gives 37. A whole of 0 gives 0.
unsigned percent(uint64_t part, uint64_t whole) {
    return whole ? static_cast<unsigned>(static_cast<double>(part) * 100.0 / static_cast<double>(whole)) : 0;
}

}  // namespace

// ================================================================== configuration

CacheSection::CacheSection() : Section("cache", 1) {
    // The schema is declared first; update() then fills the members from its defaults under the
    // section's own lock.
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"store", "refresh"});
    entries_expect("store", STORE_FIELDS);
    entries_expect("refresh", REFRESH_FIELDS);
    // A configuration without this section keeps the schema's defaults.
    std::unique_lock<const Section> guard(*this);
    update();
}

// Unmaps every mapping and closes the object and journal descriptors. Journals are not rewritten
// and files are not deleted here.
CacheSection::~CacheSection() {
    for (auto& [key, o] : index_) {
        if (o->map) munmap(o->map, o->map_len);
        if (o->fd >= 0) ::close(o->fd);
    }
    for (auto& s : stores_)
        if (s->journal_fd >= 0) ::close(s->journal_fd);
}

void CacheSection::update() {
    // update() runs with the section already locked by its caller, so it sets the thread's mark
    // itself rather than through Held.
    mutex_held = true;
    enabled_ = globals[G_ENABLED].int_value != 0;
    violations_ = globals[G_VIOLATIONS].int_value != 0;
    memsize_ = globals[G_MEMSIZE].uint_value;
    memextra_ = globals[G_MEMEXTRA].uint_value;
    minsize_ = globals[G_MINSIZE].uint_value;
    maxsize_ = globals[G_MAXSIZE].uint_value;
    prefetchwindow_ = globals[G_PREFETCHWINDOW].int_value;
    icpport_ = globals[G_ICPPORT].int_value;
    icptimeout_ = globals[G_ICPTIMEOUT].int_value;
    storeselect_ = globals[G_STORESELECT].int_value;
    // A zero journalsize means 128000 records between rewrites, and a zero cleaninterval means 30
    // seconds between cleans.
    journalsize_ = globals[G_JOURNALSIZE].uint_value ? globals[G_JOURNALSIZE].uint_value : 128000;
    cleaninterval_ = globals[G_CLEANINTERVAL].uint_value ? globals[G_CLEANINTERVAL].uint_value : 30;

    // The rules are rebuilt from scratch in the order of the configuration.
    refresh_.clear();
    for (const Item& item : subsection_get("refresh")->items) {
        const FieldVector& f = item.fields;
        Refresh r;
        r.enabled = f[R_ENABLED].int_value != 0;
        r.comment = f[R_COMMENT].text;
        r.profiles = f[R_PROFILES].strings;
        r.cache = f[R_CACHE].int_value != 0;
        r.min = f[R_MIN].uint_value;
        r.max = f[R_MAX].uint_value;
        r.def = f[R_DEFAULT].uint_value;
        r.lmfactor = f[R_LMFACTOR].uint_value;
        refresh_.push_back(std::move(r));
    }
    std::vector<std::unique_ptr<Store>> fresh;
    for (const Item& item : subsection_get("store")->items) {
        const FieldVector& f = item.fields;
        auto s = std::make_unique<Store>();
        s->enabled = f[S_ENABLED].int_value != 0;
        s->comment = f[S_COMMENT].text;
        s->profiles = f[S_PROFILES].strings;
        s->directory = f[S_DIRECTORY].text;
        while (s->directory.size() > 1 && s->directory.back() == '/') s->directory.pop_back();
        s->size = f[S_SIZE].uint_value;
        s->cleansize = f[S_CLEANSIZE].uint_value;
        s->md5 = f[S_MD5].int_value != 0;
        fresh.push_back(std::move(s));
    }
    stores_update_unlocked(std::move(fresh));
    mutex_held = false;
}

// Closes every journal descriptor first, so the next record opens the journal of the new Store.
void CacheSection::stores_update_unlocked(std::vector<std::unique_ptr<Store>> fresh) {
    for (auto& s : stores_)
        if (s->journal_fd >= 0) {
            ::close(s->journal_fd);
            s->journal_fd = -1;
        }
    // The first usable new store with the same directory takes over an old store's objects.
    auto successor = [&fresh](const Store* old) -> Store* {
        for (auto& s : fresh)
            if (s->usable() && s->directory == old->directory) return s.get();
        return nullptr;
    };
    // Objects of a store that is gone stay in memory when mapped.
    for (auto it = index_.begin(); it != index_.end();) {
        CACHEMAP* o = it->second.get();
        ++it;
        if (!o->store) continue;
        if (Store* next = successor(o->store)) {
            o->store = next;
        } else if (o->map || o->users > 0) {
            o->store = nullptr;
            o->flags &= ~CACHE_DISK;
        } else {
            // Its file is not queued for deletion; it stays in the old directory.
            index_.erase(o->key);
        }
    }
    // Only now are the old stores destroyed. By this point no object in the index still points to
    // one: each was moved, set to null or erased.
    stores_ = std::move(fresh);
    for (auto& s : stores_) {
        if (!s->usable()) continue;
        // journal_read_unlocked counts entries and used again from the journal.
        s->entries = 0;
        s->used = 0;
        s->diskfull = false;
        s->journal_count = 0;
        s->journal_time = 0;
        // A missing store directory is made private to the proxy; an
        // existing one keeps the mode its administrator gave it.
        if (::mkdir(s->directory.c_str(), 0700) != 0 && errno != EEXIST)
            putlog(LOG_ERROR | LOG_CACHE, "store: %s: failed to create cache directory structure",
                   s->directory.c_str());
        // Reading the journal and then forcing a rewrite leaves it with one line per object and
        // drops any lines that did not parse.
        journal_read_unlocked(s.get());
        journal_write_unlocked(s.get(), true);
    }
}

bool CacheSection::violations_get() const {
    Held h(*this);
    return violations_;
}

int CacheSection::icpport_get() const {
    Held h(*this);
    return icpport_;
}

int CacheSection::icptimeout_get() const {
    Held h(*this);
    return icptimeout_;
}

// The path is the directory, then the key's bucket as two lowercase hex digits (bucket 5 gives
// "05"), then md5_string of the key. The key "a" lands in "<directory>/61/".
std::string CacheSection::object_path(const std::string& directory, const std::string& key) {
    char bucket[8];
    snprintf(bucket, sizeof bucket, "%.2x", hash_bucket(key, 256));
    return directory + "/" + bucket + "/" + md5_string(key);
}

// The names of the set bits, in table order and joined by ", ". Bits without an entry are left
// out, and flags of 0 give an empty text.
std::string CacheSection::flag_string(uint32_t flags) {
    static constexpr struct {
        uint32_t bit;
        const char* name;
    } NAMES[] = {{CACHE_WRITING, "CACHE_WRITING"},       {CACHE_INVALID, "CACHE_INVALID"},
                 {CACHE_EXPIRED, "CACHE_EXPIRED"},       {CACHE_VALIDATE, "CACHE_VALIDATE"},
                 {CACHE_PREFETCHED, "CACHE_PREFETCHED"}, {CACHE_VIOLATION, "CACHE_VIOLATION"},
                 {CACHE_OFFLINE, "CACHE_OFFLINE"},       {CACHE_DISK, "CACHE_DISK"},
                 {CACHE_MEM, "CACHE_MEM"},               {CACHE_CLEAN, "CACHE_CLEAN"},
                 {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"}, {CACHE_DISCARD, "CACHE_DISCARD"},
                 {CACHE_FORCE, "CACHE_FORCE"}};
    std::string out;
    for (const auto& n : NAMES) {
        if (!(flags & n.bit)) continue;
        if (!out.empty()) out += ", ";
        out += n.name;
    }
    return out;
}

// ================================================================== opening

CACHEMAP* CacheSection::cache_open(CONNECTION_T* c, const std::string& key, const std::string* header, int mode) {
    const bool writing = (mode & CACHE_OPEN_WRITE) != 0;
    // One hold of the mutex covers the whole open, so the lookup, any creation and the returned
    // reference cannot interleave with another open or with the cleaner.
    Held held(*this);
    if (!enabled_) return nullptr;
    // A connection flagged CONN_CARP never creates or replaces an object.
    if (writing && c && (c->flags & CONN_CARP)) return nullptr;
    if (!key_usable(key) || (writing && !header)) return nullptr;
    const time_t now = now_utc();

    auto found = index_.find(key);
    CACHEMAP* o = found == index_.end() ? nullptr : found->second.get();
    // A missing key gives readers nothing. A writer gets a new object whose users count of 1 is
    // its own reference.
    if (!o) {
        if (!writing) return nullptr;
        o = create_unlocked(c, key, mode, now);
    } else {
        // An invalid object is never handed out, whether for reading or for writing.
        if (o->flags & CACHE_INVALID) {
            putlog(LOG_DEBUG | LOG_CACHE, "object is invalid");
            return nullptr;
        }
        // The prefetch mark lapses prefetchwindow seconds after storing. With stored 100 and a
        // window of 30, an open at 131 clears it; an open at 130 keeps it.
        if ((o->flags & CACHE_PREFETCHED) && now - o->stored > prefetchwindow_) o->flags &= ~CACHE_PREFETCHED;
        const bool prefetch_protected = (o->flags & CACHE_PREFETCHED) != 0;
        if (!writing) {
            // A buffer-wait object still being written goes to the reader at once, without
            // mapping, digest or header checks.
            if ((o->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) == (CACHE_WRITING | CACHE_BUFFERWAIT)) {
                o->users++;
                return o;
            }
            // On failure map_from_disk_unlocked has already invalidated the object.
            if (!o->map) {
                if (!map_from_disk_unlocked(o)) return nullptr;
            }
            // The reader's reference is counted before any invalidation, which then consumes
            // exactly that reference.
            o->users++;
            // The digest is checked only for a complete object; one still being written has no
            // final digest yet.
            if (!(o->flags & CACHE_WRITING) && !digest_check_unlocked(o)) {
                invalidate_unlocked(o);
                return nullptr;
            }
        } else if (o->users == 0 && !prefetch_protected) {
            putlog(LOG_DEBUG | LOG_CACHE, "recreating file");
            o->users++;
            invalidate_unlocked(o);
            o = create_unlocked(c, key, mode, now);
        } else {
            if (prefetch_protected)
                putlog(LOG_DEBUG | LOG_CACHE, "attempted to recreate cached file within prefetch window");
            return nullptr;
        }
    }

    // Reached mostly by a new object whose refresh rule forbids caching (see
    // refresh_apply_unlocked).
    if (o->flags & CACHE_INVALID) {
        putlog(LOG_CACHE, "refresh: uncachable: %s", key.c_str());
        invalidate_unlocked(o);
        return nullptr;
    }
    // A discard-marked object older than DISCARD_AFTER is neither served nor rewritten; it is
    // dropped. For example, one stored at 1000 is dropped by an open at 1061.
    if ((o->flags & CACHE_DISCARD) && now - o->stored > DISCARD_AFTER) {
        invalidate_unlocked(o);
        return nullptr;
    }
    // Memory only: the file times and the journal change when the object is closed or touched.
    o->accessed = now;

    if (!writing) {
        // A reader's header is parsed from the mapping on the first open after mapping, and kept
        // for later opens.
        if (!o->header && !header_parse_unlocked(o)) {
            putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", key.c_str());
            invalidate_unlocked(o);
            return nullptr;
        }
    } else {
        // A writer's object gets its store, its parsed header and its header length from the text
        // it was given. header_len is the full text size, which must match the header bytes stored
        // first below.
        o->store = store_choose_unlocked(c);
        o->header = http_header_parse_response(*header);
        o->freshness_of = -1;
        o->header_len = header->size();
        // The declared length is compared before anything is stored. With maxsize 1000000, a
        // Content-Length of 2000000 is refused unless the object is forced.
        if (o->header && (o->header->flags & HDR_LENGTH) && maxsize_ && o->header->content_length > maxsize_ &&
            !(o->flags & CACHE_FORCE)) {
            putlog(LOG_CACHE, "file size: %zu exceeds maxsize: %llu", static_cast<std::size_t>(o->header->content_length),
                   static_cast<unsigned long long>(maxsize_));
            invalidate_unlocked(o);
            return nullptr;
        }
        if (!o->header || o->header_len == 0) {
            putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", key.c_str());
            invalidate_unlocked(o);
            return nullptr;
        }
        // The header text becomes the first bytes of the object. On failure add_unlocked has
        // already invalidated it.
        if (add_unlocked(o, header->data(), header->size()) < 0) return nullptr;
        putlog(LOG_DEBUG | LOG_CACHE, "cache header offset: %zu", static_cast<std::size_t>(o->header_len));
    }
    // Whichever path was taken, the header must still be one that cacheable accepts.
    if (o->header_len == 0 || !o->header || !cacheable(*o->header)) {
        putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", key.c_str());
        invalidate_unlocked(o);
        return nullptr;
    }
    if (!writing) {
        // Recomputes the expired and violation flags for this open. A violating object is refused
        // unless the open is offline or violations are allowed, and close_unlocked then gives back
        // the reader's reference.
        check_header_unlocked(o, now);
        if (!(mode & CACHE_OPEN_OFFLINE) && (o->flags & CACHE_VIOLATION) && !violations_) {
            close_unlocked(o, false);
            return nullptr;
        }
    }
    // Runs while this object is held, so a clean it starts skips it. Every object returned here
    // carries one reference that the caller must give back through cache_close.
    housekeeping_unlocked(o, now);
    return o;
}

CACHEMAP* CacheSection::create_unlocked(CONNECTION_T* c, const std::string& key, int mode, time_t now) {
    auto owned = std::make_unique<CACHEMAP>();
    CACHEMAP* o = owned.get();
    o->ready = std::make_unique<std::condition_variable>();
    // The mode's bits become flags, all except CACHE_OFFLINE.
    o->flags = CACHE_READY | (static_cast<uint32_t>(mode) & ~static_cast<uint32_t>(CACHE_OFFLINE));
    o->key = key;
    o->stored = now;
    o->accessed = now;
    o->users = 1;
    refresh_apply_unlocked(c, o);
    // Callers create only keys they have just found missing or removed, so a duplicate means the
    // index no longer matches the caller's view.
    if (!index_.emplace(key, std::move(owned)).second) vlstrm_assert_fail();
    return o;
}

// c is null when called from journal_read_unlocked. With no rule chosen, the object's refresh
// values are left as they were.
void CacheSection::refresh_apply_unlocked(CONNECTION_T* c, CACHEMAP* o) {
    const Refresh* rule = refresh_select(refresh_, c);
    if (!rule) return;
    // Marking the object invalid here makes cache_open refuse and remove it right after creating
    // it.
    if (!rule->cache && !(o->flags & CACHE_FORCE)) o->flags |= CACHE_INVALID;
    o->refresh_min = rule->min;
    o->refresh_max = rule->max;
    o->refresh_default = rule->def;
    o->refresh_lmfactor = rule->lmfactor;
}

Store* CacheSection::store_choose_unlocked(CONNECTION_T* c) {
    // Without a connection no profile can pick a store: memory only.
    if (!c) return nullptr;
    std::vector<StoreChoice> choices;
    choices.reserve(stores_.size());
    for (auto& s : stores_) {
        // An overfull store is marked full before store_select compares the stores.
        if (s->usable() && s->used > s->size) store_full_unlocked(s.get());
        choices.push_back({s->usable(), &s->profiles, s->used, s->size});
    }
    int i = store_select(choices, c, storeselect_);
    // A negative choice means no store fits, and the object is kept in memory only.
    return i < 0 ? nullptr : stores_[static_cast<std::size_t>(i)].get();
}

// Logs only when the store turns full. The mark stays until the cleaner finds the store within its
// target or the stores are rebuilt.
void CacheSection::store_full_unlocked(Store* s) {
    if (!s->diskfull)
        putlog(LOG_WARNING | LOG_CACHE, "disk store: %s, entries: %lld entries, bytes: %llu, used: %u%%, diskfull: 1",
               s->directory.c_str(), static_cast<long long>(s->entries), static_cast<unsigned long long>(s->used),
               percent(s->used, s->size));
    s->diskfull = true;
}

// Parses the stored header from the start of the mapping and sets header_len to its byte length,
// blank line included.
bool CacheSection::header_parse_unlocked(CACHEMAP* o) {
    if (!o->map || o->size == 0) return false;
    std::string_view text(o->map, static_cast<std::size_t>(o->size));
    std::size_t length = header_length(text, text.size());
    // A header without its blank line is a torn object.
    std::string_view head = text.substr(0, length);
    if (length == 0 || !(head.ends_with("\n\n") || head.ends_with("\n\r\n"))) return false;
    o->header = http_header_parse_response(head);
    o->freshness_of = -1;
    if (!o->header) return false;
    o->header_len = length;
    return true;
}

bool CacheSection::map_from_disk_unlocked(CACHEMAP* o) {
    // The increment makes invalidate_unlocked's own decrement cancel out. With no other holders
    // the object is removed; with others it stays, marked invalid, and their count is unchanged.
    auto fail = [this, o] {
        o->users++;
        invalidate_unlocked(o);
        return false;
    };
    if (!o->store || !(o->flags & CACHE_DISK)) {
        putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", o->key.c_str());
        return fail();
    }
    const std::string path = object_path(o->store->directory, o->key);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", path.c_str());
        return fail();
    }
    struct stat st;
    // An empty file is treated like a missing one, because a mapping of length 0 cannot be made.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", path.c_str());
        return fail();
    }
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    // The descriptor is closed right after mapping; the mapping stays valid without it.
    void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    const int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: mmap:%d:%s] unable to create memory map", o->key.c_str(), e,
               system_error(e).c_str());
        memory_counters_log_unlocked();
        return fail();
    }
    // touch_unlocked writes the stored and accessed times into the file's mtime and atime, so they
    // are read back from there.
    o->stored = st.st_mtime;
    o->accessed = st.st_atime;
    // The file's length wins over the journal. Example: store used 5000, journaled size 1000, file
    // of 1200 bytes gives used 5200 and a new journal record.
    if (length != o->size) {
        putlog(LOG_WARNING | LOG_CACHE, "file meta information didn't match journaled data");
        o->store->used = sub_floor(o->store->used, o->size) + length;
        o->size = length;
        journal_add_unlocked(o);
    }
    o->map = static_cast<char*>(p);
    o->map_len = length;
    objects_++;
    bytes_ += length;
    o->flags |= CACHE_MEM;
    madvise(o->map, o->map_len, MADV_WILLNEED);
    return true;
}

// A store without digests needs no check, and the object's digest is set to "0". An object with no
// digest takes the one computed now.
bool CacheSection::digest_check_unlocked(CACHEMAP* o) {
    if (!o->store || !o->store->md5) {
        o->md5 = "0";
        return true;
    }
    std::string got = digest_of(o->map, o->size);
    if (o->md5 == "0" || o->md5.empty() || o->md5.front() == '(') {
        o->md5 = got;
        return true;
    }
    // Only the first 31 digits are compared, so a 32-digit digest matches the 31 that digest_of
    // gives.
    if (o->md5.compare(0, 31, got) != 0) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: mismatch, expected: [%s] got: [%s]", "md5_check", o->md5.c_str(),
               got.c_str());
        return false;
    }
    return true;
}

void CacheSection::check_header_unlocked(CACHEMAP* o, time_t now) {
    if (!o->header) return;
    // The stored body is whole, never chunked, whatever the origin sent.
    o->header->chunked = 0;
    RefreshValues r{o->refresh_min, o->refresh_max, o->refresh_default, o->refresh_lmfactor};
    // The header's dates and directives are read once for each stored time;
    // later opens only compare times.
    if (o->freshness_of != o->stored) {
        o->freshness = freshness_compute(*o->header, o->stored, r, now, log_enabled(LOG_DEBUG | LOG_CACHE));
        o->freshness_of = o->stored;
    } else {
        freshness_expired(o->freshness, o->stored, r, now);
    }
    const Freshness& f = o->freshness;
    o->expires = f.expires;
    o->heuristic = f.heuristic;
    o->last_modified = f.last_modified;
    o->must_revalidate = f.must_revalidate;
    o->flags &= ~(CACHE_EXPIRED | CACHE_VIOLATION);
    // Both flags are set again from this computation, never carried over from an earlier open.
    if (f.expired) o->flags |= CACHE_EXPIRED;
    if (f.violation) o->flags |= CACHE_VIOLATION;
}

void CacheSection::housekeeping_unlocked(CACHEMAP* o, time_t now) {
    Store* s = o ? o->store : nullptr;
    // A store over its size is marked full before the test below.
    if (s && s->used > s->size) store_full_unlocked(s);
    // A store that ran out of space is cleaned too: its size may be more
    // than the disk holds.
    if (objects_ >= max_mementries || bytes_ > memsize_ || (s && (s->used > s->size || s->diskfull)))
        clean_unlocked(now);
}

// ================================================================== adding

int CacheSection::add(CACHEMAP* o, const char* data, std::size_t length) {
    // Returns 0 when the bytes were stored. On -1 the object was invalidated and the caller's
    // reference consumed.
    Held held(*this);
    return add_unlocked(o, data, length);
}

// Runs on an object's first add, before it has a mapping. It creates the object's file and records
// it in the journal. A false return means the store is full, and the caller drops the object.
bool CacheSection::first_add_unlocked(CACHEMAP* o) {
    Store* s = o->store;
    if (s) {
        char bucket[8];
        snprintf(bucket, sizeof bucket, "%.2x", hash_bucket(o->key, 256));
        const std::string dir = s->directory + "/" + bucket;
        // Bucket directories get mode 0755. When they cannot be made for lack of space, the store
        // is marked full and the open below still decides the outcome.
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            if (errno == ENOSPC || errno == EDQUOT) store_full_unlocked(s);
            else putlog(LOG_ERROR | LOG_CACHE, "store: %s: failed to create cache directory structure", s->directory.c_str());
        }
        const std::string path = object_path(s->directory, o->key);
        // Must come before the open: a deletion still queued for this path would otherwise unlink
        // the new file.
        pending_withdraw(path);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int e = errno;
            if (e == ENOSPC || e == EDQUOT) {
                store_full_unlocked(s);
                return false;
            }
            putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", path.c_str(), e, system_error(e).c_str());
            // Any other open failure keeps the object, but in memory only.
            o->store = nullptr;
        } else {
            o->fd = fd;
            o->flags |= CACHE_DISK;
            s->entries++;
            // This first record carries the flags of the moment. At start-up a record is kept only
            // when its flags show DISK without WRITING, INVALID or DISCARD.
            journal_add_unlocked(o);
        }
    }
    if (!o->store) {
        putlog(LOG_DEBUG | LOG_CACHE, "caching only in memory");
        o->flags &= ~CACHE_DISK;
    }
    return true;
}

int CacheSection::add_unlocked(CACHEMAP* o, const char* data, std::size_t length) {
    // Another party made the object invalid (a failed validation, the
    // cleaner's decision that nobody waits): the writer lets go.
    if (o->flags & CACHE_INVALID) {
        invalidate_unlocked(o);
        return -1;
    }
    if (!o->map && !first_add_unlocked(o)) {
        invalidate_unlocked(o);
        return -1;
    }
    uint64_t need;
    // need is the size after this add. Example: 100 bytes stored plus 50 gives 150; the mapping
    // grows only when 150 exceeds map_len.
    if (__builtin_add_overflow(o->size, static_cast<uint64_t>(length), &need) ||
        (need > o->map_len && !resize_unlocked(o, need))) {
        invalidate_unlocked(o);
        return -1;
    }
    if (length > 0) std::memcpy(o->map + o->size, data, length);
    o->size = need;
    // bytes_ and the store's used grow by what was copied, so they stay the sum of the object
    // sizes.
    bytes_ += length;
    if ((o->flags & CACHE_DISK) && o->store) {
        o->store->used += length;
        if (o->store->used > o->store->size) store_full_unlocked(o->store);
    }
    // Checked after the bytes are in, for bodies that declared no length or a wrong one.
    if (maxsize_ && o->size > maxsize_ && !(o->flags & (CACHE_FORCE | CACHE_INVALID))) {
        putlog(LOG_CACHE, "invalidating object: file size: %zu exceeds maxsize: %llu", static_cast<std::size_t>(o->size),
               static_cast<unsigned long long>(maxsize_));
        invalidate_unlocked(o);
        return -1;
    }
    // Wakes readers waiting in send or read_filebuf; with a users count of 1 only the writer holds
    // the object.
    if (o->users > 1 && o->ready) o->ready->notify_all();
    return 0;
}

void CacheSection::memory_counters_log_unlocked() {
    putlog(LOG_ERROR | LOG_CACHE,
           "cache: memory: %lld objects, %llu bytes, Memory cache size: %llu bytes, Memory free extra: %llu bytes",
           static_cast<long long>(objects_), static_cast<unsigned long long>(bytes_),
           static_cast<unsigned long long>(memsize_), static_cast<unsigned long long>(memextra_));
}

bool CacheSection::resize_unlocked(CACHEMAP* o, uint64_t need) {
    // A declared length pre-sizes the mapping, but only up to a bound: the
    // peer's word must not size memory or disk.
    const uint64_t bound = maxsize_ ? maxsize_ : CACHE_PRESIZE_MAX;
    uint64_t length = 0;
    if (o->header && (o->header->flags & HDR_LENGTH)) {
        uint64_t declared;
        // The declared length is used only when it covers what is needed now and stays within the
        // bound. Example: header 300 bytes and Content-Length 10000 give a mapping of exactly
        // 10300 bytes.
        if (!__builtin_add_overflow(o->header_len, o->header->content_length, &declared) && declared >= need &&
            declared <= bound)
            length = declared;
    }
    if (length == 0) {
        // Steps of 64 KiB, or an eighth of what is there for large objects.
        uint64_t want = std::max(need, o->map_len + o->map_len / 8);
        if (want > UINT64_MAX - GROW_STEP) return false;
        length = (want + GROW_STEP - 1) / GROW_STEP * GROW_STEP;
    }
    if (o->fd >= 0) {
        // The file gets its full length before the mapping covers it, so a lack of space is
        // reported here and not by a fault in the memcpy of add_unlocked.
        int e = posix_fallocate(o->fd, 0, static_cast<off_t>(length));
        if (e != 0) {
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fallocate:%d:%s] failed to resize [%zu] memory map from %zu to %zu",
                   o->key.c_str(), e, system_error(e).c_str(), static_cast<std::size_t>(need - o->size),
                   static_cast<std::size_t>(o->map_len), static_cast<std::size_t>(length));
            memory_counters_log_unlocked();
            if ((e == ENOSPC || e == EDQUOT) && o->store) store_full_unlocked(o->store);
            return false;
        }
    }
    void* p;
    if (!o->map) {
        // A file-backed object gets a shared mapping of its file; a memory-only object gets
        // private anonymous memory.
        p = o->fd >= 0 ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, o->fd, 0)
                       : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            const int e = errno;
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: mmap:%d:%s] unable to create memory map", o->key.c_str(), e,
                   system_error(e).c_str());
            memory_counters_log_unlocked();
            return false;
        }
        objects_++;
        performance_log.set_cache_mmaps_created(1);
        o->flags |= CACHE_MEM;
    } else {
        // The mapping may move. Anyone reading an object still being written therefore takes
        // o->map afresh under the mutex each time, as send does.
        p = mremap(o->map, o->map_len, length, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) {
            const int e = errno;
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: p_mremap:%d:%s] unable to create memory map", o->key.c_str(), e,
                   system_error(e).c_str());
            memory_counters_log_unlocked();
            return false;
        }
        // A resized memory object counts as created again.
        performance_log.set_cache_mmaps_created(1);
    }
    o->map = static_cast<char*>(p);
    o->map_len = length;
    madvise(o->map, o->map_len, MADV_WILLNEED);
    return true;
}

// ================================================================== closing and removing

void CacheSection::cache_close(CACHEMAP* o, bool writer_final) {
    // A null object is ignored.
    if (!o) return;
    Held held(*this);
    close_unlocked(o, writer_final);
}

void CacheSection::close_unlocked(CACHEMAP* o, bool writer_final) {
    // An object with an empty key is left alone.
    if (o->key.empty()) return;
    // The caller's reference is given back first; a final writer close then finishes the object
    // below.
    o->users--;
    if (o->flags & CACHE_WRITING) {
        // A reader closing an object that is still being written changes nothing else.
        if (!writer_final) {
            // The writer always holds a reference while it writes: nobody
            // left means it went away without finishing.
            if (o->users <= 0) {
                o->users = 1;
                invalidate_unlocked(o);
            }
            return;
        }
        if (o->ready) o->ready->notify_all();
    }
    // An object still being written in buffer-wait mode is left as it is by any close.
    if ((o->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) == (CACHE_WRITING | CACHE_BUFFERWAIT)) return;
    const time_t now = now_utc();
    // The writer's final close makes the header declare the body length and clears any chunking,
    // so later copies of the header describe the stored body.
    if (writer_final && (o->flags & CACHE_WRITING) && !(o->flags & CACHE_INVALID)) {
        if (o->header) {
            o->header->content_length = o->size - o->header_len;
            o->header->flags |= HDR_LENGTH;
            o->header->chunked = 0;
        }
        // The mapping and the file shrink to the bytes stored, and the file
        // is complete before the record that says so is written.
        if (o->map && o->map_len != o->size && o->size > 0) {
            void* p = mremap(o->map, o->map_len, o->size, MREMAP_MAYMOVE);
            if (p != MAP_FAILED) {
                o->map = static_cast<char*>(p);
                o->map_len = o->size;
            }
        }
        // The file was allocated in whole steps; it is cut to the stored size. Example: allocated
        // 131072 bytes with 70000 stored gives a file of 70000 bytes.
        if (o->fd >= 0) {
            if (ftruncate(o->fd, static_cast<off_t>(o->size)) != 0) {
                const int e = errno;
                putlog(LOG_ERROR | LOG_CACHE, "%s: [system: ftruncate:%d:%s] failed to resize [%zu] memory map from %zu to %zu",
                       o->key.c_str(), e, system_error(e).c_str(), static_cast<std::size_t>(0),
                       static_cast<std::size_t>(o->map_len), static_cast<std::size_t>(o->size));
                o->flags |= CACHE_INVALID;
            }
            if (o->map) msync(o->map, o->map_len, MS_ASYNC);
            ::close(o->fd);
            o->fd = -1;
        }
    }
    if (!(o->flags & CACHE_INVALID)) {
        // A reader's close updates the access time, and with it the file times and the journal.
        if (!writer_final) {
            touch_unlocked(o, false, now);
        } else {
            o->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
            const uint64_t body = o->size - o->header_len;
            // The stored time is set, and through touch_unlocked the journal gets the record that
            // the object is complete, written only after the file was truncated and its descriptor
            // closed.
            if (body >= minsize_) {
                o->md5 = o->store && o->store->md5 && o->map ? digest_of(o->map, o->size) : "0";
                touch_unlocked(o, true, now);
                if (o->ready) o->ready->notify_all();
            } else {
                putlog(LOG_CACHE, "file size: %zu less than minsize: %llu", static_cast<std::size_t>(body),
                       static_cast<unsigned long long>(minsize_));
                // A body below minsize is not kept. The record marks it invalid, so a restart
                // removes it too.
                o->flags |= CACHE_INVALID;
                journal_add_unlocked(o);
            }
        }
    }
    // An invalid object that nobody holds any more is removed here, file and all.
    if ((o->flags & CACHE_INVALID) && o->users <= 0) {
        if (o->ready) o->ready->notify_all();
        remove_unlocked(o);
    }
}

void CacheSection::invalidate(CACHEMAP* o) {
    if (!o) return;
    Held held(*this);
    invalidate_unlocked(o);
}

bool CacheSection::invalidate_key(const std::string& key) {
    Held held(*this);
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    CACHEMAP* o = found->second.get();
    // The added reference is the one invalidate_unlocked consumes, so existing holders keep their
    // count.
    o->users++;
    invalidate_unlocked(o);
    return true;
}

// Consumes one reference of the caller. With fewer than two held, the object is removed at once
// and the pointer must not be used again.
void CacheSection::invalidate_unlocked(CACHEMAP* o) {
    if (!(o->flags & CACHE_INVALID)) {
        putlog(LOG_DEBUG | LOG_CACHE, "invalidated: %s", o->key.c_str());
        o->flags |= CACHE_INVALID;
        // Written once, so that a restart drops the object even if it is never removed now.
        journal_add_unlocked(o);
    }
    if (o->users < 2) {
        remove_unlocked(o);
        return;
    }
    o->users--;
    // Clearing CACHE_WRITING ends the waits of read_filebuf and send; they then see CACHE_INVALID
    // and give up.
    if (o->flags & CACHE_WRITING) o->flags &= ~CACHE_WRITING;
    if (o->ready) o->ready->notify_all();
}

// Unmaps the object, closes its file, queues the file for deletion and erases the entry. The
// object is freed, and every pointer to it dangles afterwards.
void CacheSection::remove_unlocked(CACHEMAP* o) {
    if (o->map) mem_delete_unlocked(o);
    if (o->fd >= 0) {
        ::close(o->fd);
        o->fd = -1;
    }
    if (o->flags & CACHE_DISK) disk_delete_unlocked(o);
    // Frees the object.
    index_.erase(o->key);
}

void CacheSection::mem_delete_unlocked(CACHEMAP* o) {
    if (!o->map) vlstrm_assert_fail();
    // While the object is being written, its condition variable stays, because the writer and
    // readers may still wait on it.
    if (!(o->flags & CACHE_WRITING)) {
        o->ready.reset();
        o->flags &= ~CACHE_READY;
    }
    o->header.reset();
    o->freshness_of = -1;
    madvise(o->map, o->map_len, MADV_DONTNEED);
    putlog(LOG_DEBUG | LOG_CACHE, "unmapping: %s", o->key.c_str());
    munmap(o->map, o->map_len);
    o->map = nullptr;
    o->map_len = 0;
    objects_--;
    performance_log.set_cache_mmaps_deleted(1);
    // Subtracts size, matching what add_unlocked and map_from_disk_unlocked added.
    bytes_ = sub_floor(bytes_, o->size);
    o->flags &= ~CACHE_MEM;
}

void CacheSection::disk_delete_unlocked(CACHEMAP* o) {
    // The mapping must already be gone, as remove_unlocked ensures by unmapping first.
    if (!(o->flags & CACHE_DISK) || o->map || !o->store) vlstrm_assert_fail();
    const std::string path = object_path(o->store->directory, o->key);
    putlog(LOG_DEBUG | LOG_CACHE, "unlinking: %s", path.c_str());
    if (o->fd >= 0) {
        ::close(o->fd);
        o->fd = -1;
    }
    // The unlink happens later, in the deletion thread; until then first_add_unlocked can still
    // withdraw the path.
    if (!o->store->directory.empty()) pending_add(path);
    o->flags &= ~CACHE_DISK;
    o->store->used = sub_floor(o->store->used, o->size);
    if (o->store->entries > 0) o->store->entries--;
}

// Every object that nobody holds is removed entirely, including its file, which is queued for
// deletion.
void CacheSection::force_clean() {
    Held held(*this);
    unsigned count = 0;
    for (auto& [key, o] : index_)
        if (o->users == 0) count++;
    putlog(LOG_CACHE, "flushing %u objects from the memory", count);
    for (auto it = index_.begin(); it != index_.end();) {
        CACHEMAP* o = it->second.get();
        ++it;
        if (o->users == 0) remove_unlocked(o);
    }
}

// ================================================================== times and flags

void CacheSection::touch(CACHEMAP* o, bool refresh) {
    Held held(*this);
    touch_unlocked(o, refresh, now_utc());
}

// The same-second shortcut applies only to plain accesses; a refresh always updates the times.
void CacheSection::touch_unlocked(CACHEMAP* o, bool refresh, time_t now) {
    // An access in the same second changes nothing worth a file update and
    // a journal record.
    if (!refresh && o->accessed == now) return;
    o->accessed = now;
    if (refresh) o->stored = now;
    if (o->store && (o->flags & CACHE_DISK)) {
        // The file's atime and mtime take the accessed and stored times, which
        // map_from_disk_unlocked reads back.
        struct timespec times[2] = {{o->accessed, 0}, {o->stored, 0}};
        utimensat(AT_FDCWD, object_path(o->store->directory, o->key).c_str(), times, 0);
        journal_add_unlocked(o);
    }
}

// Clears the validate request, sets the stored time to now and recomputes freshness. Because the
// stored time changed, the header is read again unless validation happened in the same second as
// storing.
void CacheSection::validated(CACHEMAP* o) {
    Held held(*this);
    o->flags &= ~CACHE_VALIDATE;
    touch_unlocked(o, true, now_utc());
    check_header_unlocked(o, now_utc());
}

time_t CacheSection::get_mtime(CACHEMAP* o) {
    Held held(*this);
    return o->stored;
}

time_t CacheSection::get_lmtime(CACHEMAP* o) {
    Held held(*this);
    return o->last_modified;
}

uint32_t CacheSection::flag_get(CACHEMAP* o) {
    Held held(*this);
    return o->flags;
}

uint32_t CacheSection::flag_set(CACHEMAP* o, uint32_t bits) {
    Held held(*this);
    return o->flags |= bits;
}

uint32_t CacheSection::flag_unset(CACHEMAP* o, uint32_t bits) {
    Held held(*this);
    return o->flags &= ~bits;
}

// A count of exactly 1, the caller alone, marks the object invalid as a side effect.
// keep_downloading relies on this, and the writer's next add then drops the object.
int CacheSection::refcount(CACHEMAP* o) {
    Held held(*this);
    if (o->users == 1) o->flags |= CACHE_INVALID;
    return o->users;
}

bool CacheSection::exists(const std::string& key) {
    Held held(*this);
    return index_.count(key) > 0;
}

uint64_t CacheSection::get_cachemap_size(CACHEMAP* o) {
    Held held(*this);
    // The body size, without the header; 0 when the object is not mapped.
    return o->map ? o->size - o->header_len : 0;
}

// A prefetched object is never marked for validation here. Otherwise request_revalidates decides
// from the freshness fields cached at the last header check. The flag is only set here; validated
// clears it.
uint32_t CacheSection::check(CACHEMAP* o, const HEADER& request) {
    Held held(*this);
    if (o->flags & CACHE_PREFETCHED) return o->flags;
    Freshness f;
    f.expires = o->expires;
    f.heuristic = o->heuristic;
    f.last_modified = o->last_modified;
    f.expired = (o->flags & CACHE_EXPIRED) != 0;
    f.must_revalidate = o->must_revalidate;
    if (request_revalidates(request, f, o->stored, now_utc())) o->flags |= CACHE_VALIDATE;
    return o->flags;
}

// ================================================================== reading

std::optional<std::string> CacheSection::cachemap_headers(CACHEMAP* o) {
    Held held(*this);
    // A copy of the stored header text, or nothing when the object is unmapped or its lengths
    // disagree.
    if (!o->map || o->header_len == 0 || o->header_len > o->size) return std::nullopt;
    return std::string(o->map, static_cast<std::size_t>(o->header_len));
}

// The header is duplicated, so the caller can change its copy. A complete object declares its
// exact body length; one still being written keeps the length its origin declared. When the header
// cannot be parsed, the copy has no header.
CacheAccess::Copy CacheSection::response_header(CACHEMAP* o) {
    Held held(*this);
    CacheAccess::Copy copy;
    copy.flags = o->flags;
    copy.stored = o->stored;
    if (!o->header && !header_parse_unlocked(o)) return copy;
    copy.header = http_header_dup(*o->header);
    copy.header->chunked = 0;
    if (!(o->flags & CACHE_WRITING)) {
        copy.header->content_length = o->size - o->header_len;
        copy.header->flags |= HDR_LENGTH;
    }
    return copy;
}

std::unique_ptr<Filebuf> CacheSection::read_filebuf(CACHEMAP* o) {
    Held held(*this);
    // Waits in one-second slices until the writer finishes or the object turns invalid. An object
    // without a condition variable is read at once.
    while ((o->flags & CACHE_WRITING) && !(o->flags & CACHE_INVALID) && o->ready)
        held.wait(*o->ready, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if ((o->flags & CACHE_INVALID) || !o->map) return nullptr;
    auto body = std::make_unique<Filebuf>();
    const uint64_t length = o->size - o->header_len;
    // At most INT32_MAX bytes of the body go into the buffer.
    if (length > 0 && !body->Add(o->map + o->header_len, static_cast<int>(std::min<uint64_t>(length, INT32_MAX))))
        return nullptr;
    return body;
}

namespace {

// Sends what `s` still queues, blocking; false when the client failed.
bool drain(Socket* s) {
    // Flushes only when something is queued, and reports the socket's failure state afterwards.
    if (s->wbuf_len > 0) s->Flush();
    return !s->failed;
}

}  // namespace

// Returns the body bytes the client's socket took. complete tells whether the whole body went out.
// For an object still being written, the caller's reference keeps it alive; no extra reference is
// taken.
uint64_t CacheSection::send(CACHEMAP* o, CONNECTION_T* c, std::string_view head, bool chunked, bool& complete) {
    complete = false;
    Socket* s = (c->flags & CONN_NOCLIENT) ? nullptr : c->client.get();
    if (!s || s->failed) return 0;
    uint64_t sent = 0;
    // What the client's connection takes of the body: what its socket sends
    // from here, less the header and the chunk framing.
    const uint64_t base = s->bytes_out + s->wbuf_len;
    uint64_t framing = head.size();
    auto taken = [&] {
        const uint64_t out = s->bytes_out > base ? s->bytes_out - base : 0;
        return out > framing ? out - framing : 0;
    };
    Held held(*this);
    if (!(o->flags & CACHE_WRITING)) {
        if (o->flags & CACHE_INVALID || !o->map) return 0;
        const char* body = o->map + o->header_len;
        const uint64_t length = o->size - o->header_len;
        if (length <= SMALL_BODY) {
            // Header and body in one write, copied out under the mutex.
            thread_local std::string out;
            // The per-thread buffer is reused across calls, but dropped when it has grown past
            // 65536 bytes.
            if (out.capacity() > 4 * SMALL_BODY) std::string().swap(out);
            out.assign(head);
            out.append(body, static_cast<std::size_t>(length));
            held.release();
            s->Write(out.data(), static_cast<ssize_t>(out.size()));
            if (s->wbuf_len > 0) s->Flush();
            complete = !s->failed;
            held.retake();
            return taken();
        }
        // A complete object is never remapped and nobody unmaps it while a
        // user holds it: it is written from its mapping without the mutex.
        o->users++;
        held.release();
        s->Write(head.data(), static_cast<ssize_t>(head.size()));
        while (sent < length && !s->failed) {
            std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(length - sent, 1 << 20));
            s->Write(body + sent, static_cast<ssize_t>(piece));
            sent += piece;
            if (!drain(s)) break;
        }
        s->Flush();
        complete = sent == length && !s->failed;
        held.retake();
        close_unlocked(o, false);
        return taken();
    }

    putlog(LOG_DEBUG | LOG_CACHE, "sending file while being written");
    s->Write(head.data(), static_cast<ssize_t>(head.size()));
    s->Flush();
    // Non-blocking, so a write under the mutex takes only what the socket accepts at once.
    s->Blocking(false);
    // Counts one-second waits with no new bytes. With ctimeout 0 the send gives up after 60 such
    // waits in a row.
    const int idle_limit = c->ctimeout > 0 ? c->ctimeout : 60;
    int idle = 0;
    for (;;) {
        // Rechecked on every pass, after each wait and each drain, because the object can be
        // invalidated or unmapped while the mutex was free.
        if (o->flags & CACHE_INVALID || !o->map) break;
        const uint64_t have = o->size - o->header_len;
        if (have > sent) {
            // Whatever the socket takes now goes out; the rest is queued in
            // the socket, and the mutex is let go while it drains.
            std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(have - sent, STREAM_PIECE));
            if (chunked) framing += net_chunk_overhead(piece);
            if (!net_write_chunk(s, o->map + o->header_len + sent, piece, chunked)) break;
            sent += piece;
            idle = 0;
            if (s->wbuf_len > 0) {
                held.release();
                bool ok = drain(s);
                held.retake();
                if (!ok) break;
                s->Blocking(false);
            }
            continue;
        }
        // Everything stored has gone out and the writer has finished: the body is complete.
        if (!(o->flags & CACHE_WRITING)) {
            complete = true;
            break;
        }
        if (++idle > idle_limit) {
            putlog(LOG_WARNING | LOG_CACHE, "[IP:%s] cache: no data for %d seconds from the download of %s",
                   c->ip.c_str(), idle_limit, o->key.c_str());
            break;
        }
        // The writer's add_unlocked or final close ends this wait early.
        held.wait(*o->ready, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    held.release();
    if (complete && chunked && !s->failed) {
        // The last chunk, "0\r\n\r\n", is five bytes of framing and no body.
        framing += 5;
        s->Write("0\r\n\r\n", 5);
    }
    s->Blocking(true);
    s->Flush();
    if (s->failed) complete = false;
    held.retake();
    return taken();
}

// ================================================================== the journal

void CacheSection::journal_add_unlocked(CACHEMAP* o) {
    // A memory-only object, or a store without a directory, gets no record.
    Store* s = o->store;
    if (!s || s->directory.empty()) return;
    if (s->journal_fd < 0) {
        const std::string path = s->directory + "/journal";
        // Opened lazily, for appending, and reopened after each rewrite closes it.
        s->journal_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (s->journal_fd < 0) {
            const int e = errno;
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: open:%d:%s] unable to open file %s", s->directory.c_str(), e,
                   system_error(e).c_str(), path.c_str());
            return;
        }
        putlog(LOG_DEBUG | LOG_CACHE, "opened new %s", path.c_str());
    }
    // The leading newline puts each record on its own line even after a line cut short by a crash,
    // so only the cut line fails to parse. The empty lines this leaves after a rewrite are skipped
    // by the reader.
    std::string record = "\n" + journal_record(o);
    if (record.size() > JOURNAL_RECORD_MAX) return;
    // One write: the record is in the journal whole or not at all.
    ssize_t n;
    do {
        n = ::write(s->journal_fd, record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(record.size())) {
        // A short write is logged as lack of space.
        const int e = n < 0 ? errno : ENOSPC;
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: write:%d:%s] unable to write in journal", s->directory.c_str(), e,
               system_error(e).c_str());
        if (e == ENOSPC || e == EDQUOT) store_full_unlocked(s);
        return;
    }
    // Example: with journalsize 128000, the 128000th record since the last rewrite asks for a
    // rewrite.
    if (++s->journal_count >= journalsize_) journal_write_unlocked(s, false);
}

void CacheSection::journal_write_unlocked(Store* s, bool force) {
    const time_t now = now_utc();
    // Unforced rewrites happen at most once every 30 seconds. Until one succeeds, journal_count
    // stays at its limit, so every later record asks again.
    if (!force && s->journal_time && now - s->journal_time < 30) return;
    const std::string path = s->directory + "/journal";
    const std::string fresh = path + ".new";
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_CACHE, "failed to open new journal: %s", fresh.c_str());
        return;
    }
    putlog(LOG_DEBUG | LOG_CACHE, "writing new journal for %s", s->directory.c_str());
    std::string text;
    // Every object of this store is written, invalid ones included, so a restart still sees their
    // last state.
    for (auto& [key, o] : index_) {
        if (o->store != s) continue;
        text += journal_record(o.get());
        text += '\n';
    }
    bool ok = write_all(fd, text.data(), text.size());
    if (!ok || fsync(fd) != 0) {
        const int e = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fsync:%d:%s] unable to write in journal", fresh.c_str(), e,
               system_error(e).c_str());
        ok = false;
    }
    if (::close(fd) != 0) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fclose] unable to close the file pointer", fresh.c_str());
        ok = false;
    }
    // The appending descriptor is closed even when the rewrite failed; the next record then
    // reopens whichever journal file is in place.
    if (s->journal_fd >= 0) {
        ::close(s->journal_fd);
        s->journal_fd = -1;
    }
    // A journal.new that was not written whole never replaces the journal.
    if (!ok) return;
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        const int e = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: rename:%d:%s] journal rename failed", fresh.c_str(), e,
               system_error(e).c_str());
        return;
    }
    // Syncing the directory makes the rename itself durable.
    int dir = ::open(s->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    // The count restarts only after a successful rename.
    s->journal_count = 0;
    s->journal_time = now;
}

void CacheSection::journal_read_unlocked(Store* s) {
    std::string path = s->directory + "/journal";
    bool found = false;
    std::string text = read_whole(path, found);
    // Falls back to journal.new when there is no journal.
    if (!found) {
        path += ".new";
        text = read_whole(path, found);
    }
    if (!found) {
        putlog(LOG_WARNING | LOG_CACHE, "store: %s journal missing, all cached objects have been lost",
               s->directory.c_str());
        return;
    }
    putlog(LOG_CACHE, "reading journal: %s", path.c_str());
    std::string_view rest(text);
    JournalRecord r;
    // Lines apply in order, so the last record of a key decides its state.
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (line.empty() || !journal_parse(line, r)) continue;
        auto it = index_.find(r.key);
        CACHEMAP* o = it == index_.end() ? nullptr : it->second.get();
        // An object that is held keeps the state it has in memory.
        if (o && o->users > 0) continue;
        // An object whose other store holds a newer copy keeps that copy.
        if (o && o->store && o->store != s && o->stored > r.stored) continue;
        if (!o) {
            auto owned = std::make_unique<CACHEMAP>();
            o = owned.get();
            o->key = r.key;
            index_.emplace(r.key, std::move(owned));
        }
        o->store = s;
        o->size = r.size;
        o->flags = r.flags;
        o->stored = r.stored;
        o->accessed = r.accessed;
        if (r.has_refresh) {
            o->refresh_min = r.refresh.min;
            o->refresh_max = r.refresh.max;
            o->refresh_default = r.refresh.def;
            o->refresh_lmfactor = r.refresh.lmfactor;
        } else {
            refresh_apply_unlocked(nullptr, o);
        }
        o->md5 = r.md5;
        o->freshness_of = -1;
    }
    // Second pass: only objects of this store are counted or removed.
    for (auto it = index_.begin(); it != index_.end();) {
        CACHEMAP* o = it->second.get();
        ++it;
        if (o->store != s) continue;
        if (o->users > 0) {
            if (o->flags & CACHE_DISK) {
                s->entries++;
                s->used += o->size;
            }
            continue;
        }
        // Flags that describe one run, or the memory state, are cleared; CACHE_MEM is set again
        // only for a mapped object.
        o->flags &= ~(CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION | CACHE_MEM |
                      CACHE_BUFFERWAIT | CACHE_READY);
        if (o->map) o->flags |= CACHE_MEM;
        // Example: a record with flags DISK|WRITING belongs to an object whose writer never
        // finished, so the object goes and its file is queued for deletion.
        if ((o->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD)) != CACHE_DISK) {
            putlog(LOG_CACHE, "object %s final state was invalid: %d", o->key.c_str(), static_cast<int>(o->flags));
            if (o->map) mem_delete_unlocked(o);
            // Its file, whatever state it is in, is not to be found again.
            pending_add(object_path(s->directory, o->key));
            index_.erase(o->key);
            continue;
        }
        s->entries++;
        s->used += o->size;
    }
}

// ================================================================== cleaning

void CacheSection::clean_unlocked(time_t now) {
    // Guards against starting a clean from inside a clean.
    if (cleaning_) return;
    const time_t interval = static_cast<time_t>(cleaninterval_ ? cleaninterval_ : 30);
    // Within the interval, the warnings below are logged once, and no clean runs.
    if (last_clean_ && now - last_clean_ < interval) {
        if (clean_warned_) return;
        clean_warned_ = true;
        if (bytes_ > memsize_ || objects_ >= max_mementries) {
            putlog(LOG_WARNING | LOG_CACHE,
                   "memory: [objects:bytes max_size:free_extra - %lld:%llu %llu:%llu] can not clean for next %d seconds",
                   static_cast<long long>(objects_), static_cast<unsigned long long>(bytes_),
                   static_cast<unsigned long long>(memsize_), static_cast<unsigned long long>(memextra_),
                   static_cast<int>(interval - (now - last_clean_)));
            putlog(LOG_WARNING | LOG_CACHE,
                   "Memory cache size: %llu bytes, Memory free extra: %llu bytes maybe too less, if system has more "
                   "free memory - increase Memory cache size, else increase Memory free extra",
                   static_cast<unsigned long long>(memsize_), static_cast<unsigned long long>(memextra_));
        }
        for (auto& s : stores_)
            if (s->usable() && s->used > s->size) {
                putlog(LOG_WARNING | LOG_CACHE, "disk store: %s, entries: %lld entries, bytes: %llu, used: %u%%",
                       s->directory.c_str(), static_cast<long long>(s->entries),
                       static_cast<unsigned long long>(s->used), percent(s->used, s->size));
                putlog(LOG_WARNING | LOG_CACHE, "disk store %s is underdimensioned, please consider increasing it",
                       s->directory.c_str());
            }
        return;
    }
    cleaning_ = true;
    clean_warned_ = false;
    last_clean_ = now;
    putlog(LOG_CACHE, "cleaning triggered");
    time_t oldest = 0, newest = 0;
    bool any = false;
    for (auto& [key, o] : index_) {
        if (o->users > 0) continue;
        // Only objects that nobody holds set the range of access times the passes below walk
        // through.
        if (!any || o->accessed < oldest) oldest = o->accessed;
        if (!any || o->accessed > newest) newest = o->accessed;
        any = true;
    }
    if (!any) {
        putlog(LOG_WARNING | LOG_CACHE, "no new objects to clean");
        cleaning_ = false;
        return;
    }
    for (auto& s : stores_) {
        if (s->directory.empty()) continue;
        putlog(LOG_CACHE, "before cleaning: disk store: %s, entries: %lld entries, bytes: %llu, used: %u%%, diskfull: %d",
               s->directory.c_str(), static_cast<long long>(s->entries), static_cast<unsigned long long>(s->used),
               percent(s->used, s->size), s->diskfull ? 1 : 0);
        s->target = s->size;
        // Example: used 5000000000 with cleansize 0 gives a target of 4990000000. A cleansize
        // above 9999999 replaces the 10000000.
        if (s->diskfull || s->used > s->size)
            s->target = s->cleansize > 9999999 ? sub_floor(s->used, s->cleansize) : sub_floor(s->used, 10000000);
    }
    putlog(LOG_CACHE, "before cleaning: memory: %lld entries, bytes %llu, used: %u%%", static_cast<long long>(objects_),
           static_cast<unsigned long long>(bytes_), percent(bytes_, memsize_));
    // Memory is cleaned down to memsize, or to memsize less memextra once it is over.
    const uint64_t memory_target = bytes_ > memsize_ ? sub_floor(memsize_, memextra_) : memsize_;
    // Example with max_mementries 2000: 100 objects give a limit of 2000, but 1800 objects give a
    // limit of 500.
    const int64_t count_limit = objects_ + 500 < max_mementries ? max_mementries : 500;
    // Example: access times from 1000 to 2280 give width 11 and passes at 1011, 1022 and so on up
    // to 2291. Each pass handles objects accessed at or before its threshold, so the least
    // recently used go first.
    const time_t width = (newest - oldest) / 128 + 1;
    for (time_t threshold = oldest + width; threshold <= newest + width; threshold += width) {
        for (auto it = index_.begin(); it != index_.end();) {
            CACHEMAP* o = it->second.get();
            ++it;
            if (o->users > 0) continue;
            // Discard-marked objects go once they are older than DISCARD_AFTER, whatever their
            // access time.
            if (o->flags & CACHE_DISCARD) {
                if (now - o->stored > DISCARD_AFTER) remove_unlocked(o);
                continue;
            }
            if (o->accessed > threshold) continue;
            if (!(o->flags & (CACHE_DISK | CACHE_MEM))) {
                remove_unlocked(o);
                continue;
            }
            if (o->flags & CACHE_DISK) {
                if (!o->store || o->store->used > o->store->target) {
                    remove_unlocked(o);
                    continue;
                }
                // The store is within its target, so it no longer counts as full.
                o->store->diskfull = false;
            }
            // Memory is freed while over the memory target or the count limit: a disk object is
            // only unmapped, and a memory-only object is removed.
            if (o->map && (bytes_ > memory_target || objects_ > count_limit)) {
                if (o->flags & CACHE_DISK) mem_delete_unlocked(o);
                else remove_unlocked(o);
            }
        }
    }
    putlog(LOG_CACHE, "after cleaning: memory: %lld entries, bytes %llu, used: %u%%", static_cast<long long>(objects_),
           static_cast<unsigned long long>(bytes_), percent(bytes_, memsize_));
    // Compares against memsize less memextra, the target of a clean that started over memsize.
    if (bytes_ > sub_floor(memsize_, memextra_))
        putlog(LOG_WARNING | LOG_CACHE, "memory cache: underdimensioned, please consider increasing memory cache size");
    for (auto& s : stores_) {
        if (s->directory.empty()) continue;
        putlog(LOG_CACHE, "after cleaning: disk store: %s, entries: %lld entries, bytes: %llu, used: %u%%, diskfull: %d",
               s->directory.c_str(), static_cast<long long>(s->entries), static_cast<unsigned long long>(s->used),
               percent(s->used, s->size), s->diskfull ? 1 : 0);
    }
    cleaning_ = false;
}

// ================================================================== the deletion thread and shutdown

void* CacheSection::unlink_thread(void*) {
    log_set_thread_clientid(0);
    PendingDeletes& p = pending();
    for (;;) {
        {
            // The unlink runs with the list locked, so pending_withdraw cannot return while a
            // deletion of its path is under way.
            std::unique_lock<std::mutex> guard(p.lock);
            p.cond.wait(guard, [&p] { return !p.paths.empty(); });
            const std::string path = p.paths.front();
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                putlog(LOG_ERROR | LOG_CACHE, "%s: delete failed, another %u to be deleted", path.c_str(),
                       static_cast<unsigned>(p.paths.size() - 1));
            p.paths.pop_front();
        }
        // A pause of 10 ms between deletions.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

// Deletes every queued file at once, for shutdown.
void CacheSection::unlink_pending() {
    PendingDeletes& p = pending();
    std::lock_guard<std::mutex> guard(p.lock);
    for (const std::string& path : p.paths) ::unlink(path.c_str());
    p.paths.clear();
}

std::size_t CacheSection::pending_count() {
    PendingDeletes& p = pending();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.paths.size();
}

void CacheSection::graceful_exit() {
    putlog(LOG_CACHE, "starting graceful exit");
    unlink_pending();
    // When this thread holds the cache mutex, taking it again would block forever, so the journals
    // are left as they are.
    if (mutex_held) {
        putlog(LOG_ERROR | LOG_CACHE, "graceful exit: the journals are left as they are");
        return;
    }
    Held held(*this);
    for (auto& s : stores_)
        if (s->journal_fd >= 0) journal_write_unlocked(s.get(), true);
    putlog(LOG_CACHE, "graceful exit done");
}

CacheSection::Status CacheSection::status_get() const {
    Held held(*this);
    Status st;
    st.objects = objects_;
    st.bytes = bytes_;
    st.indexed = static_cast<int64_t>(index_.size());
    for (auto& s : stores_)
        if (!s->directory.empty()) st.stores.push_back({s->directory, s->entries, s->used, s->size, s->diskfull});
    return st;
}

CacheSection::BrowseResult CacheSection::browse(const BrowseBounds& b,
                                                const std::function<bool(const std::string&)>& match, bool remove,
                                                std::size_t max_rows) {
    BrowseResult result;
    std::vector<CACHEMAP*> doomed;
    Held held(*this);
    for (auto& [key, object] : index_) {
        CACHEMAP* o = object.get();
        // The body size, without the header; 0 when the header length is not below the size.
        const uint64_t size = o->size > o->header_len ? o->size - o->header_len : 0;
        if (o->stored < b.modified_after || o->stored > b.modified_before || o->accessed < b.accessed_after ||
            o->accessed > b.accessed_before || size < b.min_size || size > b.max_size)
            continue;
        if (match && !match(key)) continue;
        // Held objects are only counted: they are never listed or removed.
        if (o->users > 0) {
            result.in_use++;
            continue;
        }
        result.matched++;
        // matched counts every match; rows stop at max_rows.
        if (remove)
            doomed.push_back(o);
        else if (result.rows.size() < max_rows)
            result.rows.push_back({key, size, o->map != nullptr, (o->flags & CACHE_DISK) != 0, o->users});
    }
    // Deleted after the walk: each removal frees its index entry.
    for (CACHEMAP* o : doomed) invalidate_unlocked(o);
    return result;
}

// ================================================================== pages

void CacheSection::send_status(CONNECTION_T* c, CACHEMAP* o) {
    uint64_t transferred = 0;
    time_t stored = 0;
    std::string size = "0";
    {
        Held held(*this);
        // Read under the mutex; the page itself is sent after it is released.
        transferred = o->size > o->header_len ? o->size - o->header_len : 0;
        stored = o->stored;
        // SIZE stays "0" when the header declares no length.
        if (o->header && (o->header->flags & HDR_LENGTH)) size = std::to_string(o->header->content_length);
    }
    c->variables["TRANSFERRED"] = std::to_string(transferred);
    c->variables["MTIME"] = std::to_string(static_cast<long long>(stored));
    c->variables["SIZE"] = size;
    page_send("downloading", c, 200);
}

void CacheSection::cache_show(CONNECTION_T* c) {
    const HEADER* r = c->request.get();
    char head[64];
    snprintf(head, sizeof head, ":%d", r ? r->port : 0);
    const std::string title = "Cache information for " +
                              html_escape(r ? r->proto.value_or("") + "://" + r->host.value_or("") : std::string()) +
                              head + html_escape(r ? r->file.value_or("") : std::string());
    std::string body = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n<title>" +
                       title + "</title>\n";
    std::string css;
    if (page_text("interface.css", c, css)) body += css;
    body += "</head><body>\n<table class=\"dialog\" align=\"center\">\n<tr class=\"listhead\"><td>" + title +
            "</td></tr>\n<tr><td><table class=\"entrydialog\">\n";
    bool odd = false;
    auto row = [&body, &odd](const char* name, const std::string& value) {
        body += std::string("<tr class=\"") + (odd ? "entryfieldodd" : "entryfieldeven") + "\"><td>" + name +
                "</td><td>" + html_escape(value) + "</td></tr>\n";
        odd = !odd;
    };
    bool found = false;
    if (r && r->url) {
        Held held(*this);
        // The object is looked up by the request's URL.
        auto it = index_.find(*r->url);
        if (it != index_.end()) {
            found = true;
            CACHEMAP* o = it->second.get();
            row("Path", o->store ? object_path(o->store->directory, o->key) : "memory");
            // The body size, or the whole stored size when the header length is not below it.
            row("Size", std::to_string(o->size > o->header_len ? o->size - o->header_len : o->size));
            row("Retrieved", http_date_format(o->stored));
            if (o->last_modified) row("Last modified", http_date_format(o->last_modified));
            if (o->expires) row("Expires", http_date_format(o->expires));
            if (o->heuristic) row("Fresh until", http_date_format(o->heuristic));
            row("Minimum age", std::to_string(o->refresh_min));
            row("Maximum age", std::to_string(o->refresh_max));
            row("Validate age", std::to_string(o->refresh_default));
            row("Last-Modified time factor", std::to_string(o->refresh_lmfactor));
            row("MD5 sum", o->md5);
            row("Flags", flag_string(o->flags));
            if (o->map && o->header_len > 0 && o->header_len <= o->size)
                body += "<tr><td colspan=\"2\"><pre>" +
                        html_escape(std::string(o->map, static_cast<std::size_t>(o->header_len))) + "</pre></td></tr>\n";
        }
    }
    if (!found) body += "<tr><td>Nothing found</td></tr>\n";
    body += "</table></td></tr>\n</table>\n</body></html>\n";
    Filebuf page;
    page.Add(body);
    interface_send_response(c, page);
}

// ================================================================== the link to the layers below

namespace {

// Passes each call of the layers below to the section's locked methods. Only open checks for a
// missing section.
class SectionCache : public CacheAccess {
public:
    bool cacheable(const HEADER& h) override { return ::cacheable(h); }
    CACHEMAP* open(CONNECTION_T* c, const std::string& key, const std::string* header, int mode) override {
        return cache_section ? cache_section->cache_open(c, key, header, mode) : nullptr;
    }
    int add(CACHEMAP* o, const char* data, std::size_t length) override { return cache_section->add(o, data, length); }
    void close(CACHEMAP* o, bool writer_final) override { cache_section->cache_close(o, writer_final); }
    void invalidate(CACHEMAP* o) override { cache_section->invalidate(o); }
    Copy response(CACHEMAP* o) override { return cache_section->response_header(o); }
    std::optional<std::string> headers(CACHEMAP* o) override { return cache_section->cachemap_headers(o); }
    uint64_t send(CACHEMAP* o, CONNECTION_T* c, std::string_view head, bool chunked, bool& complete) override {
        return cache_section->send(o, c, head, chunked, complete);
    }
    std::unique_ptr<Filebuf> read_filebuf(CACHEMAP* o) override { return cache_section->read_filebuf(o); }
    time_t mtime(CACHEMAP* o) override { return cache_section->get_mtime(o); }
    time_t lmtime(CACHEMAP* o) override { return cache_section->get_lmtime(o); }
    uint32_t flags(CACHEMAP* o) override { return cache_section->flag_get(o); }
    void flag_set(CACHEMAP* o, uint32_t bits) override { cache_section->flag_set(o, bits); }
    void flag_unset(CACHEMAP* o, uint32_t bits) override { cache_section->flag_unset(o, bits); }
    void validated(CACHEMAP* o) override { cache_section->validated(o); }
    void send_status(CONNECTION_T* c, CACHEMAP* o) override { cache_section->send_status(c, o); }
};

// A download whose client went away goes on while another client reads the
// object; with nobody else the object is marked not to be kept.
bool keep_downloading(CONNECTION_T* c) {
    // Through refcount, a download held by its writer alone is marked invalid, which ends it at
    // its next add.
    return c->cache && (c->flags & CONN_STORE) && cache_section && cache_section->refcount(c->cache) > 1;
}

}  // namespace

void cache_install() {
    // Static, so the installed link lasts for the whole process.
    static SectionCache link;
    cache_access_install(&link);
    relay_keep_downloading_install(keep_downloading);
}

#pragma once
// Category profiles: the "cProfiles" section, which scores requested hosts
// in 31 content categories (the answers of a category service asked by DNS
// MX look-ups under the section's zone) and turns those scores into request
// profiles: an entry names categories and a score range, and when the
// host's score in one of them lies in the range the entry adds profiles to
// the request and removes others. Also the category cache with its files in
// the hints directory (private hint files "*.cprofiles", which win, and the
// saved cache "cprofiles.cache"), the feed of hosts from the access log
// looked up at start, the dumper thread that saves the cache every minute,
// and the "/cprofile" page's look-ups.
//
// A request meets the section twice: pass 0 (cprofiles_first) before the
// request profiles are computed, for entries without profile conditions,
// and pass 1 (cprofiles_second) at the end of every profile computation.
// Both passes only read the cache. The service is asked by
// cprofiles_admitted(), once the access policy has admitted the request, at
// most once per request; answers that name no category, and failures, are
// remembered for 60 s by the look-up helper, so a host is asked at most
// once a minute.
//
// Locks: the section's own reader/writer lock is taken by loading and the
// editor; update() runs under its write side and publishes the entries as an
// immutable snapshot, which the passes read with no section lock held. The
// cache has its own mutex, a leaf: never held during a service query or
// while a file is read or written (a save copies the records under it and
// writes after). The save mutex keeps two saves from writing the same
// temporary file at once; it is taken before the cache mutex, never after.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/profile_match.h"
#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;
class DnsQuery;

// The 32 values of a host, index i for category i (31 has no category).
using CategoryValues = std::array<int, 32>;

// The category names, index 0 to 30.
constexpr std::size_t CP_CATEGORY_COUNT = 31;
extern const std::array<std::string_view, CP_CATEGORY_COUNT> CP_CATEGORIES;
// The index of a category name (exact), or -1.
int cp_category_index(std::string_view name);

// A score range: "low-high" split at the last hyphen, or one number for
// both; each side is the integer its text starts with (0 when it starts
// with none), clamped to the int range.
struct ScoreRange {
    int low = 0;
    int high = 0;
    bool contains(int v) const { return low <= v && v <= high; }
};
ScoreRange parse_score_range(std::string_view text);

// One line of a hint file or the saved cache: a host (1 to 1024 non-blank
// bytes), a tab and 32 comma-separated decimal integers from 0 to 65535;
// a carriage return at the end is ignored, nothing else may follow. Lines
// longer than CP_LINE_MAX are refused. False (outputs unspecified) for
// anything else.
constexpr std::size_t CP_LINE_MAX = 2047;
bool cp_parse_line(std::string_view line, std::string& host, CategoryValues& values);

// The key of a host in the cache and in service queries: lower case, one
// trailing dot removed.
std::string cp_host_key(std::string_view host);

// The category cache: records of a host's values, found by a keyed hash of
// the host's key. A host may hold several records (a hint and a saved one);
// the first one added is found. Hint records are never evicted; the others
// (saved and service records) are held to `capacity`, the oldest evicted
// first. Thread-safe (its own mutex, a leaf).
class CategoryCache {
public:
    enum class Source { hint, saved, service };

    explicit CategoryCache(std::size_t capacity = 100000);

    // The values of the host's first record.
    std::optional<CategoryValues> find(std::string_view host) const;
    // Appends a record after the host's others. A service record counts as
    // unsaved. Returns the number of records inserted since start.
    uint64_t add(std::string_view host, const CategoryValues& values, Source source);
    // Removes the host's first record; false when it has none.
    bool purge(std::string_view host);

    // Records held now (all sources), and those the capacity bounds.
    std::size_t size() const;
    std::size_t evictable() const;
    // Changes since the last complete save.
    uint64_t unsaved() const;

    // The saved-cache text of every saved and service record (host order
    // unspecified; hint records are never written, their files hold them),
    // and the unsaved count at the moment of the copy. Nothing (nullopt)
    // when there is nothing unsaved.
    struct Copy {
        std::string text;
        std::size_t records = 0;
        uint64_t unsaved = 0;
    };
    std::optional<Copy> copy_for_save() const;
    // A save of a copy is complete: lowers the unsaved count by what that
    // copy held (changes made while it was written stay counted).
    void saved(uint64_t unsaved_in_copy);

private:
    struct Record {
        CategoryValues values{};
        Source source = Source::service;
        uint64_t serial = 0;
    };
    struct KeyHash {
        std::size_t operator()(const std::string& key) const;
    };

    void evict_one();  // lock held

    mutable std::mutex lock_;
    std::size_t capacity_;
    std::unordered_map<std::string, std::vector<Record>, KeyHash> records_;
    // Evictable records, oldest first: (key, serial); a record already
    // purged is passed over.
    std::deque<std::pair<std::string, uint64_t>> order_;
    std::size_t size_ = 0;
    std::size_t evictable_ = 0;
    uint64_t inserted_ = 0;
    uint64_t unsaved_ = 0;
};

// One entry of the section.
struct CProfileEntry {
    EntryProfiles common;
    bool log = false;
    // Category indexes in list order; -1 for an unknown name (passed over),
    // -2 for an empty one (logged as malformed).
    std::vector<int> categories;
    bool range_set = false;  // the score range text was not empty
    ScoreRange range;
    StringList addprofiles;
    StringList removeprofiles;
};

// The section's configuration at one moment (see Snapshot).
struct CProfilesConfig {
    bool enabled = false;
    std::string hintsdirectory;
    std::string zone;
    std::vector<CProfileEntry> entries;

    // Applies the entries, in order, to the connection's profiles by its
    // `categories` (pass 0: only entries without profile conditions; pass
    // 1: those whose profile conditions hold for `c`). An entry matches at
    // most once: at its first category whose value lies in its range, it
    // adds its names not yet present, then removes every occurrence of its
    // remove names. Nothing when the section is off. No lock held.
    void check_profiles(CONNECTION_T* c, int pass) const;
};

class CPROFILES_Section : public Section {
public:
    // Checks the schema's fields against those read.
    CPROFILES_Section();
    ~CPROFILES_Section() override;

    // Publishes a new snapshot of the globals and entries. Caller holds the
    // write lock.
    void update() override;

    std::shared_ptr<const CProfilesConfig> config() const { return config_.get(); }
    bool is_enabled() const { return config_.get()->enabled; }

    CategoryCache& cache() { return cache_; }

    // The host's values from the cache only.
    std::optional<CategoryValues> cached(std::string_view host) const { return cache_.find(host); }
    // The host's values from the cache, else from the service (the answer
    // then cached). Never under a lock. Null when none can be had.
    std::optional<CategoryValues> lookup(std::string_view host);
    // Asks the service about the host: the values, or none when it names
    // no category or cannot be asked. Queries only when `zone` is set.
    std::optional<CategoryValues> ask_service(std::string_view host, const std::string& zone);

    // Start-up loading: the private hint files, then the saved cache.
    void load_files();
    // Looks up every host of the feed file and deletes it.
    void read_feed(const std::string& path);
    // Writes the saved cache when anything is unsaved (see the unit).
    // False when a save was due and failed.
    bool save();

    // Service queries sent so far.
    uint64_t queries() const;

private:
    Snapshot<CProfilesConfig> config_;
    CategoryCache cache_;
    std::unique_ptr<DnsQuery> dns_;
    std::mutex save_lock_;
};

// The section, created at start-up and never freed.
extern CPROFILES_Section* cprofiles_section;

// The category step of the request road before the request profiles
// (pass 0) and at the end of each profile computation (pass 1): stores the
// host's cached values in the connection when it has none yet, then applies
// the entries of that pass. Nothing for requests to the web interface or
// without a host. Always 0.
int cprofiles_first(CONNECTION_T* c);
int cprofiles_second(CONNECTION_T* c);
// Once the request is admitted: when the host has no values yet, asks the
// service (at most once per request) and, when values came, stores them.
// True when values were stored by this call (the caller computes the
// profiles again).
bool cprofiles_admitted(CONNECTION_T* c);

// Start-up, before the listeners open: when the section is enabled, loads
// the hint files and the saved cache (once; otherwise the dumper thread
// does when the section is enabled later).
void cprofiles_load_at_start();
// The dumper thread: waits for the section to be enabled, loads the files,
// reads the feed, then saves every 60 seconds.
void* cprofiles_cachedump(void*);
// Saves the cache now (the shutdown and SIGHUP paths).
void cprofiles_save_now();

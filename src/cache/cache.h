#pragma once
// The object cache: responses kept under their request URL, each in one
// memory mapping (header text, then the body as received and de-chunked).
// Objects on a disk store are backed by a file in the store's directory and
// survive restarts through the store's journal. A second client streams an
// object while it is still arriving. A cleaner evicts objects by age when
// memory, object-count or disk limits are passed, and a background thread
// deletes evicted files.
//
// Owns: the section "cache" (its stores and refresh rules), every CACHEMAP
// (the index), the memory and store counters, the stores' journal
// descriptors, the list of files waiting for deletion and its thread.
//
// Locks, in this order:
// - the section's mutex (lock mode 1) guards the index, every object and
//   every counter; readers of an object being written wait on the object's
//   `ready` condition with it. It is never held while a client's socket is
//   full: bytes go out without blocking, and a full socket is waited for
//   with the mutex released.
// - the pending-deletion list's own mutex (a leaf): taken under the section
//   mutex to queue or withdraw a path; the deletion thread holds only it,
//   around one unlink.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/cache_policy.h"
#include "config/section.h"
#include "http/cache_access.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// One disk store (the section's first entry list) and its run-time state.
struct Store {
    bool enabled = false;
    std::string comment;
    StringList profiles;
    std::string directory;  // empty: the store is not used
    uint64_t size = 0;      // bytes; 0: the store is not used
    uint64_t cleansize = 0; // bytes a cleaning run frees on a full store
    bool md5 = false;       // keep and verify a digest of every object

    // Run time, guarded by the cache mutex.
    int journal_fd = -1;         // append descriptor of D/journal, -1 when closed
    uint64_t journal_count = 0;  // records appended since the last rewrite
    time_t journal_time = 0;     // time of the last rewrite
    int64_t entries = 0;         // objects on the store
    uint64_t used = 0;           // bytes on the store
    bool diskfull = false;       // a write failed for lack of space, or used > size
    uint64_t target = 0;         // bytes the running cleaning run cleans down to

    bool usable() const { return enabled && !directory.empty() && size > 0; }
};

// One cached object. Every member is guarded by the cache mutex, except
// that a user of a complete object may read its mapping without it: a
// complete object is never remapped, and nobody unmaps an object in use.
struct CACHEMAP {
    std::unique_ptr<std::condition_variable> ready;  // objects opened for writing
    int fd = -1;                    // store file while being written
    std::string key;                // the request URL
    char* map = nullptr;            // the mapping, or null
    int users = 0;                  // references of readers and the writer
    uint64_t size = 0;              // bytes stored: header text, then body
    uint64_t map_len = 0;           // length of the mapping (and of the file)
    uint64_t header_len = 0;        // length of the header text
    uint32_t flags = 0;             // CACHE_* (http/cache_access.h)
    std::unique_ptr<HEADER> header; // the stored header, parsed; null until needed
    Store* store = nullptr;         // the disk store, or null (memory only)
    std::string md5 = "0";          // 31 hexadecimal digits of the digest, or "0"
    time_t accessed = 0;            // last access
    time_t stored = 0;              // stored or last validated
    time_t expires = 0;             // freshness (cache_policy.h), 0: none
    time_t heuristic = 0;
    time_t last_modified = 0;
    bool must_revalidate = false;   // the stored header forbids serving it stale
    // What the stored header says of freshness, computed for `freshness_of`
    // (the `stored` time it was computed for; -1: not yet), so that a hit
    // only compares times.
    Freshness freshness;
    time_t freshness_of = -1;
    uint32_t refresh_min = 0;
    uint32_t refresh_max = 0;
    uint32_t refresh_default = 0;
    uint32_t refresh_lmfactor = 0;

    CACHEMAP();
    ~CACHEMAP();
    CACHEMAP(const CACHEMAP&) = delete;
    CACHEMAP& operator=(const CACHEMAP&) = delete;
};

// Most objects held in memory mappings before the cleaner runs.
extern int max_mementries;

// A pre-sized mapping never takes more than this from a response's
// Content-Length when the section sets no maxsize: a peer's claim must not
// size memory or disk; larger bodies grow in steps as they arrive.
constexpr uint64_t CACHE_PRESIZE_MAX = 64ULL << 20;

class CacheSection : public Section {
public:
    CacheSection();
    ~CacheSection() override;

    // Rebuilds the stores and refresh rules from the entries, then the stores'
    // state: objects of a store that is gone stay in memory when mapped and
    // are dropped otherwise; every usable store's journal is read and
    // rewritten. Mutex held (Section::load).
    void update() override;

    // ---- objects (each takes the mutex)

    // Opens `key`. Reading (CACHE_OPEN_READ, or CACHE_OPEN_OFFLINE to take
    // violations too): a servable object with one more user, mapping its
    // file when needed and checking its digest and header; null when there
    // is none, it is invalid, or it is a violation the section does not
    // serve. Writing (CACHE_OPEN_WRITE and the other write modes, `header`
    // the response header text): a new object holding the header text,
    // replacing an unused old one; null when caching is off, the key is in
    // use, a refresh rule forbids it, or the response is too large. The
    // caller owns one reference. `c` may be null (no refresh rule or store
    // chosen by profile then).
    CACHEMAP* cache_open(CONNECTION_T* c, const std::string& key, const std::string* header, int mode);
    // Appends bytes to an object being written; see CacheAccess::add.
    int add(CACHEMAP* object, const char* data, std::size_t length);
    // Drops a reference; see CacheAccess::close.
    void cache_close(CACHEMAP* object, bool writer_final);
    // Marks the object invalid and drops the caller's reference; an object
    // nobody else uses is removed at once (mapping, file and index entry).
    void invalidate(CACHEMAP* object);
    // Invalidates the object of `key`, if any; false when there is none.
    bool invalidate_key(const std::string& key);
    // Writes the body to the client; see CacheAccess::send.
    uint64_t send(CACHEMAP* object, CONNECTION_T* c, std::string_view head, bool chunked, bool& complete);
    std::unique_ptr<Filebuf> read_filebuf(CACHEMAP* object);
    std::optional<std::string> cachemap_headers(CACHEMAP* object);
    CacheAccess::Copy response_header(CACHEMAP* object);
    // Body bytes (size - header_len), 0 when not mapped.
    uint64_t get_cachemap_size(CACHEMAP* object);
    time_t get_mtime(CACHEMAP* object);
    time_t get_lmtime(CACHEMAP* object);
    uint32_t flag_get(CACHEMAP* object);
    uint32_t flag_set(CACHEMAP* object, uint32_t bits);
    uint32_t flag_unset(CACHEMAP* object, uint32_t bits);
    // Names of the set flags in bit order, joined by ", ".
    static std::string flag_string(uint32_t flags);
    // The users of the object; exactly 1 (only the caller) also marks it
    // invalid: a download nobody else waits for is not kept.
    int refcount(CACHEMAP* object);
    bool exists(const std::string& key);
    // accessed = now (and stored = now with `refresh`); the file's times and
    // a journal record follow.
    void touch(CACHEMAP* object, bool refresh);
    // After a successful revalidation: not to be validated again, stored now.
    void validated(CACHEMAP* object);
    // Applies the request's Cache-Control to the object; sets CACHE_VALIDATE
    // when the copy must be revalidated (prefetched objects are left alone).
    // Returns the object's flags afterwards.
    uint32_t check(CACHEMAP* object, const HEADER& request);
    // The "downloading" page for an object still arriving.
    void send_status(CONNECTION_T* c, CACHEMAP* object);
    // The page of the URL command "cache": what the cache holds for the
    // request's URL.
    void cache_show(CONNECTION_T* c);

    // ---- the whole cache

    // At shutdown: deletes every queued file at once, then rewrites the
    // journal of every store that has one open. Skipped (with a line) when
    // the calling thread holds the mutex (a fatal stop inside the cache).
    void graceful_exit();
    // Removes every object nobody uses.
    void force_clean();
    // The deletion thread's body (started at start-up).
    static void* unlink_thread(void* unused);
    // Deletes every queued file now (tests; graceful_exit).
    static void unlink_pending();
    static std::size_t pending_count();

    // Where the file of `key` lies in the store directory `directory`:
    // "D/XX/M" with XX the key's bucket among 256 and M its MD5.
    static std::string object_path(const std::string& directory, const std::string& key);

    // Counters, for the pages and tests.
    struct Status {
        int64_t objects = 0;    // mapped objects
        uint64_t bytes = 0;     // bytes of mapped objects
        int64_t indexed = 0;    // objects in the index
        struct StoreStatus {
            std::string directory;
            int64_t entries = 0;
            uint64_t used = 0;
            uint64_t size = 0;
            bool diskfull = false;
        };
        std::vector<StoreStatus> stores;
    };
    Status status_get() const;

    // The cache browser's walk over every object, under the mutex: an
    // object whose modification time, last access and size lie within the
    // bounds (inclusive) and whose URL `match` accepts is, when in use by a
    // request, skipped and counted; otherwise deleted with `remove`, or
    // listed (at most `max_rows` rows; the rest are counted).
    struct BrowseRow {
        std::string url;
        uint64_t size = 0;
        bool memory = false, disk = false;
        int users = 0;
    };
    struct BrowseResult {
        std::vector<BrowseRow> rows;
        int matched = 0;  // listed or deleted
        int in_use = 0;
    };
    struct BrowseBounds {
        time_t modified_after = 0, modified_before = 0, accessed_after = 0, accessed_before = 0;
        uint64_t min_size = 0, max_size = 0;
    };
    BrowseResult browse(const BrowseBounds& bounds, const std::function<bool(const std::string&)>& match, bool remove,
                        std::size_t max_rows);

    // Getters, under the mutex.
    bool violations_get() const;
    int icpport_get() const;
    int icptimeout_get() const;

private:
    // Everything below: the mutex is held.
    CACHEMAP* create_unlocked(CONNECTION_T* c, const std::string& key, int mode, time_t now);
    int add_unlocked(CACHEMAP* o, const char* data, std::size_t length);
    bool first_add_unlocked(CACHEMAP* o);
    bool resize_unlocked(CACHEMAP* o, uint64_t need);
    void close_unlocked(CACHEMAP* o, bool writer_final);
    void invalidate_unlocked(CACHEMAP* o);
    void remove_unlocked(CACHEMAP* o);
    void mem_delete_unlocked(CACHEMAP* o);
    void disk_delete_unlocked(CACHEMAP* o);
    bool map_from_disk_unlocked(CACHEMAP* o);
    bool header_parse_unlocked(CACHEMAP* o);
    bool digest_check_unlocked(CACHEMAP* o);
    void check_header_unlocked(CACHEMAP* o, time_t now);
    void touch_unlocked(CACHEMAP* o, bool refresh, time_t now);
    void refresh_apply_unlocked(CONNECTION_T* c, CACHEMAP* o);
    Store* store_choose_unlocked(CONNECTION_T* c);
    void housekeeping_unlocked(CACHEMAP* o, time_t now);
    void clean_unlocked(time_t now);
    void store_full_unlocked(Store* s);
    void journal_add_unlocked(CACHEMAP* o);
    void journal_write_unlocked(Store* s, bool force);
    void journal_read_unlocked(Store* s);
    void stores_update_unlocked(std::vector<std::unique_ptr<Store>> fresh);
    void memory_counters_log_unlocked();

    // Configuration, guarded by the mutex.
    bool enabled_ = true;
    bool violations_ = false;
    uint64_t memsize_ = 0;
    uint64_t memextra_ = 0;
    uint64_t minsize_ = 0;
    uint64_t maxsize_ = 0;
    int prefetchwindow_ = 0;
    int icpport_ = 0;
    int icptimeout_ = 0;
    int storeselect_ = 0;
    uint64_t journalsize_ = 128000;
    uint64_t cleaninterval_ = 30;
    std::vector<std::unique_ptr<Store>> stores_;
    std::vector<Refresh> refresh_;

    // State, guarded by the mutex.
    std::unordered_map<std::string, std::unique_ptr<CACHEMAP>> index_;
    int64_t objects_ = 0;
    uint64_t bytes_ = 0;
    time_t last_clean_ = 0;
    bool cleaning_ = false;
    bool clean_warned_ = false;
};

extern CacheSection* cache_section;

// Connects the cache to the layers below that use it (the exchange's
// CacheAccess, the relay's decision to go on without a client). Start-up,
// after the section is created, before any worker runs.
void cache_install();

#pragma once
// The URL blacklist's list store: the category lists of one list directory
// (one sub-directory per category, each with a file "domains" of names
// listed as a whole and a file "urls" of names with a path prefix) held in
// memory for the request check and the search page.
//
// Every listed name is one record in an arena of bytes (its category bits,
// the length of the name and the name itself) found through one
// open-addressing table of 32-bit arena offsets; the path prefixes of
// "urls" lines sit in a side table sorted by record. A request probes each
// suffix of its host once (all suffix hashes come from one pass over the
// host), whatever the number of categories and entries.
//
// Names are compared as the URL filter compares hosts: lower case, with one
// trailing dot removed. An address literal (an IPv4 address in any spelling
// the resolver accepts, an IPv6 address with or without brackets) is
// matched whole, in its canonical spelling, and never split into labels.
//
// Locks: none. load() builds a store on the caller's thread with no lock
// held; the store is immutable afterwards and read by any number of threads
// through the shared_ptr its owner publishes, so loading never blocks the
// requests that use the previous store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// At most this many categories: the first ones in name order.
constexpr std::size_t BLACKLIST_MAX_CATEGORIES = 64;
// Lines longer than this (without the line end) are skipped.
constexpr std::size_t BLACKLIST_MAX_LINE = 1024;
// The longest listed name; a line naming a longer one is skipped.
constexpr std::size_t BLACKLIST_MAX_NAME = 511;
// Rows the search page shows at most.
constexpr std::size_t BLACKLIST_SEARCH_ROWS = 1000;

// What load() found, for the owner's log lines.
struct BlacklistLoadStats {
    bool opened = false;                       // the directory could be listed
    std::size_t categories = 0;                // categories in the store
    std::vector<std::string> dropped;          // categories beyond the limit, in name order
    std::size_t lines = 0;                     // lines read, of every kind
    std::size_t domains = 0;                   // distinct names in the store
    std::size_t prefixes = 0;                  // path prefixes kept
    std::size_t ignored = 0;                   // blank and '#' lines
    std::size_t redundant = 0;                 // repeated lines, "urls" lines for a name listed whole
    std::size_t skipped = 0;                   // over-long lines, lines with no usable name or path
};

// A request's first category among those asked for.
struct BlacklistMatch {
    int category = -1;         // index into categories(); -1: none
    std::string_view domain;   // the listed name (the host or a suffix of it)
    std::string_view prefix;   // the path prefix that matched; empty: the name is listed whole
    explicit operator bool() const { return category >= 0; }
};

// One row of the search page. The texts point into the store.
struct BlacklistRow {
    int category = -1;
    std::string_view domain;
    std::string_view path;  // "/" for a name listed whole
};

struct BlacklistSearch {
    std::vector<BlacklistRow> rows;  // in category, name and file order
    bool more = false;               // rows beyond the limit were left out ("more matches not shown")
};

// `name` in the form the store compares: lower case, one trailing dot
// removed, an address literal in its canonical spelling (IPv6 without
// brackets). `literal` tells whether it is an address literal.
void blacklist_host_key(std::string_view name, std::string& key, bool& literal);

class BlacklistStore {
public:
    using TextTest = std::function<bool(std::string_view)>;

    // An empty store: no categories, nothing listed.
    BlacklistStore();
    ~BlacklistStore();
    BlacklistStore(const BlacklistStore&) = delete;
    BlacklistStore& operator=(const BlacklistStore&) = delete;

    // Reads the category lists under `directory`: every sub-directory (by
    // name order; names starting with "." and anything not a directory left
    // out) is a category, its file "domains" read before its file "urls".
    // Line ends may be LF or CRLF; blank and '#' lines are ignored; longer
    // lines, names that are not host names or address literals, and "urls"
    // lines without a "/" are skipped and counted. Missing files are skipped
    // silently; a directory that cannot be listed gives an empty store
    // (stats.opened false). Never null.
    static std::shared_ptr<const BlacklistStore> load(const std::string& directory, BlacklistLoadStats& stats);

    // Category names in name order; a category's index is its bit.
    const std::vector<std::string>& categories() const { return categories_; }
    // The index of the category `name`, or -1.
    int category_index(std::string_view name) const;

    // The bits of the categories that list the request: a suffix of `host`
    // (at a dot boundary, the whole host included) listed as a whole, or
    // with a path prefix that starts `path` (without regard to case).
    std::uint64_t categories_of(std::string_view host, std::string_view path) const;

    // The first category in name order among `mask` that lists the request,
    // with the shortest listed suffix that made it, and its prefix.
    BlacklistMatch match(std::string_view host, std::string_view path, std::uint64_t mask) const;

    // The rows of the categories in `mask` whose name passes `domain` and
    // whose path ("/" for a name listed whole) passes `path` (an empty test
    // passes everything): at most `limit`, the first in category order,
    // then name order, then the order of the lines.
    BlacklistSearch search(std::uint64_t mask, const TextTest& domain, const TextTest& path,
                           std::size_t limit = BLACKLIST_SEARCH_ROWS) const;

    // Distinct names listed.
    std::size_t size() const { return count_; }
    // Bytes the lists take: the arena, the table, the prefixes and the names
    // of the categories.
    std::size_t memory_bytes() const;

private:
    friend class BlacklistBuilder;

    // A path prefix of one name in one category.
    struct Prefix {
        std::uint32_t record;  // arena offset of the name's record
        std::uint32_t text;    // offset of the prefix in paths_
        std::uint16_t length;
        std::uint8_t category;
    };

    // Calls `found(record, name)` for each suffix of the host that is listed.
    template <typename Found>
    void probe(std::string_view host, Found&& found) const;
    std::uint32_t find(std::string_view name, std::uint64_t hash) const;
    // The categories of one record for `path`.
    std::uint64_t record_bits(std::uint32_t record, std::string_view path) const;

    std::vector<std::string> categories_;
    std::string arena_;                  // the records, one after another
    std::vector<std::uint32_t> table_;   // arena offsets; a power of two of slots
    std::vector<Prefix> prefixes_;       // by record, then in file order
    std::string paths_;                  // the prefixes' texts
    std::size_t count_ = 0;
};

#pragma once
// The cache policy: what may be cached, how long a cached response stays
// fresh, when a request makes a cached copy go back to the origin, and which
// disk store and refresh rule a new object gets. The decisions are plain
// functions over headers, times and the configured entries, so that they can
// be tested without the store; the store (cache.h) calls them with its mutex
// held.
//
// No locks of its own; no state.

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "config/values.h"

struct CONNECTION_T;
struct HEADER;

// One refresh rule (the section's second entry list).
struct Refresh {
    bool enabled = false;
    std::string comment;
    StringList profiles;
    bool cache = true;      // false: objects of matching requests are not kept
    uint32_t min = 0;       // seconds: modified less than this long ago is stale
    uint32_t max = 0;       // seconds: stored longer ago than this is stale
    uint32_t def = 0;       // seconds: lifetime without an explicit expiry
    uint32_t lmfactor = 0;  // percent of the age at storing (heuristic lifetime)
};

// The refresh values an object carries (copied from its rule, journaled).
struct RefreshValues {
    uint32_t min = 0;
    uint32_t max = 0;
    uint32_t def = 0;
    uint32_t lmfactor = 0;
};

// Whether a message may be cached. A response (type 1): only with status
// 200 and, since the cache keeps one copy per URL, only when its Vary names
// nothing but Accept-Encoding (the proxy sends every origin the same
// Accept-Encoding). A request: only a proxy request (absolute URL, not
// CONNECT, not origin-form) with method GET (any case), without
// Authorization or Range, without credentials or cookies (HDR_AUTH,
// HDR_COOKIES), whose URL names no user or the user "anonymous" (any case)
// without a password. Anything else: false.
bool cacheable(const HEADER& h);

// ---------------------------------------------------------------- Cache-Control

// One directive of a Cache-Control list: its name (compared without case)
// and, for "name=value", the value (quotes removed).
struct CacheDirective {
    std::string_view name;
    std::string_view value;
    bool has_value = false;
};

// Calls `each` for every directive of a Cache-Control value, split at commas
// outside quoted strings, with optional white space trimmed (RFC 9110
// 5.6.1); empty list elements are skipped.
template <typename Each>
void cache_control_each(std::string_view value, Each&& each);

// A delta-seconds value (RFC 9111 1.2.2): digits only; a number too large
// for the clock saturates at CACHE_SECONDS_MAX. False for anything else (a
// sign, a fraction, nothing): such a directive is not a number.
constexpr int64_t CACHE_SECONDS_MAX = int64_t(1) << 40;  // ~34800 years
bool delta_seconds(std::string_view text, int64_t& out);

// a + b for times, saturating instead of overflowing.
int64_t time_add(int64_t a, int64_t b);

// ---------------------------------------------------------------- freshness

// What check_header computes for a stored response.
struct Freshness {
    time_t expires = 0;        // explicit expiry (Expires or max-age); 0: none
    time_t heuristic = 0;      // from Last-Modified and lmfactor; 0: none
    time_t last_modified = 0;  // the origin's Last-Modified; 0: none
    bool expired = false;      // stale now (CACHE_EXPIRED)
    bool violation = false;    // may be shared only as a violation (CACHE_VIOLATION)
    bool must_revalidate = false;  // never served stale, whatever the request says
    bool always_stale = false;     // the origin's directives make every use a revalidation
};

// The freshness of a stored response `h`, stored (or last validated) at
// `stored`, with the refresh values `r`, at `now`, all on the utc_time
// clock:
// - Expires (an HTTP date; one that does not parse is long past) and
//   Last-Modified are read;
// - Cache-Control: max-age=N sets expires = stored + N (s-maxage, meant for
//   shared caches, wins over it); must-revalidate and proxy-revalidate make
//   the copy stale; no-cache, no-store and private make it stale and a
//   violation; a Set-Cookie line makes it a violation (a shared copy must
//   not hand one user's cookie to another);
// - with Last-Modified before `stored`, heuristic = stored + lmfactor % of
//   (stored - Last-Modified);
// - fresh only when there is an expiry or a heuristic, it is not older than
//   max, an explicit expiry has not passed, a heuristic without explicit
//   expiry has not passed, the last modification is at least min ago, and
//   without explicit expiry it is not older than the default lifetime.
// Every sum saturates. `log` writes the debug lines of what was read.
Freshness freshness_compute(const HEADER& h, time_t stored, const RefreshValues& r, time_t now, bool log = false);
// The staleness part alone: whether a response whose times and directives
// freshness_compute found (for the same `stored`) is stale at `now`. Sets
// and returns f.expired.
bool freshness_expired(Freshness& f, time_t stored, const RefreshValues& r, time_t now);

// Whether the request makes a cached copy go back to the origin. Starts
// from the copy's staleness and applies the request's Cache-Control
// directives (RFC 9111 5.2.1): no-cache and no-store always revalidate;
// max-age=N when the copy is older than N seconds; min-fresh=N when the
// copy will not stay fresh for N more seconds; max-stale=N accepts a copy
// whose expiry (or heuristic) passed at most N seconds ago, unless the
// origin required revalidation (`f.must_revalidate`). `stored` is the
// copy's stored time.
bool request_revalidates(const HEADER& request, const Freshness& f, time_t stored, time_t now);

// ---------------------------------------------------------------- selection

// The first enabled rule that applies: with a connection, the first whose
// profiles match the connection's profiles; without one (journal reading),
// the first with no profiles. Null when none does.
const Refresh* refresh_select(const std::vector<Refresh>& rules, const CONNECTION_T* c);

// What store selection needs to know of a store.
struct StoreChoice {
    bool usable = false;       // enabled, with a directory and a size
    const StringList* profiles = nullptr;
    uint64_t used = 0;
    uint64_t size = 0;
};

// The index of the store a new object goes to, or -1 (memory only).
// Unusable stores and stores whose profiles do not match the connection's
// are skipped; storeselect 0 picks the fewest bytes used, 1 the lowest
// percentage used, any other value none; ties go to the earlier store.
int store_select(const std::vector<StoreChoice>& stores, const CONNECTION_T* c, int storeselect);

// ---------------------------------------------------------------- template body

template <typename Each>
void cache_control_each(std::string_view value, Each&& each) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    while (!value.empty()) {
        std::size_t comma = 0;
        bool quoted = false;
        for (; comma < value.size(); comma++) {
            char ch = value[comma];
            if (quoted && ch == '\\') comma++;
            else if (ch == '"') quoted = !quoted;
            else if (ch == ',' && !quoted) break;
        }
        std::string_view item = trim(value.substr(0, std::min(comma, value.size())));
        value = comma >= value.size() ? std::string_view() : value.substr(comma + 1);
        if (item.empty()) continue;
        CacheDirective d;
        std::size_t eq = item.find('=');
        d.name = trim(item.substr(0, eq));
        if (eq != std::string_view::npos) {
            d.has_value = true;
            d.value = trim(item.substr(eq + 1));
            if (d.value.size() >= 2 && d.value.front() == '"' && d.value.back() == '"')
                d.value = d.value.substr(1, d.value.size() - 2);
        }
        each(d);
    }
}

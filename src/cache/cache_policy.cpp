// The cache policy (see cache_policy.h): cacheability, freshness, the
// request's Cache-Control, and the choice of refresh rule and disk store.

#include "cache/cache_policy.h"

#include <strings.h>

#include <limits>

#include "base/connection.h"
#include "config/profile_match.h"
#include "http/header.h"
#include "http/misc.h"
#include "log/log.h"

namespace {

// A Vary that only names Accept-Encoding (or nothing): every request the
// proxy sends for a URL carries the same Accept-Encoding, so one copy fits
// them all. Any other field, or "*", would need one copy per value.
bool vary_fits_one_copy(const HEADER& h) {
    bool fits = true;
    for (const HTTP_HEADER& line : h.headers) {
        if (!iequals(line.name, "Vary")) continue;
        cache_control_each(line.value, [&fits](const CacheDirective& d) {
            if (d.has_value || !iequals(d.name, "Accept-Encoding")) fits = false;
        });
    }
    return fits;
}

// A time `seconds` after `base`, saturating at the clock's end.
time_t time_after(time_t base, int64_t seconds) { return static_cast<time_t>(time_add(base, seconds)); }

}  // namespace

bool cacheable(const HEADER& h) {
    if (h.type == HEADER_RESPONSE) return h.code == 200 && vary_fits_one_copy(h);
    if (h.type != HEADER_PROXY) return false;
    if (!h.method || !iequals(*h.method, "GET")) return false;
    if (h.authorization || h.range) return false;
    if (h.flags & (HDR_AUTH | HDR_COOKIES)) return false;
    // "anonymous" without a password is the public FTP login, not a user.
    if (h.username && (!iequals(*h.username, "anonymous") || (h.password && !h.password->empty()))) return false;
    return true;
}

bool delta_seconds(std::string_view text, int64_t& out) {
    if (text.empty()) return false;
    int64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        if (value < CACHE_SECONDS_MAX) value = value * 10 + (ch - '0');
    }
    out = value < CACHE_SECONDS_MAX ? value : CACHE_SECONDS_MAX;
    return true;
}

int64_t time_add(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : 0;
    return sum;
}

Freshness freshness_compute(const HEADER& h, time_t stored, const RefreshValues& r, time_t now, bool log) {
    Freshness f;
    // A date that does not parse is long past (RFC 9111 5.3: an invalid
    // Expires means already expired).
    constexpr time_t LONG_PAST = 1;
    if (h.expires) {
        if (log) putlog(LOG_DEBUG | LOG_CACHE, "file expires header: %s", h.expires->c_str());
        std::optional<time_t> t = http_date_parse(*h.expires);
        f.expires = t && *t > 0 ? *t : LONG_PAST;
    }
    if (h.last_modified) {
        if (log) putlog(LOG_DEBUG | LOG_CACHE, "file last-modified header: %s", h.last_modified->c_str());
        std::optional<time_t> t = http_date_parse(*h.last_modified);
        f.last_modified = t && *t > 0 ? *t : LONG_PAST;
    }
    bool has_s_maxage = false;
    for (const HTTP_HEADER& line : h.headers)
        if (iequals(line.name, "Set-Cookie")) f.violation = true;
    if (h.cache_control) {
        if (log) putlog(LOG_DEBUG | LOG_CACHE, "file cache-control header: %s", h.cache_control->c_str());
        cache_control_each(*h.cache_control, [&](const CacheDirective& d) {
            const bool s_maxage = iequals(d.name, "s-maxage");
            if (iequals(d.name, "max-age") || s_maxage) {
                if (has_s_maxage && !s_maxage) return;
                int64_t n = 0;
                // A lifetime that is no number gives none at all.
                f.expires = time_after(stored, delta_seconds(d.value, n) ? n : 0);
                if (f.expires == 0) f.expires = LONG_PAST;
                has_s_maxage = has_s_maxage || s_maxage;
            } else if (iequals(d.name, "must-revalidate") || iequals(d.name, "proxy-revalidate")) {
                f.always_stale = true;
                f.must_revalidate = true;
            } else if (iequals(d.name, "no-cache") || iequals(d.name, "no-store") || iequals(d.name, "private")) {
                f.always_stale = true;
                f.violation = true;
                f.must_revalidate = true;
            }
        });
    }
    if (f.last_modified && f.last_modified < stored) {
        const int64_t age = static_cast<int64_t>(stored - f.last_modified);
        const __int128 factor = static_cast<__int128>(r.lmfactor) * age / 100;
        const int64_t term = factor > CACHE_SECONDS_MAX ? CACHE_SECONDS_MAX : static_cast<int64_t>(factor);
        if (log) putlog(LOG_DEBUG | LOG_CACHE, "lmtime factor: %lu", static_cast<unsigned long>(term));
        f.heuristic = time_after(stored, term);
    }
    freshness_expired(f, stored, r, now);
    return f;
}

bool freshness_expired(Freshness& f, time_t stored, const RefreshValues& r, time_t now) {
    // A lifetime of 0 (no rule matched, or a rule that says so) allows no
    // freshness at all, not one second of it.
    const bool fresh = (f.expires || f.heuristic) && r.max > 0 && now <= time_after(stored, r.max) &&
                       (!f.expires || now <= f.expires) && (!f.heuristic || f.expires || now <= f.heuristic) &&
                       (!f.last_modified || time_after(f.last_modified, r.min) <= now) &&
                       (f.expires || (r.def > 0 && now <= time_after(stored, r.def)));
    f.expired = f.always_stale || !fresh;
    return f.expired;
}

bool request_revalidates(const HEADER& request, const Freshness& f, time_t stored, time_t now) {
    bool stale = f.expired;
    bool forced = false;
    if (!request.cache_control) return stale;
    putlog(LOG_DEBUG | LOG_CACHE, "request cache-control header: %s", request.cache_control->c_str());
    const int64_t age = now > stored ? static_cast<int64_t>(now - stored) : 0;
    // The copy's end of freshness: its explicit expiry, else its heuristic.
    const time_t until = f.expires ? f.expires : f.heuristic;
    cache_control_each(*request.cache_control, [&](const CacheDirective& d) {
        int64_t n = 0;
        if (iequals(d.name, "no-cache") || iequals(d.name, "no-store")) {
            forced = true;
        } else if (iequals(d.name, "max-age")) {
            if (!delta_seconds(d.value, n) || n < age) forced = true;
        } else if (iequals(d.name, "min-fresh")) {
            if (delta_seconds(d.value, n) && until && until < time_after(now, n)) forced = true;
        } else if (iequals(d.name, "max-stale")) {
            // Without a value any staleness is accepted (RFC 9111 5.2.1.2).
            if (!d.has_value) n = CACHE_SECONDS_MAX;
            else if (!delta_seconds(d.value, n)) return;
            if (until && !f.must_revalidate && time_after(until, n) >= now) stale = false;
        }
    });
    return forced || stale;
}

const Refresh* refresh_select(const std::vector<Refresh>& rules, const CONNECTION_T* c) {
    for (const Refresh& rule : rules) {
        if (!rule.enabled) continue;
        if (c ? profile_find(c->profiles, rule.profiles) : rule.profiles.empty()) return &rule;
    }
    return nullptr;
}

int store_select(const std::vector<StoreChoice>& stores, const CONNECTION_T* c, int storeselect) {
    if (storeselect != 0 && storeselect != 1) return -1;
    int best = -1;
    uint64_t best_measure = 0;
    for (std::size_t i = 0; i < stores.size(); i++) {
        const StoreChoice& s = stores[i];
        if (!s.usable || s.size == 0) continue;
        if (s.profiles && !profile_find(c->profiles, *s.profiles)) continue;
        const uint64_t measure =
            storeselect == 0 ? s.used : static_cast<uint64_t>(static_cast<double>(s.used) * 100.0 / static_cast<double>(s.size));
        if (best < 0 || measure < best_measure) {
            best = static_cast<int>(i);
            best_measure = measure;
        }
    }
    return best;
}

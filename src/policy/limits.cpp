// Transfer limits: the section's entries with their counters and shared
// buckets, the request's check and pacing, the counting of a finished
// request, the reset of ended windows and the "limits" page.
//
// Owns: the section's entries (an immutable snapshot whose counters are
// atomics, replaced whole by update()) and the process-wide section pointer
// (written once at start-up).

#include "policy/limits.h"

#include <mutex>
#include <shared_mutex>

#include "base/connection.h"
#include "config/html.h"
#include "http/header.h"
#include "http/pages.h"
#include "http/record.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/atom.h"
#include "net/socket.h"
#include "policy/profiles.h"
#include "policy/templates.h"

// Builds one Limit per configured entry, each with a fresh LimitUsage and, when needed, a
// SharedBucket, and publishes them as a snapshot that replaces the old one whole, so a reload
// starts every counter from zero. Each request check reads the current snapshot:
// LimitConfig::decide walks the entries, and check_and_block copies the result into the
// connection's allowances, pacing and refusal. After the request, update(c) counts it through
// LimitConfig::count, but only when a first check has set CONN_LIMIT_COUNT. The timer's reset
// clears the counters of timed entries whose window is over.
LimitSection* limit_section = nullptr;

namespace {

enum : std::size_t {
    F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES, F_BLOCK, F_TEMPLATE, F_MONTH, F_MONTHDAY, F_WEEKDAY, F_HOUR,
    F_MINUTE, F_DOWNLOADQUOTA, F_UPLOADQUOTA, F_REQUESTQUOTA, F_RATE, F_RECURRING, F_MODE
};
// Listed in the order of the LIMIT_MODE_* bits 1, 2 and 4, which limit_from reads from the field's
// int_value.
constexpr std::string_view MODE_OPTIONS[] = {"cached", "nocount", "shared"};
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {F_PROFILES, "profiles", Field::STRING_LIST},
    {F_BLOCK, "block", Field::BOOL},
    {F_TEMPLATE, "template", Field::STRING},
    {F_MONTH, "month", Field::INT_RANGE},
    {F_MONTHDAY, "monthday", Field::INT_RANGE},
    {F_WEEKDAY, "weekday", Field::INT_RANGE},
    {F_HOUR, "hour", Field::INT_RANGE},
    {F_MINUTE, "minute", Field::INT_RANGE},
    {F_DOWNLOADQUOTA, "downloadquota", Field::LONG_FILE_SIZE},
    {F_UPLOADQUOTA, "uploadquota", Field::LONG_FILE_SIZE},
    {F_REQUESTQUOTA, "requestquota", Field::UINT},
    {F_RATE, "rate", Field::FILE_SIZE},
    {F_RECURRING, "recurring", Field::BOOL},
    {F_MODE, "mode", Field::STRING_SELECT_MANY, MODE_OPTIONS},
};
enum : std::size_t { G_ENABLED };
constexpr FieldSpec GLOBAL_FIELDS[] = {{G_ENABLED, "enabled", Field::BOOL}};
// Each index in the enums above picks its field in a FieldVector, so the two lists have to stay in
// step with their tables.
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// Without an active time field, timed stays false and in_window holds at every moment. A bucket is
// made only for "shared" with a rate above 0, so "shared" with rate 0 leaves the entry unpaced.
Limit limit_from(const FieldVector& f) {
    Limit e;
    e.common = EntryProfiles::from_fields(f, F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES);
    e.block = f[F_BLOCK].int_value != 0;
    e.template_name = f[F_TEMPLATE].text;
    time_window_field(f[F_MONTH], e.start.month, e.end.month);
    time_window_field(f[F_MONTHDAY], e.start.mday, e.end.mday);
    time_window_field(f[F_WEEKDAY], e.start.wday, e.end.wday);
    time_window_field(f[F_HOUR], e.start.hour, e.end.hour);
    time_window_field(f[F_MINUTE], e.start.min, e.end.min);
    e.timed = f[F_MONTH].active || f[F_MONTHDAY].active || f[F_WEEKDAY].active || f[F_HOUR].active ||
              f[F_MINUTE].active;
    e.recurring = f[F_RECURRING].int_value != 0;
    e.downloadquota = f[F_DOWNLOADQUOTA].long_value;
    e.uploadquota = f[F_UPLOADQUOTA].long_value;
    e.requestquota = f[F_REQUESTQUOTA].uint_value;
    e.rate = f[F_RATE].uint_value;
    e.mode = static_cast<uint32_t>(f[F_MODE].int_value);
    e.usage = std::make_shared<LimitUsage>();
    if ((e.mode & LIMIT_MODE_SHARED) && e.rate > 0) e.shared = std::make_shared<SharedBucket>(e.rate);
    return e;
}

// What remains of `quota` once `used` is taken off (0 when used up).
uint64_t remaining(uint64_t quota, uint64_t used) { return used >= quota ? 0 : quota - used; }

// The client socket paced as decided: the entry's shared bucket, a bucket
// of the connection's own, or none.
void pace(CONNECTION_T* c, const LimitDecision& d) {
    Socket* client = c->client.get();
    // With no client socket, or a connection flagged as having none, there is nothing to pace.
    if (!client || (c->flags & CONN_NOCLIENT)) return;
    if (d.rate == 0) {
        // SetRate is called only when a limit is actually installed, so an unpaced connection is
        // left untouched.
        if (client->write_limit || client->read_limit) client->SetRate(nullptr, nullptr);
        return;
    }
    if (d.bucket) {
        // A second check that lands on the same shared bucket leaves the socket as it is;
        // otherwise the socket moves onto the bucket and its read limit is dropped.
        if (client->write_limit != d.bucket || client->read_limit) client->SetRate(nullptr, d.bucket);
        return;
    }
    // Each call with an unshared rate installs a new group, so a second check that applies
    // replaces the first check's bucket.
    auto* own = new LimitGroup(d.rate);
    client->SetRate(nullptr, own);
    limitgroup_release(own);  // the socket's reference is the only one
}

// The refusal of a time block or a used-up request quota.
void refuse_by(CONNECTION_T* c, const Limit& e, bool time_block) {
    const char* reason = time_block ? "time limit restrictions" : "max-requests restrictions";
    if (time_block) putlog(LOG_LIMITS, "blocked: time limit restrictions");
    const char* type = time_block ? "Time Limits" : "Max Requests";
    c->variables["LIMIT_TYPE"] = type;
    // The entry's own template wins; otherwise a time block uses "blocked" and a used-up request
    // quota uses "maxrequests". Only the time block is logged here.
    const std::string page = !e.template_name.empty() ? e.template_name : time_block ? "blocked" : "maxrequests";
    refuse(c, {.page = page, .filter = "User Limits", .reason = type, .log_filter = "limit-section",
               .log_reason = reason});
}

}  // namespace

void counter_add_saturating(std::atomic<uint64_t>& counter, uint64_t n) {
    uint64_t old = counter.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        // On failure, compare_exchange_weak reloads `old`, so the sum is recomputed from the newer
        // value. For example, old = UINT64_MAX - 5 and n = 10 gives UINT64_MAX instead of wrapping
        // to 4.
        next = old > UINT64_MAX - n ? UINT64_MAX : old + n;
    } while (!counter.compare_exchange_weak(old, next, std::memory_order_relaxed));
}

// The bucket holds the one reference it creates and releases it in the destructor; copying is
// deleted, so that release happens once.
SharedBucket::SharedBucket(unsigned rate) : group_(new LimitGroup(rate)) {}
SharedBucket::~SharedBucket() { limitgroup_release(group_); }

bool Limit::in_window(const struct tm& now) const { return !timed || time_window_holds(now, start, end, recurring); }

bool Limit::applies(const CONNECTION_T* c, const struct tm& now) const { return common.applies(c) && in_window(now); }

LimitDecision LimitConfig::decide(const CONNECTION_T* c, const struct tm& now, uint64_t allowance_download,
                                  uint64_t allowance_upload) const {
    LimitDecision d;
    d.transfer_limit = allowance_download;
    d.upload_limit = allowance_upload;
    // Off or bypassed: the incoming allowances come back unchanged, with no rate and no refusal.
    if (!enabled || (c->bypass & BYPASS_LIMITS)) return d;
    for (const Limit& e : entries) {
        if (!e.applies(c, now)) continue;
        d.any = true;
        // The comparison is >=: with requestquota 10 and 10 requests counted, the 11th is refused.
        // Requests are counted only after they finish, in count().
        if (e.block || (e.requestquota && e.usage->requested.load(std::memory_order_relaxed) >= e.requestquota)) {
            d.refusing = &e;
            d.time_block = e.block;
            return d;
        }
        if (e.downloadquota) {
            const uint64_t left = remaining(e.downloadquota, e.usage->downloaded.load(std::memory_order_relaxed));
            // Example: with an unlimited allowance, entry A has quota 100 with 30 used (left 70),
            // so the limit becomes 70. Entry B then has quota 50 with none used, so the limit
            // becomes 50 and downloadquota is 50.
            if (left < d.transfer_limit) {
                d.transfer_limit = left;
                d.downloadquota = e.downloadquota;
            }
        }
        if (e.uploadquota) {
            const uint64_t left = remaining(e.uploadquota, e.usage->uploaded.load(std::memory_order_relaxed));
            if (left < d.upload_limit) {
                d.upload_limit = left;
                d.uploadquota = e.uploadquota;
            }
        }
        if (e.mode & LIMIT_MODE_CACHED) d.cached = true;
        // The smallest rate wins; an entry without one removes the pacing.
        if (d.rate != 0 && e.rate >= d.rate) continue;
        d.rate = e.rate;
        d.bucket = e.shared ? e.shared->group() : nullptr;
    }
    return d;
}

void LimitConfig::count(const CONNECTION_T* c, const struct tm& now, uint64_t download, bool from_cache,
                        uint64_t upload) const {
    if (!enabled || (c->bypass & BYPASS_LIMITS)) return;
    for (const Limit& e : entries) {
        // The counts follow the same applies() test as decide, but use the time at the end of the
        // request, so a window that closed meanwhile does not count.
        if ((e.mode & LIMIT_MODE_NOCOUNT) || !e.applies(c, now)) continue;
        if (e.downloadquota && download && (!from_cache || (e.mode & LIMIT_MODE_CACHED)))
            counter_add_saturating(e.usage->downloaded, download);
        if (e.uploadquota && upload) counter_add_saturating(e.usage->uploaded, upload);
        // One request is added per finished request, and only to entries that have a request
        // quota.
        if (e.requestquota) counter_add_saturating(e.usage->requested, 1);
    }
}

void LimitConfig::reset(const struct tm& now) const {
    if (!enabled) return;
    for (const Limit& e : entries) {
        // Untimed entries are skipped, so their counters are cleared only by a reload.
        if (!e.common.enabled || !e.timed || e.in_window(now)) continue;
        e.usage->downloaded.store(0, std::memory_order_relaxed);
        e.usage->uploaded.store(0, std::memory_order_relaxed);
        e.usage->requested.store(0, std::memory_order_relaxed);
    }
}

LimitSection::LimitSection() : Section("limits", 0) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"limit"});
    entries_expect("limit", ENTRY_FIELDS);
    // update() requires the write lock, so the constructor takes it itself.
    std::unique_lock<const Section> guard(*this);
    update();
}

void LimitSection::update() {
    auto config = std::make_shared<LimitConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    // Index 0 is "limit", the only subsection expected.
    for (const Item& item : subsections[0].items) config->entries.push_back(limit_from(item.fields));
    // Connections still holding the old snapshot keep counting into its counters, which the new
    // snapshot never sees.
    config_.replace(std::move(config));
}

bool LimitSection::check_and_block(CONNECTION_T* c, bool first) {
    if (!c->request || is_interface_request(c, *c->request)) return false;
    if (first) {
        // Every request starts from no limit and no pacing: an entry that
        // stopped applying (its window over, a bypass) leaves nothing behind.
        c->transfer_limit = ALLOWANCE_UNLIMITED;
        c->upload_limit = ALLOWANCE_UNLIMITED;
        // The flag is set on the first check even when the section is off; update(c) counts
        // nothing without it.
        c->flags |= CONN_LIMIT_COUNT;
    }
    const std::shared_ptr<const LimitConfig> config = config_.get();
    if (!config->enabled || config->entries.empty() || (c->bypass & BYPASS_LIMITS)) {
        // A disabled or bypassed section still clears, on the first check, any pacing left by the
        // connection's previous request.
        if (first) pace(c, {});
        return false;
    }
    // The current allowances go in as the starting point, so a second check can only lower what
    // the first set.
    const LimitDecision d = config->decide(c, local_time(time(nullptr)), c->transfer_limit, c->upload_limit);
    c->transfer_limit = d.transfer_limit;
    c->upload_limit = d.upload_limit;
    if (d.downloadquota) c->variables["DOWNLOADLIMIT"] = std::to_string(d.downloadquota);
    if (d.uploadquota) c->variables["UPLOADLIMIT"] = std::to_string(d.uploadquota);
    if (d.cached) c->flags |= CONN_LIMIT_CACHED;
    // A second check where no entry applies keeps the first check's pacing.
    if (first || d.any) pace(c, d);
    if (d.refusing) {
        // The refusal comes after the allowances and pacing are set, so the lowered values from
        // earlier entries are already on the connection.
        refuse_by(c, *d.refusing, d.time_block);
        return true;
    }
    if (d.any && log_enabled(LOG_DEBUG | LOG_LIMITS)) {
        putlog(LOG_DEBUG | LOG_LIMITS, "transfer download limit: %zu", static_cast<std::size_t>(c->transfer_limit));
        putlog(LOG_DEBUG | LOG_LIMITS, "transfer upload limit: %zu", static_cast<std::size_t>(c->upload_limit));
        if (d.rate) putlog(LOG_DEBUG | LOG_LIMITS, "transfer download rate: %u", d.rate);
    }
    return false;
}

void LimitSection::update(CONNECTION_T* c) {
    if (!(c->flags & CONN_LIMIT_COUNT)) return;
    const std::shared_ptr<const LimitConfig> config = config_.get();
    if (!config->enabled || config->entries.empty()) return;
    // A copy from the cache counts what the client was sent.
    const bool from_cache = served_from_cache(c);
    // For example, a cache hit that sent 2000 bytes counts 2000, even if nothing was received from
    // upstream.
    const uint64_t download = from_cache ? c->bytes_sent : c->bytes_received;
    // A post_length of 0 or less counts no upload.
    const uint64_t upload = c->post_length > 0 ? static_cast<uint64_t>(c->post_length) : 0;
    config->count(c, local_time(time(nullptr)), download, from_cache, upload);
}

void LimitSection::reset() { config_.get()->reset(local_time(time(nullptr))); }

void limits_reset(void*) {
    if (limit_section) limit_section->reset();
}

void limits_count(CONNECTION_T* c) {
    if (c->flags & CONN_LIMIT_CUT)
        putlog(LOG_LIMITS, "[IP:%s] process: transfer prematurely terminated due to transfer limit restrictions",
               c->ip.c_str());
    if (limit_section) limit_section->update(c);
}

void limits_show(CONNECTION_T* c) {
    // ALLOWANCE_UNLIMITED is the value the first check starts from, so it is shown as "unlimited"
    // while no entry lowers it.
    auto allowance = [](uint64_t bytes) {
        return bytes == ALLOWANCE_UNLIMITED ? std::string("unlimited") : filesize(bytes);
    };
    // Host and path come from the client: escaped before they reach the page.
    const std::string title = "Transfer limits for " + html_escape(request_host(c) + request_path(c));
    c->log.set_cachecode(9);
    c->log.set_peercode(1);
    c->log.peer_host = "velostrim";
    diagnostic_page_send(c, diagnostic_page_head(c, title) + "<table class=\"bigdialog\" align=\"center\">\n" +
                                "<tr class=\"listhead\"><td colspan=\"2\">" + title + "</td></tr>\n" +
                                "<tr><td>Download limit</td><td>" + allowance(c->transfer_limit) + "</td></tr>\n" +
                                "<tr><td>Upload limit</td><td>" + allowance(c->upload_limit) + "</td></tr>\n" +
                                "</table>\n</body></html>\n");
}

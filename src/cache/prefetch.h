#pragma once
// Prefetching: the "prefetch" section, its rules (which element's attribute
// names a URL worth fetching ahead), the following of HTML pages through
// the exchange's parser (http/html_stream), the checks every target passes
// before it is queued and again before it is fetched, and the queue the
// prefetch threads take their URLs from. The threads themselves, which
// need a thread slot and the request road, are the core's
// (core/prefetcher).
//
// Targets are URLs page authors chose, so a target is refused (and the
// refusal logged with the URL) when its scheme is not http, https or ftp,
// when it carries user information, when it names the interface host, when
// it is or resolves to a loopback, private, link-local, multicast or
// reserved address (unless the section's `allow` ranges admit it), or when
// it is one of the proxy's own listeners. A prefetch request carries only
// the Accept lines (Accept-Encoding aside) and User-Agent of the page's
// request, never its credentials or cookies: what it fetches goes into the
// shared cache.
//
// Locks: the section's mutex (lock mode 1) guards the queue, its set of
// URLs queued or being fetched and its per-host counts; the prefetch threads wait on the
// section's condition with it. The rules are an immutable snapshot read
// with no section lock held. The cache is asked (its own mutex) before the
// section mutex is taken, never under it; nothing else is taken under it
// but the log locks.

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/profile_match.h"
#include "config/regexp.h"
#include "config/section.h"
#include "config/values.h"
#include "http/header.h"
#include "http/url.h"

struct CONNECTION_T;

// One rule: an element whose attribute holds a URL to fetch ahead.
struct PrefetchRule {
    EntryProfiles common;
    std::string tag;
    std::string attribute;
    std::shared_ptr<Regex> pattern;  // null: every URL
    uint64_t limit = 0;              // bytes a prefetch may fetch; 0: no limit
    int depth = 0;                   // pages at this level or deeper are not followed; 0: no limit
};

// The section's configuration at one moment (see Snapshot).
struct PrefetchConfig {
    bool enabled = false;
    int threads = 0;
    int queuesize = 0;
    int hostlimit = 0;
    IpRangeList allow;  // internal ranges that may be fetched; empty: none
    std::vector<PrefetchRule> rules;
};

// One queued URL.
struct PrefetchItem {
    unsigned clientid = 0;
    uint32_t level = 1;
    uint64_t limit = 0;                 // 0: none
    std::string url;                    // "proto://host:port/file", the cache key
    std::string host;
    std::vector<HTTP_HEADER> headers;   // the request lines it carries
    std::vector<std::string> profiles;  // the requester's, for the request checks
    time_t queued = 0;
};

// Logs "prefetch refused: <url>: <why>" (a warning of prefetching), the URL
// with its password masked and escaped for the log.
void prefetch_refusal_log(std::string_view url, const char* why);

// Why a target is refused; null when it may be fetched. Checks the scheme,
// user information and the interface host only.
const char* prefetch_url_refusal(const URL& url);
// Why an IPv4 address (host order) may not be fetched: loopback, private,
// link-local, multicast or reserved unless `allow` (when not empty) holds
// it. Null when it may.
const char* prefetch_address_refusal(uint32_t address, const IpRangeList& allow);
// Every check of a target, its host resolved (through the DNS cache) and
// compared with the proxy's listeners. Null when it may be fetched. No
// section lock held: the look-up may wait on the network.
const char* prefetch_target_refusal(const URL& url, const IpRangeList& allow);

// The URL a tag's attribute value names, relative to the page's request:
// a value with ":" before any "/" is absolute; one starting with "/" keeps
// the page's scheme, host and port; any other is taken relative to the
// directory of the page's path. Null when it does not parse.
std::unique_ptr<URL> prefetch_resolve(std::string_view value, const URL& page);

// The lines a prefetch request copies from the page's: Accept lines other
// than Accept-Encoding, and User-Agent.
std::vector<HTTP_HEADER> prefetch_headers(const HEADER& request);

class PrefetchSection : public Section {
public:
    // Checks the schema's fields against those read; publishes the defaults.
    PrefetchSection();

    // Publishes a new snapshot: the globals and the rules, in configuration
    // order, patterns compiled. Caller holds the mutex.
    void update() override;

    std::shared_ptr<const PrefetchConfig> config() const { return config_.get(); }

    // Queues a URL to fetch ahead (found in a followed page, or named by
    // the URL command). Dropped when the cache holds it already, when it is queued
    // already, when the queue is full or when its host has `hostlimit`
    // URLs queued (the last two logged). True when queued. Takes the cache
    // mutex, then (after releasing it) the section mutex.
    bool queue_add(PrefetchItem item);

    // The next queued URL; waits while the queue is empty. Null once
    // stop() was called. Prefetch threads only.
    std::optional<PrefetchItem> queue_take();
    // The fetch of a taken URL is over: it may be queued again (a URL being
    // fetched is not queued twice).
    void queue_done(const std::string& url);
    // Wakes every waiting prefetch thread for good (tests, shutdown).
    void stop();

    // A copy of the queue, in order, for the "/prefetch" page.
    std::vector<PrefetchItem> queue_list() const;

private:
    Snapshot<PrefetchConfig> config_;
    mutable std::condition_variable wake_;
    std::deque<PrefetchItem> queue_;
    std::unordered_set<std::string> queued_;
    std::unordered_map<std::string, int> per_host_;
    bool stopping_ = false;
};

// The section, created at start-up and never freed.
extern PrefetchSection* prefetch_section;

// Installed in the exchange at start-up (html_stream_setup_install): for a
// response whose type is text/html, on a connection whose level is below a
// rule's depth, follows the page with a parser that queues the URLs the
// rules name, at most `queuesize` of them per page.
void prefetch_setup(CONNECTION_T* c);

// The URL command "prefetch": queues the request's own URL with its
// permitted lines and the connection's transfer limit. True when queued.
bool prefetch_command(CONNECTION_T* c);

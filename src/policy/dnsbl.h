#pragma once
// The DNS blacklist: the "dnsbl" section, which blocks requests to domains
// a DNS-based blacklist lists. The domain of the requested host (its last
// two labels) is looked up under the blacklist zone; an answer inside the
// configured listing ranges blocks the request with a template page before
// any connection to the server is made. "Not listed" (the name does not
// exist) is cached like a listing; a failed look-up lets the request pass.
//
// Locks: the section's own reader/writer lock is taken by loading and the
// editor; update() runs under its write side and publishes the settings as
// an immutable snapshot. A check copies the snapshot (the Snapshot's leaf
// lock only) and resolves with no section lock held; the look-up helper's
// cache mutex is a leaf of its own. The rate limit of the failure line is
// an atomic.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/modules.h"
#include "config/section.h"
#include "config/values.h"
#include "net/dnsquery.h"

struct CONNECTION_T;
class Filebuf;

// The name looked up for a request to `host`, without the zone: the host
// normalised (lower case, one trailing dot removed), then its last two
// labels (the text after its second-to-last dot; a host with fewer than
// two dots whole). An IPv4 address literal is used whole ("10.1.2.3"): it
// names no domain whose labels could be split off. Empty when nothing is
// to be asked: no host, an IPv6 literal (it has ':'), or an empty label at
// the end ("example..").
std::string dnsbl_domain(std::string_view host);

// The section's settings at one moment (see Snapshot).
struct DnsblConfig {
    // The check runs: enabled is exactly 1, the zone is set and the answer
    // ranges are not empty.
    bool active = false;
    std::string template_name;  // page sent on a listing; empty: "blocked"
    std::string zone;           // lower case, without leading or trailing dots
    IpRangeList answers;        // addresses that mean "listed"

    // The name asked for a request to `host` ("domain.zone"), or empty when
    // none is asked (no domain, or the name would be over 253 bytes).
    std::string query_name(std::string_view host) const;
    // Whether an answer of `address` (network order) means "listed".
    bool listed(in_addr address) const;
    // Whether some answer range reaches outside 127.0.0.0/8 (a blacklist
    // answers in that block; an address outside it is more likely a
    // wildcard or a resolver's "not found" page than a listing).
    bool ranges_outside_loopback() const;
};

class DnsblSection : public Section {
public:
    // Checks the schema's fields against those read; registers
    // dnsbl_reqcheck as a request check.
    DnsblSection();
    ~DnsblSection() override;

    // Publishes a new snapshot of the settings, and warns (LOG_WARNING |
    // LOG_DNSBL) when the answer ranges reach outside 127.0.0.0/8. Forgets
    // the cached answers when the zone or the ranges changed. Caller holds
    // the write lock.
    void update() override;

    // The current snapshot; never null.
    std::shared_ptr<const DnsblConfig> config() const { return config_.get(); }

    // Blocks the request when its domain is listed: unless the connection
    // bypasses the DNS blacklist (BYPASS_DNSBL) or the check is off, looks
    // up "domain.zone" (A record, no section lock held) and, when the first
    // address lies in the answer ranges, logs "domain <host> is
    // blacklisted" (LOG_DNSBL) and refuses the request (refuse(),
    // http/pages) with the section's template, else "blocked", status 200:
    // "FILTER" is "DNS BlackList", "DNSBL_IP" the address ("REASON"
    // erased), the record says filter "DNSBL", reason the address,
    // TCP_DENIED, DIRECT/velostrim, status 403, and is written. A name that
    // does not exist, or has no address, is not listed; a failed look-up
    // lets the request pass and logs at most one line a minute. True when
    // blocked.
    bool check_and_block(CONNECTION_T* c);

    // Queries sent to the blacklist so far (for the tests).
    uint64_t queries() const { return query_->queries(); }

private:
    // Logs a failed look-up unless a line went out in the last minute.
    void failure_line(const std::string& name, DnsStatus status);

    Snapshot<DnsblConfig> config_;
    std::unique_ptr<DnsQuery> query_;
    std::atomic<time_t> last_failure_line_{0};
    std::atomic<uint64_t> failures_unlogged_{0};
    ProcessorRegistration registration_;
};

// The section, created at start-up and never freed.
extern DnsblSection* dnsbl_section;

// The request check of the DNS blacklist: 0 for requests to the web
// interface (never checked) and for requests that pass; 1 when the request
// was blocked and answered.
int dnsbl_reqcheck(CONNECTION_T* c, Filebuf* buffer);

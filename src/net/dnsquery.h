#pragma once
// Bounded DNS look-ups for the filters that ask DNS questions of their own
// (blacklist zones, a category service): A records (IPv4 addresses) and MX
// records (preference, exchange name), with their own small caches.
//
// A look-up:
// - asks for the name as an absolute name (a trailing dot), so the
//   resolver's search list is never walked: a relative name would also be
//   asked under each search domain, where a wildcard answers for any name;
// - sends one query (one attempt, `timeout` seconds, 1 or 2) to one name
//   server: the first of the system's (resolv.conf, read again every five
//   minutes) or the one the owner names (`server`, "address:port", which the
//   tests use);
// - tells a listing (`found`), a name that does not exist (`nxdomain`), a
//   name with no record of that type (`nodata`), a name that is not queried
//   (`invalid`: empty, over 253 bytes, an empty label or one over 63 bytes)
//   and every other outcome (`failed`: no answer in time, an error code, a
//   truncated or malformed answer) apart;
// - reads the answer with the resolver's parser (ns_initparse, ns_parserr,
//   dn_expand), every length checked; a truncated answer is never used.
//
// Answers are cached per owner (one DnsQuery object): found answers for
// `positive_ttl` seconds, nxdomain and nodata for `negative_ttl`, failures
// only for `failure_ttl` (0: never), whatever the records' TTLs say; each
// cache holds at most `cache_entries` names, the oldest dropped first. The
// caches are keyed with a hash seeded at random per process. Look-ups of a
// name that is being asked already wait for that answer (at most the
// time-out and a second more) instead of asking again.
//
// Threads and locks: each thread keeps its own resolver state (res_ninit),
// so look-ups run in parallel without a lock. The caches' mutex is a leaf,
// never held while a query is out. A look-up waits on the network for up to
// `timeout` seconds: it must never be called under a section lock (copy what
// the section says, release it, then look up).

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class DnsStatus { found, nxdomain, nodata, invalid, failed };

// "found", "nxdomain", ... for log lines.
const char* dns_status_name(DnsStatus status);

struct DnsMx {
    uint16_t preference = 0;
    std::string exchange;  // as expanded, without a trailing dot ("" for the root)
    bool operator==(const DnsMx&) const = default;
};

struct DnsAnswer {
    DnsStatus status = DnsStatus::failed;
    std::vector<in_addr> addresses;  // A look-ups, in answer order
    std::vector<DnsMx> mx;           // MX look-ups, in answer order
    bool cached = false;             // asked no query of its own: from the cache, or another look-up's answer
};

// Reads a DNS response to the question (`name`, class IN, `type`: ns_t_a or
// ns_t_mx). Only answer-section records of class IN owned by the name (or by
// the target of a CNAME chain from it, at most 8 links) count; A records
// with data other than 4 bytes and MX records whose exchange does not fill
// their data exactly make the answer malformed. A response with the TC bit,
// or whose header, records or names reach past `length`, is `failed`; so is
// any code but NOERROR and NXDOMAIN. `name` is compared without regard to
// case, a trailing dot ignored.
DnsAnswer dns_parse_answer(const unsigned char* message, std::size_t length, std::string_view name, int type);

// The keyed hash of the look-up caches (SipHash-2-4, its key drawn once per
// process), for other tables keyed by names a client chooses.
uint64_t dns_keyed_hash(std::string_view data);

// Whether `name` may be queried (see `invalid` above). A trailing dot is
// allowed.
bool dns_name_valid(std::string_view name);

class DnsQuery {
public:
    struct Options {
        // "": the system's name server; else "a.b.c.d:port".
        std::string server{};
        int timeout = 1;  // seconds, clamped to 1..2
        std::size_t cache_entries = 4096;  // per cache (found; not found and failed); 0: no caching
        int positive_ttl = 300;
        int negative_ttl = 300;
        int failure_ttl = 0;
        // The clock the caches read (tests replace it); null: time().
        time_t (*clock)() = nullptr;
    };

    explicit DnsQuery(Options options);
    ~DnsQuery();
    DnsQuery(const DnsQuery&) = delete;
    DnsQuery& operator=(const DnsQuery&) = delete;

    // The A records of `name` (see above). Any thread, no lock held.
    DnsAnswer lookup_a(std::string_view name);
    // The MX records of `name`.
    DnsAnswer lookup_mx(std::string_view name);

    // Queries sent so far (cache hits and joined look-ups not counted).
    uint64_t queries() const { return queries_.load(std::memory_order_relaxed); }
    // Forgets every cached answer.
    void clear();

    struct Cache;

private:
    DnsAnswer lookup(std::string_view name, int type);
    DnsAnswer ask(const std::string& absolute, int type);

    Options options_;
    std::atomic<uint64_t> queries_{0};
    std::unique_ptr<Cache> cache_;
};

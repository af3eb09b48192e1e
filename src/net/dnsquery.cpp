// Bounded DNS look-ups with their own caches (see dnsquery.h).

#include "net/dnsquery.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/random.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>

namespace {

// ------------------------------------------------------------ names

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string_view without_dot(std::string_view name) {
    // Only one trailing dot is removed, so "a.." comes back as "a." and is then refused by
    // dns_name_valid.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

// The name in lower case without a trailing dot.
std::string canonical(std::string_view name) {
    name = without_dot(name);
    // Only ASCII capitals are lowered; bytes above 0x7f pass through unchanged.
    std::string out(name);
    for (char& c : out) c = lower(c);
    return out;
}

// ------------------------------------------------------------ the keyed hash

// SipHash-2-4 with a key drawn once per process, so that names chosen by a
// client cannot be made to share a bucket.
struct SipKey {
    uint64_t k0 = 0, k1 = 0;
    SipKey() {
        uint64_t k[2];
        // If getrandom fails or returns fewer than 16 bytes, both words come from
        // std::random_device instead, each built from two draws shifted together.
        if (getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
            std::random_device device;
            k[0] = (static_cast<uint64_t>(device()) << 32) ^ device();
            k[1] = (static_cast<uint64_t>(device()) << 32) ^ device();
        }
        k0 = k[0];
        k1 = k[1];
    }
};

// Every caller passes a count between 1 and 63, so neither shift reaches 64.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t siphash(std::string_view data) {
    // A function-local static: the key is drawn on the first hash in the process and initialised
    // once even when threads race to it.
    static const SipKey key;
    uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0, v1 = 0x646f72616e646f6dULL ^ key.k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0, v3 = 0x7465646279746573ULL ^ key.k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const std::size_t n = data.size();
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t i = 0;
    // Each full 8-byte block is read little-endian whatever the host order, so bytes 01 02 … 08
    // give m = 0x0807060504030201; each block gets two rounds.
    for (; i + 8 <= n; i += 8) {
        uint64_t m = 0;
        for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + static_cast<std::size_t>(j)];
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below it; an 11-byte key puts 0x0b on top and its last three bytes in the low three bytes.
    uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
    for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(p[i + j]) << (8 * j);
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    // Finalisation: four rounds after this xor, then all four lanes are folded into the result.
    v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

struct KeyedHash {
    // On a platform with a 32-bit size_t only the low half of the hash is kept.
    std::size_t operator()(const std::string& key) const { return static_cast<std::size_t>(siphash(key)); }
};

// ------------------------------------------------------------ per-thread resolver state

constexpr time_t REREAD_SECONDS = 300;

// One thread's resolver state, set up for one configuration (server and
// time-out) and read again from resolv.conf every five minutes.
class ThreadResolver {
public:
    ~ThreadResolver() { close(); }

    // The state for `server` ("" or "a.b.c.d:port") with `timeout`; null
    // when it cannot be set up (no name server, an unreadable address).
    res_state get(const std::string& server, int timeout) {
        // Server and time-out together form the key, so a change of either builds the state anew,
        // as does the five-minute re-read.
        const std::string key = server + "/" + std::to_string(timeout);
        const time_t now = time(nullptr);
        // The now >= since_ test makes a clock that stepped backwards count as stale too.
        if (ready_ && key == key_ && now - since_ < REREAD_SECONDS && now >= since_) return &state_;
        close();
        // A failed res_ninit is still closed and zeroed, so close() later has nothing to release.
        if (res_ninit(&state_) != 0) {
            res_nclose(&state_);
            state_ = {};
            return nullptr;
        }
        ready_ = true;
        key_ = key;
        since_ = now;
        if (!server.empty()) {
            sockaddr_in address{};
            if (!parse_server(server, address)) {
                close();
                return nullptr;
            }
            // A configured server replaces only the first address read from resolv.conf.
            state_.nsaddr_list[0] = address;
        }
        if (state_.nscount < 1) {
            close();
            return nullptr;
        }
        // One server, one attempt; a truncated UDP answer is handed back
        // as it is (and refused by the parser) rather than asked again over
        // TCP, whose reads the resolver does not bound.
        state_.nscount = 1;
        // retrans is in seconds; the constructor has already held the time-out to 1 or 2.
        state_.retrans = timeout;
        state_.retry = 1;
        state_.options |= RES_IGNTC;
        // Clearing the search and default-domain options stops the resolver from appending local
        // domains to the name, and clearing USEVC and STAYOPEN keeps it on UDP without a kept
        // connection.
        state_.options &= ~(RES_DNSRCH | RES_DEFNAMES | RES_ROTATE | RES_USEVC | RES_STAYOPEN);
        return &state_;
    }

private:
    static bool parse_server(const std::string& server, sockaddr_in& out) {
        const std::size_t colon = server.rfind(':');
        if (colon == std::string::npos) return false;
        const std::string host = server.substr(0, colon), port = server.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        const int p = std::stoi(port);
        if (p < 1 || p > 65535) return false;
        out.sin_family = AF_INET;
        out.sin_port = htons(static_cast<uint16_t>(p));
        // An empty or non-IPv4 host makes inet_pton fail and the whole server is refused.
        return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
    }

    void close() {
        // res_nclose runs only on a state that res_ninit set up.
        if (ready_) res_nclose(&state_);
        state_ = {};
        ready_ = false;
    }

    struct __res_state state_ {};
    bool ready_ = false;
    std::string key_;
    time_t since_ = 0;
};

// Each thread keeps its own resolver state, so res_nsend calls on different threads never share
// one.
thread_local ThreadResolver thread_resolver;

}  // namespace

// ------------------------------------------------------------ the caches

struct DnsQuery::Cache {
    struct Entry {
        DnsAnswer answer;
        time_t expires = 0;
        // Points at the list holding this key, so erase can unlink it from the right list in
        // constant time through place.
        std::list<std::string>* order = nullptr;  // positive_ or negative_
        std::list<std::string>::iterator place;
    };
    // A query that is out; look-ups of the same name wait for it.
    struct Pending {
        bool done = false;
        DnsAnswer answer;
        std::condition_variable ready;
    };

    std::mutex lock;  // guards everything below; a leaf
    std::unordered_map<std::string, Entry, KeyedHash> entries;
    std::list<std::string> positive, negative;  // keys, oldest first
    // Held by shared_ptr so that threads waiting on a query keep its Pending alive after the
    // asking thread removes it from the map.
    std::unordered_map<std::string, std::shared_ptr<Pending>, KeyedHash> pending;

    // The iterator must be valid; both the list node and the map entry go.
    void erase(std::unordered_map<std::string, Entry, KeyedHash>::iterator it) {
        it->second.order->erase(it->second.place);
        entries.erase(it);
    }

    void store(const std::string& key, const DnsAnswer& answer, time_t expires, bool found, std::size_t cap) {
        // Storing a key again drops its old entry first, so a refreshed name moves to the young
        // end of its list.
        if (auto it = entries.find(key); it != entries.end()) erase(it);
        std::list<std::string>& order = found ? positive : negative;
        while (!order.empty() && order.size() >= cap) erase(entries.find(order.front()));
        order.push_back(key);
        Entry& e = entries[key];
        e.answer = answer;
        e.expires = expires;
        e.order = &order;
        e.place = std::prev(order.end());
    }
};

// ------------------------------------------------------------ names and answers

uint64_t dns_keyed_hash(std::string_view data) { return siphash(data); }

const char* dns_status_name(DnsStatus status) {
    // With no default, every enumerator must be listed; failed and any value outside the enum both
    // reach the final return.
    switch (status) {
        case DnsStatus::found: return "found";
        case DnsStatus::nxdomain: return "nxdomain";
        case DnsStatus::nodata: return "nodata";
        case DnsStatus::invalid: return "invalid";
        case DnsStatus::failed: break;
    }
    return "failed";
}

bool dns_name_valid(std::string_view name) {
    name = without_dot(name);
    // The limits apply after one trailing dot is stripped: at most 253 bytes in all, each label 1
    // to 63 bytes.
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        // Blanks, control bytes and the resolver's escape character would
        // make another name than the one given.
        if (c <= 0x20 || c == 0x7f || c == '\\') return false;
        if (c == '.') {
            // An empty label, as in ".a" or "a..b", is refused.
            if (label == 0) return false;
            label = 0;
        } else if (++label > 63) {
            return false;
        }
    }
    // Refuses a name that still ends in a dot after stripping, such as "a..".
    return label > 0;
}

DnsAnswer dns_parse_answer(const unsigned char* message, std::size_t length, std::string_view name, int type) {
    DnsAnswer failed;
    // Anything shorter than the fixed header or longer than a DNS message can be is refused before
    // parsing.
    if (message == nullptr || length < NS_HFIXEDSZ || length > NS_MAXMSG) return failed;
    ns_msg msg;
    if (ns_initparse(message, static_cast<int>(length), &msg) < 0) return failed;
    // Must be a response and not truncated; RES_IGNTC hands truncated replies back, and they stop
    // here.
    if (ns_msg_getflag(msg, ns_f_qr) == 0 || ns_msg_getflag(msg, ns_f_tc) != 0) return failed;
    const std::string asked = canonical(name);
    // The response must answer the one question asked.
    ns_rr rr;
    if (ns_msg_count(msg, ns_s_qd) != 1 || ns_parserr(&msg, ns_s_qd, 0, &rr) < 0) return failed;
    if (canonical(ns_rr_name(rr)) != asked || ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in) return failed;
    const int rcode = ns_msg_getflag(msg, ns_f_rcode);
    DnsAnswer out;
    // NXDOMAIN is returned at once without reading the answer section; every other code except
    // NOERROR is a failure.
    if (rcode == ns_r_nxdomain) {
        out.status = DnsStatus::nxdomain;
        return out;
    }
    if (rcode != ns_r_noerror) return failed;
    std::string current = asked;
    int links = 0;
    char expanded[NS_MAXDNAME];
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) return failed;
        if (ns_rr_class(rr) != ns_c_in || canonical(ns_rr_name(rr)) != current) continue;
        // ns_parserr has checked that the data lies inside the message.
        const unsigned char* data = ns_rr_rdata(rr);
        const std::size_t size = ns_rr_rdlen(rr);
        if (ns_rr_type(rr) == ns_t_cname) {
            // More than eight CNAME links fail the whole answer.
            if (++links > 8) return failed;
            const int used = dn_expand(ns_msg_base(msg), ns_msg_end(msg), data, expanded, sizeof expanded);
            // The expanded name must use exactly the record's data, with nothing left over.
            if (used < 0 || static_cast<std::size_t>(used) != size) return failed;
            current = canonical(expanded);
        } else if (ns_rr_type(rr) == type && type == ns_t_a) {
            if (size != NS_INADDRSZ) return failed;
            in_addr a;
            std::memcpy(&a, data, NS_INADDRSZ);
            out.addresses.push_back(a);
        } else if (ns_rr_type(rr) == type && type == ns_t_mx) {
            // MX data is a 2-byte preference, read in network order, then a name of at least one
            // byte.
            if (size < 3) return failed;
            const int used = dn_expand(ns_msg_base(msg), ns_msg_end(msg), data + 2, expanded, sizeof expanded);
            if (used < 0 || static_cast<std::size_t>(used) != size - 2) return failed;
            out.mx.push_back(DnsMx{static_cast<uint16_t>(ns_get16(data)), std::string(without_dot(expanded))});
        }
    }
    // NOERROR without a usable record of the asked type is nodata.
    out.status = (out.addresses.empty() && out.mx.empty()) ? DnsStatus::nodata : DnsStatus::found;
    return out;
}

// ------------------------------------------------------------ look-ups

DnsQuery::DnsQuery(Options options) : options_(std::move(options)), cache_(std::make_unique<Cache>()) {
    // The time-out is held between 1 and 2 seconds: 0 becomes 1 and 5 becomes 2.
    if (options_.timeout < 1) options_.timeout = 1;
    if (options_.timeout > 2) options_.timeout = 2;
}

DnsQuery::~DnsQuery() = default;

DnsAnswer DnsQuery::lookup_a(std::string_view name) { return lookup(name, ns_t_a); }

DnsAnswer DnsQuery::lookup_mx(std::string_view name) { return lookup(name, ns_t_mx); }

// Queries already out are left alone; they still store their answers when they finish.
void DnsQuery::clear() {
    std::lock_guard<std::mutex> guard(cache_->lock);
    cache_->entries.clear();
    cache_->positive.clear();
    cache_->negative.clear();
}

DnsAnswer DnsQuery::ask(const std::string& absolute, int type) {
    // With no usable resolver state, the call neither sends nor counts a query and returns a
    // default answer.
    res_state state = thread_resolver.get(options_.server, options_.timeout);
    if (state == nullptr) return DnsAnswer{};
    unsigned char query[NS_PACKETSZ];
    const int size = res_nmkquery(state, ns_o_query, absolute.c_str(), ns_c_in, type, nullptr, 0, nullptr, query,
                                  sizeof query);
    if (size < 0) return DnsAnswer{};
    // Counts only queries that are actually sent, not cache hits or joined waits.
    queries_.fetch_add(1, std::memory_order_relaxed);
    unsigned char answer[4096];
    const int got = res_nsend(state, query, size, answer, sizeof answer);
    // A reply longer than the buffer is not parsed.
    if (got < 0 || static_cast<std::size_t>(got) > sizeof answer) return DnsAnswer{};
    return dns_parse_answer(answer, static_cast<std::size_t>(got), absolute, type);
}

DnsAnswer DnsQuery::lookup(std::string_view name, int type) {
    // Invalid names are answered at once and never cached or sent.
    if (!dns_name_valid(name)) return DnsAnswer{DnsStatus::invalid, {}, {}, false};
    const std::string absolute = canonical(name) + ".";
    // The type is part of the key, so A and MX answers for one name are cached apart: "1
    // example.com." and "15 example.com.".
    const std::string key = std::to_string(type) + " " + absolute;
    Cache& c = *cache_;
    auto now = [this] { return options_.clock ? options_.clock() : time(nullptr); };
    std::shared_ptr<Cache::Pending> mine;
    {
        std::unique_lock<std::mutex> guard(c.lock);
        if (auto it = c.entries.find(key); it != c.entries.end()) {
            // An expired entry is dropped here and the name is asked again.
            if (now() < it->second.expires) {
                DnsAnswer hit = it->second.answer;
                hit.cached = true;
                return hit;
            }
            c.erase(it);
        }
        if (auto it = c.pending.find(key); it != c.pending.end()) {
            std::shared_ptr<Cache::Pending> theirs = it->second;
            // Joins a query already out for the same key, waiting at most the time-out plus one
            // second; the wait releases the lock, and on expiry a default answer is returned
            // without asking.
            const bool done = theirs->ready.wait_for(guard, std::chrono::seconds(options_.timeout + 1),
                                                     [&] { return theirs->done; });
            if (!done) return DnsAnswer{};
            DnsAnswer joined = theirs->answer;
            joined.cached = true;
            return joined;
        }
        mine = std::make_shared<Cache::Pending>();
        c.pending.emplace(key, mine);
    }
    // Asked without the cache lock, so look-ups of other names proceed meanwhile.
    DnsAnswer answer = ask(absolute, type);
    std::lock_guard<std::mutex> guard(c.lock);
    int ttl = 0;
    // Failures are cached for failure_ttl; a ttl of 0 or a cache size of 0 means nothing is
    // stored.
    switch (answer.status) {
        case DnsStatus::found: ttl = options_.positive_ttl; break;
        case DnsStatus::nxdomain:
        case DnsStatus::nodata: ttl = options_.negative_ttl; break;
        default: ttl = options_.failure_ttl; break;
    }
    if (ttl > 0 && options_.cache_entries > 0)
        c.store(key, answer, now() + ttl, answer.status == DnsStatus::found, options_.cache_entries);
    // Waiters are given the answer before the Pending leaves the map; their shared_ptr keeps it
    // readable after the erase.
    mine->answer = answer;
    mine->done = true;
    mine->ready.notify_all();
    c.pending.erase(key);
    return answer;
}

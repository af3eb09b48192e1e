// Upstream selection: the "forward" section's peers, their scoring by ICP or
// CARP, their health, and the choice of the peer a request goes through.
//
// Owns: the section's configuration snapshot (the pointer guarded by the
// section lock, the snapshot itself immutable apart from the health marks
// under its status mutex) and the process-wide section pointer (written once
// at start-up).

#include "cache/forward.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <mutex>
#include <vector>

#include "base/connection.h"
#include "cache/cache.h"
#include "cache/icp.h"
#include "config/general.h"
#include "http/header.h"
#include "http/misc.h"
#include "log/compat.h"
#include "log/log.h"
#include "net/network.h"
#include "policy/profiles.h"

ForwardSection* forward_section = nullptr;

namespace {

// Field positions of a peer entry, and of the options.
enum : std::size_t {
    F_ENABLED,
    F_COMMENT,
    F_LDAPPROFILES,
    F_PROFILES,
    F_HOST,
    F_USER,
    F_PASSWORD,
    F_DOMAIN,
    F_PORT,
    F_ICP,
    F_ICPPORT,
    F_KIND,
    F_PROTOCOLS
};
enum : std::size_t { G_ENABLED, G_CARP, G_CARPMODULO };
// Options numbered as the code reads them: FORWARD_ICP_*, FORWARD_* kinds,
// and the FORWARD_PROTO_* bits.
constexpr std::string_view ICP_OPTIONS[] = {"none", "standard", "preferred"};
constexpr std::string_view KIND_OPTIONS[] = {"http", "socks4", "socks5", "connect"};
constexpr std::string_view PROTOCOL_OPTIONS[] = {"http", "ftp", "connect"};
static_assert(FORWARD_ICP_NONE == 0 && FORWARD_ICP_STANDARD == 1 && FORWARD_ICP_PREFERRED == 2);
static_assert(FORWARD_HTTP == 0 && FORWARD_SOCKS4 == 1 && FORWARD_SOCKS5 == 2 && FORWARD_CONNECT == 3);
static_assert(FORWARD_PROTO_HTTP == 1 && FORWARD_PROTO_FTP == 2 && FORWARD_PROTO_CONNECT == 4);
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {F_PROFILES, "profiles", Field::STRING_LIST},
    {F_HOST, "host", Field::STRING},
    {F_USER, "user", Field::STRING},
    {F_PASSWORD, "password", Field::STRING},
    {F_DOMAIN, "domain", Field::STRING},
    {F_PORT, "port", Field::INT},
    {F_ICP, "icp", Field::STRING_SELECT_ONE, ICP_OPTIONS},
    {F_ICPPORT, "icpport", Field::INT},
    {F_KIND, "kind", Field::STRING_SELECT_ONE, KIND_OPTIONS},
    {F_PROTOCOLS, "protocols", Field::STRING_SELECT_MANY, PROTOCOL_OPTIONS},
};
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_CARP, "carp", Field::BOOL},
    {G_CARPMODULO, "carpmodulo", Field::UINT},
};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// The icptimeout of a configuration without a cache section.
constexpr int ICP_TIMEOUT_DEFAULT = 1000;

Forward forward_from(const Item& item) {
    const FieldVector& f = item.fields;
    Forward p;
    p.common = EntryProfiles::from_fields(f, F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES);
    p.host = f[F_HOST].text;
    p.user = f[F_USER].text;
    p.password = f[F_PASSWORD].text;
    p.domain = f[F_DOMAIN].text;
    p.port = f[F_PORT].int_value;
    p.icp = f[F_ICP].int_value;
    p.icpport = f[F_ICPPORT].int_value;
    p.kind = f[F_KIND].int_value;
    p.protocols = f[F_PROTOCOLS].int_value;
    return p;
}

bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// 32 bits from the system's random source (request numbers must not be
// guessable by whoever would forge a reply).
uint32_t random32() {
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    static thread_local std::random_device device;
    return device();
}

uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The accumulated hash of a text, each byte taken as a signed character.
uint32_t carp_accumulate(std::string_view text) {
    uint32_t h = 0;
    for (char ch : text)
        h += rotl(h, 19) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch)));
    return h;
}

// The URL an ICP query names: the request's, without the port when it is
// the scheme's default.
std::string icp_url(const HEADER& r) {
    const std::string proto = r.proto.value_or("");
    if (r.port == protocol_port(proto)) return proto + "://" + r.host.value_or("") + r.file.value_or("/");
    return r.url.value_or("");
}

uint32_t address_of(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// One received reply matched against the candidates; logs what it was.
void icp_reply_take(CONNECTION_T* c, std::string_view datagram, const sockaddr_in& from,
                    const std::vector<sockaddr_in>& peers, std::vector<ForwardCandidate>& list, int& answered) {
    const std::string source = icp_address_text(from.sin_addr);
    const int source_port = ntohs(from.sin_port);
    IcpHeader h;
    std::string_view body;
    if (!icp_header_parse(datagram, h, body)) {
        putlog(LOG_ERROR | LOG_ICP, "[IP:%s] failed to receive ICP packet", c->ip.c_str());
        return;
    }
    putlog(LOG_ICP, "[IP:%s] response opcode from %s:%d: %s", c->ip.c_str(), source.c_str(), source_port,
           icp_opcode_name(h.opcode));
    for (std::size_t i = 0; i < list.size(); i++) {
        ForwardCandidate& k = list[i];
        if (k.reply != ICP_NO_REPLY || peers[i].sin_port == 0 || k.reqnum != h.reqnum) continue;
        // The number alone proves nothing about who answers.
        if (from.sin_addr.s_addr != peers[i].sin_addr.s_addr || from.sin_port != peers[i].sin_port) {
            putlog(LOG_ERROR | LOG_ICP, "[IP:%s] ICP response from %s:%d ignored: not the queried peer",
                   c->ip.c_str(), source.c_str(), source_port);
            return;
        }
        k.reply = h.opcode;
        answered++;
        return;
    }
    putlog(LOG_ERROR | LOG_ICP, "[IP:%s] received unknown ICP response number", c->ip.c_str());
}

}  // namespace

// ---------------------------------------------------------------- configuration

int Forward::port_get() const {
    if (port != -1) return port;
    return kind == FORWARD_CONNECT ? 443 : 3128;
}

time_t ForwardConfig::get_status(const Forward& peer) const {
    std::lock_guard<std::mutex> guard(status_lock_);
    return peer.down_since;
}

void ForwardConfig::set_status(const Forward& peer, bool down) const {
    std::lock_guard<std::mutex> guard(status_lock_);
    peer.down_since = down ? time(nullptr) : 0;
}

ForwardSection::ForwardSection() : Section("forward", 0) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"peer"});
    entries_expect("peer", ENTRY_FIELDS);
}

void ForwardSection::update() {
    auto config = std::make_shared<ForwardConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    config->carp = globals[G_CARP].int_value != 0;
    config->carpmodulo = globals[G_CARPMODULO].uint_value;
    for (const Item& item : subsections[0].items) config->peers.push_back(forward_from(item));
    config_.replace(std::move(config));
}

std::shared_ptr<const ForwardConfig> ForwardSection::config() const { return config_.get(); }

bool ForwardSection::icp_sender_allowed(in_addr sender) const {
    if ((ntohl(sender.s_addr) >> 24) == 127) return true;
    std::shared_ptr<const ForwardConfig> config = this->config();
    std::vector<const std::string*> names;
    for (const Forward& p : config->peers) {
        if (!p.common.enabled || p.host.empty()) continue;
        in_addr a{};
        if (inet_pton(AF_INET, p.host.c_str(), &a) == 1) {
            if (a.s_addr == sender.s_addr) return true;
        } else {
            names.push_back(&p.host);
        }
    }
    for (const std::string* name : names) {
        std::unique_ptr<HOSTENT> h = net_dns(name->c_str());
        if (h && h->addr.s_addr == sender.s_addr) return true;
    }
    return false;
}

// ---------------------------------------------------------------- the choice

std::vector<ForwardCandidate> forward_candidates(const ForwardConfig& config, const CONNECTION_T* c,
                                                 const std::string& own_host) {
    std::vector<ForwardCandidate> list;
    const HEADER* r = c->request.get();
    if (!r) return list;
    const bool connect = r->type == HEADER_CONNECT;
    const std::string scheme = r->proto.value_or("");
    const bool secure = !connect && strcasecmp(scheme.c_str(), "https") == 0;
    const bool revalidation = (c->flags & CONN_VALIDATE) != 0;
    for (const Forward& p : config.peers) {
        if (!p.common.enabled) continue;
        if (!p.host.empty() && iequal(p.host, own_host)) continue;
        // An entry for no kind of request only names an ICP sender.
        if ((p.protocols & (FORWARD_PROTO_HTTP | FORWARD_PROTO_FTP | FORWARD_PROTO_CONNECT)) == 0) continue;
        if (connect) {
            if (!(p.protocols & FORWARD_PROTO_CONNECT)) continue;
        } else if (strcasecmp(scheme.c_str(), "http") == 0) {
            if (!(p.protocols & FORWARD_PROTO_HTTP)) continue;
        } else if (strcasecmp(scheme.c_str(), "ftp") == 0) {
            if (!(p.protocols & FORWARD_PROTO_FTP)) continue;
        }
        if (!p.common.applies(c)) continue;
        // An entry without a host says "go no further": later peers do not
        // serve this request.
        if (p.host.empty()) break;
        if (p.kind == FORWARD_HTTP && ((revalidation && p.icp != FORWARD_ICP_NONE) || secure)) continue;
        list.push_back({&p});
    }
    return list;
}

uint32_t carp_hash(std::string_view url, std::string_view member, unsigned modulo) {
    const uint32_t u = carp_accumulate(url);
    uint32_t m = 0;
    if (!member.empty()) m = rotl(carp_accumulate(member) * 0x62531966u, 21);
    const uint32_t h = rotl((u ^ m) * 0x62531966u, 21);
    return modulo ? h % modulo : h;
}

void peer_select_carp(const CONNECTION_T* c, const ForwardConfig& config, std::vector<ForwardCandidate>& list) {
    const std::string& url = c->request && c->request->url ? *c->request->url : std::string();
    for (ForwardCandidate& k : list) k.score = carp_hash(url, k.peer->host, config.carpmodulo);
}

namespace {

// Where candidate `p` takes ICP queries; false (logged) when its host is not
// an IPv4 address or its ICP port is out of range.
bool icp_peer_address(const CONNECTION_T* c, const Forward& p, sockaddr_in& to) {
    to = sockaddr_in{};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, p.host.c_str(), &to.sin_addr) != 1 || p.icpport <= 0 || p.icpport > 65535) {
        putlog(LOG_ERROR | LOG_ICP, "[IP:%s] ICP peer %s is not an IPv4 address and port", c->ip.c_str(),
               p.host.c_str());
        return false;
    }
    to.sin_port = htons(static_cast<uint16_t>(p.icpport));
    return true;
}

// A non-blocking UDP socket bound to any local address, into `udp`;
// false (logged) when it could not be made.
bool icp_socket_open(Descriptor& udp) {
    udp.fd = s_socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (udp.fd < 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_ICP, "[system: socket:%d:%s], in %s, unable to create socket", e, strerror(e),
               "peer_select_icp");
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(udp.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_ICP, "[system: bind:%d:%s], in %s, unable to bind socket", e, strerror(e),
               "peer_select_icp");
        return false;
    }
    return true;
}

// A request number for candidate `i` that no candidate asked before it
// has: every peer of the run gets a number of its own.
uint32_t icp_reqnum_unique(const std::vector<ForwardCandidate>& list, const std::vector<sockaddr_in>& asked,
                           std::size_t i) {
    uint32_t reqnum;
    bool taken;
    do {
        reqnum = random32();
        taken = false;
        for (std::size_t j = 0; j < i; j++) taken = taken || (asked[j].sin_port != 0 && list[j].reqnum == reqnum);
    } while (taken);
    return reqnum;
}

// Sends the query to every candidate that asks by ICP and is not marked
// down (a mark older than FORWARD_DEAD_SECONDS is lifted), each with a
// request number of its own. `asked[i]` becomes where candidate i was asked
// (port 0: not asked). Returns how many queries went out.
int icp_queries_send(CONNECTION_T* c, const ForwardConfig& config, std::vector<ForwardCandidate>& list,
                     std::string& query, std::vector<sockaddr_in>& asked, Descriptor& udp) {
    int sent = 0;
    const time_t now = time(nullptr);
    for (std::size_t i = 0; i < list.size(); i++) {
        ForwardCandidate& k = list[i];
        const Forward& p = *k.peer;
        if (p.icp == FORWARD_ICP_NONE) continue;
        const time_t down = config.get_status(p);
        if (down != 0 && now - down < FORWARD_DEAD_SECONDS) continue;
        if (down != 0) config.set_status(p, false);
        sockaddr_in to;
        if (!icp_peer_address(c, p, to)) continue;
        if (udp.fd < 0 && !icp_socket_open(udp)) return sent;
        k.reply = ICP_NO_REPLY;
        const uint32_t reqnum = icp_reqnum_unique(list, asked, i);
        k.reqnum = reqnum;
        query[4] = static_cast<char>(reqnum >> 24);
        query[5] = static_cast<char>((reqnum >> 16) & 0xff);
        query[6] = static_cast<char>((reqnum >> 8) & 0xff);
        query[7] = static_cast<char>(reqnum & 0xff);
        if (icp_packet_send(udp.fd, to, query) != 0) continue;
        asked[i] = to;
        sent++;
    }
    return sent;
}

// Reads the replies on `fd` until each of the `sent` queries has its
// answer or `timeout_ms` have passed in all.
void icp_replies_read(CONNECTION_T* c, int fd, int sent, int timeout_ms, const std::vector<sockaddr_in>& asked,
                      std::vector<ForwardCandidate>& list) {
    static thread_local std::vector<char> buffer;
    buffer.resize(ICP_RECEIVE_MAX);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    int answered = 0;
    while (answered < sent) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            putlog(LOG_ERROR | LOG_ICP, "[system: poll:%d:%s], in %s, waiting for ICP replies", e, strerror(e),
                   "peer_select_icp");
            break;
        }
        if (ready == 0) break;
        // Everything that has arrived, one datagram at a time.
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    putlog(LOG_ERROR | LOG_ICP, "[IP:%s] failed to receive ICP packet", c->ip.c_str());
                break;
            }
            icp_reply_take(c, std::string_view(buffer.data(), static_cast<std::size_t>(n)), from, asked, list,
                           answered);
        }
    }
}

// The scores from the replies: a hit or miss of a standard peer, a hit of
// a preferred one. A peer that was asked and did not answer is marked down.
void icp_scores_set(CONNECTION_T* c, const ForwardConfig& config, std::vector<ForwardCandidate>& list,
                    const std::vector<sockaddr_in>& asked) {
    for (std::size_t i = 0; i < list.size(); i++) {
        ForwardCandidate& k = list[i];
        if (asked[i].sin_port == 0) continue;
        if (k.reply == ICP_NO_REPLY) {
            putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] no ICP response received from %s", c->ip.c_str(),
                   k.peer->host.c_str());
            config.set_status(*k.peer, true);
            continue;
        }
        if (k.peer->icp == FORWARD_ICP_STANDARD)
            k.score = k.reply == ICP_OP_HIT ? 100 : k.reply == ICP_OP_MISS ? 10 : 0;
        else if (k.peer->icp == FORWARD_ICP_PREFERRED)
            k.score = k.reply == ICP_OP_HIT ? 1000 : 0;
    }
}

}  // namespace

void peer_select_icp(CONNECTION_T* c, const ForwardConfig& config, std::vector<ForwardCandidate>& list,
                     int timeout_ms) {
    const HEADER* r = c->request.get();
    if (!r) return;
    bool wanted = false;
    for (const ForwardCandidate& k : list) wanted = wanted || k.peer->icp != FORWARD_ICP_NONE;
    if (!wanted) return;

    // One query; only its request number changes from peer to peer.
    std::string query = icp_query_build(0, address_of(c->interface), address_of(c->ip), icp_url(*r));
    if (query.empty()) {
        putlog(LOG_FORWARD, "[IP:%s] URL too long for an ICP query", c->ip.c_str());
        return;
    }
    std::vector<sockaddr_in> asked(list.size());
    Descriptor udp{-1};
    const int sent = icp_queries_send(c, config, list, query, asked, udp);
    if (sent == 0) return;
    icp_replies_read(c, udp.fd, sent, timeout_ms, asked, list);
    icp_scores_set(c, config, list, asked);
}

const Forward* proxy_select(CONNECTION_T* c, const ForwardConfig& config, std::vector<ForwardCandidate>& list,
                            const std::string& own_host, int icp_timeout_ms) {
    const bool connect = c->request && c->request->type == HEADER_CONNECT;
    // A tunnel's object is opaque: it is never scored by ICP or CARP.
    if (!connect) {
        if (config.carp)
            peer_select_carp(c, config, list);
        else
            peer_select_icp(c, config, list, icp_timeout_ms);
    }
    unsigned best = 0;
    for (ForwardCandidate& k : list) {
        if (!config.carp && k.peer->icp == FORWARD_ICP_NONE) k.score = 1;
        if (k.score > best) best = k.score;
    }
    if (config.carp) {
        // The proxy is a member of the array too: what it wins it fetches
        // itself (and keeps).
        const std::string& url = c->request && c->request->url ? *c->request->url : std::string();
        if (carp_hash(url, own_host, config.carpmodulo) >= best) return nullptr;
        c->flags |= CONN_CARP;
    } else if (best == 0) {
        return nullptr;
    }
    putlog(LOG_DEBUG, "[IP:%s] forwarding: highest peer priority: %u", c->ip.c_str(), best);
    unsigned tied = 0;
    for (const ForwardCandidate& k : list) tied += k.score == best ? 1 : 0;
    unsigned pick = random32() % tied;
    for (const ForwardCandidate& k : list) {
        if (k.score != best || pick-- != 0) continue;
        if (config.carp)
            c->log.set_peercode(PEER_CODE_CARP);
        else if (k.peer->icp == FORWARD_ICP_STANDARD)
            c->log.set_peercode(k.reply == ICP_OP_HIT ? PEER_CODE_PARENT_HIT : PEER_CODE_FIRST_PARENT_MISS);
        else if (k.peer->icp == FORWARD_ICP_PREFERRED)
            c->log.set_peercode(PEER_CODE_SIBLING_HIT);
        else
            c->log.set_peercode(PEER_CODE_DEFAULT_PARENT);
        return k.peer;
    }
    return nullptr;
}

int forward_do(CONNECTION_T* c) {
    if (!forward_section || (c->bypass & BYPASS_FORWARD) || (c->flags & CONN_INTERNAL)) return 0;
    std::shared_ptr<const ForwardConfig> config = forward_section->config();
    if (!config->enabled) return 0;
    const std::string own_host = proxy_hostname();
    std::vector<ForwardCandidate> list = forward_candidates(*config, c, own_host);
    if (list.empty()) return 0;
    const int icp_timeout = cache_section ? cache_section->icptimeout_get() : ICP_TIMEOUT_DEFAULT;
    const Forward* p = proxy_select(c, *config, list, own_host, icp_timeout);
    if (!p) return 0;
    c->forward_type = static_cast<uint32_t>(p->kind);
    c->forward_host = p->host;
    c->forward_port = static_cast<uint32_t>(p->port_get());
    if (!p->user.empty()) c->forward_user = p->user;
    if (!p->password.empty()) c->forward_password = p->password;
    if (!p->domain.empty()) c->forward_domain = p->domain;
    putlog(LOG_FORWARD, "[IP:%s] forwarding to %s:%d", c->ip.c_str(), p->host.c_str(), static_cast<int>(c->forward_port));
    return 0;
}

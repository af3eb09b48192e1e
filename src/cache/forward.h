#pragma once
// Upstream selection: the "forward" section, its peers (upstream HTTP
// proxies, SOCKS servers, proxies reached through CONNECT) in configuration
// order, and the choice of the peer a request goes through. The choice is
// written into the connection's forward members (forward_type, forward_host,
// forward_port and the credentials), which the exchange with the upstream
// reads when it connects; without a choice the request goes direct.
//
// Candidates are scored in one of two ways. By ICP: every ICP peer is asked
// over UDP whether it holds the URL (HIT 100 and MISS 10 for a standard
// peer, HIT 1000 for a preferred one), every peer without ICP scores 1, and
// a peer that leaves a query unanswered is not asked again for
// FORWARD_DEAD_SECONDS. By CARP: every peer scores the hash of the URL and
// its name, and the proxy's own name competes; when the proxy itself scores
// highest the request goes direct, otherwise to the best peer, and its
// response is not kept in the local cache (that peer keeps it). The highest
// score wins, ties drawn at random; nothing above 0 means direct.
//
// Owns: the section's configuration as an immutable snapshot (options and
// peers), replaced whole by update(); the health marks of the snapshot's
// peers; the process-wide section pointer (written once at start-up).
//
// Locks: the section's reader/writer lock is taken only by loading and the
// editor; update() publishes the snapshot under its write side. forward_do
// takes the snapshot (its pointer lock, a leaf, held only for the copy), so
// the ICP exchange (up to the cache section's icptimeout) runs with no lock
// held and a configuration load never waits for it. Each snapshot's status
// mutex guards the health marks of its peers; it is a leaf.

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_match.h"
#include "config/section.h"

struct CONNECTION_T;

// Kinds of peer (the entry's "kind" option, and the connection's
// forward_type while it goes through one).
constexpr int FORWARD_HTTP = 0;     // HTTP proxy: requests in absolute form, CONNECT for tunnels
constexpr int FORWARD_SOCKS4 = 1;
constexpr int FORWARD_SOCKS5 = 2;
constexpr int FORWARD_CONNECT = 3;  // a proxy that only tunnels: every request goes through its CONNECT
constexpr int FORWARD_DIRECT = 4;   // no peer

// The requests a peer takes (bits of the entry's "protocols" option). A
// peer with none of them takes no request: it only names a cache that may
// send ICP queries to this proxy.
constexpr int FORWARD_PROTO_HTTP = 1;
constexpr int FORWARD_PROTO_FTP = 2;
constexpr int FORWARD_PROTO_CONNECT = 4;

// The entry's "icp" option.
constexpr int FORWARD_ICP_NONE = 0;
constexpr int FORWARD_ICP_STANDARD = 1;   // HIT scores 100, MISS 10
constexpr int FORWARD_ICP_PREFERRED = 2;  // HIT scores 1000

// Seconds a peer that left an ICP query unanswered is not queried again.
constexpr time_t FORWARD_DEAD_SECONDS = 30;

// Access-log peer codes of a chosen peer.
constexpr int PEER_CODE_FIRST_PARENT_MISS = 3;  // a standard ICP peer that did not answer HIT
constexpr int PEER_CODE_SIBLING_HIT = 6;        // a preferred ICP peer (chosen only on a HIT)
constexpr int PEER_CODE_PARENT_HIT = 9;         // a standard ICP peer that answered HIT
constexpr int PEER_CODE_DEFAULT_PARENT = 16;    // a peer without ICP
constexpr int PEER_CODE_CARP = 20;              // chosen by CARP (printed "NONE")

// One configured peer.
struct Forward {
    EntryProfiles common;  // enabled, comment, and the two profile lists
    std::string host;      // empty: ends the search for candidates
    std::string user;
    std::string password;
    std::string domain;
    int port = -1;         // -1: the kind's default (see port_get)
    int icp = FORWARD_ICP_NONE;
    int icpport = 3130;
    int kind = FORWARD_HTTP;
    int protocols = FORWARD_PROTO_HTTP | FORWARD_PROTO_FTP;  // FORWARD_PROTO_* bits

    // When the peer last left an ICP query unanswered; 0: healthy.
    // Guarded by the owning ForwardConfig's status mutex.
    mutable time_t down_since = 0;

    // The port requests go to: `port`, or for -1 443 for a CONNECT-only
    // proxy and 3128 for every other kind.
    int port_get() const;
};

// The section's configuration at one moment. Never changed once built
// (except the peers' health marks, under status_lock), so a choice reads it
// without the section lock.
struct ForwardConfig {
    bool enabled = false;
    bool carp = false;
    unsigned carpmodulo = 0;
    std::vector<Forward> peers;

    // The time the peer was marked down, or 0.
    time_t get_status(const Forward& peer) const;
    // Marks the peer down as of now, or healthy.
    void set_status(const Forward& peer, bool down) const;

private:
    mutable std::mutex status_lock_;  // guards every peer's down_since; a leaf
};

// No ICP reply has arrived (yet) for a candidate.
constexpr int ICP_NO_REPLY = 255;

// A peer that may serve one request, with its score and its ICP exchange.
struct ForwardCandidate {
    const Forward* peer = nullptr;
    unsigned score = 0;
    uint32_t reqnum = 0;        // the request number of the query sent to it
    int reply = ICP_NO_REPLY;   // opcode of its reply
};

class ForwardSection : public Section {
public:
    ForwardSection();

    // Builds a new snapshot from the options and the peer entries, in
    // configuration order, every peer healthy. Caller holds the write lock.
    void update() override;

    // The current snapshot. Never null.
    std::shared_ptr<const ForwardConfig> config() const;

    // Whether an ICP query from `sender` is answered: the loopback network,
    // and the hosts of enabled peers (dotted addresses compared, names
    // resolved through the DNS cache with no lock held). An entry without
    // protocols names a cache that may ask without being forwarded to.
    bool icp_sender_allowed(in_addr sender) const;

private:
    Snapshot<ForwardConfig> config_;
};

// The section, created at start-up and never freed.
extern ForwardSection* forward_section;

// The peers that may serve the request, in configuration order, each with
// score 0. Skipped: disabled peers, peers named like the proxy itself
// (`own_host`, without regard to case), peers whose protocols do not take
// the request (CONNECT needs the CONNECT bit; otherwise the scheme "http"
// needs the HTTP bit and "ftp" the FTP bit, other schemes only some bit),
// peers whose profile lists do not match, and HTTP proxies for a
// revalidation when they take part in ICP, or for an https:// request (the
// exchange with an HTTP proxy is in the clear). A matching peer with an
// empty host ends the list. The result points into `config`.
std::vector<ForwardCandidate> forward_candidates(const ForwardConfig& config, const CONNECTION_T* c,
                                                 const std::string& own_host);

// Scores the candidates (not for CONNECT: a tunnel's object is opaque) by
// CARP with the carp option, else by ICP waiting at most `icp_timeout_ms`,
// and chooses: the highest score, ties drawn at random; none when that is 0
// or, with CARP, when the proxy's own score (`own_host`) is at least as
// high. A peer chosen by CARP sets CONN_CARP. Sets the access-log record's
// peer code for a chosen peer.
const Forward* proxy_select(CONNECTION_T* c, const ForwardConfig& config, std::vector<ForwardCandidate>& list,
                            const std::string& own_host, int icp_timeout_ms);

// Asks every ICP candidate that is not marked down (see
// FORWARD_DEAD_SECONDS) whether it holds the request's URL, from one UDP
// socket of this run's own, each with a request number of its own from the
// system's random source; waits with poll() at most `timeout_ms` in all,
// less when every query is answered. A reply counts only when it comes from
// the queried peer's address and ICP port and carries the number sent to
// it. A peer without a reply is marked down; the replies score (HIT 100,
// MISS 10 for a standard peer; HIT 1000 for a preferred one). A URL too long
// for a query asks nobody.
void peer_select_icp(CONNECTION_T* c, const ForwardConfig& config, std::vector<ForwardCandidate>& list,
                     int timeout_ms);

// Every candidate scores carp_hash(request URL, its host).
void peer_select_carp(const CONNECTION_T* c, const ForwardConfig& config, std::vector<ForwardCandidate>& list);

// The CARP hash of a URL and an array member's name, taken modulo `modulo`
// when that is not 0. The same on every proxy of an array, so equal URLs
// go to the same member everywhere.
uint32_t carp_hash(std::string_view url, std::string_view member, unsigned modulo = 0);

// Chooses the upstream for the connection's request. Nothing happens when
// the connection bypasses upstream selection (BYPASS_FORWARD), for the
// server's own fetches (CONN_INTERNAL: configuration, master, updates always
// go direct), when forwarding is off, or when no peer is chosen: the
// forward members stay as they are (direct). A chosen peer sets
// forward_type to its kind, forward_host, forward_port and the non-empty
// credentials, and logs "[IP:%s] forwarding to %s:%d" (LOG_FORWARD).
// Returns 0.
int forward_do(CONNECTION_T* c);

#pragma once
// Upstream selection: the "forward" section, its peers (upstream HTTP
// proxies, SOCKS servers, proxies reached through CONNECT) in configuration
// order, and the choice of the peer a request goes through. The choice is
// written into the connection's forward members (forward_type, forward_host,
// forward_port and the credentials), which the exchange with the upstream
// reads when it connects; without a choice the request goes direct.
//
// This build chooses by configuration order and priority. The ICP queries
// and the CARP hash that score candidates, and the health marks of peers
// that miss ICP replies, join later: their places are marked in forward.cpp.
// ICP peers score nothing until then, so they are never chosen, and a SOCKS
// peer that is chosen cannot be used yet (its request fails "noconnect").
//
// Locks: the section's own reader/writer lock, held by forward_do for the
// whole choice and by update() on the write side. Nothing else is taken
// under it: no network I/O happens during the choice.

#include <cstdint>
#include <string>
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

// The requests a peer takes (bits of the entry's "protocols" option).
constexpr int FORWARD_PROTO_HTTP = 1;
constexpr int FORWARD_PROTO_FTP = 2;
constexpr int FORWARD_PROTO_CONNECT = 4;

// The bypass bit that skips upstream selection (URL command "bypass" letter
// p, or an access rule).
constexpr uint32_t BYPASS_FORWARD = 0x80;

// One configured peer.
struct Forward {
    EntryProfiles common;  // enabled, comment, and the two profile lists
    std::string host;      // empty: ends the search for candidates
    std::string user;
    std::string password;
    std::string domain;
    int port = -1;         // -1: the kind's default (FORWARD_DEFAULT_PORT)
    int icp = 0;           // 0 no ICP, 1 ICP peer (HIT 100, MISS 10), 2 preferred ICP peer (HIT 1000)
    int icpport = 3130;
    int kind = FORWARD_HTTP;
    int protocols = FORWARD_PROTO_HTTP | FORWARD_PROTO_FTP;  // FORWARD_PROTO_* bits

    // The port requests go to: `port`, or for -1 443 for a CONNECT-only
    // proxy and 3128 for every other kind.
    int port_get() const;
};

// A peer that may serve one request, with its score.
struct ForwardCandidate {
    const Forward* peer = nullptr;
    unsigned score = 0;
};

class ForwardSection : public Section {
public:
    ForwardSection();

    // Rebuilds the options and the peer list, in configuration order.
    // Caller holds the write lock.
    void update() override;

    // The peers that may serve the request, in configuration order, each
    // with score 0. Skipped: disabled peers, peers named like the proxy
    // itself (`own_host`, without regard to case), peers whose protocols do
    // not take the request (CONNECT needs the CONNECT bit; otherwise the
    // scheme "http" needs the HTTP bit and "ftp" the FTP bit, other schemes
    // are not filtered), peers whose profile lists do not match, and HTTP
    // proxies for a revalidation when they take part in ICP, or for an
    // https:// request (the exchange with an HTTP proxy is in the clear). A
    // matching peer with an empty host ends the list. Caller holds the read
    // lock; the result points into the section's list.
    std::vector<ForwardCandidate> candidates(const CONNECTION_T* c, const std::string& own_host) const;

    // Chooses among the candidates: a peer without ICP scores 1, an ICP peer
    // what its replies earned; the first candidate in configuration order
    // with the highest score wins, and none when that score is 0 (the
    // request goes direct). Sets the access-log record's peer code. Caller
    // holds the read lock.
    const Forward* proxy_select(CONNECTION_T* c, std::vector<ForwardCandidate>& candidates) const;

    // Whether forwarding is on. Caller holds the read lock.
    bool enabled() const { return enabled_; }

private:
    bool enabled_ = false;        // guarded by the section lock
    bool carp_ = false;           // guarded by the section lock
    unsigned carpmodulo_ = 0;     // guarded by the section lock
    std::vector<Forward> peers_;  // guarded by the section lock
};

// The section, created at start-up and never freed.
extern ForwardSection* forward_section;

// Chooses the upstream for the connection's request, under the section's
// read lock. Nothing happens when the connection bypasses upstream
// selection (BYPASS_FORWARD), forwarding is off, or no peer is chosen: the
// forward members stay as they are (direct). A chosen peer sets
// forward_type to its kind, forward_host, forward_port and the non-empty
// credentials, and logs "[IP:%s] forwarding to %s:%d" (LOG_FORWARD).
// Returns 0.
int forward_do(CONNECTION_T* c);

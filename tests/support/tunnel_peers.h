#pragma once
// Peers for the CONNECT tests on 127.0.0.1: a private squid as the upstream
// proxy (optionally demanding Basic credentials), a TLS client that speaks
// through a tunnel, and the headless browser. Every wait has a deadline.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "samba_peers.h"
#include "test_support.h"

namespace vtest {

bool squid_available();
// How squid runs in the foreground with "<dir>/squid.conf": its helpers and
// workers share its process group, which is killed at once on stop (squid
// takes seconds to stop by itself, and its stop is not under test); its
// "<dir>/cache.log" is printed when the test fails.
Daemon::Options squid_options(const std::string& dir);

// squid on a free loopback port from a private directory, caching off,
// allowing requests from loopback and CONNECT only to `tunnel_ports`.
// With a `user`, every request must carry that user's Basic credentials
// (`password`, checked by squid's own helper against a file made with
// openssl passwd -apr1). Names are not resolved: use IP literals. Stopped
// (with its helpers) when destroyed. Tests skip when squid is missing.
class SquidPeer {
public:
    explicit SquidPeer(const std::vector<int>& tunnel_ports, const std::string& user = "",
                       const std::string& password = "");
    ~SquidPeer();
    SquidPeer(const SquidPeer&) = delete;
    SquidPeer& operator=(const SquidPeer&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    // squid's access log ("TCP_TUNNEL/200 ... CONNECT 127.0.0.1:443 alice ...").
    std::string access_log() const;

private:
    TempDir dir_;
    int port_ = 0;
    std::optional<Daemon> daemon_;  // after dir_: its files are printed from there
    bool started_ = false;
};

// squid on a free loopback port demanding NTLM of every request (CONNECT
// to any port allowed, caching off): with a `samba` domain, samba's
// ntlm_auth checks each account's password (the helper runs in the group
// winbindd_priv); without one, squid's fake helper accepts any account.
// Its access log names each request's client address and port, so that a
// handshake shows on one connection ("127.0.0.1:40000 TCP_DENIED/407 GET
// http://... -"). Stopped (with its helpers) when destroyed. Tests skip
// when squid or its NTLM helper is missing.
bool squid_ntlm_available();
class NtlmSquid {
public:
    explicit NtlmSquid(const SambaPeer* samba = nullptr);
    NtlmSquid(const NtlmSquid&) = delete;
    NtlmSquid& operator=(const NtlmSquid&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    std::string access_log() const;

private:
    TempDir dir_;
    int port_ = 0;
    std::optional<Daemon> daemon_;
    bool started_ = false;
};

// What a TLS exchange through a CONNECT tunnel saw.
struct TunnelExchange {
    std::string answer;    // the proxy's answer to the CONNECT, through its empty line
    bool handshake = false;
    std::string response;  // what came back over TLS until the server closed
    std::string error;     // why it stopped early
};

// On a fresh connection to the proxy at `proxy_port`: writes `connect` (a
// whole CONNECT request) and, with `early_hello`, the TLS client hello in
// the same write, without waiting for the answer; reads the answer through
// its empty line, byte for byte, keeping what follows as TLS data. When the
// answer is a 200, finishes the handshake (no certificate check; `sni`
// sent as the server name), sends `request` and reads until the server
// closes. Ten seconds at most for each step.
TunnelExchange tls_through_tunnel(int proxy_port, const std::string& connect, const std::string& request,
                                  const std::string& sni, bool early_hello);

// The headless browser, when installed (its path), else "".
std::string chromium_path();

}  // namespace vtest

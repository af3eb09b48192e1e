#pragma once
// A Kerberos realm for the tests on 127.0.0.1: a private MIT KDC (krb5kdc)
// whose database, profiles, log, ticket cache, replay cache and service key
// table all live in a temporary directory of its own (nothing under /etc or
// /var is read or written), and the environment a program needs to use it:
// the proxy as the acceptor of Negotiate tokens, kinit, klist, kvno and curl
// as clients. Every wait and every tool run has a deadline.
//
// The realm VELO.TEST:
//   alice@VELO.TEST                 password "alicepw"
//   bob@VELO.TEST                   password "bobpw"
//   HTTP/<service host>@VELO.TEST   a random key, in keytab() (aes256 and aes128)
// Clients must name the proxy by the service host ("localhost" unless the
// options say otherwise), never 127.0.0.1: a client asks for a ticket to
// HTTP/<the host as written in its proxy URL>, and HTTP/127.0.0.1 does not
// exist. No DNS is asked: names are not canonicalised and no reverse look-up
// is made.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "shell_command.h"
#include "test_support.h"

namespace vtest {

// Whether the KDC and the client tools are installed (scripts/install-deps
// installs them); the tests skip without them, and a KdcPeer then does
// nothing.
bool krb5_available();

constexpr const char* KRB5_REALM = "VELO.TEST";
constexpr const char* KRB5_ALICE = "alice";
constexpr const char* KRB5_ALICE_PASSWORD = "alicepw";
constexpr const char* KRB5_BOB = "bob";
constexpr const char* KRB5_BOB_PASSWORD = "bobpw";

class KdcPeer {
public:
    struct Options {
        // The host part of the service principal HTTP/<host> in keytab().
        std::string service_host = "localhost";
        // Start at once and put alice's ticket in the cache; otherwise the
        // realm and the key table are made, and start() runs the KDC.
        bool start = true;
    };
    KdcPeer() : KdcPeer(Options{}) {}
    explicit KdcPeer(Options options);
    ~KdcPeer();
    KdcPeer(const KdcPeer&) = delete;
    KdcPeer& operator=(const KdcPeer&) = delete;

    // (Re)starts the KDC on the same port and database; waits until it
    // accepts a TCP connection.
    testing::AssertionResult start();
    // Stops it (SIGTERM) and waits for it to end. Tickets already issued
    // stay in the cache and stay valid for an acceptor.
    void stop();
    bool running() const { return daemon_ && daemon_->running(); }

    // The KDC's port (TCP and UDP).
    int port() const { return port_; }
    // "HTTP/<service host>@VELO.TEST".
    std::string service_principal() const;
    // The library profile (the realm, where its KDC is).
    std::string krb5_config() const { return dir_.file("krb5.conf"); }
    // The key table of the service principal (mode 0644, its directory
    // 0755, so that a program that has switched to another user reads it).
    std::string keytab() const { return dir_.file("http.keytab"); }
    // The ticket cache of the clients, "FILE:<path>".
    std::string ccache() const { return "FILE:" + dir_.file("ccache"); }

    // The environment of an acceptor (the proxy): KRB5_CONFIG, KRB5_KTNAME
    // and KRB5RCACHEDIR (the replay cache in this directory, not in
    // /var/tmp).
    std::vector<std::string> acceptor_env() const;
    // "/usr/bin/env" and acceptor_env(): a command prefix that runs a
    // program as the acceptor (ProxyOptions::wrapper).
    std::vector<std::string> acceptor_wrapper() const;
    // The environment of a client: KRB5_CONFIG and KRB5CCNAME.
    std::vector<std::string> client_env() const;

    // Runs a shell command as a client (client_env() set), at most `seconds`.
    ToolResult client(const std::string& command, int seconds = 20) const;
    // kinit as `user` with `password` into ccache() (replacing its tickets).
    testing::AssertionResult kinit(const std::string& user, const std::string& password) const;
    // Empties the ticket cache.
    void kdestroy() const;
    // What klist shows of the ticket cache.
    std::string klist() const;

    // What the KDC logged (one line per AS and TGS request), over every run.
    std::string log() const;

private:
    TempDir dir_;
    Options options_;
    int port_ = 0;
    // Made once the realm is set up; mutable: running() asks whether it
    // has ended.
    mutable std::optional<Daemon> daemon_;
};

}  // namespace vtest

#pragma once
// A private name server for the tests: dnsmasq answering a few fixed test
// zones from its configuration, nothing forwarded anywhere (every other name
// is NXDOMAIN at once), every query logged so a test can count the look-ups
// a program made.
//
// The zones:
// - `dnsbl.test`, a DNS blacklist: blocked.example.dnsbl.test -> 127.0.0.2
//   (listed), other.example.dnsbl.test -> 127.0.0.3 (another answer), any
//   other name NXDOMAIN (not listed);
// - `cat.test`, a category service answering MX records whose exchange is a
//   category name and whose preference is the score:
//   news.example.cat.test (news 500), mixed.example.cat.test (news 100,
//   sports 300);
// - origin.test and every name under it -> 127.0.0.1;
//   auth.velostrim.test -> 127.0.0.1; mail.test with MX 10 mx1.mail.test
//   and 20 mx2.mail.test; info.test with only a TXT record (an A or MX
//   look-up gets no data).
// More records (dnsmasq lines) can be given per test; dnsmasq reads them at
// start.
//
// Two ways to listen: on 127.0.0.1 at a free port (for clients that take a
// port, such as the proxy's own look-up helper), or, for programs that use
// the system resolver, on port 53 of a loopback address 127.0.53.N, with a
// resolv.conf and hosts file that `wrapper()` mounts over the system's in a
// private mount namespace (the network is shared; needs root).

#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "test_support.h"

namespace vtest {

bool dnsmasq_available();

class DnsmasqPeer {
public:
    struct Options {
        // Listen on 127.0.53.N port 53 (a free N is chosen) rather than on
        // 127.0.0.1 at a free port.
        bool system_port = false;
        // More configuration lines (e.g. "address=/example/127.0.0.1",
        // "mx-host=news.example.cat.test,news,500").
        std::vector<std::string> records{};
    };

    DnsmasqPeer() : DnsmasqPeer(Options{}) {}
    explicit DnsmasqPeer(Options options);
    ~DnsmasqPeer();
    DnsmasqPeer(const DnsmasqPeer&) = delete;
    DnsmasqPeer& operator=(const DnsmasqPeer&) = delete;

    bool started() const { return started_; }
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    // "address:port", as a client that takes a server names it.
    std::string server() const { return address_ + ":" + std::to_string(port_); }

    // Stops the server (its port stays chosen); true once it has ended.
    bool stop();
    // Starts it again on the same address and port, its query log
    // appended to; true once it answers.
    bool start();
    // Freezes (SIGSTOP) or thaws (SIGCONT) it: a frozen server takes
    // queries and answers none.
    void freeze(bool frozen);

    // How many queries it logged for `name` (without regard to case, no
    // trailing dot) of `type` ("A", "MX", ...; "" any type). Reads the log
    // once the server has stopped adding to it.
    int queries(const std::string& name, const std::string& type = "") const;
    // The query log.
    std::string log() const;

    // The command prefix that runs a program with this server as its
    // system resolver (only with `system_port`): see TestResolver.
    std::vector<std::string> wrapper() const;

private:
    bool launch();

    TempDir dir_;
    std::string address_;
    int port_ = 0;
    std::optional<Daemon> daemon_;  // after dir_: its files are printed from there
    bool started_ = false;
};

}  // namespace vtest

// A private dnsmasq with the test zones (see dns_peers.h).

#include "dns_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace vtest {

namespace {

using namespace std::chrono_literals;

// dnsmasq_available() checks that this path is executable. Without it the constructor returns
// before creating daemon_.
constexpr const char* DNSMASQ = "/usr/sbin/dnsmasq";

// The server listens only on the chosen address and port, reads no resolv.conf or hosts file, and
// logs every query to dnsmasq.log in `dir`. That log is the file queries() parses. The test's
// extra lines come after the fixed zones.
std::string dnsmasq_conf(const std::string& dir, const std::string& address, int port,
                         const std::vector<std::string>& records) {
    std::string conf = "listen-address=" + address + "\nport=" + std::to_string(port) +
                       "\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\nno-negcache\nlog-queries\n"
                       "log-facility=" + dir + "/dnsmasq.log\npid-file=" + dir + "/dnsmasq.pid\nuser=nobody\n"
                       // Every name not listed below: NXDOMAIN at once, nothing forwarded.
                       "local=/#/\n"
                       "address=/origin.test/127.0.0.1\n"
                       "host-record=auth.velostrim.test,127.0.0.1\n"
                       "host-record=blocked.example.dnsbl.test,127.0.0.2\n"
                       "host-record=other.example.dnsbl.test,127.0.0.3\n"
                       "mx-host=mail.test,mx1.mail.test,10\n"
                       "mx-host=mail.test,mx2.mail.test,20\n"
                       "host-record=mx1.mail.test,127.0.0.1\n"
                       "txt-record=info.test,\"velostrim test zone\"\n"
                       "mx-host=news.example.cat.test,news,500\n"
                       "mx-host=mixed.example.cat.test,news,100\n"
                       "mx-host=mixed.example.cat.test,sports,300\n";
    for (const std::string& line : records) conf += line + "\n";
    return conf;
}

// Whether a name server answers at address:port: one query for
// origin.test (A) over UDP, a reply with its id within 200 ms.
bool answers(const std::string& address, int port) {
    // Each probe uses a new UDP socket. A failure to create the socket, parse the address, send
    // the query or get a reply counts as not answering.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    // id 0x5a17, recursion desired, one question: origin.test IN A.
    static const unsigned char query[] = {0x5a, 0x17, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 6, 'o', 'r', 'i', 'g',
                                          'i',  'n',  4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
        sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
            static_cast<ssize_t>(sizeof query)) {
        pollfd p{fd, POLLIN, 0};
        unsigned char reply[512];
        // Each probe waits at most 200 ms, which bounds every round of the ready check in
        // launch().
        if (poll(&p, 1, 200) == 1) {
            const ssize_t n = recv(fd, reply, sizeof reply, 0);
            // A reply needs at least the 12-byte DNS header, the query's id, and the QR bit of the
            // flags set. Any response code counts, NXDOMAIN included.
            ok = n >= 12 && reply[0] == 0x5a && reply[1] == 0x17 && (reply[2] & 0x80) != 0;
        }
    }
    close(fd);
    return ok;
}

// ASCII-only lower-casing: 'Q' becomes 'q', and every byte outside A-Z is kept.
std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

}  // namespace

bool dnsmasq_available() { return access(DNSMASQ, X_OK) == 0; }

DnsmasqPeer::DnsmasqPeer(Options options) {
    // Without dnsmasq, daemon_ stays empty and started_ false, so stop() and start() return false
    // and the destructor does nothing.
    if (!dnsmasq_available()) return;
    // dnsmasq drops to "nobody" after opening its log; the resolver files
    // are read by whoever runs under wrapper().
    chmod(dir_.path().c_str(), 0755);
    const std::string& d = dir_.path();
    dir_.write("hosts", "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n");
    // A taken port (or address) makes dnsmasq end at once: try others.
    std::mt19937 pick(std::random_device{}());
    // Up to five attempts, each picking a new address and port; the loop ends at the first launch
    // that succeeds.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        if (options.system_port) {
            // N ranges from 2 to 251. For example, pick() = 1000 gives 1000 % 250 = 0, so the
            // address is 127.0.53.2.
            address_ = "127.0.53." + std::to_string(2 + pick() % 250);
            port_ = 53;
        } else {
            address_ = "127.0.0.1";
            port_ = free_port();
        }
        // Another test's server may hold the address (and would answer
        // for this one).
        if (answers(address_, port_)) continue;
        // The configuration and resolv.conf are rewritten on each attempt so they name the current
        // address and port.
        dir_.write("dnsmasq.conf", dnsmasq_conf(d, address_, port_, options.records));
        dir_.write("resolv.conf", "nameserver " + address_ + "\noptions timeout:1 attempts:1\n");
        // Destroying the previous attempt's Daemon stops it and kills its group before a new one
        // takes the directory's files.
        daemon_.reset();
        daemon_.emplace(Daemon::Options{.name = "dnsmasq",
                                        .argv = {DNSMASQ, "--keep-in-foreground", "--conf-file=" + d + "/dnsmasq.conf"},
                                        .cwd = d,
                                        .grace = std::chrono::milliseconds(3000),
                                        .logs = {d + "/dnsmasq.log"}});
        started_ = launch();
    }
    // On failure this shows the output of the last attempt.
    EXPECT_TRUE(started_) << "dnsmasq did not start: " << (daemon_ ? daemon_->output() : "");
}

DnsmasqPeer::~DnsmasqPeer() {
    if (!daemon_) return;
    // The server is thawed first, so a frozen one can act on stop()'s signal within the grace
    // period.
    freeze(false);
    daemon_->stop();
}

bool DnsmasqPeer::launch() {
    if (!daemon_->start()) return false;
    // launch() succeeds only if the program starts, answers within 10 s, and is still running 50
    // ms later.
    if (!daemon_->wait_ready([this] { return answers(address_, port_); }, 10s, "answering")) return false;
    // A server that could not bind ends at once, while whoever holds the
    // address answers: it must still be running.
    std::this_thread::sleep_for(50ms);
    return daemon_->running();
}

bool DnsmasqPeer::stop() {
    if (!daemon_) return false;
    freeze(false);
    daemon_->stop();
    // address_ and port_ are kept, so a later start() reuses the configuration already written for
    // them.
    started_ = false;
    return !daemon_->running();
}

bool DnsmasqPeer::start() {
    if (!daemon_) return false;
    // Daemon::start() runs the same command again, so the same configuration file, address, port
    // and log are used.
    started_ = launch();
    return started_;
}

void DnsmasqPeer::freeze(bool frozen) {
    // The signal goes to the leader's pid alone, not its group, and only while it runs.
    if (daemon_ && daemon_->running()) kill(daemon_->pid(), frozen ? SIGSTOP : SIGCONT);
}

std::string DnsmasqPeer::log() const { return read_log(dir_.file("dnsmasq.log")); }

int DnsmasqPeer::queries(const std::string& name, const std::string& type) const {
    // "... query[A] blocked.example.dnsbl.test from 127.0.0.1"
    const std::string text = lowered(log());
    // For name "Blocked.Example.dnsbl.test" and type "A", tail is "] blocked.example.dnsbl.test
    // from " and head is "query[a".
    const std::string tail = "] " + lowered(name) + " from ";
    const std::string head = "query[" + lowered(type);
    int count = 0;
    // Searching from at + 1 finds each occurrence once, so each logged query counts once.
    for (std::size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
        const std::size_t line = text.rfind('\n', at);
        const std::size_t start = line == std::string::npos ? 0 : line + 1;
        const std::size_t q = text.find(head, start);
        // A head found past the tail lies on a later line, so this occurrence is skipped.
        if (q == std::string::npos || q > at) continue;
        // With a type given, the head must end exactly where the tail starts. So "query[aaaa] x
        // from" does not count for "A", because "aaa" lies between them.
        if (!type.empty() && q + head.size() != at) continue;
        ++count;
    }
    return count;
}

std::vector<std::string> DnsmasqPeer::wrapper() const {
    // The mounts are made in a private mount namespace, so they are invisible outside it. The text
    // after the script becomes the shell's $0, the directory, and the caller appends the program
    // and its arguments, which run as "$@" after exec replaces the shell.
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "mount --bind \"$0/resolv.conf\" /etc/resolv.conf && mount --bind \"$0/hosts\" /etc/hosts && exec \"$@\"",
            dir_.path()};
}

}  // namespace vtest

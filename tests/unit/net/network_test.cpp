// Listening, accepting and connecting on loopback, the DNS cache with its
// fixed freshness, and the "network" section's listen and interface entries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/connection.h"
#include "base/global.h"
#include "base/settings.h"
#include "config/xml.h"
#include "http/record.h"
#include "log/log.h"
#include "net/hash.h"
#include "net/network.h"
#include "net/socket.h"
#include "section_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Clock value the DNS cache reads during a test; tests move it forward to cross the cache's
// freshness boundary without waiting.
time_t fake_now = 0;
// Matches the signature of net_dns_clock, so cache timestamps and age checks depend on fake_now
// alone.
time_t fake_clock() { return fake_now; }

// A process-wide state with a log ring to read, the DNS cache on a clock the
// test sets, an empty listener table, and the tuning settings restored.
class NetworkTest : public testing::Test {
protected:
    // Points the process-wide global at this fixture's g_ before anything runs, so logging and DNS
    // caching land in per-test state. net_init is called only after the log ring and the clock are
    // in place, so whatever it sets up uses them.
    void SetUp() override {
        saved_global_ = global;
        global = &g_;
        // A ring that keeps lines, which logged() and log_count() read back, sized to 1000 so no
        // test's messages are pushed out.
        g_.logbuffer = std::make_unique<LOGBUFFER>();
        g_.logbuffer->capacity = 1000;
        logbuffer_install(g_.logbuffer.get());
        // Starting well above zero lets tests back-date entries: 1000000 - 360 = 999640 is still a
        // valid time.
        fake_now = 1000000;
        net_dns_clock = fake_clock;
        net_init();
    }
    // Listeners are closed first, so the next test finds every socklist slot free. The block size,
    // buffer sizes and keepalive values go back to the values other tests expect, because
    // ListenTunesBlockSizeAndKeepAlive changes them.
    // ConnectReturnsBlockingDescriptorFromChosenSource, for example, expects a keepalive count of
    // 9.
    void TearDown() override {
        net_listen_closeall();
        net_dns_clock = saved_clock_;
        BLOCKSIZE = 8192;
        SND_BUF = RCV_BUF = 8192;
        TCP_KEEPIDLE_TIME = 900;
        TCP_KEEPINTVL_TIME = 75;
        TCP_KEEPCNT_COUNTS = 9;
        // The ring belongs to g_, which is destroyed with the fixture, so it is uninstalled before
        // the old global comes back.
        logbuffer_install(nullptr);
        global = saved_global_;
    }
    // Matches a fragment anywhere in any stored line, so tests only name the distinctive part of a
    // message.
    bool logged(const std::string& text) const {
        for (const auto& line : g_.logbuffer->lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Compared before and after a call to show that the call logged nothing at all.
    std::size_t log_count() const { return g_.logbuffer->lines.size(); }
    // Reads the cache directly, so tests can check and tamper with what net_dns stored; entry()
    // gives null for a name that is not cached.
    std::size_t entries() const { return hash_count(g_.dnscache.get()); }
    HASH_ENTRY<std::string>* entry(const char* name) { return hash_search(g_.dnscache.get(), name); }

    GLOBAL g_;
    GLOBAL* saved_global_ = nullptr;
    // Initialised at construction, before SetUp swaps in fake_clock, so TearDown can put the real
    // clock back.
    time_t (*saved_clock_)() = net_dns_clock;
};

// Turns a lookup result into dotted text, or "(null)" when there is none, so failures compare as
// strings in the case tables.
std::string text_of(const HOSTENT* h) {
    if (!h) return "(null)";
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &h->addr, buf, sizeof buf);
    return buf;
}

// A plain loopback listener on a port chosen by the system.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int backlog = 16) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Value-initialisation leaves sin_port at 0, so bind takes any free port; getsockname then
        // reads the chosen port back into port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The timeout test passes a backlog of 0, so its queue is full after a single pending
        // connection.
        listen(fd, backlog);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Only the listening socket is closed here; accept_peer closes each accepted socket itself.
    ~Listener() { close(fd); }
    // The peer address of the next client, "" after 5 s without one.
    std::string accept_peer() const {
        pollfd p{fd, POLLIN, 0};
        // Waits at most 5000 ms, so a connection that never arrives fails the comparison instead
        // of hanging the test.
        if (poll(&p, 1, 5000) != 1) return "";
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c = accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        if (c < 0) return "";
        // Only the peer address is wanted, so the accepted socket is closed at once.
        close(c);
        char buf[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
        return buf;
    }
};

using vtest::connect_loopback;

// Gives 0 if getsockopt fails, since v starts at 0 and is left unchanged.
int int_option(int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

// ---------------------------------------------------------------- DNS cache

TEST_F(NetworkTest, DnsCacheHitsWithinFreshnessAcrossCaseAndReResolvesAfter) {
    // The first lookup resolves through the system and stores the answer under "localhost",
    // stamped with fake_now.
    auto first = net_dns("localhost");
    ASSERT_EQ(text_of(first.get()), "127.0.0.1");
    ASSERT_EQ(entries(), 1u);
    ASSERT_NE(entry("localhost"), nullptr);
    EXPECT_EQ(entry("localhost")->time, fake_now);

    // A different cached address shows whether an answer came from the cache.
    const time_t inserted = fake_now;
    entry("localhost")->data = "10.9.8.7";

    // At 360 seconds old the entry is still fresh. "LocalHost" hits it because lookups ignore
    // case, and the hit changes neither the timestamp nor the count.
    fake_now = inserted + 360;
    EXPECT_EQ(text_of(net_dns("LocalHost").get()), "10.9.8.7");
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(entry("localhost")->time, inserted);

    // At 361 seconds old the entry is stale. The lookup resolves again, replaces the data in place
    // (the count stays 1) and restamps the entry with the current time.
    fake_now = inserted + 361;
    EXPECT_EQ(text_of(net_dns("LOCALHOST").get()), "127.0.0.1");
    ASSERT_EQ(entries(), 1u);
    EXPECT_EQ(entry("localhost")->data, "127.0.0.1");
    EXPECT_EQ(entry("localhost")->time, inserted + 361);
}

// Literal addresses are answered without a cache entry. Malformed addresses and names that cannot
// be resolved give no result, and none of the cases leaves anything cached.
TEST_F(NetworkTest, DnsLiteralsAndFailuresAreNotCached) {
    struct Case {
        const char* name;
        const char* host;
        const char* result;
    } cases[] = {
        {"dotted quad", "10.1.2.3", "10.1.2.3"},
        {"looks like an address but is out of range", "999.1.1.1", "(null)"},
        {"empty part", "1..2.3", "(null)"},
        {"unresolvable name", "no-such-host.invalid", "(null)"},
        {"empty name", "", "(null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(net_dns(c.host).get()), c.result);
        EXPECT_EQ(entries(), 0u);
    }
    // The failure line carries the name that could not be resolved.
    EXPECT_TRUE(logged("error: advice: DNS: failed: no-such-host.invalid"));
    // A null name gives a null result rather than a lookup.
    EXPECT_EQ(net_dns(nullptr), nullptr);
}

TEST_F(NetworkTest, DnsPurgeForgetsNameIgnoringCase) {
    ASSERT_NE(net_dns("localhost"), nullptr);
    ASSERT_EQ(entries(), 1u);

    // Literal addresses, empty names and null names are skipped silently; an unchanged log count
    // proves that nothing was logged.
    std::size_t before = log_count();
    net_dns_purge("10.1.2.3");
    net_dns_purge("");
    net_dns_purge(nullptr);
    EXPECT_EQ(log_count(), before);  // literals and empty names: nothing at all
    EXPECT_EQ(entries(), 1u);

    // Finds the entry stored as "localhost" despite the different case, and logs the name exactly
    // as it was given.
    net_dns_purge("LocalHost");
    EXPECT_EQ(entries(), 0u);
    EXPECT_TRUE(logged("network: purged dns: LocalHost"));
}

TEST_F(NetworkTest, DnsCleanDropsEntriesAtFreshnessAge) {
    // Entries are inserted directly with back-dated times. 1000000 - 360 is exactly the freshness
    // age and is dropped; one second younger survives.
    hash_insert(g_.dnscache.get(), "old.example", std::string("10.0.0.1"))->time = fake_now - 360;
    hash_insert(g_.dnscache.get(), "young.example", std::string("10.0.0.2"))->time = fake_now - 359;
    dnscache_clean(nullptr);
    EXPECT_EQ(entry("old.example"), nullptr);
    EXPECT_NE(entry("young.example"), nullptr);
}

// ---------------------------------------------------------------- connecting

TEST_F(NetworkTest, ConnectFailuresGiveTheirCodes) {
    // A port with no listener, so the connection is refused and the failure is NET_NOCONNECT
    // rather than a resolution error.
    int closed_port = vtest::free_port();
    struct Case {
        const char* name;
        const char* host;
        int port;
        int result;
    } cases[] = {
        {"no host", nullptr, 80, NET_BADARGS},
        {"empty host", "", 80, NET_BADARGS},
        {"port 0", "127.0.0.1", 0, NET_BADARGS},
        {"port above 65535", "127.0.0.1", 65536 + 80, NET_BADARGS},
        {"unresolvable", "no-such-host.invalid", 80, NET_NORESOLVE},
        {"nobody listening", "127.0.0.1", closed_port, NET_NOCONNECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the time allowed for connecting; the timeout test shows that 1
        // means about one second.
        EXPECT_EQ(net_connect(c.host, c.port, 5), c.result);
    }
    EXPECT_TRUE(logged("outbound connection: "));
}

TEST_F(NetworkTest, ConnectReturnsBlockingDescriptorFromChosenSource) {
    Listener server;
    // The two-argument form connects with its default timeout.
    int fd = net_connect("localhost", server.port);
    ASSERT_GE(fd, 0);
    // The descriptor comes back in blocking mode and marked close-on-exec.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Equals TCP_KEEPCNT_COUNTS as reset by TearDown, which shows the connection gets the
    // configured keepalive count.
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
    EXPECT_EQ(server.accept_peer(), "127.0.0.1");
    close(fd);

    // Every 127/8 address is local: a source of 127.0.0.2 shows at the peer.
    fd = net_connect("127.0.0.1", server.port, inet_addr("127.0.0.2"), 5);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(server.accept_peer(), "127.0.0.2");
    close(fd);

    // A source that is not ours is logged and the connection still goes out.
    fd = net_connect("127.0.0.1", server.port, inet_addr("192.0.2.1"), 5);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(logged("failed to bind on 192.0.2.1 for outgoing connection"));
    if (fd >= 0) close(fd);
}

TEST_F(NetworkTest, ConnectTimesOutOnListenerThatNeverAnswers) {
    // With its accept queue full, a loopback listener drops further SYNs.
    Listener server(0);
    int filler = connect_loopback(server.port);
    ASSERT_GE(filler, 0);
    // A non-blocking probe connection that is not accepted within 300 ms shows that this system
    // drops further connection attempts. If the probe completes, the time-out cannot be provoked
    // here and the test is skipped.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server.port));
    connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{probe, POLLOUT, 0};
    bool answered = poll(&p, 1, 300) > 0;
    close(probe);
    if (answered) {
        close(filler);
        GTEST_SKIP() << "this system answers connections beyond a full accept queue";
    }

    auto start = std::chrono::steady_clock::now();
    // With a 1-second limit the call must wait at least 900 ms (slack for timer granularity) and
    // give up well before 4 s.
    EXPECT_EQ(net_connect("127.0.0.1", server.port, 1), NET_NOCONNECT);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(logged("error: network: outbound connection: poll[0]: "));
    close(filler);
}

// ---------------------------------------------------------------- listening and accepting

TEST_F(NetworkTest, ListenFillsTableOfTwentyThenFails) {
    // net_listen returns the slot it used, filled in order from 0. Port 0 gives each listener its
    // own system-chosen port.
    for (int i = 0; i < SOCKLIST_SIZE; i++) ASSERT_EQ(net_listen(0, "127.0.0.1"), i);
    // Once every slot is taken the call fails with -1, and the failure is logged as a bind
    // failure.
    EXPECT_EQ(net_listen(0, "127.0.0.1"), -1);
    EXPECT_TRUE(logged("error: network: failed to bind to 127.0.0.1:0"));
    EXPECT_TRUE(logged("network: listening on 127.0.0.1:" + std::to_string(socklist[19].port)));

    // Closing resets every slot's state to 0, so slot 0 is handed out again.
    net_listen_closeall();
    for (const SOCKLIST& s : socklist) EXPECT_EQ(s.state, 0);
    EXPECT_EQ(net_listen(0, nullptr), 0);
    EXPECT_TRUE(logged("network: listening on 0.0.0.0:"));
    EXPECT_FALSE(socklist[0].ip.has_value());
}

TEST_F(NetworkTest, ListenRefusesPortInUseAndUnparsableAddress) {
    Listener taken;
    // The port is already bound by a plain socket. The call fails and no slot stays marked in use.
    EXPECT_EQ(net_listen(taken.port, "127.0.0.1"), -1);
    EXPECT_TRUE(logged("failed to bind to 127.0.0.1:" + std::to_string(taken.port)));
    // A mistyped address must not widen the listener to every interface.
    EXPECT_EQ(net_listen(0, "127.0.0.l"), -1);
    EXPECT_TRUE(logged("failed to bind to 127.0.0.l:0"));
    for (const SOCKLIST& s : socklist) EXPECT_EQ(s.state, 0);
}

TEST_F(NetworkTest, ListenTunesBlockSizeAndKeepAlive) {
    // A fresh socket's options supply the system defaults to compare against.
    int fresh = socket(AF_INET, SOCK_STREAM, 0);
    int system_rcv = int_option(fresh, SOL_SOCKET, SO_RCVBUF);
    int system_snd = int_option(fresh, SOL_SOCKET, SO_SNDBUF);
    int system_intvl = int_option(fresh, IPPROTO_TCP, TCP_KEEPINTVL);
    close(fresh);

    // Without requested sizes the block size follows the larger default.
    SND_BUF = RCV_BUF = 0;
    BLOCKSIZE = 1;
    TCP_KEEPINTVL_TIME = 0;
    TCP_KEEPCNT_COUNTS = 5;
    int i = net_listen(0, "127.0.0.1");
    ASSERT_EQ(i, 0);
    EXPECT_EQ(BLOCKSIZE, static_cast<unsigned>(std::max(system_rcv, system_snd)));
    EXPECT_TRUE(logged("Memory allocation: per socket R/W: " + std::to_string(BLOCKSIZE) + " bytes"));
    EXPECT_FALSE(logged("Requested["));
    EXPECT_EQ(int_option(socklist[i].fd, IPPROTO_TCP, TCP_KEEPCNT), 5);
    EXPECT_EQ(int_option(socklist[i].fd, IPPROTO_TCP, TCP_KEEPINTVL), system_intvl);
    EXPECT_EQ(int_option(socklist[i].fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(socklist[i].fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_TRUE(logged("Changed TCP_KEEPCNT to 5 probes"));
    EXPECT_FALSE(logged("Changed TCP_KEEPINTVL"));

    // With 8192 requested, both directions log the requested and the allowed size. Slot 1 is used
    // because slot 0 is still open.
    SND_BUF = RCV_BUF = 8192;
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 1);
    EXPECT_TRUE(logged("TCP Buffer size for client<-velostrim<-website in bytes Requested[8192], Allowed["));
    EXPECT_TRUE(logged("TCP Buffer size for client->velostrim->website in bytes Requested[8192], Allowed["));
}

TEST_F(NetworkTest, AcceptWrapsClientInConnectionRecord) {
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 1);
    CONNECTION_T* c = connection_new();
    // With a wait of 0 and no pending client, the call returns false at once.
    EXPECT_FALSE(net_accept(0, c));  // nobody there

    int port = socklist[1].port;
    // The client reaches the second listener, so the accept covers every open slot, not just slot
    // 0.
    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(net_accept(5, c));
    EXPECT_EQ(c->ip, "127.0.0.1");
    EXPECT_EQ(c->log.client, "127.0.0.1");
    // interface is the listener's local address. port is the listener's port, not the client's
    // ephemeral one.
    EXPECT_EQ(c->interface, "127.0.0.1");
    EXPECT_EQ(c->port, static_cast<uint32_t>(port));
    ASSERT_TRUE(c->client);
    EXPECT_EQ(c->client_keepalive, -1);
    // The record's socket is the accepted connection.
    ASSERT_EQ(write(client, "x", 1), 1);
    char byte = 0;
    // A byte written by the far end is read through the record's socket, so the record wraps the
    // accepted descriptor.
    EXPECT_EQ(c->client->Read(&byte, 1, 5), 1);
    EXPECT_EQ(byte, 'x');
    connection_free(c);
    close(client);
}

TEST_F(NetworkTest, CloseAllWakesWaitingAccept) {
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    int port = socklist[0].port;
    std::atomic<pid_t> tid{0};
    // The thread records its kernel thread id so that its /proc entry can be checked while it
    // waits.
    auto waiting = std::async(std::launch::async, [&tid] {
        tid = gettid();
        std::unique_ptr<CONNECTION_T> c(connection_new());
        return net_accept(20, c.get());
    });
    // Close only once the accept is waiting in poll (ppoll or poll in the
    // thread's current system call), so the test shows the wake-up itself.
    ASSERT_TRUE(vtest::wait_until(
        [&tid] {
            if (tid == 0) return false;
#if defined(__x86_64__)
            std::string call = vtest::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
            return call.rfind("271 ", 0) == 0 || call.rfind("7 ", 0) == 0;
#else
            std::this_thread::sleep_for(200ms);  // no system-call numbers to look at
            return true;
#endif
        },
        5s, "net_accept to wait in poll"));
    auto start = std::chrono::steady_clock::now();
    // Closing the listeners must wake the accept, which was given 20 seconds. The result must be
    // ready within 5 s, and false.
    net_listen_closeall();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // After closing, the old port refuses connections.
    EXPECT_EQ(connect_loopback(port), -1);
}

// ---------------------------------------------------------------- the "network" section

// One entry of the network section: its kind and fields.
struct NetworkEntry {
    std::string kind;
    vtest::Fields fields;
};

class NetworkSectionTest : public NetworkTest {
protected:
    // A section built from the shipped schema and loaded with `entries`.
    std::unique_ptr<NetworkSection> load(const std::vector<NetworkEntry>& entries) {
        // Builds the section from its schema, adds one XML entry per NetworkEntry in order, then
        // loads that XML into the section.
        auto s = vtest::make_section<NetworkSection>();
        vtest::SectionXml xml("network");
        for (const NetworkEntry& e : entries) xml.entry(e.kind, e.fields);
        vtest::configure(*s, xml.xml());
        return s;
    }
};

NetworkEntry listen_entry(bool enabled, int port, const std::string& ip) {
    // The fixed comment "c" is checked in CheckOpensOnlyEnabledEntriesWithPort.
    return {"listen", {{"enabled", enabled}, {"comment", "c"}, {"port", port}, {"ip", ip}}};
}

NetworkEntry interface_entry(bool enabled, const std::string& ldap, const std::string& profiles,
                             const std::string& ip) {
    return {"interface", {{"enabled", enabled}, {"ldapprofiles", ldap}, {"profiles", profiles}, {"ip", ip}}};
}

TEST_F(NetworkSectionTest, CheckOpensOnlyEnabledEntriesWithPort) {
    int port = vtest::free_port();
    // Three entries: a disabled one with a real port, an enabled one with port -1, and an enabled
    // one with a free port. listen_get returns all three, disabled or not.
    auto s = load({listen_entry(false, vtest::free_port(), "127.0.0.1"), listen_entry(true, -1, "127.0.0.1"),
                   listen_entry(true, port, "127.0.0.1")});
    std::vector<Listen> entries = s->listen_get();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_FALSE(entries[0].enabled);
    EXPECT_EQ(entries[1].port, -1);
    EXPECT_EQ(entries[2].port, port);
    EXPECT_EQ(entries[2].ip, "127.0.0.1");
    EXPECT_EQ(entries[2].comment, "c");

    // check opens only the third entry: slot 0 holds its port and slot 1 stays unused.
    s->check();
    EXPECT_EQ(socklist[0].state, 1);
    EXPECT_EQ(socklist[0].port, port);
    EXPECT_EQ(socklist[1].state, 0);
    // A successful connect shows the opened listener really accepts.
    int fd = connect_loopback(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST_F(NetworkSectionTest, InterfaceSelectTakesFirstAdmittingEntry) {
    auto s = load({interface_entry(false, "", "", "10.0.0.1"), interface_entry(true, "ou=Sales", "", "10.0.0.2"),
                   interface_entry(true, "", "sales", "10.0.0.3"), interface_entry(true, "", "!guest", "10.0.0.4"),
                   interface_entry(true, "", "", "10.0.0.5"), interface_entry(true, "", "", "10.0.0.6")});
    struct Case {
        const char* name;
        std::vector<std::string> ldap;
        std::vector<std::string> profiles;
        const char* expected;
    } cases[] = {
        {"ldap profile matches", {"ou=Sales"}, {"sales"}, "10.0.0.2"},
        {"profile matches", {"ou=Staff"}, {"x", "sales"}, "10.0.0.3"},
        {"negated profile admits other profiles", {}, {"staff"}, "10.0.0.4"},
        {"negated profile refuses its name", {}, {"guest"}, "10.0.0.5"},
        {"negated profile refuses an empty list", {}, {}, "10.0.0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CONNECTION_T conn;
        conn.ldap_profiles = c.ldap;
        conn.profiles = c.profiles;
        in_addr a{};
        // The result is in network byte order, which is the form inet_ntoa reads from s_addr.
        a.s_addr = s->interface_select(&conn);
        EXPECT_STREQ(inet_ntoa(a), c.expected);
    }
    // The chosen source address is logged.
    EXPECT_TRUE(logged("network: binding outgoing connection to 10.0.0.5"));
}

TEST_F(NetworkSectionTest, InterfaceSelectWithoutUsableEntryGivesZero) {
    CONNECTION_T conn;
    conn.profiles = {"sales"};
    // With no entries, or only an entry whose profile the connection lacks, the result is 0.
    EXPECT_EQ(load({})->interface_select(&conn), 0u);
    EXPECT_EQ(load({interface_entry(true, "", "other", "10.0.0.1")})->interface_select(&conn), 0u);
    // The first admitting entry decides, even when its address is unusable.
    EXPECT_EQ(load({interface_entry(true, "", "", "eth0"), interface_entry(true, "", "", "10.0.0.2")})
                  ->interface_select(&conn),
              0u);
}

}  // namespace

// isip checks only the shape of a name: exactly four dot-separated parts containing digits. "..."
// passes with four empty parts and "10.0.0.a" fails on the letter. Values are not range-checked
// here.
TEST(Dns, DottedQuadNamesAreTakenAsAddresses) {
    EXPECT_TRUE(isip("10.0.0.1"));
    EXPECT_TRUE(isip("..."));
    EXPECT_FALSE(isip("10.0.0"));
    EXPECT_FALSE(isip("10.0.0.1.2"));
    EXPECT_FALSE(isip("10.0.0.a"));
}

// Caches in a hierarchy through the real server: squid as parent asked over
// ICP (MISS, then HIT once it holds the object, then stopped: no answer, the
// request goes direct and the peer rests), the server's own ICP responder
// (MISS then HIT with the query's number, datagrams that get no answer,
// squid as a sibling taking a hit from it), CARP over two peers, and the
// client's proxy credentials that stay here when they logged it in.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "http_peers.h"
#include "icp_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::Conn;
using vtest::ScriptedOrigin;

const std::string ALL_LEVELS = "268435455";

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// The number of requests `server` got whose first line names `target`
// (a path in origin form, or a whole URL as a proxy gets it).
int asked(const ScriptedOrigin& server, const std::string& target) {
    int n = 0;
    for (const std::string& r : server.requests()) n += has(r.substr(0, r.find('\n')), " " + target + " ") ? 1 : 0;
    return n;
}

// An answer that caches keep for ten minutes (dated now: squid takes an
// undated one for stale).
std::string cacheable(const std::string& body) {
    char date[64];
    const time_t now = time(nullptr);
    struct tm tm_now;
    gmtime_r(&now, &tm_now);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm_now);
    return std::string("HTTP/1.1 200 OK\r\nDate: ") + date +
           "\r\nCache-Control: max-age=600\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string cache_xml(int icpport, bool enabled = true) {
    return vtest::SectionXml("cache")
        .set({{"enabled", enabled}, {"icpport", icpport}})
        .entry("refresh", {{"cache", true}, {"default", 3600}})
        .xml();
}

struct PeerXml {
    std::string host;
    int port;
    std::string icp = "none";
    int icpport = 3130;
    std::string user{};
    std::string password{};
};

std::string forward_xml(const std::vector<PeerXml>& peers, bool carp = false) {
    vtest::SectionXml x("forward");
    x.set({{"enabled", true}, {"carp", carp}});
    for (const PeerXml& p : peers)
        x.entry("peer", {{"host", p.host},
                         {"user", p.user},
                         {"password", p.password},
                         {"port", p.port},
                         {"icp", p.icp},
                         {"icpport", p.icpport},
                         {"kind", "http"},
                         {"protocols", "http,ftp"}});
    return x.xml();
}

std::string get(const std::string& url) {
    std::string authority = url.substr(url.find("://") + 3);
    authority = authority.substr(0, authority.find('/'));
    return "GET " + url + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// A request to a proxy listening on `address` (squid's HTTP port is on
// 127.0.0.2).
vtest::Response request_at(const std::string& address, int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return {};
    }
    Conn conn(fd);
    conn.send(request);
    return vtest::read_response(conn, false, 20s);
}

// The access-log record of the request for `path` (the last one), or "".
std::string record_for(const vtest::ProxyUnderTest& p, const std::string& path) {
    std::string found;
    for (const std::string& r : p.records()) if (has(r, path + " ")) found = r;
    return found;
}

TEST(IcpSquid, ParentAskedOverIcpThenStopped) {
    if (!vtest::squid_icp_available()) GTEST_SKIP() << "squid is not installed";
    ScriptedOrigin origin(ScriptedOrigin::always(cacheable("from the origin\n")));
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    auto squid = std::make_unique<vtest::IcpSquid>();
    ASSERT_TRUE(squid->started());
    const int icp_port = squid->icp_port();
    // The server keeps nothing itself, so every request is a fresh choice.
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml() + cache_xml(0, false) +
                                    forward_xml({{"127.0.0.2", squid->port(), "standard", icp_port}}),
                                {"-d", ALL_LEVELS});

    // MISS: the only ICP peer still scores, and the request goes through it.
    auto first = vtest::proxy_request(proxy.port(), get(base + "/first"), 20s);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "from the origin\n");
    EXPECT_TRUE(vtest::wait_until([&] { return has(squid->access_log(), "TCP_MISS/200"); }, 5s, "squid's record"))
        << squid->cache_log();
    EXPECT_TRUE(has(squid->access_log(), "UDP_MISS/000"));
    EXPECT_TRUE(has(proxy.error_log(), "forwarding to 127.0.0.2:" + std::to_string(squid->port())));
    EXPECT_TRUE(has(proxy.error_log(), "response opcode from 127.0.0.2:" + std::to_string(icp_port) + ": ICP_OP_MISS"));
    proxy.wait_records(1);
    EXPECT_TRUE(has(record_for(proxy, "/first"), "FIRST_PARENT_MISS/127.0.0.2")) << record_for(proxy, "/first");

    // squid holds it now: HIT, and squid serves it from memory.
    auto second = vtest::proxy_request(proxy.port(), get(base + "/first"), 20s);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(asked(origin, "/first"), 1) << squid->access_log();
    EXPECT_TRUE(vtest::wait_until([&] { return has(squid->access_log(), "UDP_HIT/000"); }, 5s, "squid's UDP_HIT"));
    proxy.wait_records(2);
    EXPECT_TRUE(has(record_for(proxy, "/first"), "PARENT_HIT/127.0.0.2")) << record_for(proxy, "/first");

    // squid gone; a silent socket takes its ICP port and counts what comes.
    squid->stop();
    vtest::IcpPeer silent("127.0.0.2", icp_port);
    ASSERT_TRUE(silent.started());
    auto direct = vtest::proxy_request(proxy.port(), get(base + "/after"), 20s);
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(asked(origin, "/after"), 1);  // from the server itself
    EXPECT_EQ(silent.count(), 1u);
    EXPECT_TRUE(has(proxy.error_log(), "no ICP response received from 127.0.0.2"));
    // Within the dead window the peer is not asked at all.
    auto rested = vtest::proxy_request(proxy.port(), get(base + "/rested"), 20s);
    EXPECT_EQ(rested.status, 200);
    EXPECT_EQ(asked(origin, "/rested"), 1);
    EXPECT_EQ(silent.count(), 1u);
    EXPECT_EQ(count(proxy.error_log(), "no ICP response received from"), 1u);
}

TEST(IcpResponder, AnswersFromTheCacheAndNeverLoops) {
    ScriptedOrigin origin(ScriptedOrigin::always(cacheable("kept\n")));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/kept";
    const int icp_port = vtest::free_udp_port("0.0.0.0");
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml() + cache_xml(icp_port),
                                {"-d", ALL_LEVELS});
    ASSERT_TRUE(proxy.server().wait_output("network: listening on port *:" + std::to_string(icp_port)));
    auto ask = [&](const std::string& datagram, std::chrono::milliseconds wait = 2s) {
        return vtest::icp_exchange("127.0.0.1", icp_port, datagram, wait);
    };
    auto opcode_of = [&](uint32_t reqnum) {
        auto reply = ask(vtest::icp_query_bytes(reqnum, url));
        vtest::IcpMessage m;
        if (!reply || !vtest::icp_parse(*reply, m)) return -1;
        EXPECT_EQ(m.reqnum, reqnum);
        EXPECT_EQ(m.url, url);
        return m.opcode;
    };

    EXPECT_EQ(opcode_of(0x11223344), vtest::ICP_MISS);
    EXPECT_EQ(vtest::proxy_request(proxy.port(), get(url), 20s).status, 200);
    EXPECT_TRUE(vtest::wait_until([&] { return opcode_of(0x11223345) == vtest::ICP_HIT; }, 5s, "an ICP HIT"));

    // No answer: an INVALID (two caches would bounce it for ever), a
    // datagram that states 60000 bytes and brings 30.
    EXPECT_FALSE(ask(vtest::icp_message_bytes(vtest::ICP_INVALID, 2, 20, 9, ""), 500ms));
    EXPECT_FALSE(ask(vtest::icp_query_bytes(9, url, 2, 60000).substr(0, 30), 500ms));
    // Another opcode: INVALID, with the number.
    auto err = ask(vtest::icp_message_bytes(vtest::ICP_ERR, 2, 20, 10, ""));
    vtest::IcpMessage m;
    ASSERT_TRUE(err && vtest::icp_parse(*err, m));
    EXPECT_EQ(m.opcode, vtest::ICP_INVALID);
    EXPECT_EQ(m.reqnum, 10u);
    // And the responder still answers.
    EXPECT_EQ(opcode_of(0x11223346), vtest::ICP_HIT);
    EXPECT_TRUE(proxy.server().running());
    EXPECT_TRUE(has(proxy.error_log(), "unhandled ICP opcode: ICP_OP_INVALID"));
    EXPECT_TRUE(has(proxy.error_log(), "ICP packet too short"));
}

TEST(IcpSquid, SquidAsSiblingTakesAHitFromUs) {
    if (!vtest::squid_icp_available()) GTEST_SKIP() << "squid is not installed";
    ScriptedOrigin origin(ScriptedOrigin::always(cacheable("shared\n")));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/shared";
    const int icp_port = vtest::free_udp_port("0.0.0.0");
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml() + cache_xml(icp_port),
                                {"-d", ALL_LEVELS});
    ASSERT_TRUE(proxy.server().wait_output("network: listening on port *:" + std::to_string(icp_port)));
    ASSERT_EQ(vtest::proxy_request(proxy.port(), get(url), 20s).status, 200);
    EXPECT_TRUE(vtest::wait_until(
        [&] {
            auto reply = vtest::icp_exchange("127.0.0.1", icp_port, vtest::icp_query_bytes(1, url), 1s);
            vtest::IcpMessage m;
            return reply && vtest::icp_parse(*reply, m) && m.opcode == vtest::ICP_HIT;
        },
        5s, "the object in our cache"));

    vtest::IcpSquid squid("cache_peer 127.0.0.1 sibling " + std::to_string(proxy.port()) + " " +
                          std::to_string(icp_port) + " no-digest\nminimum_direct_rtt 0\n"
                          // With no round trip measured yet squid's own estimate of
                          // the wait is about nothing: give our answer time to come.
                          "icp_query_timeout 2000\n");
    ASSERT_TRUE(squid.started());
    auto r = request_at("127.0.0.2", squid.port(), get(url));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "shared\n");
    EXPECT_EQ(asked(origin, "/shared"), 1);
    EXPECT_TRUE(vtest::wait_until([&] { return has(squid.access_log(), "SIBLING_HIT/127.0.0.1"); }, 5s,
                                  "squid's SIBLING_HIT"))
        << squid.access_log();
    EXPECT_TRUE(has(proxy.error_log(), "hit: " + url));
}

TEST(Carp, EachUrlHasOneMemberAndOnlyTheOwnAreKept) {
    ScriptedOrigin origin(ScriptedOrigin::always(cacheable("direct\n")));
    ScriptedOrigin peer_a(ScriptedOrigin::always(cacheable("peer a\n")));
    ScriptedOrigin peer_b(ScriptedOrigin::always(cacheable("peer b\n")));
    // Two names of the loopback address: two members with hashes of their own.
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml() + cache_xml(0) +
                                    forward_xml({{"127.0.0.1", peer_a.port()}, {"127.1", peer_b.port()}}, true),
                                {"-d", ALL_LEVELS});
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port()) + "/o";
    constexpr int URLS = 30;
    std::vector<std::string> first(URLS);
    for (int i = 0; i < URLS; i++) {
        auto r = vtest::proxy_request(proxy.port(), get(base + std::to_string(i)), 20s);
        EXPECT_EQ(r.status, 200);
        first[i] = r.body;
    }
    int members[3] = {0, 0, 0};
    for (int i = 0; i < URLS; i++) {
        const std::string path = "/o" + std::to_string(i);
        SCOPED_TRACE(path);
        auto r = vtest::proxy_request(proxy.port(), get(base + std::to_string(i)), 20s);
        EXPECT_EQ(r.status, 200);
        // The same member both times.
        EXPECT_EQ(r.body, first[i]);
        if (first[i] == "direct\n") {
            // The proxy's own share: fetched once, then kept.
            members[0]++;
            EXPECT_EQ(asked(origin, path), 1);
            EXPECT_EQ(asked(peer_a, base + std::to_string(i)) + asked(peer_b, base + std::to_string(i)), 0);
        } else {
            // Another member's: asked every time, never kept here.
            members[first[i] == "peer a\n" ? 1 : 2]++;
            EXPECT_EQ(asked(first[i] == "peer a\n" ? peer_a : peer_b, base + std::to_string(i)), 2);
            EXPECT_EQ(asked(origin, path), 0);
        }
    }
    EXPECT_GT(members[0], 0);
    EXPECT_GT(members[1], 0);
    EXPECT_GT(members[2], 0);
}

TEST(ForwardCredentials, TheClientsOwnLoginStaysHere) {
    // A parent that shows what Proxy-Authorization it got; "/challenge"
    // without any gets a 407 first (configured credentials answer one).
    ScriptedOrigin parent([](ScriptedOrigin& o, Conn& conn, int) {
        while (auto raw = o.read_request(conn)) {
            const std::string got = vtest::parse_request(*raw).header("Proxy-Authorization").value_or("none");
            if (got == "none" && has(*raw, "/challenge "))
                conn.send("HTTP/1.1 407 Proxy Authentication Required\r\n"
                          "Proxy-Authenticate: Basic realm=\"parent\"\r\nContent-Length: 0\r\n\r\n");
            else
                conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(got.size()) + "\r\n\r\n" + got);
        }
    });
    const std::string client_value = "Basic " + vtest::basic_credentials("alice", "secret");
    const std::string login_access = vtest::SectionXml("access")
                                         .entry("allow", {{"comment", "login"},
                                                          {"ipranges", "127.0.0.1"},
                                                          {"username", "alice"},
                                                          {"password", "secret"},
                                                          {"allow", "proxy"}})
                                         .xml();
    struct Case {
        const char* name;
        std::string access;
        PeerXml peer;
        std::string path;
        std::string expected;
    } cases[] = {
        {"not used here: it is the parent's", vtest::loopback_access_xml(), {"127.0.0.1", parent.port()}, "/",
         client_value},
        {"it logged the client in here", login_access, {"127.0.0.1", parent.port()}, "/", "none"},
        {"configured credentials replace it", vtest::loopback_access_xml(),
         {"127.0.0.1", parent.port(), "none", 3130, "up", "stream"}, "/challenge",
         "Basic " + vtest::basic_credentials("up", "stream")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        vtest::ProxyUnderTest proxy(k.access + vtest::general_settings_xml() + forward_xml({k.peer}));
        auto r = vtest::proxy_request(proxy.port(), "GET http://origin.test" + k.path + " HTTP/1.1\r\nHost: origin.test\r\n"
                                                    "Proxy-Authorization: " + client_value + "\r\n\r\n",
                                      20s);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k.expected);
    }
}

}  // namespace

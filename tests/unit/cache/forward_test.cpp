// Upstream selection: which configured peer a request goes through (order,
// protocols, profiles, the kinds an https:// request may use, an empty host
// that ends the search, the proxy's own name, ICP peers that nothing has
// scored), and what the choice writes into the connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/settings.h"
#include "cache/forward.h"
#include "http/header.h"
#include "icp_peers.h"
#include "log_capture.h"
#include "section_support.h"

namespace {

struct Peer {
    std::string host;
    std::string kind = "http";
    std::string protocols = "http,ftp";
    std::string icp = "none";
    int port = 3128;
    int icpport = 3130;
    std::string profiles{};
    std::string user{};
    std::string password{};
    bool enabled = true;

    vtest::Fields fields() const {
        return {{"enabled", enabled}, {"profiles", profiles}, {"host", host}, {"user", user},
                {"password", password}, {"port", port}, {"icp", icp}, {"icpport", icpport},
                {"kind", kind}, {"protocols", protocols}};
    }
};

std::string forward_xml(const std::vector<Peer>& peers, bool enabled = true, bool carp = false) {
    vtest::SectionXml x("forward");
    x.set({{"enabled", enabled}, {"carp", carp}});
    for (const Peer& p : peers) x.entry("peer", p.fields());
    return x.xml();
}

class ForwardTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_.make(forward_section);
        proxyhost = "self.test";
    }
    void TearDown() override {
        section_.reset();
        LogCaptureTest::TearDown();
    }

    // The connection after forward_do for `request` (its first line), with
    // the request's `profiles` and `bypass` bits.
    std::unique_ptr<CONNECTION_T> choose(const std::string& request, std::vector<std::string> profiles = {},
                                         uint32_t bypass = 0) {
        auto c = std::make_unique<CONNECTION_T>();
        c->ip = "127.0.0.1";
        c->interface = "127.0.0.1";
        c->request = http_header_parse_request(request + "\r\n\r\n");
        EXPECT_TRUE(c->request) << request;
        c->profiles = std::move(profiles);
        c->bypass = bypass;
        EXPECT_EQ(forward_do(c.get()), 0);
        return c;
    }

    vtest::ScopedSection<ForwardSection> section_;
};

constexpr const char* GET = "GET http://origin.test/ HTTP/1.1";
constexpr const char* CONNECT = "CONNECT origin.test:443 HTTP/1.1";

TEST_F(ForwardTest, ChoosesTheFirstPeerThatTakesTheRequest) {
    struct Case {
        const char* name;
        std::vector<Peer> peers;
        std::string request;
        std::string chosen;  // empty: direct
        std::vector<std::string> profiles{};
        uint32_t bypass = 0;
        bool enabled = true;
    } cases[] = {
        {"the first that takes it", {{.host = "one.test", .protocols = "ftp"}, {.host = "two.test"}}, GET,
         "two.test"},
        {"forwarding off", {{.host = "one.test"}}, GET, "", {}, 0, false},
        {"bypassed with p", {{.host = "one.test"}}, GET, "", {}, BYPASS_FORWARD},
        {"a disabled peer is skipped", {{.host = "one.test", .enabled = false}, {.host = "two.test"}}, GET, "two.test"},
        {"CONNECT needs its protocol bit",
         {{.host = "plain.test"}, {.host = "tunnels.test", .protocols = "connect"}},
         CONNECT,
         "tunnels.test"},
        {"a CONNECT-only peer serves no GET", {{.host = "tunnels.test", .protocols = "connect"}}, GET, ""},
        {"ftp needs the FTP bit",
         {{.host = "web.test", .protocols = "http"}, {.host = "ftp.test", .protocols = "ftp"}},
         "GET ftp://files.test/a.txt HTTP/1.1",
         "ftp.test"},
        {"https never goes to an HTTP proxy in the clear",
         {{.host = "http.test"}, {.host = "tunnel.test", .kind = "connect"}},
         "GET https://origin.test/ HTTP/1.1",
         "tunnel.test"},
        {"an empty host ends the search", {{.host = ""}, {.host = "two.test"}}, GET, ""},
        {"an empty host that does not apply is passed",
         {{.host = "", .protocols = "ftp"}, {.host = "two.test"}},
         GET,
         "two.test"},
        {"never to the proxy itself", {{.host = "SELF.test"}, {.host = "two.test"}}, GET, "two.test"},
        {"profiles select the peer",
         {{.host = "staff.test", .profiles = "staff"}, {.host = "guest.test", .profiles = "guest"}},
         GET,
         "staff.test",
         {"staff"}},
        {"another profile passes it",
         {{.host = "staff.test", .profiles = "staff"}, {.host = "guest.test", .profiles = "guest"}}, GET,
         "guest.test", {"guest"}},
        {"an unscored ICP peer loses to one without ICP",
         {{.host = "icp.test", .icp = "standard"}, {.host = "plain.test"}},
         GET,
         "plain.test"},
        {"an unscored ICP peer alone: direct", {{.host = "icp.test", .icp = "preferred"}}, GET, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        vtest::configure(*section_, forward_xml(k.peers, k.enabled));
        auto c = choose(k.request, k.profiles, k.bypass);
        if (k.chosen.empty()) {
            EXPECT_FALSE(c->forward_host);
            EXPECT_EQ(c->forward_type, static_cast<uint32_t>(FORWARD_DIRECT));
        } else {
            ASSERT_TRUE(c->forward_host);
            EXPECT_EQ(*c->forward_host, k.chosen);
            EXPECT_TRUE(logged("[IP:127.0.0.1] forwarding to " + k.chosen + ":"));
            EXPECT_EQ(c->log.peer_code, 16);
        }
        clear_log();
    }
}

TEST_F(ForwardTest, TheChoiceCarriesKindPortAndCredentials) {
    struct Case {
        Peer peer;
        uint32_t type;
        uint32_t port;
    } cases[] = {
        {{.host = "p.test", .kind = "http", .protocols = "connect", .port = -1}, FORWARD_HTTP, 3128},
        {{.host = "p.test", .kind = "connect", .protocols = "connect", .port = -1}, FORWARD_CONNECT, 443},
        {{.host = "p.test", .kind = "connect", .protocols = "connect", .port = 8443}, FORWARD_CONNECT, 8443},
        {{.host = "p.test", .kind = "socks5", .protocols = "connect", .port = 1080}, FORWARD_SOCKS5, 1080},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.peer.kind + " " + std::to_string(k.peer.port));
        vtest::configure(*section_, forward_xml({k.peer}));
        auto c = choose(CONNECT);
        EXPECT_EQ(c->forward_type, k.type);
        EXPECT_EQ(c->forward_port, k.port);
    }

    vtest::configure(*section_, forward_xml({{.host = "p.test", .protocols = "connect", .user = "alice",
                                              .password = "secret"}}));
    auto c = choose(CONNECT);
    EXPECT_EQ(c->forward_user, "alice");
    EXPECT_EQ(c->forward_password, "secret");
    EXPECT_EQ(c->forward_domain, "");
}

TEST_F(ForwardTest, EqualScoresAreDrawnAtRandom) {
    vtest::configure(*section_, forward_xml({{.host = "one.test"}, {.host = "two.test"}}));
    std::map<std::string, int> chosen;
    for (int i = 0; i < 64; i++) {
        auto c = choose(GET);
        ASSERT_TRUE(c->forward_host);
        chosen[*c->forward_host]++;
    }
    EXPECT_GT(chosen["one.test"], 0);
    EXPECT_GT(chosen["two.test"], 0);
}

// The ICP exchange with scripted peers on 127.0.0.2: the proxy asks from
// 127.0.0.1 and waits `ICP_WAIT` at most.
class ForwardIcpTest : public ForwardTest {
protected:
    static constexpr int ICP_WAIT = 300;

    // The peer chosen for a GET of http://origin.test/ (nullptr: direct).
    const Forward* select(CONNECTION_T& c) {
        c.ip = "127.0.0.1";
        c.interface = "127.0.0.1";
        c.request = http_header_parse_request(std::string(GET) + "\r\n\r\n");
        config_ = section_->config();
        auto list = forward_candidates(*config_, &c, "self.test");
        return proxy_select(&c, *config_, list, "self.test", ICP_WAIT);
    }
    static Peer icp_peer(const vtest::IcpPeer& p, const std::string& icp = "standard") {
        return {.host = "127.0.0.2", .icp = icp, .port = 3000 + p.port() % 1000, .icpport = p.port()};
    }

    std::shared_ptr<const ForwardConfig> config_;
};

TEST_F(ForwardIcpTest, RepliesScoreThePeers) {
    vtest::IcpPeer a, b;
    ASSERT_TRUE(a.started() && b.started());
    using F = vtest::IcpPeer::Fault;
    struct Case {
        const char* name;
        int a_answer;
        F a_fault;
        std::string a_icp;
        int b_answer;  // -2: b is a peer without ICP
        int chosen;    // 0 direct, 1 a, 2 b
        int peer_code;
        const char* line;
    } cases[] = {
        {"HIT beats MISS", vtest::ICP_HIT, F::None, "standard", vtest::ICP_MISS, 1, 9,
         "response opcode from 127.0.0.2:"},
        {"MISS beats a peer without ICP", vtest::ICP_MISS, F::None, "standard", -2, 1, 3, ""},
        {"a preferred peer's MISS scores nothing", vtest::ICP_MISS, F::None, "preferred", -2, 2, 16, ""},
        {"a preferred peer's HIT beats a HIT", vtest::ICP_HIT, F::None, "preferred", vtest::ICP_HIT, 1, 6, ""},
        {"ERR scores nothing", vtest::ICP_ERR, F::None, "standard", -1, 0, 0,
         "no ICP response received from 127.0.0.2"},
        {"a wrong number is no reply", vtest::ICP_HIT, F::WrongNumber, "standard", -1, 0, 0,
         "received unknown ICP response number"},
        {"a reply from another address is no reply", vtest::ICP_HIT, F::WrongAddress, "standard", -1, 0, 0,
         "ICP response from 127.0.0.3:"},
        {"a reply from another port is no reply", vtest::ICP_HIT, F::WrongPort, "standard", -1, 0, 0,
         "not the queried peer"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        a.answer(k.a_answer, k.a_fault);
        b.answer(k.b_answer);
        Peer pb = k.b_answer == -2 ? Peer{.host = "127.0.0.4"} : icp_peer(b);
        vtest::configure(*section_, forward_xml({icp_peer(a, k.a_icp), pb}));
        const std::size_t asked_a = a.count();
        CONNECTION_T c;
        const Forward* p = select(c);
        EXPECT_EQ(a.count(), asked_a + 1);
        if (k.chosen == 0) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->icpport, k.chosen == 1 ? a.port() : pb.icpport);
            EXPECT_EQ(c.log.peer_code, k.peer_code);
        }
        if (*k.line) {
            EXPECT_TRUE(logged(k.line)) << log_text();
        }
        clear_log();
    }

    // The query as sent: version 2, the URL without its default port, the
    // client as requester, and a number of each peer's own.
    auto qa = a.queries().back(), qb = b.queries().back();
    vtest::IcpMessage ma, mb;
    ASSERT_TRUE(vtest::icp_parse(qa.bytes, ma) && vtest::icp_parse(qb.bytes, mb));
    EXPECT_EQ(ma.opcode, vtest::ICP_QUERY);
    EXPECT_EQ(ma.version, 2);
    EXPECT_EQ(ma.url, "http://origin.test/");
    EXPECT_EQ(static_cast<std::size_t>(ma.length), qa.bytes.size());
    EXPECT_EQ(ma.requester, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(qa.from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    std::set<uint32_t> numbers;
    for (const auto& q : a.queries()) {
        vtest::IcpMessage m;
        if (vtest::icp_parse(q.bytes, m)) numbers.insert(m.reqnum);
    }
    EXPECT_EQ(numbers.size(), a.count());
}

TEST_F(ForwardIcpTest, ASilentPeerIsNotAskedForThirtySeconds) {
    vtest::IcpPeer silent;
    ASSERT_TRUE(silent.started());
    vtest::configure(*section_, forward_xml({icp_peer(silent), {.host = "127.0.0.4"}}));
    CONNECTION_T first;
    const Forward* p = select(first);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->host, "127.0.0.4");  // the peer without ICP (score 1)
    EXPECT_TRUE(logged("no ICP response received from 127.0.0.2"));
    EXPECT_EQ(silent.count(), 1u);
    EXPECT_NE(config_->get_status(config_->peers[0]), 0);
    // Within the window nothing is sent, and nothing is waited for.
    for (int i = 0; i < 3; i++) {
        CONNECTION_T next;
        p = select(next);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->host, "127.0.0.4");
    }
    EXPECT_EQ(silent.count(), 1u);
    // A new configuration starts every peer healthy.
    vtest::configure(*section_, forward_xml({icp_peer(silent), {.host = "127.0.0.4"}}));
    CONNECTION_T after;
    select(after);
    EXPECT_EQ(silent.count(), 2u);
}

// ICP goes to addresses only: a peer named by its host name is not asked,
// and its silence does not mark it down.
TEST_F(ForwardIcpTest, APeerNamedByHostNameIsNeverAsked) {
    vtest::configure(*section_, forward_xml({{.host = "icp-peer.test", .icp = "standard"}, {.host = "127.0.0.4"}}));
    CONNECTION_T c;
    const Forward* p = select(c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->host, "127.0.0.4");
    EXPECT_TRUE(logged("ICP peer icp-peer.test is not an IPv4 address and port")) << log_text();
    EXPECT_FALSE(logged("no ICP response")) << log_text();
    EXPECT_EQ(config_->get_status(config_->peers[0]), 0);
}

TEST_F(ForwardTest, CarpSendsEachUrlToOneMemberOfTheArray) {
    const std::vector<std::string> members = {"peer-a.test", "peer-b.test"};
    vtest::configure(*section_, forward_xml({{.host = members[0]}, {.host = members[1]}}, true, true));
    std::map<std::string, int> seen;
    for (int i = 0; i < 40; i++) {
        const std::string path = "/object" + std::to_string(i);
        // The URL as the request names it, with its port.
        const std::string url = "http://origin.test:80" + path;
        SCOPED_TRACE(url);
        // The highest of the three hashes wins; the proxy's own on a tie.
        std::string best = "";
        uint32_t best_score = carp_hash(url, "self.test");
        for (const std::string& m : members)
            if (carp_hash(url, m) > best_score) best = m, best_score = carp_hash(url, m);
        for (int round = 0; round < 2; round++) {
            auto c = choose("GET http://origin.test" + path + " HTTP/1.1");
            if (best.empty()) {
                EXPECT_FALSE(c->forward_host);
                EXPECT_FALSE(c->flags & CONN_CARP);  // the proxy's own: it keeps a copy
            } else {
                ASSERT_TRUE(c->forward_host);
                EXPECT_EQ(*c->forward_host, best);
                EXPECT_TRUE(c->flags & CONN_CARP);  // another member's: not kept here
                EXPECT_EQ(c->log.peer_code, 20);
            }
        }
        seen[best]++;
    }
    EXPECT_EQ(seen.size(), 3u) << "every member, the proxy included, gets some URLs";
    // A tunnel is never hashed: with CARP it goes direct.
    vtest::configure(*section_, forward_xml({{.host = members[0], .protocols = "connect"}}, true, true));
    EXPECT_FALSE(choose(CONNECT)->forward_host);
}

TEST_F(ForwardTest, InternalFetchesGoDirect) {
    vtest::configure(*section_, forward_xml({{.host = "one.test"}}));
    auto c = std::make_unique<CONNECTION_T>();
    c->ip = "127.0.0.1";
    c->flags |= CONN_INTERNAL;
    c->request = http_header_parse_request(std::string(GET) + "\r\n\r\n");
    forward_do(c.get());
    EXPECT_FALSE(c->forward_host);
}

TEST_F(ForwardTest, IcpIsAnsweredForLoopbackAndConfiguredPeersOnly) {
    // 10.0.0.9 takes no requests: it is only named as a cache that may ask.
    vtest::configure(*section_, forward_xml({{.host = "10.0.0.8"},
                                             {.host = "10.0.0.9", .protocols = ""},
                                             {.host = "10.0.0.10", .enabled = false}}));
    struct Case {
        const char* sender;
        bool answered;
    } cases[] = {
        {"127.0.0.1", true}, {"127.0.0.2", true}, {"10.0.0.8", true},
        {"10.0.0.9", true},  {"10.0.0.10", false}, {"10.0.0.11", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sender);
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, k.sender, &a), 1);
        EXPECT_EQ(section_->icp_sender_allowed(a), k.answered);
    }
    // The sender-only entry serves no request.
    auto c = choose(GET);
    ASSERT_TRUE(c->forward_host);
    EXPECT_EQ(*c->forward_host, "10.0.0.8");
    vtest::configure(*section_, forward_xml({{.host = "10.0.0.9", .protocols = ""}}));
    EXPECT_FALSE(choose(GET)->forward_host);
}

}  // namespace

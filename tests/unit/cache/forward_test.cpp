// Upstream selection: which configured peer a request goes through (order,
// protocols, profiles, the kinds an https:// request may use, an empty host
// that ends the search, the proxy's own name, ICP peers that nothing has
// scored), and what the choice writes into the connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cache/forward.h"
#include "core/connection.h"
#include "core/settings.h"
#include "http/header.h"
#include "log_capture.h"
#include "section_support.h"

namespace {

struct Peer {
    std::string host;
    std::string kind = "http";
    std::string protocols = "http,ftp";
    std::string icp = "none";
    int port = 3128;
    std::string profiles{};
    std::string user{};
    std::string password{};
    bool enabled = true;

    std::string xml() const {
        return std::string("<peer><enabled>") + (enabled ? "true" : "false") +
               "</enabled><comment></comment><ldapprofiles></ldapprofiles><profiles>" + profiles + "</profiles><host>" +
               host + "</host><user>" + user + "</user><password>" + password +
               "</password><domain></domain><port>" + std::to_string(port) + "</port><icp>" + icp +
               "</icp><icpport>3130</icpport><kind>" + kind + "</kind><protocols>" + protocols +
               "</protocols></peer>";
    }
};

std::string forward_xml(const std::vector<Peer>& peers, bool enabled = true) {
    std::string x = std::string("<forward><enabled>") + (enabled ? "true" : "false") +
                    "</enabled><carp>false</carp><carpmodulo>0</carpmodulo>";
    for (const Peer& p : peers) x += p.xml();
    return x + "</forward>";
}

class ForwardTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_ = vtest::make_section<ForwardSection>();
        saved_ = forward_section;
        forward_section = section_.get();
        proxyhost = "self.test";
    }
    void TearDown() override {
        forward_section = saved_;
        LogCaptureTest::TearDown();
    }

    // The connection after forward_do for `request` (its first line), with
    // the request's `profiles` and `bypass` bits.
    std::unique_ptr<CONNECTION_T> choose(const std::string& request, std::vector<std::string> profiles = {},
                                         uint32_t bypass = 0) {
        auto c = std::make_unique<CONNECTION_T>();
        c->ip = "127.0.0.1";
        c->request = http_header_parse_request(request + "\r\n\r\n");
        EXPECT_TRUE(c->request) << request;
        c->profiles = std::move(profiles);
        c->bypass = bypass;
        EXPECT_EQ(forward_do(c.get()), 0);
        return c;
    }

    std::unique_ptr<ForwardSection> section_;
    ForwardSection* saved_ = nullptr;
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
        {"configuration order wins", {{.host = "one.test"}, {.host = "two.test"}}, GET, "one.test"},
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
         {{.host = "staff.test", .profiles = "staff"}, {.host = "all.test"}},
         GET,
         "staff.test",
         {"staff"}},
        {"another profile passes it", {{.host = "staff.test", .profiles = "staff"}, {.host = "all.test"}}, GET,
         "all.test", {"guest"}},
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

}  // namespace

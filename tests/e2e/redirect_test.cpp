// Redirection seen from outside: the real server between a raw client and
// a scripted origin that answers with the request line and Host it got. A
// 302 rule answers without any upstream connection; an encoded CR LF never
// reaches the Location; an in-place rule fetches the other URL, which is
// also the URL the cache keeps its answer under and the URL an upstream
// proxy is asked for; a server's redirect has its Location rewritten; the
// web interface is never redirected.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_peers.h"
#include "redirect_rule.h"
#include "test_support.h"
#include "tunnel_peers.h"

namespace {

using namespace std::chrono_literals;
using vtest::Conn;
using vtest::Response;
using vtest::ScriptedOrigin;

// Errors, warnings and redirections on the console.
const std::string LOG_LEVELS = std::to_string(0x40 | 0x1000000 | 0x2000000);

using Rule = vtest::RedirectRule;

std::string redirect_xml(const std::vector<Rule>& rules) {
    vtest::SectionXml x("redirect");
    x.set("enabled", true);
    for (const Rule& r : rules)
        x.entry("rule", r.fields());
    return x.xml();
}

// Answers "/moved" with a 302 to old.test, anything else with its request
// line and Host line as the body.
void echo(ScriptedOrigin& o, Conn& conn, int) {
    while (std::optional<std::string> got = o.read_request(conn)) {
        const std::string line = got->substr(0, got->find("\r\n"));
        if (line.find(" /moved ") != std::string::npos) {
            conn.send("HTTP/1.1 302 Found\r\nLocation: http://old.test/q?x=1\r\nContent-Length: 0\r\n\r\n");
            continue;
        }
        std::size_t h = got->find("\r\nHost: ");
        const std::string host = h == std::string::npos ? "" : got->substr(h + 8, got->find("\r\n", h + 2) - h - 8);
        const std::string body = line + "|" + host;
        conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
    }
}

TEST(Redirect, RulesAnswerRewriteAndFixLocations) {
    ScriptedOrigin origin(echo);
    const std::string port = std::to_string(origin.port());
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml() +
                                    redirect_xml({
                                        {.pattern = "^http://a\\.test/(.*)$", .replacement = "http://b.test/$1"},
                                        {.pattern = "^http://d\\.test/(.*)$", .replacement = "http://b.test/$1",
                                         .encoding = "decode"},
                                        {.pattern = "^http://e\\.test/(.*)$", .replacement = "http://b.test/$1",
                                         .encoding = "decodepath"},
                                        {.pattern = "^http://c\\.test/(.*)$", .replacement = "http://127.0.0.1/in/$1",
                                         .sendredirect = false, .port = origin.port()},
                                        {.pattern = "^http://old\\.test/(.*)$", .replacement = "http://new.test/$1",
                                         .applyto = "location"},
                                    }),
                                {"-d", LOG_LEVELS});
    auto get = [&](const std::string& url) {
        return vtest::proxy_request(proxy.port(), "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
    };

    Response moved = get("http://a.test/x/y");
    ASSERT_TRUE(moved.complete) << moved.head;
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "http://b.test/x/y");
    EXPECT_TRUE(moved.body.empty());
    EXPECT_EQ(origin.connections(), 0);
    EXPECT_TRUE(proxy.server().wait_output("sent 302 redirect for request for http://a.test/x/y to http://b.test/x/y"));
    const std::vector<std::string> native = proxy.wait_records(1);
    ASSERT_EQ(native.size(), 1u);
    // The proxy's own answer, not a refusal.
    EXPECT_NE(native[0].find(" TCP_MISS/302 0 GET http://a.test:80/x/y "), std::string::npos) << native[0];
    EXPECT_NE(native[0].find(" DIRECT/velostrim "), std::string::npos) << native[0];
    const std::vector<std::string> extended = proxy.records("extended.log");
    ASSERT_EQ(extended.size(), 1u);
    EXPECT_NE(extended[0].find("redirect"), std::string::npos) << extended[0];

    // Decoded before matching or in the new path, the client's CR LF stays
    // encoded: one Location line and no Set-Cookie.
    for (const std::string host : {"d.test", "e.test"}) {
        SCOPED_TRACE(host);
        Response split = get("http://" + host + "/%0d%0aSet-Cookie:%20k=v");
        ASSERT_TRUE(split.complete) << split.head;
        EXPECT_EQ(split.status, 302);
        EXPECT_FALSE(split.header("Set-Cookie")) << split.head;
        const std::string location = split.header("Location").value_or("");
        EXPECT_EQ(location.find_first_of("\r\n "), std::string::npos) << location;
        EXPECT_EQ(location.rfind("http://b.test/", 0), 0u) << location;
    }

    // In place: the origin is asked for the new path on the rule's port,
    // with the new host in its Host line.
    Response inplace = get("http://c.test/p?q=1");
    ASSERT_TRUE(inplace.complete) << inplace.head;
    EXPECT_EQ(inplace.status, 200);
    EXPECT_EQ(inplace.body, "GET /in/p?q=1 HTTP/1.1|127.0.0.1:" + port);

    // A server's redirect: its Location rewritten by the location rule.
    Response server = get("http://127.0.0.1:" + port + "/moved");
    ASSERT_TRUE(server.complete) << server.head;
    EXPECT_EQ(server.status, 302);
    EXPECT_EQ(server.header("Location"), "http://new.test/q?x=1");
}

// A CONNECT under an in-place rule goes to the rule's host and port and
// stays a tunnel; a 302 rule never answers a CONNECT.
TEST(Redirect, ConnectStaysATunnel) {
    ScriptedOrigin origin([](ScriptedOrigin&, Conn& conn, int) {
        std::string line = conn.read_exact(6, 10s);
        conn.send(line);
    });
    const std::string port = std::to_string(origin.port());
    vtest::ProxyUnderTest proxy(
        vtest::loopback_access_xml() + vtest::general_settings_xml({{"cportrange", port}}) +
            redirect_xml({
                {.pattern = "^connect://a\\.test", .replacement = "connect://127.0.0.1", .sendredirect = false,
                 .port = origin.port()},
                {.pattern = "^connect://127\\.0\\.0\\.1", .replacement = "http://elsewhere.test/"},
            }),
        {"-d", LOG_LEVELS});
    for (const std::string& authority : {std::string("a.test:443"), "127.0.0.1:" + port}) {
        SCOPED_TRACE(authority);
        auto client = vtest::connect_local(proxy.port());
        ASSERT_TRUE(client);
        client->send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
        EXPECT_EQ(client->read_exact(established.size(), 10s), established);
        client->send("ping\r\n");
        EXPECT_EQ(client->read_exact(6, 10s), "ping\r\n");
    }
}

// A transparent request meets the rules once its host is known from the
// Host line, and keeps the transparent permission after an in-place rule
// made it a proxy request (this client may not use the proxy otherwise). A
// 302 carries the request's URL commands in front of the new host.
TEST(Redirect, TransparentRequestsAndUrlCommands) {
    ScriptedOrigin origin(echo);
    const std::string port = std::to_string(origin.port());
    vtest::ProxyUnderTest proxy(
        vtest::loopback_access_xml("", "", "transparent,hostheader,urlcommands") + vtest::general_settings_xml() +
            redirect_xml({
                {.pattern = "^http://t\\.test/(.*)$", .replacement = "http://b.test/$1"},
                {.pattern = "^http://u\\.test/(.*)$", .replacement = "http://127.0.0.1/in/$1", .sendredirect = false,
                 .port = origin.port()},
            }),
        {"-d", LOG_LEVELS});
    auto send = [&](const std::string& target, const std::string& host) {
        return vtest::proxy_request(proxy.port(), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    };

    Response moved = send("/x?y", "t.test");
    ASSERT_TRUE(moved.complete) << moved.head;
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "http://b.test/x?y");

    Response inplace = send("/p", "u.test");
    ASSERT_TRUE(inplace.complete) << inplace.head;
    EXPECT_EQ(inplace.status, 200) << inplace.head;
    EXPECT_EQ(inplace.body, "GET /in/p HTTP/1.1|127.0.0.1:" + port);

    Response commands = send("/x", "xx--fresh.t.test");
    ASSERT_TRUE(commands.complete) << commands.head;
    EXPECT_EQ(commands.status, 302);
    EXPECT_EQ(commands.header("Location"), "http://xx--fresh.b.test/x");
    EXPECT_EQ(origin.connections(), 1);
}

// Answers every request with the host it was asked for (its Host line
// without the port), fresh for an hour.
void pages_by_host(ScriptedOrigin& o, Conn& conn, int) {
    while (std::optional<std::string> got = o.read_request(conn)) {
        const std::string host = vtest::parse_request(*got).header("Host").value_or("");
        const std::string body = "page of " + host.substr(0, host.find(':'));
        conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=3600\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

// With the cache on, B's answer fetched in A's place by a rule for profile
// P is kept under B's URL: a client the rule does not cover, asking for A
// afterwards, gets A's own page, and B's copy is there for B's URL.
TEST(Redirect, InPlaceAnswerIsCachedUnderTheNewUrl) {
    if (!vtest::TestResolver::available()) GTEST_SKIP() << "no private mount namespace for a test resolver here";
    ScriptedOrigin origin(pages_by_host);
    vtest::TestResolver names({{"a.test", "127.0.0.1"}, {"b.test", "127.0.0.1"}});
    const std::string profiles =
        vtest::SectionXml("profiles")
            .entry("profile", {{"requestheader", "X-Team: p"}, {"recurring", true}, {"addprofiles", "P"}})
            .xml();
    const std::string cache = vtest::SectionXml("cache")
                                  .set("enabled", true)
                                  .entry("refresh", {{"cache", true}, {"default", 3600}})
                                  .xml();
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml() + profiles + cache +
                                    redirect_xml({{.pattern = "^http://a\\.test/(.*)$",
                                                   .replacement = "http://b.test/$1",
                                                   .sendredirect = false,
                                                   .profiles = "P"}}),
                                {}, names.wrapper());
    const std::string port = std::to_string(origin.port());
    auto get = [&](const std::string& host, const std::string& lines) {
        const std::string authority = host + ":" + port;
        return vtest::proxy_request(proxy.port(), "GET http://" + authority + "/doc HTTP/1.1\r\nHost: " + authority +
                                                      "\r\n" + lines + "\r\n");
    };

    Response team = get("a.test", "X-Team: p\r\n");
    ASSERT_TRUE(team.complete) << team.head;
    EXPECT_EQ(team.body, "page of b.test");
    ASSERT_EQ(proxy.wait_records(1).size(), 1u);

    Response other = get("a.test", "");
    ASSERT_TRUE(other.complete) << other.head;
    EXPECT_EQ(other.body, "page of a.test");
    EXPECT_NE(other.header("X-Cache").value_or("").find("MISS from"), std::string::npos) << other.head;

    Response b = get("b.test", "");
    EXPECT_EQ(b.body, "page of b.test");
    EXPECT_NE(b.header("X-Cache").value_or("").find("HIT from"), std::string::npos) << b.head;
    EXPECT_EQ(origin.requests().size(), 2u);
}

// Through an upstream proxy, the request it gets names the URL the rule
// made: squid's record and the origin's request line and Host say B.
TEST(Redirect, InPlaceRewriteReachesTheUpstreamProxy) {
    if (!vtest::squid_available()) GTEST_SKIP() << "squid is not installed";
    ScriptedOrigin origin(echo);
    const std::string b = "127.0.0.1:" + std::to_string(origin.port());
    vtest::SquidPeer squid({443});
    ASSERT_TRUE(squid.started());
    const std::string forward = vtest::SectionXml("forward")
                                    .set("enabled", true)
                                    .entry("peer", {{"host", "127.0.0.1"},
                                                    {"port", squid.port()},
                                                    {"kind", "http"},
                                                    {"protocols", "http"}})
                                    .xml();
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml() + forward +
                                redirect_xml({{.pattern = "^http://a\\.test/(.*)$",
                                               .replacement = "http://127.0.0.1/$1",
                                               .sendredirect = false,
                                               .port = origin.port()}}));

    Response r = vtest::proxy_request(proxy.port(),
                                      "GET http://a.test/x/y HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "GET /x/y HTTP/1.1|" + b);
    EXPECT_TRUE(vtest::wait_until(
        [&] { return squid.access_log().find("GET http://" + b + "/x/y ") != std::string::npos; }, 10s,
        "squid's record of the request for B"))
        << squid.access_log();
}

// Requests to the web interface are never redirected, whatever the rules
// say. A 302 sent while an upload too large to hold is still unread on the
// client connection closes it: the upload's bytes are never taken for a
// request (here they spell one that would reach the origin).
TEST(Redirect, NeverTheInterfaceAndAnUnreadUploadEndsTheConnection) {
    ScriptedOrigin origin(echo);
    vtest::ProxyUnderTest proxy(
        vtest::loopback_access_xml("", "", std::string(vtest::LOOPBACK_ALLOW) + ",interface") +
        vtest::general_settings_xml({{"maxubuffer", "1k"}}) +
        redirect_xml({{.pattern = "^http://(a\\.test|velostrim\\.cfg)/(.*)$", .replacement = "http://b.test/$2"}}));

    Response page =
        vtest::proxy_request(proxy.port(), "GET http://velostrim.cfg/ HTTP/1.1\r\nHost: velostrim.cfg\r\n\r\n");
    ASSERT_TRUE(page.complete) << page.head;
    EXPECT_EQ(page.status, 200) << page.head;
    EXPECT_FALSE(page.header("Location")) << page.head;

    std::string body =
        "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    body.resize(4096, 'x');
    auto client = vtest::connect_local(proxy.port());
    ASSERT_TRUE(client);
    client->send("POST http://a.test/form HTTP/1.1\r\nHost: a.test\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
    Response moved = vtest::read_response(*client);
    ASSERT_TRUE(moved.complete) << moved.head;
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "http://b.test/form");
    EXPECT_TRUE(client->closed_within(5s));
    EXPECT_EQ(origin.connections(), 0);
}

}  // namespace

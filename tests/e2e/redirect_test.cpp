// Redirection seen from outside: the real server between a raw client and
// a scripted origin that answers with the request line and Host it got. A
// 302 rule answers without any upstream connection; an encoded CR LF never
// reaches the Location; an in-place rule fetches the other URL; a server's
// redirect has its Location rewritten.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::Conn;
using vtest::Response;
using vtest::ScriptedOrigin;

// Errors, warnings and redirections on the console.
const std::string LOG_LEVELS = std::to_string(0x40 | 0x1000000 | 0x2000000);

struct Rule {
    std::string pattern;
    std::string replacement;
    bool sendredirect = true;
    std::string applyto = "request";
    std::string encoding{};
    int port = -1;
};

std::string redirect_xml(const std::vector<Rule>& rules) {
    vtest::SectionXml x("redirect");
    x.set("enabled", true);
    for (const Rule& r : rules)
        x.entry("rule", {{"pattern", r.pattern},
                         {"replacement", r.replacement},
                         {"sendredirect", r.sendredirect},
                         {"applyto", r.applyto},
                         {"encoding", r.encoding},
                         {"port", r.port}});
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
    EXPECT_NE(native[0].find("/302 0 GET http://a.test:80/x/y "), std::string::npos) << native[0];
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

}  // namespace

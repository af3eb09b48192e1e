// CONNECT tunnels through the real proxy: the exact answer before any
// tunnelled byte, a TLS hello sent without waiting for it, the access-log
// record with the byte count, the close after every tunnel, an idle tunnel
// closed on both sides after its time-out, the URL filter on the tunnel's
// host, a browser opening an https:// page; tunnels through squid as the
// upstream proxy with and without its Basic challenge answered (a refused
// tunnel never looks established), a proxy that only tunnels, and the
// upstream self-test page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"
#include "tunnel_peers.h"

namespace {

using namespace std::chrono_literals;
using vtest::Conn;
using vtest::ProxyUnderTest;
using vtest::Response;
using vtest::ScriptedOrigin;

constexpr const char* ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The general section of the tests with CONNECT allowed to `ports` (and
// more of its global fields).
std::string general_with_ports(const std::string& ports, const vtest::Fields& globals = {}) {
    return vtest::general_settings_xml({{"cportrange", ports}}, globals);
}

// A forward section with one peer.
std::string forward_xml(int port, const std::string& kind, const std::string& protocols, const std::string& user = "",
                        const std::string& password = "") {
    return vtest::SectionXml("forward")
        .set("enabled", true)
        .entry("peer", {{"comment", "squid"},
                        {"host", "127.0.0.1"},
                        {"user", user},
                        {"password", password},
                        {"port", port},
                        {"kind", kind},
                        {"protocols", protocols}})
        .xml();
}

std::string connect_request(const std::string& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: tests\r\n\r\n";
}

// An nginx serving https on a port of its own, with a certificate for
// localhost and 127.0.0.1.
struct TlsOrigin {
    vtest::TempDir certs;
    int tls_port = vtest::free_port();
    std::unique_ptr<vtest::NginxOrigin> nginx;
    bool ready = false;

    TlsOrigin() {
        if (!vtest::nginx_available() || !vtest::make_test_certificate(certs)) return;
        nginx = std::make_unique<vtest::NginxOrigin>("    listen 127.0.0.1:" + std::to_string(tls_port) +
                                                     " ssl;\n    ssl_certificate " + certs.file("cert.pem") +
                                                     ";\n    ssl_certificate_key " + certs.file("key.pem") + ";\n");
        ready = nginx->started();
    }
    std::string authority(const std::string& host = "127.0.0.1") const {
        return host + ":" + std::to_string(tls_port);
    }
};

// ---------------------------------------------------------------- direct tunnels

TEST(Connect, ExactlyTheAnswerBeforeAnyTunnelledByte) {
    // A server that speaks first: its greeting must not overtake the
    // proxy's answer. Then one line each way, and the server closes.
    ScriptedOrigin origin([](ScriptedOrigin&, Conn& conn, int) {
        conn.send("220 banner\r\n");
        std::string line = conn.read_exact(6, 10s);
        conn.send(line);
    });
    const std::string ports = std::to_string(origin.port());
    ProxyUnderTest proxy(vtest::loopback_access_xml() + general_with_ports(ports));

    auto client = vtest::connect_local(proxy.port());
    ASSERT_TRUE(client);
    client->send(connect_request("127.0.0.1:" + ports));
    const std::string expected = std::string(ESTABLISHED) + "220 banner\r\n";
    EXPECT_EQ(client->read_exact(expected.size(), 10s), expected);
    client->send("ping\r\n");
    EXPECT_EQ(client->read_exact(6, 10s), "ping\r\n");
    // The tunnel ends with the server, and the client connection with it.
    EXPECT_TRUE(client->closed_within(10s));

    std::vector<std::string> records = proxy.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    // 12 bytes of greeting, 6 each way after it.
    EXPECT_TRUE(has(records[0], " TCP_MISS/200 24 CONNECT ")) << records[0];
    EXPECT_TRUE(has(records[0], "127.0.0.1:" + ports)) << records[0];
}

TEST(Connect, LargeTransfersBothWaysArriveWholeAndCounted) {
    // Megabytes each way: the relay moves them in pieces of its own size,
    // and every byte arrives in order and is counted once.
    auto pattern = [](std::size_t size, unsigned seed) {
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed) % 251);
        return text;
    };
    const std::string up = pattern(3 << 20, 7), down = pattern(5 << 20, 11);
    std::string received;
    ScriptedOrigin origin([&](ScriptedOrigin&, Conn& conn, int) {
        received = conn.read_exact(up.size(), 20s);
        conn.send(down);
    });
    const std::string ports = std::to_string(origin.port());
    ProxyUnderTest proxy(vtest::loopback_access_xml() + general_with_ports(ports));

    auto client = vtest::connect_local(proxy.port());
    ASSERT_TRUE(client);
    client->send(connect_request("127.0.0.1:" + ports));
    EXPECT_EQ(client->read_exact(std::string(ESTABLISHED).size(), 10s), ESTABLISHED);
    client->send(up);
    EXPECT_TRUE(client->read_exact(down.size(), 20s) == down);
    EXPECT_TRUE(client->closed_within(10s));
    EXPECT_TRUE(received == up);

    std::vector<std::string> records = proxy.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(has(records[0], " TCP_MISS/200 " + std::to_string(up.size() + down.size()) + " CONNECT ")) << records[0];
}

TEST(Connect, ATlsHelloThatDoesNotWaitForTheAnswer) {
    TlsOrigin tls;
    if (!tls.ready) GTEST_SKIP() << "nginx or openssl is missing";
    tls.nginx->put("hello.txt", "over the tunnel\n");
    ProxyUnderTest proxy(vtest::loopback_access_xml() + general_with_ports(std::to_string(tls.tls_port)));

    vtest::TunnelExchange x = vtest::tls_through_tunnel(
        proxy.port(), connect_request(tls.authority("localhost")),
        "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "localhost", true);
    EXPECT_EQ(x.answer, ESTABLISHED);
    EXPECT_TRUE(x.handshake) << x.error;
    EXPECT_TRUE(has(x.response, "HTTP/1.1 200 OK")) << x.response;
    EXPECT_TRUE(has(x.response, "\r\n\r\nover the tunnel\n")) << x.response;

    std::vector<std::string> records = proxy.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(has(records[0], " TCP_MISS/200 ")) << records[0];
    EXPECT_FALSE(has(records[0], " TCP_MISS/200 0 ")) << records[0];
}

TEST(Connect, TheUrlFilterRefusesATunnelByItsHost) {
    const std::string filter = vtest::SectionXml("url-filtering")
                                   .set("enabled", true)
                                   .entry("deny", {{"comment", "no tunnels there"}, {"host", "^denied\\.test$"}})
                                   .xml();
    ProxyUnderTest proxy(vtest::loopback_access_xml() + general_with_ports("443") + filter);
    auto client = vtest::connect_local(proxy.port());
    ASSERT_TRUE(client);
    client->send(connect_request("denied.test:443"));
    Response r = vtest::read_response(*client);
    // A refusal page, and never a 2xx answer, which would say the tunnel
    // stands.
    EXPECT_EQ(r.status, 403) << r.head;
    EXPECT_TRUE(client->closed_within(10s));
    std::vector<std::string> records = proxy.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(has(records[0], "TCP_DENIED/403")) << records[0];
}

TEST(Connect, AnIdleTunnelIsClosedOnBothSidesAfterItsTimeOut) {
    // One line each way, then silence on both sides: the worker the tunnel
    // holds is given back after two idle seconds.
    std::atomic<bool> origin_saw_close{false};
    ScriptedOrigin origin([&](ScriptedOrigin& self, Conn& conn, int) {
        conn.send(conn.read_exact(6, 10s));
        origin_saw_close = conn.closed_within(30s);
        self.signal();
    });
    const std::string ports = std::to_string(origin.port());
    ProxyUnderTest proxy(vtest::loopback_access_xml() + general_with_ports(ports, {{"tunneltimeout", 2}}),
                         {"-d", "268435455"});

    auto client = vtest::connect_local(proxy.port());
    ASSERT_TRUE(client);
    client->send(connect_request("127.0.0.1:" + ports));
    EXPECT_EQ(client->read_exact(std::string(ESTABLISHED).size(), 10s), ESTABLISHED);
    client->send("ping\r\n");
    EXPECT_EQ(client->read_exact(6, 10s), "ping\r\n");
    // Neither side says anything more: the proxy closes both.
    EXPECT_TRUE(client->closed_within(30s));
    EXPECT_TRUE(origin.wait_signal(30s));
    EXPECT_TRUE(origin_saw_close);

    std::vector<std::string> records = proxy.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(has(records[0], " TCP_MISS/200 12 CONNECT ")) << records[0];
    EXPECT_TRUE(has(proxy.error_log(), "tunnel to 127.0.0.1 idle for 2 seconds, closed")) << proxy.error_log();
}

// The browser as a user runs it, pointed at the proxy, loading a page from
// an https:// origin (the test's certificate is not trusted, hence the
// flag). CONNECT is allowed to the origin's port only, so nothing else the
// browser might try leaves the proxy.
TEST(Connect, ABrowserLoadsAnHttpsPage) {
    const std::string chromium = vtest::chromium_path();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
    TlsOrigin tls;
    if (!tls.ready) GTEST_SKIP() << "nginx or openssl is missing";
    tls.nginx->put("page.html",
                   "<!DOCTYPE html><html><head><title>tunnel</title></head><body><p id=\"t\">"
                   "loaded through the tunnel</p></body></html>\n");
    ProxyUnderTest proxy(vtest::loopback_access_xml() + general_with_ports(std::to_string(tls.tls_port)));

    vtest::TempDir run;
    chmod(run.path().c_str(), 0755);
    // The flags the browser tests share, one per line.
    std::string flags;
    std::istringstream lines(vtest::read_file(vtest::source_path("tests/data/chromium_flags.txt")));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') flags += (flags.empty() ? "" : " ") + line;
    const std::string cmd = "timeout 60 " + chromium + " " + flags + " --user-data-dir=" + run.file("profile") +
                            " --proxy-server=http://127.0.0.1:" + std::to_string(proxy.port()) +
                            " --proxy-bypass-list='<-loopback>' --ignore-certificate-errors --dump-dom https://" +
                            tls.authority("localhost") + "/page.html > " + run.file("dom") + " 2> " +
                            run.file("err");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << vtest::read_file(run.file("err"));
    const std::string dom = vtest::read_file(run.file("dom"));
    EXPECT_TRUE(has(dom, "loaded through the tunnel")) << dom << vtest::read_file(run.file("err"));

    bool tunnelled = false;
    std::string all;
    for (const std::string& line : proxy.wait_records(1)) {
        tunnelled = tunnelled || (has(line, " TCP_MISS/200 ") && has(line, " CONNECT ") &&
                                  has(line, tls.authority("localhost")));
        all += line + "\n";
    }
    EXPECT_TRUE(tunnelled) << all;
}

// ---------------------------------------------------------------- through squid

// squid demands Basic credentials (alice/secret) and lets CONNECT reach
// the origin's port only. Every refusal is a "noconnect" page with 503,
// never "200 Connection Established".
TEST(ConnectThroughSquid, OneAnsweredChallengeOpensAndEveryRefusalShowsNoconnect) {
    if (!vtest::squid_available()) GTEST_SKIP() << "squid is not installed";
    TlsOrigin tls;
    if (!tls.ready) GTEST_SKIP() << "nginx or openssl is missing";
    tls.nginx->put("hello.txt", "through squid\n");
    vtest::SquidPeer squid({tls.tls_port}, "alice", "secret");
    ASSERT_TRUE(squid.started());

    struct Case {
        const char* name;
        std::string user, password;
        int port;
        bool open;
    } cases[] = {
        {"the configured user answers the challenge", "alice", "secret", tls.tls_port, true},
        {"a port squid refuses", "alice", "secret", 25, false},
        {"a wrong password", "alice", "wrong", tls.tls_port, false},
        {"an entry without credentials", "", "", tls.tls_port, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ProxyUnderTest proxy(vtest::loopback_access_xml() + general_with_ports("1-65535") +
                             forward_xml(squid.port(), "http", "http,ftp,connect", k.user, k.password));
        const std::string target = "127.0.0.1:" + std::to_string(k.port);
        vtest::TunnelExchange x = vtest::tls_through_tunnel(
            proxy.port(), connect_request(target),
            "GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "localhost", true);
        std::vector<std::string> records = proxy.wait_records(1);
        ASSERT_EQ(records.size(), 1u);
        if (k.open) {
            EXPECT_EQ(x.answer, ESTABLISHED);
            EXPECT_TRUE(has(x.response, "\r\n\r\nthrough squid\n")) << x.error << x.response;
            EXPECT_TRUE(has(records[0], " TCP_MISS/200 ")) << records[0];
        } else {
            EXPECT_TRUE(x.answer.rfind("HTTP/1.1 503 ", 0) == 0) << x.answer;
            EXPECT_TRUE(has(x.answer, "X-Template: noconnect")) << x.answer;
            EXPECT_FALSE(x.handshake);
            EXPECT_TRUE(has(records[0], "/503 ")) << records[0];
        }
    }
    // The tunnel that opened was asked for twice: once unauthenticated,
    // once as alice.
    const std::string log = squid.access_log();
    EXPECT_TRUE(has(log, "TCP_TUNNEL/200")) << log;
    EXPECT_TRUE(has(log, " alice ")) << log;
    EXPECT_TRUE(has(log, "TCP_DENIED/403")) << log;
}

// A proxy that only tunnels (kind "connect") carries plain requests too:
// the proxy opens a tunnel to the origin through it and speaks to the
// origin itself.
TEST(ConnectThroughSquid, AProxyThatOnlyTunnelsCarriesPlainRequests) {
    if (!vtest::squid_available()) GTEST_SKIP() << "squid is not installed";
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed";
    vtest::NginxOrigin nginx;
    ASSERT_TRUE(nginx.started());
    nginx.put("plain.txt", "tunnelled plain text\n");
    vtest::SquidPeer squid({nginx.port()});
    ASSERT_TRUE(squid.started());
    ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml() +
                         forward_xml(squid.port(), "connect", "http"));
    Response r = vtest::proxy_request(proxy.port(), "GET " + nginx.url("/plain.txt") +
                                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "tunnelled plain text\n");
    // squid writes the tunnel's record once the tunnel has ended.
    EXPECT_TRUE(vtest::wait_until(
        [&] { return has(squid.access_log(), "CONNECT 127.0.0.1:" + std::to_string(nginx.port())); }, 10s,
        "squid's record of the tunnel"))
        << squid.access_log();
}

// ---------------------------------------------------------------- the self-test

TEST(ProxyTest, ShowsWhatTheUpstreamForwardsWithCredentialsMasked) {
    ScriptedOrigin origin(ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    const std::string request = "GET http://xx--proxytest." + at +
                                "/a<b>c HTTP/1.1\r\nHost: " + at +
                                "\r\nAuthorization: Basic c2VjcmV0OnNlY3JldA==\r\nCookie: session=topsecret\r\n"
                                "Connection: close\r\n\r\n";
    {
        ProxyUnderTest direct(vtest::loopback_access_xml() + vtest::general_settings_xml());
        Response r = vtest::proxy_request(direct.port(), request);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(has(r.body, "<tr><td>Not forwarding through HTTP proxy</td></tr>")) << r.body;
        EXPECT_TRUE(has(r.body, "<title>Proxy test for 127.0.0.1/a&lt;b&gt;c</title>")) << r.body;
    }

    if (!vtest::squid_available()) GTEST_SKIP() << "squid is not installed";
    vtest::SquidPeer squid({443}, "alice", "secret");
    ASSERT_TRUE(squid.started());
    ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml() +
                         forward_xml(squid.port(), "http", "http", "alice", "secret"));
    Response r = vtest::proxy_request(proxy.port(), request);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "<tr><td>Headers received from 127.0.0.1:" + std::to_string(squid.port()) + "</td></tr>"))
        << r.body;
    // squid's own line, and the client's credentials and cookie masked.
    EXPECT_TRUE(has(r.body, "Via: 1.1 test-peer")) << r.body;
    EXPECT_TRUE(has(r.body, "Authorization: *****")) << r.body;
    EXPECT_TRUE(has(r.body, "Cookie: *****")) << r.body;
    EXPECT_FALSE(has(r.body, "topsecret")) << r.body;
    EXPECT_FALSE(has(r.body, "c2VjcmV0OnNlY3JldA")) << r.body;
    EXPECT_TRUE(has(r.body, "<title>Proxy test for 127.0.0.1/a&lt;b&gt;c</title>")) << r.body;
}

}  // namespace

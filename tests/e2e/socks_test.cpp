// Requests and tunnels through SOCKS upstreams, with the real proxy: dante
// as a SOCKS4 and SOCKS5 server without authentication and as a SOCKS5
// server that checks alice/secret (a wrong password, or SOCKS4 to it, gets
// "noconnect"), a CONNECT tunnel through SOCKS5 that carries a TLS page and
// an https:// URL fetched over TLS inside the SOCKS stream, and a scripted
// SOCKS server for what dante never does: the identd refusal (92), a bound
// address given by name, a reply in pieces, silence, and a host name too
// long for a SOCKS request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "http_peers.h"
#include "pam_peers.h"
#include "socks_peers.h"
#include "test_support.h"
#include "tunnel_peers.h"

namespace {

using namespace std::chrono_literals;
using vtest::ProxyUnderTest;
using vtest::Response;
using vtest::ScriptedOrigin;

// Every category and level: the forwarding and failure lines.
const std::vector<std::string> ALL_LOG = {"-d", "268435455"};
constexpr const char* PAGE = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The general section of the tests with the connect time-out (which bounds
// a SOCKS dialogue) set to `ctimeout` and CONNECT allowed to `ports`.
std::string general(int ctimeout, const std::string& ports = "443") {
    std::string g = vtest::general_settings_xml();
    auto set = [&g](const std::string& from, const std::string& to) { g.replace(g.find(from), from.size(), to); };
    set("<ctimeout>10</ctimeout>", "<ctimeout>" + std::to_string(ctimeout) + "</ctimeout>");
    set("<cportrange>443</cportrange>", "<cportrange>" + ports + "</cportrange>");
    return g;
}

// A forward section with one SOCKS server on 127.0.0.1.
std::string socks_forward_xml(int port, const std::string& kind, const std::string& user = "",
                              const std::string& password = "") {
    return "  <forward><enabled>true</enabled><carp>false</carp><carpmodulo>0</carpmodulo>\n"
           "    <peer><enabled>true</enabled><comment>socks</comment><ldapprofiles></ldapprofiles><profiles></profiles>"
           "<host>127.0.0.1</host><user>" + user + "</user><password>" + password + "</password><domain></domain>"
           "<port>" + std::to_string(port) + "</port><icp>none</icp><icpport>3130</icpport><kind>" + kind +
           "</kind><protocols>http,ftp,connect</protocols></peer>\n  </forward>\n";
}

std::string get_request(const std::string& url, const std::string& host, const std::string& extra = "") {
    return "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// A request to the origin through the proxy, on a connection of its own.
Response fetch(const ProxyUnderTest& proxy, int origin_port) {
    const std::string host = "127.0.0.1:" + std::to_string(origin_port);
    return vtest::proxy_request(proxy.port(), get_request("http://" + host + "/page", host), 20s);
}

std::string failure_line(const std::string& kind, int port) {
    return "[IP:127.0.0.1] " + kind + " protocol failed: server: 127.0.0.1:" + std::to_string(port);
}

// ---------------------------------------------------------------- dante

TEST(Socks, ThroughDante) {
    if (!vtest::dante_available() || !vtest::PamStack::available()) GTEST_SKIP() << "dante or pam_wrapper is missing";
    vtest::DantePeer open(false), auth(true);
    ASSERT_TRUE(open.started() && auth.started());
    ScriptedOrigin origin(ScriptedOrigin::always(PAGE));
    struct Case {
        const char* what;
        const vtest::DantePeer& dante;
        std::string kind, user, password;
        int status;
    };
    const std::vector<Case> cases = {
        {"SOCKS4", open, "socks4", "", "", 200},
        {"SOCKS5", open, "socks5", "", "", 200},
        {"SOCKS5 with alice/secret", auth, "socks5", "alice", "secret", 200},
        {"SOCKS5 with a wrong password", auth, "socks5", "alice", "wrong", 503},
        {"SOCKS5 without credentials to the checking server", auth, "socks5", "", "", 503},
        {"SOCKS4 to the checking server", auth, "socks4", "", "", 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int connections = origin.connections();
        ProxyUnderTest proxy(vtest::loopback_access_xml() + general(10) +
                                 socks_forward_xml(c.dante.port(), c.kind, c.user, c.password),
                             ALL_LOG);
        Response r = fetch(proxy, origin.port());
        EXPECT_EQ(r.status, c.status) << r.head;
        std::vector<std::string> records = proxy.wait_records(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(has(records[0], "/" + std::to_string(c.status) + " ")) << records[0];
        const std::string log = proxy.error_log();
        EXPECT_TRUE(has(log, "forwarding to 127.0.0.1:" + std::to_string(c.dante.port()))) << log;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "hello");
            // dante made the connection: the origin port is in its log.
            EXPECT_TRUE(has(c.dante.log(), "." + std::to_string(origin.port()))) << c.dante.log();
        } else {
            EXPECT_EQ(r.header("X-Template").value_or(""), "noconnect");
            EXPECT_TRUE(has(log, failure_line(c.kind, c.dante.port()))) << log;
            EXPECT_EQ(origin.connections(), connections);
        }
        // The password never reaches a log line.
        if (!c.password.empty()) {
            EXPECT_FALSE(has(log, c.password)) << log;
        }
    }
}

TEST(Socks, TlsThroughSocks5) {
    if (!vtest::dante_available() || !vtest::nginx_available()) GTEST_SKIP() << "dante or nginx is missing";
    vtest::TempDir certs;
    ASSERT_TRUE(vtest::make_test_certificate(certs));
    const int tls_port = vtest::free_port();
    vtest::NginxOrigin nginx("    listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\n    ssl_certificate " +
                             certs.file("cert.pem") + ";\n    ssl_certificate_key " + certs.file("key.pem") + ";\n");
    ASSERT_TRUE(nginx.started());
    nginx.put("secure.txt", "through socks and tls\n");
    vtest::DantePeer dante(false);
    ASSERT_TRUE(dante.started());
    // The proxy trusts the test certificate through the TLS library's own
    // setting, which it inherits.
    setenv("SSL_CERT_FILE", certs.file("cert.pem").c_str(), 1);
    ProxyUnderTest proxy(vtest::loopback_access_xml() + general(10, std::to_string(tls_port)) +
                             socks_forward_xml(dante.port(), "socks5"),
                         ALL_LOG);
    unsetenv("SSL_CERT_FILE");

    // A client's tunnel through the SOCKS server.

    const std::string authority = "127.0.0.1:" + std::to_string(tls_port);
    vtest::TunnelExchange x = vtest::tls_through_tunnel(
        proxy.port(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n",
        "GET /secure.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "localhost", false);
    EXPECT_EQ(x.answer, "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_TRUE(x.handshake) << x.error;
    EXPECT_TRUE(has(x.response, "\r\n\r\nthrough socks and tls\n")) << x.response;
    EXPECT_TRUE(has(dante.log(), "." + std::to_string(tls_port))) << dante.log();
    EXPECT_TRUE(has(proxy.error_log(), "forwarding to 127.0.0.1:" + std::to_string(dante.port())));

    // An https:// URL the proxy fetches itself: TLS inside the SOCKS stream,
    // the certificate checked against the name dante was asked for.
    const std::string host = "localhost:" + std::to_string(tls_port);
    Response r = vtest::proxy_request(proxy.port(), get_request("https://" + host + "/secure.txt", host), 20s);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "through socks and tls\n");
    std::vector<std::string> records = proxy.wait_records(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(has(records[1], "/200 ")) << records[1];
}

// ---------------------------------------------------------------- a scripted server

TEST(Socks, ScriptedServer) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nscript";
    const std::string host = "origin.test";
    const std::string long_host = std::string(300, 'a') + ".test";
    struct Case {
        const char* what;
        std::string kind;
        vtest::SocksScript script;
        std::string host;
        int status;
    };
    const std::vector<Case> cases = {
        {"SOCKS4 identd refusal (92)", "socks4", {4, 0, 0, std::string("\x00\x5c\x00\x00\x00\x00\x00\x00", 8), 0, ""},
         "127.0.0.1", 503},
        // The origin's answer arrives in the same segment as the reply: not
        // one byte of it may be taken for the reply.
        {"bound address given by name", "socks5", {5, 0, 0, vtest::socks5_reply(0, 3, "bound.test"), 0, answer}, host,
         200},
        {"reply in pieces", "socks5", {5, 0, 0, vtest::socks5_reply(0, 1), 3, answer}, host, 200},
        {"silent server", "socks5", {5, 0, 0, "", 0, ""}, host, 503},
        {"host name of 305 bytes", "socks5", {5, 0, 0, vtest::socks5_reply(0, 1), 0, answer}, long_host, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vtest::ScriptedSocks server(c.script);
        ProxyUnderTest proxy(vtest::loopback_access_xml() + general(2) + socks_forward_xml(server.port(), c.kind),
                             ALL_LOG);
        // The connection's time-outs come from the general section from its
        // second request on: the first is one the proxy answers itself.
        std::unique_ptr<vtest::Conn> client = vtest::connect_local(proxy.port());
        ASSERT_TRUE(client);
        client->send("OPTIONS http://" + c.host + "/ HTTP/1.1\r\nHost: " + c.host + "\r\nMax-Forwards: 0\r\n\r\n");
        EXPECT_EQ(vtest::read_response(*client).status, 200);
        // Credentials for the proxy itself never travel on to the origin.
        client->send(get_request("http://" + c.host + "/page", c.host,
                                 "Proxy-Authorization: Basic " + vtest::basic_credentials("carol", "hidden") + "\r\n"));
        Response r = vtest::read_response(*client, false, 20s);
        EXPECT_EQ(r.status, c.status) << r.head;
        std::vector<std::string> records = proxy.wait_records(2);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_TRUE(has(records[1], "/" + std::to_string(c.status) + " ")) << records[1];
        // The server answered before it read the request: it may still be
        // reading it.
        ASSERT_TRUE(vtest::wait_until(
            [&] { return !server.seen().empty() && (c.status != 200 || !server.seen()[0].request.empty()); }, 5s,
            "the dialogue"));
        const vtest::SocksSeen seen = server.seen()[0];
        if (c.status == 200) {
            EXPECT_EQ(r.body, "script");
            EXPECT_EQ(seen.host, c.host);
            EXPECT_TRUE(has(seen.request, "GET /page HTTP/1.1\r\n")) << seen.request;
            EXPECT_FALSE(has(seen.request, "Proxy-Authorization")) << seen.request;
        } else {
            EXPECT_EQ(r.header("X-Template").value_or(""), "noconnect");
            EXPECT_TRUE(has(proxy.error_log(), failure_line(c.kind, server.port()))) << proxy.error_log();
        }
        // A name too long is never sent, not even cut.
        if (c.host == long_host) {
            EXPECT_EQ(seen.raw, "");
        }
    }
}

}  // namespace

// Requests and tunnels through SOCKS upstreams, with the real proxy: dante
// as a SOCKS4 and SOCKS5 server without authentication and as a SOCKS5
// server that checks alice/secret (a wrong password, or SOCKS4 to it, gets
// "noconnect"), a CONNECT tunnel through SOCKS5 that carries a TLS page and
// an https:// URL fetched over TLS inside the SOCKS stream, pooled
// connections that stay with their peer and user, FTP from vsftpd with its
// data connections through dante too, and a scripted SOCKS server for what
// dante never does: the identd refusal (92), a bound address given by name,
// a reply in pieces, silence, a host name too long for a SOCKS request, and
// replies of the wrong version or with unknown address types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ftp_peers.h"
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
    return vtest::general_settings_xml({{"ctimeout", ctimeout}, {"cportrange", ports}});
}

// A SOCKS server as a peer entry, for the requests with `profiles` (empty:
// every request).
struct SocksPeer {
    int port;
    std::string kind, user = "", password = "", profiles = "", host = "127.0.0.1";
};

std::string forward_xml(const std::vector<SocksPeer>& peers) {
    vtest::SectionXml x("forward");
    x.set("enabled", true);
    for (const SocksPeer& p : peers)
        x.entry("peer", {{"comment", "socks"},
                         {"profiles", p.profiles},
                         {"host", p.host},
                         {"user", p.user},
                         {"password", p.password},
                         {"port", p.port},
                         {"kind", p.kind},
                         {"protocols", "http,ftp,connect"}});
    return x.xml();
}

// A forward section with one SOCKS server on 127.0.0.1.
std::string socks_forward_xml(int port, const std::string& kind, const std::string& user = "",
                              const std::string& password = "") {
    return forward_xml({{port, kind, user, password}});
}

// A profiles entry that adds `add` to requests whose path matches `file`.
vtest::Fields profile(const std::string& file, const std::string& add) {
    return {{"logprofiles", true}, {"file", file}, {"recurring", true}, {"addprofiles", add}};
}

// The FTP section, passive or active.
std::string ftp_xml(bool passive) {
    return vtest::SectionXml("ftp")
        .set({{"passive", passive}, {"timeout", 10}, {"ftpuser", "anonymous"}, {"ftppassword", "proxy@"}})
        .xml();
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

TEST(Socks, PooledConnectionsStayWithTheirPeerAndUser) {
    if (!vtest::dante_available() || !vtest::PamStack::available()) GTEST_SKIP() << "dante or pam_wrapper is missing";
    vtest::DantePeer first(false), second(false), auth(true);
    ASSERT_TRUE(first.started() && second.started() && auth.started());
    ScriptedOrigin origin(ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    // Requests for /a/ take one peer entry, those for /b/ the other.
    const std::string profiles = vtest::SectionXml("profiles")
                                     .entry("profile", profile("^/a/", "a"))
                                     .entry("profile", profile("^/b/", "b"))
                                     .xml();
    struct Case {
        const char* what;
        SocksPeer a, b;
        int connections;  // to the origin, for both requests
    };
    const std::vector<Case> cases = {
        {"the same peer and user: one connection serves both", {first.port(), "socks5", "", "", "a"},
         {first.port(), "socks5", "", "", "b"}, 1},
        {"two peers", {first.port(), "socks5", "", "", "a"}, {second.port(), "socks5", "", "", "b"}, 2},
        {"two users of one peer", {auth.port(), "socks5", "alice", "secret", "a"},
         {auth.port(), "socks5", "bob", "builder", "b"}, 2},
        {"SOCKS4 and SOCKS5 of one server", {first.port(), "socks4", "", "", "a"},
         {first.port(), "socks5", "", "", "b"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = origin.connections();
        ProxyUnderTest proxy(vtest::loopback_access_xml() + general(10) + profiles + forward_xml({c.a, c.b}), ALL_LOG);
        // One client connection: its worker pools the upstream connection
        // after the first response, before it reads the second request.
        std::unique_ptr<vtest::Conn> client = vtest::connect_local(proxy.port());
        ASSERT_TRUE(client);
        for (const char* path : {"/a/page", "/b/page"}) {
            client->send("GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
            Response r = vtest::read_response(*client, false, 20s);
            EXPECT_EQ(r.status, 200) << path << "\n" << r.head;
            EXPECT_EQ(r.body, "hello") << path;
        }
        EXPECT_EQ(origin.connections() - before, c.connections);
        // The credentials travel to the peer, never into the log.
        EXPECT_FALSE(has(proxy.error_log(), "builder")) << proxy.error_log();
    }
}

// ---------------------------------------------------------------- FTP through a SOCKS server

TEST(Socks, FtpDataConnectionsGoThroughThePeer) {
    if (!vtest::dante_available() || !vtest::vsftpd_available()) GTEST_SKIP() << "dante or vsftpd is missing";
    vtest::VsftpdPeer ftp;
    ASSERT_TRUE(ftp.started());
    const std::string file = vtest::random_bytes(100000, 3);
    ftp.put("pub/file.bin", file);
    // dante listens on another loopback address than the FTP server: a data
    // connection made to the control connection's peer reaches nobody.
    vtest::DantePeer dante(false, "127.0.0.2");
    ASSERT_TRUE(dante.started());
    struct Case {
        const char* what;
        std::string kind;
        bool passive;
    };
    const std::vector<Case> cases = {
        {"SOCKS5", "socks5", true},
        {"SOCKS4", "socks4", true},
        // The server could not reach a listener of the proxy through the
        // peer: passive all the same.
        {"SOCKS5 with active mode configured", "socks5", false},
    };
    auto count = [](const std::vector<std::string>& commands, const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& command : commands) n += command.rfind(prefix, 0) == 0;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = ftp.commands();
        const std::size_t pasv = count(before, "PASV"), transfers = count(before, "LIST") + count(before, "RETR");
        ProxyUnderTest proxy(vtest::loopback_access_xml() + general(10) + ftp_xml(c.passive) +
                                 forward_xml({{dante.port(), c.kind, "", "", "", "127.0.0.2"}}),
                             ALL_LOG);
        Response r = vtest::proxy_request(proxy.port(), get_request(ftp.url("/pub/file.bin"), "127.0.0.1"), 20s);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_TRUE(r.body == file) << r.body.size() << " bytes";
        Response listing = vtest::proxy_request(proxy.port(), get_request(ftp.url("/pub/"), "127.0.0.1"), 20s);
        EXPECT_EQ(listing.status, 200) << listing.head;
        EXPECT_TRUE(has(listing.body, "<a href=\"./file.bin\">")) << listing.body;
        // Every data connection (the file's directory entry, the file, the
        // listing) was passive.
        const std::vector<std::string> commands = ftp.commands();
        EXPECT_EQ(count(commands, "PASV") - pasv, count(commands, "LIST") + count(commands, "RETR") - transfers);
        EXPECT_GE(count(commands, "PASV") - pasv, 2u);
        EXPECT_EQ(count(commands, "PORT"), 0u);
        std::vector<std::string> records = proxy.wait_records(2);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_TRUE(has(records[0], "/200 100000 GET ")) << records[0];
    }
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

TEST(Socks, RepliesOfTheWrongVersionOrAddressTypeAreRefused) {
    // Each server grants, but in a reply the proxy must not take for a
    // grant; the origin's answer follows it at once. The refusal ends the
    // request at once: the client connection is closed, its worker free.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nscript";
    std::string socks5_v4 = vtest::socks5_reply(0, 1);
    socks5_v4[0] = '\x04';
    struct Case {
        const char* what;
        std::string kind;
        vtest::SocksScript script;
    };
    const std::vector<Case> cases = {
        {"SOCKS4 reply of version 4", "socks4",
         {4, 0, 0, std::string("\x04\x5a\x00\x00\x00\x00\x00\x00", 8), 0, answer}},
        {"SOCKS5 method choice of version 4", "socks5", {5, 0, 0, vtest::socks5_reply(0, 1), 0, answer, 4}},
        {"SOCKS5 connect reply of version 4", "socks5", {5, 0, 0, socks5_v4, 0, answer}},
        {"SOCKS5 bound address of type 0", "socks5", {5, 0, 0, vtest::socks5_reply(0, 0), 0, answer}},
        {"SOCKS5 bound address of type 9", "socks5", {5, 0, 0, vtest::socks5_reply(0, 9), 0, answer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vtest::ScriptedSocks server(c.script);
        ProxyUnderTest proxy(vtest::loopback_access_xml() + general(10) + socks_forward_xml(server.port(), c.kind),
                             ALL_LOG);
        std::unique_ptr<vtest::Conn> client = vtest::connect_local(proxy.port());
        ASSERT_TRUE(client);
        client->send(get_request("http://127.0.0.1/page", "127.0.0.1"));
        Response r = vtest::read_response(*client, false, 20s);
        EXPECT_EQ(r.status, 503) << r.head << r.body;
        EXPECT_EQ(r.header("X-Template").value_or(""), "noconnect");
        EXPECT_TRUE(client->closed_within(10s));
        std::vector<std::string> records = proxy.wait_records(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(has(records[0], "/503 ")) << records[0];
        EXPECT_TRUE(has(proxy.error_log(), failure_line(c.kind, server.port()))) << proxy.error_log();
    }
}

}  // namespace

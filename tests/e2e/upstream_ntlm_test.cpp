// NTLM towards an upstream proxy, against real squid: with samba's
// ntlm_auth checking the forward entry's account for real, a GET, a
// 100 KiB POST and a CONNECT go through, each as type 1, type 2 and type 3
// on one upstream connection (squid logs 407, 407, 200 from one client
// port), the origin gets the POST's body once, a proved connection is not
// pooled for the next request, a wrong password ends in the upstream's
// refusal after one handshake, and neither the password nor any NTLM
// message reaches the error log. A scripted upstream answering with a 2 KiB
// type-2 message gets the failure line and the client a clean page; a body
// relayed past the upload buffer cannot be sent again, and the challenge
// (Basic or NTLM) goes to the client.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "samba_peers.h"
#include "test_support.h"
#include "tunnel_peers.h"

namespace {

using namespace std::chrono_literals;
using vtest::Conn;
using vtest::ProxyUnderTest;
using vtest::Response;
using vtest::ScriptedOrigin;

const std::vector<std::string> ALL_LOG = {"-d", "268435455"};

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::string forward_xml(int port, const std::string& user, const std::string& password, const std::string& domain) {
    return vtest::SectionXml("forward")
        .set("enabled", true)
        .entry("peer", {{"comment", "ntlm"},
                        {"host", "127.0.0.1"},
                        {"user", user},
                        {"password", password},
                        {"domain", domain},
                        {"port", port},
                        {"kind", "http"},
                        {"protocols", "http,ftp,connect"}})
        .xml();
}

std::string config(int upstream, const std::string& password, const std::string& upload_buffer = "1m") {
    return vtest::loopback_access_xml() +
           vtest::general_settings_xml({{"cportrange", "1-65535"}, {"maxubuffer", upload_buffer}}) +
           forward_xml(upstream, vtest::SAMBA_USER, password, vtest::SAMBA_DOMAIN);
}

// squid's access-log lines ("127.0.0.1:PORT TCP_.../STATUS METHOD URL USER")
// for `url`, in order: the status of each and the client address and port
// it came from.
struct Logged {
    std::string client, status;
};
std::vector<Logged> squid_lines(const std::string& log, const std::string& url) {
    std::vector<Logged> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!has(line, " " + url + " ")) continue;
        std::istringstream words(line);
        std::string client, code;
        words >> client >> code;
        lines.push_back({client, code.substr(code.find('/') + 1)});
    }
    return lines;
}

// The statuses squid logged for `url`, and whether the last two (the
// answers to the type-1 and the type-3 messages) came on one connection.
std::string handshake(const std::string& log, const std::string& url) {
    std::vector<Logged> lines = squid_lines(log, url);
    std::string shown;
    for (const Logged& l : lines) shown += (shown.empty() ? "" : " ") + l.status;
    const bool one = lines.size() >= 2 && lines[lines.size() - 1].client == lines[lines.size() - 2].client;
    if (lines.size() < 2) return shown;
    return shown + (one ? ", one connection" : ", two connections");
}

// handshake() once squid has logged `count` requests for `url` (it logs a
// tunnel when it ends), or as it stands after ten seconds.
std::string logged_handshake(const vtest::NtlmSquid& squid, const std::string& url, std::size_t count = 3) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (squid_lines(squid.access_log(), url).size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    return handshake(squid.access_log(), url);
}

// Every NTLM message in Base64 begins with the signature's form.
constexpr const char* NTLM_BASE64 = "TlRMTVNTUA";

TEST(UpstreamNtlm, RequestsAndTunnelsThroughSquidCheckingRealPasswords) {
    if (!vtest::samba_available() || !vtest::squid_ntlm_available())
        GTEST_SKIP() << "samba, winbind, nss_wrapper or squid is not installed";
    vtest::SambaPeer samba;
    ASSERT_TRUE(samba.running());
    vtest::NtlmSquid squid(&samba);
    ASSERT_TRUE(squid.started());

    // The origin answers with what it received: one line per request.
    ScriptedOrigin origin([](ScriptedOrigin& o, Conn& conn, int) {
        while (auto raw = o.read_request(conn)) {
            vtest::ReceivedRequest req = vtest::parse_request(*raw);
            const std::string body = req.head.substr(0, req.head.find(' ')) + " " +
                                     std::to_string(req.body.size()) + "\n";
            conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    });
    ScriptedOrigin echo([](ScriptedOrigin&, Conn& conn, int) { conn.send(conn.read_exact(6, 10s)); });
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    {
        ProxyUnderTest proxy(config(squid.port(), vtest::SAMBA_PASSWORD), ALL_LOG);
        Response get = vtest::proxy_request(proxy.port(), "GET " + base + "/get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(get.status, 200) << get.head;
        EXPECT_EQ(get.body, "GET 0\n");

        const std::string upload(100 * 1024, 'u');
        Response post = vtest::proxy_request(
            proxy.port(), "POST " + base + "/post HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                          "Content-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload);
        EXPECT_EQ(post.status, 200) << post.head;
        EXPECT_EQ(post.body, "POST " + std::to_string(upload.size()) + "\n");

        // A connection NTLM proved is not pooled, not even for the next
        // request of the same client: that one proves a connection of its
        // own.
        auto client = vtest::connect_local(proxy.port());
        ASSERT_TRUE(client);
        for (const char* path : {"/first", "/again"}) {
            client->send("GET " + base + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            Response again = vtest::read_response(*client, false, 10s);
            EXPECT_EQ(again.status, 200) << again.head;
        }

        auto tunnel = vtest::connect_local(proxy.port());
        ASSERT_TRUE(tunnel);
        const std::string target = "127.0.0.1:" + std::to_string(echo.port());
        tunnel->send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        EXPECT_EQ(tunnel->read_header(10s).value_or(""), "HTTP/1.1 200 Connection Established\r\n\r\n");
        tunnel->send("ping\r\n");
        EXPECT_EQ(tunnel->read_exact(6, 10s), "ping\r\n");

        // The POST's body reached the origin once, and only the POST had one.
        int posts = 0;
        for (const std::string& raw : origin.requests()) {
            if (raw.rfind("POST ", 0) != 0) continue;
            posts++;
            EXPECT_EQ(vtest::parse_request(raw).body, upload);
        }
        EXPECT_EQ(posts, 1);

        // Each went as three requests, the last two (type 1 and type 3) on
        // one connection.
        tunnel->close();
        for (const std::string& url : {base + "/get", base + "/post", base + "/first", base + "/again", target})
            EXPECT_EQ(logged_handshake(squid, url), "407 407 200, one connection") << squid.access_log();
        const std::string log = squid.access_log();
        EXPECT_TRUE(has(log, "VELOTEST\\ftp") || has(log, "VELOTEST\\\\ftp")) << log;
        EXPECT_TRUE(has(proxy.error_log(), "got NTLM header"));
        EXPECT_FALSE(has(proxy.error_log(), vtest::SAMBA_PASSWORD));
        EXPECT_FALSE(has(proxy.error_log(), NTLM_BASE64));
    }
    {
        // A wrong password: one handshake, and squid's refusal goes to the
        // client.
        ProxyUnderTest proxy(config(squid.port(), "wrong-password"), ALL_LOG);
        Response r = vtest::proxy_request(proxy.port(), "GET " + base + "/wrong HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(r.status, 407) << r.head;
        EXPECT_EQ(logged_handshake(squid, base + "/wrong"), "407 407 407, one connection")
            << squid.access_log();
        EXPECT_FALSE(has(proxy.error_log(), "wrong-password"));
        EXPECT_FALSE(has(proxy.error_log(), NTLM_BASE64));
    }
}

// A scripted upstream proxy answers the type-1 message with a type-2
// message of 2 KiB, larger than the client side can hold: the handshake
// stops with the failure line, the client gets the "badresponse" page, and
// the proxy goes on serving.
TEST(UpstreamNtlm, AnOversizedChallengeEndsInAPageNotACrash) {
    std::string type2(2048, 'x');
    type2.replace(0, 12, std::string("NTLMSSP\0\x02\0\0\0", 12));
    const std::string challenge = "NTLM " + vtest::base64(type2);
    ScriptedOrigin upstream([&](ScriptedOrigin& o, Conn& conn, int) {
        while (auto req = o.read_request(conn)) {
            const bool type1 = has(*req, "Proxy-Authorization: NTLM ");
            conn.send(std::string("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: ") +
                      (type1 ? challenge : "NTLM") + "\r\nContent-Length: 0\r\n\r\n");
        }
    });
    ProxyUnderTest proxy(config(upstream.port(), "secret"), ALL_LOG);
    for (int i = 0; i < 2; i++) {
        Response r = vtest::proxy_request(proxy.port(), "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(r.status, 502) << r.head;
        EXPECT_TRUE(has(r.head, "X-Template: badresponse")) << r.head;
    }
    EXPECT_TRUE(proxy.server().running());
    const std::string log = proxy.error_log();
    EXPECT_TRUE(has(log, "failed to send ntlm response")) << log;
    EXPECT_TRUE(has(log, "NTLM challenge of upstream proxy")) << log;
    EXPECT_FALSE(has(log, "secret"));
    EXPECT_FALSE(has(log, NTLM_BASE64));
}

// A body larger than the upload buffer is relayed as it arrives and went
// out with the first request: a challenge to it cannot be answered by
// sending the request again, whatever the scheme, and goes to the client.
TEST(UpstreamChallenge, ABodyRelayedPastTheUploadBufferLeavesTheChallengeToTheClient) {
    for (const std::string offer : {"Basic realm=\"tests\"", "NTLM"}) {
        SCOPED_TRACE(offer);
        ScriptedOrigin upstream([&](ScriptedOrigin& o, Conn& conn, int) {
            while (auto req = o.read_request(conn, 15s)) {
                if (has(*req, "Proxy-Authorization: "))
                    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                else
                    conn.send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + offer +
                              "\r\nContent-Length: 0\r\n\r\n");
            }
        });
        ProxyUnderTest proxy(config(upstream.port(), "secret", "10k"));
        const std::string upload(50 * 1024, 'v');
        Response r = vtest::proxy_request(proxy.port(),
                                          "POST http://127.0.0.1:9/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                              std::to_string(upload.size()) + "\r\n\r\n" + upload,
                                          30s);
        EXPECT_EQ(r.status, 407) << r.head;
        ASSERT_EQ(upstream.requests().size(), 1u);
        EXPECT_EQ(vtest::parse_request(upstream.requests()[0]).body, upload);
    }
}

}  // namespace


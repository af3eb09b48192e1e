// The real server started with "-c http://...": the configuration comes
// through the internal HTTP client, and only a whole 200 answer is loaded
// (a 404 page that would parse as a configuration, or a body over the
// client's cap, leaves the server unconfigured with a line saying why); an
// https:// URL only over TLS with the server's certificate verified.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(ConfigurationByUrl, OnlyAWhole200AnswerIsLoaded) {
    // Every answer carries a configuration that admits the test's client.
    const std::string config = vtest::config_document(vtest::loopback_access_xml() + vtest::general_settings_xml());
    vtest::ScriptedOrigin server([&](vtest::ScriptedOrigin& o, vtest::Conn& conn, int) {
        std::optional<std::string> raw = o.read_request(conn, 5s);
        if (!raw) return;
        std::string status = "200 OK", length = std::to_string(config.size());
        if (raw->rfind("GET /missing.xml ", 0) == 0) status = "404 Not Found";
        if (raw->rfind("GET /huge.xml ", 0) == 0) length = "17000000";
        conn.send("HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " + length +
                  "\r\nConnection: close\r\n\r\n" + config);
        conn.close();
    });
    vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\norigin"));
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());

    struct Case {
        const char* name;
        std::string path;
        bool loaded;
        std::vector<std::string> lines;
    } cases[] = {
        {"the document", "/velostrim.xml", true, {}},
        {"an error page", "/missing.xml", false,
         {"configuration from URL " + base + "/missing.xml not loaded: status 404"}},
        {"too large", "/huge.xml", false,
         {"internal client: response from " + base + "/huge.xml exceeds 16777216 bytes",
          "configuration from URL " + base + "/huge.xml not loaded: no usable answer"}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // The later -c wins over the file the fixture writes.
        vtest::ProxyUnderTest p("", {"-c", base + t.path});
        vtest::Response r = vtest::proxy_request(
            p.port(), "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n", 10s);
        if (t.loaded) {
            EXPECT_EQ(r.status, 200) << r.head << p.error_log();
            EXPECT_EQ(r.body, "origin");
        } else {
            // Unconfigured, the server admits nobody.
            EXPECT_EQ(r.header("X-Template").value_or(""), "noaccess") << r.head;
            for (const std::string& line : t.lines) EXPECT_TRUE(has(p.error_log(), line)) << p.error_log();
        }
    }
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(ConfigurationByUrl, HttpsIsFetchedOnlyOverVerifiedTls) {
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed";
    vtest::TempDir certs;
    if (!vtest::make_test_certificate(certs)) GTEST_SKIP() << "openssl could not make a certificate";
    const int tls_port = vtest::free_port();
    vtest::NginxOrigin nginx("    listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\n    ssl_certificate " +
                             certs.file("cert.pem") + ";\n    ssl_certificate_key " + certs.file("key.pem") + ";\n");
    ASSERT_TRUE(nginx.started());
    nginx.put("velostrim.xml", vtest::config_document(vtest::loopback_access_xml()));
    vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\norigin"));
    const std::string url = "https://localhost:" + std::to_string(tls_port) + "/velostrim.xml";
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    const std::string request = "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n";

    {
        // The certificate is not trusted: nothing is loaded.
        vtest::ProxyUnderTest p("", {"-c", url});
        vtest::Response r = vtest::proxy_request(p.port(), request, 10s);
        EXPECT_EQ(r.header("X-Template").value_or(""), "noaccess") << r.head;
        EXPECT_TRUE(has(p.error_log(), "configuration from URL " + url + " not loaded: no usable answer"))
            << p.error_log();
    }
    // Trusted through the TLS library's own setting, inherited by the server.
    setenv("SSL_CERT_FILE", certs.file("cert.pem").c_str(), 1);
    vtest::ProxyUnderTest p("", {"-c", url});
    unsetenv("SSL_CERT_FILE");
    vtest::Response r = vtest::proxy_request(p.port(), request, 10s);
    EXPECT_EQ(r.body, "origin") << r.head << p.error_log();
    // The untrusted handshake never carried a request.
    EXPECT_TRUE(vtest::wait_until([&] { return nginx.requests_for("/velostrim.xml") == 1; }, 5s,
                                  "one request for the configuration in nginx's log"));
}

}  // namespace

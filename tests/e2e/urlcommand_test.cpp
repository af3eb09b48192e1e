// URL commands through the real proxy, with a scripted origin that records
// every byte it received: labels never reach the origin, a page's commands
// follow it to its own host only, forged lines stay impossible, the access
// entry's permission is enforced, and the commands that answer by
// themselves answer.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::ProxyUnderTest;
using vtest::Response;
using vtest::ScriptedOrigin;

// Canned origin answer with a two-byte body: a body of "ok" shows the origin answered, not one of
// the proxy's own pages.
const std::string OK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The access entry of the tests with `allow` as its permissions.
std::string access_allowing(const std::string& allow) { return vtest::loopback_access_xml("", "", allow); }

// Lowercases its own copy so "XX--bypass" is caught as well as "xx--bypass"; any "xx--" anywhere
// counts as a label that survived.
bool holds_label(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return text.find("xx--") != std::string::npos;
}

// Counts overlapping matches too, since each search resumes one byte past the last match's start:
// "aa" occurs twice in "aaa". Used on the error log to count command lines.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) n++;
    return n;
}

// Host is a fixed placeholder; `extra` must end with its own CRLF, because only the blank line
// closing the head is appended.
std::string get(const std::string& url, const std::string& extra = "") {
    return "GET " + url + " HTTP/1.1\r\nHost: example\r\n" + extra + "\r\n";
}

// Both cases carry "fresh" and "bypass" with options "fa" in the host, once in the request line
// and once only in the Host line.
TEST(UrlCommands, LabelsAreTakenOutBeforeAnythingReachesTheOrigin) {
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    ProxyUnderTest proxy(vtest::loopback_access_xml());
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"proxy request", "GET http://xx--fresh.XX--bypass[fa]." + at + "/p?q=1 HTTP/1.1\r\nHost: xx--fresh." + at +
                              "\r\n\r\n"},
        {"transparent request named by its Host line", "GET /p?q=1 HTTP/1.1\r\nHost: xx--fresh.xx--bypass[fa]." + at +
                                                           "\r\n\r\n"},
    };
    // Each case must add exactly one origin request, so a retry or an extra fetch fails the
    // ASSERT.
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = vtest::proxy_request(proxy.port(), c.request);
        EXPECT_EQ(r.status, 200) << r.head;
        ASSERT_EQ(origin.requests().size(), ++n);
        vtest::ReceivedRequest got = vtest::parse_request(origin.requests().back());
        // A prefix check: the origin gets origin-form "/p?q=1" whether the client sent an absolute
        // URL or only a path.
        EXPECT_EQ(got.head.rfind("GET /p?q=1 HTTP/1.1\r\n", 0), 0u) << got.head;
        EXPECT_EQ(got.header("Host").value_or(""), at);
        EXPECT_FALSE(holds_label(got.head)) << got.head;
        std::vector<std::string> records = proxy.wait_records(n);
        // The access record names the URL with its labels already removed.
        EXPECT_NE(records.back().find(" http://" + at + "/p?q=1 "), std::string::npos) << records.back();
    }
    // One bypass line per request, two in all; polled because the error log can lag the responses.
    // The first case also names "fresh" in its Host line, yet "fresh" is expected only twice.
    EXPECT_TRUE(vtest::wait_until([&] { return count(proxy.server().out(), "command: bypass, options: fa") == 2; },
                                  5s, "the commands in the error log"));
    EXPECT_EQ(count(proxy.server().out(), "command: fresh"), 2u);
}

TEST(UrlCommands, RefererCarriesCommandsToItsOwnHostOnly) {
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    ProxyUnderTest proxy(vtest::loopback_access_xml());

    // An image of a page fetched with commands: sent back to its own URL
    // with the commands, by the proxy alone.
    Response r = vtest::proxy_request(proxy.port(), get("http://" + at + "/img.png?s=1",
                                                        "Referer: http://xx--bypass[-f]." + at + "/page\r\n"));
    // The proxy answers the image itself with an empty redirect to the labelled URL, so the origin
    // sees nothing.
    EXPECT_EQ(r.status, 302) << r.head;
    EXPECT_EQ(r.header("Location").value_or(""), "http://xx--bypass[-f]." + at + "/img.png?s=1");
    EXPECT_EQ(r.header("Content-Length").value_or(""), "0");
    EXPECT_EQ(origin.requests().size(), 0u);
    std::vector<std::string> records = proxy.wait_records(1);
    // The record shows status 302 with size 0 and the URL without labels.
    EXPECT_NE(records.back().find("/302 0 GET http://" + at + "/img.png?s=1 "), std::string::npos) << records.back();
    EXPECT_NE(proxy.records("extended.log").back().find("\" 302 0 "), std::string::npos);

    // A form posted from such a page goes on, with the commands and a
    // Referer that lost only its labels.
    const std::string tail = at + "/a/b?c=d:e&f=%2F&g=h+i#j";
    // The tail holds a colon, an encoded slash, a plus and a fragment, to show that rebuilding the
    // Referer changes nothing but the labels.
    r = vtest::proxy_request(proxy.port(), "POST http://" + at + "/form HTTP/1.1\r\nHost: " + at +
                                               "\r\nReferer: http://xx--template[unknown]." + tail +
                                               "\r\nContent-Length: 3\r\n\r\nx=1");
    // The adopted command answers with its page instead of the origin.
    EXPECT_EQ(r.header("X-Template").value_or(""), "unknown") << r.head;
    EXPECT_EQ(origin.requests().size(), 0u);

    r = vtest::proxy_request(proxy.port(), "POST http://" + at + "/form HTTP/1.1\r\nHost: " + at +
                                               "\r\nReferer: http://xx--fresh." + tail +
                                               "\r\nContent-Length: 3\r\n\r\nx=1");
    EXPECT_EQ(r.status, 200) << r.head;
    ASSERT_EQ(origin.requests().size(), 1u);
    vtest::ReceivedRequest got = vtest::parse_request(origin.requests().back());
    EXPECT_EQ(got.header("Referer").value_or(""), "http://" + tail);
    EXPECT_EQ(got.body, "x=1");

    // Another host's page passes nothing on: "offline" would answer with
    // the "nocache" page.
    r = vtest::proxy_request(proxy.port(), get("http://" + at + "/third-party.js",
                                               "Referer: http://xx--offline.localhost:1/page\r\n"));
    // The Referer's host, localhost:1, is not the request's host, so "offline" is not adopted. Its
    // label is still stripped from the Referer passed on.
    EXPECT_EQ(r.status, 200) << r.head;
    ASSERT_EQ(origin.requests().size(), 2u);
    got = vtest::parse_request(origin.requests().back());
    EXPECT_EQ(got.header("Referer").value_or(""), "http://localhost:1/page");
    // No byte the origin received in this test held a label.
    for (const std::string& raw : origin.requests()) EXPECT_FALSE(holds_label(raw)) << raw;
}

TEST(UrlCommands, DecodedLineBreaksNeverMakeAHeaderLine) {
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    ProxyUnderTest proxy(vtest::loopback_access_xml());
    // The template option holds a percent-encoded CR LF followed by a header.
    const std::string forged = "xx--template[%0d%0aX-Forged:%20yes]." + at;

    // In the Referer the label is no command: no redirect carries it, and
    // the Referer goes on as the client wrote it.
    Response r = vtest::proxy_request(proxy.port(), get("http://" + at + "/", "Referer: http://" + forged + "/\r\n"));
    // As a Referer, the forged label is forwarded as written, still percent-encoded, and no
    // X-Forged line appears on either side.
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.head.find("X-Forged"), std::string::npos) << r.head;
    ASSERT_EQ(origin.requests().size(), 1u);
    vtest::ReceivedRequest got = vtest::parse_request(origin.requests().back());
    EXPECT_EQ(got.head.find("\nX-Forged"), std::string::npos) << got.head;
    EXPECT_EQ(got.header("Referer").value_or(""), "http://" + forged + "/");

    // In the host the request is refused before anything else.
    r = vtest::proxy_request(proxy.port(), get("http://" + forged + "/"));
    // In the host it is a 400, and the origin count stays at one.
    EXPECT_EQ(r.status, 400) << r.head;
    EXPECT_EQ(r.head.find("X-Forged"), std::string::npos) << r.head;
    EXPECT_EQ(origin.requests().size(), 1u);
    // Waiting for both records makes sure the refused request has been handled before the proxy's
    // output is searched.
    proxy.wait_records(2);
    EXPECT_EQ(proxy.server().out().find("\nX-Forged"), std::string::npos);
}

// A host made only of labels leaves no host: the connection closes without a byte, and only the
// logs record the refusal.
TEST(UrlCommands, HostOfLabelsOnlyIsRefusedWithoutAPage) {
    ProxyUnderTest proxy(vtest::loopback_access_xml());
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    conn->send(get("http://xx--bypass./"));
    EXPECT_EQ(conn->read_to_close(5s), "");
    std::vector<std::string> records = proxy.wait_records(1);
    EXPECT_NE(records.back().find(" TCP_DENIED/400 0 GET "), std::string::npos) << records.back();
    EXPECT_NE(proxy.records("extended.log").back().find("\"security-restrictions invalid url command\""),
              std::string::npos);
}

TEST(UrlCommands, ManyLabelsGiveSixteenCommands) {
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    ProxyUnderTest proxy(vtest::loopback_access_xml());
    // Each "xx--c." is six bytes: 300 make 1,800 bytes in the request line, and 2,500 make 15,000
    // bytes in a header line.
    auto labels = [](int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += "xx--c.";
        return out;
    };
    // As many as a request line holds, then as many as a header line holds.
    Response r = vtest::proxy_request(proxy.port(), get("http://" + labels(300) + at + "/"));
    EXPECT_EQ(r.status, 200) << r.head;
    r = vtest::proxy_request(proxy.port(), "POST http://" + at + "/ HTTP/1.1\r\nHost: " + at + "\r\nReferer: http://" +
                                               labels(2500) + at + "/\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 200) << r.head;
    ASSERT_EQ(origin.requests().size(), 2u);
    for (const std::string& raw : origin.requests()) EXPECT_FALSE(holds_label(raw)) << raw.substr(0, 200);
    proxy.wait_records(2);
    // 32 is sixteen per request: every label is stripped, but only sixteen become commands. The
    // trailing newline keeps lines for longer command names out of the count.
    EXPECT_EQ(count(proxy.server().out(), "command: c\n"), 32u);
}

TEST(UrlCommands, WithoutThePermissionCommandsAreDropped) {
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    // The allowed permissions name no URL commands. The label is still removed, and the request
    // goes to the origin as if it had none.
    ProxyUnderTest proxy(access_allowing("proxy,bypass"));
    Response r = vtest::proxy_request(proxy.port(), get("http://xx--template[blocked]." + at + "/"));
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "ok");
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_FALSE(holds_label(origin.requests().back()));
    EXPECT_TRUE(vtest::wait_until(
        [&] { return proxy.server().out().find("[IP:127.0.0.1] URL Command not permitted") != std::string::npos; }, 5s,
        "the refusal in the error log"));
}

TEST(UrlCommands, CommandsThatAnswerByThemselves) {
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    ProxyUnderTest proxy(vtest::loopback_access_xml());
    struct Case {
        const char* label;
        int status;
        const char* page;    // X-Template of the answer
        std::string record;  // in the native record
    } cases[] = {
        {"xx--template[blocked].", 200, "blocked", "/200 "},
        {"xx--template.", 200, "unknown", "/200 "},
        {"xx--template[nosuchpage].", 404, "unknown", "/404 "},
        // Nothing is cached: a request for the cache only has nothing.
        {"xx--offline.", 404, "nocache", "TCP_MISS/404 "},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Response r = vtest::proxy_request(proxy.port(), get("http://" + std::string(c.label) + at + "/page"));
        EXPECT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, c.status) << r.head;
        EXPECT_EQ(r.header("X-Template").value_or(""), c.page);
        std::vector<std::string> records = proxy.wait_records(++n);
        EXPECT_NE(records.back().find(c.record), std::string::npos) << records.back();
        EXPECT_NE(records.back().find(" http://" + at + "/page "), std::string::npos) << records.back();
    }
    // Every case was answered by the proxy alone.
    EXPECT_EQ(origin.requests().size(), 0u);
}

TEST(UrlCommands, RedirectsOnTheSameSchemeKeepTheCommands) {
    // The origin redirects to the Location named by the request's path.
    ScriptedOrigin origin([](ScriptedOrigin& o, vtest::Conn& conn, int) {
        while (std::optional<std::string> raw = o.read_request(conn)) {
            // Skips "GET " and takes the request target up to the next space.
            std::string target = raw->substr(4, raw->find(' ', 4) - 4);
            std::string location = target == "/absolute"  ? "http://example.test/next"
                                   : target == "/to-tls" ? "https://example.test/next"
                                   : target == "/path"   ? "/next"
                                                         : "next";
            conn.send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
        }
    });
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    ProxyUnderTest proxy(vtest::loopback_access_xml());
    struct Case {
        const char* path;
        std::string location;
    } cases[] = {
        {"/absolute", "http://xx--fresh.example.test/next"},
        {"/to-tls", "https://example.test/next"},
        {"/path", "http://xx--fresh." + at + "/next"},
        {"/dir/relative", "http://xx--fresh." + at + "/dir/next"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Response r = vtest::proxy_request(proxy.port(), get("http://xx--fresh." + at + c.path));
        EXPECT_EQ(r.status, 302) << r.head;
        EXPECT_EQ(r.header("Location").value_or(""), c.location);
    }
    for (const std::string& raw : origin.requests()) EXPECT_FALSE(holds_label(raw)) << raw;
}

TEST(UrlCommands, HttpsFetchesOverTlsOnAConnectionOfItsOwn) {
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed";
    vtest::TempDir certs;
    if (!vtest::make_test_certificate(certs)) GTEST_SKIP() << "openssl could not make a certificate";
    int tls_port = vtest::free_port();
    vtest::NginxOrigin nginx("    listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\n    ssl_certificate " +
                             certs.file("cert.pem") + ";\n    ssl_certificate_key " + certs.file("key.pem") + ";\n");
    ASSERT_TRUE(nginx.started());
    nginx.put("secret.txt", "over tls\n");
    const std::string at = "localhost:" + std::to_string(tls_port);
    // The proxy starts with SSL_CERT_FILE naming the test certificate; the variable is removed
    // right after, so nothing later in the run sees it.
    setenv("SSL_CERT_FILE", certs.file("cert.pem").c_str(), 1);
    ProxyUnderTest proxy(vtest::loopback_access_xml());
    unsetenv("SSL_CERT_FILE");

    // One client connection: the pooled TLS connection must serve the
    // second "https" request, never the plain one in between.
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    struct Case {
        std::string url;
        bool tls;
    } cases[] = {
        {"http://xx--https." + at + "/secret.txt", true},
        {"http://" + at + "/secret.txt", false},
        {"http://xx--https." + at + "/secret.txt", true},
    };
    // All three go over one client connection, in the order TLS, plain, TLS, so a pooled TLS
    // connection serving the plain request would change the middle answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        conn->send(get(c.url));
        Response r = vtest::read_response(*conn);
        ASSERT_TRUE(r.complete) << r.head;
        if (c.tls) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "over tls\n");
        } else {
            // nginx's answer to plain text on its TLS port.
            EXPECT_EQ(r.status, 400);
        }
    }
}

}  // namespace

// The header filter and the cookie filter through the real server, as a new
// user tries them with nginx or a scripted origin behind it: a client line
// removed, a server line added last, a POST under an allow-first list, an
// insert that would break framing refused at load, both filters on a cache
// hit as on a fresh response, and privoxy as the reference for the lines
// that pass.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_peers.h"
#include "privoxy_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::Conn;
using vtest::Response;
using vtest::ScriptedOrigin;

// Errors, warnings and the header and cookie filters' lines on the console.
const std::string LOG_LEVELS = std::to_string(0x8 | 0x20 | 0x1000000 | 0x2000000);

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

struct HeaderEntry {
    std::string name;
    std::string value;
    std::string applyto;
};

struct Filters {
    bool allowfirst = false;
    std::vector<HeaderEntry> allow{};
    std::vector<HeaderEntry> deny{};
    std::vector<HeaderEntry> insert{};
    std::string cookie_deny_domain{};  // a deny entry for incoming cookies; empty: none

    std::string xml() const {
        vtest::SectionXml h("header-filtering");
        h.set({{"enabled", true}, {"allowfirst", allowfirst}});
        auto add = [&h](const char* kind, const std::vector<HeaderEntry>& list) {
            for (const HeaderEntry& e : list)
                h.entry(kind, {{"name", e.name}, {"value", e.value}, {"applyto", e.applyto}});
        };
        add("allow", allow);
        add("deny", deny);
        add("insert", insert);
        vtest::SectionXml c("cookies-filtering");
        c.set("enabled", true);
        if (!cookie_deny_domain.empty())
            c.entry("deny", {{"direction", "incoming"}, {"domain", cookie_deny_domain}});
        return h.xml() + c.xml();
    }
};

std::string sections(const Filters& f, const std::string& more = "") {
    return vtest::loopback_access_xml() + vtest::general_settings_xml() + f.xml() + more;
}

Response get(int port, const std::string& url, const std::string& lines = "") {
    const std::string authority = url.substr(7, url.find('/', 7) - 7);
    return vtest::proxy_request(port, "GET " + url + " HTTP/1.1\r\nHost: " + authority + "\r\n" + lines + "\r\n", 20s);
}

// Where a line of the header begins, or npos.
std::size_t line_at(const std::string& head, const std::string& line) { return head.find("\r\n" + line + "\r\n"); }

TEST(HeaderFilterE2E, AClientLineRemovedAndAServerLineAddedLast) {
    vtest::NginxOrigin nginx("    location = /echo { default_type text/plain; add_header X-Tag origin; "
                             "return 200 \"ua=[$http_user_agent] ref=[$http_referer] x=[$http_x_trace]\"; }\n");
    if (!nginx.started()) GTEST_SKIP() << "nginx is not installed";
    vtest::ProxyUnderTest proxy(sections({.deny = {{"^User-Agent$", "", "client"}},
                                          .insert = {{"X-Proxy", "on", "server"}}}),
                                {"-d", LOG_LEVELS});
    Response r = get(proxy.port(), nginx.url("/echo"),
                     "User-Agent: curl/8.1\r\nReferer: http://r.test/\r\nX-Trace: 7\r\n");
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.body, "ua=[] ref=[http://r.test/] x=[7]");
    const std::size_t added = line_at(r.head, "X-Proxy: on");
    ASSERT_NE(added, std::string::npos) << r.head;
    // After every line the origin sent.
    for (const char* origin_line : {"X-Tag: origin", "Server: nginx"}) {
        const std::size_t at = r.head.find(std::string("\r\n") + origin_line);
        ASSERT_NE(at, std::string::npos) << origin_line << "\n" << r.head;
        EXPECT_LT(at, added) << r.head;
    }
    EXPECT_TRUE(proxy.server().wait_output("removed: from client: User-Agent: curl/8.1"));
    EXPECT_TRUE(proxy.server().wait_output("added: to server: X-Proxy: on"));
}

// Under an allow-first list every line not allowed goes, but never what
// frames the body: a posted body arrives whole. An insert that would add a
// second Content-Length is refused when the configuration is read.
TEST(HeaderFilterE2E, APostArrivesWholeUnderAnAllowFirstList) {
    ScriptedOrigin origin([](ScriptedOrigin& o, Conn& conn, int) {
        while (o.read_request(conn)) conn.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    vtest::ProxyUnderTest proxy(sections({.allowfirst = true,
                                          .allow = {{"^Accept$", "", "client"}},
                                          .insert = {{"Content-Length", "0", "client"}}}),
                                {"-d", LOG_LEVELS});
    EXPECT_TRUE(proxy.server().wait_output("insert entry \"\" (Content-Length: 0) refused"));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    const std::string body = vtest::random_bytes(70000, 27);
    struct Case {
        const char* name;
        std::string framing;
        std::string sent;
    } cases[] = {
        {"with a length", "Content-Length: " + std::to_string(body.size()) + "\r\n", body},
        {"chunked", "Transfer-Encoding: chunked\r\n", "11170\r\n" + body + "\r\n0\r\n\r\n"},
    };
    std::size_t seen = 0;
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Response r = vtest::proxy_request(proxy.port(), "POST http://" + at + "/form HTTP/1.1\r\nHost: " + at +
                                                            "\r\nAccept: text/plain\r\nX-Drop: 1\r\n"
                                                            "Content-Type: application/octet-stream\r\n" +
                                                            t.framing + "\r\n" + t.sent,
                                          20s);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.body, "ok");
        std::vector<std::string> received = origin.requests();
        ASSERT_EQ(received.size(), ++seen);
        vtest::ReceivedRequest got = vtest::parse_request(received.back());
        EXPECT_EQ(got.body, body);
        EXPECT_EQ(got.header("Accept"), "text/plain");
        EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
        EXPECT_FALSE(got.header("X-Drop")) << got.head;
        EXPECT_FALSE(has(got.head, "Content-Length: 0\r\n")) << got.head;
    }
}

// A copy from the cache passes both filters as a fresh response does.
TEST(HeaderFilterE2E, BothFiltersChangeACacheHitAsAFreshResponse) {
    vtest::NginxOrigin nginx(
        "    location /cc/ { expires 1h; add_header X-Tag origin; "
        "add_header Set-Cookie \"s=1; Path=/; Secure; HttpOnly; SameSite=Lax\"; "
        "add_header Set-Cookie \"ad=1; Domain=ads.example\"; }\n");
    if (!nginx.started()) GTEST_SKIP() << "nginx is not installed";
    nginx.put("cc/page.txt", "cached page");
    vtest::SectionXml cache("cache");
    cache.set({{"enabled", true}, {"violations", true}});
    cache.entry("refresh", {{"cache", true}, {"default", 3600}});
    vtest::ProxyUnderTest proxy(sections({.deny = {{"^X-Tag$", "", "server"}},
                                          .insert = {{"X-Proxy", "on", "server"}},
                                          .cookie_deny_domain = "ads\\.example"},
                                         cache.xml()));
    auto check = [](const Response& r) {
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.body, "cached page");
        EXPECT_FALSE(r.header("X-Tag")) << r.head;
        EXPECT_NE(line_at(r.head, "X-Proxy: on"), std::string::npos) << r.head;
        EXPECT_NE(line_at(r.head, "Set-Cookie: s=1; Path=/; Secure; HttpOnly; SameSite=Lax"), std::string::npos)
            << r.head;
        EXPECT_FALSE(has(r.head, "ad=1")) << r.head;
    };
    const std::string url = nginx.url("/cc/page.txt");
    Response fresh = get(proxy.port(), url);
    check(fresh);
    EXPECT_TRUE(has(fresh.header("X-Cache").value_or(""), "MISS")) << fresh.head;
    std::optional<Response> hit;
    EXPECT_TRUE(vtest::wait_until(
        [&] {
            hit = get(proxy.port(), url);
            return has(hit->header("X-Cache").value_or(""), "HIT");
        },
        10s, "a cache hit"));
    ASSERT_TRUE(hit);
    check(*hit);
    // nginx logs a request once its answer is out: wait for the one line.
    EXPECT_TRUE(vtest::wait_until([&] { return nginx.requests_for("/cc/page.txt") == 1; }, 5s,
                                  "one request for /cc/page.txt in nginx's log"));
}

// privoxy with the same rules: every line it passes, of the request and of
// the response, arrives the same byte for byte through the proxy.
TEST(HeaderFilterE2E, LinesPrivoxyPassesArriveTheSame) {
    vtest::PrivoxyPeer privoxy("{+crunch-server-header{X-Tag:} +crunch-client-header{User-Agent:}}\n/\n");
    if (!vtest::privoxy_available()) GTEST_SKIP() << "privoxy is not installed";
    ASSERT_TRUE(privoxy.started());
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
        "Set-Cookie: s=1; Path=/; Secure; HttpOnly; SameSite=Lax\r\n"
        "Set-Cookie: pref=a%20b; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Max-Age=3600; path=/x; domain=.127.0.0.1\r\n"
        "Set-Cookie: flag\r\nX-Tag: origin\r\nX-Keep: a, b ;c\r\n\r\nok";
    ScriptedOrigin origin(ScriptedOrigin::always(answer));
    vtest::ProxyUnderTest proxy(sections({.deny = {{"^X-Tag$", "", "server"}, {"^User-Agent$", "", "client"}},
                                          .cookie_deny_domain = "ads\\.example"}));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    const std::string request = "GET http://" + at + "/p HTTP/1.1\r\nHost: " + at +
                                "\r\nUser-Agent: test/1\r\nCookie: a=1; $Path=/; b=\"q r\"\r\n"
                                "X-Custom: v1 ,v2\r\nAccept: text/*\r\n\r\n";
    Response via_privoxy = vtest::proxy_request(privoxy.port(), request, 20s);
    Response via_proxy = vtest::proxy_request(proxy.port(), request, 20s);
    ASSERT_TRUE(via_privoxy.complete) << via_privoxy.head;
    ASSERT_TRUE(via_proxy.complete) << via_proxy.head;
    std::vector<std::string> received = origin.requests();
    ASSERT_EQ(received.size(), 2u);
    const vtest::ReceivedRequest to_privoxy = vtest::parse_request(received[0]);
    const vtest::ReceivedRequest to_proxy = vtest::parse_request(received[1]);

    // The lines the test sent or the origin answered with, as privoxy
    // passed them: each arrives the same through the proxy; what privoxy
    // removed, the proxy removed too.
    auto own_lines = [](const std::string& head, const std::vector<std::string>& names) {
        std::vector<std::string> lines;
        std::size_t start = head.find("\r\n");
        while (start != std::string::npos && start + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", start + 2);
            if (end == std::string::npos) break;
            const std::string line = head.substr(start + 2, end - start - 2);
            for (const std::string& name : names)
                if (line.compare(0, name.size() + 1, name + ":") == 0) lines.push_back(line);
            start = end;
        }
        return lines;
    };
    const std::vector<std::string> request_names = {"User-Agent", "Cookie", "X-Custom", "Accept"};
    const std::vector<std::string> response_names = {"Set-Cookie", "X-Tag", "X-Keep"};
    const std::vector<std::string> passed_request = own_lines(to_privoxy.head, request_names);
    const std::vector<std::string> passed_response = own_lines(via_privoxy.head, response_names);
    EXPECT_EQ(passed_request.size(), 3u) << to_privoxy.head;
    EXPECT_EQ(passed_response.size(), 4u) << via_privoxy.head;
    EXPECT_EQ(own_lines(to_proxy.head, request_names), passed_request) << to_proxy.head;
    EXPECT_EQ(own_lines(via_proxy.head, response_names), passed_response) << via_proxy.head;
}

}  // namespace

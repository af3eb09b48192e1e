// The cookie filter through the real server: cookies of an advertising
// domain refused (with a Domain attribute and host-only), every other line
// arriving at curl as the server sent it, a browser that keeps an HttpOnly
// cookie from its scripts, and the interface's login with a filter that
// refuses every cookie.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"
#include "tunnel_peers.h"

namespace {

using namespace std::chrono_literals;
using vtest::Conn;
using vtest::Response;
using vtest::ScriptedOrigin;

// Errors, warnings and the cookie filter's lines on the console.
const std::string LOG_LEVELS = std::to_string(0x20 | 0x1000000 | 0x2000000);

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

const std::string PASSING = "s=1; Path=/; Secure; HttpOnly; SameSite=Lax";

std::string cookies_xml(bool allowfirst, const vtest::Fields& deny = {}) {
    vtest::SectionXml x("cookies-filtering");
    x.set({{"enabled", true}, {"allowfirst", allowfirst}});
    if (!deny.empty()) x.entry("deny", deny);
    return x.xml();
}

// What curl shows of a response through the proxy: the header as received
// (-D -), nothing else.
std::string curl_head(int proxy_port, const std::string& url) {
    const std::string cmd = "curl -s -m 20 -o /dev/null -D - -x http://127.0.0.1:" + std::to_string(proxy_port) +
                            " '" + url + "' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char chunk[4096];
        std::size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
        pclose(p);
    }
    return out;
}

// An upstream proxy played by a script: it answers every request with the
// same three cookies, so any host name can be asked for without a resolver.
TEST(CookieFilterE2E, AdvertisingCookiesAreRefusedOthersArriveAsSent) {
    ScriptedOrigin upstream(ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                                   "Set-Cookie: ad=1; Domain=ads.example; Path=/\r\n"
                                                   "Set-Cookie: hostonly=1; Path=/\r\n"
                                                   "Set-Cookie: " + PASSING + "\r\n\r\nok"));
    const std::string forward = vtest::SectionXml("forward")
                                    .set("enabled", true)
                                    .entry("peer", {{"host", "127.0.0.1"}, {"port", upstream.port()}})
                                    .xml();
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml() + forward +
                                    cookies_xml(false, {{"direction", "incoming"}, {"domain", "ads\\.example"}}),
                                {"-d", LOG_LEVELS});

    const std::string news = curl_head(proxy.port(), "http://news.test/");
    EXPECT_TRUE(has(news, "HTTP/1.1 200")) << news;
    EXPECT_FALSE(has(news, "ad=1")) << news;
    EXPECT_TRUE(has(news, "\r\nSet-Cookie: hostonly=1; Path=/\r\n")) << news;
    EXPECT_TRUE(has(news, "\r\nSet-Cookie: " + PASSING + "\r\n")) << news;

    // From the advertising host itself every cookie is its own (host-only).
    const std::string ads = curl_head(proxy.port(), "http://www.ads.example/pixel.gif");
    EXPECT_TRUE(has(ads, "HTTP/1.1 200")) << ads;
    EXPECT_FALSE(has(ads, "Set-Cookie")) << ads;
    EXPECT_TRUE(proxy.server().wait_output("blocked: incoming from news.test"));
    EXPECT_TRUE(proxy.server().wait_output("blocked: incoming from www.ads.example"));

    // Clients still send the cookies they have: the entry is for incoming.
    Response sent = vtest::proxy_request(
        proxy.port(), "GET http://www.ads.example/ HTTP/1.1\r\nHost: www.ads.example\r\nCookie: old=1\r\n\r\n");
    ASSERT_TRUE(sent.complete) << sent.head;
    ASSERT_FALSE(upstream.requests().empty());
    EXPECT_EQ(vtest::parse_request(upstream.requests().back()).header("Cookie"), "old=1");

    // The "cookies" page shows what was sent and what came back, refused
    // or not.
    Response page = vtest::proxy_request(
        proxy.port(), "GET http://xx--cookies.news.test/a HTTP/1.1\r\nHost: news.test\r\nCookie: old=<1>\r\n\r\n");
    ASSERT_TRUE(page.complete) << page.head;
    for (const char* shown : {"<title>Cookies for news.test/a</title>", "Sent cookie", "<td>old</td><td>&lt;1&gt;</td>",
                              "Received cookie", "<td>Domain</td><td>ads.example</td>", "<td>hostonly</td><td>1</td>"})
        EXPECT_TRUE(has(page.body, shown)) << shown << "\n" << page.body;
}

// A browser through the proxy: the session cookie that passes keeps its
// HttpOnly (the page's script does not see it), an ordinary one is seen,
// and one the filter refuses (it would live past 2030) never reaches the
// browser.
TEST(CookieFilterE2E, ABrowserKeepsAnHttpOnlyCookieFromScripts) {
    const std::string chromium = vtest::chromium_path();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
    const std::string page =
        "<!DOCTYPE html><html><head><title>cookies</title></head><body><p id=\"c\"></p>"
        "<script>document.getElementById('c').textContent = 'seen[' + document.cookie + ']';</script>"
        "</body></html>\n";
    ScriptedOrigin origin(ScriptedOrigin::always(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\nSet-Cookie: " + PASSING +
        "\r\nSet-Cookie: visible=2; Path=/\r\nSet-Cookie: lasting=3; Path=/; Max-Age=315360000\r\n"
        "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page));
    vtest::ProxyUnderTest proxy(
        vtest::loopback_access_xml() + vtest::general_settings_xml() +
        cookies_xml(false, {{"direction", "incoming"}, {"year", "2030,2099"}, {"recurring", false}}));
    const std::string url = "http://localhost:" + std::to_string(origin.port()) + "/page.html";

    const std::string head = curl_head(proxy.port(), url);
    EXPECT_TRUE(has(head, "\r\nSet-Cookie: " + PASSING + "\r\n")) << head;
    EXPECT_FALSE(has(head, "lasting")) << head;

    vtest::TempDir run;
    chmod(run.path().c_str(), 0755);
    std::string flags;
    std::istringstream lines(vtest::read_file(vtest::source_path("tests/data/chromium_flags.txt")));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') flags += (flags.empty() ? "" : " ") + line;
    const std::string cmd = "timeout 60 " + chromium + " " + flags + " --user-data-dir=" + run.file("profile") +
                            " --proxy-server=http://127.0.0.1:" + std::to_string(proxy.port()) +
                            " --proxy-bypass-list='<-loopback>' --dump-dom " + url + " > " + run.file("dom") +
                            " 2> " + run.file("err");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << vtest::read_file(run.file("err"));
    const std::string dom = vtest::read_file(run.file("dom"));
    EXPECT_TRUE(has(dom, "seen[")) << dom << vtest::read_file(run.file("err"));
    EXPECT_TRUE(has(dom, "visible=2")) << dom;
    EXPECT_FALSE(has(dom, "s=1")) << dom;
    EXPECT_FALSE(has(dom, "lasting=3")) << dom;
}

// The interface's login cookie is its own: with a filter that refuses
// every cookie in force (a proxied page's cookie goes), the login is set
// and read as ever.
TEST(CookieFilterE2E, TheInterfaceLoginWorksWithEveryCookieRefused) {
    ScriptedOrigin origin(ScriptedOrigin::always("HTTP/1.1 200 OK\r\nSet-Cookie: site=1; Path=/\r\n"
                                                 "Content-Length: 2\r\n\r\nok"));
    vtest::ProxyUnderTest proxy(
        vtest::general_settings_xml() +
        vtest::loopback_access_xml("", "", std::string(vtest::LOOPBACK_ALLOW) + ",interface", "admin", "s3cret") +
        cookies_xml(true));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    Response site = vtest::proxy_request(proxy.port(), "GET http://" + at + "/ HTTP/1.1\r\nHost: " + at + "\r\n\r\n");
    ASSERT_TRUE(site.complete) << site.head;
    EXPECT_FALSE(site.header("Set-Cookie")) << site.head;

    const std::string from = "Referer: http://velostrim.cfg/\r\n";
    const std::string form = "username=admin&password=s3cret";
    Response in = vtest::proxy_request(
        proxy.port(), "POST http://velostrim.cfg/stats HTTP/1.1\r\nHost: velostrim.cfg\r\n" + from +
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_TRUE(has(in.body, "Top Menu")) << in.body;
    const std::string cookie = in.header("Set-Cookie").value_or("");
    ASSERT_EQ(cookie.rfind("login=", 0), 0u) << in.head;
    Response again = vtest::proxy_request(proxy.port(), "GET http://velostrim.cfg/stats HTTP/1.1\r\nHost: velostrim.cfg\r\n"
                                                        "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n\r\n");
    EXPECT_TRUE(has(again.body, "Top Menu")) << again.body;
    EXPECT_FALSE(has(again.body, "Web interface login")) << again.body;
}

}  // namespace

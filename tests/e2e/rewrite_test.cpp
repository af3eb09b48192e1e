// Rewriting seen from outside: the real server between a raw client and
// nginx or a scripted origin, with rewrite entries for pages, client
// headers, server headers and request bodies; an entry whose pattern does
// not compile, and a client that bypasses rewriting.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using vtest::Conn;
using vtest::Response;
using vtest::ScriptedOrigin;

// Errors, warnings and rewriting on the console.
const std::string LOG_LEVELS = std::to_string(0x200 | 0x1000000 | 0x2000000);

struct Entry {
    std::string pattern;
    std::string replacement;
    std::string applyto;
    std::string mime{};
};

std::string rewrite_xml(const std::vector<Entry>& entries) {
    vtest::SectionXml x("rewrite");
    x.set("enabled", true);
    for (const Entry& e : entries)
        x.entry("rule",
                {{"mime", e.mime}, {"pattern", e.pattern}, {"replacement", e.replacement}, {"applyto", e.applyto}});
    return x.xml();
}

// The server under test with `access` (the loopback entry by default) and
// the rewrite entries.
struct Proxy {
    vtest::ProxyUnderTest proxy;
    int port = proxy.port();
    vtest::ServerProcess* server = &proxy.server();

    explicit Proxy(const std::vector<Entry>& entries, const std::string& access = vtest::loopback_access_xml())
        : proxy(access + vtest::general_settings_xml() + rewrite_xml(entries), {"-d", LOG_LEVELS}) {}
    Response get(const std::string& url, const std::string& extra = "") const {
        return vtest::proxy_request(port, "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    }
};

// An image that holds the text a page entry rewrites, and zero bytes.
const std::string IMAGE = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR foobar \0foobar\xff"s;

// nginx with a page, an image and "/headers", which answers with the
// User-Agent it received and a line the server-header entry rewrites.
std::string origin_extra() {
    return "    location ~ \\.png$ { default_type image/png; }\n"
           "    location = /headers { default_type text/plain; add_header X-Tag origin; "
           "return 200 \"ua=$http_user_agent\"; }\n";
}

TEST(Rewrite, PagesHeadersAndRequestBodies) {
    vtest::NginxOrigin nginx(origin_extra());
    if (!nginx.started()) GTEST_SKIP() << "nginx is not installed";
    nginx.put("page.html", "xfoobarx");
    nginx.put("pic.png", IMAGE);
    nginx.put("shorter.html", "a long-word b");
    // This origin records the request bodies that reach it, and answers a
    // GET with a chunked page.
    ScriptedOrigin scripted([](ScriptedOrigin& o, Conn& conn, int) {
        while (std::optional<std::string> got = o.read_request(conn)) {
            if (got->rfind("GET ", 0) == 0)
                conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "7\r\n<p>long\r\n9\r\n-word</p>\r\n0\r\n\r\n");
            else
                conn.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    const std::string scripted_at = "http://127.0.0.1:" + std::to_string(scripted.port());

    Proxy proxy({
        {"(foo)(bar)", "$2$1", "body", "text/html"},
        {"long-word", "w", "body", "text/html"},
        {"User-Agent:[^\\r\\n]*", "User-Agent: velostrim-test", "clientheader"},
        {"X-Tag:\\ origin", "X-Tag: rewritten", "serverheader"},
        {"secret=\\w+", "secret=hidden", "postbody"},
    });

    Response page = proxy.get(nginx.url("/page.html"));
    ASSERT_TRUE(page.complete) << page.head;
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "xbarfoox");
    EXPECT_EQ(page.header("Content-Length"), "8");
    EXPECT_TRUE(proxy.server->wait_output("[IP:127.0.0.1] (foo)(bar) matched 1 times in body"));

    // A body that changes its length leaves with the new one, also when it
    // came chunked.
    for (const std::string& url : {nginx.url("/shorter.html"), scripted_at + "/chunked"}) {
        SCOPED_TRACE(url);
        Response shorter = proxy.get(url);
        ASSERT_TRUE(shorter.complete) << shorter.head;
        EXPECT_FALSE(shorter.chunked);
        EXPECT_EQ(shorter.header("Content-Length"), std::to_string(shorter.body.size()));
        EXPECT_EQ(shorter.body, url.find("chunked") != std::string::npos ? "<p>w</p>" : "a w b");
    }

    Response image = proxy.get(nginx.url("/pic.png"));
    ASSERT_TRUE(image.complete) << image.head;
    EXPECT_EQ(image.header("Content-Type"), "image/png");
    EXPECT_EQ(image.body, IMAGE);

    Response headers = proxy.get(nginx.url("/headers"), "User-Agent: curl/7.88.1\r\n");
    ASSERT_TRUE(headers.complete) << headers.head;
    EXPECT_EQ(headers.body, "ua=velostrim-test");
    EXPECT_EQ(headers.header("X-Tag"), "rewritten");
    EXPECT_TRUE(proxy.server->wait_output("matched 1 times in client header"));
    EXPECT_TRUE(proxy.server->wait_output("matched 1 times in server header"));

    const std::string form = "name=a&secret=abc";
    Response posted = vtest::proxy_request(
        proxy.port, "POST " + scripted_at + "/form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    ASSERT_TRUE(posted.complete) << posted.head;
    std::vector<std::string> received = scripted.requests();
    ASSERT_EQ(received.size(), 2u);
    vtest::ReceivedRequest r = vtest::parse_request(received[1]);
    EXPECT_EQ(r.body, "name=a&secret=hidden");
    EXPECT_EQ(r.header("Content-Length"), "20");
    EXPECT_TRUE(proxy.server->wait_output("[IP:127.0.0.1] secret=\\w+ matched 1 times in post body"));
}

// Neither an entry whose pattern does not compile nor a client whose access
// entry bypasses rewriting changes a page.
TEST(Rewrite, PagesLeftAlone) {
    vtest::NginxOrigin nginx;
    if (!nginx.started()) GTEST_SKIP() << "nginx is not installed";
    nginx.put("page.html", "xfoobarx");
    const std::string bypassing = vtest::loopback_access_xml("rewrite");
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string access;
        std::string logged;
    } cases[] = {
        {"broken pattern", {{"(", "$1", "body", "text/html"}, {"(foo", "x", "body"}}, vtest::loopback_access_xml(),
         "failed to compile regular expression: ("},
        {"bypass", {{"(foo)(bar)", "$2$1", "body", "text/html"}}, bypassing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proxy proxy(c.entries, c.access);
        if (!c.logged.empty()) {
            EXPECT_TRUE(proxy.server->wait_output(c.logged));
        }
        Response page = proxy.get(nginx.url("/page.html"));
        ASSERT_TRUE(page.complete) << page.head;
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, "xfoobarx");
        EXPECT_EQ(page.header("Content-Length"), "8");
        EXPECT_EQ(proxy.server->out().find("matched"), std::string::npos);
    }
}

}  // namespace

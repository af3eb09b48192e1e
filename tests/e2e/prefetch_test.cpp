// Prefetching through the real server: a page's images fetched once into
// the cache and then served to the client as hits, the prefetch thread on
// /connections and the queue on /prefetch, hostile targets (loopback
// without the allow setting, a private address, user information,
// "javascript:", the proxy's own listener) never fetched and each refusal
// logged, what the URL filter blocks never fetched, the "prefetch" URL
// command carrying no credentials, the "htmltree" page, a huge page of
// unclosed tags passed intact without the parser growing the proxy, and
// headless Chromium whose requests for a page's twenty images are hits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http_peers.h"
#include "section_xml.h"
#include "test_support.h"
#include "tunnel_peers.h"

namespace {

using namespace std::chrono_literals;

// Every category, warnings included: refusals are warnings of prefetching.
const char* const ALL_CATEGORIES = "268435455";

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::string authority_of(const std::string& url) {
    std::string rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    return rest.substr(rest.find('@') == std::string::npos ? 0 : rest.find('@') + 1);
}

vtest::Response fetch(const vtest::ProxyUnderTest& p, const std::string& url, const std::string& lines = "",
                      std::chrono::milliseconds timeout = 20s) {
    return vtest::proxy_request(p.port(),
                                "GET " + url + " HTTP/1.1\r\nHost: " + authority_of(url) + "\r\n" + lines + "\r\n",
                                timeout);
}

bool hit(const vtest::Response& r) { return has(r.header("X-Cache").value_or(""), "HIT from"); }

// The proxy's configuration: loopback clients with the interface, a memory
// cache keeping everything an hour, and prefetching of img/src with
// `allow` as its internal ranges.
std::string sections(const std::string& allow, int threads = 2, const vtest::Fields& general = {}) {
    return vtest::loopback_access_xml("", "", std::string(vtest::LOOPBACK_ALLOW) + ",interface") +
           vtest::general_settings_xml(general) +
           vtest::SectionXml("cache")
               .set({{"enabled", true}})
               .entry("refresh", {{"cache", true}, {"default", 3600}})
               .xml() +
           vtest::SectionXml("prefetch")
               .set({{"enabled", true}, {"threads", threads}, {"queuesize", 100}, {"allow", allow}})
               .entry("rule", {{"tag", "img"}, {"attribute", "src"}, {"depth", 1}})
               .xml();
}

std::unique_ptr<vtest::ProxyUnderTest> start(const std::string& allow) {
    return std::make_unique<vtest::ProxyUnderTest>(sections(allow), std::vector<std::string>{"-d", ALL_CATEGORIES});
}

long resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    return -1;
}

#define NEED_NGINX()                                                          \
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed"; \
    vtest::NginxOrigin nginx(vtest::NginxOrigin::cache_locations());         \
    ASSERT_TRUE(nginx.started())

TEST(Prefetch, APagesImagesAreFetchedOnceAndTheClientGetsHits) {
    NEED_NGINX();
    const std::string a = vtest::random_bytes(3000, 1), b = vtest::random_bytes(5000, 2);
    const std::string slow = vtest::random_bytes(80000, 3);
    nginx.put("cache/a.gif", a);
    nginx.put("cache/b.gif", b);
    nginx.put("slow/big.gif", slow);
    nginx.put("cache/page.html", "<html><body><img src=\"a.gif\"><IMG SRC=/cache/b.gif>\n"
                                 "<img src=\"/slow/big.gif\"></body></html>");
    auto proxy = start("127.0.0.1");

    vtest::Response page = fetch(*proxy, nginx.url("/cache/page.html"));
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "a.gif"));

    // The slow image keeps a prefetch thread busy: /connections shows it.
    EXPECT_TRUE(vtest::wait_until(
        [&] {
            const std::string body = fetch(*proxy, "http://velostrim.cfg/connections").body;
            return has(body, "PREFETCH") && has(body, "/slow/big.gif") && has(body, "0.0.0.0");
        },
        5s, "a prefetch thread on /connections"));
    const vtest::Response queue = fetch(*proxy, "http://velostrim.cfg/prefetch");
    EXPECT_TRUE(has(queue.body, "Prefetch queue")) << queue.body;
    EXPECT_FALSE(has(queue.body, "not available in this build")) << queue.body;

    for (const char* path : {"/cache/a.gif", "/cache/b.gif"}) {
        EXPECT_TRUE(vtest::wait_until([&] { return nginx.requests_for(path) == 1; }, 5s, path));
        const std::string key = nginx.url(path).substr(std::string("http://").size());
        EXPECT_TRUE(vtest::wait_until(
            [&] {
                const std::string body = fetch(*proxy, "http://xx--cache." + key).body;
                return has(body, "CACHE_PREFETCHED") && !has(body, "CACHE_WRITING");
            },
            5s, std::string("the prefetched copy of ") + path));
    }

    vtest::Response ra = fetch(*proxy, nginx.url("/cache/a.gif"));
    vtest::Response rb = fetch(*proxy, nginx.url("/cache/b.gif"));
    EXPECT_TRUE(ra.body == a);
    EXPECT_TRUE(rb.body == b);
    EXPECT_TRUE(hit(ra)) << ra.head;
    EXPECT_TRUE(hit(rb)) << rb.head;
    EXPECT_EQ(nginx.requests_for("/cache/a.gif"), 1);
    EXPECT_EQ(nginx.requests_for("/cache/b.gif"), 1);
    EXPECT_TRUE(has(proxy->error_log(), "url added to queue")) << proxy->error_log();
}

TEST(Prefetch, AGzippedPageIsFollowedAsItIsDecoded) {
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed";
    vtest::NginxOrigin nginx(vtest::NginxOrigin::cache_locations() + "\n    gzip on; gzip_min_length 1;");
    ASSERT_TRUE(nginx.started());
    std::string page = "<html><body>";
    for (int i = 0; i < 2000; i++) page += "<p>filler " + std::to_string(i) + "</p>";
    page += "<img src=\"z.gif\"></body></html>";
    nginx.put("cache/z.gif", "Z");
    nginx.put("cache/zipped.html", page);
    // The proxy asks servers for compressed content, and decodes it for a
    // client that did not ask for it.
    vtest::ProxyUnderTest proxy(sections("127.0.0.1", 2, {{"compressin", true}}),
                                std::vector<std::string>{"-d", ALL_CATEGORIES});
    vtest::Response r = fetch(proxy, nginx.url("/cache/zipped.html"));
    EXPECT_TRUE(r.body == page) << r.head;
    EXPECT_TRUE(has(proxy.error_log(), "Content-Encoding: gzip")) << "nginx did not compress";
    EXPECT_TRUE(vtest::wait_until([&] { return nginx.requests_for("/cache/z.gif") == 1; }, 5s, "z.gif"));
}

TEST(Prefetch, PrefetchedPagesAreFollowedDownToTheRulesDepth) {
    NEED_NGINX();
    nginx.put("cache/top.html", "<iframe src=\"inner.html\"></iframe>");
    nginx.put("cache/inner.html", "<iframe src=\"deepest.html\"></iframe><img src=\"inner.gif\">");
    nginx.put("cache/deepest.html", "<img src=\"deepest.gif\">");
    nginx.put("cache/inner.gif", "I");
    nginx.put("cache/deepest.gif", "D");
    vtest::ProxyUnderTest proxy(
        vtest::loopback_access_xml() + vtest::general_settings_xml() +
            vtest::SectionXml("cache").set({{"enabled", true}}).entry("refresh", {{"cache", true}, {"default", 3600}}).xml() +
            vtest::SectionXml("prefetch")
                .set({{"enabled", true}, {"threads", 1}, {"allow", "127.0.0.1"}})
                .entry("rule", {{"tag", "iframe"}, {"attribute", "src"}, {"depth", 2}})
                .entry("rule", {{"tag", "img"}, {"attribute", "src"}, {"depth", 2}})
                .xml(),
        std::vector<std::string>{"-d", ALL_CATEGORIES});
    EXPECT_EQ(fetch(proxy, nginx.url("/cache/top.html")).status, 200);
    // The client's page (level 0) and the page it names (level 1) are
    // followed; deepest.html, fetched at level 2, is not.
    for (const char* path : {"/cache/inner.html", "/cache/inner.gif", "/cache/deepest.html"})
        EXPECT_TRUE(vtest::wait_until([&] { return nginx.requests_for(path) == 1; }, 5s, path));
    // One thread takes the queue in order: a URL queued once deepest.html
    // is stored comes after anything its page could have queued.
    const std::string at = "127.0.0.1:" + std::to_string(nginx.port());
    EXPECT_TRUE(vtest::wait_until(
        [&] {
            const std::string body = fetch(proxy, "http://xx--cache." + at + "/cache/deepest.html").body;
            return has(body, "CACHE_PREFETCHED") && !has(body, "CACHE_WRITING");
        },
        5s, "deepest.html stored"));
    fetch(proxy, "http://xx--prefetch." + at + "/cache/barrier.gif");
    EXPECT_TRUE(vtest::wait_until([&] { return nginx.requests_for("/cache/barrier.gif") == 1; }, 5s, "barrier.gif"));
    EXPECT_EQ(nginx.requests_for("/cache/deepest.gif"), 0);
}

TEST(Prefetch, APageServedFromTheCacheIsFollowedToo) {
    NEED_NGINX();
    nginx.put("cache/c.gif", "C");
    nginx.put("cache/cached.html", "<html><img src=c.gif></html>");
    auto proxy = start("127.0.0.1");
    // Prefetched itself (level 1), the page is not followed with depth 1.
    const std::string at = "127.0.0.1:" + std::to_string(nginx.port());
    fetch(*proxy, "http://xx--prefetch." + at + "/cache/cached.html");
    EXPECT_TRUE(vtest::wait_until(
        [&] {
            const std::string body = fetch(*proxy, "http://xx--cache." + at + "/cache/cached.html").body;
            return has(body, "CACHE_PREFETCHED") && !has(body, "CACHE_WRITING");
        },
        5s, "the prefetched page"));
    // Served to a client from the cache, it is.
    EXPECT_EQ(nginx.requests_for("/cache/c.gif"), 0);
    EXPECT_TRUE(hit(fetch(*proxy, nginx.url("/cache/cached.html"))));
    EXPECT_TRUE(vtest::wait_until([&] { return nginx.requests_for("/cache/c.gif") == 1; }, 5s, "c.gif"));
    EXPECT_EQ(nginx.requests_for("/cache/cached.html"), 1);
}

TEST(Prefetch, HostileTargetsAreNeverFetchedAndEachRefusalIsLogged) {
    NEED_NGINX();
    nginx.put("cache/loop.gif", "L");
    nginx.put("cache/user.gif", "U");
    const std::string self = "127.0.0.1:" + std::to_string(nginx.port());
    nginx.put("cache/hostile.html", "<img src=\"http://" + self + "/cache/loop.gif\">"
                                    "<img src=\"http://10.1.2.3/private.gif\">"
                                    "<img src=\"http://someone:secret@" + self + "/cache/user.gif\">"
                                    "<img src=\"javascript:alert(document.cookie)\">"
                                    "<img src=\"http://velostrim.cfg/stats\">");
    // Loopback is not allowed here; the page itself is a client's request.
    auto proxy = start("");
    vtest::Response page = fetch(*proxy, nginx.url("/cache/hostile.html"));
    EXPECT_EQ(page.status, 200);

    // Each refusal names the URL (a password masked).
    auto refused = [&](const std::string& needle) {
        const std::string log = proxy->error_log();
        for (std::size_t i = log.find("prefetch refused: "); i != std::string::npos;
             i = log.find("prefetch refused: ", i + 1))
            if (has(log.substr(i, log.find('\n', i) - i), needle)) return true;
        return false;
    };
    for (const std::string& needle : {"http://" + self + "/cache/loop.gif", std::string("http://10.1.2.3:80/private.gif"),
                                     "someone:*@" + self + "/cache/user.gif",
                                     std::string("javascript:alert(document.cookie)"),
                                     std::string("velostrim.cfg")})
        EXPECT_TRUE(vtest::wait_until([&] { return refused(needle); }, 5s, "the refusal of " + needle))
            << proxy->error_log();
    EXPECT_FALSE(has(proxy->error_log(), "secret"));
    EXPECT_EQ(nginx.requests_for("/cache/loop.gif"), 0);
    EXPECT_EQ(nginx.requests_for("/cache/user.gif"), 0);
}

TEST(Prefetch, WhatTheUrlFilterBlocksIsNeverPrefetched) {
    NEED_NGINX();
    nginx.put("cache/ok.gif", "O");
    nginx.put("cache/blocked.gif", "B");
    nginx.put("cache/blocked2.gif", "B");
    nginx.put("cache/page.html", "<img src=blocked.gif><img src=ok.gif>");
    vtest::ProxyUnderTest proxy(sections("127.0.0.1") + vtest::SectionXml("url-filtering")
                                                             .set("enabled", true)
                                                             .entry("deny", {{"file", "blocked"}})
                                                             .xml(),
                                std::vector<std::string>{"-d", ALL_CATEGORIES});
    EXPECT_EQ(fetch(proxy, nginx.url("/cache/page.html")).status, 200);
    EXPECT_TRUE(vtest::wait_until([&] { return nginx.requests_for("/cache/ok.gif") == 1; }, 5s, "ok.gif"));
    EXPECT_TRUE(vtest::wait_until([&] { return has(proxy.error_log(), "blocked by the request checks"); }, 5s,
                                  "the refusal of blocked.gif"));

    // The URL command meets the URL filter first: the page says blocked.
    const std::string at = "127.0.0.1:" + std::to_string(nginx.port());
    vtest::Response r = fetch(proxy, "http://xx--prefetch." + at + "/cache/blocked2.gif");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(proxy.error_log(), "blocked: 127.0.0.1/cache/blocked2.gif")) << proxy.error_log();
    // A URL queued after it is fetched: blocked2.gif was never queued.
    fetch(proxy, "http://xx--prefetch." + at + "/cache/ok2.gif");
    EXPECT_TRUE(vtest::wait_until([&] { return nginx.requests_for("/cache/ok2.gif") == 1; }, 5s, "ok2.gif"));
    EXPECT_EQ(nginx.requests_for("/cache/blocked.gif"), 0);
    EXPECT_EQ(nginx.requests_for("/cache/blocked2.gif"), 0);
}

TEST(Prefetch, TheUrlCommandCarriesNoCredentials) {
    vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always(
        "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nCache-Control: max-age=3600\r\nContent-Length: 3\r\n\r\nGIF"));
    ASSERT_NE(origin.port(), 0);
    auto proxy = start("127.0.0.1");
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    vtest::Response r = vtest::proxy_request(
        proxy->port(), "GET http://xx--prefetch." + at + "/x.gif HTTP/1.1\r\nHost: " + at +
                           "\r\nUser-Agent: Client/2.0\r\nAccept: image/*\r\nCookie: session=s3cret\r\n"
                           "Authorization: Basic dXNlcjpzM2NyZXQ=\r\n\r\n");
    EXPECT_EQ(r.status, 404) << r.head;
    ASSERT_TRUE(vtest::wait_until([&] { return !origin.requests().empty(); }, 5s, "the prefetch at the origin"));
    const std::string seen = origin.requests()[0];
    EXPECT_TRUE(has(seen, "GET /x.gif ")) << seen;
    EXPECT_TRUE(has(seen, "User-Agent: Client/2.0")) << seen;
    EXPECT_FALSE(has(seen, "Cookie")) << seen;
    EXPECT_FALSE(has(seen, "Authorization")) << seen;
    EXPECT_FALSE(has(seen, "s3cret")) << seen;
    // Fetched into the cache: once stored, the client's own request is a hit.
    EXPECT_TRUE(vtest::wait_until(
        [&] {
            const std::string body = fetch(*proxy, "http://xx--cache." + at + "/x.gif").body;
            return has(body, "CACHE_PREFETCHED") && !has(body, "CACHE_WRITING");
        },
        5s, "the prefetched copy"));
    EXPECT_TRUE(hit(fetch(*proxy, "http://" + at + "/x.gif")));
    EXPECT_EQ(origin.requests().size(), 1u);

    // The proxy's own listener is no target, even on an allowed address.
    const std::string own = "127.0.0.1:" + std::to_string(proxy->port());
    vtest::proxy_request(proxy->port(), "GET http://xx--prefetch." + own + "/loop HTTP/1.1\r\nHost: " + own + "\r\n\r\n");
    EXPECT_TRUE(vtest::wait_until([&] { return has(proxy->error_log(), own + "/loop: the proxy's own listener"); }, 5s,
                                  "the refusal of the proxy's own listener"))
        << proxy->error_log();
}

TEST(Prefetch, TheQueueIsShownOnItsPage) {
    // Without threads the queue only fills.
    vtest::ProxyUnderTest proxy(sections("127.0.0.1", 0), std::vector<std::string>{"-d", ALL_CATEGORIES});
    for (const char* path : {"/one.gif", "/two.gif?a=%3Cb%3E&c=d"})
        fetch(proxy, std::string("http://xx--prefetch.origin.example:8080") + path);
    const vtest::Response page = fetch(proxy, "http://velostrim.cfg/prefetch");
    EXPECT_TRUE(has(page.body, "http://origin.example:8080/one.gif")) << page.body;
    EXPECT_TRUE(has(page.body, "http://origin.example:8080/two.gif?a=%3Cb%3E&amp;c=d")) << page.body;
    EXPECT_TRUE(has(page.body, "2 of at most 100 URLs queued")) << page.body;
}

TEST(Prefetch, TheHtmlTreeCommandShowsThePageParsed) {
    NEED_NGINX();
    nginx.put("tree.html", "<html><body><p class=\"x\">Hello <b>world</b></p><script>alert(1)</script></body></html>");
    auto proxy = start("127.0.0.1");
    const std::string at = "127.0.0.1:" + std::to_string(nginx.port());
    vtest::Response r = fetch(*proxy, "http://xx--htmltree." + at + "/tree.html");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "HTML tree of")) << r.body;
    EXPECT_TRUE(has(r.body, "&lt;<b>p</b> class=&quot;x&quot;&gt;")) << r.body;
    EXPECT_TRUE(has(r.body, "Hello")) << r.body;
    EXPECT_FALSE(has(r.body, "<script>")) << r.body;
}

TEST(Prefetch, AHugePageOfUnclosedTagsPassesIntactWithoutGrowingTheProxy) {
    NEED_NGINX();
    std::string page;
    page.reserve(50u << 20);
    const std::string unit = "<div><span class=\"a\"><b><i>";
    while (page.size() < (50u << 20)) page += unit;
    page += "<img src=\"late.gif\">";
    nginx.put("huge.html", page);
    // Without debug lines: a line per relayed block is not what is measured.
    vtest::ProxyUnderTest proxy(sections("127.0.0.1"));
    // Warm: the first request brings in what any request needs.
    fetch(proxy, nginx.url("/cache/none.html"));
    const long before = resident_bytes(proxy.server().pid());
    ASSERT_GT(before, 0);
    vtest::Response r = fetch(proxy, nginx.url("/huge.html"), "", 120s);
    const long after = resident_bytes(proxy.server().pid());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), page.size());
    EXPECT_TRUE(r.body == page);
    testing::Test::RecordProperty("resident_growth_bytes", std::to_string(after - before));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (AddressSanitizer keeps freed memory in quarantine, ThreadSanitizer
    // adds shadow memory to every allocation: under them the size of the
    // process says nothing about what it holds.)
    EXPECT_LT(after - before, 16L << 20) << before << " -> " << after;
#endif
    // Past the first 2 MiB nothing is looked at.
    EXPECT_EQ(nginx.requests_for("/late.gif"), 0);
}

// A browser loading a page of twenty images that it asks for only once a
// slow script at the end of the page has run (the lazy-loading pattern of
// real sites: the URLs are in data-src): the proxy has prefetched them
// meanwhile, each is fetched from the origin once, and every one of the
// browser's requests for them is a hit.
TEST(Prefetch, ABrowsersRequestsForAPagesTwentyImagesAreHits) {
    const std::string chromium = vtest::chromium_path();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
    NEED_NGINX();
    // A GIF of one transparent pixel.
    static const unsigned char PIXEL[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                          0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                          0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    const std::string pixel(reinterpret_cast<const char*>(PIXEL), sizeof PIXEL);
    std::string page = "<html><body>\n<p id=\"count\">none</p>\n"
                       "<script>var n = 0; function loaded() { document.getElementById('count').textContent = "
                       "'loaded ' + (++n); }</script>\n";
    for (int i = 0; i < 20; i++) {
        nginx.put("cache/img" + std::to_string(i) + ".gif", pixel);
        page += "<img data-src=\"/cache/img" + std::to_string(i) + ".gif\" onload=\"loaded()\">\n";
    }
    // About two seconds at the slow location's rate before the images are
    // asked for.
    page += "<script src=\"/slow/wait.js\"></script>\n</body></html>\n";
    nginx.put("cache/page.html", page);
    nginx.put("slow/wait.js", "/*" + std::string(40000, ' ') +
                                  "*/\nfor (const img of document.images) img.src = img.dataset.src;\n");
    vtest::ProxyUnderTest proxy(
        vtest::loopback_access_xml() + vtest::general_settings_xml() +
        vtest::SectionXml("cache").set({{"enabled", true}}).entry("refresh", {{"cache", true}, {"default", 3600}}).xml() +
        vtest::SectionXml("prefetch")
            .set({{"enabled", true}, {"threads", 2}, {"queuesize", 100}, {"allow", "127.0.0.1"}})
            .entry("rule", {{"tag", "img"}, {"attribute", "data-src"}, {"depth", 1}})
            .xml());
    ASSERT_NE(proxy.port(), 0);

    vtest::TempDir run;
    chmod(run.path().c_str(), 0755);
    std::string flags;
    std::istringstream lines(vtest::read_file(vtest::source_path("tests/data/chromium_flags.txt")));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') flags += (flags.empty() ? "" : " ") + line;
    const std::string cmd = "timeout 60 " + chromium + " " + flags + " --user-data-dir=" + run.file("profile") +
                            " --proxy-server=http://127.0.0.1:" + std::to_string(proxy.port()) +
                            " --proxy-bypass-list='<-loopback>' --dump-dom http://127.0.0.1:" +
                            std::to_string(nginx.port()) + "/cache/page.html > " + run.file("dom") + " 2> " +
                            run.file("err");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << vtest::read_file(run.file("err"));
    const std::string dom = vtest::read_file(run.file("dom"));
    EXPECT_TRUE(has(dom, "loaded 20")) << dom;

    for (int i = 0; i < 20; i++) {
        const std::string path = "/cache/img" + std::to_string(i) + ".gif";
        EXPECT_TRUE(vtest::wait_until([&] { return nginx.requests_for(path) >= 1; }, 5s, path));
        EXPECT_EQ(nginx.requests_for(path), 1) << path;
    }
    // The browser's records (a prefetch's record names the user "prefetch").
    int hits = 0, images = 0;
    for (const std::string& r : proxy.wait_records(42)) {
        if (!has(r, "/cache/img") || has(r, " prefetch ")) continue;
        images++;
        if (has(r, "HIT/")) hits++;
    }
    EXPECT_EQ(images, 20);
    EXPECT_EQ(hits, 20) << "the browser's image requests that were hits";
}

}  // namespace

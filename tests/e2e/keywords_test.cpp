// Keyword scoring through the real server, with nginx as the origin: a page
// at the threshold is refused with the "blocked" page, its error-log line
// and its record, a page below it arrives byte for byte, the "score" page,
// a gzip-coded page scored once decoded, a copy from the cache refused as
// a fresh response is; the same verdicts as e2guardian's on the same pages;
// and the origin asked only for codings the proxy can decode, by a raw
// client and by Chromium, which offer br and zstd as well.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2guardian_peers.h"
#include "http_peers.h"
#include "tunnel_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

const std::string BLOCKING = "<html><body><p>foo and bar</p></body></html>\n";
const std::string TWENTY_FOO = [] {
    std::string s = "<html><body>\n";
    for (int i = 0; i < 20; i++) s += "<p>foo " + std::to_string(i) + "</p>\n";
    return s + "</body></html>\n";
}();

// Threshold 10; foo scores 6 and bar 5, in HTML pages.
std::string keywords_xml() {
    return vtest::SectionXml("keywords-filtering")
        .set({{"enabled", true}, {"threshold", 10}})
        .entry("keyword", {{"comment", "foo"}, {"mime", "^text/html"}, {"keyword", "foo"}, {"score", 6}})
        .entry("keyword", {{"comment", "bar"}, {"mime", "^text/html"}, {"keyword", "bar"}, {"score", 5}})
        .xml();
}

// A memory cache keeping every cacheable answer for an hour.
std::string cache_xml() {
    return vtest::SectionXml("cache")
        .set({{"enabled", true}})
        .entry("refresh", {{"cache", true}, {"default", 3600}})
        .xml();
}

// gzip through the system tool, so the proxy's decoding is checked against
// another implementation.
std::string gzipped(const std::string& data) {
    vtest::TempDir dir;
    const std::string in = dir.write("in", data);
    const std::string cmd = "gzip -9 -c < " + in + " > " + dir.file("out");
    if (std::system(cmd.c_str()) != 0) return "<gzip failed>";
    return vtest::read_file(dir.file("out"));
}

class Proxy : public vtest::ProxyUnderTest {
public:
    explicit Proxy(const std::string& more = "", const std::string& allow = vtest::LOOPBACK_ALLOW)
        : ProxyUnderTest(vtest::loopback_access_xml("", "", allow) + vtest::general_settings_xml() + keywords_xml() +
                         more) {}

    vtest::Response get(const vtest::NginxOrigin& origin, const std::string& path, const std::string& lines = "",
                        const std::string& commands = "") {
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
        return vtest::proxy_request(port(),
                                    "GET http://" + commands + authority + path + " HTTP/1.1\r\nHost: " + authority +
                                        "\r\n" + lines + "\r\n",
                                    20s);
    }

    // The `n`th record (from 1) of the native and of the extended access log.
    std::pair<std::string, std::string> record(std::size_t n) {
        auto a = wait_records(n, "access.log"), e = records("extended.log");
        return {a.size() >= n ? a[n - 1] : "", e.size() >= n ? e[n - 1] : ""};
    }
};

void expect_blocked(const vtest::Response& r) {
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("X-Template").value_or(""), "blocked") << r.head;
    EXPECT_FALSE(has(r.body, "foo and bar")) << r.body;
}

#define NEED_NGINX(extra)                                                     \
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed"; \
    vtest::NginxOrigin nginx(extra);                                          \
    ASSERT_TRUE(nginx.started())

TEST(Keywords, APageAtTheThresholdIsBlockedAndOneBelowPassesUntouched) {
    // /gz/ sends its precompressed copies whatever the request asks for.
    NEED_NGINX("    location /gz/ { gzip_static always; }\n");
    nginx.put("block.html", BLOCKING);
    nginx.put("twenty.html", TWENTY_FOO);
    nginx.put("gz/block.html", BLOCKING);
    const std::string coded_page = gzipped(BLOCKING);
    nginx.put("gz/block.html.gz", coded_page);
    Proxy p("", std::string(vtest::LOOPBACK_ALLOW) + ",bypass");

    vtest::Response blocked = p.get(nginx, "/block.html");
    expect_blocked(blocked);
    auto [native, extended] = p.record(1);
    EXPECT_TRUE(has(native, " TCP_DENIED/403 ")) << native;
    EXPECT_TRUE(has(native, " DIRECT/velostrim ")) << native;
    EXPECT_TRUE(has(extended, "\"keyword-filter 11\"")) << extended;
    EXPECT_TRUE(has(p.error_log(), "blocked: [IP: 127.0.0.1] score:11 threshold:10")) << p.error_log();

    // One word twenty times counts once: 6, below the threshold.
    vtest::Response twenty = p.get(nginx, "/twenty.html");
    EXPECT_EQ(twenty.status, 200) << twenty.head;
    EXPECT_EQ(twenty.body, TWENTY_FOO);

    // The score of the blocking page, shown instead of it.
    vtest::Response score = p.get(nginx, "/block.html", "", "xx--score.");
    EXPECT_EQ(score.status, 200) << score.head;
    EXPECT_FALSE(score.header("X-Template")) << score.head;
    EXPECT_TRUE(has(score.body, "Keyword score for 127.0.0.1")) << score.body;
    EXPECT_TRUE(has(score.body, "Score: 11<")) << score.body;

    // The origin really sends it coded (seen with the scoring bypassed),
    // and coded it is blocked as well, whether the client takes gzip or not.
    vtest::Response coded = p.get(nginx, "/gz/block.html", "Accept-Encoding: gzip\r\n", "xx--bypass[k].");
    EXPECT_EQ(coded.header("Content-Encoding").value_or(""), "gzip") << coded.head;
    EXPECT_EQ(coded.body, coded_page);
    expect_blocked(p.get(nginx, "/gz/block.html", "Accept-Encoding: gzip\r\n"));
    expect_blocked(p.get(nginx, "/gz/block.html"));
}

TEST(Keywords, ACopyFromTheCacheIsBlockedAsAFreshResponseIs) {
    NEED_NGINX(vtest::NginxOrigin::cache_locations());
    nginx.put("cache/block.html", BLOCKING);
    Proxy p(cache_xml(), std::string(vtest::LOOPBACK_ALLOW) + ",bypass");

    // Fetched once with the scoring bypassed: the page arrives and is kept.
    vtest::Response first = p.get(nginx, "/cache/block.html", "", "xx--bypass[k].");
    EXPECT_EQ(first.body, BLOCKING);
    // nginx logs the request a moment after its answer.
    ASSERT_TRUE(vtest::wait_until([&] { return nginx.requests_for("/cache/block.html") == 1; }, 5s,
                                  "nginx's line for the first fetch"));
    ASSERT_TRUE(vtest::wait_until(
        [&] {
            const std::string page = p.get(nginx, "/cache/block.html", "", "xx--cache.").body;
            return has(page, "CACHE_MEM") && !has(page, "CACHE_WRITING");
        },
        10s, "a complete copy in the cache"));

    // From the copy, without the bypass: blocked, and the origin not asked.
    vtest::Response hit = p.get(nginx, "/cache/block.html");
    expect_blocked(hit);
    EXPECT_EQ(nginx.requests_for("/cache/block.html"), 1);
    EXPECT_TRUE(has(p.error_log(), "score:11 threshold:10")) << p.error_log();

    // The refusal left the copy alone: a request allowed it still gets it.
    vtest::Response again = p.get(nginx, "/cache/block.html", "", "xx--bypass[k].");
    EXPECT_EQ(again.body, BLOCKING);
    EXPECT_TRUE(has(again.header("X-Cache").value_or(""), "HIT from")) << again.head;
    EXPECT_EQ(nginx.requests_for("/cache/block.html"), 1);
}

// e2guardian, with the same weighted list (each phrase counted once per
// page, as here), refuses the same pages. It refuses a total above its
// limit, the proxy one at its threshold or above: limit 9 is threshold 10.
// Past a zero byte it goes on scoring where the proxy stops: no such page
// here.
TEST(Keywords, TheSameVerdictsAsE2guardian) {
    if (!vtest::e2guardian_available()) GTEST_SKIP() << "e2guardian is not installed (scripts/install-deps)";
    NEED_NGINX("");
    const std::vector<std::pair<std::string, int>> phrases = {{"foo", 6}, {"bar", 5}, {"good", -3}, {"baz", 4}};
    vtest::E2guardianPeer e2g(phrases, 9);
    ASSERT_TRUE(e2g.started());
    vtest::SectionXml keywords("keywords-filtering");
    keywords.set({{"enabled", true}, {"threshold", 10}});
    for (const auto& [word, weight] : phrases)
        keywords.entry("keyword", {{"mime", "^text/"}, {"keyword", word}, {"score", weight}});
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml() + keywords.xml());

    struct Case {
        const char* name;
        std::string text;
        bool blocked;
    } cases[] = {
        {"both words", "foo and bar", true},
        {"one word twenty times", TWENTY_FOO, false},
        {"in capitals", "FOO, Bar!", true},
        {"inside other words", "the foobar food", true},
        {"one word", "a bar and a pub", false},
        {"a negative weight brings it below", "foo and bar are good", false},
        {"exactly at the threshold", "foo, then baz", true},
        {"one below it", "bar and baz", false},
        {"far apart", "foo" + std::string(60000, ' ') + "x" + std::string(60000, '.') + "bar", true},
    };
    int denied = 0;
    for (std::size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string page = "<html><head><title>t</title></head><body>\n<p>" + c.text + "</p>\n</body></html>\n";
        const std::string path = "/page" + std::to_string(i) + ".html";
        nginx.put(path.substr(1), page);
        const std::string request =
            "GET " + nginx.url(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(nginx.port()) + "\r\n\r\n";

        vtest::Response ours = vtest::proxy_request(proxy.port(), request, 20s);
        vtest::Response theirs = vtest::proxy_request(e2g.port(), request, 20s);
        EXPECT_EQ(ours.status, 200) << ours.head;
        EXPECT_EQ(theirs.status, 200) << theirs.head;
        if (c.blocked) {
            EXPECT_EQ(ours.header("X-Template").value_or(""), "blocked") << ours.head;
            EXPECT_NE(theirs.body, page);
            denied++;
            EXPECT_TRUE(vtest::wait_until(
                [&] {
                    const std::string log = e2g.access_log();
                    int n = 0;
                    for (std::size_t at = log.find("*DENIED*"); at != std::string::npos;
                         at = log.find("*DENIED*", at + 1))
                        n++;
                    return n == denied;
                },
                5s, "e2guardian's refusal in its log"))
                << e2g.access_log();
        } else {
            EXPECT_EQ(ours.body, page);
            EXPECT_EQ(theirs.body, page);
        }
    }
}

// nginx codes HTML with gzip when asked, and /codings.html shows the
// Accept-Encoding it was sent.
const std::string CODINGS_ORIGIN =
    "    gzip on;\n    gzip_min_length 1;\n"
    "    location = /codings.html { default_type text/html;\n"
    "      return 200 \"<html><body><p id=c>codings=[$http_accept_encoding]</p></body></html>\"; }\n";

// A client that takes br and zstd as well: with compression from the origin
// allowed, the origin is asked only for the codings the proxy can decode,
// so the page, coded, is still scored.
TEST(Keywords, TheOriginIsAskedOnlyForCodingsTheProxyDecodes) {
    NEED_NGINX(CODINGS_ORIGIN);
    nginx.put("block.html", BLOCKING);
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml({{"compressin", true}}) +
                                keywords_xml());
    const std::string authority = "127.0.0.1:" + std::to_string(nginx.port());
    auto get = [&](const std::string& path) {
        return vtest::proxy_request(proxy.port(), "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority +
                                                      "\r\nAccept-Encoding: br, zstd, gzip;q=0.8, deflate\r\n\r\n",
                                    20s);
    };
    vtest::Response codings = get("/codings.html");
    EXPECT_TRUE(has(codings.body, "codings=[gzip;q=0.8, deflate]")) << codings.head << codings.body;
    expect_blocked(get("/block.html"));
}

// Chromium offers br and zstd besides gzip and deflate. With compression
// from the origin allowed and a body filter that may read the page, the
// origin is asked only for codings the proxy can decode, and the page,
// sent gzip-coded, is still scored.
TEST(Keywords, ChromiumsPageIsScoredWhateverCodingsItOffers) {
    const std::string chromium = vtest::chromium_path();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
    NEED_NGINX(CODINGS_ORIGIN);
    nginx.put("block.html", BLOCKING);
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml({{"compressin", true}}) +
                                keywords_xml());

    vtest::TempDir run;
    chmod(run.path().c_str(), 0755);
    std::string flags;
    std::istringstream lines(vtest::read_file(vtest::source_path("tests/data/chromium_flags.txt")));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') flags += (flags.empty() ? "" : " ") + line;
    auto dom_of = [&](const std::string& path) {
        const std::string cmd = "timeout 60 " + chromium + " " + flags + " --user-data-dir=" + run.file("profile") +
                                " --proxy-server=http://127.0.0.1:" + std::to_string(proxy.port()) +
                                " --proxy-bypass-list='<-loopback>' --dump-dom http://localhost:" +
                                std::to_string(nginx.port()) + path + " > " + run.file("dom") + " 2> " +
                                run.file("err");
        EXPECT_EQ(std::system(cmd.c_str()), 0) << vtest::read_file(run.file("err"));
        return vtest::read_file(run.file("dom"));
    };

    const std::string codings = dom_of("/codings.html");
    const std::size_t from = codings.find("codings=[");
    ASSERT_NE(from, std::string::npos) << codings;
    const std::string asked = codings.substr(from, codings.find(']', from) - from);
    EXPECT_TRUE(has(asked, "gzip")) << asked;
    EXPECT_FALSE(has(asked, "br")) << asked;
    EXPECT_FALSE(has(asked, "zstd")) << asked;

    const std::string blocked = dom_of("/block.html");
    EXPECT_FALSE(has(blocked, "foo and bar")) << blocked;
    // Asked for gzip, nginx sent it coded; the proxy decoded and refused it.
    EXPECT_TRUE(has(proxy.error_log(), "score:11 threshold:10")) << proxy.error_log();
    bool refused = false;
    for (const std::string& r : proxy.wait_records(2)) refused = refused || has(r, " TCP_DENIED/403 ");
    EXPECT_TRUE(refused);
}

}  // namespace

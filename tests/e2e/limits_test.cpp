// Transfer limits through the real proxy, with nginx (or a scripted origin
// for uploads and bodies without a length) behind it: download quotas (an
// exact fit whole, the next refused, a HEAD never, a body without a length
// cut), request quotas and what never counts, upload quotas (a body with a
// length refused, a chunked one cut), time blocks and the access entry that
// escapes them, pacing (its end on a kept-alive connection, one bucket in
// the shared mode), the `limits` command with 64-bit quota sizes, and cache
// hits in and out of the "cached" mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vtest::ProxyUnderTest;
using vtest::Response;

constexpr std::size_t MIB = 1048576;
const std::string INTERFACE = "velostrim.cfg";
const std::string ALLOW = std::string(vtest::LOOPBACK_ALLOW) + ",interface";
// Every log category, debug lines included.
const std::vector<std::string> ALL_CATEGORIES = {"-d", "268435455"};
const std::string CUT_LINE = "transfer prematurely terminated due to transfer limit restrictions";

std::string limits_xml(const std::vector<vtest::Fields>& entries, bool enabled = true) {
    vtest::SectionXml x("limits");
    x.set("enabled", enabled);
    for (const vtest::Fields& e : entries) x.entry("limit", e);
    return x.xml();
}

std::string sections(const std::string& limits, const std::string& access = vtest::loopback_access_xml("", "", ALLOW),
                     const std::string& more = "") {
    return access + vtest::general_settings_xml() + limits + more;
}

std::string authority_of(const std::string& url) {
    std::string rest = url.substr(url.find("://") + 3);
    return rest.substr(0, rest.find('/'));
}

std::string get(const std::string& url, const std::string& lines = "") {
    return "GET " + url + " HTTP/1.1\r\nHost: " + authority_of(url) + "\r\n" + lines + "\r\n";
}

Response fetch(ProxyUnderTest& p, const std::string& url, const std::string& lines = "") {
    return vtest::proxy_request(p.port(), get(url, lines), 20s);
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::string template_of(const Response& r) { return r.header("X-Template").value_or(""); }

// The `n`th record (from 1) of the native access log.
std::string record(ProxyUnderTest& p, std::size_t n) {
    auto records = p.wait_records(n);
    return records.size() >= n ? records[n - 1] : "";
}

// A request is counted once it has finished, a moment after its record is
// written: waits for `n` records and then lets the count land.
void settle(ProxyUnderTest& p, std::size_t n) {
    p.wait_records(n);
    std::this_thread::sleep_for(300ms);
}

// What the client sees of a request the limits refused, and its record.
void expect_refused(ProxyUnderTest& p, const Response& r, const std::string& page, std::size_t n) {
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(template_of(r), page) << r.head;
    EXPECT_TRUE(has(record(p, n), " TCP_DENIED/403 ")) << record(p, n);
}

// The hour window of the current local hour ("h,h"), waiting past the turn
// of the hour when it is a few seconds away.
std::string this_hour() {
    for (;;) {
        time_t now = time(nullptr);
        struct tm t {};
        localtime_r(&now, &t);
        if (t.tm_min == 59 && t.tm_sec >= 50) {
            std::this_thread::sleep_for(std::chrono::seconds(61 - t.tm_sec));
            continue;
        }
        return std::to_string(t.tm_hour) + "," + std::to_string(t.tm_hour);
    }
}

// nginx logs a request once its answer has gone out, a moment after the
// proxy may have passed it on: waits for `n` lines for `path`.
testing::AssertionResult origin_saw(const vtest::NginxOrigin& nginx, const std::string& path, int n) {
    return vtest::wait_until([&] { return nginx.requests_for(path) == n; }, 5s,
                             std::to_string(n) + " requests for " + path + " in nginx's log");
}

#define NEED_NGINX(extra)                                                     \
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed"; \
    vtest::NginxOrigin nginx(extra);                                          \
    ASSERT_TRUE(nginx.started())

TEST(LimitsQuota, DownloadQuotaLetsAnExactFitThroughWholeAndRefusesTheNext) {
    NEED_NGINX("");
    const std::string a = vtest::random_bytes(MIB, 1), b = vtest::random_bytes(MIB, 2);
    nginx.put("a.bin", a);
    nginx.put("b.bin", b);
    ProxyUnderTest proxy(sections(limits_xml({{{"downloadquota", "1m"}}})), ALL_CATEGORIES);

    Response first = fetch(proxy, nginx.url("/a.bin"));
    EXPECT_EQ(first.status, 200) << first.head;
    EXPECT_EQ(first.body.size(), MIB);
    EXPECT_TRUE(first.body == a) << "the 1 MiB allowance cut a 1 MiB file";
    EXPECT_TRUE(has(record(proxy, 1), " TCP_MISS/200 1048576 ")) << record(proxy, 1);
    settle(proxy, 1);

    Response second = fetch(proxy, nginx.url("/b.bin"));
    expect_refused(proxy, second, "downloadlimit", 2);
    EXPECT_FALSE(has(second.body, b.substr(0, 64)));
    EXPECT_TRUE(has(record(proxy, 2), " TCP_DENIED/403 1048576 ")) << record(proxy, 2);

    // A HEAD carries no body: it is never refused for its announced size.
    Response head = vtest::proxy_request(proxy.port(), "HEAD " + nginx.url("/b.bin") + " HTTP/1.1\r\nHost: " +
                                                           authority_of(nginx.url("/")) + "\r\n\r\n");
    EXPECT_EQ(head.status, 200) << head.head;
    EXPECT_EQ(template_of(head), "") << head.head;
    EXPECT_EQ(head.header("Content-Length").value_or(""), "1048576") << head.head;
    // Nothing was cut: the exact fit arrived whole, the rest was refused.
    EXPECT_FALSE(has(proxy.error_log(), CUT_LINE)) << proxy.error_log();
}

TEST(LimitsQuota, AResponseWithoutLengthIsCutWhereTheAllowanceRunsOut) {
    const std::string body = std::string(300000, 'b');
    vtest::ScriptedOrigin origin([&](vtest::ScriptedOrigin& o, vtest::Conn& c, int) {
        if (o.read_request(c)) c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    });
    ProxyUnderTest proxy(sections(limits_xml({{{"downloadquota", 100000}}})), ALL_CATEGORIES);
    Response r = fetch(proxy, "http://127.0.0.1:" + std::to_string(origin.port()) + "/stream");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_FALSE(r.complete) << "a cut transfer looked complete";
    EXPECT_LE(r.body.size(), 100000u);
    EXPECT_TRUE(vtest::wait_until([&] { return has(proxy.error_log(), CUT_LINE); }, 5s, "the line of the cut"));
}

TEST(LimitsQuota, RequestQuotaCountsOnlyAdmittedRequestsThatAreNotForTheInterface) {
    NEED_NGINX("");
    nginx.put("1k.bin", std::string(1024, 'k'));
    const std::string access = vtest::SectionXml("access")
                                   .entry("allow", {{"ipranges", "127.0.0.1"},
                                                    {"username", "bob"},
                                                    {"password", "pw"},
                                                    {"allow", ALLOW}})
                                   .xml();
    ProxyUnderTest proxy(sections(limits_xml({{{"requestquota", 3}}}), access));
    const std::string creds = "Proxy-Authorization: Basic " + vtest::basic_credentials("bob", "pw") + "\r\n";
    const std::string url = nginx.url("/1k.bin");

    // Neither a challenged request nor an interface page uses the quota.
    for (int i = 0; i < 3; i++) EXPECT_EQ(fetch(proxy, url).status, 407);
    for (int i = 0; i < 3; i++) {
        Response page = fetch(proxy, "http://" + INTERFACE + "/stats", creds);
        EXPECT_EQ(page.status, 200) << page.head;
        EXPECT_NE(template_of(page), "maxrequests");
    }
    settle(proxy, 3);
    std::size_t records = proxy.records().size();
    for (int i = 1; i <= 3; i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        Response r = fetch(proxy, url, creds);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, std::string(1024, 'k'));
        settle(proxy, ++records);
    }
    expect_refused(proxy, fetch(proxy, url, creds), "maxrequests", records + 1);
    EXPECT_TRUE(origin_saw(nginx, "/1k.bin", 3));
}

// An origin that keeps every byte a request brought (after its header) and
// answers "ok" to a body that arrived whole.
class UploadOrigin {
public:
    UploadOrigin()
        : origin_([this](vtest::ScriptedOrigin&, vtest::Conn& c, int) {
              for (;;) {
                  auto head = c.read_header(5s);
                  if (!head) return;
                  std::string body;
                  for (;;) {
                      std::string more = c.read_some(700ms);
                      if (more.empty()) break;
                      body += more;
                      if (whole(*head, body)) break;
                  }
                  {
                      std::lock_guard<std::mutex> hold(lock_);
                      bodies_ += body;
                  }
                  if (!whole(*head, body)) return;
                  c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
              }
          }) {}
    int port() const { return origin_.port(); }
    // How many 'x' (the uploads' only letter) reached the origin.
    std::size_t received() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::count(bodies_.begin(), bodies_.end(), 'x');
    }

private:
    static bool whole(const std::string& head, const std::string& body) {
        if (has(head, "chunked")) return body.size() >= 5 && body.compare(body.size() - 5, 5, "0\r\n\r\n") == 0;
        const auto at = head.find("Content-Length: ");
        return at != std::string::npos && body.size() >= std::stoul(head.substr(at + 16));
    }
    std::mutex lock_;
    std::string bodies_;
    vtest::ScriptedOrigin origin_;  // last: its threads use the members above
};

std::string post(const std::string& url, const std::string& body) {
    return "POST " + url + " HTTP/1.1\r\nHost: " + authority_of(url) + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(LimitsQuota, UploadQuotaRefusesALargerBodyAndCutsAChunkedOneAtTheAllowance) {
    const std::string limits = limits_xml({{{"uploadquota", 1000}}});
    {
        SCOPED_TRACE("bodies with a length");
        UploadOrigin origin;
        const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/up";
        ProxyUnderTest proxy(sections(limits));
        Response ok = vtest::proxy_request(proxy.port(), post(url, std::string(600, 'x')));
        EXPECT_EQ(ok.body, "ok") << ok.head;
        settle(proxy, 1);
        Response refused = vtest::proxy_request(proxy.port(), post(url, std::string(600, 'x')));
        expect_refused(proxy, refused, "uploadlimit", 2);
        EXPECT_EQ(origin.received(), 600u);
    }
    {
        SCOPED_TRACE("chunked bodies");
        // Held whole, or relayed as they come once past the upload buffer.
        for (const char* buffer : {"1m", "100"}) {
            SCOPED_TRACE(std::string("upload buffer ") + buffer);
            UploadOrigin origin;
            const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/up";
            ProxyUnderTest proxy(vtest::loopback_access_xml("", "", ALLOW) +
                                 vtest::general_settings_xml({{"maxubuffer", buffer}}) + limits);
            // `chunks` chunks of 500 bytes.
            auto chunked = [&](int chunks) {
                std::string request = "POST " + url + " HTTP/1.1\r\nHost: " + authority_of(url) +
                                      "\r\nTransfer-Encoding: chunked\r\n\r\n";
                for (int i = 0; i < chunks; i++) request += "1f4\r\n" + std::string(500, 'x') + "\r\n";
                return request + "0\r\n\r\n";
            };
            Response ok = vtest::proxy_request(proxy.port(), chunked(1));
            EXPECT_EQ(ok.body, "ok") << ok.head;
            settle(proxy, 1);
            // The first upload was counted: 500 bytes are left.
            Response r = vtest::proxy_request(proxy.port(), chunked(6));
            EXPECT_NE(r.body, "ok") << "a 3000-byte upload got through a 500-byte allowance: " << r.head;
            EXPECT_LE(origin.received(), 1000u);
        }
    }
}

TEST(LimitsBlock, TimeBlockRefusesTheFirstRequestUnlessTheAccessEntryBypassesLimits) {
    NEED_NGINX("");
    nginx.put("page.html", "<p>page</p>");
    const std::string limits =
        limits_xml({{{"block", true}, {"hour", this_hour()}, {"recurring", true}, {"comment", "closed"}}});
    struct Case {
        const char* name;
        std::string bypass;
        bool blocked;
    } cases[] = {{"an ordinary entry", "", true}, {"an entry that bypasses limits", "limits", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyUnderTest proxy(sections(limits, vtest::loopback_access_xml(c.bypass, "", ALLOW)));
        for (int n = 1; n <= 2; n++) {
            Response r = fetch(proxy, nginx.url("/page.html"));
            if (c.blocked) {
                expect_refused(proxy, r, "blocked", n);
            } else {
                EXPECT_EQ(r.status, 200) << r.head;
                EXPECT_EQ(r.body, "<p>page</p>");
            }
        }
    }
    EXPECT_TRUE(origin_saw(nginx, "/page.html", 2));
}

// Seconds one GET of `url` takes on `conn`, the response read whole.
double timed_get(vtest::Conn& conn, const std::string& url, Response& r) {
    const auto start = Clock::now();
    conn.send(get(url));
    r = vtest::read_response(conn, false, 20s);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(LimitsRate, PacingHoldsWhileTheEntryAppliesAndEndsOnTheSameConnection) {
    NEED_NGINX("");
    const std::string body = vtest::random_bytes(300 * 1024, 3);
    nginx.put("300k.bin", body);
    ProxyUnderTest proxy(sections(limits_xml({{{"rate", "100k"}}})));
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);

    // 300 KiB at 100 KiB/s: about 3 s, or 2 s when the bucket starts full.
    Response paced;
    const double slow = timed_get(*conn, nginx.url("/300k.bin"), paced);
    EXPECT_TRUE(paced.body == body);
    EXPECT_GE(slow, 1.5);
    EXPECT_LE(slow, 6.0);

    // The entry stops applying: the section is switched off by a load
    // through the web interface.
    vtest::TempDir dir;
    const std::string file = dir.write("off.xml", vtest::config_document(sections(limits_xml({{{"rate", "100k"}}}, false))));
    const std::string form = "filename=" + file + "&overwrite=yes";
    Response loaded = vtest::proxy_request(
        proxy.port(), "POST http://" + INTERFACE + "/load HTTP/1.1\r\nHost: " + INTERFACE + "\r\nReferer: http://" +
                          INTERFACE + "/\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n\r\n" + form);
    ASSERT_TRUE(has(loaded.body, "File loaded")) << loaded.body;

    Response unpaced;
    const double fast = timed_get(*conn, nginx.url("/300k.bin"), unpaced);
    EXPECT_TRUE(unpaced.body == body);
    EXPECT_LT(fast, 1.0) << "the rate of a request the entry applied to stayed on the connection";
    EXPECT_TRUE(origin_saw(nginx, "/300k.bin", 2));
}

TEST(LimitsRate, TheSharedModePacesAllConnectionsOfTheEntryFromOneBucket) {
    NEED_NGINX("");
    const std::string body = vtest::random_bytes(100 * 1024, 6);
    nginx.put("100k.bin", body);
    // Four clients at once, 100 KiB each at 100 KiB/s: about 1 s with a
    // bucket each, about 4 s sharing one (a tenth of the rate per slot of
    // 100 ms: 40 slots). Sharing must hold the group to the rate, not merely
    // slow it down: below 3.5 s the bucket let more through than its rate.
    struct Case {
        const char* mode;
        bool shared;
    } cases[] = {{"", false}, {"shared", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
        ProxyUnderTest proxy(sections(limits_xml({{{"rate", "100k"}, {"mode", c.mode}}})));
        std::vector<Response> got(4);
        std::vector<std::thread> clients;
        const auto start = Clock::now();
        for (Response& r : got)
            clients.emplace_back([&] { r = fetch(proxy, nginx.url("/100k.bin")); });
        for (std::thread& t : clients) t.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        for (const Response& r : got) EXPECT_TRUE(r.body == body) << r.head;
        if (c.shared)
            EXPECT_GE(elapsed, 3.5) << "400 KiB through one 100 KiB/s bucket";
        else
            EXPECT_LT(elapsed, 2.5);
        EXPECT_LE(elapsed, 8.0);
    }
}

// The text after `label` on the `limits` page, up to the next label.
std::string value_of(const std::string& page, const std::string& label) {
    const auto at = page.find(label);
    if (at == std::string::npos) return "";
    const std::string rest = page.substr(at + label.size());
    return rest.substr(0, std::min({rest.find("Download limit"), rest.find("Upload limit"), std::size_t{300}}));
}

TEST(LimitsCommand, ShowsBothAllowancesWith64BitSizesAndUnlimitedWithoutEntries) {
    struct Case {
        const char* name;
        std::vector<vtest::Fields> entries;
        std::vector<std::string> download, upload;  // any of these
    } cases[] = {
        {"no entry", {}, {"unlimited"}, {"unlimited"}},
        {"a 6g download quota", {{{"downloadquota", "6g"}, {"uploadquota", "1m"}}}, {"6.0 GB", "6442450944"},
         {"1.0 MB", "1048576"}},
        {"a 5g upload quota", {{{"uploadquota", "5g"}}}, {"unlimited"}, {"5.0 GB", "5368709120"}},
    };
    vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyUnderTest proxy(sections(limits_xml(c.entries)));
        Response page = fetch(proxy, "http://xx--limits." + at + "/");
        EXPECT_EQ(page.status, 200) << page.head;
        for (auto [label, wanted] : {std::pair{"Download limit", c.download}, std::pair{"Upload limit", c.upload}}) {
            const std::string value = value_of(page.body, label);
            EXPECT_TRUE(std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return has(value, w); }))
                << label << ": " << value << "\n" << page.body;
        }
    }
    EXPECT_EQ(origin.requests().size(), 0u);
}

// Waits until the cache holds `url` complete.
testing::AssertionResult wait_stored(ProxyUnderTest& p, const std::string& url) {
    const std::string page = "http://xx--cache." + url.substr(std::string("http://").size());
    return vtest::wait_until(
        [&] {
            const std::string body = fetch(p, page).body;
            return has(body, "CACHE_") && !has(body, "CACHE_WRITING");
        },
        10s, "a complete copy of " + url);
}

TEST(LimitsCache, CacheHitsCountAndAreRefusedOnlyInTheCachedMode) {
    NEED_NGINX(vtest::NginxOrigin::cache_locations());
    const std::string big = vtest::random_bytes(600 * 1024, 4), other = vtest::random_bytes(300 * 1024, 5);
    nginx.put("cache/600k.bin", big);
    nginx.put("nocache/300k.bin", other);
    const std::string cache = vtest::SectionXml("cache")
                                  .set({{"enabled", true}, {"maxsize", 10485760}})
                                  .entry("refresh", {{"cache", true}, {"default", 3600}})
                                  .xml();
    struct Case {
        const char* mode;
        bool hits_count;
    } cases[] = {{"cached", true}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
        ProxyUnderTest proxy(sections(limits_xml({{{"downloadquota", "1m"}, {"mode", c.mode}}}),
                                      vtest::loopback_access_xml("", "", ALLOW), cache));
        const std::string url = nginx.url("/cache/600k.bin");
        Response miss = fetch(proxy, url);
        EXPECT_TRUE(miss.body == big) << miss.head;
        ASSERT_TRUE(wait_stored(proxy, url));
        settle(proxy, 1);
        // 424 KiB are left: a 600 KiB hit does not fit.
        Response hit = fetch(proxy, url);
        if (c.hits_count) {
            EXPECT_EQ(template_of(hit), "downloadlimit") << hit.head;
        } else {
            EXPECT_TRUE(hit.body == big) << hit.head;
            EXPECT_TRUE(has(hit.header("X-Cache").value_or(""), "HIT")) << hit.head;
            settle(proxy, 1);
            Response again = fetch(proxy, url);
            EXPECT_TRUE(again.body == big);
            settle(proxy, 1);
            // The hits used none of what is left: 300 KiB from the origin fit.
            Response fits = fetch(proxy, nginx.url("/nocache/300k.bin"));
            EXPECT_TRUE(fits.body == other) << fits.head;
        }
    }
    EXPECT_TRUE(origin_saw(nginx, "/cache/600k.bin", 2));
}

}  // namespace

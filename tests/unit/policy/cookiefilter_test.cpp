// The cookie filter: the parser (attributes, the three date formats, a date
// it cannot read, flags), the normalised form, the masked debug lines, the
// domain, path and expiry a cookie is judged by (host-only cookies,
// Max-Age), the allow/deny decision, the header writer passing lines
// byte for byte and dropping refused ones, the interface's login cookie,
// and the "cookies" page.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "http/content_filters.h"
#include "http/header.h"
#include "http/header_write.h"
#include "log/log.h"
#include "log_capture.h"
#include "net/socket.h"
#include "policy/cookiefilter.h"
#include "section_support.h"
#include "section_xml.h"
#include "test_support.h"
#include "ui/status.h"

namespace {

// 2026-06-01 12:00:00 GMT.
constexpr time_t NOW = 1780315200;

// Joins the pairs in their stored order as name=value, separated by '|', so a header with no pairs
// gives "" and a whole table row compares as one string.
std::string pairs_text(const CookieHeader& c) {
    std::string out;
    for (const auto& [name, value] : c.pairs) out += (out.empty() ? "" : "|") + name + "=" + value;
    return out;
}

// Tests derived from LogCaptureTest can check what was logged with logged() and log_text().
class CookieParseTest : public vtest::LogCaptureTest {};

TEST_F(CookieParseTest, Parse) {
    // Fields left out of a row take their defaults: no domain, path or expiry, version 0 and no
    // Max-Age. The table shows that attributes which are read leave the pair list, while an empty
    // value ("empty=") is dropped and an unreadable Expires or Max-Age stays as an ordinary pair.
    struct Case {
        const char* text;
        std::string pairs;
        std::string domain{};
        std::string path{};
        std::string expires{};  // cookie_expiry_text, "" without
        int version = 0;
        // Present only when the value reads as an integer: "-5" gives -5, while "soon" leaves it
        // empty and keeps the pair.
        std::optional<long long> max_age{};
    } cases[] = {
        {"", ""},
        {"id=1; Path=/; secure; HttpOnly", "id=1", "", "/"},
        {"a=1;b=2;  c = 3 ", "a=1|b=2|c=3"},
        {"empty=; x=1", "x=1"},
        {"s=1; Domain=.Ads.Example; $Path=/x; $Version=1", "s=1", ".Ads.Example", "/x", "", 1},
        {"e=1; expires=Sun, 17-Jan-2038 19:14:07 GMT", "e=1", "", "", "Sun, 17-Jan-2038 19:14:07 GMT"},
        {"e=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "e=1", "", "", "Wed, 21-Oct-2015 07:28:00 GMT"},
        {"e=1; EXPIRES=Thu, 01-Jan-70 00:00:01 GMT", "e=1", "", "", "Thu, 01-Jan-1970 00:00:01 GMT"},
        {"e=1; expires=Sat, 01-Jan-30 00:00:00 GMT", "e=1", "", "", "Tue, 01-Jan-2030 00:00:00 GMT"},
        {"e=1; expires=next tuesday", "e=1|expires=next tuesday"},
        {"m=1; Max-Age=3600", "m=1|Max-Age=3600", "", "", "", 0, 3600},
        {"m=1; max-age=-5", "m=1|max-age=-5", "", "", "", 0, -5},
        {"m=1; max-age=soon", "m=1|max-age=soon"},
    };
    // Each row parses one header on its own; SCOPED_TRACE names the failing text.
    for (const Case& t : cases) {
        SCOPED_TRACE(t.text);
        CookieHeader c(t.text);
        EXPECT_EQ(pairs_text(c), t.pairs);
        EXPECT_EQ(c.domain, t.domain);
        EXPECT_EQ(c.path, t.path);
        // The expiry is compared through cookie_expiry_text, and only when has_expiry is set. The
        // rows show two-digit years mapped by value (70 to 1970, 30 to 2030) and the weekday
        // rewritten to match the date: "Sat, 01-Jan-30" becomes "Tue, 01-Jan-2030".
        EXPECT_EQ(c.has_expiry ? cookie_expiry_text(c.expires) : "", t.expires);
        EXPECT_EQ(c.version, t.version);
        EXPECT_EQ(c.max_age, t.max_age);
    }
    // Checked after the loop: the unreadable date from the "next tuesday" row must have been
    // reported.
    EXPECT_TRUE(logged("Parse: failed: cookie expiry time: next tuesday")) << log_text();
}

// Debug lines go to the console only (never to the ring of recent lines).
TEST_F(CookieParseTest, BuildAndMaskedDebugLines) {
    // With daemonize cleared and LOG_DEBUG added, the parser's and builder's debug lines reach
    // stdout, where CaptureStdout can see them.
    const int saved_daemonize = daemonize;
    daemonize = 0;
    loglevel = LOG_LEVEL_DEFAULT | LOG_DEBUG;
    struct Case {
        const char* text;
        const char* built;
    } cases[] = {
        {"id=s3cr3t; Path=/; secure; HttpOnly", "id=s3cr3t; path=/"},
        {"id=s3cr3t; Expires=Sun, 17-Jan-2038 19:14:07 GMT; Domain=ex.test; version=1",
         "id=s3cr3t; domain=ex.test; expires=Sun, 17-Jan-2038 19:14:07 GMT; version=1"},
        {"secure; HttpOnly", ""},
    };
    // Captures everything written to stdout while the three headers are parsed and built.
    testing::internal::CaptureStdout();
    for (const Case& t : cases) {
        SCOPED_TRACE(t.text);
        // Build writes lower-case attribute names in a fixed order (domain, expires, version) and
        // drops flags such as secure and HttpOnly. A header made only of flags builds "".
        EXPECT_EQ(CookieHeader(t.text).Build(), t.built);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // Restored before any expectation on the output, so the saved value is back whatever the
    // checks find.
    daemonize = saved_daemonize;
    // The debug lines show each value as asterisks; the next checks require the raw value "s3cr3t"
    // to appear nowhere in the output.
    EXPECT_NE(out.find("Parse: id=*****; Path=/; secure; HttpOnly"), std::string::npos) << out;
    EXPECT_NE(out.find("Build: id=*****; path=/"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
}

TEST(CookieScope, HostOnlyCookiesAndMaxAge) {
    // The request path /img/a/pixel.gif gives two different scope paths, depending on the
    // direction.
    auto request = http_header_parse_request("GET http://Ads.Example/img/a/pixel.gif?x=1 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(request);
    struct Case {
        const char* text;
        int direction;
        std::string domain;
        std::string path;
        std::string expiry;  // "" for none
    } cases[] = {
        {"a=1", COOKIE_INCOMING, "ads.example", "/img/a", ""},
        {"a=1; Domain=.Tracker.Test; Path=/p", COOKIE_INCOMING, "tracker.test", "/p", ""},
        {"a=1; Max-Age=86400", COOKIE_INCOMING, "ads.example", "/img/a", "Tue, 02-Jun-2026 12:00:00 GMT"},
        {"a=1; Max-Age=0; Expires=Sun, 17-Jan-2038 19:14:07 GMT", COOKIE_INCOMING, "ads.example", "/img/a",
         "Thu, 01-Jan-1970 00:00:00 GMT"},
        {"a=1; Max-Age=99999999999999999999", COOKIE_INCOMING, "ads.example", "/img/a",
         "Fri, 31-Dec-9999 23:59:59 GMT"},
        {"a=1; Expires=Sun, 17-Jan-2038 19:14:07 GMT", COOKIE_INCOMING, "ads.example", "/img/a",
         "Sun, 17-Jan-2038 19:14:07 GMT"},
        {"a=1", COOKIE_OUTGOING, "ads.example", "/img/a/pixel.gif", ""},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.text);
        // The scope is computed against the fixed NOW. A host-only incoming cookie takes the
        // lower-cased request host and the directory "/img/a". Domain loses its leading dot and
        // its case. Max-Age=86400 gives NOW plus one day. Max-Age=0 wins over Expires and gives
        // the epoch, and an enormous Max-Age stops at the end of year 9999. An outgoing cookie
        // keeps the full path, file name included.
        const CookieScope s = cookie_scope(CookieHeader(t.text), t.direction, *request, NOW);
        EXPECT_EQ(s.domain, t.domain);
        EXPECT_EQ(s.path, t.path);
        EXPECT_EQ(s.expiry ? cookie_expiry_text(*s.expiry) : "", t.expiry);
    }
    auto root = http_header_parse_request("GET http://h.test/file HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(root);
    // For "/file" the directory is "/", not an empty path.
    EXPECT_EQ(cookie_scope(CookieHeader("a=1"), COOKIE_INCOMING, *root, NOW).path, "/");
}

// One allow or deny entry as form fields. The direction defaults to "both", and recurring defaults
// to true.
struct Entry {
    std::string direction = "both";
    std::string domain{};
    std::string path{};
    std::string year{};  // "first,last", ticked when set
    bool recurring = true;
    std::string profiles{};

    vtest::Fields fields() const {
        vtest::Fields f = {{"direction", direction}, {"domain", domain},       {"path", path},
                           {"recurring", recurring}, {"profiles", profiles}};
        // The year field goes in only when set, so an entry without one has no expiry window.
        if (!year.empty()) f.push_back({"year", year});
        return f;
    }
};

struct Config {
    bool enabled = true;
    bool allowfirst = false;
    std::vector<Entry> allow{};
    std::vector<Entry> deny{};

    // Writes the cookies-filtering section: the two switches first, then every allow entry, then
    // every deny entry.
    std::string xml() const {
        vtest::SectionXml x("cookies-filtering");
        x.set({{"enabled", enabled}, {"allowfirst", allowfirst}});
        for (const Entry& e : allow) x.entry("allow", e.fields());
        for (const Entry& e : deny) x.entry("deny", e.fields());
        return x.xml();
    }
};

class CookieFilterTest : public vtest::LogCaptureTest {
protected:
    // Every test starts with a connection from a fixed client address and a default request.
    // cookie_filter_install makes cookie_filter_check the header writer's cookie hook.
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_.make(cookie_section);
        c_ = std::make_unique<CONNECTION_T>();
        c_->ip = "192.0.2.7";
        request("http://www.ads.example/a/b.html");
        cookie_filter_install(cookie_filter_check);
    }
    void TearDown() override {
        // The hook is removed before the section is reset.
        cookie_filter_install(nullptr);
        section_.reset();
        LogCaptureTest::TearDown();
    }
    // Replaces the connection's request. The ASSERT inside this void helper only leaves the
    // helper, not the test.
    void request(const std::string& url) {
        c_->request = http_header_parse_request("GET " + url + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(c_->request);
    }
    // Asks the configured section whether a cookie passes. The scope is built from the
    // connection's current request, in the given direction, at NOW.
    bool passes(const std::string& value, int direction) {
        const CookieHeader cookie(value);
        return section_->config()->check(direction, c_.get(), cookie_scope(cookie, direction, *c_->request, NOW));
    }

    vtest::ScopedSection<CookieSection> section_;
    std::unique_ptr<CONNECTION_T> c_;
};

TEST_F(CookieFilterTest, Decisions) {
    struct Probe {
        std::string url;
        std::string cookie;
        int direction;
        bool passes;
        std::vector<std::string> profiles{};
        // Bit flags copied into the connection's bypass field. In the rows below, 0x10 lets a
        // guest pass the allow list and 0x2 does not.
        uint32_t bypass = 0;
    };
    struct Case {
        const char* name;
        Config config;
        std::vector<Probe> probes;
    } cases[] = {
        {"incoming from an advertising domain: with Domain, and host-only",
         {.deny = {{.direction = "incoming", .domain = "(^|\\.)ads\\.example$"}}},
         {{"http://www.ads.example/", "s=1; Domain=ads.example", COOKIE_INCOMING, false},
          {"http://www.ads.example/", "s=1; Domain=.ADS.example", COOKIE_INCOMING, false},
          {"http://ads.example/", "s=1", COOKIE_INCOMING, false},
          {"http://news.test/", "s=1; Domain=ads.example", COOKIE_INCOMING, false},
          {"http://news.test/", "s=1", COOKIE_INCOMING, true},
          {"http://ads.example/", "s=1", COOKIE_OUTGOING, true}}},
        {"both directions: an outgoing cookie is judged by where it goes",
         {.deny = {{.domain = "ads\\.example$", .path = "^/track"}}},
         {{"http://ads.example/track/x", "s=1", COOKIE_OUTGOING, false},
          {"http://ads.example/other", "s=1", COOKIE_OUTGOING, true},
          {"http://news.test/track/x", "s=1", COOKIE_OUTGOING, true},
          {"http://ads.example/track/x", "s=1", COOKIE_INCOMING, false},
          {"http://ads.example/other/x", "s=1; Path=/track", COOKIE_INCOMING, false}}},
        {"an absolute expiry window 2030 to 2099",
         {.deny = {{.direction = "incoming", .year = "2030,2099", .recurring = false}}},
         {{"http://h.test/", "s=1; Expires=Tue, 01-Jan-2030 00:00:00 GMT", COOKIE_INCOMING, false},
          {"http://h.test/", "s=1; Expires=Fri, 31-Dec-2099 23:59:59 GMT", COOKIE_INCOMING, false},
          {"http://h.test/", "s=1; Expires=Mon, 31-Dec-2029 23:59:59 GMT", COOKIE_INCOMING, true},
          {"http://h.test/", "s=1; Max-Age=315360000", COOKIE_INCOMING, false},
          {"http://h.test/", "s=1; Max-Age=3600; Expires=Tue, 01-Jan-2030 00:00:00 GMT", COOKIE_INCOMING, true},
          {"http://h.test/", "s=1", COOKIE_INCOMING, true},
          {"http://h.test/", "s=1; expires=whenever", COOKIE_INCOMING, true}}},
        {"a window never matches a cookie without an expiry date",
         {.allowfirst = true, .allow = {{.year = "1970,2100"}}},
         {{"http://h.test/", "s=1", COOKIE_INCOMING, false},
          {"http://h.test/", "s=1; Max-Age=60", COOKIE_INCOMING, true},
          {"http://h.test/", "s=1", COOKIE_OUTGOING, false}}},
        {"allow first: only the allowed domain",
         {.allowfirst = true, .allow = {{.domain = "^example\\.test$"}}},
         {{"http://example.test/", "s=1", COOKIE_INCOMING, true},
          {"http://example.test/", "s=1", COOKIE_OUTGOING, true},
          {"http://other.test/", "s=1", COOKIE_INCOMING, false},
          {"http://other.test/", "s=1", COOKIE_OUTGOING, false}}},
        {"profiles, bypass bit 0x10, and other bits",
         {.allowfirst = true, .allow = {{.profiles = "staff"}}},
         {{"http://h.test/", "s=1", COOKIE_INCOMING, true, {"staff"}},
          {"http://h.test/", "s=1", COOKIE_INCOMING, false, {"guest"}},
          {"http://h.test/", "s=1", COOKIE_INCOMING, true, {"guest"}, 0x10},
          {"http://h.test/", "s=1", COOKIE_INCOMING, false, {"guest"}, 0x2}}},
        {"switched off: everything passes", {.enabled = false, .allowfirst = true},
         {{"http://h.test/", "s=1", COOKIE_INCOMING, true}, {"http://h.test/", "s=1", COOKIE_OUTGOING, true}}},
    };
    // Each case reconfigures the same section. Each probe then sets the request, profiles and
    // bypass before judging.
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        vtest::configure(*section_, t.config.xml());
        for (const Probe& p : t.probes) {
            SCOPED_TRACE(p.url + " " + p.cookie + (p.direction == COOKIE_INCOMING ? " in" : " out"));
            request(p.url);
            c_->profiles = p.profiles;
            c_->bypass = p.bypass;
            // Worked expiries from the window case: Max-Age=315360000 is 3650 days after NOW,
            // which falls in 2036 and is refused. Max-Age=3600 overrides the 2030 Expires, so the
            // expiry lands in 2026 and passes. "expires=whenever" leaves no expiry, so the window
            // does not apply.
            EXPECT_EQ(passes(p.cookie, p.direction), p.passes);
        }
    }
}

// Through the header writer: a line that passes is written exactly as it
// came, attributes without '=' included; a refused one is left out and
// logged. The interface's own answers keep their login cookie.
TEST_F(CookieFilterTest, TheWriterKeepsPassingLinesAsReceived) {
    vtest::configure(*section_, Config{.deny = {{.direction = "incoming", .domain = "ads\\.example"}}}.xml());
    request("http://www.news.test/");
    auto response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/; Secure; HttpOnly; SameSite=Lax\r\n"
        "Set-Cookie: ad=1; Domain=ads.example\r\nSet-Cookie2: v=1; Version=1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(response);
    std::string out;
    // In client mode each Set-Cookie line goes through the installed hook. The ad=1 line is
    // refused because its Domain attribute sets the scope, even though the request host is
    // news.test.
    header_write(out, *response, write_context(c_.get()), HDR_MODE_CLIENT);
    // The passing line keeps Secure and SameSite exactly as received, unlike the form Build would
    // produce.
    EXPECT_NE(out.find("\r\nSet-Cookie: s=1; Path=/; Secure; HttpOnly; SameSite=Lax\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nSet-Cookie2: v=1; Version=1\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ad=1"), std::string::npos) << out;
    EXPECT_TRUE(logged("blocked: incoming from www.news.test")) << log_text();

    // Refuse everything: the interface still sets and reads its login.
    vtest::configure(*section_, Config{.allowfirst = true}.xml());
    // With allow-first and an empty allow list every cookie is refused. The interface's own host
    // still gets its login cookie through, in both directions.
    request("http://velostrim.cfg/config");
    auto login = http_header_parse_response("HTTP/1.1 200 OK\r\nSet-Cookie: login=t0ken; path=/\r\n\r\n");
    ASSERT_TRUE(login);
    out.clear();
    header_write(out, *login, write_context(c_.get()), HDR_MODE_CLIENT);
    EXPECT_NE(out.find("\r\nSet-Cookie: login=t0ken; path=/\r\n"), std::string::npos) << out;
    HTTP_HEADER sent{1, "Cookie", "login=t0ken"};
    std::string unused;
    // The same Cookie header gives HDR_COOKIE_KEEP for the interface and HDR_COOKIE_BLOCKED for
    // any other host under the same configuration.
    EXPECT_EQ(cookie_filter_check(c_.get(), sent, false, unused), HDR_COOKIE_KEEP);
    request("http://www.news.test/");
    EXPECT_EQ(cookie_filter_check(c_.get(), sent, false, unused), HDR_COOKIE_BLOCKED);
}

TEST_F(CookieFilterTest, TheCookiesPage) {
    c_->request = http_header_parse_request("GET http://www.news.test/a?b=%3Ci%3E HTTP/1.1\r\n"
                                            "Cookie: one=1; two=<b>2</b>\r\n\r\n");
    ASSERT_TRUE(c_->request);
    auto response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nSet-Cookie: s=<x>; Domain=news.test; Path=/; Expires=Sun, 17-Jan-2038 19:14:07 GMT; "
        "HttpOnly\r\n\r\n");
    ASSERT_TRUE(response);
    // The page reads the received cookies from c_->response. The pointer refers to a local object,
    // so it is cleared again after the page has been read.
    c_->response = response.get();
    int fds[2];
    // show_cookies writes to one end of the socket pair. Resetting the client socket closes that
    // end, which lets read_until_closed return.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    c_->client = std::make_unique<Socket>(fds[0]);
    EXPECT_TRUE(show_cookies(c_.get()));
    c_->client.reset();
    const std::string page = vtest::read_until_closed(fds[1]);
    close(fds[1]);
    c_->response = nullptr;
    EXPECT_NE(page.find("<title>Cookies for www.news.test/a"), std::string::npos) << page;
    // The page shows each sent and received cookie and its attributes, with every value
    // HTML-escaped: "<b>2</b>" is shown as "&lt;b&gt;2&lt;/b&gt;".
    for (const char* shown : {"Sent cookie", "<td>one</td><td>1</td>", "<td>two</td><td>&lt;b&gt;2&lt;/b&gt;</td>",
                              "Received cookie", "<td>Expires</td><td>Sun, 17-Jan-2038 19:14:07 GMT</td>",
                              "<td>Domain</td><td>news.test</td>", "<td>Path</td><td>/</td>",
                              "<td>s</td><td>&lt;x&gt;</td>"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown << "\n" << page;
    // No raw markup from the cookie values reaches the page.
    EXPECT_EQ(page.find("<b>2"), std::string::npos) << page;
}

}  // namespace

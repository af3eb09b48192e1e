// Redirection: the entry chosen for a URL, the URL it builds (never with a
// raw control byte or space in it), the in-place rewrite of a request with
// its URL rebuilt, and the Location of a server's redirect.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "config/section.h"
#include "http/header.h"
#include "policy/redirect.h"
#include "log_capture.h"
#include "section_support.h"
#include "redirect_rule.h"
#include "test_support.h"

namespace {

using Rule = vtest::RedirectRule;

class RedirectTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_.make(redirect_section);
        c_.ip = "192.0.2.7";
    }
    void TearDown() override {
        // The response this points at belonged to a unique_ptr in the test body, so the pointer is
        // cleared before any later teardown can reach it.
        c_.response = nullptr;
        section_.reset();
        LogCaptureTest::TearDown();
    }
    // Rebuilds the redirect section with one "rule" entry per element, in order. Passing enabled
    // as false turns the whole section off.
    void configure(const std::vector<Rule>& rules, bool enabled = true) {
        vtest::SectionXml x("redirect");
        x.set("enabled", enabled);
        for (const Rule& r : rules) x.entry("rule", r.fields());
        vtest::configure(*section_, x.xml());
    }
    void request(const std::string& line) {
        // The line gets a Host header and the blank line that ends a header. The ASSERT in this
        // helper only leaves the helper; the test still records the failure.
        c_.request = http_header_parse_request(line + "\r\nHost: a.test\r\n\r\n");
        ASSERT_TRUE(c_.request);
    }
    // The URL the first applying entry builds for `text`, "(none)" without one.
    std::string found(const std::string& text, int mode = REDIRECT_MODE_REQUEST) {
        // The entries are tried in order for the given mode, and the first that applies comes back
        // with its replacement already expanded into url.
        auto t = section_->config()->find(&c_, mode, text, c_.variables);
        return t ? t->url : "(none)";
    }

    vtest::ScopedSection<RedirectSection> section_;
    CONNECTION_T c_;
};

TEST_F(RedirectTest, ChoosesTheFirstApplyingEntryAndBuildsItsUrl) {
    configure({{.pattern = "^http://a\\.test/(.*)$", .replacement = "http://b.test/$1"},
               {.pattern = "^http://a\\.test/", .replacement = "http://never.test/"},
               {.pattern = "^http://loc\\.test/(.*)$", .replacement = "http://c.test/$1", .applyto = "location"},
               {.pattern = "^http://both\\.test/(.*)$", .replacement = "/p/$1", .applyto = "both"}});
    // The second entry also matches, but it is never chosen because the first applies earlier.
    // Entries without applyto act only on requests, "location" entries only on Location values,
    // and "both" entries in either mode.
    EXPECT_EQ(found("http://a.test/x/y"), "http://b.test/x/y");
    EXPECT_EQ(found("http://loc.test/x"), "(none)");
    EXPECT_EQ(found("http://loc.test/x", REDIRECT_MODE_LOCATION), "http://c.test/x");
    EXPECT_EQ(found("http://a.test/x", REDIRECT_MODE_LOCATION), "(none)");
    EXPECT_EQ(found("http://both.test/q", REDIRECT_MODE_LOCATION), "/p/q");
    EXPECT_EQ(found("http://both.test/q"), "/p/q");

    // A connection marked to bypass redirection gets no entry even though one matches.
    c_.bypass = BYPASS_REDIRECT;
    EXPECT_EQ(found("http://a.test/x/y"), "(none)");
    c_.bypass = 0;
    // A disabled section gives no entry for a URL that would otherwise match.
    configure({{.pattern = "^http://a\\.test/(.*)$", .replacement = "http://b.test/$1"}}, false);
    EXPECT_EQ(found("http://a.test/x/y"), "(none)");
}

// A client's encoded CR LF must never come out raw: with either decode bit
// it would split the Location or the request line sent upstream.
TEST_F(RedirectTest, NewUrlNeverCarriesControlBytesOrSpaces) {
    const std::string attack = "http://a.test/%0d%0aSet-Cookie:%20k=v";
    // The empty set means no decoding. Each set must still give an escaped URL behind the
    // replacement's own prefix.
    for (const char* bits : {"decode", "decodepath", "decode,decodepath", ""}) {
        SCOPED_TRACE(bits);
        configure({{.pattern = "^http://a\\.test/(.*)$", .replacement = "http://b.test/$1", .encoding = bits}});
        const std::string url = found(attack);
        ASSERT_NE(url, "(none)");
        EXPECT_EQ(url.find_first_of(std::string("\r\n \t\x7f", 5)), std::string::npos) << url;
        // rfind from position 0 only finds a match at the start, so a result of 0 means the URL
        // begins with the prefix.
        EXPECT_EQ(url.rfind("http://b.test/", 0), 0u) << url;
    }
    // Space, CR, LF, DEL and 0x01 become percent escapes with lowercase hex, and the printable
    // characters stay as they are.
    EXPECT_EQ(url_controls_escape(std::string("/a b\r\n\x7f\x01z", 9)), "/a%20b%0d%0a%7f%01z");
}

TEST_F(RedirectTest, InPlaceRewriteRebuildsTheRequestUrl) {
    struct Case {
        const char* name;
        std::string line;
        std::string url;
        int port;
        InPlace result;
        std::string rebuilt;  // the request's url afterwards
        int type;
    } cases[] = {
        {"other host", "GET http://a.test/x HTTP/1.1", "http://b.test/y?q", -1, InPlace::Applied,
         "http://b.test:80/y?q", HEADER_PROXY},
        {"path only keeps the host", "GET http://a.test/x HTTP/1.1", "/z", -1, InPlace::Applied,
         "http://a.test:80/z", HEADER_PROXY},
        {"host alone gives /", "GET http://a.test/x HTTP/1.1", "http://b.test", -1, InPlace::Applied,
         "http://b.test:80/", HEADER_PROXY},
        {"rule port", "GET http://a.test/x HTTP/1.1", "http://b.test/x", 8080, InPlace::Applied,
         "http://b.test:8080/x", HEADER_PROXY},
        {"port in the URL", "GET http://a.test/x HTTP/1.1", "http://b.test:81/x", -1, InPlace::Applied,
         "http://b.test:81/x", HEADER_PROXY},
        {"transparent becomes proxy", "GET /x HTTP/1.1", "http://b.test/x", -1, InPlace::Applied,
         "http://b.test:80/x", HEADER_PROXY},
        {"CONNECT stays a tunnel", "CONNECT a.test:443 HTTP/1.1", "http://b.test:8443/", -1, InPlace::Applied,
         "connect://b.test:8443/", HEADER_CONNECT},
        {"bad host", "GET http://a.test/x HTTP/1.1", "http://b.test%0d%0a/x", -1, InPlace::Invalid,
         "http://a.test:80/x", HEADER_PROXY},
        {"empty host", "GET http://a.test/x HTTP/1.1", "http:///x", -1, InPlace::Invalid, "http://a.test:80/x",
         HEADER_PROXY},
        {"port out of range", "GET http://a.test/x HTTP/1.1", "http://b.test:70000/x", -1, InPlace::Invalid,
         "http://a.test:80/x", HEADER_PROXY},
        {"rule port out of range", "GET http://a.test/x HTTP/1.1", "http://b.test/x", 0, InPlace::Invalid,
         "http://a.test:80/x", HEADER_PROXY},
        {"too long is not cut", "GET http://a.test/x HTTP/1.1", "http://b.test/" + std::string(3000, 'y'), -1,
         InPlace::TooLong, "http://a.test:80/x", HEADER_PROXY},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        request(k.line);
        // Only the origin-form line "GET /x" is completed before the rewrite. The proxy and
        // CONNECT lines are used as parsed.
        if (c_.request->type == HEADER_ORIGIN) header_complete(*c_.request);
        const std::string before = c_.request->url.value_or("");
        // A port of -1 means the entry names none, so the URL's own port is used, or 80 when the
        // URL has no port.
        EXPECT_EQ(redirect_in_place(*c_.request, k.url, k.port), k.result);
        // Any result other than Applied leaves the url exactly as it was. A 3000-character target
        // is refused, not cut short.
        EXPECT_EQ(c_.request->url.value_or(""), k.result == InPlace::Applied ? k.rebuilt : before);
        if (k.result == InPlace::Applied) {
            EXPECT_EQ(c_.request->type, k.type);
        }
    }
}

TEST_F(RedirectTest, RewritesTheLocationOfAServersRedirect) {
    configure({{.pattern = "^http://old\\.test/(.*)$", .replacement = "http://new.test/$1", .applyto = "location"}});
    request("GET http://a.test/x HTTP/1.1");
    std::unique_ptr<HEADER> resp =
        http_header_parse_response("HTTP/1.1 302 Found\r\nLocation: http://old.test/p?q\r\n\r\n");
    ASSERT_TRUE(resp);
    c_.response = resp.get();
    // In location mode the Location value is rewritten with the query kept.
    EXPECT_EQ(section_->redirect_do(&c_, REDIRECT_MODE_LOCATION), 0);
    EXPECT_EQ(resp->location.value_or(""), "http://new.test/p?q");
    // A location-only entry does not apply in request mode, so the request host stays a.test.
    EXPECT_EQ(section_->redirect_do(&c_, REDIRECT_MODE_REQUEST), 0);  // a location rule leaves requests alone
    EXPECT_EQ(c_.request->host.value_or(""), "a.test");
}

}  // namespace

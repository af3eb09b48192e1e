// The cache policy: Cache-Control lists, delta-seconds, freshness of a
// stored response, what a request's Cache-Control makes of a cached copy,
// cacheability, and the choice of refresh rule and store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "cache/cache_policy.h"
#include "http/header.h"
#include "http/misc.h"
#include "log_capture.h"

namespace {

// Prepends a 200 status line and appends the blank line that ends the header. A parse failure is
// recorded with the offending lines, but the possibly null pointer is still returned.
std::unique_ptr<HEADER> response(const std::string& lines) {
    std::unique_ptr<HEADER> h = http_header_parse_response("HTTP/1.1 200 OK\r\n" + lines + "\r\n");
    EXPECT_TRUE(h) << lines;
    return h;
}

// Puts a Host header right after the request line, so any caller lines follow Host and come before
// the terminating blank line.
std::unique_ptr<HEADER> request(const std::string& line, const std::string& lines = "") {
    std::unique_ptr<HEADER> h = http_header_parse_request(line + "\r\nHost: example.test\r\n" + lines + "\r\n");
    EXPECT_TRUE(h) << line;
    return h;
}

// An owning copy of one directive, so the list built by directives() can be compared with the
// defaulted == after cache_control_each has returned. has_value tells a bare name such as "public"
// from one given a value, even an empty one.
struct Directive {
    std::string name;
    std::string value;
    bool has_value;
    bool operator==(const Directive&) const = default;
};

// Collects every directive the callback receives, in the order cache_control_each reports them.
std::vector<Directive> directives(std::string_view value) {
    std::vector<Directive> out;
    cache_control_each(value, [&out](const CacheDirective& d) {
        out.push_back({std::string(d.name), std::string(d.value), d.has_value});
    });
    return out;
}

// The cases pin the splitting rules. A quoted value keeps its inner comma ("Set-Cookie, X-Id"
// stays one value). Blanks around '=' are dropped. Empty elements between commas, and a list of
// nothing but blanks and commas, yield no directive.
TEST(CacheControl, ListsSplitAtCommasWithWhiteSpaceTrimmed) {
    struct Case {
        const char* value;
        std::vector<Directive> want;
    } cases[] = {
        {"public, max-age=3600", {{"public", "", false}, {"max-age", "3600", true}}},
        {"max-age=60,must-revalidate", {{"max-age", "60", true}, {"must-revalidate", "", false}}},
        {"  no-cache ,, \tprivate ", {{"no-cache", "", false}, {"private", "", false}}},
        {"no-cache=\"Set-Cookie, X-Id\", max-age=5",
         {{"no-cache", "Set-Cookie, X-Id", true}, {"max-age", "5", true}}},
        {"max-age = 10", {{"max-age", "10", true}}},
        {"", {}},
        {" , ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(directives(c.value), c.want);
    }
}

// Only plain decimal digits are accepted. A sign, a decimal point, trailing letters or empty text
// fail. Digit strings too large for the type clamp to CACHE_SECONDS_MAX instead of failing.
TEST(CacheControl, DeltaSecondsAreDigitsAndSaturate) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"60", true, 60},
        {"100000000000000000000", true, CACHE_SECONDS_MAX},
        {"99999999999999999999999999999999999999", true, CACHE_SECONDS_MAX},
        {"-1", false, 0},
        {"+5", false, 0},
        {"1.5", false, 0},
        {"", false, 0},
        {"12abc", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // v starts at -7 so that a call reporting success without storing a value shows up as a
        // mismatch.
        int64_t v = -7;
        EXPECT_EQ(delta_seconds(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    // time_add saturates: INT64_MAX - 5 plus 10 would pass the maximum by 5, so the sum is clamped
    // to INT64_MAX, while small sums add normally.
    EXPECT_EQ(time_add(INT64_MAX - 5, 10), INT64_MAX);
    EXPECT_EQ(time_add(100, 20), 120);
}

// Freshness of stored responses, at times relative to when they were stored.
TEST(CacheFreshness, StoredResponsesAreFreshAsTheirHeadersAndRulesSay) {
    // A fixed storage time. Each case's `at` is added to it to give the "now" passed to
    // freshness_compute.
    const time_t S = 1700000000;  // stored
    // min 0, max one day, default lifetime 3600, lmfactor 10. The heuristic is lmfactor percent of
    // the time since Last-Modified. For ten days (864000 s) that is 86400 s, so with this rule the
    // default of 3600 caps it: fresh at 3000, stale at 4000.
    const RefreshValues rule{.min = 0, .max = 86400, .def = 3600, .lmfactor = 10};
    const std::string ten_days_before = "Last-Modified: " + http_date_format(S - 10 * 86400) + "\r\n";
    // r is the refresh rule for the case. A default-constructed rule has max 0, so nothing is
    // fresh under it. expired and violation are the flags expected from freshness_compute.
    struct Case {
        const char* name;
        std::string lines;
        RefreshValues r;
        int64_t at;  // now - S
        bool expired;
        bool violation;
    } cases[] = {
        {"public, max-age=60 is fresh (the list is split)", "Cache-Control: public, max-age=60\r\n", rule, 30, false, false},
        {"public, max-age=60 ends after a minute", "Cache-Control: public, max-age=60\r\n", rule, 61, true, false},
        {"no expiry information: stale at once", "", rule, 0, true, false},
        {"no rule matched (max 0): stale", "Cache-Control: max-age=3600\r\n", {}, 0, true, false},
        {"heuristic from Last-Modified, within the default", ten_days_before, rule, 3000, false, false},
        {"heuristic capped by the default lifetime", ten_days_before, rule, 4000, true, false},
        {"heuristic of a day with a long default", ten_days_before, {0, 86400 * 2, 86400 * 2, 10}, 80000, false, false},
        {"heuristic of a day ends after a day", ten_days_before, {0, 86400 * 2, 86400 * 2, 10}, 90000, true, false},
        {"never longer than max", "Cache-Control: max-age=1000000\r\n", rule, 86401, true, false},
        {"Expires in the future", "Expires: " + http_date_format(S + 600) + "\r\n", rule, 300, false, false},
        {"Expires passed", "Expires: " + http_date_format(S + 600) + "\r\n", rule, 601, true, false},
        {"Expires that does not parse is long past", "Expires: 0\r\n", rule, 0, true, false},
        {"max-age wins over Expires", "Expires: " + http_date_format(S - 10) + "\r\nCache-Control: max-age=100\r\n",
         rule, 50, false, false},
        {"s-maxage wins over max-age, in any order", "Cache-Control: s-maxage=0, max-age=3600\r\n", rule, 1, true, false},
        {"a huge max-age saturates", "Cache-Control: max-age=100000000000000000000\r\n", rule, 3600, false, false},
        {"a negative max-age gives no lifetime", "Cache-Control: max-age=-1\r\n", rule, 1, true, false},
        {"must-revalidate is always stale", "Cache-Control: max-age=3600, must-revalidate\r\n", rule, 0, true, false},
        {"no-store: stale and a violation", "Cache-Control: no-store\r\n", rule, 0, true, true},
        {"no-cache: stale and a violation", "Cache-Control: max-age=60, no-cache\r\n", rule, 0, true, true},
        {"private: stale and a violation", "Cache-Control: private, max-age=3600\r\n", rule, 0, true, true},
        {"Set-Cookie: fresh but not to be shared", "Cache-Control: max-age=3600\r\nSet-Cookie: a=1\r\n", rule, 0, false,
         true},
        {"modified less than min ago", "Cache-Control: max-age=3600\r\nLast-Modified: " + http_date_format(S - 10) + "\r\n",
         {60, 86400, 3600, 10}, 20, true, false},
        {"modified at least min ago", "Cache-Control: max-age=3600\r\nLast-Modified: " + http_date_format(S - 10) + "\r\n",
         {60, 86400, 3600, 10}, 50, false, false},
    };
    // The arithmetic is in epoch seconds: the local zone, and its daylight
    // saving, change nothing.
    const char* saved = getenv("TZ");
    // getenv's result is copied because the setenv calls below may change the storage it points
    // to.
    const std::string saved_tz = saved ? saved : "";
    // One zone without daylight saving and two with different rules. tzset makes each new TZ take
    // effect for the C library's time functions before the cases run.
    for (const char* tz : {"UTC", "America/New_York", "Europe/Berlin"}) {
        setenv("TZ", tz, 1);
        tzset();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tz) + ": " + c.name);
            auto h = response(c.lines);
            // Arguments: the parsed response, its storage time, the rule, and the current time S +
            // at.
            Freshness f = freshness_compute(*h, S, c.r, S + c.at);
            EXPECT_EQ(f.expired, c.expired);
            EXPECT_EQ(f.violation, c.violation);
        }
    }
    // Puts TZ back as it was, or removes it if it was unset. tzset again so later tests see the
    // original zone.
    if (saved) setenv("TZ", saved_tz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// max-age=60 gives expires S + 60. Last-Modified is 1000 s before storage, so the heuristic is 10
// percent of 1000 = 100 s, or S + 100. A response without either header leaves both times at 0.
TEST(CacheFreshness, ExpiryAndHeuristicTimes) {
    const time_t S = 1700000000;
    auto h = response("Cache-Control: max-age=60\r\nLast-Modified: " + http_date_format(S - 1000) + "\r\n");
    Freshness f = freshness_compute(*h, S, {0, 86400, 3600, 10}, S);
    EXPECT_EQ(f.expires, S + 60);
    EXPECT_EQ(f.last_modified, S - 1000);
    EXPECT_EQ(f.heuristic, S + 100);
    auto none = response("");
    Freshness g = freshness_compute(*none, S, {0, 86400, 3600, 10}, S);
    EXPECT_EQ(g.expires, 0);
    EXPECT_EQ(g.heuristic, 0);
}

class RequestCacheControl : public vtest::LogCaptureTest {};

TEST_F(RequestCacheControl, TheRequestDecidesWhetherTheCopyGoesBack) {
    const time_t S = 1700000000;
    // expires is relative to S, with 0 meaning the copy has no expiry time. The copy's age is
    // measured from S, so `at` is also its age.
    struct Case {
        const char* name;
        const char* cache_control;  // null: none
        bool expired;
        bool must_revalidate;
        time_t expires;  // relative to S (0: none)
        int64_t at;      // now - S
        bool revalidate;
    } cases[] = {
        {"a stale copy without directives", nullptr, true, false, 60, 600, true},
        {"a fresh copy without directives", nullptr, false, false, 3600, 600, false},
        {"no-cache", "no-cache", false, false, 3600, 10, true},
        {"no-store", "no-store", false, false, 3600, 10, true},
        {"max-age younger than the copy", "max-age=10", false, false, 3600, 20, true},
        {"max-age older than the copy", "max-age=100", false, false, 3600, 20, false},
        {"min-fresh beyond the expiry", "min-fresh=100", false, false, 60, 10, true},
        {"min-fresh within the expiry", "min-fresh=10", false, false, 600, 10, false},
        {"max-stale covers ten minutes past expiry", "max-stale=3600", true, false, 60, 660, false},
        {"max-stale shorter than the staleness", "max-stale=300", true, false, 60, 660, true},
        {"max-stale without a value", "max-stale", true, false, 60, 100000, false},
        {"max-stale cannot pass must-revalidate", "max-stale=3600", true, true, 60, 660, true},
        {"no-cache wins over max-stale", "max-stale=3600, no-cache", true, false, 60, 660, true},
        {"max-stale needs an expiry", "max-stale=3600", true, false, 0, 660, true},
    };
    // Worked cases. max-age=10 with age 20 revalidates. min-fresh=100 with expiry at S + 60 and
    // now S + 10 leaves only 50 s, so it revalidates. max-stale=3600 with expiry at S + 60 and now
    // S + 660 is 600 s stale and is served, while max-stale=300 is not enough.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request("GET http://example.test/ HTTP/1.1",
                         c.cache_control ? std::string("Cache-Control: ") + c.cache_control + "\r\n" : "");
        // The Freshness is built by hand with only expired, must_revalidate and expires set, so
        // request_revalidates is checked apart from freshness_compute.
        Freshness f;
        f.expired = c.expired;
        f.must_revalidate = c.must_revalidate;
        f.expires = c.expires ? S + c.expires : 0;
        EXPECT_EQ(request_revalidates(*r, f, S, S + c.at), c.revalidate);
    }
}

// The cases show the rules. Responses must be 200 and may vary only by Accept-Encoding. Requests
// must be GET, in any letter case, in absolute form. Authorization, Range and Cookie rule a
// request out. A URL user is allowed only if it is "anonymous", in either case, with no password.
TEST(Cacheable, OnlyPublicGetsAndPlainOkResponses) {
    struct Case {
        const char* name;
        std::unique_ptr<HEADER> h;
        bool want;
    };
    // Built one case at a time because each Case owns its parsed header through a move-only
    // unique_ptr.
    std::vector<Case> cases;
    cases.push_back({"200", response(""), true});
    cases.push_back({"200 varying by Accept-Encoding", response("Vary: Accept-Encoding\r\n"), true});
    cases.push_back({"200 varying by User-Agent", response("Vary: Accept-Encoding, User-Agent\r\n"), false});
    cases.push_back({"200 varying by everything", response("Vary: *\r\n"), false});
    cases.push_back({"404", http_header_parse_response("HTTP/1.1 404 Not Found\r\n\r\n"), false});
    cases.push_back({"206", http_header_parse_response("HTTP/1.1 206 Partial Content\r\n\r\n"), false});
    cases.push_back({"GET", request("GET http://example.test/a HTTP/1.1"), true});
    cases.push_back({"get in lower case", request("get http://example.test/a HTTP/1.1"), true});
    cases.push_back({"POST", request("POST http://example.test/a HTTP/1.1", "Content-Length: 0\r\n"), false});
    cases.push_back({"HEAD", request("HEAD http://example.test/a HTTP/1.1"), false});
    cases.push_back({"Authorization", request("GET http://example.test/a HTTP/1.1", "Authorization: Basic eDp5\r\n"), false});
    cases.push_back({"Range", request("GET http://example.test/a HTTP/1.1", "Range: bytes=0-1\r\n"), false});
    cases.push_back({"Cookie", request("GET http://example.test/a HTTP/1.1", "Cookie: a=1\r\n"), false});
    cases.push_back({"URL user anonymous", request("GET ftp://anonymous@example.test/a HTTP/1.1"), true});
    cases.push_back({"URL user Anonymous", request("GET ftp://Anonymous@example.test/a HTTP/1.1"), true});
    cases.push_back({"URL user anonymous with a password", request("GET ftp://anonymous:me@example.test/a HTTP/1.1"), false});
    cases.push_back({"URL user bob", request("GET http://bob@example.test/a HTTP/1.1"), false});
    cases.push_back({"URL user and password", request("GET http://bob:pw@example.test/a HTTP/1.1"), false});
    cases.push_back({"origin-form", request("GET /a HTTP/1.1"), false});
    cases.push_back({"CONNECT", request("CONNECT example.test:443 HTTP/1.1"), false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops the case before dereferencing a header that failed to parse.
        ASSERT_TRUE(c.h);
        EXPECT_EQ(cacheable(*c.h), c.want);
    }
}

// Rule 0 has no profiles but is disabled, so it is never picked. Rule 1 applies only to
// connections with the "office" profile. Rule 2 is enabled with no profiles and catches everything
// else, including a null connection.
TEST(CacheSelection, RefreshRuleByProfiles) {
    std::vector<Refresh> rules(3);
    rules[0].enabled = false;
    rules[0].def = 1;
    rules[1].enabled = true;
    rules[1].profiles = StringList("office", ",");
    rules[1].def = 2;
    rules[2].enabled = true;
    rules[2].def = 3;
    CONNECTION_T office, other;
    office.profiles = {"office"};
    other.profiles = {"home"};
    ASSERT_TRUE(refresh_select(rules, &office));
    EXPECT_EQ(refresh_select(rules, &office)->def, 2u);
    EXPECT_EQ(refresh_select(rules, &other)->def, 3u);
    // Without a connection: the first rule without profiles.
    EXPECT_EQ(refresh_select(rules, nullptr)->def, 3u);
    // Only the disabled rule and the profile-bound one remain, so a null connection matches
    // nothing and gets nullptr.
    rules.pop_back();
    EXPECT_EQ(refresh_select(rules, nullptr), nullptr);
}

// storeselect 0 picks the fewest used bytes, with the first store winning ties. 1 picks the lowest
// used percentage: 50 of 100 is 50%, 60 of 1000 is 6%, so index 1. Any other value, or no store at
// all, gives -1. Unusable stores, and stores whose profiles do not match the connection's "home",
// are skipped.
TEST(CacheSelection, StoreByUsedBytesOrPercentage) {
    StringList office("office", ",");
    CONNECTION_T c;
    c.profiles = {"home"};
    struct Case {
        const char* name;
        std::vector<StoreChoice> stores;
        int storeselect;
        int want;
    } cases[] = {
        {"equal bytes: the first", {{true, nullptr, 10, 100}, {true, nullptr, 10, 1000}}, 0, 0},
        {"fewest bytes", {{true, nullptr, 50, 100}, {true, nullptr, 10, 1000}}, 0, 1},
        {"lowest percentage", {{true, nullptr, 50, 100}, {true, nullptr, 60, 1000}}, 1, 1},
        {"unusable skipped", {{false, nullptr, 0, 100}, {true, nullptr, 60, 1000}}, 0, 1},
        {"profiles that do not match", {{true, &office, 0, 100}, {true, nullptr, 60, 1000}}, 0, 1},
        {"an unknown storeselect: none", {{true, nullptr, 0, 100}}, 2, -1},
        {"no store", {}, 0, -1},
    };
    // The loop variable is k because c already names the connection passed to store_select.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(store_select(k.stores, &c, k.storeselect), k.want);
    }
}

}  // namespace

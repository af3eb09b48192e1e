// Profiles and the URL filter seen from outside: the real server between a
// raw client and a scripted origin, configured as an administrator would,
// with its access logs and error log read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string SCHEMA = vtest::source_path("etc/section.xml");

const std::string PAGE = "<html>ok</html>";

// An origin that answers every request with a small HTML page.
vtest::ScriptedOrigin::Handler html_page() {
    return vtest::ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                         std::to_string(PAGE.size()) + "\r\n\r\n" + PAGE);
}

struct FilterEntry {
    std::string host{};
    std::string file{};
    std::string ipranges{};
    std::string profiles{};
};

std::string filter_xml(bool enabled, bool allowfirst, const std::vector<FilterEntry>& deny) {
    vtest::SectionXml x("url-filtering");
    x.set({{"enabled", enabled}, {"allowfirst", allowfirst}});
    for (const FilterEntry& e : deny)
        x.entry("deny", {{"profiles", e.profiles}, {"host", e.host}, {"file", e.file}, {"ipranges", e.ipranges}});
    return x.xml();
}

// A profile entry that adds `add` when the path matches `file` and the
// response's type matches `mime` (either may be empty).
vtest::Fields profile(const std::string& file, const std::string& mime, const std::string& add) {
    return {{"logprofiles", true}, {"file", file}, {"mime", mime}, {"recurring", true}, {"addprofiles", add}};
}

// The server with a configuration and both access logs; started through
// `wrapper` when one is given.
class Proxy : public vtest::ProxyUnderTest {
public:
    explicit Proxy(const std::string& body, const std::vector<std::string>& wrapper = {})
        : ProxyUnderTest(body, {}, wrapper) {}

    vtest::Response get(const std::string& host, int port, const std::string& path) {
        const std::string authority = host + ":" + std::to_string(port);
        return vtest::proxy_request(this->port(),
                                    "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    }

    // The `n`th record of each log once both hold `n` records.
    std::pair<std::string, std::string> record(std::size_t n) {
        auto a = wait_records(n, "access.log"), e = records("extended.log");
        return {a.size() >= n ? a[n - 1] : "", e.size() >= n ? e[n - 1] : ""};
    }
};

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// What a client sees of a request the URL filter blocked, and what the
// access logs hold about it.
void expect_blocked(Proxy& p, const vtest::Response& r, std::size_t record) {
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("X-Template").value_or(""), "blocked") << r.head;
    auto [native, extended] = p.record(record);
    EXPECT_TRUE(has(native, " TCP_DENIED/403 ")) << native;
    EXPECT_TRUE(has(native, " DIRECT/velostrim ")) << native;
    EXPECT_TRUE(has(extended, "\"url-filter -\"")) << extended;
}

void expect_passed(Proxy& p, const vtest::Response& r, std::size_t record) {
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, PAGE);
    EXPECT_FALSE(r.header("X-Template")) << r.head;
    auto [native, extended] = p.record(record);
    // Fetched from the origin (a second fetch of a URL revalidates the
    // cached copy first).
    EXPECT_TRUE(has(native, "MISS/200 ")) << native;
}

TEST(UrlFilter, ADenyEntryBlocksItsHostsWithTheBlockedPage) {
    vtest::ScriptedOrigin origin(html_page());
    Proxy p(vtest::loopback_access_xml() +
            filter_xml(true, false, {{.host = "example"}, {.host = "^anchored\\.test$"}}));
    const int port = origin.port();

    expect_blocked(p, p.get("www.EXAMPLE.test", port, "/index.html"), 1);
    EXPECT_TRUE(has(p.error_log(), "[IP:127.0.0.1] blocked: www.example.test/index.html")) << p.error_log();
    // One trailing dot names the same host: the anchored entry still holds.
    expect_blocked(p, p.get("anchored.test.", port, "/"), 2);
    EXPECT_EQ(origin.connections(), 0);

    expect_passed(p, p.get("127.0.0.1", port, "/"), 3);
    EXPECT_EQ(origin.connections(), 1);
}

TEST(UrlFilter, OffOrBypassedNothingIsBlockedAndAnEmptyWhiteListBlocksAll) {
    vtest::ScriptedOrigin origin(html_page());
    struct Case {
        const char* name;
        std::string config;
        bool blocked;
    } cases[] = {
        {"filter off", vtest::loopback_access_xml() + filter_xml(false, false, {{.host = "127"}}), false},
        {"allow first with an empty allow list", vtest::loopback_access_xml() + filter_xml(true, true, {}), true},
        {"the client's access entry bypasses the filter",
         vtest::loopback_access_xml("filter") + filter_xml(true, true, {}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Proxy p(c.config);
        vtest::Response r = p.get("127.0.0.1", origin.port(), "/");
        if (c.blocked)
            expect_blocked(p, r, 1);
        else
            expect_passed(p, r, 1);
    }
}

// The URL commands that reach the filter: "filter" shows the deciding
// entry instead of fetching, and "bypass[-f]" takes back a bypass the access
// entry granted.
TEST(UrlFilter, UrlCommandsShowTheDecisionAndTakeBackABypass) {
    vtest::ScriptedOrigin origin(html_page());
    const int port = origin.port();
    {
        Proxy p(vtest::loopback_access_xml() + filter_xml(true, true, {}));
        vtest::Response r = p.get("xx--filter.www.example.test", port, "/a<b>");
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_TRUE(has(r.body, "Global Policy")) << r.body;
        EXPECT_TRUE(has(r.body, "URL filter match for www.example.test/a&lt;b&gt;")) << r.body;
        EXPECT_FALSE(has(r.body, "<b>")) << r.body;
        p.record(1);
    }
    {
        // The entry bypasses the filter; the command puts it back for its
        // own request only.
        Proxy p(vtest::loopback_access_xml("filter", "", "proxy,urlcommands,bypass") +
                filter_xml(true, false, {{.host = "^127\\."}}));
        expect_passed(p, p.get("127.0.0.1", port, "/"), 1);
        expect_blocked(p, p.get("xx--bypass[-f].127.0.0.1", port, "/"), 2);
        expect_passed(p, p.get("127.0.0.1", port, "/"), 3);
    }
}

TEST(UrlFilter, AddressRangesByTheAddressANameResolvesTo) {
    if (!vtest::TestResolver::available()) GTEST_SKIP() << "no private mount namespace for a test resolver here";
    vtest::ScriptedOrigin origin(html_page());
    vtest::TestResolver names({{"far.test", "127.0.0.5"}, {"near.test", "127.0.0.1"}});
    Proxy p(vtest::loopback_access_xml() + filter_xml(true, false, {{.ipranges = "127.0.0.2-127.0.0.9"}}),
            names.wrapper());
    const int port = origin.port();

    expect_blocked(p, p.get("far.test", port, "/"), 1);
    expect_passed(p, p.get("near.test", port, "/"), 2);
    expect_passed(p, p.get("127.0.0.1", port, "/"), 3);
    // A name that does not resolve counts as inside the ranges.
    expect_blocked(p, p.get("nowhere.test", port, "/"), 4);
    EXPECT_EQ(origin.connections(), 2);
}

TEST(Profiles, EntriesTagRequestsAndTheFilterSelectsByThem) {
    vtest::ScriptedOrigin origin(html_page());
    const std::string profiles = vtest::SectionXml("profiles")
                                     .entry("profile", profile("^/staff", "", "staff"))
                                     .entry("profile", profile("^/guest", "", "guest"))
                                     .entry("profile", profile("", "^text/html", "web"))
                                     .xml();
    Proxy p(vtest::loopback_access_xml() + profiles + filter_xml(true, false, {{.profiles = "!staff"}}));
    const int port = origin.port();

    // The profile column of the extended log holds the request's profiles;
    // a rule on the response's type applies once the response is in.
    expect_passed(p, p.get("127.0.0.1", port, "/staff/a"), 1);
    EXPECT_TRUE(has(p.record(1).second, " \"staff,web\" ")) << p.record(1).second;
    EXPECT_TRUE(has(p.error_log(), "Added Profile: staff")) << p.error_log();

    // "!staff" in the deny entry: a guest is blocked, staff passes.
    expect_blocked(p, p.get("127.0.0.1", port, "/guest/a"), 2);
    EXPECT_TRUE(has(p.record(2).second, " \"guest\" ")) << p.record(2).second;
    EXPECT_EQ(origin.connections(), 1);
}

}  // namespace

// The DNS blacklist seen from outside: the real server resolving through a
// private dnsmasq (as its system resolver) that serves the blacklist zone
// dnsbl.test, between a raw client and a scripted origin, with the access
// logs, the error log and dnsmasq's query log read back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dns_peers.h"
#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string PAGE = "<html>ok</html>";

vtest::ScriptedOrigin::Handler html_page() {
    return vtest::ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                         std::to_string(PAGE.size()) + "\r\n\r\n" + PAGE);
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

struct Settings {
    bool enabled = true;
    std::string zone = "dnsbl.test";
    std::string answers = "127.0.0.2-127.0.0.2";
    std::string template_name{};
};

std::string dnsbl_xml(const Settings& s) {
    return vtest::SectionXml("dnsbl")
        .set({{"enabled", s.enabled}, {"zone", s.zone}, {"answers", s.answers}, {"template", s.template_name}})
        .xml();
}

// dnsmasq as the system resolver of the server: the blacklist zone, and
// every name under "example" at 127.0.0.1 so that a request that passes
// reaches the origin.
class Dnsbl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vtest::dnsmasq_available()) GTEST_SKIP() << "dnsmasq is not installed";
        if (!vtest::TestResolver::available()) GTEST_SKIP() << "no private mount namespace for a test resolver here";
        dns_ = std::make_unique<vtest::DnsmasqPeer>(
            vtest::DnsmasqPeer::Options{.system_port = true, .records = {"address=/example/127.0.0.1"}});
        ASSERT_TRUE(dns_->started());
    }

    void start(const std::string& sections) {
        proxy_ = std::make_unique<vtest::ProxyUnderTest>(sections, std::vector<std::string>{}, dns_->wrapper());
        ASSERT_GT(proxy_->port(), 0);
    }

    vtest::Response get(const std::string& host, const std::string& path = "/") {
        const std::string authority = host + ":" + std::to_string(origin_.port());
        return vtest::proxy_request(proxy_->port(),
                                    "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    }

    // The `n`th record of the native and the extended log.
    std::pair<std::string, std::string> record(std::size_t n) {
        auto a = proxy_->wait_records(n, "access.log"), e = proxy_->records("extended.log");
        return {a.size() >= n ? a[n - 1] : "", e.size() >= n ? e[n - 1] : ""};
    }

    void expect_blocked(const vtest::Response& r, std::size_t n, const std::string& address,
                        const std::string& page = "blocked") {
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.header("X-Template").value_or(""), page) << r.head;
        auto [native, extended] = record(n);
        EXPECT_TRUE(has(native, " TCP_DENIED/403 ")) << native;
        EXPECT_TRUE(has(native, " DIRECT/velostrim ")) << native;
        EXPECT_TRUE(has(extended, "\"DNSBL " + address + "\"")) << extended;
    }

    void expect_passed(const vtest::Response& r, std::size_t n) {
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, PAGE);
        EXPECT_FALSE(r.header("X-Template")) << r.head;
        EXPECT_TRUE(has(record(n).first, "/200 ")) << record(n).first;
    }

    int asked(const std::string& domain) const { return dns_->queries(domain + ".dnsbl.test", "A"); }

    vtest::ScriptedOrigin origin_{html_page()};
    std::unique_ptr<vtest::DnsmasqPeer> dns_;
    std::unique_ptr<vtest::ProxyUnderTest> proxy_;
};

TEST_F(Dnsbl, AListedDomainIsBlockedWithItsAddressAndOtherAnswersPass) {
    vtest::TempDir pages;
    pages.write("listed.html", "<html>@FILTER@ says @DNSBL_IP@</html>");
    const std::string templates = vtest::SectionXml("templates")
                                      .set("path", pages.path())
                                      .entry("template", {{"name", "listed"}, {"file", "listed.html"}, {"code", 200}})
                                      .xml();
    start(vtest::loopback_access_xml() + templates + dnsbl_xml({.template_name = "listed"}));

    // Any host under the listed domain, in any case and with one trailing
    // dot, is looked up as "blocked.example.dnsbl.test".
    vtest::Response r = get("www.blocked.example");
    expect_blocked(r, 1, "127.0.0.2", "listed");
    EXPECT_EQ(r.body, "<html>DNS BlackList says 127.0.0.2</html>");
    EXPECT_TRUE(has(proxy_->error_log(), "dnsbl: domain www.blocked.example is blacklisted")) << proxy_->error_log();
    expect_blocked(get("BLOCKED.example."), 2, "127.0.0.2", "listed");
    expect_blocked(get("a.b.blocked.example"), 3, "127.0.0.2", "listed");
    EXPECT_EQ(origin_.connections(), 0);

    // Listed with an answer outside the ranges: passes.
    expect_passed(get("www.other.example"), 4);
    // An address literal is asked whole, never cut to its last two parts.
    expect_passed(get("127.0.0.1"), 5);
    EXPECT_EQ(origin_.connections(), 2);

    EXPECT_EQ(asked("blocked.example"), 1);
    EXPECT_EQ(asked("other.example"), 1);
    EXPECT_EQ(asked("127.0.0.1"), 1);
    EXPECT_EQ(asked("0.1"), 0);
    EXPECT_FALSE(has(proxy_->error_log(), "ranges")) << proxy_->error_log();
}

TEST_F(Dnsbl, TheShippedRangesListEveryLoopbackAnswerAndWideRangesAreWarnedOf) {
    struct Case {
        const char* answers;
        bool other_listed;
        bool warned;
    } cases[] = {
        {"127.0.0.2-127.0.0.255", true, false},
        {"127.0.0.2-128.0.0.0", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        start(vtest::loopback_access_xml() + dnsbl_xml({.answers = c.answers}));
        expect_blocked(get("www.other.example"), 1, "127.0.0.3");
        EXPECT_EQ(has(proxy_->error_log(), "reach outside 127.0.0.0/8"), c.warned) << proxy_->error_log();
    }
}

TEST_F(Dnsbl, ACleanDomainIsAskedOnceAndLogsNothing) {
    start(vtest::loopback_access_xml() + dnsbl_xml({}));
    for (std::size_t i = 1; i <= 100; i++) {
        vtest::Response r = get(i % 2 ? "www.clean.example" : "clean.example");
        ASSERT_EQ(r.body, PAGE) << "request " << i << ": " << r.head;
    }
    record(100);
    EXPECT_EQ(asked("clean.example"), 1);
    const std::string log = proxy_->error_log();
    EXPECT_FALSE(has(log, "DNS: failed")) << log;
    EXPECT_FALSE(has(log, "dnsbl: ")) << log;
}

// A blacklist that is down (stopped: refused at once; frozen: no answer)
// lets every request pass after at most the look-up's time-out, and the
// failures make one line.
TEST_F(Dnsbl, ABlacklistThatDoesNotAnswerLetsRequestsPassWithOneLine) {
    for (bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "frozen" : "stopped");
        start(vtest::loopback_access_xml() + dnsbl_xml({}));
        if (frozen)
            dns_->freeze(true);
        else
            ASSERT_TRUE(dns_->stop());
        // Address literals, so that the server needs no name server to reach
        // the origin; three names, three failed look-ups (nobody listens on
        // the other two addresses: their answer is the server's, not a block).
        for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
            SCOPED_TRACE(host);
            const auto begun = std::chrono::steady_clock::now();
            vtest::Response r = get(host);
            // One attempt of a second, and slack for a loaded machine.
            EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
            EXPECT_TRUE(r.complete) << r.head;
            EXPECT_NE(r.header("X-Template").value_or(""), "blocked") << r.head;
            if (std::string(host) == "127.0.0.1") {
                EXPECT_EQ(r.body, PAGE) << r.head;
            }
        }
        const std::string log = proxy_->error_log();
        EXPECT_EQ(count(log, "dnsbl: look-up of "), 1) << log;
        EXPECT_FALSE(has(log, "DNS: failed")) << log;
        if (frozen)
            dns_->freeze(false);
        else
            ASSERT_TRUE(dns_->start());
    }
}

TEST_F(Dnsbl, OffOrBypassedNothingIsAsked) {
    struct Case {
        const char* name;
        std::string access;
        Settings settings;
        std::string host;
    } cases[] = {
        {"enabled is false", vtest::loopback_access_xml(), {.enabled = false}, "www.blocked.example"},
        {"no zone", vtest::loopback_access_xml(), {.zone = ""}, "www.blocked.example"},
        {"the access entry bypasses it", vtest::loopback_access_xml("dnsbl"), {}, "www.blocked.example"},
        {"the bypass command's letter d",
         vtest::loopback_access_xml("", "", "proxy,urlcommands,bypass"),
         {},
         "xx--bypass[d].www.blocked.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.access + dnsbl_xml(c.settings));
        expect_passed(get(c.host), 1);
        EXPECT_EQ(asked("blocked.example"), 0);
    }
    // The letter takes back only its own bit: without it the same client is
    // blocked.
    expect_blocked(get("www.blocked.example"), 2, "127.0.0.2");
    EXPECT_EQ(asked("blocked.example"), 1);
}

}  // namespace

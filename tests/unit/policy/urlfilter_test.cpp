// The URL filter: the allow/deny decision for a request (order, host and
// path patterns, address ranges through the DNS cache, profiles, bypass),
// the refusal with its page and record, the "filter" page, and the request
// check that leaves the web interface alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/modules.h"
#include "base/version.h"
#include "http/header.h"
#include "http/pages.h"
#include "log_capture.h"
#include "test_support.h"
#include "net/hash.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/templates.h"
#include "policy/urlfilter.h"
#include "section_support.h"

namespace {

// One allow or deny entry. host and file are patterns matched without regard to case; ipranges is
// a dash-separated address range, tested against the host's address.
struct Entry {
    std::string comment;
    std::string host{};
    std::string file{};
    std::string ipranges{};
    std::string profiles{};
    std::string template_name{};
    bool enabled = true;

    vtest::Fields fields() const {
        return {{"enabled", enabled}, {"comment", comment},   {"profiles", profiles}, {"host", host},
                {"file", file},       {"ipranges", ipranges}, {"template", template_name}};
    }
};

// The whole section as XML. Unlike the blacklist section, it needs no directory, and the order
// flag goes out as "allowfirst".
struct Config {
    bool enabled = true;
    bool allowfirst = false;
    std::vector<Entry> allow{};
    std::vector<Entry> deny{};
    std::string template_name{};

    std::string xml() const {
        vtest::SectionXml x("url-filtering");
        x.set({{"enabled", enabled}, {"allowfirst", allowfirst}, {"template", template_name}});
        for (const Entry& e : allow) x.entry("allow", e.fields());
        for (const Entry& e : deny) x.entry("deny", e.fields());
        return x.xml();
    }
};

// The DNS cache's clock, counting the look-ups that reach the cache.
int dns_lookups = 0;
// Returns the same time that SetUp stamps on the cached names. Each call adds one to dns_lookups,
// which the look-up test counts.
time_t counting_clock() {
    dns_lookups++;
    return 1000000;
}

class UrlFilterTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // The real clock is restored in TearDown, so later tests see real time.
        saved_clock_ = net_dns_clock;
        net_dns_clock = counting_clock;
        dns_lookups = 0;
        // Names the DNS cache answers without asking any resolver.
        hash_insert(g.dnscache.get(), "far.test", std::string("10.1.2.3"))->time = 1000000;
        hash_insert(g.dnscache.get(), "near.test", std::string("127.0.0.1"))->time = 1000000;
        templates_.make(template_section);
        page_sender_install(template_page_send);
        section_.make(filter_section);
        request("www.example.test", "/index.html");
    }
    void TearDown() override {
        page_sender_install(nullptr);
        section_.reset();
        templates_.reset();
        net_dns_clock = saved_clock_;
        LogCaptureTest::TearDown();
    }

    void request(const std::string& host, const std::string& file) {
        c_ = std::make_unique<CONNECTION_T>();
        c_->ip = "192.0.2.7";
        c_->request = header_new();
        HEADER& r = *c_->request;
        r.type = HEADER_PROXY;
        r.method = "GET";
        r.proto = "http";
        r.host = host;
        r.port = 80;
        r.file = file;
    }

    // What check() decides: "" passes, "*" the default entry, otherwise the
    // deciding entry's comment.
    std::string decision() {
        const std::shared_ptr<const FilterConfig> config = section_->config();
        const Filter* f = config->check(c_.get());
        if (!f) return "";
        // An entry without an item is the default entry of allow-first mode.
        return f->item ? f->common.comment : "*";
    }

    // Runs `action` with the client socket on one end of a socket pair;
    // returns everything that arrives on the other end.
    template <typename Action>
    std::string on_the_wire(Action action) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c_->client = std::make_unique<Socket>(fds[0]);
        action();
        c_->client.reset();
        const std::string raw = vtest::read_until_closed(fds[1]);
        close(fds[1]);
        return raw;
    }

    vtest::ScopedSection<TemplateSection> templates_;
    vtest::ScopedSection<FilterSection> section_;
    std::unique_ptr<CONNECTION_T> c_;
    // Holds the DNS clock replaced in SetUp.
    time_t (*saved_clock_)() = nullptr;
};

TEST_F(UrlFilterTest, Decisions) {
    struct Probe {
        std::string host;
        std::string file;
        std::string expect;  // "" passes, "*" default entry, else the deciding entry's comment
        std::vector<std::string> profiles{};
        uint32_t bypass = 0;
        // Connection flags; the cases use CONN_OFFLINE.
        uint32_t flags = 0;
    };
    // Each case is a configuration and its probes. A probe passes when its deciding entry matches
    // the expected comment.
    struct Case {
        const char* name;
        Config config;
        std::vector<Probe> probes;
    } cases[] = {
        {"deny first: a host pattern, without regard to case",
         {.deny = {{.comment = "ex", .host = "EXAMPLE"}}},
         {{"www.example.test", "/", "ex"}, {"example", "/", "ex"}, {"www.other.test", "/", ""}}},
        {"one trailing dot does not step around an anchored pattern",
         {.deny = {{.comment = "exact", .host = "^www\\.example\\.test$"}}},
         {{"www.example.test.", "/", "exact"}, {"www.example.test", "/", "exact"}, {"xwww.example.test", "/", ""}}},
        {"path pattern",
         {.deny = {{.comment = "exe", .file = "\\.exe$"}}},
         {{"www.example.test", "/setup.EXE", "exe"}, {"www.example.test", "/setup.exe.html", ""}}},
        {"deny first: an allow entry overrides the deny entry",
         {.allow = {{.comment = "public", .file = "^/public/"}}, .deny = {{.comment = "ex", .host = "example"}}},
         {{"www.example.test", "/public/a", ""}, {"www.example.test", "/private", "ex"}}},
        {"allow first with an empty allow list blocks everything",
         {.allowfirst = true},
         {{"www.example.test", "/", "*"}, {"127.0.0.1", "/", "*"}}},
        {"allow first: a deny entry overrides the allow entry",
         {.allowfirst = true, .allow = {{.comment = "ex", .host = "example"}},
          .deny = {{.comment = "secret", .file = "secret"}}},
         {{"www.example.test", "/", ""}, {"www.example.test", "/secret", "secret"}, {"other.test", "/", "*"}}},
        {"the first matching entry of a list decides",
         {.deny = {{.comment = "off", .host = "example", .enabled = false},
                   {.comment = "first", .host = "example"},
                   {.comment = "second", .host = "www"}}},
         {{"www.example.test", "/", "first"}, {"www.other.test", "/", "second"}}},
        {"address ranges through the DNS cache; an unresolvable host is inside",
         {.deny = {{.comment = "ten", .ipranges = "10.0.0.0-10.255.255.255"}}},
         {{"far.test", "/", "ten"},
          {"near.test", "/", ""},
          {"10.9.9.9", "/", "ten"},
          {"127.0.0.1", "/", ""},
          {"999.1.1.1", "/", "ten"}}},
        {"offline: address ranges are left out, the other conditions decide",
         {.deny = {{.comment = "ten", .host = "near", .ipranges = "10.0.0.0-10.255.255.255"}}},
         {{"near.test", "/", "", {}, 0, 0}, {"near.test", "/", "ten", {}, 0, CONN_OFFLINE},
          {"far.test", "/", "", {}, 0, CONN_OFFLINE}}},
        {"negated profile: blocks guest, passes staff",
         {.deny = {{.comment = "not staff", .profiles = "!staff"}}},
         {{"www.example.test", "/", "not staff", {"guest"}},
          {"www.example.test", "/", "", {"staff"}},
          {"www.example.test", "/", "", {"guest", "staff"}},
          {"www.example.test", "/", "", {}}}},
        {"bypass bit 0x1 passes everything; other bits do not",
         {.allowfirst = true},
         {{"www.example.test", "/", "", {}, 0x1}, {"www.example.test", "/", "*", {}, 0x2},
          {"www.example.test", "/", "", {}, 0xffffffffu}}},
        {"host names spelled out in a pattern decide in list order with every other entry",
         {.allowfirst = true,
          .allow = {{.comment = "any"}},
          .deny = {{.comment = "exact /a", .host = "^www\\.example\\.test$", .file = "^/a"},
                   {.comment = "domain /b", .host = "(^|\\.)example\\.test$", .file = "^/b"},
                   {.comment = "pattern", .host = "^w+\\.other"},
                   {.comment = "exact", .host = "^WWW\\.Example\\.test$"},
                   {.comment = "below", .host = "\\.sub\\.test$"},
                   {.comment = "any char", .host = "^x.y$"},
                   {.comment = "domain", .host = "(\\.|^)example\\.test$"},
                   {.comment = "off", .host = "^off\\.test$", .enabled = false}}},
         {{"www.example.test", "/a", "exact /a"},
          {"www.example.test", "/b", "domain /b"},
          {"EXAMPLE.test", "/b", "domain /b"},
          {"www.example.test", "/c", "exact"},
          {"a.www.example.test", "/c", "domain"},
          {"example.test.", "/c", "domain"},
          {"notexample.test", "/", ""},
          {"ww.other.test", "/", "pattern"},
          {"sub.test", "/", ""},
          {"a.sub.test", "/", "below"},
          {"xzy", "/", "any char"},
          {"x.y.z", "/", ""},
          {"off.test", "/", ""}}},
        {"filter off",
         {.enabled = false, .allowfirst = true, .deny = {{.comment = "ex", .host = "example"}}},
         {{"www.example.test", "/", ""}}},
    };
    // Each case only reconfigures; the DNS cache filled in SetUp is shared by all cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::configure(*section_, c.config.xml());
        for (const Probe& p : c.probes) {
            SCOPED_TRACE(p.host + p.file);
            request(p.host, p.file);
            c_->profiles = p.profiles;
            c_->bypass = p.bypass;
            // With CONN_OFFLINE, address ranges are left out. near.test then matches "ten" by its
            // host, and far.test passes even though its address is in range. Online, near.test
            // passes because its address is outside the range.
            c_->flags = p.flags;
            EXPECT_EQ(decision(), p.expect);
        }
    }
}

TEST_F(UrlFilterTest, TheHostIsResolvedOncePerDecisionAndOnlyWhenNeeded) {
    // Two range entries come before a host entry that near.test does not match. So every entry is
    // tried, yet each decision asks the cache only once: 1 look-up, then 2.
    vtest::configure(*section_, Config{.deny = {{.comment = "ten", .ipranges = "10.0.0.0-10.255.255.255"},
                                                {.comment = "lan", .ipranges = "192.168.0.0-192.168.255.255"},
                                                {.comment = "ex", .host = "example"}}}
                                    .xml());
    request("near.test", "/");
    EXPECT_EQ(decision(), "");
    EXPECT_EQ(dns_lookups, 1);
    EXPECT_EQ(decision(), "");
    EXPECT_EQ(dns_lookups, 2);

    // An entry decided before any range is reached needs no address.
    vtest::configure(*section_, Config{.deny = {{.comment = "ex", .host = "near"},
                                                {.comment = "ten", .ipranges = "10.0.0.0-10.255.255.255"}}}
                                    .xml());
    dns_lookups = 0;
    EXPECT_EQ(decision(), "ex");
    EXPECT_EQ(dns_lookups, 0);
}

TEST_F(UrlFilterTest, BlockingSendsThePageAndFillsTheRecord) {
    struct Case {
        const char* name;
        std::string entry_template;
        std::string section_template;
        std::string page;  // X-Template of the answer; "" for none sent
    } cases[] = {
        {"the entry's template first", "nofile", "noaccess", "nofile"},
        {"then the section's", "", "noaccess", "noaccess"},
        {"else \"blocked\"", "", "", "blocked"},
        {"a template that does not exist: a bare 403", "no-such-page", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Template choice: the entry's template, then the section's, then "blocked". A template
        // that is not there gives a bare 403.
        vtest::configure(*section_,
                         Config{.deny = {{.comment = "ex", .host = "example", .template_name = c.entry_template}},
                                .template_name = c.section_template}
                             .xml());
        // Clears the captured log, so logged() below sees only this case's lines.
        clear_log();
        request("www.example.test", "/index.html");
        // Keep-alive is set, so the bare-403 case can show it is cleared and the page cases that
        // it is kept.
        c_->client_keepalive = 1;
        // A stale REASON shows that blocking removes it.
        c_->variables["REASON"] = "stale";
        bool blocked = false;
        std::string wire = on_the_wire([&] { blocked = section_->check_and_block(c_.get()); });
        EXPECT_TRUE(blocked);
        if (c.page.empty()) {
            // Without a page, the answer ends with Connection: close and no body.
            EXPECT_EQ(wire, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            // The client is answered and let go instead of being left
            // waiting.
            EXPECT_EQ(c_->client_keepalive, 0);
        } else {
            EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
            EXPECT_NE(wire.find("\r\nX-Template: " + c.page + "\r\n"), std::string::npos) << wire;
            EXPECT_EQ(c_->client_keepalive, 1);
        }
        EXPECT_TRUE(logged("[IP:192.0.2.7] blocked: www.example.test/index.html")) << log_text();
        EXPECT_EQ(c_->variables["FILTER"], "URL Filter");
        EXPECT_EQ(c_->variables.count("REASON"), 0u);
        EXPECT_EQ(c_->log.filter_name, "url-filter");
        // The URL filter records "-" as its reason, having no category to name.
        EXPECT_EQ(c_->log.filter_reason, "-");
        EXPECT_STREQ(c_->log.cachecode(), "TCP_DENIED");
        EXPECT_STREQ(c_->log.peercode(), "DIRECT");
        EXPECT_EQ(c_->log.peer_host, "velostrim");
        EXPECT_EQ(c_->log.status, 403);
    }

    // A request that passes is left alone.
    request("www.other.test", "/");
    EXPECT_EQ(on_the_wire([&] { EXPECT_FALSE(section_->check_and_block(c_.get())); }), "");
    EXPECT_EQ(c_->log.status, 0);
}

TEST_F(UrlFilterTest, TheFilterPageShowsTheDecidingEntry) {
    struct Case {
        const char* name;
        Config config;
        std::string shows;
    } cases[] = {
        {"an entry, as configured", {.deny = {{.comment = "no examples", .host = "example"}}},
         "<td width=\"20%\">Host</td><td>example</td>"},
        {"the default entry", {.allowfirst = true}, "<tr><td>Global Policy</td></tr>"},
        {"nothing decides", {.deny = {{.comment = "other", .host = "other"}}}, "<tr><td>None</td></tr>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::configure(*section_, c.config.xml());
        // The file part carries markup, to show that the page escapes the URL it echoes.
        request("www.example.test", "/a?<script>alert(1)</script>");
        std::string wire = on_the_wire([&] { section_->check_show(c_.get()); });
        std::size_t end = wire.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << wire;
        // The head keeps the CRLF of its last header, so the header lookups below can require
        // "\r\n" on both sides. The body starts after the blank line.
        std::string head = wire.substr(0, end + 2), body = wire.substr(end + 4);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
        // The announced length must equal the bytes of the body actually received.
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
            << head;
        EXPECT_NE(body.find(c.shows), std::string::npos) << body;
        // The URL comes from the client: it is shown, never run.
        EXPECT_NE(body.find("<title>URL filter match for www.example.test/a?&lt;script&gt;alert(1)&lt;/script&gt;"
                            "</title>"),
                  std::string::npos)
            << body;
        // No raw script tag may appear anywhere in the body, in the title or elsewhere.
        EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
        EXPECT_NE(body.find("<tr class=\"listhead\"><td>URL filter match for "), std::string::npos) << body;
        EXPECT_NE(body.find("<style"), std::string::npos) << "the interface's style sheet";
        EXPECT_EQ(c_->log.status, 200);
        // The record's size, status and type match the page sent.
        EXPECT_EQ(c_->log.size, body.size());
        EXPECT_EQ(c_->log.mime, "text/html");
    }
}

TEST_F(UrlFilterTest, TheRequestCheckLeavesTheWebInterfaceAlone) {
    // filter_reqcheck must be registered among the processors as a request check.
    bool registered = std::any_of(processors.list().begin(), processors.list().end(), [](const Processor& p) {
        return p.function == filter_reqcheck && p.type == PROC_REQCHECK;
    });
    EXPECT_TRUE(registered);

    // Allow-first with no entries blocks every request the check looks at. That makes the
    // interface request's pass below come from the host alone.
    vtest::configure(*section_, Config{.allowfirst = true}.xml());
    request(INTERFACE_HOST, "/config");
    // A request to INTERFACE_HOST returns 0 and sends nothing. Another host returns 1 and gets the
    // "blocked" page.
    EXPECT_EQ(on_the_wire([&] { EXPECT_EQ(filter_reqcheck(c_.get(), nullptr), 0); }), "");
    request("www.example.test", "/");
    std::string wire = on_the_wire([&] { EXPECT_EQ(filter_reqcheck(c_.get(), nullptr), 1); });
    EXPECT_NE(wire.find("X-Template: blocked"), std::string::npos) << wire;
}

}  // namespace

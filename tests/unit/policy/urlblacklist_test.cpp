// The URL blacklist section: loading the lists of its directory, entries
// turned into category bits (kept across configuration loads), the
// allow/deny decision with the category it reports, and the refusal with
// its page, variables and record.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "http/header.h"
#include "http/pages.h"
#include "log_capture.h"
#include "net/socket.h"
#include "policy/templates.h"
#include "policy/urlblacklist.h"
#include "section_support.h"
#include "test_support.h"

namespace {

// One allow or deny entry of the section; fields() gives the values vtest::SectionXml writes for
// it. The categories field is a list of category names separated by commas, with or without spaces
// ("adult, ads", "news,adult").
struct Entry {
    std::string comment;
    std::string categories{};
    std::string profiles{};
    std::string template_name{};
    bool enabled = true;

    vtest::Fields fields() const {
        return {{"enabled", enabled},
                {"comment", comment},
                {"profiles", profiles},
                {"categories", categories},
                {"template", template_name}};
    }
};

// The whole section as XML. The list directory is passed to xml() rather than held here because it
// is the fixture's temporary directory, known only once the test runs.
struct Config {
    bool enabled = true;
    bool allowfirst = false;
    std::vector<Entry> allow{};
    std::vector<Entry> deny{};
    std::string template_name{};

    std::string xml(const std::string& directory) const {
        vtest::SectionXml x("urlblacklist");
        // The allowfirst flag goes out under the field name "order".
        x.set({{"enabled", enabled}, {"order", allowfirst}, {"directory", directory}, {"template", template_name}});
        for (const Entry& e : allow) x.entry("allow", e.fields());
        for (const Entry& e : deny) x.entry("deny", e.fields());
        return x.xml();
    }
};

// Each test gets a template section, so that refusals render real pages, and a blacklist section.
// It also gets a list directory with the categories "adult", "ads" and "news", and a default
// request that "adult" lists.
class UrlBlacklistTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        templates_.make(template_section);
        // The page sender is removed first in TearDown, before either section is reset, so no page
        // is rendered through a section already gone.
        page_sender_install(template_page_send);
        section_.make(urlbl_section);
        // "adult" lists a domain and a path; "ads" a name under it, so both
        // list www.ads.blocked.example, and "ads" comes first by name.
        list("adult", "domains", "blocked.example\n");
        list("adult", "urls", "partial.example/bad/\n");
        list("ads", "domains", "ads.blocked.example\n");
        list("news", "domains", "news.example\n");
        // The loading test calls decision() on this request without making a new one.
        request("www.blocked.example", "/");
    }
    void TearDown() override {
        page_sender_install(nullptr);
        section_.reset();
        templates_.reset();
        LogCaptureTest::TearDown();
    }

    // Makes the category directory and writes one list file into it. mkdir's result is ignored, so
    // a second file for the same category, or a rewrite of one, works as well.
    void list(const std::string& category, const std::string& file, const std::string& text) {
        mkdir(lists_.file(category).c_str(), 0755);
        lists_.write(category + "/" + file, text);
    }

    // Configures the section and reads the lists, as start-up does.
    void start(const Config& config) {
        // configure() only builds the entries. load() then reads the directory, so a test that
        // calls configure() alone keeps the lists read before.
        vtest::configure(*section_, config.xml(lists_.path()));
        section_->load();
    }

    void request(const std::string& host, const std::string& file) {
        // A new connection each time, so profiles, bypass bits, variables and the log record of an
        // earlier probe never carry over.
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

    // What check() decides: "" passes, "*" the default entry, otherwise
    // the deciding entry's comment and its category ("deny:adult").
    std::string decision() {
        // The shared_ptr is held for the whole call, so the entry pointer and the category index
        // stay valid while they are read.
        const std::shared_ptr<const URLBLConfig> config = section_->config();
        const URLBLConfig::Decision d = config->check(c_.get());
        if (!d.entry) return "";
        // The default entry is told apart by address. Only allow-first mode decides through it.
        if (d.entry == &config->fallback) return "*";
        // d.category indexes the store's category names, kept in name order. With {"ads", "adult",
        // "news"}, index 1 gives "deny:adult".
        return d.entry->common.comment + ":" + config->store->categories()[static_cast<std::size_t>(d.category)];
    }

    template <typename Action>
    std::string on_the_wire(Action action) {
        // The client gets one end of a socket pair. Resetting it after the action closes that end,
        // so read_until_closed() on the other end returns what was sent.
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c_->client = std::make_unique<Socket>(fds[0]);
        action();
        c_->client.reset();
        const std::string raw = vtest::read_until_closed(fds[1]);
        close(fds[1]);
        return raw;
    }

    vtest::TempDir lists_;
    vtest::ScopedSection<TemplateSection> templates_;
    vtest::ScopedSection<URLBLSection> section_;
    std::unique_ptr<CONNECTION_T> c_;
};

TEST_F(UrlBlacklistTest, Decisions) {
    struct Probe {
        std::string host;
        std::string file;
        std::string expect;
        std::vector<std::string> profiles{};
        uint32_t bypass = 0;
    };
    // Each case is a configuration and the requests probed against it. A probe's expect follows
    // the format that decision() returns.
    struct Case {
        const char* name;
        Config config;
        std::vector<Probe> probes;
    } cases[] = {
        {"deny first: listed names and their sub-domains, at a dot boundary",
         {.deny = {{.comment = "deny", .categories = "adult"}}},
         {{"blocked.example", "/", "deny:adult"},
          {"WWW.Blocked.Example.", "/", "deny:adult"},
          {"xblocked.example", "/", ""},
          {"blocked.example.org", "/", ""},
          {"news.example", "/", ""}}},
        {"a urls line lists only paths starting with it, without regard to case",
         {.deny = {{.comment = "deny", .categories = "adult"}}},
         {{"partial.example", "/bad/x", "deny:adult"},
          {"partial.example", "/Bad/", "deny:adult"},
          {"partial.example", "/bad", ""},
          {"partial.example", "/good/bad/", ""}}},
        {"the first category in name order of those the entry names is reported",
         {.deny = {{.comment = "both", .categories = "adult, ads"}, {.comment = "adult", .categories = "adult"}}},
         {{"www.ads.blocked.example", "/", "both:ads"}, {"www.blocked.example", "/", "both:adult"}}},
        {"an entry naming only categories the lists lack never matches",
         {.deny = {{.comment = "none", .categories = "gambling"}, {.comment = "off", .categories = "adult", .enabled = false}}},
         {{"www.blocked.example", "/", ""}}},
        {"deny first: an allow entry takes the deny back",
         {.allow = {{.comment = "ads ok", .categories = "ads"}}, .deny = {{.comment = "deny", .categories = "adult"}}},
         {{"www.ads.blocked.example", "/", ""}, {"www.blocked.example", "/", "deny:adult"}}},
        {"allow first: default deny, allow entries pass, a deny entry takes back",
         {.allowfirst = true,
          .allow = {{.comment = "allow", .categories = "news,adult"}},
          .deny = {{.comment = "deny", .categories = "ads"}}},
         {{"unlisted.example", "/", "*"},
          {"news.example", "/", ""},
          {"www.blocked.example", "/", ""},
          {"www.ads.blocked.example", "/", "deny:ads"}}},
        {"profiles select the entries; the bypass bit passes everything",
         {.deny = {{.comment = "guests", .categories = "adult", .profiles = "guest"}}},
         {{"www.blocked.example", "/", "guests:adult", {"guest"}},
          {"www.blocked.example", "/", "", {"staff"}},
          {"www.blocked.example", "/", "", {"guest"}, BYPASS_URLBLACKLIST},
          {"www.blocked.example", "/", "guests:adult", {"guest"}, BYPASS_FILTER | BYPASS_DNSBL}}},
        {"the section off passes everything", {.enabled = false, .allowfirst = true}, {{"www.blocked.example", "/", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reconfigures and reloads the same directory, so the lists are the ones SetUp
        // wrote.
        start(c.config);
        for (const Probe& p : c.probes) {
            SCOPED_TRACE(p.host + p.file);
            request(p.host, p.file);
            // Profiles and bypass bits are set on the new connection before the decision. "guest"
            // selects the entry; "staff" does not. BYPASS_URLBLACKLIST passes, while the filter
            // and DNSBL bypass bits leave the block in place.
            c_->profiles = p.profiles;
            c_->bypass = p.bypass;
            EXPECT_EQ(decision(), p.expect);
        }
    }
}

TEST_F(UrlBlacklistTest, LoadingLogsWhatWasReadAndAnEditKeepsTheLists) {
    // A category directory whose name starts with a dot; the category list checked below leaves it
    // out.
    list(".git", "domains", "hidden.example\n");
    // The rewritten "adult" list has CRLF line endings, a comment, a blank line and a name over a
    // thousand characters long. The decision below still matching "blocked.example" shows the
    // carriage returns are not kept in the name.
    list("adult", "domains", "blocked.example\r\n# comment\r\n\r\n" + std::string(1100, 'a') + ".example\r\n");
    // "nosuch" is not a category in the lists. The warning is logged, but the entry still denies
    // through "adult".
    start({.deny = {{.comment = "deny", .categories = "adult,nosuch"}}});
    EXPECT_TRUE(logged("loaded 3 categories")) << log_text();
    // logged() finds the text as part of a line, so the count summary is checked only up to "(1
    // skipped".
    EXPECT_TRUE(logged("4 names and 1 path prefixes from 7 lines (1 skipped")) << log_text();
    EXPECT_TRUE(logged("names the category \"nosuch\", which is not in the lists")) << log_text();
    EXPECT_EQ(section_->config()->store->categories(), (std::vector<std::string>{"ads", "adult", "news"}));
    EXPECT_EQ(decision(), "deny:adult");

    // A configuration load (or an editor change) rebuilds the entries
    // against the lists already read.
    vtest::configure(*section_, Config{.deny = {{.comment = "news", .categories = "news"}}}.xml(lists_.path()));
    request("news.example", "/");
    EXPECT_EQ(decision(), "news:news");

    // A directory that cannot be read leaves nothing listed.
    vtest::configure(*section_, Config{.deny = {{.comment = "deny", .categories = "adult"}}}.xml(lists_.file("none")));
    section_->load();
    EXPECT_TRUE(logged("failed to load URL blacklist from " + lists_.file("none"))) << log_text();
    request("www.blocked.example", "/");
    EXPECT_EQ(decision(), "");
}

TEST_F(UrlBlacklistTest, TheRefusalNamesTheCategory) {
    struct Case {
        const char* name;
        Config config;
        std::string page;
        std::string category;  // the record's reason
    } cases[] = {
        {"the built-in page", {.deny = {{.comment = "d", .categories = "adult"}}}, "blacklisted", "adult"},
        {"the section's page", {.deny = {{.comment = "d", .categories = "adult"}}, .template_name = "blocked"},
         "blocked", "adult"},
        {"the entry's page",
         {.deny = {{.comment = "d", .categories = "adult", .template_name = "noaccess"}}, .template_name = "blocked"},
         "noaccess", "adult"},
        {"the default entry", {.allowfirst = true}, "blacklisted", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.config);
        request("www.blocked.example", "/a");
        // Stale values are put in first, so the checks below show that REASON is removed and
        // CATEGORY rewritten rather than left over.
        c_->variables["REASON"] = "stale";
        c_->variables["CATEGORY"] = "stale";
        bool blocked = false;
        const std::string wire = on_the_wire([&] { blocked = section_->check_and_block(c_.get()); });
        EXPECT_TRUE(blocked);
        // Each page is sent as a 200 answer. X-Template shows the choice order: the entry's
        // template, then the section's, then the built-in "blacklisted".
        EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
        EXPECT_NE(wire.find("\r\nX-Template: " + c.page + "\r\n"), std::string::npos) << wire;
        // Only the built-in page is checked for the category wording, and only when an entry with
        // a category decided.
        if (c.page == "blacklisted" && c.category != "-") {
            EXPECT_NE(wire.find("in the blacklisted adult category"), std::string::npos) << wire;
        }
        EXPECT_TRUE(logged("blocked www.blocked.example/a")) << log_text();
        EXPECT_EQ(c_->variables["FILTER"], "URL BlackList");
        EXPECT_EQ(c_->variables.count("REASON"), 0u);
        // No category for the default entry: an earlier one is not shown.
        EXPECT_EQ(c_->variables["CATEGORY"], c.category == "-" ? "" : "adult");
        EXPECT_EQ(c_->log.filter_name, "urlbl");
        EXPECT_EQ(c_->log.filter_reason, c.category);
        EXPECT_STREQ(c_->log.cachecode(), "TCP_DENIED");
        EXPECT_EQ(c_->log.status, 403);
    }
    // Checked once after the loop. It needs only one case to have logged the client address and
    // the matched category.
    EXPECT_TRUE(logged("[IP:192.0.2.7] match found in adult category")) << log_text();

    // A request that passes is left alone.
    start({.deny = {{.comment = "d", .categories = "adult"}}});
    request("www.other.example", "/");
    EXPECT_EQ(on_the_wire([&] { EXPECT_FALSE(section_->check_and_block(c_.get())); }), "");
    // A status of 0 shows the record was not filled in.
    EXPECT_EQ(c_->log.status, 0);
}

}  // namespace

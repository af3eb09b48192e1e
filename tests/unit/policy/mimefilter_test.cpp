// The MIME filter: the allow/deny decision for a response (order, host,
// path and type patterns, the type before its parameters, a response
// without a type, profiles, bypass, the web interface), the refusal with its
// page, variables, log lines and record, sent with no section lock held,
// and the "mime" page.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/connection.h"
#include "base/version.h"
#include "http/header.h"
#include "http/pages.h"
#include "log_capture.h"
#include "net/socket.h"
#include "policy/mimefilter.h"
#include "policy/templates.h"
#include "section_support.h"
#include "test_support.h"

namespace {

// One allow or deny entry. A pattern left empty sets no condition, so an entry with only a comment
// matches every response.
struct Entry {
    std::string comment;
    std::string host{};
    std::string file{};
    std::string mime{};
    std::string profiles{};
    std::string template_name{};
    bool enabled = true;

    vtest::Fields fields() const {
        return {{"enabled", enabled}, {"comment", comment}, {"profiles", profiles}, {"host", host},
                {"file", file},       {"mime", mime},       {"template", template_name}};
    }
};

// Deny-first by default. All allow entries are written before all deny entries, each list in
// vector order; within a list, the first enabled entry that matches decides.
struct Config {
    bool enabled = true;
    bool allowfirst = false;
    std::vector<Entry> allow{};
    std::vector<Entry> deny{};
    std::string template_name{};

    std::string xml() const {
        vtest::SectionXml x("mime-filtering");
        x.set({{"enabled", enabled}, {"allowfirst", allowfirst}, {"template", template_name}});
        for (const Entry& e : allow) x.entry("allow", e.fields());
        for (const Entry& e : deny) x.entry("deny", e.fields());
        return x.xml();
    }
};

// The type used throughout as the one to refuse.
const std::string EXE = "application/x-msdownload";

class MimeFilterTest : public vtest::LogCaptureTest {
protected:
    // The same setup order as the keyword fixture: templates and page sender before the filter
    // section. The default exchange keeps c_ non-null.
    void SetUp() override {
        LogCaptureTest::SetUp();
        templates_.make(template_section);
        page_sender_install(template_page_send);
        section_.make(mime_section);
        exchange("www.example.test", "/index.html", "text/html");
    }
    void TearDown() override {
        page_sender_install(nullptr);
        section_.reset();
        templates_.reset();
        LogCaptureTest::TearDown();
    }

    // A request for host and path, and its response with the Content-Type
    // line `type` (none when nullopt).
    void exchange(const std::string& host, const std::string& file, std::optional<std::string> type) {
        // The response is parsed from text, so Content-Type goes through the real header parser,
        // parameters included. The connection owns the parsed header.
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
        std::string text = "HTTP/1.1 200 OK\r\n";
        // nullopt writes no Content-Type line at all. An empty string writes the line with an
        // empty value; the decision cases expect the same verdict for both.
        if (type) text += "Content-Type: " + *type + "\r\n";
        text += "Content-Length: 10\r\n\r\n";
        c_->owned_response = http_header_parse_response(text);
        // A failing ASSERT in this void helper leaves only the helper, not the calling test.
        ASSERT_TRUE(c_->owned_response) << text;
        c_->response = c_->owned_response.get();
    }

    // What check() decides: "" passes, "*" the default entry, otherwise the
    // deciding entry's comment.
    std::string decision() {
        // The config is kept in a local so the entry check() returns is read while that config is
        // still referenced.
        const std::shared_ptr<const MimeConfig> config = section_->config();
        const Mime* m = config->check(c_.get());
        if (!m) return "";
        // A match without an item is the section's default entry, reported as "*".
        return m->item ? m->common.comment : "*";
    }

    // Runs `action` with the client socket on one end of a socket pair;
    // returns everything that arrives on the other end.
    template <typename Action>
    std::string on_the_wire(Action action) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // fds[0] becomes the client socket the code under test writes to; fds[1] is read
        // afterwards.
        c_->client = std::make_unique<Socket>(fds[0]);
        action();
        // The client is dropped before the read, which runs until the other end is closed.
        c_->client.reset();
        const std::string raw = vtest::read_until_closed(fds[1]);
        close(fds[1]);
        return raw;
    }

    vtest::ScopedSection<TemplateSection> templates_;
    vtest::ScopedSection<MimeSection> section_;
    std::unique_ptr<CONNECTION_T> c_;
};

// Each case loads one configuration and runs its probes against it. Each probe builds a fresh
// exchange and compares check()'s verdict with the expected entry comment.
TEST_F(MimeFilterTest, Decisions) {
    struct Probe {
        std::optional<std::string> type;  // the Content-Type line; nullopt: none
        std::string expect;               // "" passes, "*" default entry, else the deciding entry's comment
        std::string host = "www.example.test";
        std::string file = "/index.html";
        std::vector<std::string> profiles{};
        uint32_t bypass = 0;
    };
    struct Case {
        // Profiles are worked the same way: "!staff" applies to {"kids"} but neither to
        // {"staff","kids"} nor to an empty profile list, and "kids" applies only when that profile
        // is present.
        const char* name;
        Config config;
        std::vector<Probe> probes;
    } cases[] = {
        {"deny first: the type without regard to case, before its parameters",
         {.deny = {{.comment = "exe", .mime = "^application/x-msdownload$"}}},
         {{EXE, "exe"},
          {"APPLICATION/X-MSDOWNLOAD", "exe"},
          {EXE + "; name=x.exe", "exe"},
          {EXE + " ;name=x.exe", "exe"},
          {"application/x-msdownload2", ""},
          {"text/plain", ""}}},
        {"allow first: a white list of one type; everything else meets the default entry",
         {.allowfirst = true, .allow = {{.comment = "html", .mime = "^text/html$"}}},
         {{"text/html", ""}, {"text/html; charset=utf-8", ""}, {"text/html ; charset=utf-8", ""},
          {"image/png", "*"}, {std::nullopt, "*"}, {"", "*"}}},
        {"a response without a type passes an entry with a type pattern and meets one without",
         {.deny = {{.comment = "typed", .mime = "."}, {.comment = "by path", .file = "^/download/"}}},
         {{std::nullopt, ""},
          {"", ""},
          {"text/plain", "typed"},
          {std::nullopt, "by path", "www.example.test", "/download/a"}}},
        {"host and path patterns restrict an entry",
         {.deny = {{.comment = "exe from example", .host = "EXAMPLE", .mime = "x-msdownload"},
                   {.comment = "exe files", .file = "\\.exe$"}}},
         {{EXE, "exe from example"},
          {EXE, "", "www.other.test"},
          {"text/plain", "exe files", "www.other.test", "/setup.EXE"},
          {"text/plain", "", "www.other.test", "/setup.exe.html"}}},
        {"one trailing dot does not step around an anchored host",
         {.deny = {{.comment = "exact", .host = "^www\\.example\\.test$"}}},
         {{"text/plain", "exact", "www.example.test."}, {"text/plain", "", "xwww.example.test"}}},
        {"deny first: an allow entry overrides the deny entry",
         {.allow = {{.comment = "pdf", .mime = "^application/pdf$"}},
          .deny = {{.comment = "applications", .mime = "^application/"}}},
         {{"application/pdf", ""}, {"application/zip", "applications"}, {"text/html", ""}}},
        {"allow first: a deny entry overrides the allow entry",
         {.allowfirst = true,
          .allow = {{.comment = "text", .mime = "^text/"}},
          .deny = {{.comment = "scripts", .mime = "^text/x-shellscript$"}}},
         {{"text/plain", ""}, {"text/x-shellscript", "scripts"}, {"image/gif", "*"}}},
        {"the first matching enabled entry of a list decides",
         {.deny = {{.comment = "off", .mime = "^text/", .enabled = false},
                   {.comment = "first", .mime = "^text/plain$"},
                   {.comment = "second", .mime = "^text/"}}},
         {{"text/plain", "first"}, {"text/css", "second"}}},
        {"a pattern that does not compile sets no condition",
         {.deny = {{.comment = "broken", .mime = "(["}}},
         {{"text/plain", "broken"}, {std::nullopt, "broken"}}},
        {"profiles: the entry applies to its profiles only",
         {.deny = {{.comment = "kids", .mime = "^video/", .profiles = "kids"},
                   {.comment = "not staff", .mime = "^audio/", .profiles = "!staff"}}},
         {{"video/mp4", "kids", "www.example.test", "/", {"kids"}},
          {"video/mp4", "", "www.example.test", "/", {"staff"}},
          {"audio/ogg", "not staff", "www.example.test", "/", {"kids"}},
          {"audio/ogg", "", "www.example.test", "/", {"staff", "kids"}},
          {"audio/ogg", "", "www.example.test", "/", {}}}},
        {"bypass: the MIME bit passes everything; other bits do not",
         {.allowfirst = true},
         {{EXE, "", "www.example.test", "/", {}, BYPASS_MIME},
          {EXE, "*", "www.example.test", "/", {}, BYPASS_FILTER | BYPASS_HEADER | BYPASS_KEYWORD},
          {EXE, "", "www.example.test", "/", {}, 0xffffffffu}}},
        {"the web interface's own answers are never filtered",
         {.allowfirst = true},
         {{"text/html", "", INTERFACE_HOST, "/config"}, {"text/html", "*", "www.example.test", "/config"}}},
        {"filter off",
         {.enabled = false, .allowfirst = true, .deny = {{.comment = "any"}}},
         {{EXE, ""}, {std::nullopt, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::configure(*section_, c.config.xml());
        for (const Probe& p : c.probes) {
            SCOPED_TRACE(p.host + p.file + " " + p.type.value_or("(no type)"));
            exchange(p.host, p.file, p.type);
            // Set after exchange(), since exchange() replaces the connection and would drop them.
            c_->profiles = p.profiles;
            c_->bypass = p.bypass;
            EXPECT_EQ(decision(), p.expect);
        }
    }
}

// The page comes from the entry's template, then the section's, then "blocked". An unknown
// template gives a bare 403 and closes the connection. A response without a type reports "(none)"
// as its reason and "(UNKNOWN)" as MIME, and its record's type is "-".
TEST_F(MimeFilterTest, RefusalSendsThePageAndFillsTheRecord) {
    struct Case {
        const char* name;
        std::optional<std::string> type;
        std::string entry_template;
        std::string section_template;
        std::string page;    // X-Template of the answer; "" for none sent
        std::string reason;  // REASON, the log lines and the record's reason
        std::string mime;    // MIME
    } cases[] = {
        {"the entry's template first", EXE + "; name=x.exe", "nofile", "noaccess", "nofile", EXE, EXE},
        {"then the section's", EXE, "", "noaccess", "noaccess", EXE, EXE},
        {"else \"blocked\"", EXE, "", "", "blocked", EXE, EXE},
        {"a response without a type", std::nullopt, "", "", "blocked", "(none)", "(UNKNOWN)"},
        {"a template that does not exist: a bare 403, and the connection goes", EXE, "no-such-page", "", "", EXE,
         EXE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One deny entry with no patterns, so every response is refused; only the template names
        // change per case.
        vtest::configure(*section_, Config{.deny = {{.comment = "any", .template_name = c.entry_template}},
                                           .template_name = c.section_template}
                                        .xml());
        clear_log();
        exchange("www.example.test", "/x.exe", c.type);
        // Both are set so each case can show what the refusal changes: keep-alive is cleared only
        // when no page went out, and MIME is always rewritten.
        c_->client_keepalive = 1;
        c_->variables["MIME"] = "stale";
        bool delivered = true;
        // check_and_block returns false when it refused instead of delivering.
        const std::string wire = on_the_wire([&] { delivered = section_->check_and_block(c_.get()); });
        EXPECT_FALSE(delivered);
        if (c.page.empty()) {
            // The exact bytes: an empty 403 that asks the client to close.
            EXPECT_EQ(wire, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            // The client is answered and let go instead of being left
            // waiting on a kept-alive connection.
            EXPECT_EQ(c_->client_keepalive, 0);
        } else {
            EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
            EXPECT_NE(wire.find("\r\nX-Template: " + c.page + "\r\n"), std::string::npos) << wire;
            // A real page leaves the connection kept alive.
            EXPECT_EQ(c_->client_keepalive, 1);
        }
        EXPECT_TRUE(logged("blocked: mime-type " + c.reason + " from www.example.test/x.exe")) << log_text();
        EXPECT_TRUE(logged("blocked: [IP: 192.0.2.7] " + c.reason)) << log_text();
        EXPECT_EQ(c_->variables["FILTER"], "MiMe Filter");
        EXPECT_EQ(c_->variables["MIME"], c.mime);
        EXPECT_EQ(c_->variables["REASON"], c.reason);
        EXPECT_EQ(c_->log.filter_name, "mime-filter");
        EXPECT_EQ(c_->log.filter_reason, c.reason);
        EXPECT_STREQ(c_->log.cachecode(), "TCP_DENIED");
        EXPECT_STREQ(c_->log.peercode(), "DIRECT");
        EXPECT_EQ(c_->log.peer_host, "velostrim");
        EXPECT_EQ(c_->log.status, 403);
        // The record names the refused type, not the page's.
        EXPECT_EQ(c_->log.mime, c.type ? EXE : "-");
    }

    // A response that passes is left alone.
    vtest::configure(*section_, Config{.deny = {{.comment = "exe", .mime = "x-msdownload"}}}.xml());
    // A text/plain response does not meet the "x-msdownload" pattern.
    exchange("www.example.test", "/x.txt", "text/plain");
    // Delivered (true), with nothing written to the client.
    EXPECT_EQ(on_the_wire([&] { EXPECT_TRUE(section_->check_and_block(c_.get())); }), "");
    EXPECT_EQ(c_->log.status, 0);
    EXPECT_EQ(c_->variables.count("FILTER"), 0u);
}

// The refusal page goes out with no lock of the section held: a
// configuration load meanwhile does not wait for the client to take the
// page.
TEST_F(MimeFilterTest, ThePageGoesOutWithNoSectionLockHeld) {
    // Allow-first with no entries: every response meets the default entry, so a page is always
    // sent.
    vtest::configure(*section_, Config{.allowfirst = true}.xml());
    // The sender lambda captures nothing, so the state it shares with the test lives in statics.
    static MimeSection* section;
    static std::future<void> load;
    static bool load_waited;
    section = section_.get();
    load_waited = false;
    // While the page "goes out", a write lock on the section is taken on another thread. If
    // check_and_block still held the section's lock, that thread would block, and the bounded wait
    // below would end unready.
    page_sender_install([](std::string_view, CONNECTION_T*, int) {
        load = std::async(std::launch::async, [] {
            section->write_lock();
            section->unlock();
        });
        // Not a measure of speed: the bound only keeps a held lock from
        // hanging the suite.
        load_waited = load.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
        return true;
    });
    exchange("www.example.test", "/x.exe", EXE);
    EXPECT_FALSE(section_->check_and_block(c_.get()));
    // A valid future proves the sender ran at all.
    ASSERT_TRUE(load.valid()) << "no page was sent";
    // Joins the locking thread before the statics are reused.
    load.get();
    EXPECT_FALSE(load_waited) << "the section's lock was held while the page went out";
}

// The "mime" page names what would decide this response. That is the entry's configured pattern,
// "Global Policy" for the default entry, or "None" when nothing matches.
TEST_F(MimeFilterTest, TheMimePageShowsTheDecidingEntry) {
    struct Case {
        const char* name;
        Config config;
        std::string shows;
    } cases[] = {
        {"an entry, as configured", {.deny = {{.comment = "no programs", .mime = "^application/x-msdownload$"}}},
         "<td width=\"20%\">MIME type</td><td>^application/x-msdownload$</td>"},
        {"the default entry", {.allowfirst = true}, "<tr><td>Global Policy</td></tr>"},
        {"nothing decides", {.deny = {{.comment = "images", .mime = "^image/"}}}, "<tr><td>None</td></tr>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::configure(*section_, c.config.xml());
        // An EXE response whose path carries markup, so every case also checks the escaping.
        exchange("www.example.test", "/a?<script>alert(1)</script>", EXE);
        const std::string wire = on_the_wire([&] { mime_show(c_.get()); });
        const std::size_t end = wire.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << wire;
        // The head keeps the last header line's CRLF, so each header can be searched with CRLF on
        // both sides.
        const std::string head = wire.substr(0, end + 2), body = wire.substr(end + 4);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << head;
        // The length announced must equal the body actually sent.
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
            << head;
        EXPECT_NE(body.find(c.shows), std::string::npos) << body;
        // The URL comes from the client: it is shown, never run.
        EXPECT_NE(body.find("<title>MIME filter match for www.example.test/a?&lt;script&gt;alert(1)&lt;/script&gt;"
                            "</title>"),
                  std::string::npos)
            << body;
        EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
        EXPECT_NE(body.find("<tr class=\"listhead\"><td>MIME filter match for "), std::string::npos) << body;
        // Only the page: no refusal.
        EXPECT_NE(c_->log.filter_name, "mime-filter");
    }
}

// What the section installs in the exchange: the check delivers what the
// section passes and the web interface's answers, and refuses the rest.
TEST_F(MimeFilterTest, TheInstalledCheck) {
    // Allow-first with no entries: only the interface's own answers get through.
    vtest::configure(*section_, Config{.allowfirst = true}.xml());
    exchange(INTERFACE_HOST, "/", "text/html");
    // The interface answer is delivered and nothing is written.
    EXPECT_EQ(on_the_wire([&] { EXPECT_TRUE(mime_check(c_.get())); }), "");
    exchange("www.example.test", "/", "text/html");
    const std::string wire = on_the_wire([&] { EXPECT_FALSE(mime_check(c_.get())); });
    // With no template configured anywhere, the refusal page is "blocked".
    EXPECT_NE(wire.find("X-Template: blocked"), std::string::npos) << wire;
}

}  // namespace

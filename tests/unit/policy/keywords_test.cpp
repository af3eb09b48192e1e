// Keyword scoring: the total of a body (which entries apply, caseless plain
// words and patterns, the first zero byte, the 64-bit sum clamped, bypass),
// the buffering decision, the refusal with its page, variables and record,
// the "score" page, and the web interface left alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/modules.h"
#include "base/version.h"
#include "http/header.h"
#include "http/pages.h"
#include "log_capture.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "policy/keywords.h"
#include "policy/templates.h"
#include "section_support.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

// One keyword entry as the section reads it. By default it scores 10, has no type pattern and no
// profiles, and is enabled. fields() gives the field list that SectionXml writes for a "keyword"
// entry.
struct Entry {
    std::string keyword;
    int score = 10;
    std::string mime = "";
    std::string profiles = "";
    bool enabled = true;

    vtest::Fields fields() const {
        return {{"enabled", enabled}, {"profiles", profiles}, {"mime", mime}, {"keyword", keyword}, {"score", score}};
    }
};

// The whole section. The default threshold of 10 sits just under FOO_BAR's total of 11 (6 + 5), so
// a body with both words is refused and a body with only one is not.
struct Config {
    std::vector<Entry> entries;
    int threshold = 10;
    bool enabled = true;
    std::string template_name = "";

    // Writes the three section settings first, then one "keyword" entry per Entry in vector order;
    // vtest::configure loads the result into the live section.
    std::string xml() const {
        vtest::SectionXml x("keywords-filtering");
        x.set({{"enabled", enabled}, {"threshold", threshold}, {"template", template_name}});
        for (const Entry& e : entries) x.entry("keyword", e.fields());
        return x.xml();
    }
};

// Either word alone scores 6 or 5, below the default threshold. Both together score 11, one above
// it.
const std::vector<Entry> FOO_BAR = {{"foo", 6}, {"bar", 5}};

class KeywordTest : public vtest::LogCaptureTest {
protected:
    // The template section and the page sender come before the keyword section, so a refusal
    // always has templates to render. The default request means c_ is never null when a test
    // starts.
    void SetUp() override {
        LogCaptureTest::SetUp();
        templates_.make(template_section);
        page_sender_install(template_page_send);
        section_.make(keyword_section);
        request("www.example.test", "/index.html", "text/html");
    }
    // Undone in reverse order: the sender is removed before the sections it renders from.
    void TearDown() override {
        page_sender_install(nullptr);
        section_.reset();
        templates_.reset();
        LogCaptureTest::TearDown();
    }

    // A request for host and path whose response has `type` (none when
    // empty).
    void request(const std::string& host, const std::string& file, const std::string& type) {
        // Each call replaces the whole connection, so variables, bypass bits, the log record and
        // the client socket from an earlier case never carry over.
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
        // The fixture owns the response and the connection only points at it. Both are replaced
        // together, so the old connection is gone before its response is freed.
        response_ = header_new();
        response_->code = 200;
        // With an empty type the Content-Type stays unset; the "no Content-Type" case depends on
        // that.
        if (!type.empty()) response_->content_type = type;
        c_->response = response_.get();
    }

    // Calls check() directly on a one-piece buffer, so this is the raw total: no threshold, no
    // refusal, no page.
    int score(const std::string& body) {
        Filebuf buffer;
        buffer.Add(body);
        return section_->check(c_.get(), &buffer);
    }

    // Runs `action` with the client socket on one end of a socket pair;
    // returns everything that arrives on the other end.
    template <typename Action>
    std::string on_the_wire(Action action) {
        // fds[0] becomes the client socket the code under test writes to; fds[1] stays here to be
        // read.
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c_->client = std::make_unique<Socket>(fds[0]);
        action();
        // The client goes before the read, since the read runs until the other end is closed.
        c_->client.reset();
        const std::string raw = vtest::read_until_closed(fds[1]);
        close(fds[1]);
        return raw;
    }

    vtest::ScopedSection<TemplateSection> templates_;
    vtest::ScopedSection<KeywordSection> section_;
    std::unique_ptr<CONNECTION_T> c_;
    std::unique_ptr<HEADER> response_;
};

TEST_F(KeywordTest, TheTotalOfABody) {
    // "foo " twenty times (80 bytes). It still scores only 6, because a matched entry adds its
    // score once.
    const std::string twenty_foo = [] {
        std::string s;
        for (int i = 0; i < 20; i++) s += "foo ";
        return s;
    }();
    // Worked totals for the cases: "ushers" holds "she", "he" and "hers" but not "his", so 2 + 1 +
    // 8 = 11. "bar\0foo" is searched only up to the zero, so 5. An entry without a keyword adds
    // its score unconditionally, so -100 + 100 = 0. Two INT_MAX scores clamp to INT_MAX instead of
    // wrapping. With no Content-Type, "foo" (type pattern) is skipped, "bar" (no pattern) counts
    // and "baz" ("^$" matches the empty type) counts: 5 + 3 = 8.
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string body;
        int total;
        std::string type = "text/html";
    } cases[] = {
        {"both words occur", FOO_BAR, "foo and bar", 11},
        {"a word counts once however often it occurs", FOO_BAR, twenty_foo, 6},
        {"without regard to case, either side", {{"FoO", 6}, {"bar", 5}}, "<p>fOO and BAR</p>", 11},
        {"an entry without a keyword always counts", {{"", -100}, {"foo", 100}}, "foo", 0},
        {"without a keyword and without the word", {{"", 7}, {"foo", 100}}, "nothing here", 7},
        {"nothing after the first zero byte is searched", FOO_BAR, std::string("bar\0foo", 7), 5},
        {"nor by a pattern", {{"fo+", 6}, {"ba[r]", 5}}, std::string("bar\0foo", 7), 5},
        {"a pattern", {{"fo+\\s+and", 3}, {"^bar", 4}}, "foooo and\nbar", 3},
        {"an escaped dot is a plain dot", {{"a\\.b", 1}}, "axb", 0},
        {"and found as one", {{"a\\.b", 1}}, "see a.B here", 1},
        {"one that does not compile always counts", {{"foo(", 4}}, "nothing", 4},
        {"two scores of INT_MAX do not wrap", {{"foo", INT_MAX}, {"bar", INT_MAX}}, "foo bar", INT_MAX},
        {"nor two of INT_MIN", {{"foo", INT_MIN}, {"bar", INT_MIN}}, "foo bar", INT_MIN},
        {"the type must match", {{"foo", 6, "^text/html"}, {"bar", 5, "^text/plain$"}}, "foo bar", 6},
        {"no Content-Type: only entries whose type is empty or matches nothing",
         {{"foo", 6, "^text/html"}, {"bar", 5, ""}, {"baz", 3, "^$"}}, "foo bar baz", 8, ""},
        {"a disabled entry", {{"foo", 6, "", "", false}, {"bar", 5}}, "foo bar", 5},
        {"an entry for another profile", {{"foo", 6, "", "kids"}, {"bar", 5}}, "foo bar", 5},
        {"the same word twice, two entries", {{"foo", 6}, {"FOO", 5}}, "foo", 11},
        {"words inside others", {{"he", 1}, {"she", 2}, {"his", 4}, {"hers", 8}}, "ushers", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the entries change per case; the threshold and the on-switch keep their defaults,
        // which don't affect check()'s total.
        vtest::configure(*section_, Config{.entries = c.entries}.xml());
        // Rebuilt per case so each case's type applies and no earlier state leaks in.
        request("www.example.test", "/", c.type);
        EXPECT_EQ(score(c.body), c.total);
    }

    // Off, or bypassed: 0, and nothing asks for the body.
    vtest::configure(*section_, Config{.entries = FOO_BAR}.xml());
    // The section is on but the request carries the keyword bypass bit.
    request("www.example.test", "/", "text/html");
    c_->bypass = BYPASS_KEYWORD;
    EXPECT_EQ(score("foo bar"), 0);
    // check_match false: the body is not even held for scoring.
    EXPECT_FALSE(section_->check_match(c_.get()));
    // c_ is not rebuilt here, so the bypass bit must be cleared by hand. That way only the off
    // switch is under test.
    vtest::configure(*section_, Config{.entries = FOO_BAR, .enabled = false}.xml());
    c_->bypass = 0;
    EXPECT_EQ(score("foo bar"), 0);
    EXPECT_FALSE(section_->check_match(c_.get()));
}

// Plain words are found in one pass of their own, patterns by PCRE2: the
// same words written both ways give the same verdicts.
TEST_F(KeywordTest, PlainWordsAndPatternsAgree) {
    // Fourteen words. Entry i scores 1 << i, so each total is a bitmask of exactly which entries
    // matched, and two totals agree only if the same set matched.
    const std::vector<std::string> words = {"he",  "she", "his", "hers", "ab",   "b",     "aab",
                                            "a b", "x-y", "é",   "ÉCOLE", "zz",  "tail.", "q"};
    std::vector<Entry> plain, pattern;
    for (std::size_t i = 0; i < words.size(); i++) {
        std::string escaped;
        // Both lists use the same escaped text; a dot becomes "\." so the plain entry stays a
        // plain word. The (?:…) group then turns the second list's entries into patterns with the
        // same meaning.
        for (char ch : words[i]) escaped += ch == '.' ? std::string("\\.") : std::string(1, ch);
        plain.push_back({escaped, 1 << i});
        pattern.push_back({"(?:" + escaped + ")", 1 << i});
    }
    // The bodies cover the empty body, case changes (including accented letters), words
    // overlapping inside one another, runs of one letter, and "his\0hers" as a std::string
    // literal. That literal keeps its zero byte, so only "his" is searched.
    const std::string bodies[] = {
        "",       "ushers",      "aaab",      "AAB",       "A B",      "x-Y",     "é",    "É",
        "école",  "ÉCOLE",       "zZ",        "tail",      "TAIL.",    "hishe",   "sHe ab",
        "qzzq",   "his\0hers"s,   "h e r s",   "bbbbbbbbbb", "xxhersxx", "haab",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        // Each body is scored once by the plain-word set and once by the equivalent patterns; the
        // two bitmasks must be equal.
        vtest::configure(*section_, Config{.entries = plain}.xml());
        const int by_words = score(body);
        vtest::configure(*section_, Config{.entries = pattern}.xml());
        EXPECT_EQ(score(body), by_words);
    }
    // And the words really are searched as one set: all of them found.
    vtest::configure(*section_, Config{.entries = plain}.xml());
    // Every plain entry landed in the literal set, so the equal totals above came from that set
    // and not from patterns.
    ASSERT_EQ(section_->config()->literals.size(), words.size());
    // Every word occurs, so all 14 bits are set: (1 << 14) - 1 = 16383.
    EXPECT_EQ(score("he she his hers aab a b x-y é ÉCOLE zz tail. q"), (1 << words.size()) - 1);
}

// A body is held for scoring only if some enabled entry with a non-empty keyword applies to this
// response's type. Entries without a keyword count without any search, so they need no body.
TEST_F(KeywordTest, WhichBodiesAreHeld) {
    struct Case {
        const char* name;
        Config config;
        std::string type;
        bool held;
    } cases[] = {
        {"an entry with a keyword applies", {.entries = FOO_BAR}, "text/html", true},
        {"not of this type", {.entries = {{"foo", 6, "^text/html"}}}, "image/png", false},
        {"no keyword, nothing to search", {.entries = {{"", 6}}}, "text/html", false},
        {"no entries", {}, "text/html", false},
        {"the section off", {.entries = FOO_BAR, .enabled = false}, "text/html", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::configure(*section_, c.config.xml());
        request("www.example.test", "/", c.type);
        // check_match and the buffering processor must agree: keyword_buffcheck gives 1 exactly
        // when the body is held.
        EXPECT_EQ(section_->check_match(c_.get()), c.held);
        EXPECT_EQ(keyword_buffcheck(c_.get(), nullptr), c.held ? 1 : 0);
    }
}

TEST_F(KeywordTest, ABodyAtTheThresholdIsRefused) {
    struct Case {
        const char* name;
        std::string template_name;
        std::string page;  // X-Template of the answer; "" for a bare 403
    } cases[] = {
        {"the section's template", "noaccess", "noaccess"},
        {"else \"blocked\"", "", "blocked"},
        {"a template that does not exist: a bare 403", "no-such-page", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // FOO_BAR against the default threshold: a total of 11 against 10, so each case is refused
        // and only the page source varies.
        vtest::configure(*section_, Config{.entries = FOO_BAR, .template_name = c.template_name}.xml());
        // Each case must find its own log line, not the previous case's.
        clear_log();
        request("www.example.test", "/index.html", "text/html");
        // Set so the bare-403 case can show that a refusal without a page clears it.
        c_->client_keepalive = 1;
        // A stale value that the refusal must overwrite.
        c_->variables["FILTER"] = "stale";
        Filebuf body;
        body.Add("<p>foo and bar</p>");
        int result = 0;
        // keyword_respcheck is run with a live client socket; it returns 1 when it refused and
        // answered the client.
        const std::string wire = on_the_wire([&] { result = keyword_respcheck(c_.get(), &body); });
        EXPECT_EQ(result, 1);
        if (c.page.empty()) {
            EXPECT_EQ(wire.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << wire;
            // No page went out: the client is let go, not left waiting.
            EXPECT_EQ(c_->client_keepalive, 0);
        } else {
            EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
            EXPECT_NE(wire.find("\r\nX-Template: " + c.page + "\r\n"), std::string::npos) << wire;
        }
        // The score and threshold in the log line are the same 11 and 10 that the variables and
        // REASON carry below.
        EXPECT_TRUE(logged("blocked: [IP: 192.0.2.7] score:11 threshold:10")) << log_text();
        EXPECT_EQ(c_->variables["SCORE"], "11");
        EXPECT_EQ(c_->variables["THRESHOLD"], "10");
        EXPECT_EQ(c_->variables["FILTER"], "KeyWord Filter");
        EXPECT_EQ(c_->variables["REASON"], "score: 11 exceeded threshold: 10");
        // The connection's log record marks the answer as a filter denial with status 403,
        // whichever page went out.
        EXPECT_EQ(c_->log.filter_name, "keyword-filter");
        EXPECT_EQ(c_->log.filter_reason, "11");
        EXPECT_STREQ(c_->log.cachecode(), "TCP_DENIED");
        EXPECT_STREQ(c_->log.peercode(), "DIRECT");
        EXPECT_EQ(c_->log.peer_host, "velostrim");
        EXPECT_EQ(c_->log.status, 403);
    }

    // A passing body sends nothing and leaves the record untouched. SCORE and THRESHOLD are set
    // only when the total is non-zero: "foo only" scores 6 and sets them, while a total of 0
    // passes without them, even against threshold -5 or 0.
    struct Pass {
        const char* name;
        Config config;
        std::string body;
        bool variables;  // SCORE and THRESHOLD set
    } passes[] = {
        {"below the threshold", {.entries = FOO_BAR}, "foo only", true},
        {"a total of 0 whatever the threshold", {.entries = {{"", -100}, {"foo", 100}}, .threshold = -5}, "foo",
         false},
        {"threshold 0 and total 0", {.entries = FOO_BAR, .threshold = 0}, "nothing", false},
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(p.name);
        vtest::configure(*section_, p.config.xml());
        request("www.example.test", "/", "text/html");
        Filebuf body;
        body.Add(p.body);
        // Nothing may reach the client, and keyword_respcheck must return 0.
        EXPECT_EQ(on_the_wire([&] { EXPECT_EQ(keyword_respcheck(c_.get(), &body), 0); }), "");
        EXPECT_EQ(c_->variables.count("SCORE"), p.variables ? 1u : 0u);
        EXPECT_EQ(c_->log.status, 0);
    }
}

TEST_F(KeywordTest, TheScorePage) {
    vtest::configure(*section_, Config{.entries = FOO_BAR}.xml());
    // The path carries markup, so the page's title must show it escaped.
    request("www.example.test", "/a?<script>alert(1)</script>", "text/html");
    Filebuf body;
    body.Add("foo and bar");
    // Without the command the hook leaves the response alone.
    EXPECT_EQ(on_the_wire([&] { EXPECT_EQ(keyword_prerespmod(c_.get(), &body), 0); }), "");

    // The "score" URL command with no argument makes keyword_prerespmod answer with the score page
    // instead of the response; it returns 1 then.
    c_->url_commands.push_back({"score", std::nullopt});
    const std::string wire = on_the_wire([&] { EXPECT_EQ(keyword_prerespmod(c_.get(), &body), 1); });
    // The page body starts after the blank line that ends the header.
    const std::size_t end = wire.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << wire;
    const std::string page = wire.substr(end + 4);
    EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
    EXPECT_NE(page.find("<title>Keyword score for www.example.test/a?&lt;script&gt;alert(1)&lt;/script&gt;</title>"),
              std::string::npos)
        << page;
    // No raw tag from the URL survives into the page.
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_NE(page.find("<table class=\"bigdialog\""), std::string::npos) << page;
    // The same total of 11 that check() gives for this body.
    EXPECT_NE(page.find("Score: 11<"), std::string::npos) << page;
    EXPECT_NE(page.find("<style"), std::string::npos) << "the interface's style sheet";
    // Shown, not refused.
    EXPECT_EQ(c_->variables.count("FILTER"), 0u);
    // The page is recorded as a 200 whose size is exactly the body sent, while FILTER stays unset
    // because nothing was refused.
    EXPECT_EQ(c_->log.status, 200);
    EXPECT_EQ(c_->log.size, page.size());
}

TEST_F(KeywordTest, TheWebInterfaceIsNeverScored) {
    // The empty-keyword entry would add 50 to any body, so a 0 here can only mean the interface
    // host is skipped outright.
    vtest::configure(*section_, Config{.entries = {{"", 50}, {"foo", 6}}}.xml());
    request(INTERFACE_HOST, "/config", "text/html");
    Filebuf body;
    body.Add("foo");
    // The interface's body is never held for scoring.
    EXPECT_EQ(keyword_buffcheck(c_.get(), nullptr), 0);
    c_->url_commands.push_back({"score", std::nullopt});
    // Neither the score page nor a refusal goes out for the interface, even with the "score"
    // command present.
    EXPECT_EQ(on_the_wire([&] {
                  EXPECT_EQ(keyword_prerespmod(c_.get(), &body), 0);
                  EXPECT_EQ(keyword_respcheck(c_.get(), &body), 0);
              }),
              "");
    EXPECT_EQ(c_->variables.count("SCORE"), 0u);
}

TEST_F(KeywordTest, ItsProcessorsAndHookComeAndGoWithTheSection) {
    // True when the global processor list holds this function registered under this processor
    // type.
    auto has_processor = [](processor_function f, int type) {
        return std::any_of(processors.list().begin(), processors.list().end(),
                           [&](const Processor& p) { return p.function == f && p.type == type; });
    };
    auto has_hook = [] {
        return std::any_of(hooks.list().begin(), hooks.list().end(), [](const Hook& h) {
            return h.function == keyword_prerespmod && h.type == HOOK_RESPONSE_PRE;
        });
    };
    // Making the section in SetUp registered both processors and the pre-response hook.
    EXPECT_TRUE(has_processor(keyword_buffcheck, PROC_BUFFCHECK));
    EXPECT_TRUE(has_processor(keyword_respcheck, PROC_RESPCHECK));
    EXPECT_TRUE(has_hook());
    // Destroying the section must take all three out of the global lists again.
    section_.reset();
    EXPECT_FALSE(has_processor(keyword_buffcheck, PROC_BUFFCHECK));
    EXPECT_FALSE(has_processor(keyword_respcheck, PROC_RESPCHECK));
    EXPECT_FALSE(has_hook());
}

}  // namespace

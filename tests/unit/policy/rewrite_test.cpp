// Rewriting: which entries apply to a request (scope, profiles, content
// type, the section switch and the bypass bit), rewriting in configuration
// order with its log lines, variables in replacements, and the five
// processors, which leave the web interface alone.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/global.h"
#include "base/modules.h"
#include "base/settings.h"
#include "base/version.h"
#include "config/section.h"
#include "http/header.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "policy/rewrite.h"
#include "log_capture.h"
#include "section_support.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

// Copies the buffer's bytes into a string; a zero size gives an empty string without touching
// data, and embedded NUL bytes are kept because the length is passed explicitly.
std::string text_of(const Filebuf& b) { return b.size ? std::string(b.data, b.size) : std::string(); }

// One configured entry, in the element form of the configuration file.
struct Entry {
    std::string pattern;
    std::string replacement;
    // Defaults to the body scope, so an entry given only a pattern and a replacement applies to
    // REWRITE_BODY; the empty mime below sets no content-type condition, as the "any type" case
    // shows.
    std::string applyto = "body";
    std::string mime{};
    std::string profiles{};
    bool enabled = true;

    // Maps each member to the element name the section reads, with booleans and strings passed as
    // they stand.
    vtest::Fields fields() const {
        return {{"enabled", enabled}, {"profiles", profiles},       {"mime", mime},
                {"pattern", pattern}, {"replacement", replacement}, {"applyto", applyto}};
    }
};

// The fixture holds one rewrite section and one connection; respond() supplies the response each
// test needs, and configure() loads the rules.
class RewriteTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_.make(rewrite_section);
        c_.ip = "192.0.2.7";
        c_.variables = {{"HTTP_HOST", "www.example.com"}};
        c_.request = http_header_parse_request("GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
        ASSERT_TRUE(c_.request);
    }
    void TearDown() override {
        // c_.response only borrows the header that response_ owns, so it is cleared before the
        // fixture goes away.
        c_.response = nullptr;
        section_.reset();
        LogCaptureTest::TearDown();
    }

    // Builds a rewrite element with the section switch and one rule element per entry, then loads
    // it; the case loops depend on each call replacing the earlier rules, because a leftover "foo"
    // rule would rewrite text a later case expects unchanged.
    void configure(const std::vector<Entry>& entries, bool enabled = true) {
        vtest::SectionXml x("rewrite");
        x.set("enabled", enabled);
        for (const Entry& e : entries) x.entry("rule", e.fields());
        vtest::configure(*section_, x.xml());
    }

    // A response of this content type (none for an empty one).
    void respond(const std::string& type) {
        // An empty type gives a response with no Content-Type line at all, not an empty one; the
        // status is always 200.
        response_ = http_header_parse_response("HTTP/1.1 200 OK\r\n" +
                                               (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "\r\n");
        ASSERT_TRUE(response_);
        c_.response = response_.get();
    }

    // Runs rewrite_do on a fresh buffer holding text and returns what is left; the bool it
    // returns, handed back through applied when asked, is expected to be true exactly when a rule
    // changed the text.
    std::string rewritten(const std::string& text, uint32_t scope, bool* applied = nullptr) {
        Filebuf b;
        b.Add(text);
        bool result = section_->rewrite_do(&c_, &b, scope);
        if (applied) *applied = result;
        return text_of(b);
    }

    // Counts the captured log lines that contain text anywhere, each line at most once, so a count
    // of 1 also proves the line was not logged twice.
    int lines_with(const std::string& text) const {
        int n = 0;
        for (const auto& line : g.logbuffer->lines) n += line.find(text) != std::string::npos;
        return n;
    }

    vtest::ScopedSection<RewriteSection> section_;
    CONNECTION_T c_;
    std::unique_ptr<HEADER> response_;
};

TEST_F(RewriteTest, WhichEntriesApply) {
    // Each case starts from an html response with no profiles and no bypass bits, and changes only
    // what its name is about.
    struct Case {
        const char* name;
        Entry entry;
        uint32_t scope;
        std::string content_type = "text/html; charset=utf-8";
        std::vector<std::string> profiles{};
        uint32_t bypass = 0;
        bool section_enabled = true;
        bool applies;
    } cases[] = {
        {.name = "body entry, html", .entry = {"foo", "bar", "body", "text/html"}, .scope = REWRITE_BODY,
         .applies = true},
        {.name = "not an image", .entry = {"foo", "bar", "body", "text/html"}, .scope = REWRITE_BODY,
         .content_type = "image/png", .applies = false},
        {.name = "no content type", .entry = {"foo", "bar", "body", "text/html"}, .scope = REWRITE_BODY,
         .content_type = "", .applies = false},
        {.name = "any type", .entry = {"foo", "bar", "body"}, .scope = REWRITE_BODY, .content_type = "image/png",
         .applies = true},
        {.name = "a mime pattern keeps headers out", .entry = {"foo", "bar", "clientheader", "text/html"},
         .scope = REWRITE_CLIENT_HEADER, .applies = false},
        {.name = "a mime pattern that matches empty text", .entry = {"foo", "bar", "clientheader", "^$"},
         .scope = REWRITE_CLIENT_HEADER, .applies = true},
        {.name = "another scope", .entry = {"foo", "bar", "body,postbody"}, .scope = REWRITE_SERVER_HEADER,
         .applies = false},
        {.name = "one of several scopes", .entry = {"foo", "bar", "clientheader,serverheader,postbody"},
         .scope = REWRITE_POST_BODY, .applies = true},
        {.name = "entry off", .entry = {.pattern = "foo", .replacement = "bar", .enabled = false},
         .scope = REWRITE_BODY, .applies = false},
        {.name = "section off", .entry = {"foo", "bar"}, .scope = REWRITE_BODY, .section_enabled = false,
         .applies = false},
        {.name = "bypassed", .entry = {"foo", "bar"}, .scope = REWRITE_BODY, .bypass = 0x20, .applies = false},
        {.name = "other bypasses", .entry = {"foo", "bar"}, .scope = REWRITE_BODY, .bypass = 0x1f | 0x40,
         .applies = true},
        {.name = "profile present", .entry = {.pattern = "foo", .replacement = "bar", .profiles = "staff"},
         .scope = REWRITE_BODY, .profiles = {"guest", "staff"}, .applies = true},
        {.name = "profile absent", .entry = {.pattern = "foo", .replacement = "bar", .profiles = "staff"},
         .scope = REWRITE_BODY, .profiles = {"guest"}, .applies = false},
        {.name = "negated profile", .entry = {.pattern = "foo", .replacement = "bar", .profiles = "!staff"},
         .scope = REWRITE_BODY, .profiles = {"guest"}, .applies = true},
        {.name = "broken pattern", .entry = {"(", "bar"}, .scope = REWRITE_BODY, .applies = false},
        {.name = "broken mime pattern is no condition", .entry = {"foo", "bar", "body", "text/(html"},
         .scope = REWRITE_BODY, .content_type = "image/png", .applies = true},
    };
    // The mime field is a pattern matched against the content type, and header scopes see it as
    // empty text, so "text/html" shuts a header entry out while "^$" lets it in. An entry whose
    // pattern fails to compile never applies, while a mime pattern that fails to compile is simply
    // no condition. In bypass only the 0x20 bit stops rewriting; 0x1f and 0x40 together do not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure({c.entry}, c.section_enabled);
        respond(c.content_type);
        c_.profiles = c.profiles;
        c_.bypass = c.bypass;
        // check_match, the rewritten text and rewrite_do's result must all agree for every case.
        EXPECT_EQ(section_->check_match(&c_, c.scope), c.applies);
        bool applied = false;
        EXPECT_EQ(rewritten("a foo b", c.scope, &applied), c.applies ? "a bar b" : "a foo b");
        EXPECT_EQ(applied, c.applies);
    }
}

TEST_F(RewriteTest, EntriesRunInOrderAndAreLogged) {
    configure({{"(foo)(bar)", "$2$1"},
               {"barfoo", "[@HTTP_HOST@]"},
               {"(", "never"},
               {"nothing here", "x"},
               {"x \\ y", "$$\\t"}});
    // The compile failure is logged while the section is configured, before any text is rewritten,
    // and only once.
    EXPECT_EQ(lines_with("failed to compile regular expression: ("), 1);
    respond("text/html");
    bool applied = false;
    EXPECT_EQ(rewritten("xfoobarx x y xfoobarx", REWRITE_BODY, &applied), "x[www.example.com]x $\t x[www.example.com]x");
    EXPECT_TRUE(applied);
    EXPECT_EQ(lines_with("[IP:192.0.2.7] (foo)(bar) matched 2 times in body"), 1) << log_text();
    EXPECT_EQ(lines_with("[IP:192.0.2.7] barfoo matched 2 times in body"), 1) << log_text();
    EXPECT_EQ(lines_with("[IP:192.0.2.7] x \\ y matched 1 times in body"), 1) << log_text();
    EXPECT_EQ(lines_with("nothing here matched"), 0);

    // Each place has its name in the line.
    configure({{"a", "b", "clientheader,serverheader,postbody"}});
    // The rule covers three scopes, and each call logs one line naming its place in words.
    for (uint32_t scope : {REWRITE_CLIENT_HEADER, REWRITE_SERVER_HEADER, REWRITE_POST_BODY}) rewritten("a", scope);
    for (const char* place : {"client header", "server header", "post body"})
        EXPECT_EQ(lines_with("[IP:192.0.2.7] a matched 1 times in "s + place), 1) << place;
}

TEST_F(RewriteTest, VariablesInTheReplacement) {
    c_.variables["CLIENT[user-agent]"] = "agent $1 \\t";
    Filebuf b;
    // The buffer holds "foo", a NUL byte, then "foo"; the expected text shows that only the copy
    // before the NUL is rewritten and counted.
    b.Add("foo\0foo"s);
    b.type = "text/html";
    RegexPtr sub = reg_sub_compile("(f)oo", REWRITE_PATTERN_OPTIONS);
    // Variables first: a value is then read like the rest of the text.
    EXPECT_EQ(reg_replace(&b, sub.get(), "<@CLIENT[user-agent]@|@NEW@|@@>"s, c_.variables), 1);
    EXPECT_EQ(text_of(b), "<agent f \t||@>\0foo"s);
    EXPECT_EQ(b.type, "text/html");
    ASSERT_TRUE(c_.variables.count("NEW"));  // a name not there is added, empty
    EXPECT_EQ(c_.variables["NEW"], "");
    // Null deletes.
    EXPECT_EQ(reg_replace(&b, sub.get(), std::nullopt, c_.variables), 0);
    Filebuf d;
    d.Add("a foo b foo"s);
    EXPECT_EQ(reg_replace(&d, sub.get(), std::nullopt, c_.variables), 2);
    EXPECT_EQ(text_of(d), "a  b "s);

    // On "xfoo" the match covers "foo" with group 1 "f", so "$1@HTTP_HOST@$0" expands to "f", the
    // host, then "foo".
    std::optional<RegexMatch> m = reg_sub_exec(sub.get(), "xfoo");
    ASSERT_TRUE(m);
    EXPECT_EQ(reg_sub_parse(*m, "$1@HTTP_HOST@$0", c_.variables), "fwww.example.comfoo");
}

TEST_F(RewriteTest, Processors) {
    // One rule for all four scopes, so each processor below has something to rewrite.
    configure({{"foo", "bar", "clientheader,serverheader,body,postbody"}});
    respond("text/html");
    // result is what the processor returns: the header processors and the response-body processor
    // are expected to return 1, and the post-body one 0 even after it rewrote.
    struct Case {
        const char* name;
        processor_function processor;
        std::string text;
        int result;
        std::string expected;
    } cases[] = {
        {"request header", rewrite_reqheader, "GET http://a/foo HTTP/1.1\r\nHost: a\r\n\r\n", 1,
         "GET http://a/bar HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"response header", rewrite_respheader, "HTTP/1.1 200 OK\r\nX-A: foo\r\n\r\n", 1,
         "HTTP/1.1 200 OK\r\nX-A: bar\r\n\r\n"},
        {"post body, the chain goes on", rewrite_reqmod, "a=foo", 0, "a=bar"},
        {"empty post body", rewrite_reqmod, "", 0, ""},
        {"response body", rewrite_respmod, "<p>foo</p>", 1, "<p>bar</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Filebuf b;
        b.Add(c.text);
        // The pipeline hands request-header processors no parsed request.
        std::unique_ptr<HEADER> parsed;
        // The request is moved out for the call and put back afterwards, so the later cases still
        // find c_.request set.
        if (c.processor == rewrite_reqheader) parsed = std::move(c_.request);
        EXPECT_EQ(c.processor(&c_, &b), c.result);
        EXPECT_EQ(text_of(b), c.expected);
        if (parsed) c_.request = std::move(parsed);
    }
    // With an html response and a body rule that matches it, buffcheck returns 1; after the switch
    // to image/gif and a text/html-only rule it returns 0.
    EXPECT_EQ(rewrite_buffcheck(&c_, nullptr), 1);
    respond("image/gif");
    configure({{"foo", "bar", "body", "text/html"}});
    EXPECT_EQ(rewrite_buffcheck(&c_, nullptr), 0);

    // Registered once each, with their types.
    std::map<processor_function, int> types;
    // Maps each registered function to its type; if a function were listed twice, the later
    // entry's type would win.
    for (const Processor& p : processors.list()) types[p.function] = p.type;
    EXPECT_EQ(types[rewrite_reqmod], PROC_REQMOD);
    EXPECT_EQ(types[rewrite_respmod], PROC_RESPMOD);
    EXPECT_EQ(types[rewrite_buffcheck], PROC_BUFFCHECK);
    EXPECT_EQ(types[rewrite_reqheader], PROC_REQHEADER);
    EXPECT_EQ(types[rewrite_respheader], PROC_RESPHEADER);
}

TEST_F(RewriteTest, TheWebInterfaceIsNeverRewritten) {
    configure({{"foo", "bar", "clientheader,serverheader,body,postbody"}});
    respond("text/html");
    const std::string host = INTERFACE_HOST;
    // Three forms of a request for the interface host: an absolute URL, an origin-form POST with a
    // Host header, and an HTTP/1.0 path that starts with the host name.
    for (const std::string& request :
         {"GET http://" + host + "/foo HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
          "POST /foo HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "GET /" + host + "/foo HTTP/1.0\r\n\r\n"}) {
        SCOPED_TRACE(request);
        Filebuf raw;
        raw.Add(request);
        // With no parsed request, rewrite_reqheader has to judge the raw header itself; it must
        // return 0 and leave the text as it was.
        c_.request.reset();
        EXPECT_EQ(rewrite_reqheader(&c_, &raw), 0);
        EXPECT_EQ(text_of(raw), request);

        c_.request = http_header_parse_request(request);
        ASSERT_TRUE(c_.request);
        EXPECT_EQ(rewrite_buffcheck(&c_, nullptr), 0);
        // Only the text is checked here, not what the processors return: "foo" must survive each
        // of them.
        for (processor_function p : {rewrite_respheader, rewrite_reqmod, rewrite_respmod}) {
            Filebuf b;
            b.Add("foo");
            p(&c_, &b);
            EXPECT_EQ(text_of(b), "foo");
        }
    }
}

}  // namespace

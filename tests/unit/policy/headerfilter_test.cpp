// The header filter: which lines a request or response keeps (order,
// allow/deny, profiles, bypass, the lines never removed), the inserted
// lines, the wire form after filtering (parsed members cleared, hop-by-hop
// lines, Max-Forwards), the refusals at load, the log lines, and the
// interface's requests left alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "config/cgi.h"
#include "http/content_filters.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/pages.h"
#include "http/request_side.h"
#include "log_capture.h"
#include "policy/headerfilter.h"
#include "section_support.h"
#include "section_xml.h"
#include "ui/status.h"

namespace {

// One allow, deny or insert entry as the section's configuration holds it. The default applyto of
// "client,server" makes an entry given only a name or a value act on both requests and responses.
// fields() turns the entry into the field list that SectionXml writes.
struct Entry {
    std::string name{};
    std::string value{};
    std::string applyto = "client,server";
    std::string profiles{};
    std::string comment{};

    vtest::Fields fields() const {
        return {{"name", name}, {"value", value}, {"applyto", applyto}, {"profiles", profiles}, {"comment", comment}};
    }
};

// The whole header-filtering section. allowfirst false is deny-first mode, where every line stays
// unless denied. xml() writes all allow entries, then all deny entries, then all insert entries,
// each list in vector order; the inserted lines appear on the wire in that order.
struct Config {
    bool enabled = true;
    bool allowfirst = false;
    std::vector<Entry> allow{};
    std::vector<Entry> deny{};
    std::vector<Entry> insert{};

    std::string xml() const {
        vtest::SectionXml x("header-filtering");
        x.set({{"enabled", enabled}, {"allowfirst", allowfirst}});
        for (const Entry& e : allow) x.entry("allow", e.fields());
        for (const Entry& e : deny) x.entry("deny", e.fields());
        for (const Entry& e : insert) x.entry("insert", e.fields());
        return x.xml();
    }
};

// Five lines follow the request line: Host, User-Agent, Accept, Referer, X-Trace. The value
// pattern "EXAMPLE" matches both Host and Referer, yet only Referer goes, because Host is one of
// the lines never removed.
const std::string REQUEST =
    "GET http://www.example.test/a/b.html HTTP/1.1\r\nHost: www.example.test\r\nUser-Agent: curl/8\r\n"
    "Accept: */*\r\nReferer: http://www.example.test/\r\nX-Trace: 1\r\n\r\n";
// Content-Type and Content-Length are the lines that frame this response. Allow-first mode with
// nothing allowed keeps only those two.
const std::string RESPONSE =
    "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/html\r\nContent-Length: 5\r\n"
    "Cache-Control: max-age=60\r\nX-Tag: origin\r\n\r\n";

// Every test gets a fresh section and a fresh connection with a fixed client address. The loops in
// the tests reconfigure the same section for each case.
class HeaderFilterTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_.make(header_section);
        c_ = std::make_unique<CONNECTION_T>();
        c_->ip = "192.0.2.7";
    }
    // The section is reset before the log-capture base is torn down, the reverse of the order in
    // SetUp.
    void TearDown() override {
        section_.reset();
        LogCaptureTest::TearDown();
    }

    void configure(const Config& config) { vtest::configure(*section_, config.xml()); }
    // Each call replaces c_->request with a newly parsed message, so a case never sees a list that
    // an earlier filter run changed. The ASSERT returns only from this helper, not from the test.
    void request(const std::string& text) {
        c_->request = http_header_parse_request(text);
        ASSERT_TRUE(c_->request);
    }
    // response_ owns the parsed response and c_->response only points at it. The pointer is valid
    // only while response_ holds that object, and a later call frees the previous response.
    void response(const std::string& text) {
        response_ = http_header_parse_response(text);
        ASSERT_TRUE(response_);
        c_->response = response_.get();
    }

    // "name,name,..." of the list the writer writes.
    static std::string names(const HEADER& h) {
        // When HDR_ALTLIST is set the writer uses icap_headers, the list the filter built, and
        // otherwise the received headers. Names are joined with commas, for example
        // "Host,Accept,X-Trace".
        const std::vector<HTTP_HEADER>& list = (h.flags & HDR_ALTLIST) ? h.icap_headers : h.headers;
        std::string out;
        for (const HTTP_HEADER& line : list) out += (out.empty() ? "" : ",") + line.name;
        return out;
    }
    // Renders the header as header_write would send it, with a default context. The mode picks the
    // form: proxy, client or origin.
    static std::string wire(const HEADER& h, int mode) {
        std::string out;
        header_write(out, h, HeaderWriteContext{}, mode);
        return out;
    }

    vtest::ScopedSection<HeaderSection> section_;
    std::unique_ptr<CONNECTION_T> c_;
    std::unique_ptr<HEADER> response_;
};

// which is 1 for the request and 2 for the response, matching the choice at the check below.
// profiles and bypass default to none, which is the normal unbypassed path.
TEST_F(HeaderFilterTest, KeptAndAddedLines) {
    struct Case {
        const char* name;
        Config config;
        int which;
        std::string expect;  // the lines written, by name
        std::vector<std::string> profiles{};
        uint32_t bypass = 0;
    } cases[] = {
        {"deny first: the named line goes, the others keep their order",
         {.deny = {{.name = "^User-Agent$", .applyto = "client"}}},
         1,
         "Host,Accept,Referer,X-Trace"},
        {"an entry for server headers leaves requests alone",
         {.deny = {{.name = "^User-Agent$", .applyto = "server"}}},
         1,
         "Host,User-Agent,Accept,Referer,X-Trace"},
        {"a value pattern, without regard to case",
         {.deny = {{.value = "EXAMPLE"}}},
         1,
         "Host,User-Agent,Accept,X-Trace"},
        {"allow first: only allowed lines and the framing ones stay",
         {.allowfirst = true, .allow = {{.name = "^accept$"}, {.name = "^X-"}}},
         1,
         "Host,Accept,X-Trace"},
        {"allow first: a deny entry overrides an allow entry",
         {.allowfirst = true, .allow = {{.name = "^X-|^Accept$"}}, .deny = {{.name = "trace"}}},
         1,
         "Host,Accept"},
        {"deny first: an allow entry overrides a deny entry",
         {.allow = {{.name = "^Referer$"}}, .deny = {{.name = "^(User-Agent|Accept|Referer|X-Trace)$"}}},
         1,
         "Host,Referer"},
        {"an entry for another profile does nothing",
         {.deny = {{.name = "^Accept$", .profiles = "staff"}}},
         1,
         "Host,User-Agent,Accept,Referer,X-Trace",
         {"guest"}},
        {"an entry for the connection's profile applies",
         {.deny = {{.name = "^Accept$", .profiles = "staff"}}},
         1,
         "Host,User-Agent,Referer,X-Trace",
         {"staff"}},
        {"bypass bit 0x2: as received",
         {.allowfirst = true},
         1,
         "Host,User-Agent,Accept,Referer,X-Trace",
         {},
         0x2},
        {"switched off: as received",
         {.enabled = false, .allowfirst = true},
         1,
         "Host,User-Agent,Accept,Referer,X-Trace"},
        {"inserted lines come last, in configuration order; an empty value adds nothing",
         {.insert = {{.name = "X-Proxy", .value = "on", .applyto = "server"},
                     {.name = "X-Empty", .value = "", .applyto = "server"},
                     {.name = "X-Client", .value = "1", .applyto = "client"},
                     {.name = "X-Second", .value = "2"}}},
         2,
         "Server,Content-Type,Content-Length,Cache-Control,X-Tag,X-Proxy,X-Second"},
        {"allow first with nothing allowed keeps what frames the response",
         {.allowfirst = true},
         2,
         "Content-Type,Content-Length"},
    };
    // Each case configures the section afresh and reparses both messages, so nothing carries over
    // from the previous case.
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        configure(t.config);
        request(REQUEST);
        response(RESPONSE);
        c_->profiles = t.profiles;
        c_->bypass = t.bypass;
        header_filter(c_.get(), t.which);
        // Any value of which other than 1 checks the response.
        EXPECT_EQ(names(t.which == 1 ? *c_->request : *c_->response), t.expect);
    }
}

// A line the proxy parses goes out from its member: removing the line alone
// left it on the wire.
TEST_F(HeaderFilterTest, RemovedParsedLinesLeaveTheWire) {
    // Every client-side name here is one the proxy also parses into a member. The last entry needs
    // both its name and its value to match, so it removes only the NTLM challenge and keeps the
    // Basic one.
    configure({.deny = {{.name = "^(User-Agent|Referer|Via|X-Forwarded-For|Cache-Control|Authorization|Range)$",
                         .applyto = "client"},
                        {.name = "^(Location|Expires|Last-Modified|Cache-Control|X-Cache)$", .applyto = "server"},
                        {.name = "^WWW-Authenticate$", .value = "^NTLM$", .applyto = "server"}}});
    request("GET http://www.example.test/ HTTP/1.1\r\nHost: www.example.test\r\nUser-Agent: curl/8\r\n"
            "Referer: http://r.test/\r\nVia: 1.1 other\r\nX-Forwarded-For: 10.0.0.1\r\nCache-Control: no-cache\r\n"
            "Authorization: Basic YTpi\r\nRange: bytes=0-1\r\nAccept: */*\r\n\r\n");
    header_filter(c_.get(), HEADER_FILTER_REQUEST);
    // The absence check searches the whole written text, so a removed line must be gone from the
    // parsed members as well, not only from the list.
    const std::string sent = wire(*c_->request, HDR_MODE_PROXY);
    for (const char* gone : {"User-Agent", "Referer", "Via", "X-Forwarded-For", "Cache-Control", "Authorization",
                             "Range"})
        EXPECT_EQ(sent.find(gone), std::string::npos) << gone << "\n" << sent;
    EXPECT_NE(sent.find("Accept: */*\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Host: www.example.test\r\n"), std::string::npos) << sent;

    response("HTTP/1.1 401 Unauthorized\r\nLocation: http://x.test/\r\nExpires: Thu, 01 Jan 2037 00:00:00 GMT\r\n"
             "Last-Modified: Thu, 01 Jan 2015 00:00:00 GMT\r\nCache-Control: max-age=1\r\nX-Cache: HIT from up\r\n"
             "WWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n");
    header_filter(c_.get(), HEADER_FILTER_RESPONSE);
    const std::string answered = wire(*c_->response, HDR_MODE_CLIENT);
    // "NTLM" being absent while the Basic challenge stays (next check) shows one of two lines with
    // the same name removed by its value alone.
    for (const char* gone : {"Location", "Expires", "Last-Modified", "Cache-Control", "X-Cache", "NTLM"})
        EXPECT_EQ(answered.find(gone), std::string::npos) << gone << "\n" << answered;
    EXPECT_NE(answered.find("WWW-Authenticate: Basic realm=\"r\"\r\n"), std::string::npos) << answered;
    EXPECT_NE(answered.find("Content-Length: 0\r\n"), std::string::npos) << answered;
}

// The filtered list is made afresh: a second run adds its lines once.
TEST_F(HeaderFilterTest, ASecondRunInsertsOnce) {
    // Two runs on one request. X-Proxy must appear once, because each run rebuilds the filtered
    // list from the received lines instead of filtering its own output.
    configure({.deny = {{.name = "^X-Trace$"}}, .insert = {{.name = "X-Proxy", .value = "on"}}});
    request(REQUEST);
    header_filter(c_.get(), HEADER_FILTER_REQUEST);
    header_filter(c_.get(), HEADER_FILTER_REQUEST);
    EXPECT_EQ(names(*c_->request), "Host,User-Agent,Accept,Referer,X-Proxy");
}

// What the request road does after the filter works on the list that is
// written: hop-by-hop lines stay out, Max-Forwards is counted down.
TEST_F(HeaderFilterTest, LaterStepsWorkOnTheFilteredList) {
    // Connection names X-Hop, so hop_by_hop_remove must drop X-Hop and Keep-Alive from the
    // filtered list. For OPTIONS with Max-Forwards: 5, max_forwards_check returns 0 here and the
    // written line must read 4.
    configure({.deny = {{.name = "^X-Trace$"}}});
    request("OPTIONS http://www.example.test/ HTTP/1.1\r\nHost: www.example.test\r\nConnection: keep-alive, X-Hop\r\n"
            "X-Hop: 1\r\nKeep-Alive: timeout=5\r\nMax-Forwards: 5\r\nX-Trace: 1\r\n\r\n");
    header_filter(c_.get(), HEADER_FILTER_REQUEST);
    hop_by_hop_remove(*c_->request);
    EXPECT_EQ(max_forwards_check(*c_->request), 0);
    const std::string sent = wire(*c_->request, HDR_MODE_ORIGIN);
    EXPECT_EQ(sent.find("X-Hop"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Keep-Alive"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Max-Forwards: 4\r\n"), std::string::npos) << sent;
}

// Each case loads one entry that would break a message. The insert list must end up empty every
// time. other_kept is false only for the "." deny, which still removes X-Ok while Host and
// Content-Length survive.
TEST_F(HeaderFilterTest, EntriesThatCouldBreakTheMessageAreRefusedAtLoad) {
    struct Case {
        const char* name;
        Entry entry;
        bool insert;
        const char* logged;
        bool other_kept = true;  // whether the request's X-Ok line stays
    } cases[] = {
        {"insert of a framing line", {.name = "Content-Length", .value = "0", .comment = "cl"}, true,
         "insert entry \"cl\" (Content-Length: 0) refused: the proxy writes that line itself"},
        {"insert of a hop-by-hop line", {.name = "connection", .value = "close", .comment = "conn"}, true,
         "insert entry \"conn\" (connection: close) refused"},
        {"insert whose name is not a token", {.name = "X Bad:", .value = "1", .comment = "sp"}, true,
         "insert entry \"sp\" (X Bad:: 1) refused: its name is not a header name"},
        {"insert whose value would start a line", {.name = "X-Ok", .value = "on\nX-Evil: 1", .comment = "lf"}, true,
         "insert entry \"lf\" (X-Ok: on\\x0aX-Evil: 1) refused: its value holds a control character"},
        {"deny of a framing line", {.name = "^Content-Length$", .comment = "nolen"}, false,
         "deny entry \"nolen\" (name ^Content-Length$) would remove Content-Length, which is never removed: the "
         "entry is ignored for it"},
        {"deny of every name: still for the other lines", {.name = ".", .comment = "all"}, false,
         "deny entry \"all\" (name .) would remove Host", false},
    };
    // A fresh Config per case holds just that case's entry, so one case's refusal never masks
    // another's.
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        clear_log();
        Config config;
        (t.insert ? config.insert : config.deny).push_back(t.entry);
        configure(config);
        EXPECT_TRUE(logged(t.logged)) << log_text();
        EXPECT_TRUE(section_->config()->insert.empty());
        // With Content-Length: 2, the checks below show the real framing line surviving, the
        // refused "Content-Length: 0" never written, and no X-Evil line injected through the
        // value.
        request("POST http://www.example.test/ HTTP/1.1\r\nHost: www.example.test\r\nContent-Length: 2\r\n"
                "X-Ok: 1\r\n\r\n");
        header_filter(c_.get(), HEADER_FILTER_REQUEST);
        const std::string sent = wire(*c_->request, HDR_MODE_ORIGIN);
        EXPECT_NE(sent.find("Content-Length: 2\r\n"), std::string::npos) << sent;
        EXPECT_NE(sent.find("Host: www.example.test\r\n"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("Content-Length: 0"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("X-Evil"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("X-Ok: 1\r\n") != std::string::npos, t.other_kept) << sent;
    }
    // A usable entry loads without a word.
    clear_log();
    // The control case: a valid insert loads as exactly one entry and logs nothing containing
    // "refused".
    configure({.insert = {{.name = "X-Proxy", .value = "on"}}});
    EXPECT_EQ(section_->config()->insert.size(), 1u);
    EXPECT_FALSE(logged("refused")) << log_text();
}

TEST_F(HeaderFilterTest, LogLinesMaskCredentialsAndCookies) {
    // Cookie and Authorization values must be logged as asterisks while X-Trace logs its value
    // verbatim. The last two checks make sure the raw values appear nowhere in the log.
    configure({.deny = {{.name = "^(Cookie|Authorization|X-Trace)$"}},
               .insert = {{.name = "X-Proxy", .value = "on", .applyto = "client"}}});
    request("GET http://www.example.test/ HTTP/1.1\r\nHost: www.example.test\r\nCookie: session=s3cr3t\r\n"
            "Authorization: Basic c2VjcmV0\r\nX-Trace: abc\r\n\r\n");
    header_filter(c_.get(), HEADER_FILTER_REQUEST);
    EXPECT_TRUE(logged("removed: from client: Cookie: *****")) << log_text();
    EXPECT_TRUE(logged("removed: from client: Authorization: *****")) << log_text();
    EXPECT_TRUE(logged("removed: from client: X-Trace: abc")) << log_text();
    EXPECT_TRUE(logged("added: to client: X-Proxy: on")) << log_text();
    EXPECT_FALSE(logged("s3cr3t")) << log_text();
    EXPECT_FALSE(logged("c2VjcmV0")) << log_text();
}

// The web interface's own requests are never filtered; the headers page
// shows what the filter would make of them.
TEST_F(HeaderFilterTest, InterfaceRequestsAreLeftAlone) {
    // A request for the velostrim.cfg host counts as the web interface's own request.
    configure({.deny = {{.name = "^User-Agent$"}}});
    request("GET http://velostrim.cfg/headers HTTP/1.1\r\nHost: velostrim.cfg\r\nUser-Agent: curl/8\r\n\r\n");
    ASSERT_TRUE(is_interface_request(*c_->request));
    header_filter(c_.get(), HEADER_FILTER_REQUEST);
    // HDR_ALTLIST stays unset, so the filter built no filtered list and the writer sends the
    // received lines.
    EXPECT_FALSE(c_->request->flags & HDR_ALTLIST);
    // The headers page: "Unfiltered" as received, "Filtered" without the
    // line the entry removes.
    std::string body;
    // An empty parameter map: the page is asked for with no arguments.
    CGIMap none;
    ASSERT_TRUE(interface_page_headers(body, none, c_.get()));
    const std::size_t filtered = body.find("Filtered");
    ASSERT_NE(filtered, std::string::npos) << body;
    EXPECT_NE(body.find("curl/8"), std::string::npos) << body;
    // "curl/8" occurs before "Filtered" but not after it, so the filtered view lacks User-Agent.
    // "velostrim.cfg" after it shows Host kept.
    EXPECT_EQ(body.find("curl/8", filtered), std::string::npos) << body;
    EXPECT_NE(body.find("velostrim.cfg", filtered), std::string::npos) << body;
}

}  // namespace

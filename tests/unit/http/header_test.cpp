// Request and response parsing, the header-line table, the wire form, the
// line-by-line header reader and the header builders.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/settings.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "log/log.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

// Sends the error log to a fresh file, so tests can read what was logged.
class HeaderTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        daemonize = 1;
        logfile = dir.file("error.log");
    }
    void TearDown() override {
        log_close();
        settings_reset();
    }
    std::string log_text() {
        log_close();
        return vtest::file_exists(logfile) ? vtest::read_file(logfile) : "";
    }
    vtest::TempDir dir;
};

std::string written(const HEADER& h, int mode, const HeaderWriteContext& ctx = {}) {
    std::string out;
    header_write(out, h, ctx, mode);
    return out;
}

// ---------------------------------------------------------------- request lines

TEST_F(HeaderTest, RequestForms) {
    struct Case {
        const char* name;
        std::string text;
        int type;
        int version;
        const char* proto;
        const char* host;  // null: absent
        int port;
        const char* file;
        const char* url;   // null: absent
        uint32_t flags;
        const char* username;
        const char* password;
    } cases[] = {
        {"origin form", "GET / HTTP/1.0\r\n\r\n", HEADER_ORIGIN, 1, "http", nullptr, 80, "/", nullptr, 0,
         nullptr, nullptr},
        {"connect", "CONNECT host:443 HTTP/1.1\r\n\r\n", HEADER_CONNECT, 2, "connect", "host", 443, "/",
         "connect://host:443/", 0, nullptr, nullptr},
        {"connect without port", "CONNECT Host.Example HTTP/1.1\r\n\r\n", HEADER_CONNECT, 2, "connect",
         "host.example", 443, "/", "connect://host.example:443/", HDR_DEFAULTPORT, nullptr, nullptr},
        {"absolute with everything", "GET HTTP://User:Pw@Example.COM:8080/a?b=c:d#frag HTTP/1.1\r\n\r\n",
         HEADER_PROXY, 2, "http", "example.com", 8080, "/a?b=c:d", "http://example.com:8080/a?b=c:d", HDR_AUTH,
         "User", "Pw"},
        {"absolute without path", "GET http://ex.com HTTP/1.1\r\n\r\n", HEADER_PROXY, 2, "http", "ex.com", 80,
         "/", "http://ex.com:80/", HDR_DEFAULTPORT, nullptr, nullptr},
        {"query without path", "GET http://ex.com?q=1 HTTP/1.1\r\n\r\n", HEADER_PROXY, 2, "http", "ex.com", 80,
         "/?q=1", "http://ex.com:80/?q=1", HDR_DEFAULTPORT, nullptr, nullptr},
        {"ftp default port", "GET ftp://ex.com/pub HTTP/1.0\r\n\r\n", HEADER_PROXY, 1, "ftp", "ex.com", 21,
         "/pub", "ftp://ex.com:21/pub", HDR_DEFAULTPORT, nullptr, nullptr},
        {"unknown scheme has port 0", "GET gopher://ex.com/ HTTP/1.0\r\n\r\n", HEADER_PROXY, 1, "gopher",
         "ex.com", 0, "/", "gopher://ex.com:0/", HDR_DEFAULTPORT, nullptr, nullptr},
        {"empty port is the default", "GET http://ex.com:/ HTTP/1.1\r\n\r\n", HEADER_PROXY, 2, "http",
         "ex.com", 80, "/", "http://ex.com:80/", HDR_DEFAULTPORT, nullptr, nullptr},
        {"version in any case", "get http://ex.com/ http/1.1\r\n\r\n", HEADER_PROXY, 2, "http", "ex.com", 80,
         "/", "http://ex.com:80/", HDR_DEFAULTPORT, nullptr, nullptr},
        {"other version is 1", "GET / HTTP/1.2\r\n\r\n", HEADER_ORIGIN, 1, "http", nullptr, 80, "/", nullptr, 0,
         nullptr, nullptr},
        {"percent-encoded host", "GET http://%45x.com/ HTTP/1.1\r\n\r\n", HEADER_PROXY, 2, "http", "ex.com", 80,
         "/", "http://ex.com:80/", HDR_DEFAULTPORT, nullptr, nullptr},
        {"encoded credentials", "GET http://u%3a:p%40@ex.com/ HTTP/1.1\r\n\r\n", HEADER_PROXY, 2, "http",
         "ex.com", 80, "/", "http://ex.com:80/", HDR_DEFAULTPORT | HDR_AUTH, "u:", "p@"},
        {"user without password", "GET http://u@ex.com/ HTTP/1.1\r\n\r\n", HEADER_PROXY, 2, "http", "ex.com", 80,
         "/", "http://ex.com:80/", HDR_DEFAULTPORT, "u", nullptr},
        {"ipv6 literal", "GET http://[::1]:8080/x HTTP/1.1\r\n\r\n", HEADER_PROXY, 2, "http", "[::1]", 8080,
         "/x", "http://[::1]:8080/x", 0, nullptr, nullptr},
        {"url command labels", "GET http://xx--bypass[fa].ex.com/ HTTP/1.1\r\n\r\n", HEADER_PROXY, 2, "http",
         "xx--bypass[fa].ex.com", 80, "/", "http://xx--bypass[fa].ex.com:80/", HDR_DEFAULTPORT, nullptr,
         nullptr},
        {"blank lines before", "\r\n\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n", HEADER_ORIGIN, 2, "http", nullptr,
         80, "/x", nullptr, 0, nullptr, nullptr},
        {"bare line feeds", "GET /x HTTP/1.1\nHost: a\n\n", HEADER_ORIGIN, 2, "http", nullptr, 80, "/x",
         nullptr, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 99;
        auto h = http_header_parse_request(c.text, &rc);
        ASSERT_TRUE(h);
        EXPECT_EQ(rc, HDR_PARSE_OK);
        EXPECT_EQ(h->type, c.type);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->proto, c.proto);
        EXPECT_EQ(h->host, c.host ? std::optional<std::string>(c.host) : std::nullopt);
        EXPECT_EQ(h->port, c.port);
        EXPECT_EQ(h->file, c.file);
        EXPECT_EQ(h->url, c.url ? std::optional<std::string>(c.url) : std::nullopt);
        EXPECT_EQ(h->flags, c.flags) << header_flags_text(h->flags);
        EXPECT_EQ(h->username, c.username ? std::optional<std::string>(c.username) : std::nullopt);
        EXPECT_EQ(h->password, c.password ? std::optional<std::string>(c.password) : std::nullopt);
        EXPECT_EQ(h->code, -1);
        EXPECT_TRUE(h->method.has_value());
    }
}

TEST_F(HeaderTest, RawEndsAtTheBlankLine) {
    auto h = http_header_parse_request("GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->raw, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(h->method, "GET");
}

TEST_F(HeaderTest, RequestRefusals) {
    const std::string long_target = "/" + std::string(REQUEST_TARGET_MAX, 'a');
    const std::string long_url = "http://h/" + std::string(REQUEST_TARGET_MAX - 10, 'a');  // fits; url does not
    const std::string long_line = "X-Big: " + std::string(HEADER_LINE_MAX, 'b');
    struct Case {
        const char* name;
        std::string text;
        int result;
    } cases[] = {
        {"too short", "GET / H\r\n", HDR_PARSE_BAD},
        {"two fields", "GET /index\r\n\r\n", HDR_PARSE_BAD},
        {"four fields", "GET / HTTP/1.1 x\r\n\r\n", HDR_PARSE_BAD},
        {"double space", "GET  / HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"tab separator", "GET\t/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"bad version", "GET / HTTX/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"long version", "GET / HTTP/1.10\r\n\r\n", HDR_PARSE_BAD},
        {"method not a token", "G(T / HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"method too long", std::string(24, 'A') + " / HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"bare CR in request line", "GET /a\rb HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"high byte in target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"target too long", "GET " + long_target + " HTTP/1.1\r\n\r\n", HDR_PARSE_URI_TOO_LONG},
        {"url too long", "GET " + long_url + " HTTP/1.1\r\n\r\n", HDR_PARSE_URI_TOO_LONG},
        {"header line too long", "GET / HTTP/1.1\r\n" + long_line + "\r\n\r\n", HDR_PARSE_TOO_LARGE},
        {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", HDR_PARSE_BAD},
        {"bare CR in value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", HDR_PARSE_BAD},
        {"line of CRs", "GET / HTTP/1.1\r\n\r\r\nX-A: b\r\n\r\n", HDR_PARSE_BAD},
        {"NUL in value", "GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, HDR_PARSE_BAD},
        {"control in value", "GET / HTTP/1.1\r\nX-A: a\x01 b\r\n\r\n", HDR_PARSE_BAD},
        {"DEL in name", "GET / HTTP/1.1\r\nX\x7f: a\r\n\r\n", HDR_PARSE_BAD},
        {"obsolete folding", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", HDR_PARSE_BAD},
        {"line without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", HDR_PARSE_BAD},
        {"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", HDR_PARSE_BAD},
        {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HDR_PARSE_BAD},
        {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HDR_PARSE_BAD},
        {"Host with user", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", HDR_PARSE_BAD},
        {"Host with bad port", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", HDR_PARSE_BAD},
        // Body length (RFC 9112 6.3).
        {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         HDR_PARSE_BAD_FRAMING},
        {"chunked then length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         HDR_PARSE_BAD_FRAMING},
        {"differing lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         HDR_PARSE_BAD_FRAMING},
        {"differing list", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", HDR_PARSE_BAD_FRAMING},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", HDR_PARSE_BAD_FRAMING},
        {"hex length", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", HDR_PARSE_BAD_FRAMING},
        {"length with space", "POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n", HDR_PARSE_BAD_FRAMING},
        {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", HDR_PARSE_BAD_FRAMING},
        {"overflowing length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         HDR_PARSE_BAD_FRAMING},
        {"coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HDR_PARSE_BAD_FRAMING},
        {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", HDR_PARSE_BAD_FRAMING},
        {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         HDR_PARSE_BAD_FRAMING},
        {"empty coding", "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", HDR_PARSE_BAD_FRAMING},
        {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HDR_PARSE_BAD_FRAMING},
        {"gzip then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HDR_PARSE_UNSUPPORTED},
        // Targets.
        {"no scheme separator", "GET http:/x/y HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"authority form for GET", "GET host:80 HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"empty host", "GET http:///path HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"bad scheme", "GET 1ttp://h/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"port zero", "GET http://h:0/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"port too big", "GET http://h:65536/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"port with letters", "GET http://h:80x/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"connect with path", "CONNECT host:443/x HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"connect bad port", "CONNECT host:99999 HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"unclosed ipv6", "GET http://[::1/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"junk after ipv6", "GET http://[::1]x/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"user name too long", "GET http://" + std::string(129, 'u') + ":p@h/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"empty user name", "GET http://:p@h/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"decoded CR LF in user", "GET http://a%0d%0aX:p@h/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        // Decoded hosts that are not host names.
        {"host CR LF", "GET http://ex.com%0d%0aX-Evil:%201/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"host NUL", "GET http://ex.com%00.evil/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"host control", "GET http://ex%01.com/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"host space", "GET http://ex%20com/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"host slash", "GET http://evil.com%2fgood.com/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"host at-sign", "GET http://good.com%40evil.com/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"host colon", "GET http://ex.com%3a81/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"host backslash", "GET http://ex.com%5c/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"host percent", "GET http://ex%2541.com/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"host high byte", "GET http://ex%c3%a9.com/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"host two at-signs", "GET http://a:b@c@d/ HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
        {"connect host CR LF", "CONNECT ex.com%0d%0a:443 HTTP/1.1\r\n\r\n", HDR_PARSE_BAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 99;
        EXPECT_FALSE(http_header_parse_request(c.text, &rc));
        EXPECT_EQ(rc, c.result);
    }
    EXPECT_NE(log_text().find("error: security: malformatted request header"), std::string::npos);
}

// A request's host goes on into Host lines, log records, cache keys, ICP
// datagrams and SOCKS names, so wherever a request names it, a host holding
// a control byte or a space once decoded is refused. The only bytes that
// may go are white space around a Host value, which is not part of it
// (RFC 9110 5.5).
TEST_F(HeaderTest, HostsWithControlBytesOrSpacesAreRefusedWherever) {
    struct Place {
        const char* name;
        std::string before, after;
        bool field;  // a Host value, not a URL: not percent-decoded, white space around it trimmed
    } places[] = {
        {"absolute URL", "GET http://", "/ HTTP/1.1\r\nHost: example.com\r\n\r\n", false},
        {"absolute URL with port", "GET http://", ":8080/ HTTP/1.1\r\n\r\n", false},
        {"absolute URL with credentials", "GET http://u:p@", "/ HTTP/1.1\r\n\r\n", false},
        {"Host of an origin-form request", "GET / HTTP/1.1\r\nHost: ", "\r\n\r\n", true},
        {"Host with port", "GET / HTTP/1.0\r\nHost: ", ":8080\r\n\r\n", true},
        {"CONNECT authority", "CONNECT ", ":443 HTTP/1.1\r\n\r\n", false},
        {"CONNECT without port", "CONNECT ", " HTTP/1.1\r\n\r\n", false},
    };
    const std::string bytes[] = {"%00", "%01", "%09", "%0a", "%0d%0a", "%20", "%7f", "%7F", "%c2%a0",
                                 "\t",  " ",   "\x01", "\x7f", "\r", "\0"s};
    auto clean = [](const std::string& host) {
        for (char c : host)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
        return true;
    };
    for (const Place& p : places) {
        SCOPED_TRACE(p.name);
        auto good = http_header_parse_request(p.before + "example.com" + p.after);
        ASSERT_TRUE(good);
        EXPECT_EQ((p.field ? good->host_header : good->host).value_or("").substr(0, 11), "example.com");
        for (const std::string& b : bytes) {
            for (const std::string& host : {"ex" + b + "ample.com", b + "example.com", "example.com" + b}) {
                SCOPED_TRACE(testing::PrintToString(host));
                int rc = 99;
                auto h = http_header_parse_request(p.before + host + p.after, &rc);
                const bool at_edge = host.starts_with(b) || (host.ends_with(b) && p.after.starts_with("\r\n"));
                const bool trimmed = p.field && (b == " " || b == "\t") && at_edge;
                if (trimmed) {
                    ASSERT_TRUE(h);
                    EXPECT_EQ(h->host_header.value_or("").substr(0, 11), "example.com");
                    EXPECT_TRUE(clean(h->host_header.value_or("")));
                } else {
                    EXPECT_FALSE(h);
                    EXPECT_EQ(rc, HDR_PARSE_BAD);
                }
            }
        }
    }
    // The URL record takes no decoded bytes: a '%' in a host is refused,
    // and raw bytes up to 0x20 are stripped.
    for (const std::string& b : bytes) {
        SCOPED_TRACE(testing::PrintToString(b));
        auto url = url_parse("http://ex" + b + "ample.com/");
        if (b[0] == '%') {
            EXPECT_FALSE(url);
        } else if (url) {
            EXPECT_EQ(url->host, "example.com");
        }
    }
}

TEST(HeaderParse, RefusalStatuses) {
    EXPECT_EQ(header_parse_status(HDR_PARSE_OK), 0);
    EXPECT_EQ(header_parse_status(HDR_PARSE_BAD), 400);
    EXPECT_EQ(header_parse_status(HDR_PARSE_BAD_FRAMING), 400);
    EXPECT_EQ(header_parse_status(HDR_PARSE_URI_TOO_LONG), 414);
    EXPECT_EQ(header_parse_status(HDR_PARSE_TOO_LARGE), 431);
    EXPECT_EQ(header_parse_status(HDR_PARSE_UNSUPPORTED), 501);
    EXPECT_EQ(header_parse_status(HDR_PARSE_BAD_RESPONSE), 502);
}

TEST_F(HeaderTest, AcceptedBodyLengths) {
    struct Case {
        const char* name;
        std::string lines;
        uint32_t length_flag;
        uint64_t length;
        int chunked;
    } cases[] = {
        {"plain", "Content-Length: 42\r\n", HDR_LENGTH, 42, 0},
        {"identical list", "Content-Length: 7, 7\r\n", HDR_LENGTH, 7, 0},
        {"identical lines", "Content-Length: 7\r\nContent-Length: 7\r\n", HDR_LENGTH, 7, 0},
        {"largest", "Content-Length: 18446744073709551615\r\n", HDR_LENGTH, UINT64_MAX, 0},
        {"chunked any case", "Transfer-Encoding: Chunked\r\n", 0, 0, 1},
        {"chunked with empty elements", "Transfer-Encoding: , chunked,\r\n", 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = http_header_parse_request("POST / HTTP/1.1\r\n" + c.lines + "\r\n");
        ASSERT_TRUE(h);
        EXPECT_EQ(h->flags & HDR_LENGTH, c.length_flag);
        EXPECT_EQ(h->content_length, c.length);
        EXPECT_EQ(h->chunked, c.chunked);
        if (c.chunked) {
            std::string out = written(*h, HDR_MODE_ORIGIN);
            std::size_t first = out.find("Transfer-Encoding");
            EXPECT_NE(first, std::string::npos);
            EXPECT_EQ(out.find("Transfer-Encoding", first + 1), std::string::npos) << out;
        }
    }
}

// ---------------------------------------------------------------- header lines

TEST_F(HeaderTest, EveryRecognisedLine) {
    using Member = std::optional<std::string> HEADER::*;
    struct Case {
        const char* line;
        Member member;       // null: checked by `check`
        const char* value;   // expected member value
        int unparsed;
        std::function<void(const HEADER&)> check;
    } cases[] = {
        {"Content-Encoding: gzip", &HEADER::content_encoding, "gzip", 0, {}},
        {"Accept-Encoding: gzip, deflate", &HEADER::accept_encoding, "gzip, deflate", 0, {}},
        {"Location: http://l/", &HEADER::location, "http://l/", 0, {}},
        {"Host: ex.com:8080", &HEADER::host_header, "ex.com:8080", 0, {}},
        {"Referer: http://r/", &HEADER::referer, "http://r/", 0, {}},
        {"User-Agent: ua/1.0", &HEADER::user_agent, "ua/1.0", 0, {}},
        {"Cache-Control: no-cache", &HEADER::cache_control, "no-cache", 0, {}},
        {"Expires: 0", &HEADER::expires, "0", 0, {}},
        {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", &HEADER::if_modified_since,
         "Sun, 06 Nov 1994 08:49:37 GMT", 0, {}},
        {"Last-Modified: x", &HEADER::last_modified, "x", 0, {}},
        {"Range: bytes=0-1", &HEADER::range, "bytes=0-1", 0, {}},
        {"Proxy-Authenticate: Basic", &HEADER::proxy_authenticate, "Basic", 0, {}},
        {"Proxy-Authorization: Basic eA==", &HEADER::proxy_authorization, "Basic eA==", 0, {}},
        {"Via: 1.1 a", &HEADER::via, "1.1 a", 0, {}},
        {"Encapsulated: req-hdr=0", &HEADER::encapsulated, "req-hdr=0", 0, {}},
        {"X-Forwarded-For: 10.0.0.1", &HEADER::x_forwarded_for, "10.0.0.1", 0, {}},
        {"Age: 5", &HEADER::age, "5", 0, {}},
        {"X-Cache: HIT from a", &HEADER::x_cache, "HIT from a", 0, {}},
        {"content-type:text/html ; charset=utf-8", &HEADER::content_type_full, "text/html ; charset=utf-8", 0,
         [](const HEADER& h) { EXPECT_EQ(h.content_type, "text/html"); }},
        {"Authorization: Basic eDp5", &HEADER::authorization, "Basic eDp5", 0,
         [](const HEADER& h) {
             EXPECT_TRUE(h.flags & HDR_AUTH);
             EXPECT_EQ(h.keepalive, 1);  // an Authorization keeps the connection
         }},
        {"WWW-Authenticate: Basic realm=\"x\"", &HEADER::www_authenticate, "Basic realm=\"x\"", 0,
         [](const HEADER& h) { EXPECT_TRUE(h.flags & HDR_AUTH); }},
        {"Content-Length:   12  ", nullptr, nullptr, 0,
         [](const HEADER& h) {
             EXPECT_EQ(h.content_length, 12u);
             EXPECT_TRUE(h.flags & HDR_LENGTH);
         }},
        {"Transfer-Encoding: chunked", nullptr, nullptr, 0, [](const HEADER& h) { EXPECT_EQ(h.chunked, 1); }},
        {"Cookie: a=b", nullptr, nullptr, 1, [](const HEADER& h) { EXPECT_TRUE(h.flags & HDR_COOKIES); }},
        {"Set-Cookie: a=b", nullptr, nullptr, 1, [](const HEADER& h) { EXPECT_TRUE(h.flags & HDR_COOKIES); }},
        {"Cookie2: $Version=1", nullptr, nullptr, 1, [](const HEADER& h) { EXPECT_TRUE(h.flags & HDR_COOKIES); }},
        {"TE: trailers", nullptr, nullptr, 0, {}},
        {"Trailers: x", nullptr, nullptr, 0, {}},
        {"Upgrade: websocket", nullptr, nullptr, 0, {}},
        {"Keep-Alive: 300", nullptr, nullptr, 0, [](const HEADER& h) { EXPECT_EQ(h.keepalive, 1); }},
        {"Connection: keep-alive", nullptr, nullptr, 0, [](const HEADER& h) { EXPECT_EQ(h.keepalive, 1); }},
        {"Connection: Close", nullptr, nullptr, 0, [](const HEADER& h) { EXPECT_EQ(h.keepalive, 0); }},
        {"Connection: TE, close", nullptr, nullptr, 0, [](const HEADER& h) { EXPECT_EQ(h.keepalive, 0); }},
        {"Connection: Upgrade", nullptr, nullptr, 0, [](const HEADER& h) { EXPECT_EQ(h.keepalive, -1); }},
        {"Proxy-Connection: keep-alive", nullptr, nullptr, 0,
         [](const HEADER& h) {
             EXPECT_EQ(h.proxy_keepalive, 1);
             EXPECT_EQ(h.keepalive, -1);
         }},
        {"Proxy-Connection: close", nullptr, nullptr, 0, [](const HEADER& h) { EXPECT_EQ(h.proxy_keepalive, 0); }},
        {"X-Other: v", nullptr, nullptr, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto h = http_header_parse_request("GET / HTTP/1.1\r\n"s + c.line + "\r\n\r\n");
        ASSERT_TRUE(h);
        ASSERT_EQ(h->headers.size(), 1u);
        EXPECT_EQ(h->headers[0].unparsed, c.unparsed);
        std::string_view line = c.line;
        EXPECT_EQ(h->headers[0].name, line.substr(0, line.find(':')));
        if (c.member) {
            EXPECT_EQ((*h).*(c.member), c.value);
        }
        if (c.check) c.check(*h);
    }
}

TEST_F(HeaderTest, RepeatedLines) {
    auto h = http_header_parse_request(
        "GET / HTTP/1.1\r\nReferer: a\r\nReferer: b\r\nX-Cache: one\r\nX-Cache: two\r\n"
        "Keep-Alive: 5\r\nConnection: close\r\nAuthorization: Basic eDp5\r\nX-Empty:\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->referer, "b");  // a later line replaces
    EXPECT_EQ(h->x_cache, "one");
    ASSERT_EQ(h->headers.size(), 7u);  // the empty line is skipped
    EXPECT_EQ(h->headers[3].unparsed, 1);  // the second X-Cache goes on as received
    EXPECT_EQ(h->keepalive, 0);            // close wins whatever the order, credentials too
}

// ---------------------------------------------------------------- responses

TEST_F(HeaderTest, Responses) {
    struct Case {
        const char* name;
        std::string text;
        int code;
        int version;
        std::function<void(const HEADER&)> check;
    } cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, 2,
         [](const HEADER& h) {
             EXPECT_EQ(h.content_length, 10u);
             EXPECT_EQ(h.flags, HDR_LENGTH);
             EXPECT_EQ(h.raw, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
         }},
        {"no reason", "HTTP/1.0 404\r\n\r\n", 404, 1, {}},
        {"lower case", "http/1.1 204 No Content\r\n\r\n", 204, 2, {}},
        {"icap", "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0\r\n\r\n", 200, 1,
         [](const HEADER& h) { EXPECT_EQ(h.encapsulated, "res-hdr=0"); }},
        {"401 sets auth", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\nWWW-Authenticate: NTLM\r\n\r\n",
         401, 2,
         [](const HEADER& h) {
             EXPECT_TRUE(h.flags & HDR_AUTH);
             EXPECT_EQ(h.www_authenticate, "Basic\r\nWWW-Authenticate: NTLM");
         }},
        {"407 sets auth", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 407, 2,
         [](const HEADER& h) { EXPECT_TRUE(h.flags & HDR_AUTH); }},
        {"folded line", "HTTP/1.1 200 OK\r\nX-A: a\r\n  b\r\n\tc\r\nX-B: d\r\n\r\n", 200, 2,
         [](const HEADER& h) {
             ASSERT_EQ(h.headers.size(), 2u);
             EXPECT_EQ(h.headers[0].value, "a b c");
             EXPECT_EQ(h.headers[1].value, "d");
         }},
        {"space before colon", "HTTP/1.1 200 OK\r\nContent-Type : text/plain\r\n\r\n", 200, 2,
         [](const HEADER& h) {
             EXPECT_EQ(h.content_type, "text/plain");
             EXPECT_EQ(h.headers[0].name, "Content-Type");
         }},
        {"controls become spaces", "HTTP/1.1 200 OK\r\nX-A: a\0b\rc\x01" "d\r\n\r\n"s, 200, 2,
         [](const HEADER& h) { EXPECT_EQ(h.headers[0].value, "a b c d"); }},
        {"white space before first line", "HTTP/1.1 200 OK\r\n X-A: a\r\nX-B: b\r\n\r\n", 200, 2,
         [](const HEADER& h) {
             ASSERT_EQ(h.headers.size(), 1u);
             EXPECT_EQ(h.headers[0].name, "X-B");
         }},
        {"other coding passes through", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 200, 2,
         [](const HEADER& h) {
             EXPECT_EQ(h.chunked, 0);
             EXPECT_EQ(h.headers[0].unparsed, 1);
         }},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, 2,
         [](const HEADER& h) { EXPECT_EQ(h.chunked, 1); }},
        {"line without colon skipped", "HTTP/1.1 200 OK\r\nJunk\r\nX-B: b\r\n\r\n", 200, 2,
         [](const HEADER& h) { EXPECT_EQ(h.headers.size(), 1u); }},
        {"long line cut", "HTTP/1.1 200 OK\r\nX-A: " + std::string(HEADER_LINE_MAX, 'a') + "\r\n\r\n", 200, 2,
         [](const HEADER& h) { EXPECT_EQ(h.headers[0].value.size(), HEADER_LINE_MAX - 5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 99;
        auto h = http_header_parse_response(c.text, &rc);
        ASSERT_TRUE(h);
        EXPECT_EQ(rc, HDR_PARSE_OK);
        EXPECT_EQ(h->type, HEADER_RESPONSE);
        EXPECT_EQ(h->code, c.code);
        EXPECT_EQ(h->version, c.version);
        if (c.check) c.check(*h);
    }
}

TEST_F(HeaderTest, ResponseRefusals) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"too short", "HTTP/1.1\r\n"},
        {"status line too long", "HTTP/1.1 200 " + std::string(STATUS_LINE_MAX, 'x') + "\r\n\r\n"},
        {"HTTP/0.9 body", "<html><body>hello</body></html>\r\n\r\n"},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n"},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n"},
        {"status below 100", "HTTP/1.1 099 X\r\n\r\n"},
        {"status above 599", "HTTP/1.1 600 X\r\n\r\n"},
        {"no space after status", "HTTP/1.1 200OK\r\n\r\n"},
        {"bad version", "HTTP/11 200 OK\r\n\r\n"},
        {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
        {"unreadable length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
        {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
        {"coding before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"},
        {"chunked in HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 99;
        EXPECT_FALSE(http_header_parse_response(c.text, &rc));
        EXPECT_EQ(rc, HDR_PARSE_BAD_RESPONSE);
    }
    std::string log = log_text();
    EXPECT_NE(log.find("error: header: malformatted server response:\nHTTP/1.0 200 OK\n"), std::string::npos);
    // Only the first line is logged, never the origin's other lines.
    EXPECT_EQ(log.find("Transfer-Encoding"), std::string::npos);
}

TEST(HeaderLength, StopsAtFirstBlankLine) {
    EXPECT_EQ(header_length("A\r\nB\r\n\r\nbody", 100), 8u);
    EXPECT_EQ(header_length("A\nB\n\nbody", 100), 5u);
    EXPECT_EQ(header_length("A\r\nB\r\n", 100), 6u);
    EXPECT_EQ(header_length("A\r\nB\r\n\r\n", 4), 4u);
    EXPECT_EQ(header_type("http/1.1 200 OK"), HEADER_RESPONSE);
    EXPECT_EQ(header_type("HTTP"), HEADER_ORIGIN);
    EXPECT_EQ(header_type("GET / HTTP/1.1"), HEADER_ORIGIN);
}

TEST(HeaderRecord, NewCompleteDup) {
    auto h = header_new();
    EXPECT_EQ(h->code, -1);
    EXPECT_EQ(h->keepalive, -1);
    EXPECT_EQ(h->proxy_keepalive, -1);
    EXPECT_FALSE(h->raw);
    h->proto = "http";
    h->host = "h";
    h->port = 81;
    h->file = "/x";
    EXPECT_TRUE(header_complete(*h));
    EXPECT_EQ(h->url, "http://h:81/x");
    h->headers.push_back({1, "X-A", "1"});
    auto copy = http_header_dup(*h);
    h->headers[0].value = "2";
    EXPECT_EQ(copy->headers[0].value, "1");
    EXPECT_EQ(copy->url, "http://h:81/x");
    h->file = "/" + std::string(HEADER_URL_MAX, 'a');
    EXPECT_FALSE(header_complete(*h));
    EXPECT_EQ(h->url->size(), HEADER_URL_MAX);
    http_header_free(h.release());
    http_header_free(nullptr);
    EXPECT_EQ(header_flags_text(HDR_LENGTH | HDR_AUTH), "LENGTH|AUTH");
}

// ---------------------------------------------------------------- writing

TEST_F(HeaderTest, WriteRequestToOrigin) {
    auto h = http_header_parse_request(
        "GET http://ex.com/a?q HTTP/1.1\r\nHost: ex.com\r\nUser-Agent: t\r\nX-Foo: bar\r\nTE: trailers\r\n"
        "Upgrade: h2c\r\nCookie: c=1\r\nProxy-Authorization: Basic c2VjcmV0\r\nConnection: keep-alive\r\n"
        "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\n");
    ASSERT_TRUE(h);
    HeaderWriteContext ctx;
    ctx.client_keepalive = 1;
    ctx.server_keepalive = 1;
    EXPECT_EQ(written(*h, HDR_MODE_ORIGIN, ctx),
              "GET /a?q HTTP/1.1\r\n"
              "X-Foo: bar\r\n"
              "Cookie: c=1\r\n"
              "Content-Length: 3\r\n"
              "User-Agent: t\r\n"
              "Content-Encoding: gzip\r\n"
              "Host: ex.com\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
}

TEST_F(HeaderTest, WriteRequestToUpstreamProxy) {
    auto h = http_header_parse_request(
        "POST http://ex.com:8080/a HTTP/1.1\r\nAuthorization: Basic eDp5\r\nProxy-Authorization: Basic cA==\r\n"
        "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\nReferer: http://r/\r\n\r\n");
    ASSERT_TRUE(h);
    h->via = "1.1 other";
    h->x_forwarded_for = "10.0.0.9";
    HeaderWriteContext ctx;
    ctx.client_keepalive = 1;
    ctx.server_keepalive = 0;
    // The client's own credentials stay here unless they are the parent's.
    EXPECT_EQ(written(*h, HDR_MODE_PROXY, ctx).find("Proxy-Authorization"), std::string::npos);
    ctx.client_proxy_authorization = true;
    EXPECT_EQ(written(*h, HDR_MODE_PROXY, ctx),
              "POST http://ex.com:8080/a HTTP/1.1\r\n"
              "Transfer-Encoding: chunked\r\n"
              "Proxy-Connection: keep-alive\r\n"
              "Proxy-Authorization: Basic cA==\r\n"
              "Cache-Control: no-cache\r\n"
              "Authorization: Basic eDp5\r\n"
              "Referer: http://r/\r\n"
              "Host: ex.com:8080\r\n"
              "Connection: close\r\n"
              "X-Forwarded-For: 10.0.0.9\r\n"
              "Via: 1.1 other\r\n"
              "\r\n");
    ctx.forward_auth = "Basic Zm9yd2FyZA==";
    EXPECT_NE(written(*h, HDR_MODE_PROXY, ctx).find("Proxy-Authorization: Basic Zm9yd2FyZA==\r\n"),
              std::string::npos);
}

TEST_F(HeaderTest, WriteCredentialsAndConnect) {
    // A decoded '/' or '@' in the credentials must not move the authority
    // the upstream proxy reads.
    auto h = http_header_parse_request("GET http://evil.com%2F:x%40y@good.com/p HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->username, "evil.com/");
    std::string out = written(*h, HDR_MODE_PROXY);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "GET http://evil.com%2f:x%40y@good.com:80/p HTTP/1.1");
    auto again = http_header_parse_request(out);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host, "good.com");

    auto c = http_header_parse_request("CONNECT host:8443 HTTP/1.1\r\nHost: host:8443\r\n\r\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(written(*c, HDR_MODE_PROXY),
              "CONNECT host:8443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: host:8443\r\n\r\n");
}

TEST_F(HeaderTest, WriteResponseToClient) {
    auto h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\nSet-Cookie: a=b\r\nX-Foo: y\r\n"
        "Connection: keep-alive\r\nAge: 100\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
    ASSERT_TRUE(h);
    h->age = "3";
    h->warning = "110 stale cache";
    xcache_header_update(*h, 1);
    HeaderWriteContext ctx;
    ctx.clientid = 7;
    ctx.requests = 3;
    ctx.client_keepalive = 0;
    std::string expected =
        "HTTP/1.1 200 OK\r\n"
        "Set-Cookie: a=b\r\n"
        "X-Foo: y\r\n"
        "Content-Type: text/html\r\n"
        "Content-Length: 5\r\n"
        "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "Proxy-Connection: close\r\n"
        "X-Cache: MISS from Velostrim 0.1.0\r\n"
        "Age: 3\r\n"
        "Warning: 110 stale cache\r\n"
        "X-ClientID: 7\r\n"
        "X-RequestID: 3\r\n"
        "\r\n";
    EXPECT_EQ(written(*h, HDR_MODE_CLIENT, ctx), expected);

    ctx.transparent = true;
    ctx.client_keepalive = 1;
    ctx.request_authorization = true;
    std::string out = written(*h, HDR_MODE_CLIENT2, ctx);
    EXPECT_NE(out.find("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_EQ(out.find("Proxy-Connection"), std::string::npos);
    EXPECT_NE(out.find("Proxy-support: Session-Based-Authentication\r\n"), std::string::npos);

    // The written form parses back to the same fields.
    auto back = http_header_parse_response(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code, 200);
    EXPECT_EQ(back->content_length, 5u);
    EXPECT_EQ(back->content_type_full, "text/html");
    EXPECT_EQ(back->last_modified, h->last_modified);
    EXPECT_EQ(back->x_cache, h->x_cache);
    EXPECT_EQ(back->age, "3");
    EXPECT_TRUE(back->flags & HDR_COOKIES);
}

TEST_F(HeaderTest, WriteAuthenticationChallenges) {
    auto h = http_header_parse_response(
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
        "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(h);
    std::string out = written(*h, HDR_MODE_CLIENT);
    EXPECT_NE(out.find("WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"), std::string::npos);
    EXPECT_NE(out.find("Proxy-support: Session-Based-Authentication\r\n"), std::string::npos);

    auto challenge = auth_header(false, true, "Office \"A\"\r\nX: y");
    EXPECT_EQ(challenge->code, 407);
    EXPECT_EQ(written(*challenge, HDR_MODE_CLIENT),
              "HTTP/1.1 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Negotiate\r\n"
              "Proxy-Authenticate: NTLM\r\n"
              "Proxy-Authenticate: Basic realm=\"Office \\\"A\\\"X: y\"\r\n"
              "Content-Length: 0\r\n"
              "X-ClientID: 0\r\n"
              "X-RequestID: 0\r\n"
              "\r\n");
    auto basic = auth_header(true, false, "r");
    EXPECT_EQ(basic->code, 401);
    ASSERT_EQ(basic->headers.size(), 1u);
    EXPECT_EQ(basic->headers[0].name, "WWW-Authenticate");
    EXPECT_EQ(basic->headers[0].value, "Basic realm=\"r\"");
}

TEST_F(HeaderTest, WritePassesOtherCodingsAndDropsHopByHop) {
    auto h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nUpgrade: x\r\nTE: y\r\nTrailers: z\r\n\r\n");
    ASSERT_TRUE(h);
    std::string out = written(*h, HDR_MODE_CLIENT);
    EXPECT_NE(out.find("Transfer-Encoding: gzip\r\n"), std::string::npos);
    EXPECT_EQ(out.find("Upgrade"), std::string::npos);
    EXPECT_EQ(out.find("TE:"), std::string::npos);
    EXPECT_EQ(out.find("Trailers"), std::string::npos);
}

TEST_F(HeaderTest, CookieCheck) {
    auto req = http_header_parse_request("GET http://ex.com/ HTTP/1.1\r\nCookie: keep=1\r\nCookie: drop=1\r\n"
                                         "Cookie: change=1\r\n\r\n");
    ASSERT_TRUE(req);
    HeaderWriteContext ctx;
    ctx.request_host = "ex.com";
    std::vector<bool> seen_response;
    ctx.cookie_check = [&](const HTTP_HEADER& line, bool response, std::string& rebuilt) {
        seen_response.push_back(response);
        if (line.value == "drop=1") return HDR_COOKIE_BLOCKED;
        if (line.value == "change=1") {
            rebuilt = "changed=2";
            return HDR_COOKIE_CHANGED;
        }
        return HDR_COOKIE_KEEP;
    };
    std::string out = written(*req, HDR_MODE_ORIGIN, ctx);
    EXPECT_NE(out.find("Cookie: keep=1\r\nCookie: changed=2\r\n"), std::string::npos);
    EXPECT_EQ(out.find("drop"), std::string::npos);
    EXPECT_EQ(seen_response, std::vector<bool>({false, false, false}));

    auto resp = http_header_parse_response("HTTP/1.1 200 OK\r\nSet-Cookie: drop=1\r\n\r\n");
    ASSERT_TRUE(resp);
    EXPECT_EQ(written(*resp, HDR_MODE_CLIENT, ctx).find("drop"), std::string::npos);
    EXPECT_TRUE(seen_response.back());
    std::string log = log_text();
    EXPECT_NE(log.find("cookie filter: blocked: outgoing to ex.com"), std::string::npos);
    EXPECT_NE(log.find("cookie filter: blocked: incoming from ex.com"), std::string::npos);
}

TEST_F(HeaderTest, WriteIcapAndFirstLines) {
    auto h = header_new();
    h->type = HEADER_ICAP_REQUEST;
    h->method = "RESPMOD";
    h->url = "icap://scanner:1344/av";
    h->flags |= HDR_ALTLIST;
    h->headers.push_back({1, "X-Ignored", "1"});
    h->icap_headers.push_back({1, "X-Client-IP", "10.0.0.1"});
    h->icap_headers.push_back({1, "Cookie", "not offered"});
    h->encapsulated = "res-hdr=0";
    EXPECT_EQ(written(*h, 3), "RESPMOD icap://scanner:1344/av ICAP/1.0\r\nX-Client-IP: 10.0.0.1\r\n"
                              "Cookie: not offered\r\n\r\n");
    h->type = HEADER_ICAP_RESPONSE;
    h->code = 204;
    EXPECT_EQ(written(*h, 3).substr(0, 25), "ICAP/1.0 204 No Content\r\n");
}

// ---------------------------------------------------------------- log dumps

TEST(HeaderLogText, CredentialsAndCookiesAreMasked) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"request with every secret line",
         "GET http://u:pw@h/ HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpwdw==\r\n"
         "Proxy-Authorization: Basic cDpx\r\nCookie: a=b; c=d\r\nX-A: kept\r\n\r\n",
         "GET http://u:*@h/ HTTP/1.1\r\nHost: h\r\nAuthorization: *****\r\n"
         "Proxy-Authorization: *****\r\nCookie: *****\r\nX-A: kept\r\n\r\n"},
        {"response with two Set-Cookie lines",
         "HTTP/1.1 200 OK\r\nSet-Cookie: sid=1; Path=/\r\nSet-Cookie: t=2\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nSet-Cookie: *****\r\nSet-Cookie: *****\r\nContent-Length: 0\r\n\r\n"},
        {"names without case, no space or space before the colon",
         "GET / HTTP/1.1\r\ncookie:a=b\r\nAUTHORIZATION :  x\r\n\r\n",
         "GET / HTTP/1.1\r\ncookie: *****\r\nAUTHORIZATION: *****\r\n\r\n"},
        {"names beginning with Cookie or Set-Cookie",
         "HTTP/1.1 200 OK\r\nSet-Cookie2: a=1\r\nCookie2: b=2\r\n\r\n",
         "HTTP/1.1 200 OK\r\nSet-Cookie2: *****\r\nCookie2: *****\r\n\r\n"},
        {"other names that merely mention one are kept",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nX-Cookie: c\r\n"
         "Authentication-Info: a\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nX-Cookie: c\r\n"
         "Authentication-Info: a\r\n\r\n"},
        {"sign-on challenges keep their scheme only",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n"
         "WWW-Authenticate: negotiate oYG0MIGx\r\nProxy-Authenticate: Negotiate\r\n"
         "Proxy-Authenticate: Kerberos a b\r\n\r\n",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM *****\r\n"
         "WWW-Authenticate: negotiate *****\r\nProxy-Authenticate: Negotiate\r\n"
         "Proxy-Authenticate: Kerberos *****\r\n\r\n"},
        {"continuation lines of a masked line",
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1;\r\n  Path=/s\r\n\tb=2\r\nX-A: b\r\n c\r\n\r\n",
         "HTTP/1.1 200 OK\r\nSet-Cookie: *****\r\n  *****\r\n\\x09*****\r\nX-A: b\r\n c\r\n\r\n"},
        {"a bare CR ends a line, and is shown", "GET / HTTP/1.1\r\nX-A: a\rCookie: s\r\n\r\n",
         "GET / HTTP/1.1\r\nX-A: a\\x0dCookie: *****\r\n\r\n"},
        {"control bytes and backslashes from outside",
         "GET /a\\b HTTP/1.1\r\nX-E: \x1b[2J\x07\x7f\r\nX-T: a\tb\x01\r\n\r\n",
         "GET /a\\\\b HTTP/1.1\r\nX-E: \\x1b[2J\\x07\\x7f\r\nX-T: a\\x09b\\x01\r\n\r\n"},
        {"line feeds alone", "GET / HTTP/1.0\nCookie: s\nX: y\n\n", "GET / HTTP/1.0\nCookie: *****\nX: y\n\n"},
        {"lines without a colon or a value", "GET / HTTP/1.1\r\nAuthorization\r\nCookie:\r\n\r\n",
         "GET / HTTP/1.1\r\nAuthorization\r\nCookie: *****\r\n\r\n"},
        {"URLs in values", "HTTP/1.1 302 Found\r\nLocation: http://u:p@h/x\r\nLink: <http://u:p@h/>; rel=a\r\n"
                           "From: a:b@c\r\n\r\n",
         "HTTP/1.1 302 Found\r\nLocation: http://u:*@h/x\r\nLink: <http://u:*@h/>; rel=a\r\nFrom: a:b@c\r\n\r\n"},
        {"authority-form target", "CONNECT u:p@h:443 HTTP/1.1\r\n\r\n", "CONNECT u:*@h:443 HTTP/1.1\r\n\r\n"},
        {"at-sign in the path of the request line", "GET /a:b@c HTTP/1.1\r\n\r\n", "GET /a:b@c HTTP/1.1\r\n\r\n"},
        {"nothing to hide", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(header_log_text(c.text), c.shown);
    }

    // The writer's request to an upstream proxy carries the URL's
    // credentials, encoded, and the proxy's own Proxy-Authorization.
    auto h = http_header_parse_request(
        "GET http://us%40er:pass%2Fword@h/ HTTP/1.1\r\nCookie: k=v\r\nAuthorization: Basic eDp5\r\n\r\n");
    ASSERT_TRUE(h);
    HeaderWriteContext ctx;
    ctx.forward_auth = "Basic Zm9yd2FyZA==";
    std::string wire = written(*h, HDR_MODE_PROXY, ctx);
    std::string shown = header_log_text(wire);
    EXPECT_EQ(shown.substr(0, shown.find("\r\n")), "GET http://us%40er:*@h:80/ HTTP/1.1");
    for (const char* secret : {"pass", "Zm9yd2FyZA", "eDp5", "k=v"}) {
        EXPECT_NE(wire.find(secret), std::string::npos) << secret;
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
    for (const char* line :
         {"\r\nProxy-Authorization: *****\r\n", "\r\nAuthorization: *****\r\n", "\r\nCookie: *****\r\n"})
        EXPECT_NE(shown.find(line), std::string::npos) << line;
}

// ---------------------------------------------------------------- builders

TEST(HeaderBuilders, VariablesViaXcacheConditional) {
    std::map<std::string, std::string> vars{{"CLIENT[host]", "old"}};
    std::vector<HTTP_HEADER> lines{{0, "Host", "a"}, {1, "X-Long-" + std::string(2000, 'N'), "v"}};
    header_variables(vars, "CLIENT", lines);
    EXPECT_EQ(vars["CLIENT[host]"], "a");
    EXPECT_EQ(vars.count("CLIENT[x-long-" + std::string(VARIABLE_NAME_MAX - 7, 'n') + "]"), 1u);

    auto req = header_new();
    via_header_update(*req, "10.0.0.1", 8080);
    EXPECT_EQ(req->via, "10.0.0.1:8080 (Velostrim 0.1.0)");
    via_header_update(*req, "10.0.0.2", 3128);
    EXPECT_EQ(req->via, "10.0.0.1:8080 (Velostrim 0.1.0), 10.0.0.2:3128 (Velostrim 0.1.0)");

    auto resp = header_new();
    xcache_header_update(*resp, 0);
    EXPECT_EQ(resp->x_cache, "HIT from Velostrim 0.1.0");
    xcache_header_update(*resp, 1);
    EXPECT_EQ(resp->x_cache, "HIT from Velostrim 0.1.0, MISS from Velostrim 0.1.0");

    req->if_modified_since = "client value";
    conditional_header(*req, 784111777);
    EXPECT_EQ(req->if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
}

// ---------------------------------------------------------------- reading

// Hands out a message in pieces, like a socket: a line is returned once its
// '\n' has arrived; each GetLine takes at most one more piece while it
// waits. When the pieces run out it reports `at_end`.
class PieceSource : public HeaderLineSource {
public:
    PieceSource(std::vector<std::string> pieces, HeaderLine at_end)
        : pieces_(std::move(pieces)), at_end_(at_end) {}
    HeaderLine GetLine(std::string& line, std::size_t max, int timeout_ms) override {
        waits.push_back(timeout_ms);
        for (;;) {
            std::size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, std::min(nl + 1, max));
                buffer_.erase(0, nl + 1);
                return HeaderLine::Line;
            }
            if (next_ == pieces_.size()) return at_end_;
            buffer_ += pieces_[next_++];
        }
    }
    std::vector<int> waits;

private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    std::string buffer_;
    HeaderLine at_end_;
};

TEST_F(HeaderTest, HeaderGetAtEveryBoundary) {
    struct Case {
        const char* name;
        std::string message;
        std::string expected;
    } cases[] = {
        {"request then body", "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"blank lines first", "\r\n\nGET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"},
        {"bare line feeds", "HTTP/1.0 200 OK\nX: y\n\nrest", "HTTP/1.0 200 OK\nX: y\n\r\n"},
        {"request line only", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (std::size_t split = 0; split <= c.message.size(); split++) {
            SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(split));
            PieceSource two({c.message.substr(0, split), c.message.substr(split)}, HeaderLine::Closed);
            int status = -1;
            auto text = header_get(two, {"client", 5, true}, &status);
            EXPECT_EQ(text, c.expected);
            EXPECT_EQ(status, HG_COMPLETE);
        }
        SCOPED_TRACE(c.name);
        std::vector<std::string> bytes;
        for (char ch : c.message) bytes.emplace_back(1, ch);
        PieceSource single(bytes, HeaderLine::Closed);
        EXPECT_EQ(header_get(single, {"client", 5, true}), c.expected);
    }
}

// Like PieceSource, and also shows what it holds, as a socket's read-ahead
// buffer does: header_get may then take a whole header in one piece.
class HeldSource : public HeaderLineSource {
public:
    explicit HeldSource(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    HeaderLine GetLine(std::string& line, std::size_t max, int) override {
        for (;;) {
            std::size_t nl = held_.find('\n');
            if (nl != std::string::npos) {
                line = held_.substr(0, std::min(nl + 1, max));
                held_.erase(0, nl + 1);
                return HeaderLine::Line;
            }
            if (!more()) return HeaderLine::Closed;
        }
    }
    std::string_view Buffered(int) override {
        if (held_.empty()) more();
        return held_;
    }
    void Skip(std::size_t count) override { held_.erase(0, count); }
    // What is left for the next reader: held bytes and pieces not taken.
    std::string rest() {
        while (more()) {
        }
        return held_;
    }

private:
    bool more() {
        if (next_ == pieces_.size()) return false;
        held_ += pieces_[next_++];
        return true;
    }
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    std::string held_;
};

// Taking a held header at once gives what reading it line by line gives:
// the same text, outcome and bytes left behind.
TEST_F(HeaderTest, HeldHeaderReadsAsLineByLine) {
    const std::string long_line = "X-Long: " + std::string(HEADER_LINE_MAX + 10, 'a') + "\r\n";
    std::string many;
    while (many.size() < HEADER_MAX + 100) many += "X-Fill: " + std::string(1000, 'b') + "\r\n";
    const std::string messages[] = {
        "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY",
        "\r\n\nGET / HTTP/1.1\r\n\r\n",
        "HTTP/1.0 200 OK\nX: y\n\nrest",
        "HTTP/1.1 200 OK\r\nX: \r\r\nY: z\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n",
        "GET / HTTP/1.1\r\n" + long_line + "\r\n",
        "HTTP/1.1 200 OK\r\n" + many + "\r\n",
    };
    for (const std::string& m : messages) {
        for (std::size_t split : {std::size_t{0}, std::size_t{5}, m.size() / 2, m.size()}) {
            SCOPED_TRACE(m.substr(0, 40) + " split at " + std::to_string(split));
            PieceSource by_line({m.substr(0, split), m.substr(split)}, HeaderLine::Closed);
            HeldSource held({m.substr(0, split), m.substr(split)});
            int line_status = -1, held_status = -1;
            auto by_line_text = header_get(by_line, {"client", 5, false}, &line_status);
            auto held_text = header_get(held, {"client", 5, false}, &held_status);
            EXPECT_EQ(held_text, by_line_text);
            EXPECT_EQ(held_status, line_status);
            std::string line_rest, line;
            while (by_line.GetLine(line, std::string::npos, 0) == HeaderLine::Line) line_rest += line;
            std::string held_rest = held.rest();
            // The line-by-line source hands out whole lines only.
            EXPECT_EQ(held_rest.substr(0, line_rest.size()), line_rest);
        }
    }
}

TEST_F(HeaderTest, HeaderGetStops) {
    {
        SCOPED_TRACE("silent after half a header");
        PieceSource src({"GET / HTTP/1.1\r\nHost: a\r\nX-Half"}, HeaderLine::Timeout);
        int status = -1;
        EXPECT_EQ(header_get(src, {"10.0.0.1", 5, true}, &status), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(status, HG_PARTIAL);
        ASSERT_FALSE(src.waits.empty());
        EXPECT_GT(src.waits.front(), 4000);
        EXPECT_LE(src.waits.front(), 5000);
    }
    {
        SCOPED_TRACE("closed before anything");
        PieceSource src({}, HeaderLine::Closed);
        int status = -1;
        EXPECT_FALSE(header_get(src, {"10.0.0.2", -1, true}, &status));
        EXPECT_EQ(status, HG_NONE);
        EXPECT_EQ(src.waits, std::vector<int>({-1}));
    }
    {
        SCOPED_TRACE("failed quietly");
        PieceSource src({}, HeaderLine::Failed);
        EXPECT_FALSE(header_get(src, {"10.0.0.3", 1, false}));
    }
    {
        SCOPED_TRACE("too large");
        std::string line = "X-Fill: " + std::string(1000, 'f') + "\r\n";
        std::vector<std::string> pieces{"GET / HTTP/1.1\r\n"};
        for (std::size_t n = 0; n < HEADER_MAX / line.size() + 2; n++) pieces.push_back(line);
        pieces.push_back("\r\n");
        PieceSource src(pieces, HeaderLine::Closed);
        int status = -1;
        auto text = header_get(src, {"10.0.0.4", 5, true}, &status);
        EXPECT_EQ(status, HG_TOO_LARGE);
        ASSERT_TRUE(text);
        EXPECT_LE(text->size(), HEADER_AREA);
    }
    {
        SCOPED_TRACE("one endless line");
        PieceSource src({"GET /" + std::string(HEADER_MAX + 10, 'a') + " HTTP/1.1\r\n\r\n"}, HeaderLine::Closed);
        int status = -1;
        auto text = header_get(src, {"10.0.0.5", 5, true}, &status);
        EXPECT_EQ(status, HG_FIRST_LINE_TOO_LONG);
        ASSERT_TRUE(text);
        EXPECT_LE(text->size(), HEADER_AREA);
    }
    {
        SCOPED_TRACE("endless blank lines");
        std::vector<std::string> pieces(HEADER_MAX + 1, "\n");
        pieces.push_back("GET / HTTP/1.1\r\n\r\n");
        PieceSource src(pieces, HeaderLine::Closed);
        int status = -1;
        EXPECT_FALSE(header_get(src, {"10.0.0.6", 5, false}, &status));
        EXPECT_EQ(status, HG_TOO_LARGE);
    }
    std::string log = log_text();
    EXPECT_NE(log.find("warn: header: header_get:"), std::string::npos);
    EXPECT_NE(log.find("line headers from 10.0.0.1 in "), std::string::npos);
    EXPECT_NE(log.find("retries:\n"), std::string::npos);
    EXPECT_NE(log.find("got NULL headers from 10.0.0.2 in "), std::string::npos);
    EXPECT_EQ(log.find("got NULL headers from 10.0.0.3"), std::string::npos);
}

// A source that first reports "still busy" a few times.
class BusySource : public HeaderLineSource {
public:
    HeaderLine GetLine(std::string& line, std::size_t, int timeout_ms) override {
        waits.push_back(timeout_ms);
        if (busy-- > 0) return HeaderLine::Again;
        if (lines.empty()) return HeaderLine::Closed;
        line = lines.front();
        lines.erase(lines.begin());
        return HeaderLine::Line;
    }
    int busy = 3;
    std::vector<std::string> lines{"HTTP/1.1 200 OK\r\n", "\r\n"};
    std::vector<int> waits;
};

TEST_F(HeaderTest, HeaderGetAgainRestartsTheClock) {
    BusySource src;
    int status = -1;
    EXPECT_EQ(header_get(src, {"server", 2, true}, &status), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(status, HG_COMPLETE);
    ASSERT_EQ(src.waits.size(), 5u);
    for (int w : src.waits) EXPECT_GT(w, 1000);
}

// ---------------------------------------------------------------- robustness

// Mutates valid messages at random (fixed seed) and checks that parsing
// never crashes, and that whatever is accepted is clean: the host is a host
// name, no member can break a line, and the forwarded form parses back to
// the same request.
TEST(HeaderFuzz, RequestsAndResponses) {
    settings_reset();
    daemonize = 1;
    logfile.clear();
    loglevel = 0;
    const std::vector<std::string> seeds = {
        "GET http://user:pw@ex.com:8080/a?b=c HTTP/1.1\r\nHost: ex.com\r\nContent-Length: 3\r\nCookie: a=b\r\n\r\n",
        "CONNECT ex.com:443 HTTP/1.1\r\nHost: ex.com:443\r\nProxy-Connection: keep-alive\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: [::1]:80\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
        "GET http://[::1]/ HTTP/1.0\r\nAuthorization: Basic eDp5\r\nX-A: b\r\n\r\n",
    };
    const std::string specials = ":/@%[]\r\n\t \0\x01\x7f\xff?#,;=0aA"s;
    std::mt19937 rng(20240601);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    int accepted = 0;
    for (int i = 0; i < 4000; i++) {
        std::string text = seeds[pick(seeds.size())];
        int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits && !text.empty(); e++) {
            std::size_t at = pick(text.size());
            switch (pick(4)) {
            case 0: text[at] = specials[pick(specials.size())]; break;
            case 1: text.insert(at, 1, specials[pick(specials.size())]); break;
            case 2: text.erase(at, 1 + pick(3)); break;
            default: text.resize(at); break;
            }
        }
        auto h = http_header_parse_request(text);
        http_header_parse_response(text);
        if (!h) continue;
        accepted++;
        SCOPED_TRACE(text);
        if (h->host) {
            EXPECT_FALSE(h->host->empty());
            EXPECT_TRUE(url_host_valid(*h->host));
        }
        std::string out = written(*h, h->type == HEADER_ORIGIN ? HDR_MODE_ORIGIN : HDR_MODE_PROXY);
        // Every CR in the wire form starts a line ending.
        for (std::size_t p = out.find('\r'); p != std::string::npos; p = out.find('\r', p + 1))
            ASSERT_EQ(out[p + 1], '\n');
        ASSERT_EQ(out.find('\0'), std::string::npos);
        // Origin-form has no host to send on; an unknown scheme without a
        // port has the port 0, which no proxy would accept back.
        if (h->type == HEADER_ORIGIN || h->port == 0) continue;
        auto back = http_header_parse_request(out);
        ASSERT_TRUE(back) << out;
        EXPECT_EQ(back->host, h->host);
        EXPECT_EQ(back->port, h->port);
        EXPECT_EQ(back->type, h->type);
        if (h->type == HEADER_PROXY) {
            EXPECT_EQ(back->file, h->file);
        }
    }
    EXPECT_GT(accepted, 100);  // the mutations still reach the accepting paths
    settings_reset();
}

}  // namespace

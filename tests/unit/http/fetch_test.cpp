// The internal HTTP client against scripted servers: the request it sends
// (the fixed User-Agent alone, or the caller's lines; Basic credentials from
// the URL), any status handed back for the caller to check, and no result
// for a server that closes or stays silent, a body over the cap (announced,
// chunked or up to the close) or a scheme it does not speak.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/fetch.h"
#include "http/header.h"
#include "http/misc.h"
#include "http/url.h"
#include "http_peers.h"
#include "log_capture.h"
#include "net/filebuf.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class Fetch : public vtest::LogCaptureTest {
protected:
    std::unique_ptr<HTTPRESPONSE> get(const std::string& text, const std::vector<HTTP_HEADER>* headers = nullptr,
                                      FetchLimits limits = {}) {
        std::unique_ptr<URL> url = url_parse(text);
        EXPECT_TRUE(url) << text;
        if (!url) return nullptr;
        limits.ctimeout = 2;
        limits.timeout = 2;
        return http_fetch(*url, headers, limits);
    }
    static std::string body_of(const HTTPRESPONSE& r) {
        return r.body && r.body->size > 0 ? std::string(r.body->data, r.body->size) : std::string();
    }
};

std::string local(int port, const std::string& rest = "/doc.xml") {
    return "http://127.0.0.1:" + std::to_string(port) + rest;
}

TEST_F(Fetch, TheRequestCarriesTheFixedUserAgentOrTheCallersLinesAndCredentials) {
    vtest::ScriptedOrigin origin(
        vtest::ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"));

    std::unique_ptr<HTTPRESPONSE> r = get(local(origin.port()));
    ASSERT_TRUE(r) << log_text();
    EXPECT_EQ(r->header->code, 200);
    EXPECT_EQ(body_of(*r), "hello");

    std::vector<HTTP_HEADER> lines = {{1, "X-Asked-By", "velostrim"}};
    ASSERT_TRUE(get(local(origin.port(), "/other?x=1"), &lines)) << log_text();
    ASSERT_TRUE(get("http://admin:s3cret@127.0.0.1:" + std::to_string(origin.port()) + "/private")) << log_text();

    std::vector<std::string> seen = origin.requests();
    ASSERT_EQ(seen.size(), 3u);
    vtest::ReceivedRequest plain = vtest::parse_request(seen[0]);
    EXPECT_EQ(plain.head.substr(0, plain.head.find("\r\n")), "GET /doc.xml HTTP/1.1");
    EXPECT_EQ(plain.header("User-Agent").value_or(""), HTTP_FETCH_USER_AGENT);
    EXPECT_FALSE(plain.header("Authorization"));
    for (const char* optional : {"Accept", "Accept-Encoding", "Cookie", "Via", "X-Forwarded-For", "Proxy-Connection"})
        EXPECT_FALSE(plain.header(optional)) << optional << " in\n" << plain.head;

    vtest::ReceivedRequest mine = vtest::parse_request(seen[1]);
    EXPECT_EQ(mine.head.substr(0, mine.head.find("\r\n")), "GET /other?x=1 HTTP/1.1");
    EXPECT_EQ(mine.header("X-Asked-By").value_or(""), "velostrim");
    EXPECT_FALSE(mine.header("User-Agent"));

    vtest::ReceivedRequest credentials = vtest::parse_request(seen[2]);
    EXPECT_EQ(credentials.header("Authorization").value_or(""), "Basic " + vtest::basic_credentials("admin", "s3cret"));
    EXPECT_FALSE(has(credentials.head.substr(0, credentials.head.find("\r\n")), "s3cret")) << credentials.head;
}

TEST_F(Fetch, AnyStatusGoesBackToTheCaller) {
    vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always(
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
        "not found"));
    std::unique_ptr<HTTPRESPONSE> r = get(local(origin.port()));
    ASSERT_TRUE(r) << log_text();
    EXPECT_EQ(r->header->code, 404);
    EXPECT_EQ(body_of(*r), "not found");
}

TEST_F(Fetch, NoResultWithoutAWholeUsableAnswer) {
    const std::string big(5000, 'x');
    struct Case {
        const char* name;
        std::string answer;  // empty: the server closes at once
        bool silent;
        std::string line;  // empty: the exchange's own lines say it
    } cases[] = {
        {"closes without a header", "", false, ""},
        {"stays silent", "", true, ""},
        {"announces more than the cap", "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n", false, "exceeds 4096 bytes"},
        {"chunks past the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n",
         false, "exceeds 4096 bytes"},
        {"sends past the cap up to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, false,
         "exceeds 4096 bytes"},
        {"breaks off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort", false, "broke off"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        clear_log();
        vtest::ScriptedOrigin origin([&](vtest::ScriptedOrigin& o, vtest::Conn& conn, int) {
            o.read_request(conn, 5s);
            if (t.silent) {
                conn.read_to_close(10s);
                return;
            }
            conn.send(t.answer);
            conn.close();
        });
        FetchLimits limits;
        limits.max_body = 4096;
        EXPECT_FALSE(get(local(origin.port()), nullptr, limits));
        if (!t.line.empty()) {
            EXPECT_TRUE(logged(t.line)) << log_text();
        }
    }
    // Nobody listening, and schemes it does not speak.
    EXPECT_FALSE(get(local(vtest::free_port())));
    EXPECT_FALSE(get("ftp://127.0.0.1/file"));
    EXPECT_TRUE(logged("scheme not supported")) << log_text();
}

TEST_F(Fetch, AConfigurationIsFetchedWithItsStatus) {
    vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always(
        "HTTP/1.1 200 OK\r\nContent-Length: 23\r\nConnection: close\r\n\r\n<velostrim></velostrim>"));
    ConfigFetchResult got = fetch_configuration(local(origin.port(), "/velostrim.xml"));
    EXPECT_TRUE(got.url_valid);
    EXPECT_TRUE(got.answered);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "<velostrim></velostrim>");

    ConfigFetchResult none = fetch_configuration(local(vtest::free_port()));
    EXPECT_TRUE(none.url_valid);
    EXPECT_FALSE(none.answered);
    EXPECT_FALSE(fetch_configuration("http://:80").url_valid);
}

}  // namespace

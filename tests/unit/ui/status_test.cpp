// The status pages over planted state: every text that came from the
// network or a peer is shown escaped; the log page copies before it
// matches and keeps its size within bounds.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

#include "base/connection.h"
#include "config/cgi.h"
#include "http/header.h"
#include "log_capture.h"
#include "net/hash.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "ui/status.h"

namespace {

// Markup planted in every source a page reads; finding it unescaped in any body means a page
// copied it raw.
const std::string HOSTILE = "<script>x</script>";

class StatusPages : public vtest::LogCaptureTest {};

// Each case plants the hostile text in one source and then renders that source's page with
// connection c. Planted state is not removed, so it builds up across cases.
TEST_F(StatusPages, EveryPageShowsHostileTextEscaped) {
    // A fresh pool keeps entries from other tests off the pool page.
    g.serverpool = std::make_unique<ServerPool>();
    CONNECTION_T c;
    c.request = std::make_unique<HEADER>();
    // The hostile text sits in the request line, an X-Evil header and a Cookie value of the raw
    // request. The parsed header list holds X-Evil as well.
    c.request->raw = "GET http://h/" + HOSTILE + " HTTP/1.1\r\nX-Evil: " + HOSTILE + "\r\nCookie: a=" + HOSTILE +
                     "\r\n\r\n";
    c.request->method = "GET";
    c.request->url = "http://h/";
    c.request->headers.push_back({1, "X-Evil", HOSTILE});
    struct Case {
        const char* name;
        std::function<void()> plant;
        interface_page_function page;
    } cases[] = {
        {"dnscache", [&] { hash_insert(g.dnscache.get(), HOSTILE, HOSTILE)->time = time(nullptr); },
         interface_page_dnscache},
        {"pool",
         [&] {
             // socketpair gives the Socket a real descriptor; the other end is closed at once
             // because nothing is exchanged.
             int fds[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
             close(fds[1]);
             g.serverpool->Add(std::make_unique<Socket>(fds[0]), "http", HOSTILE, 80, HOSTILE, std::string("pw"),
                               SERVERPOOL_SHARED);
         },
         interface_page_pool},
        {"headers", [] {}, interface_page_headers},
        {"log", [] { putlog(LOG_REQUEST, "line with %s", HOSTILE.c_str()); }, interface_page_log},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.plant();
        std::string body;
        CGIMap parameters;
        ASSERT_TRUE(k.page(body, parameters, &c));
        EXPECT_NE(body.find("&lt;script&gt;"), std::string::npos) << body;
        EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
    }
    // The cookie's value stays hidden on the headers page.
    std::string body;
    // Even the escaped form of the cookie value must be absent, so the page hides the value rather
    // than merely escaping it.
    CGIMap none;
    interface_page_headers(body, none, &c);
    EXPECT_EQ(body.find("a=&lt;script"), std::string::npos) << body;
}

TEST_F(StatusPages, ThePoolPageNamesAPeerButNotItsPassword) {
    g.serverpool = std::make_unique<ServerPool>();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    g.serverpool->Add(std::make_unique<Socket>(fds[0]), "http", "origin.example", 80, std::nullopt, std::nullopt,
                      SERVERPOOL_SHARED, serverpool_route("socks5", "10.0.0.9", 1080, "alice", "s3cret-pw"));
    std::string body;
    CGIMap none;
    // A null connection is enough here; the pool page renders from g.serverpool.
    ASSERT_TRUE(interface_page_pool(body, none, nullptr));
    EXPECT_NE(body.find("<td>socks5://alice@10.0.0.9:1080</td>"), std::string::npos) << body;
    EXPECT_EQ(body.find("s3cret-pw"), std::string::npos) << body;
}

TEST_F(StatusPages, TheLogPageFiltersAndBoundsItsBuffer) {
    // Twenty lines go in before the page shrinks the buffer, so shrinking must drop the ten
    // oldest.
    for (int i = 0; i < 20; i++) putlog(LOG_REQUEST, "numbered line %d", i);
    std::string body;
    CGIMap shrink("size=10&pattern=numbered line 1[0-9]");
    interface_page_log(body, shrink, nullptr);
    EXPECT_EQ(g.logbuffer->capacity, 10);
    // The ten newest, newest first, of which the pattern keeps 10..19.
    const std::size_t newest = body.find("numbered line 19"), older = body.find("numbered line 10");
    EXPECT_NE(newest, std::string::npos) << body;
    EXPECT_NE(older, std::string::npos) << body;
    EXPECT_LT(newest, older);
    EXPECT_EQ(body.find("numbered line 9<"), std::string::npos) << body;

    // Each bad size is either above the limit, negative, has trailing junk or overflows. Each one
    // must produce the range message and leave the capacity of 10 from the previous request
    // untouched.
    for (const char* size : {"100001", "-1", "12abc", "99999999999999999999"}) {
        SCOPED_TRACE(size);
        std::string page;
        CGIMap bad(std::string("size=") + size);
        interface_page_log(page, bad, nullptr);
        EXPECT_NE(page.find("must be a number from 0 to 100000"), std::string::npos);
        EXPECT_EQ(g.logbuffer->capacity, 10);
    }
    std::string cleared;
    // clear=on empties the buffer, so none of the twenty lines remains on the page.
    CGIMap clear("clear=on");
    interface_page_log(cleared, clear, nullptr);
    EXPECT_EQ(cleared.find("numbered line"), std::string::npos) << cleared;
}

}  // namespace

// The web interface through the real proxy: the login and its cookie, the
// configuration behind it, the Referer and Origin check, bodies and paths
// that must not act, the permission, the statistics, and escaping on every
// page.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::ProxyUnderTest;
using vtest::Response;
using vtest::ScriptedOrigin;

const std::string HOST = "velostrim.cfg";
const std::string OK = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nok";

// The loopback entry with the interface permission and, when given, the
// interface's credentials.
std::string interface_access(const std::string& user = "", const std::string& password = "",
                             const std::string& allow = std::string(vtest::LOOPBACK_ALLOW) + ",interface") {
    return vtest::loopback_access_xml("", "", allow, user, password);
}

std::string sections(const std::string& access) { return vtest::general_settings_xml() + access; }

// A request for an interface page in proxy form.
std::string page_request(const std::string& method, const std::string& path, const std::string& extra = "",
                         const std::string& body = "") {
    // Each piece of extra is pasted straight in front of the blank line, so every header in it
    // must already end in "\r\n".
    std::string r = method + " http://" + HOST + path + " HTTP/1.1\r\nHost: " + HOST + "\r\n" + extra;
    // Only POST gets a form Content-Type and a Content-Length taken from the body, e.g. "size=10"
    // gives Content-Length: 7.
    if (method == "POST")
        r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    // The blank line ends the head, and the body follows it as given.
    return r + "\r\n" + body;
}

// The Referer of the interface's own root page, which the interface counts as one of its own
// pages; most requests meant to act carry it.
const std::string FROM_INTERFACE = "Referer: http://" + HOST + "/\r\n";

Response page(int port, const std::string& method, const std::string& path, const std::string& extra = "",
              const std::string& body = "") {
    return vtest::proxy_request(port, page_request(method, path, extra, body));
}

// The "name=value" of the login cookie a response sets, or "".
std::string login_pair(const Response& r) {
    // The header value is cut at the first ';' to drop the attributes, e.g. "login=abc; path=/;
    // HttpOnly" gives "login=abc". With no Set-Cookie header, the empty string stays empty because
    // find returns npos.
    std::string cookie = r.header("Set-Cookie").value_or("");
    return cookie.substr(0, cookie.find(';'));
}

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The capacity the log page shows in its form.
std::string log_capacity(int port) {
    // A plain GET with no parameters and no Referer, so reading the capacity never changes it.
    Response r = page(port, "GET", "/log");
    const std::string marker = "name=\"size\" value=\"";
    std::size_t at = r.body.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    // Takes the text up to the next quote, e.g. name="size" value="1000" gives "1000". When the
    // form is missing, the result is "".
    return r.body.substr(at, r.body.find('"', at) - at);
}

TEST(InterfaceLogin, TheConfigurationWaitsBehindTheLoginAndTheCookieIsGuarded) {
    ProxyUnderTest proxy(sections(interface_access("admin", "s3cret")));
    // Without a cookie, each configuration page answers 200 with the login form instead of its
    // content, and shows neither the password nor the configuration XML.
    for (const char* path : {"/xml", "/ldapcache", "/stats"}) {
        SCOPED_TRACE(path);
        Response r = page(proxy.port(), "GET", path);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_TRUE(holds(r.body, "Web interface login")) << r.body;
        EXPECT_FALSE(holds(r.body, "s3cret"));
        EXPECT_FALSE(holds(r.body, "<velostrim"));
        // These two headers forbid showing the page inside any frame.
        EXPECT_EQ(r.header("X-Frame-Options").value_or(""), "DENY");
        EXPECT_TRUE(holds(r.header("Content-Security-Policy").value_or(""), "frame-ancestors 'none'"));
    }
    // Credentials in a query string log nobody in.
    Response by_query = page(proxy.port(), "GET", "/stats?username=admin&password=s3cret", FROM_INTERFACE);
    // Credentials sent only in the query string are not taken as a login, even with the
    // interface's Referer.
    EXPECT_TRUE(holds(by_query.body, "Web interface login"));
    EXPECT_FALSE(by_query.header("Set-Cookie"));

    // Credentials in a POST body log in and serve the requested page at once, with no redirect.
    Response in = page(proxy.port(), "POST", "/stats", FROM_INTERFACE, "username=admin&password=s3cret");
    EXPECT_EQ(in.status, 200) << in.head;
    EXPECT_TRUE(holds(in.body, "Top Menu")) << in.body;
    const std::string cookie = in.header("Set-Cookie").value_or("");
    EXPECT_TRUE(holds(cookie, "; HttpOnly")) << cookie;
    EXPECT_TRUE(holds(cookie, "; SameSite=Strict")) << cookie;
    EXPECT_TRUE(holds(cookie, "; path=/")) << cookie;
    // ASSERT rather than EXPECT because of the next line: without the attribute, find would return
    // npos and adding 10 would wrap around.
    ASSERT_TRUE(holds(cookie, "; expires=")) << cookie;
    struct tm tm {};
    // The 10 skips the length of "; expires=", which leaves the date and any attributes after it.
    const std::string expires = cookie.substr(cookie.find("; expires=") + 10);
    // strptime stops at the end of the format, so attributes after the date do not make it fail.
    ASSERT_NE(strptime(expires.c_str(), "%a, %d-%b-%Y %H:%M:%S GMT", &tm), nullptr) << expires;
    // timegm reads the fields as UTC, which matches the GMT in the cookie.
    const long long left = static_cast<long long>(timegm(&tm)) - static_cast<long long>(time(nullptr));
    // The lifetime is one hour, and up to 100 s of test time is allowed to have passed since the
    // cookie was made.
    EXPECT_GT(left, 3500);
    EXPECT_LE(left, 3600);
    const std::string pair = login_pair(in);
    // rfind at position 0 is a starts-with check on the cookie name.
    ASSERT_EQ(pair.rfind("login=", 0), 0u) << pair;
    EXPECT_FALSE(holds(pair, "s3cret"));

    // The login cookie is still found when another cookie comes before it in the same header.
    Response xml = page(proxy.port(), "GET", "/xml", "Cookie: other=1; " + pair + "\r\n");
    EXPECT_EQ(xml.header("Content-Type").value_or(""), "text/xml") << xml.head;
    EXPECT_TRUE(holds(xml.body, "<velostrim")) << xml.body.substr(0, 300);
    // The refresh carries exactly the login cookie.
    EXPECT_EQ(xml.header("Set-Cookie").value_or("").rfind("login=", 0), 0u);

    // By the path form the cookie keeps to the interface's path.
    const std::string self = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string body = "username=admin&password=s3cret";
    Response by_path = vtest::proxy_request(
        proxy.port(), "POST /" + HOST + "/stats HTTP/1.1\r\nHost: " + self + "\r\nReferer: http://" + self + "/" +
                          HOST + "/\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
    // The trailing ';' in the needle shows that the cookie path is exactly "/velostrim.cfg" and
    // not a longer path.
    EXPECT_TRUE(holds(by_path.header("Set-Cookie").value_or(""), "; path=/" + HOST + ";")) << by_path.head;

    std::string forged = pair;
    // The last character is changed to one it surely is not (a becomes b, anything else becomes
    // a), so the forged value differs from the real one in exactly one place.
    forged.back() = forged.back() == 'a' ? 'b' : 'a';
    Response refused = page(proxy.port(), "GET", "/xml", "Cookie: " + forged + "\r\n");
    EXPECT_TRUE(holds(refused.body, "Web interface login"));
    EXPECT_FALSE(holds(refused.body, "<velostrim"));
}

TEST(InterfaceLogin, FailedLoginsAreLoggedAndSlowedAfterFive) {
    ProxyUnderTest proxy(sections(interface_access("admin", "s3cret")));
    // Five wrong passwords each get the form back and no cookie.
    for (int i = 0; i < 5; i++) {
        Response r = page(proxy.port(), "POST", "/stats", FROM_INTERFACE, "username=admin&password=guess");
        EXPECT_TRUE(holds(r.body, "Web interface login"));
        EXPECT_FALSE(r.header("Set-Cookie"));
    }
    // After five failures, even the right password is refused, so throttling happens before the
    // password check.
    Response sixth = page(proxy.port(), "POST", "/stats", FROM_INTERFACE, "username=admin&password=s3cret");
    EXPECT_FALSE(sixth.header("Set-Cookie"));
    EXPECT_TRUE(holds(sixth.body, "Too many failed logins")) << sixth.body;
    // The log is polled because the error line can be written after the answer is sent.
    EXPECT_TRUE(vtest::wait_until([&] { return holds(proxy.error_log(), "[IP: 127.0.0.1] web interface login failed"); },
                                  5s, "the failed login in the error log"));
}

TEST(InterfaceReferer, OnlyTheInterfacesOwnPagesCanAct) {
    ProxyUnderTest proxy(sections(interface_access()));
    const std::string port = std::to_string(proxy.port());
    // A port next to the proxy's own, with 65535 wrapping to 1 so the number stays a valid port
    // and still differs.
    const std::string other_port = std::to_string(proxy.port() == 65535 ? 1 : proxy.port() + 1);
    struct Case {
        const char* name;
        std::string headers;
        bool acts;
    } cases[] = {
        {"no referer", "", false},
        {"the interface host", "Referer: http://" + HOST + "/log\r\n", true},
        {"the interface by the listener's address", "Referer: http://127.0.0.1:" + port + "/" + HOST + "/log\r\n", true},
        {"the listener's address, another port", "Referer: http://127.0.0.1:" + other_port + "/" + HOST + "/\r\n", false},
        {"the listener's address, another path", "Referer: http://127.0.0.1:" + port + "/elsewhere\r\n", false},
        {"another site with the interface path", "Referer: http://evil.example/" + HOST + "/log\r\n", false},
        {"a host that begins with the interface's", "Referer: http://" + HOST + ".evil.example/log\r\n", false},
        {"https on the interface host", "Referer: https://" + HOST + "/log\r\n", false},
        {"a foreign origin", FROM_INTERFACE + "Origin: http://evil.example\r\n", false},
        {"a null origin", FROM_INTERFACE + "Origin: null\r\n", false},
        {"the interface's origin", FROM_INTERFACE + "Origin: http://" + HOST + "\r\n", true},
        {"the listener's origin", "Referer: http://127.0.0.1:" + port + "/" + HOST + "/\r\nOrigin: http://127.0.0.1:" +
                                      port + "\r\n", true},
    };
    std::string expected = log_capacity(proxy.port());
    // The default capacity is what the first refused case must leave in place.
    ASSERT_EQ(expected, "1000");
    // Each case asks for its own size, starting at 10, so a case that acts shows up: the third
    // case asks for 12.
    int size = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wanted = std::to_string(size++);
        Response r = page(proxy.port(), "POST", "/log", c.headers, "size=" + wanted);
        // A refused request still answers 200; the refusal only shows in the capacity that stays
        // the same.
        EXPECT_EQ(r.status, 200) << r.head;
        // Only an accepted case moves the expected value; a refused one keeps the last accepted
        // size.
        if (c.acts) expected = wanted;
        EXPECT_EQ(log_capacity(proxy.port()), expected);
    }
}

TEST(InterfaceRequests, OnlyTheExactPathOfAnActingPageActs) {
    ProxyUnderTest proxy(sections(interface_access()));
    struct Case {
        const char* name;
        std::string path;
        bool acts;
    } cases[] = {
        {"the root with a query", "/?size=11&filename=x", false},
        {"a prefix of the page", "/lo?size=12", false},
        {"the page with a longer name", "/logs?size=13", false},
        {"the page itself", "/log?size=14", true},
    };
    std::string expected = "1000";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case carries the interface's Referer, so only the path decides whether the request
        // acts.
        Response r = page(proxy.port(), "GET", c.path, FROM_INTERFACE);
        EXPECT_EQ(r.status, 200) << r.head;
        // The expected size is the text after '=', e.g. "/log?size=14" gives "14".
        if (c.acts) expected = c.path.substr(c.path.find('=') + 1);
        EXPECT_EQ(log_capacity(proxy.port()), expected);
    }
    // Sizes outside 0..100000 are refused with a message.
    Response r = page(proxy.port(), "GET", "/log?size=100001", FROM_INTERFACE);
    EXPECT_TRUE(holds(r.body, "must be a number from 0 to 100000")) << r.body;
    // A size out of range leaves the 14 set by the last case.
    EXPECT_EQ(log_capacity(proxy.port()), "14");
}

TEST(InterfaceRequests, ALargeBodyIsRefusedAndTheConnectionCloses) {
    ProxyUnderTest proxy(sections(interface_access()));
    // 2 MiB, the same size for both body forms.
    const std::size_t size = 2 * 1024 * 1024;
    const std::string head = "POST http://" + HOST + "/log HTTP/1.1\r\nHost: " + HOST + "\r\n" + FROM_INTERFACE +
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    // A chunked body: "size=5&" and then 2 MiB of padding in 64 KiB chunks.
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n7\r\nsize=5&\r\n";
    // "10000" is the hexadecimal chunk size for the 65536 bytes that follow.
    const std::string chunk = "10000\r\n" + std::string(65536, 'x') + "\r\n";
    // 2 MiB in 64 KiB steps makes 32 chunks after the 7-byte "size=5&" chunk.
    for (std::size_t sent = 0; sent < size; sent += 65536) chunked += chunk;
    // The zero-size chunk and the empty trailer end the chunked body.
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"announced length", head + "Content-Length: " + std::to_string(size) + "\r\n\r\nsize=5&"},
        {"chunked", chunked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = vtest::connect_local(proxy.port());
        ASSERT_TRUE(conn);
        // The result of send is ignored, because the proxy may close before the whole body has
        // been written.
        conn->send(c.request);  // the proxy may stop reading early
        Response r = vtest::read_response(*conn);
        EXPECT_EQ(r.status, 413) << r.head;
        // After the 413 the proxy closes the connection instead of reading the rest of the body.
        EXPECT_TRUE(conn->closed_within(5s));
    }
    // Neither body's "size=5" was applied.
    EXPECT_EQ(log_capacity(proxy.port()), "1000");
}

TEST(InterfaceRequests, TemplatesNeedTheirSlashAndAName) {
    ProxyUnderTest proxy(sections(interface_access()));
    // A missing slash, a longer word, an empty name and an unknown name each get a 404 and a
    // closed connection.
    for (const char* path : {"/template", "/templatex", "/template/", "/template/no-such-page"}) {
        SCOPED_TRACE(path);
        auto conn = vtest::connect_local(proxy.port());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(page_request("GET", path)));
        Response r = vtest::read_response(*conn);
        EXPECT_EQ(r.status, 404) << r.head;
        EXPECT_TRUE(conn->closed_within(5s));
    }
}

TEST(InterfaceRequests, ThePathFormServesOnlyTheProxyItself) {
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    ProxyUnderTest proxy(sections(interface_access()));
    const std::string self = "127.0.0.1:" + std::to_string(proxy.port());
    Response by_address = vtest::proxy_request(
        proxy.port(), "GET /" + HOST + "/stats HTTP/1.1\r\nHost: " + self + "\r\n\r\n");
    EXPECT_TRUE(holds(by_address.body, "Top Menu")) << by_address.head;
    // HTTP/1.0 without a Host header is also taken as the proxy itself.
    Response without_host = vtest::proxy_request(proxy.port(), "GET /" + HOST + "/stats HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(holds(without_host.body, "Top Menu")) << without_host.head;
    // The interface name with no trailing slash is redirected to "velostrim.cfg/", a relative
    // Location.
    Response bare = vtest::proxy_request(proxy.port(), "GET /" + HOST + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n");
    EXPECT_EQ(bare.status, 302);
    EXPECT_EQ(bare.header("Location").value_or(""), HOST + "/");

    // Under another site's name the path is that site's.
    const std::string site = "127.0.0.1:" + std::to_string(origin.port());
    // When the Host names another site, the path is forwarded to that site unchanged, and the
    // site's "ok" comes back.
    Response other = vtest::proxy_request(proxy.port(), "GET /" + HOST + "/stats HTTP/1.1\r\nHost: " + site + "\r\n\r\n");
    EXPECT_EQ(other.body, "ok");
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].rfind("GET /" + HOST + "/stats ", 0), 0u);
    // Such a request is an ordinary one: its URL commands are read (and
    // taken out) like any other's.
    Response labelled = vtest::proxy_request(
        proxy.port(), "GET /" + HOST + "/stats HTTP/1.1\r\nHost: xx--fresh." + site + "\r\n\r\n");
    EXPECT_EQ(labelled.body, "ok");
    ASSERT_EQ(origin.requests().size(), 2u);
    EXPECT_TRUE(holds(origin.requests()[1], "Host: " + site + "\r\n")) << origin.requests()[1];
}

TEST(InterfaceRequests, TheInterfaceHostInOriginFormIsTheInterface) {
    // What a browser sends when its traffic reaches the proxy without a
    // proxy setting: the page is the path, and nothing is fetched.
    ProxyUnderTest proxy(sections(interface_access()));
    // The host is matched without regard to case, and the default port 80 may be given.
    for (const std::string& host : {HOST, std::string("VELOSTRIM.CFG"), HOST + ":80"}) {
        for (const std::string& path : {std::string("/"), std::string("/stats")}) {
            SCOPED_TRACE(host + path);
            Response r = vtest::proxy_request(proxy.port(), "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
            EXPECT_EQ(r.status, 200) << r.head;
            EXPECT_TRUE(holds(r.body, "Top Menu")) << r.body;
        }
    }
    // Nothing was fetched, so no connection was tried upstream.
    EXPECT_FALSE(holds(proxy.error_log(), "connection failed")) << proxy.error_log();
}

TEST(InterfaceRequests, WithoutThePermissionOnlyTheUsersOwnStatisticsShow) {
    // The access entry allows the loopback client but leaves out the interface permission.
    ProxyUnderTest proxy(sections(interface_access("", "", vtest::LOOPBACK_ALLOW)));
    for (const char* path : {"/stats", "/xml", "/log?clear=on"}) {
        SCOPED_TRACE(path);
        Response r = page(proxy.port(), "GET", path, FROM_INTERFACE);
        EXPECT_FALSE(holds(r.body, "Top Menu"));
        EXPECT_FALSE(holds(r.body, "<velostrim"));
    }
    // Waits for the three access records; the last one, for "/log?clear=on", is logged with status
    // 403.
    std::vector<std::string> records = proxy.wait_records(3);
    EXPECT_TRUE(holds(records.back(), "/403 ")) << records.back();
    // A client without the permission can still see its own statistics, even without a Referer.
    Response own = page(proxy.port(), "GET", "/userstats");
    EXPECT_EQ(own.status, 200);
    EXPECT_TRUE(holds(own.body, "requests")) << own.body;
    EXPECT_FALSE(holds(own.body, "Top Menu"));
}

TEST(InterfaceRequests, TheBuiltInDefaultEntryDoesNotGrantTheInterface) {
    // Deny first and no entries: every client is admitted by the default.
    ProxyUnderTest proxy(vtest::general_settings_xml() + vtest::SectionXml("access").set("allowfirst", false).xml());
    Response r = page(proxy.port(), "GET", "/stats", FROM_INTERFACE);
    EXPECT_FALSE(holds(r.body, "Top Menu")) << r.body;
    std::vector<std::string> records = proxy.wait_records(1);
    EXPECT_TRUE(holds(records.back(), "/403 ")) << records.back();
}

// An object cache in memory that keeps every 200 answer for an hour.
std::string memory_cache() {
    // The refresh entry with default 3600 keeps each cached answer for an hour.
    return vtest::SectionXml("cache")
        .set({{"enabled", true}, {"maxsize", 1048576}})
        .entry("refresh", {{"cache", true}, {"default", 3600}})
        .xml();
}

TEST(InterfaceCache, TheBrowserListsMatchesEscapedAndDeletesOnlyThem) {
    ScriptedOrigin origin(ScriptedOrigin::always(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=600\r\nContent-Length: 2\r\n\r\nok"));
    ProxyUnderTest proxy(sections(interface_access()) + memory_cache());
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    // The third path carries a percent-encoded quote and angle brackets, so the listing has to
    // show them escaped.
    for (const std::string path : {"/keep/a", "/drop/b", "/drop/c?q=%22%3Cx%3E"}) {
        Response r = vtest::proxy_request(proxy.port(), "GET http://" + at + path + " HTTP/1.1\r\nHost: " + at +
                                                            "\r\n\r\n");
        EXPECT_EQ(r.status, 200) << r.head;
    }
    // A worker finishes its copy just after the client has the answer: wait
    // until no copy is in use any more.
    Response all;
    // The listing is polled until no copy is reported as still in use; only then are the counts
    // checked.
    EXPECT_TRUE(vtest::wait_until(
        [&] {
            all = page(proxy.port(), "GET", "/cache?show=yes", FROM_INTERFACE);
            return holds(all.body, "another 0 files that were in use");
        },
        5s, "every copy complete"));
    EXPECT_TRUE(holds(all.body, "listed 3 files")) << all.body;
    // Each listed entry links to its URL with the xx--cache. label added before the host.
    EXPECT_TRUE(holds(all.body, "href=\"http://xx--cache." + at + "/keep/a\"")) << all.body;
    // A size that does not parse is an error on the page, and the proxy
    // goes on serving.
    for (const char* odd : {"lots", "-", "-1", "1e9", "99999999999999999999", "1x", "1%202", "20000000000g"}) {
        for (const char* field : {"minsize", "maxsize"}) {
            SCOPED_TRACE(std::string(field) + "=" + odd);
            Response r = page(proxy.port(), "GET", std::string("/cache?show=yes&") + field + "=" + odd, FROM_INTERFACE);
            EXPECT_EQ(r.status, 200) << r.head;
            EXPECT_TRUE(holds(r.body, "A size must be a number of bytes")) << r.body;
            EXPECT_FALSE(holds(r.body, "listed ")) << r.body;
        }
    }
    // A range from 1 byte to 1k still lists all three entries, which shows that a "k" suffix is
    // accepted.
    Response sized = page(proxy.port(), "GET", "/cache?show=yes&minsize=1&maxsize=1k", FROM_INTERFACE);
    EXPECT_TRUE(holds(sized.body, "listed 3 files")) << sized.body;
    Response some = page(proxy.port(), "GET", "/cache?show=yes&pattern=/drop/", FROM_INTERFACE);
    EXPECT_TRUE(holds(some.body, "listed 2 files")) << some.body;
    EXPECT_FALSE(holds(some.body, "/keep/a")) << some.body;

    // delete=on removes only the entries that match the pattern.
    Response gone = page(proxy.port(), "GET", "/cache?show=yes&pattern=/drop/&delete=on", FROM_INTERFACE);
    EXPECT_TRUE(holds(gone.body, "deleted 2 files")) << gone.body;
    Response left = page(proxy.port(), "GET", "/cache?show=yes", FROM_INTERFACE);
    EXPECT_TRUE(holds(left.body, "listed 1 files")) << left.body;
    EXPECT_TRUE(holds(left.body, "/keep/a")) << left.body;
    // Without an acceptable Referer nothing is deleted.
    Response refused = page(proxy.port(), "GET", "/cache?show=yes&delete=on");
    EXPECT_FALSE(holds(refused.body, "deleted")) << refused.body;
    EXPECT_TRUE(holds(page(proxy.port(), "GET", "/cache?show=yes", FROM_INTERFACE).body, "listed 1 files"));
}

TEST(InterfaceStatistics, ThreeProxiedRequestsCountAsThree) {
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    ProxyUnderTest proxy(sections(interface_access()));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    for (int i = 0; i < 3; i++) {
        Response r = vtest::proxy_request(proxy.port(), "GET http://" + at + "/n" + std::to_string(i) +
                                                            " HTTP/1.1\r\nHost: " + at + "\r\n\r\n");
        EXPECT_EQ(r.status, 200);
    }
    Response stats = page(proxy.port(), "GET", "/stats");
    // The three proxied requests are counted once each, both in the totals and in this client's
    // own statistics.
    EXPECT_TRUE(holds(stats.body, "HTTP requests</td><td>3</td>")) << stats.body;
    Response own = page(proxy.port(), "GET", "/userstats");
    EXPECT_TRUE(holds(own.body, "HTTP requests</td><td>3</td>")) << own.body;
}

TEST(InterfaceEscaping, EveryPageShowsHostileTextEscaped) {
    const std::string hostile = "<script>alert(1)</script>";
    // The hostile text goes into the origin's Content-Type and into its body.
    ScriptedOrigin origin(ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Type: text/" + hostile +
                                                 "\r\nContent-Length: " + std::to_string(hostile.size()) +
                                                 "\r\n\r\n" + hostile));
    ProxyUnderTest proxy(sections(interface_access()));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    // Hostile text into the content types and the log (a refused Referer
    // is logged with its value).
    vtest::proxy_request(proxy.port(), "GET http://" + at + "/x HTTP/1.1\r\nHost: " + at + "\r\n\r\n");
    // The refused Referer is written to the log with its hostile path, and the log page must later
    // show it escaped.
    page(proxy.port(), "GET", "/dnscache", "Referer: http://evil.example/" + hostile + "\r\n");
    const std::string evil = "X-Evil: " + hostile + "\r\n";
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"headers", page_request("GET", "/headers", evil)},
        {"log", page_request("GET", "/log")},
        {"stats", page_request("GET", "/stats")},
        {"userstats", page_request("GET", "/userstats")},
        {"URL command headers", "GET http://xx--headers." + at + "/p HTTP/1.1\r\nHost: " + at + "\r\n" + evil + "\r\n"},
        {"URL command raw", "GET http://xx--raw." + at + "/p HTTP/1.1\r\nHost: " + at + "\r\n\r\n"},
        {"URL command variables", "GET http://xx--variables." + at + "/p HTTP/1.1\r\nHost: " + at + "\r\n" + evil +
                                      "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = vtest::proxy_request(proxy.port(), c.request);
        EXPECT_EQ(r.status, 200) << r.head;
        // Each page shows the text only as entities and never as a live tag.
        EXPECT_TRUE(holds(r.body, "&lt;script&gt;")) << r.body;
        EXPECT_FALSE(holds(r.body, "<script>")) << r.body;
    }
    // The headers page shows the upstream's header as well.
    Response both = vtest::proxy_request(proxy.port(), cases[4].request);
    EXPECT_TRUE(holds(both.body, "Server header")) << both.body;
    EXPECT_TRUE(holds(both.body, "text/&lt;script&gt;")) << both.body;
    Response profiles = vtest::proxy_request(
        proxy.port(), "GET http://xx--mimeprofiles." + at + "/p HTTP/1.1\r\nHost: " + at + "\r\n\r\n");
    // The xx--mimeprofiles URL command answers with its own page rather than forwarding the
    // request.
    EXPECT_TRUE(holds(profiles.body, "Active profiles for")) << profiles.body;
}

}  // namespace

// The error log seen from outside, with every category switched on: header
// dumps and URLs in it keep credentials and cookies out, on the console and
// in the log file alike.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using vtest::Conn;
using vtest::Response;
using vtest::ScriptedOrigin;

// Every category and modifier the -d option knows, debug included.
const std::string ALL_LEVELS = "268435455";

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The dumps of one kind in an error log: each starts where `heading`
// matches and runs to the next line that starts a log entry (a time stamp).
std::vector<std::string> dumps(const std::string& log, const std::string& heading) {
    std::vector<std::string> found;
    const std::regex entry_start("\n\\d{4} \\d\\d \\d\\d \\d\\d:\\d\\d:\\d\\d \\[");
    const std::regex head(heading);
    for (auto m = std::sregex_iterator(log.begin(), log.end(), head); m != std::sregex_iterator(); ++m) {
        auto from = log.begin() + m->position();
        std::smatch next;
        auto to = std::regex_search(from, log.end(), next, entry_start) ? next[0].first + 1 : log.end();
        found.emplace_back(from, to);
    }
    return found;
}

// A User-Agent a client may send that would end a quoted field early.
const std::string HOSTILE_AGENT = "ua \"quoted\" 200 1 \"-\tend\\";

std::string response_with_cookie(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: sid=setcookie-secret-4; Path=/\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ErrorLog, HeaderDumpsAndUrlsKeepCredentialsOut) {
    // Credentials as they travel; none of them may reach the log.
    const std::string authorization = "Basic Ym9iOmF1dGhwYXNzLTE=";     // bob:authpass-1
    const std::string proxy_authorization = "Basic YWxpY2U6cHJveHlwYXNzLTM=";  // alice:proxypass-3
    const std::vector<std::string> secrets = {
        "Ym9iOmF1dGhwYXNzLTE", "authpass-1", "cookie-secret-2", "YWxpY2U6cHJveHlwYXNzLTM", "proxypass-3",
        "setcookie-secret-4", "url%70ass-5", "urlpass-5", "refused-secret-7", "bare-cr-secret-8",
        "referer-secret-9",
    };

    // "/big" gets a body too large to leave with its header; the first
    // "/dropped" request is read and its connection closed unanswered.
    std::atomic<bool> dropped{false};
    const std::string big(20000, 'b');
    ScriptedOrigin origin([&](ScriptedOrigin& o, Conn& conn, int) {
        while (std::optional<std::string> got = o.read_request(conn)) {
            if (has(*got, " /dropped ") && !dropped.exchange(true)) return;
            conn.send(response_with_cookie(has(*got, " /big ") ? big : std::string("small\n")));
        }
    });
    const std::string origin_at = "127.0.0.1:" + std::to_string(origin.port());

    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml(),
                                vtest::ProxyOptions{.args = {"-d", ALL_LEVELS}, .error_log_file = true});
    const int port = proxy.port();
    ASSERT_GT(port, 0);
    const vtest::TempDir& dir = proxy.dir();
    const std::string errorlog = dir.file("error.log");
    vtest::ServerProcess& server = proxy.server();

    const std::string secret_lines = "Authorization: " + authorization + "\r\nProxy-Authorization: " +
                                     proxy_authorization + "\r\nCookie: session=cookie-secret-2\r\n";
    auto get = [&](const std::string& target, const std::string& extra = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: " + origin_at + "\r\n" + extra + "\r\n";
    };
    struct Case {
        const char* name;
        std::vector<std::string> requests;  // sent one after another on one client connection
        int status;                         // of the last answer
    } cases[] = {
        {"credentials and cookies both ways, small body leaving with its header",
         {get("http://" + origin_at + "/small", secret_lines)}, 200},
        {"a response header sent on its own", {get("http://" + origin_at + "/big", secret_lines)}, 200},
        {"percent-encoded password in the URL", {get("http://carol:url%70ass-5@" + origin_at + "/url")}, 200},
        {"a request sent again after the origin dropped it",
         {get("http://" + origin_at + "/first", secret_lines), get("http://" + origin_at + "/dropped", secret_lines)},
         200},
        {"a request the parser refuses",
         {get("http://" + origin_at + "/refused",
              "Cookie : refused-secret-7\r\nX-A: a\rCookie: bare-cr-secret-8\r\n")},
         400},
        {"quotes, a tab and a backslash in the User-Agent, credentials in the Referer",
         {get("http://" + origin_at + "/texts",
              "User-Agent: " + HOSTILE_AGENT + "\r\nReferer: http://ref:referer-secret-9@" + origin_at + "/from\r\n")},
         200},
        {"an escape sequence the parser refuses", {get("http://" + origin_at + "/esc", "X-Esc: \x1b[2Jcleared\r\n")},
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = vtest::connect_local(port);
        ASSERT_TRUE(conn);
        Response r;
        for (const std::string& request : c.requests) {
            ASSERT_TRUE(conn->send(request));
            r = vtest::read_response(*conn);
            ASSERT_TRUE(r.complete) << r.head;
        }
        EXPECT_EQ(r.status, c.status) << r.head;
    }
    ASSERT_TRUE(dropped.load());

    const std::string file = vtest::read_log(errorlog);
    const std::string console = server.out();
    for (const auto& [where, log] : {std::pair{"log file", file}, std::pair{"console", console}}) {
        SCOPED_TRACE(where);
        for (const std::string& secret : secrets) EXPECT_FALSE(has(log, secret)) << secret;
        // No byte from outside can move the cursor or clear a terminal.
        EXPECT_FALSE(has(log, "\x1b")) << "a raw escape byte";

        // Each dump site wrote its dump, with the names kept and the values
        // masked.
        struct Site {
            const char* heading;              // a regular expression
            std::vector<std::string> masked;  // one dump of the kind holds all of these
        } sites[] = {
            {R"(client \[request:0\] headers:)",
             {"\nAuthorization: *****", "\nProxy-Authorization: *****", "\nCookie: *****"}},
            {R"(client \[request:0\] headers:)", {"\nGET http://carol:*@" + origin_at + "/url HTTP/1.1"}},
            {R"(client \[request:0\] headers:)", {"\nCookie: *****", "\\x0dCookie: *****"}},
            {R"(client \[request:0\] headers:)", {"\nX-Esc: \\x1b[2Jcleared"}},
            {R"(sent\[.*\] to 127\.0\.0\.1:\nGET /small HTTP/1\.1)", {"\nAuthorization: *****", "\nCookie: *****"}},
            {R"(from server: 127\.0\.0\.1:)", {"\nSet-Cookie: *****"}},
            {R"(retry successful from server 127\.0\.0\.1:)", {"\nSet-Cookie: *****"}},
            // A response with its body in one write, and one on its own.
            {R"(sent\[\d+\] to 127\.0\.0\.1:\nHTTP/1\.1 200 OK)", {"\nSet-Cookie: *****"}},
            {R"(sent\[\d+\(\d+/\d+\)\] to 127\.0\.0\.1:\nHTTP/1\.1 200 OK)", {"\nSet-Cookie: *****"}},
        };
        for (const Site& s : sites) {
            SCOPED_TRACE(s.heading);
            std::vector<std::string> found = dumps(log, s.heading);
            bool one_has_all = false;
            for (const std::string& d : found) {
                bool all = true;
                for (const std::string& m : s.masked) all = all && has(d, m);
                one_has_all = one_has_all || all;
            }
            EXPECT_TRUE(one_has_all) << found.size() << " dumps of this kind";
        }
    }
    // The access logs name the URL without its user information, and every
    // record keeps its fields.
    for (const char* name : {"access.log", "extended.log"}) {
        SCOPED_TRACE(name);
        std::string text = vtest::read_log(dir.file(name));
        EXPECT_TRUE(has(text, "http://" + origin_at + "/url")) << text;
        for (const std::string& secret : secrets) EXPECT_FALSE(has(text, secret)) << secret;
        const bool extended = std::string(name) == "extended.log";
        int texts = 0;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = std::min(text.find('\n', at), text.size());
            std::string record = text.substr(at, end - at);
            at = end + 1;
            if (record.empty() || record[0] == '#') continue;
            std::optional<std::vector<std::string>> f = vtest::log_record_fields(record);
            ASSERT_TRUE(f) << record;
            ASSERT_EQ(f->size(), extended ? 15u : 10u) << record;
            if (!extended || !has(record, "/texts\"")) continue;
            texts++;
            EXPECT_EQ((*f)[9], "http://ref:*@" + origin_at + "/from") << record;
            EXPECT_EQ((*f)[10], HOSTILE_AGENT) << record;
        }
        if (extended) {
            EXPECT_EQ(texts, 1);
        }
    }
}

}  // namespace

namespace {

// The logs are written by a thread of their own: lines and records made by
// many workers at once arrive whole, each once, with the error log's request
// lines and both access logs agreeing; a normal stop writes what is left.
TEST(ErrorLog, LinesOfManyWorkersArriveWholeAndOnce) {
    ScriptedOrigin origin(ScriptedOrigin::always(response_with_cookie("ok")));
    const std::string origin_at = "127.0.0.1:" + std::to_string(origin.port());
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml(),
                                vtest::ProxyOptions{.error_log_file = true});
    const int port = proxy.port();
    ASSERT_GT(port, 0);
    const vtest::TempDir& dir = proxy.dir();
    vtest::ServerProcess& server = proxy.server();

    constexpr int CLIENTS = 8, REQUESTS = 40;
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int k = 0; k < CLIENTS; k++) {
        clients.emplace_back([&, k] {
            auto conn = vtest::connect_local(port);
            if (!conn) return;
            for (int i = 0; i < REQUESTS; i++) {
                const std::string url = "http://" + origin_at + "/c" + std::to_string(k) + "-r" + std::to_string(i);
                if (!conn->send("GET " + url + " HTTP/1.1\r\nHost: " + origin_at + "\r\n\r\n")) return;
                if (vtest::read_response(*conn).status != 200) return;
                answered++;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    ASSERT_EQ(answered.load(), CLIENTS * REQUESTS);
    EXPECT_EQ(server.stop(SIGTERM), 0);

    const std::string files[] = {"access.log", "extended.log", "error.log", "stdout"};
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const std::string text = vtest::read_file(name == "stdout" ? server.dir().file("stdout") : dir.file(name));
        for (int k = 0; k < CLIENTS; k++)
            for (int i = 0; i < REQUESTS; i++) {
                const std::string url = "http://" + origin_at + "/c" + std::to_string(k) + "-r" + std::to_string(i);
                // Each URL once, inside one whole line.
                const std::string needle = name == "access.log"     ? " GET " + url + " anonymous@"
                                           : name == "extended.log" ? "\"GET " + url + "\" 200 "
                                                                    : "request: GET " + url + "\n";
                int count = 0;
                for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
                    count++;
                EXPECT_EQ(count, 1) << url;
            }
    }
}

}  // namespace

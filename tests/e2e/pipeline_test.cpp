// The request pipeline seen from outside: refusals on the wire and in both
// access logs, configured template files, a module's request processor, and
// hosts refused before anything is done with them.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Builds the path of the `modules/` directory beside the server binary, where the example module
// lives, for passing to `-m`.
std::string module_dir() {
    return std::filesystem::path(vtest::binary_path()).parent_path().string() + "/modules/";
}

using vtest::connect_loopback;

// Reads what arrives until the peer closes, a whole Content-Length response
// is in, or `wait` passes.
std::string read_answer(int fd, std::chrono::milliseconds wait = 5s) {
    // Returns whatever has arrived when the loop stops, so a caller may get a partial answer or an
    // empty string if nothing came before `wait` ran out.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Each pass checks for a complete answer before reading. The 50 ms poll means the deadline is
    // checked at least that often even when the peer sends nothing.
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t end = got.find("\r\n\r\n");
        std::size_t cl = got.find("Content-Length: ");
        // A response counts as complete only if a Content-Length header appears before the blank
        // line and all its body bytes are in. For example, with the blank line starting at offset
        // 40 and "Content-Length: 3", it needs 40+4+3 = 47 bytes. `stoul` reads the digits and
        // stops at the "\r". Answers without Content-Length are read until close or the deadline.
        if (end != std::string::npos && cl != std::string::npos && cl < end &&
            got.size() >= end + 4 + std::stoul(got.substr(cl + 16)))
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[8192];
        ssize_t n = read(fd, buf, sizeof buf);
        // Zero means the peer closed and a negative value means a read error; either way the loop
        // stops with what it already has.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Sends one request on a fresh loopback connection and returns the raw answer. A failed connect or
// a short write yields "", so the test's status comparisons fail instead of reading from a dead
// socket.
std::string exchange(int port, const std::string& request) {
    int fd = connect_loopback(port);
    if (fd < 0) return "";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return "";
    }
    std::string answer = read_answer(fd);
    close(fd);
    return answer;
}

// With no CRLF, `find` gives npos and `substr` returns the whole answer; an empty answer gives "".
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string general_xml(int keeptimeout) { return vtest::general_settings_xml({{"keeptimeout", keeptimeout}}); }

// One server with its logs; `body` is the configuration inside the root.
struct Proxy {
    vtest::ProxyUnderTest proxy;
    // These fields read from `proxy`, so they depend on `proxy` being declared first and therefore
    // built first; moving them above it would read an unbuilt object.
    int port = proxy.port();
    vtest::ServerProcess* server = &proxy.server();
    std::string access_log = proxy.dir().file("access.log");
    std::string extended_log = proxy.dir().file("extended.log");

    Proxy(const std::string& body, std::vector<std::string> extra = {}) : proxy(body, std::move(extra)) {}
    // The last record of each access log, waiting for `count` records.
    std::pair<std::string, std::string> last_records(std::size_t count) {
        // The legend line ends with a newline; every record starts with one.
        auto records = [](const std::string& text) {
            // With a legend "L\n" followed by records "\nr1" and "\nr2", the text holds three
            // newlines, which gives two records. An empty file gives 0 rather than wrapping below
            // zero.
            std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            return n > 0 ? n - 1 : 0;
        };
        // The result of the wait is not checked: on timeout the lines returned are whatever stands
        // last in each log, and the callers' `find` checks then fail.
        vtest::wait_until(
            [&] { return records(vtest::read_file(access_log)) >= count && records(vtest::read_file(extended_log)) >= count; },
            5s, "access-log records");
        std::string a = vtest::read_file(access_log), e = vtest::read_file(extended_log);
        // The last record is what follows the last newline. With no newline at all, `rfind` gives
        // npos, npos + 1 wraps to 0, and the whole text is returned.
        return {a.substr(a.rfind('\n') + 1), e.substr(e.rfind('\n') + 1)};
    }
};

TEST(Pipeline, ClientOutsideTheAccessRulesGetsNoAccess) {
    Proxy p(vtest::SectionXml("access").entry("allow", {{"ipranges", "10.9.9.9"}}).xml());
    ASSERT_TRUE(p.server->wait_listening(p.port));
    std::string answer = exchange(p.port, "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("<html"), std::string::npos);
    auto [native, extended] = p.last_records(1);
    EXPECT_NE(native.find(" 127.0.0.1 TCP_DENIED/403 "), std::string::npos) << native;
    EXPECT_NE(native.find(" DIRECT/velostrim "), std::string::npos) << native;
    EXPECT_NE(extended.find("\"GET http://127.0.0.1:1/\" 403 "), std::string::npos) << extended;
    EXPECT_NE(extended.find("\"access-section access policy restrictions\""), std::string::npos) << extended;
    EXPECT_NE(p.server->out().find("access policy has refused connection on port"), std::string::npos);
}

TEST(Pipeline, RefusalsOnTheWireAndInTheLogs) {
    vtest::TempDir pages;
    pages.write("bad.html", "<html>module said @CLIENT[x-velostrim-example]@, reason @REASON@</html>");
    std::string templates = vtest::SectionXml("templates")
                                .set("path", pages.path())
                                .entry("template", {{"name", "badprotocol"}, {"file", "bad.html"}, {"code", 200}})
                                .xml();
    Proxy p(vtest::loopback_access_xml() + general_xml(1) + templates, {"-m", module_dir()});
    ASSERT_TRUE(p.server->wait_listening(p.port));
    // Counts the records each log should hold by now; every case adds exactly one, so each wait is
    // for the current case's record.
    std::size_t records = 0;

    struct Case {
        const char* name;
        std::string request;
        std::string status;       // status line on the wire
        const char* body;         // text the answer must hold, or null
        std::string record;       // in the native record
        std::string reason;       // filter and reason in the extended record
    } cases[] = {
        {"CONNECT outside the allowed ports", "CONNECT 127.0.0.1:25 HTTP/1.1\r\nHost: 127.0.0.1:25\r\n\r\n",
         "HTTP/1.1 404 ", "<html", "TCP_DENIED/403", "\"security-restrictions CONNECT:25\""},
        {"unknown scheme, page from a configured file with the module's header",
         "GET gopher://127.0.0.1/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 ",
         "module said 1, reason URL Filtering Policy", "TCP_DENIED/403", "\"security bad protocol\""},
        {"transparent request to the proxy's own port",
         "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) + "\r\n\r\n", "HTTP/1.1 200 ", "<html",
         "TCP_DENIED/405", "\"security-restrictions request to " + std::to_string(p.port) + "\""},
        {"bad header gets no page", "GET http://127.0.0.1/ HTTP/1.1\r\nBad Header: x\r\n\r\n", "HTTP/1.1 400 ",
         nullptr, "TCP_DENIED/400", "\"security-restrictions invalid headers\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = exchange(p.port, c.request);
        EXPECT_EQ(status_line(answer).rfind(c.status, 0), 0u) << status_line(answer);
        std::string body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
        // A null `body` marks a refusal that must come with no page at all, as in the bad-header
        // case.
        if (c.body)
            EXPECT_NE(body.find(c.body), std::string::npos) << body;
        else
            EXPECT_EQ(body, "");
        auto [native, extended] = p.last_records(++records);
        EXPECT_NE(native.find(c.record), std::string::npos) << native;
        EXPECT_NE(extended.find(c.reason), std::string::npos) << extended;
    }

    // A kept-alive connection whose next request never comes: the client
    // wakes the connection with an empty line and then stays silent.
    int fd = connect_loopback(p.port);
    // Like the third case, this is a transparent request to the proxy's own port: it is refused
    // with a 200 page and the connection stays open.
    std::string keep = "GET /y HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) + "\r\n\r\n";
    ASSERT_EQ(write(fd, keep.data(), keep.size()), static_cast<ssize_t>(keep.size()));
    EXPECT_EQ(status_line(read_answer(fd)).rfind("HTTP/1.1 200 ", 0), 0u);
    // Counts the refused request's record, so that the `++records` below waits for the
    // keepalive-timeout record after it.
    records++;
    // `general_xml(1)` gave this server a keeptimeout of 1, so the silent connection is soon ended
    // and logged as a 408.
    ASSERT_EQ(write(fd, "\r\n", 2), 2);
    auto [native, extended] = p.last_records(++records);
    EXPECT_NE(native.find("/408 "), std::string::npos) << native;
    EXPECT_NE(extended.find("\"security-restrictions keepalive timeout\""), std::string::npos) << extended;
    close(fd);
}

TEST(Pipeline, AtTheDebugLevelEachPhaseSaysItsVerdict) {
    // The request category with debugging: one line a phase, up to the one
    // that ended the request.
    Proxy p(vtest::loopback_access_xml() + general_xml(1), {"-d", std::to_string(0x8000000 | 0x1)});
    ASSERT_TRUE(p.server->wait_listening(p.port));
    std::string answer = exchange(p.port, "CONNECT 127.0.0.1:25 HTTP/1.1\r\nHost: 127.0.0.1:25\r\n\r\n");
    EXPECT_EQ(status_line(answer).rfind("HTTP/1.1 404 ", 0), 0u) << answer;
    // Called only to wait until the request is fully logged, so that every phase line has reached
    // the server output before it is read.
    p.last_records(1);
    const std::string log = p.server->out();
    for (const char* line : {"phase read header: passed", "phase authenticate: passed", "phase web interface: passed",
                             "phase permissions: ended the request"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Because the permissions phase ended the request, the request-checks phase must not run.
    EXPECT_EQ(log.find("phase request checks:"), std::string::npos) << log;
}

TEST(Pipeline, HostWithAControlByteIsRefusedBeforeAnyConnection) {
    vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always(
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"));
    const std::string port = std::to_string(origin.port());
    // The origin below counts every connection it accepts. Each malformed host must be refused
    // without one being made.
    Proxy p(vtest::loopback_access_xml() + general_xml(10));
    ASSERT_TRUE(p.server->wait_listening(p.port));
    // Each names the origin but for one byte that a careless reader would
    // drop, trim or cut the host at.
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"absolute URL", "GET http://127.0.0.1%00:" + port + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"},
        {"Host of a transparent request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\t:" + port + "\r\n\r\n"},
        {"CONNECT authority", "CONNECT 127.0.0.1%20:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"},
    };
    std::size_t records = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three spellings get 400 Bad Request and the same invalid-headers record, whichever
        // part of the request carries the host.
        EXPECT_EQ(status_line(exchange(p.port, c.request)), "HTTP/1.1 400 Bad Request");
        auto [native, extended] = p.last_records(++records);
        EXPECT_NE(native.find("TCP_DENIED/400"), std::string::npos) << native;
        EXPECT_NE(extended.find("\"security-restrictions invalid headers\""), std::string::npos) << extended;
    }
    // Zero connections shows that the refusals happened before any connect. The plain request that
    // follows then raises the count to exactly one.
    EXPECT_EQ(origin.connections(), 0);
    // The same request with the host written plainly reaches the origin.
    const std::string plain = "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    EXPECT_EQ(status_line(exchange(p.port, plain)), "HTTP/1.1 200 OK");
    EXPECT_EQ(origin.connections(), 1);
}

}  // namespace

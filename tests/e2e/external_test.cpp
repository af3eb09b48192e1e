// External programs seen from outside: the real server between a raw
// client and a scripted origin, passing pages and request bodies through
// tr, sed, sleep, yes and small shell scripts (none outlives the proxy);
// what a program's X-profiles and X-username lines do and what the
// client's do not; a page made by a program.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using vtest::Conn;
using vtest::Response;
using vtest::ScriptedOrigin;

// Errors, warnings and external programs on the console.
const std::string LOG_LEVELS = std::to_string(0x20000 | 0x1000000 | 0x2000000);

struct Entry {
    std::string program;
    std::string modes = "responses";
    std::string headers = "";
    std::string profiles = "";
};

std::string external_xml(const std::vector<Entry>& entries) {
    vtest::SectionXml x("external");
    x.set("enabled", true);
    for (const Entry& e : entries)
        x.entry("filter",
                {{"profiles", e.profiles}, {"program", e.program}, {"modes", e.modes}, {"headers", e.headers}});
    return x.xml();
}

struct Proxy : vtest::ProxyUnderTest {
    explicit Proxy(const std::vector<Entry>& entries, int timeout = 10, const std::string& more = "")
        : vtest::ProxyUnderTest(vtest::loopback_access_xml() + vtest::general_settings_xml({{"timeout", timeout}}) +
                                    external_xml(entries) + more,
                                {"-d", LOG_LEVELS}) {}
    Response get(const std::string& url, const std::string& extra = "") const {
        return vtest::proxy_request(port(), "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    }
    // The extended record of request n (from 1).
    std::string extended(std::size_t n) const {
        std::vector<std::string> r = wait_records(n, "extended.log");
        return r.size() >= n ? r[n - 1] : "";
    }
};

// An origin with a page of each framing and a form that records what it
// received.
ScriptedOrigin::Handler origin_handler() {
    return [](ScriptedOrigin& o, Conn& conn, int) {
        while (std::optional<std::string> got = o.read_request(conn)) {
            if (got->find(" /chunked ") != std::string::npos)
                conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "b\r\nfirst para\n\r\nc\r\n\nsecond one\n\r\n0\r\n\r\n");
            else if (got->rfind("POST ", 0) == 0)
                conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
            else
                conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 22\r\n\r\n"
                          "first para\n\nsecond one");
        }
    };
}

// The children of `pid` whose command is `name`.
std::vector<pid_t> children_named(pid_t pid, const std::string& name) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (struct dirent* e = readdir(proc)) {
        char* end = nullptr;
        long child = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || child <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == pid && comm == name && state != 'Z') found.push_back(static_cast<pid_t>(child));
    }
    closedir(proc);
    return found;
}

TEST(External, PagesThroughPrograms) {
    ScriptedOrigin origin(origin_handler());
    const std::string at = "http://127.0.0.1:" + std::to_string(origin.port());
    Proxy p({{"tr a-z A-Z"}, {"sed s/SECOND/2nd/"}});

    // Whatever the origin's framing, the page leaves with its new length,
    // first paragraph and all.
    for (const std::string path : {"/page", "/chunked"}) {
        SCOPED_TRACE(path);
        Response r = p.get(at + path);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.chunked);
        EXPECT_EQ(r.body, path == "/page" ? "FIRST PARA\n\n2nd ONE" : "FIRST PARA\n\n2nd ONE\n");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
    EXPECT_TRUE(p.server().wait_output("parsed with sed s/SECOND/2nd/"));
}

TEST(External, HungAndEndlessProgramsFailOpen) {
    ScriptedOrigin origin(origin_handler());
    const std::string at = "http://127.0.0.1:" + std::to_string(origin.port());
    struct Case {
        const char* program;
        const char* line;  // the error log's word for it
    } cases[] = {
        {"sleep 3600", "sleep 3600: no answer within 2 seconds: killed"},
        {"yes", "yes: output over 1048576 bytes: killed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.program);
        // A two-second deadline; the download buffer (1 MiB) caps the
        // output.
        Proxy p({{k.program}}, 2);
        Response r = p.get(at + "/page");
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.body, "first para\n\nsecond one");
        EXPECT_EQ(r.header("Content-Length"), "22");
        EXPECT_TRUE(p.server().wait_output(k.line));
        const std::string name = std::string(k.program).substr(0, std::string(k.program).find(' '));
        EXPECT_TRUE(vtest::wait_until([&] { return children_named(p.server().pid(), name).empty(); },
                                      std::chrono::seconds(5), "nothing left behind"));
        // The worker goes on, and so does the next request.
        Response again = p.get(at + "/chunked");
        EXPECT_EQ(again.body, "first para\n\nsecond one\n");
    }
}

TEST(External, AStoppingProxyLeavesNoProgramBehind) {
    ScriptedOrigin origin(origin_handler());
    const std::string at = "http://127.0.0.1:" + std::to_string(origin.port());
    Proxy p({{"sleep 3600"}}, 60);
    // The request waits for its program while the proxy is told to stop.
    std::thread client([&] { p.get(at + "/page"); });
    std::vector<pid_t> sleepers;
    EXPECT_TRUE(vtest::wait_until(
        [&] {
            sleepers = children_named(p.server().pid(), "sleep");
            return !sleepers.empty();
        },
        std::chrono::seconds(10), "the program runs"));
    EXPECT_EQ(p.server().stop(), 0);
    client.join();
    for (pid_t sleeper : sleepers)
        EXPECT_TRUE(vtest::wait_until([&] { return !vtest::process_alive(sleeper); }, std::chrono::seconds(5),
                                      "the program is gone"));
}

TEST(External, ProfilesAndUserNamesComeOnlyFromPrograms) {
    ScriptedOrigin origin(origin_handler());
    const std::string at = "http://127.0.0.1:" + std::to_string(origin.port());
    vtest::TempDir dir;
    // Requests for /marked get lines for the proxy from this program.
    const std::string marker = dir.write("mark.sh",
                                         "IFS= read -r first; printf '%s\\n' \"$first\"\n"
                                         "case \"$first\" in *'/marked '*) printf 'X-profiles: vip\\r\\nX-username: "
                                         "robot\\r\\n';; esac\n"
                                         "exec cat\n");
    Proxy p({{"cat", "requests", "request"},
             {"sh " + marker, "requests", "request"},
             {"tr a-z A-Z", "responses", "", "vip"}});

    // What a client says about itself counts for nothing, even through a
    // program that copies the request.
    Response client = p.get(at + "/page", "X-profiles: vip\r\nX-username: admin\r\n");
    ASSERT_TRUE(client.complete) << client.head;
    EXPECT_EQ(client.body, "first para\n\nsecond one");
    std::string first = p.extended(1);
    EXPECT_EQ(first.find("vip"), std::string::npos) << first;
    EXPECT_EQ(first.find("admin"), std::string::npos) << first;
    // Nor do the lines reach the origin through the copy.
    std::vector<std::string> received = origin.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].find("X-profiles"), std::string::npos) << received[0];

    // A program's lines do: the profile selects the next entry, the user
    // name goes into the records, and neither line goes upstream.
    Response marked = p.get(at + "/marked");
    ASSERT_TRUE(marked.complete) << marked.head;
    EXPECT_EQ(marked.body, "FIRST PARA\n\nSECOND ONE");
    std::string second = p.extended(2);
    EXPECT_NE(second.find(" \"robot\" "), std::string::npos) << second;
    EXPECT_NE(second.find("\"vip\""), std::string::npos) << second;
    received = origin.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].find("X-"), std::string::npos) << received[1];
}

TEST(External, RequestBodiesThroughPrograms) {
    ScriptedOrigin origin(origin_handler());
    const std::string at = "http://127.0.0.1:" + std::to_string(origin.port());
    Proxy p({Entry{"sed s/secret=[a-z]*/secret=withheld/", "requests"}});

    const std::string form = "name=a&secret=abc";
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        std::string framing = chunked ? "Transfer-Encoding: chunked\r\n\r\n11\r\n" + form + "\r\n0\r\n\r\n"
                                      : "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
        Response posted = vtest::proxy_request(
            p.port(), "POST " + at + "/form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" + framing);
        ASSERT_TRUE(posted.complete) << posted.head;
        EXPECT_EQ(posted.body, "ok");
        std::vector<std::string> received = origin.requests();
        ASSERT_FALSE(received.empty());
        vtest::ReceivedRequest r = vtest::parse_request(received.back());
        EXPECT_EQ(r.body, "name=a&secret=withheld");
        EXPECT_EQ(r.header("Content-Length"), "22");
        EXPECT_FALSE(r.chunked);
    }
}

TEST(External, APageMadeByAProgram) {
    const std::string templates =
        vtest::SectionXml("templates")
            .entry("template", {{"name", "badprotocol"},
                                {"file", "sh -c 'printf \"HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n"
                                         "no %s here\" \"$HTTP_PROTO\"'"},
                                {"mimetype", ""},
                                {"code", 403},
                                {"type", "program"},
                                {"parse", false}})
            .xml();
    Proxy p({}, 10, templates);
    Response r = p.get("gopher://127.0.0.1/x");
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body, "no gopher here");
}

}  // namespace

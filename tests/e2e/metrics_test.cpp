// The metrics page seen from outside: its format passes promtool, its
// request counts agree with the requests a test made, refusals are counted
// by filter, the interface's credentials guard it (Basic for scrapers), and
// a real Prometheus scrapes it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "daemon.h"
#include "http_peers.h"
#include "section_xml.h"
#include "shell_command.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::ProxyUnderTest;
using vtest::Response;

// Host name the proxy serves its own pages under; scrape and the /config request address it, and
// the Prometheus job puts it as the first segment of metrics_path.
const std::string INTERFACE = "velostrim.cfg";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Asks the shell whether name resolves to a command; the promtool and Prometheus tests skip when
// it does not.
bool tool_present(const char* name) {
    return vtest::run_shell({}, std::string("command -v ") + name + " >/dev/null 2>&1").ok();
}

// Loopback access also allows the interface, guarded by user and password when they are given, and
// URL filtering denies paths matching ^/refused, which produces the refusals the first test
// counts.
std::string sections(const std::string& user = "", const std::string& password = "") {
    return vtest::general_settings_xml() +
           vtest::loopback_access_xml("", "", std::string(vtest::LOOPBACK_ALLOW) + ",interface", user, password) +
           vtest::SectionXml("url-filtering").set("enabled", true).entry("deny", {{"file", "^/refused"}}).xml();
}

// extra goes between the Host line and the blank line that ends the head, so each header in it
// must end in \r\n, as the Authorization cases do.
Response scrape(int port, const std::string& extra = "") {
    return vtest::proxy_request(port, "GET http://" + INTERFACE + "/metrics HTTP/1.1\r\nHost: " + INTERFACE +
                                          "\r\n" + extra + "\r\n");
}

// The sum of every sample of `family` (without labels or with any).
double family_sum(const std::string& page, const std::string& family) {
    double sum = 0;
    // A sample line of exactly this family: an optional brace-enclosed label set, one space, a
    // number. A longer name such as the family plus a suffix fails because the next character must
    // be a brace or a space, and # HELP and # TYPE lines never match.
    std::regex line("^" + family + "(\\{[^}]*\\})? ([0-9.e+-]+)$");
    std::size_t at = 0;
    // Walks the page line by line; a last line without a newline ends at page.size(), and at then
    // passes the end, stopping the loop.
    while (at < page.size()) {
        std::size_t end = page.find('\n', at);
        if (end == std::string::npos) end = page.size();
        std::smatch m;
        const std::string l = page.substr(at, end - at);
        // For example, samples of 5 with status 2xx and 2 with status 4xx add up to 7.
        if (std::regex_match(l, m, line)) sum += std::stod(m[2].str());
        at = end + 1;
    }
    return sum;
}

TEST(Metrics, TheFormatPassesAndTheCountsAgreeWithTheRequestsMade) {
    if (!tool_present("promtool")) GTEST_SKIP() << "promtool is not installed (scripts/install-deps)";
    vtest::ScriptedOrigin origin(
        vtest::ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"));
    ProxyUnderTest proxy(sections());
    ASSERT_NE(proxy.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    // Seven requests, two of them under /refused: hence the 7 requests and 2 refusals expected
    // below.
    for (const char* path : {"/a", "/b", "/refused/1", "/c", "/refused/2", "/d", "/e"}) {
        Response r = vtest::proxy_request(proxy.port(), "GET " + base + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(r.complete) << path;
    }
    // A record is counted as it is written, a moment after its answer.
    std::this_thread::sleep_for(200ms);
    Response first = scrape(proxy.port());
    ASSERT_EQ(first.status, 200) << first.head;
    EXPECT_TRUE(has(first.header("Content-Type").value_or(""), "text/plain; version=0.0.4"));
    EXPECT_EQ(family_sum(first.body, "velostrim_requests_total"), 7) << first.body;
    EXPECT_EQ(family_sum(first.body, "velostrim_refusals_total"), 2) << first.body;
    // Requests the URL filter let through carry the filter label none.
    EXPECT_TRUE(has(first.body, "status=\"2xx\",filter=\"none\"}")) << first.body;
    // The scrape itself is a request like any other.
    std::this_thread::sleep_for(200ms);
    // The seven requests plus the first scrape; the second scrape is not yet recorded while its
    // own page is built.
    EXPECT_EQ(family_sum(scrape(proxy.port()).body, "velostrim_requests_total"), 8);

    vtest::TempDir dir;
    const std::string file = dir.write("metrics.txt", first.body);
    // promtool reads the first page on stdin; the file path is shell-quoted because the temporary
    // directory's name is not fixed.
    vtest::ToolResult checked = vtest::run_shell({}, "promtool check metrics < " + vtest::shell_quoted(file));
    EXPECT_TRUE(checked.ok()) << checked.out;
}

TEST(Metrics, InterfaceCredentialsGuardThePageAndBasicIsAccepted) {
    ProxyUnderTest proxy(sections("scraper", "s3cret-pass"));
    ASSERT_NE(proxy.port(), 0);
    // Each case sends one Authorization line, or none, and expects the status the page answers
    // with.
    struct Case {
        const char* name;
        std::string authorization;
        int status;
    } cases[] = {
        {"none", "", 401},
        {"right", "Authorization: Basic " + vtest::basic_credentials("scraper", "s3cret-pass") + "\r\n", 200},
        {"wrong password", "Authorization: Basic " + vtest::basic_credentials("scraper", "guess") + "\r\n", 401},
        {"not Basic", "Authorization: Bearer abc\r\n", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = scrape(proxy.port(), c.authorization);
        EXPECT_EQ(r.status, c.status) << r.head;
        // A refusal must offer Basic and leak no metric.
        if (c.status == 401) {
            EXPECT_TRUE(has(r.header("WWW-Authenticate").value_or(""), "Basic"));
            EXPECT_FALSE(has(r.body, "velostrim_requests_total"));
        } else {
            EXPECT_TRUE(has(r.body, "velostrim_requests_total"));
        }
    }
    // The other pages keep asking for the login form.
    Response config = vtest::proxy_request(
        proxy.port(), "GET http://" + INTERFACE + "/config HTTP/1.1\r\nHost: " + INTERFACE + "\r\nAuthorization: Basic " +
                          vtest::basic_credentials("scraper", "s3cret-pass") + "\r\n\r\n");
    // Basic credentials open only /metrics; other interface pages still answer with the login
    // form.
    EXPECT_TRUE(has(config.body, "Web interface login"));
}

TEST(Metrics, APrometheusScrapesThePage) {
    if (!tool_present("prometheus")) GTEST_SKIP() << "prometheus is not installed (scripts/install-deps)";
    ProxyUnderTest proxy(sections("scraper", "s3cret-pass"));
    ASSERT_NE(proxy.port(), 0);
    vtest::TempDir dir;
    // Prometheus's own HTTP port, queried below for what it has stored.
    const int web = vtest::free_port();
    const std::string config = dir.write(
        "prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                          "  - job_name: velostrim\n    metrics_path: /" + INTERFACE + "/metrics\n"
                          "    basic_auth:\n      username: scraper\n      password: s3cret-pass\n"
                          "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(proxy.port()) + "']\n");
    vtest::Daemon::Options options;
    options.name = "prometheus";
    options.argv = {"/usr/bin/prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir.file("data"),
                    "--web.listen-address=127.0.0.1:" + std::to_string(web)};
    options.cwd = dir.path();
    vtest::Daemon prometheus(options);
    // Prometheus counts as started once its web port accepts a connection.
    ASSERT_TRUE(prometheus.start_ready(
        [&] {
            auto conn = vtest::connect_local(web);
            return conn != nullptr;
        },
        15s, "prometheus listening"));
    // Asks the HTTP API for the build_info series; Connection: close asks Prometheus to end the
    // connection after its answer.
    const std::string query = "GET /api/v1/query?query=velostrim_build_info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n";
    EXPECT_TRUE(vtest::wait_until(
        [&] {
            auto conn = vtest::connect_local(web);
            if (!conn || !conn->send(query)) return false;
            Response r = vtest::read_response(*conn, false, 2s);
            // A velostrim job label in the result means Prometheus scraped the proxy through the
            // interface path with the Basic credentials from its config.
            return has(r.body, "\"job\":\"velostrim\"");
        },
        15s, "Prometheus holding a sample scraped from the proxy"));
}

}  // namespace

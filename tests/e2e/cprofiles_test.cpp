// Category profiles seen from outside: the real server, resolving through a
// private dnsmasq that also serves the category zone "cat.test", tags
// requests with profiles from a host's category scores, keeps the answers
// in its cache file across restarts, never leaves a torn cache file, and
// asks nothing for clients it does not admit.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dns_peers.h"
#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string PAGE = "<html>ok</html>";
const std::string SCORED = "news.example.cat.test";  // MX news 500 in the zone

vtest::ScriptedOrigin::Handler html_page() {
    return vtest::ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                         std::to_string(PAGE.size()) + "\r\n\r\n" + PAGE);
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The section: news scored 100 to 1000 adds "newsreader".
std::string cprofiles_xml(const std::string& hints) {
    return vtest::SectionXml("cProfiles")
        .set({{"enabled", true}, {"hintsdirectory", hints}, {"zone", "cat.test"}})
        .entry("rule", {{"log", true}, {"categories", "news"}, {"scorerange", "100-1000"}, {"addprofiles", "newsreader"}})
        .xml();
}

// dnsmasq as the system resolver of the server: news.example is the origin.
vtest::DnsmasqPeer::Options resolver() {
    return {.system_port = true, .records = {"address=/news.example/127.0.0.1"}};
}

class Proxy : public vtest::ProxyUnderTest {
public:
    Proxy(const std::string& body, const vtest::DnsmasqPeer& dns) : ProxyUnderTest(body, {}, dns.wrapper()) {}

    vtest::Response get(const std::string& host, int port) {
        const std::string authority = host + ":" + std::to_string(port);
        return vtest::proxy_request(this->port(), "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                                                      "\r\n\r\n");
    }
    std::string extended(std::size_t n) {
        wait_records(n);
        auto e = records("extended.log");
        return e.size() >= n ? e[n - 1] : "";
    }
};

// Whether `text` is a whole saved cache: an empty first line, then records
// "host<TAB>32 comma-separated numbers", no line feed after the last.
testing::AssertionResult parses(const std::string& text) {
    if (text.empty()) return testing::AssertionFailure() << "empty";
    if (text.front() != '\n' || text.back() == '\n') return testing::AssertionFailure() << "framing";
    std::size_t at = 1, lines = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const std::size_t tab = line.find('\t');
        std::size_t commas = 0;
        bool digits = tab != std::string::npos && tab > 0;
        for (std::size_t i = tab + 1; digits && i < line.size(); i++) {
            if (line[i] == ',') {
                if (line[i - 1] == ',' || line[i - 1] == '\t') digits = false;
                commas++;
            } else if (line[i] < '0' || line[i] > '9') {
                digits = false;
            }
        }
        if (!digits || commas != 31 || line.back() == ',')
            return testing::AssertionFailure() << "line " << lines << ": " << line.substr(0, 100);
        lines++;
        at = end + 1;
    }
    return testing::AssertionSuccess() << lines << " records";
}

bool wait_for_file(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(50ms);
    }
    return access(path.c_str(), F_OK) == 0;
}

#define REQUIRE_PEERS()                                                                    \
    if (!vtest::dnsmasq_available()) GTEST_SKIP() << "dnsmasq is not installed";          \
    if (geteuid() != 0) GTEST_SKIP() << "the resolver wrapper needs a private mount namespace"

TEST(CProfiles, ScoredHostGetsItsProfileAskedOnceAndRemembered) {
    REQUIRE_PEERS();
    vtest::DnsmasqPeer dns(resolver());
    ASSERT_TRUE(dns.started());
    vtest::ScriptedOrigin origin(html_page());
    vtest::TempDir hints;
    const std::string config = vtest::loopback_access_xml() + cprofiles_xml(hints.path());
    const std::string cache_file = hints.file("cprofiles.cache");
    {
        Proxy p(config, dns);
        ASSERT_NE(p.port(), 0) << p.error_log();
        EXPECT_EQ(p.get("news.example", origin.port()).body, PAGE);
        EXPECT_TRUE(has(p.extended(1), " \"newsreader\" ")) << p.extended(1);
        EXPECT_TRUE(has(p.error_log(), "cProfiles: host:news.example Added:  Profile: newsreader")) << p.error_log();
        // The second request is served from the category cache.
        EXPECT_EQ(p.get("news.example", origin.port()).body, PAGE);
        EXPECT_TRUE(has(p.extended(2), " \"newsreader\" ")) << p.extended(2);
        // A host the zone does not score gets no profile.
        EXPECT_EQ(p.get("127.0.0.1", origin.port()).body, PAGE);
        EXPECT_FALSE(has(p.extended(3), "newsreader")) << p.extended(3);
        EXPECT_EQ(dns.queries(SCORED, "MX"), 1) << dns.log();
        // The cache is saved when the process ends.
        EXPECT_EQ(p.server().stop(SIGTERM), 0);
    }
    const std::string saved = vtest::read_file(cache_file);
    EXPECT_TRUE(parses(saved)) << saved;
    EXPECT_TRUE(has(saved, "\nnews.example\t0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,500,")) << saved;

    // A restart reads it back: no query for the cached host.
    Proxy again(config, dns);
    ASSERT_NE(again.port(), 0) << again.error_log();
    EXPECT_EQ(again.get("news.example", origin.port()).body, PAGE);
    EXPECT_TRUE(has(again.extended(1), " \"newsreader\" ")) << again.extended(1);
    EXPECT_EQ(dns.queries(SCORED, "MX"), 1) << dns.log();
}

TEST(CProfiles, HintFilesWinOverTheService) {
    REQUIRE_PEERS();
    vtest::DnsmasqPeer::Options options = resolver();
    options.records.push_back("address=/hinted.example/127.0.0.1");
    vtest::DnsmasqPeer dns(options);
    ASSERT_TRUE(dns.started());
    vtest::ScriptedOrigin origin(html_page());
    vtest::TempDir hints;
    // The administrator's own scores: news.example 5 in news (the service
    // says 500), hinted.example 700 (the service does not know it).
    auto line = [](const std::string& host, int news) {
        std::string text = host + "\t0";
        for (int i = 1; i < 32; i++) text += i == 21 ? "," + std::to_string(news) : ",0";
        return text;
    };
    hints.write("local.cprofiles", "# local scores\r\n" + line("news.example", 5) + "\r\n" + line("hinted.example", 700));
    Proxy p(vtest::loopback_access_xml() + cprofiles_xml(hints.path()), dns);
    ASSERT_NE(p.port(), 0) << p.error_log();
    EXPECT_EQ(p.get("news.example", origin.port()).body, PAGE);
    EXPECT_FALSE(has(p.extended(1), "newsreader")) << p.extended(1);
    EXPECT_EQ(p.get("hinted.example", origin.port()).body, PAGE);
    EXPECT_TRUE(has(p.extended(2), " \"newsreader\" ")) << p.extended(2);
    EXPECT_EQ(p.server().stop(SIGTERM), 0);
    EXPECT_EQ(dns.queries(SCORED, "MX"), 0) << dns.log();
    EXPECT_EQ(dns.queries("hinted.example.cat.test", "MX"), 0) << dns.log();
}

TEST(CProfiles, HangupSavesAndKillDuringSavesNeverTearsTheFile) {
    REQUIRE_PEERS();
    // Each round asks about a host of its own, so that each save has a
    // new record to write.
    vtest::DnsmasqPeer::Options options = resolver();
    for (int round = 0; round < 5; round++)
        options.records.push_back("mx-host=round" + std::to_string(round) + ".example.cat.test,sports," +
                                  std::to_string(100 + round));
    vtest::DnsmasqPeer dns(options);
    ASSERT_TRUE(dns.started());
    vtest::ScriptedOrigin origin(html_page());
    vtest::TempDir hints;
    const std::string cache_file = hints.file("cprofiles.cache");
    // A saved cache large enough that writing it takes a while.
    std::string big;
    for (int i = 0; i < 40000; i++) {
        big += "\nh" + std::to_string(i) + ".example.org\t";
        for (int k = 0; k < 32; k++) big += k ? ",1234" : "1234";
    }
    std::mt19937 pick(7);
    // Bounded: five rounds, each one start, one request, a hang-up and a
    // kill at a random moment of the save it starts.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 0) hints.write("cprofiles.cache", big);
        Proxy p(vtest::loopback_access_xml() + cprofiles_xml(hints.path()), dns);
        ASSERT_NE(p.port(), 0) << p.error_log();
        // A new record makes the next save write the file again.
        const std::string host = "round" + std::to_string(round) + ".example";
        p.get(host, origin.port());
        kill(p.server().pid(), SIGHUP);
        if (round == 0) {
            // The hang-up saves: the new record is in the file.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!has(vtest::read_file(cache_file), "\nround0.example\t") &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(has(vtest::read_file(cache_file), "\nround0.example\t0,")) << p.error_log();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(pick() % 40));
        }
        kill(p.server().pid(), SIGKILL);
        p.server().wait_exit();
        ASSERT_TRUE(wait_for_file(cache_file, 1s));
        EXPECT_TRUE(parses(vtest::read_file(cache_file)));
    }
}

TEST(CProfiles, RefusedClientsCauseNoQueryAndNoRecord) {
    REQUIRE_PEERS();
    vtest::DnsmasqPeer dns(resolver());
    ASSERT_TRUE(dns.started());
    vtest::TempDir hints;
    // No access entry takes the loopback client.
    const std::string refusing =
        vtest::SectionXml("access").entry("allow", {{"ipranges", "192.0.2.1"}, {"allow", "proxy"}}).xml();
    Proxy p(refusing + cprofiles_xml(hints.path()), dns);
    ASSERT_NE(p.port(), 0) << p.error_log();
    // 10,000 host names, or as many as 20 seconds allow; dnsmasq logs
    // every query it gets.
    std::mt19937 pick(30);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int sent = 0;
    for (; sent < 10000 && std::chrono::steady_clock::now() < deadline; sent++) {
        const std::string host = "r" + std::to_string(pick()) + ".example";
        auto conn = vtest::connect_local(p.port());
        ASSERT_TRUE(conn);
        conn->send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        vtest::Response r = vtest::read_response(*conn, false, 5s);
        ASSERT_NE(r.status, 0) << "no answer";
    }
    RecordProperty("hosts_sent", sent);
    EXPECT_GE(sent, 500);
    EXPECT_EQ(p.server().stop(SIGTERM), 0);
    EXPECT_FALSE(has(dns.log(), "cat.test")) << "queried the category zone";
    // Nothing was cached, so nothing was saved.
    EXPECT_EQ(access(hints.file("cprofiles.cache").c_str(), F_OK), -1);
}

TEST(CProfiles, PageShowsScoresOfEachHostEscaped) {
    REQUIRE_PEERS();
    vtest::DnsmasqPeer dns(resolver());
    ASSERT_TRUE(dns.started());
    vtest::TempDir hints;
    Proxy p(vtest::loopback_access_xml("", "", std::string(vtest::LOOPBACK_ALLOW) + ",interface") +
                cprofiles_xml(hints.path()),
            dns);
    ASSERT_NE(p.port(), 0) << p.error_log();
    const std::string body = "domain=news.example%2Cmixed.example%2C%3Cb%3E.example&refresh=yes";
    const vtest::Response r = vtest::proxy_request(
        p.port(), "POST http://velostrim.cfg/cprofile HTTP/1.1\r\nHost: velostrim.cfg\r\nReferer: "
                  "http://velostrim.cfg/\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(r.status, 200) << r.head;
    // news 500 for the first host (rows "listodd"), news 100 and sports
    // 300 for the second ("listeven"), zeros for a name the zone lacks.
    // The tables follow the form, which shows the list as typed.
    const std::size_t form = r.body.find("</form>");
    const std::size_t first = r.body.find(">news.example<", form), second = r.body.find(">mixed.example<", form),
                      third = r.body.find(">&lt;b&gt;.example<", form);
    ASSERT_NE(first, std::string::npos) << r.body;
    ASSERT_NE(second, std::string::npos) << r.body;
    ASSERT_NE(third, std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<b>.example"), std::string::npos);
    const std::string one = r.body.substr(first, second - first), two = r.body.substr(second, third - second);
    EXPECT_TRUE(has(one, "<tr class=\"listodd\"><td>Score</td><td>0</td>")) << one;
    EXPECT_TRUE(has(one, "<td>0</td><td>500</td><td>0</td>")) << one;
    EXPECT_TRUE(has(two, "<tr class=\"listeven\"><td>Category</td><td>Ads</td>")) << two;
    EXPECT_TRUE(has(two, "<td>100</td>")) << two;
    EXPECT_TRUE(has(two, "<td>300</td>")) << two;
    EXPECT_FALSE(has(r.body.substr(third), "500")) << r.body.substr(third);
    EXPECT_EQ(p.server().stop(SIGTERM), 0);
    EXPECT_EQ(dns.queries(SCORED, "MX"), 1) << dns.log();
}

}  // namespace

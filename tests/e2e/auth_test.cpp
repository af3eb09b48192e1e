// Logging in through the real proxy, as a user and an administrator would:
// the Basic challenge, passwords checked by a real PAM stack (pam_wrapper
// with pam_matrix), verdicts answered from the password cache, entries with
// a literal user and password, the "password" command, and what the logs
// hold afterwards (never a password). Also the access decisions a client
// cannot steer: an X-Forwarded-For line, and a bypass that ends with its
// request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "pam_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::Response;
using vtest::ScriptedOrigin;

const std::string OK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const char* const REALM = "proxy.test";
// Every log category, debug lines included.
const char* const ALL_CATEGORIES = "268435455";

struct Entry {
    std::string ipranges = "127.0.0.1";
    bool authenticate = false;
    std::string username{};
    std::string password{};
    std::string allow = "proxy,transparent,hostheader,urlcommands";
};

std::string access_xml(const Entry& e) {
    return vtest::SectionXml("access")
        .entry("allow", {{"ipranges", e.ipranges},
                         {"authenticate", e.authenticate},
                         {"username", e.username},
                         {"password", e.password},
                         {"allow", e.allow}})
        .xml();
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) n++;
    return n;
}

// The proxy with the test PAM stack, the realm REALM and every log category.
class Proxy : public vtest::ProxyUnderTest {
public:
    Proxy(const vtest::PamStack& pam, const std::string& sections, std::vector<std::string> args = {})
        : ProxyUnderTest(sections, with(args), pam.wrapper()) {}
    explicit Proxy(const std::string& sections) : ProxyUnderTest(sections, with({})) {}

    // A GET of `url` on a connection of its own, with Basic credentials
    // unless `user` is empty.
    Response get(const std::string& url, const std::string& user = "", const std::string& password = "") {
        std::string request = "GET " + url + " HTTP/1.1\r\nHost: origin\r\n";
        if (!user.empty()) request += "Proxy-Authorization: Basic " + vtest::basic_credentials(user, password) + "\r\n";
        return vtest::proxy_request(port(), request + "\r\n");
    }
    // Everything the server logged: its console and both access logs.
    std::string logs() {
        std::string all = server().out() + server().err();
        for (const char* log : {"access.log", "extended.log"})
            for (const std::string& record : records(log)) all += record + "\n";
        return all;
    }
    // Waits until the error log holds `n` lines with `needle`.
    testing::AssertionResult wait_lines(const std::string& needle, std::size_t n) {
        return vtest::wait_until([&] { return count(error_log(), needle) >= n; }, 5s, needle);
    }

private:
    static std::vector<std::string> with(std::vector<std::string> args) {
        args.insert(args.end(), {"-H", REALM, "-x", vtest::PamStack::SERVICE, "-d", ALL_CATEGORIES});
        return args;
    }
};

#define NEEDS_PAM()                                                                      \
    if (!vtest::PamStack::available()) GTEST_SKIP() << "pam_wrapper is not installed"

TEST(Authentication, ChallengedThenCheckedByPamOnceThenFromTheCache) {
    NEEDS_PAM();
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    vtest::PamStack pam;
    Proxy p(pam, access_xml({.authenticate = true}));
    std::size_t records = 0;

    // No credentials: a challenge naming the realm, and the connection ends.
    {
        auto conn = vtest::connect_local(p.port());
        ASSERT_TRUE(conn);
        conn->send("GET " + url + " HTTP/1.1\r\nHost: origin\r\n\r\n");
        Response r = vtest::read_response(*conn);
        EXPECT_EQ(r.status, 407) << r.head;
        EXPECT_EQ(r.header("Proxy-Authenticate").value_or(""), "Basic realm=\"proxy.test\"");
        EXPECT_TRUE(conn->closed_within(5s));
        records++;
    }
    // A transparent request is challenged for the site itself.
    Response r = vtest::proxy_request(p.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                    std::to_string(origin.port()) + "\r\n\r\n");
    EXPECT_EQ(r.status, 401) << r.head;
    EXPECT_EQ(r.header("WWW-Authenticate").value_or(""), "Basic realm=\"proxy.test\"");
    records++;

    // The right password, ten times: PAM is asked once.
    for (int i = 0; i < 10; i++) {
        r = p.get(url, "alice", "secret");
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, "ok");
        records++;
    }
    EXPECT_EQ(count(p.error_log(), "[IP:127.0.0.1] PAM: authentication succeeded for alice"), 1u);

    // A wrong password, twice: PAM refuses it once, then the cache does.
    for (int i = 0; i < 2; i++) {
        r = p.get(url, "alice", "wrong");
        EXPECT_EQ(r.status, 407) << r.head;
        records++;
    }
    EXPECT_TRUE(p.wait_lines("[IP:127.0.0.1] password cache: authentication failed for alice", 1));
    EXPECT_EQ(count(p.error_log(), "[pam: 7: PAM_AUTH_ERR] Authentication failure"), 1u);

    // A user PAM does not know, and one its account check refuses.
    EXPECT_EQ(p.get(url, "eve", "x").status, 407);
    EXPECT_EQ(p.get(url, "carol", "pw").status, 407);
    EXPECT_TRUE(p.wait_lines("[pam: 6: PAM_PERM_DENIED] Permission denied", 1));
    records += 2;

    // Every record is in (written once each answer is out, not necessarily
    // in request order); no log holds a password.
    std::string log;
    for (const std::string& record : p.wait_records(records)) log += record + "\n";
    // A repeated fetch is a miss revalidated with the origin (the cache is on).
    EXPECT_EQ(count(log, "MISS/200 2 GET " + url + " alice@127.0.0.1 "), 10u) << log;
    EXPECT_EQ(count(log, " TCP_DENIED/407 0 GET " + url + " - "), 5u) << log;
    EXPECT_EQ(count(log, " TCP_DENIED/401 0 "), 1u) << log;
    EXPECT_EQ(p.logs().find("secret"), std::string::npos);
}

TEST(Authentication, WithTheCacheOffPamDecidesEveryRequest) {
    NEEDS_PAM();
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    vtest::PamStack pam;
    Proxy p(pam, access_xml({.authenticate = true}), {"-P", "0:0"});
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(p.get(url, "alice", "secret").status, 200);
        EXPECT_EQ(p.get(url, "alice", "wrong").status, 407);
    }
    EXPECT_TRUE(p.wait_lines("[pam: 7: PAM_AUTH_ERR] Authentication failure", 3));
    EXPECT_GE(count(p.error_log(), "PAM: authentication succeeded for alice"), 3u);
    EXPECT_EQ(count(p.error_log(), "password cache: authentication failed"), 0u);
}

// Logins of several users at once: every verdict stays with its own
// request (PAM runs on the workers side by side).
TEST(Authentication, ConcurrentLogins) {
    NEEDS_PAM();
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    vtest::PamStack pam;
    Proxy p(pam, access_xml({.authenticate = true}), {"-P", "0:0"});
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; t++)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 5; i++) {
                const bool alice = (t + i) % 2 == 0, good = i % 3 != 2;
                const std::string password = good ? (alice ? "secret" : "builder") : "nope";
                const int status = p.get(url, alice ? "alice" : "bob", password).status;
                if (status != (good ? 200 : 407)) wrong++;
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong, 0);
}

TEST(Authentication, ThePasswordCommandForgetsACachedVerdict) {
    NEEDS_PAM();
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    vtest::PamStack pam;
    Proxy p(pam, access_xml({.authenticate = true}));
    EXPECT_EQ(p.get("http://" + at + "/", "alice", "secret").status, 200);
    EXPECT_EQ(p.get("http://" + at + "/", "alice", "secret").status, 200);
    EXPECT_EQ(count(p.error_log(), "PAM: authentication succeeded for alice"), 1u);

    // Needs no credentials; without a configured "password" page the
    // answer is empty.
    Response r = p.get("http://xx--password[alice]." + at + "/");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(p.wait_lines("[IP:127.0.0.1] 1 records for user: alice flushed from cache", 1));
    EXPECT_EQ(p.get("http://" + at + "/", "alice", "secret").status, 200);
    EXPECT_EQ(count(p.error_log(), "PAM: authentication succeeded for alice"), 2u);
}

// An entry for one user: another user with a good password of their own,
// an unknown user and a wrong password are all challenged again.
TEST(Authentication, OnlyTheUserTheEntryNames) {
    NEEDS_PAM();
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    vtest::PamStack pam;
    Proxy p(pam, access_xml({.authenticate = true, .username = "^alice$"}));
    struct Case {
        const char* user;
        const char* password;
        int status;
    } cases[] = {
        {"bob", "builder", 407}, {"eve", "anything", 407}, {"alice", "wrong", 407}, {"alice", "secret", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(p.get(url, c.user, c.password).status, c.status);
    }
    EXPECT_TRUE(p.wait_lines("[IP:127.0.0.1] authentication failed for bob@127.0.0.1", 1));
    EXPECT_EQ(origin.requests().size(), 1u);
}

// An entry with a literal user name and password: the right pair passes,
// any other user or password is challenged again.
TEST(Authentication, ALiteralUserAndPassword) {
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    Proxy p(access_xml({.username = "bob", .password = "b=u:ilder"}));
    struct Case {
        const char* user;
        const char* password;
        int status;
    } cases[] = {
        {"", "", 407}, {"bob", "b=u:ilder", 200}, {"bob", "wrong", 407}, {"eve", "b=u:ilder", 407}, {"Bob", "b=u:ilder", 407},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password);
        Response r = p.get(url, c.user, c.password);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.status == 407) {
            EXPECT_TRUE(r.header("Proxy-Authenticate"));
        }
    }
    // Records are written once each answer is out, not necessarily in
    // request order.
    std::vector<std::string> log = p.wait_records(5);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& r) { return r.find("MISS/200 2 GET ") != std::string::npos &&
                                                              r.find(" bob@127.0.0.1 ") != std::string::npos; }),
              1);
    EXPECT_EQ(p.logs().find("ilder"), std::string::npos);
}

TEST(Authentication, AnUnusablePasswordCacheStopsTheStart) {
    vtest::TempDir dir;
    std::string config = dir.write("velostrim.xml", vtest::config_document(access_xml({})));
    vtest::RunResult r = vtest::run_server(
        {"-f", "-c", config, "-s", vtest::source_path("etc/section.xml"), "-L", "127.0.0.1:0", "-P", "0:600"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("System Unstable: Please Restart"), std::string::npos) << r.out << r.err;
}

// The client's own address decides; what it claims in X-Forwarded-For only
// names it in the access log.
TEST(Access, ForwardedForDoesNotAdmit) {
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    Proxy p(access_xml({.ipranges = "10.0.0.0-10.255.255.255"}));
    Response r = vtest::proxy_request(
        p.port(), "GET http://" + at + "/ HTTP/1.1\r\nHost: " + at + "\r\nX-Forwarded-For: 10.9.9.9\r\n\r\n");
    EXPECT_EQ(r.header("X-Template").value_or(""), "noaccess") << r.head;
    EXPECT_EQ(origin.connections(), 0);
    std::vector<std::string> log = p.wait_records(1);
    EXPECT_NE(log.back().find(" 10.9.9.9 TCP_DENIED/403 "), std::string::npos) << log.back();
}

// A "bypass" command switches filters off for its own request only, even
// when the next request comes on the same connection.
TEST(Access, ABypassEndsWithItsRequest) {
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    const std::string filter =
        vtest::SectionXml("url-filtering").set("enabled", true).entry("deny", {{"host", "^127\\."}}).xml();
    Proxy p(access_xml({.allow = "proxy,urlcommands,bypass"}) + filter);
    auto conn = vtest::connect_local(p.port());
    ASSERT_TRUE(conn);
    conn->send("GET http://xx--bypass." + at + "/ HTTP/1.1\r\nHost: " + at + "\r\n\r\n");
    Response first = vtest::read_response(*conn);
    EXPECT_EQ(first.status, 200) << first.head;
    EXPECT_EQ(first.body, "ok");
    conn->send("GET http://" + at + "/ HTTP/1.1\r\nHost: " + at + "\r\n\r\n");
    Response second = vtest::read_response(*conn);
    EXPECT_EQ(second.header("X-Template").value_or(""), "blocked") << second.head;
    EXPECT_EQ(origin.requests().size(), 1u);
}

}  // namespace

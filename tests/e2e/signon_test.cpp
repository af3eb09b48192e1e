// Domain sign-on through the real proxy, as a user of a Windows or samba
// domain meets it: Negotiate with a Kerberos ticket from a private MIT realm
// (curl --proxy-negotiate, Chromium with a domain policy), the one-use nature
// of its tokens, NTLM through the shipped authentication service in front of
// a private samba domain (curl --proxy-ntlm), a proven
// connection that keeps its user (and vouches for no other), transparent
// requests (401 and Authorization), and what happens when the KDC or the
// authentication service is gone. No log holds a token.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "http_peers.h"
#include "krb5_peers.h"
#include "auth_service.h"
#include "pam_peers.h"
#include "samba_peers.h"
#include "test_support.h"
#include "tunnel_peers.h"

namespace {

using namespace std::chrono_literals;
using vtest::Response;
using vtest::ScriptedOrigin;

const std::string OK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const char* const ALL_CATEGORIES = "268435455";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Domain sign-on on, the service at `service`, one entry for loopback
// clients that asks for authentication.
std::string signon_xml(const std::string& service) {
    return vtest::SectionXml("access")
               .set("ntlm", true)
               .set("authservice", service)
               .entry("allow", {{"ipranges", "127.0.0.1"},
                                {"authenticate", true},
                                {"allow", "proxy,transparent,hostheader,urlcommands"}})
               .xml();
}

// A loopback port nobody listens on.
int closed_port() {
    ScriptedOrigin gone(ScriptedOrigin::always(OK));
    return gone.port();
}

std::vector<std::string> proxy_args(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-d", ALL_CATEGORIES};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Everything the proxy logged: its console and both access logs.
std::string all_logs(vtest::ProxyUnderTest& p) {
    std::string all = p.server().out() + p.server().err();
    for (const char* log : {"access.log", "extended.log"})
        for (const std::string& record : p.records(log)) all += record + "\n";
    return all;
}

// The Proxy-Authorization / Authorization value curl -v showed it sending.
std::string sent_credentials(const std::string& verbose, const std::string& name = "Proxy-Authorization") {
    const std::string marker = "> " + name + ": ";
    const std::size_t at = verbose.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t start = at + marker.size();
    return verbose.substr(start, verbose.find_first_of("\r\n", start) - start);
}

// The "status connections" of each transfer, from curl's -w output
// ("<status connections>" anywhere in what it printed).
std::string transfers(const std::string& out) {
    std::string lines;
    for (std::size_t at = out.find("<T"); at != std::string::npos; at = out.find("<T", at + 2)) {
        const std::size_t end = out.find('>', at);
        if (end == std::string::npos) break;
        lines += out.substr(at + 2, end - at - 2) + "\n";
    }
    return lines;
}

// curl's options for one transfer through the proxy named "localhost" (the
// service principal's host), printing its status and the connections it
// opened (see transfers); again after each --next.
std::string transfer_options(int port) {
    return "-4 -s -o /dev/null -w '<T%{http_code} %{num_connects}>' -x http://localhost:" + std::to_string(port);
}
std::string curl_via(int port, const std::string& options) {
    return "curl " + transfer_options(port) + " " + options;
}

#define NEEDS_KRB5() \
    if (!vtest::krb5_available()) GTEST_SKIP() << "the Kerberos KDC is not installed"

class Negotiate : public testing::Test {
protected:
    vtest::KdcPeer kdc;
    ScriptedOrigin origin{ScriptedOrigin::always(OK)};
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/page";

    std::unique_ptr<vtest::ProxyUnderTest> start(const std::string& principal = "HTTP/localhost") {
        return std::make_unique<vtest::ProxyUnderTest>(
            signon_xml("127.0.0.1:" + std::to_string(closed_port())),
            vtest::ProxyOptions{.args = proxy_args({"-K", principal}), .wrapper = kdc.acceptor_wrapper()});
    }
};

TEST_F(Negotiate, AliceIsAdmittedByHerTicketAndTheLogNamesHer) {
    NEEDS_KRB5();
    auto p = start();

    // Without credentials: the three schemes are offered.
    {
        auto conn = vtest::connect_local(p->port());
        ASSERT_TRUE(conn);
        conn->send("GET " + url + " HTTP/1.1\r\nHost: origin\r\n\r\n");
        Response r = vtest::read_response(*conn);
        EXPECT_EQ(r.status, 407) << r.head;
        std::vector<std::string> offered;
        for (const auto& [name, value] : r.headers)
            if (name == "Proxy-Authenticate") offered.push_back(value.substr(0, value.find(' ')));
        EXPECT_EQ(offered, (std::vector<std::string>{"Negotiate", "NTLM", "Basic"})) << r.head;
    }

    // Two requests on one connection: the ticket proves the connection,
    // which then keeps alice without a new token.
    vtest::ToolResult run = kdc.client(curl_via(p->port(), "--proxy-negotiate -U : -v " + url + " " + url));
    EXPECT_EQ(transfers(run.out), "200 1\n200 0\n") << run.out;
    const std::string token = sent_credentials(run.out);
    ASSERT_TRUE(token.starts_with("Negotiate ")) << run.out;
    std::vector<std::string> records = p->wait_records(3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(has(records[1], " 200 ") || has(records[1], "/200 ")) << records[1];
    EXPECT_TRUE(has(records[1], "alice@VELO.TEST")) << records[1];
    EXPECT_TRUE(has(records[2], "alice@VELO.TEST")) << records[2];
    EXPECT_TRUE(has(p->error_log(), "kerberos: validate_security_credentials")) << p->error_log();

    // The same token on a new connection is a replay: refused.
    Response replay = vtest::proxy_request(
        p->port(), "GET " + url + " HTTP/1.1\r\nHost: origin\r\nProxy-Authorization: " + token + "\r\n\r\n");
    EXPECT_EQ(replay.status, 407) << replay.head;

    // Without a ticket curl has nothing to offer.
    kdc.kdestroy();
    run = kdc.client(curl_via(p->port(), "--proxy-negotiate -U : " + url));
    EXPECT_TRUE(has(run.out, "407")) << run.out;

    // No token in any log, only its scheme and length.
    const std::string logs = all_logs(*p);
    EXPECT_FALSE(has(logs, token.substr(10, 40))) << "a token was logged";
}

TEST_F(Negotiate, AProvenConnectionVouchesForItsOwnUserOnly) {
    NEEDS_KRB5();
    auto p = start();
    const std::string bob = "Proxy-Authorization: Basic " + vtest::basic_credentials("bob", "anything");
    const std::string alice =
        "Proxy-Authorization: Basic " + vtest::basic_credentials("alice@VELO.TEST", "anything");
    // alice proves the connection; bob's Basic line on it is checked as
    // bob's (and fails), alice's own name passes without a password check.
    vtest::ToolResult run = kdc.client(curl_via(p->port(), "--proxy-negotiate -U : " + url + " --next " + transfer_options(p->port()) + " -H '" + bob + "' " + url));
    EXPECT_EQ(transfers(run.out), "200 1\n407 0\n") << run.out;
    run = kdc.client(curl_via(p->port(), "--proxy-negotiate -U : " + url + " --next " + transfer_options(p->port()) + " -H '" + alice + "' " + url));
    EXPECT_EQ(transfers(run.out), "200 1\n200 0\n") << run.out;
    for (const std::string& record : p->wait_records(4)) EXPECT_FALSE(has(record, " bob")) << record;
}

TEST_F(Negotiate, ATicketStillWorksWhenTheKdcIsDown) {
    NEEDS_KRB5();
    auto p = start("HTTP@localhost");
    vtest::ToolResult run = kdc.client(curl_via(p->port(), "--proxy-negotiate -U : " + url));
    EXPECT_EQ(transfers(run.out), "200 1\n") << run.out;
    kdc.stop();
    // The service ticket is in alice's cache: no KDC is needed.
    run = kdc.client(curl_via(p->port(), "--proxy-negotiate -U : " + url));
    EXPECT_EQ(transfers(run.out), "200 1\n") << run.out;
    EXPECT_TRUE(has(p->wait_records(2).back(), "alice@VELO.TEST"));
}

// A managed browser of the domain: Chromium with a Negotiate policy (in a
// private mount namespace, over the machine's policy directory) and alice's
// ticket loads a page through the proxy with no prompt.
TEST_F(Negotiate, ChromiumWithTheDomainPolicySignsOnWithoutAPrompt) {
    NEEDS_KRB5();
    const std::string chromium = vtest::chromium_path();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
    if (geteuid() != 0) GTEST_SKIP() << "a private policy directory needs a mount namespace (root)";
    auto p = start();

    vtest::TempDir run;
    chmod(run.path().c_str(), 0755);
    std::ofstream(run.file("policy.json"))
        << R"({"AuthSchemes": "basic,ntlm,negotiate", "DisableAuthNegotiateCnameLookup": true,)"
        << R"( "AuthServerAllowlist": "localhost"})";
    // A browser of the domain has met Negotiate before: on Linux, Chromium
    // lets its network service load GSSAPI only once it has.
    mkdir(run.file("profile").c_str(), 0755);
    std::ofstream(run.file("profile/Local State")) << R"({"net": {"received_http_auth_negotiate_headers": true}})";
    std::string flags;
    std::istringstream lines(vtest::read_file(vtest::source_path("tests/data/chromium_flags.txt")));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') flags += (flags.empty() ? "" : " ") + line;
    const std::string browse = "timeout 60 " + chromium + " " + flags + " --user-data-dir=" + run.file("profile") +
                               " --proxy-server=http://localhost:" + std::to_string(p->port()) +
                               " --proxy-bypass-list='<-loopback>' --dump-dom " + url;
    const std::string script = "mount -t tmpfs tmpfs /etc/chromium && mkdir -p /etc/chromium/policies/managed && "
                               "cp " + run.file("policy.json") + " /etc/chromium/policies/managed/ && " + browse +
                               " > " + run.file("dom") + " 2> " + run.file("err");
    vtest::ToolResult result = kdc.client("mkdir -p /etc/chromium && unshare -m sh -c " + vtest::shell_quoted(script), 90);
    EXPECT_TRUE(result.ok()) << result.out << vtest::read_file(run.file("err"));
    EXPECT_TRUE(has(vtest::read_file(run.file("dom")), "ok")) << vtest::read_file(run.file("dom"));
    bool named = false;
    for (const std::string& record : p->records())
        named = named || (has(record, "TCP_MISS/200") && has(record, "alice@VELO.TEST"));
    EXPECT_TRUE(named) << all_logs(*p);
}

TEST(NegotiateTransparent, TheTokenComesInAuthorizationAndTheChallengeIsA401) {
    NEEDS_KRB5();
    // The client believes it talks to the origin 127.0.0.1:<origin port>
    // (its requests go to the proxy's port): the proxy's service principal
    // is the one it asks a ticket for.
    vtest::KdcPeer kdc(vtest::KdcPeer::Options{.service_host = "127.0.0.1"});
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    vtest::ProxyUnderTest p(signon_xml("127.0.0.1:" + std::to_string(closed_port())),
                            vtest::ProxyOptions{.args = proxy_args({"-K", "HTTP/127.0.0.1"}),
                                                .wrapper = kdc.acceptor_wrapper()});
    const std::string site = "127.0.0.1:" + std::to_string(origin.port());
    vtest::ToolResult run =
        kdc.client("curl -s -v -o /dev/null -w '<T%{http_code} %{num_connects}>' --negotiate -u : --connect-to " +
                   site + ":127.0.0.1:" + std::to_string(p.port()) + " http://" + site + "/page");
    // curl offers its token at once, in Authorization: the proxy demands
    // sign-on from this client, so the token is the proxy's.
    EXPECT_EQ(transfers(run.out), "200 1\n") << run.out;
    EXPECT_TRUE(sent_credentials(run.out, "Authorization").starts_with("Negotiate ")) << run.out;
    EXPECT_TRUE(has(p.wait_records(1).back(), "alice@VELO.TEST"));
    // The token was the proxy's: the site does not get it.
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_FALSE(vtest::parse_request(origin.requests()[0]).header("Authorization")) << origin.requests()[0];

    // Without credentials: a 401 offering the schemes, on a connection that
    // stays open for the answer.
    auto conn = vtest::connect_local(p.port());
    ASSERT_TRUE(conn);
    conn->send("GET /page HTTP/1.1\r\nHost: " + site + "\r\n\r\n");
    Response r = vtest::read_response(*conn);
    EXPECT_EQ(r.status, 401) << r.head;
    EXPECT_EQ(r.header("WWW-Authenticate").value_or(""), "Negotiate") << r.head;
    EXPECT_FALSE(conn->closed_within(200ms));
}

// Every Proxy-Authorization value curl -v showed it sending.
std::vector<std::string> all_sent_credentials(const std::string& verbose) {
    std::vector<std::string> found;
    const std::string marker = "> Proxy-Authorization: ";
    for (std::size_t at = verbose.find(marker); at != std::string::npos; at = verbose.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        found.push_back(verbose.substr(start, verbose.find_first_of("\r\n", start) - start));
    }
    return found;
}

class Ntlm : public testing::Test {
protected:
    void SetUp() override {
        if (!vtest::samba_available()) GTEST_SKIP() << "samba, winbind or nss_wrapper is not installed";
        samba_.emplace();
        service_.emplace(*samba_);
        proxy_.emplace(signon_xml(service_->address()) + vtest::general_settings_xml(),
                       vtest::ProxyOptions{.args = proxy_args()});
    }
    vtest::ToolResult curl(const std::string& options) {
        return vtest::run_shell({}, "curl " + transfer_options(proxy_->port()) + " " + options);
    }
    std::string logs() { return all_logs(*proxy_) + service_->log(); }

    ScriptedOrigin origin{ScriptedOrigin::always(OK)};
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/page";
    std::optional<vtest::SambaPeer> samba_;
    std::optional<vtest::AuthService> service_;
    std::optional<vtest::ProxyUnderTest> proxy_;
};

TEST_F(Ntlm, TheDomainUserSignsOnOnOneConnectionThroughTheShippedService) {
    const std::string user = std::string("-U '") + vtest::SAMBA_DOMAIN + "\\" + vtest::SAMBA_USER + ":" +
                             vtest::SAMBA_PASSWORD + "' ";
    // The challenge and the answer on one connection; the connection then
    // keeps the user for a second request without credentials.
    vtest::ToolResult run = curl("-v --proxy-ntlm " + user + url + " " + url);
    EXPECT_EQ(transfers(run.out), "200 1\n200 0\n") << run.out;
    EXPECT_TRUE(has(run.out, "< HTTP/1.1 407")) << run.out;
    EXPECT_TRUE(has(run.out, "< Proxy-Authenticate: NTLM ")) << run.out;
    const std::vector<std::string> tokens = all_sent_credentials(run.out);
    ASSERT_EQ(tokens.size(), 2u) << run.out;
    std::vector<std::string> records = proxy_->wait_records(3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(has(records[0], "TCP_DENIED/407")) << records[0];
    for (int i : {1, 2}) EXPECT_TRUE(has(records[i], "VELOTEST\\\\ftp@127.0.0.1")) << records[i];

    // A wrong password is refused.
    run = curl("--proxy-ntlm -U 'VELOTEST\\ftp:wrong' " + url);
    EXPECT_EQ(transfers(run.out), "407 1\n") << run.out;

    // A POST that signs on: curl sends no body with its first message, and
    // the origin gets the body once.
    const std::string body(100 * 1024, 'b');
    vtest::TempDir dir;
    std::ofstream(dir.file("body")) << body;
    run = curl("--proxy-ntlm " + user + "--data-binary @" + dir.file("body") + " " + url);
    EXPECT_EQ(transfers(run.out), "200 1\n") << run.out;
    const std::vector<std::string> got = origin.requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(vtest::parse_request(got.back()).body.size(), body.size());

    // Neither the password nor a token in any log.
    const std::string all = logs();
    EXPECT_FALSE(has(all, vtest::SAMBA_PASSWORD)) << "the password was logged";
    for (const std::string& token : tokens) EXPECT_FALSE(has(all, token.substr(5, 40))) << token;
}

TEST(SignonService, AServiceThatIsDownEndsAnNtlmAttemptAndBasicStillWorks) {
    if (!vtest::PamStack::available()) GTEST_SKIP() << "pam_wrapper is not installed";
    ScriptedOrigin origin(ScriptedOrigin::always(OK));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    vtest::PamStack pam;
    vtest::ProxyUnderTest p(signon_xml("127.0.0.1:" + std::to_string(closed_port())),
                            vtest::ProxyOptions{.args = proxy_args({"-x", vtest::PamStack::SERVICE}),
                                                .wrapper = pam.wrapper()});
    auto conn = vtest::connect_local(p.port());
    ASSERT_TRUE(conn);
    // curl's type-1 message.
    conn->send("GET " + url +
               " HTTP/1.1\r\nHost: origin\r\nProxy-Authorization: NTLM TlRMTVNTUAABAAAABoIIAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
    Response r = vtest::read_response(*conn);
    EXPECT_EQ(r.status, 407) << r.head;
    EXPECT_TRUE(conn->closed_within(5s));
    EXPECT_TRUE(has(p.error_log(), "connection failed to 127.0.0.1")) << p.error_log();

    r = vtest::proxy_request(p.port(), "GET " + url + " HTTP/1.1\r\nHost: origin\r\nProxy-Authorization: Basic " +
                                           vtest::basic_credentials("alice", "secret") + "\r\n\r\n");
    EXPECT_EQ(r.status, 200) << r.head;
}

}  // namespace

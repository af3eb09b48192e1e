// The shipped authentication service velostrim-authd as an administrator
// runs it: its command line, and the proxy's relay dialogue driven by curl
// (which speaks it when it takes the service for a proxy: a type 1, the 407
// with the challenge, the type 3 on the same connection, the 200 naming the
// user) against the private samba domain's real ntlm_auth; clients that
// misbehave, handshakes in parallel, the directory's "DN;groups", and logs
// without passwords or tokens.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auth_service.h"
#include "ldap_peers.h"
#include "samba_peers.h"
#include "shell_command.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// curl treating the service as its proxy, with NTLM as the proxy's scheme.
vtest::ToolResult curl_ntlm(const vtest::AuthService& service, const std::string& user, const std::string& password,
                            const std::string& more = "") {
    return vtest::run_shell({}, "curl -sS -v --proxy-ntlm -U " + vtest::shell_quoted(user + ":" + password) +
                                    " -x http://" + service.address() + " -w 'status=%{http_code}\\n' " + more +
                                    " http://x.test/authenticate",
                            30);
}

// Every NTLM token curl's verbose output shows in either direction.
std::vector<std::string> tokens_in(const std::string& verbose) {
    static const std::regex token(R"(Proxy-Authenticate: NTLM ([A-Za-z0-9+/=]{16,})|Proxy-Authorization: NTLM ([A-Za-z0-9+/=]{16,}))");
    std::vector<std::string> found;
    for (std::sregex_iterator it(verbose.begin(), verbose.end(), token), end; it != end; ++it)
        found.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    return found;
}

std::string with_backslash(const std::string& user) { return std::string(vtest::SAMBA_DOMAIN) + "\\" + user; }

TEST(Authd, HelpAndBadOptions) {
    const std::string bin = vtest::shell_quoted(vtest::authd_binary_path());
    const vtest::ToolResult help = vtest::run_shell({}, bin + " --help", 10);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(has(help.out, "Usage: velostrim-authd")) << help.out;
    EXPECT_TRUE(has(help.out, "--ldap-bindpw-file")) << help.out;

    for (const char* bad : {"--bogus", "--listen 127.0.0.1:99999", "--helpers x", "--ldap-uri ldap://x/"}) {
        const vtest::ToolResult r = vtest::run_shell({}, bin + " " + std::string(bad), 10);
        EXPECT_EQ(r.status, 2) << bad << ": " << r.out;
        EXPECT_TRUE(has(r.out, "velostrim-authd: ")) << r.out;
    }

    // A port in use, and a helper that is not there: a reason and status 1.
    vtest::AuthService running(vtest::AuthService::Options{.helper = {"/bin/cat"}});
    ASSERT_TRUE(running.running());
    vtest::ToolResult taken = vtest::run_shell({}, bin + " --helper /bin/cat --listen " + running.address(), 10);
    EXPECT_EQ(taken.status, 1);
    EXPECT_TRUE(has(taken.out, "cannot listen on " + running.address() + ": Address already in use")) << taken.out;
    vtest::ToolResult missing = vtest::run_shell({}, bin + " --listen 127.0.0.1:0 --helper /nonexistent/ntlm_auth", 10);
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(has(missing.out, "cannot start the NTLM helper: /nonexistent/ntlm_auth")) << missing.out;
    // SIGTERM ends the service with status 0.
    EXPECT_EQ(running.stop(), 0);
}

class AuthdSamba : public testing::Test {
protected:
    void SetUp() override {
        if (!vtest::samba_available()) GTEST_SKIP() << "samba, winbind or nss_wrapper is not installed";
        samba_.emplace();
        ASSERT_TRUE(samba_->running());
    }
    std::optional<vtest::SambaPeer> samba_;
};

TEST_F(AuthdSamba, CurlSignsOnWithAChallengeAndTheUserOnOneConnection) {
    vtest::AuthService service(*samba_);
    const vtest::ToolResult ok = curl_ntlm(service, with_backslash(vtest::SAMBA_USER), vtest::SAMBA_PASSWORD);
    EXPECT_TRUE(ok.ok()) << ok.out;
    EXPECT_TRUE(has(ok.out, "< HTTP/1.1 407 ")) << ok.out;
    EXPECT_TRUE(has(ok.out, "< Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA")) << ok.out;
    EXPECT_TRUE(has(ok.out, "< HTTP/1.1 200 OK")) << ok.out;
    EXPECT_TRUE(has(ok.out, "< Proxy-Authenticate: VELOTEST\\ftp\r")) << ok.out;
    EXPECT_TRUE(has(ok.out, "status=200")) << ok.out;
    // One connection for the whole handshake.
    EXPECT_TRUE(has(ok.out, "(#0)")) << ok.out;
    EXPECT_FALSE(has(ok.out, "(#1)")) << ok.out;

    const vtest::ToolResult wrong = curl_ntlm(service, with_backslash(vtest::SAMBA_USER), "wrong");
    EXPECT_TRUE(has(wrong.out, "status=407")) << wrong.out;
    EXPECT_TRUE(has(wrong.out, "< Proxy-Connection: close")) << wrong.out;
    const vtest::ToolResult nosuch = curl_ntlm(service, with_backslash("nosuch"), vtest::SAMBA_PASSWORD);
    EXPECT_TRUE(has(nosuch.out, "status=407")) << nosuch.out;

    const std::string log = vtest::read_log(service.log_file());
    EXPECT_TRUE(has(log, "NTLM type 1, ")) << log;
    EXPECT_TRUE(has(log, "accepted VELOTEST\\\\ftp")) << log;
    EXPECT_TRUE(has(log, "user ftp: refused (NT_STATUS_LOGON_FAILURE)")) << log;
    EXPECT_FALSE(has(log, vtest::SAMBA_PASSWORD)) << log;
    std::vector<std::string> tokens = tokens_in(ok.out + wrong.out + nosuch.out);
    EXPECT_GE(tokens.size(), 6u);
    for (const std::string& t : tokens) EXPECT_FALSE(has(log, t.substr(0, 24))) << t;

    // Stopped, the service is gone; started again, it listens on the same
    // port (the proxy's `authservice` stays right).
    const int port = service.port();
    EXPECT_EQ(service.stop(), 0);
    EXPECT_TRUE(has(curl_ntlm(service, with_backslash(vtest::SAMBA_USER), vtest::SAMBA_PASSWORD).out,
                    "status=000"));
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.port(), port);
    EXPECT_TRUE(has(curl_ntlm(service, with_backslash(vtest::SAMBA_USER), vtest::SAMBA_PASSWORD).out,
                    "status=200"));
}

// Writes `text` on a new connection and returns what comes back until the
// service closes it.
std::string exchange_raw(int port, const std::string& text) {
    const int fd = vtest::connect_loopback(port);
    if (fd < 0) return "";
    if (!text.empty()) send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string answer = vtest::read_until_closed(fd, 10s);
    ::close(fd);
    return answer;
}

TEST_F(AuthdSamba, MisbehavingClientsAreRefusedAndTheServiceGoesOn) {
    vtest::AuthService service(*samba_, {.args = {"--timeout", "1"}});
    const std::string type1 = "TlRMTVNTUAABAAAABoIIAAAAAAAAAAAAAAAAAAAAAAA=";
    auto relay = [](const std::string& credential, const std::string& extra = "") {
        return "GET http://velostrim-auth/authenticate HTTP/1.1\r\nHost: velostrim-auth\r\nX-Forwarded-For: "
               "10.1.2.3\r\nProxy-Authorization: " +
               credential + "\r\n" + extra + "Connection: Keep-Alive\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string text;
        const char* status;
    };
    const Case cases[] = {
        {"garbage token", relay("NTLM %%%garbage%%%"), "HTTP/1.1 400 "},
        {"a type 3 first", relay("NTLM TlRMTVNTUAADAAAAGAAYAEAAAAAYABgAWAAAAAAAAAA="), "HTTP/1.1 407 "},
        {"an oversized header", relay("NTLM " + type1, "X-Pad: " + std::string(20000, 'p') + "\r\n"), "HTTP/1.1 431 "},
        {"a silent client", "", "HTTP/1.1 408 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = exchange_raw(service.port(), c.text);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        EXPECT_TRUE(has(answer, "Connection: close\r\n")) << answer;
        EXPECT_TRUE(service.running());
    }
    // A type 1 that is only a signature and a type goes to ntlm_auth: its
    // refusal (or a broken helper, replaced) ends that connection only.
    EXPECT_EQ(exchange_raw(service.port(), relay("NTLM TlRMTVNTUAABAAAA")).rfind("HTTP/1.1 ", 0), 0u);
    const vtest::ToolResult ok = curl_ntlm(service, with_backslash(vtest::SAMBA_USER), vtest::SAMBA_PASSWORD);
    EXPECT_TRUE(has(ok.out, "status=200")) << ok.out;
}

TEST_F(AuthdSamba, HandshakesInParallelAllSucceed) {
    vtest::AuthService service(*samba_, {.helpers = 2});
    constexpr int CLIENTS = 8;
    std::atomic<int> accepted{0};
    std::vector<std::thread> clients;
    std::vector<std::string> outputs(CLIENTS);
    for (int i = 0; i < CLIENTS; ++i)
        clients.emplace_back([&, i] {
            const vtest::ToolResult r = curl_ntlm(service, with_backslash(vtest::SAMBA_USER), vtest::SAMBA_PASSWORD);
            outputs[i] = r.out;
            if (has(r.out, "status=200") && has(r.out, "Proxy-Authenticate: VELOTEST\\ftp")) ++accepted;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(accepted, CLIENTS) << outputs[0];
}

TEST_F(AuthdSamba, TheDirectoryReportsTheUsersDnAndGroups) {
    if (!vtest::slapd_available()) GTEST_SKIP() << "slapd is not installed";
    vtest::SlapdPeer ldap;
    ASSERT_TRUE(ldap.running());
    // The domain's user "ftp" in the directory, member of "staff" (the
    // memberof overlay writes the user's memberOf).
    const std::string ldif =
        "dn: uid=ftp,ou=people,dc=example,dc=test\nobjectClass: inetOrgPerson\nuid: ftp\ncn: FTP User\nsn: User\n";
    const std::string modify = "dn: cn=staff,ou=groups,dc=example,dc=test\nchangetype: modify\nadd: member\nmember: "
                               "uid=ftp,ou=people,dc=example,dc=test\n";
    const std::string admin = " -x -H ldap://127.0.0.1:" + std::to_string(ldap.port()) +
                              "/ -D cn=admin,dc=example,dc=test -w adminpw";
    ASSERT_TRUE(vtest::run_shell({}, "printf '%s' " + vtest::shell_quoted(ldif) + " | ldapadd" + admin, 10).ok());
    ASSERT_TRUE(vtest::run_shell({}, "printf '%s' " + vtest::shell_quoted(modify) + " | ldapmodify" + admin, 10).ok());

    vtest::TempDir dir;
    const std::string pwfile = dir.write("bindpw", std::string(vtest::LDAP_READER_PASSWORD) + "\n");
    vtest::AuthService service(
        *samba_, {.args = {"--ldap-uri", "ldap://127.0.0.1:" + std::to_string(ldap.port()) + "/", "--ldap-base",
                           vtest::LDAP_SUFFIX, "--ldap-filter", "(&(objectClass=inetOrgPerson)(uid=%s))",
                           "--ldap-binddn", vtest::LDAP_READER_DN, "--ldap-bindpw-file", pwfile}});
    const vtest::ToolResult ok = curl_ntlm(service, with_backslash(vtest::SAMBA_USER), vtest::SAMBA_PASSWORD);
    EXPECT_TRUE(has(ok.out, "< HTTP/1.1 200 OK")) << ok.out;
    EXPECT_TRUE(has(ok.out, "< Location: uid=ftp,ou=people,dc=example,dc=test;staff\r")) << ok.out;
    EXPECT_EQ(ldap.bind_before_search("uid=ftp"), std::string(vtest::LDAP_READER_DN));
    EXPECT_FALSE(has(vtest::read_log(service.log_file()), vtest::LDAP_READER_PASSWORD));

    // Once the directory is gone the user is still proven, without Location.
    ldap.stop();
    const vtest::ToolResult without = curl_ntlm(service, with_backslash(vtest::SAMBA_USER), vtest::SAMBA_PASSWORD);
    EXPECT_TRUE(has(without.out, "status=200")) << without.out;
    EXPECT_FALSE(has(without.out, "< Location:")) << without.out;
}

}  // namespace

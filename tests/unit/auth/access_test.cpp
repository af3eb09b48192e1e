// The access policy's decisions over a connection built in the test:
// admission by socket and address, credentials against literal and
// authenticating entries (verdicts taken from a seeded password cache, so
// no PAM stack is asked), the fallback for credentials no entry takes, and
// what the processor answers: challenges, refusals, the "password" command.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/access.h"
#include "auth/password_cache.h"
#include "base/connection.h"
#include "base/settings.h"
#include "http/header.h"
#include "http/misc.h"
#include "http/record.h"
#include "log_capture.h"
#include "net/filebuf.h"
#include "section_support.h"
#include "section_xml.h"

namespace {

struct Entry {
    std::string ipranges = "127.0.0.1";
    bool authenticate = false;
    std::string username{};
    std::string password{};
    std::string allow = "proxy,transparent,connect,urlcommands,bypass";
    std::string bypass{};
    std::string profiles{};
    std::string ldapprofiles{};

    // Name/value pairs that SectionXml writes as the entry's attributes; `authenticate` stays a
    // bool.
    vtest::Fields fields() const {
        return {{"ldapprofiles", ldapprofiles}, {"ipranges", ipranges}, {"authenticate", authenticate},
                {"username", username},         {"password", password}, {"allow", allow},
                {"bypass", bypass},             {"profiles", profiles}};
    }
};

class AccessTest : public vtest::LogCaptureTest {
protected:
    // proxyhost is the realm every challenge names, and the host a transparent request must name
    // to reach the proxy itself. Each test gets a fresh password cache, so seeded verdicts never
    // carry over between tests.
    void SetUp() override {
        LogCaptureTest::SetUp();
        proxyhost = "proxy.test";
        g.password_cache = password_cache_create(101);
        section_.make(access_section);
    }
    // Undoes SetUp in reverse order: the section is released before log capture ends.
    void TearDown() override {
        section_.reset();
        LogCaptureTest::TearDown();
    }

    // Allow entries are written before deny entries; `allowfirst` and `ntlm` become attributes of
    // the access element. Tests call this again between steps to change the rules on the same
    // section.
    void configure(const std::vector<Entry>& allow, const std::vector<Entry>& deny = {}, bool allowfirst = true,
                   bool ntlm = false) {
        vtest::SectionXml x("access");
        x.set({{"allowfirst", allowfirst}, {"ntlm", ntlm}});
        for (const Entry& e : allow) x.entry("allow", e.fields());
        for (const Entry& e : deny) x.entry("deny", e.fields());
        vtest::configure(*section_, x.xml());
    }

    // A fresh connection from 127.0.0.1 with the request `head` (its request
    // line and header lines, without the blank line).
    std::unique_ptr<CONNECTION_T> connection(const std::string& head) {
        // Fixed client address and listening port 3128, which the refusal log line names. The
        // blank line completes the head; a failed parse is reported with the head that caused it.
        std::unique_ptr<CONNECTION_T> c(connection_new());
        c->ip = "127.0.0.1";
        c->interface = "127.0.0.1";
        c->port = 3128;
        c->request = http_header_parse_request(head + "\r\n\r\n");
        EXPECT_TRUE(c->request) << head;
        return c;
    }
    // The header line carrying "user:password" in base64, as a proxy client sends it.
    static std::string basic(const std::string& user, const std::string& password) {
        return "Proxy-Authorization: Basic " + to64frombits(user + ":" + password);
    }
    // A proxy-form GET carrying Basic credentials; tests also pass the same user and password to
    // check_and_setup directly.
    std::unique_ptr<CONNECTION_T> with_credentials(const std::string& user, const std::string& password) {
        return connection("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n" + basic(user, password));
    }

    vtest::ScopedSection<AccessSection> section_;
};

// No trailing line end, so cases append "\r\n" and further header lines.
const std::string GET = "GET http://a.test/ HTTP/1.1\r\nHost: a.test";

TEST_F(AccessTest, AdmissionByAddressNeverByForwardedFor) {
    configure({{.ipranges = "10.0.0.0-10.255.255.255", .allow = "proxy"}, {.bypass = "filter,cookie", .profiles = "lan,staff"}});
    auto c = connection(GET);
    c->bypass = 0x100;
    ASSERT_TRUE(section_->check_and_setup(c.get()));
    EXPECT_EQ(c->username, "anonymous@127.0.0.1");
    EXPECT_EQ(c->allow, ALLOW_PROXY | ALLOW_TRANSPARENT | ALLOW_CONNECT | ALLOW_URLCOMMANDS | ALLOW_BYPASS);
    EXPECT_EQ(c->bypass, 0x100u | 0x1 | 0x10);  // added to what the request had
    EXPECT_EQ(c->profiles, (std::vector<std::string>{"lan", "staff"}));
    EXPECT_FALSE(c->auth_flags & AUTH_PENDING);

    // A client claiming an address of the allowed range is still the
    // client it connected as.
    configure({{.ipranges = "10.0.0.0-10.255.255.255"}});
    // Only the real peer address counts: the header names an address inside the range, yet the
    // client is refused and the refusal is recorded as a 403 with the section's names.
    c = connection(GET + "\r\nX-Forwarded-For: 10.9.9.9");
    EXPECT_FALSE(section_->check_and_setup(c.get()));
    EXPECT_EQ(c->log.cache_code, 9);
    EXPECT_EQ(c->log.status, 403);
    EXPECT_EQ(c->log.filter_name, "access-section");
    EXPECT_EQ(c->log.filter_reason, "access policy restrictions");
    EXPECT_TRUE(logged("[IP:127.0.0.1] access policy has refused connection on port 3128"));
    // Nor does an unreadable claim escape a deny entry.
    configure({}, {{.ipranges = "127.0.0.0-127.255.255.255"}}, false);
    c = connection(GET + "\r\nX-Forwarded-For: not-an-address");
    EXPECT_FALSE(section_->check_and_setup(c.get()));
}

// Wrong users and wrong passwords never get through, whichever kind of entry
// asks for them: they are challenged again.
TEST_F(AccessTest, CredentialsAgainstEachKindOfEntry) {
    // check_and_setup returns true in every case. Bad credentials do not refuse the client; they
    // leave AUTH_PENDING set, which means a new challenge. The authenticating entry's username is
    // a pattern, and the literal entry compares the whole password, so "build" fails.
    update_password_cache("alice", "secret", PASSWORD_ACCEPTED);
    update_password_cache("alice", "wrong", PASSWORD_REJECTED);
    const Entry authenticating{.authenticate = true, .username = "^alice$"};
    const Entry literal{.username = "bob", .password = "builder"};
    struct Case {
        const char* name;
        Entry entry;
        std::string user, password;
        bool admitted;
    } cases[] = {
        {"authenticating: right password", authenticating, "alice", "secret", true},
        {"authenticating: wrong password", authenticating, "alice", "wrong", false},
        {"authenticating: wrong user", authenticating, "eve", "anything", false},
        {"literal: right password", literal, "bob", "builder", true},
        {"literal: wrong password", literal, "bob", "wrong", false},
        {"literal: password prefix", literal, "bob", "build", false},
        {"literal: wrong user", literal, "eve", "builder", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        configure({t.entry});
        auto c = with_credentials(t.user, t.password);
        EXPECT_TRUE(section_->check_and_setup(c.get(), t.user, t.password));
        EXPECT_EQ(!(c->auth_flags & AUTH_PENDING), t.admitted);
        if (t.admitted) {
            EXPECT_EQ(c->username, t.user + "@127.0.0.1");
        }
    }
    // Shows that the seeded rejection was consulted rather than some other check.
    EXPECT_TRUE(logged("[IP:127.0.0.1] password cache: authentication failed for alice"));
}

TEST_F(AccessTest, AConnectionProvenBySignOnVouchesForItsOwnUserOnly) {
    // bob's password is known to be wrong; nothing is known of alice's.
    update_password_cache("bob", "anything", PASSWORD_REJECTED);
    struct Case {
        const char* name;
        std::string pattern, user;
        bool admitted;
    } cases[] = {
        {"the proven user, any password", "", "alice@VELO.TEST", true},
        {"another user is verified as anywhere", "", "bob", false},
        {"another user the pattern takes", "^bob$", "bob", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        configure({{.authenticate = true, .username = t.pattern}});
        auto c = with_credentials(t.user, "anything");
        c->auth_stage = AUTH_STAGE_PROVEN;
        c->auth_user = "alice@VELO.TEST";
        EXPECT_TRUE(section_->check_and_setup(c.get(), t.user, "anything"));
        EXPECT_EQ(!(c->auth_flags & AUTH_PENDING), t.admitted);
        if (t.admitted) {
            EXPECT_EQ(c->username, t.user + "@127.0.0.1");
        }
    }
}

TEST_F(AccessTest, TheFallbackAdmitsAnonymouslyOrRefuses) {
    // An entry that asks for nothing admits a client whose credentials
    // match no entry, without taking the claimed name.
    configure({{}});
    // An empty Entry asks for nothing, so the unknown name is not taken and the client is named
    // anonymous.
    auto c = with_credentials("eve", "x");
    EXPECT_TRUE(section_->check_and_setup(c.get(), "eve", "x"));
    EXPECT_FALSE(c->auth_flags & AUTH_PENDING);
    EXPECT_EQ(c->username, "anonymous@127.0.0.1");

    // A client no entry takes is refused as without credentials.
    configure({{.ipranges = "10.0.0.0-10.255.255.255"}});
    // A client outside every range is refused outright (false), not challenged.
    c = with_credentials("eve", "x");
    EXPECT_FALSE(section_->check_and_setup(c.get(), "eve", "x"));
    EXPECT_EQ(c->log.filter_name, "access-section");

    // Credentials the request does not carry in its header: challenged.
    configure({{.authenticate = true, .username = "^alice$"}});
    c = connection(GET);
    // The user given as an argument still shows in the failure log, though the request carries no
    // header.
    EXPECT_TRUE(section_->check_and_setup(c.get(), "eve", "x"));
    EXPECT_TRUE(c->auth_flags & AUTH_PENDING);
    EXPECT_TRUE(logged("[IP:127.0.0.1] authentication failed for eve@127.0.0.1"));
}

TEST_F(AccessTest, OverlongOrEmptyCredentialsAreNotVerified) {
    configure({{.authenticate = true}});
    // 511 characters, one past the limit the log line states, so even a cached acceptance is not
    // used. An empty password is likewise left pending; only the length message is checked.
    const std::string long_name(511, 'a');
    update_password_cache(long_name, "pw", PASSWORD_ACCEPTED);
    for (const auto& [user, password] : {std::pair{long_name, std::string("pw")}, {"alice", ""}}) {
        auto c = with_credentials(user, password);
        EXPECT_TRUE(section_->check_and_setup(c.get(), user, password));
        EXPECT_TRUE(c->auth_flags & AUTH_PENDING);
    }
    EXPECT_TRUE(logged("[IP:127.0.0.1] authentication failed either username or password is more than 510 characters"));
}

TEST_F(AccessTest, LdapProfilesOfAnAuthenticatingEntry) {
    update_password_cache("alice", "secret", PASSWORD_ACCEPTED);
    configure({{.authenticate = true, .ldapprofiles = "cn=staff"}});
    auto c = with_credentials("alice", "secret");
    // "cn=staff" is among the connection's LDAP profiles, so the entry's ldapprofiles condition
    // holds for alice.
    c->ldap_profiles = {"uid=alice", "cn=staff"};
    EXPECT_TRUE(section_->check_and_setup(c.get(), "alice", "secret"));
    EXPECT_FALSE(c->auth_flags & AUTH_PENDING);
    // Tested only once a name is known: without one the entry applies and
    // asks for it.
    c = connection(GET);
    EXPECT_TRUE(section_->check_and_setup(c.get()));
    EXPECT_TRUE(c->auth_flags & AUTH_PENDING);
}

// What the processor leaves in the connection: the challenge, the
// refusal, the admission.
TEST_F(AccessTest, TheProcessorChallengesRefusesOrAdmits) {
    update_password_cache("alice", "secret", PASSWORD_ACCEPTED);
    struct Case {
        const char* name;
        bool ntlm;
        std::string head;
        int result;
        // `result` 1 means access_auth built a response; 0 means it admitted the request and left
        // none. A proxy-form request gets 407 with Proxy-Authenticate, an origin-form one gets 401
        // with WWW-Authenticate. With NTLM on, Negotiate and NTLM are offered before Basic, and
        // the vector comparison checks that order. A request to the proxy's own host is admitted,
        // the name matched regardless of case and with a port.
        int status;  // of c->response; 0 for none
        std::vector<std::string> offers;
    } cases[] = {
        {"no credentials", false, GET, 1, 407, {"Basic realm=\"proxy.test\""}},
        {"NTLM offered first", true, GET, 1, 407, {"Negotiate", "NTLM", "Basic realm=\"proxy.test\""}},
        {"a transparent request", false, "GET / HTTP/1.1\r\nHost: a.test", 1, 401, {"Basic realm=\"proxy.test\""}},
        {"good credentials", false, GET + "\r\n" + basic("alice", "secret"), 0, 0, {}},
        {"credentials that do not decode count as none", false, GET + "\r\nProxy-Authorization: Basic ###", 1, 407,
         {"Basic realm=\"proxy.test\""}},
        {"no scheme", false, GET + "\r\nProxy-Authorization: YWxpY2U6c2VjcmV0", 1, 407,
         {"Basic realm=\"proxy.test\""}},
        {"NTLM is not taken yet", true, GET + "\r\nProxy-Authorization: NTLM TlRMTVNTUAABAAAA", 1, 407,
         {"Negotiate", "NTLM", "Basic realm=\"proxy.test\""}},
        {"a transparent request's Authorization for another host", false,
         "GET / HTTP/1.1\r\nHost: a.test\r\nAuthorization: Basic " + to64frombits("alice:secret"), 1, 401,
         {"Basic realm=\"proxy.test\""}},
        {"a transparent request to the proxy itself", false,
         "GET / HTTP/1.1\r\nHost: PROXY.test:3128\r\nAuthorization: Basic " + to64frombits("alice:secret"), 0, 0, {}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        configure({{.authenticate = true}}, {}, true, t.ntlm);
        auto c = connection(t.head);
        Filebuf body;
        EXPECT_EQ(access_auth(c.get(), &body), t.result);
        EXPECT_EQ(c->response ? c->response->code : 0, t.status);
        if (!c->response) {
            EXPECT_FALSE(c->auth_flags & AUTH_PENDING);
            EXPECT_EQ(c->username, "alice@127.0.0.1");
            EXPECT_EQ(c->log.status, 200);
            continue;
        }
        std::vector<std::string> offers;
        // Which challenge header to collect depends on the expected status.
        const char* name = t.status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
        for (const HTTP_HEADER& h : c->response->headers)
            if (h.name == name) offers.push_back(h.value);
        EXPECT_EQ(offers, t.offers);
        EXPECT_EQ(c->client_keepalive, 0);  // the client comes back on a new connection
        EXPECT_EQ(c->log.cache_code, 9);
        EXPECT_EQ(c->log.filter_name, "access-restrictions");
        // The logged status is compared only for the cases without NTLM.
        if (!t.ntlm) {
            EXPECT_EQ(c->log.status, t.status);
        }
    }
}

TEST_F(AccessTest, TheProcessorRefusesAClientOutsideTheRules) {
    configure({{.ipranges = "10.0.0.0-10.255.255.255"}});
    // Refused the same way with or without good credentials. The response sent is the template's,
    // while the log records 403.
    for (const std::string& head : {GET, GET + "\r\n" + basic("alice", "secret")}) {
        auto c = connection(head);
        Filebuf body;
        EXPECT_EQ(access_auth(c.get(), &body), 1);
        ASSERT_NE(c->response, nullptr);
        // The "noaccess" template answers (none is configured here: an empty
        // page with status 200); the record is the refusal's.
        EXPECT_EQ(c->response->code, 200);
        EXPECT_EQ(c->log.status, 403);
        EXPECT_EQ(c->log.cache_code, 9);
    }
    EXPECT_TRUE(logged("[IP:127.0.0.1] Access Denied by Access Restrictions"));
}

TEST_F(AccessTest, ThePasswordCommandForgetsOneRecord) {
    configure({{.authenticate = true}});
    update_password_cache("alice", "secret", PASSWORD_ACCEPTED);
    update_password_cache("alice", "old", PASSWORD_REJECTED);
    // Two records exist for alice and each command forgets one, so the counts are 1, then 1, then
    // 0 once none are left.
    for (const char* count : {"1", "1", "0"}) {
        auto c = connection(GET);
        c->url_commands.push_back({"password", std::string("alice")});
        Filebuf body;
        EXPECT_EQ(access_auth(c.get(), &body), 1);
        ASSERT_NE(c->response, nullptr);
        EXPECT_EQ(c->variables["USERNAME"], "alice");
        EXPECT_EQ(c->variables["PASSCOUNT"], count);
    }
    EXPECT_TRUE(logged("[IP:127.0.0.1] 1 records for user: alice flushed from cache"));
    EXPECT_EQ(check_password_cache("alice"), PASSWORD_NONE);
}

TEST_F(AccessTest, PamFailuresAreLoggedAndTheWrongOnesCached) {
    configure({{.authenticate = true}});
    struct Case {
        int code;
        const char* line;
        bool cached;
    } cases[] = {
        {7, "[pam: 7: PAM_AUTH_ERR] Authentication failure", true},
        {6, "[pam: 6: PAM_PERM_DENIED] Permission denied", true},
        {10, "[pam: 10: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module", true},
        {9, "[pam: 9: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication "
            "information",
         false},
        {4, "[pam: 4: PAM_SYSTEM_ERR] System error", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.code);
        // A distinct user per code, so cached rejections from earlier cases cannot affect later
        // ones.
        const std::string user = "user" + std::to_string(t.code);
        section_->display_pam_msg(t.code, user, "pw");
        EXPECT_TRUE(logged(std::string("error: security: ") + t.line));
        // Codes 7, 6 and 10 leave a cached rejection for that user and password; 9 and 4 leave
        // nothing cached.
        EXPECT_EQ(check_password_cache(user, "pw"), t.cached ? PASSWORD_REJECTED : PASSWORD_NONE);
    }
}

}  // namespace

// The ldap section seen from outside: the real server importing the users
// of a real slapd at start-up and from its refresh timer, binding as the
// service account with a password it keeps encrypted, and over ldaps://
// trusting only the CA its environment names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "http_peers.h"
#include "ldap_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// "-d": security lines with their debug lines, errors, warnings, network.
const std::string LOG_MASK = std::to_string(0x8000000 | 0x2000000 | 0x1000000 | 0x800000 | 0x2);

std::string config(const std::vector<vtest::LdapEntryXml>& entries) {
    return vtest::loopback_access_xml() + vtest::general_settings_xml() + vtest::ldap_section_xml(entries);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A directory that is down when the proxy starts is imported by the refresh
// timer (every -P expiry seconds) once it answers.
TEST(LdapDirectory, RefreshImportsOnceTheDirectoryAnswers) {
    if (!vtest::slapd_available()) GTEST_SKIP() << "slapd is not installed";
    vtest::SlapdPeer slapd(vtest::SlapdPeer::Options{.start = false});
    vtest::ProxyUnderTest proxy(config({vtest::ldap_entry_for(slapd)}), {"-P", "8111:2", "-d", LOG_MASK});

    const std::string refused =
        "[LDAP:-1:Can't contact LDAP server] bind failed, server 127.0.0.1:" + std::to_string(slapd.port());
    EXPECT_TRUE(vtest::wait_until([&] { return has(proxy.error_log(), refused); }, 5s, "the failed import"))
        << proxy.error_log();
    EXPECT_FALSE(has(proxy.error_log(), "ldap: entries returned"));

    ASSERT_TRUE(slapd.start());
    EXPECT_TRUE(vtest::wait_until([&] { return has(proxy.error_log(), "ldap: entries returned [3] refreshed [3]"); },
                                  20s, "the refresh"))
        << proxy.error_log();

    // It searched as the service account, whose password it never wrote.
    EXPECT_EQ(slapd.bind_before_search("(uid=*)"), vtest::LDAP_READER_DN);
    const std::string log = proxy.error_log();
    EXPECT_TRUE(has(log, std::string("user:") + vtest::LDAP_READER_DN + " pwd:*****")) << log;
    EXPECT_FALSE(has(log, vtest::LDAP_READER_PASSWORD)) << log;

    // The key of stored bind passwords was made beside the configuration.
    struct stat st;
    ASSERT_EQ(stat(proxy.dir().file("velostrim.xml.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ldaps:// with the CA given in LDAPTLS_CACERT: the directory's own CA lets
// the import through; another one fails closed.
TEST(LdapDirectory, LdapsTrustsOnlyTheGivenCa) {
    if (!vtest::slapd_available()) GTEST_SKIP() << "slapd is not installed";
    vtest::SlapdPeer slapd(vtest::SlapdPeer::Options{.tls = true});
    vtest::TempDir stranger;
    ASSERT_TRUE(vtest::make_test_certificate(stranger));
    struct Case {
        const char* name;
        std::string ca;
        bool imports;
    } cases[] = {
        {.name = "the directory's CA", .ca = slapd.ca_file(), .imports = true},
        {.name = "another CA", .ca = stranger.file("cert.pem"), .imports = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::ProxyUnderTest proxy(config({vtest::ldap_entry_for(slapd, true)}), {"-d", LOG_MASK},
                                    {"/usr/bin/env", "LDAPTLS_CACERT=" + c.ca});
        // The configuration's import is over before the proxy listens.
        const std::string done = c.imports ? "ldap: entries returned [3] refreshed [3]"
                                           : "bind failed, server 127.0.0.1:" + std::to_string(slapd.tls_port());
        EXPECT_TRUE(vtest::wait_until([&] { return has(proxy.error_log(), done); }, 5s, done)) << proxy.error_log();
        EXPECT_EQ(has(proxy.error_log(), "ldap: entries returned"), c.imports);
    }
}

}  // namespace

namespace {

// Logging in through the proxy with directory users: an entry for the
// directory group cn=staff admits alice and bob (staff) and refuses carol;
// a directory that is down decides nothing and is not remembered, so the
// same user logs in at once when it is back.
TEST(LdapDirectory, AnEntryForAGroupAdmitsItsMembersByTheirDirectoryPasswords) {
    if (!vtest::slapd_available()) GTEST_SKIP() << "slapd is not installed";
    vtest::SlapdPeer slapd;
    vtest::ScriptedOrigin origin(
        vtest::ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: no-store\r\n\r\nok"));
    vtest::ProxyUnderTest proxy(vtest::ldap_access_xml("cn=staff") + vtest::general_settings_xml() +
                                    vtest::ldap_section_xml({vtest::ldap_entry_for(slapd)}),
                                {"-d", LOG_MASK});
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    auto get = [&](const std::string& user, const std::string& password) {
        return vtest::proxy_request(proxy.port(), "GET " + url + " HTTP/1.1\r\nHost: origin\r\nProxy-Authorization: Basic " +
                                                      vtest::basic_credentials(user, password) + "\r\n\r\n");
    };
    EXPECT_EQ(get("alice", "secret").status, 200);
    EXPECT_EQ(get("alice", "wrong").status, 407);
    EXPECT_EQ(get("carol", "anything").status, 407);

    slapd.stop();
    EXPECT_EQ(get("bob", "builder").status, 407);
    EXPECT_TRUE(vtest::wait_until(
        [&] { return has(proxy.error_log(), "Authentication could not be performed"); }, 5s,
        "the undecided password check"))
        << proxy.error_log();
    ASSERT_TRUE(slapd.start());
    EXPECT_EQ(get("bob", "builder").status, 200) << proxy.error_log();
    EXPECT_FALSE(has(proxy.error_log(), "builder")) << proxy.error_log();
}

// A name the directory does not know is searched for once; the requests
// that follow within the minute do not ask the directory again (a client, or
// a domain sign-on naming users the directory lacks, cannot turn the proxy
// into a load generator against it).
TEST(LdapDirectory, AnUnknownUserIsSearchedForOnceAMinute) {
    if (!vtest::slapd_available()) GTEST_SKIP() << "slapd is not installed";
    vtest::SlapdPeer slapd;
    vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    vtest::ProxyUnderTest proxy(config({vtest::ldap_entry_for(slapd)}), {"-d", LOG_MASK});
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    const std::string searched = "LDAP: entry domain:[";
    auto searches = [&] {
        std::size_t n = 0;
        const std::string log = proxy.error_log();
        for (std::size_t at = log.find(searched); at != std::string::npos; at = log.find(searched, at + 1)) n++;
        return n;
    };
    const std::size_t before = searches();
    for (int i = 0; i < 3; i++)
        vtest::proxy_request(proxy.port(), "GET " + url + " HTTP/1.1\r\nHost: origin\r\nProxy-Authorization: Basic " +
                                               vtest::basic_credentials("nosuch", "x") + "\r\n\r\n");
    EXPECT_EQ(searches() - before, 1u) << proxy.error_log();
}

}  // namespace

#pragma once
// An LDAP directory for the tests on 127.0.0.1: a private slapd with a
// small fixed directory, started and stopped (and restarted on the same
// ports) by the test, optionally with LDAP over TLS. Also the configuration
// the proxy needs to use it. Every wait has a deadline.
//
// The directory (suffix dc=example,dc=test):
//   cn=reader,dc=example,dc=test   service account, password "readerpw"
//   uid=alice,ou=people,...        password "secret" (in clear), memberOf cn=staff and cn=admins
//   uid=bob,ou=people,...          password "builder" (stored {SSHA}), memberOf cn=staff
//   uid=carol,ou=people,...        no password: every bind as carol fails
//   cn=staff,ou=groups,...         groupOfNames: alice, bob
//   cn=admins,ou=groups,...        groupOfNames: alice
//   cn=users,ou=groups,...         posixGroup, memberUid alice, bob
// Anonymous clients may bind and read everything but passwords.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "test_support.h"

namespace vtest {

// Whether slapd, slapadd and ldapsearch are installed (scripts/install-deps
// installs them); the tests skip without them, and a SlapdPeer then does
// nothing.
bool slapd_available();

constexpr const char* LDAP_SUFFIX = "dc=example,dc=test";
constexpr const char* LDAP_READER_DN = "cn=reader,dc=example,dc=test";
constexpr const char* LDAP_READER_PASSWORD = "readerpw";
// The DN of a user of the directory: "uid=<login>,ou=people,dc=example,dc=test".
std::string ldap_user_dn(const std::string& login);

class SlapdPeer {
public:
    struct Options {
        // Also serve ldaps:// on tls_port() with a self-signed certificate
        // for `cert_names` (subjectAltName form); ca_file() is its CA.
        bool tls = false;
        std::string cert_names = "DNS:localhost,IP:127.0.0.1";
        // Start at once; otherwise the ports are chosen and the data loaded,
        // and start() runs the server.
        bool start = true;
    };
    SlapdPeer() : SlapdPeer(Options{}) {}
    explicit SlapdPeer(Options options);
    ~SlapdPeer();
    SlapdPeer(const SlapdPeer&) = delete;
    SlapdPeer& operator=(const SlapdPeer&) = delete;

    // (Re)starts the server on the same ports and data; waits until a
    // search is answered.
    testing::AssertionResult start();
    // Stops it (SIGTERM, then SIGKILL) and waits for it to end.
    void stop();
    bool running() const { return daemon_ && daemon_->running(); }

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    std::string ca_file() const { return dir_.file("cert.pem"); }
    // What the server logged ("-d stats": connections, binds, searches),
    // over every run.
    std::string log() const;
    // The DN of the last bind made on the connection of the last search
    // whose filter contains `filter_part`, before that search ("" for an
    // anonymous bind); nullopt when there is no such search or no bind
    // before it on its connection.
    std::optional<std::string> bind_before_search(const std::string& filter_part) const;

private:
    TempDir dir_;
    Options options_;
    int port_ = 0;
    int tls_port_ = 0;
    // Made once the data is loaded; mutable: running() asks whether it
    // has ended.
    mutable std::optional<Daemon> daemon_;
};

// One directory entry of the proxy's ldap section, as the test writes it.
struct LdapEntryXml {
    std::string server = "127.0.0.1";
    int port = 389;
    bool ssl = false;
    std::string binddn = LDAP_READER_DN;
    std::string bindpassword = LDAP_READER_PASSWORD;
    std::string basedn = LDAP_SUFFIX;
    std::string domain = "example.test";
    std::string userfilter = "&(objectClass=inetOrgPerson)";
    std::string groupfilter;
    std::string loginattributes = "uid";
    std::string groupattributes = "memberOf";
    int sizelimit = 1024;
    bool enabled = true;
};
// An entry for the peer's plain (or, with `ssl`, its TLS) port.
LdapEntryXml ldap_entry_for(const SlapdPeer& peer, bool ssl = false);

// The proxy's "ldap" section with these entries.
std::string ldap_section_xml(const std::vector<LdapEntryXml>& entries, bool enabled = true);

// An access section whose only entry admits, on 127.0.0.1, users who
// authenticate and have one of the LDAP profiles of `ldapprofiles` (a
// comma-separated list such as "cn=staff": alice and bob have it, carol not).
std::string ldap_access_xml(const std::string& ldapprofiles);

}  // namespace vtest

// The LDAP directory of the tests: a private slapd.

#include "ldap_peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "http_peers.h"

namespace vtest {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The tools are run by absolute path; slapd_available() checks each one for execute permission.
const char* const SLAPD = "/usr/sbin/slapd";
const char* const SLAPADD = "/usr/sbin/slapadd";
const char* const LDAPSEARCH = "/usr/bin/ldapsearch";

// OpenLDAP 2.5 in a private directory: the system schemas, an mdb database
// under @DIR@/db, the memberof overlay. Anonymous clients may bind with a
// password and read everything but passwords. @TLS@ names the certificate
// when the server also speaks ldaps://.
const char* const SLAPD_CONF = R"(include     /etc/ldap/schema/core.schema
include     /etc/ldap/schema/cosine.schema
include     /etc/ldap/schema/inetorgperson.schema
include     /etc/ldap/schema/nis.schema
modulepath  /usr/lib/ldap
moduleload  back_mdb
moduleload  memberof
pidfile     @DIR@/slapd.pid
argsfile    @DIR@/slapd.args
loglevel    stats
@TLS@
access to attrs=userPassword
    by anonymous auth
    by self read
    by * none
access to * by * read

database    mdb
maxsize     67108864
suffix      "dc=example,dc=test"
rootdn      "cn=admin,dc=example,dc=test"
rootpw      adminpw
directory   @DIR@/db
index       objectClass,uid,cn,memberUid,member eq
overlay     memberof
)";

// slapadd does not run the memberof overlay: memberOf is written here.
const char* const DATA_LDIF = R"(dn: dc=example,dc=test
objectClass: dcObject
objectClass: organization
dc: example
o: Example Test

dn: cn=reader,dc=example,dc=test
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: reader
description: service account the proxy binds as to import users
userPassword: readerpw

dn: ou=people,dc=example,dc=test
objectClass: organizationalUnit
ou: people

dn: ou=groups,dc=example,dc=test
objectClass: organizationalUnit
ou: groups

dn: uid=alice,ou=people,dc=example,dc=test
objectClass: inetOrgPerson
objectClass: posixAccount
uid: alice
cn: Alice Liddell
sn: Liddell
mail: alice@example.test
uidNumber: 10001
gidNumber: 10000
homeDirectory: /home/alice
userPassword: secret
memberOf: cn=staff,ou=groups,dc=example,dc=test
memberOf: cn=admins,ou=groups,dc=example,dc=test

dn: uid=bob,ou=people,dc=example,dc=test
objectClass: inetOrgPerson
objectClass: posixAccount
uid: bob
cn: Bob Builder
sn: Builder
uidNumber: 10002
gidNumber: 10000
homeDirectory: /home/bob
userPassword: {SSHA}u1NttDyJO9CZdLn2uVBkh30zzES+Pe7H
memberOf: cn=staff,ou=groups,dc=example,dc=test

dn: uid=carol,ou=people,dc=example,dc=test
objectClass: inetOrgPerson
uid: carol
cn: Carol Nopass
sn: Nopass

dn: cn=staff,ou=groups,dc=example,dc=test
objectClass: groupOfNames
cn: staff
member: uid=alice,ou=people,dc=example,dc=test
member: uid=bob,ou=people,dc=example,dc=test

dn: cn=admins,ou=groups,dc=example,dc=test
objectClass: groupOfNames
cn: admins
member: uid=alice,ou=people,dc=example,dc=test

dn: cn=users,ou=groups,dc=example,dc=test
objectClass: posixGroup
cn: users
gidNumber: 10000
memberUid: alice
memberUid: bob
)";

// Same scanning rule as elsewhere: the search resumes after the inserted text, so a replacement
// that contains `from` is not expanded again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs a command quietly; whether it exited with 0.
bool quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

// All three tools must be executable; one missing tool makes every SlapdPeer a no-op.
bool slapd_available() {
    return access(SLAPD, X_OK) == 0 && access(SLAPADD, X_OK) == 0 && access(LDAPSEARCH, X_OK) == 0;
}

// The login is inserted as written, with no escaping; for example "bob" gives
// "uid=bob,ou=people,dc=example,dc=test".
std::string ldap_user_dn(const std::string& login) { return "uid=" + login + ",ou=people," + LDAP_SUFFIX; }

SlapdPeer::SlapdPeer(Options options) : options_(std::move(options)) {
    // Without the tools daemon_ stays empty, so start() fails with its message and log() returns
    // "".
    if (!slapd_available()) return;
    const std::string& d = dir_.path();
    ::mkdir(dir_.file("db").c_str(), 0700);
    // Stays empty without TLS, so @TLS@ becomes a blank line in slapd.conf.
    std::string tls;
    if (options_.tls) {
        // The certificate and key paths below assume the files land in dir_ as cert.pem and
        // key.pem, and ca_file() names the same cert.pem.
        if (!make_test_certificate(dir_, options_.cert_names)) {
            ADD_FAILURE() << "no test certificate";
            return;
        }
        tls = "TLSCertificateFile " + d + "/cert.pem\nTLSCertificateKeyFile " + d + "/key.pem";
        // Only chosen with TLS; otherwise tls_port_ stays 0.
        tls_port_ = free_port();
    }
    // @DIR@ is replaced before @TLS@; the TLS text already holds full paths, so it needs no
    // further substitution.
    dir_.write("slapd.conf", replace_all(replace_all(SLAPD_CONF, "@DIR@", d), "@TLS@", tls));
    dir_.write("data.ldif", DATA_LDIF);
    // The data is loaded offline, before slapd ever runs, into the db directory the configuration
    // names. A failure leaves daemon_ empty.
    if (!quietly(std::string(SLAPADD) + " -q -f " + d + "/slapd.conf -l " + d + "/data.ldif")) {
        ADD_FAILURE() << "slapadd failed";
        return;
    }
    port_ = free_port();
    std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
    if (options_.tls) urls += " ldaps://127.0.0.1:" + std::to_string(tls_port_) + "/";
    // -d stats: stays in the foreground and logs every operation.
    daemon_.emplace(Daemon::Options{
        .name = "slapd", .argv = {SLAPD, "-f", d + "/slapd.conf", "-h", urls, "-d", "stats"}});
    // A failure is recorded for the test, but the peer is still built, so start() can be tried
    // again.
    if (options_.start) {
        EXPECT_TRUE(start());
    }
}

SlapdPeer::~SlapdPeer() { stop(); }

testing::AssertionResult SlapdPeer::start() {
    if (!daemon_) return testing::AssertionFailure() << "slapd was not set up (is it installed?)";
    // Calling start() on a running server succeeds without a second process.
    if (daemon_->running()) return testing::AssertionSuccess();
    // An anonymous simple (-x) base search of the root entry for namingContexts. LDAPNOINIT=1
    // keeps ldapsearch from reading any ldap.conf or ldaprc, so only the command line applies.
    const std::string probe = std::string("LDAPNOINIT=1 ") + LDAPSEARCH + " -x -H ldap://127.0.0.1:" +
                              std::to_string(port_) + "/ -b '' -s base -LLL namingContexts";
    // Ready means the probe exits 0, tried for up to 10 seconds; its output is discarded by
    // quietly().
    testing::AssertionResult ready = daemon_->start_ready([&] { return quietly(probe); }, 10s, "answering a search");
    // A server that never answered is stopped, so a failed start() leaves no process behind.
    if (!ready) stop();
    return ready;
}

void SlapdPeer::stop() {
    if (daemon_) daemon_->stop();
}

// With -d, slapd logs to its own output rather than a file, so the log is what the daemon
// collected.
std::string SlapdPeer::log() const { return daemon_ ? daemon_->output() : ""; }

std::optional<std::string> SlapdPeer::bind_before_search(const std::string& filter_part) const {
    // "conn=1001 op=1 BIND dn="uid=alice,..." method=128" and
    // "conn=1001 op=2 SRCH base="..." scope=2 deref=0 filter="(...)""
    static const std::regex line_re(R"re(conn=(\d+) op=\d+ (BIND|SRCH) (?:dn|base)="([^"]*)"(.*))re");
    // Keyed by connection number, this map holds the DN of the latest bind seen on each connection
    // so far in the log.
    std::map<std::string, std::string> last_bind;
    std::optional<std::string> found;
    std::istringstream lines(log());
    std::string line;
    std::smatch m;
    // Lines are read in log order, and every matching search overwrites `found`, so the last one
    // wins. Example: on conn=1001, a BIND of "uid=alice,..." then SRCH filter="(uid=bob)" gives
    // "uid=alice,..." for filter_part "uid=bob".
    while (std::getline(lines, line)) {
        if (!std::regex_search(line, m, line_re)) continue;
        if (m[2] == "BIND") {
            // The BIND line of a simple bind names the method; the RESULT
            // line that follows does not repeat it.
            if (m[4].str().find("method=") != std::string::npos) last_bind[m[1]] = m[3];
        } else if (m[4].str().find(filter_part) != std::string::npos) {
            // A later matching search with no bind on its connection resets `found` to nullopt,
            // even when an earlier match had one.
            auto bind = last_bind.find(m[1]);
            found = bind == last_bind.end() ? std::nullopt : std::optional<std::string>(bind->second);
        }
    }
    return found;
}

LdapEntryXml ldap_entry_for(const SlapdPeer& peer, bool ssl) {
    LdapEntryXml e;
    e.ssl = ssl;
    // With `ssl` on a peer without TLS, the port is 0; the other fields keep their defaults.
    e.port = ssl ? peer.tls_port() : peer.port();
    return e;
}

std::string ldap_section_xml(const std::vector<LdapEntryXml>& entries, bool enabled) {
    SectionXml x("ldap");
    x.set("enabled", enabled);
    // One "directory" entry per element, in the order given; `enabled` applies to the whole
    // section, while each entry has its own.
    for (const LdapEntryXml& e : entries)
        x.entry("directory", {{"enabled", e.enabled},
                              {"comment", "test directory"},
                              {"server", e.server},
                              {"port", e.port},
                              {"ssl", e.ssl},
                              {"sizelimit", e.sizelimit},
                              {"userfilter", e.userfilter},
                              {"groupfilter", e.groupfilter},
                              {"binddn", e.binddn},
                              {"bindpassword", e.bindpassword},
                              {"basedn", e.basedn},
                              {"domain", e.domain},
                              {"loginattributes", e.loginattributes},
                              {"groupattributes", e.groupattributes}});
    return x.xml();
}

std::string ldap_access_xml(const std::string& ldapprofiles) {
    // The whole section has this one allow entry, restricted to 127.0.0.1.
    return SectionXml("access")
        .entry("allow", {{"comment", "directory users"},
                         {"ldapprofiles", ldapprofiles},
                         {"ipranges", "127.0.0.1"},
                         {"authenticate", true},
                         {"allow", LOOPBACK_ALLOW}})
        .xml();
}

}  // namespace vtest

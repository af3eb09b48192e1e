// The Kerberos realm of the tests: a private MIT krb5kdc.

#include "krb5_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace vtest {

namespace {

using namespace std::chrono_literals;

// The tools are run by absolute path; krb5_available() checks each one for execute permission, so
// if any is missing every KdcPeer stays empty.
const char* const KRB5KDC = "/usr/sbin/krb5kdc";
const char* const KDB5_UTIL = "/usr/sbin/kdb5_util";
const char* const KADMIN_LOCAL = "/usr/sbin/kadmin.local";
const char* const KINIT = "/usr/bin/kinit";
const char* const KLIST = "/usr/bin/klist";
const char* const KDESTROY = "/usr/bin/kdestroy";

// The library profile: no DNS for the KDC, the realm or the service host
// (names are taken as written, no reverse look-up), TCP to the KDC, and the
// default cache and key table in @DIR@.
const char* const KRB5_CONF = R"([libdefaults]
    default_realm = VELO.TEST
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    ignore_acceptor_hostname = false
    udp_preference_limit = 1
    default_ccache_name = FILE:@DIR@/ccache
    default_keytab_name = FILE:@DIR@/http.keytab

[realms]
    VELO.TEST = {
        kdc = 127.0.0.1:@PORT@
        admin_server = 127.0.0.1:@KADMPORT@
    }

[domain_realm]
    localhost = VELO.TEST
    .localhost = VELO.TEST
    127.0.0.1 = VELO.TEST
    @HOST@ = VELO.TEST
)";

// The KDC's profile: TCP and UDP on 127.0.0.1:@PORT@, the database, stash,
// ACL and log in @DIR@. The log is configured here only (in both profiles
// every line would be written twice).
const char* const KDC_CONF = R"([kdcdefaults]
    kdc_listen = 127.0.0.1:@PORT@
    kdc_tcp_listen = 127.0.0.1:@PORT@

[realms]
    VELO.TEST = {
        database_name = @DIR@/db/principal
        key_stash_file = @DIR@/db/stash
        acl_file = @DIR@/kadm5.acl
        admin_keytab = FILE:@DIR@/kadm5.keytab
        kadmind_listen = 127.0.0.1:@KADMPORT@
        max_life = 10h 0m 0s
        max_renewable_life = 7d 0h 0m 0s
        default_principal_flags = +preauth
    }

[logging]
    kdc = FILE:@DIR@/kdc.log
    admin_server = FILE:@DIR@/kadmind.log
)";

// Replaces every occurrence of `from`, and the next search starts just past the inserted text, so
// a replacement that itself contains `from` is not expanded again. Example: "@DIR@/ccache" with
// "/tmp/k" becomes "/tmp/k/ccache", and the search resumes at index 6.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// The first tool that is not executable ends the check with false; true needs all six.
bool krb5_available() {
    for (const char* tool : {KRB5KDC, KDB5_UTIL, KADMIN_LOCAL, KINIT, KLIST, KDESTROY})
        if (access(tool, X_OK) != 0) return false;
    return true;
}

KdcPeer::KdcPeer(Options options) : options_(std::move(options)) {
    // Without the tools nothing is made: daemon_ stays empty, so start() fails with its message
    // and stop() does nothing.
    if (!krb5_available()) return;
    const std::string& d = dir_.path();
    // Readable by a program that has switched to another user (the key
    // table is 0644).
    ::chmod(d.c_str(), 0755);
    ::mkdir(dir_.file("db").c_str(), 0700);
    // Chosen once and kept in port_, so a later start() reuses the same port that both profiles
    // already name.
    port_ = free_port();
    // kadmind is never started; its port only completes the profiles.
    const std::string kadm_port = std::to_string(free_port());
    // Both profiles are filled from the same values, so the library profile and the KDC profile
    // agree on the directory and the ports.
    auto fill = [&](const char* text) {
        std::string s = replace_all(text, "@DIR@", d);
        s = replace_all(s, "@PORT@", std::to_string(port_));
        s = replace_all(s, "@KADMPORT@", kadm_port);
        return replace_all(s, "@HOST@", options_.service_host);
    };
    dir_.write("krb5.conf", fill(KRB5_CONF));
    dir_.write("kdc.conf", fill(KDC_CONF));
    dir_.write("kadm5.acl", "*/admin@VELO.TEST *\n");

    // Points kdb5_util, kadmin.local and later krb5kdc at the private profiles, not at a
    // system-wide configuration.
    const std::vector<std::string> admin_env = {"KRB5_CONFIG=" + krb5_config(),
                                                "KRB5_KDC_PROFILE=" + dir_.file("kdc.conf")};
    const std::string kadmin = std::string(KADMIN_LOCAL) + " -q ";
    const std::string service = "HTTP/" + options_.service_host;
    // The order matters: the database and its stash (-s) must exist before principals are added,
    // and the service principal must exist before ktadd writes its keys into keytab().
    for (const std::string& step :
         {std::string(KDB5_UTIL) + " create -s -r VELO.TEST -P masterpw",
          kadmin + shell_quoted(std::string("addprinc -pw ") + KRB5_ALICE_PASSWORD + " " + KRB5_ALICE),
          kadmin + shell_quoted(std::string("addprinc -pw ") + KRB5_BOB_PASSWORD + " " + KRB5_BOB),
          kadmin + shell_quoted("addprinc -randkey " + service),
          kadmin + shell_quoted("ktadd -k " + keytab() + " " + service)}) {
        // kadmin.local reports a failed query on its output but exits 0.
        const ToolResult r = run_shell(admin_env, step);
        // A step fails on a nonzero status or on "error" anywhere in its output; the first failure
        // ends setup before daemon_ is made, so start() reports that the KDC was not set up.
        if (!r.ok() || r.out.find("error") != std::string::npos) {
            ADD_FAILURE() << "setting up the realm: " << step << " -> " << r.status << "\n" << r.out;
            return;
        }
    }
    ::chmod(keytab().c_str(), 0644);

    // -n: stays in the foreground.
    daemon_.emplace(Daemon::Options{.name = "krb5kdc",
                                    .argv = {KRB5KDC, "-n", "-P", dir_.file("kdc.pid")},
                                    .env = admin_env,
                                    .logs = {dir_.file("kdc.log")}});
    // A failure of either step is recorded for the test, but the constructor still completes, so
    // the test can inspect log() or call start() again.
    if (options_.start) {
        EXPECT_TRUE(start());
        EXPECT_TRUE(kinit(KRB5_ALICE, KRB5_ALICE_PASSWORD));
    }
}

// Stopping first ensures the KDC process does not outlive the peer.
KdcPeer::~KdcPeer() { stop(); }

testing::AssertionResult KdcPeer::start() {
    // This is reached when the tools are missing or a setup step failed.
    if (!daemon_) return testing::AssertionFailure() << "the KDC was not set up (is it installed?)";
    // Calling start() on a running KDC succeeds without launching a second process.
    if (daemon_->running()) return testing::AssertionSuccess();
    testing::AssertionResult ready = daemon_->start_ready(
        [this] {
            // The probe only checks that the port accepts a TCP connection and closes it at once;
            // start_ready repeats it for up to 10 seconds.
            const int fd = connect_loopback(port_);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        },
        10s, "accepting TCP connections");
    // A KDC that never became ready is stopped, so a failed start() leaves no process behind.
    if (!ready) stop();
    return ready;
}

void KdcPeer::stop() {
    if (daemon_) daemon_->stop();
}

std::string KdcPeer::service_principal() const {
    return "HTTP/" + options_.service_host + "@" + KRB5_REALM;
}

std::vector<std::string> KdcPeer::acceptor_env() const {
    return {"KRB5_CONFIG=" + krb5_config(), "KRB5_KTNAME=FILE:" + keytab(), "KRB5RCACHEDIR=" + dir_.path()};
}

std::vector<std::string> KdcPeer::acceptor_wrapper() const {
    // env(1) takes the VAR=value words that follow and then runs the program the caller appends
    // after them.
    std::vector<std::string> w = {"/usr/bin/env"};
    for (const std::string& e : acceptor_env()) w.push_back(e);
    return w;
}

std::vector<std::string> KdcPeer::client_env() const {
    return {"KRB5_CONFIG=" + krb5_config(), "KRB5CCNAME=" + ccache()};
}

// Every client tool runs through here, so each one uses this realm's profile and ticket cache.
ToolResult KdcPeer::client(const std::string& command, int seconds) const {
    return run_shell(client_env(), command, seconds);
}

testing::AssertionResult KdcPeer::kinit(const std::string& user, const std::string& password) const {
    const ToolResult r =
        client("printf '%s\\n' " + shell_quoted(password) + " | " + KINIT + " " + shell_quoted(user));
    if (r.ok()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "kinit " << user << " -> " << r.status << "\n" << r.out;
}

// The result is ignored: a failure leaves no trace for the test.
void KdcPeer::kdestroy() const { client(KDESTROY); }

// Only standard output is returned; the exit status is dropped.
std::string KdcPeer::klist() const { return client(KLIST).out; }

// Returns the file named by [logging] in kdc.conf. It lives in dir_, so it keeps the lines from
// every run of the KDC.
std::string KdcPeer::log() const { return read_file(dir_.file("kdc.log")); }

}  // namespace vtest

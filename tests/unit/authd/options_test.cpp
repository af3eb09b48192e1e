// The command line of velostrim-authd: the defaults, every option read, and
// the refusals with a message (the program exits 2 on them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authd/options.h"
#include "test_support.h"

namespace {

using Action = authd::ParsedOptions::Action;

// An empty argument list still gives Action::Run, so every field checked here is a default that
// the service uses unless an option overrides it.
TEST(AuthdOptions, DefaultsListenOnLoopbackWithNtlmAuth) {
    const authd::ParsedOptions p = authd::parse_options({});
    ASSERT_EQ(p.action, Action::Run);
    EXPECT_EQ(p.options.listen_host, "127.0.0.1");
    EXPECT_EQ(p.options.listen_port, 8081);
    EXPECT_EQ(p.options.helper,
              (std::vector<std::string>{"/usr/bin/ntlm_auth", "--helper-protocol=squid-2.5-ntlmssp"}));
    EXPECT_FALSE(p.options.directory);
    // --help after a valid --listen still yields Help, so the value read earlier does not turn the
    // action into Run.
    EXPECT_EQ(authd::parse_options({"--listen", "1", "--help"}).action, Action::Help);
}

TEST(AuthdOptions, ReadsEveryOption) {
    vtest::TempDir dir;
    // The file holds two lines, but only the first one becomes the bind password, without its
    // newline (see the "readerpw" check below).
    const std::string pwfile = dir.write("pw", "readerpw\nignored\n");
    // Options come both as "--name value" and as "--name=value". The --helper value is split on
    // whitespace, a double space included, into separate argv words. "[::1]:0" shows that the
    // brackets around an IPv6 host are dropped and that port 0 is accepted.
    const authd::ParsedOptions p = authd::parse_options(
        {"--listen=[::1]:0", "--helper", "/usr/bin/env  A=1 /bin/helper --x", "--helpers", "0", "--max-connections=3",
         "--timeout", "2", "--helper-timeout=1", "--ldap-uri", "ldap://127.0.0.1:389/", "--ldap-base", "dc=x",
         "--ldap-filter", "(sAMAccountName=%s)", "--ldap-binddn", "cn=reader", "--ldap-bindpw-file", pwfile, "--log",
         "/tmp/x.log"});
    // p.message is streamed on failure so that an unexpected refusal shows its reason.
    ASSERT_EQ(p.action, Action::Run) << p.message;
    const authd::ServiceOptions& o = p.options;
    EXPECT_EQ(o.listen_host, "::1");
    EXPECT_EQ(o.listen_port, 0);
    EXPECT_EQ(o.helper, (std::vector<std::string>{"/usr/bin/env", "A=1", "/bin/helper", "--x"}));
    // Zero helpers is accepted, while "--helpers 65" and "-1" are refused below.
    EXPECT_EQ(o.helpers, 0u);
    EXPECT_EQ(o.max_connections, 3u);
    EXPECT_EQ(o.timeout, std::chrono::seconds(2));
    EXPECT_EQ(o.helper_timeout, std::chrono::seconds(1));
    EXPECT_EQ(o.log, "/tmp/x.log");
    ASSERT_TRUE(o.directory);
    EXPECT_EQ(o.directory->uri, "ldap://127.0.0.1:389/");
    EXPECT_EQ(o.directory->base, "dc=x");
    EXPECT_EQ(o.directory->filter, "(sAMAccountName=%s)");
    EXPECT_EQ(o.directory->bind_dn, "cn=reader");
    EXPECT_EQ(o.directory->bind_password, "readerpw");

    // A bare number is read as the port alone and keeps the default host.
    const authd::ParsedOptions port_only = authd::parse_options({"--listen", "9000"});
    EXPECT_EQ(port_only.options.listen_host, "127.0.0.1");
    EXPECT_EQ(port_only.options.listen_port, 9000);
}

TEST(AuthdOptions, RefusesWithAMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each entry pairs the arguments with a part of the message. A port above 65535, an empty port
    // or host, and a --helper of only spaces are refused. The LDAP options are refused unless
    // --ldap-uri and --ldap-base come together, the filter contains %s, a bind DN comes with a
    // password file, and that file can be read.
    const Case cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"stray"}, "unexpected argument"},
        {{"--listen"}, "--listen needs a value"},
        {{"--listen", "127.0.0.1:70000"}, "--listen wants HOST:PORT"},
        {{"--listen", "127.0.0.1:"}, "--listen wants HOST:PORT"},
        {{"--listen", ":80"}, "--listen wants HOST:PORT"},
        {{"--helper", "   "}, "--helper names no program"},
        {{"--helpers", "65"}, "--helpers wants a number"},
        {{"--helpers", "-1"}, "--helpers wants a number"},
        {{"--max-connections", "0"}, "--max-connections wants a number"},
        {{"--timeout", "0"}, "--timeout wants seconds"},
        {{"--ldap-uri", "ldap://x/"}, "--ldap-uri and --ldap-base go together"},
        {{"--ldap-uri", "ldap://x/", "--ldap-base", "dc=x", "--ldap-filter", "(uid=alice)"}, "must contain %s"},
        {{"--ldap-uri", "ldap://x/", "--ldap-base", "dc=x", "--ldap-binddn", "cn=r"}, "go together"},
        {{"--ldap-uri", "ldap://x/", "--ldap-base", "dc=x", "--ldap-bindpw-file", "/nonexistent/pw"},
         "cannot read the bind password file"},
        {{"--ldap-filter", "(cn=%s)"}, "need --ldap-uri"},
        {{"--help=1"}, "--help takes no value"},
    };
    for (const Case& c : cases) {
        const authd::ParsedOptions p = authd::parse_options(c.args);
        // A Case has no name, so its first argument labels a failure.
        EXPECT_EQ(p.action, Action::Fail) << c.args[0];
        EXPECT_NE(p.message.find(c.message), std::string::npos) << c.args[0] << ": " << p.message;
    }
}

}  // namespace

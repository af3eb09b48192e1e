// The peers of domain sign-on, on their own: the private Kerberos realm
// issues alice a ticket for her password only, its service key table
// decrypts the tickets the realm issues for the proxy's service principal,
// and the realm survives a restart of its KDC; the private samba domain
// checks passwords, answers the NTLM helper dialogue a proxy relays
// (type 1 -> "TT" with a challenge, type 3 -> "AF DOMAIN\user" or "NA"), and
// leaves none of its processes behind when stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "krb5_peers.h"
#include "samba_peers.h"
#include "test_support.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Krb5Peer, AliceGetsATicketAndTheServiceKeyTableMatchesTheRealm) {
    if (!vtest::krb5_available()) GTEST_SKIP() << "the Kerberos KDC is not installed";
    vtest::KdcPeer kdc;
    ASSERT_TRUE(kdc.running());

    const std::string tickets = kdc.klist();
    EXPECT_TRUE(has(tickets, "Default principal: alice@VELO.TEST")) << tickets;
    EXPECT_TRUE(has(tickets, "krbtgt/VELO.TEST@VELO.TEST")) << tickets;

    // A service ticket for HTTP/localhost, decrypted with the key table the
    // proxy is given: what an acceptor does with a client's token.
    EXPECT_EQ(kdc.service_principal(), "HTTP/localhost@VELO.TEST");
    const vtest::ToolResult kvno = kdc.client("kvno -k " + kdc.keytab() + " HTTP/localhost");
    EXPECT_TRUE(kvno.ok() && has(kvno.out, "keytab entry valid")) << kvno.out;

    kdc.kdestroy();
    EXPECT_FALSE(has(kdc.klist(), "alice@VELO.TEST"));
    EXPECT_FALSE(kdc.kinit(vtest::KRB5_ALICE, "wrong"));
    EXPECT_FALSE(has(kdc.klist(), "alice@VELO.TEST"));
    EXPECT_TRUE(kdc.kinit(vtest::KRB5_BOB, vtest::KRB5_BOB_PASSWORD));
    EXPECT_TRUE(has(kdc.klist(), "Default principal: bob@VELO.TEST"));
    EXPECT_TRUE(has(kdc.log(), "AS_REQ")) << kdc.log();
}

TEST(Krb5Peer, TheRealmOutlivesARestartOfItsKdc) {
    if (!vtest::krb5_available()) GTEST_SKIP() << "the Kerberos KDC is not installed";
    vtest::KdcPeer kdc;
    const int port = kdc.port();
    kdc.stop();
    EXPECT_FALSE(kdc.running());
    EXPECT_FALSE(kdc.kinit(vtest::KRB5_ALICE, vtest::KRB5_ALICE_PASSWORD));

    ASSERT_TRUE(kdc.start());
    EXPECT_EQ(kdc.port(), port);
    EXPECT_TRUE(kdc.kinit(vtest::KRB5_ALICE, vtest::KRB5_ALICE_PASSWORD));
}

// The processes whose command line names `needle` (zombies excluded).
std::vector<std::string> processes_naming(const std::string& needle) {
    std::vector<std::string> found;
    for (const std::string& entry : vtest::list_dir("/proc")) {
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = vtest::read_file("/proc/" + entry + "/cmdline");
        if (!has(cmdline, needle) || !vtest::process_alive(std::stoi(entry))) continue;
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        found.push_back(entry + ": " + cmdline);
    }
    return found;
}

TEST(SambaPeer, NtlmAuthChecksPasswordsThroughTheHelperDialogue) {
    if (!vtest::samba_available()) GTEST_SKIP() << "samba, winbind or nss_wrapper is not installed";
    vtest::SambaPeer samba;
    ASSERT_TRUE(samba.running());

    EXPECT_TRUE(samba.check_password(vtest::SAMBA_USER, vtest::SAMBA_PASSWORD));
    EXPECT_FALSE(samba.check_password(vtest::SAMBA_USER, "wrong"));
    EXPECT_FALSE(samba.check_password("nosuch", vtest::SAMBA_PASSWORD));

    // A client's type 1 as curl --proxy-ntlm sends it: a type 2 back
    // ("NTLMSSP\0" and type 2 in Base64).
    {
        vtest::LineHelper server(samba.ntlm_auth_argv());
        const auto challenge = server.exchange("YR TlRMTVNTUAABAAAABoIIAAAAAAAAAAAAAAAAAAAAAAA=");
        ASSERT_TRUE(challenge);
        EXPECT_EQ(challenge->rfind("TT TlRMTVNTUAACAAAA", 0), 0u) << *challenge;
    }

    // The whole handshake, samba's own NTLM client on the other side.
    struct Case {
        std::string user, password, verdict;
    };
    for (const Case& c : std::vector<Case>{{"ftp", "ftppass", "AF VELOTEST\\ftp"},
                                           {"ftp", "wrong", "NA NT_STATUS_LOGON_FAILURE"},
                                           {"nosuch", "ftppass", "NA NT_STATUS_LOGON_FAILURE"}}) {
        SCOPED_TRACE(c.user + ":" + c.password);
        vtest::LineHelper client(samba.ntlm_auth_argv(
            "ntlmssp-client-1",
            {"--username=" + c.user, "--domain=" + std::string(vtest::SAMBA_DOMAIN), "--password=" + c.password}));
        vtest::LineHelper server(samba.ntlm_auth_argv());
        const auto type1 = client.exchange("YR");
        ASSERT_TRUE(type1 && type1->rfind("YR ", 0) == 0) << type1.value_or("(nothing)");
        const auto type2 = server.exchange("YR " + type1->substr(3));
        ASSERT_TRUE(type2 && type2->rfind("TT ", 0) == 0) << type2.value_or("(nothing)");
        // The client's last message comes as "AF" (or "KK") with the type 3.
        const auto type3 = client.exchange("TT " + type2->substr(3));
        ASSERT_TRUE(type3 && (type3->rfind("AF ", 0) == 0 || type3->rfind("KK ", 0) == 0))
            << type3.value_or("(nothing)");
        EXPECT_EQ(server.exchange("KK " + type3->substr(3)).value_or("(nothing)"), c.verdict);
    }

    // Stopping ends winbindd and the samba-dcerpcd it started, which left
    // its process group.
    samba.stop();
    EXPECT_EQ(processes_naming(samba.smb_conf()), std::vector<std::string>{});
}

}  // namespace

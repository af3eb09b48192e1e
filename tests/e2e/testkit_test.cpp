// The test kit's own promises, which every other end-to-end test leans on:
// a Daemon's stop leaves nothing of its process group behind (a child that
// ignores SIGTERM included), the server under test is signalled alone and
// its leftovers go only when the test is done with it, readiness fails as
// soon as the program ends, the proxy under test tells the port the
// system chose for it, whatever its log mask, and the private name server
// answers a program through its system resolver, again after a restart.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "daemon.h"
#include "dns_peers.h"
#include "http_peers.h"
#include "shell_command.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A shell that starts a child ignoring SIGTERM, writes the child's pid to
// "<dir>/child" and waits.
vtest::Daemon::Options family(const vtest::TempDir& dir, bool signal_group) {
    return vtest::Daemon::Options{
        .name = "family",
        .argv = {"/bin/sh", "-c",
                 "sh -c 'trap \"\" TERM; while :; do sleep 1; done' & echo $! > " + dir.file("child") +
                     "; echo started; wait"},
        .grace = 200ms,
        .signal_group = signal_group,
    };
}

pid_t child_of(const vtest::TempDir& dir) {
    pid_t pid = 0;
    EXPECT_TRUE(vtest::wait_until([&] { return (pid = std::atoi(vtest::read_file(dir.file("child")).c_str())) > 0; },
                                  10s, "the child's pid"));
    return pid;
}

// A killed process is gone a moment after the signal was sent.
testing::AssertionResult gone(pid_t pid) {
    return vtest::wait_until([pid] { return !vtest::process_alive(pid); }, 5s, "process " + std::to_string(pid));
}

TEST(TestKit, StoppingADaemonEndsItsWholeGroup) {
    vtest::TempDir dir;
    vtest::Daemon daemon(family(dir, true));
    ASSERT_TRUE(daemon.start_ready([&] { return daemon.output().find("started") != std::string::npos; }));
    const pid_t child = child_of(dir);
    ASSERT_TRUE(vtest::process_alive(child));
    // The shell ends on SIGTERM; its child, which ignores it, is killed
    // with the group.
    EXPECT_EQ(daemon.stop(), 128 + SIGTERM);
    EXPECT_TRUE(gone(child));
}

TEST(TestKit, TheServerUnderTestIsSignalledAloneAndCleanedUpAfterwards) {
    vtest::TempDir dir;
    pid_t child = 0;
    {
        vtest::Daemon daemon(family(dir, false));
        ASSERT_TRUE(daemon.start_ready([&] { return daemon.output().find("started") != std::string::npos; }));
        child = child_of(dir);
        EXPECT_EQ(daemon.stop(), 128 + SIGTERM);
        // What the program left behind is still there for the test to see.
        EXPECT_TRUE(vtest::process_alive(child));
    }
    EXPECT_TRUE(gone(child));
}

TEST(TestKit, ReadinessFailsAtOnceWhenTheProgramEnds) {
    vtest::Daemon daemon({.name = "false", .argv = {"/bin/sh", "-c", "echo said something; exit 3"}});
    const auto start = std::chrono::steady_clock::now();
    testing::AssertionResult ready = daemon.start_ready([] { return false; }, 60s, "ready");
    EXPECT_FALSE(ready);
    EXPECT_NE(std::string(ready.message()).find("false ended (status 3) before it was ready"), std::string::npos)
        << ready.message();
    // Not a speed check: only that it did not sit out the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
    EXPECT_EQ(daemon.output(), "said something\n");
    // A program that cannot be run fails the test at its start.
    vtest::Daemon missing({.name = "missing", .argv = {"/nonexistent/daemon"}});
    EXPECT_NONFATAL_FAILURE(missing.start(), "missing: cannot run /nonexistent/daemon");
}

TEST(TestKit, TheProxyTellsItsPortWhateverItsLogMask) {
    vtest::ScriptedOrigin origin(
        vtest::ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The default mask, and one without the network category: errors only.
    vtest::ProxyUnderTest one(vtest::loopback_access_xml());
    vtest::ProxyUnderTest two(vtest::loopback_access_xml(), {"-d", std::to_string(0x2000000)});
    ASSERT_GT(one.port(), 0);
    ASSERT_GT(two.port(), 0);
    EXPECT_NE(one.port(), two.port());
    EXPECT_EQ(vtest::proxy_request(one.port(), request).body, "ok");
    EXPECT_EQ(vtest::proxy_request(two.port(), request).body, "ok");
}

TEST(TestKit, DnsmasqAnswersAProgramThroughItsSystemResolver) {
    if (!vtest::dnsmasq_available()) GTEST_SKIP() << "dnsmasq is not installed";
    if (!vtest::TestResolver::available()) GTEST_SKIP() << "no private mount namespace for a test resolver here";
    vtest::DnsmasqPeer peer({.system_port = true});
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(peer.port(), 53);
    std::string command;
    for (const std::string& word : peer.wrapper()) command += vtest::shell_quoted(word) + " ";
    auto resolve = [&](const std::string& name) {
        return vtest::run_shell({}, command + "getent ahostsv4 " + name, 10);
    };
    vtest::ToolResult listed = resolve("blocked.example.dnsbl.test");
    EXPECT_TRUE(listed.ok()) << listed.out;
    EXPECT_NE(listed.out.find("127.0.0.2"), std::string::npos) << listed.out;
    EXPECT_FALSE(resolve("clean.example.dnsbl.test").ok());
    EXPECT_GE(peer.queries("blocked.example.dnsbl.test", "A"), 1);
    EXPECT_GE(peer.queries("clean.example.dnsbl.test", "A"), 1);
    EXPECT_EQ(peer.queries("elsewhere.example.dnsbl.test"), 0);

    // Stopped, nothing answers; started again, it answers on the same
    // address, its log kept.
    const int before = peer.queries("blocked.example.dnsbl.test", "A");
    ASSERT_TRUE(peer.stop());
    EXPECT_FALSE(resolve("blocked.example.dnsbl.test").ok());
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(peer.port(), 53);
    listed = resolve("blocked.example.dnsbl.test");
    EXPECT_NE(listed.out.find("127.0.0.2"), std::string::npos) << listed.out;
    EXPECT_GT(peer.queries("blocked.example.dnsbl.test", "A"), before);
}

}  // namespace

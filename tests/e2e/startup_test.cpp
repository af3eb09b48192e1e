// Start-up as a user meets it: usage and version, file checks, foreground and
// daemon runs, the pid file, signals and log rotation.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::read_file;

// Section file resolved from the source tree; every run below that passes -s uses it, except the
// broken-schema test, which writes its own.
const std::string SCHEMA = vtest::source_path("etc/section.xml");

// Members are built in declaration order, so dir exists before config is written into it; each
// test gets a fresh directory holding a minimal configuration.
struct Files {
    vtest::TempDir dir;
    std::string config = dir.write("velostrim.xml", "<velostrim/>\n");
};

// With no arguments the server prints banner and usage to stderr and exits 0; rfind(prefix, 0) ==
// 0 means err begins with the newline and banner, not merely contains them.
TEST(Startup, UsageAndVersion) {
    auto none = vtest::run_server({});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.err.rfind("\nVelostrim - VERSION - ", 0), 0u) << none.err;
    EXPECT_NE(none.err.find("\nUsage: "), std::string::npos);
    EXPECT_NE(none.err.find(" -c <file>            : location of config file (required)\n"), std::string::npos);
    EXPECT_NE(none.err.find(" 134217728 = debug\n"), std::string::npos);

    // -T 9 is given before -h and the usage shows 9 as the default, so options before -h are
    // applied before the usage is printed.
    auto help = vtest::run_server({"-T", "9", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("another connection (default: 9)\n"), std::string::npos) << help.err;

    // The version goes to stdout, unlike the usage, and the regex demands a build stamp of exactly
    // eight digits.
    auto version = vtest::run_server({"-v"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(Velostrim - VERSION - \S+ - BUILD - \d{8}\n)")))
        << version.out;
}

// Each case must exit 1 with exactly its one message on stderr, since EXPECT_EQ compares the whole
// of err.
TEST(Startup, FileChecks) {
    Files f;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"no config", {"-f", "-s", SCHEMA}, "config file option missing\n"},
        {"missing config", {"-f", "-c", f.dir.file("nope.xml"), "-s", SCHEMA},
         "couldn't stat " + f.dir.file("nope.xml") + "\n"},
        {"no schema", {"-f", "-c", f.config}, "section file option missing\n"},
        {"missing schema", {"-f", "-c", f.config, "-s", f.dir.file("none.xml")},
         "couldn't stat " + f.dir.file("none.xml") + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = vtest::run_server(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
    }

    // A -L value the parser refuses ends with status 1 and the usage text rather than a single
    // message.
    auto bad_listen = vtest::run_server({"-L", "1234567890123456:80", "-c", f.config, "-s", SCHEMA});
    EXPECT_EQ(bad_listen.status, 1);
    EXPECT_NE(bad_listen.err.find("Usage: "), std::string::npos);
}

// The schema is cut off inside unclosed elements; its parse errors appear on stdout with the
// "advice" prefix, not on stderr.
TEST(Startup, BrokenSchemaStopsWithFailure) {
    Files f;
    std::string schema = f.dir.write("section.xml", "<section><access>");
    auto r = vtest::run_server({"-f", "-c", f.config, "-s", schema});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("error: advice: Error when parsing section.xml: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("warn: advice: Please correct errors in section.xml: "), std::string::npos);
}

// -f keeps the server in the foreground, so its log reaches out(); USR2, HUP and PIPE are each
// logged and survived, and only TERM ends it, with status 0.
TEST(Startup, ForegroundLogsToTerminalAndStopsOnTerm) {
    Files f;
    vtest::ServerProcess server({"-f", "-c", f.config, "-s", SCHEMA});
    ASSERT_TRUE(server.wait_output("running, pid"));
    kill(server.pid(), SIGUSR2);
    ASSERT_TRUE(server.wait_output("advice: Received Test Signal for USR2"));
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.wait_output("Received HUP Signal for cleaning cache and closing all FDs"));
    kill(server.pid(), SIGPIPE);
    ASSERT_TRUE(server.wait_output("error: advice: Received Signal for Broken pipe"));
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_NE(server.out().find("Received TERM Signal to EXIT"), std::string::npos);
}

// Reads the pid the daemon wrote, waiting for the file to appear.
pid_t daemon_pid(const std::string& pidfile) {
    pid_t pid = 0;
    // atoi yields 0 for an empty or partly written file, so the wait goes on until a positive pid
    // has been read, for up to 10s.
    vtest::wait_until([&] { return (pid = atoi(read_file(pidfile).c_str())) > 0; }, 10s, "the pid file");
    return pid;
}

TEST(Startup, DaemonWritesPidFileAndTermRemovesIt) {
    Files f;
    std::string pidfile = f.dir.file("velostrim.pid");
    std::string log = f.dir.file("native.log");
    std::vector<std::string> args = {"-c", f.config, "-s", SCHEMA, "-p", pidfile, "-l", log};
    // Without -f the server daemonizes, so this status belongs to the starting process, not to the
    // daemon.
    auto parent = vtest::run_server(args);
    EXPECT_EQ(parent.status, 0);  // the starting process returns at once
    pid_t pid = daemon_pid(pidfile);
    ASSERT_GT(pid, 0);
    // The pid file holds the pid and a newline, nothing more.
    EXPECT_EQ(read_file(pidfile), std::to_string(pid) + "\n");
    EXPECT_TRUE(vtest::process_alive(pid));
    ASSERT_TRUE(vtest::wait_until([&] { return read_file(log).find("running, pid") != std::string::npos; }, 10s,
                                  "the daemon's first log line"));

    // A second instance with the same pid file refuses and leaves the file alone.
    std::string log2 = f.dir.file("second.log");
    auto second = vtest::run_server({"-c", f.config, "-s", SCHEMA, "-p", pidfile, "-l", log2});
    // The refusing second instance also exits 0, so only the unchanged pid file and the missing
    // start line in log2 show that it did not start.
    EXPECT_EQ(second.status, 0);
    std::this_thread::sleep_for(500ms);  // give a wrongly started second daemon time to show itself
    EXPECT_EQ(read_file(pidfile), std::to_string(pid) + "\n");
    EXPECT_EQ(read_file(log2).find("running, pid"), std::string::npos);

    kill(pid, SIGTERM);
    EXPECT_TRUE(vtest::wait_until([&] { return !vtest::process_alive(pid); }, 10s, "the daemon to end"));
    // Ending on TERM removes the pid file.
    EXPECT_FALSE(vtest::file_exists(pidfile));
    EXPECT_NE(read_file(log).find("Received TERM Signal to EXIT"), std::string::npos);
}

// After USR1 the log is renamed with a 14-digit prefix, its old lines kept, and the next line
// written opens a new native.log.
TEST(Startup, Usr1RotatesErrorLog) {
    Files f;
    std::string log = f.dir.file("native.log");
    vtest::ServerProcess server({"-f", "-c", f.config, "-s", SCHEMA, "-l", log, "-j", "2"});
    ASSERT_TRUE(server.wait_output("running, pid"));
    kill(server.pid(), SIGUSR1);
    ASSERT_TRUE(server.wait_output("Recieved Signal for Log Rotation"));
    std::string rotated;
    ASSERT_TRUE(vtest::wait_until(
        [&] {
            // The directory is rescanned on each poll, and the last matching name wins.
            for (const auto& n : vtest::list_dir(f.dir.path()))
                if (std::regex_match(n, std::regex(R"(\d{14}-native\.log)"))) rotated = n;
            return !rotated.empty();
        },
        10s, "the rotated log"));
    EXPECT_NE(read_file(f.dir.file(rotated)).find("running, pid"), std::string::npos);
    kill(server.pid(), SIGUSR2);
    // The new file exists from its first line's open() on: wait for the line.
    std::string fresh;
    ASSERT_TRUE(vtest::wait_until(
        [&] { return (fresh = read_file(log)).find("Received Test Signal for USR2") != std::string::npos; }, 10s,
        "the test line in a new log file"));
    // The new native.log must lack the start-up line, proving it was begun afresh and not merely
    // kept from before rotation.
    EXPECT_EQ(fresh.find("running, pid"), std::string::npos);
}

}  // namespace

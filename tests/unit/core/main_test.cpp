// Command-line parsing and the pid file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "core/main.h"
#include "log/log.h"
#include "test_support.h"

namespace {

OptionResult parse(std::vector<std::string> words) {
    words.insert(words.begin(), "velostrim");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    OptionResult r = parse_options(static_cast<int>(words.size()), argv.data());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return r;
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    bool exit;
    int status;
    std::function<bool()> holds;
    bool fatal = false;  // a value the process cannot run with
};

TEST(Options, Table) {
    const OptionCase cases[] = {
        {.name = "thread limit above the maximum is ignored", .args = {"-t", "20000"}, .exit = false, .status = 0,
         .holds = [] { return MAXTHREADS == 16384; }},
        {.name = "thread limit", .args = {"-t", "500"}, .exit = false, .status = 0,
         .holds = [] { return MAXTHREADS == 500; }},
        {.name = "large send buffer raises the block size", .args = {"-b", "16384:4096"}, .exit = false, .status = 0,
         .holds = [] { return BLOCKSIZE == 16384 && SND_BUF == 16384 && RCV_BUF == 4096; }},
        {.name = "small buffers keep the block size", .args = {"-b", "4096:4096"}, .exit = false, .status = 0,
         .holds = [] { return BLOCKSIZE == 8192 && SND_BUF == 4096; }},
        {.name = "empty buffer part leaves it unchanged", .args = {"-b", ":20000"}, .exit = false, .status = 0,
         .holds = [] { return SND_BUF == 8192 && RCV_BUF == 20000 && BLOCKSIZE == 20000; }},
        {.name = "password cache off", .args = {"-P", "0:0"}, .exit = false, .status = 0,
         .holds = [] { return authflag == 1; }},
        {.name = "password cache size with zero age", .args = {"-P", "100:0"}, .exit = false, .status = 0,
         .holds = [] { return authflag == 0 && password_cachesize == 100 && password_cachexpire == 0; }},
        // A cache that keeps records for a while needs buckets for them, and
        // no value may be negative: these stop the start-up (fatal stop).
        {.name = "password cache of no size with an age", .args = {"-P", "0:600"}, .exit = true, .status = 1,
         .holds = [] { return password_cachesize == 8111 && password_cachexpire == 600; }, .fatal = true},
        {.name = "negative password cache values", .args = {"-P", "-1:-5"}, .exit = true, .status = 1,
         .holds = [] { return password_cachesize == 8111 && password_cachexpire == 600 && authflag == 0; },
         .fatal = true},
        {.name = "negative password cache age", .args = {"-P", "100:-1"}, .exit = true, .status = 1,
         .holds = [] { return password_cachesize == 8111; }, .fatal = true},
        {.name = "password cache without colon", .args = {"-P", "100"}, .exit = true, .status = 1, .holds = nullptr},
        {.name = "module dir gains a slash", .args = {"-m", "/tmp/mods"}, .exit = false, .status = 0,
         .holds = [] { return moduledir == "/tmp/mods/"; }},
        {.name = "module dir keeps its slash", .args = {"-m", "/tmp/mods/"}, .exit = false, .status = 0,
         .holds = [] { return moduledir == "/tmp/mods/"; }},
        {.name = "listen address too long", .args = {"-L", "100.100.100.1000:3128"}, .exit = true, .status = 1,
         .holds = nullptr},
        {.name = "listen address without port", .args = {"-L", "10.0.0.1"}, .exit = true, .status = 1,
         .holds = nullptr},
        {.name = "listen address", .args = {"-L", "10.0.0.1:3128"}, .exit = false, .status = 0,
         .holds = [] { return listenip == "10.0.0.1" && listenport == 3128; }},
        {.name = "master without colon is ignored", .args = {"-M", "master"}, .exit = false, .status = 0,
         .holds = [] { return slave == 0 && masterhost.empty(); }},
        {.name = "master makes a slave", .args = {"-M", "master.example:8080"}, .exit = false, .status = 0,
         .holds = [] { return slave == 1 && masterhost == "master.example" && masterport == 8080; }},
        {.name = "master host too long", .args = {"-M", std::string(256, 'a') + ":80"}, .exit = true, .status = 1,
         .holds = nullptr},
        {.name = "stack size power", .args = {"-z", "16"}, .exit = false, .status = 0,
         .holds = [] { return max_opt_stack == 65536; }},
        {.name = "stack size of zero power", .args = {"-z", "0"}, .exit = false, .status = 0,
         .holds = [] { return max_opt_stack == 1; }},
        {.name = "keep-alive parts", .args = {"-k", "10::3"}, .exit = false, .status = 0,
         .holds = [] { return TCP_KEEPIDLE_TIME == 10 && TCP_KEEPINTVL_TIME == 75 && TCP_KEEPCNT_COUNTS == 3; }},
        {.name = "log file sets the feed from the access log given later", .args = {"-l", "/x/e.log", "-a", "/x/a.log"},
         .exit = false, .status = 0, .holds = [] { return cpfeed == "/x/a.log.cpfeed" && logfile == "/x/e.log"; }},
        {.name = "no log file, no feed", .args = {"-a", "/x/a.log"}, .exit = false, .status = 0,
         .holds = [] { return cpfeed.empty(); }},
        {.name = "foreground", .args = {"-f"}, .exit = false, .status = 0, .holds = [] { return daemonize == 0; }},
        {.name = "later option wins", .args = {"-d", "3", "-d", "5"}, .exit = false, .status = 0,
         .holds = [] { return loglevel == 5; }},
        {.name = "help exits 0 after applying earlier options", .args = {"-T", "7", "-h"}, .exit = true, .status = 0,
         .holds = [] { return THREAD_TIMEOUT == 7; }},
        {.name = "version", .args = {"-v"}, .exit = true, .status = 0, .holds = nullptr},
        {.name = "unknown option is ignored", .args = {"-Q", "-f"}, .exit = false, .status = 0,
         .holds = [] { return daemonize == 0; }},
        {.name = "long text is cut", .args = {"-c", std::string(300, 'c')}, .exit = false, .status = 0,
         .holds = [] { return configfile.size() == 255; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_reset();
        OptionResult r = parse(c.args);
        EXPECT_EQ(r.exit, c.exit);
        if (c.exit) {
            EXPECT_EQ(r.status, c.status);
        }
        EXPECT_EQ(r.fatal, c.fatal);
        if (c.holds) {
            EXPECT_TRUE(c.holds());
        }
    }
    settings_reset();
}

TEST(PidFile, OwnsReplacesOrRefuses) {
    vtest::TempDir dir;
    std::string path = dir.file("velostrim.pid");
    const std::string mine = std::to_string(getpid()) + "\n";

    // Absent: created with our id.
    EXPECT_EQ(pid_check(path), 0u);
    EXPECT_EQ(vtest::read_file(path), mine);

    // Holding text, or naming a process that does not exist: replaced.
    for (const char* stale : {"not a number\n", "999999999\n", ""}) {
        SCOPED_TRACE(stale);
        dir.write("velostrim.pid", stale);
        EXPECT_EQ(pid_check(path), 0u);
        EXPECT_EQ(vtest::read_file(path), mine);
    }

    // Naming a live process (our parent): refused, file untouched.
    std::string live = std::to_string(getppid()) + "\n";
    dir.write("velostrim.pid", live);
    EXPECT_EQ(pid_check(path), static_cast<unsigned>(getppid()));
    EXPECT_EQ(vtest::read_file(path), live);

    // Unwritable place.
    EXPECT_EQ(pid_check(dir.file("missing-dir/velostrim.pid")), 1u);
}

}  // namespace

namespace {

TEST(ClientId, RunsFromOneAndWrapsAfterLargest) {
    unsigned saved = clientid;
    clientid = 1;
    EXPECT_EQ(clientid_next(), 1u);
    EXPECT_EQ(clientid_next(), 2u);
    clientid = 4294967294u;
    EXPECT_EQ(clientid_next(), 4294967294u);
    EXPECT_EQ(clientid_next(), 1u);
    EXPECT_EQ(clientid_next(), 2u);
    clientid = saved;
}

}  // namespace

#pragma once
// The one launcher of the programs the tests run in the background: the
// server under test (ServerProcess) and every peer daemon (nginx, vsftpd,
// slapd, clamd, danted, c-icap, squid, ...). A daemon runs in a process group
// of its own with its standard input on /dev/null and its output in files of
// its own temporary directory; readiness is a predicate polled until a
// deadline (failing at once when the program ends instead); stopping sends a
// signal, waits a grace period, then kills the whole group; when the test has
// failed, the output and the daemon's log files are printed. The leader is
// reaped only after its group has been killed, so that the group id cannot
// be taken by another program while a signal may still be sent to it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace vtest {

class Daemon {
public:
    struct Options {
        // Names the daemon in messages ("nginx", "slapd", "server").
        std::string name{};
        // The program's path, then its arguments.
        std::vector<std::string> argv{};
        // NAME=value pairs set for the program on top of the test's
        // environment, or instead of it with `clear_env`.
        std::vector<std::string> env{};
        bool clear_env = false;
        // The working directory ("": the test's).
        std::string cwd{};
        // Standard error in a file of its own ("stderr") rather than with
        // the standard output ("stdout").
        bool separate_stderr = false;
        // The signal stop() sends by default: SIGKILL for a daemon whose
        // orderly stop takes seconds and is not under test.
        int stop_signal = SIGTERM;
        // How long stop() waits for the program to end before killing its
        // group.
        std::chrono::milliseconds grace{5000};
        // Whether stop()'s signal goes to the whole group and stop() kills
        // what is left of the group once the leader has ended. False for the
        // server under test, which must end its own children: the signal
        // goes to it alone, and its group's leftovers are killed only when
        // the Daemon is destroyed, after the test has looked.
        bool signal_group = true;
        // More files printed after the output when the test has failed
        // (the daemon's own logs).
        std::vector<std::string> logs{};
    };

    explicit Daemon(Options options);
    // Stops the daemon (see stop()), kills what is left of its group, and
    // prints its output when the test has failed.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts the program; once an earlier run has ended (or been stopped),
    // starts it again, its output appended to the same files. False when
    // it could not be started (or still runs).
    bool start();
    // start(), then wait_ready().
    testing::AssertionResult start_ready(const std::function<bool()>& ready,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                         const std::string& what = "ready");
    // Polls `ready` every 20 ms until it holds or `timeout` passes; fails at
    // once when the program ends (or was never started).
    testing::AssertionResult wait_ready(const std::function<bool()>& ready,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                        const std::string& what = "ready");
    // Sends `sig` (the options' stop_signal when 0), waits up to `grace`
    // (the options' when negative) for the program to end, then kills the
    // group. Returns the exit status, 128 + the signal that ended it, or -1
    // when it had to be killed after the grace period; the status of an
    // earlier end when it is not running; -1 when it never ran.
    int stop(int sig = 0, std::chrono::milliseconds grace = std::chrono::milliseconds(-1));
    // Waits up to `timeout` for an end that comes by itself: its status as
    // stop() gives it, or -1 while it still runs.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();

    pid_t pid() const { return pid_; }
    const std::string& name() const { return options_.name; }
    // The directory holding "stdout" (and "stderr").
    const TempDir& dir() const { return dir_; }
    std::string output() const;
    std::string errors() const;

private:
    // Records the leader's end without reaping it; true once it has ended.
    bool ended();
    // Kills the group and reaps the leader.
    void finish();

    Options options_;
    TempDir dir_;
    pid_t pid_ = -1;
    bool exited_ = false;  // the leader ended (a zombie until finish())
    bool reaped_ = false;  // and was reaped: its group is gone
    int status_ = -1;      // its status as stop() returns it
};

}  // namespace vtest

// The launcher of background programs (see daemon.h).

#include "daemon.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

// The test's own environment, copied when clear_env is not set.
extern char** environ;

namespace vtest {

namespace {

using clock_type = std::chrono::steady_clock;

// The test's environment with `more` (NAME=value) set over it, or `more`
// alone.
std::vector<std::string> environment(const std::vector<std::string>& more, bool clear) {
    std::vector<std::string> env;
    if (!clear)
        for (char** e = environ; *e; e++) env.emplace_back(*e);
    for (const std::string& pair : more) {
        // The name keeps its '=', so "PATH=/bin" gives "PATH=" and removes only entries for
        // exactly that variable; the new pair then replaces them rather than adding a duplicate.
        const std::string name = pair.substr(0, pair.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        env.push_back(pair);
    }
    return env;
}

// The pointers point into the strings' buffers, so the strings must outlive them and not change;
// the trailing null is the terminator execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Daemon::Daemon(Options options) : options_(std::move(options)) {}

// A still-running process is stopped and reaped; its stdout, stderr and logs are printed only when
// the current test has failed.
Daemon::~Daemon() {
    if (pid_ > 0) {
        if (!ended()) stop();
        finish();
    }
    if (pid_ <= 0 || !testing::Test::HasFailure()) return;
    const std::string out = read_file(dir_.file("stdout"));
    std::fprintf(stderr, "--- %s stdout ---\n%s\n", options_.name.c_str(), out.c_str());
    if (options_.separate_stderr)
        std::fprintf(stderr, "--- %s stderr ---\n%s\n", options_.name.c_str(), errors().c_str());
    for (const std::string& log : options_.logs)
        if (file_exists(log))
            std::fprintf(stderr, "--- %s: %s ---\n%s\n", options_.name.c_str(), log.c_str(), read_file(log).c_str());
}

bool Daemon::start() {
    // Starting again is refused while the last process runs; an ended one is reaped first.
    if (pid_ > 0) {
        if (!ended()) return false;
        finish();
    }
    // Everything the child needs is made before the fork: a test program
    // has threads, and the child may only make async-signal-safe calls.
    std::vector<std::string> args = options_.argv;
    std::vector<std::string> env = environment(options_.env, options_.clear_env);
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    // Size below 2 means argv had no words, only the null terminator.
    if (argv.size() < 2) return false;
    const std::string out = dir_.file("stdout"), err = dir_.file("stderr");
    const std::string& cwd = options_.cwd;
    const bool separate = options_.separate_stderr;
    // The child reports a failed exec on this pipe; it closes on a good one.
    int report[2];
    // O_CLOEXEC closes the write end on a successful exec, so the parent's read sees end of file
    // (n == 0); a failure writes errno instead.
    if (pipe2(report, O_CLOEXEC) != 0) return false;

    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // The child becomes a session and group leader with group id equal to its pid, which
        // kill(-pid_) in finish() and stop() relies on.
        setsid();
        int null = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Without separate_stderr, stderr goes to the same stdout file.
        int e = separate ? open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644) : o;
        if (null < 0 || o < 0 || e < 0 || dup2(null, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
            (!cwd.empty() && chdir(cwd.c_str()) != 0)) {
            int error = errno;
            (void)!write(report[1], &error, sizeof error);
            _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    // The parent must close its write end, or its read would never see end of file.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return false;
    }
    int error = 0;
    ssize_t n;
    do n = read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    // pid_ is set even when exec failed, so finish() can reap the child.
    pid_ = pid;
    exited_ = reaped_ = false;
    status_ = -1;
    if (n > 0) {
        ADD_FAILURE() << options_.name << ": cannot run " << options_.argv[0] << ": " << std::strerror(error);
        finish();
        return false;
    }
    return true;
}

testing::AssertionResult Daemon::start_ready(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                                             const std::string& what) {
    if (!start()) return testing::AssertionFailure() << options_.name << " could not be started";
    return wait_ready(ready, timeout, what);
}

bool Daemon::ended() {
    if (pid_ <= 0 || exited_) return true;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the child unreaped so finish() can still signal its group; with WNOHANG a
    // running child leaves si_pid 0, hence the memset.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        // Not our child any more: nothing to wait for.
        exited_ = true;
        return true;
    }
    if (info.si_pid != pid_) return false;
    exited_ = true;
    // A normal exit gives its code; a signal gives 128 plus its number, so SIGTERM (15) gives 143.
    status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return true;
}

void Daemon::finish() {
    if (pid_ <= 0 || reaped_) return;
    // The leader is not reaped yet, so the group id is still its own.
    kill(-pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do r = waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    // A status ended() already recorded is kept; only an unrecorded exit is taken from waitpid.
    if (!exited_ && r == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    exited_ = reaped_ = true;
}

testing::AssertionResult Daemon::wait_ready(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                                            const std::string& what) {
    if (pid_ <= 0) return testing::AssertionFailure() << options_.name << " was not started";
    const auto deadline = clock_type::now() + timeout;
    // Polls every 20 ms; the process ending is checked before ready(), so a dead process is
    // reported as ended, not as ready.
    for (;;) {
        if (ended())
            return testing::AssertionFailure() << options_.name << " ended (status " << status_ << ") before it was "
                                               << what;
        if (ready()) return testing::AssertionSuccess();
        if (clock_type::now() >= deadline)
            return testing::AssertionFailure() << options_.name << " was not " << what << " within "
                                               << timeout.count() << " ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// sig 0 and a negative grace select the options' defaults; a process still alive after the grace
// is killed by finish() and the status becomes -1.
int Daemon::stop(int sig, std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (!ended()) {
        if (sig == 0) sig = options_.stop_signal;
        if (grace.count() < 0) grace = options_.grace;
        kill(options_.signal_group ? -pid_ : pid_, sig);
        const auto deadline = clock_type::now() + grace;
        while (!ended() && clock_type::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended()) {
            finish();
            status_ = -1;
        }
    }
    // With signal_group the group is killed and reaped even when the leader ended by itself.
    if (options_.signal_group) finish();
    return status_;
}

int Daemon::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = clock_type::now() + timeout;
    while (!ended() && clock_type::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // -1 both on timeout and when no status could be read.
    return ended() ? status_ : -1;
}

bool Daemon::running() { return pid_ > 0 && !ended(); }

std::string Daemon::output() const { return read_file(dir_.file("stdout")); }

std::string Daemon::errors() const { return read_file(dir_.file("stderr")); }

}  // namespace vtest

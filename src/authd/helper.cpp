// NTLM helper processes of the authentication service and their pool.

#include "authd/helper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

// Runs NTLM helper programs as child processes and pools them. A Helper spawns its program on two
// non-blocking pipes, and exchange writes one request line and reads one answer line against a
// single deadline. A failure or unasked output sets broken_, after which usable() is false for
// good. HelperPool keeps idle helpers in idle_ under lock_: lease takes the most recently returned
// usable one or starts a new one, and give_back keeps a usable helper while fewer than keep_ are
// idle. Any other helper is destroyed outside the lock, and refill then tops idle_ up to
// prestart_.
extern char** environ;

namespace authd {

namespace {

using clock_type = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; true when they came.
bool wait_for(int fd, short events, clock_type::time_point deadline) {
    // After EINTR, poll is retried with the time still left; remaining_ms gives 0 past the
    // deadline, so a late retry only checks readiness.
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

Helper::Helper(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        error_ = "no helper program";
        return;
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec keeps later helpers from inheriting this helper's pipe ends; the dup2 actions
    // give the child its standard input and output without that flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) ::close(fd);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The service blocks its stop signals for the thread that waits for
    // them and ignores SIGPIPE; a helper starts with neither.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed just above on either outcome, so end of file on from_ means the
    // helper closed its output.
    if (rc != 0) {
        error_ = argv[0] + ": " + strerror(rc);
        ::close(in[1]);
        ::close(out[0]);
        return;
    }
    pid_ = pid;
    to_ = in[1];
    from_ = out[0];
    // Non-blocking ends turn a full or empty pipe into EAGAIN, which exchange waits out with
    // wait_for up to its deadline.
    fcntl(to_, F_SETFL, fcntl(to_, F_GETFL) | O_NONBLOCK);
    fcntl(from_, F_SETFL, fcntl(from_, F_GETFL) | O_NONBLOCK);
}

Helper::~Helper() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ <= 0 || reaped_) return;
    // With its input closed a helper ends by itself; one that does not
    // within half a second is killed.
    const auto deadline = clock_type::now() + std::chrono::milliseconds(500);
    for (;;) {
        const pid_t r = waitpid(pid_, nullptr, WNOHANG);
        // A negative result other than EINTR means there is no child left to wait for.
        if (r == pid_ || (r < 0 && errno != EINTR)) return;
        if (clock_type::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::optional<std::string> Helper::exchange(const std::string& line, std::chrono::milliseconds timeout) {
    // Bytes left from an earlier answer would be read as this answer, so such a helper is marked
    // broken instead of being asked.
    if (!started() || broken_ || !pending_.empty()) {
        broken_ = true;
        return std::nullopt;
    }
    const auto deadline = clock_type::now() + timeout;
    const std::string out = line + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(to_, out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (wait_for(to_, POLLOUT, deadline)) continue;
            timed_out_ = true;
            broken_ = true;
            return std::nullopt;
        } else {
            broken_ = true;
            return std::nullopt;
        }
    }
    char block[4096];
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            // A line feed beyond HELPER_LINE_MAX bytes marks an over-long line, so the helper
            // breaks although the line is whole.
            if (end > HELPER_LINE_MAX) break;
            std::string answer = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!answer.empty() && answer.back() == '\r') answer.pop_back();
            // A helper answers one line per line; anything more is garbage.
            if (!pending_.empty()) broken_ = true;
            return answer;
        }
        // Reading stops once pending_ exceeds HELPER_LINE_MAX without a line feed, so pending_
        // grows at most one 4096-byte block past the limit.
        if (pending_.size() > HELPER_LINE_MAX) break;
        const ssize_t n = ::read(from_, block, sizeof block);
        if (n > 0) {
            pending_.append(block, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (wait_for(from_, POLLIN, deadline)) continue;
            timed_out_ = true;
            break;
        } else {
            break;  // end of file, an error or the deadline
        }
    }
    broken_ = true;
    return std::nullopt;
}

bool Helper::usable() {
    if (!started() || broken_ || reaped_ || !pending_.empty()) return false;
    int status = 0;
    // A helper that exited while idle is reaped here; reaped_ then lets the destructor skip
    // waiting for it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        broken_ = true;
        return false;
    }
    // An idle helper has nothing to say: readable means it wrote something
    // unasked, or ended.
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) {
        broken_ = true;
        return false;
    }
    return true;
}

// keep_ is raised to prestart_ when smaller: prestart 4 with keep 2 gives keep_ 4, so idle_ can
// hold every helper started in advance.
HelperPool::HelperPool(std::vector<std::string> argv, std::size_t prestart, std::size_t keep)
    : argv_(std::move(argv)), prestart_(prestart), keep_(keep < prestart ? prestart : keep) {}

HelperPool::~HelperPool() = default;

bool HelperPool::prestart(std::string* error) {
    // Stops at the first helper that fails to start and reports its error; a prestart_ of 0 starts
    // none and returns true.
    for (std::size_t i = 0; i < prestart_; ++i) {
        auto helper = std::make_unique<Helper>(argv_);
        if (!helper->started()) {
            if (error) *error = helper->error();
            return false;
        }
        std::lock_guard<std::mutex> guard(lock_);
        idle_.push_back(std::move(helper));
    }
    return true;
}

std::unique_ptr<Helper> HelperPool::lease() {
    for (;;) {
        std::unique_ptr<Helper> helper;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (idle_.empty()) break;
            helper = std::move(idle_.back());
            idle_.pop_back();
        }
        // An unusable helper is destroyed as this pass ends, after the lock was released, since
        // its destructor may wait half a second.
        if (helper->usable()) return helper;
        // Ended outside the lock; the next idle one is tried.
    }
    auto helper = std::make_unique<Helper>(argv_);
    return helper->started() ? std::move(helper) : nullptr;
}

void HelperPool::give_back(std::unique_ptr<Helper> helper) {
    if (helper && helper->usable()) {
        std::lock_guard<std::mutex> guard(lock_);
        // The guard ends with this block, so a helper beyond keep_ is destroyed below without the
        // lock.
        if (idle_.size() < keep_) {
            idle_.push_back(std::move(helper));
            return;
        }
    }
    helper.reset();
    refill();
}

void HelperPool::refill() {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The count is taken under the lock, but the helper is started outside it because
            // spawning is slow; the first helper that fails to start ends the refill.
            if (idle_.size() >= prestart_) return;
        }
        auto helper = std::make_unique<Helper>(argv_);
        if (!helper->started()) return;
        std::lock_guard<std::mutex> guard(lock_);
        idle_.push_back(std::move(helper));
    }
}

std::size_t HelperPool::idle() const {
    std::lock_guard<std::mutex> guard(lock_);
    return idle_.size();
}

}  // namespace authd

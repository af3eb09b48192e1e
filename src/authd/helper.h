#pragma once
// The NTLM helpers of the authentication service: programs speaking the
// line dialogue "YR <type 1>" -> "TT <type 2>", "KK <type 3>" -> "AF <user>"
// or "NA <reason>" ("BH <reason>": the helper is broken), one handshake at a
// time each. A Helper is one such process with pipes both ways, every write
// and read bounded by a deadline; the HelperPool starts a few in advance,
// lends one to a connection for the whole of its handshake and takes it
// back afterwards. A helper that died, broke or answered late or garbage is
// ended and never lent again; the pool starts a replacement.
//
// Locks: the pool's `lock_` guards its idle list and counts, a leaf; no
// helper is started, talked to or ended under it. A lent Helper belongs to
// its borrower alone.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace authd {

// Milliseconds left until `deadline` (of the steady clock), at least 0.
inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The longest line a helper may answer with (its line feed excluded).
constexpr std::size_t HELPER_LINE_MAX = 65536;

class Helper {
public:
    // Starts `argv` (argv[0] looked up in PATH when it has no slash, no
    // shell) with the service's environment, its standard input and output
    // on pipes and its standard error the service's. started() says whether
    // that worked; `error` then holds why not.
    explicit Helper(const std::vector<std::string>& argv);
    // Closes its input, gives it a moment to end, then kills and reaps it.
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

    // Writes `line` and a line feed, then reads one line back, the whole
    // within `timeout`. nullopt when the helper has ended, did not answer in
    // time or answered a line over HELPER_LINE_MAX; the helper is then of
    // no further use (usable() is false).
    std::optional<std::string> exchange(const std::string& line, std::chrono::milliseconds timeout);

    // Whether the last exchange failed for want of an answer in time (rather
    // than the helper's end).
    bool timed_out() const { return timed_out_; }

    // Marks the helper as not to be used again (it answered garbage).
    void retire() { broken_ = true; }

    // False once an exchange failed or it was retired, or when an idle helper has ended or
    // written something nobody asked for.
    bool usable();

private:
    pid_t pid_ = -1;
    int to_ = -1;    // its standard input
    int from_ = -1;  // its standard output
    bool broken_ = false;
    bool timed_out_ = false;
    bool reaped_ = false;  // its end was seen (and reaped) by usable()
    std::string pending_;  // what it wrote after the last line read
    std::string error_;
};

class HelperPool {
public:
    // `argv`: the helper's command; `prestart`: how many are started in
    // advance (and kept ready when one is ended); `keep`: how many idle ones
    // are kept at most (more are ended when given back).
    HelperPool(std::vector<std::string> argv, std::size_t prestart, std::size_t keep);
    ~HelperPool();
    HelperPool(const HelperPool&) = delete;
    HelperPool& operator=(const HelperPool&) = delete;

    // Starts the helpers to be started in advance; false (with the reason
    // in `error`) when not even one could be started.
    bool prestart(std::string* error);

    // A usable helper: an idle one, or a new one when none is idle; null
    // when none could be started.
    std::unique_ptr<Helper> lease();
    // Takes a helper back after a handshake: kept for the next one when it
    // is still usable, ended otherwise (and a replacement started while
    // fewer than the advance number are ready).
    void give_back(std::unique_ptr<Helper> helper);

    // How many helpers are idle in the pool.
    std::size_t idle() const;

private:
    // Starts helpers until `prestart_` are idle (without the lock while
    // starting).
    void refill();

    const std::vector<std::string> argv_;
    const std::size_t prestart_;
    const std::size_t keep_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Helper>> idle_;  // guarded by lock_
};

}  // namespace authd

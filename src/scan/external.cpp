// External filter programs: the "external" section's entries, the four
// processors, and the runner that starts one program and collects its
// output. See external.h for what a program gets and what its output does;
// entries are chosen from a snapshot, with no section lock held.

#include "scan/external.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/connection.h"
#include "base/modules.h"
#include "base/settings.h"
#include "config/general.h"
#include "config/profile_match.h"
#include "http/header.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/record.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "policy/profiles.h"

ExternalSection* external_section = nullptr;

namespace {

// Field positions of an entry, and of the globals.
enum ExternalField { E_ENABLED, E_COMMENT, E_LDAPPROFILES, E_PROFILES, E_PROGRAM, E_FILE, E_MODES, E_AUTH, E_HEADERS };
// The options of "modes" and "headers": bit i is option i.
constexpr std::string_view MODE_OPTIONS[] = {"requests", "responses"};
constexpr std::string_view HEADER_OPTIONS[] = {"request", "response"};
static_assert(EXTERNAL_REQUESTS == 1 && EXTERNAL_RESPONSES == 2);
static_assert(EXTERNAL_REQUEST_HEADER == 1 && EXTERNAL_RESPONSE_HEADER == 2);
constexpr FieldSpec ENTRY_FIELDS[] = {
    {E_ENABLED, "enabled", Field::BOOL},
    {E_COMMENT, "comment", Field::STRING},
    {E_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {E_PROFILES, "profiles", Field::STRING_LIST},
    {E_PROGRAM, "program", Field::STRING},
    {E_FILE, "file", Field::INT},
    {E_MODES, "modes", Field::STRING_SELECT_MANY, MODE_OPTIONS},
    {E_AUTH, "auth", Field::INT},
    {E_HEADERS, "headers", Field::STRING_SELECT_MANY, HEADER_OPTIONS},
};
enum : std::size_t { G_ENABLED };
constexpr FieldSpec GLOBAL_FIELDS[] = {{G_ENABLED, "enabled", Field::BOOL}};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

External external_from(const FieldVector& f) {
    External e;
    e.enabled = f[E_ENABLED].int_value != 0;
    e.comment = f[E_COMMENT].text;
    e.ldapprofiles = f[E_LDAPPROFILES].strings;
    e.profiles = f[E_PROFILES].strings;
    e.program = f[E_PROGRAM].text;
    e.file = f[E_FILE].int_value;
    e.modes = static_cast<uint32_t>(f[E_MODES].int_value);
    e.auth = f[E_AUTH].int_value;
    e.headers = static_cast<uint32_t>(f[E_HEADERS].int_value);
    return e;
}

void system_error(const char* call, int e, const char* what) {
    putlog(LOG_ERROR | LOG_EXTERNAL, "[system: %s:%d:%s], in %s, %s", call, e, strerror(e), "external_exec", what);
}

// Lines the proxy keeps to itself: the client's credentials for the proxy,
// the lines only a program may write, and the hop-by-hop and framing lines
// (a program sees its message with a plain Content-Length).
bool hidden_line(std::string_view name) {
    for (std::string_view hidden : {"Proxy-Authorization", "X-username", "X-profiles", "Connection",
                                    "Proxy-Connection", "Keep-Alive", "TE", "Trailer", "Upgrade", "Content-Length",
                                    "Transfer-Encoding"})
        if (iequals(name, hidden)) return true;
    return false;
}

bool hidden_variable(std::string_view name) {
    for (std::string_view hidden : {"CLIENT[proxy-authorization]", "CLIENT[x-username]", "CLIENT[x-profiles]",
                                    "SERVER[x-username]", "SERVER[x-profiles]"})
        if (name == hidden) return true;
    return false;
}

// The lines a header carries in members rather than in its list, in the
// order a program sees them after the list.
struct MemberLine {
    std::string_view name;
    std::optional<std::string> HEADER::*member;
};
constexpr MemberLine MEMBER_LINES[] = {
    {"Host", &HEADER::host_header},
    {"Content-Type", &HEADER::content_type_full},
    {"Content-Encoding", &HEADER::content_encoding},
    {"Accept-Encoding", &HEADER::accept_encoding},
    {"Authorization", &HEADER::authorization},
    {"Referer", &HEADER::referer},
    {"User-Agent", &HEADER::user_agent},
    {"Cache-Control", &HEADER::cache_control},
    {"Expires", &HEADER::expires},
    {"If-Modified-Since", &HEADER::if_modified_since},
    {"Last-Modified", &HEADER::last_modified},
    {"Range", &HEADER::range},
    {"Location", &HEADER::location},
    {"WWW-Authenticate", &HEADER::www_authenticate},  // several are joined line by line already
    {"Proxy-Authenticate", &HEADER::proxy_authenticate},
    {"X-Forwarded-For", &HEADER::x_forwarded_for},
    {"Via", &HEADER::via},
    {"Age", &HEADER::age},
    {"X-Cache", &HEADER::x_cache},
    {"Warning", &HEADER::warning},
};

// ---------------------------------------------------------------- running one program

using Clock = std::chrono::steady_clock;

// Blocks SIGPIPE on this thread while a program's standard input is
// written: a program that exits without reading must not raise it in the
// proxy. A signal that the writes left pending is taken before the mask is
// restored.
class PipeSignalBlock {
public:
    PipeSignalBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            struct timespec zero = {0, 0};
            sigtimedwait(&pipe_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
    bool was_pending_ = false;
};

// A descriptor closed when it goes.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The temporary file of a run in file mode, removed when it goes.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// A pipe whose ends are both close-on-exec and above the standard
// descriptors, so that moving an end onto 0 or 1 in the child never finds
// it there already.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    for (int& end : p) {
        if (end > 2) continue;
        int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
        ::close(end);
        end = moved;
    }
    read_end.fd = p[0];
    write_end.fd = p[1];
    return p[0] >= 0 && p[1] >= 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000LL * 3600));
}

// The process groups of the programs running now, so that a proxy that
// stops takes them with it. A group is listed from its start until just
// before its leader is reaped: a listed id cannot belong to anyone else.
std::mutex running_mutex;
std::vector<pid_t> running;  // under running_mutex

void running_add(pid_t pid) {
    std::lock_guard<std::mutex> guard(running_mutex);
    running.push_back(pid);
}

void running_remove(pid_t pid) {
    std::lock_guard<std::mutex> guard(running_mutex);
    std::erase(running, pid);
}

// Waits until the child has exited, leaving it unreaped (so its process
// group cannot be taken by a new process meanwhile). False at the deadline.
bool wait_exited(pid_t pid, int pidfd, Clock::time_point deadline) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        int wait = remaining_ms(deadline);
        if (wait == 0) return false;
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, wait);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 10)));
        }
    }
}

// Reaps the child after its whole process group was killed (stragglers it
// left behind go with it). False when there was no child to reap (someone
// else took its status): then nothing is known of how it ended.
bool reap(pid_t pid, int* status) {
    running_remove(pid);
    ::kill(-pid, SIGKILL);
    for (;;) {
        pid_t got = waitpid(pid, status, 0);
        if (got == pid) return true;
        if (got < 0 && errno == EINTR) continue;
        system_error("waitpid", errno, "unable to reap the program");
        return false;
    }
}

// The message of a run in file mode, written to a new temporary file in
// `tempdir` whose name goes into `temp`; false (logged) when it could not
// be made or written.
bool input_file_write(const std::string& tempdir, const Filebuf* input, TempFile& temp) {
    std::string path = tempdir + "/velostrim-external-XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        system_error("mkstemp", errno, "unable to create the temporary file");
        return false;
    }
    temp.path = path;
    bool written = !input || input->size == 0 || write_all(fd, input->data, input->size);
    int e = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        e = errno;
    }
    if (!written) {
        system_error("write", e, "unable to write the temporary file");
        return false;
    }
    return true;
}

// Starts the program of `args` (searched on the PATH) in a process group of
// its own: `in` as its standard input, `out` as its standard output,
// standard error to /dev/null, none of the proxy's other descriptors, no
// blocked or handled signal, the variables of `c` as its environment. The
// child's pid, or -1 (logged) when it could not be started.
pid_t program_spawn(const CONNECTION_T* c, StringArray& args, int in, int out, const std::string& program) {
    // Everything the child needs is built here: it only execs.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = external_environment(c);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Whatever the proxy's other threads hold open, with or without
    // close-on-exec, stays with the proxy.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        putlog(LOG_ERROR | LOG_EXTERNAL, "[system: %s:%d:%s], in %s, unable to run %s", "posix_spawn", spawned,
               strerror(spawned), "external_exec", program.c_str());
        return -1;
    }
    return pid;
}

// The bytes a program's output is read in.
std::size_t pipe_block() { return BLOCKSIZE > 0 ? BLOCKSIZE : 8192; }

// How the pipes of a run were left.
enum class PipesEnd {
    Closed,    // the program closed its output
    Killed,    // the deadline passed (or the pipes could not be waited on)
    TooLarge,  // the output grew over its cap
};

// Feeds the first `to_send` bytes of `input` to the program's standard
// input while its output is read into `output`, until the program closes
// its output, the deadline passes or the output passes `output_max`. A
// program that stops reading gets no more, and its output is still read
// to the end. Both pipes are closed on return; SIGPIPE is blocked
// meanwhile.
PipesEnd pipes_run(Fd& in_write, Fd& out_read, const Filebuf* input, uint64_t to_send, Filebuf& output,
                   Clock::time_point deadline, uint64_t output_max) {
    const std::size_t block = pipe_block();
    PipeSignalBlock no_sigpipe;
    fcntl(in_write.fd, F_SETFL, fcntl(in_write.fd, F_GETFL) | O_NONBLOCK);
    fcntl(out_read.fd, F_SETFL, fcntl(out_read.fd, F_GETFL) | O_NONBLOCK);
    uint64_t sent = 0;
    if (to_send == 0) in_write.reset();
    PipesEnd end = PipesEnd::Closed;
    while (out_read.fd >= 0) {
        struct pollfd p[2] = {{out_read.fd, POLLIN, 0}, {in_write.fd, POLLOUT, 0}};
        int wait = remaining_ms(deadline);
        if (wait == 0) {
            end = PipesEnd::Killed;
            break;
        }
        int n = poll(p, in_write.fd >= 0 ? 2 : 1, wait);
        if (n < 0 && errno != EINTR) {
            system_error("poll", errno, "unable to wait for the program");
            end = PipesEnd::Killed;
            break;
        }
        if (n <= 0) continue;
        if (in_write.fd >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(to_send - sent, block));
            ssize_t w = ::write(in_write.fd, input->data + sent, piece);
            if (w > 0) sent += static_cast<uint64_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == to_send) in_write.reset();
        }
        if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            const uint64_t had = output.size;
            output.Resize(static_cast<int>(had + block));
            ssize_t r = ::read(out_read.fd, output.data + had, block);
            output.Resize(static_cast<int>(had + (r > 0 ? static_cast<uint64_t>(r) : 0)));
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                out_read.reset();
            } else if (output.size > output_max) {
                end = PipesEnd::TooLarge;
                break;
            }
        }
    }
    in_write.reset();
    out_read.reset();
    return end;
}

// The output of a run whose pipes ended as `end` and whose child was reaped
// with `status` (`reaped` false: its status is unknown), with the exit
// status into `code`; null (logged) for a program killed or ended by a
// signal, or one whose status is unknown.
std::unique_ptr<Filebuf> run_output(std::unique_ptr<Filebuf> output, PipesEnd end, bool reaped, int status,
                                    const std::string& program, const ExternalLimits& lim, uint64_t output_max,
                                    int& code) {
    if (end == PipesEnd::Killed) {
        putlog(LOG_ERROR | LOG_EXTERNAL, "%s: no answer within %d seconds: killed", program.c_str(), lim.timeout);
        return nullptr;
    }
    if (end == PipesEnd::TooLarge) {
        putlog(LOG_ERROR | LOG_EXTERNAL, "%s: output over %llu bytes: killed", program.c_str(),
               static_cast<unsigned long long>(output_max));
        return nullptr;
    }
    if (!reaped) return nullptr;
    if (WIFSIGNALED(status)) {
        putlog(LOG_ERROR | LOG_EXTERNAL, "%s: ended by signal %d", program.c_str(), WTERMSIG(status));
        return nullptr;
    }
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code < 0) return nullptr;
    return output;
}

}  // namespace

ExternalLimits external_limits(CONNECTION_T* c) {
    ExternalLimits limits;
    limits.timeout = c && c->timeout > 0 ? c->timeout : GENERAL_DEFAULT_TIMEOUT;
    if (general_section) {
        // The entry that applies to this request's profiles: the
        // connection's copy is refreshed only between requests.
        if (c) limits.timeout = general_section->timeout_get(c);
        uint64_t maxdbuffer = c ? general_section->maxdbuffer_get(c) : 0;
        if (maxdbuffer > 0) limits.output_max = maxdbuffer;
        std::string dir = general_section->tempdir_get();
        if (!dir.empty()) limits.tempdir = dir;
    }
    return limits;
}

std::vector<std::string> external_environment(const CONNECTION_T* c) {
    std::vector<std::string> env;
    if (!c) return env;
    env.reserve(c->variables.size());
    for (const auto& [name, value] : c->variables) {
        if (name.empty() || name.find('=') != std::string::npos || hidden_variable(name)) continue;
        env.push_back(name + "=" + value);
    }
    return env;
}

std::unique_ptr<Filebuf> external_exec(CONNECTION_T* c, std::string_view command, const Filebuf* input, int file,
                                       int* exit_code, const ExternalLimits* limits) {
    int scratch = -1;
    int& code = exit_code ? *exit_code : scratch;
    code = -1;
    const ExternalLimits own = limits ? ExternalLimits() : external_limits(c);
    const ExternalLimits& lim = limits ? *limits : own;
    const std::string program(command);
    putlog(LOG_DEBUG | LOG_EXTERNAL, "executing %s", program.c_str());

    StringArray args = cmdline_parse(command);
    if (args.empty() || args[0].empty()) {
        putlog(LOG_ERROR | LOG_EXTERNAL, "no program in command line: %s", program.c_str());
        return nullptr;
    }
    TempFile temp;
    if (file == 1) {
        if (!input_file_write(lim.tempdir, input, temp)) return nullptr;
        args.push_back(temp.path);
    }
    Fd in_read, in_write, out_read, out_write;
    if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write)) {
        system_error("pipe", errno, "unable to create pipes");
        return nullptr;
    }
    const pid_t pid = program_spawn(c, args, in_read.fd, out_write.fd, program);
    in_read.reset();
    out_write.reset();
    if (pid < 0) return nullptr;
    running_add(pid);
    Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(lim.timeout > 0 ? lim.timeout : 60);
    // One block more than the cap must still fit a buffer.
    const uint64_t output_max = std::min<uint64_t>(lim.output_max, FILEBUF_MAX_SIZE - pipe_block() - 1);
    auto output = std::make_unique<Filebuf>();
    const uint64_t to_send = file == 1 || !input ? 0 : input->size;
    PipesEnd end = pipes_run(in_write, out_read, input, to_send, *output, deadline, output_max);
    if (end == PipesEnd::Closed && !wait_exited(pid, pidfd.fd, deadline)) end = PipesEnd::Killed;
    int status = 0;
    const bool reaped = reap(pid, &status);
    return run_output(std::move(output), end, reaped, status, program, lim, output_max, code);
}

void external_stop_all() {
    std::lock_guard<std::mutex> guard(running_mutex);
    for (pid_t pid : running) ::kill(-pid, SIGKILL);
}

std::unique_ptr<Filebuf> external_template_program(CONNECTION_T* c, const std::string& command) {
    int code = -1;
    return external_exec(c, command, nullptr, 0, &code);
}

// ---------------------------------------------------------------- what a program sees

std::string external_header_text(const HEADER& h, int64_t length) {
    std::string out;
    const char* version = h.version == 2 ? "HTTP/1.1" : "HTTP/1.0";
    const std::string method = h.method.value_or("GET");
    if (h.type == HEADER_RESPONSE) {
        out += std::string(version) + " " + std::to_string(h.code) + " " + code_to_error(h.code);
    } else if (h.type == HEADER_CONNECT) {
        out += method + " " + h.host.value_or("") + ":" + std::to_string(h.port) + " " + version;
    } else if (h.type == HEADER_ORIGIN || !h.url) {
        out += method + " " + h.file.value_or("/") + " " + version;
    } else {
        out += method + " " + *h.url + " " + version;
    }
    out += "\r\n";
    for (const HTTP_HEADER& line : h.headers) {
        if (!line.unparsed || hidden_line(line.name)) continue;
        out += line.name + ": " + line.value + "\r\n";
    }
    for (const MemberLine& m : MEMBER_LINES) {
        const std::optional<std::string>& value = h.*(m.member);
        if (value) out += std::string(m.name) + ": " + *value + "\r\n";
    }
    if (length >= 0) out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "\r\n";
    return out;
}

// ---------------------------------------------------------------- section

namespace {

// In the order they run among the processors of other sections.
constexpr ProcessorSpec EXTERNAL_PROCESSORS[] = {
    {external_reqmod, PROC_REQMOD},
    {external_respmod, PROC_RESPMOD},
    {external_auth, PROC_AUTH},
    {external_buffcheck, PROC_BUFFCHECK},
};

}  // namespace

ExternalSection::ExternalSection() : Section("external", 0), registration_(name_get(), EXTERNAL_PROCESSORS) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"filter"});
    entries_expect("filter", ENTRY_FIELDS);
    std::unique_lock<const Section> guard(*this);
    update();
}


void ExternalSection::update() {
    auto config = std::make_shared<ExternalConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    for (const Item& item : subsections[0].items) config->entries.push_back(external_from(item.fields));
    config_.replace(std::move(config));
}

bool ExternalSection::check_match(const CONNECTION_T* c, uint32_t mode) const {
    const std::shared_ptr<const ExternalConfig> config = config_.get();
    if (!config->enabled || (c->bypass & BYPASS_EXTERNAL)) return false;
    for (const External& e : config->entries)
        if (!e.program.empty() && !e.auth && (e.modes & mode) &&
            profile_entry_test(c, e.enabled, e.ldapprofiles, e.profiles))
            return true;
    return false;
}

namespace {

std::string_view without_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Takes "X-username" and "X-profiles" out of a header a program wrote and
// applies them to the connection.
void take_program_lines(CONNECTION_T* c, HEADER& h) {
    auto it = h.headers.begin();
    while (it != h.headers.end()) {
        if (iequals(it->name, "X-username")) {
            if (!it->value.empty()) {
                c->username = it->value;
                c->log.username = it->value;
                c->variables["USERNAME"] = it->value;
                putlog(LOG_DEBUG | LOG_EXTERNAL, "X-username: %s", it->value.c_str());
            }
        } else if (iequals(it->name, "X-profiles")) {
            putlog(LOG_DEBUG | LOG_EXTERNAL, "X-profiles: %s", it->value.c_str());
            for (const std::string& name : string_break(it->value, ',')) {
                std::string_view trimmed = without_blanks(name);
                if (trimmed.empty()) continue;
                if (std::find(c->profiles.begin(), c->profiles.end(), trimmed) == c->profiles.end())
                    c->profiles.emplace_back(trimmed);
            }
            c->log.profiles = profiles_join(c->profiles);
        } else {
            ++it;
            continue;
        }
        it = h.headers.erase(it);
    }
}

// Installs a request header a program wrote in place of the request. What
// the program was never shown stays: the connection-management state and
// the URL's credentials (when the program kept the same origin). The
// framing follows the body that goes with it.
void install_request(CONNECTION_T* c, std::unique_ptr<HEADER> h, const Filebuf* body) {
    HEADER& old = *c->request;
    h->keepalive = old.keepalive;
    h->proxy_keepalive = old.proxy_keepalive;
    if (!h->username && !h->password && h->proto == old.proto && h->host == old.host && h->port == old.port) {
        h->username = old.username;
        h->password = old.password;
    }
    h->chunked = 0;
    if (body && body->size > 0) {
        h->content_length = body->size;
        h->flags |= HDR_LENGTH;
    } else {
        h->content_length = 0;
        h->flags &= ~HDR_LENGTH;
    }
    // The record stays where it is: the pipeline holds it.
    old = std::move(*h);
}

// Installs a response header a program wrote in place of the response (or
// as the answer to a request, which then goes no further).
void install_response(CONNECTION_T* c, std::unique_ptr<HEADER> h) {
    if (!c->response) {
        connection_respond(c, std::move(h));
        return;
    }
    HEADER& old = *c->response;
    h->keepalive = old.keepalive;
    h->proxy_keepalive = old.proxy_keepalive;
    old = std::move(*h);
}

// One program, on the message as the entries before it left it.
void run_entry(CONNECTION_T* c, Filebuf* body, uint32_t mode, const External& e) {
    const bool request_header = (e.headers & EXTERNAL_REQUEST_HEADER) && c->request;
    const bool response_header = (e.headers & EXTERNAL_RESPONSE_HEADER) && c->response;
    const int64_t body_size = body ? static_cast<int64_t>(body->size) : 0;
    // A body filter has nothing to work on without a body (every GET in
    // requests mode): it is not started at all.
    if (!request_header && !response_header && body_size == 0) return;

    Filebuf input;
    if (request_header)
        input.Add(external_header_text(*c->request, mode == EXTERNAL_REQUESTS && body_size > 0 ? body_size : -1));
    if (response_header) input.Add(external_header_text(*c->response, body_size));
    if (body && body->size > 0) input.Add(body->data, static_cast<int>(body->size));

    int code = -1;
    std::unique_ptr<Filebuf> output = external_exec(c, e.program, &input, e.file, &code);
    if (!output) return;
    if (output->size == 0) {
        if (code == 0)
            putlog(LOG_ERROR | LOG_EXTERNAL, "parser: %s exit code: %d, response: NULL", e.program.c_str(), code);
        return;
    }
    std::string_view text(output->data, output->size);

    // Header blocks come only from a program that was given headers, one
    // for each it was given, in the same order (the first whatever its
    // kind, so that a program may answer with a response of its own).
    std::unique_ptr<HEADER> request_out, response_out;
    std::size_t pos = 0;
    const int blocks = (request_header ? 1 : 0) + (response_header ? 1 : 0);
    for (int i = 0; i < blocks && pos < text.size(); i++) {
        std::string_view rest = text.substr(pos);
        const bool response = header_type(rest) == 1;
        if (i > 0 && (!response || response_out)) break;  // only a response header can follow the request's
        std::size_t length = header_length(rest, rest.size());
        std::string_view block = rest.substr(0, length);
        pos += length;
        if (!response) {
            request_out = http_header_parse_request(block);
            if (!request_out)
                putlog(code != 0 ? LOG_ERROR | LOG_EXTERNAL : LOG_DEBUG | LOG_EXTERNAL,
                       "parser returned %s request headers", block.empty() ? "NULL" : "INVALID");
        } else {
            response_out = http_header_parse_response(block);
            if (!response_out) putlog(LOG_DEBUG | LOG_EXTERNAL, "parser returned null response headers");
        }
    }
    if (request_out) take_program_lines(c, *request_out);
    if (response_out) take_program_lines(c, *response_out);

    if (code == 0) {
        std::string_view rest = text.substr(pos);
        if (rest.empty()) {
            // A header-only answer about a message without a body is what
            // a header filter gives for a GET: nothing to report then.
            if (body_size > 0)
                putlog(LOG_ERROR | LOG_EXTERNAL, "parser: %s exit code: %d, response: NULL", e.program.c_str(), code);
        } else if (pos == 0) {
            body->Swap(output.get());
        } else {
            body->Resize(0);
            body->Add(rest.data(), static_cast<int>(rest.size()));
        }
        // The request has gone to the upstream once the response is here: a
        // request header written then only carries the lines for the proxy.
        if (request_out && mode == EXTERNAL_REQUESTS) install_request(c, std::move(request_out), body);
        if (response_out) install_response(c, std::move(response_out));
    }
    putlog(LOG_EXTERNAL, "parsed with %s", e.program.c_str());
}

}  // namespace

void ExternalSection::process(CONNECTION_T* c, Filebuf* body, uint32_t mode) const {
    // The programs run on a snapshot, with no section lock held.
    const std::shared_ptr<const ExternalConfig> config = config_.get();
    if (!config->enabled || (c->bypass & BYPASS_EXTERNAL)) return;
    for (const External& e : config->entries) {
        if (!e.enabled || e.program.empty() || e.auth || !(e.modes & mode)) continue;
        if (!profile_entry_test(c, e.enabled, e.ldapprofiles, e.profiles)) continue;
        run_entry(c, body, mode, e);
    }
}

// ---------------------------------------------------------------- processors

namespace {

bool for_interface(const CONNECTION_T* c) { return !c->request || is_interface_request(*c->request); }

}  // namespace

int external_reqmod(CONNECTION_T* c, Filebuf* body) {
    if (!body || !external_section || for_interface(c)) return 0;
    // A body too large for the upload buffer is relayed as it arrives: no
    // program can see it whole.
    if (c->flags & CONN_UNBUFFERED_POST) {
        if (external_section->check_match(c, EXTERNAL_REQUESTS))
            putlog(LOG_DEBUG | LOG_EXTERNAL, "[IP:%s] request body exceeds the upload buffer: not passed to programs",
                   c->ip.c_str());
        return 0;
    }
    external_section->process(c, body, EXTERNAL_REQUESTS);
    return c->response ? 1 : 0;
}

int external_respmod(CONNECTION_T* c, Filebuf* body) {
    if (!body || !external_section || for_interface(c)) return 0;
    external_section->process(c, body, EXTERNAL_RESPONSES);
    return 1;
}

int external_auth(CONNECTION_T* c, Filebuf*) { return c->response ? 1 : 0; }

int external_buffcheck(CONNECTION_T* c, Filebuf*) {
    if (!external_section || for_interface(c)) return 0;
    return external_section->check_match(c, EXTERNAL_RESPONSES) ? 1 : 0;
}

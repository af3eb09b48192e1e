// The NTLM domain of the tests: a private samba winbindd and ntlm_auth.

#include "samba_peers.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace vtest {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The tools samba_available() requires; the domain is never set up without all of them.
const char* const WINBINDD = "/usr/sbin/winbindd";
const char* const WBINFO = "/usr/bin/wbinfo";
const char* const NTLM_AUTH = "/usr/bin/ntlm_auth";
const char* const SMBPASSWD = "/usr/bin/smbpasswd";
// Only checked for readability here; the tools load the library by name through LD_PRELOAD in
// tool_env().
const char* const NSS_WRAPPER = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

// A standalone server @NB@ with every state directory under @DIR@, on
// 127.0.0.1 only, without NetBIOS or printers. smbd never runs; its port
// only keeps the configuration off the standard one.
const char* const SMB_CONF = R"([global]
    workgroup = VELO
    netbios name = VELOTEST
    server role = standalone server
    security = user
    passdb backend = tdbsam:@DIR@/private/passdb.tdb
    private dir = @DIR@/private
    lock directory = @DIR@/lock
    state directory = @DIR@/state
    cache directory = @DIR@/cache
    pid directory = @DIR@/run
    ncalrpc dir = @DIR@/ncalrpc
    winbindd socket directory = @DIR@/winbindd
    binddns dir = @DIR@/bind-dns
    log file = @DIR@/log.%m
    log level = 1
    interfaces = 127.0.0.1
    bind interfaces only = yes
    disable netbios = yes
    smb ports = @SMBPORT@
    # libntlm and curl answer with NTLMv1 or NTLM2-session responses
    ntlm auth = yes
    load printers = no
    printcap name = /dev/null
)";

// Each search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again; "a@DIR@b@DIR@" with "@DIR@" -> "/t" gives "a/tb/t".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// False both when stat fails and when the path is not a directory.
bool is_dir(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// True only when all four tools are executable, the wrapper is readable, and the unix account and
// the group both exist.
bool samba_available() {
    for (const char* tool : {WINBINDD, WBINFO, NTLM_AUTH, SMBPASSWD})
        if (access(tool, X_OK) != 0) return false;
    // The domain's user is mapped onto the unix account "ftp"; the helper's
    // group is winbindd_priv.
    return access(NSS_WRAPPER, R_OK) == 0 && getpwnam(SAMBA_USER) != nullptr && getgrnam("winbindd_priv") != nullptr;
}

// When samba is missing, daemon_ stays empty, so start() reports that samba was not set up and
// running() is false.
SambaPeer::SambaPeer(Options options) : options_(std::move(options)) {
    if (!samba_available()) return;
    const std::string smb = dir_.file("smb");
    // Traversable by a helper running as another user.
    ::chmod(dir_.path().c_str(), 0755);
    ::mkdir(smb.c_str(), 0755);
    // The directories smb.conf names are made before smbpasswd or winbindd run, since both write
    // into them.
    for (const char* sub : {"private", "lock", "state", "cache", "run", "ncalrpc", "winbindd", "bind-dns"})
        ::mkdir((smb + "/" + sub).c_str(), 0755);
    // "@DIR@" is replaced first, then "@SMBPORT@", which gets a fresh free port.
    dir_.write("smb/smb.conf",
               replace_all(replace_all(SMB_CONF, "@DIR@", smb), "@SMBPORT@", std::to_string(free_port())));
    // With -s, smbpasswd reads the new password twice from standard input; printf supplies both
    // lines, with the password shell-quoted.
    const ToolResult added =
        run_shell({}, "printf '%s\\n%s\\n' " + shell_quoted(SAMBA_PASSWORD) + " " + shell_quoted(SAMBA_PASSWORD) +
                          " | " + SMBPASSWD + " -c " + smb_conf() + " -a -s " + SAMBA_USER);
    // daemon_ is left empty on failure, so a later start() fails instead of running winbindd
    // without the account.
    if (!added.ok()) {
        ADD_FAILURE() << "smbpasswd -a " << SAMBA_USER << " -> " << added.status << "\n" << added.out;
        return;
    }
    // --no-process-group: stays in the group the Daemon made, so that its
    // domain children go with it.
    daemon_.emplace(Daemon::Options{
        .name = "winbindd",
        .argv = {WINBINDD, "--configfile=" + smb_conf(), "--foreground", "--debug-stdout", "--no-process-group"}});
    // With options_.start false, the test calls start() itself.
    if (options_.start) {
        EXPECT_TRUE(start());
    }
}

// Also runs when setup failed: stop() then only looks for leftover processes of this configuration
// and removes the pid file.
SambaPeer::~SambaPeer() { stop(); }

testing::AssertionResult SambaPeer::start() {
    if (!daemon_) return testing::AssertionFailure() << "samba was not set up (is it installed?)";
    // A running winbindd is not restarted.
    if (daemon_->running()) return testing::AssertionSuccess();
    const std::string privileged = dir_.file("smb/state/winbindd_privileged");
    // Readiness needs both the privileged directory and a successful wbinfo ping, each ping
    // bounded by 5 seconds and the whole wait by 20.
    testing::AssertionResult ready = daemon_->start_ready(
        [&] { return is_dir(privileged) && run_shell(tool_env(), std::string(WBINFO) + " -p", 5).ok(); }, 20s,
        "answering wbinfo -p");
    if (!ready) {
        // stop() also ends a samba-dcerpcd that winbindd may already have started.
        stop();
        return ready;
    }
    // winbindd makes it root:root 0750; a helper that runs as another user
    // needs the group.
    if (::chown(privileged.c_str(), static_cast<uid_t>(-1), getgrnam("winbindd_priv")->gr_gid) != 0)
        return testing::AssertionFailure() << "chgrp winbindd_priv " << privileged << " failed";
    // The first check also starts samba-dcerpcd.
    if (!check_password(SAMBA_USER, SAMBA_PASSWORD)) {
        // Stops everything so that a domain that cannot authenticate does not stay running.
        stop();
        return testing::AssertionFailure() << "ntlm_auth refuses " << SAMBA_USER << "'s password";
    }
    return testing::AssertionSuccess();
}

// atol gives 0 for a missing or empty file, which pid <= 1 rejects.
std::optional<pid_t> SambaPeer::dcerpcd_pid() const {
    const std::string text = read_file(dir_.file("smb/run/samba-dcerpcd.pid"));
    const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
    if (pid <= 1 || !process_alive(pid)) return std::nullopt;
    // Only the one started for this configuration (a pid can be reused).
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // /proc cmdline separates arguments with NUL bytes; std::string keeps them, so find() matches
    // within a single argument.
    if (cmdline.find("samba-dcerpcd") == std::string::npos || cmdline.find(smb_conf()) == std::string::npos)
        return std::nullopt;
    return pid;
}

namespace {

// Processes whose command line names `needle` (this instance's smb.conf).
std::vector<pid_t> processes_naming(const std::string& needle) {
    // Scans every numeric /proc entry; entries such as "self" are skipped.
    std::vector<pid_t> found;
    for (const std::string& entry : list_dir("/proc")) {
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(entry);
        if (read_file("/proc/" + entry + "/cmdline").find(needle) != std::string::npos && process_alive(pid))
            found.push_back(pid);
    }
    return found;
}

}  // namespace

// Stops winbindd first, then samba-dcerpcd (SIGTERM, up to 5 seconds, then SIGKILL), then its
// workers; removing the pid file keeps a later dcerpcd_pid() from reading a stale pid.
void SambaPeer::stop() {
    if (daemon_) daemon_->stop();
    if (std::optional<pid_t> pid = dcerpcd_pid()) {
        ::kill(*pid, SIGTERM);
        const auto deadline = clock_type::now() + 5s;
        while (process_alive(*pid) && clock_type::now() < deadline) std::this_thread::sleep_for(20ms);
        if (process_alive(*pid)) ::kill(*pid, SIGKILL);
    }
    // Its rpcd workers end a moment after it, when they notice; a busy
    // machine can make that moment long. Wait for them, and end what is left.
    const auto deadline = clock_type::now() + 5s;
    // Matches any process whose command line holds this instance's smb.conf path, so peers built
    // from other directories are left alone.
    while (!processes_naming(smb_conf()).empty() && clock_type::now() < deadline)
        std::this_thread::sleep_for(20ms);
    for (pid_t pid : processes_naming(smb_conf())) ::kill(pid, SIGKILL);
    ::unlink(dir_.file("smb/run/samba-dcerpcd.pid").c_str());
}

// nss_wrapper runs over the real passwd and group files; only the winbindd socket directory is
// specific to this instance.
std::vector<std::string> SambaPeer::tool_env() const {
    return {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_PASSWD=/etc/passwd", "NSS_WRAPPER_GROUP=/etc/group",
            "SELFTEST_WINBINDD_SOCKET_DIR=" + dir_.file("smb/winbindd")};
}

// With the default protocol: /usr/bin/env, the four tool_env() pairs, /usr/bin/ntlm_auth,
// --configfile=<dir>/smb/smb.conf, --helper-protocol=squid-2.5-ntlmssp, then `extra` in order.
std::vector<std::string> SambaPeer::ntlm_auth_argv(const std::string& protocol,
                                                   const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const std::string& e : tool_env()) argv.push_back(e);
    argv.push_back(NTLM_AUTH);
    argv.push_back("--configfile=" + smb_conf());
    argv.push_back("--helper-protocol=" + protocol);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// True only on exit status 0; a refusal, a time-out (124) or a failure to start all give false.
bool SambaPeer::check_password(const std::string& user, const std::string& password) const {
    // The local accounts' domain is the server's NetBIOS name (the
    // workgroup VELO has no logon server).
    return run_shell(tool_env(), std::string(NTLM_AUTH) + " --configfile=" + smb_conf() + " --username=" +
                                     shell_quoted(user) + " --domain=" + SAMBA_DOMAIN +
                                     " --password=" + shell_quoted(password))
        .ok();
}

// Empty when the peer was never set up.
std::string SambaPeer::log() const { return daemon_ ? daemon_->output() : ""; }

// SIG_IGN is process-wide; writing to an ended helper then fails with an error, which exchange()
// turns into nullopt.
LineHelper::LineHelper(const std::vector<std::string>& argv) {
    // A helper that has ended must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // O_CLOEXEC keeps these ends from leaking into other children; in this child, dup2 copies onto
    // 0 and 1 do not carry the flag, so they survive execv. On failure, pid_ stays -1 and
    // started() is false.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    // Pointers into `argv`, built before fork so the child only calls exec-related functions.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child gets its own process group, reads the line pipe as standard input, writes answers
    // to the other, and discards standard error; a failed execv exits with 127, which the parent
    // sees as end of file.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent closes the child's ends so that the helper's exit shows up as end of file on
    // from_.
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return;
    }
    pid_ = pid;
    to_ = in[1];
    from_ = out[0];
}

// Polls every 10 ms for up to 2 seconds after closing the pipes, then SIGKILLs and reaps, so no
// zombie is left.
LineHelper::~LineHelper() {
    if (to_ >= 0) ::close(to_);  // end of input: the helper ends by itself
    if (from_ >= 0) ::close(from_);
    if (pid_ <= 0) return;
    const auto deadline = clock_type::now() + 2s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (clock_type::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Writes the whole line, retrying partial and interrupted writes, then reads until pending_ holds
// a line feed. If the helper sent "TT a\nAF b\n" in one read, this call returns "TT a" and the
// next returns "AF b" without reading.
std::optional<std::string> LineHelper::exchange(const std::string& line, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    const std::string out = line + "\n";
    for (std::size_t sent = 0; sent < out.size();) {
        const ssize_t n = ::write(to_, out.data() + sent, out.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(n);
    }
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        const std::size_t eol = pending_.find('\n');
        if (eol != std::string::npos) {
            std::string answer = pending_.substr(0, eol);
            pending_.erase(0, eol + 1);
            return answer;
        }
        // The time left is recomputed on every pass, so retries and partial reads never extend the
        // total wait beyond `timeout`.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{from_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // Zero means poll timed out; a read of zero below means the helper closed its output.
        if (r <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(from_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace vtest

#include "test_support.h"

#include "daemon.h"
#include "section_xml.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vtest {

std::string binary_path() {
    // A set, non-empty VELOSTRIM_BINARY wins; otherwise the path compiled in as VELOSTRIM_BINARY
    // is used.
    const char* env = getenv("VELOSTRIM_BINARY");
    return env && *env ? env : VELOSTRIM_BINARY;
}

// poll waits in 100 ms slices, so the deadline is checked even when nothing arrives. End of file
// or a read error stops at once, and what came so far is returned.
std::string read_until_closed(int fd, std::chrono::milliseconds timeout) {
    std::string raw;
    char block[4096];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fd, block, sizeof block);
        if (n <= 0) break;
        raw.append(block, static_cast<std::size_t>(n));
    }
    return raw;
}

std::string source_path(const std::string& relative) {
    return std::string(VELOSTRIM_SOURCE_DIR) + "/" + relative;
}

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX with unique characters and creates the directory with mode 0700,
    // which is why peers run as other users chmod it. A failure aborts the whole test binary.
    char tmpl[] = "/tmp/velostrim-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (!p) {
        perror("mkdtemp");
        abort();
    }
    path_ = p;
}

namespace {
// Removes depth first. lstat keeps symbolic links to directories from being followed: they are
// unlinked like files. Errors are ignored, and rmdir runs once the contents are gone.
void remove_tree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string full = path + "/" + name;
            struct stat st;
            if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(full);
            else
                unlink(full.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}
}  // namespace

TempDir::~TempDir() {
    // With VELOSTRIM_KEEP_TMP set to any value, even empty, the directory and its files are left
    // in place.
    if (!getenv("VELOSTRIM_KEEP_TMP")) remove_tree(path_);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    // An existing file is truncated. Open or write errors are not reported, and the path is
    // returned regardless.
    std::ofstream f(p, std::ios::binary);
    f << content;
    return p;
}

std::string read_file(const std::string& path) {
    // A missing or unreadable file gives an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Quotes are left as they are, so the result fits element text, not attribute values.
std::string xml_escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

std::string read_log(const std::string& path) {
    std::string text = read_file(path);
    // The file is re-read every 20 ms until two reads agree, at most 25 times (about 500 ms). The
    // last read is returned even if the file was still growing.
    for (int i = 0; i < 25; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string again = read_file(path);
        if (again == text) break;
        text = std::move(again);
    }
    return text;
}

bool file_exists(const std::string& path) {
    struct stat st;
    // True for any kind of entry, directories included.
    return stat(path.c_str(), &st) == 0;
}

// Names come in readdir order, unsorted; an unreadable directory gives an empty list.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

// Binding port 0 on loopback makes the kernel pick a port, and getsockname reads it back. Closing
// releases the port, so it is only likely to be free still.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The connect blocks. On failure the socket is closed before -1 is returned.
int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

testing::AssertionResult wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                                    const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline counts a condition that came true during the final sleep.
    // A failure reads, for example, "timed out after 5000 ms waiting for 2 access-log records".
    if (done()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "timed out after " << timeout.count() << " ms waiting for " << what;
}

namespace {

// Starts the server binary with `args` for run_server: a run to completion,
// not a Daemon. It stays in the test's process group, and a daemon it forks
// (the start-up tests) is left to the test.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    // The child takes stdin from /dev/null and sends stdout and stderr to the truncated files,
    // then execs binary_path(). If exec fails, _exit(127) ends the child without running the
    // parent's exit handlers or flushing its copied stdio buffers.
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = open("/dev/null", O_RDONLY);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        std::string bin = binary_path();
        argv.push_back(const_cast<char*>(bin.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Follows the shell's convention: death by signal 9 gives 137. A state that is neither exit nor
// signal gives -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the child; -2 when it did not end in time.
int wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    // Polls with WNOHANG every 10 ms. -1 when waitpid fails (for example, the pid is not this
    // process's child), and -2 at the deadline, with the child left running.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode_status(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// On a timeout the child is killed with SIGKILL and reaped for up to 5 seconds, and the status
// becomes -1. The output files are read before the TempDir removes them on return.
RunResult run_server(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    TempDir dir;
    RunResult r;
    pid_t pid = spawn(args, dir.file("out"), dir.file("err"));
    r.status = wait_child(pid, timeout);
    if (r.status == -2) {
        kill(pid, SIGKILL);
        wait_child(pid, std::chrono::seconds(5));
        r.status = -1;
    }
    r.out = read_file(dir.file("out"));
    r.err = read_file(dir.file("err"));
    return r;
}

namespace {

// The leak checker's suppressions for the server: leaks inside system
// libraries the server cannot free (tests/data/lsan.supp), on top of any
// options the environment gives.
std::string leak_options() {
    const char* given = getenv("LSAN_OPTIONS");
    // Appends after any given options with ':'. For example, "verbosity=1" becomes
    // "verbosity=1:suppressions=<source>/tests/data/lsan.supp".
    std::string options = given && *given ? std::string(given) + ":" : std::string();
    return options + "suppressions=" + source_path("tests/data/lsan.supp");
}

Daemon::Options server_options(const std::vector<std::string>& args, const std::vector<std::string>& wrapper) {
    Daemon::Options o;
    o.name = "server";
    // env sets LSAN_OPTIONS, then runs the wrapper (if any), which runs the binary with args. The
    // order matters because each command execs the words that follow it.
    o.argv = {"/usr/bin/env", "LSAN_OPTIONS=" + leak_options()};
    o.argv.insert(o.argv.end(), wrapper.begin(), wrapper.end());
    o.argv.push_back(binary_path());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.separate_stderr = true;
    o.grace = std::chrono::seconds(10);
    // Signals go to the server's process alone, and it gets 10 seconds after a stop signal before
    // harsher measures.
    o.signal_group = false;
    return o;
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> args) : ServerProcess(std::move(args), {}) {}

ServerProcess::ServerProcess(std::vector<std::string> args, const std::vector<std::string>& wrapper)
    : daemon_(std::make_unique<Daemon>(server_options(args, wrapper))) {
    daemon_->start();
}

ServerProcess::~ServerProcess() {
    // The server is stopped first, so its stderr is complete before the leak report is searched
    // for.
    daemon_->stop();
    // The sanitizer build reports leaks when the server stops.
    const std::string errors = err();
    if (errors.find("ERROR: LeakSanitizer") != std::string::npos)
        ADD_FAILURE() << "the server leaked memory";
    // Destroying the daemon prints its output when the test failed.
    daemon_.reset();
}

pid_t ServerProcess::pid() const { return daemon_->pid(); }
const TempDir& ServerProcess::dir() const { return daemon_->dir(); }
// Read through read_log, since the server's log writer lags behind the logging thread.
std::string ServerProcess::out() const { return read_log(dir().file("stdout")); }

std::string ProxyUnderTest::error_log() const {
    const std::string path = server_->dir().file("stdout");
    // A missing file gives -1 at every check, so the loop stops after one 10 ms sleep. out() then
    // adds read_log's own wait.
    auto size_of = [&path] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : off_t{-1};
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    off_t last = size_of();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        off_t now = size_of();
        if (now == last) break;
        last = now;
    }
    return server_->out();
}
std::string ServerProcess::err() const { return daemon_->errors(); }
bool ServerProcess::running() { return daemon_->running(); }

testing::AssertionResult ServerProcess::wait_output(const std::string& needle, std::chrono::milliseconds timeout) {
    // Re-reads the whole output at each poll, so a needle written before the call also counts.
    return wait_until([&] { return out().find(needle) != std::string::npos; }, timeout,
                      "server output \"" + needle + "\"");
}

testing::AssertionResult ServerProcess::wait_listening(int port, std::chrono::milliseconds timeout) {
    return daemon_->wait_ready(
        [&] {
            // The connection is closed at once; only the success of connect matters.
            int fd = connect_loopback(port);
            if (fd >= 0) close(fd);
            return fd >= 0;
        },
        timeout, "listening on port " + std::to_string(port));
}

int ServerProcess::wait_listening_port(const std::string& address, std::chrono::milliseconds timeout) {
    const std::string mark = "listening on " + address + ":";
    int port = 0;
    // On timeout EXPECT_TRUE records the failure, and port stays 0, which callers see through
    // port().
    EXPECT_TRUE(daemon_->wait_ready(
        [&] {
            // Only a whole line counts: the number may still be arriving.
            const std::string text = read_file(dir().file("stdout"));
            const std::size_t at = text.find(mark);
            if (at == std::string::npos) return false;
            const std::size_t from = at + mark.size(), end = text.find('\n', from);
            if (end == std::string::npos) return false;
            port = std::atoi(text.substr(from, end - from).c_str());
            return true;
        },
        timeout, "telling its port (\"" + mark + "\")"));
    return port;
}

int ServerProcess::stop(int sig, std::chrono::milliseconds timeout) { return daemon_->stop(sig, timeout); }

int ServerProcess::wait_exit(std::chrono::milliseconds timeout) { return daemon_->wait_exit(timeout); }

TestResolver::TestResolver(const std::vector<std::pair<std::string, std::string>>& names) {
    // The namespace's mounts are made by the wrapped program's user; the
    // files only need to be readable.
    chmod(dir_.path().c_str(), 0755);
    // The name server is given one attempt with a one-second timeout, so lookups of names missing
    // from hosts fail quickly.
    dir_.write("resolv.conf", "nameserver 127.0.53.254\noptions timeout:1 attempts:1\n");
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& [name, address] : names) hosts += address + " " + name + "\n";
    dir_.write("hosts", hosts);
}

std::vector<std::string> TestResolver::wrapper() const {
    // The shell mounts the two files over the system's, then becomes the
    // program itself ($0 is the directory, "$@" the program and its
    // arguments), so the program keeps the wrapper's process id.
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "mount --bind \"$0/resolv.conf\" /etc/resolv.conf && mount --bind \"$0/hosts\" /etc/hosts && exec \"$@\"",
            dir_.path()};
}

bool TestResolver::available() {
    // Computed once per process (static local). Runs /bin/true through a probe wrapper with all
    // output discarded; only an exit status of 0 within 10 seconds counts, and a failed fork gives
    // false.
    static const bool usable = [] {
        if (access("/usr/bin/unshare", X_OK) != 0) return false;
        TestResolver probe({});
        std::vector<std::string> argv = probe.wrapper();
        argv.push_back("/bin/true");
        pid_t pid = fork();
        if (pid == 0) {
            int n = open("/dev/null", O_RDWR);
            dup2(n, 0);
            dup2(n, 1);
            dup2(n, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        return pid > 0 && wait_child(pid, std::chrono::seconds(10)) == 0;
    }();
    return usable;
}

bool process_alive(pid_t pid) {
    // Signal 0 only tests existence. The state letter follows the last ')' of /proc/<pid>/stat,
    // because the command name inside the parentheses may itself contain ')' or blanks: "1234
    // (srv) Z …" has 'Z' two places past it.
    if (kill(pid, 0) != 0) return false;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    return stat[paren + 2] != 'Z';
}

}  // namespace vtest

namespace vtest {

std::string basic_credentials(const std::string& user, const std::string& password) {
    // ("u", "p") gives "dTpw".
    return base64(user + ":" + password);
}

std::string base64(const std::string& in) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each group of three input bytes becomes four characters, and missing bytes become '='. "ab"
    // gives "YWI=", and an empty input gives an empty string.
    for (std::size_t i = 0; i < in.size(); i += 3) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < in.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

std::string loopback_access_xml(const std::string& bypass, const std::string& profiles, const std::string& allow,
                                const std::string& interface_user, const std::string& interface_password) {
    return SectionXml("access")
        .entry("allow", {{"comment", "tests"},
                         {"ipranges", "127.0.0.1"},
                         {"allow", allow},
                         {"bypass", bypass},
                         {"interfaceuser", interface_user},
                         {"interfacepassword", interface_password},
                         {"profiles", profiles}})
        .xml();
}

namespace {

// `args` with the network category added to a -d mask that lacks it.
std::vector<std::string> with_network_category(std::vector<std::string> args) {
    constexpr long NETWORK = 0x2;
    // Each value after a "-d" is read as decimal and ORed with 0x2: "5" becomes "7", "2" stays
    // "2", and a non-numeric value becomes "2". A "-d" with nothing after it is left alone.
    for (std::size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "-d") args[i + 1] = std::to_string(std::strtol(args[i + 1].c_str(), nullptr, 10) | NETWORK);
    return args;
}

}  // namespace

ProxyUnderTest::ProxyUnderTest(const std::string& sections, std::vector<std::string> extra_args,
                               const std::vector<std::string>& wrapper)
    : ProxyUnderTest(sections, ProxyOptions{.args = std::move(extra_args), .wrapper = wrapper}) {}

ProxyUnderTest::ProxyUnderTest(const std::string& sections, ProxyOptions options) {
    std::string config = dir_.write("velostrim.xml", "<velostrim>\n" + sections + "</velostrim>\n");
    std::vector<std::string> args = {"-f", "-c", config, "-s", source_path("etc/section.xml"), "-L", "127.0.0.1:0",
                                     "-a", dir_.file("access.log"), "-e", dir_.file("extended.log")};
    if (options.error_log_file) args.insert(args.end(), {"-l", dir_.file("error.log")});
    for (const std::string& a : with_network_category(options.args)) args.push_back(a);
    server_ = std::make_unique<ServerProcess>(args, options.wrapper);
    // The wait is needed even for a fixed port, since port_ is taken from the server's line, never
    // from args.
    port_ = server_->wait_listening_port("127.0.0.1", options.start_timeout);
}

std::optional<std::vector<std::string>> log_record_fields(std::string_view record) {
    // An example of parsing: `a "b c" [d e] x` gives "a", "b c", "[d e]" and "x". Brackets are
    // kept in the field and quotes are dropped. An empty record gives one empty field.
    if (!record.empty() && record.front() == '\n') record.remove_prefix(1);
    for (char ch : record) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) return std::nullopt;
    }
    auto hex = [](char ch) {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return -1;
    };
    std::vector<std::string> fields;
    std::size_t i = 0;
    // With <=, a record ending in a blank still yields a final empty field: "a " gives "a" and "".
    while (i <= record.size()) {
        std::string field;
        const bool quoted = i < record.size() && record[i] == '"';
        // A field opening with '"' runs to the next unescaped quote, and one opening with '[' runs
        // to ']'. Any other field runs to the next blank.
        const char stop = quoted ? '"' : record.substr(i, 1) == "[" ? ']' : ' ';
        if (quoted || stop == ']') i++;
        if (stop == ']') field = "[";
        bool closed = false;
        while (i < record.size()) {
            char ch = record[i++];
            if (ch == stop) {
                closed = true;
                break;
            }
            if (ch != '\\') {
                field += ch;
                continue;
            }
            // A backslash as the last byte has no escape to complete.
            if (i >= record.size()) return std::nullopt;
            char kind = record[i++];
            if (kind == '\\' || kind == '"') {
                field += kind;
            } else if (kind == 'x' && i + 1 < record.size() && hex(record[i]) >= 0 && hex(record[i + 1]) >= 0) {
                field += static_cast<char>(hex(record[i]) * 16 + hex(record[i + 1]));
                i += 2;
            } else {
                return std::nullopt;
            }
        }
        // A quote or bracket never closed fails; an unclosed blank-ended field is the last field.
        if (stop != ' ' && !closed) return std::nullopt;
        if (stop == ']') field += ']';
        fields.push_back(std::move(field));
        if (stop == ' ') {
            if (!closed) break;  // the last field
            continue;
        }
        // A quoted text or a date ends the record or is followed by a blank.
        if (i == record.size()) break;
        // A quoted text or date glued to the next byte, as in "a"b, fails.
        if (record[i] != ' ') return std::nullopt;
        i++;
    }
    return fields;
}

std::vector<std::string> ProxyUnderTest::records(const std::string& log) const {
    std::vector<std::string> out;
    std::string text = read_log(dir_.file(log));
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a line feed is still taken. Empty lines and lines starting with '#'
        // (the legend) are dropped.
        std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line[0] != '#') out.push_back(line);
        pos = end + 1;
    }
    return out;
}

std::vector<std::string> ProxyUnderTest::wait_records(std::size_t n, const std::string& log) const {
    // Waits on both logs, whichever one is asked for, for up to 5 seconds. On timeout the failure
    // is recorded and the records present are still returned.
    EXPECT_TRUE(wait_until([&] { return records("access.log").size() >= n && records("extended.log").size() >= n; },
                           std::chrono::seconds(5), std::to_string(n) + " access-log records"));
    return records(log);
}

std::string general_settings_xml(const Fields& settings, const Fields& globals) {
    // The caller's settings are appended after these defaults in the same entry; the globals
    // become fields of the section itself.
    Fields all = {{"ctimeout", 10},       {"timeout", 10},        {"keeptimeout", 10},     {"maxdbuffer", "1m"},
                  {"maxubuffer", "1m"},   {"encodemime", ""},     {"compressout", false},  {"compressin", false},
                  {"xforwardedfor", false}, {"via", false}};
    all.insert(all.end(), settings.begin(), settings.end());
    return SectionXml("general").set(globals).entry("settings", all).xml();
}

}  // namespace vtest

#pragma once
// Shared helpers of the test suites: temporary directories, free loopback
// ports, running the server binary (the proxy under test), and waits with
// deadlines.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "section_xml.h"

namespace vtest {

// Path of the server binary under test, and of the source tree.
std::string binary_path();
std::string source_path(const std::string& relative);

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` to file(name) and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);
// What arrives on the descriptor `fd` until its other end closes (or
// `timeout` passes).
std::string read_until_closed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// `text` fit for an XML element: '<', '>' and '&' written as entities.
std::string xml_escaped(const std::string& text);
// A log the server writes from a thread of its own, a moment after the
// line was made: read once nothing has been added for a while (at most half
// a second of waiting).
std::string read_log(const std::string& path);
bool file_exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);

// The fields of one access-log record of either format (its leading line
// feed, if any, dropped): words split at single blanks, a "[date]" whole, and
// texts in double quotes; every field with the logs' escapes undone ("\\",
// "\"", "\xHH"). nullopt when the record does not parse: a quote left open,
// a field that does not end at a blank, an unknown escape, or a raw control
// byte anywhere.
std::optional<std::vector<std::string>> log_record_fields(std::string_view record);

// A TCP port on 127.0.0.1 that was free a moment ago, for a peer that
// cannot tell the port it bound when given 0 (another program may take it
// meanwhile; the proxy under test is given 0).
int free_port();

// A blocking TCP connection to 127.0.0.1:port; the descriptor, or -1.
int connect_loopback(int port);

// Polls `done` every 20 ms until it holds or `timeout` passes.
testing::AssertionResult wait_until(const std::function<bool()>& done,
                                    std::chrono::milliseconds timeout, const std::string& what);

// Runs the server binary to completion with `args`, capturing its output.
struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};
RunResult run_server(const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

class Daemon;

// The server running in the background (normally with -f), a Daemon of its
// own: its standard output and error go to "stdout" and "stderr" in the
// daemon's temporary directory. stop() signals the server alone (it must end
// its own children); destroying it stops it with SIGTERM, then SIGKILL if it
// has not ended, and kills what is left of its process group; when the test
// failed, its output is printed.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args);
    // The same, started through `wrapper` (a command and its arguments, the
    // binary and `args` following), as TestResolver::wrapper() gives.
    ServerProcess(std::vector<std::string> args, const std::vector<std::string>& wrapper);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const;
    const TempDir& dir() const;
    std::string out() const;
    std::string err() const;

    // Waits until the standard output contains `needle`.
    testing::AssertionResult wait_output(const std::string& needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until a TCP connect to 127.0.0.1:port succeeds.
    testing::AssertionResult wait_listening(int port,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the line the server logs when it has opened a listener on
    // `address` ("listening on <address>:<port>", which needs the network
    // category in the -d mask), the first one when there are several, and
    // returns the port the system chose for it; 0 when no such line came
    // in time or the server ended.
    int wait_listening_port(const std::string& address = "127.0.0.1",
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends `sig`; waits for the exit; returns the exit status or 128 + signal
    // (-1 when it did not end within the timeout and was killed).
    int stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for an exit that happens by itself.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();

private:
    std::unique_ptr<Daemon> daemon_;
};

// Whether a process with this id exists (zombies count as gone).
bool process_alive(pid_t pid);

// Host names with chosen addresses for the server under test: a hosts file
// and a resolv.conf naming a name server on a loopback address where none
// listens (so every other name fails at once, and no query leaves the
// machine), put in place of /etc/hosts and /etc/resolv.conf in a private
// mount namespace that only the wrapped program sees. The network is
// shared: the program still listens on and connects to the machine's
// loopback. Needs unshare(1) and the right to mount (root).
class TestResolver {
public:
    // `names`: (name, IPv4 address) pairs.
    explicit TestResolver(const std::vector<std::pair<std::string, std::string>>& names);
    // Whether a program can be run this way here.
    static bool available();
    // The command prefix that runs a program with these files.
    std::vector<std::string> wrapper() const;

private:
    TempDir dir_;
};

}  // namespace vtest

namespace vtest {

// An access section admitting clients on 127.0.0.1, for test configurations
// (the schema's default admits no one). The entry grants the permissions in
// `allow` (the schema's option names), bypasses the filters named in `bypass`
// ("filter", "header", ...) and gives requests the `profiles`.
constexpr const char* LOOPBACK_ALLOW = "proxy,transparent,hostheader,connect,urlcommands";
// The Base64 form of "user:password", as a Basic Authorization value
// carries it after "Basic ".
std::string basic_credentials(const std::string& user, const std::string& password);
// The Base64 form (RFC 4648, with padding) of any bytes.
std::string base64(const std::string& bytes);

// With `interface_user` and `interface_password` the entry also names the
// web interface's credentials.
std::string loopback_access_xml(const std::string& bypass = "", const std::string& profiles = "",
                                const std::string& allow = LOOPBACK_ALLOW, const std::string& interface_user = "",
                                const std::string& interface_password = "");

// How the server under test is started besides its configuration.
struct ProxyOptions {
    // More command-line options. A -d mask gets the network category added:
    // its "listening on" line tells the port.
    std::vector<std::string> args{};
    // A command the server runs under (see ServerProcess).
    std::vector<std::string> wrapper{};
    // Also write the error log to "error.log" in dir() (-l).
    bool error_log_file = false;
    // How long the server may take to open its listener (long category
    // lists are read first).
    std::chrono::milliseconds start_timeout = std::chrono::seconds(10);
};

// The server under test, started with -f and the shipped schema, listening
// on 127.0.0.1 on a port the system chooses ("-L 127.0.0.1:0"), which it
// reads back from the server's "listening on" line. `sections` is the
// configuration inside its root element; the access log and the extended
// log are written in its directory.
class ProxyUnderTest {
public:
    // `wrapper`: a command the server runs under (see ServerProcess).
    explicit ProxyUnderTest(const std::string& sections, std::vector<std::string> extra_args = {},
                            const std::vector<std::string>& wrapper = {});
    ProxyUnderTest(const std::string& sections, ProxyOptions options);
    ProxyUnderTest(const ProxyUnderTest&) = delete;
    ProxyUnderTest& operator=(const ProxyUnderTest&) = delete;

    // 0 when the server did not tell a port (the test has failed then).
    int port() const { return port_; }
    ServerProcess& server() { return *server_; }
    // Where the configuration file ("velostrim.xml") and the logs are.
    const TempDir& dir() const { return dir_; }
    // What the server wrote to its console (the error log in the foreground).
    // Lines reach it from the server's log writer a moment after they are
    // logged: this waits (at most 200 ms) until the output has stopped
    // growing for 10 ms before reading it.
    std::string error_log() const;
    // The error log file (with ProxyOptions::error_log_file).
    std::string error_log_file() const { return read_log(dir_.file("error.log")); }
    // The records of "access.log" or "extended.log", without the legend.
    std::vector<std::string> records(const std::string& log = "access.log") const;
    // Waits until both logs hold at least `n` records; the records of `log`.
    std::vector<std::string> wait_records(std::size_t n, const std::string& log = "access.log") const;

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ServerProcess> server_;
};

// A general section with one settings entry for every request: 10-second
// time-outs, 1 MiB download and upload buffers (so bodies can be held
// whole), no compression, no X-Forwarded-For or Via; `settings` are more
// fields of the entry, over these, and `globals` fields of the section.
std::string general_settings_xml(const Fields& settings = {}, const Fields& globals = {});

}  // namespace vtest

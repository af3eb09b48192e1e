/*
 * Runs a private e2guardian as a filtering forward proxy on a free loopback port. The constructor
 * copies the packaged configuration tree into a temporary directory and points every path in the
 * copy at that copy. It then edits the options for the listener, log, pid file, cache and
 * foreground mode, and writes the caller's weighted phrase list and limit into the filter group
 * file. Every other phrase, extension and MIME list is emptied, and permissions are widened.
 * Finally it starts the program through Daemon and waits until it answers a proxy request.
 * started_ records that outcome, and access_log() reads the log the proxy writes there.
 */
#include "e2guardian_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "http_peers.h"

namespace vtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* E2GUARDIAN = "/usr/sbin/e2guardian";
constexpr const char* PACKAGED = "/etc/e2guardian";

// The search resumes after the inserted text, so a `to` that contains `from` is never scanned
// again; here every packaged path inside the copy becomes a path under the temporary "etc".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Sets "key = value" in a configuration file: the lines that set the key
// become that line; without one, the first commented-out one does; without
// either it is appended.
void set_option(const std::string& path, const std::string& key, const std::string& value) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    auto sets = [&key](std::string_view line) {
        if (line.substr(0, key.size()) != key) return false;
        line.remove_prefix(key.size());
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        return !line.empty() && line.front() == '=';
    };
    bool set = false;
    for (std::string& line : lines)
        if (sets(line)) {
            line = key + " = " + value;
            set = true;
        }
    for (std::string& line : lines) {
        if (set) break;
        // Only a '#' placed directly before the key counts, so "# filterip = x" stays commented.
        // The break above stops the search after the first line uncommented.
        if (!line.empty() && line[0] == '#' && sets(std::string_view(line).substr(1))) {
            line = key + " = " + value;
            set = true;
        }
    }
    if (!set) lines.push_back(key + " = " + value);
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    // The whole file is rewritten, with each line ending in "\n".
    std::ofstream(path, std::ios::trunc) << out;
}

}  // namespace

// Both the program and the packaged configuration directory are needed, since the constructor
// copies that directory.
bool e2guardian_available() { return ::access(E2GUARDIAN, X_OK) == 0 && fs::is_directory(PACKAGED); }

E2guardianPeer::E2guardianPeer(const std::vector<std::pair<std::string, int>>& phrases, int limit) {
    if (!e2guardian_available()) return;
    const std::string d = dir_.path();
    const std::string etc = dir_.file("etc");
    std::error_code ec;
    // Links are followed: the copy holds files of its own only.
    fs::copy(PACKAGED, etc, fs::copy_options::recursive, ec);
    // Without a copy there is no configuration, so no daemon is created and started_ stays false.
    if (ec) {
        ADD_FAILURE() << "copying " << PACKAGED << ": " << ec.message();
        return;
    }
    fs::create_directories(dir_.file("log"));
    fs::create_directories(dir_.file("tmp"));

    std::string list;
    // One "<phrase><weight>" line per pair: {"casino", 40} becomes "<casino><40>".
    for (const auto& [phrase, weight] : phrases) list += "<" + phrase + "><" + std::to_string(weight) + ">\n";
    dir_.write("weightedphrases", list);
    for (const char* name : {"bannedphraselist", "exceptionphraselist", "bannedextensionlist", "bannedmimetypelist"})
        dir_.write(std::string("etc/lists/") + name, "");
    // Every path of the copy names the copy.
    for (const auto& e : fs::recursive_directory_iterator(etc)) {
        if (!e.is_regular_file()) continue;
        const std::string text = read_file(e.path());
        if (text.find(PACKAGED) != std::string::npos)
            std::ofstream(e.path(), std::ios::trunc) << replace_all(text, PACKAGED, etc);
    }
    port_ = free_port();
    const std::string conf = etc + "/e2guardian.conf";
    set_option(conf, "filterip", "127.0.0.1");
    set_option(conf, "filterports", std::to_string(port_));
    // The path values are written in single quotes.
    set_option(conf, "loglocation", "'" + d + "/log/access.log'");
    set_option(conf, "pidfilename", "'" + d + "/e2guardian.pid'");
    set_option(conf, "nodaemon", "on");
    set_option(conf, "filecachedir", "'" + d + "/tmp'");
    const std::string group = etc + "/e2guardianf1.conf";
    set_option(group, "weightedphraselist", "'" + d + "/weightedphrases'");
    set_option(group, "naughtynesslimit", std::to_string(limit));

    // It drops to its own user: everything readable, the log and cache
    // directories writable.
    const fs::perms readable = fs::perms::group_read | fs::perms::others_read;
    const fs::perms enterable = fs::perms::group_exec | fs::perms::others_exec;
    // Permission bits are only added, never removed, so owner access stays as it was.
    fs::permissions(d, readable | enterable, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(d))
        fs::permissions(e.path(), e.is_directory() ? readable | enterable : readable, fs::perm_options::add);
    ::chmod(dir_.file("log").c_str(), 0777);
    ::chmod(dir_.file("tmp").c_str(), 0777);

    daemon_.emplace(Daemon::Options{.name = "e2guardian",
                                    .argv = {E2GUARDIAN, "-N", "-c", conf},
                                    .cwd = d,
                                    .stop_signal = SIGKILL,
                                    .logs = {dir_.file("log/access.log")}});
    // Ready when it answers a proxy request (here with its error page for a
    // server that refuses).
    const testing::AssertionResult ready = daemon_->start_ready(
        [this] {
            std::unique_ptr<Conn> conn = connect_local(port_);
            if (!conn || !conn->send("GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")) return false;
            return read_response(*conn, false, 2s).status != 0;
        },
        20s, "answering proxy requests");
    EXPECT_TRUE(ready);
    // Readiness is checked within 20 s; a proxy that never answered leaves started_ false while
    // its Daemon still exists.
    started_ = static_cast<bool>(ready);
}

E2guardianPeer::~E2guardianPeer() = default;

std::string E2guardianPeer::access_log() const {
    const std::string path = dir_.file("log/access.log");
    // Returns an empty text until the proxy has created its log.
    return file_exists(path) ? read_file(path) : "";
}

}  // namespace vtest

#pragma once
// FTP peers for end-to-end tests on 127.0.0.1: a private vsftpd (anonymous
// tree and a password user through pam_wrapper) and a scripted FTP server
// that misbehaves on purpose. Every wait has a deadline.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "http_peers.h"
#include "test_support.h"

namespace vtest {

// Whether vsftpd and pam_wrapper are installed.
bool vsftpd_available();

// A vsftpd started as root (it chroots) in a private directory on a free
// loopback port. Anonymous users see anon/ read-only; the user alice
// (password "secret", checked by pam_wrapper) sees users/alice/. Both
// passive and active data connections work. The server's log records every
// command ("FTP command: ..."). Tests skip when it is not installed.
class VsftpdPeer {
public:
    VsftpdPeer();
    ~VsftpdPeer();
    VsftpdPeer(const VsftpdPeer&) = delete;
    VsftpdPeer& operator=(const VsftpdPeer&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    // Writes a file under the anonymous root (directories made as needed),
    // readable by the server; `mtime` > 0 sets its modification time.
    void put(const std::string& path, const std::string& content, time_t mtime = 0);
    void put_user(const std::string& user, const std::string& path, const std::string& content);
    void mkdir(const std::string& path);
    void symlink(const std::string& target, const std::string& path);
    // The server's log, and the commands it records.
    std::string log() const;
    std::vector<std::string> commands() const;
    std::string url(const std::string& path, const std::string& credentials = "") const;

private:
    TempDir dir_;
    int port_ = 0;
    std::optional<Daemon> daemon_;  // after dir_: its files are printed from there
    bool started_ = false;
};

// Reads one command line (without its CRLF); nullopt when the peer closed or
// time ran out.
std::optional<std::string> ftp_read_command(Conn& conn, std::chrono::milliseconds timeout = 10s);

// A scripted FTP server: greets, answers USER, PASS, TYPE, CWD, PASV, LIST,
// RETR and DELE from its script, and records every command it receives.
class ScriptedFtp {
public:
    struct Script {
        std::string greeting = "220 scripted";
        std::string user_reply = "331 Password required";
        std::string type_reply = "200 Binary it is";
        // The address its PASV reply names (its data listener is always on
        // 127.0.0.1).
        std::string pasv_address = "127,0,0,1";
        // Directories as CWD names them (ending in '/'), with their LIST text.
        std::map<std::string, std::string> listings;
        // Files by path, with the bytes RETR sends (they need not match the
        // size the listing gives).
        std::map<std::string, std::string> files;
        // After this many commands on one control connection the next one
        // is answered "421" and the connection closed (an idle session
        // timed out); -1: never.
        int commands_per_session = -1;
        // A server that never finishes: the reply to this command (e.g.
        // "CWD") is a line that never ends, and with `dribble_listing` a
        // listing's data never ends either; either is sent one byte every
        // `dribble_every`, at most `dribble_bytes` bytes, then the connection
        // is closed.
        std::string dribble_reply_to;
        bool dribble_listing = false;
        std::chrono::milliseconds dribble_every{300};
        int dribble_bytes = 150;
    };
    explicit ScriptedFtp(Script script);
    ~ScriptedFtp();
    ScriptedFtp(const ScriptedFtp&) = delete;
    ScriptedFtp& operator=(const ScriptedFtp&) = delete;

    int port() const { return origin_.port(); }
    std::vector<std::string> commands() const;
    std::string url(const std::string& path) const;
    // How many dribbles the proxy cut off (closed the connection) before
    // their last byte.
    int dribbles_cut() const { return dribbles_cut_.load(); }

private:
    void serve(Conn& conn);
    void record(const std::string& command);
    // Sends `byte` every dribble_every on `fd` until dribble_bytes went out
    // (false) or a send failed: the proxy gave up (true).
    bool dribble(int fd, char byte);

    Script script_;
    mutable std::mutex lock_;
    std::vector<std::string> commands_;  // guarded by lock_
    std::atomic<int> dribbles_cut_{0};
    std::atomic<bool> stopping_{false};
    ScriptedOrigin origin_;
};

}  // namespace vtest

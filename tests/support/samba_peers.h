#pragma once
// A Windows-style domain for the NTLM tests on 127.0.0.1: samba's winbindd
// for a standalone server VELOTEST whose configuration, password database,
// state, sockets and logs all live in a temporary directory of its own
// (nothing under /etc/samba, /var/lib/samba or /run/samba is used), and
// samba's ntlm_auth pointed at it, which checks NTLM messages for real. No
// smbd or nmbd is started. Every wait has a deadline.
//
// The domain VELOTEST:
//   VELOTEST\ftp   password "ftppass" (a samba account mapped onto the
//                  machine's existing unix account "ftp": no useradd)
// NTLMv1 and NTLM2-session answers are accepted besides NTLMv2 ("ntlm auth
// = yes"): libntlm answers with NTLMv1, which samba's default refuses.
//
// ntlm_auth and wbinfo find a private winbindd's socket directory only
// under nss_wrapper (samba's own self-test mechanism: LD_PRELOAD of
// libnss_wrapper.so over the real passwd and group files, and
// SELFTEST_WINBINDD_SOCKET_DIR); ntlm_auth_argv() and tool_env() carry it.
// winbindd starts samba-dcerpcd, which leaves winbindd's process group and
// outlives it: stop() ends it too, by the pid in its pid file.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "shell_command.h"
#include "test_support.h"

namespace vtest {

// Whether winbindd, wbinfo, ntlm_auth, smbpasswd and nss_wrapper are
// installed (scripts/install-deps installs them); the tests skip without
// them, and a SambaPeer then does nothing.
bool samba_available();

constexpr const char* SAMBA_DOMAIN = "VELOTEST";
constexpr const char* SAMBA_USER = "ftp";
constexpr const char* SAMBA_PASSWORD = "ftppass";

class SambaPeer {
public:
    struct Options {
        // Start at once; otherwise the configuration and the password
        // database are made, and start() runs winbindd.
        bool start = true;
    };
    SambaPeer() : SambaPeer(Options{}) {}
    explicit SambaPeer(Options options);
    ~SambaPeer();
    SambaPeer(const SambaPeer&) = delete;
    SambaPeer& operator=(const SambaPeer&) = delete;

    // (Re)starts winbindd; waits until it answers wbinfo's ping and has
    // made its privileged pipe directory (which is then given to the group
    // winbindd_priv, so that a helper running as another user in that
    // group may use it).
    testing::AssertionResult start();
    // Stops winbindd and samba-dcerpcd and waits for them to end.
    void stop();
    bool running() const { return daemon_ && daemon_->running(); }

    // The configuration file every samba tool is given (--configfile).
    std::string smb_conf() const { return dir_.file("smb/smb.conf"); }
    // NAME=value pairs under which ntlm_auth and wbinfo reach this winbindd.
    std::vector<std::string> tool_env() const;
    // The command line of samba's NTLM helper for this domain, for a
    // program to start it with: /usr/bin/env and tool_env(), then ntlm_auth
    // with this configuration, `--helper-protocol=<protocol>`, and `extra`.
    // "squid-2.5-ntlmssp" is the server side: it reads "YR <type 1>" and
    // answers "TT <type 2>", reads "KK <type 3>" and answers
    // "AF <DOMAIN>\<user>" or "NA <reason>" (each message Base64, one line).
    std::vector<std::string> ntlm_auth_argv(const std::string& protocol = "squid-2.5-ntlmssp",
                                            const std::vector<std::string>& extra = {}) const;
    // Checks a plain password with ntlm_auth; true when the domain accepts it.
    bool check_password(const std::string& user, const std::string& password) const;

    // What winbindd logged, over every run.
    std::string log() const;

private:
    // The pid samba-dcerpcd wrote, when that process still runs as ours.
    std::optional<pid_t> dcerpcd_pid() const;

    TempDir dir_;
    Options options_;
    // Made once the configuration is written; mutable: running() asks
    // whether it has ended.
    mutable std::optional<Daemon> daemon_;
};

// A line-oriented helper program (ntlm_auth in a helper protocol) run in
// the background with pipes both ways: a line written, one line read back
// with a deadline. Ended (SIGTERM, then SIGKILL) on destruction.
class LineHelper {
public:
    explicit LineHelper(const std::vector<std::string>& argv);
    ~LineHelper();
    LineHelper(const LineHelper&) = delete;
    LineHelper& operator=(const LineHelper&) = delete;

    bool started() const { return pid_ > 0; }
    // Writes `line` and a line feed; the next line the helper answers
    // (without its line feed), or nullopt on end of file or time-out.
    std::optional<std::string> exchange(const std::string& line,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int to_ = -1;    // the helper's standard input
    int from_ = -1;  // its standard output
    std::string pending_;
};

}  // namespace vtest

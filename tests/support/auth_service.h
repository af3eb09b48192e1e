#pragma once
// The authentication service that ships with the proxy (build/
// velostrim-authd) as a peer of the tests: started in front of the private
// samba domain's ntlm_auth (or any helper command), on a loopback port the
// system chooses (read from the service's "listening on" line) and kept on
// that port when started again, its log in a temporary directory of its own.
// The proxy's tests point the access section's `authservice` at address().
// Every wait has a deadline.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "test_support.h"

namespace vtest {

class SambaPeer;

// The service's binary: $VELOSTRIM_AUTHD_BINARY, else the one the build made.
std::string authd_binary_path();

class AuthService {
public:
    struct Options {
        // The helper's command line (each word without blanks); empty:
        // samba's ntlm_auth for the SambaPeer given.
        std::vector<std::string> helper{};
        // Helpers started in advance (--helpers).
        int helpers = 2;
        // More options of the service (--timeout, --ldap-uri, ...).
        std::vector<std::string> args{};
        // Start at once; otherwise start() does.
        bool start = true;
    };
    // The service in front of `samba`'s NTLM helper.
    explicit AuthService(const SambaPeer& samba) : AuthService(samba, Options{}) {}
    AuthService(const SambaPeer& samba, Options options);
    // The service with options.helper (which must be given).
    explicit AuthService(Options options);
    ~AuthService();
    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    // (Re)starts the service, on the port of its first run once it had one;
    // waits for its "listening on" line.
    testing::AssertionResult start();
    // SIGTERM, then SIGKILL after a grace period; the exit status as
    // Daemon::stop gives it.
    int stop();
    bool running() { return daemon_ && daemon_->running(); }

    int port() const { return port_; }
    // "127.0.0.1:<port>", the proxy's `authservice` value.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log_file() const { return dir_.file("authd.log"); }
    // What the service logged, over every run.
    std::string log() const;
    Daemon& daemon() { return *daemon_; }

private:
    void setup(Options options);

    TempDir dir_;
    std::vector<std::string> helper_;
    Options options_;
    int port_ = 0;
    std::optional<Daemon> daemon_;
};

}  // namespace vtest

// privoxy as a reference proxy (see privoxy_peers.h).

#include "privoxy_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "http_peers.h"

namespace vtest {

using namespace std::chrono_literals;

// Only checks that /usr/sbin/privoxy is executable by this process; when it is not, the
// constructor returns early, leaving started() false and port() 0.
bool privoxy_available() { return access("/usr/sbin/privoxy", X_OK) == 0; }

PrivoxyPeer::PrivoxyPeer(const std::string& actions) {
    if (!privoxy_available()) return;
    // Makes the private directory readable and traversable by other users.
    chmod(dir_.path().c_str(), 0755);
    port_ = free_port();
    const std::string& d = dir_.path();
    dir_.write("test.action", actions);
    // Only test.action is given as an actions file; logs go to the same private directory, and
    // privoxy listens on loopback at the port chosen above.
    dir_.write("config", "confdir " + d + "\nlogdir " + d + "\nlogfile privoxy.log\nactionsfile test.action\n" +
                             "listen-address 127.0.0.1:" + std::to_string(port_) +
                             "\ntoggle 1\nenable-remote-toggle 0\nenable-remote-http-toggle 0\n"
                             "enable-edit-actions 0\nenforce-blocks 0\nkeep-alive-timeout 5\n"
                             "socket-timeout 30\ndebug 1\n");
    daemon_.emplace(Daemon::Options{.name = "privoxy",
                                    .argv = {"/usr/sbin/privoxy", "--no-daemon", d + "/config"},
                                    .logs = {d + "/privoxy.log"}});
    // Ready once a loopback connection to port_ succeeds, polled for up to 10 seconds.
    const testing::AssertionResult ready =
        daemon_->start_ready([this] { return connect_local(port_) != nullptr; }, 10s, "accepting connections");
    EXPECT_TRUE(ready);
    // A failed start is reported through EXPECT_TRUE, but the object stays usable; callers check
    // started().
    started_ = static_cast<bool>(ready);
}

// Members are destroyed in reverse order, so daemon_ ends before dir_ and its files are removed.
PrivoxyPeer::~PrivoxyPeer() = default;

}  // namespace vtest

#pragma once
// privoxy as a reference proxy for end-to-end tests: started privately on a
// free loopback port from a directory of its own, with only the actions the
// test gives (no shipped action or filter files), so what it changes in a
// message is exactly what the test asked for. Tests skip when privoxy is not
// installed.

#include <optional>
#include <string>

#include "daemon.h"
#include "test_support.h"

namespace vtest {

bool privoxy_available();

class PrivoxyPeer {
public:
    // `actions`: the text of its one actions file, e.g.
    // "{+crunch-server-header{X-Tag:}}\n/\n" (every URL).
    explicit PrivoxyPeer(const std::string& actions);
    ~PrivoxyPeer();
    PrivoxyPeer(const PrivoxyPeer&) = delete;
    PrivoxyPeer& operator=(const PrivoxyPeer&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }

private:
    TempDir dir_;
    int port_ = 0;
    std::optional<Daemon> daemon_;  // after dir_: its files are printed from there
    bool started_ = false;
};

}  // namespace vtest

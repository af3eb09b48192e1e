#pragma once
// Antivirus peers for end-to-end tests: a private clamd (the peer recipe's
// configuration and its two-signature database, no downloads), listening
// on a loopback TCP port and on a UNIX socket, that can be stopped and
// started again on the same addresses; and the test files it detects.
// Every wait has a deadline.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "daemon.h"
#include "test_support.h"

namespace vtest {

// The marker clamd's test database detects, and the name it reports.
constexpr const char* VIRUS_MARKER = "VELOSTRIM-TEST-VIRUS-MARKER";
constexpr const char* VIRUS_MARKER_NAME = "Velo.Test.Marker.UNOFFICIAL";
// The EICAR test file, put together at run time so that no file of the
// tree is "infected", and the name the test database gives it.
std::string eicar();
constexpr const char* EICAR_NAME = "Velo.Eicar.Custom.UNOFFICIAL";

bool clamd_available();

class ClamdPeer {
public:
    // `stream_max`: the daemon's StreamMaxLength ("1M", ...). Starts it.
    explicit ClamdPeer(const std::string& stream_max = "1M");
    ~ClamdPeer();
    ClamdPeer(const ClamdPeer&) = delete;
    ClamdPeer& operator=(const ClamdPeer&) = delete;

    bool running() const { return daemon_ && daemon_->running(); }
    int port() const { return port_; }
    const std::string& socket_path() const { return socket_; }
    // Stops the daemon (SIGTERM, then SIGKILL after ten seconds).
    void stop();
    // Starts it again on the same port and socket; false when it did not
    // answer PING in time.
    bool start();
    // How many streams it has scanned so far (its log has one line each).
    int scans() const;
    std::string log() const;

private:
    TempDir dir_;
    int port_ = 0;
    std::string socket_;
    // mutable: running() asks whether it has ended.
    mutable std::optional<Daemon> daemon_;  // after dir_: its files are printed from there
};

}  // namespace vtest

#pragma once
// The keyword-scoring reference for end-to-end tests: a private e2guardian
// on a loopback port, run as a plain filtering forward proxy from a copy of
// the packaged configuration in a temporary directory (nothing under /etc
// or /var is used), whose only content rule is a weighted phrase list.
// Every wait has a deadline.
//
// It drops to its own user: its directory is made readable by everyone and
// its log and cache directories writable. In the foreground (-N) it ignores
// SIGTERM, so it is stopped with SIGKILL.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon.h"
#include "test_support.h"

namespace vtest {

// Whether e2guardian is installed (scripts/install-deps installs it).
bool e2guardian_available();

class E2guardianPeer {
public:
    // Phrases (matched on the lower-cased page: give them in lower case)
    // with their weights; a page whose total is above `limit` (not at it:
    // the proxy's threshold T is e2guardian's limit T - 1) is refused with
    // its "Access Denied" page. Each phrase counts once per page
    // (weightedphrasemode 2, the packaged default). The packaged phrase,
    // extension and MIME lists are emptied: only these phrases decide.
    // Starts it; started() says whether it answers.
    E2guardianPeer(const std::vector<std::pair<std::string, int>>& phrases, int limit);
    ~E2guardianPeer();
    E2guardianPeer(const E2guardianPeer&) = delete;
    E2guardianPeer& operator=(const E2guardianPeer&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    // Its access log: one line per request; a refusal reads "*DENIED*".
    std::string access_log() const;

private:
    TempDir dir_;
    int port_ = 0;
    std::optional<Daemon> daemon_;  // after dir_: its files are printed from there
    bool started_ = false;
};

}  // namespace vtest

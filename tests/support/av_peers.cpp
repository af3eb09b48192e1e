/*
 * Runs a private clamd from a temporary directory whose configuration and database are written
 * here, listening on a free loopback TCP port and on a UNIX socket in that directory. The
 * constructor writes the files, builds the Daemon and starts it; start() counts it ready once it
 * answers PING over TCP. Because the configuration is written once, every restart reuses the same
 * port and socket path, and stop() removes the socket so the next start can bind it. scans() reads
 * the daemon's own log to count finished stream scans.
 */
#include "av_peers.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "http_peers.h"

namespace vtest {

namespace {

const char* const CLAMD = "/usr/sbin/clamd";

// Sends the NUL-terminated form of PING (6 bytes, the NUL included) and is ready only when the
// reply, read within 500 ms, begins with "PONG"; a failed connect or send gives false.
bool pong(int port) {
    std::unique_ptr<Conn> c = connect_local(port);
    if (!c || !c->send(std::string("zPING\0", 6))) return false;
    return c->read_some(std::chrono::milliseconds(500)).rfind("PONG", 0) == 0;
}

}  // namespace

std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// Available means the clamd binary exists and may be executed.
bool clamd_available() { return access(CLAMD, X_OK) == 0; }

ClamdPeer::ClamdPeer(const std::string& stream_max) {
    // Without clamd no daemon_ is built, so start() returns false and running() stays false.
    if (!clamd_available()) return;
    mkdir(dir_.file("db").c_str(), 0755);
    mkdir(dir_.file("tmp").c_str(), 0755);
    // The test database: the marker and the EICAR string, as hex signatures.
    dir_.write("db/velo.ndb", read_file(source_path("tests/data/velo.ndb")));
    // The port is picked once and written into clamd.conf, so restarts use it too.
    port_ = free_port();
    socket_ = dir_.file("clamd.sock");
    dir_.write("clamd.conf", "DatabaseDirectory " + dir_.file("db") + "\nTCPSocket " + std::to_string(port_) +
                                 "\nTCPAddr 127.0.0.1\nLocalSocket " + socket_ +
                                 "\nForeground yes\nLogFile " + dir_.file("clamd.log") +
                                 "\nLogTime yes\nLogVerbose yes\nLogClean yes\nPidFile " + dir_.file("clamd.pid") +
                                 "\nTemporaryDirectory " + dir_.file("tmp") +
                                 "\nMaxThreads 4\nStreamMaxLength " + stream_max +
                                 "\nSelfCheck 0\nBytecode no\n");
    // The ten-second grace is how long stop() waits after SIGTERM before SIGKILL.
    daemon_.emplace(Daemon::Options{.name = "clamd",
                                    .argv = {CLAMD, "--foreground", "--config-file=" + dir_.file("clamd.conf")},
                                    .grace = std::chrono::seconds(10),
                                    .logs = {dir_.file("clamd.log")}});
    // A failure here is already recorded by the EXPECT_TRUE in start().
    start();
}

ClamdPeer::~ClamdPeer() { stop(); }

bool ClamdPeer::start() {
    if (!daemon_) return false;
    if (daemon_->running()) return true;
    const testing::AssertionResult ready =
        daemon_->start_ready([this] { return pong(port_); }, std::chrono::seconds(20), "answering PING");
    EXPECT_TRUE(ready);
    // Stopping on failure also removes the socket file before any later start.
    if (!ready) stop();
    return static_cast<bool>(ready);
}

void ClamdPeer::stop() {
    if (!daemon_) return;
    daemon_->stop();
    // A new start binds the same socket path.
    unlink(socket_.c_str());
}

std::string ClamdPeer::log() const { return read_file(dir_.file("clamd.log")); }

// Counts lines naming an instream scan with a clean (": OK") or infected (" FOUND") result, so one
// clean and one infected stream give 2; the whole log is read again on each call.
int ClamdPeer::scans() const {
    std::ifstream in(dir_.file("clamd.log"));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find("instream(") != std::string::npos &&
            (line.find(": OK") != std::string::npos || line.find(" FOUND") != std::string::npos))
            n++;
    return n;
}

}  // namespace vtest

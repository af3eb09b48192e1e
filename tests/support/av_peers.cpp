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

bool pong(int port) {
    std::unique_ptr<Conn> c = connect_local(port);
    if (!c || !c->send(std::string("zPING\0", 6))) return false;
    return c->read_some(std::chrono::milliseconds(500)).rfind("PONG", 0) == 0;
}

}  // namespace

std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

bool clamd_available() { return access(CLAMD, X_OK) == 0; }

ClamdPeer::ClamdPeer(const std::string& stream_max) {
    if (!clamd_available()) return;
    mkdir(dir_.file("db").c_str(), 0755);
    mkdir(dir_.file("tmp").c_str(), 0755);
    // The test database: the marker and the EICAR string, as hex signatures.
    dir_.write("db/velo.ndb", read_file(source_path("tests/data/velo.ndb")));
    port_ = free_port();
    socket_ = dir_.file("clamd.sock");
    dir_.write("clamd.conf", "DatabaseDirectory " + dir_.file("db") + "\nTCPSocket " + std::to_string(port_) +
                                 "\nTCPAddr 127.0.0.1\nLocalSocket " + socket_ +
                                 "\nForeground yes\nLogFile " + dir_.file("clamd.log") +
                                 "\nLogTime yes\nLogVerbose yes\nLogClean yes\nPidFile " + dir_.file("clamd.pid") +
                                 "\nTemporaryDirectory " + dir_.file("tmp") +
                                 "\nMaxThreads 4\nStreamMaxLength " + stream_max +
                                 "\nSelfCheck 0\nBytecode no\n");
    start();
}

ClamdPeer::~ClamdPeer() { stop(); }

bool ClamdPeer::start() {
    if (pid_ > 0 || !clamd_available()) return pid_ > 0;
    const std::string conf = "--config-file=" + dir_.file("clamd.conf");
    const std::string out = dir_.file("stdout");
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = freopen(out.c_str(), "a", stdout);
        (void)f;
        dup2(1, 2);
        execl(CLAMD, CLAMD, "--foreground", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "clamd ended at start:\n" << read_file(out) << log();
            return false;
        }
        if (pong(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "clamd did not answer PING:\n" << read_file(out) << log();
    stop();
    return false;
}

void ClamdPeer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    // A new start binds the same socket path.
    unlink(socket_.c_str());
}

std::string ClamdPeer::log() const { return read_file(dir_.file("clamd.log")); }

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

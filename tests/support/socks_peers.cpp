// SOCKS servers for the end-to-end tests (see socks_peers.h).

#include "socks_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pam_peers.h"

namespace vtest {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// dante_available checks that this path can be executed, and the constructor passes it as argv[0].
// Without it, every DantePeer stays unstarted with port 0.
constexpr const char* DANTED = "/usr/sbin/danted";
// Each of the four lines of the generated PAM service file names this module, with passdb=
// pointing at the private user list in the peer's directory.
constexpr const char* PAM_MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

std::string dante_conf(const std::string& dir, const std::string& address, int port, bool auth) {
    // Rule blocks over several lines: dante refuses them on one.
    std::string method = auth ? "pam.username" : "none";
    std::string conf = "logoutput: " + dir + "/danted.log\ninternal: " + address + " port = " + std::to_string(port) +
                       "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " + method +
                       "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                       "client pass {\n    from: 127.0.0.0/8 to: 0.0.0.0/0\n    log: error connect disconnect\n}\n"
                       "socks pass {\n    from: 127.0.0.0/8 to: 127.0.0.0/8\n    command: connect\n";
    // These lines go inside the pass block, before the log line and closing brace appended next.
    // The service name must equal the file name that the constructor writes under dir/pam.
    if (auth) conf += "    socksmethod: pam.username\n    pam.servicename: velostrim-socks\n";
    conf += "    log: error connect disconnect\n}\n"
            "socks block {\n    from: 0.0.0.0/0 to: 0.0.0.0/0\n    log: error connect\n}\n";
    return conf;
}

// Whether something accepts connections at address:port.
bool reachable(const std::string& address, int port) {
    // A completed connect is the readiness test. SOCK_CLOEXEC keeps the probe out of children
    // forked meanwhile. An address that inet_pton cannot parse counts as unreachable without any
    // attempt.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
                    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool dante_available() { return access(DANTED, X_OK) == 0; }

DantePeer::DantePeer(bool auth, const std::string& address) {
    // Without dante, or without the PAM stack that auth needs, the peer stays empty: port_ 0,
    // started_ false and no daemon_, so the destructor does nothing.
    if (!dante_available() || (auth && !PamStack::available())) return;
    // The children run as "nobody"; pam_wrapper copies the service files
    // as the user that checks.
    chmod(dir_.path().c_str(), 0755);
    const std::string& d = dir_.path();
    // dante cannot report a port it chose itself, so a free one is fixed in the configuration
    // before dante starts.
    port_ = free_port();
    dir_.write("danted.conf", dante_conf(d, address, port_, auth));
    // With clear_env set, the children see only this PATH plus the pam_wrapper variables added
    // below.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (auth) {
        // Directories that earlier pam_wrapper runs left behind are cleared before a new service
        // directory is made; the destructor clears them again after dante stops.
        PamStack::remove_stale_dirs();
        mkdir((d + "/pam").c_str(), 0755);
        // The third field of each line matches the pam.servicename in danted.conf and the service
        // file's name.
        dir_.write("passdb", "alice:secret:velostrim-socks\nbob:builder:velostrim-socks\n");
        std::string service;
        for (const char* type : {"auth", "account", "password", "session"})
            service += std::string(type) + " required " + PAM_MATRIX + " passdb=" + d + "/passdb\n";
        dir_.write("pam/velostrim-socks", service);
        // pam_wrapper, preloaded and enabled, makes dante's PAM calls read service files from
        // PAM_WRAPPER_SERVICE_DIR instead of the system's.
        env.insert(env.end(), {"LD_PRELOAD=libpam_wrapper.so", "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + d + "/pam"});
    }
    // SIGTERM to the mother ends its children; the group goes too, should
    // one linger.
    daemon_.emplace(Daemon::Options{.name = "danted",
                                    .argv = {DANTED, "-f", d + "/danted.conf", "-p", d + "/danted.pid"},
                                    .env = env,
                                    .clear_env = true,
                                    .cwd = d,
                                    .logs = {d + "/danted.log"}});
    // Polls reachable for up to 10 seconds. The one result both fails the test and sets started_,
    // so a test can tell a dante that never listened.
    const testing::AssertionResult ready =
        daemon_->start_ready([&] { return reachable(address, port_); }, 10s, "accepting connections");
    EXPECT_TRUE(ready);
    started_ = static_cast<bool>(ready);
}

DantePeer::~DantePeer() {
    // daemon_ exists only when the constructor got past its availability checks.
    if (!daemon_) return;
    daemon_->stop();
    PamStack::remove_stale_dirs();
}

std::string DantePeer::log() const { return read_file(dir_.file("danted.log")); }

// ---------------------------------------------------------------- the scripted server

ScriptedSocks::ScriptedSocks(SocksScript script) : script_(std::move(script)) {
    // ScriptedOrigin runs this callback for each connection, so serve writes seen_ from its
    // threads under lock_. server_ is declared last, so it is destroyed before the members the
    // callback uses.
    server_ = std::make_unique<ScriptedOrigin>([this](ScriptedOrigin&, Conn& conn, int) { serve(conn); });
}

// Returns a copy taken under the lock; later updates do not reach it.
std::vector<SocksSeen> ScriptedSocks::seen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
}

// Replaces the whole record. serve keeps its own SocksSeen and publishes it after every read, so
// seen() shows dialogues still in progress.
void ScriptedSocks::update(std::size_t index, const SocksSeen& now) {
    std::lock_guard<std::mutex> guard(lock_);
    seen_[index] = now;
}

// The slot is reserved before anything is read, so records keep arrival order even when a dialogue
// stops early. index stays valid because seen_ only grows.
void ScriptedSocks::serve(Conn& conn) {
    std::size_t index;
    {
        std::lock_guard<std::mutex> guard(lock_);
        index = seen_.size();
        seen_.emplace_back();
    }
    SocksSeen s;
    // Exactly `n` bytes, recorded; false when they did not all come.
    auto take = [&](std::size_t n, std::string& into) {
        into = conn.read_exact(n, 10s);
        s.raw += into;
        update(index, s);
        return into.size() == n;
    };
    // The cast makes bytes above 127 usable as lengths: '\xff' gives 255, not -1.
    auto byte = [](const std::string& b, std::size_t i) { return static_cast<unsigned char>(b[i]); };
    std::string b;
    // The SOCKS4 header is read as eight bytes: the port is big-endian in bytes 2–3 (0x1f 0x90
    // gives 8080), and the IPv4 address is in bytes 4–7.
    if (script_.version == 4) {
        if (!take(8, b)) return;
        s.port = byte(b, 2) << 8 | byte(b, 3);
        char dotted[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, b.data() + 4, dotted, sizeof dotted);
        s.host = dotted;
        // The userid is read byte by byte up to its NUL. After 300 bytes without one, reading
        // stops and the request counts as complete.
        for (int i = 0; i < 300; ++i) {
            if (!take(1, b)) return;
            if (b[0] == '\0') break;
            s.userid += b;
        }
    } else {
        // The SOCKS5 greeting is the version, a method count, and that many method bytes. The
        // bytes are only recorded; the choice sent back comes from the script.
        if (!take(2, b) || !take(byte(b, 1), b)) return;
        conn.send(std::string{static_cast<char>(script_.choice_version), static_cast<char>(script_.method)});
        // With method 255 the dialogue ends here, and connect stays false.
        if (script_.method == 255) return;
        if (script_.method == 2) {
            // The username/password subnegotiation is a version byte, a length and the user, then
            // a length and the password. The reply is version 1 and script_.auth, and any non-zero
            // status ends the dialogue.
            if (!take(2, b) || !take(byte(b, 1), s.user) || !take(1, b) || !take(byte(b, 0), s.password)) return;
            update(index, s);
            conn.send(std::string{'\x01', static_cast<char>(script_.auth)});
            if (script_.auth != 0) return;
        }
        // The request header is version, command, reserved and address type. Type 3 is a
        // length-prefixed name kept in host, type 4 is 16 bytes, and any other type is 4 bytes;
        // the addresses are read but not kept.
        if (!take(4, b)) return;
        const unsigned type = byte(b, 3);
        if (type == 3) {
            if (!take(1, b) || !take(byte(b, 0), s.host)) return;
        } else if (!take(type == 4 ? 16 : 4, b)) {
            return;
        }
        if (!take(2, b)) return;
        s.port = byte(b, 0) << 8 | byte(b, 1);
    }
    s.connect = true;
    update(index, s);
    if (script_.reply.empty()) {
        // Silent: until the proxy gives up.
        conn.closed_within(30s);
        return;
    }
    // piece 0 sends the whole reply at once. With a 10-byte reply and piece 4, bytes 0–3, 4–7,
    // then 8–9 plus response go out, with 100 ms pauses before the second and third writes.
    const std::size_t piece = script_.piece ? script_.piece : script_.reply.size();
    for (std::size_t at = 0; at < script_.reply.size(); at += piece) {
        if (at > 0) std::this_thread::sleep_for(100ms);
        std::string out = script_.reply.substr(at, piece);
        if (at + piece >= script_.reply.size()) out += script_.response;
        if (!conn.send(out)) return;
    }
    // One header is read after a granted reply (the proxied request), for up to 10 seconds; it is
    // recorded only if it came.
    if (std::optional<std::string> request = conn.read_header(10s)) {
        s.request = *request;
        update(index, s);
    }
}

// Version 5, code, a zero reserved byte and the type, then the bound address, then two port bytes.
// Type 3 with "ab" gives 05 code 00 03 02 'a' 'b' plus the port, 9 bytes. Other types carry no
// address at all.
std::string socks5_reply(unsigned char code, unsigned char type, const std::string& name) {
    std::string r = {'\x05', static_cast<char>(code), '\x00', static_cast<char>(type)};
    if (type == 1) r += std::string("\x7f\x00\x00\x01", 4);
    else if (type == 3) r += static_cast<char>(name.size()) + name;
    else if (type == 4) r += std::string(15, '\0') + '\x01';
    r += std::string("\x1f\x90", 2);  // port 8080
    return r;
}

}  // namespace vtest

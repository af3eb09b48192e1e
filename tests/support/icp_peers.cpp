// ICP peers for the tests: a scripted ICP peer, squid with ICP on
// 127.0.0.2, and ICP messages as bytes.

#include "icp_peers.h"
#include "tunnel_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace vtest {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* SQUID = "/usr/sbin/squid";

// Writes the low 16 bits in network order: 44 becomes the bytes 0x00 0x2c.
void put16(std::string& out, int v) {
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

// Writes four bytes, most significant first.
void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Reads four bytes in network order from `at`. The caller must make sure that at + 3 is inside b.
uint32_t get32(const std::string& b, std::size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

sockaddr_in address_of(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// A UDP socket bound to address:port (0: any port); -1 on failure.
int udp_bound(const std::string& address, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = address_of(address, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port the kernel gave a socket bound to port 0, or 0 when it cannot be read.
int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

// A blocking TCP connect that is closed at once. True only if the connect succeeded.
bool tcp_accepts(const std::string& address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = address_of(address, port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

// The header layout: opcode at byte 0, version at 1, the stated length (big-endian) at 2 and 3,
// the request number at 4 to 7, and the sender at 16 to 19, copied as raw network-order bytes.
// Bytes 8 to 15 are not read. The stated length is not checked against the real size.
bool icp_parse(const std::string& b, IcpMessage& out) {
    if (b.size() < 20) return false;
    out.opcode = static_cast<unsigned char>(b[0]);
    out.version = static_cast<unsigned char>(b[1]);
    out.length = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
    out.reqnum = get32(b, 4);
    std::memcpy(&out.sender, b.data() + 16, 4);
    std::size_t url_at = 20;
    // A query carries a 4-byte requester before its URL. A query of only 20 to 23 bytes keeps the
    // URL at 20.
    if (out.opcode == ICP_QUERY && b.size() >= 24) {
        std::memcpy(&out.requester, b.data() + 20, 4);
        url_at = 24;
    }
    out.url.clear();
    if (b.size() > url_at) {
        std::string rest = b.substr(url_at);
        // The URL stops at the first NUL, or at the end when there is none. A bare 20-byte message
        // gives an empty URL.
        out.url = rest.substr(0, rest.find('\0'));
    }
    return true;
}

// The 20-byte header is opcode, version, a 2-byte length, the request number and twelve zero
// bytes. `stated` is written as given, cut to 16 bits, so tests can state a wrong length.
std::string icp_message_bytes(int opcode, int version, int stated, uint32_t reqnum, const std::string& payload) {
    std::string out;
    out += static_cast<char>(opcode);
    out += static_cast<char>(version);
    put16(out, stated);
    put32(out, reqnum);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    return out + payload;
}

// The payload is a zero requester, the URL and a NUL. For example, a 9-character URL gives a
// 14-byte payload and a stated length of 34.
std::string icp_query_bytes(uint32_t reqnum, const std::string& url, int version, int stated) {
    std::string payload(4, '\0');
    payload += url;
    payload += '\0';
    return icp_message_bytes(ICP_QUERY, version, stated >= 0 ? stated : static_cast<int>(20 + payload.size()), reqnum,
                             payload);
}

// Binds port 0 and reads the port the kernel chose. Another process may take it once the socket is
// closed; 0 on failure.
int free_udp_port(const std::string& address) {
    int fd = udp_bound(address, 0);
    if (fd < 0) return 0;
    int port = bound_port(fd);
    close(fd);
    return port;
}

std::optional<std::string> icp_exchange(const std::string& address, int port, const std::string& datagram,
                                        std::chrono::milliseconds timeout, const std::string& from) {
    // The socket is bound to `from` but not connected, so a datagram from any sender counts as the
    // answer, forged ones included.
    int fd = udp_bound(from, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to = address_of(address, port);
    std::optional<std::string> answer;
    if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(datagram.size())) {
        pollfd p = {fd, POLLIN, 0};
        // Waits once, at most `timeout`. A short send, a silent peer or a failed receive all give
        // nullopt.
        if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            std::string buffer(65536, '\0');
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n >= 0) answer = buffer.substr(0, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return answer;
}

// ---------------------------------------------------------------- the scripted peer

IcpPeer::IcpPeer(const std::string& address, int port) : address_(address) {
    // On a failed bind, no thread is started and started() stays false.
    fd_ = udp_bound(address, port);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot bind UDP on " << address << ":" << port;
        return;
    }
    // With port 0, this is the port actually bound.
    port_ = bound_port(fd_);
    // Started last, after fd_ and port_ are set, since the loop reads them.
    thread_ = std::thread([this] { loop(); });
}

IcpPeer::~IcpPeer() {
    // The loop sees the flag within one 50 ms poll. The join comes before the sockets are closed,
    // so the loop never sees a closed descriptor.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (other_fd_ >= 0) close(other_fd_);
}

// Takes effect from the next datagram received.
void IcpPeer::answer(int opcode, Fault fault) {
    std::lock_guard<std::mutex> guard(lock_);
    answer_ = opcode;
    fault_ = fault;
}

// A copy, taken under the lock.
std::vector<IcpPeer::Query> IcpPeer::queries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return queries_;
}

std::size_t IcpPeer::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return queries_.size();
}

void IcpPeer::loop() {
    std::string buffer(65536, '\0');
    while (!stopping_) {
        pollfd p = {fd_, POLLIN, 0};
        // The 50 ms poll is what bounds how late stopping_ is noticed.
        if (poll(&p, 1, 50) != 1) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) continue;
        Query q{buffer.substr(0, static_cast<std::size_t>(n)), from};
        int opcode;
        Fault fault;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Every datagram is recorded, even unparsable ones and those received while the peer
            // is silent. The answer and fault are read in the same locked step.
            queries_.push_back(q);
            opcode = answer_;
            fault = fault_;
        }
        IcpMessage m;
        // Silence (-1) and datagrams shorter than 20 bytes get no reply.
        if (opcode < 0 || !icp_parse(q.bytes, m)) continue;
        std::string payload = m.url;
        payload += '\0';
        // Flips the lowest bit: request number 7 is answered as 6.
        const uint32_t reqnum = fault == Fault::WrongNumber ? m.reqnum ^ 1u : m.reqnum;
        // The reply echoes the URL with its NUL, as version 2 with its real length.
        std::string reply = icp_message_bytes(opcode, 2, static_cast<int>(20 + payload.size()), reqnum, payload);
        int out = fd_;
        if (fault == Fault::WrongAddress || fault == Fault::WrongPort) {
            if (other_fd_ < 0)
                other_fd_ = fault == Fault::WrongAddress ? udp_bound("127.0.0.3", port_) : udp_bound(address_, 0);
            out = other_fd_;
        }
        if (out >= 0) sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
}

// ---------------------------------------------------------------- squid

bool squid_icp_available() { return access(SQUID, X_OK) == 0; }

// Only the squid binary is checked. Without it, nothing is started and started() stays false.
IcpSquid::IcpSquid(const std::string& extra) {
    if (!squid_icp_available()) return;
    // squid's worker runs as the user "proxy": the directory must be open
    // to it.
    chmod(dir_.path().c_str(), 0777);
    // The HTTP port is TCP, and the ICP port is a UDP port free on 127.0.0.2.
    port_ = free_port();
    icp_port_ = free_udp_port("127.0.0.2");
    const std::string& d = dir_.path();
    std::string conf = "http_port 127.0.0.2:" + std::to_string(port_) + "\nicp_port " + std::to_string(icp_port_) +
                       "\nudp_incoming_address 127.0.0.2\nudp_outgoing_address 127.0.0.2\n"
                       "acl loopback src 127.0.0.0/8\nicp_access allow loopback\nicp_access deny all\n"
                       "http_access allow loopback\nhttp_access deny all\nvisible_hostname icp-peer\n"
                       "cache_mem 64 MB\nmaximum_object_size_in_memory 4 MB\nlog_icp_queries on\n"
                       "access_log stdio:" + d + "/access.log\ncache_store_log none\ncache_log " + d +
                       "/cache.log\npid_filename " + d + "/squid.pid\ncoredump_dir " + d +
                       "\ncache_effective_user proxy\nshutdown_lifetime 0 seconds\npinger_enable off\n"
                       "dns_nameservers 127.0.0.1\ndns_timeout 3 seconds\n" + extra + "\n";
    dir_.write("squid.conf", conf);
    daemon_.emplace(squid_options(d));
    // Ready needs both the "Accepting ICP messages" line in cache.log and a TCP connect to the
    // HTTP port, within 20 s.
    const testing::AssertionResult ready = daemon_->start_ready(
        [&] {
            return read_file(d + "/cache.log").find("Accepting ICP messages") != std::string::npos &&
                   tcp_accepts("127.0.0.2", port_);
        },
        20s, "accepting ICP messages and connections");
    EXPECT_TRUE(ready);
    started_ = static_cast<bool>(ready);
    // A failed start is stopped at once, so the ports are freed before the test goes on.
    if (!ready) stop();
}

IcpSquid::~IcpSquid() { stop(); }

void IcpSquid::stop() {
    // Nothing to do if it never ran or has already ended.
    if (!daemon_ || !daemon_->running()) return;
    daemon_->stop();
    // Its worker holds the ICP port a moment longer: stopped means free.
    for (auto deadline = clock_type::now() + 5s; clock_type::now() < deadline;) {
        int fd = udp_bound("127.0.0.2", icp_port_);
        if (fd >= 0) {
            close(fd);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
}

std::string IcpSquid::access_log() const { return read_file(dir_.file("access.log")); }

std::string IcpSquid::cache_log() const { return read_file(dir_.file("cache.log")); }

}  // namespace vtest

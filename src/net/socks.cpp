// The SOCKS4 and SOCKS5 dialogues on a connected upstream socket.
//
// Replies are read with recv() of exactly the bytes still missing, so the
// kernel keeps whatever the server sent after a reply for the stream that
// follows; the socket's own read-ahead is never filled here. No locks.

#include "net/socks.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <string_view>

#include "log/compat.h"
#include "log/log.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends the whole message; false when the socket failed.
bool send_all(Socket& s, const std::string& message) {
    if (s.failed) return false;
    s.Write(message.data(), static_cast<ssize_t>(message.size()));
    if (s.wbuf_len > 0) s.Flush();
    return !s.failed;
}

// Reads exactly `n` bytes into `into` before `deadline`: bytes the socket
// already holds first, then from the descriptor, never asking it for more
// than are missing. False on end of stream, an error or the deadline.
bool read_exact(Socket& s, std::string& into, std::size_t n, Clock::time_point deadline) {
    into.assign(n, '\0');
    std::size_t got = 0;
    while (got < n && s.rbuf_len > 0) {
        ssize_t r = s.Read(into.data() + got, static_cast<ssize_t>(std::min(n - got, s.rbuf_len)), 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p = {s.fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t r = recv(s.fd, into.data() + got, n - got, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

Clock::time_point deadline_after(int timeout) {
    return Clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 60);
}

void port_bytes(std::string& out, int port) {
    out += static_cast<char>((port >> 8) & 0xff);
    out += static_cast<char>(port & 0xff);
}

// A name with its length byte; false (logged) when it does not fit one.
bool add_name(std::string& out, const std::string& name, const char* what) {
    if (name.size() > SOCKS_NAME_MAX) {
        putlog(LOG_ERROR | LOG_NETWORK, "socks: %s of %zu bytes is longer than %zu", what, name.size(), SOCKS_NAME_MAX);
        return false;
    }
    out += static_cast<char>(name.size());
    out += name;
    return true;
}

unsigned byte_at(const std::string& bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

// Whether a SOCKS5 reply (the method choice, the connect reply) starts
// with version 5; logged when not.
bool version5(const std::string& reply, const char* what) {
    if (byte_at(reply, 0) == 5) return true;
    putlog(LOG_ERROR | LOG_NETWORK, "socks5: %s of version %u, not 5", what, byte_at(reply, 0));
    return false;
}

}  // namespace

int proxy_socks4(Socket& s, const std::string& host, int port, const std::string& userid, int timeout) {
    if (port < 1 || port > 65535 || host.empty()) return SOCKS_REFUSED;
    if (host.size() > SOCKS_NAME_MAX || userid.size() > SOCKS_NAME_MAX || userid.find('\0') != std::string::npos) {
        putlog(LOG_ERROR | LOG_NETWORK, "socks4: host or user id too long for %zu bytes", SOCKS_NAME_MAX);
        return SOCKS_REFUSED;
    }
    std::unique_ptr<HOSTENT> address = net_dns(host.c_str());
    if (!address) return SOCKS_NORESOLVE;
    // Built byte by byte: the port and the address may hold zero bytes.
    std::string request = {'\x04', '\x01'};
    port_bytes(request, port);
    request.append(reinterpret_cast<const char*>(&address->addr.s_addr), 4);
    request += userid;
    request += '\0';
    if (!send_all(s, request)) return SOCKS_REFUSED;

    std::string reply;
    if (!read_exact(s, reply, 8, deadline_after(timeout))) {
        putlog(LOG_DEBUG | LOG_NETWORK, "socks4: no complete reply from the server");
        return SOCKS_REFUSED;
    }
    // The reply's first byte is its version, always 0: anything else is
    // not a SOCKS4 server's answer, whatever its code says.
    if (byte_at(reply, 0) != 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "socks4: reply of version %u, not 0", byte_at(reply, 0));
        return SOCKS_REFUSED;
    }
    const unsigned code = byte_at(reply, 1);
    putlog(LOG_DEBUG | LOG_NETWORK, "socks4: reply code %u", code);
    switch (code) {
        case 90: return SOCKS_GRANTED;
        case 91: return SOCKS_REFUSED;
        case 92:
        case 93: return SOCKS_IDENT;
        default: return SOCKS_FAILED;
    }
}

int proxy_socks5(Socket& s, const std::string& host, int port, const std::string& user, const std::string& password,
                 int timeout) {
    if (port < 1 || port > 65535 || host.empty()) return SOCKS_REFUSED;
    // Every message is built before the first is sent: a name that does not
    // fit refuses the dialogue with nothing said.
    std::string connect = {'\x05', '\x01', '\x00', '\x03'};
    if (!add_name(connect, host, "host name")) return SOCKS_REFUSED;
    port_bytes(connect, port);
    std::string login;
    if (!user.empty() && !password.empty()) {
        login = {'\x01'};
        if (!add_name(login, user, "user name") || !add_name(login, password, "password")) return SOCKS_REFUSED;
    }

    const Clock::time_point deadline = deadline_after(timeout);
    std::string reply;
    if (!send_all(s, std::string("\x05\x02\x00\x02", 4)) || !read_exact(s, reply, 2, deadline) ||
        !version5(reply, "method choice"))
        return SOCKS_REFUSED;
    const unsigned method = byte_at(reply, 1);
    putlog(LOG_DEBUG | LOG_NETWORK, "socks5: server chose method %u", method);
    if (method == 2) {
        if (login.empty()) {
            putlog(LOG_ERROR | LOG_NETWORK, "socks5: the server asks for a user and password, none are configured");
            return SOCKS_REFUSED;
        }
        if (!send_all(s, login) || !read_exact(s, reply, 2, deadline) || byte_at(reply, 1) != 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "socks5: user %s not accepted", user.c_str());
            return SOCKS_REFUSED;
        }
    } else if (method != 0) {
        return SOCKS_REFUSED;
    }

    if (!send_all(s, connect) || !read_exact(s, reply, 4, deadline) || !version5(reply, "connect reply"))
        return SOCKS_REFUSED;
    if (byte_at(reply, 1) != 0) {
        putlog(LOG_DEBUG | LOG_NETWORK, "socks5: connect refused with code %u", byte_at(reply, 1));
        return SOCKS_REFUSED;
    }
    // The bound address closes the reply; its size depends on its type.
    // Another type leaves the reply's end unknown: where the stream to the
    // host begins cannot be told, so the connection is not used.
    std::size_t rest = 0;
    switch (byte_at(reply, 3)) {
        case 1: rest = 6; break;
        case 4: rest = 18; break;
        case 3:
            if (!read_exact(s, reply, 1, deadline)) return SOCKS_REFUSED;
            rest = byte_at(reply, 0) + 2u;
            break;
        default:
            putlog(LOG_ERROR | LOG_NETWORK, "socks5: connect reply with unknown address type %u", byte_at(reply, 3));
            return SOCKS_REFUSED;
    }
    return read_exact(s, reply, rest, deadline) ? SOCKS_GRANTED : SOCKS_REFUSED;
}

// The FTP control connection and its data connections.
//
// Owns nothing that outlives a call: a data connection it opens goes to
// its caller, a listening socket is closed before it returns, and the
// control connection belongs to the connection record. No locks of its
// own.
//
// Every exchange on the control connection reads exactly one reply per
// command, so the connection stays in step; whenever that cannot be known
// (silence, a data transfer cut short, an unreadable reply) the caller is
// told (`in_step`) and the connection is not pooled.

#include "http/ftp_control.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/connection.h"
#include "config/general.h"
#include "http/body.h"
#include "http/header.h"
#include "http/misc.h"
#include "http/upstream.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

using steady = std::chrono::steady_clock;

using steady = std::chrono::steady_clock;

// Milliseconds left until `deadline`; 0 when it has passed.
int ms_left(steady::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Seconds left until `deadline`, rounded up; 0 when it has passed.
int seconds_left(steady::time_point deadline) {
    auto ms = ms_left(deadline);
    return ms <= 0 ? 0 : static_cast<int>((static_cast<long long>(ms) + 999) / 1000);
}

// One line of the control connection, as Socket::GetLine gives it, read
// before `deadline`. The deadline holds for the whole line: a server that
// sends a byte at a time, never ending the line, is given up when it
// passes, however often it sends. -1 when time ran out or reading failed,
// 0 when the server closed before the line ended.
ssize_t line_before(Socket* s, char* area, ssize_t size, steady::time_point deadline) {
    std::size_t scanned = 0;
    while (s->rbuf_len <= scanned || !std::memchr(s->rbuf + scanned, '\n', s->rbuf_len - scanned)) {
        // GetLine refuses a line this long itself.
        if (s->rbuf_len >= SOCKET_LINE_MAX) break;
        scanned = s->rbuf_len;
        if (ftp_readable_before(s->fd, deadline) <= 0) return -1;
        ssize_t got = s->Read(nullptr, -1, 0);
        if (got == 0) return 0;
        if (got < 0 && (s->failed || (errno != EAGAIN && errno != EINTR))) return -1;
    }
    return s->GetLine(area, size, 0);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// socket while a relay loop runs, with the read callback on it.
class DataAsUpstream {
public:
    DataAsUpstream(CONNECTION_T* c, std::unique_ptr<Socket>& data) : c_(c), data_(data) {
        control_ = std::move(c->server);
        c->server = std::move(data);
        if (!(c->flags & CONN_INTERNAL)) id_ = c->server->CallBackAdd(protocol_http_read_callback, c, SOCKET_EVENT_READ);
    }
    ~DataAsUpstream() {
        if (id_ >= 0) c_->server->CallBackRemove(id_);
        data_ = std::move(c_->server);
        c_->server = std::move(control_);
    }
    DataAsUpstream(const DataAsUpstream&) = delete;
    DataAsUpstream& operator=(const DataAsUpstream&) = delete;

private:
    CONNECTION_T* c_;
    std::unique_ptr<Socket>& data_;
    std::unique_ptr<Socket> control_;
    int id_ = -1;
};

// The control connection's peer, or its local end.
std::optional<sockaddr_in> control_address(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[system: %s:%d:%s], in %s, no address of the control connection",
               peer ? "getpeername" : "getsockname", err, strerror(err), "ftp_transfer_setup");
        return std::nullopt;
    }
    if (a.sin_family != AF_INET) return std::nullopt;
    return a;
}

std::string address_text(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// Passive: the reply's port on the control connection's peer.
std::unique_ptr<Socket> passive_open(CONNECTION_T* c, bool& in_step) {
    putlog(LOG_DEBUG, "ftp: [IP:%s] setting up a PASV connection mode %s %s", c->ip.c_str(), ftp_method(c),
           ftp_logged_url(c).c_str());
    if (!ftp_send_logged(c, "PASV")) {
        in_step = false;
        return nullptr;
    }
    std::string reply;
    int code = ftp_code_wait(c, 227, 0, &reply);
    if (code < 0) in_step = false;
    if (code != 227) return nullptr;
    std::size_t open = reply.find('(');
    std::optional<sockaddr_in> offered =
        open == std::string::npos ? std::nullopt : ftpport_parse(std::string_view(reply).substr(open + 1));
    if (offered && upstream_tunnelled(c) && c->request->host) {
        // The control connection's peer is the SOCKS server (or tunnelling
        // proxy) that carries it: the data connection goes through it too,
        // to the host the control connection reached. The reply's address
        // is not used here either.
        const std::string& host = *c->request->host;
        const int port = ntohs(offered->sin_port);
        std::unique_ptr<Socket> data = upstream_tunnel_open(c, host, port);
        if (!data)
            putlog(LOG_ERROR | LOG_NETWORK, "ftp: [IP:%s] data connection to %s:%d through %s:%d failed",
                   c->ip.c_str(), host.c_str(), port, c->forward_host->c_str(), static_cast<int>(c->forward_port));
        return data;
    }
    std::optional<sockaddr_in> peer = control_address(c->server->fd, true);
    if (!offered || !peer) {
        putlog(LOG_ERROR | LOG_NETWORK, "ftp: [IP:%s] unusable PASV reply: %s", c->ip.c_str(),
               log_escape(reply).c_str());
        return nullptr;
    }
    // The address in the reply is never used: a server could name any host
    // and have the proxy connect there on its behalf.
    std::string host = address_text(*peer);
    int port = ntohs(offered->sin_port);
    if (offered->sin_addr.s_addr != peer->sin_addr.s_addr)
        putlog(LOG_WARNING | LOG_NETWORK, "ftp: [IP:%s] PASV reply names %s, connecting to %s instead", c->ip.c_str(),
               address_text(*offered).c_str(), host.c_str());
    int fd = net_connect(host.c_str(), port, ftp_timeout());
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "ftp: [IP:%s] data connection to %s:%d failed", c->ip.c_str(), host.c_str(),
               port);
        return nullptr;
    }
    return std::make_unique<Socket>(fd);
}

// Active: a listening socket at the control connection's local address.
int active_listen(CONNECTION_T* c, bool& in_step) {
    std::optional<sockaddr_in> local = control_address(c->server->fd, false);
    if (!local) return -1;
    local->sin_port = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[system: socket:%d:%s], in %s, unable to create socket", err, strerror(err),
               "ftp_transfer_setup");
        return -1;
    }
    socklen_t len = sizeof *local;
    if (bind(fd, reinterpret_cast<sockaddr*>(&*local), len) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&*local), &len) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[system: bind:%d:%s], in %s, unable to listen for the data connection", err,
               strerror(err), "ftp_transfer_setup");
        close(fd);
        return -1;
    }
    std::string port = ftpport_create(*local);
    if (!ftp_send_logged(c, "PORT " + port)) {
        in_step = false;
        close(fd);
        return -1;
    }
    int code = ftp_code_wait(c, 200, 0);
    if (code < 0) in_step = false;
    if (code != 200) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for the server's data connection; connections from anywhere but
// the control connection's peer are closed unanswered.
std::unique_ptr<Socket> active_accept(CONNECTION_T* c, int listener) {
    std::optional<sockaddr_in> peer = control_address(c->server->fd, true);
    if (!peer) return nullptr;
    steady::time_point deadline = steady::now() + std::chrono::seconds(ftp_timeout());
    for (int tries = 0; tries < 64; tries++) {
        int left = seconds_left(deadline);
        if (left <= 0) break;
        struct pollfd p = {listener, POLLIN, 0};
        int rc = poll(&p, 1, left * 1000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (from.sin_family == AF_INET && from.sin_addr.s_addr == peer->sin_addr.s_addr)
            return std::make_unique<Socket>(fd);
        putlog(LOG_WARNING | LOG_SECURITY, "ftp: [IP:%s] refused a data connection from %s", c->ip.c_str(),
               address_text(from).c_str());
        net_linger_off(fd);
        close(fd);
    }
    putlog(LOG_ERROR | LOG_NETWORK, "ftp: [IP:%s] the server did not open the data connection", c->ip.c_str());
    return nullptr;
}

}  // namespace

// ================================================================== the control connection

int ftp_timeout() {
    int t = ftp_section ? ftp_section->timeout_get() : 0;
    return t > 0 ? t : FTP_DEFAULT_TIMEOUT;
}

int ftp_readable_before(int fd, steady::time_point deadline) {
    for (;;) {
        const int ms = ms_left(deadline);
        if (ms <= 0) return 0;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        return rc < 0 ? -1 : rc;
    }
}

std::string ftp_logged_url(const CONNECTION_T* c) { return log_escape(url_log_text(c->request->url.value_or(""))); }

const char* ftp_method(const CONNECTION_T* c) { return c->request->method ? c->request->method->c_str() : ""; }

// Sends one command line. The text has been checked when the request
// began; a line that would still carry a line break is refused here as
// well, unsent.
bool ftp_send(CONNECTION_T* c, std::string_view text) {
    Socket* s = c->server.get();
    if (!s || s->failed) return false;
    if (!ftp_text_safe(text)) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] ftp: refused to send a command with a line break", c->ip.c_str());
        return false;
    }
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text).append("\r\n");
    s->Blocking(true);
    s->Write(line.data(), static_cast<ssize_t>(line.size()));
    if (s->wbuf_len > 0) s->Flush();
    return !s->failed;
}

bool ftp_send_logged(CONNECTION_T* c, std::string_view text) {
    if (log_enabled(LOG_DEBUG | LOG_REQUEST))
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending command: %s", log_escape(text).c_str());
    return ftp_send(c, text);
}

// Lets the data socket stand in for the control connection as the upstream

// ================================================================== replies

int ftp_code_wait(CONNECTION_T* c, int code1, int code2, std::string* last) {
    Socket* s = c->server.get();
    if (!s || s->failed) return -1;
    // One deadline for the whole reply, however its bytes are spread out.
    const steady::time_point deadline = steady::now() + std::chrono::seconds(ftp_timeout());
    std::string area(FTP_LINE_MAX + 1, '\0');
    int code = -1;
    for (int n = 0; n < FTP_REPLY_LINES_MAX; n++) {
        ssize_t got = line_before(s, area.data(), static_cast<ssize_t>(area.size()), deadline);
        if (got <= 0) break;
        std::string_view line(area.data(), static_cast<std::size_t>(got));
        line = line.substr(0, line.find('\0'));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        std::string shown(line);
        if (log_enabled(LOG_DEBUG | LOG_REQUEST))
            putlog(LOG_DEBUG | LOG_REQUEST, "FTP: server response: %s", log_escape(shown).c_str());
        const bool numbered = line.size() >= 3 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]);
        const bool final = numbered && (line.size() == 3 || line[3] == ' ');
        if (code < 0) {
            // RFC 959 4.2: "ddd text", or "ddd-" opening lines that end with
            // "ddd text" of the same code.
            if (!numbered || line[0] < '1' || line[0] > '5' || (!final && line[3] != '-')) break;
            code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
            if (!final) continue;
        } else if (!final || (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') != code) {
            continue;
        }
        if (last) *last = std::move(shown);
        if (code != code1 && code != code2)
            putlog(LOG_DEBUG | LOG_REQUEST, "FTP: unexpected reply %d (expected %d)", code, code1);
        return code;
    }
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] no reply from the FTP server", c->ip.c_str());
    return -1;
}

// ================================================================== data connections

std::unique_ptr<Socket> ftp_transfer_setup(CONNECTION_T* c, std::string_view command, bool* in_step) {
    bool step = true;
    struct StepOut {
        bool& step;
        bool* out;
        ~StepOut() {
            if (out && !step) *out = false;
        }
    } step_out{step, in_step};
    if (!c->server || !ftp_text_safe(command)) return nullptr;
    // Through a peer that carries the control connection only a passive
    // data connection can be had: the server could not reach a listener
    // here.
    const bool passive = upstream_tunnelled(c) || !ftp_section || ftp_section->passive_get() == 1;
    std::unique_ptr<Socket> data;
    int listener = -1;
    if (passive) {
        data = passive_open(c, step);
        if (!data) return nullptr;
    } else {
        listener = active_listen(c, step);
        if (listener < 0) return nullptr;
    }
    if (!ftp_send_logged(c, command)) {
        step = false;
        if (listener >= 0) close(listener);
        return nullptr;
    }
    int code = ftp_code_wait(c, 150, 125);
    if (code < 0) step = false;
    if (code != 150 && code != 125) {
        if (listener >= 0) close(listener);
        return nullptr;
    }
    if (!passive) {
        data = active_accept(c, listener);
        close(listener);
        // The server still owes the transfer's closing reply.
        if (!data) step = false;
    }
    return data;
}

ssize_t ftp_transfer(CONNECTION_T* c, std::unique_ptr<Socket>& data, int64_t length) {
    if (!data) return 0;
    DataAsUpstream swap(c, data);
    return net_transfer(c, RELAY_FROM_SERVER, static_cast<ssize_t>(length), relay_context(c));
}

std::unique_ptr<Filebuf> ftp_transfer_filebuf(CONNECTION_T* c, std::unique_ptr<Socket>& data, int64_t length) {
    auto buffer = std::make_unique<Filebuf>();
    if (!data) return buffer;
    DataAsUpstream swap(c, data);
    net_filebuf_read(buffer.get(), c, RELAY_FROM_SERVER, static_cast<ssize_t>(length), relay_context(c));
    return buffer;
}

// ================================================================== addresses and texts

std::string ftpport_create(const sockaddr_in& address) {
    const auto* a = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
    const auto* p = reinterpret_cast<const unsigned char*>(&address.sin_port);
    char text[32];
    snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], p[0], p[1]);
    putlog(LOG_DEBUG, "ftp: ftpport_create: %s", text);
    return text;
}

std::optional<sockaddr_in> ftpport_parse(std::string_view text) {
    std::size_t end = text.find(')');
    if (end != std::string_view::npos) text = text.substr(0, end);
    int numbers[6];
    int count = 0;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (count == 6 || part.empty() || part.size() > 3) return std::nullopt;
        int v = 0;
        for (char ch : part) {
            if (!is_digit(ch)) return std::nullopt;
            v = v * 10 + (ch - '0');
        }
        if (v > 255) return std::nullopt;
        numbers[count++] = v;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (count != 6) return std::nullopt;
    const int port = numbers[4] * 256 + numbers[5];
    if (port == 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(static_cast<uint32_t>(numbers[0]) << 24 | static_cast<uint32_t>(numbers[1]) << 16 |
                              static_cast<uint32_t>(numbers[2]) << 8 | static_cast<uint32_t>(numbers[3]));
    return a;
}

std::string ftp_path_decode(std::string_view path) {
    auto hex = [](char ch) {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); i++) {
        if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
            out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
}

bool ftp_text_safe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }


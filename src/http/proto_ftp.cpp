// The FTP gateway.
//
// Owns nothing that outlives a request: the data sockets and listening
// sockets it opens are closed before it returns; the control connection
// belongs to the connection record, and the worker pools or closes it as
// server_keepalive says. No locks of its own.
//
// Every exchange on the control connection reads exactly one reply per
// command, so the connection stays in step; whenever that cannot be known
// (silence, a data transfer cut short, an unreadable reply) the connection
// is not pooled.

#include "http/proto_ftp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "config/general.h"
#include "core/connection.h"
#include "core/modules.h"
#include "core/settings.h"
#include "http/body.h"
#include "http/cache_access.h"
#include "http/cache_serve.h"
#include "http/dirlist.h"
#include "http/form.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/proto_http.h"
#include "http/response_side.h"
#include "http/upstream.h"
#include "http/wire.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

using steady = std::chrono::steady_clock;

int ftp_timeout() {
    int t = ftp_section ? ftp_section->timeout_get() : 0;
    return t > 0 ? t : FTP_DEFAULT_TIMEOUT;
}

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

// Waits until the descriptor has bytes to read (or its peer closed) before
// `deadline`. 1 when it has, 0 when time ran out, -1 when the wait failed.
int readable_before(int fd, steady::time_point deadline) {
    for (;;) {
        const int ms = ms_left(deadline);
        if (ms <= 0) return 0;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        return rc < 0 ? -1 : rc;
    }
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
        if (readable_before(s->fd, deadline) <= 0) return -1;
        ssize_t got = s->Read(nullptr, -1, 0);
        if (got == 0) return 0;
        if (got < 0 && (s->failed || (errno != EAGAIN && errno != EINTR))) return -1;
    }
    return s->GetLine(area, size, 0);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The request's URL as log lines show it.
std::string logged_url(const CONNECTION_T* c) { return log_escape(url_log_text(c->request->url.value_or(""))); }
const char* method(const CONNECTION_T* c) {
    return c->request->method ? c->request->method->c_str() : "";
}

bool has_url_command(const CONNECTION_T* c, const char* name) {
    for (const url_command_t& u : c->url_commands)
        if (strcasecmp(u.name.c_str(), name) == 0) return true;
    return false;
}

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
    putlog(LOG_DEBUG, "ftp: [IP:%s] setting up a PASV connection mode %s %s", c->ip.c_str(), method(c),
           logged_url(c).c_str());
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

// ------------------------------------------------------------ the request

// The query parameters of a directory request.
struct FtpParams {
    std::string action;
    std::optional<std::string> argument;
    std::vector<std::string> filenames;
    std::string order;
    std::string field;
};

// "a=1&b=2" as form parameters ('+' a space, percent escapes decoded).
FtpParams params_parse(std::string_view query) {
    FtpParams p;
    // A query longer than a URL can be is no form.
    for (int n = 0; !query.empty() && n < 256; n++) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        std::size_t eq = pair.find('=');
        std::string name = url_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
        if (name == "action") p.action = value;
        else if (name == "argument") p.argument = value;
        else if (name == "filename") p.filenames.push_back(value);
        else if (name == "order") p.order = value;
        else if (name == "field") p.field = value;
    }
    return p;
}

// Where a request stands, for the bookkeeping at its end.
struct FtpRequest {
    std::string path_raw;  // the path as the URL gave it, without the query
    std::string query;
    std::string path;      // percent-decoded
    std::string user;
    std::string password;
    FtpParams params;
    bool may_act = false;  // a form posted from this very listing
    bool logged_in = false;
    bool in_step = true;   // every reply of the control connection read
};

// Whether `text`, a Referer (or with `origin` an Origin), names the listing
// the request is for: an ftp URL of the request's host and port (21 when it
// names none) and, for a Referer, the same directory (percent escapes
// decoded; the query, such as a sort order, and a fragment do not count).
// An Origin has no path. User information plays no part: a browser never
// sends it, while the listing's own URL may carry it.
bool names_listing(const CONNECTION_T* c, const FtpRequest& q, std::string_view text, bool origin) {
    constexpr std::string_view scheme = "ftp://";
    if (text.size() < scheme.size() || strncasecmp(text.data(), scheme.data(), scheme.size()) != 0) return false;
    text.remove_prefix(scheme.size());
    const std::size_t end = text.find_first_of("/?#");
    std::string_view authority = text.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host, port;
    if (!authority_split(authority, host, port)) return false;
    const int number = port.empty() ? protocol_port("ftp") : port_value(port);
    if (number != c->request->port || host.empty() || !iequals(host, c->request->host.value_or(""))) return false;
    if (origin) return rest.empty();
    std::string path = ftp_path_decode(rest.substr(0, rest.find_first_of("?#")));
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    return path == q.path;
}

// The file operations come only from a form posted from the listing itself
// (its Referer, and its Origin when it sends one): any other page could have
// the browser send the same request. Such a form's fields replace the
// operation the URL's query may name; a GET, or a form posted from
// elsewhere, only shows the listing.
void form_read(CONNECTION_T* c, FtpRequest& q) {
    const HEADER& r = *c->request;
    const bool posted = r.method && strcasecmp(r.method->c_str(), "POST") == 0;
    if (posted && request_from_page(
                      c, "ftp listing", [&](std::string_view origin) { return names_listing(c, q, origin, true); },
                      [&](std::string_view referer) { return names_listing(c, q, referer, false); })) {
        FtpParams form = params_parse(request_form_body(c, FTP_FORM_MAX));
        q.params.action = std::move(form.action);
        q.params.argument = std::move(form.argument);
        q.params.filenames = std::move(form.filenames);
        if (!form.order.empty()) q.params.order = std::move(form.order);
        if (!form.field.empty()) q.params.field = std::move(form.field);
        q.may_act = true;
    }
    // A body still on the client connection would be read as the next
    // request.
    if (c->flags & CONN_UNBUFFERED_POST) c->client_keepalive = 0;
}

// Ends the request with a page: sent with `send_status`, recorded with
// `record_status`.
int answer_page(CONNECTION_T* c, FtpRequest& q, const char* page, int send_status, int record_status) {
    page_send(page, c, send_status);
    c->log.status = record_status;
    c->server_keepalive = q.logged_in && q.in_step ? 1 : 0;
    log_write(c);
    return 1;
}

// A request that could smuggle a second command onto the control
// connection is refused before anything is sent.
bool request_safe(CONNECTION_T* c, const FtpRequest& q) {
    const char* bad = nullptr;
    if (!ftp_text_safe(q.user)) bad = "user name";
    else if (!ftp_text_safe(q.password)) bad = "password";
    else if (!ftp_text_safe(q.path)) bad = "path";
    else if (q.params.argument && !ftp_text_safe(*q.params.argument)) bad = "argument";
    else
        for (const std::string& f : q.params.filenames)
            if (!ftp_text_safe(f)) bad = "file name";
    if (!bad) return true;
    putlog(LOG_SECURITY, "[IP:%s] ftp: refused: a line break in the %s of %s", c->ip.c_str(), bad,
           logged_url(c).c_str());
    return false;
}

// The greeting of a new control connection: 220, after any 120 ("ready
// in n minutes").
int greeting(CONNECTION_T* c) {
    int code = ftp_code_wait(c, 220, 120);
    for (int n = 0; code == 120 && n < 4; n++) code = ftp_code_wait(c, 220, 120);
    return code;
}

// Logs in on a new control connection. False when the client has been
// answered (and the record written).
bool login(CONNECTION_T* c, FtpRequest& q) {
    const char* ip = c->ip.c_str();
    int code = greeting(c);
    if (code == 220) {
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending username: %s", log_escape(q.user).c_str());
        code = ftp_send(c, "USER " + q.user) ? ftp_code_wait(c, 331, 230) : -1;
    }
    if (code == 530) {
        putlog(LOG_ERROR, "ftp: [IP:%s] authentication failed for user: %s", ip, log_escape(q.user).c_str());
        answer_page(c, q, "badauth", 200, 530);
        return false;
    }
    if (code < 0) {
        q.in_step = false;
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s %s", ip, method(c),
               logged_url(c).c_str());
        answer_page(c, q, "noconnect", 200, 503);
        return false;
    }
    // A server may let the user in on the name alone (230 straight after
    // USER): no password is sent then.
    if (code == 331) {
        // The password never reaches the log.
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending password: %s", "*");
        std::string reply;
        code = ftp_send(c, "PASS " + q.password) ? ftp_code_wait(c, 230, 202, &reply) : -1;
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: response: %s", log_escape(reply).c_str());
        if (code < 0 || code == 530 || code == 332) {
            if (code < 0) q.in_step = false;
            putlog(LOG_WARNING | LOG_REQUEST,
                   "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password", ip,
                   log_escape(q.user).c_str());
            answer_page(c, q, "badauth", 200, 530);
            return false;
        }
    }
    if (code != 230 && code != 202) {
        putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", ip, method(c), logged_url(c).c_str());
        answer_page(c, q, "badresponse", 200, 503);
        return false;
    }
    q.logged_in = true;
    return true;
}

// TYPE I, on a new or a pooled session.
bool binary_mode(CONNECTION_T* c, FtpRequest& q) {
    if (!ftp_send_logged(c, "TYPE I")) return false;
    int code = ftp_code_wait(c, 200, 0);
    if (code < 0) q.in_step = false;
    return code == 200;
}

// Logs in (or takes the pooled session) and switches to binary mode. False
// when the client has been answered.
bool session_start(CONNECTION_T* c, FtpRequest& q) {
    // A pooled session may have died while idle; a dead one is replaced by
    // a new connection (which the pool may again supply), a few times over.
    for (int attempt = 0; attempt < 4; attempt++) {
        const bool pooled = (c->flags & CONN_REUSED) != 0;
        if (pooled) {
            q.logged_in = true;
            q.in_step = true;
            if (binary_mode(c, q)) return true;
        } else {
            q.logged_in = false;
            q.in_step = true;
            if (!login(c, q)) return false;
            if (binary_mode(c, q)) return true;
            q.logged_in = false;
            putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s %s", c->ip.c_str(), method(c),
                   logged_url(c).c_str());
            answer_page(c, q, "noconnect", 200, 503);
            return false;
        }
        int fd = protocol_reconnect(c);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] connection failed again to %s %s", c->ip.c_str(), method(c),
                   logged_url(c).c_str());
            q.logged_in = false;
            answer_page(c, q, "noconnect", 200, 503);
            return false;
        }
    }
    q.logged_in = false;
    answer_page(c, q, "noconnect", 200, 503);
    return false;
}

// The answer to CWD: its code, -1 for nothing.
int change_directory(CONNECTION_T* c, FtpRequest& q, const std::string& path) {
    if (!ftp_send_logged(c, "CWD " + path)) {
        q.in_step = false;
        return -1;
    }
    int code = ftp_code_wait(c, 250, 550);
    if (code < 0) q.in_step = false;
    return code;
}

enum class Listing { Ok, Failed, TooLarge };

// LIST of the current directory, read whole up to FTP_LISTING_MAX.
Listing list_directory(CONNECTION_T* c, FtpRequest& q, std::string& text) {
    text.clear();
    std::unique_ptr<Socket> data = ftp_transfer_setup(c, "LIST", &q.in_step);
    if (!data) return Listing::Failed;
    std::vector<char> block(BLOCKSIZE > 0 ? BLOCKSIZE : 8192);
    Listing result = Listing::Failed;
    // The whole listing is due within the time-out: a server that keeps
    // sending a byte now and then does not hold the request any longer.
    const int timeout = ftp_timeout();
    const steady::time_point deadline = steady::now() + std::chrono::seconds(timeout);
    for (;;) {
        // Bytes already read ahead come first.
        const int ready = data->rbuf_len > 0 ? 1 : readable_before(data->fd, deadline);
        if (ready == 0)
            putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] listing not complete within %d s: %s", c->ip.c_str(),
                   timeout, logged_url(c).c_str());
        if (ready <= 0) break;
        ssize_t n = data->Read(block.data(), static_cast<ssize_t>(block.size()), 0);
        if (n < 0 && !data->failed && (errno == EAGAIN || errno == EINTR)) continue;
        if (n == 0) {
            result = Listing::Ok;
            break;
        }
        if (n < 0) break;
        if (text.size() + static_cast<std::size_t>(n) > FTP_LISTING_MAX) {
            putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] listing larger than %zu bytes: %s", c->ip.c_str(),
                   FTP_LISTING_MAX, logged_url(c).c_str());
            result = Listing::TooLarge;
            break;
        }
        text.append(block.data(), static_cast<std::size_t>(n));
    }
    net_linger_off(data->fd);
    data.reset();
    if (result == Listing::Failed) {
        // A data connection that failed or fell silent: the closing reply
        // may never come, and the session is given up.
        q.in_step = false;
        return result;
    }
    // The transfer's closing reply (226) comes after the data.
    int code = ftp_code_wait(c, 226, 250);
    if (code < 0) q.in_step = false;
    if (result == Listing::Ok && (code < 200 || code > 299)) result = Listing::Failed;
    return result;
}

// Sorting from the "order" and "field" parameters, else the configured
// defaults.
void listing_sort(DirList& list, const FtpParams& p) {
    int descending = -1, field = DIR_SORT_NONE;
    if (p.order == "ascending") descending = 0;
    else if (p.order == "descending") descending = 1;
    if (p.field == "name") field = DIR_SORT_NAME;
    else if (p.field == "size") field = DIR_SORT_SIZE;
    else if (p.field == "date") field = DIR_SORT_DATE;
    if (descending < 0 || field == DIR_SORT_NONE) {
        descending = ftp_section ? ftp_section->sortorder_get() : 0;
        field = ftp_section ? ftp_section->sortfield_get() : DIR_SORT_NAME;
    }
    dir_list_sort(list, descending, field);
}

// The file operations of the listing's form, before the listing. Each
// command's reply is read, so the control connection stays in step.
void directory_action(CONNECTION_T* c, FtpRequest& q) {
    const FtpParams& p = q.params;
    const bool acting = p.action == "mkdir" || p.action == "raw" || p.action == "delete" || p.action == "rmdir" ||
                        p.action == "rename";
    if (acting && !q.may_act) {
        putlog(LOG_WARNING | LOG_SECURITY, "ftp: [IP:%s] %s not done: not posted from the listing %s", c->ip.c_str(),
               log_escape(p.action).c_str(), logged_url(c).c_str());
        return;
    }
    const std::string argument = p.argument.value_or("");
    std::vector<std::string> commands;
    if (p.action == "mkdir" && !argument.empty()) commands.push_back("MKD " + argument);
    else if (p.action == "raw" && !argument.empty()) commands.push_back(argument);
    else if (p.action == "delete")
        for (const std::string& f : p.filenames) commands.push_back("DELE " + f);
    else if (p.action == "rmdir")
        for (const std::string& f : p.filenames) commands.push_back("RMD " + f);
    if (p.action == "rename" && !p.filenames.empty() && !argument.empty()) {
        if (!ftp_send_logged(c, "RNFR " + p.filenames.front())) {
            q.in_step = false;
            return;
        }
        int code = ftp_code_wait(c, 350, 0);
        if (code < 0) q.in_step = false;
        if (code == 350) commands.push_back("RNTO " + argument);
    }
    for (std::size_t i = 0; i < commands.size() && i < 100 && q.in_step; i++) {
        if (!ftp_send_logged(c, commands[i])) {
            q.in_step = false;
            return;
        }
        if (ftp_code_wait(c, 200, 250) < 0) q.in_step = false;
    }
}

// Gives up the connection's cache object: a copy being written, or one
// that is not to be served, is invalidated (`drop`); otherwise the reference
// is given back.
void cache_forget(CONNECTION_T* c, bool drop) {
    CacheAccess* cache = cache_access();
    if (!c->cache || !cache) return;
    if (drop) cache->invalidate(c->cache);
    else cache->close(c->cache, false);
    c->cache = nullptr;
    c->flags &= ~(CONN_STORE | CONN_VALIDATE);
}

// The header text a file is stored with: what a client is told of it,
// without anything that belongs to one connection.
std::string stored_header(const HEADER& h) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    if (h.last_modified) text += "Last-Modified: " + *h.last_modified + "\r\n";
    if (h.flags & HDR_LENGTH) text += "Content-Length: " + std::to_string(h.content_length) + "\r\n";
    return text + "\r\n";
}

// A directory: the redirect that adds '/', or the listing.
int answer_directory(CONNECTION_T* c, FtpRequest& q) {
    // A directory is never served from the cache: a copy of the URL goes.
    cache_forget(c, true);
    if (q.path_raw.empty() || q.path_raw.back() != '/') {
        HEADER h;
        h.type = HEADER_RESPONSE;
        h.version = 2;
        h.code = 302;
        h.location = q.path_raw + "/" + (q.query.empty() ? "" : "?" + q.query);
        h.flags |= HDR_LENGTH;
        header_send(h, c, SIDE_CLIENT, HDR_MODE_CLIENT);
        c->log.status = 302;
        c->log.size = 0;
        c->server_keepalive = q.in_step ? 1 : 0;
        log_write(c);
        return 1;
    }
    if (!q.params.action.empty()) directory_action(c, q);
    std::string text;
    Listing got = q.in_step ? list_directory(c, q, text) : Listing::Failed;
    if (got == Listing::TooLarge) return answer_page(c, q, "badresponse", 200, 503);
    if (got == Listing::Failed) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s %s", c->ip.c_str(), method(c),
               logged_url(c).c_str());
        return answer_page(c, q, "noconnect", 200, 503);
    }
    long long sent;
    if (has_url_command(c, "raw")) {
        sent = dirlist_send(c, text, "text/plain");
    } else {
        DirList list = dir_list_parse(text);
        if (q.params.action == "rematch" && q.params.argument) dir_list_filter(list, *q.params.argument);
        listing_sort(list, q.params);
        DirListPage page;
        page.host = c->request->host.value_or("");
        page.port = c->request->port;
        page.path = q.path;
        page.action = q.path_raw;
        page_text("interface.css", c, page.stylesheet);
        sent = show_dirlist(c, list, page);
    }
    c->log.status = 200;
    c->log.size = sent > 0 ? static_cast<uint64_t>(sent) : 0;
    c->log.mime = has_url_command(c, "raw") ? "text/plain" : "text/html";
    c->server_keepalive = q.in_step ? 1 : 0;
    log_write(c);
    return 1;
}

// The listing entry of `name`: a symbolic link stands for the entry it
// names in the same directory (its own size is the length of the link).
const dir_t* file_entry(const DirList& list, const std::string& name) {
    const dir_t* e = nullptr;
    for (const dir_t& d : list)
        if (d.name == name) e = &d;
    for (int hops = 0; e && !e->link.empty() && hops < 8; hops++) {
        const std::string target = e->link;
        e = nullptr;
        if (target.find('/') != std::string::npos) break;
        for (const dir_t& d : list)
            if (d.name == target) e = &d;
    }
    if (e && (e->directory || !e->link.empty())) return nullptr;
    return e;
}

// Closes the data connection and reads the reply that ends the transfer;
// the session stays usable only when the whole file passed and the server
// confirmed it. After a transfer cut short the session is given up at once
// (whatever the server still says is not waited for).
void transfer_end(CONNECTION_T* c, FtpRequest& q, std::unique_ptr<Socket>& data, bool complete) {
    if (data) {
        if (!complete) net_linger_off(data->fd);
        data.reset();
    }
    if (!complete) {
        q.in_step = false;
        return;
    }
    int code = ftp_code_wait(c, 226, 250);
    if (code < 200 || code > 299) q.in_step = false;
}

// A file: its listing entry gives Content-Length and Last-Modified, then
// RETR streams it (or holds it for the response processors).
int answer_file(CONNECTION_T* c, FtpRequest& q) {
    const char* ip = c->ip.c_str();
    std::size_t slash = q.path.rfind('/');
    std::string directory = q.path.substr(0, slash + 1);
    std::string name = q.path.substr(slash + 1);
    int code = change_directory(c, q, directory);
    if (code == 550 || (code == 250 && name.empty())) {
        putlog(LOG_REQUEST, "ftp: [IP:%s] file not found %s %s", ip, method(c), logged_url(c).c_str());
        return answer_page(c, q, "nofile", 200, 404);
    }
    if (code != 250) {
        putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", ip, method(c), logged_url(c).c_str());
        return answer_page(c, q, "badresponse", 200, 503);
    }
    std::string text;
    Listing got = list_directory(c, q, text);
    if (got == Listing::TooLarge) return answer_page(c, q, "badresponse", 200, 503);
    if (got == Listing::Failed) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s %s", ip, method(c), logged_url(c).c_str());
        return answer_page(c, q, "noconnect", 200, 404);
    }
    DirList list = dir_list_parse(text);
    const dir_t* entry = file_entry(list, name);
    // A size beyond what a (signed 64-bit) length can hold is no size: the
    // file goes out without one, ending with the connection.
    const bool sized = entry && entry->size <= static_cast<uint64_t>(INT64_MAX);

    std::unique_ptr<HEADER> response = header_new();
    HEADER& h = *response;
    h.type = HEADER_RESPONSE;
    h.version = 2;
    h.code = 200;
    if (entry) h.last_modified = http_date_format(entry->modified);
    if (sized) {
        h.content_length = entry->size;
        h.flags |= HDR_LENGTH;
    } else if (entry) {
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] size %llu of %s is no length: sent without one",
               ip, static_cast<unsigned long long>(entry->size), logged_url(c).c_str());
        c->client_keepalive = 0;
    } else {
        // Without a length the body ends with the connection.
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] failed to retrieve FTP file information %s %s", ip, method(c),
               logged_url(c).c_str());
        c->client_keepalive = 0;
    }
    // A cached copy is validated against the listing's time; a fresh
    // anonymous download is stored.
    CacheAccess* cache = cache_access();
    if (c->cache && cache) {
        const time_t own = cache->lmtime(c->cache);
        if (entry && own != 0 && own == entry->modified) {
            putlog(LOG_CACHE, "ftp: [IP:%s] validated: %s", ip, logged_url(c).c_str());
            c->log.set_cachecode(3);
            c->flags = (c->flags | CONN_VALIDATED) & ~CONN_VALIDATE;
            cache->validated(c->cache);
            c->server_keepalive = q.logged_in && q.in_step ? 1 : 0;
            return http_serve_cached(c, true);
        }
        c->log.set_cachecode(5);
        putlog(LOG_CACHE, "ftp: [IP:%s] validation failed: %s", ip, logged_url(c).c_str());
        cache_forget(c, true);
    }
    if (entry && cache && !(c->flags & CONN_HEAD) && strcasecmp(q.user.c_str(), "anonymous") == 0 &&
        c->request->url) {
        const std::string text = stored_header(h);
        c->cache = cache->open(c, *c->request->url, &text,
                               (c->flags & CONN_PREFETCH) ? CACHE_OPEN_PREFETCH : CACHE_OPEN_WRITE);
        if (c->cache) {
            putlog(LOG_CACHE, "ftp: [IP:%s] create: %s", ip, logged_url(c).c_str());
            c->flags |= CONN_STORE;
        }
    }
    xcache_header_update(h, 1);
    ResponseBinding bound(c, response.get());

    auto record = [&](uint64_t size) {
        c->log.status = 200;
        c->log.size = size;
        c->log.mime = "text/plain";
        c->server_keepalive = q.logged_in && q.in_step ? 1 : 0;
        log_write(c);
        return 1;
    };

    if (c->flags & CONN_HEAD) {
        header_send(h, c, SIDE_CLIENT, HDR_MODE_CLIENT);
        return record(0);
    }
    std::unique_ptr<Socket> data = ftp_transfer_setup(c, "RETR " + q.path, &q.in_step);
    if (!data) {
        cache_forget(c, true);
        putlog(LOG_ERROR, "ftp: [IP:%s] failed to retrieve FTP file %s %s", ip, method(c), logged_url(c).c_str());
        bound.bind(nullptr);
        return answer_page(c, q, "nofile", 200, 404);
    }
    const int64_t length = sized ? static_cast<int64_t>(entry->size) : -1;
    c->bytes_received = 0;
    c->bytes_sent = 0;  // the record's size: what the client was sent
    if ((c->flags & CONN_FILTER) && buffer_check(c)) c->flags |= CONN_BUFFER;
    putlog(LOG_DEBUG, "[IP:%s] buffering: %d processing: %d", ip, (c->flags & CONN_BUFFER) ? 1 : 0,
           (c->flags & CONN_FILTER) ? 1 : 0);

    if (!(c->flags & CONN_BUFFER)) {
        if (header_send(h, c, SIDE_CLIENT, HDR_MODE_CLIENT) < 0) {
            transfer_end(c, q, data, false);
            return record(0);
        }
        if (length != 0) ftp_transfer(c, data, length);
        const bool complete = !(c->flags & CONN_FAILED);
        // A body cut short leaves the client's stream out of step: it ends
        // with the connection.
        if (!complete) c->client_keepalive = 0;
        transfer_end(c, q, data, complete);
        return record(c->bytes_sent);
    }

    buffertimeout_set(c);
    std::unique_ptr<Filebuf> body = length == 0 ? std::make_unique<Filebuf>() : ftp_transfer_filebuf(c, data, length);
    const bool complete = !(c->flags & CONN_FAILED);
    transfer_end(c, q, data, complete);
    if (!complete) {
        // The client has received nothing yet: a page, not a short file.
        c->flags &= ~CONN_FAILED;
        bound.bind(nullptr);
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to retrieve FTP file %s %s", ip, method(c),
               logged_url(c).c_str());
        return answer_page(c, q, "badresponse", 200, 503);
    }
    if (c->flags & CONN_NOCLIENT) return record(c->bytes_sent);
    if (body->size > 0) {
        if (run_hooks(HOOK_RESPONSE_PRE, c, body.get()) == 1) return 1;
        if (!process_response(c, body.get())) {
            c->log.mime = "text/plain";
            c->server_keepalive = q.logged_in && q.in_step ? 1 : 0;
            log_write(c);
            return 1;
        }
        if (run_hooks(HOOK_RESPONSE_POST, c, body.get()) != 0) return 1;
    }
    keepalive_check_client(c);
    h.content_length = body->size;
    h.flags |= HDR_LENGTH;
    if (header_send(h, c, SIDE_CLIENT, HDR_MODE_CLIENT) >= 0 && body->size > 0) {
        const ssize_t sent = net_filebuf_send(*body, c, RELAY_TO_CLIENT);
        if (sent > 0) c->bytes_sent += static_cast<uint64_t>(sent);
    }
    return record(c->bytes_sent);
}

}  // namespace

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
    return net_transfer(c, RELAY_FROM_SERVER, static_cast<ssize_t>(length));
}

std::unique_ptr<Filebuf> ftp_transfer_filebuf(CONNECTION_T* c, std::unique_ptr<Socket>& data, int64_t length) {
    auto buffer = std::make_unique<Filebuf>();
    if (!data) return buffer;
    DataAsUpstream swap(c, data);
    net_filebuf_read(buffer.get(), c, RELAY_FROM_SERVER, static_cast<ssize_t>(length));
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

// ================================================================== the request

int protocol_ftp(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (!r || !c->server) return -1;
    putlog((c->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", method(c), logged_url(c).c_str());
    // The statistics count an FTP request here once they exist.
    c->bytes_received = 0;

    FtpRequest q;
    const std::string file = r->file.value_or("/");
    const std::size_t mark = file.find('?');
    q.path_raw = file.substr(0, mark);
    if (mark != std::string::npos) q.query = file.substr(mark + 1);
    q.path = ftp_path_decode(q.path_raw);
    if (q.path.empty() || q.path.front() != '/') q.path.insert(0, "/");
    q.params = params_parse(q.query);
    form_read(c, q);
    if (r->username) {
        q.user = *r->username;
        q.password = r->password.value_or("");
    } else if (ftp_section) {
        q.user = ftp_section->ftpuser_get();
        q.password = ftp_section->ftppassword_get();
    } else {
        q.user = "anonymous";
    }

    if (!request_safe(c, q)) {
        // Nothing has been sent; the greeting of a new control connection is
        // still unread.
        q.in_step = (c->flags & CONN_REUSED) != 0;
        q.logged_in = q.in_step;
        return answer_page(c, q, "badresponse", 400, 400);
    }
    if (!session_start(c, q)) return 1;

    int code = change_directory(c, q, q.path);
    if (code == 250) return answer_directory(c, q);
    if (code == 550) return answer_file(c, q);
    if (code < 0) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to change directory to %s", c->ip.c_str(),
               log_escape(q.path).c_str());
        return answer_page(c, q, "noconnect", 200, 503);
    }
    putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", c->ip.c_str(), method(c),
           logged_url(c).c_str());
    return answer_page(c, q, "badresponse", 200, 503);
}

/*
 * Implements deadline-bounded socket reads, HTTP message framing, a threaded scripted origin and a
 * private nginx setup. Conn::fill is the only place bytes are received: it appends to pending_,
 * and every read function takes what it returns from the front of pending_, leaving the rest for
 * the next read. read_response, ScriptedOrigin::read_request and parse_request all frame bodies
 * with the same helpers, dechunk and find_header. ScriptedOrigin runs an acceptor thread plus one
 * thread per connection; its destructor stops the acceptor, shuts the connections down, wakes
 * waiting handlers, joins every thread and only then closes the descriptors.
 */
#include "http_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace vtest {

namespace {

using clock_type = std::chrono::steady_clock;

// Clamps at zero, so a passed deadline makes poll return at once; a negative count would make poll
// wait forever.
int ms_left(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Comparing lengths first lets strncasecmp cover the whole of both, so "content-length" equals
// "Content-Length" but "Content-Len" does not.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Starts after the first CRLF, skipping the status or request line, and stops at the blank line.
// Lines without a colon are dropped and only leading spaces are trimmed from values: "HTTP/1.1 200
// OK\r\nA:  b\r\n\r\n" gives [("A", "b")].
std::vector<std::pair<std::string, std::string>> parse_header_lines(const std::string& head) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        std::size_t start = pos + 2;
        std::size_t end = head.find("\r\n", start);
        // An empty line (end == start) is the end of the header block.
        if (end == std::string::npos || end == start) break;
        std::string line = head.substr(start, end - start);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            out.emplace_back(line.substr(0, colon), value);
        }
        pos = end;
    }
    return out;
}

std::optional<std::string> find_header(const std::string& head, std::string_view name) {
    for (auto& [n, v] : parse_header_lines(head))
        if (iequal(n, name)) return v;
    return std::nullopt;
}

bool is_chunked(const std::string& head) {
    auto te = find_header(head, "Transfer-Encoding");
    // A substring match, so "gzip, chunked" also counts as chunked.
    return te && strcasestr(te->c_str(), "chunked");
}

// Parses a chunked body at the start of `raw` into `out`. True when it is
// complete; `consumed` is then its length through the trailer's blank line.
bool dechunk(const std::string& raw, std::string& out, std::size_t& consumed) {
    // Parsing always restarts from the beginning of raw, so callers pass the whole accumulated
    // body each time.
    out.clear();
    std::size_t pos = 0;
    for (;;) {
        std::size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) return false;
        // The size line is read as hex: "1a" gives 26. strtoull stops at a ';' extension, and a
        // line that does not parse gives 0, which is taken as the last chunk.
        unsigned long long size = strtoull(raw.substr(pos, eol - pos).c_str(), nullptr, 16);
        pos = eol + 2;
        if (size == 0) {
            // Skips trailer lines up to the empty one: for "0\r\n\r\n" consumed is 5.
            for (;;) {
                std::size_t end = raw.find("\r\n", pos);
                if (end == std::string::npos) return false;
                if (end == pos) {
                    consumed = pos + 2;
                    return true;
                }
                pos = end + 2;
            }
        }
        // A chunk needs its data plus the CRLF after it. When they have not all arrived, the part
        // that did is still appended, so `out` holds everything received so far.
        if (pos + size + 2 > raw.size()) {
            if (pos < raw.size()) out += raw.substr(pos, std::min<std::size_t>(size, raw.size() - pos));
            return false;
        }
        out += raw.substr(pos, size);
        // The two bytes after the data are skipped without checking that they are CRLF.
        pos += size + 2;
    }
}

}  // namespace

// ---------------------------------------------------------------- Conn

Conn::~Conn() { close(); }

// After release the destructor's close() sees -1 and leaves the descriptor open.
int Conn::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Conn::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Conn::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Loops over partial sends; MSG_NOSIGNAL makes a send to a closed peer fail instead of raising
// SIGPIPE. False on error or a zero-byte send.
bool Conn::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One poll and at most one recv per call. eof_ is sticky, and is also set when recv fails, so
// every later fill returns false at once.
bool Conn::fill(clock_type::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    int r;
    do r = poll(&p, 1, ms_left(deadline));
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string Conn::read_some(std::chrono::milliseconds timeout) {
    // Returns buffered bytes without waiting when there are any; otherwise waits for one fill at
    // most.
    if (pending_.empty()) fill(clock_type::now() + timeout);
    std::string out;
    out.swap(pending_);
    return out;
}

std::optional<std::string> Conn::read_header(std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    for (;;) {
        // Searches all of pending_ each round; bytes after the header stay buffered for the body
        // reads.
        std::size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return head;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::string Conn::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    // Keeps filling until n bytes are buffered, the peer closes or the deadline passes; any
    // surplus stays in pending_.
    while (pending_.size() < n && fill(deadline)) {
    }
    std::size_t take = std::min(n, pending_.size());
    std::string out = pending_.substr(0, take);
    pending_.erase(0, take);
    return out;
}

std::string Conn::read_to_close(std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    while (fill(deadline)) {
    }
    std::string out;
    out.swap(pending_);
    return out;
}

bool Conn::closed_within(std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    // Data arriving meanwhile stays in pending_ and is not returned. With 0ms this reports only an
    // end already seen or one that is immediately readable.
    while (fill(deadline)) {
    }
    return eof_;
}

std::unique_ptr<Conn> connect_local(int port) {
    int fd = connect_loopback(port);
    if (fd < 0) return nullptr;
    return std::make_unique<Conn>(fd);
}

// ---------------------------------------------------------------- responses

std::optional<std::string> Response::header(std::string_view name) const {
    for (auto& [n, v] : headers)
        if (iequal(n, name)) return v;
    return std::nullopt;
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const { return find_header(head, name); }

Response read_response(Conn& conn, bool head_only, std::chrono::milliseconds timeout, bool keep_interim) {
    // One deadline covers interim headers, the final header and the body, so the whole read takes
    // at most `timeout`.
    auto deadline = clock_type::now() + timeout;
    Response r;
    for (;;) {
        auto head = conn.read_header(std::chrono::milliseconds(ms_left(deadline)));
        if (!head) return r;
        r.head = *head;
        r.status_line = head->substr(0, head->find("\r\n"));
        // The status is read from offset 9: "HTTP/1.1 200 OK" gives 200. A line shorter than
        // "HTTP/1.1 200" gives 0.
        r.status = r.status_line.size() >= 12 ? atoi(r.status_line.c_str() + 9) : 0;
        r.headers = parse_header_lines(*head);
        // A "100 Continue" followed by "200 OK" returns the 200 unless keep_interim is set.
        if (r.status >= 100 && r.status < 200 && !keep_interim) continue;
        break;
    }
    // These answers carry no body, so reading stops at the header.
    if (head_only || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304) {
        r.complete = true;
        return r;
    }
    r.chunked = is_chunked(r.head);
    auto length = r.header("Content-Length");
    // Chunked framing takes precedence over any Content-Length.
    if (r.chunked) {
        std::string raw;
        for (;;) {
            raw += conn.pending();
            conn.pending().clear();
            std::size_t consumed = 0;
            if (dechunk(raw, r.body, consumed)) {
                // What follows the body belongs to the next response.
                conn.pending() = raw.substr(consumed);
                r.complete = true;
                return r;
            }
            std::string more = conn.read_some(std::chrono::milliseconds(ms_left(deadline)));
            // Nothing arrived: the peer closed or time ran out, and complete stays false with the
            // partial body.
            if (more.empty()) return r;
            raw += more;
        }
    }
    if (length) {
        r.has_length = true;
        // std::stoull throws when the header value is not a number.
        std::size_t n = std::stoull(*length);
        r.body = conn.read_exact(n, std::chrono::milliseconds(ms_left(deadline)));
        r.complete = r.body.size() == n;
        return r;
    }
    r.body = conn.read_to_close(std::chrono::milliseconds(ms_left(deadline)));
    // A close-delimited body is complete only when the peer's close was actually seen.
    r.complete = conn.closed_within(0ms);
    return r;
}

Response proxy_request(int proxy_port, const std::string& request, std::chrono::milliseconds timeout) {
    auto conn = connect_local(proxy_port);
    if (!conn) return {};
    // The send result is not checked; a failed send shows up as an empty, incomplete response.
    conn->send(request);
    // A request starting "HEAD " is read header-only, since its answer has no body.
    bool head = request.rfind("HEAD ", 0) == 0;
    return read_response(*conn, head, timeout);
}

ReceivedRequest parse_request(const std::string& raw) {
    ReceivedRequest r;
    std::size_t end = raw.find("\r\n\r\n");
    // Without a blank line the whole input becomes the head and the body stays empty.
    if (end == std::string::npos) {
        r.head = raw;
        return r;
    }
    r.head = raw.substr(0, end + 4);
    std::string body = raw.substr(end + 4);
    r.chunked = is_chunked(r.head);
    if (r.chunked) {
        std::size_t consumed = 0;
        // The completeness result is ignored: a truncated chunked body yields the chunks decoded
        // so far.
        dechunk(body, r.body, consumed);
    } else {
        r.body = body;
    }
    return r;
}

// ---------------------------------------------------------------- ScriptedOrigin

ScriptedOrigin::ScriptedOrigin(Handler handler, int port) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_REUSEADDR lets a fixed port be bound again while earlier connections are still in
    // TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_fd_, 128) == 0) {
        socklen_t len = sizeof a;
        // getsockname reads back the port the system chose when `port` is 0. If bind or listen
        // failed, port_ stays 0.
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // The thread starts last because accept_loop reads port_ and path_, which must already be set.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedOrigin::ScriptedOrigin(Handler handler, const std::string& path) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ::unlink(path.c_str());
    if (path.size() < sizeof a.sun_path) {
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_fd_, 128) == 0)
            path_ = path;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedOrigin::~ScriptedOrigin() {
    stopping_ = true;
    // Joining the acceptor first means no new connection threads are added while they are being
    // shut down and joined.
    acceptor_.join();
    ::close(listen_fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
        // Adds a large count so every handler blocked in wait_signal, now or later, returns true
        // instead of waiting out its timeout.
        signalled_ += 1000;
    }
    signal_cond_.notify_all();
    for (std::thread& t : threads_) t.join();
    // Descriptors are closed only after every handler thread has ended, so no shutdown above can
    // hit a reused number.
    for (int fd : conns_) ::close(fd);
}

void ScriptedOrigin::accept_loop() {
    // Nothing to accept on a socket that could not listen.
    if (port_ == 0 && path_.empty()) return;
    while (!stopping_) {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        // The 50 ms poll bounds how long the destructor waits for stopping_ to be noticed.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int index = connections_++;
        // The lock is held while conns_ and threads_ grow because the destructor walks both under
        // the same lock.
        std::lock_guard<std::mutex> guard(lock_);
        conns_.push_back(fd);
        threads_.emplace_back([this, fd, index] {
            Conn conn(fd);
            handler_(*this, conn, index);
            // The origin's side ends with the handler; the descriptor is
            // closed by the destructor, so its number is never reused while
            // a shutdown may still reach it.
            ::shutdown(fd, SHUT_RDWR);
            conn.release();
        });
    }
}

std::optional<std::string> ScriptedOrigin::read_request(Conn& conn, std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    // The header gets the full timeout; the body then gets only what remains of the same deadline.
    auto head = conn.read_header(timeout);
    if (!head) return std::nullopt;
    std::string raw = *head;
    if (is_chunked(*head)) {
        // Reads through the last chunk and its blank line.
        std::string body, plain;
        for (;;) {
            body += conn.pending();
            conn.pending().clear();
            std::size_t consumed = 0;
            if (dechunk(body, plain, consumed)) {
                // Surplus bytes go back to the connection, and the recorded body is trimmed to the
                // raw chunked bytes, not the decoded ones.
                conn.pending() = body.substr(consumed);
                body.resize(consumed);
                break;
            }
            std::string more = conn.read_some(std::chrono::milliseconds(ms_left(deadline)));
            if (more.empty()) return std::nullopt;
            body += more;
        }
        raw += body;
    } else if (auto length = find_header(*head, "Content-Length")) {
        std::size_t n = std::stoull(*length);
        std::string body = conn.read_exact(n, std::chrono::milliseconds(ms_left(deadline)));
        // A short body returns nullopt and is not recorded; only complete requests reach
        // requests_.
        if (body.size() != n) return std::nullopt;
        raw += body;
    }
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(raw);
    return raw;
}

std::vector<std::string> ScriptedOrigin::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

void ScriptedOrigin::signal() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        signalled_++;
    }
    signal_cond_.notify_all();
}

bool ScriptedOrigin::wait_signal(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    // Signals are counted: two signal() calls before two waits let both waits succeed, and each
    // wait consumes one.
    if (!signal_cond_.wait_for(guard, timeout, [this] { return signalled_ > 0; })) return false;
    signalled_--;
    return true;
}

ScriptedOrigin::Handler ScriptedOrigin::always(std::string response) {
    // The response is sent once per request read; the loop ends when the client closes or a read
    // times out after 10 s.
    return [response](ScriptedOrigin& origin, Conn& conn, int) {
        while (origin.read_request(conn)) conn.send(response);
    };
}

// ---------------------------------------------------------------- NginxOrigin

bool nginx_available() { return access("/usr/sbin/nginx", X_OK) == 0; }

bool make_test_certificate(const TempDir& dir, const std::string& names) {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                      dir.file("key.pem") + " -out " + dir.file("cert.pem") +
                      " -subj /CN=localhost -addext subjectAltName=" + names + " 2>/dev/null";
    // Runs openssl through the shell; a nonzero exit status means no certificate.
    if (std::system(cmd.c_str()) != 0) return false;
    // The directory and key are made readable because nginx's workers run as an unprivileged user.
    chmod(dir.path().c_str(), 0755);
    chmod(dir.file("key.pem").c_str(), 0644);
    return true;
}

NginxOrigin::NginxOrigin(const std::string& extra) {
    // Returns with started_ false, so a test can skip when nginx is missing.
    if (!nginx_available()) return;
    // The workers run as an unprivileged user: the tree must be readable.
    chmod(dir_.path().c_str(), 0755);
    mkdir(dir_.file("www").c_str(), 0755);
    // tmp is world-writable so the workers can create their temporary files; chmod follows because
    // mkdir's mode is reduced by the umask.
    mkdir(dir_.file("tmp").c_str(), 0777);
    chmod(dir_.file("tmp").c_str(), 0777);
    port_ = free_port();
    const std::string& d = dir_.path();
    // "daemon off" keeps nginx in the foreground, so the process Daemon starts is the server
    // itself.
    std::string conf = "worker_processes 1;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n  access_log " + d +
                       "/access.log;\n  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d +
                       "/tmp/proxy;\n  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d +
                       "/tmp/uwsgi;\n  scgi_temp_path " + d +
                       "/tmp/scgi;\n  types { text/plain txt; text/html html; application/octet-stream bin; }\n"
                       "  default_type application/octet-stream;\n  keepalive_requests 10000;\n"
                       "  server {\n    listen 127.0.0.1:" +
                       std::to_string(port_) + ";\n    root " + d + "/www;\n" + extra + "\n  }\n}\n";
    dir_.write("nginx.conf", conf);
    daemon_.emplace(Daemon::Options{.name = "nginx",
                                    .argv = {"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c",
                                             d + "/nginx.conf"},
                                    .logs = {d + "/error.log"}});
    const testing::AssertionResult ready =
        daemon_->start_ready([this] { return connect_local(port_) != nullptr; }, 10s, "accepting connections");
    EXPECT_TRUE(ready);
    started_ = static_cast<bool>(ready);
}

NginxOrigin::~NginxOrigin() = default;

void NginxOrigin::put(const std::string& name, const std::string& content) {
    std::string path = dir_.file("www/" + name);
    // Creates each parent in turn: "a/b/c.txt" makes www/a, then www/a/b. Errors from directories
    // that already exist are ignored.
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
        mkdir(dir_.file("www/" + name.substr(0, slash)).c_str(), 0755);
    dir_.write("www/" + name, content);
    chmod(path.c_str(), 0644);
}

void NginxOrigin::touch(const std::string& name, time_t mtime) {
    // Sets the access and modification times to the same value, with zero nanoseconds.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, dir_.file("www/" + name).c_str(), times, 0);
}

std::string NginxOrigin::access_log() const {
    return file_exists(dir_.file("access.log")) ? read_file(dir_.file("access.log")) : "";
}

int NginxOrigin::requests_for(const std::string& path) const {
    const std::string log = access_log();
    // Matches the request path in a log line: " /x HTTP/" counts "GET /x HTTP/1.1" but not "GET
    // /x2 HTTP/1.1".
    const std::string needle = " " + path + " HTTP/";
    int n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
    return n;
}

std::string NginxOrigin::cache_locations() {
    return "    location /cache/ { expires 1h; }\n"
           "    location /nocache/ { add_header Cache-Control \"no-store\"; }\n"
           "    location /slow/ { limit_rate 20k; expires 1h; }\n"
           "    location /ims/ { if_modified_since before; }\n";
}

std::string NginxOrigin::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    // The same seed and length always give the same bytes; each byte is the low 8 bits of one
    // generator output.
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

}  // namespace vtest

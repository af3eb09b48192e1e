// The authentication service's listener, connections and relay dialogue
// (see service.h).

#include "authd/service.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "authd/token.h"
#include "log/log.h"

namespace authd {

namespace {

using clock_type = std::chrono::steady_clock;

// Equal length is checked first, so strncasecmp compares exactly that many bytes, ignoring ASCII
// case as HTTP header and scheme names allow.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips only spaces and tabs, the blanks HTTP allows around a header value.
std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// A refusal: the connection closes after it. A 407 offers NTLM, so a client
// that tries again knows what to send.
Reply refusal(int status) {
    Reply r;
    r.status = status;
    r.close = true;
    if (status == 407) r.headers.emplace_back("Proxy-Authenticate", "NTLM");
    return r;
}

enum class ReadResult { Ok, Closed, Timeout, TooLarge };

// Reads one request header (up to its empty line) from `fd` into `head`,
// keeping what follows it in `buffer`, until `deadline`.
ReadResult read_head(int fd, std::string& buffer, std::string& head, clock_type::time_point deadline) {
    char block[4096];
    for (;;) {
        // Empty lines before a request are allowed (RFC 9112, 2.2).
        std::size_t start = 0;
        while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n')) ++start;
        // Stripping leading CR and LF on every pass drops stray line ends a client sends before or
        // between requests.
        if (start > 0) buffer.erase(0, start);
        std::size_t end = std::string::npos, skip = 0;
        // Looks for an LF followed by LF or CRLF, the blank line that ends a header. For example,
        // "GET / HTTP/1.1\r\n\r\n" matches at index 15 with skip 3 and gives the head "GET /
        // HTTP/1.1\r", whose CR parse_request strips. The scan stops past REQUEST_HEADER_MAX.
        for (std::size_t i = 0; i < buffer.size() && i <= REQUEST_HEADER_MAX; ++i) {
            if (buffer[i] != '\n') continue;
            if (i + 1 < buffer.size() && buffer[i + 1] == '\n') {
                end = i, skip = 2;
                break;
            }
            if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') {
                end = i, skip = 3;
                break;
            }
        }
        if (end != std::string::npos) {
            if (end > REQUEST_HEADER_MAX) return ReadResult::TooLarge;
            head = buffer.substr(0, end);
            // What follows the blank line stays in buffer for the next request on this connection.
            buffer.erase(0, end + skip);
            return ReadResult::Ok;
        }
        // With no blank line in the first REQUEST_HEADER_MAX bytes, reading stops instead of
        // buffering without limit.
        if (buffer.size() > REQUEST_HEADER_MAX) return ReadResult::TooLarge;
        pollfd p{fd, POLLIN, 0};
        // Once the deadline has passed, remaining_ms is 0, so poll only checks and a silent client
        // gets Timeout.
        const int ready = poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return ReadResult::Timeout;
        if (ready < 0) return ReadResult::Closed;
        // The socket was accepted non-blocking, so a spurious wake-up gives EAGAIN and loops back
        // to poll; recv returning 0 is the client's end.
        const ssize_t n = recv(fd, block, sizeof block, 0);
        if (n > 0) {
            buffer.append(block, static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            return ReadResult::Closed;
        }
    }
}

// Ends a connection after a refusal: no more is sent, and what the client
// still sends is read and dropped for a moment (at most 64 KiB, half a
// second), so that closing does not reset the connection before the client
// has read the refusal.
void drain_before_close(int fd) {
    ::shutdown(fd, SHUT_WR);
    // Every pass waits against the same 500 ms deadline, so a client that keeps sending slowly
    // cannot hold the thread longer.
    const auto deadline = clock_type::now() + std::chrono::milliseconds(500);
    char block[4096];
    for (std::size_t total = 0; total < 65536;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return;
        const ssize_t n = recv(fd, block, sizeof block, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR)) return;
        if (n > 0) total += static_cast<std::size_t>(n);
    }
}

bool write_all(int fd, const std::string& data, clock_type::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer is waited out until the deadline; a timeout, a poll error or a send
        // of zero bytes returns false.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, remaining_ms(deadline)) > 0) continue;
        }
        return false;
    }
    return true;
}

// One connection's handshake: the helper lent to it, from the type-1
// message until the helper's verdict on the type-3 message.
class Session {
public:
    // The pool, directory and options are the Service's; serve keeps each Session on its own stack
    // in a thread the Service joins, so they outlive it.
    Session(HelperPool& pool, const std::optional<Directory>& directory, const ServiceOptions& options,
            std::string peer)
        : pool_(pool), directory_(directory), options_(options), peer_(std::move(peer)) {}
    // A connection that ends mid-handshake returns its helper; give_back keeps it only while
    // usable() holds, and a later YR starts afresh on it.
    ~Session() {
        if (helper_) pool_.give_back(std::move(helper_));
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Reply answer(const Request& request);

private:
    Reply first_message(const std::string& scheme, const std::string& token, std::size_t size);
    Reply last_message(const std::string& scheme, const std::string& token, const std::string& message);
    // The helper has done its part: back to the pool (ended there when it
    // was retired).
    void release() {
        // Clearing challenged_ means a further type-3 message needs a new type 1 first.
        challenged_ = false;
        pool_.give_back(std::move(helper_));
    }
    void log(int level, const std::string& what, const std::string& detail) const {
        putlog(level, "%s %s%s%s", client_.c_str(), what.c_str(), detail.empty() ? "" : ": ",
               log_escape(detail).c_str());
    }

    HelperPool& pool_;
    const std::optional<Directory>& directory_;
    const ServiceOptions& options_;
    const std::string peer_;
    std::string client_;  // the peer and the client it speaks for, for log lines
    std::unique_ptr<Helper> helper_;
    bool challenged_ = false;  // the helper has sent a challenge
};

Reply Session::answer(const Request& request) {
    // client_ is rebuilt for each request, so every log line names that request's X-Forwarded-For,
    // cut to 64 characters and escaped.
    client_ = peer_;
    if (auto forwarded = request.header("X-Forwarded-For"))
        client_ += " for " + log_escape(forwarded->substr(0, 64));
    const auto length = request.header("Content-Length");
    // Any Transfer-Encoding, or a Content-Length other than "0" after trimming (so "00" too), is
    // refused, since read_head would take body bytes for the next request.
    if (request.header("Transfer-Encoding") || (length && trimmed(*length) != "0")) {
        log(LOG_SECURITY | LOG_WARNING, "refused", "a request with a body");
        return refusal(400);
    }
    int count = 0;
    const auto value = request.header("Proxy-Authorization", &count);
    // Two Proxy-Authorization headers are refused with 400 rather than one being picked, since
    // header() returns only the first.
    if (count > 1) {
        log(LOG_SECURITY | LOG_WARNING, "refused", "more than one Proxy-Authorization");
        return refusal(400);
    }
    if (!value) {
        log(LOG_SECURITY, "refused", "no credentials");
        // A missing credential gets a 407 whose Proxy-Authenticate: NTLM invites the client to
        // start the handshake.
        return refusal(407);
    }
    const auto credential = split_credential(*value);
    if (!credential || credential->token.empty()) {
        log(LOG_SECURITY | LOG_WARNING, "refused", "a credential without a token");
        return refusal(407);
    }
    const std::string& scheme = credential->scheme;
    const bool ntlm = iequals(scheme, "NTLM"), negotiate = iequals(scheme, "Negotiate");
    if (!ntlm && !negotiate) {
        log(LOG_SECURITY | LOG_WARNING, "refused", "the scheme " + scheme.substr(0, 32) + " is not served");
        return refusal(407);
    }
    const auto message = base64_decode(credential->token);
    if (!message) {
        log(LOG_SECURITY | LOG_WARNING, "refused",
            scheme + " token of " + std::to_string(credential->token.size()) + " characters that is not Base64");
        return refusal(400);
    }
    const std::uint32_t type = ntlm_message_type(*message);
    // A type of 0 is treated as not NTLM: under Negotiate it gets a 407 offering NTLM, and under
    // NTLM it gets a 400.
    if (type == 0 && negotiate) {
        log(LOG_SECURITY | LOG_WARNING, "refused",
            "Negotiate token of " + std::to_string(message->size()) + " bytes that is not NTLM (Kerberos is the proxy's)");
        return refusal(407);
    }
    if (type == 0) {
        log(LOG_SECURITY | LOG_WARNING, "refused", "NTLM token of " + std::to_string(message->size()) +
                                                       " bytes that is not an NTLM message");
        return refusal(400);
    }
    if (type == 1) return first_message(scheme, credential->token, message->size());
    if (type == 3) return last_message(scheme, credential->token, *message);
    // Type 2 and any other type are the server's messages, so a client sending them gets 400.
    log(LOG_SECURITY | LOG_WARNING, "refused",
        scheme + " type " + std::to_string(type) + ", " + std::to_string(message->size()) + " bytes: not a client's message");
    return refusal(400);
}

Reply Session::first_message(const std::string& scheme, const std::string& token, std::size_t size) {
    const std::string step = scheme + " type 1, " + std::to_string(size) + " bytes";
    // A helper that ended while idle is seen only when it is asked: one
    // more try with a new one (not after a helper that was too slow, which
    // has made the client wait long enough).
    std::optional<std::string> answer;
    bool slow = false;
    // At most two attempts. A kept helper that ended while idle fails without timing out, is given
    // back (ended, and the pool refilled), and a newly leased one is asked; a timeout stops after
    // one attempt.
    for (int attempt = 0; attempt < 2 && !answer && !slow; ++attempt) {
        // helper_ is already set when this connection got a challenge before; that helper is asked
        // again.
        if (!helper_) helper_ = pool_.lease();
        if (!helper_) {
            log(LOG_SECURITY | LOG_ERROR, step, "no helper could be started");
            return refusal(503);
        }
        // "YR" starts a new handshake, also on a helper that gave a
        // challenge before.
        answer = helper_->exchange("YR " + token, options_.helper_timeout);
        if (!answer) {
            slow = helper_->timed_out();
            // exchange left the helper unusable, so give_back ends it, and helper_ is null for the
            // next attempt.
            pool_.give_back(std::move(helper_));
        }
    }
    if (!answer) {
        log(LOG_SECURITY | LOG_ERROR, step, slow ? "the helper did not answer in time; it is replaced"
                                                 : "the helper ended without an answer; it is replaced");
        return refusal(503);
    }
    // Only a TT whose payload decodes to a type-2 message is relayed; anything else after TT falls
    // through to the garbage case below.
    if (answer->rfind("TT ", 0) == 0) {
        const std::string challenge = answer->substr(3);
        const auto decoded = base64_decode(challenge);
        if (decoded && ntlm_message_type(*decoded) == 2) {
            challenged_ = true;
            log(LOG_SECURITY, step, "challenge sent");
            // Unlike a refusal, this reply leaves close unset, and the helper stays lent so the
            // type-3 message reaches the helper that issued the challenge.
            Reply r;
            r.status = 407;
            r.headers.emplace_back("Proxy-Authenticate", scheme + " " + challenge);
            return r;
        }
    } else if (answer->rfind("NA", 0) == 0) {
        // NA leaves the helper usable, so release returns it to the idle list.
        release();
        log(LOG_SECURITY | LOG_WARNING, step, "refused by the helper (" + trimmed(answer->substr(2)) + ")");
        return refusal(407);
    } else if (answer->rfind("BH", 0) == 0) {
        // Retiring before release makes give_back end the helper instead of keeping it.
        helper_->retire();
        release();
        log(LOG_SECURITY | LOG_ERROR, step, "the helper is broken (" + trimmed(answer->substr(2)) + ")");
        return refusal(503);
    }
    helper_->retire();
    release();
    log(LOG_SECURITY | LOG_ERROR, step, "the helper answered garbage; it is replaced");
    return refusal(503);
}

Reply Session::last_message(const std::string& scheme, const std::string& token, const std::string& message) {
    std::string step = scheme + " type 3, " + std::to_string(message.size()) + " bytes";
    // The user name claimed in the type-3 message only goes into the log; the user reported comes
    // from the helper's AF line.
    const std::string claimed = ntlm_type3_user(message);
    if (!claimed.empty()) step += ", user " + claimed;
    // A type 3 without a challenge on this connection, or after the handshake was released, gets a
    // 407 so the client starts again with type 1.
    if (!challenged_ || !helper_) {
        log(LOG_SECURITY | LOG_WARNING, step, "refused: no challenge was sent on this connection");
        return refusal(407);
    }
    const auto answer = helper_->exchange("KK " + token, options_.helper_timeout);
    if (!answer) {
        const bool slow = helper_->timed_out();
        // release gives back a helper that exchange already marked broken, so the pool ends and
        // replaces it.
        release();
        log(LOG_SECURITY | LOG_ERROR, step, slow ? "the helper did not answer in time; it is replaced"
                                                 : "the helper ended without an answer; it is replaced");
        return refusal(503);
    }
    if (answer->rfind("AF ", 0) == 0) {
        const std::string user = trimmed(answer->substr(3));
        // The helper is returned before the name check and the directory look-up, so it is not
        // held while the directory is queried.
        release();
        if (!plain_user_name(user)) {
            log(LOG_SECURITY | LOG_ERROR, step, "refused: the helper named an unusable user");
            return refusal(407);
        }
        Reply r;
        r.status = 200;
        // On success the user name travels in Proxy-Authenticate, and the directory entry, when
        // found, in Location.
        r.headers.emplace_back("Proxy-Authenticate", user);
        std::string outcome = "accepted " + user;
        if (directory_) {
            const DirectoryAnswer found = directory_->lookup(user);
            if (found.found) {
                r.headers.emplace_back("Location", found.info);
                outcome += " [" + found.info + "]";
            } else {
                // A user who is not found, or a look-up that failed, is still accepted; only the
                // log line shows which.
                outcome += found.error.empty() ? " [not in the directory]" : " [directory: " + found.error + "]";
            }
        }
        log(LOG_SECURITY, step, outcome);
        return r;
    }
    if (answer->rfind("NA", 0) == 0) {
        release();
        log(LOG_SECURITY | LOG_WARNING, step, "refused (" + trimmed(answer->substr(2)) + ")");
        return refusal(407);
    }
    helper_->retire();
    release();
    const bool broken = answer->rfind("BH", 0) == 0;
    log(LOG_SECURITY | LOG_ERROR, step,
        broken ? "the helper is broken (" + trimmed(answer->substr(2)) + ")"
               : std::string("the helper answered garbage; it is replaced"));
    return refusal(503);
}

// Numbers connections for the log's client id; serve pre-increments, so the first connection gets
// 1.
std::atomic<unsigned> connection_ids{0};

}  // namespace

// Returns the first value of a header matching case-insensitively and counts all matches, so
// callers can refuse duplicates; with no match the count is 0 and the result empty.
std::optional<std::string> Request::header(std::string_view name, int* count) const {
    std::optional<std::string> found;
    int n = 0;
    for (const auto& [key, value] : headers) {
        if (!iequals(key, name)) continue;
        if (!found) found = value;
        ++n;
    }
    if (count) *count = n;
    return found;
}

std::optional<Request> parse_request(std::string_view head) {
    std::vector<std::string_view> lines;
    // Splits on LF and strips one trailing CR per line, so CRLF and bare LF line ends are both
    // read.
    while (!head.empty()) {
        std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 1);
    }
    if (lines.empty()) return std::nullopt;
    Request r;
    const std::string_view first = lines[0];
    const std::size_t sp1 = first.find(' ');
    // Exactly two single spaces are required: "GET /a b HTTP/1.1" leaves "b HTTP/1.1" as the
    // version and is refused, as are an empty method or target.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
    r.method = std::string(first.substr(0, sp1));
    r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = first.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // Folded lines are obsolete; a request carrying one is refused.
        if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        // A blank in the name, as in "Host : x", refuses the request, so names always compare
        // exactly.
        if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
        for (char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
        r.headers.emplace_back(std::string(name), trimmed(line.substr(colon + 1)));
    }
    return r;
}

std::string Reply::wire() const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // No reply has a body, so Content-Length is always 0 and the client knows where the next reply
    // starts.
    out += "Content-Length: 0\r\n";
    out += close ? "Proxy-Connection: close\r\nConnection: close\r\n" : "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

// The pool keeps at most max_connections idle helpers, as many as connections served at once, so
// each usable helper given back can stay idle.
Service::Service(ServiceOptions options)
    : options_(std::move(options)), pool_(options_.helper, options_.helpers, options_.max_connections) {
    // Writes to a helper that ended must fail, not end the service.
    signal(SIGPIPE, SIG_IGN);
    if (options_.directory) directory_.emplace(*options_.directory);
}

Service::~Service() {
    // After stop and reap, the remaining connections are shut down so their blocked polls and
    // reads end, then joined outside the lock.
    stop();
    reap();
    {
        std::lock_guard<std::mutex> guard(connections_lock_);
        for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
    }
    std::list<std::unique_ptr<Connection>> left;
    {
        std::lock_guard<std::mutex> guard(connections_lock_);
        left.swap(connections_);
    }
    for (auto& c : left) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

bool Service::start(std::string* error) {
    const std::string where = options_.listen_host + ":" + std::to_string(options_.listen_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(options_.listen_port);
    const int rc = getaddrinfo(options_.listen_host.c_str(), port_text.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        *error = "cannot listen on " + where + ": " + gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
    listen_fd_ = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listen_fd_, found->ai_addr, found->ai_addrlen) != 0 || listen(listen_fd_, 128) != 0) {
        *error = "cannot listen on " + where + ": " + strerror(errno);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // With port 0 the system picks the port; getsockname reads the actual one into port_ for the
    // log.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        *error = "cannot listen on " + where + ": the bound address is unknown";
        return false;
    }
    port_ = std::atoi(serv);
    std::string helper_error;
    // The helpers start only after the socket is bound, so an unusable address fails before any
    // helper is spawned.
    if (!pool_.prestart(&helper_error)) {
        *error = "cannot start the NTLM helper: " + helper_error;
        return false;
    }
    putlog(LOG_NETWORK, "listening on %s:%d (%zu helpers ready, at most %zu connections%s)",
           options_.listen_host.c_str(), port_, pool_.idle(), options_.max_connections,
           directory_ ? ", with a directory" : "");
    return true;
}

void Service::stop() {
    stopping_ = true;
    // The byte makes run's poll return at once rather than at its next 1 s timeout; the write's
    // result is ignored because a full pipe is already readable.
    if (wake_[1] >= 0) {
        const char c = 'x';
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
}

std::size_t Service::active() const {
    std::lock_guard<std::mutex> guard(connections_lock_);
    std::size_t n = 0;
    for (const auto& c : connections_) n += c->done ? 0 : 1;
    return n;
}

void Service::reap() {
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> guard(connections_lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Finished connections are moved out under the lock and joined outside it; the join is
            // short because done is set as the thread's last step.
            if ((*it)->done) {
                ended.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : ended) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
}

void Service::run() {
    // The 503 refusal is built once and sent with MSG_DONTWAIT, so refusing a client never blocks
    // the accept loop.
    static const std::string BUSY = [] {
        Reply r = refusal(503);
        return r.wire();
    }();
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The 1 s timeout lets reap collect ended connections even when no client arrives.
        const int ready = poll(fds, 2, 1000);
        reap();
        // The wake pipe becomes readable only after stopping_ is set, so a readable wake pipe ends
        // the loop through its condition.
        if (ready <= 0 || stopping_ || (fds[1].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // When descriptors run out the listener stays readable, so a short sleep keeps the
            // loop from spinning; other accept errors are retried at once.
            if (errno == EMFILE || errno == ENFILE) {
                putlog(LOG_NETWORK | LOG_ERROR, "accept: %s", strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        char host[NI_MAXHOST] = "?";
        getnameinfo(reinterpret_cast<sockaddr*>(&from), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        std::unique_ptr<Connection> c = std::make_unique<Connection>();
        c->fd = fd;
        std::lock_guard<std::mutex> guard(connections_lock_);
        // reap ran just before, so this counts connections still being served; one more is refused
        // with 503 and closed without a thread.
        if (connections_.size() >= options_.max_connections) {
            [[maybe_unused]] ssize_t n = send(fd, BUSY.data(), BUSY.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            putlog(LOG_SECURITY | LOG_WARNING, "%s refused: %zu connections are served already", host,
                   options_.max_connections);
            continue;
        }
        Connection* raw = c.get();
        try {
            // The thread uses the raw pointer: the Connection is owned by connections_ and freed
            // only after this thread is joined.
            raw->thread = std::thread([this, raw, peer = std::string(host)] {
                serve(raw->fd, peer);
                raw->done = true;
            });
        } catch (const std::system_error&) {
            [[maybe_unused]] ssize_t n = send(fd, BUSY.data(), BUSY.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            putlog(LOG_SECURITY | LOG_ERROR, "%s refused: no thread for the connection", host);
            continue;
        }
        connections_.push_back(std::move(c));
    }
    // Ending: no new connection; the ones being served are cut off.
    ::close(listen_fd_);
    listen_fd_ = -1;
    // shutdown wakes every serving thread from its poll or recv, and they are joined after the
    // lock is released.
    std::list<std::unique_ptr<Connection>> left;
    {
        std::lock_guard<std::mutex> guard(connections_lock_);
        for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
        left.swap(connections_);
    }
    for (auto& c : left) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
}

// Serves one connection on its own thread. It only shuts fd down at the end and leaves close to
// whoever joins the thread, so the number cannot be reused while connections_ still holds it for
// shutdown.
void Service::serve(int fd, std::string peer) {
    log_set_thread_clientid(++connection_ids);
    Session session(pool_, directory_, options_, peer);
    std::string buffer;
    // stopping_ is checked only between requests; a request being read is cut off by the shutdown
    // in run or the destructor.
    for (int served = 0; served < REQUESTS_PER_CONNECTION_MAX && !stopping_; ++served) {
        std::string head;
        const auto deadline = clock_type::now() + options_.timeout;
        const ReadResult got = read_head(fd, buffer, head, deadline);
        Reply reply;
        if (got == ReadResult::Closed) break;
        if (got == ReadResult::Timeout) {
            putlog(LOG_SECURITY | LOG_WARNING, "%s: no whole request within %lld s", peer.c_str(),
                   static_cast<long long>(options_.timeout.count() / 1000));
            // Every refusal sets close, so after this 408, and the 431 and 400 below, the
            // connection is drained and ended.
            reply = refusal(408);
        } else if (got == ReadResult::TooLarge) {
            putlog(LOG_SECURITY | LOG_WARNING, "%s refused: a request header over %zu bytes", peer.c_str(),
                   REQUEST_HEADER_MAX);
            reply = refusal(431);
        } else if (auto request = parse_request(head)) {
            reply = session.answer(*request);
        } else {
            putlog(LOG_SECURITY | LOG_WARNING, "%s refused: not an HTTP/1.x request", peer.c_str());
            reply = refusal(400);
        }
        if (!write_all(fd, reply.wire(), clock_type::now() + options_.timeout)) break;
        if (reply.close) {
            drain_before_close(fd);
            break;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace authd

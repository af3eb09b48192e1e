// The ICAP client: the "icap" section, the OPTIONS probe, one REQMOD or
// RESPMOD exchange with preview, and the three processors. See icap.h for
// the lock rules: the services are chosen from a snapshot; every byte to or
// from a server moves with no section lock held.
//
// An exchange on one connection:
//   request:  the ICAP header, the encapsulated HTTP header(s), then the
//             first `preview` bytes of the body as chunks, ended by
//             "0; ieof" when that was all of it, else by "0"
//   answer:   "100 Continue" (the rest of the body follows, then the final
//             answer), "204" (nothing to change), "200" with the message as
//             the server wants it, or an error
// Nothing is ever sent a second time on a connection: a connection carries
// one request at a time, and one whose answer was not read to its very end
// (or that says "Connection: close") is closed, never pooled.

#include "scan/icap.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <shared_mutex>
#include <utility>

#include "base/connection.h"
#include "base/global.h"
#include "base/modules.h"
#include "base/settings.h"
#include "base/version.h"
#include "config/general.h"
#include "config/profile_match.h"
#include "config/xml.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/record.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"

ICAPSection* icap_section = nullptr;

namespace {

// Field positions of an entry, and of the globals.
enum IcapField { I_ENABLED, I_COMMENT, I_PROFILES, I_HOST, I_SERVICE, I_PORT, I_MODES };
// The options of "modes": bit i is option i (the ICAP_* bits).
constexpr std::string_view MODE_OPTIONS[] = {"reqmod", "respmod"};
static_assert(ICAP_REQMOD == 1 && ICAP_RESPMOD == 2);
constexpr FieldSpec ENTRY_FIELDS[] = {
    {I_ENABLED, "enabled", Field::BOOL},
    {I_COMMENT, "comment", Field::STRING},
    {I_PROFILES, "profiles", Field::STRING_LIST},
    {I_HOST, "host", Field::STRING},
    {I_SERVICE, "service", Field::STRING},
    {I_PORT, "port", Field::INT},
    {I_MODES, "modes", Field::STRING_SELECT_MANY, MODE_OPTIONS},
};
enum : std::size_t { G_ENABLED };
constexpr FieldSpec GLOBAL_FIELDS[] = {{G_ENABLED, "enabled", Field::BOOL}};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// The most interim ("100") answers read past before the final one.
constexpr int INTERIM_MAX = 4;
// The most trailer lines after the last chunk of a body.
constexpr int TRAILERS_MAX = 32;
// The longest chunk-size line (with any extension) of a body.
constexpr std::size_t CHUNK_LINE_MAX = 1024;
// The most idle connections taken from the pool and found closed before a
// new one is made.
constexpr int POOL_TRIES = 8;

// A host or service name that can go into a request line as it is.
bool plain_text(std::string_view s) {
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    return true;
}

ICAP icap_from(const FieldVector& f) {
    ICAP e;
    e.enabled = f[I_ENABLED].int_value != 0;
    e.comment = f[I_COMMENT].text;
    e.profiles = f[I_PROFILES].strings;
    e.host = f[I_HOST].text;
    e.service = f[I_SERVICE].text;
    e.port = f[I_PORT].int_value;
    e.modes = static_cast<uint32_t>(f[I_MODES].int_value);
    // A name with a blank or a line break in it would break the request
    // line: such an entry is never used.
    if (!plain_text(e.host) || !plain_text(e.service)) {
        putlog(LOG_ERROR | LOG_ICAP, "service %s:%d%s ignored: blank or control character in its host or service",
               icap_log_value(e.host).c_str(), e.port, icap_log_value(e.service).c_str());
        e.host.clear();
    }
    if (!e.service.empty() && e.service.front() != '/') e.service.insert(0, "/");
    return e;
}

const char* mode_name(uint32_t mode) { return mode == ICAP_REQMOD ? "REQMOD" : "RESPMOD"; }

// ---------------------------------------------------------------- time and bytes

class Deadline {
public:
    explicit Deadline(int seconds)
        : at_(std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 1))) {}
    // Whole seconds left, rounded up; 0 once the deadline has passed.
    int seconds_left() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
        return left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
    }
    int ms_left() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
        return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }

private:
    std::chrono::steady_clock::time_point at_;
};

enum class Sent {
    All,       // every byte went out
    Answered,  // the server spoke (or closed) before taking everything
    Broken,    // the connection failed (reset, closed for writing)
    Timeout,   // the server stopped taking bytes
};

// Sends the pieces in order without copying them, waiting for room until
// the deadline. Stops as soon as the server has something to say: it may
// answer (or close) before taking a whole body.
Sent send_pieces(Socket& s, std::vector<std::string_view> pieces, const Deadline& d) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        if (pieces[first].empty()) {
            first++;
            continue;
        }
        struct pollfd p = {s.fd, POLLOUT | POLLIN, 0};
        int r = poll(&p, 1, d.ms_left());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r == 0 ? Sent::Timeout : Sent::Broken;
        if (p.revents & POLLIN) return Sent::Answered;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return Sent::Broken;
        struct iovec iov[16];
        int count = 0;
        for (std::size_t i = first; i < pieces.size() && count < 16; i++) {
            if (pieces[i].empty()) continue;
            iov[count].iov_base = const_cast<char*>(pieces[i].data());
            iov[count].iov_len = pieces[i].size();
            count++;
        }
        struct msghdr m = {};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = sendmsg(s.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            s.failed = true;
            return Sent::Broken;
        }
        s.bytes_out += static_cast<uint64_t>(n);
        std::size_t done = static_cast<std::size_t>(n);
        while (first < pieces.size() && done >= pieces[first].size()) {
            done -= pieces[first].size();
            first++;
        }
        if (first < pieces.size()) pieces[first].remove_prefix(done);
    }
    return Sent::All;
}

enum class Got { Line, Closed, Timeout, Failed, TooLong };

// Reads one line (through its '\n') into `line`, at most `max` bytes,
// waiting no longer than the deadline whatever the server sends.
Got read_line(Socket& s, std::string& line, std::size_t max, const Deadline& d) {
    line.clear();
    std::size_t scanned = 0;
    for (;;) {
        if (s.rbuf_len > scanned) {
            const void* lf = std::memchr(s.rbuf + scanned, '\n', s.rbuf_len - scanned);
            if (lf) {
                std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - s.rbuf) + 1;
                if (n > max) return Got::TooLong;
                line.assign(s.rbuf, n);
                s.Skip(n);
                return Got::Line;
            }
            scanned = s.rbuf_len;
        }
        if (s.rbuf_len > max) return Got::TooLong;
        int left = d.seconds_left();
        if (left <= 0) return Got::Timeout;
        ssize_t r = s.Read(nullptr, -1, left);
        if (r == 0) return Got::Closed;
        if (r < 0 && s.failed) return Got::Failed;
    }
}

// Reads exactly `n` bytes into `dest` within the deadline.
Got read_exact(Socket& s, char* dest, std::size_t n, const Deadline& d) {
    std::size_t got = 0;
    while (got < n) {
        int left = d.seconds_left();
        if (left <= 0) return Got::Timeout;
        ssize_t r = s.Read(dest + got, static_cast<ssize_t>(std::min<std::size_t>(n - got, SSIZE_MAX)), left);
        if (r == 0) return Got::Closed;
        if (r < 0) {
            if (s.failed) return Got::Failed;
            continue;
        }
        got += static_cast<std::size_t>(r);
    }
    return Got::Line;
}

// The lines of an ICAP answer's header, for header_get, within a deadline.
class IcapLineSource : public HeaderLineSource {
public:
    IcapLineSource(Socket& s, const Deadline& d) : s_(s), d_(d) {}
    HeaderLine GetLine(std::string& line, std::size_t max, int) override {
        Got g = read_line(s_, line, max, d_);
        last_ = g;
        switch (g) {
            case Got::Line: return HeaderLine::Line;
            case Got::Closed: return HeaderLine::Closed;
            case Got::Timeout: return HeaderLine::Timeout;
            default: return HeaderLine::Failed;
        }
    }
    Got last() const { return last_; }

private:
    Socket& s_;
    const Deadline& d_;
    Got last_ = Got::Line;
};

// One ICAP answer's header. `silence` tells why nothing came.
std::optional<std::string> read_answer_header(Socket& s, const Deadline& d, Got* silence) {
    IcapLineSource source(s, d);
    HeaderGetOptions options;
    options.peer = "ICAP server";
    options.timeout = -1;  // the source keeps the deadline
    options.log_null = false;
    int status = HG_NONE;
    std::optional<std::string> text = header_get(source, options, &status);
    if (silence) *silence = source.last();
    if (text && status != HG_COMPLETE) {
        // Cut off or too large: the rest of the answer cannot be found.
        if (silence) *silence = Got::Failed;
        return std::nullopt;
    }
    return text;
}

enum class BodyRead { Done, TooLarge, Broken };

// Reads a chunked body into `out`, at most `cap` bytes, within the deadline.
BodyRead read_chunked(Socket& s, std::string& out, uint64_t cap, const Deadline& d) {
    std::string line;
    for (;;) {
        if (read_line(s, line, CHUNK_LINE_MAX, d) != Got::Line) return BodyRead::Broken;
        uint64_t size = 0;
        if (!icap_chunk_size(line, size)) return BodyRead::Broken;
        if (size == 0) break;
        if (size > cap || out.size() > cap - size) return BodyRead::TooLarge;
        std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(size));
        if (read_exact(s, out.data() + at, static_cast<std::size_t>(size), d) != Got::Line) return BodyRead::Broken;
        if (read_line(s, line, 2, d) != Got::Line || (line != "\r\n" && line != "\n")) return BodyRead::Broken;
    }
    for (int i = 0; i <= TRAILERS_MAX; i++) {
        if (read_line(s, line, CHUNK_LINE_MAX, d) != Got::Line) return BodyRead::Broken;
        if (line == "\r\n" || line == "\n") return BodyRead::Done;
    }
    return BodyRead::Broken;
}

// Whether `part` is exactly one header: its first blank line is its end.
bool whole_header(std::string_view part) {
    std::string_view rest = part;
    if (rest.size() < 4 || rest.back() != '\n') return false;
    rest.remove_suffix(1);
    while (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    if (rest.empty() || rest.back() != '\n') return false;
    return header_length(part, part.size()) == part.size();
}

// The value of the first header line called `name`.
const std::string* header_value(const HEADER& h, std::string_view name) {
    for (const HTTP_HEADER& line : h.headers)
        if (iequals(line.name, name)) return &line.value;
    return nullptr;
}

// A header as the error log may show it.
std::string dump(std::string_view text) { return header_log_text(text); }

// The largest body taken from a server for this connection: the download
// buffer, else the fixed cap, and never less than what was sent (an echo
// always fits).
uint64_t body_cap(const CONNECTION_T* c, uint64_t sent) {
    uint64_t cap = general_section ? general_section->maxdbuffer_get(c) : 0;
    if (cap == 0) cap = ICAP_BODY_MAX;
    return std::min<uint64_t>(std::max(cap, sent), FILEBUF_MAX_SIZE);
}

// The connect time-out of the general entry that applies to the request.
// The connection's own copy is brought up to date only after its request,
// so it is read here without changing it.
int connection_timeout(CONNECTION_T* c) {
    const int held = c->ctimeout;
    int seconds = general_section ? general_section->ctimeout_get(c) : held;
    c->ctimeout = held;
    return seconds > 0 ? seconds : GENERAL_DEFAULT_TIMEOUT;
}

// Lines the proxy writes itself when it sends a response to the client: an
// answer that carries them back (a server echoes what it was shown) must not
// make them appear twice.
void drop_own_lines(HEADER& h) {
    const bool warning = h.warning.has_value();
    std::erase_if(h.headers, [warning](const HTTP_HEADER& l) {
        return l.unparsed && (iequals(l.name, "X-ClientID") || iequals(l.name, "X-RequestID") ||
                              iequals(l.name, "Proxy-support") || (warning && iequals(l.name, "Warning")));
    });
}

// ---------------------------------------------------------------- rendering

// The request as the upstream would get it, without what belongs to this
// proxy and its client alone: no Proxy-Authorization, no credentials in the
// URL. `body_size` is what is sent of the body.
std::string render_request(const CONNECTION_T* c, uint64_t body_size, bool body_sent) {
    HEADER copy = *c->request;
    copy.proxy_authorization.reset();
    copy.username.reset();
    copy.password.reset();
    if (body_sent) {
        copy.chunked = 0;
        copy.content_length = body_size;
        copy.flags |= HDR_LENGTH;
    }
    HeaderWriteContext ctx = write_context(c);
    ctx.forward_auth.reset();
    std::string out;
    header_write(out, copy, ctx, HDR_MODE_PROXY);
    // The hop-by-hop line of the proxy mode tells the server nothing.
    static constexpr std::string_view hop = "Proxy-Connection: keep-alive\r\n";
    if (std::size_t at = out.find(hop); at != std::string::npos) out.erase(at, hop.size());
    return out;
}

std::string render_response(const CONNECTION_T* c) {
    std::string out;
    header_write(out, *c->response, write_context(c), HDR_MODE_CLIENT);
    return out;
}

// ---------------------------------------------------------------- the exchange

// What one attempt on one connection came to.
enum class Attempt {
    NoAnswer,  // the connection was closed or broken before any answer
    Failed,    // no usable final answer: the message passes unchanged
    Final,     // a final answer is in `answer`
};

struct Answer {
    std::unique_ptr<HEADER> icap;     // the ICAP answer's header
    bool complete_request = true;     // every byte of the request went out
};

class Exchange {
public:
    Exchange(CONNECTION_T* c, Filebuf* body, uint32_t mode, const ICAP& entry, uint64_t preview)
        : c_(c), body_(body), mode_(mode), entry_(entry), preview_(preview), where_(entry.uri()),
          timeout_(connection_timeout(c)) {
        const bool reqmod = mode == ICAP_REQMOD;
        const bool unbuffered = reqmod && (c->flags & CONN_UNBUFFERED_POST);
        if (!unbuffered && body && body->size > 0) data_ = std::string_view(body->data, body->size);
        req_text_ = render_request(c, data_.size(), !data_.empty());
        if (!reqmod) res_text_ = render_response(c);
        head_ = build_head();
    }

    IcapOutcome run() {
        for (int attempt = 0; attempt < 2; attempt++) {
            bool reused = false;
            std::unique_ptr<Socket> s = get_icap_socket(entry_.host, entry_.port, &reused, attempt == 0);
            if (!s) return IcapOutcome::Unchanged;
            Answer answer;
            Attempt a = send_and_read(*s, answer);
            if (a == Attempt::NoAnswer && reused) {
                putlog(LOG_WARNING | LOG_ICAP, "%s: pooled connection closed without an answer; asking on a new one",
                       where_.c_str());
                close(std::move(s));
                continue;
            }
            if (a != Attempt::Final) {
                if (a == Attempt::NoAnswer)
                    putlog(LOG_ERROR | LOG_ICAP, "%s: connection closed without an answer", where_.c_str());
                close(std::move(s));
                return IcapOutcome::Unchanged;
            }
            bool keep = false;
            IcapOutcome outcome = evaluate(*s, answer, keep);
            if (keep && s->rbuf_len == 0 && answer.complete_request && answer.icap->keepalive != 0 && global &&
                global->serverpool) {
                global->serverpool->Add(std::move(s), "icap", entry_.host, entry_.port, std::nullopt, std::nullopt,
                                        SERVERPOOL_SHARED);
            } else {
                close(std::move(s));
            }
            return outcome;
        }
        return IcapOutcome::Unchanged;
    }

private:
    static void close(std::unique_ptr<Socket> s) {
        if (s && s->fd >= 0) net_linger_off(s->fd);
    }

    std::string build_head() const {
        const bool reqmod = mode_ == ICAP_REQMOD;
        std::string h;
        h.reserve(256);
        h += mode_name(mode_);
        h += ' ';
        h += where_;
        h += " ICAP/1.0\r\nHost: " + entry_.host + ":" + std::to_string(entry_.port) + "\r\n";
        h += "X-Client-IP: " + c_->ip + "\r\n";
        if (!c_->username.empty()) h += "X-Authenticated-User: " + to64frombits("Local://" + c_->username) + "\r\n";
        if (!data_.empty()) h += "Preview: " + std::to_string(preview_) + "\r\n";
        h += "Allow: 204\r\n";
        const char* body_part = data_.empty() ? "null-body" : (reqmod ? "req-body" : "res-body");
        if (reqmod)
            h += "Encapsulated: req-hdr=0, " + std::string(body_part) + "=" + std::to_string(req_text_.size());
        else
            h += "Encapsulated: req-hdr=0, res-hdr=" + std::to_string(req_text_.size()) + ", " + body_part + "=" +
                 std::to_string(req_text_.size() + res_text_.size());
        h += "\r\n\r\n";
        return h;
    }

    // Reads one answer header into `answer`. `phase` names the step in log
    // lines. NoAnswer only when the server closed without a byte.
    Attempt read_one(Socket& s, Answer& answer, const char* phase) {
        Deadline d(timeout_);
        Got silence = Got::Line;
        std::optional<std::string> text = read_answer_header(s, d, &silence);
        if (log_enabled(LOG_DEBUG | LOG_ICAP))
            putlog(LOG_DEBUG | LOG_ICAP, "%s: %s: response:\n%s", where_.c_str(), phase,
                   text ? dump(*text).c_str() : "NULL");
        if (!text) {
            if (silence == Got::Timeout) {
                putlog(LOG_ERROR | LOG_ICAP, "%s: no answer within %d seconds", where_.c_str(), timeout_);
                return Attempt::Failed;
            }
            return silence == Got::Closed || silence == Got::Failed ? Attempt::NoAnswer : Attempt::Failed;
        }
        answer.icap = http_header_parse_response(*text);
        if (!answer.icap) {
            putlog(LOG_ERROR | LOG_ICAP, "%s: parsing header from ICAP server", where_.c_str());
            return Attempt::Failed;
        }
        putlog(LOG_DEBUG | LOG_ICAP, "%s: %s response: %d: %s", where_.c_str(), phase, answer.icap->code,
               answer.icap->code == 100 ? "send body" : "get out");
        return Attempt::Final;
    }

    Attempt send_and_read(Socket& s, Answer& answer) {
        set_nodelay(s.fd, 1);
        const uint64_t size = data_.size();
        const uint64_t shown = std::min<uint64_t>(size, preview_);
        const bool whole = size <= preview_;
        char chunk_line[24];
        std::string_view chunk_head, chunk_tail, last;
        if (size > 0) {
            if (shown > 0) {
                int n = snprintf(chunk_line, sizeof chunk_line, "%" PRIx64 "\r\n", shown);
                chunk_head = std::string_view(chunk_line, static_cast<std::size_t>(n));
                chunk_tail = "\r\n";
            }
            last = whole ? std::string_view("0; ieof\r\n\r\n") : std::string_view("0\r\n\r\n");
        }
        Deadline d(timeout_);
        Sent sent = send_pieces(s, {head_, req_text_, res_text_, chunk_head, data_.substr(0, shown), chunk_tail, last},
                                d);
        if (sent == Sent::Broken) return Attempt::NoAnswer;
        if (sent == Sent::Timeout) {
            putlog(LOG_ERROR | LOG_ICAP, "%s: the server took no more of the request within %d seconds",
                   where_.c_str(), timeout_);
            return Attempt::Failed;
        }
        answer.complete_request = sent == Sent::All;
        if (size > 0)
            putlog(LOG_DEBUG | LOG_ICAP, "%s: sent %s %d of %zu", where_.c_str(), whole ? "full" : "preview",
                   static_cast<int>(std::min<uint64_t>(shown, INT_MAX)), static_cast<std::size_t>(size));

        Attempt a = read_one(s, answer, "header-send");
        if (a != Attempt::Final || answer.icap->code != 100) return a;
        if (whole || !answer.complete_request) {
            // Nothing more to send: a "100" answers nothing that was asked.
            putlog(LOG_ERROR | LOG_ICAP, "%s: unsupported response: %d reget headers", where_.c_str(), 100);
            return Attempt::Failed;
        }

        // "100 Continue": the rest of the body, then the final answer.
        const uint64_t rest = size - shown;
        int n = snprintf(chunk_line, sizeof chunk_line, "%" PRIx64 "\r\n", rest);
        Deadline more(timeout_);
        sent = send_pieces(s, {std::string_view(chunk_line, static_cast<std::size_t>(n)), data_.substr(shown),
                               "\r\n0\r\n\r\n"},
                           more);
        if (sent == Sent::Broken || sent == Sent::Timeout) {
            putlog(LOG_ERROR | LOG_ICAP, "%s: the rest of the body could not be sent", where_.c_str());
            return Attempt::Failed;
        }
        answer.complete_request = sent == Sent::All;
        putlog(LOG_DEBUG | LOG_ICAP, "%s: sent remaining data: %zu of %zu", where_.c_str(),
               static_cast<std::size_t>(rest), static_cast<std::size_t>(size));
        for (int interim = 0; interim <= INTERIM_MAX; interim++) {
            a = read_one(s, answer, "body-send");
            // It did answer the preview: a close now is a failure, not a dead
            // pooled connection.
            if (a != Attempt::Final) return Attempt::Failed;
            if (answer.icap->code != 100) return Attempt::Final;
        }
        putlog(LOG_ERROR | LOG_ICAP, "%s: unsupported response: %d reget headers", where_.c_str(), 100);
        return Attempt::Failed;
    }

    // Reads what a final answer carries and applies it. `keep`: the answer
    // was read to its end and the connection may serve another exchange.
    IcapOutcome evaluate(Socket& s, Answer& answer, bool& keep) {
        const HEADER& icap = *answer.icap;
        Encapsulation e;
        if (!final_usable(icap, e, keep)) return IcapOutcome::Unchanged;
        Parts parts;
        parts.has_body = e.req_body >= 0 || e.res_body >= 0;
        if (!headers_read(s, icap, e, parts)) return IcapOutcome::Unchanged;
        if (parts.has_body && !body_read(s, parts.body)) return IcapOutcome::Unchanged;
        putlog(LOG_DEBUG | LOG_ICAP, "%s: server response: %d body: %s size: %zu", where_.c_str(), icap.code,
               parts.has_body ? "YES" : "NULL", parts.body.size());
        // The answer has been read to its end.
        keep = true;
        return answer_apply(icap, parts);
    }

    // The encapsulated message of a 200.
    struct Parts {
        std::string area;            // the HTTP headers, as read
        std::string_view request;    // the request header in `area`, when there is one
        std::string_view response;   // the response header in `area`, when there is one
        std::string body;            // the body, decoded from its chunks
        bool has_body = false;       // the answer has a body (else null-body)
    };

    // Whether a final answer carries a message to read: a 200 whose
    // Encapsulated value (parsed into `e`) names at most one body. A 204
    // leaves the message as it is, with the connection fit for another
    // exchange (`keep`); every other answer is logged and changes nothing.
    bool final_usable(const HEADER& icap, Encapsulation& e, bool& keep) {
        const int code = icap.code;
        if (code == 204) {
            putlog(LOG_ICAP, "%s: %d no modification needed", where_.c_str(), code);
            keep = true;
            return false;
        }
        if (code >= 400 && code <= 499) {
            putlog(LOG_ERROR | LOG_ICAP, "%s: %d: ICAP response indicates client error", where_.c_str(), code);
            return false;
        }
        if (code >= 500) {
            putlog(LOG_ERROR | LOG_ICAP, "%s: %d: ICAP response indicates server error", where_.c_str(), code);
            return false;
        }
        if (code != 200) {
            putlog(LOG_ERROR | LOG_ICAP, "%s: unsupported response: %d", where_.c_str(), code);
            return false;
        }
        if (!icap.encapsulated) {
            putlog(LOG_ICAP, "%s: ICAP response:%d without encapsulated header", where_.c_str(), code);
            return false;
        }
        if (!encapsulation_parse(*icap.encapsulated, e)) {
            putlog(LOG_ERROR | LOG_ICAP, "%s: unusable Encapsulated value: %s", where_.c_str(),
                   icap_log_value(*icap.encapsulated).c_str());
            return false;
        }
        if (e.req_body >= 0 && e.res_body >= 0) {
            putlog(LOG_ERROR | LOG_ICAP, "%s: unable to handle response with both bodies", where_.c_str());
            return false;
        }
        putlog(LOG_DEBUG | LOG_ICAP, "%s:%d encapsulated response: %s", entry_.host.c_str(), entry_.port,
               icap_log_value(*icap.encapsulated).c_str());
        return true;
    }

    // Reads the encapsulated headers into `parts`: every part where its
    // offset says, the headers lying between 0 and the body's offset, in
    // order, each ending with its blank line. False (logged) when the
    // offsets do not match what arrives or the headers are cut short.
    bool headers_read(Socket& s, const HEADER& icap, const Encapsulation& e, Parts& parts) {
        const int64_t body_at = e.req_body >= 0 ? e.req_body : e.res_body >= 0 ? e.res_body : e.null_body;
        std::vector<std::pair<int64_t, bool>> offsets;  // offset, response?
        if (e.req_hdr >= 0) offsets.push_back({e.req_hdr, false});
        if (e.res_hdr >= 0) offsets.push_back({e.res_hdr, true});
        std::sort(offsets.begin(), offsets.end());
        bool offsets_ok = body_at >= 0 && static_cast<uint64_t>(body_at) <= ICAP_HEADERS_MAX && !offsets.empty() &&
                          offsets.front().first == 0 && (offsets.size() < 2 || offsets[0].first < offsets[1].first) &&
                          offsets.back().first < body_at;
        std::string& area = parts.area;
        if (offsets_ok) {
            area.resize(static_cast<std::size_t>(body_at));
            Deadline d(timeout_);
            if (read_exact(s, area.data(), area.size(), d) != Got::Line) {
                putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated headers cut short", where_.c_str());
                return false;
            }
        }
        for (std::size_t i = 0; offsets_ok && i < offsets.size(); i++) {
            std::size_t from = static_cast<std::size_t>(offsets[i].first);
            std::size_t to = i + 1 < offsets.size() ? static_cast<std::size_t>(offsets[i + 1].first) : area.size();
            std::string_view part = std::string_view(area).substr(from, to - from);
            if (!whole_header(part)) offsets_ok = false;
            (offsets[i].second ? parts.response : parts.request) = part;
        }
        if (!offsets_ok) {
            putlog(LOG_ERROR | LOG_ICAP, "%s: Encapsulated offsets do not match the answer: %s", where_.c_str(),
                   icap_log_value(*icap.encapsulated).c_str());
            return false;
        }
        if (log_enabled(LOG_DEBUG | LOG_ICAP))
            putlog(LOG_DEBUG | LOG_ICAP, "%s: server response:\n%s", where_.c_str(), dump(area).c_str());
        return true;
    }

    // Reads the chunked body into `body`, up to the cap of the message it
    // replaces; false (logged) when it is larger, broken or cut short.
    bool body_read(Socket& s, std::string& body) {
        Deadline d(timeout_);
        const uint64_t cap = body_cap(c_, data_.size());
        BodyRead r = read_chunked(s, body, cap, d);
        if (r == BodyRead::Done) return true;
        if (r == BodyRead::TooLarge)
            putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated body larger than %" PRIu64 " bytes", where_.c_str(), cap);
        else
            putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated body broken or cut short", where_.c_str());
        return false;
    }

    // Applies a 200 read to its end: its verdict goes into the record, and
    // an encapsulated response answers a REQMOD or replaces the response of
    // a RESPMOD; an encapsulated request replaces the request of a REQMOD
    // (unless its body is relayed unread).
    IcapOutcome answer_apply(const HEADER& icap, Parts& parts) {
        const bool verdict = record_verdict(icap);
        const bool reqmod = mode_ == ICAP_REQMOD;
        if (!parts.response.empty()) {
            int rc = HDR_PARSE_OK;
            std::unique_ptr<HEADER> response = http_header_parse_response(parts.response, &rc);
            if (!response) {
                putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated response does not parse", where_.c_str());
                return IcapOutcome::Unchanged;
            }
            if (reqmod) {
                install_answer(std::move(response), parts.body, parts.has_body);
                putlog(LOG_ICAP, "%s: request modified", where_.c_str());
                return IcapOutcome::Answered;
            }
            replace_response(std::move(response), parts.body, parts.has_body);
            putlog(LOG_ICAP, "%s: response modified", where_.c_str());
            return verdict ? IcapOutcome::Verdict : IcapOutcome::Adapted;
        }
        if (!reqmod) {
            putlog(LOG_ICAP, "%s: got request modification when expecting response modification", where_.c_str());
            return verdict ? IcapOutcome::Verdict : IcapOutcome::Unchanged;
        }
        if (c_->flags & CONN_UNBUFFERED_POST) {
            // The body is still on the client connection and goes upstream as
            // it is: a changed header could not describe it.
            putlog(LOG_WARNING | LOG_ICAP, "%s: request changes ignored: its body is relayed unread", where_.c_str());
            return verdict ? IcapOutcome::Verdict : IcapOutcome::Unchanged;
        }
        std::unique_ptr<HEADER> request = http_header_parse_request(parts.request);
        if (!request) {
            putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated request does not parse", where_.c_str());
            return IcapOutcome::Unchanged;
        }
        replace_request(std::move(request), parts.body, parts.has_body);
        putlog(LOG_ICAP, "%s: request ok but uselessly modified", where_.c_str());
        return verdict ? IcapOutcome::Verdict : IcapOutcome::Adapted;
    }

    // REASON and FILTER (template variables and access-log fields) from a
    // 200; true when the server reported an infection.
    bool record_verdict(const HEADER& icap) {
        const std::string* virus = header_value(icap, "X-Virus-ID");
        const std::string* infection = header_value(icap, "X-Infection-Found");
        const std::string* istag = header_value(icap, "ISTag");
        std::string reason;
        if (virus) {
            putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", "X-Virus-ID", icap_log_value(*virus).c_str());
            reason = icap_log_value(*virus);
        } else if (infection) {
            // "Type=0; Resolution=2; Threat=Name;": the threat names it.
            putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", "X-Infection-Found", icap_log_value(*infection).c_str());
            std::string_view v = *infection;
            std::size_t at = std::string_view::npos;
            for (std::size_t i = 0; i + 7 <= v.size(); i++)
                if (iequals(v.substr(i, 7), "Threat=") && (i == 0 || v[i - 1] == ' ' || v[i - 1] == ';')) {
                    at = i + 7;
                    break;
                }
            if (at != std::string_view::npos) v = v.substr(at, v.find(';', at) - at);
            reason = icap_log_value(v);
        } else {
            reason = "Missing_X-Virus-ID_header";
        }
        std::string filter;
        if (istag) {
            putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", "ISTag", icap_log_value(*istag).c_str());
            filter = icap_log_value("ICAP/" + *istag + "/" + mode_name(mode_));
        } else {
            filter = "Missing_ISTag_header";
        }
        c_->variables["REASON"] = reason;
        c_->variables["FILTER"] = filter;
        c_->log.filter_reason = reason;
        c_->log.filter_name = filter;
        return virus || infection;
    }

    static void set_length(HEADER& h, std::size_t size) {
        h.chunked = 0;
        h.content_length = size;
        h.flags |= HDR_LENGTH;
    }

    static void fill(Filebuf* buffer, const std::string& bytes) {
        buffer->Resize(0);
        if (!bytes.empty()) buffer->Add(bytes);
    }

    // A REQMOD answer: the server's response goes to the client instead of
    // the exchange. Its body replaces the request body in the buffer the
    // pipeline sends it from; a response without one sends nothing of the
    // client's body back.
    void install_answer(std::unique_ptr<HEADER> response, const std::string& bytes, bool has_body) {
        drop_own_lines(*response);
        const std::string empty;
        const std::string& content = has_body ? bytes : empty;
        set_length(*response, content.size());
        if (body_) fill(body_, content);
        if (c_->request && !(c_->flags & CONN_UNBUFFERED_POST)) {
            // The client's body has been read: none of it is left on the
            // connection to be drained.
            c_->request->chunked = 0;
            c_->request->content_length = 0;
        }
        const int status = response->code;
        c_->log.set_cachecode(status >= 400 ? 9 : 2);
        c_->log.set_peercode(1);
        c_->log.peer_host = entry_.host;
        c_->log.status = status;
        c_->log.size = content.size();
        c_->log.mime = response->content_type && !response->content_type->empty()
                           ? icap_log_value(*response->content_type)
                           : "-";
        connection_respond(c_, std::move(response));
    }

    void replace_response(std::unique_ptr<HEADER> response, const std::string& bytes, bool has_body) {
        HEADER& old = *c_->response;
        response->host = old.host;
        response->file = old.file;
        response->url = old.url;
        response->keepalive = old.keepalive;
        response->proxy_keepalive = old.proxy_keepalive;
        response->version = old.version;
        response->x_cache = old.x_cache;
        response->age = old.age;
        response->warning = old.warning;
        drop_own_lines(*response);
        const std::string empty;
        const std::string& content = has_body ? bytes : empty;
        set_length(*response, content.size());
        if (body_) fill(body_, content);
        old = std::move(*response);
    }

    void replace_request(std::unique_ptr<HEADER> request, const std::string& bytes, bool has_body) {
        HEADER& old = *c_->request;
        // The client's own connection management and credentials stay with
        // the request; the server never saw them.
        request->keepalive = old.keepalive;
        request->proxy_keepalive = old.proxy_keepalive;
        request->proxy_authorization = old.proxy_authorization;
        if (request->host == old.host) {
            request->username = old.username;
            request->password = old.password;
            if (old.password) request->flags |= HDR_AUTH;
        }
        if (has_body) {
            set_length(*request, bytes.size());
        } else {
            request->chunked = 0;
            request->content_length = 0;
            request->flags &= ~HDR_LENGTH;
        }
        if (body_) fill(body_, has_body ? bytes : std::string());
        old = std::move(*request);
        HEADER& r = *c_->request;
        c_->post_length = static_cast<int64_t>(has_body ? bytes.size() : 0);
        c_->log.method = r.method.value_or("");
        if (r.url) c_->log.url = *r.url;
        if (r.host && !r.host->empty()) c_->variables["HTTP_HOST"] = *r.host;
        c_->variables["HTTP_FILE"] = r.file.value_or("");
        c_->variables["HTTP_METHOD"] = r.method.value_or("");
        c_->variables["HTTP_PROTO"] = r.proto.value_or("");
        c_->variables["HTTP_PORT"] = std::to_string(r.port);
    }

    CONNECTION_T* c_;
    Filebuf* body_;
    uint32_t mode_;
    const ICAP& entry_;
    uint64_t preview_;
    std::string where_;
    int timeout_;  // seconds each step may wait: the connection's ctimeout
    std::string_view data_;
    std::string req_text_;
    std::string res_text_;
    std::string head_;
};

// Whether the request is one for the web interface.
bool interface_request(const CONNECTION_T* c) { return c->request && is_interface_request(*c->request); }

// In the order they run among the processors of other sections.
constexpr ProcessorSpec ICAP_PROCESSORS[] = {
    {icap_reqmod, PROC_REQMOD},
    {icap_respmod, PROC_RESPMOD},
    {icap_buffcheck, PROC_BUFFCHECK},
};

}  // namespace

// ---------------------------------------------------------------- small parsers

std::string ICAP::uri() const { return "icap://" + host + ":" + std::to_string(port) + service; }

bool encapsulation_parse(std::string_view value, Encapsulation& out) {
    out = Encapsulation{};
    static constexpr std::pair<std::string_view, int64_t Encapsulation::*> NAMES[] = {
        {"req-hdr", &Encapsulation::req_hdr},   {"res-hdr", &Encapsulation::res_hdr},
        {"req-body", &Encapsulation::req_body}, {"res-body", &Encapsulation::res_body},
        {"null-body", &Encapsulation::null_body},
    };
    std::size_t i = 0;
    while (i <= value.size()) {
        std::size_t comma = value.find(',', i);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view item = value.substr(i, comma - i);
        i = comma + 1;
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = item.substr(0, eq);
        for (const auto& [known, member] : NAMES) {
            if (!iequals(name, known)) continue;
            std::string_view digits = item.substr(eq + 1);
            if (digits.empty() || digits.size() > 9 || out.*member != -1) return false;
            int64_t v = 0;
            for (char ch : digits) {
                if (ch < '0' || ch > '9') return false;
                v = v * 10 + (ch - '0');
            }
            out.*member = v;
        }
    }
    return true;
}

bool icap_chunk_size(std::string_view line, uint64_t& size, bool* ieof) {
    if (ieof) *ieof = false;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t digits = 0;
    uint64_t v = 0;
    for (; digits < line.size(); digits++) {
        char ch = line[digits];
        int d;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        else break;
        if (digits == 16) return false;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    if (digits == 0 || digits > 16) return false;
    std::string_view rest = line.substr(digits);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';') return false;
    for (char ch : rest)
        if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) return false;
    if (ieof && !rest.empty()) {
        rest.remove_prefix(1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        *ieof = rest.size() >= 4 && iequals(rest.substr(0, 4), "ieof");
    }
    size = v;
    return true;
}

std::string icap_log_value(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), ICAP_TEXT_MAX));
    for (char ch : text) {
        if (out.size() >= ICAP_TEXT_MAX) break;
        unsigned char u = static_cast<unsigned char>(ch);
        if (ch == ' ' || ch == '\t') out += '_';
        else if (ch == '"') out += '\'';
        else if (u < 0x20 || u == 0x7f) continue;
        else out += ch;
    }
    return out;
}

// ---------------------------------------------------------------- connections and the probe

std::unique_ptr<Socket> get_icap_socket(const std::string& host, int port, bool* reused, bool from_pool) {
    if (reused) *reused = false;
    ServerPool* pool = global ? global->serverpool.get() : nullptr;
    for (int i = 0; pool && from_pool && i < POOL_TRIES; i++) {
        std::unique_ptr<Socket> s = pool->Find("icap", host, port, std::nullopt, std::nullopt, SERVERPOOL_SHARED);
        if (!s) break;
        // Reused only when the server has said nothing since: anything
        // readable is a close or bytes that belong to no exchange.
        struct pollfd p = {s->fd, POLLIN | POLLOUT, 0};
        if (s->rbuf_len == 0 && poll(&p, 1, 0) == 1 && p.revents == POLLOUT) {
            if (reused) *reused = true;
            putlog(LOG_DEBUG | LOG_ICAP, "reusing a pooled connection to %s:%d", host.c_str(), port);
            return s;
        }
        putlog(LOG_DEBUG | LOG_ICAP, "pooled connection to %s:%d closed by the server", host.c_str(), port);
        net_linger_off(s->fd);
    }
    int fd = net_connect(host.c_str(), port, CLIENT_POOL_TIMEOUT);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: connection to %s:%d", "failed", host.c_str(), port);
        return nullptr;
    }
    putlog(LOG_DEBUG | LOG_ICAP, "%s: connection to %s:%d", "successful", host.c_str(), port);
    return std::make_unique<Socket>(fd);
}

uint64_t get_max_preview(uint32_t modes, const std::string& host, const std::string& service, int port,
                         bool* answered) {
    if (answered) *answered = false;
    std::string path = service.empty() || service.front() == '/' ? service : "/" + service;
    std::unique_ptr<Socket> s = get_icap_socket(host, port, nullptr, false);
    if (!s) return ICAP_PREVIEW_NONE;
    const char* name = (modes & ICAP_RESPMOD) ? "RESPMOD" : "REQMOD";
    const std::string request = "OPTIONS icap://" + host + ":" + std::to_string(port) + path +
                                " ICAP/1.0\r\nHost: " + host + ":" + std::to_string(port) +
                                "\r\nUser-Agent: Velostrim ICAP Client/" + VELOSTRIM_VERSION +
                                "\r\nConnection: keep-alive\r\n\r\n";
    Deadline d(ICAP_OPTIONS_TIMEOUT);
    std::optional<std::string> text;
    if (send_pieces(*s, {request}, d) != Sent::Broken) text = read_answer_header(*s, d, nullptr);
    if (!text) {
        putlog(LOG_ERROR | LOG_ICAP, "no response for OPTIONS query");
        net_linger_off(s->fd);
        return ICAP_PREVIEW_NONE;
    }
    if (log_enabled(LOG_DEBUG | LOG_ICAP))
        putlog(LOG_DEBUG | LOG_ICAP, "%s: options-query: response:\n%s", name, dump(*text).c_str());
    std::unique_ptr<HEADER> h = http_header_parse_response(*text);
    if (h)
        putlog(LOG_DEBUG | LOG_ICAP, "%s: options-query response: %d: %s", name, h->code,
               h->code == 100 ? "send body" : "get out");
    if (!h || h->code != 200) {
        putlog(LOG_ERROR | LOG_ICAP, "failed to get response for options query");
        net_linger_off(s->fd);
        return ICAP_PREVIEW_NONE;
    }
    if (answered) *answered = true;
    uint64_t preview = ICAP_PREVIEW_NONE;
    if (const std::string* value = header_value(*h, "Preview")) {
        putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", "Preview", icap_log_value(*value).c_str());
        uint64_t v = 0;
        bool ok = !value->empty() && value->size() <= 19;
        for (char ch : *value) {
            if (ch < '0' || ch > '9') ok = false;
            else v = v * 10 + static_cast<uint64_t>(ch - '0');
        }
        if (ok) preview = v;
    }
    // An options body would still be on the connection: only an answer
    // without one leaves it clean for the next exchange.
    Encapsulation e;
    const bool bodiless = !h->encapsulated ||
                          (encapsulation_parse(*h->encapsulated, e) && e.null_body == 0 && e.req_hdr < 0 &&
                           e.res_hdr < 0 && e.req_body < 0 && e.res_body < 0);
    if (bodiless && s->rbuf_len == 0 && h->keepalive != 0 && global && global->serverpool)
        global->serverpool->Add(std::move(s), "icap", host, port, std::nullopt, std::nullopt, SERVERPOOL_SHARED);
    else
        net_linger_off(s->fd);
    putlog(LOG_ICAP, "%s:%d/%s preview size set to: %zu", host.c_str(), port,
           path.empty() ? "" : path.c_str() + 1, static_cast<std::size_t>(preview));
    return preview;
}

IcapOutcome protocol_icap(CONNECTION_T* c, Filebuf* body, uint32_t mode, const ICAP& entry, uint64_t preview) {
    if (!c || !c->request || (mode == ICAP_RESPMOD && !c->response)) return IcapOutcome::Unchanged;
    Exchange exchange(c, body, mode, entry, preview);
    return exchange.run();
}

// ---------------------------------------------------------------- section

ICAPSection::ICAPSection() : Section("icap", 0), registration_(name_get(), ICAP_PROCESSORS) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"service"});
    entries_expect("service", ENTRY_FIELDS);
    std::unique_lock<const Section> guard(*this);
    update();
}

std::string ICAPSection::probe_key(const ICAP& entry) {
    return entry.host + ":" + std::to_string(entry.port) + entry.service;
}

uint64_t ICAPSection::probe(const ICAP& entry) {
    bool answered = false;
    uint64_t preview = get_max_preview(entry.modes, entry.host, entry.service, entry.port, &answered);
    std::lock_guard<std::mutex> guard(probes_lock_);
    Probe& p = probes_[probe_key(entry)];
    p.answered = answered;
    p.preview = preview;
    p.when = time(nullptr);
    return preview;
}

void ICAPSection::prepare(pugi::xml_document& document, int) {
    // A configuration slave takes its configuration as it comes, often:
    // its services are not asked.
    if (slave) return;
    FieldVector globals_template;
    std::optional<Subsection> kind;
    {
        std::shared_lock<const Section> guard(*this);
        globals_template = globals;
        const Subsection& s = subsections[0];
        kind.emplace(s.enabled, s.section, s.name, s.comment, s.desc, s.fields);
    }
    XmlElement section_cursor(document, name_get());
    if (!section_cursor.full()) return;
    try {
        globals_template[G_ENABLED].load(section_cursor);
    } catch (const ConfigError&) {
    }
    if (globals_template[G_ENABLED].int_value == 0) return;
    std::vector<ICAP> wanted;
    XmlElement cursor(document, name_get(), kind->name);
    if (cursor.full()) {
        do {
            Item item(*kind, &cursor);
            ICAP e = icap_from(item.fields);
            if (e.usable()) wanted.push_back(std::move(e));
        } while (cursor.next());
    }
    std::vector<std::string> asked;
    for (const ICAP& e : wanted) {
        std::string key = probe_key(e);
        if (std::find(asked.begin(), asked.end(), key) != asked.end()) continue;
        asked.push_back(key);
        probe(e);
    }
}

void ICAPSection::update() {
    auto config = std::make_shared<IcapConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    {
        std::lock_guard<std::mutex> guard(probes_lock_);
        for (const Item& item : subsections[0].items) {
            ICAP e = icap_from(item.fields);
            auto known = probes_.find(probe_key(e));
            if (known != probes_.end()) e.preview = known->second.preview;
            config->entries.push_back(std::move(e));
        }
    }
    config_.replace(std::move(config));
}

uint64_t ICAPSection::preview_for(const ICAP& entry) {
    {
        std::lock_guard<std::mutex> guard(probes_lock_);
        auto known = probes_.find(probe_key(entry));
        if (known != probes_.end() &&
            (known->second.answered || time(nullptr) - known->second.when < ICAP_PROBE_RETRY))
            return known->second.preview;
        if (slave) return entry.preview;
        // Asked now; other workers meanwhile use what is known.
        Probe& p = probes_[probe_key(entry)];
        p.when = time(nullptr);
    }
    return probe(entry);
}

bool IcapConfig::applies(const CONNECTION_T* c, const ICAP& e, uint32_t mode) const {
    return enabled && !(c->bypass & BYPASS_ICAP) && e.usable() && (e.modes & mode) &&
           profile_find(c->profiles, e.profiles);
}

bool ICAPSection::check_match(const CONNECTION_T* c, uint32_t mode) const {
    const std::shared_ptr<const IcapConfig> config = config_.get();
    for (const ICAP& e : config->entries)
        if (config->applies(c, e, mode)) return true;
    return false;
}

std::vector<ICAP> ICAPSection::matching(const CONNECTION_T* c, uint32_t mode) const {
    std::vector<ICAP> out;
    const std::shared_ptr<const IcapConfig> config = config_.get();
    for (const ICAP& e : config->entries)
        if (config->applies(c, e, mode)) out.push_back(e);
    return out;
}

int ICAPSection::process(CONNECTION_T* c, Filebuf* body, uint32_t mode) {
    // The chain is chosen from a snapshot before the first exchange, and
    // every service talked to with no section lock held.
    const std::shared_ptr<const IcapConfig> config = config_.get();
    std::vector<const ICAP*> chain;
    for (const ICAP& e : config->entries)
        if (config->applies(c, e, mode)) chain.push_back(&e);
    if (chain.empty()) return 0;
    putlog(LOG_DEBUG | LOG_ICAP, "processing %s", mode == ICAP_REQMOD ? "requests" : "response");
    for (const ICAP* service : chain) {
        const ICAP& e = *service;
        uint64_t preview = preview_for(e);
        IcapOutcome outcome = protocol_icap(c, body, mode, e, preview);
        if (outcome == IcapOutcome::Answered) return 1;
        // A reported infection is the last word on the message.
        if (outcome == IcapOutcome::Verdict) break;
    }
    return 0;
}

// ---------------------------------------------------------------- processors

int icap_reqmod(CONNECTION_T* c, Filebuf* buffer) {
    if (!icap_section || !c->request || interface_request(c)) return 0;
    return icap_section->process(c, buffer, ICAP_REQMOD);
}

int icap_respmod(CONNECTION_T* c, Filebuf* buffer) {
    if (!icap_section || !c->response || !c->request || interface_request(c)) return 1;
    HEADER& r = *c->response;
    r.chunked = 0;
    r.content_length = buffer ? buffer->size : 0;
    r.flags |= HDR_LENGTH;
    icap_section->process(c, buffer, ICAP_RESPMOD);
    return 1;
}

int icap_buffcheck(CONNECTION_T* c, Filebuf*) {
    if (!icap_section || interface_request(c)) return 0;
    return icap_section->check_match(c, ICAP_RESPMOD) ? 1 : 0;
}

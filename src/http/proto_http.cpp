// The HTTP exchange with the upstream.
//
// Owns nothing that outlives a request: the response record it reads lives
// from the response header to the end of protocol_http, and the upstream
// socket it makes belongs to the connection (the worker later pools or
// closes it). No locks of its own; sections, the template table and the
// upstream pool take theirs.
//
// Framing is where a proxy can go wrong quietly, so it is decided in one
// place (body_framing) and never guessed: a body whose end the proxy did not
// see is never presented to the client as complete. A short Content-Length
// body leaves the client connection to be closed; a chunked one ends without
// its last chunk; a body of unknown length goes to an HTTP/1.1 client in
// chunked coding for the same reason, and to an HTTP/1.0 client delimited by
// the close. Hop-by-hop header lines never cross the proxy in either
// direction.

#include "http/proto_http.h"

#include <poll.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <ctime>
#include <string_view>
#include <vector>

#include "config/general.h"
#include "core/connection.h"
#include "core/global.h"
#include "core/modules.h"
#include "core/settings.h"
#include "http/cache_access.h"
#include "http/header.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/proto_connect.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "log/logentry.h"
#include "log/stats.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/relay.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "net/socks.h"

namespace {

// ------------------------------------------------------------ small helpers

bool method_is(const HEADER* h, const char* method) { return h && h->method && iequals(*h->method, method); }

// RFC 9110 9.2.2: only these may be sent again without the client asking.
bool idempotent(const HEADER* h) {
    for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (method_is(h, m)) return true;
    return false;
}

std::string server_name(const CONNECTION_T* c) {
    return c->request && c->request->host && !c->request->host->empty() ? *c->request->host : "server";
}

bool announces_body(const HEADER* h) {
    return h && (((h->flags & HDR_LENGTH) && h->content_length > 0) || h->chunked);
}

bool has_url_command(const CONNECTION_T* c, const char* name) {
    for (const url_command_t& u : c->url_commands)
        if (iequals(u.name, name)) return true;
    return false;
}

// The download buffer: never more than one Filebuf holds.
uint64_t maxdbuffer(const CONNECTION_T* c) {
    return std::min<uint64_t>(general_section ? general_section->maxdbuffer_get(c) : 0, FILEBUF_MAX_SIZE - 1);
}
uint64_t maxubuffer(const CONNECTION_T* c) { return general_section ? general_section->maxubuffer_get(c) : 0; }

// The Accept-Encoding the client sent. The request's member may have been
// replaced (the proxy asking for a coding) or removed (the proxy wanting
// the body as it is); the line as received stays in the list.
std::optional<std::string> client_accept_encoding(const CONNECTION_T* c) {
    if (!c->request) return std::nullopt;
    for (const HTTP_HEADER& line : c->request->headers)
        if (iequals(line.name, "Accept-Encoding")) return line.value;
    return c->request->accept_encoding;
}

// ------------------------------------------------------------ hop-by-hop lines

// Members a Connection line can name (RFC 9110 7.6.1: a proxy removes every
// field the Connection field lists). The framing fields and Host are
// decided before this and stay.
struct NamedMember {
    std::string_view name;
    std::optional<std::string> HEADER::*member;
};
constexpr NamedMember CONNECTION_NAMEABLE[] = {
    {"Content-Encoding", &HEADER::content_encoding},   {"Accept-Encoding", &HEADER::accept_encoding},
    {"Location", &HEADER::location},                   {"Referer", &HEADER::referer},
    {"User-Agent", &HEADER::user_agent},               {"Cache-Control", &HEADER::cache_control},
    {"Expires", &HEADER::expires},                     {"If-Modified-Since", &HEADER::if_modified_since},
    {"Last-Modified", &HEADER::last_modified},         {"Range", &HEADER::range},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate}, {"Proxy-Authorization", &HEADER::proxy_authorization},
    {"Via", &HEADER::via},                             {"X-Forwarded-For", &HEADER::x_forwarded_for},
    {"Age", &HEADER::age},                             {"Authorization", &HEADER::authorization},
    {"WWW-Authenticate", &HEADER::www_authenticate},   {"X-Cache", &HEADER::x_cache},
    {"Warning", &HEADER::warning},                     {"Content-Type", &HEADER::content_type_full},
};

// Lines that belong to one hop whatever the Connection line says (RFC 9110
// 7.6.1); the parser already keeps most of them from being written back.
// A transfer coding other than chunked stays: the body keeps it, and the
// client must know.
constexpr std::string_view HOP_BY_HOP[] = {"Connection", "Proxy-Connection", "Keep-Alive", "TE", "Trailer",
                                           "Upgrade"};

void hop_by_hop_remove(HEADER& h) {
    std::vector<std::string> named;
    for (const HTTP_HEADER& line : h.headers) {
        if (!iequals(line.name, "Connection") && !iequals(line.name, "Proxy-Connection")) continue;
        std::string_view value = line.value;
        while (!value.empty()) {
            std::size_t comma = value.find(',');
            std::string_view token = value.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            if (!token.empty() && !iequals(token, "close") && !iequals(token, "keep-alive") &&
                !iequals(token, "Content-Length") && !iequals(token, "Transfer-Encoding") && !iequals(token, "Host"))
                named.emplace_back(token);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    auto drop = [&named](const HTTP_HEADER& line) {
        if (!line.unparsed) return false;
        for (std::string_view name : HOP_BY_HOP)
            if (iequals(line.name, name)) return true;
        for (const std::string& name : named)
            if (iequals(line.name, name)) return true;
        return false;
    };
    h.headers.erase(std::remove_if(h.headers.begin(), h.headers.end(), drop), h.headers.end());
    for (const std::string& name : named)
        for (const NamedMember& m : CONNECTION_NAMEABLE)
            if (iequals(name, m.name)) {
                h.*(m.member) = std::nullopt;
                if (m.member == &HEADER::content_type_full) h.content_type.reset();
            }
}

// ------------------------------------------------------------ sockets

// A wait "without limit", in seconds.
constexpr int NO_LIMIT = 365 * 24 * 3600;

// Header lines from one socket of the connection. The whole header must
// arrive within `timeout` seconds (negative: no limit), so a peer that
// dribbles its header a byte at a time is cut off all the same.
class ConnectionLineSource : public HeaderLineSource {
public:
    ConnectionLineSource(Socket& socket, int timeout)
        : socket_(socket),
          deadline_(timeout < 0 ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + std::chrono::seconds(timeout)) {}

    HeaderLine GetLine(std::string& line, std::size_t max, int) override {
        line.clear();
        // A line may be as long as a whole header: the area is the thread's,
        // sized once and never cleared, so only what lines touch is in
        // memory.
        thread_local std::unique_ptr<char[]> area;
        thread_local std::size_t size = 0;
        if (size < max + 2) {
            area.reset(new char[max + 2]);
            size = max + 2;
        }
        int wait = 0;
        if (!wait_left(wait)) return HeaderLine::Timeout;
        ssize_t n = socket_.GetLine(area.get(), static_cast<ssize_t>(max + 1), wait);
        if (n > 0) {
            line.assign(area.get(), std::min(static_cast<std::size_t>(n), max));
            return HeaderLine::Line;
        }
        if (n == 0) return HeaderLine::Closed;
        return socket_.failed ? HeaderLine::Failed : HeaderLine::Timeout;
    }

    // The read-ahead buffer; when empty, one read within the deadline first.
    // Whatever that read meets (end of stream, failure, silence) the next
    // GetLine meets again and reports.
    std::string_view Buffered(int) override {
        int wait = 0;
        if (socket_.rbuf_len == 0 && !socket_.failed && wait_left(wait)) socket_.Read(nullptr, -1, wait);
        return {socket_.rbuf, socket_.rbuf_len};
    }

    void Skip(std::size_t count) override { socket_.Skip(count); }

private:
    // Seconds left until the deadline, rounded up, for one wait; false when
    // it has passed. Without a limit the wait is still a poll, so the
    // socket's mode does not matter.
    bool wait_left(int& wait) const {
        wait = NO_LIMIT;
        if (deadline_ == std::chrono::steady_clock::time_point::max()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        wait = static_cast<int>((left.count() + 999) / 1000);
        return true;
    }


    Socket& socket_;
    std::chrono::steady_clock::time_point deadline_;
};

// The calling thread's area for one outgoing message (a header, or a header
// and a small body), emptied for each use and kept between requests; one
// that grew large for an odd message is given back on the next use. A
// message is built and sent before the next one is started.
std::string& wire_area() {
    thread_local std::string area;
    if (area.capacity() > 32768) std::string().swap(area);
    area.clear();
    return area;
}

// A client that has closed or reset its connection (one that merely sent
// more bytes has not gone).
bool client_gone(const CONNECTION_T* c) {
    if (!c->client || (c->flags & CONN_NOCLIENT)) return false;
    if (c->client->failed) return true;
    struct pollfd p = {c->client->fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// A pooled connection is usable when it can be written and the server has
// neither closed it nor sent anything unasked (which would belong to no
// request).
bool pooled_usable(Socket& s) {
    if (s.fd < 0 || s.failed || s.rbuf_len > 0) return false;
    struct pollfd p = {s.fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 0) != 1) return false;
    return (p.revents & POLLOUT) && !(p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL));
}

// ------------------------------------------------------------ the read callback

}  // namespace

// Counts every response body block and enforces the transfer limit; aborts
// the read (and so the transfer) when the limit runs out. A response being
// stored goes into its cache object block by block; an object that cannot
// take a block is given up (only a prefetch, which exists for the cache,
// stops there).
int protocol_http_read_callback(void* arg, int length, const char* data) {
    auto* c = static_cast<CONNECTION_T*>(arg);
    if (length <= 0) return 0;
    if (c->cache && (c->flags & CONN_STORE)) {
        CacheAccess* cache = cache_access();
        if (cache && cache->add(c->cache, data, static_cast<std::size_t>(length)) < 0) {
            c->cache = nullptr;
            c->flags &= ~CONN_STORE;
            if (c->flags & CONN_PREFETCH) return -1;
        }
    }
    uint64_t n = static_cast<uint64_t>(length);
    c->bytes_received += n;
    c->transfer_limit = allowance_after(c->transfer_limit, n);
    if (c->transfer_limit == 0) {
        c->flags |= CONN_FAILED;
        return -1;
    }
    return 0;
}

namespace {

// The read callback on the upstream socket, registered by enable() until
// the guard ends (internal requests are not counted).
class ReadCallbackGuard {
public:
    explicit ReadCallbackGuard(CONNECTION_T* c) : c_(c) {}
    void enable() {
        if (!socket_ && c_->server && !(c_->flags & CONN_INTERNAL)) {
            socket_ = c_->server.get();
            id_ = socket_->CallBackAdd(protocol_http_read_callback, c_, SOCKET_EVENT_READ);
        }
    }
    ~ReadCallbackGuard() {
        // The socket may have been replaced or closed meanwhile.
        if (socket_ && c_->server.get() == socket_) socket_->CallBackRemove(id_);
    }
    ReadCallbackGuard(const ReadCallbackGuard&) = delete;
    ReadCallbackGuard& operator=(const ReadCallbackGuard&) = delete;

private:
    CONNECTION_T* c_;
    Socket* socket_ = nullptr;
    int id_ = 0;
};

// ------------------------------------------------------------ framing

enum class Framing {
    None,     // no body by definition (HEAD, 1xx, 204, 304)
    Length,   // Content-Length
    Chunked,  // chunked transfer coding
    Close,    // until the sender closes
};

Framing response_framing(const CONNECTION_T* c) {
    const HEADER* r = c->response;
    if (method_is(c->request.get(), "HEAD") || (r->code >= 100 && r->code < 200) || r->code == 204 || r->code == 304)
        return Framing::None;
    if (r->chunked) return Framing::Chunked;
    if (r->flags & HDR_LENGTH) return Framing::Length;
    return Framing::Close;
}

Framing request_framing(const HEADER* r) {
    if (r->chunked) return Framing::Chunked;
    if ((r->flags & HDR_LENGTH) && r->content_length > 0) return Framing::Length;
    return Framing::None;
}

// The socket bytes come from for a side, and the one they go to.
Socket* side_source(CONNECTION_T* c, int side) { return side ? c->server.get() : c->client.get(); }
Socket* side_destination(CONNECTION_T* c, int side) {
    if (side) return (c->flags & CONN_NOCLIENT) ? nullptr : c->client.get();
    return c->server.get();
}

int line_timeout(const CONNECTION_T* c) { return c->timeout > 0 ? c->timeout : GENERAL_DEFAULT_TIMEOUT; }

// The line end after a chunk's data.
bool chunk_end(CONNECTION_T* c, int side) {
    Socket* s = side_source(c, side);
    char line[4];
    if (!s || s->GetLine(line, sizeof line, line_timeout(c)) <= 0) return false;
    return line[0] == '\n' || (line[0] == '\r' && line[1] == '\n');
}

// The trailer section after the last chunk, through its blank line. The
// proxy keeps no trailer fields.
bool chunk_trailers(CONNECTION_T* c, int side) {
    Socket* s = side_source(c, side);
    char line[8];
    for (int lines = 0; s && lines < 100; lines++) {
        if (s->GetLine(line, sizeof line, line_timeout(c)) <= 0) return false;
        if (line[0] == '\n' || (line[0] == '\r' && line[1] == '\n')) return true;
    }
    return false;
}

// Walks a chunked body from `side`: reads each chunk-size line and hands
// the chunk's size to `data`, which moves the chunk's bytes and returns false
// to stop; consumes the line end after each chunk and the trailers after the
// last one. A broken line end or trailer marks the transfer failed.
// CHUNKS_DONE after the last chunk, CHUNKS_STOPPED when `data` stopped,
// CHUNKS_BAD_SIZE for an unreadable chunk-size line (the caller decides),
// CHUNKS_BROKEN for a broken line end or trailer.
enum ChunkWalk { CHUNKS_DONE, CHUNKS_STOPPED, CHUNKS_BAD_SIZE, CHUNKS_BROKEN };

template <typename Data>
ChunkWalk chunks_walk(CONNECTION_T* c, int side, Data&& data) {
    for (bool first = true;; first = false) {
        if (!first && !chunk_end(c, side)) {
            c->flags |= CONN_FAILED;
            return CHUNKS_BROKEN;
        }
        int64_t size = next_chunksize(c, side);
        if (size < 0) return CHUNKS_BAD_SIZE;
        if (size == 0) {
            if (chunk_trailers(c, side)) return CHUNKS_DONE;
            c->flags |= CONN_FAILED;
            return CHUNKS_BROKEN;
        }
        if (!data(size)) return CHUNKS_STOPPED;
    }
}

// The last chunk of a chunked body, with no trailer fields.
constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

void write_last_chunk(Socket* dst) {
    if (!dst || dst->failed) return;
    dst->Write(LAST_CHUNK.data(), static_cast<ssize_t>(LAST_CHUNK.size()));
    dst->Flush();
}

// Reads a body piece by piece by its framing, for the paths that must look
// at the bytes on their way (decoding, buffering with a ceiling).
class BodyReader {
public:
    BodyReader(CONNECTION_T* c, int side, Framing framing, uint64_t length)
        : c_(c), side_(side), framing_(framing), left_(framing == Framing::Length ? length : 0) {
        if (framing == Framing::None || (framing == Framing::Length && length == 0)) done_ = true;
    }

    // Continues a chunked body in the middle of a chunk.
    void resume_chunk(uint64_t left) {
        left_ = left;
        started_ = true;
    }
    bool done() const { return done_; }

    // Up to `max` bytes of the body into `out`: the count, 0 at its end, -1
    // when it broke off (CONN_FAILED is set).
    ssize_t next(char* out, std::size_t max) {
        if (done_) return 0;
        Socket* s = side_source(c_, side_);
        if (!s) return fail();
        if (framing_ == Framing::Chunked && left_ == 0) {
            if (started_ && !chunk_end(c_, side_)) return fail();
            int64_t size = next_chunksize(c_, side_);
            if (size < 0) return fail();
            if (size == 0) {
                if (!chunk_trailers(c_, side_)) return fail();
                done_ = true;
                return 0;
            }
            left_ = static_cast<uint64_t>(size);
            started_ = true;
        }
        std::size_t want = max;
        if (framing_ != Framing::Close) want = static_cast<std::size_t>(std::min<uint64_t>(want, left_));
        // Bytes already read ahead are taken without waiting for more.
        if (s->rbuf_len > 0) want = std::min(want, s->rbuf_len);
        ssize_t got = s->Read(out, static_cast<ssize_t>(want), c_->ctimeout > 0 ? c_->ctimeout : 60);
        if (got == 0 && framing_ == Framing::Close) {
            done_ = true;
            return 0;
        }
        if (got <= 0) return fail();
        if (framing_ != Framing::Close) {
            left_ -= static_cast<uint64_t>(got);
            if (framing_ == Framing::Length && left_ == 0) done_ = true;
        }
        return got;
    }

private:
    ssize_t fail() {
        done_ = true;
        c_->flags |= CONN_FAILED;
        putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", c_->ip.c_str());
        return -1;
    }

    CONNECTION_T* c_;
    int side_;
    Framing framing_;
    uint64_t left_;
    bool started_ = false;
    bool done_ = false;
};

// Counts into the connection's bytes_sent the body bytes the client's
// connection takes while the meter lives: what its socket sends meanwhile,
// less what was queued there before and less `overhead` (header and chunk
// framing written meanwhile). For the senders of the exchange; the relay
// loops count their own.
class ClientMeter {
public:
    explicit ClientMeter(CONNECTION_T* c)
        : c_(c), s_(side_destination(c, SIDE_SERVER)), base_(s_ ? s_->bytes_out + s_->wbuf_len : 0) {}
    ~ClientMeter() {
        if (!s_) return;
        const uint64_t out = s_->bytes_out > base_ ? s_->bytes_out - base_ : 0;
        if (out > overhead) c_->bytes_sent += out - overhead;
    }
    ClientMeter(const ClientMeter&) = delete;
    ClientMeter& operator=(const ClientMeter&) = delete;

    uint64_t overhead = 0;

private:
    CONNECTION_T* c_;
    Socket* s_;
    uint64_t base_;
};

// Writes body bytes to the client in the framing its response header
// announced.
bool client_write(CONNECTION_T* c, const char* data, std::size_t length, bool chunked) {
    Socket* s = side_destination(c, SIDE_SERVER);
    if (!s || s->failed || length == 0) return s && !s->failed;
    return net_write_chunk(s, data, length, chunked);
}

// ------------------------------------------------------------ streamed decoding

// Inflates a gzip or deflate body as it passes.
class StreamInflater {
public:
    explicit StreamInflater(bool gzip) : gzip_(gzip) {}
    ~StreamInflater() {
        if (ready_) inflateEnd(&z_);
    }
    StreamInflater(const StreamInflater&) = delete;
    StreamInflater& operator=(const StreamInflater&) = delete;

    // Feeds `length` bytes; `emit` gets every piece of output. False on
    // corrupt input.
    template <typename Emit>
    bool feed(const char* data, std::size_t length, Emit emit) {
        if (finished_ || length == 0) return true;
        if (!ready_) {
            // "deflate" is meant as a zlib stream (RFC 9110 8.4.1.2) but is
            // often sent raw; the zlib header tells them apart.
            int bits = 16 + MAX_WBITS;
            if (!gzip_) {
                const auto* u = reinterpret_cast<const unsigned char*>(data);
                bool zlib = length >= 2 && (u[0] & 0x0f) == 8 && ((u[0] << 8) | u[1]) % 31 == 0;
                bits = zlib ? MAX_WBITS : -MAX_WBITS;
            }
            if (inflateInit2(&z_, bits) != Z_OK) return false;
            ready_ = true;
        }
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(length);
        char out[16384];
        while (z_.avail_in > 0 && !finished_) {
            z_.next_out = reinterpret_cast<Bytef*>(out);
            z_.avail_out = sizeof out;
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
            std::size_t produced = sizeof out - z_.avail_out;
            if (produced && !emit(out, produced)) return false;
            if (rc == Z_STREAM_END) finished_ = true;
            if (rc == Z_BUF_ERROR && produced == 0) break;
        }
        return true;
    }
    bool finished() const { return finished_; }

private:
    z_stream z_{};
    bool gzip_;
    bool ready_ = false;
    bool finished_ = false;
};

// ------------------------------------------------------------ sending the request

// The request header and body to the upstream. False when the client went
// away while its body was relayed.
bool send_request_header(CONNECTION_T* c) {
    return header_send(*c->request, c, SIDE_SERVER, c->forward_type == 0 ? HDR_MODE_PROXY : HDR_MODE_ORIGIN) >= 0;
}

// Sends a buffered body, or relays one still on the client connection.
// Returns whether anything was sent that the upstream must answer without a
// time limit (a body of some size).
bool send_request_body(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    Framing framing = request_framing(r);
    if (framing == Framing::None) return false;
    const bool buffered = c->post_body && !(c->flags & CONN_UNBUFFERED_POST) && framing == Framing::Length;
    if (buffered) {
        putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d sending buffered POST body from client to server", "protocol_http",
               __LINE__);
        c->server->Blocking(true);
        ssize_t sent = net_filebuf_send(*c->post_body, c, RELAY_TO_SERVER);
        putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d sent buffered POST body %d bytes from client to server", "protocol_http",
               __LINE__, static_cast<int>(sent));
        return c->post_body->size > 0;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d starting unbuffered transfer of POST body from client to server",
           "protocol_http", __LINE__);
    // What was read of a chunked body before it outgrew the upload buffer
    // goes first, as one chunk.
    if (framing == Framing::Chunked && c->post_body && c->post_body->size > 0)
        net_filebuf_send_chunked_p(*c->post_body, c, RELAY_TO_SERVER);
    http_transfer(c, SIDE_CLIENT);
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d completed unbuffered transfer of POST body from client to server",
           "protocol_http", __LINE__);
    return true;
}

// ------------------------------------------------------------ answering on failure

// Sends a page in place of the response, with the record filled for an
// upstream failure, and writes the record.
void answer_failure(CONNECTION_T* c, const char* page, int status) {
    c->client_keepalive = 0;
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    page_send(page, c, status);
    c->log.set_cachecode(16);
    c->log.set_peercode(1);
    c->log.status = status;
}

// The kind of peer that carries the stream, for log lines.
const char* tunnel_kind(const CONNECTION_T* c) {
    return c->forward_type == 1 ? "socks4" : c->forward_type == 2 ? "socks5" : "proxy";
}

// The peer's dialogue on the upstream socket, asking for a stream to
// `host`:`port`: 1, or a failure code.
int peer_dialogue(CONNECTION_T* c, const std::string& host, int port) {
    const int wait = c->ctimeout > 0 ? c->ctimeout : 60;
    if (c->forward_type == 1) return proxy_socks4(*c->server, host, port, username, wait);
    if (c->forward_type == 2) return proxy_socks5(*c->server, host, port, c->forward_user, c->forward_password, wait);
    return proxy_connect(c, host, port);
}

}  // namespace

// ================================================================== connecting

bool upstream_tunnelled(const CONNECTION_T* c) {
    return c->forward_host && (c->forward_type == 1 || c->forward_type == 2 || c->forward_type == 3);
}

std::unique_ptr<Socket> upstream_tunnel_open(CONNECTION_T* c, const std::string& host, int port) {
    if (!upstream_tunnelled(c)) return nullptr;
    const std::string& peer = *c->forward_host;
    const int peer_port = static_cast<int>(c->forward_port);
    in_addr_t source = network_section ? network_section->interface_select(c) : 0;
    int fd = net_connect(peer.c_str(), peer_port, source, c->ctimeout > 0 ? c->ctimeout : 60);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed to %s server: %s:%d", c->ip.c_str(),
               tunnel_kind(c), peer.c_str(), peer_port);
        return nullptr;
    }
    // The dialogue runs on the upstream socket: the connection's own one
    // stands aside meanwhile, with what the dialogue may change of its
    // state (a challenge answered for it is not one answered for this
    // stream).
    std::unique_ptr<Socket> own = std::move(c->server);
    const int keepalive = c->server_keepalive;
    const uint32_t tried = c->flags & CONN_PROXYAUTH_TRIED;
    c->flags &= ~CONN_PROXYAUTH_TRIED;
    c->server = std::make_unique<Socket>(fd);
    const int dialogue = peer_dialogue(c, host, port);
    std::unique_ptr<Socket> stream = std::move(c->server);
    c->server = std::move(own);
    c->server_keepalive = keepalive;
    c->flags = (c->flags & ~CONN_PROXYAUTH_TRIED) | tried;
    if (dialogue != 1 || !stream) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s protocol failed: server: %s:%d", c->ip.c_str(), tunnel_kind(c),
               peer.c_str(), peer_port);
        return nullptr;
    }
    return stream;
}

int protocol_start(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (!r || !r->host || r->host->empty()) {
        c->server_keepalive = 0;
        return NET_BADARGS;
    }
    c->server_keepalive = 1;
    const bool proxied = c->forward_type == 0 || c->forward_type == 1 || c->forward_type == 3;
    if (proxied && c->forward_host) {
        c->log.peer_host = *c->forward_host;
    } else {
        c->log.peer_host = *r->host;
        c->log.set_peercode(1);
    }

    std::string host = *r->host;
    int port = r->port;
    if (c->forward_type == 0 && c->forward_host) {
        host = *c->forward_host;
        port = static_cast<int>(c->forward_port);
    }
    // The pool keys a TLS connection as "https" also when the URL is plain
    // and the "https" command asked for TLS: a plain pooled connection
    // must never serve it, nor a TLS one a plain request.
    const std::string scheme = (c->flags & CONN_HTTPS_UPSTREAM) ? "https" : r->proto.value_or("http");
    const unsigned owner = c->private_id < 0 ? SERVERPOOL_SHARED : static_cast<unsigned>(c->private_id);
    const bool mine = c->private_id >= 0 && static_cast<unsigned>(c->private_id) == c->clientid;
    const bool body = announces_body(r);
    ServerPool* pool = global ? global->serverpool.get() : nullptr;

    if (pool && ((r->flags & HDR_AUTH) || (r->type != HEADER_CONNECT && !body))) {
        // Several connections to one place may have died together while idle
        // (a restarted server): each is tried before a new one is made. One
        // that a peer carries serves only requests for that peer and its
        // credentials.
        const PoolRoute route = serverpool_route(*c);
        while (std::unique_ptr<Socket> s = pool->Find(scheme, host, port, r->username, r->password, owner, route)) {
            if (pooled_usable(*s)) {
                c->server = std::move(s);
                c->flags |= CONN_REUSED;
                if (mine) pool->CloseMyTunnel(c->clientid);
                putlog(LOG_DEBUG | LOG_NETWORK, "reusing a %s socket from connection pool%s", mine ? "private" : "common",
                       body ? " for POST" : "");
                return c->server->fd;
            }
            net_linger_off(s->fd);
            s.reset();
            putlog(LOG_WARNING | LOG_NETWORK, "server pool returned an unusable socket");
        }
    } else if (body) {
        putlog(LOG_DEBUG | LOG_NETWORK, "not reusing %s outbound connection from pool for POST",
               mine ? "private" : "common");
    }

    std::string target = host;
    int target_port = port;
    if (c->forward_type != 4 && c->forward_host) {
        target = *c->forward_host;
        target_port = static_cast<int>(c->forward_port);
    }
    in_addr_t source = network_section ? network_section->interface_select(c) : 0;
    int fd = net_connect(target.c_str(), target_port, source, c->ctimeout > 0 ? c->ctimeout : 60);
    if (c->forward_type == 0 && c->forward_host) {
        if (fd < 0) putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s]connection to proxy server failed", c->ip.c_str());
    } else if (c->forward_type == 4 || !c->forward_host) {
        putlog(fd < 0 ? LOG_ERROR | LOG_NETWORK : LOG_DEBUG | LOG_NETWORK, "[IP:%s] net_connect %s: server: %s:%d fd:%d",
               c->ip.c_str(), fd < 0 ? "failed" : "successful", target.c_str(), target_port, fd);
    } else if (fd < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed to %s server: %s:%d", c->ip.c_str(),
               tunnel_kind(c), target.c_str(), target_port);
    }
    if (fd < 0) {
        c->server_keepalive = 0;
        return fd;
    }
    c->server = std::make_unique<Socket>(fd);
    if (upstream_tunnelled(c)) {
        // Through a SOCKS server or a proxy that only tunnels, the stream to
        // the request's host is asked for first. Every failed dialogue is
        // "noconnect".
        if (peer_dialogue(c, *r->host, r->port) != 1) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s protocol failed: server: %s:%d", c->ip.c_str(),
                   tunnel_kind(c), target.c_str(), target_port);
            c->server.reset();
            c->server_keepalive = 0;
            return PROTO_NOCONNECT;
        }
        // The tunnel stands for this request only.
        c->server_keepalive = 1;
    }
    if (mine && pool) pool->CloseMyTunnel(c->clientid);
    // An https:// URL fetched by the proxy itself never travels in the
    // clear: TLS on a direct connection, or inside the stream to the host
    // that a tunnelling proxy or a SOCKS server made.
    if (scheme == "https" && (c->forward_type != 0 || !c->forward_host))
        c->flags |= CONN_HTTPS_UPSTREAM;
    if (c->flags & CONN_HTTPS_UPSTREAM) {
        if (!c->server->Encrypt(1, *r->host, c->ctimeout > 0 ? c->ctimeout : TLS_HANDSHAKE_TIMEOUT)) {
            c->server.reset();
            c->server_keepalive = 0;
            return PROTO_NOCONNECT;
        }
    }
    return fd;
}

int upstream_proxy_reconnect(CONNECTION_T* c) {
    if (c->server) {
        net_linger_off(c->server->fd);
        c->server.reset();
    }
    c->server_keepalive = 0;
    if (!c->forward_host) return NET_BADARGS;
    in_addr_t source = network_section ? network_section->interface_select(c) : 0;
    int fd = net_connect(c->forward_host->c_str(), static_cast<int>(c->forward_port), source,
                         c->ctimeout > 0 ? c->ctimeout : 60);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed to proxy server: %s:%d", c->ip.c_str(),
               c->forward_host->c_str(), static_cast<int>(c->forward_port));
        return fd;
    }
    c->server = std::make_unique<Socket>(fd);
    c->server_keepalive = 1;
    return fd;
}

int protocol_reconnect(CONNECTION_T* c) {
    if (c->server) {
        net_linger_off(c->server->fd);
        c->server.reset();
    }
    if (c->client && !(c->flags & CONN_NOCLIENT)) c->client->Flush();
    c->flags &= ~CONN_REUSED;
    return protocol_start(c);
}

// ================================================================== headers on a connection

std::optional<std::string> header_get(CONNECTION_T* c, int side, int timeout, int* status) {
    Socket* s = side ? c->server.get() : c->client.get();
    if (!s) {
        if (status) *status = HG_NONE;
        return std::nullopt;
    }
    std::string peer = side ? server_name(c) : c->ip;
    ConnectionLineSource source(*s, timeout);
    HeaderGetOptions options;
    options.peer = peer;
    options.timeout = timeout;
    return header_get(source, options, status);
}

ssize_t header_send(const HEADER& h, CONNECTION_T* c, int side, int mode) {
    if (side == SIDE_CLIENT && (c->flags & CONN_NOCLIENT)) return 0;
    std::string& wire = wire_area();
    header_write(wire, h, write_context(c), mode);
    Socket* s = side ? c->server.get() : c->client.get();
    ssize_t sent = -1;
    if (s && !s->failed) {
        s->Write(wire.data(), static_cast<ssize_t>(wire.size()));
        // What could not go out at once is pushed now; with nothing left the
        // socket keeps its mode.
        if (s->wbuf_len > 0) s->Flush();
        if (!s->failed) sent = static_cast<ssize_t>(wire.size());
    }
    if (log_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "sent[%zd(%zu/%zu)] to %s:\n%s", sent, wire.size(), wire.capacity(),
               (side ? server_name(c) : c->ip).c_str(), header_log_text(wire).c_str());
    if (sent < 0) {
        putlog(LOG_ERROR | LOG_HEADER, "failed to send the headers to %s", (side ? server_name(c) : c->ip).c_str());
        if (side) {
            if (c->request && c->request->host) net_dns_purge(c->request->host->c_str());
            if (s) s->failed = true;
        } else if (s) {
            s->failed = true;
        }
        c->flags |= CONN_FAILED;
    }
    return sent;
}

// ================================================================== keep-alive

void keepalive_check_client(CONNECTION_T* c) {
    if (c->flags & (CONN_FAILED | CONN_NOCLIENT)) {
        c->client_keepalive = 0;
        c->server_keepalive = 0;
        return;
    }
    const HEADER* r = c->request.get();
    c->client_keepalive = r && r->type != HEADER_CONNECT && r->keepalive != 0 && r->proxy_keepalive != 0 ? 1 : 0;
}

void keepalive_check_server(CONNECTION_T* c) {
    const HEADER* r = c->response;
    if (!r) return;
    if (c->flags & CONN_FAILED) {
        c->client_keepalive = 0;
        c->server_keepalive = 0;
    } else if (!(r->flags & HDR_LENGTH) && !r->chunked && response_framing(c) != Framing::None) {
        // The body ends when the upstream closes.
        c->client_keepalive = 0;
        c->server_keepalive = 0;
    } else if (!c->server || c->server->failed || r->keepalive == 0 ||
               (r->code > 200 && r->code < 300 && response_framing(c) != Framing::None)) {
        // A 2xx other than 200 ends the upstream connection when a body
        // follows; a 204, or an answer to HEAD, has none that could be
        // misread.
        c->server_keepalive = 0;
    } else if (c->request && (c->request->keepalive == 0 || c->client_keepalive == 0)) {
        // The request went out with "Connection: close" (RFC 9112 9.6: no
        // further request may follow on it), whatever the upstream answers.
        c->server_keepalive = 0;
    } else {
        c->server_keepalive =
            r->keepalive == 1 || r->proxy_keepalive == 1 || (r->version == 2 && r->keepalive != 0 && r->proxy_keepalive != 0)
                ? 1
                : 0;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d connection->keepalive_server = %d", "keepalive_check_server", __LINE__,
           c->server_keepalive);
}

// ================================================================== request side

namespace {

// Sends the response a processor made in place of the exchange.
void send_processor_answer(CONNECTION_T* c, Filebuf* buffer) {
    HEADER* r = c->request.get();
    const bool body_read = buffer && buffer->size > 0;
    if (r && !body_read && !(c->flags & CONN_UNBUFFERED_POST) && (r->flags & HDR_LENGTH) && r->content_length > 0 &&
        r->content_length <= maxubuffer(c)) {
        putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it", "process_auth", __LINE__);
        http_transfer_discard(c, SIDE_CLIENT);
    } else if (r && !body_read && announces_body(r)) {
        // A body left unread on the connection would be read as the next
        // request.
        c->client_keepalive = 0;
    }
    HEADER* answer = c->response;
    answer->content_length = buffer ? buffer->size : 0;
    answer->flags |= HDR_LENGTH;
    answer->chunked = 0;
    header_send(*answer, c, SIDE_CLIENT, HDR_MODE_CLIENT);
    if (buffer && buffer->size > 0) http_send_body(c, buffer);
    connection_response_clear(c);
}

void user_bookkeeping(CONNECTION_T* c) {
    if (c->username.empty()) return;
    c->log.username = c->username;
    c->variables["USERNAME"] = c->username;
}

// A body read into the buffer is sent with its size.
void body_as_length(CONNECTION_T* c, Filebuf* buffer) {
    HEADER* r = c->request.get();
    if (!r || !buffer || buffer->size == 0 || (c->flags & CONN_UNBUFFERED_POST)) return;
    r->chunked = 0;
    r->content_length = buffer->size;
    r->flags |= HDR_LENGTH;
}

}  // namespace

bool process_auth(CONNECTION_T* c, Filebuf* buffer) {
    run_processors(PROC_AUTH, c, buffer);
    user_bookkeeping(c);
    if (c->response) {
        send_processor_answer(c, buffer);
        return false;
    }
    body_as_length(c, buffer);
    return !(c->auth_flags & AUTH_PENDING);
}

bool process_request(CONNECTION_T* c, Filebuf* buffer) {
    run_processors(PROC_AUTH, c, buffer);
    user_bookkeeping(c);
    if (!c->response) run_processors(PROC_REQMOD, c, buffer);
    if (c->response) {
        send_processor_answer(c, buffer);
        return false;
    }
    body_as_length(c, buffer);
    return true;
}

bool process_response(CONNECTION_T* c, Filebuf* buffer) {
    if (run_processors(PROC_RESPCHECK, c, buffer) == 1) {
        c->log.set_cachecode(9);
        c->log.status = 403;
        return false;
    }
    // The cache object is not marked here: CACHE_CLEAN says a scanner read
    // the whole body and found it clean, which only the scanner knows.
    run_processors(PROC_RESPMOD, c, buffer);
    return true;
}

void http_expect_continue(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (!r || !announces_body(r) || !c->client || (c->flags & CONN_NOCLIENT)) return;
    auto it = std::find_if(r->headers.begin(), r->headers.end(),
                           [](const HTTP_HEADER& l) { return iequals(l.name, "Expect"); });
    if (it == r->headers.end()) return;
    // RFC 9110 10.1.1: only 100-continue is an expectation anyone knows.
    if (r->version == 2 && iequals(it->value, "100-continue")) {
        c->client->Write("HTTP/1.1 100 Continue\r\n\r\n", 25);
        c->client->Flush();
    }
    r->headers.erase(it);
}

bool http_request_body(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (!c->post_body) c->post_body = std::make_unique<Filebuf>();
    if (!r) return true;
    const uint64_t limit = maxubuffer(c);
    if ((r->flags & HDR_LENGTH) && r->content_length > 0 && !r->chunked) {
        c->post_length = static_cast<int64_t>(r->content_length);
        if (r->content_length > limit) {
            c->flags |= CONN_UNBUFFERED_POST;
            putlog(LOG_DEBUG | LOG_REQUEST, "[IP: %s] content (%zu) exceeds maximum upload buffer size (%zu)",
                   c->ip.c_str(), static_cast<std::size_t>(r->content_length), static_cast<std::size_t>(limit));
            return true;
        }
        c->post_body = http_transfer_filebuf(c, SIDE_CLIENT);
        putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", "handle_request", __LINE__,
               static_cast<std::size_t>(c->post_body->size));
        return !(c->flags & CONN_FAILED);
    }
    if (!r->chunked) return true;
    ChunkWalk walk = chunks_walk(c, SIDE_CLIENT, [&](int64_t size) {
        if (c->post_body->size + static_cast<uint64_t>(size) > limit) {
            // Too large to hold: the chunk-size line goes back, and the rest of
            // the body is relayed in its chunked framing.
            char line[24];
            int n = snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(size));
            c->client->PushFront(line, static_cast<std::size_t>(n));
            c->flags |= CONN_UNBUFFERED_POST;
            return false;
        }
        return net_filebuf_read(c->post_body.get(), c, RELAY_FROM_CLIENT, size) != 0;
    });
    if (walk == CHUNKS_DONE) {
        body_as_length(c, c->post_body.get());
        if (c->post_body->size == 0) {
            r->chunked = 0;
            r->content_length = 0;
            r->flags |= HDR_LENGTH;
        }
        c->post_length = static_cast<int64_t>(c->post_body->size);
        return true;
    }
    if (walk == CHUNKS_STOPPED && (c->flags & CONN_UNBUFFERED_POST)) return true;
    c->flags |= CONN_FAILED;
    c->client_keepalive = 0;
    return false;
}

int max_forwards_check(HEADER& request) {
    const bool options = method_is(&request, "OPTIONS");
    if (!options && !method_is(&request, "TRACE")) return 0;
    HTTP_HEADER* field = nullptr;
    for (HTTP_HEADER& line : request.headers) {
        if (!iequals(line.name, "Max-Forwards")) continue;
        // Two of them give no count to trust.
        if (field) return 0;
        field = &line;
    }
    if (!field || field->value.empty()) return 0;
    // Max-Forwards = 1*DIGIT. Anything else, or a count beyond 64 bits that
    // no chain of proxies could use up, is not the proxy's to interpret: the
    // line goes on unchanged, as if the proxy did not know the field.
    uint64_t hops = 0;
    for (char ch : field->value) {
        if (ch < '0' || ch > '9') return 0;
        const auto digit = static_cast<uint64_t>(ch - '0');
        if (hops > (UINT64_MAX - digit) / 10) return 0;
        hops = hops * 10 + digit;
    }
    if (hops == 0) return options ? 200 : 405;
    field->value = std::to_string(hops - 1);
    return 0;
}

namespace {

// The methods the proxy relays, for the Allow line of its own answers. A
// TRACE with its count run out is not echoed back (the echo would carry the
// client's credentials and cookies into a page), so the 405 names the others.
constexpr const char* RELAYED_METHODS = "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS, TRACE";
constexpr const char* RELAYED_METHODS_BUT_TRACE = "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS";

}  // namespace

bool max_forwards_answer(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (!r) return false;
    const int status = max_forwards_check(*r);
    if (status == 0) return false;
    putlog(LOG_REQUEST, "[IP:%s] %s %s answered by the proxy: Max-Forwards 0", c->ip.c_str(),
           r->method.value_or("").c_str(), r->url.value_or("").c_str());
    // A body still on the client connection would be read as the next
    // request.
    if (c->flags & CONN_UNBUFFERED_POST) c->client_keepalive = 0;
    std::unique_ptr<HEADER> answer = header_new();
    answer->type = HEADER_RESPONSE;
    answer->code = status;
    answer->headers.push_back({1, "Allow", status == 200 ? RELAYED_METHODS : RELAYED_METHODS_BUT_TRACE});
    answer->flags |= HDR_LENGTH;
    header_send(*answer, c, SIDE_CLIENT, HDR_MODE_CLIENT);
    // The answer came from the proxy itself, as a refusal's does.
    c->log.set_peercode(1);
    c->log.peer_host = "velostrim";
    c->log.status = status;
    c->log.size = 0;
    log_write(c);
    return true;
}

// ================================================================== response side

bool accepts_encoded_content(CONNECTION_T* c) {
    if (!(c->flags & CONN_ENCODED)) {
        std::optional<std::string> ae = client_accept_encoding(c);
        if (ae && (s_strcasestr(*ae, "gzip") != std::string_view::npos ||
                   s_strcasestr(*ae, "deflate") != std::string_view::npos))
            return true;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] client doesn't support encoded content", c->ip.c_str());
    return false;
}

namespace {

// Whether the proxy compresses this response for the client.
bool compression_applies(CONNECTION_T* c) {
    const HEADER* r = c->response;
    if (!general_section || general_section->compressout_get(c) != 1) return false;
    if (!client_accept_encoding(c) || !r->content_type || r->content_encoding) return false;
    return accepts_encoded_content(c) && general_section->encodemime_check(c, *r->content_type) == 1;
}

}  // namespace

bool buffer_check(CONNECTION_T* c) {
    const HEADER* r = c->response;
    if (!r) return false;
    if ((r->flags & HDR_LENGTH) && r->content_length > maxdbuffer(c) && !has_url_command(c, "process")) {
        putlog(LOG_DEBUG | LOG_REQUEST, "warn: [IP:%s] response exceeds maximum download buffer size", c->ip.c_str());
        return false;
    }
    // Nor can a body be held that no buffer holds, whatever the settings.
    if ((r->flags & HDR_LENGTH) && r->content_length > FILEBUF_MAX_SIZE) return false;
    // A prefetch request buffers only to decode a body for its parser,
    // which this build does not have.
    if (c->flags & CONN_PREFETCH) return false;
    if (((r->flags & HDR_LENGTH) && r->content_length == 0) || (!(r->flags & HDR_LENGTH) && !r->chunked)) return false;
    if (r->content_encoding && !accepts_encoded_content(c)) return true;
    if (r->chunked && c->request && c->request->version != 2) return true;
    if (run_processors(PROC_BUFFCHECK, c, nullptr) == 1) return true;
    c->flags &= ~CONN_FILTER;
    if (has_url_command(c, "raw") || has_url_command(c, "htmltree")) return true;
    return compression_applies(c);
}

void buffertimeout_set(CONNECTION_T* c) {
    int wait = general_section ? general_section->bufferwait_get(c) : 0;
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffer timeout: %u", c->ip.c_str(), static_cast<unsigned>(wait));
    c->buffer_deadline = wait > 0 ? static_cast<int64_t>(time(nullptr)) + wait : 0;
}

// ================================================================== bodies

int64_t next_chunksize(CONNECTION_T* c, int side) {
    Socket* s = side_source(c, side);
    if (!s) return -1;
    char line[68];
    ssize_t n = s->GetLine(line, 66, line_timeout(c));
    if (n <= 0) return -1;
    // chunk-size [ chunk-ext ] CRLF (RFC 9112 7.1); nothing else may follow
    // the digits, so that no two readers can see different sizes.
    uint64_t size = 0;
    int digits = 0;
    const char* p = line;
    for (; *p; p++, digits++) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
        else break;
        if (size > (static_cast<uint64_t>(INT64_MAX) >> 4)) return -1;
        size = size << 4 | static_cast<uint64_t>(v);
    }
    if (digits == 0) return -1;
    while (*p == ' ' || *p == '\t') p++;
    if (*p && *p != ';' && *p != '\r' && *p != '\n') return -1;
    return static_cast<int64_t>(size);
}

namespace {

// Relays a body of the given framing from `side` to the other socket;
// `out_chunked` writes it in chunked coding (the last chunk only when the
// body was complete), else as it is de-chunked.
ssize_t relay_body(CONNECTION_T* c, int side, Framing framing, uint64_t length, bool out_chunked) {
    const int direction = side ? RELAY_FROM_SERVER : RELAY_FROM_CLIENT;
    ssize_t total = 0;
    switch (framing) {
    case Framing::None:
        break;
    case Framing::Length:
        total = net_transfer(c, direction, static_cast<ssize_t>(length));
        break;
    case Framing::Chunked: {
        ChunkWalk walk = chunks_walk(c, side, [&](int64_t size) {
            total += out_chunked ? net_transfer_chunked(c, direction, size) : net_transfer(c, direction, size);
            return !(c->flags & CONN_FAILED);
        });
        if (walk == CHUNKS_BAD_SIZE) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", c->ip.c_str());
            c->flags |= CONN_FAILED;
        } else if (walk == CHUNKS_DONE && out_chunked) {
            write_last_chunk(side_destination(c, side));
        }
        break;
    }
    case Framing::Close:
        if (out_chunked) {
            total = net_transfer_chunked(c, direction, -1);
            if (!(c->flags & CONN_FAILED)) write_last_chunk(side_destination(c, side));
        } else {
            total = net_transfer(c, direction, -1);
        }
        break;
    }
    return total;
}

}  // namespace

ssize_t http_transfer(CONNECTION_T* c, int side) {
    HEADER* h = side ? c->response : c->request.get();
    if (!h) return 0;
    Framing framing = side ? response_framing(c) : request_framing(h);
    // A request body leaves in the framing it came with; a chunked response
    // goes on chunked to an HTTP/1.1 client and de-chunked to an HTTP/1.0
    // one.
    const bool out_chunked = side == SIDE_CLIENT || (h->chunked && c->request && c->request->version == 2);
    return relay_body(c, side, framing, h->content_length, out_chunked);
}

namespace {

// Reads one body in its framing into `into`, or drops it when `into` is
// null. A broken framing marks the transfer failed.
void body_read(CONNECTION_T* c, int side, Filebuf* into) {
    HEADER* h = side ? c->response : c->request.get();
    if (!h) return;
    const int direction = side ? RELAY_FROM_SERVER : RELAY_FROM_CLIENT;
    switch (side ? response_framing(c) : request_framing(h)) {
    case Framing::None:
        break;
    case Framing::Length:
        net_filebuf_read(into, c, direction, static_cast<ssize_t>(h->content_length));
        break;
    case Framing::Chunked:
        if (chunks_walk(c, side, [&](int64_t size) { return net_filebuf_read(into, c, direction, size) != 0; }) ==
            CHUNKS_BAD_SIZE)
            c->flags |= CONN_FAILED;
        break;
    case Framing::Close:
        net_filebuf_read(into, c, direction, -1);
        break;
    }
}

}  // namespace

std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* c, int side) {
    auto buffer = std::make_unique<Filebuf>();
    body_read(c, side, buffer.get());
    return buffer;
}

void http_transfer_discard(CONNECTION_T* c, int side) { body_read(c, side, nullptr); }

namespace {
bool buffer_up_to(BodyReader& reader, Filebuf& buffer, uint64_t limit);
}  // namespace

std::unique_ptr<Filebuf> http_transfer_filebuf_max(CONNECTION_T* c, int side, uint64_t limit) {
    HEADER* h = side ? c->response : c->request.get();
    auto buffer = std::make_unique<Filebuf>();
    if (!h) return buffer;
    const Framing framing = side ? response_framing(c) : request_framing(h);
    if (framing == Framing::Length && h->content_length > limit) return nullptr;
    BodyReader reader(c, side, framing, h->content_length);
    if (!buffer_up_to(reader, *buffer, limit)) return nullptr;
    return buffer;
}

void http_send_body(CONNECTION_T* c, Filebuf* buffer) {
    if (!buffer || (c->flags & CONN_HEAD)) return;
    net_filebuf_send(*buffer, c, RELAY_TO_CLIENT);
}

// ================================================================== upstream proxy authentication

void send_basic_response(CONNECTION_T* c) {
    http_transfer_discard(c, SIDE_SERVER);
    std::string credentials = c->forward_user + ":" + c->forward_password;
    c->forward_auth = "Basic " + to64frombits(credentials);
    // The 407 may have ended its connection. A CONNECT (the client's, or
    // the one that opens a tunnel inside protocol_start) needs only a new
    // connection to the same proxy.
    if (c->server_keepalive == 0 || !c->server || c->server->failed || (c->flags & CONN_FAILED)) {
        c->flags &= ~CONN_FAILED;
        const bool tunnel = c->request && c->request->type == HEADER_CONNECT;
        if ((tunnel ? upstream_proxy_reconnect(c) : protocol_reconnect(c)) < 0) return;
    }
    header_send(*c->request, c, SIDE_SERVER, HDR_MODE_PROXY);
}

bool proxy_authenticate(CONNECTION_T* c) {
    const HEADER* r = c->response;
    if (!r || !r->proxy_authenticate) return false;
    const std::string& offer = *r->proxy_authenticate;
    if (offer.compare(0, 4, "NTLM") == 0) {
        // The NTLM dialogue with an upstream proxy is not part of this build.
        putlog(LOG_FORWARD, "[IP:%s] got NTLM header", c->ip.c_str());
        return false;
    }
    if (offer.size() >= 5 && strncasecmp(offer.c_str(), "Basic", 5) == 0) {
        send_basic_response(c);
        return c->server && !c->server->failed;
    }
    return false;
}

// ================================================================== reading the response header

namespace {

// A header the upstream cut off or overfilled cannot be trusted, whatever
// its lines say: it becomes an empty text, which no parser accepts.
std::optional<std::string> complete_header(std::optional<std::string> text, int status) {
    if (text && status != HG_COMPLETE) text->clear();
    return text;
}

// One more header from the upstream on the same connection, without a
// retry (an interim answer's successor, or the answer to an expectation).
// The read's outcome is known only once it is done, so it is taken in a
// statement of its own: as arguments of one call, the two would be
// evaluated in an order the language leaves open.
std::optional<std::string> upstream_header(CONNECTION_T* c, int timeout) {
    int status = HG_NONE;
    std::optional<std::string> text = header_get(c, SIDE_SERVER, timeout, &status);
    return complete_header(std::move(text), status);
}

// Interim (1xx) answers taken before the final one; a peer sending more
// is not answering and would keep the worker for as long as it likes.
constexpr int INTERIM_MAX = 32;

// Whether a header text is an interim answer the exchange reads past:
// any 1xx but 101 (RFC 9110 15.2), which nothing here asked for.
bool interim_answer(std::string_view text) {
    return text.size() >= 12 && iequals(text.substr(0, 5), "HTTP/") && text[8] == ' ' && text[9] == '1' &&
           text.compare(9, 3, "101") != 0;
}

}  // namespace

std::optional<std::string> header_get_reconnect(CONNECTION_T* c, int timeout) {
    HEADER* r = c->request.get();
    const std::string name = server_name(c);
    // A connection that was idle before this request may have been closed by
    // the upstream meanwhile; for a request that may be sent twice, a short
    // first wait finds out and the request goes again on a fresh connection.
    const bool may_retry = !(c->flags & CONN_UNBUFFERED_POST) && idempotent(r) &&
                           !(r->chunked && (!c->post_body || c->post_body->size == 0));
    const bool short_wait = may_retry && !announces_body(r);
    int wait = short_wait ? CLIENT_POOL_TIMEOUT : timeout;
    putlog(LOG_DEBUG | LOG_HEADER, "%s:%d getting headers from server %s timeout: %d", "header_get_reconnect",
           __LINE__, name.c_str(), wait);
    int status = HG_NONE;
    std::optional<std::string> text = header_get(c, SIDE_SERVER, wait, &status);
    if (text) {
        if (log_enabled(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "from server: %s:\n%s", name.c_str(), header_log_text(*text).c_str());
        return complete_header(std::move(text), status);
    }
    if (client_gone(c)) return std::nullopt;
    if (c->server) net_linger_off(c->server->fd);

    if (c->server_keepalive == 0 && !(c->flags & CONN_PROXYAUTH_TRIED)) {
        putlog(LOG_ERROR | LOG_HEADER, "%s:%d got empty headers from SERVER: %s", "header_get_reconnect", __LINE__,
               name.c_str());
        answer_failure(c, "noconnect", 503);
        c->server_keepalive = 0;
        if (r && r->host) net_dns_purge(r->host->c_str());
        return std::nullopt;
    }
    if (!may_retry) {
        if (c->flags & CONN_UNBUFFERED_POST)
            putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] server: %s dropped connection during direct POST", c->ip.c_str(),
                   name.c_str());
        else
            putlog(LOG_ERROR | LOG_HEADER, "%s:%d got empty headers from SERVER: %s", "header_get_reconnect", __LINE__,
                   name.c_str());
        answer_failure(c, "noconnect", 503);
        c->server_keepalive = 0;
        return std::nullopt;
    }

    // One more attempt: an upstream that stays silent on a fresh connection
    // as well is not asked a third time.
    if (r && r->host) net_dns_purge(r->host->c_str());
    r->keepalive = 0;
    c->client_keepalive = 0;
    c->server_keepalive = 0;
    int fd = protocol_reconnect(c);
    if (fd < 0) {
        answer_failure(c, error_to_template(fd), 503);
        return std::nullopt;
    }
    // The failure was the old connection's.
    c->flags &= ~CONN_FAILED;
    putlog(LOG_WARNING | LOG_HEADER, "%s:%d resending headers to SERVER: %s", "header_get_reconnect", __LINE__,
           name.c_str());
    if (send_request_header(c) && c->post_body && c->post_body->size > 0)
        net_filebuf_send(*c->post_body, c, RELAY_TO_SERVER);
    int unsent = 0;
    if (c->server && net_get_unsent(c->server->fd, &unsent) > 0)
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d unsent: %lu", "header_get_reconnect", __LINE__,
               static_cast<unsigned long>(unsent));
    text = header_get(c, SIDE_SERVER, timeout, &status);
    if (text) {
        if (log_enabled(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "retry successful from server %s:\n%s", name.c_str(),
                   header_log_text(*text).c_str());
        return complete_header(std::move(text), status);
    }
    putlog(LOG_ERROR | LOG_HEADER, "%s:%d retry failed: got empty headers from SERVER: %s", "header_get_reconnect",
           __LINE__, name.c_str());
    c->server_keepalive = 0;
    if (!client_gone(c)) answer_failure(c, "noconnect", 503);
    c->log.set_cachecode(16);
    c->log.status = 503;
    return std::nullopt;
}

// ================================================================== the exchange

namespace {

std::atomic<response_profiles_function> response_profiles{nullptr};

}  // namespace

void response_profiles_install(response_profiles_function f) {
    response_profiles.store(f, std::memory_order_release);
}

namespace {

// How a protocol_http run ends, for the bookkeeping at its end.
enum class End {
    Logged,      // the response went out: record written
    HeaderOnly,  // an answer without a body by definition went out: record written, upstream as agreed
    Answered,    // a page of the proxy's went out in the response's place, its record filled by its sender:
                 // record written as it is, upstream as agreed
    Plain,       // handled, no record (the record is somebody else's or there is none)
    Discard,     // handled without the response's body: upstream not kept, no record
    Failed,      // -1 with the record written when the client was answered
};

// Bodies up to this size that are already read ahead go out with their
// header.
constexpr uint64_t SMALL_BODY = 16384;

// Streams a response whose body needs no processing. The header goes out
// first; the body follows block by block.
void stream_response(CONNECTION_T* c, Framing framing, ReadCallbackGuard& counting) {
    HEADER* resp = c->response;
    const uint64_t length = resp->content_length;
    bool out_chunked = false;
    // A body of known length that the transfer limit cannot cut short is
    // counted once it has passed, so nothing has to see it block by block
    // and the relay may move it without copying.
    // A body being stored must pass the callback, which feeds the cache.
    const bool count_after = framing == Framing::Length && length < c->transfer_limit &&
                             !(c->flags & CONN_INTERNAL) && !(c->flags & CONN_STORE);
    if (!count_after) counting.enable();
    auto account = [c, count_after](uint64_t bytes) {
        if (!count_after) return;
        c->bytes_received += bytes;
        c->transfer_limit = allowance_after(c->transfer_limit, bytes);
    };
    if (framing != Framing::Length) {
        // Unknown length: chunked to an HTTP/1.1 client, so that a body cut
        // short can never look complete; an HTTP/1.0 client reads to the
        // close.
        resp->flags &= ~HDR_LENGTH;
        if (c->request->version == 2) {
            resp->chunked = 1;
            out_chunked = true;
        } else {
            resp->chunked = 0;
            c->client_keepalive = 0;
        }
    }
    // A small body that has already arrived with the header leaves with it
    // in one write.
    Socket* server = c->server.get();
    Socket* client = side_destination(c, SIDE_SERVER);
    if (framing == Framing::Length && client && !client->failed && length <= SMALL_BODY &&
        server->rbuf_len >= length) {
        std::string& wire = wire_area();
        header_write(wire, *resp, write_context(c), HDR_MODE_CLIENT);
        std::size_t head = wire.size();
        wire.resize(head + static_cast<std::size_t>(length));
        if (length > 0 && server->Read(wire.data() + head, static_cast<ssize_t>(length)) != static_cast<ssize_t>(length)) {
            c->flags |= CONN_FAILED;
            return;
        }
        account(length);
        {
            ClientMeter meter(c);
            meter.overhead = head;
            client->Write(wire.data(), static_cast<ssize_t>(wire.size()));
            if (client->wbuf_len > 0) client->Flush();
        }
        if (client->failed) {
            c->flags |= CONN_FAILED;
            c->client_keepalive = 0;
            c->server_keepalive = 0;
        }
        if (log_enabled(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "sent[%zu] to %s:\n%s", wire.size(), c->ip.c_str(),
                   header_log_text(std::string_view(wire).substr(0, head)).c_str());
        return;
    }
    if (header_send(*resp, c, SIDE_CLIENT, HDR_MODE_CLIENT) < 0) {
        c->server_keepalive = 0;
        return;
    }
    ssize_t moved = relay_body(c, SIDE_SERVER, framing, length, out_chunked);
    if (moved > 0) account(static_cast<uint64_t>(moved));
}

// Streams the rest of a body through `reader`, decoding it when `inflater`
// is given, after `prefix` (bytes already read). The header goes out first,
// without a length: chunked to an HTTP/1.1 client, else up to the close.
void stream_through(CONNECTION_T* c, BodyReader& reader, const Filebuf* prefix, StreamInflater* inflater) {
    HEADER* resp = c->response;
    resp->flags &= ~HDR_LENGTH;
    const bool chunked = c->request->version == 2;
    resp->chunked = chunked ? 1 : 0;
    if (!chunked) c->client_keepalive = 0;
    if (inflater) resp->content_encoding.reset();
    if (header_send(*resp, c, SIDE_CLIENT, HDR_MODE_CLIENT) < 0) {
        c->server_keepalive = 0;
        return;
    }
    ClientMeter meter(c);
    auto emit = [c, chunked, &meter](const char* data, std::size_t length) {
        if (chunked && length > 0) meter.overhead += net_chunk_overhead(length);
        return client_write(c, data, length, chunked);
    };
    auto pass = [&](const char* data, std::size_t length) {
        if (inflater) {
            if (!inflater->feed(data, length, emit)) {
                putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] undecodable response body", c->ip.c_str());
                c->flags |= CONN_FAILED;
                return false;
            }
            return true;
        }
        return emit(data, length);
    };
    bool ok = !prefix || prefix->size == 0 || pass(prefix->data, prefix->size);
    std::vector<char> block(BLOCKSIZE > 0 ? BLOCKSIZE : 8192);
    while (ok) {
        ssize_t got = reader.next(block.data(), block.size());
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = pass(block.data(), static_cast<std::size_t>(got));
    }
    if (!ok) c->flags |= CONN_FAILED;
    Socket* s = side_destination(c, SIDE_SERVER);
    if (ok && chunked) {
        meter.overhead += LAST_CHUNK.size();
        write_last_chunk(s);
    } else if (s) {
        s->Flush();
    }
}

// Reads a body of unknown length into `buffer` up to `limit` bytes. True
// when it ended within the limit; false when it is larger (the bytes read
// stay in `buffer` and the reader stands where they end) or broke off
// (CONN_FAILED).
bool buffer_up_to(BodyReader& reader, Filebuf& buffer, uint64_t limit) {
    std::vector<char> block(BLOCKSIZE > 0 ? BLOCKSIZE : 8192);
    while (!reader.done()) {
        std::size_t room = buffer.size < limit ? static_cast<std::size_t>(std::min<uint64_t>(limit - buffer.size + 1, block.size()))
                                               : 1;
        ssize_t got = reader.next(block.data(), room);
        if (got < 0) return false;
        if (got == 0) break;
        if (!buffer.Add(block.data(), static_cast<int>(got))) return false;
        if (buffer.size > limit) return false;
    }
    return true;
}

// The response's status, size (the body bytes the client took), MIME type
// and texts into the record.
void record_response(CONNECTION_T* c) {
    HEADER* resp = c->response;
    c->log.status = resp->code;
    c->log.size = c->bytes_sent;
    c->log.mime = resp->content_type && !resp->content_type->empty() ? *resp->content_type : "-";
    if (resp->user_agent) c->log.user_agent = *resp->user_agent;
    if (resp->referer) c->log.referer = *resp->referer;
}

// Sends a buffered, complete body with its length.
void send_buffered(CONNECTION_T* c, Filebuf* body) {
    HEADER* resp = c->response;
    keepalive_check_client(c);
    resp->content_length = body ? body->size : 0;
    resp->flags |= HDR_LENGTH;
    resp->chunked = 0;
    if (header_send(*resp, c, SIDE_CLIENT, HDR_MODE_CLIENT) < 0) return;
    ClientMeter meter(c);
    if (body && body->size > 0) http_send_body(c, body);
}

End buffered_send(CONNECTION_T* c, Filebuf* body);

// The buffered path. Returns how the exchange ends.
End buffered_response(CONNECTION_T* c, Framing framing) {
    HEADER* resp = c->response;
    buffertimeout_set(c);
    std::unique_ptr<Filebuf> body;
    if (framing == Framing::Length) {
        body = http_transfer_filebuf(c, SIDE_SERVER);
    } else {
        // A body of unknown length is held only up to the download buffer;
        // beyond that it is streamed as it is, unprocessed.
        body = std::make_unique<Filebuf>();
        BodyReader reader(c, SIDE_SERVER, framing, 0);
        if (!buffer_up_to(reader, *body, maxdbuffer(c)) && !(c->flags & CONN_FAILED)) {
            const bool decode = (c->flags & CONN_ENCODED) && resp->content_encoding &&
                                (s_strcasestr(*resp->content_encoding, "gzip") != std::string_view::npos ||
                                 s_strcasestr(*resp->content_encoding, "deflate") != std::string_view::npos);
            if (decode) {
                StreamInflater inflater(s_strcasestr(*resp->content_encoding, "gzip") != std::string_view::npos);
                stream_through(c, reader, body.get(), &inflater);
            } else {
                stream_through(c, reader, body.get(), nullptr);
            }
            return End::Logged;
        }
    }
    if (c->flags & CONN_FAILED) {
        // The upstream did not deliver the body it announced; the client has
        // received nothing yet and gets an error page, not a short body.
        putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] incomplete response body from %s", c->ip.c_str(),
               server_name(c).c_str());
        c->server_keepalive = 0;
        answer_failure(c, "badresponse", 502);
        c->log.set_cachecode(2);
        return End::Failed;
    }
    if (c->flags & CONN_NOCLIENT) return End::Plain;
    return buffered_send(c, body.get());
}

// A whole body, read: decoded, shown to the hooks and response processors,
// encoded for the client and sent with its length.
End buffered_send(CONNECTION_T* c, Filebuf* body) {
    HEADER* resp = c->response;
    if (!body || body->size == 0) {
        send_buffered(c, nullptr);
        return End::Logged;
    }
    bool decoded_ok = true;
    if (resp->content_encoding) {
        if (body->Decode(*resp->content_encoding)) resp->content_encoding.reset();
        else decoded_ok = false;
    }
    // "raw": the body itself, as text, in place of the response.
    if (decoded_ok && has_url_command(c, "raw") && raw_page_send(c, *body)) return End::Answered;
    if (decoded_ok) {
        if (run_hooks(HOOK_RESPONSE_PRE, c, body) == 1) return End::Plain;
        if (!process_response(c, body)) {
            // The refusal page went out in the response's place: its size
            // is the record's.
            const uint64_t page = c->log.size;
            record_response(c);
            c->log.size = page;
            c->log.status = 403;
            log_write(c);
            return End::Plain;
        }
        if (run_hooks(HOOK_RESPONSE_POST, c, body) != 0) return End::Plain;
        std::string coding;
        bool mime_ok = resp->content_type && general_section &&
                       general_section->encodemime_check(c, *resp->content_type) == 1;
        if (body->Encode(client_accept_encoding(c), accepts_encoded_content(c),
                         mime_ok && general_section->compressout_get(c) == 1, coding))
            resp->content_encoding = coding;
    }
    send_buffered(c, body);
    return End::Logged;
}

// The response to the 100-continue check of a request whose Expect line
// reached the upstream: a final answer instead of 100 is kept as the
// response. Interim answers read past are counted in `interim`.
std::optional<std::string> expect_continue_check(CONNECTION_T* c, int& interim) {
    HEADER* r = c->request.get();
    auto expect = std::find_if(r->headers.begin(), r->headers.end(),
                               [](const HTTP_HEADER& l) { return l.unparsed && iequals(l.name, "Expect"); });
    if (expect == r->headers.end() || !c->server) return std::nullopt;
    if (log_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "request: %s %s checking for Continue response", r->method.value_or("").c_str(),
               url_log_text(r->url.value_or("")).c_str());
    for (bool answered = false;;) {
        // An upstream that does not know the expectation stays silent; after
        // a second the body goes anyway (RFC 9110 10.1.1), also after other
        // interim answers.
        struct pollfd p = {c->server->fd, POLLIN, 0};
        if (c->server->rbuf_len == 0 && poll(&p, 1, 1000) <= 0) {
            if (!answered)
                putlog(LOG_ERROR | LOG_HEADER, "the server did not respond to the Expect: 100-continue in request headers");
            return std::nullopt;
        }
        std::optional<std::string> text = upstream_header(c, line_timeout(c));
        if (!text) {
            putlog(LOG_ERROR | LOG_HEADER, "the server did not respond to the Expect: 100-continue in request headers");
            return std::nullopt;
        }
        if (text->size() >= 12 && iequals(text->substr(0, 5), "HTTP/") && text->compare(9, 3, "100") == 0) {
            putlog(LOG_REQUEST, "got response to the 100 continue request");
            return std::nullopt;
        }
        // Another interim answer (102, 103, ...) says nothing about the
        // body: dropped, and the wait for 100 goes on. The one past the
        // limit goes to the exchange, which refuses it.
        if (!interim_answer(*text) || ++interim > INTERIM_MAX) return text;
        putlog(LOG_DEBUG | LOG_HEADER, "%s:%d response headers: status code %.3s: must get headers again",
               "expect_continue_check", __LINE__, text->c_str() + 9);
        answered = true;
    }
}

// Serves the connection's cache object: its stored header (through the
// response-header processors when there are any) with the proxy's own
// framing, Age, Warning and X-Cache, then its body, from the cache (while
// it may still be arriving) or held whole for the response processors.
// `validated`: the origin has just confirmed the copy.
int serve_cached(CONNECTION_T* c, bool validated) {
    CacheAccess* cache = cache_access();
    HEADER* r = c->request.get();
    c->bytes_sent = 0;
    CacheAccess::Copy copy = cache->response(c->cache);
    std::unique_ptr<HEADER> response = std::move(copy.header);
    const uint32_t flags = copy.flags;
    if (response && processors_registered(PROC_RESPHEADER)) {
        if (std::optional<std::string> text = cache->headers(c->cache)) {
            Filebuf raw;
            raw.Add(*text);
            run_processors(PROC_RESPHEADER, c, &raw);
            const std::string_view rewritten(raw.data ? raw.data : "", raw.size);
            // Text handed back unchanged parses to the header already there.
            std::unique_ptr<HEADER> processed =
                rewritten == *text ? nullptr : http_header_parse_response(rewritten);
            if (processed) {
                processed->chunked = 0;
                processed->content_length = response->content_length;
                processed->flags = (processed->flags & ~HDR_LENGTH) | (response->flags & HDR_LENGTH);
                response = std::move(processed);
            }
        }
    }
    if (!response) {
        putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", url_log_text(r->url.value_or("")).c_str());
        cache->invalidate(c->cache);
        c->cache = nullptr;
        answer_failure(c, "badresponse", 502);
        if (c->log.status != 0) log_write(c);
        return -1;
    }
    HEADER* resp = response.get();
    ResponseBinding bound(c, resp);
    resp->host = r->host;
    resp->file = r->file;
    header_variables(c->variables, "SERVER", resp->headers);
    if (!(c->flags & CONN_PREFETCH)) {
        if (response_profiles_function f = response_profiles.load(std::memory_order_acquire)) f(c);
    }
    hop_by_hop_remove(*resp);
    const time_t now = utc_time();
    const time_t stored = copy.stored;
    resp->age = std::to_string(static_cast<unsigned>(now > stored ? now - stored : 0));
    if (!validated && (flags & CACHE_EXPIRED)) resp->warning = "110 stale cache";
    xcache_header_update(*resp, 0);

    if (page_send(std::to_string(resp->code), c, resp->code)) {
        c->server_keepalive = 0;
        return 1;
    }
    putlog((c->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", r->method.value_or("").c_str(),
           url_log_text(r->url.value_or("")).c_str());
    if ((c->flags & (CONN_FILTER | CONN_PREFETCH)) && buffer_check(c)) c->flags |= CONN_BUFFER;
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffering: %s processing: %s", c->ip.c_str(),
           (c->flags & CONN_BUFFER) ? "TRUE" : "FALSE", (c->flags & CONN_FILTER) ? "TRUE" : "FALSE");

    if (c->flags & CONN_BUFFER) {
        buffertimeout_set(c);
        std::unique_ptr<Filebuf> body = cache->read_filebuf(c->cache);
        if (!body) {
            // The copy went away while it was still arriving.
            answer_failure(c, "badresponse", 502);
            c->log.set_cachecode(1);
            if (c->log.status != 0) log_write(c);
            return -1;
        }
        if (c->flags & CONN_NOCLIENT) return 1;
        const End end = buffered_send(c, body.get());
        if (end == End::Logged) record_response(c);
        if (end == End::Logged || end == End::Answered) log_write(c);
        return 1;
    }

    // Streamed. A copy still arriving without a length goes chunked to an
    // HTTP/1.1 client and up to the close to an HTTP/1.0 one.
    bool chunked = false;
    if (!(resp->flags & HDR_LENGTH)) {
        if (r->version == 2) {
            resp->chunked = 1;
            chunked = true;
        } else {
            c->client_keepalive = 0;
        }
    }
    std::string& wire = wire_area();
    header_write(wire, *resp, write_context(c), HDR_MODE_CLIENT);
    if (log_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "sent[%zu] to %s:\n%s", wire.size(), c->ip.c_str(),
               header_log_text(wire).c_str());
    bool complete = false;
    Socket* client = side_destination(c, SIDE_SERVER);
    if (client && !client->failed) c->bytes_sent = cache->send(c->cache, c, wire, chunked, complete);
    if (!complete) {
        // The client has a short body: its connection ends here.
        c->flags |= CONN_FAILED;
        c->client_keepalive = 0;
    }
    record_response(c);
    log_write(c);
    return 1;
}

}  // namespace

int http_serve_cached(CONNECTION_T* c, bool validated) {
    if (!c->cache || !cache_access() || !c->request) return -1;
    return serve_cached(c, validated);
}

int protocol_http(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    CacheAccess* cache = cache_access();
    // A cached copy that needs no validation is served without the upstream.
    if (r && c->cache && cache && !(c->flags & CONN_VALIDATE)) return serve_cached(c, false);
    if (!r || !c->server) return -1;
    std::unique_ptr<HEADER> response;
    // The response record lives until the end of this call, bound as the
    // connection's meanwhile.
    ResponseBinding bound(c, nullptr);
    struct CredentialsScope {
        CONNECTION_T* c;
        ~CredentialsScope() { c->forward_auth.clear(); }
    } credentials{c};

    c->bytes_received = 0;
    c->bytes_sent = 0;
    // A failure writes the record when the client was answered (the record
    // then has its status).
    auto fail = [c](bool answered) {
        if (answered && c->log.status != 0 && !(c->flags & CONN_NOCLIENT)) log_write(c);
        return -1;
    };

    // The request header.
    if (general_section && general_section->xforwardedfor_get(c) == 1) r->x_forwarded_for = c->ip;
    if (general_section && general_section->via_get(c) == 1) via_header_update(*r, c->interface, c->port);
    hop_by_hop_remove(*r);
    send_request_header(c);

    std::optional<std::string> text;
    int interim = 0;
    // Set when the upstream answered before it had the whole request: the
    // connection is then out of step and is not kept, whatever the answer
    // says.
    bool upstream_spent = false;
    for (;;) {
        // The body, unless the upstream already answered the expectation.
        text = expect_continue_check(c, interim);
        bool waited_body = false;
        if (text) {
            // The body stays unsent: the upstream cannot be reused, and an
            // unread body on the client connection ends it too.
            c->server_keepalive = 0;
            upstream_spent = true;
            if ((c->flags & CONN_UNBUFFERED_POST) || !c->post_body) c->client_keepalive = 0;
        } else {
            if (c->client && c->client->failed && !(c->flags & CONN_NOCLIENT)) {
                c->client_keepalive = 0;
                c->server_keepalive = 0;
                return -1;
            }
            waited_body = send_request_body(c);
            if (c->client && c->client->failed && !(c->flags & CONN_NOCLIENT)) {
                c->server_keepalive = 0;
                return -1;
            }
            text = header_get_reconnect(c, waited_body ? -1 : line_timeout(c));
            if (!text) return fail(true);
        }

        // The response header. Interim answers (1xx but 101) are read and
        // dropped, up to INTERIM_MAX of them; each may be followed by the
        // next as late as the first answer could come.
        for (;;) {
            if (text->size() >= 5 && iequals(text->substr(0, 5), "HTTP/") && processors_registered(PROC_RESPHEADER)) {
                Filebuf raw;
                raw.Add(*text);
                run_processors(PROC_RESPHEADER, c, &raw);
                text->assign(raw.data ? raw.data : "", raw.size);
            }
            int result = HDR_PARSE_OK;
            response = http_header_parse_response(*text, &result);
            bound.bind(response.get());
            if (!response) {
                putlog(LOG_ERROR | LOG_HEADER, "[IP:%s] NULL or unparasable response headers from server", c->ip.c_str());
                c->server_keepalive = 0;
                answer_failure(c, "badresponse", 502);
                c->log.set_cachecode(2);
                return fail(true);
            }
            if (response->code == 101) {
                // Nothing asked for a protocol switch (Upgrade never leaves the
                // proxy).
                putlog(LOG_ERROR | LOG_HEADER, "[IP:%s] NULL or unparasable response headers from server", c->ip.c_str());
                c->server_keepalive = 0;
                bound.bind(nullptr);
                answer_failure(c, "badresponse", 502);
                c->log.set_cachecode(2);
                return fail(true);
            }
            if (response->code >= 100 && response->code < 200) {
                const int code = response->code;
                bound.bind(nullptr);
                response.reset();
                if (++interim > INTERIM_MAX) {
                    putlog(LOG_ERROR | LOG_HEADER, "[IP:%s] more than %d interim responses from %s", c->ip.c_str(),
                           INTERIM_MAX, server_name(c).c_str());
                    text.reset();
                } else {
                    putlog(LOG_DEBUG | LOG_HEADER, "%s:%d response headers: status code %d: must get headers again",
                           "protocol_http", __LINE__, code);
                    text = upstream_header(c, waited_body ? -1 : line_timeout(c));
                }
                if (!text) {
                    c->server_keepalive = 0;
                    answer_failure(c, "badresponse", 502);
                    c->log.set_cachecode(2);
                    return fail(true);
                }
                continue;
            }
            break;
        }
        if (response->flags & HDR_AUTH) {
            c->private_id = static_cast<int>(c->clientid);
            putlog(LOG_DEBUG | LOG_HEADER, "%s:%d connection set to private", "protocol_http", __LINE__);
        }
        response->host = r->host;
        response->file = r->file;
        if (response->content_type) statincr_mimes(c, *response->content_type);
        header_variables(c->variables, "SERVER", response->headers);
        if (!(c->flags & CONN_PREFETCH)) {
            if (response_profiles_function f = response_profiles.load(std::memory_order_acquire)) f(c);
        }
        keepalive_check_server(c);
        if (upstream_spent) c->server_keepalive = 0;

        // An upstream proxy asking for credentials is answered once.
        if (response->code == 407 && c->forward_type == 0 && !(c->flags & CONN_PROXYAUTH_TRIED) &&
            (r->proxy_authorization || (!c->forward_user.empty() && !c->forward_password.empty()))) {
            if (proxy_authenticate(c)) {
                bound.bind(nullptr);
                response.reset();
                c->flags |= CONN_PROXYAUTH_TRIED;
                continue;
            }
            response->proxy_authenticate.reset();
        }
        break;
    }

    HEADER* resp = response.get();

    // The diagnostic pages of the exchange answer instead of the response;
    // its body is left unread, so the upstream connection ends.
    for (const char* command : {"headers", "mimeprofiles"}) {
        if (!has_url_command(c, command)) continue;
        if (!exchange_page_send(command, c)) break;
        c->server_keepalive = 0;
        c->log.set_peercode(1);
        return fail(true);
    }

    // The answer to a revalidation: a 304, or a full answer whose
    // Last-Modified is the copy's own, confirms the copy (whose own
    // Last-Modified came from the origin, unlike its stored time).
    if (c->cache && cache && (c->flags & CONN_VALIDATE)) {
        if (log_enabled(LOG_DEBUG | LOG_CACHE))
            putlog(LOG_DEBUG | LOG_CACHE, "validating: server response: %d last modified: %s", resp->code,
                   resp->last_modified ? log_field(*resp->last_modified, LOG_FIELD_PLAIN).c_str() : "NULL");
        bool valid = resp->code == 304;
        if (!valid && resp->code == 200 && resp->last_modified) {
            const time_t own = cache->lmtime(c->cache);
            std::optional<time_t> theirs = http_date_parse(*resp->last_modified);
            valid = own != 0 && theirs && *theirs == own;
        }
        const std::string url = url_log_text(r->url.value_or(""));
        if (valid) {
            c->log.set_cachecode(3);
            statincr_cacherefreshhit(c);
            c->flags = (c->flags | CONN_VALIDATED) & ~CONN_VALIDATE;
            cache->validated(c->cache);
            putlog(LOG_CACHE, "validated: %s", url.c_str());
            if (response_framing(c) != Framing::None) {
                // The full answer's body is not read: the connection cannot
                // carry another request.
                net_linger_off(c->server->fd);
                c->server.reset();
                c->server_keepalive = 0;
            }
            bound.bind(nullptr);
            response.reset();
            return serve_cached(c, true);
        }
        c->log.set_cachecode(5);
        statincr_cacherefreshmiss(c);
        putlog(LOG_CACHE, "failed validation: %s", url.c_str());
        cache->invalidate(c->cache);
        c->cache = nullptr;
        c->flags &= ~CONN_VALIDATE;
    }

    hop_by_hop_remove(*resp);
    xcache_header_update(*resp, 1);
    Framing framing = response_framing(c);
    ReadCallbackGuard counting(c);

    // A fresh response that may be kept goes into the cache as it passes.
    if (!c->cache && cache && framing != Framing::None && cache->cacheable(*r) && cache->cacheable(*resp) &&
        resp->raw && r->url) {
        c->cache = cache->open(c, *r->url, &*resp->raw,
                               (c->flags & CONN_PREFETCH) ? CACHE_OPEN_PREFETCH : CACHE_OPEN_WRITE);
        if (c->cache) {
            c->flags |= CONN_STORE;
            counting.enable();
        }
    }

    // A redirect keeps the request's URL commands on the way to its target.
    if ((resp->code == 301 || resp->code == 302) && resp->location && !c->url_commands.empty()) {
        if (std::optional<std::string> location = url_command_add(c, *resp->location))
            resp->location = std::move(location);
    }

    End end = End::Logged;
    if (page_send(std::to_string(resp->code), c, resp->code)) {
        end = End::Discard;
    } else if (framing == Framing::None) {
        header_send(*resp, c, SIDE_CLIENT, HDR_MODE_CLIENT);
        end = End::HeaderOnly;
    } else {
        // Not a debug line: the ring of recent lines takes it whatever -d
        // says, so it is always written.
        putlog((c->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", r->method.value_or("").c_str(),
               url_log_text(r->url.value_or("")).c_str());
        if ((c->flags & (CONN_FILTER | CONN_PREFETCH)) && buffer_check(c)) c->flags |= CONN_BUFFER;
        putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffering: %s processing: %s", c->ip.c_str(),
               (c->flags & CONN_BUFFER) ? "TRUE" : "FALSE", (c->flags & CONN_FILTER) ? "TRUE" : "FALSE");
        const bool decode = (c->flags & CONN_ENCODED) && resp->content_encoding &&
                            (s_strcasestr(*resp->content_encoding, "gzip") != std::string_view::npos ||
                             s_strcasestr(*resp->content_encoding, "deflate") != std::string_view::npos);
        if (c->flags & CONN_BUFFER) {
            counting.enable();
            end = buffered_response(c, framing);
        } else if (decode) {
            counting.enable();
            // The proxy asked for the coding; the client did not, and the body
            // is too large to hold: it is decoded on its way.
            StreamInflater inflater(s_strcasestr(*resp->content_encoding, "gzip") != std::string_view::npos);
            BodyReader reader(c, SIDE_SERVER, framing, resp->content_length);
            stream_through(c, reader, nullptr, &inflater);
        } else {
            stream_response(c, framing, counting);
        }
    }

    // An exchange that ends without the response's body keeps no copy.
    if (end == End::Discard && c->cache && cache) {
        cache->invalidate(c->cache);
        c->cache = nullptr;
        c->flags &= ~CONN_STORE;
    }
    switch (end) {
    case End::Logged:
        record_response(c);
        log_write(c);
        break;
    case End::Answered:
        log_write(c);
        break;
    case End::HeaderOnly:
        // A request handled like any other, only without a body: one record.
        // No body bytes follow such an answer on the upstream connection
        // (RFC 9112 6.3), so it stays as keepalive_check_server left it; a
        // peer that sends some anyway leaves bytes the pool refuses.
        record_response(c);
        c->log.size = 0;
        log_write(c);
        break;
    case End::Discard:
    case End::Plain:
        c->server_keepalive = 0;
        break;
    case End::Failed:
        return fail(true);
    }
    return 1;
}

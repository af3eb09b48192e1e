// Message bodies: framing, chunks, relaying, buffering and decoding.
//
// Owns nothing that outlives a call; the reader, the meter and the inflater
// live on the caller's stack. No locks of its own (a block stored by the
// read callback takes the cache's mutex in CacheAccess::add).
//
// Framing is where a proxy can go wrong quietly, so it is decided in one
// place (response_framing, request_framing) and never guessed: a body whose
// end the proxy did not see is never presented to the client as complete.
// A short Content-Length body leaves the client connection to be closed; a
// chunked one ends without its last chunk; a body of unknown length goes to
// an HTTP/1.1 client in chunked coding for the same reason, and to an
// HTTP/1.0 client delimited by the close.

#include "http/body.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/settings.h"
#include "config/general.h"
#include "http/cache_access.h"
#include "http/header.h"
#include "http/html_stream.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/relay.h"
#include "net/socket.h"

// ================================================================== framing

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

bool announces_body(const HEADER& h) { return ((h.flags & HDR_LENGTH) && h.content_length > 0) || h.chunked; }

int line_timeout(const CONNECTION_T* c) { return c->timeout > 0 ? c->timeout : GENERAL_DEFAULT_TIMEOUT; }

// ================================================================== chunks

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

void write_last_chunk(Socket* dst) {
    if (!dst || dst->failed) return;
    dst->Write(LAST_CHUNK.data(), static_cast<ssize_t>(LAST_CHUNK.size()));
    dst->Flush();
}

// ================================================================== moving bodies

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
        total = net_transfer(c, direction, static_cast<ssize_t>(length), relay_context(c));
        break;
    case Framing::Chunked: {
        ChunkWalk walk = chunks_walk(c, side, [&](int64_t size) {
            // A request body relayed as it comes is counted as it passes:
            // one that runs over the upload allowance ends with the
            // connection.
            const uint64_t passed = static_cast<uint64_t>(c->post_length) + static_cast<uint64_t>(total);
            if (side == SIDE_CLIENT && static_cast<uint64_t>(size) > allowance_after(c->upload_limit, passed)) {
                upload_limit_log(c, passed + static_cast<uint64_t>(size));
                c->flags |= CONN_FAILED | CONN_LIMIT_CUT;
                c->client_keepalive = 0;
                return false;
            }
            total += out_chunked ? net_transfer_chunked(c, direction, size, relay_context(c)) : net_transfer(c, direction, size, relay_context(c));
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
            total = net_transfer_chunked(c, direction, -1, relay_context(c));
            if (!(c->flags & CONN_FAILED)) write_last_chunk(side_destination(c, side));
        } else {
            total = net_transfer(c, direction, -1, relay_context(c));
        }
        break;
    }
    return total;
}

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
        net_filebuf_read(into, c, direction, static_cast<ssize_t>(h->content_length), relay_context(c));
        break;
    case Framing::Chunked:
        if (chunks_walk(c, side, [&](int64_t size) { return net_filebuf_read(into, c, direction, size, relay_context(c)) != 0; }) ==
            CHUNKS_BAD_SIZE)
            c->flags |= CONN_FAILED;
        break;
    case Framing::Close:
        net_filebuf_read(into, c, direction, -1, relay_context(c));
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

ssize_t BodyReader::next(char* out, std::size_t max) {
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

ssize_t BodyReader::fail() {
    done_ = true;
    c_->flags |= CONN_FAILED;
    putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", c_->ip.c_str());
    return -1;
}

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

// ================================================================== towards the client

ClientMeter::ClientMeter(CONNECTION_T* c)
    : c_(c), s_(side_destination(c, SIDE_SERVER)), base_(s_ ? s_->bytes_out + s_->wbuf_len : 0) {}

ClientMeter::~ClientMeter() {
    if (!s_) return;
    const uint64_t out = s_->bytes_out > base_ ? s_->bytes_out - base_ : 0;
    if (out > overhead) c_->bytes_sent += out - overhead;
}

bool client_write(CONNECTION_T* c, const char* data, std::size_t length, bool chunked) {
    Socket* s = side_destination(c, SIDE_SERVER);
    if (!s || s->failed || length == 0) return s && !s->failed;
    return net_write_chunk(s, data, length, chunked);
}

// ================================================================== decoding

bool StreamInflater::start(const char* data, std::size_t length) {
    // "deflate" is meant as a zlib stream (RFC 9110 8.4.1.2) but is often
    // sent raw; the zlib header tells them apart.
    int bits = 16 + MAX_WBITS;
    if (!gzip_) {
        const auto* u = reinterpret_cast<const unsigned char*>(data);
        bool zlib = length >= 2 && (u[0] & 0x0f) == 8 && ((u[0] << 8) | u[1]) % 31 == 0;
        bits = zlib ? MAX_WBITS : -MAX_WBITS;
    }
    if (inflateInit2(&z_, bits) != Z_OK) return false;
    ready_ = true;
    return true;
}

// ================================================================== the read callback

void upload_limit_log(const CONNECTION_T* c, uint64_t length) {
    putlog(LOG_LIMITS, "blocked: upload: %zu bytes, upload limit :%zu bytes", static_cast<std::size_t>(length),
           static_cast<std::size_t>(c->upload_limit));
}

// Counts every response body block and enforces the transfer limit; aborts
// the read (and so the transfer) when the limit runs out. A response being
// stored goes into its cache object block by block; an object that cannot
// take a block is given up (only a prefetch, which exists for the cache,
// stops there). A page the prefetcher follows is fed to its parser.
int protocol_http_read_callback(void* arg, int length, const char* data) {
    auto* c = static_cast<CONNECTION_T*>(arg);
    if (length <= 0) return 0;
    html_stream_feed(c, data, static_cast<std::size_t>(length));
    if (c->cache && (c->flags & CONN_STORE)) {
        CacheAccess* cache = cache_access();
        if (cache && cache->add(c->cache, data, static_cast<std::size_t>(length)) < 0) {
            c->cache = nullptr;
            c->flags &= ~CONN_STORE;
            if (c->flags & CONN_PREFETCH) return -1;
        }
    }
    // A block that fits what the allowance leaves passes whole (a body of
    // exactly the allowance arrives complete); one that would exceed it
    // ends the transfer.
    const uint64_t n = static_cast<uint64_t>(length);
    if (n > c->transfer_limit) {
        c->transfer_limit = 0;
        c->flags |= CONN_FAILED | CONN_LIMIT_CUT;
        return -1;
    }
    c->bytes_received += n;
    c->transfer_limit = allowance_after(c->transfer_limit, n);
    return 0;
}

void ReadCallbackGuard::enable() {
    if (!socket_ && c_->server && !(c_->flags & CONN_INTERNAL)) {
        socket_ = c_->server.get();
        id_ = socket_->CallBackAdd(protocol_http_read_callback, c_, SOCKET_EVENT_READ);
    }
}

ReadCallbackGuard::~ReadCallbackGuard() {
    // The socket may have been replaced or closed meanwhile.
    if (socket_ && c_->server.get() == socket_) socket_->CallBackRemove(id_);
}

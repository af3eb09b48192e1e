#pragma once
// Message bodies on a connection: how a request or response is framed
// (Content-Length, chunked, until the close, none), reading chunk-size
// lines and trailers, relaying a body from one socket to the other,
// reading one into a buffer (whole, up to a ceiling, or piece by piece),
// writing body bytes to the client in the framing its header announced,
// counting what the client took, inflating a gzip or deflate body on its
// way, and the read callback that counts every response block and feeds the
// cache object being written.
//
// Runs on the worker that owns the connection; no locks of its own (a block
// that goes into the cache takes the cache's mutex there).

#include <sys/types.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/connection.h"
#include "http/wire.h"

struct HEADER;
class Filebuf;
class Socket;

// ------------------------------------------------------------ framing

enum class Framing {
    None,     // no body by definition (HEAD, 1xx, 204, 304)
    Length,   // Content-Length
    Chunked,  // chunked transfer coding
    Close,    // until the sender closes
};

// The framing of the connection's response (which must be there): none
// for an answer to HEAD, a 1xx, 204 or 304, else chunked, Content-Length or
// until the close.
Framing response_framing(const CONNECTION_T* c);
// The framing of a request body: chunked, Content-Length above 0, or none.
Framing request_framing(const HEADER* r);
// Whether a message announces a body (a Content-Length above 0, or chunked).
bool announces_body(const HEADER& h);

// The socket bytes come from for a side, and the one they go to (null for
// a response when there is no client).
inline Socket* side_source(CONNECTION_T* c, int side) { return side ? c->server.get() : c->client.get(); }
inline Socket* side_destination(CONNECTION_T* c, int side) {
    if (side) return (c->flags & CONN_NOCLIENT) ? nullptr : c->client.get();
    return c->server.get();
}
// Seconds one line of a body's framing may take.
int line_timeout(const CONNECTION_T* c);

// ------------------------------------------------------------ chunks

// Reads one chunk-size line (at most 64 characters) and returns the size;
// chunk extensions are ignored. -1 when the line cannot be read or holds no
// hexadecimal size: a broken chunked body must never look ended.
int64_t next_chunksize(CONNECTION_T* c, int side);
// The line end after a chunk's data.
bool chunk_end(CONNECTION_T* c, int side);
// The trailer section after the last chunk, through its blank line. The
// proxy keeps no trailer fields.
bool chunk_trailers(CONNECTION_T* c, int side);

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
// Writes the last chunk and flushes (nothing on a failed socket).
void write_last_chunk(Socket* dst);

// ------------------------------------------------------------ moving bodies

// Relays the body of the request (SIDE_CLIENT) or response (SIDE_SERVER) to
// the other socket, by its framing: Content-Length, chunked (re-chunked as
// received, ending with the last chunk only when complete), or until the
// sender closes. Response bytes pass the read callback (byte count,
// transfer limit). Returns the body bytes read.
ssize_t http_transfer(CONNECTION_T* c, int side);
// Relays a body of the given framing from `side` to the other socket;
// `out_chunked` writes it in chunked coding (the last chunk only when the
// body was complete), else as it is de-chunked. The body bytes read.
ssize_t relay_body(CONNECTION_T* c, int side, Framing framing, uint64_t length, bool out_chunked);
// Reads the body the same way into a new buffer, de-chunked. On a short or
// broken body CONN_FAILED is set and the bytes read so far are returned.
std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* c, int side);
// The same, holding at most `limit` bytes: null when the body turned out
// larger (announced or as it arrived; the rest stays unread, so the
// connection carries no further request) or broke off (CONN_FAILED set).
std::unique_ptr<Filebuf> http_transfer_filebuf_max(CONNECTION_T* c, int side, uint64_t limit);
// Reads and drops the body the same way.
void http_transfer_discard(CONNECTION_T* c, int side);
// Sends `buffer` to the client, except for a HEAD request.
void http_send_body(CONNECTION_T* c, Filebuf* buffer);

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
    ssize_t next(char* out, std::size_t max);

private:
    ssize_t fail();

    CONNECTION_T* c_;
    int side_;
    Framing framing_;
    uint64_t left_;
    bool started_ = false;
    bool done_ = false;
};

// Reads a body of unknown length into `buffer` up to `limit` bytes. True
// when it ended within the limit; false when it is larger (the bytes read
// stay in `buffer` and the reader stands where they end) or broke off
// (CONN_FAILED).
bool buffer_up_to(BodyReader& reader, Filebuf& buffer, uint64_t limit);

// ------------------------------------------------------------ towards the client

// Counts into the connection's bytes_sent the body bytes the client's
// connection takes while the meter lives: what its socket sends meanwhile,
// less what was queued there before and less `overhead` (header and chunk
// framing written meanwhile). For the senders of the exchange; the relay
// loops count their own.
class ClientMeter {
public:
    explicit ClientMeter(CONNECTION_T* c);
    ~ClientMeter();
    ClientMeter(const ClientMeter&) = delete;
    ClientMeter& operator=(const ClientMeter&) = delete;

    uint64_t overhead = 0;

private:
    CONNECTION_T* c_;
    Socket* s_;
    uint64_t base_;
};

// Writes body bytes to the client in the framing its response header
// announced. False when the client's socket failed.
bool client_write(CONNECTION_T* c, const char* data, std::size_t length, bool chunked);

// ------------------------------------------------------------ decoding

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
        if (!ready_ && !start(data, length)) return false;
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
    // Sets the stream up for the first bytes of the body.
    bool start(const char* data, std::size_t length);

    z_stream z_{};
    bool gzip_;
    bool ready_ = false;
    bool finished_ = false;
};

// Logs a request body of `length` bytes refused or cut for being over the
// connection's upload allowance.
void upload_limit_log(const CONNECTION_T* c, uint64_t length);

// ------------------------------------------------------------ the read callback

// The read callback of an upstream socket that carries a response body:
// counts every block (bytes_received) and enforces the transfer limit,
// aborting the read when the limit runs out. `arg` is the connection.
int protocol_http_read_callback(void* arg, int length, const char* data);

// The read callback on the upstream socket, registered by enable() until
// the guard ends (internal requests are not counted).
class ReadCallbackGuard {
public:
    explicit ReadCallbackGuard(CONNECTION_T* c) : c_(c) {}
    void enable();
    ~ReadCallbackGuard();
    ReadCallbackGuard(const ReadCallbackGuard&) = delete;
    ReadCallbackGuard& operator=(const ReadCallbackGuard&) = delete;

private:
    CONNECTION_T* c_;
    Socket* socket_ = nullptr;
    int id_ = 0;
};

// The relay loops between a connection's two sockets, and between a socket
// and a Filebuf.
//
// Owns nothing shared: each loop runs on the worker that owns the
// connection. The per-thread work area below is the loops' only memory; it
// is sized once per thread (BLOCKSIZE plus room for a chunk-size line), so
// relaying a block allocates nothing. No locks.
//
// Sockets are polled before each read, and the source is read without
// blocking, so a loop wakes for whichever side acts first: the source with
// data, or the other side closing or sending its next request early. Bytes
// the other side sends meanwhile are kept in its read-ahead buffer for the
// next request on that connection.

#include "net/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/settings.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/socket.h"

namespace {

// Room before a block for its chunk-size line ("%zx\r\n") and after it for
// the chunk's closing line end.
constexpr std::size_t CHUNK_HEAD_ROOM = 18;
constexpr std::size_t CHUNK_TAIL_ROOM = 2;
// Bytes of a peer's early next request kept in its read-ahead buffer while a
// body is relayed; beyond this the peer is only watched for closing.
constexpr std::size_t READ_AHEAD_KEEP = 65536;

// Waits up to `idle` milliseconds for `src` to become readable, watching
// `other` (when it is usable) for a hang-up or bytes that arrive while its
// read-ahead still has room. With a failed side it only looks. Returns
// poll's result; p[0] is `src`, p[1] `other`.
int poll_pair(Socket* src, Socket* other, int idle, struct pollfd (&p)[2]) {
    nfds_t n = 1;
    p[0] = {src->fd, POLLIN, 0};
    p[1] = {-1, 0, 0};
    if (other && !other->failed && other->fd >= 0) {
        p[1] = {other->fd, static_cast<short>(other->rbuf_len < READ_AHEAD_KEEP ? POLLIN : 0), 0};
        n = 2;
    }
    int wait = src->failed || (other && other->failed) ? 0 : idle;
    int r;
    do r = poll(p, n, wait);
    while (r < 0 && errno == EINTR);
    return r;
}

std::size_t block_size() { return BLOCKSIZE > 0 ? BLOCKSIZE : 8192; }

// The calling thread's work area: CHUNK_HEAD_ROOM, one block, CHUNK_TAIL_ROOM.
// Left uninitialised, so a thread holds in memory only what its transfers
// have touched.
char* work_area() {
    thread_local std::unique_ptr<char[]> area;
    thread_local std::size_t size = 0;
    std::size_t want = CHUNK_HEAD_ROOM + block_size() + CHUNK_TAIL_ROOM;
    if (size < want) {
        area.reset(new char[want]);
        size = want;
    }
    return area.get();
}

// The pending error of a descriptor (SO_ERROR, which the query clears);
// 0 when there is none or the query fails.
int pending_error(int fd) {
    if (fd < 0) return 0;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
    return err;
}

// Names for log lines: the upstream by the request's host, the client by
// its address.
struct Names {
    std::string server;
    std::string client;
    Names(const CONNECTION_T* c, const RelayContext& context)
        : server(context.server_name.empty() ? std::string("server") : std::string(context.server_name)),
          client(c->ip.empty() ? "client" : c->ip) {}
};

unsigned long ms_since(std::chrono::steady_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    return ms > 0 ? static_cast<unsigned long>(ms) : 0;
}

int idle_ms(int seconds) { return (seconds > 0 ? seconds : 1) * 1000; }

// How much the next read of a body may take: a block, or what is left of a
// body of known length.
std::size_t next_read(bool until_close, ssize_t remaining) {
    std::size_t want = block_size();
    if (!until_close && static_cast<std::size_t>(remaining) < want) want = static_cast<std::size_t>(remaining);
    return want;
}

std::atomic<relay_keep_downloading_function> keep_downloading{nullptr};

// A download whose client went away goes on when another client waits for
// the same object in the cache (the installed function says so).
bool keep_downloading_without_client(CONNECTION_T* c) {
    relay_keep_downloading_function f = keep_downloading.load(std::memory_order_acquire);
    return f && f(c);
}

// Body bytes the client's connection takes during one transfer towards it:
// what its socket sent meanwhile, less what was queued there before and the
// chunk framing. Read before the socket is given up.
class ClientTally {
public:
    void watch(Socket* s) {
        s_ = s;
        base_ = s ? s->bytes_out + s->wbuf_len : 0;
        framing_ = 0;
    }
    void framing(std::size_t bytes) { framing_ += bytes; }
    // Adds what was taken to the connection's count; the socket is no
    // longer watched.
    void settle(CONNECTION_T* c) {
        if (!s_) return;
        const uint64_t out = s_->bytes_out > base_ ? s_->bytes_out - base_ : 0;
        if (out > framing_) c->bytes_sent += out - framing_;
        s_ = nullptr;
    }

private:
    Socket* s_ = nullptr;
    uint64_t base_ = 0;
    uint64_t framing_ = 0;
};

// Lets the download go on without its client: the client socket is given up
// (what it took is counted first).
void continue_without_client(CONNECTION_T* c, ClientTally& tally) {
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] cache: allowing transfer with no client to continue", c->ip.c_str());
    tally.settle(c);
    c->client.reset();
    c->flags |= CONN_NOCLIENT;
    c->client_keepalive = 0;
}

// Writes one block (already in the work area at `data`) to `dst`, as a chunk
// when `chunked`. The room before and after the block in the work area takes
// the framing, so a chunk leaves in one write. False when `dst` failed.
bool write_block(Socket* dst, char* data, std::size_t length, bool chunked) {
    char* out = data;
    std::size_t size = length;
    if (chunked) {
        char head[CHUNK_HEAD_ROOM + 1];
        int n = snprintf(head, sizeof head, "%zx\r\n", length);
        out = data - n;
        std::memcpy(out, head, static_cast<std::size_t>(n));
        std::memcpy(data + length, "\r\n", CHUNK_TAIL_ROOM);
        size = static_cast<std::size_t>(n) + length + CHUNK_TAIL_ROOM;
    }
    if (dst->Write(out, static_cast<ssize_t>(size)) < 0 && dst->failed) return false;
    return true;
}

// ---- moving bytes without copying them --------------------------------
//
// Between two plain TCP sockets the kernel can move a body through a pipe
// (splice) without it ever being copied into the proxy. That needs a
// source whose bytes nobody has to see (no read callbacks), no read-ahead
// or queued output in the way, and no bandwidth pacing.

// The calling thread's pipe; closed when the thread ends.
struct SplicePipe {
    int fd[2] = {-1, -1};
    std::size_t held = 0;  // bytes in the pipe
    ~SplicePipe() { reset(); }
    void reset() {
        if (fd[0] >= 0) ::close(fd[0]);
        if (fd[1] >= 0) ::close(fd[1]);
        fd[0] = fd[1] = -1;
        held = 0;
    }
    bool ready() {
        if (fd[0] >= 0) return true;
        // splice() has no MSG_NOSIGNAL: a peer that has gone away would
        // raise SIGPIPE. Every other write of the proxy suppresses it per
        // call, so the thread may keep it blocked for good; a signal left
        // pending by a failed splice is never delivered.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        if (pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) {
            fd[0] = fd[1] = -1;
            return false;
        }
        fcntl(fd[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
        return true;
    }
    static constexpr int SPLICE_PIPE_SIZE = 1 << 20;
};

SplicePipe& splice_pipe() {
    thread_local SplicePipe pipe;
    return pipe;
}

bool splice_eligible(const Socket* src, const Socket* dst, bool chunked) {
    return !chunked && dst && !dst->failed && !dst->frozen && dst->wbuf_len == 0 && src->rbuf_len == 0 &&
           !src->ssl && !dst->ssl && !src->read_limit && !dst->write_limit && src->callbacks.empty() &&
           dst->callbacks.empty() && src->fd >= 0 && dst->fd >= 0;
}

// Moves up to `want` readable bytes from `src` to `dst` through the pipe.
// Returns the bytes moved (counted on both sockets), 0 when the source has
// closed, -1 with errno EAGAIN when nothing was readable, or -1 on failure
// (the failing socket is marked). Bytes taken from the source always reach
// the destination or the destination is marked failed.
ssize_t splice_some(Socket* src, Socket* dst, std::size_t want, int idle) {
    SplicePipe& pipe = splice_pipe();
    if (!pipe.ready()) {
        errno = ENOSYS;
        return -1;
    }
    src->Blocking(false);
    dst->Blocking(false);
    ssize_t in = splice(src->fd, nullptr, pipe.fd[1], nullptr,
                        std::min<std::size_t>(want, SplicePipe::SPLICE_PIPE_SIZE), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in <= 0) {
        if (in < 0 && errno != EAGAIN) {
            int e = errno;
            src->failed = true;
            errno = e;
        }
        return in;
    }
    pipe.held = static_cast<std::size_t>(in);
    src->bytes_in += static_cast<uint64_t>(in);
    while (pipe.held > 0) {
        ssize_t out = splice(pipe.fd[0], nullptr, dst->fd, nullptr, pipe.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (out > 0) {
            pipe.held -= static_cast<std::size_t>(out);
            dst->bytes_out += static_cast<uint64_t>(out);
            continue;
        }
        if (out < 0 && errno == EINTR) continue;
        if (out < 0 && errno == EAGAIN) {
            struct pollfd p = {dst->fd, POLLOUT, 0};
            int r;
            do r = poll(&p, 1, idle);
            while (r < 0 && errno == EINTR);
            if (r > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
        }
        // The destination cannot take the rest; what is left in the pipe
        // belongs to nobody now.
        dst->failed = true;
        pipe.reset();
        errno = EPIPE;
        return -1;
    }
    return in;
}

// One body relayed from one side to the other (direction 1: server to
// client), block by block, in steps: the destination's pending output first,
// then a wait for the source, then the block moved by splice or by copy.
class Transfer {
public:
    Transfer(CONNECTION_T* c, int direction, ssize_t length, bool chunked, const RelayContext& context)
        : c_(c), direction_(direction), chunked_(chunked), names_(c, context),
          from_(direction ? names_.server : names_.client), to_(direction ? names_.client : names_.server),
          until_close_(length == -1), remaining_(length), idle_(idle_ms(c->ctimeout)),
          area_(work_area() + CHUNK_HEAD_ROOM), src_(direction ? c->server.get() : c->client.get()) {
        if (log_enabled(LOG_DEBUG | LOG_NETWORK))
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d %zd bytes from %s to %s", name(), __LINE__, length, from_.c_str(),
                   to_.c_str());
        if (src_) src_->Blocking(false);
        if (direction_) tally_.watch((c->flags & CONN_NOCLIENT) ? nullptr : c->client.get());
    }

    ssize_t run() {
        while (src_ && (until_close_ || remaining_ > 0)) {
            Socket* dst = destination();
            if (drain_destination(dst) == Step::Stop) break;
            if (src_->rbuf_len == 0) {
                const Step waited = wait_for_source(dst);
                if (waited == Step::Stop) break;
                if (waited == Step::Again) continue;
            }
            if (splice_eligible(src_, dst, chunked_)) {
                const Step spliced = splice_block(dst);
                if (spliced == Step::Stop) break;
                if (spliced == Step::Again) continue;
                // Go: splice is not available here; this block is copied.
            }
            if (copy_block(dst) == Step::Stop) break;
        }
        finish();
        return total_;
    }

private:
    // Go: on to the next part of this round; Again: the next round; Stop:
    // the transfer ends.
    enum class Step { Go, Again, Stop };

    const char* name() const { return chunked_ ? "net_transfer_chunked" : "net_transfer"; }

    Socket* destination() const {
        if (!direction_) return c_->server.get();
        return (c_->flags & CONN_NOCLIENT) ? nullptr : c_->client.get();
    }

    // Output the destination could not take before goes first, so a slow
    // reader holds back the next read rather than piling up bytes here. A
    // paced destination takes one slot's worth per write: it is written to
    // for as long as a block or more waits and each write moves something,
    // so what waits stays below two blocks however long the transfer (and
    // moving the rest up after a write stays cheap). A client gone may
    // leave the download to go on for the cache (`dst` then null).
    Step drain_destination(Socket*& dst) {
        for (int i = 0; dst && dst->wbuf_len > 0 && !dst->failed && !dst->frozen; i++) {
            const std::size_t waiting = dst->wbuf_len;
            if (i >= 4 && waiting < block_size()) break;
            dst->Write(nullptr, -1);
            if (i >= 4 && dst->wbuf_len >= waiting) break;
        }
        if (!dst || !dst->failed) return Step::Go;
        if (!direction_ || !keep_downloading_without_client(c_)) return Step::Stop;
        continue_without_client(c_, tally_);
        dst = nullptr;
        return Step::Go;
    }

    // Nothing readable and nothing to write: which side gave up, logged.
    void idle_end(Socket* dst) {
        if (dst) {
            if (int e = pending_error(dst->fd)) {
                dst->failed = true;
                if (!until_close_)
                    putlog(LOG_ERROR | LOG_NETWORK, "read:%s %s closed while transferring data from %s", strerror(e),
                           to_.c_str(), from_.c_str());
            }
        }
        if (int e = pending_error(src_->fd)) {
            src_->failed = true;
            if (!until_close_)
                putlog(LOG_ERROR | LOG_NETWORK, "read:%s %s closed while transferring data to %s", strerror(e),
                       from_.c_str(), to_.c_str());
        }
    }

    // The destination spoke or failed while the source had nothing.
    Step destination_event(Socket* dst, short revents) {
        if (revents & POLLIN) {
            dst->Blocking(false);
            if (dst->Read(nullptr, -1) > 0) return Step::Again;
        }
        int e = pending_error(dst->fd);
        putlog(LOG_ERROR | LOG_NETWORK, "read:%s %s closed while transferring data from %s", strerror(e), to_.c_str(),
               from_.c_str());
        if (e == EAGAIN) return Step::Stop;
        dst->failed = true;
        c_->client_keepalive = 0;
        c_->server_keepalive = 0;
        if (direction_ && keep_downloading_without_client(c_)) {
            continue_without_client(c_, tally_);
            return Step::Again;
        }
        return Step::Stop;
    }

    // Waits until the source has bytes (Go), for at most the idle time.
    Step wait_for_source(Socket* dst) {
        struct pollfd p[2];
        int r = poll_pair(src_, dst, idle_, p);
        if (r <= 0) {
            idle_end(dst);
            return Step::Stop;
        }
        const short events = p[0].revents;
        if (events & POLLIN) return Step::Go;
        if (events & (POLLERR | POLLHUP | POLLNVAL)) {
            src_->failed = true;
            if (direction_) c_->server_keepalive = 0;
            else c_->client_keepalive = 0;
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s closed while transferring data to %s", c_->ip.c_str(),
                   from_.c_str(), to_.c_str());
            return Step::Stop;
        }
        if (p[1].fd >= 0 && p[1].revents) return destination_event(dst, p[1].revents);
        return Step::Again;
    }

    // A block moved by the kernel from socket to socket; Go when splice
    // cannot be used here.
    Step splice_block(Socket* dst) {
        const std::size_t want = until_close_ ? static_cast<std::size_t>(SplicePipe::SPLICE_PIPE_SIZE)
                                              : static_cast<std::size_t>(remaining_);
        errno = 0;
        const ssize_t got = splice_some(src_, dst, want, idle_);
        if (got < 0 && errno == EAGAIN) return Step::Again;
        if (got < 0 && errno == ENOSYS) return Step::Go;
        if (got > 0) {
            if (!until_close_) remaining_ -= got;
            total_ += got;
            return Step::Again;
        }
        if (got == 0 && until_close_) closed_ = true;
        else if (got == 0) src_->failed = true;
        if (dst->failed)
            putlog(LOG_ERROR | LOG_NETWORK, "write:%s net_transfer failed send to: %s", strerror(errno), to_.c_str());
        return Step::Stop;
    }

    // A block read into the work area and written on.
    Step copy_block(Socket* dst) {
        const std::size_t want = next_read(until_close_, remaining_);
        errno = 0;
        const ssize_t got = src_->Read(area_, static_cast<ssize_t>(want));
        if (got < 1) {
            // A TLS record without application data wakes the poll too.
            if (got < 0 && errno == EAGAIN && !src_->failed && !(c_->flags & CONN_FAILED)) return Step::Again;
            if (got == 0 && until_close_) closed_ = true;
            else if (!until_close_) src_->failed = true;
            return Step::Stop;
        }
        if (!until_close_) remaining_ -= got;
        total_ += got;
        if (!dst || dst->failed) return Step::Again;
        if (chunked_) tally_.framing(net_chunk_overhead(static_cast<std::size_t>(got)));
        if (write_block(dst, area_, static_cast<std::size_t>(got), chunked_)) return Step::Again;
        putlog(LOG_ERROR | LOG_NETWORK, "write:%s net_transfer failed send to: %s", strerror(errno), to_.c_str());
        // The block has reached the cache object: the download may go on for
        // the other client that waits for it.
        if (direction_ && keep_downloading_without_client(c_)) {
            continue_without_client(c_, tally_);
            return Step::Again;
        }
        return Step::Stop;
    }

    void finish() {
        Socket* dst = destination();
        if (dst) dst->Flush();
        tally_.settle(c_);
        if (dst && dst->failed) {
            // Neither connection is in step any more.
            c_->client_keepalive = 0;
            c_->server_keepalive = 0;
        }
        if ((!until_close_ && remaining_ > 0) || (until_close_ && !closed_)) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", c_->ip.c_str());
            c_->flags |= CONN_FAILED;
        }
        if (log_enabled(LOG_DEBUG | LOG_NETWORK))
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d %zd bytes in %lu msecs from %s to %s", name(), __LINE__, total_,
                   ms_since(started_), from_.c_str(), to_.c_str());
    }

    CONNECTION_T* c_;
    const int direction_;
    const bool chunked_;
    Names names_;
    const std::string& from_;
    const std::string& to_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    const bool until_close_;
    ssize_t remaining_;
    ssize_t total_ = 0;
    bool closed_ = false;  // the source ended the body by closing
    const int idle_;
    char* const area_;
    Socket* const src_;
    ClientTally tally_;
};

ssize_t transfer(CONNECTION_T* c, int direction, ssize_t length, bool chunked, const RelayContext& context) {
    return Transfer(c, direction, length, chunked, context).run();
}

}  // namespace

void relay_keep_downloading_install(relay_keep_downloading_function function) {
    keep_downloading.store(function, std::memory_order_release);
}

ssize_t net_transfer(CONNECTION_T* c, int direction, ssize_t length, const RelayContext& context) {
    return transfer(c, direction, length, false, context);
}

ssize_t net_transfer_chunked(CONNECTION_T* c, int direction, ssize_t length, const RelayContext& context) {
    return transfer(c, direction, length, true, context);
}

int net_filebuf_read(Filebuf* buffer, CONNECTION_T* c, int direction, ssize_t length, const RelayContext& context) {
    Names names(c, context);
    const std::string& from = direction ? names.server : names.client;
    const std::string& other_name = direction ? names.client : names.server;
    if (log_enabled(LOG_DEBUG | LOG_NETWORK))
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d %zd bytes from %s to %s", "net_filebuf_read", __LINE__, length,
               from.c_str(), other_name.c_str());
    const auto started = std::chrono::steady_clock::now();
    // An error page from the upstream gets one second of silence: its body
    // matters less than freeing the worker.
    const int code = context.response_code;
    bool error_page = direction && code != 200 && code != -1;
    const int idle = error_page ? 1000 : idle_ms(c->ctimeout);
    const bool until_close = length == -1;
    ssize_t remaining = length;
    bool closed = false;
    char* area = work_area() + CHUNK_HEAD_ROOM;

    Socket* src = direction ? c->server.get() : c->client.get();
    if (src) src->Blocking(false);
    while (src && (until_close || remaining > 0)) {
        Socket* other = direction ? ((c->flags & CONN_NOCLIENT) ? nullptr : c->client.get()) : c->server.get();
        if (src->rbuf_len == 0) {
            struct pollfd p[2];
            int r = poll_pair(src, other, idle, p);
            if (r <= 0) break;
            short events = p[0].revents;
            if (!(events & POLLIN)) {
                if (events & (POLLERR | POLLHUP | POLLNVAL)) {
                    if (!until_close)
                        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s connection dropped: %zd bytes unread",
                               c->ip.c_str(), from.c_str(), remaining);
                    src->failed = true;
                    break;
                }
                if (p[1].fd >= 0 && (p[1].revents & POLLIN)) {
                    other->Blocking(false);
                    if (other->Read(nullptr, -1) > 0) continue;
                    int e = pending_error(src->fd);
                    other->failed = true;
                    if (!until_close)
                        putlog(LOG_ERROR | LOG_NETWORK,
                               "[IP:%s] %s %s connection dropped while reading from %s %zd bytes unread",
                               c->ip.c_str(), strerror(e), other_name.c_str(), from.c_str(), remaining);
                    break;
                }
                if (p[1].fd >= 0 && (p[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
                    if (!until_close)
                        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s connection dropped while reading from %s %zd bytes unread",
                               c->ip.c_str(), other_name.c_str(), from.c_str(), remaining);
                    other->failed = true;
                    break;
                }
                continue;
            }
        }
        std::size_t want = next_read(until_close, remaining);
        errno = 0;
        ssize_t got = src->Read(area, static_cast<ssize_t>(want));
        if (got < 1) {
            if (got < 0 && errno == EAGAIN && !src->failed && !(c->flags & CONN_FAILED)) continue;
            if (got == 0 && until_close) {
                closed = true;
                break;
            }
            if (int e = pending_error(src->fd)) {
                src->failed = true;
                if (!until_close)
                    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread",
                           c->ip.c_str(), strerror(e), from.c_str(), other_name.c_str(), remaining);
            } else if (!until_close) {
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread",
                       c->ip.c_str(), "closed", from.c_str(), other_name.c_str(), remaining);
            }
            break;
        }
        if (buffer && !buffer->Add(area, static_cast<int>(got))) break;
        if (!until_close) remaining -= got;
    }

    if (log_enabled(LOG_DEBUG | LOG_NETWORK))
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d %zd bytes in %lu msecs from %s to %s", "net_filebuf_read", __LINE__,
               buffer ? static_cast<ssize_t>(buffer->size) : static_cast<ssize_t>(0), ms_since(started),
               from.c_str(), other_name.c_str());
    if (until_close ? closed : remaining == 0) return 1;
    c->flags |= CONN_FAILED;
    return 0;
}

std::size_t net_chunk_overhead(std::size_t length) {
    std::size_t digits = 1;
    for (std::size_t rest = length >> 4; rest; rest >>= 4) digits++;
    return digits + 4;
}

bool net_write_chunk(Socket* s, const char* data, std::size_t length, bool chunked) {
    if (chunked) {
        char head[24];
        int n = snprintf(head, sizeof head, "%zx\r\n", length);
        s->Write(head, n);
        s->Write(data, static_cast<ssize_t>(length));
        s->Write("\r\n", 2);
    } else {
        s->Write(data, static_cast<ssize_t>(length));
    }
    return !s->failed;
}

ssize_t net_filebuf_send(const Filebuf& buffer, CONNECTION_T* c, int direction) {
    if (direction != RELAY_TO_SERVER && (c->flags & CONN_NOCLIENT)) return static_cast<ssize_t>(buffer.size);
    Socket* s = direction == RELAY_TO_SERVER ? c->server.get() : c->client.get();
    if (!s) return -1;
    s->Blocking(direction == RELAY_TO_SERVER);
    s->WriteFilebuf(buffer);
    // WriteFilebuf flushes what it could not send at once, so the whole
    // buffer went out unless the socket failed.
    return s->failed ? -1 : static_cast<ssize_t>(buffer.size);
}

ssize_t net_filebuf_send_chunked_p(const Filebuf& buffer, CONNECTION_T* c, int direction) {
    if (direction != RELAY_TO_SERVER && (c->flags & CONN_NOCLIENT)) return static_cast<ssize_t>(buffer.size);
    Socket* s = direction == RELAY_TO_SERVER ? c->server.get() : c->client.get();
    if (!s) return -1;
    char* area = work_area() + CHUNK_HEAD_ROOM;
    ssize_t sent = 0;
    for (uint64_t at = 0; at < buffer.size;) {
        std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(block_size(), buffer.size - at));
        std::memcpy(area, buffer.data + at, piece);
        if (!write_block(s, area, piece, true)) break;
        at += piece;
        sent += static_cast<ssize_t>(piece);
    }
    return sent;
}

ssize_t net_proxy(CONNECTION_T* c, ssize_t limit, int idle, const RelayContext& context) {
    Socket* client = c->client.get();
    Socket* server = c->server.get();
    if (!client || !server) return 0;
    char* area = work_area() + CHUNK_HEAD_ROOM;
    ssize_t count = 0;
    using steady = std::chrono::steady_clock;
    // The last time a byte went either way.
    steady::time_point active = steady::now();

    // One direction's pass: false ends the tunnel.
    auto pass = [&](Socket* from, Socket* to, short revents, const char* lost) {
        if (from->rbuf_len > 0 || (revents & POLLIN)) {
            from->Blocking(false);
            std::size_t want = block_size();
            if (limit != -1 && static_cast<std::size_t>(limit - count) < want)
                want = static_cast<std::size_t>(limit - count);
            errno = 0;
            ssize_t got = from->Read(area, static_cast<ssize_t>(want));
            if (got < 1) return got < 0 && errno == EAGAIN && !from->failed;
            to->Write(area, got);
            count += got;
            return true;
        }
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            putlog(LOG_ERROR | LOG_NETWORK, lost, c->ip.c_str());
            return false;
        }
        return true;
    };

    for (;;) {
        for (Socket* s : {client, server}) {
            int e = pending_error(s->fd);
            if (e == ECONNRESET || e == EPIPE) s->failed = true;
        }
        if (client->rbuf_len == 0 && (client->failed || server->failed)) break;
        struct pollfd p[2] = {{client->fd, POLLIN, 0}, {server->fd, POLLIN, 0}};
        int wait = -1;
        if (client->rbuf_len > 0 || server->rbuf_len > 0) {
            wait = 0;
        } else if (idle > 0) {
            const auto quiet =
                std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - active).count();
            const long long left = static_cast<long long>(idle) * 1000 - quiet;
            if (left <= 0) {
                putlog(LOG_NETWORK, "[IP: %s] tunnel to %s idle for %d seconds, closed", c->ip.c_str(),
                       Names(c, context).server.c_str(), idle);
                break;
            }
            wait = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        int r = poll(p, 2, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const ssize_t before = count;
        if (!pass(client, server, p[0].revents, "[IP: %s] active client socket lost while trying to make a connection"))
            break;
        if (limit != -1 && count >= limit) break;
        if (!pass(server, client, p[1].revents,
                  "[IP: %s] active outgoing socket lost while trying to make a connection"))
            break;
        if (limit != -1 && count >= limit) break;
        if (count != before) active = steady::now();
    }
    client->Flush();
    server->Flush();
    return count;
}

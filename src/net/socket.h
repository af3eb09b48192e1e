#pragma once
// Socket: one TCP descriptor with a read-ahead buffer (line reading and
// push-back), a pending-write buffer, optional TLS as a client, event
// callbacks, byte counters and bandwidth pacing through shared LimitGroup
// buckets.
//
// A Socket is used by one thread at a time and has no lock of its own. The
// buckets it references are shared (see atom.h: `atomlock` for their
// reference counts, each bucket's `lock` for its slot). The shared TLS client
// context is guarded by a leaf lock inside socket.cpp.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "net/atom.h"

class Filebuf;

// Event bits of socket callbacks.
constexpr int SOCKET_EVENT_READ = 1;   // Read delivered bytes to its caller
constexpr int SOCKET_EVENT_WRITE = 2;  // Write was called with bytes
constexpr int SOCKET_EVENT_ERROR = 4;  // a read or write returned -1

// A callback gets its registered argument, a length and the bytes (length -1
// and null for SOCKET_EVENT_ERROR). Returning -1 aborts the operation that
// raised the event.
using SocketCallBackFn = int (*)(void* arg, int length, const char* bytes);

struct SocketCallBack {
    SocketCallBackFn fn = nullptr;
    int id = 0;
    int mask = 0;
    void* arg = nullptr;
};

// PutSock formats into an 8192-byte area: longer text is cut here.
constexpr int SOCKET_PUTSOCK_MAX = 8191;
// GetLine refuses a line that grows beyond this many bytes without a line
// feed (the longest header area is 81920 bytes). The read-ahead buffer never
// holds more than this plus one BLOCKSIZE read while looking for a line.
constexpr std::size_t SOCKET_LINE_MAX = 131072;
// A TLS handshake that has not completed after this many seconds fails.
constexpr int TLS_HANDSHAKE_TIMEOUT = 60;

// Where the byte totals of every destroyed socket go (the statistics group
// "network", counters "bytes in" and "bytes out", and the performance log's
// byte counters). Set once at start-up by the units that own those counters,
// before any worker runs; null until then.
extern void (*socket_totals_hook)(uint64_t bytes_in, uint64_t bytes_out);

// Extra trust anchors for TLS client connections, in addition to the
// system's trust store (a PEM file and/or a hashed certificate directory;
// empty strings for none). Applies to handshakes started afterwards. Server
// certificates are always verified.
void tls_client_trust(const std::string& ca_file, const std::string& ca_dir);

class Socket {
public:
    // Members are readable by the relay loops and pools; change them only
    // through the member functions.
    int ssl = 0;                 // 1 while TLS is active on the descriptor
    int next_callback_id = 0;
    char* rbuf = nullptr;        // read-ahead data (its storage may start earlier)
    std::size_t rbuf_capacity = 0;
    std::size_t rbuf_len = 0;    // bytes waiting to be read
    char* wbuf = nullptr;        // pending-write buffer
    std::size_t wbuf_capacity = 0;
    std::size_t wbuf_len = 0;    // bytes waiting to be sent
    std::vector<SocketCallBack> callbacks;  // in order of registration
    SSL* ssl_handle = nullptr;
    SSL_CTX* ssl_ctx = nullptr;
    std::chrono::steady_clock::time_point start;  // reference for Get_delay
    LimitGroup* read_limit = nullptr;   // one reference held while set
    LimitGroup* write_limit = nullptr;  // one reference held while set
    int fd = -1;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    bool frozen = false;   // while set, Write only queues
    bool failed = false;   // hard error or peer gone; never cleared

    Socket();
    explicit Socket(int fd);
    // Ends TLS, closes the descriptor, releases the buckets and reports the
    // byte totals through socket_totals_hook.
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Reads some bytes: at most one descriptor read, of at most BLOCKSIZE
    // bytes (fewer when the read bucket allows fewer). Bytes waiting in the
    // read-ahead buffer come first; bytes read beyond `length` stay there.
    // With `length` -1 whatever one read brings is appended to the
    // read-ahead buffer and its count returned. With a timeout (seconds, -1
    // none) the descriptor is polled first; a silent peer then gives -1
    // without marking the socket failed.
    // Returns bytes delivered, 0 at end of stream, -1 on failure or when a
    // SOCKET_EVENT_READ callback aborted.
    ssize_t Read(void* buffer, ssize_t length, int timeout = -1);
    // Reads one line (through its line feed). Copies at most `size` bytes of
    // it to `dest` and terminates them with a zero, which replaces the last
    // copied byte when the copy fills `size`; the rest of an over-long line
    // is dropped. Returns the copied count (line feed included), or the
    // result of the failing read (0: peer closed, -1: failure or timeout);
    // an unterminated last line stays buffered. size -1 discards the line
    // and returns 0 or the size of the last read. A line longer than
    // SOCKET_LINE_MAX is an error: -1, the read-ahead is dropped and the
    // socket is marked failed.
    ssize_t GetLine(char* dest, ssize_t size, int timeout = -1);
    // Sends pending data, then `bytes` (length -1: only the pending data).
    // Whatever cannot go out now is queued; a frozen socket only queues.
    // Returns bytes sent now (0 when all was queued) or -1 on error
    // (including EAGAIN, whose data stays queued). Never raises SIGPIPE.
    ssize_t Write(const void* bytes, ssize_t length);
    // Formats (cut to SOCKET_PUTSOCK_MAX characters) and writes the text.
    [[gnu::format(printf, 2, 3)]] ssize_t PutSock(const char* format, ...);
    // Switches Nagle off, writes the buffer's data, then flushes.
    ssize_t WriteFilebuf(const Filebuf& buffer);
    // Unfreezes and sends everything pending (in blocking mode); what cannot
    // be sent because of an error is discarded.
    void Flush();
    // Inserts bytes before the read-ahead buffer's contents; returns the
    // previous rbuf_len.
    std::size_t PushFront(const void* bytes, std::size_t length);
    // Drops `count` bytes (at most rbuf_len) from the front of the
    // read-ahead buffer, as if they had been read.
    void Skip(std::size_t count) { Consume(std::min(count, rbuf_len)); }
    // Empties the read (0) or write (1) buffer.
    void Clear(int which);
    // Sets that buffer's byte count (0: Clear), reallocating in 64 KiB steps.
    void Resize(std::size_t length, int which);
    // Appends the waiting bytes of that buffer to `buffer` (dropped with
    // null), frees the storage; returns the count moved.
    std::size_t XfertoFilebuf(Filebuf* buffer, int which);
    // true: blocking mode, false: non-blocking; result of the fcntl change.
    int Blocking(bool on);
    void Freeze(bool on) { frozen = on; }
    void Set_start();
    // Milliseconds since construction or Set_start.
    uint64_t Get_delay() const;
    // Runs a TLS client handshake on the descriptor, verifying the server's
    // certificate against the trust store and `host` (name or IP literal,
    // also sent as SNI when it is a name). 1 when TLS is active; 0 on any
    // failure (logged; verification failures name the reason), with nothing
    // left allocated. Roles other than 1 (client) are not supported: 0.
    int Encrypt(int role, const std::string& host, int timeout = TLS_HANDSHAKE_TIMEOUT);

    // Appends a callback; returns its id.
    int CallBackAdd(SocketCallBackFn fn, void* arg, int mask);
    // An id that is not registered is a fatal stop for these three.
    int CallBackRemove(int id);
    void CallBackMaskSet(int id, int mask);
    int CallBackMaskGet(int id);
    // Calls every callback whose mask has `event`, in order; -1 at the first
    // that returns -1 (the rest are not called), else 0.
    int CallBackEvent(int event, int length, const char* bytes);

    // Bytes this socket may move now in `direction` (0 read, 1 write), at
    // most `wanted` (0: any number); 0 means unlimited. May sleep for the
    // rest of the bucket's slot. What is allowed is taken from the slot:
    // the caller gives back what it did not move (limit_settle).
    int Throttle(int direction, std::size_t wanted = 0);
    // Replaces the buckets (null: no pacing), holding a reference to each new
    // one and dropping the old ones (under atomlock).
    void SetRate(LimitGroup* read_group, LimitGroup* write_group);

private:
    // Makes room for `length` bytes from the start of the data.
    void Reserve(int which, std::size_t length);
    // Storage of the read-ahead buffer, and moving its data back to it.
    char* rbuf_base() const;
    void Compact();
    void Consume(std::size_t count);  // drops bytes from the read-ahead front
    // `nowait`: never block, whatever the descriptor's mode.
    ssize_t RawRead(char* into, std::size_t length, bool nowait);
    ssize_t RawSend(const char* from, std::size_t length, bool nowait);
    std::size_t DrainTls();
    void Nagle(bool on);
    ssize_t SendPaced(const char* from, std::size_t length, const char* where, bool nowait);
    void EndTls();

    std::size_t rbuf_scanned_ = 0;   // leading read-ahead bytes known to hold no line feed
    int nodelay_ = -1;               // TCP_NODELAY as last set: -1 unknown, -2 unsupported
    int blocking_ = -1;              // mode as last set through Blocking: -1 unknown, 1 blocking, 0 not
    int flags_ = 0;                  // the descriptor's status flags as last set (blocking_ != -1)
    std::size_t rbuf_off_ = 0;       // consumed bytes before rbuf in its storage
    std::size_t tls_write_min_ = 0;  // a TLS write to be retried needs at least this length
};

// Sets TCP_NODELAY; logs a failure. Result of setsockopt.
int set_nodelay(int fd, int on);
// Asks the kernel how many bytes are readable: 1 when some, 0 when none,
// -errno on failure (logged). `count` receives the number.
int net_get_unread(int fd, int* count);
// The pending socket error (SO_ERROR, which the query clears), logged with
// `name` and `line` when there is one; the errno of the query when it fails.
int net_get_error(int fd, const char* name, int line);

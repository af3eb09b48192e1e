// Socket: buffered TCP descriptor with line reading, push-back, queued
// writes, event callbacks, bandwidth pacing and TLS client mode.
//
// Owns each socket's descriptor, buffers, TLS objects and one reference to
// each of its buckets. Locks: none per socket (one thread at a time);
// `atomlock` (atom.h) around bucket references; `tls_context_lock` below, a
// leaf guarding the shared TLS client context and the extra trust settings.
// Sends use MSG_NOSIGNAL, and TLS runs over a socket BIO of our own that does
// the same, so a peer that has gone away never raises SIGPIPE.

#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/settings.h"
#include "log/log.h"
#include "net/filebuf.h"

void (*socket_totals_hook)(uint64_t bytes_in, uint64_t bytes_out) = nullptr;

namespace {

constexpr std::size_t SOCKET_STEP = 65536;

// A read into the read-ahead buffer asks for at least this much room, and
// a buffer this small is kept for the socket's next message: a header
// arrives in one read, and no request allocates a large block and frees it
// again.
constexpr std::size_t SOCKET_READAHEAD = 8192;

constexpr std::size_t round_step(std::size_t n) {
    return (n + SOCKET_STEP - 1) / SOCKET_STEP * SOCKET_STEP;
}

bool retriable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Milliseconds left until `deadline` (0 when passed), as poll() takes them.
int ms_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now())
                    .count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// ---- socket BIO that never raises SIGPIPE --------------------------------

int nosig_fd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int nosig_write(BIO* b, const char* data, int length) {
    BIO_clear_retry_flags(b);
    ssize_t n;
    do n = ::send(nosig_fd(b), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0 && retriable(errno)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int nosig_read(BIO* b, char* data, int length) {
    BIO_clear_retry_flags(b);
    ssize_t n;
    do n = ::read(nosig_fd(b), data, static_cast<std::size_t>(length));
    while (n < 0 && errno == EINTR);
    if (n < 0 && retriable(errno)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

long nosig_ctrl(BIO* b, int cmd, long, void* ptr) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_C_GET_FD:
            if (ptr) *static_cast<int*>(ptr) = nosig_fd(b);
            return nosig_fd(b);
        default: return 0;
    }
}

int nosig_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// The descriptor belongs to the Socket, which closes it itself.
int nosig_destroy(BIO*) { return 1; }

BIO_METHOD* nosig_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "velostrim socket");
        if (!m) return m;
        BIO_meth_set_write(m, nosig_write);
        BIO_meth_set_read(m, nosig_read);
        BIO_meth_set_ctrl(m, nosig_ctrl);
        BIO_meth_set_create(m, nosig_create);
        BIO_meth_set_destroy(m, nosig_destroy);
        return m;
    }();
    return method;
}

// ---- shared TLS client context --------------------------------------------

std::mutex tls_context_lock;      // leaf
SSL_CTX* tls_context = nullptr;   // guarded by tls_context_lock
std::string tls_ca_file;          // guarded by tls_context_lock
std::string tls_ca_dir;           // guarded by tls_context_lock

std::string tls_error_text() {
    unsigned long e = ERR_peek_last_error();
    if (!e) return "unknown error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

SSL_CTX* tls_build_context(const std::string& ca_file, const std::string& ca_dir) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Origin servers often close without close_notify; HTTP framing tells a
    // complete body from a cut one, so such a close is an ordinary end.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Queued data is retried from the pending-write buffer, which may have
    // moved, and a throttled write may send part of a record's worth.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_AUTO_RETRY);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        putlog(LOG_WARNING | LOG_NETWORK, "TLS: unable to load the system trust store: %s",
               tls_error_text().c_str());
    if (!ca_file.empty() || !ca_dir.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, ca_file.empty() ? nullptr : ca_file.c_str(),
                                          ca_dir.empty() ? nullptr : ca_dir.c_str()) != 1)
            putlog(LOG_ERROR | LOG_NETWORK, "TLS: unable to load trusted certificates from %s%s%s: %s",
                   ca_file.c_str(), ca_file.empty() || ca_dir.empty() ? "" : " and ", ca_dir.c_str(),
                   tls_error_text().c_str());
    }
    return ctx;
}

// The shared client context with a reference for the caller, or null.
SSL_CTX* tls_client_context() {
    std::string file, dir;
    {
        std::lock_guard<std::mutex> guard(tls_context_lock);
        if (tls_context) {
            SSL_CTX_up_ref(tls_context);
            return tls_context;
        }
        file = tls_ca_file;
        dir = tls_ca_dir;
    }
    // Loading the trust store reads files: done outside the lock.
    SSL_CTX* built = tls_build_context(file, dir);
    if (!built) return nullptr;
    std::lock_guard<std::mutex> guard(tls_context_lock);
    if (!tls_context && file == tls_ca_file && dir == tls_ca_dir) {
        tls_context = built;
        SSL_CTX_up_ref(built);
        return built;
    }
    // Another thread installed a context (or the trust changed) meanwhile:
    // use ours for this connection only.
    return built;
}

bool is_ip_literal(const std::string& host) {
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

}  // namespace

void tls_client_trust(const std::string& ca_file, const std::string& ca_dir) {
    std::lock_guard<std::mutex> guard(tls_context_lock);
    tls_ca_file = ca_file;
    tls_ca_dir = ca_dir;
    // Sockets keep their own reference to the context they were built with.
    if (tls_context) SSL_CTX_free(tls_context);
    tls_context = nullptr;
}

// ---- free functions ---------------------------------------------------------

int set_nodelay(int fd, int on) {
    int r = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (r < 0) putlog(LOG_ERROR, "[socket read TCP_NODELAY retune :%d] %s", errno, strerror(errno));
    return r;
}

int net_get_unread(int fd, int* count) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) < 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "failed to get unread data:[%d: %s]", e, strerror(e));
        if (count) *count = 0;
        return -e;
    }
    if (count) *count = n;
    return n > 0 ? 1 : 0;
}

int net_get_error(int fd, const char* name, int line) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d wsaerr: [%d:%s]", name, line, e, strerror(e));
        return e;
    }
    if (err) putlog(LOG_ERROR | LOG_NETWORK, "%s:%d so_err: [%d:%s]", name, line, err, strerror(err));
    return err;
}

// ---- Socket -----------------------------------------------------------------

Socket::Socket() : start(std::chrono::steady_clock::now()) {}

Socket::Socket(int descriptor) : start(std::chrono::steady_clock::now()), fd(descriptor) {}

Socket::~Socket() {
    // TLS says goodbye before the descriptor is closed: once closed, its
    // number may already belong to another thread's connection.
    EndTls();
    if (fd != -1) ::close(fd);
    fd = -1;
    failed = true;
    free(rbuf_base());
    free(wbuf);
    rbuf = wbuf = nullptr;
    rbuf_off_ = 0;
    {
        std::lock_guard<std::mutex> guard(atomlock);
        limitgroup_release_locked(read_limit);
        limitgroup_release_locked(write_limit);
        read_limit = write_limit = nullptr;
    }
    if (socket_totals_hook) socket_totals_hook(bytes_in, bytes_out);
}

void Socket::EndTls() {
    if (ssl_handle) {
        if (!failed && fd != -1) {
            // Never wait for the peer's close_notify.
            Blocking(false);
            for (int attempt = 0; attempt < 5; attempt++) {
                ERR_clear_error();
                int r = SSL_shutdown(ssl_handle);
                if (r == 1) break;
                if (r < 0) {
                    int e = SSL_get_error(ssl_handle, r);
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
                }
            }
        }
        SSL_free(ssl_handle);
        ssl_handle = nullptr;
    }
    if (ssl_ctx) {
        SSL_CTX_free(ssl_ctx);
        ERR_clear_error();
    }
    ssl_ctx = nullptr;
    ssl = 0;
}

char* Socket::rbuf_base() const { return rbuf ? rbuf - rbuf_off_ : nullptr; }

void Socket::Compact() {
    if (rbuf_off_ == 0) return;
    char* base = rbuf_base();
    std::memmove(base, rbuf, rbuf_len);
    rbuf = base;
    rbuf_off_ = 0;
}

void Socket::Reserve(int which, std::size_t length) {
    if (!which) {
        if (rbuf && rbuf_off_ + length <= rbuf_capacity) return;
        Compact();
    }
    char*& buf = which ? wbuf : rbuf;
    std::size_t& cap = which ? wbuf_capacity : rbuf_capacity;
    if (length <= cap && buf) return;
    std::size_t want = length <= SOCKET_READAHEAD ? SOCKET_READAHEAD : round_step(length);
    void* p = realloc(buf, want);
    if (!p) fatal_stop("src/socket", __LINE__, "Resize", want);
    buf = static_cast<char*>(p);
    cap = want;
}

void Socket::Resize(std::size_t length, int which) {
    if (length == 0) {
        Clear(which);
        return;
    }
    if (!which) Compact();
    char*& buf = which ? wbuf : rbuf;
    std::size_t& cap = which ? wbuf_capacity : rbuf_capacity;
    if (!buf || length > cap || cap - length >= SOCKET_STEP) {
        std::size_t want = round_step(length);
        void* p = realloc(buf, want);
        if (!p) fatal_stop("src/socket", __LINE__, "Resize", want);
        buf = static_cast<char*>(p);
        cap = want;
    }
    if (which) {
        wbuf_len = length;
    } else {
        rbuf_len = length;
        rbuf_scanned_ = std::min(rbuf_scanned_, length);
    }
}

void Socket::Clear(int which) {
    if (!which) {
        rbuf = rbuf_base();
        rbuf_off_ = 0;
    }
    char*& buf = which ? wbuf : rbuf;
    std::size_t& cap = which ? wbuf_capacity : rbuf_capacity;
    // Small buffers are kept for reuse; a large one goes back to the system.
    if (cap > SOCKET_STEP) {
        free(buf);
        buf = nullptr;
        cap = 0;
    }
    if (which) {
        wbuf_len = 0;
    } else {
        rbuf_len = 0;
        rbuf_scanned_ = 0;
    }
}

void Socket::Consume(std::size_t count) {
    if (count >= rbuf_len) {
        Clear(0);
        return;
    }
    // The front moves instead of the bytes: reading a header line by line
    // out of a full read-ahead buffer would otherwise move the rest of the
    // buffer once per line. Reserve compacts when room is needed.
    rbuf += count;
    rbuf_off_ += count;
    rbuf_len -= count;
    rbuf_scanned_ = rbuf_scanned_ > count ? rbuf_scanned_ - count : 0;
}

std::size_t Socket::PushFront(const void* bytes, std::size_t length) {
    std::size_t previous = rbuf_len;
    if (length == 0) return previous;
    if (rbuf_off_ >= length) {
        rbuf -= length;
        rbuf_off_ -= length;
        std::memcpy(rbuf, bytes, length);
        rbuf_len += length;
        rbuf_scanned_ = 0;
        return previous;
    }
    Reserve(0, rbuf_len + length);
    Compact();
    std::memmove(rbuf + length, rbuf, rbuf_len);
    std::memcpy(rbuf, bytes, length);
    rbuf_len += length;
    rbuf_scanned_ = 0;
    return previous;
}

std::size_t Socket::XfertoFilebuf(Filebuf* buffer, int which) {
    char*& buf = which ? wbuf : rbuf;
    std::size_t& len = which ? wbuf_len : rbuf_len;
    std::size_t& cap = which ? wbuf_capacity : rbuf_capacity;
    std::size_t moved = len;
    if (buffer && moved) buffer->Add(buf, static_cast<int>(moved));
    if (!which) {
        buf = rbuf_base();
        rbuf_off_ = 0;
    }
    free(buf);
    buf = nullptr;
    cap = 0;
    len = 0;
    if (!which) rbuf_scanned_ = 0;
    return moved;
}

int Socket::Blocking(bool on) {
    if (fd < 0) return -1;
    // The mode is switched only through here, so the last one set is known
    // and asking the kernel again is saved: the relay paths switch it
    // several times per request.
    if (blocking_ == (on ? 1 : 0)) return 0;
    int flags = blocking_ == -1 ? fcntl(fd, F_GETFL) : flags_;
    if (flags < 0) return -1;
    int wanted = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    int r = wanted == flags ? 0 : fcntl(fd, F_SETFL, wanted);
    if (r == 0) {
        blocking_ = on ? 1 : 0;
        flags_ = wanted;
    }
    return r;
}

void Socket::Set_start() { start = std::chrono::steady_clock::now(); }

uint64_t Socket::Get_delay() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    start)
                  .count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void Socket::Nagle(bool on) {
    int want = on ? 0 : 1;  // the TCP_NODELAY value
    if (nodelay_ == -2 || nodelay_ == want || fd < 0) return;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &want, sizeof want) == 0) {
        nodelay_ = want;
        return;
    }
    int e = errno;
    // Not a TCP socket (a local stream): the choice does not apply.
    if (e == EOPNOTSUPP || e == ENOPROTOOPT || e == ENOTSOCK) {
        nodelay_ = -2;
        return;
    }
    putlog(LOG_ERROR, "[socket read TCP_NODELAY retune :%d] %s", e, strerror(e));
}

ssize_t Socket::RawRead(char* into, std::size_t length, bool nowait) {
    if (ssl && ssl_handle) {
        ERR_clear_error();
        int n = SSL_read(ssl_handle, into, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
        if (n > 0) return n;
        int e = SSL_get_error(ssl_handle, n);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
        int saved = errno ? errno : EIO;
        failed = true;
        errno = saved;
        return -1;
    }
    ssize_t n;
    // A read that must not wait asks for that per call: switching the
    // descriptor's mode would cost two more system calls per request.
    do n = nowait ? ::recv(fd, into, length, MSG_DONTWAIT) : ::read(fd, into, length);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == ENOTSOCK && nowait) {
        Blocking(false);
        do n = ::read(fd, into, length);
        while (n < 0 && errno == EINTR);
    }
    if (n < 0 && !retriable(errno)) {
        int saved = errno;
        failed = true;
        errno = saved;
    }
    return n;
}

std::size_t Socket::DrainTls() {
    // Decrypted bytes left inside the TLS layer are invisible to poll(); keep
    // them in the read-ahead buffer, where the relay loops look first.
    std::size_t extra = 0;
    for (int pending; (pending = SSL_pending(ssl_handle)) > 0;) {
        Reserve(0, rbuf_len + static_cast<std::size_t>(pending));
        ERR_clear_error();
        int n = SSL_read(ssl_handle, rbuf + rbuf_len, pending);
        if (n <= 0) break;
        rbuf_len += static_cast<std::size_t>(n);
        extra += static_cast<std::size_t>(n);
    }
    return extra;
}

ssize_t Socket::Read(void* buffer, ssize_t length, int timeout) {
    if (length == 0) return 0;
    if (length < -1 || (length > 0 && !buffer)) vlstrm_assert_fail();
    char* out = static_cast<char*>(buffer);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(timeout > 0 ? std::min(timeout, INT_MAX / 1000) : 0);

    bool tls_waiting = ssl && ssl_handle && SSL_pending(ssl_handle) > 0;
    // With a timeout the read itself never blocks: a plain socket asks for
    // that per call, a TLS socket is switched to non-blocking mode. A zero
    // timeout on a plain socket needs no poll at all.
    const bool nowait = timeout >= 0;
    if (nowait && !tls_waiting && (timeout > 0 || ssl) &&
        (length == -1 || rbuf_len < static_cast<std::size_t>(length))) {
        struct pollfd p = {fd, POLLIN, 0};
        int ms = timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000;
        int r = poll(&p, 1, ms);
        // A timeout, a failed poll or data already waiting go on to the
        // read, which reports errors and end of stream itself.
        if (r > 0 && rbuf_len == 0 && !(p.revents & POLLIN) && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            failed = true;
            return -1;
        }
    }
    if (nowait && ssl) Blocking(false);

    std::size_t copied = 0;
    if (length != -1 && rbuf_len > 0) {
        std::size_t n = std::min(static_cast<std::size_t>(length), rbuf_len);
        std::memcpy(out, rbuf, n);
        Consume(n);
        if (n == static_cast<std::size_t>(length))
            return CallBackEvent(SOCKET_EVENT_READ, static_cast<int>(n), out) == -1 ? -1 : length;
        copied = n;  // the read-ahead buffer is empty now
    }

    std::size_t block = BLOCKSIZE > 0 ? BLOCKSIZE : 8192;
    const int reserved = Throttle(0, block);
    std::size_t asked = static_cast<std::size_t>(reserved);
    if (asked == 0 || asked > block) asked = block;

    bool direct = length != -1 && asked <= static_cast<std::size_t>(length) - copied;
    if (!direct) {
        // Read-ahead takes what fits in the room the buffer has (at least
        // SOCKET_READAHEAD): bodies are read straight into the caller's area.
        std::size_t room = rbuf ? rbuf_capacity - rbuf_off_ - rbuf_len : 0;
        asked = std::min(asked, std::max(room, SOCKET_READAHEAD));
        Reserve(0, rbuf_len + asked);
    }
    char* target = direct ? out + copied : rbuf + rbuf_len;
    ssize_t got = RawRead(target, asked, nowait);
    // TLS control records (session tickets, key updates) make the descriptor
    // readable without bringing application data: within the caller's
    // timeout, wait for the data itself.
    while (got == -1 && errno == EAGAIN && ssl && timeout >= 0) {
        int left = ms_until(deadline);
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        got = RawRead(target, asked, nowait);
    }
    std::size_t delivered_now = 0;
    if (got > 0) {
        if (direct)
            delivered_now = static_cast<std::size_t>(got);
        else
            rbuf_len += static_cast<std::size_t>(got);
    }
    int saved_errno = errno;
    std::size_t extra = got > 0 && ssl ? DrainTls() : 0;
    const std::size_t moved = got > 0 ? static_cast<std::size_t>(got) + extra : 0;
    bytes_in += moved;
    limit_settle(read_limit, reserved, moved);
    if (length == -1) {
        errno = saved_errno;
        return got > 0 ? got + static_cast<ssize_t>(extra) : got;
    }
    // Bytes read into the (empty) read-ahead buffer: the caller's share
    // comes out of it, the excess stays.
    if (got > 0 && delivered_now == 0) {
        std::size_t n = std::min(static_cast<std::size_t>(length) - copied, rbuf_len);
        std::memcpy(out + copied, rbuf, n);
        Consume(n);
        delivered_now = n;
    }
    std::size_t delivered = copied + delivered_now;
    if (delivered == 0) {
        errno = saved_errno;
        return got;
    }
    ssize_t result = static_cast<ssize_t>(delivered);
    if (CallBackEvent(SOCKET_EVENT_READ, static_cast<int>(delivered), out) == -1) result = -1;
    if (got == -1) CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
    return result;
}

ssize_t Socket::GetLine(char* dest, ssize_t size, int timeout) {
    ssize_t last = 0;
    char* lf;
    for (;;) {
        lf = rbuf_len > rbuf_scanned_
                 ? static_cast<char*>(std::memchr(rbuf + rbuf_scanned_, '\n', rbuf_len - rbuf_scanned_))
                 : nullptr;
        if (lf) break;
        rbuf_scanned_ = rbuf_len;
        if (rbuf_len >= SOCKET_LINE_MAX) {
            putlog(LOG_ERROR | LOG_NETWORK, "[socket %d] line longer than %zu bytes refused", fd,
                   SOCKET_LINE_MAX);
            Clear(0);
            failed = true;
            return -1;
        }
        last = Read(nullptr, -1, timeout);
        if (last < 1) return last;
    }
    std::size_t line = static_cast<std::size_t>(lf - rbuf) + 1;
    ssize_t result = last;
    if (size != -1) {
        std::size_t room = size > 0 ? static_cast<std::size_t>(size) : 0;
        std::size_t n = std::min(room, line);
        if (n > 0) {
            std::memcpy(dest, rbuf, n);
            // A copy that fills the destination keeps its zero inside it.
            if (n == room)
                dest[n - 1] = '\0';
            else
                dest[n] = '\0';
        }
        result = static_cast<ssize_t>(n);
    }
    Consume(line);
    rbuf_scanned_ = 0;
    return result;
}

ssize_t Socket::RawSend(const char* from, std::size_t length, bool nowait) {
    if (ssl && ssl_handle) {
        ERR_clear_error();
        int n = SSL_write(ssl_handle, from, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
        if (n > 0) {
            tls_write_min_ = 0;
            return n;
        }
        int e = SSL_get_error(ssl_handle, n);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            tls_write_min_ = length;
            errno = EAGAIN;
            return -1;
        }
        if (!(e == SSL_ERROR_SYSCALL && errno != 0)) errno = EIO;
        return -1;
    }
    ssize_t n;
    do n = ::send(fd, from, length, MSG_NOSIGNAL | (nowait ? MSG_DONTWAIT : 0));
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t Socket::SendPaced(const char* from, std::size_t length, const char* where, bool nowait) {
    const int reserved = Throttle(1, std::max<std::size_t>(length, 1));
    const std::size_t allow = static_cast<std::size_t>(reserved);
    std::size_t n;
    // A throttled socket sends partial data with Nagle on; whatever fits in
    // one slice goes out at once.
    if (allow != 0 && allow < length) {
        Nagle(true);
        n = allow;
    } else {
        Nagle(false);
        n = length;
    }
    // A TLS write that could not complete must be retried with at least the
    // same bytes.
    if (ssl && tls_write_min_ > n) n = std::min(tls_write_min_, length);
    ssize_t r = RawSend(from, n, nowait);
    limit_settle(write_limit, reserved, r > 0 ? static_cast<std::size_t>(r) : 0);
    if (r > 0) {
        bytes_out += static_cast<uint64_t>(r);
    } else if (r < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            putlog(LOG_DEBUG | LOG_NETWORK, "[socket %s:%d] %s", where, e, strerror(e));
            Blocking(true);
        } else {
            putlog(LOG_ERROR | LOG_NETWORK, "[socket %s:%d] %s", where, e, strerror(e));
            failed = true;
        }
        errno = e;
    }
    return r;
}

ssize_t Socket::Write(const void* bytes, ssize_t length) {
    if (length < -1 || (length > 0 && !bytes)) vlstrm_assert_fail();
    const char* in = static_cast<const char*>(bytes);
    ssize_t result = 0;
    bool again = false;
    // New bytes are sent without waiting: a plain socket asks for that per
    // call, a TLS socket is switched to non-blocking mode.
    bool nowait = false;

    if (wbuf_len > 0 && !frozen) {
        Blocking(true);
        result = SendPaced(wbuf, wbuf_len, "write.1", false);
        if (result > 0) {
            std::size_t sent = static_cast<std::size_t>(result);
            std::memmove(wbuf, wbuf + sent, wbuf_len - sent);
            wbuf_len -= sent;
        }
    } else if (ssl) {
        Blocking(false);
    } else {
        nowait = true;
    }

    if (length != -1) {
        std::size_t len = static_cast<std::size_t>(length);
        if (wbuf_len == 0 && !frozen) {
            ssize_t r = SendPaced(in, len, "write.2", nowait);
            if (r > 0) {
                std::size_t sent = static_cast<std::size_t>(r);
                if (sent < len) {
                    Reserve(1, len - sent);
                    std::memcpy(wbuf, in + sent, len - sent);
                    wbuf_len = len - sent;
                }
                if (CallBackEvent(SOCKET_EVENT_WRITE, static_cast<int>(length), in) == -1) return -1;
                return r;
            }
            again = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            // After a hard error nothing is queued.
            if (r == 0 || again) {
                Reserve(1, wbuf_len + len);
                std::memcpy(wbuf + wbuf_len, in, len);
                wbuf_len += len;
            }
            result = r;
        } else if (len > 0) {
            Reserve(1, wbuf_len + len);
            std::memcpy(wbuf + wbuf_len, in, len);
            wbuf_len += len;
        }
    }

    if (result == -1) {
        CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
        return -1;
    }
    // Pushing queued data alone hands no new bytes to the callbacks.
    if (length != -1 && CallBackEvent(SOCKET_EVENT_WRITE, static_cast<int>(length), in) == -1)
        return -1;
    return result;
}

ssize_t Socket::PutSock(const char* format, ...) {
    char work[SOCKET_PUTSOCK_MAX + 1];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(work, sizeof work, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    if (n > SOCKET_PUTSOCK_MAX) n = SOCKET_PUTSOCK_MAX;
    return Write(work, n);
}

ssize_t Socket::WriteFilebuf(const Filebuf& buffer) {
    Nagle(false);
    ssize_t r = Write(buffer.data, static_cast<ssize_t>(buffer.size));
    Flush();
    return r;
}

void Socket::Flush() {
    frozen = false;
    if (!failed && wbuf_len > 0) Blocking(true);
    Nagle(false);
    while (wbuf_len > 0 && Write(nullptr, -1) != -1) {
        int err = net_get_error(fd, "Flush", __LINE__);
        if (err && err != EAGAIN) {
            failed = true;
            break;
        }
    }
    Clear(1);
}

int Socket::Encrypt(int role, const std::string& host, int timeout) {
    if (role != 1) return 0;  // the proxy speaks TLS only as a client
    if (ssl) return 1;
    if (fd < 0) return 0;
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name.empty()) {
        putlog(LOG_ERROR | LOG_NETWORK, "TLS: no host name to verify the server certificate against");
        return 0;
    }

    SSL_CTX* ctx = tls_client_context();
    if (!ctx) {
        putlog(LOG_ERROR | LOG_NETWORK, "TLS: unable to create a client context: %s",
               tls_error_text().c_str());
        return 0;
    }
    SSL* s = SSL_new(ctx);
    BIO* bio = nosig_method() ? BIO_new(nosig_method()) : nullptr;
    if (!s || !bio) {
        putlog(LOG_ERROR | LOG_NETWORK, "TLS: unable to create a connection for %s: %s", name.c_str(),
               tls_error_text().c_str());
        if (bio) BIO_free(bio);
        if (s) SSL_free(s);
        SSL_CTX_free(ctx);
        return 0;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    SSL_set_bio(s, bio, bio);

    bool ip = is_ip_literal(name);
    bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), name.c_str()) == 1
                    : SSL_set1_host(s, name.c_str()) == 1;
    if (!ip) {
        SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // RFC 6066 section 3: SNI carries host names only, never addresses.
        SSL_set_tlsext_host_name(s, name.c_str());
    }
    if (!named) {
        putlog(LOG_ERROR | LOG_NETWORK, "TLS: cannot verify against host name %s", name.c_str());
        SSL_free(s);
        SSL_CTX_free(ctx);
        return 0;
    }
    SSL_set_connect_state(s);

    Blocking(false);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::seconds(timeout < 0 ? TLS_HANDSHAKE_TIMEOUT : timeout);
    bool ok = false;
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(s);
        if (r == 1) {
            ok = true;
            break;
        }
        int e = SSL_get_error(s, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            int left = ms_until(deadline);
            struct pollfd p = {fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            int pr = left > 0 ? poll(&p, 1, left) : 0;
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) {
                putlog(LOG_ERROR | LOG_NETWORK, "TLS: handshake with %s timed out", name.c_str());
                break;
            }
            continue;
        }
        long verify = SSL_get_verify_result(s);
        if (verify != X509_V_OK)
            putlog(LOG_ERROR | LOG_NETWORK, "TLS: certificate verification failed for %s: %s", name.c_str(),
                   X509_verify_cert_error_string(verify));
        else if (e == SSL_ERROR_SYSCALL)
            putlog(LOG_ERROR | LOG_NETWORK, "TLS: handshake with %s failed: %s", name.c_str(),
                   errno ? strerror(errno) : "connection closed by peer");
        else
            putlog(LOG_ERROR | LOG_NETWORK, "TLS: handshake with %s failed: %s", name.c_str(),
                   tls_error_text().c_str());
        break;
    }
    if (!ok) {
        SSL_free(s);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return 0;
    }
    ssl_handle = s;
    ssl_ctx = ctx;
    ssl = 1;
    return 1;
}

int Socket::CallBackAdd(SocketCallBackFn fn, void* arg, int mask) {
    SocketCallBack cb;
    cb.fn = fn;
    cb.id = next_callback_id++;
    cb.mask = mask;
    cb.arg = arg;
    callbacks.push_back(cb);
    return cb.id;
}

int Socket::CallBackRemove(int id) {
    auto it = std::find_if(callbacks.begin(), callbacks.end(),
                           [id](const SocketCallBack& c) { return c.id == id; });
    if (it == callbacks.end()) fatal_stop("src/socket", __LINE__, "CallBackRemove");
    callbacks.erase(it);
    return 1;
}

void Socket::CallBackMaskSet(int id, int mask) {
    for (auto& c : callbacks)
        if (c.id == id) {
            c.mask = mask;
            return;
        }
    fatal_stop("src/socket", __LINE__, "CallBackMaskSet");
}

int Socket::CallBackMaskGet(int id) {
    for (const auto& c : callbacks)
        if (c.id == id) return c.mask;
    fatal_stop("src/socket", __LINE__, "CallBackMaskGet");
}

int Socket::CallBackEvent(int event, int length, const char* bytes) {
    // By index: a callback may register or remove callbacks.
    for (std::size_t i = 0; i < callbacks.size(); i++) {
        const SocketCallBack c = callbacks[i];
        if ((c.mask & event) && c.fn && c.fn(c.arg, length, bytes) == -1) return -1;
    }
    return 0;
}

int Socket::Throttle(int direction, std::size_t wanted) {
    return limit_throttle(direction ? write_limit : read_limit, wanted);
}

void Socket::SetRate(LimitGroup* read_group, LimitGroup* write_group) {
    std::lock_guard<std::mutex> guard(atomlock);
    // New references first, so passing the bucket a socket already holds
    // never destroys it in between.
    limitgroup_hold_locked(read_group);
    limitgroup_hold_locked(write_group);
    limitgroup_release_locked(read_limit);
    limitgroup_release_locked(write_limit);
    read_limit = read_group;
    write_limit = write_group;
}

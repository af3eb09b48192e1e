// Listening, accepting and connecting, the DNS cache, socket options, and the
// "network" section.
//
// Owns: `socklist` (guarded by socklist_lock), `default_rcvlowat`,
// `net_dns_clock`, the network section's entry lists (an immutable
// snapshot, replaced whole by update()). The DNS
// cache table itself lives in `global` under global->dnscache_lock.
// socklist_lock and dnscache_lock are leaves: no other lock is taken, no log
// line is written and no resolver or connection is waited for while either
// is held.

#include "net/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/connection.h"
#include "base/perflog.h"
#include "base/global.h"
#include "base/settings.h"
#include "base/stats.h"
#include "config/profile_match.h"
#include "log/log.h"
#include "net/hash.h"
#include "net/socket.h"

// Guards `socklist`; under the leaf rule every holder below only reads or writes table fields and
// releases the lock before logging or waiting.
std::mutex socklist_lock;
SOCKLIST socklist[SOCKLIST_SIZE];
// The SO_RCVLOWAT that net_set_rcvlowat falls back to for small reads; stays 1 until
// net_get_default_rcvlowat stores the value read from a socket.
int default_rcvlowat = 1;

namespace {

// The default for net_dns_clock: wall-clock seconds, so DNS cache ages are whole seconds.
time_t system_clock_now() { return time(nullptr); }

// Listen queue length when the system's maximum cannot be read.
constexpr int DEFAULT_SOMAXCONN = 25;
// Linux proc file that holds the kernel's listen-backlog limit as one decimal number.
constexpr const char* SOMAXCONN_PATH = "/proc/sys/net/core/somaxconn";

// Returns 0 both when getsockopt fails and when the option really is 0, so callers cannot tell the
// two apart; raise_buffer therefore treats a failed read as an empty buffer and sets the size.
int get_int_option(int fd, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, name, &value, &len) != 0) return 0;
    return value;
}

int set_int_option(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value);
}

// Sets a socket buffer size (SO_SNDBUF or SO_RCVBUF) to `half` (the kernel
// doubles it), but only when that is more than the socket has: a fixed size
// also switches off the kernel's automatic growth of the buffer, and a
// buffer smaller than the system's starves every transfer (on loopback a
// 1 MiB body then crawls at a delayed acknowledgement per few segments).
void raise_buffer(int fd, int name, int half) {
    // Example: half 65536 against a current 87380 gives 131072 > 87380, so 65536 is set and the
    // kernel reports 131072; against a current 212992 nothing is set. A zero or negative half
    // never changes anything.
    if (half > 0 && half * 2 > get_int_option(fd, SOL_SOCKET, name)) set_int_option(fd, SOL_SOCKET, name, half);
}

// The system's listen-queue maximum, logged as it is found.
int system_somaxconn() {
    // "e" asks glibc to open the file close-on-exec. A missing file falls back to
    // DEFAULT_SOMAXCONN with no log line; a number that cannot be read is logged as an error.
    FILE* f = fopen(SOMAXCONN_PATH, "re");
    if (!f) return DEFAULT_SOMAXCONN;
    unsigned value = 0;
    int got = fscanf(f, "%u", &value);
    fclose(f);
    if (got != 1) {
        putlog(LOG_ERROR | LOG_NETWORK, "default system somaxconn: %d", DEFAULT_SOMAXCONN);
        return DEFAULT_SOMAXCONN;
    }
    // The value is read unsigned and clamped to INT_MAX so the cast to int cannot wrap; a typical
    // 4096 passes through unchanged.
    int somax = value > 0x7fffffffu ? 0x7fffffff : static_cast<int>(value);
    putlog(LOG_NETWORK, "default system somaxconn: %d", somax);
    return somax;
}

void raise_blocksize(int value) {
    // BLOCKSIZE only grows here; non-positive values, such as the 0 from a failed getsockopt, are
    // ignored.
    if (value > 0 && static_cast<unsigned>(value) > BLOCKSIZE) BLOCKSIZE = static_cast<unsigned>(value);
}

// Socket buffer sizes of a listening socket, which accepted sockets inherit,
// and BLOCKSIZE following them so that one read drains a receive buffer.
void tune_buffers(int fd) {
    // BLOCKSIZE is first reset to the receive buffer size, which may shrink it, and is then only
    // raised. It ends at the largest of the receive size, the send size and both sizes allowed
    // after tuning: 131072 receive, 16384 send and RCV_BUF and SND_BUF both 0 give 131072. Each
    // net_listen call repeats this reset, so the last listener opened decides.
    int rcv = get_int_option(fd, SOL_SOCKET, SO_RCVBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->velostrim->website %d bytes", rcv);
    if (rcv > 0) BLOCKSIZE = static_cast<unsigned>(rcv);
    int snd = get_int_option(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-velostrim<-website %d bytes ", snd);
    raise_blocksize(snd);
    // The kernel doubles what it is given, so half is asked for.
    auto tune = [fd](int wanted, int option, const char* direction) {
        if (wanted <= 0) return;
        // An odd wanted size loses one byte: 1001 asks for 500, and the log shows requested 1000.
        int requested = wanted / 2;
        raise_buffer(fd, option, requested);
        // Reads back what the kernel granted, which can be below the request, and lets BLOCKSIZE
        // follow the granted size.
        int allowed = get_int_option(fd, SOL_SOCKET, option);
        putlog(LOG_NETWORK, "TCP Buffer size for %s in bytes Requested[%d], Allowed[%d]", direction,
               requested * 2, allowed);
        raise_blocksize(allowed);
    };
    tune(RCV_BUF, SO_SNDBUF, "client<-velostrim<-website");
    tune(SND_BUF, SO_RCVBUF, "client->velostrim->website");
    putlog(LOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", static_cast<int>(BLOCKSIZE));
}

void tune_keepalive(int fd) {
    // The kernel defaults are logged before any change. Each setting below is applied only when
    // its configured value is positive and is read back for the log, so a refused value shows as
    // unchanged.
    putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds", get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds", get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes", get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
    if (TCP_KEEPIDLE_TIME > 0) {
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds", get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (TCP_KEEPINTVL_TIME > 0) {
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds", get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    }
    if (TCP_KEEPCNT_COUNTS > 0) {
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
        putlog(LOG_NETWORK, "Changed TCP_KEEPCNT to %d probes", get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }
}

// Index of the lowest free entry, or -1 when all SOCKLIST_SIZE entries are in use; the caller
// holds socklist_lock.
int first_free_entry() {
    for (int i = 0; i < SOCKLIST_SIZE; i++)
        if (socklist[i].state == 0) return i;
    return -1;
}

std::string address_text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = "";
    // An empty string is the failure value; net_accept rejects a client whose address text comes
    // back empty.
    if (!inet_ntop(AF_INET, &address, text, sizeof text)) return std::string();
    return text;
}

std::unique_ptr<HOSTENT> hostent_from_text(const std::string& text) {
    in_addr address{};
    // Only a valid dotted quad yields a record, with len 4 for the IPv4 address; anything else
    // gives null, which net_dns passes on.
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return nullptr;
    auto h = std::make_unique<HOSTENT>();
    h->addr = address;
    h->len = 4;
    return h;
}

std::string lower_key(const char* name) {
    std::string key = name;
    // The unsigned char cast keeps std::tolower defined for bytes above 127; lowering makes
    // "Example.COM" and "example.com" one cache key.
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return key;
}

}  // namespace

NetworkSection* network_section = nullptr;
// net_dns and dnscache_clean read this pointer on every call, so any replacement must be installed
// before workers start.
time_t (*net_dns_clock)() = system_clock_now;

bool isip(std::string_view text) {
    int dots = 0;
    for (char c : text) {
        if (c == '.')
            dots++;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

// ---------------------------------------------------------------- listening

void net_init() {
    std::lock_guard<std::mutex> guard(socklist_lock);
    // Entries return to their defaults (state 0, fd -1) without closing any descriptor they held.
    for (SOCKLIST& s : socklist) s = SOCKLIST();
}

int net_listen(int port, const char* address) {
    bool any = !address || !*address;
    const char* shown = any ? "0.0.0.0" : address;
    // Closes a descriptor that is already open and writes the single failure message; every error
    // path below goes through it.
    auto fail = [&](int fd) {
        if (fd >= 0) ::close(fd);
        putlog(LOG_ERROR | LOG_NETWORK, "failed to bind to %s:%d", shown, port);
        return -1;
    };

    // The backlog is the smaller of the thread count and the system limit: MAXTHREADS 64 with
    // somaxconn 4096 gives 64.
    int backlog = std::min(MAXTHREADS, system_somaxconn());
    putlog(LOG_NETWORK, "listen queue: %d", backlog);

    {
        // An early check, so that no socket is made and tuned when the table is already full. The
        // entry is claimed later, under a second hold of the lock, because tuning writes log lines
        // and the lock may not be held while logging.
        std::lock_guard<std::mutex> guard(socklist_lock);
        if (first_free_entry() < 0) return fail(-1);
    }

    int fd = s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return fail(-1);
    set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    tune_buffers(fd);
    tune_keepalive(fd);
    // The listening socket stays blocking: accepting always follows a poll.

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // An address that does not parse is refused rather than widened to every
    // interface: a typing error must not open the proxy to other networks.
    if (!any && inet_pton(AF_INET, address, &local.sin_addr) != 1) return fail(fd);
    // The port is range-checked only after the socket exists, so an out-of-range port still closes
    // the descriptor through fail.
    if (port < 0 || port > 65535) return fail(fd);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail(fd);
    if (listen(fd, backlog) != 0) return fail(fd);

    int bound_port = port;
    socklen_t len = sizeof local;
    // With port 0 the system picks the port; the real one is read back so the table and the log
    // show it. When getsockname fails, the requested port is kept.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) bound_port = ntohs(local.sin_port);

    int index;
    {
        std::lock_guard<std::mutex> guard(socklist_lock);
        // The free entry is looked up again because another thread may have taken the one found
        // earlier; a table that is now full closes the new socket through fail.
        index = first_free_entry();
        if (index >= 0) {
            SOCKLIST& s = socklist[index];
            s.state = 1;
            s.fd = fd;
            s.port = bound_port;
            // The configured text is stored as given; no entry means all addresses.
            s.ip = any ? std::nullopt : std::optional<std::string>(address);
        }
    }
    if (index < 0) return fail(fd);
    putlog(LOG_NETWORK, "listening on %s:%d", shown, bound_port);
    return index;
}

void net_listen_closeall() {
    std::lock_guard<std::mutex> guard(socklist_lock);
    for (SOCKLIST& s : socklist) {
        // Entries in any state other than 1 are left untouched.
        if (s.state != 1) continue;
        // shutdown wakes a poll in net_accept waiting on this descriptor.
        ::shutdown(s.fd, SHUT_RDWR);
        ::close(s.fd);
        // The entry is reset after closing, so net_accept's recheck sees state 0 and skips the
        // stale descriptor.
        s = SOCKLIST();
    }
}

bool net_accept(int timeout, CONNECTION_T* c) {
    pollfd fds[SOCKLIST_SIZE];
    int entries[SOCKLIST_SIZE];
    nfds_t count = 0;
    {
        // Descriptors are only copied under the lock; the wait happens with it released.
        std::lock_guard<std::mutex> guard(socklist_lock);
        // The scan stops at the first entry that is not listening; net_listen always fills the
        // lowest free entry.
        for (int i = 0; i < SOCKLIST_SIZE && socklist[i].state == 1; i++) {
            fds[count] = {socklist[i].fd, POLLIN, 0};
            entries[count] = i;
            count++;
        }
    }
    // Seconds become milliseconds, and -1 waits for ever. With no listeners, a null array and
    // count 0 make poll simply sleep for the timeout.
    int ready = p_poll(count ? fds : nullptr, count, timeout < 0 ? -1 : timeout * 1000);
    // A timeout (0) or a poll error, including an interrupted wait, returns false.
    if (ready <= 0) return false;

    for (nfds_t k = 0; k < count; k++) {
        // POLLERR and POLLHUP also lead to an accept attempt; if it fails, the failure is handled
        // below and the next ready listener is tried.
        if (!(fds[k].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        int port;
        {
            // The listener may have been closed while we waited.
            std::lock_guard<std::mutex> guard(socklist_lock);
            const SOCKLIST& s = socklist[entries[k]];
            // Matching the fd as well catches an entry that was freed and reused for another
            // socket during the wait.
            if (s.state != 1 || s.fd != fds[k].fd) continue;
            port = s.port;
        }
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        int fd = s_accept(fds[k].fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (fd < 0) {
            // ENOTSOCK is skipped without a log line; other accept errors are logged. Either way
            // the next ready listener is tried.
            if (errno != ENOTSOCK)
                putlog(LOG_ERROR | LOG_NETWORK, "[system: accept:%d:%s], in %s, failed to accept a new connection",
                       errno, strerror(errno), "net_accept");
            continue;
        }
        std::string ip = address_text(peer.sin_addr);
        if (ip.empty()) {
            putlog(LOG_ERROR | LOG_NETWORK, "client ip identification failed");
            ::close(fd);
            continue;
        }
        sockaddr_in local{};
        socklen_t local_len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "[system: getsockname:%d:%s], in %s, problem in accepting a new connection",
                   errno, strerror(errno), "net_accept");
            ::close(fd);
            continue;
        }
        // The local address the client reached, which can differ per client when the listener is
        // bound to all addresses.
        std::string interface = address_text(local.sin_addr);
        if (interface.empty()) {
            putlog(LOG_ERROR | LOG_NETWORK, "interface ip identification failed");
            ::close(fd);
            continue;
        }
        // Only the first client that passes every step is returned; other ready listeners keep
        // their pending clients, and poll reports them again on the next call.
        c->client = std::make_unique<Socket>(fd);
        // The listener's bound port, not the client's.
        c->port = static_cast<uint32_t>(port);
        c->ip = ip;
        c->log.client = ip;
        c->interface = interface;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- connecting

namespace {

// A failed outbound connection: "failed connections" of the statistics
// group "network" and of the performance log.
int connect_failed(int code) {
    // Counts the failure in both places and passes the code through, so callers can write return
    // connect_failed(code).
    statincr_global("network", "failed connections");
    performance_log.set_connection_fail(1);
    return code;
}

// Waits for a non-blocking connect to finish; 0 when connected, else logged
// and -1.
int connect_wait(int fd, int timeout) {
    using clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a retry after EINTR waits only for the time left. A negative
    // timeout ignores the deadline and waits without limit.
    auto deadline = clock::now() + std::chrono::seconds(timeout < 0 ? 0 : timeout);
    pollfd p{fd, POLLOUT, 0};
    int ready;
    for (;;) {
        int wait = -1;
        if (timeout >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            // Once the deadline has passed, poll still runs with 0 to catch a connect that
            // finished just in time.
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        p.revents = 0;
        ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        break;
    }
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        // The error is captured before putlog can change errno: ETIMEDOUT for a timeout, the poll
        // error otherwise, and for an error event the socket's pending SO_ERROR when one is set.
        int err = ready == 0 ? ETIMEDOUT : errno;
        if (ready > 0) {
            int pending = 0;
            socklen_t len = sizeof pending;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending != 0) err = pending;
        }
        putlog(LOG_ERROR | LOG_NETWORK, "outbound connection: poll[%d]: %d:%s", ready, err, strerror(err));
        return -1;
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    // Writability alone does not mean success; SO_ERROR holds the outcome of the non-blocking
    // connect and is 0 when it succeeded.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
    if (pending != 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "outbound connection: getsockopt: %d:%s", pending, strerror(pending));
        putlog(LOG_ERROR | LOG_NETWORK,
               "socket lost while trying to make a network connection, reduce load and restart the service");
        return -1;
    }
    return 0;
}

}  // namespace

int net_connect(const char* host, int port, in_addr_t source, int timeout) {
    // A port beyond 65535 would silently wrap to another port.
    if (!host || !*host || port <= 0 || port > 65535) return connect_failed(NET_BADARGS);
    // May block on the resolver when the name is not cached or its entry is stale.
    std::unique_ptr<HOSTENT> h = net_dns(host);
    if (!h) {
        // "DNS failures" of the statistics group "network" are counted here.
        return connect_failed(NET_NORESOLVE);
    }
    int fd = s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return connect_failed(NET_NOCONNECT);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // Only the send buffer is raised here, halved as for listeners because the kernel doubles it.
    if (SND_BUF > 0) raise_buffer(fd, SO_SNDBUF, SND_BUF / 2);
    if (TCP_KEEPIDLE_TIME > 0) set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
    if (TCP_KEEPINTVL_TIME > 0) set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
    if (TCP_KEEPCNT_COUNTS > 0) set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
    // s_socket made the descriptor close-on-exec.
    net_blocking(fd, false);

    // Binding to "any address" would only use up a local port before the
    // connect needs one: only a chosen address is bound, and its port is
    // left to the connect.
    if (source != 0) {
        // Defers choosing the local port until connect, when the destination is known, so one
        // local port can serve different destinations.
        set_int_option(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = source;
        local.sin_port = 0;
        // A failed bind is only logged; the connect then goes ahead from an address the system
        // chooses.
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            in_addr a{};
            a.s_addr = source;
            putlog(LOG_ERROR | LOG_NETWORK, "failed to bind on %s for outgoing connection", address_text(a).c_str());
        }
    }

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr = h->addr;
    // A connect that completes at once returns 0 and skips the wait; EINPROGRESS means it
    // continues in the background and connect_wait decides.
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (errno == EINPROGRESS) {
            if (connect_wait(fd, timeout) != 0) {
                ::close(fd);
                return connect_failed(NET_NOCONNECT);
            }
        } else {
            int err = errno;
            putlog(LOG_ERROR | LOG_NETWORK, "outbound connection: connect: %d:%s", err, strerror(err));
            ::close(fd);
            return connect_failed(NET_NOCONNECT);
        }
    }
    // The descriptor is switched back to blocking mode before the caller gets it.
    net_blocking(fd, true);
    statincr_global("network", "successful connections");
    performance_log.set_new_connection(1);
    return fd;
}

// Source 0 lets the system choose the local address.
int net_connect(const char* host, int port, int timeout) { return net_connect(host, port, 0, timeout); }

// No chosen local address and no time limit.
int net_connect(const char* host, int port) { return net_connect(host, port, 0, -1); }

// ---------------------------------------------------------------- DNS cache

std::unique_ptr<HOSTENT> net_dns(const char* name) {
    // Null and empty names fail without counting a DNS failure.
    if (!name || !*name) return nullptr;
    // A literal is converted, never cached; one that only looks like an
    // address (999.1.1.1) does not resolve.
    if (isip(name)) return hostent_from_text(name);

    time_t now = net_dns_clock();
    std::string key = lower_key(name);
    // Caching needs the global state; names longer than DNSCACHE_KEY_MAX are resolved every time,
    // yet still counted as misses.
    bool cacheable = global && key.size() <= DNSCACHE_KEY_MAX;
    if (cacheable) {
        std::string address;
        {
            std::lock_guard<std::mutex> guard(global->dnscache_lock);
            if (HASH_ENTRY<std::string>* e = hash_search(global->dnscache.get(), key)) {
                // Freshness is inclusive: with DNSCACHE_FRESH 360, an entry stored at t=1000
                // answers up to now=1360, and at 1361 it is purged and the name is looked up
                // again.
                if (now - e->time <= DNSCACHE_FRESH)
                    address = e->data;
                else
                    hash_purge(global->dnscache.get(), key);
            }
        }
        // The address is copied out so that conversion and logging happen after the lock is
        // released. Cached text that no longer parses falls through to the resolver.
        if (!address.empty()) {
            if (auto h = hostent_from_text(address)) {
                statincr_global("DNS cache", "hit");
                performance_log.set_dns_hit(1);
                putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: hit: %s -> %s", name, address.c_str());
                return h;
            }
        }
    }

    // Resolved with no lock held, so several threads may resolve the same name at once; each one
    // then writes the cache.
    std::unique_ptr<HOSTENT> h = p_gethostbyname(name);
    if (!h) {
        statincr_global("network", "DNS failures");
        performance_log.set_dns_fail(1);
        // Failures are not cached; the next call for the name asks the resolver again.
        putlog(LOG_ERROR, "DNS: failed: %s", name);
        return nullptr;
    }
    std::string address = address_text(h->addr);
    // An address that cannot be turned into text is returned to the caller but not cached.
    if (cacheable && !address.empty()) {
        std::lock_guard<std::mutex> guard(global->dnscache_lock);
        // Another thread may have resolved the name meanwhile: its entry
        // stays, with the time renewed.
        hash_insert(global->dnscache.get(), key, address)->time = now;
    }
    // Every resolver answer counts as a miss, whether or not it was cached.
    statincr_global("DNS cache", "miss");
    performance_log.set_dns_miss(1);
    putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: insert: %s -> %s", name, address.c_str());
    return h;
}

void net_dns_purge(const char* name) {
    if (!name || !*name || isip(name) || !global) return;
    // Logged before the lock is taken, as the leaf rule requires.
    putlog(LOG_NETWORK, "purged dns: %s", name);
    std::string key = lower_key(name);
    std::lock_guard<std::mutex> guard(global->dnscache_lock);
    hash_purge(global->dnscache.get(), key);
}

void dnscache_clean(void*) {
    if (!global) return;
    // The clock is read before locking, so the lock covers only the table walk.
    time_t now = net_dns_clock();
    std::lock_guard<std::mutex> guard(global->dnscache_lock);
    hash_expire(global->dnscache.get(), static_cast<int>(DNSCACHE_FRESH), now);
}

// ---------------------------------------------------------------- socket options

void net_linger_off(int fd) {
    // Descriptor 0 is refused along with negative ones.
    if (fd < 1) return;
    linger l{};
    // Linger on with a zero time makes close discard unsent data and reset the connection instead
    // of a normal close.
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    set_int_option(fd, IPPROTO_TCP, TCP_LINGER2, 0);
}

int net_blocking(int fd, bool on) {
    if (fd < 0) return 0;
    // A failure of either F_GETFL or F_SETFL ends in the logged errno path below.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        int wanted = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
        // No F_SETFL call is made when the mode already matches.
        if (wanted == flags || fcntl(fd, F_SETFL, wanted) == 0) return 0;
    }
    int err = errno;
    putlog(LOG_ERROR, "%s %d: %s", "net_blocking", err, strerror(err));
    return err;
}

int net_get_unsent(int fd, int* count) {
    // `count` is zeroed first, so every failure leaves it at 0.
    if (count) *count = 0;
    if (fd < 1) return -1;
    int queued = 0;
    // TIOCOUTQ on a socket reports the amount of data in its send queue.
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "failed to get unsent data:[%d: %s]", err, strerror(err));
        // Errors are negated so they cannot be mistaken for the 0 and 1 results.
        return -err;
    }
    if (count) *count = queued;
    return queued > 0 ? 1 : 0;
}

int SetACK(int fd, bool on) { return set_int_option(fd, IPPROTO_TCP, TCP_QUICKACK, on ? 1 : 0); }

int net_set_rcvlowat(int fd, std::size_t expected) {
    long value = default_rcvlowat;
    // Example: with BLOCKSIZE 65536, expected 1000 gives 990, expected 100000 gives the cap 65526,
    // and expected 10 or less keeps default_rcvlowat. A BLOCKSIZE of 10 or less makes the cap 0
    // and also keeps the default.
    if (expected >= 11) {
        std::size_t cap = BLOCKSIZE > 10 ? BLOCKSIZE - 10 : 0;
        std::size_t wanted = std::min(expected - 10, cap);
        // Clamping to INT_MAX keeps the cast to int below in range.
        if (wanted > 0) value = static_cast<long>(std::min<std::size_t>(wanted, 0x7fffffff));
    }
    return set_int_option(fd, SOL_SOCKET, SO_RCVLOWAT, static_cast<int>(value));
}

int net_get_default_rcvlowat(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, &len) != 0) return -1;
    // Stored only on success, so a failed read leaves the previous default in place.
    default_rcvlowat = value;
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d SO_RCVLOWAT: %zu", "net_get_default_rcvlowat", __LINE__,
           static_cast<std::size_t>(value));
    return value;
}

int net_get_mss(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    // Errors are logged with their errno and reported as -1, which no valid segment size equals.
    if (getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &value, &len) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "failed to get socket mss:[%d: %s]", err, strerror(err));
        return -1;
    }
    return value;
}

// ---------------------------------------------------------------- the "network" section

namespace {

// Indices into an entry's FieldVector; they must follow the order of LISTEN_FIELDS.
enum : std::size_t { L_ENABLED, L_COMMENT, L_PORT, L_IP };
constexpr FieldSpec LISTEN_FIELDS[] = {
    {L_ENABLED, "enabled", Field::BOOL},
    {L_COMMENT, "comment", Field::STRING},
    {L_PORT, "port", Field::INT},
    {L_IP, "ip", Field::STRING},
};
enum : std::size_t { I_ENABLED, I_COMMENT, I_LDAPPROFILES, I_PROFILES, I_IP };
constexpr FieldSpec INTERFACE_FIELDS[] = {
    {I_ENABLED, "enabled", Field::BOOL},
    {I_COMMENT, "comment", Field::STRING},
    {I_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {I_PROFILES, "profiles", Field::STRING_LIST},
    {I_IP, "ip", Field::STRING},
};
// Stops the build when fields_ordered rejects either table, keeping the index enums and specs in
// step.
static_assert(fields_ordered(LISTEN_FIELDS) && fields_ordered(INTERFACE_FIELDS));

}  // namespace

NetworkSection::NetworkSection() : Section("network", 0) {
    // update reads subsections[0] and subsections[1] as listen and interface, the order given
    // here.
    subsections_expect({"listen", "interface"});
    entries_expect("listen", LISTEN_FIELDS);
    entries_expect("interface", INTERFACE_FIELDS);
}

void NetworkSection::update() {
    // The new lists are built aside and published whole; a reader holding the previous snapshot
    // keeps using it.
    auto config = std::make_shared<NetworkConfig>();
    for (const Item& item : subsections[0].items) {
        const FieldVector& f = item.fields;
        Listen l;
        // Booleans arrive as int_value; any non-zero value counts as enabled.
        l.enabled = f[L_ENABLED].int_value != 0;
        l.comment = f[L_COMMENT].text;
        l.port = f[L_PORT].int_value;
        l.ip = f[L_IP].text;
        config->listens.push_back(std::move(l));
    }
    for (const Item& item : subsections[1].items) {
        const FieldVector& f = item.fields;
        Interface i;
        i.enabled = f[I_ENABLED].int_value != 0;
        i.comment = f[I_COMMENT].text;
        i.ldapprofiles = f[I_LDAPPROFILES].strings;
        i.profiles = f[I_PROFILES].strings;
        i.ip = f[I_IP].text;
        config->interfaces.push_back(std::move(i));
    }
    // Replacing the snapshot is the only write; nothing in the old snapshot is modified.
    config_.replace(std::move(config));
}

void NetworkSection::check() {
    for (const Listen& l : config_.get()->listens) {
        // A port of -1 means the entry has none. net_listen logs its own failures, and they do not
        // stop the remaining entries.
        if (!l.enabled || l.port == -1) continue;
        net_listen(l.port, l.ip.c_str());
    }
}

in_addr_t NetworkSection::interface_select(const CONNECTION_T* c) const {
    // Held as a shared_ptr for the whole loop, so a concurrent update cannot free the entries
    // being read.
    const std::shared_ptr<const NetworkConfig> config = config_.get();
    for (const Interface& i : config->interfaces) {
        if (!profile_entry_test(c, i.enabled, i.ldapprofiles, i.profiles)) continue;
        in_addr address{};
        // The first entry whose profiles admit the connection decides: a bad ip there yields 0, so
        // the system chooses the address, and later entries are not tried.
        if (!isip(i.ip) || inet_pton(AF_INET, i.ip.c_str(), &address) != 1) return 0;
        putlog(LOG_NETWORK, "binding outgoing connection to %s", i.ip.c_str());
        return address.s_addr;
    }
    return 0;
}

// Returns copies, so callers never hold references into a snapshot that update may replace.
std::vector<Listen> NetworkSection::listen_get() const { return config_.get()->listens; }

std::vector<Interface> NetworkSection::interface_get() const { return config_.get()->interfaces; }

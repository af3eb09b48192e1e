#pragma once
// ServerPool: idle upstream connections (origin servers, upstream proxies,
// ICAP servers) kept after a response ended with keep-alive, so that a later
// request to the same place reuses them. An entry is shared (any client may
// take it) or private to the client whose authentication state it carries.
// One that a SOCKS server or a proxy that only tunnels carries belongs to
// that peer and the credentials it was opened with (its route).
// One pool serves the process (global->serverpool); the cleaner thread
// closes entries that stayed idle too long.
//
// Locks: the pool's own mutex, a leaf: nothing else is taken while it is
// held. The general section's limits are read before it is taken, and
// sockets leaving the pool are closed after it is released.

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Socket;
struct CONNECTION_T;

// Owner of a shared entry.
constexpr unsigned SERVERPOOL_SHARED = 0xffffffffu;
// Seconds between two runs of the cleaner thread.
constexpr int SERVERPOOL_CLEAN_INTERVAL = 10;

// How a pooled connection reaches its host when a SOCKS server or a proxy
// that only tunnels carries it: such a connection belongs to that peer and
// to the credentials it was opened with, and serves no request meant for
// another peer, another user of the peer, or no peer at all.
struct PoolRoute {
    // "socks5://alice@10.0.0.9:1080" (kind, the peer's user, its address);
    // empty for a connection of its own to the host (direct, or to an HTTP
    // proxy, which is then the pool's host). Shown on the pool's page.
    std::string peer;
    // A SHA-256 digest (hex) of the peer's user and password: compared,
    // never shown or logged. Empty without a peer.
    std::string credentials;
    bool operator==(const PoolRoute&) const = default;
};

// The route of the connection's upstream choice (forward_type 1 SOCKS4,
// 2 SOCKS5 or 3 a proxy that only tunnels, with a forward host); an empty
// one for every other choice.
PoolRoute serverpool_route(const CONNECTION_T& c);
// The same from its parts: `kind` "socks4", "socks5" or "connect".
PoolRoute serverpool_route(std::string_view kind, std::string_view host, int port, std::string_view user,
                           std::string_view password);

struct serverpool_t {
    std::unique_ptr<Socket> socket;  // the idle connection, buffers emptied
    time_t added = 0;
    std::string scheme;              // the request's scheme, or "icap"
    std::string host;
    std::optional<std::string> user;      // credentials the connection was opened with
    std::optional<std::string> password;
    int port = 0;
    unsigned owner = SERVERPOOL_SHARED;   // client id of a private entry's owner
    PoolRoute route;                      // the peer that carries it, if any
};

// The pool's clock (seconds); tests replace it. Set before any worker runs.
extern time_t (*serverpool_clock)();
// The pool size at which the last "inadequate" warning was logged; guarded
// by the pool's mutex.
extern int warn_level;

class ServerPool {
public:
    ServerPool() = default;
    // Closes every entry, private ones included.
    ~ServerPool();
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;

    // Takes `socket` into the pool: its read-ahead and pending buffers are
    // emptied and its callbacks dropped. When the pool already holds
    // `poolsize` entries the oldest is closed first. `route`: the peer that
    // carries the connection to `host`, if any.
    void Add(std::unique_ptr<Socket> socket, std::string_view scheme, std::string_view host, int port,
             const std::optional<std::string>& user, const std::optional<std::string>& password,
             unsigned owner, const PoolRoute& route = {});
    // The oldest entry for that place, owner, credentials and route, taken
    // out of the pool (the caller owns it and must check it is still
    // usable), or null. With a user given, an entry matches only with the
    // same user (compared without case) and exactly the same password (a
    // password must be given); without a user, only entries opened without
    // one match. The route must be the same: peer and credential digest.
    std::unique_ptr<Socket> Find(std::string_view scheme, std::string_view host, int port,
                                 const std::optional<std::string>& user, const std::optional<std::string>& password,
                                 unsigned owner, const PoolRoute& route = {});
    // Closes the shared entries that are idle for pooltimeout seconds or
    // more, or beyond poolsize (all shared entries with `force`). Private
    // entries stay.
    void Clean(int force);
    // The same, for a caller that holds the mutex; returns the removed
    // entries, to be closed once the mutex is released.
    std::list<serverpool_t> CleanUnlocked(int force, int poolsize, int pooltimeout);
    // Closes every entry owned by `owner`; SERVERPOOL_SHARED closes nothing.
    // Returns the number closed.
    int CloseMyTunnel(unsigned owner);
    std::size_t size() const;

    // What the pool's page shows of one idle entry.
    struct View {
        std::string scheme, host;
        int port = 0;
        std::optional<std::string> user;
        time_t added = 0;
        unsigned owner = SERVERPOOL_SHARED;
        std::string via;  // the route's peer, without its credential digest
    };
    // A copy of every entry, oldest first, taken under the mutex.
    std::vector<View> Snapshot() const;

private:
    mutable std::mutex mutex;           // leaf
    std::list<serverpool_t> entries;    // oldest first; guarded by mutex
};

// The cleaner thread's body: for ever, sleep SERVERPOOL_CLEAN_INTERVAL
// seconds, then Clean(0). `arg` is the pool.
void* serverpool_clean(void* arg);

// Limits from the general section: most entries, and seconds an entry may
// stay idle.
int serverpool_size_limit();
int serverpool_idle_limit();

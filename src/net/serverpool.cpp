// The upstream connection pool and its cleaner thread.
//
// Owns the idle upstream sockets it holds and `warn_level`. Lock: the pool's
// mutex (a leaf). Limits are read from the general section before the mutex
// is taken, and sockets that leave the pool to be closed are destroyed after
// it is released, so no system call but bookkeeping runs under it.

#include "net/serverpool.h"

#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/connection.h"
#include "base/perflog.h"
#include "base/stats.h"
#include "config/general.h"
#include "log/log.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

time_t system_clock_seconds() { return time(nullptr); }

bool iequals(const std::string& a, const std::optional<std::string>& b) {
    return b && a.size() == b->size() && strcasecmp(a.c_str(), b->c_str()) == 0;
}

bool iequals(const std::string& a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.data(), b.size()) == 0;
}

bool matches(const serverpool_t& e, std::string_view scheme, std::string_view host, int port,
             const std::optional<std::string>& user, const std::optional<std::string>& password, unsigned owner,
             const PoolRoute& route) {
    if (e.owner != owner || e.route != route) return false;
    if (user) {
        // Credentials are part of the connection's identity: a user without
        // a password never matches. User names may differ in case, a
        // password must be the same to the byte: a logged-in session (an FTP
        // control connection) must never go to someone who merely knows the
        // user name and a password that differs from the right one in case.
        if (!e.user || !iequals(*e.user, user) || !password || !e.password || *e.password != *password)
            return false;
    } else if (e.user) {
        return false;
    }
    return iequals(e.scheme, scheme) && iequals(e.host, host) && e.port == port;
}

// Closes a socket that leaves the pool: the close resets the connection, so
// the server frees its side at once.
void close_entry(serverpool_t& e) {
    if (e.socket) net_linger_off(e.socket->fd);
    e.socket.reset();
}

// The hex SHA-256 of both credentials, each preceded by its length so that
// no two pairs give the same input.
std::string credentials_digest(std::string_view user, std::string_view password) {
    std::string input;
    for (std::string_view part : {user, password}) {
        input += std::to_string(part.size());
        input += ':';
        input += part;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), md, &length, EVP_sha256(), nullptr) != 1) {
        // Without a digest the route still keeps peers apart, and no
        // credentials at all match none but themselves.
        putlog(LOG_ERROR | LOG_NETWORK, "connection pool: no digest of a peer's credentials");
        return "?";
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

}  // namespace

PoolRoute serverpool_route(std::string_view kind, std::string_view host, int port, std::string_view user,
                           std::string_view password) {
    PoolRoute route;
    route.peer.assign(kind);
    route.peer += "://";
    if (!user.empty()) {
        route.peer += user;
        route.peer += '@';
    }
    route.peer += host;
    route.peer += ':';
    route.peer += std::to_string(port);
    route.credentials = credentials_digest(user, password);
    return route;
}

PoolRoute serverpool_route(const CONNECTION_T& c) {
    if (!c.forward_host) return {};
    // SOCKS4 sends the process's run-as user, the same for every request.
    switch (c.forward_type) {
        case 1: return serverpool_route("socks4", *c.forward_host, static_cast<int>(c.forward_port), "", "");
        case 2:
            return serverpool_route("socks5", *c.forward_host, static_cast<int>(c.forward_port), c.forward_user,
                                    c.forward_password);
        case 3:
            return serverpool_route("connect", *c.forward_host, static_cast<int>(c.forward_port), c.forward_user,
                                    c.forward_password);
        default: return {};
    }
}

time_t (*serverpool_clock)() = system_clock_seconds;
int warn_level = 0;

int serverpool_size_limit() { return general_section ? general_section->poolsize_get() : 50; }
int serverpool_idle_limit() { return general_section ? general_section->pooltimeout_get() : 30; }

ServerPool::~ServerPool() {
    // Shutting down: private entries go too.
    std::list<serverpool_t> gone;
    {
        std::lock_guard<std::mutex> guard(mutex);
        gone.splice(gone.end(), entries);
    }
    for (serverpool_t& e : gone) close_entry(e);
}

void ServerPool::Add(std::unique_ptr<Socket> socket, std::string_view scheme, std::string_view host, int port,
                     const std::optional<std::string>& user, const std::optional<std::string>& password,
                     unsigned owner, const PoolRoute& route) {
    if (!socket) return;
    if (owner != SERVERPOOL_SHARED)
        putlog(LOG_DEBUG | LOG_NETWORK, "added secured socket [%d] to pool: %.*s:%d", socket->fd,
               static_cast<int>(host.size()), host.data(), port);
    socket->Clear(0);
    socket->Clear(1);
    // A later user of the connection must not call into this request's
    // state.
    socket->callbacks.clear();

    const int poolsize = serverpool_size_limit();
    serverpool_t entry;
    entry.socket = std::move(socket);
    entry.added = serverpool_clock();
    entry.scheme.assign(scheme);
    entry.host.assign(host);
    entry.user = user;
    entry.password = password;
    entry.port = port;
    entry.owner = owner;
    entry.route = route;

    std::list<serverpool_t> evicted;
    bool warn = false;
    int size = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (entries.size() >= static_cast<std::size_t>(poolsize < 0 ? 0 : poolsize) && !entries.empty()) {
            size = static_cast<int>(entries.size());
            evicted.splice(evicted.end(), entries, entries.begin());
            if (size != warn_level) {
                warn_level = size;
                warn = true;
            }
        }
        entries.push_back(std::move(entry));
    }
    for (serverpool_t& e : evicted) close_entry(e);
    if (warn)
        putlog(LOG_WARNING | LOG_NETWORK,
               "Connection Pool: size:%d is inadequate, users accessing %.*s://%s:%s@%.*s:%d could report problems, "
               "consider increasing this, else reduce Connection Pool Timeout",
               size, static_cast<int>(scheme.size()), scheme.data(), user ? user->c_str() : "",
               password ? "*" : "", static_cast<int>(host.size()), host.data(), port);
}

std::unique_ptr<Socket> ServerPool::Find(std::string_view scheme, std::string_view host, int port,
                                         const std::optional<std::string>& user,
                                         const std::optional<std::string>& password, unsigned owner,
                                         const PoolRoute& route) {
    std::unique_ptr<Socket> found;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (!matches(*it, scheme, host, port, user, password, owner, route)) continue;
            found = std::move(it->socket);
            entries.erase(it);
            break;
        }
    }
    statincr_global("connection pool", found ? "hit" : "miss");
    if (found) performance_log.set_connection_pool_hit(1);
    if (log_enabled(LOG_DEBUG | LOG_NETWORK))
        putlog(LOG_DEBUG | LOG_NETWORK,
               found ? "Connection Pool: hit [%s] : %.*s://%s:*@%.*s:%d%s%s"
                     : "Connection Pool: miss [%s]: %.*s://%s:*@%.*s:%d%s%s",
               owner == SERVERPOOL_SHARED ? "shared" : "private", static_cast<int>(scheme.size()), scheme.data(),
               user ? user->c_str() : "", static_cast<int>(host.size()), host.data(), port,
               route.peer.empty() ? "" : " via ", route.peer.c_str());
    return found;
}

std::list<serverpool_t> ServerPool::CleanUnlocked(int force, int poolsize, int pooltimeout) {
    std::list<serverpool_t> gone;
    const time_t now = serverpool_clock();
    int position = 0;
    for (auto it = entries.begin(); it != entries.end(); position++) {
        bool remove = it->owner == SERVERPOOL_SHARED &&
                      (force || now - it->added >= pooltimeout || position >= poolsize);
        auto next = std::next(it);
        if (remove) gone.splice(gone.end(), entries, it);
        it = next;
    }
    warn_level = 0;
    return gone;
}

void ServerPool::Clean(int force) {
    const int poolsize = serverpool_size_limit();
    const int pooltimeout = serverpool_idle_limit();
    std::list<serverpool_t> gone;
    std::size_t before;
    {
        std::lock_guard<std::mutex> guard(mutex);
        before = entries.size();
        gone = CleanUnlocked(force, poolsize, pooltimeout);
    }
    for (serverpool_t& e : gone) close_entry(e);
    if (before > 0)
        putlog(LOG_DEBUG | LOG_NETWORK, "connection pool: deleted: %d of %d connections", static_cast<int>(gone.size()),
               static_cast<int>(before));
}

int ServerPool::CloseMyTunnel(unsigned owner) {
    if (owner == SERVERPOOL_SHARED) return 0;
    std::list<serverpool_t> gone;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto it = entries.begin(); it != entries.end();) {
            auto next = std::next(it);
            if (it->owner == owner) gone.splice(gone.end(), entries, it);
            it = next;
        }
    }
    for (serverpool_t& e : gone) close_entry(e);
    return static_cast<int>(gone.size());
}

std::size_t ServerPool::size() const {
    std::lock_guard<std::mutex> guard(mutex);
    return entries.size();
}

std::vector<ServerPool::View> ServerPool::Snapshot() const {
    std::vector<View> out;
    std::lock_guard<std::mutex> guard(mutex);
    out.reserve(entries.size());
    for (const serverpool_t& e : entries)
        out.push_back(View{e.scheme, e.host, e.port, e.user, e.added, e.owner, e.route.peer});
    return out;
}

void* serverpool_clean(void* arg) {
    auto* pool = static_cast<ServerPool*>(arg);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(SERVERPOOL_CLEAN_INTERVAL));
        pool->Clean(0);
    }
    return nullptr;
}

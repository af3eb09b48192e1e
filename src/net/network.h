#pragma once
// Listening, accepting and connecting: the table of listening sockets, the
// accept step that wraps a client in a new connection record, outbound TCP
// connections from a chosen local address, the shared DNS cache, the socket
// option helpers of the relay code, and the "network" configuration section
// (listen entries and outbound-interface entries).
//
// Locks, each a leaf (nothing else is taken while it is held):
// - socklist_lock guards `socklist`. The table is written by the main thread
//   at start-up and by net_listen_closeall on the signal thread;
//   net_accept holds the lock only to copy descriptors, never while waiting.
// - global->dnscache_lock guards the DNS cache (main.h); never held across a
//   resolver call.
// - the network section's snapshot pointer lock (config/section.h): the
//   entry lists are an immutable snapshot, read with no section lock.

#include <netinet/in.h>

#include <cstddef>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"
#include "config/values.h"
#include "log/compat.h"

struct CONNECTION_T;

// Failures of net_connect.
constexpr int NET_BADARGS = -1;    // no host, or a port outside 1..65535
constexpr int NET_NOCONNECT = -2;  // the connection could not be made
constexpr int NET_NORESOLVE = -3;  // the host name did not resolve

// ------------------------------------------------------------ listening sockets

constexpr int SOCKLIST_SIZE = 20;

struct SOCKLIST {
    int state = 0;  // 0 free, 1 listening
    int fd = -1;
    int port = 0;   // the bound port (the one chosen by the system for 0)
    std::optional<std::string> ip;  // as configured; none: all addresses
};

extern std::mutex socklist_lock;
extern SOCKLIST socklist[SOCKLIST_SIZE];  // guarded by socklist_lock

// Marks every entry free (start-up; does not close anything).
void net_init();

// Opens a tuned listening socket on `port` and the dotted-quad `address`
// (null or empty: all addresses) in the first free table entry. Adjusts
// BLOCKSIZE to the socket buffer sizes. Returns the entry index, or -1 (table
// full, socket failure, an address that is not a dotted quad, bind or listen
// failure), logged as "failed to bind to %s:%d". Main thread only.
int net_listen(int port, const char* address);

// Closes every listening descriptor and frees its entry. Any thread (the
// signal thread at shutdown and on SIGHUP); a net_accept waiting meanwhile
// wakes up and finds nothing to accept.
void net_listen_closeall();

// Waits up to `timeout` seconds (-1: for ever) for a client on the
// listening sockets and accepts one into `c`, a fresh record the caller made
// (this layer never makes one: http/record): its client Socket, `ip` (also
// the access-log client), `interface` and `port` (the listener's) are set.
// False when nothing came, on a poll error or when every ready client failed
// (each failure logged). Main thread only.
bool net_accept(int timeout, CONNECTION_T* c);

// ------------------------------------------------------------ outbound connections

// Connects to `host` (a name or a dotted quad) on `port`, bound to the local
// IPv4 address `source` (network byte order; 0: chosen by the system),
// waiting at most `timeout` seconds for the connection (-1: no limit).
// Returns a connected descriptor in blocking mode, owned by the caller, or
// NET_BADARGS, NET_NOCONNECT or NET_NORESOLVE. Any thread.
[[nodiscard]] int net_connect(const char* host, int port, in_addr_t source, int timeout);
[[nodiscard]] int net_connect(const char* host, int port, int timeout);
[[nodiscard]] int net_connect(const char* host, int port);

// ------------------------------------------------------------ DNS cache

// Seconds a cached address stays fresh, counted from its insertion.
constexpr time_t DNSCACHE_FRESH = 360;
// Longest host name (in characters) kept in the cache; longer names are
// resolved every time.
constexpr std::size_t DNSCACHE_KEY_MAX = 511;

// The clock of the DNS cache (seconds since the epoch); tests replace it.
// Set before any worker runs.
extern time_t (*net_dns_clock)();

// True when the text holds only digits and dots and exactly three dots: a
// name that is taken as an address, never looked up.
bool isip(std::string_view text);

// Resolves `name` to its first IPv4 address. A dotted-quad literal is
// converted without the cache (null when it is not a valid address). Other
// names are answered from the cache when their entry is at most
// DNSCACHE_FRESH seconds old at the start of the call, else resolved
// (without any lock held) and cached; failures are not cached. Returns a
// new record owned by the caller, or null. Any thread; takes dnscache_lock.
std::unique_ptr<HOSTENT> net_dns(const char* name);

// Forgets the cached address of `name` (not for null, empty or dotted-quad
// names). Any thread; takes dnscache_lock.
void net_dns_purge(const char* name);

// Timer function: drops every entry DNSCACHE_FRESH seconds old or older.
void dnscache_clean(void* unused);

// ------------------------------------------------------------ socket options

// The receive low-water mark of the system, read by net_get_default_rcvlowat.
extern int default_rcvlowat;

// fd >= 1: a close resets the connection at once (linger 0, TCP_LINGER2 0).
void net_linger_off(int fd);
// Switches a bare descriptor to blocking (true) or non-blocking mode.
// 0, or the errno of the failure (logged); nothing for fd < 0.
int net_blocking(int fd, bool on);
// Bytes still queued for sending: 1 when some, 0 when none, -1 for fd < 1,
// -errno when the query fails (logged; `count` then 0).
int net_get_unsent(int fd, int* count);
// Sets TCP_QUICKACK; result of setsockopt.
int SetACK(int fd, bool on);
// SO_RCVLOWAT for a read that expects `expected` bytes: expected - 10,
// at most BLOCKSIZE - 10; default_rcvlowat below 11 bytes. Result of
// setsockopt.
int net_set_rcvlowat(int fd, std::size_t expected);
// Reads SO_RCVLOWAT into default_rcvlowat and returns it (-1 on failure).
int net_get_default_rcvlowat(int fd);
// TCP_MAXSEG of the descriptor, or -1 (logged).
int net_get_mss(int fd);

// ------------------------------------------------------------ the "network" section

// A listen entry.
struct Listen {
    bool enabled = true;
    std::string comment;
    int port = -1;    // -1: none
    std::string ip;   // empty: all addresses
};

// An outbound-interface entry.
struct Interface {
    bool enabled = true;
    std::string comment;
    StringList ldapprofiles;
    StringList profiles;
    std::string ip;
};

// The section's configuration at one moment (see Snapshot).
struct NetworkConfig {
    std::vector<Listen> listens;        // configuration order
    std::vector<Interface> interfaces;  // configuration order
};

class NetworkSection : public Section {
public:
    // Checks the schema's listen and interface entries against the fields
    // read.
    NetworkSection();
    // Publishes a new snapshot of both entry lists in configuration order.
    // Caller holds the write lock.
    void update() override;

    // Opens every enabled listen entry with a port other than -1. Start-up
    // only, main thread.
    void check();

    // The local address for `c`'s outbound connections: the ip of the first
    // enabled interface entry whose profile lists admit the connection
    // (network byte order), or 0 when none does or that ip is not a dotted
    // quad. Reads a snapshot; no section lock.
    in_addr_t interface_select(const CONNECTION_T* c) const;

    // Copies of the entry lists of the current snapshot.
    std::vector<Listen> listen_get() const;
    std::vector<Interface> interface_get() const;

private:
    Snapshot<NetworkConfig> config_;
};

// The section, created at start-up and never freed.
extern NetworkSection* network_section;

#pragma once
// The authentication service velostrim-authd: a listener on (by default) a
// loopback address, one thread per connection up to a bound, and on each
// connection the proxy's relay dialogue: "GET .../authenticate" requests
// carrying a client's Proxy-Authorization value, answered with a 407 and the
// NTLM challenge (connection kept), a 200 naming the user (with "DN;groups"
// in Location when a directory knows the user), or a refusal that closes
// the connection. The NTLM messages are checked by helpers of the pool, one
// lent to a connection for its handshake. Nothing secret is logged: the
// client's address, the step, the token's length and NTLM type, the user and
// the outcome.
//
// Locks: `connections_lock_` guards the list of connection threads, a leaf
// taken by the accept loop and stop(); the helper pool's lock (a leaf). No
// lock is held across network or helper I/O.

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "authd/directory.h"
#include "authd/helper.h"
#include "authd/options.h"

namespace authd {

// The longest request header accepted (the request line included).
constexpr std::size_t REQUEST_HEADER_MAX = 16384;
// Requests served on one connection before it is closed.
constexpr int REQUESTS_PER_CONNECTION_MAX = 16;

// One request of the dialogue.
struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // The value of the header `name` (compared without case); nullopt when
    // absent. `count` tells how often it occurs.
    std::optional<std::string> header(std::string_view name, int* count = nullptr) const;
};

// Parses a request header (the request line and header lines up to, not
// including, the empty line; lines end in CRLF or LF). nullopt when it is
// not an HTTP/1.x request.
std::optional<Request> parse_request(std::string_view head);

// One answer of the dialogue.
struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;
    // The whole response: status line, headers, Content-Length: 0 and the
    // connection headers.
    std::string wire() const;
};

class Service {
public:
    explicit Service(ServiceOptions options);
    // Stops the service if it runs and ends its helpers.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts the helpers to be started in advance and opens the listener;
    // false, with the reason in `error`, when either failed.
    bool start(std::string* error);
    // The port listened on (known after start()).
    int port() const { return port_; }
    // Accepts connections until stop(); then ends every connection and
    // waits for their threads.
    void run();
    // Makes run() return; any thread.
    void stop();

    // Connections being served now.
    std::size_t active() const;
    HelperPool& pool() { return pool_; }

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void serve(int fd, std::string peer);
    // Joins the threads of connections that ended and closes their sockets.
    void reap();

    const ServiceOptions options_;
    HelperPool pool_;
    std::optional<Directory> directory_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // stop() writes to wake_[1]
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex connections_lock_;
    std::list<std::unique_ptr<Connection>> connections_;  // guarded by connections_lock_
};

}  // namespace authd

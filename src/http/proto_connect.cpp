// CONNECT tunnels and the upstream-proxy self-test.
//
// Owns nothing beyond a request: the answers read from an upstream proxy
// live for one dialogue, and the self-test's listener for one wait. No locks.

#include "http/proto_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "base/connection.h"
#include "config/general.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/record.h"
#include "http/upstream.h"
#include "http/upstream_ntlm.h"
#include "http/wire.h"
#include "log/compat.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

constexpr char ESTABLISHED[] = "HTTP/1.1 200 Connection Established\r\n\r\n";

// What a refused tunnel is answered with. Any 2xx answer to a CONNECT tells
// the client that the tunnel stands (RFC 9110 9.3.6), so the page goes out
// with the status it is logged with.
constexpr int TUNNEL_REFUSED = 503;

// Seconds a tunnel may stay idle when no general section says otherwise.
constexpr int TUNNEL_IDLE_DEFAULT = 600;

int request_port(const CONNECTION_T* c) { return c->request ? c->request->port : 0; }

// Whether the proxy keeps the connection after this answer: its body has a
// known end and neither it nor the socket says otherwise.
bool answer_keeps_connection(const HEADER& a, const Socket* s) {
    if (!s || s->failed) return false;
    if (!(a.flags & HDR_LENGTH) && !a.chunked) return false;
    if (a.keepalive == 0 || a.proxy_keepalive == 0) return false;
    return a.version == 2 || a.keepalive == 1 || a.proxy_keepalive == 1;
}

// Whether a proxy's challenge can be answered: NTLM or Basic, with both
// upstream credentials configured. Anything else is a refusal like any
// other status.
bool challenge_answerable(const CONNECTION_T* c, const HEADER& a) {
    if (ntlm_offer(a) && ntlm_answerable(c)) return true;
    if (!a.proxy_authenticate) return false;
    const std::string& offer = *a.proxy_authenticate;
    if (offer.size() < 5 || strncasecmp(offer.c_str(), "Basic", 5) != 0) return false;
    return !c->forward_user.empty() && !c->forward_password.empty();
}

// Answers the upstream proxy's challenge `answer` (proxy_authenticate reads
// it as the connection's response meanwhile).
bool challenge_answer(CONNECTION_T* c, HEADER& answer) {
    ResponseBinding bound(c, &answer);
    return proxy_authenticate(c);
}

// Passes the connection's request (a CONNECT) to the upstream proxy and
// reads its answers, waiting `timeout` seconds between lines: true when it
// answered 200. One challenge is answered (Basic, or NTLM's three steps on
// one connection), logging `challenged` with the client address, host and
// port; a second one, a challenge that cannot be answered, any other
// status, no answer and an unusable answer are refusals.
bool tunnel_dialogue(CONNECTION_T* c, int timeout, const char* challenged) {
    if (header_send(*c->request, c, SIDE_SERVER, HDR_MODE_PROXY) < 0) return false;
    bool open = false;
    for (;;) {
        int got = HG_NONE;
        std::optional<std::string> text = header_get(c, SIDE_SERVER, timeout, &got);
        if (!text || got != HG_COMPLETE) break;
        if (log_enabled(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "from server: %s:\n%s", request_host(c).c_str(),
                   header_log_text(*text).c_str());
        std::unique_ptr<HEADER> answer = http_header_parse_response(*text);
        if (!answer) break;
        if (answer->code == 200) {
            open = true;
            break;
        }
        if (answer->code != 407 || (c->flags & CONN_PROXYAUTH_TRIED) || !challenge_answerable(c, *answer)) break;
        // The challenge's body is read and dropped on the way; a proxy that
        // ends the connection with it is reached again.
        c->server_keepalive = answer_keeps_connection(*answer, c->server.get()) ? 1 : 0;
        const bool answered = challenge_answer(c, *answer);
        if (!answered || !c->server || c->server->failed) break;
        putlog(LOG_DEBUG | LOG_REQUEST, challenged, c->ip.c_str(), request_host(c).c_str(), request_port(c));
        c->flags |= CONN_PROXYAUTH_TRIED;
    }
    // The credentials went into the CONNECT only.
    c->forward_auth.clear();
    return open;
}

}  // namespace

// ================================================================== the client's tunnel

int protocol_connect(CONNECTION_T* c) {
    putlog(LOG_REQUEST, "CONNECT [IP:%s] %s:%d", c->ip.c_str(), request_host(c).c_str(), request_port(c));
    // The statistics count CONNECT requests here once they are part of the
    // build.
    bool open = true;
    if (c->forward_type == 0)
        open = tunnel_dialogue(c, c->ctimeout, "[IP:%s] authentication required by server for CONNECT to %s:%d");
    // Every other kind of upstream: protocol_start has made the tunnel.
    c->client_keepalive = 0;
    c->server_keepalive = 0;
    if (!open) {
        putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] failed CONNECT to %s:%d", c->ip.c_str(), request_host(c).c_str(),
               request_port(c));
        refuse(c, {.page = "noconnect", .status = TUNNEL_REFUSED, .record_status = TUNNEL_REFUSED,
                   .cache_code = REFUSAL_FAILED, .close = true});
        return 0;
    }
    c->client->Write(ESTABLISHED, static_cast<ssize_t>(sizeof ESTABLISHED - 1));
    c->client->Flush();
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] established CONNECT to %s:%d", c->ip.c_str(), request_host(c).c_str(),
           request_port(c));
    c->log.status = 200;
    c->log.size = 0;
    if (!c->client->failed) {
        // Bytes the client sent behind its request (a TLS hello that did not
        // wait for the answer) are in its read-ahead buffer: they go first.
        // A tunnel holds its worker: one that carries nothing for the idle
        // time-out is closed, so idle clients cannot take every worker.
        const int idle = general_section ? general_section->tunneltimeout_get() : TUNNEL_IDLE_DEFAULT;
        ssize_t moved = net_proxy(c, -1, idle, relay_context(c));
        if (moved > 0) c->log.size = static_cast<uint64_t>(moved);
    }
    log_write(c);
    return 0;
}

// ================================================================== a tunnel for the exchange

int proxy_connect(CONNECTION_T* c) {
    if (!c->request || !c->request->host) return PROTO_NOCONNECT;
    return proxy_connect(c, *c->request->host, c->request->port);
}

int proxy_connect(CONNECTION_T* c, const std::string& host, int port) {
    if (!c->request || !c->server) return PROTO_NOCONNECT;
    std::unique_ptr<HEADER> tunnel = header_new();
    tunnel->type = HEADER_CONNECT;
    tunnel->version = 2;
    tunnel->method = "CONNECT";
    tunnel->proto = "connect";
    tunnel->host = host;
    tunnel->port = port;
    // The CONNECT stands in for the client's request while it is on the
    // wire: the challenge's answer resends whatever the request is.
    std::unique_ptr<HEADER> client_request = std::move(c->request);
    c->request = std::move(tunnel);
    const bool open = tunnel_dialogue(c, c->timeout,
                                      "[IP:%s]authentication required by proxy server for CONNECT to %s:%d");
    c->request = std::move(client_request);
    return open ? 1 : PROTO_NOCONNECT;
}

// ================================================================== the self-test

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int d) : fd(d) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int release() {
        int d = fd;
        fd = -1;
        return d;
    }
};

// Puts a request in place of the connection's own for as long as it lives.
class RequestSwap {
public:
    RequestSwap(CONNECTION_T* c, std::unique_ptr<HEADER> stand_in) : c_(c), own_(std::move(c->request)) {
        c_->request = std::move(stand_in);
    }
    ~RequestSwap() { c_->request = std::move(own_); }
    RequestSwap(const RequestSwap&) = delete;
    RequestSwap& operator=(const RequestSwap&) = delete;

private:
    CONNECTION_T* c_;
    std::unique_ptr<HEADER> own_;
};

// The upstream answered the self-test's request instead of fetching it:
// true when that answer was a first challenge that could be answered (the
// request went out again with the credentials).
bool answer_challenge(CONNECTION_T* c, int timeout) {
    int got = HG_NONE;
    std::optional<std::string> text = header_get(c, SIDE_SERVER, timeout, &got);
    if (!text || got != HG_COMPLETE) return false;
    std::unique_ptr<HEADER> answer = http_header_parse_response(*text);
    if (!answer || answer->code != 407 || (c->flags & CONN_PROXYAUTH_TRIED) || !challenge_answerable(c, *answer))
        return false;
    c->server_keepalive = answer_keeps_connection(*answer, c->server.get()) ? 1 : 0;
    const bool answered = challenge_answer(c, *answer);
    c->forward_auth.clear();
    c->flags |= CONN_PROXYAUTH_TRIED;
    return answered && c->server && !c->server->failed;
}

void system_failure(const char* call, const char* what) {
    int e = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "[system: %s:%d:%s], in %s, %s", call, e, strerror(e), "proxy_test", what);
}

}  // namespace

bool proxy_test(CONNECTION_T* c, std::string& captured) {
    captured.clear();
    if (!c->server || !c->request) return false;
    // The upstream does not see this request answered: its connection is
    // not reused.
    c->server_keepalive = 0;

    sockaddr_in local{}, upstream{};
    socklen_t length = sizeof local;
    if (getsockname(c->server->fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        system_failure("getsockname", "unable to read the local address of the upstream connection");
        return false;
    }
    length = sizeof upstream;
    if (getpeername(c->server->fd, reinterpret_cast<sockaddr*>(&upstream), &length) != 0) {
        system_failure("getpeername", "unable to read the address of the upstream proxy");
        return false;
    }
    Descriptor listener(s_socket(AF_INET, SOCK_STREAM, 0));
    if (listener.fd < 0) {
        system_failure("socket", "unable to create socket");
        return false;
    }
    local.sin_port = 0;
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        system_failure("bind", "unable to bind the test listener");
        return false;
    }
    if (listen(listener.fd, 4) != 0) {
        system_failure("listen", "unable to listen for the test connection");
        return false;
    }
    length = sizeof local;
    if (getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        system_failure("getsockname", "unable to read the port of the test listener");
        return false;
    }
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);

    // The request, sent to this proxy's own address and port. It stands in
    // for the client's request until the end of the test, so that a
    // challenge of the upstream is answered by sending it again.
    std::unique_ptr<HEADER> test = http_header_dup(*c->request);
    test->host = address;
    test->port = ntohs(local.sin_port);
    test->file = "/";
    test->proto = "http";
    test->username.reset();
    test->password.reset();
    // The client's body stays with the client's request.
    test->flags &= ~HDR_LENGTH;
    test->content_length = 0;
    test->chunked = 0;
    if (!header_complete(*test)) return false;
    RequestSwap swap(c, std::move(test));
    if (header_send(*c->request, c, SIDE_SERVER, HDR_MODE_PROXY) < 0) return false;

    // The wait: only the upstream proxy's address may connect back. An
    // answer on the upstream connection first means that it will not, but
    // for one challenge, which is answered.
    const int timeout = c->timeout > 0 ? c->timeout : 60;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    int accepted = -1;
    while (accepted < 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !c->server) return false;
        pollfd p[2] = {{listener.fd, POLLIN, 0}, {c->server->fd, POLLIN, 0}};
        int ready = poll(p, 2, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            system_failure("poll", "unable to wait for the test connection");
            return false;
        }
        if (ready == 0) return false;
        if (p[1].revents) {
            if (!answer_challenge(c, timeout)) return false;
            continue;
        }
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        int fd = s_accept(listener.fd, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            system_failure("accept", "unable to accept the test connection");
            return false;
        }
        if (from.sin_addr.s_addr != upstream.sin_addr.s_addr) {
            char other[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, other, sizeof other);
            putlog(LOG_WARNING | LOG_NETWORK, "[IP:%s] proxy test: refused a connection from %s", c->ip.c_str(), other);
            close(fd);
            continue;
        }
        accepted = fd;
    }

    // The forwarded request is read through the connection's own header
    // reader: the accepted socket stands in for the upstream meanwhile.
    std::unique_ptr<Socket> upstream_socket = std::move(c->server);
    c->server = std::make_unique<Socket>(accepted);
    int got = HG_NONE;
    std::optional<std::string> text = header_get(c, SIDE_SERVER, timeout, &got);
    c->server = std::move(upstream_socket);
    if (!text || text->empty()) return false;
    captured = std::move(*text);
    return true;
}

void show_proxytest(CONNECTION_T* c) {
    const HEADER* r = c->request.get();
    std::string body =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head><title>Proxy test for " +
        string_to_html(r && r->host ? *r->host : "", 0) + string_to_html(r && r->file ? *r->file : "", 0) +
        "</title></head><body>\n"
        "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n"
        "<table class=\"centerdialog\">\n";
    if (c->forward_type != 0 || !c->forward_host) {
        body += "<tr><td>Not forwarding through HTTP proxy</td></tr>\n";
    } else {
        const std::string peer =
            string_to_html(*c->forward_host, 0) + ":" + std::to_string(static_cast<int>(c->forward_port));
        std::string captured;
        if (proxy_test(c, captured)) {
            // What came back holds the client's header lines as the upstream
            // forwarded them: credentials and cookies stay masked.
            body += "<tr><td>Headers received from " + peer + "</td></tr>\n<tr><td><pre>" +
                    string_to_html(header_log_text(captured), 0) + "</pre></td></tr>\n";
        } else {
            body += "<tr><td>" + peer + " failed to connect back</td></tr>\n";
        }
    }
    body += "</table> </td></tr></table></body></html>\n";
    Filebuf page;
    page.Add(body);
    if (!interface_send_response(c, page)) c->client_keepalive = 0;
    c->server_keepalive = 0;
    log_write(c);
}

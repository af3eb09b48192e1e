// The upstream end of a request: connecting, further streams through the
// same peer, and an upstream proxy's challenge (Basic here, NTLM in
// upstream_ntlm).
//
// Owns nothing: the upstream socket it makes belongs to the connection (the
// worker later pools or closes it), and a stream made for a data
// connection to its caller. No locks of its own; the upstream pool and the
// network section take theirs, never across a connection being made.

#include "http/upstream.h"

#include <poll.h>
#include <strings.h>

#include <utility>

#include "base/connection.h"
#include "base/global.h"
#include "base/settings.h"
#include "config/general.h"
#include "http/body.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/proto_connect.h"
#include "http/upstream_ntlm.h"
#include "http/wire.h"
#include "log/log.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "net/socks.h"

namespace {

// A pooled connection is usable when it can be written and the server has
// neither closed it nor sent anything unasked (which would belong to no
// request).
bool pooled_usable(Socket& s) {
    if (s.fd < 0 || s.failed || s.rbuf_len > 0) return false;
    struct pollfd p = {s.fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 0) != 1) return false;
    return (p.revents & POLLOUT) && !(p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL));
}

// The kind of peer that carries the stream, for log lines.
const char* tunnel_kind(const CONNECTION_T* c) {
    return c->forward_type == 1 ? "socks4" : c->forward_type == 2 ? "socks5" : "proxy";
}

// The peer's dialogue on the upstream socket, asking for a stream to
// `host`:`port`: 1, or a failure code.
int peer_dialogue(CONNECTION_T* c, const std::string& host, int port) {
    const int wait = c->ctimeout > 0 ? c->ctimeout : 60;
    if (c->forward_type == 1) return proxy_socks4(*c->server, host, port, username, wait);
    if (c->forward_type == 2) return proxy_socks5(*c->server, host, port, c->forward_user, c->forward_password, wait);
    return proxy_connect(c, host, port);
}

// Takes a usable pooled connection for the request as the upstream socket:
// true when there was one. Several connections to one place may have died
// together while idle (a restarted server): each is tried before a new one
// is made. One that a peer carries serves only requests for that peer and
// its credentials.
bool pooled_take(CONNECTION_T* c, ServerPool& pool, const std::string& scheme, const std::string& host, int port,
                 bool mine, bool body) {
    const HEADER* r = c->request.get();
    const unsigned owner = c->private_id < 0 ? SERVERPOOL_SHARED : static_cast<unsigned>(c->private_id);
    const PoolRoute route = serverpool_route(*c);
    while (std::unique_ptr<Socket> s = pool.Find(scheme, host, port, r->username, r->password, owner, route)) {
        if (pooled_usable(*s)) {
            c->server = std::move(s);
            c->flags |= CONN_REUSED;
            if (mine) pool.CloseMyTunnel(c->clientid);
            putlog(LOG_DEBUG | LOG_NETWORK, "reusing a %s socket from connection pool%s", mine ? "private" : "common",
                   body ? " for POST" : "");
            return true;
        }
        net_linger_off(s->fd);
        s.reset();
        putlog(LOG_WARNING | LOG_NETWORK, "server pool returned an unusable socket");
    }
    return false;
}

// A new connection to the first hop: the origin, the HTTP proxy, or the
// peer that carries the stream (`host`:`port` is the origin or the HTTP
// proxy). The descriptor, or a net_connect failure (logged).
int first_hop_connect(CONNECTION_T* c, const std::string& host, int port, std::string& target, int& target_port) {
    target = host;
    target_port = port;
    if (c->forward_type != 4 && c->forward_host) {
        target = *c->forward_host;
        target_port = static_cast<int>(c->forward_port);
    }
    in_addr_t source = network_section ? network_section->interface_select(c) : 0;
    int fd = net_connect(target.c_str(), target_port, source, c->ctimeout > 0 ? c->ctimeout : 60);
    if (c->forward_type == 0 && c->forward_host) {
        if (fd < 0) putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s]connection to proxy server failed", c->ip.c_str());
    } else if (c->forward_type == 4 || !c->forward_host) {
        putlog(fd < 0 ? LOG_ERROR | LOG_NETWORK : LOG_DEBUG | LOG_NETWORK, "[IP:%s] net_connect %s: server: %s:%d fd:%d",
               c->ip.c_str(), fd < 0 ? "failed" : "successful", target.c_str(), target_port, fd);
    } else if (fd < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed to %s server: %s:%d", c->ip.c_str(),
               tunnel_kind(c), target.c_str(), target_port);
    }
    return fd;
}

}  // namespace

// ================================================================== connecting

bool upstream_tunnelled(const CONNECTION_T* c) {
    return c->forward_host && (c->forward_type == 1 || c->forward_type == 2 || c->forward_type == 3);
}

std::unique_ptr<Socket> upstream_tunnel_open(CONNECTION_T* c, const std::string& host, int port) {
    if (!upstream_tunnelled(c)) return nullptr;
    const std::string& peer = *c->forward_host;
    const int peer_port = static_cast<int>(c->forward_port);
    in_addr_t source = network_section ? network_section->interface_select(c) : 0;
    int fd = net_connect(peer.c_str(), peer_port, source, c->ctimeout > 0 ? c->ctimeout : 60);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed to %s server: %s:%d", c->ip.c_str(),
               tunnel_kind(c), peer.c_str(), peer_port);
        return nullptr;
    }
    // The dialogue runs on the upstream socket: the connection's own one
    // stands aside meanwhile, with what the dialogue may change of its
    // state (a challenge answered for it is not one answered for this
    // stream).
    std::unique_ptr<Socket> own = std::move(c->server);
    const int keepalive = c->server_keepalive;
    const uint32_t tried = c->flags & CONN_PROXYAUTH_TRIED;
    c->flags &= ~CONN_PROXYAUTH_TRIED;
    c->server = std::make_unique<Socket>(fd);
    const int dialogue = peer_dialogue(c, host, port);
    std::unique_ptr<Socket> stream = std::move(c->server);
    c->server = std::move(own);
    c->server_keepalive = keepalive;
    c->flags = (c->flags & ~CONN_PROXYAUTH_TRIED) | tried;
    if (dialogue != 1 || !stream) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s protocol failed: server: %s:%d", c->ip.c_str(), tunnel_kind(c),
               peer.c_str(), peer_port);
        return nullptr;
    }
    return stream;
}

int protocol_start(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (!r || !r->host || r->host->empty()) {
        c->server_keepalive = 0;
        return NET_BADARGS;
    }
    c->server_keepalive = 1;
    const bool proxied = c->forward_type == 0 || c->forward_type == 1 || c->forward_type == 3;
    if (proxied && c->forward_host) {
        c->log.peer_host = *c->forward_host;
    } else {
        c->log.peer_host = *r->host;
        c->log.set_peercode(1);
    }

    std::string host = *r->host;
    int port = r->port;
    if (c->forward_type == 0 && c->forward_host) {
        host = *c->forward_host;
        port = static_cast<int>(c->forward_port);
    }
    // The pool keys a TLS connection as "https" also when the URL is plain
    // and the "https" command asked for TLS: a plain pooled connection
    // must never serve it, nor a TLS one a plain request.
    const std::string scheme = (c->flags & CONN_HTTPS_UPSTREAM) ? "https" : r->proto.value_or("http");
    const bool mine = c->private_id >= 0 && static_cast<unsigned>(c->private_id) == c->clientid;
    const bool body = announces_body(*r);
    ServerPool* pool = global ? global->serverpool.get() : nullptr;

    if (pool && ((r->flags & HDR_AUTH) || (r->type != HEADER_CONNECT && !body))) {
        if (pooled_take(c, *pool, scheme, host, port, mine, body)) return c->server->fd;
    } else if (body) {
        putlog(LOG_DEBUG | LOG_NETWORK, "not reusing %s outbound connection from pool for POST",
               mine ? "private" : "common");
    }

    std::string target;
    int target_port = 0;
    int fd = first_hop_connect(c, host, port, target, target_port);
    if (fd < 0) {
        c->server_keepalive = 0;
        return fd;
    }
    c->server = std::make_unique<Socket>(fd);
    if (upstream_tunnelled(c)) {
        // Through a SOCKS server or a proxy that only tunnels, the stream to
        // the request's host is asked for first. Every failed dialogue is
        // "noconnect".
        if (peer_dialogue(c, *r->host, r->port) != 1) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s protocol failed: server: %s:%d", c->ip.c_str(),
                   tunnel_kind(c), target.c_str(), target_port);
            c->server.reset();
            c->server_keepalive = 0;
            return PROTO_NOCONNECT;
        }
        // The tunnel stands for this request only.
        c->server_keepalive = 1;
    }
    if (mine && pool) pool->CloseMyTunnel(c->clientid);
    // An https:// URL fetched by the proxy itself never travels in the
    // clear: TLS on a direct connection, or inside the stream to the host
    // that a tunnelling proxy or a SOCKS server made.
    if (scheme == "https" && (c->forward_type != 0 || !c->forward_host))
        c->flags |= CONN_HTTPS_UPSTREAM;
    if (c->flags & CONN_HTTPS_UPSTREAM) {
        if (!c->server->Encrypt(1, *r->host, c->ctimeout > 0 ? c->ctimeout : TLS_HANDSHAKE_TIMEOUT)) {
            c->server.reset();
            c->server_keepalive = 0;
            return PROTO_NOCONNECT;
        }
    }
    return fd;
}

int upstream_proxy_reconnect(CONNECTION_T* c) {
    if (c->server) {
        net_linger_off(c->server->fd);
        c->server.reset();
    }
    c->server_keepalive = 0;
    if (!c->forward_host) return NET_BADARGS;
    in_addr_t source = network_section ? network_section->interface_select(c) : 0;
    int fd = net_connect(c->forward_host->c_str(), static_cast<int>(c->forward_port), source,
                         c->ctimeout > 0 ? c->ctimeout : 60);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed to proxy server: %s:%d", c->ip.c_str(),
               c->forward_host->c_str(), static_cast<int>(c->forward_port));
        return fd;
    }
    c->server = std::make_unique<Socket>(fd);
    c->server_keepalive = 1;
    return fd;
}

int protocol_reconnect(CONNECTION_T* c) {
    if (c->server) {
        net_linger_off(c->server->fd);
        c->server.reset();
    }
    if (c->client && !(c->flags & CONN_NOCLIENT)) c->client->Flush();
    c->flags &= ~CONN_REUSED;
    return protocol_start(c);
}

// ================================================================== upstream proxy authentication

void send_basic_response(CONNECTION_T* c) {
    http_transfer_discard(c, SIDE_SERVER);
    std::string credentials = c->forward_user + ":" + c->forward_password;
    c->forward_auth = "Basic " + to64frombits(credentials);
    // The 407 may have ended its connection. A CONNECT (the client's, or
    // the one that opens a tunnel inside protocol_start) needs only a new
    // connection to the same proxy.
    if (c->server_keepalive == 0 || !c->server || c->server->failed || (c->flags & CONN_FAILED)) {
        c->flags &= ~CONN_FAILED;
        const bool tunnel = c->request && c->request->type == HEADER_CONNECT;
        if ((tunnel ? upstream_proxy_reconnect(c) : protocol_reconnect(c)) < 0) return;
    }
    header_send(*c->request, c, SIDE_SERVER, HDR_MODE_PROXY);
}

bool proxy_authenticate(CONNECTION_T* c) {
    const HEADER* r = c->response;
    if (!r) return false;
    // NTLM first when it is offered among other schemes and can be
    // answered: the password never crosses the wire.
    if (ntlm_offer(*r) && ntlm_answerable(c)) {
        putlog(LOG_FORWARD, "[IP:%s] got NTLM header", c->ip.c_str());
        return send_ntlm_response(c) && c->server && !c->server->failed;
    }
    if (!r->proxy_authenticate) return false;
    const std::string& offer = *r->proxy_authenticate;
    if (offer.size() >= 5 && strncasecmp(offer.c_str(), "Basic", 5) == 0) {
        send_basic_response(c);
        return c->server && !c->server->failed;
    }
    return false;
}

#pragma once
// The upstream end of a request: connecting (a pooled connection, or a new
// one directly, to an upstream HTTP proxy, or through a SOCKS server or a
// proxy that only tunnels, switched to TLS where the request asks for it),
// further streams through the same peer, connecting again, and answering
// an upstream proxy's challenge (Basic; NTLM through http/upstream_ntlm).
//
// Runs on the worker that owns the connection; no locks of its own (the
// upstream pool and the network section take theirs, upstream_ntlm its
// ntlm_build_lock).

#include <memory>
#include <string>

struct CONNECTION_T;
class Socket;

// Failures of protocol_start (error_to_template names their pages).
constexpr int PROTO_NOCONNECT = -2;  // "noconnect"
constexpr int PROTO_NODNS = -3;      // "nodns"
constexpr int PROTO_BADAUTH = -4;    // "badauth"

// ------------------------------------------------------------ connecting

// Gives the connection an upstream socket: a pooled one for the same
// scheme, host, port, URL credentials, owner and route (the peer that
// carries it and its credentials, net/serverpool) when the request may use
// one (it carries credentials, or it is no CONNECT and announces no body),
// else a new connection (direct, or to the HTTP proxy for forward_type 0;
// through the SOCKS server after its dialogue for 1 and 2, through the
// tunnelling proxy's CONNECT for 3; a failed dialogue is PROTO_NOCONNECT),
// switched to TLS with the host's certificate verified when
// CONN_HTTPS_UPSTREAM is set. Sets server_keepalive to 1 and the access-log
// peer. Returns the descriptor, or PROTO_NOCONNECT / PROTO_NODNS (also
// -1 for a request without host) with no upstream socket and
// server_keepalive 0.
[[nodiscard]] int protocol_start(CONNECTION_T* c);
// Whether the upstream choice is a peer that carries the stream to the
// host: a SOCKS server (forward_type 1, 2) or a proxy that only tunnels (3).
bool upstream_tunnelled(const CONNECTION_T* c);
// A further stream to `host`:`port` through that same peer (a data
// connection beside the request's own): a new connection to the peer and
// its dialogue for that host and port, with the connection's time-outs and
// credentials. The connection's upstream socket and state stay as they
// were. Null (logged) when the choice is no such peer, or the connection
// or the dialogue fails.
std::unique_ptr<Socket> upstream_tunnel_open(CONNECTION_T* c, const std::string& host, int port);
// Drops the current upstream socket (the close resets it), flushes the
// client socket and connects again.
[[nodiscard]] int protocol_reconnect(CONNECTION_T* c);
// Drops the current upstream socket and makes a new plain connection to the
// chosen upstream proxy (forward_host and forward_port), for a CONNECT
// dialogue whose proxy closed the connection after a challenge. The
// descriptor, or a net_connect failure (NET_BADARGS without a forward host)
// with no upstream socket.
[[nodiscard]] int upstream_proxy_reconnect(CONNECTION_T* c);

// ------------------------------------------------------------ upstream proxy authentication

// Answers a 407 from an upstream HTTP proxy (the connection's response)
// with the configured upstream credentials: NTLM when one of its
// Proxy-Authenticate lines offers it (send_ntlm_response), else Basic. True
// when the request was sent again.
bool proxy_authenticate(CONNECTION_T* c);
// Drops the challenge's body, sets forward_auth from the upstream
// credentials and sends the request again (on a new connection when the
// challenge ended the old one).
void send_basic_response(CONNECTION_T* c);

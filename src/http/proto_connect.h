#pragma once
// CONNECT tunnels and the upstream-proxy self-test.
//
// A client's CONNECT asks for a raw byte tunnel to host:port (mostly for
// TLS). The tunnel is the upstream socket protocol_start made: a direct
// connection, one through a proxy that only tunnels (proxy_connect, below),
// or, through an upstream HTTP proxy, a connection to that proxy to which
// the CONNECT is passed on here. Once it stands the client gets exactly
// "HTTP/1.1 200 Connection Established" and an empty line, and bytes are
// relayed both ways until either side closes or the tunnel carries nothing
// either way for the general section's `tunneltimeout`; the client
// connection is closed afterwards. A tunnel the upstream proxy refuses, for whatever
// reason, is answered with the "noconnect" page and a status that is not
// 2xx: no 2xx answer ever reaches a client whose tunnel does not stand.
// Through a SOCKS server, protocol_start has made the tunnel (net/socks).
//
// The self-test page (URL command "proxytest") shows the header an upstream
// HTTP proxy forwards for a request that passes through it: the proxy
// listens on a free port of its own address, sends the upstream a request
// for that address and port, and captures what the upstream sends back.
//
// Runs on the worker that owns the connection; no locks of its own (the
// general section's lock for a moment, to read the idle time-out). A
// tunnel holds its worker for its whole life.

#include <string>

struct CONNECTION_T;

// Runs the connection's CONNECT request over the upstream socket that
// protocol_start made. Through an upstream HTTP proxy (forward_type 0) the
// request goes on to it first, answering one Basic challenge with the
// configured upstream credentials. On success writes the 200 line, relays
// both ways until either side closes or the tunnel stays idle for the
// general section's `tunneltimeout` seconds, and records status 200 with the
// relayed byte count; on refusal sends "noconnect" with status 503 and
// records cache code 16 and status 503. Writes the access-log records and
// leaves both keep-alive members 0. Always returns 0.
int protocol_connect(CONNECTION_T* c);

// Opens a tunnel to the request's host and port through the upstream proxy
// the upstream socket is connected to (forward_type 3), waiting `timeout`
// seconds of the connection for each answer and answering one Basic
// challenge with the configured upstream credentials. The connection's
// request is the client's again afterwards. 1 when the proxy answered 200
// (what it sent after its answer stays buffered on the upstream socket);
// PROTO_NOCONNECT for no answer, an unusable one, any other status, a
// second challenge, or a challenge that cannot be answered (no credentials,
// or a scheme other than Basic).
[[nodiscard]] int proxy_connect(CONNECTION_T* c);
// The same for a tunnel to `host`:`port` (a further stream beside the
// request's own, such as an FTP data connection).
[[nodiscard]] int proxy_connect(CONNECTION_T* c, const std::string& host, int port);

// Asks the upstream HTTP proxy to fetch a page from this proxy itself: a
// listener on a free port of the upstream connection's local address, the
// request rewritten to "/" on that address and port and sent to the
// upstream, then a wait of up to the connection's `timeout` seconds for the
// upstream to connect back. Only a connection from the upstream proxy's own
// address is taken (others are closed and the wait goes on); the request it
// forwards is read and returned in `captured`. The upstream socket stays
// the connection's, but is not reused (server_keepalive 0). False when
// nothing came back in time, the upstream answered or closed first, or a
// socket call failed.
bool proxy_test(CONNECTION_T* c, std::string& captured);

// Sends the self-test page for the request: "Not forwarding through HTTP
// proxy" when it does not go through an upstream HTTP proxy, else the
// captured request made safe for HTML, with every credential masked, or
// "<host>:<port> failed to connect back". Writes the access-log records.
void show_proxytest(CONNECTION_T* c);

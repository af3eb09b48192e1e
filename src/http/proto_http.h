#pragma once
// The HTTP exchange with the upstream (origin server or upstream HTTP
// proxy): connecting or taking a pooled connection, sending the request
// header and body, reading the response header (retrying once on a pooled
// connection that turned out dead), the keep-alive decisions for both sides,
// and moving the response body to the client, streamed block by block or
// buffered whole for the response processors and compression. Also the
// request-side steps the pipeline calls (authentication and
// request-modification processors, request bodies) and the connection-level
// header reader and writer.
//
// Runs on the worker that owns the connection; no locks of its own. The
// sections and the upstream pool are reached through their own locks.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct CONNECTION_T;
struct HEADER;
class Filebuf;
class Socket;

// Failures of protocol_start (error_to_template names their pages).
constexpr int PROTO_NOCONNECT = -2;  // "noconnect"
constexpr int PROTO_NODNS = -3;      // "nodns"
constexpr int PROTO_BADAUTH = -4;    // "badauth"

// Sides of the body functions and header_get/header_send.
constexpr int SIDE_CLIENT = 0;  // the request, from or to the client
constexpr int SIDE_SERVER = 1;  // the response, from or to the upstream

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

// The read callback of an upstream socket that carries a response body:
// counts every block (bytes_received) and enforces the transfer limit,
// aborting the read when the limit runs out. `arg` is the connection.
int protocol_http_read_callback(void* arg, int length, const char* data);

// ------------------------------------------------------------ the exchange

// Runs the request against the upstream socket protocol_start made. 1 when
// it was handled (the response, or a page in its place, went to the client,
// and the access-log records are written where the response calls for
// them); -1 on failure, after which the client has been answered with a page
// when it could still be ("noconnect" 503 for an upstream that sent nothing,
// "badresponse" 502 for one that sent something unusable) and the record
// written, or the client connection is to be closed (client_keepalive 0).
// Whatever happens, client_keepalive, server_keepalive and CONN_FAILED tell
// the worker what to do with both connections afterwards.
int protocol_http(CONNECTION_T* c);

// Serves the connection's cache object (c->cache) as the response: its
// stored header with Age, X-Cache HIT (and Warning "110 stale cache" for a
// stale copy not `validated` just now), then its body, streamed from the
// cache or held whole for the response processors; writes the access-log
// records. 1 when handled, -1 when the copy turned out unusable (the client
// got an error page).
int http_serve_cached(CONNECTION_T* c, bool validated);

// The request's profiles are computed again once the response header is
// known, so that rules on the response's type and header can apply. The
// profiles live in a layer above this one: start-up installs their function
// here. Without one (units tested alone) the exchange leaves the profiles
// as they are. Installed before any worker runs.
using response_profiles_function = void (*)(CONNECTION_T*);
void response_profiles_install(response_profiles_function function);

// Reads the response header, waiting `timeout` seconds between lines (-1:
// no limit). A request that the upstream left unanswered on a connection
// that may have died while idle (a pooled one, or a short first wait for an
// idempotent request without a body) is sent once more on a fresh
// connection. The header text, or null (the page, when one was sent, and the
// record's status 503 and cache code 16 are set).
std::optional<std::string> header_get_reconnect(CONNECTION_T* c, int timeout);

// Keep-alive towards the client: 1 unless the connection failed or has no
// client, the request is a CONNECT, or it asked to close.
void keepalive_check_client(CONNECTION_T* c);
// Keep-alive towards the upstream, from the response: kept for 200 and for
// statuses outside 201..299 (inside it too when no body can follow: a 204,
// or any answer to HEAD), when the response says keep-alive (or is HTTP/1.1
// without "close"), its length is known or chunked or it has no body, and
// the request did not go out with "Connection: close". A response that ends
// with the connection clears both members.
void keepalive_check_server(CONNECTION_T* c);

// ------------------------------------------------------------ request side

// Runs the authentication processors on `buffer` (the request body). A
// processor that answered (challenge or refusal) has its response sent here
// with `buffer` as body: false. Otherwise true unless the connection still
// has to authenticate (auth_flags bit 2).
bool process_auth(CONNECTION_T* c, Filebuf* buffer);
// The authentication processors again, then the request-modification
// processors. False when one of them answered (sent here).
bool process_request(CONNECTION_T* c, Filebuf* buffer);
// The response-check processors, then (when none refused) the
// response-modification processors, on a buffered body. False when refused
// (the record gets status 403 and cache code 9).
bool process_response(CONNECTION_T* c, Filebuf* buffer);

// Answers "Expect: 100-continue" for a request with a body: the proxy reads
// the body itself before it has an upstream, so it tells the client to go on
// ("HTTP/1.1 100 Continue"), and drops the expectation from the request
// (the upstream gets the body without waiting). Nothing for other requests.
void http_expect_continue(CONNECTION_T* c);
// Reads the request body the way the upstream will get it: a Content-Length
// body within the upload buffer into `post_body`; a larger one is left for
// relaying (CONN_UNBUFFERED_POST). A chunked body is de-chunked into
// `post_body` and then announced with a Content-Length when it fits the
// upload buffer; a larger one keeps its chunked framing, the part read so
// far is sent ahead of the rest, which is relayed chunk by chunk
// (CONN_UNBUFFERED_POST). False when the client did not deliver its body
// (the client connection is then to be closed).
bool http_request_body(CONNECTION_T* c);

// What Max-Forwards (RFC 9110 7.6.2) makes of a request before it is
// forwarded. Only OPTIONS and TRACE heed it: with a count of 0 the proxy is
// their final recipient, and the result is the status it answers with
// itself (200 for OPTIONS, 405 for TRACE); a larger count is lowered by one
// in the request's line and the result is 0, forward it. Other methods, a
// request without the field, and a value that is not one decimal count
// (left as it is) give 0 with the request unchanged.
[[nodiscard]] int max_forwards_check(HEADER& request);
// Runs max_forwards_check on the connection's request and, when the proxy
// is the final recipient, answers it: an "Allow" line with the methods the
// proxy relays and Content-Length 0, and writes the access-log records
// (the status, size 0, peer the proxy itself). True when answered.
bool max_forwards_answer(CONNECTION_T* c);

// ------------------------------------------------------------ response side

// Whether the response should be buffered whole (see the unit's comment);
// may clear CONN_FILTER.
bool buffer_check(CONNECTION_T* c);
// Sets buffer_deadline from the general section's buffer wait.
void buffertimeout_set(CONNECTION_T* c);
// Whether the client takes a gzip- or deflate-coded body; never when the
// proxy itself asked the upstream for a coding (CONN_ENCODED).
bool accepts_encoded_content(CONNECTION_T* c);

// ------------------------------------------------------------ bodies

// Relays the body of the request (SIDE_CLIENT) or response (SIDE_SERVER) to
// the other socket, by its framing: Content-Length, chunked (re-chunked as
// received, ending with the last chunk only when complete), or until the
// sender closes. Response bytes pass the read callback (byte count,
// transfer limit). Returns the body bytes read.
ssize_t http_transfer(CONNECTION_T* c, int side);
// Reads the body the same way into a new buffer, de-chunked. On a short or
// broken body CONN_FAILED is set and the bytes read so far are returned.
std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* c, int side);
// The same, holding at most `limit` bytes: null when the body turned out
// larger (announced or as it arrived; the rest stays unread, so the
// connection carries no further request) or broke off (CONN_FAILED set).
std::unique_ptr<Filebuf> http_transfer_filebuf_max(CONNECTION_T* c, int side, uint64_t limit);
// Reads and drops the body the same way.
void http_transfer_discard(CONNECTION_T* c, int side);
// Reads one chunk-size line (at most 64 characters) and returns the size;
// chunk extensions are ignored. -1 when the line cannot be read or holds no
// hexadecimal size: a broken chunked body must never look ended.
int64_t next_chunksize(CONNECTION_T* c, int side);
// Sends `buffer` to the client, except for a HEAD request.
void http_send_body(CONNECTION_T* c, Filebuf* buffer);

// ------------------------------------------------------------ upstream proxy authentication

// Answers a 407 from an upstream HTTP proxy (Basic with the configured
// upstream credentials). True when the request was sent again.
bool proxy_authenticate(CONNECTION_T* c);
void send_basic_response(CONNECTION_T* c);

// ------------------------------------------------------------ headers on a connection

// Reads a header from the client (SIDE_CLIENT) or the upstream (SIDE_SERVER)
// waiting `timeout` seconds between lines (-1: no limit). *status (when
// given) receives the HG_* outcome. Null when nothing came.
std::optional<std::string> header_get(CONNECTION_T* c, int side, int timeout, int* status = nullptr);
// Writes the wire form of `h` to the upstream (SIDE_SERVER) or the client.
// A failed send marks that socket failed and sets CONN_FAILED. Returns the
// bytes sent, or -1.
ssize_t header_send(const HEADER& h, CONNECTION_T* c, int side, int mode);

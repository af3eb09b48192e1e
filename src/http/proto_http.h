#pragma once
// The HTTP exchange with the upstream (origin server or upstream HTTP
// proxy), as a few named steps: the request header goes out, then the body
// (unless the upstream already answered an expectation), the response
// header is read (retrying once on a pooled connection that turned out
// dead, reading past interim answers, answering an upstream proxy's
// challenge once), the exchange's diagnostic pages, the answer to a
// revalidation, the response prepared (hop-by-hop lines, X-Cache, a cache
// object to write, URL commands kept in a redirect), sent and recorded.
// Also the keep-alive decisions for both sides.
//
// The units it is made of: http/upstream (connecting, upstream proxy
// authentication), http/wire (headers on a connection), http/request_side
// (processors, request bodies, Max-Forwards), http/body (framing, chunks,
// decoding), http/response_side (buffering, response processors, sending)
// and http/cache_serve (a copy from the cache).
//
// Runs on the worker that owns the connection; no locks of its own. The
// sections and the upstream pool are reached through their own locks.

#include <optional>
#include <string>

struct CONNECTION_T;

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

// The request's profiles are computed again once the response header is
// known, so that rules on the response's type and header can apply. The
// profiles live in a layer above this one: start-up installs their function
// here. Without one (units tested alone) the exchange leaves the profiles
// as they are. Installed before any worker runs.
using response_profiles_function = void (*)(CONNECTION_T*);
void response_profiles_install(response_profiles_function function);
// Runs the installed function on the connection (nothing without one).
void response_profiles_apply(CONNECTION_T* c);

// Reads the response header, waiting `timeout` seconds between lines (-1:
// no limit). A request that the upstream left unanswered on a connection
// that may have died while idle (a pooled one, or a short first wait for an
// idempotent request without a body) is sent once more on a fresh
// connection. The header text, or null: a client still there was refused
// (refuse(), http/pages: its page with 503, cache code 16, the record
// written); one that has gone gets nothing (after the second attempt its
// record is filled the same way, for the caller to write).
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

#pragma once
// A connection's wire: which socket a side of the exchange is, reading a
// header from the client or the upstream (the whole header within its
// time limit), writing a header to either, and the thread's area in which
// an outgoing message is built.
//
// Runs on the worker that owns the connection; no locks.

#include <sys/types.h>

#include <optional>
#include <string>

#include "net/relay.h"

struct CONNECTION_T;
class Socket;
struct HEADER;

// Sides of the body functions and header_get/header_send.
constexpr int SIDE_CLIENT = 0;  // the request, from or to the client
constexpr int SIDE_SERVER = 1;  // the response, from or to the upstream

// Reads a header from the client (SIDE_CLIENT) or the upstream (SIDE_SERVER)
// waiting `timeout` seconds between lines (-1: no limit). *status (when
// given) receives the HG_* outcome. Null when nothing came.
std::optional<std::string> header_get(CONNECTION_T* c, int side, int timeout, int* status = nullptr);
// The same from any socket (a service the proxy talks to); `peer` names it
// in log lines.
std::optional<std::string> header_get(Socket& s, std::string_view peer, int timeout, int* status = nullptr);
// Writes the wire form of `h` to the upstream (SIDE_SERVER) or the client.
// A failed send marks that socket failed and sets CONN_FAILED. Returns the
// bytes sent, or -1.
ssize_t header_send(const HEADER& h, CONNECTION_T* c, int side, int mode);

// The calling thread's area for one outgoing message (a header, or a header
// and a small body), emptied for each use and kept between requests; one
// that grew large for an odd message is given back on the next use. A
// message is built and sent before the next one is started.
std::string& wire_area();

// The request's host for log lines about the upstream, or "server".
std::string server_name(const CONNECTION_T* c);

// What the relay loops need of the connection's messages: the request's host
// and the status of the response (-1 when there is none). The view is into
// the request, valid while it is.
RelayContext relay_context(const CONNECTION_T* c);

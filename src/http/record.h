#pragma once
// The connection record's life: making and freeing it, and the answer it
// owns. The record (base/connection.h) owns sockets and messages; this is the
// lowest layer that knows them whole, so the record is made and freed here
// and above, never below (the accept loop hands net_accept a record to fill).
//
// Owns nothing of its own; no locks.

#include <memory>
#include <string>

struct CONNECTION_T;
struct HEADER;

// A new record with every member at its start value.
CONNECTION_T* connection_new();
// Frees the record and everything it owns except that it leaves the sockets'
// fate to the caller's earlier decisions (net_close destroys the client).
// Upstream connections private to this client are closed with it. Accepts
// null.
void connection_free(CONNECTION_T* c);
// Ends a connection: logs it, closes the client socket, frees the record.
// Accepts null.
void net_close(CONNECTION_T* c);

// Makes `h` the answer to the request that a processor or page made: the
// record owns it and `response` points to it; a response the record owned
// before is freed.
void connection_respond(CONNECTION_T* c, std::unique_ptr<HEADER> h);
// The request has no response any more; the one the record owned is freed.
void connection_response_clear(CONNECTION_T* c);

// The request's host name and its path (with the query), or the empty text
// when there is no request or it has none (for log lines and pages).
const std::string& request_host(const CONNECTION_T* c);
const std::string& request_path(const CONNECTION_T* c);

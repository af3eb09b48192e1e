#pragma once
// The response side of the exchange, towards the client: whether a
// response is held whole (for the response processors, decoding,
// compression, the "raw" page), the response-check and
// response-modification processors, streaming a response (a small one in
// one write with its header, a coded one decoded on its way) or sending a
// held one with its length, a page in the response's place when the
// upstream failed, and the response's fields in the access-log record.
//
// Runs on the worker that owns the connection; no locks of its own (the
// processors and the general section take theirs).

#include <cstdint>

#include "http/body.h"

struct CONNECTION_T;
class Filebuf;

// How sending a response ended, for the bookkeeping after it.
enum class ResponseEnd {
    Logged,      // the response went out: record written
    HeaderOnly,  // an answer without a body by definition went out: record written, upstream as agreed
    Answered,    // a page of the proxy's went out in the response's place, its record filled by its sender:
                 // record written as it is, upstream as agreed
    Plain,       // handled, no record (the record is somebody else's or there is none)
    Discard,     // handled without the response's body: upstream not kept, no record
    Failed,      // -1: the upstream failed and the request was refused (record written)
};

// ------------------------------------------------------------ deciding

// Whether the response should be buffered whole (see the unit's comment);
// may clear CONN_FILTER.
bool buffer_check(CONNECTION_T* c);
// Logs the request line (always: the ring of recent lines takes it), then
// sets CONN_BUFFER when the connection filters (or prefetches) and
// buffer_check says so.
void buffering_decide(CONNECTION_T* c);
// Sets buffer_deadline from the general section's buffer wait.
void buffertimeout_set(CONNECTION_T* c);
// Whether the client takes a gzip- or deflate-coded body; never when the
// proxy itself asked the upstream for a coding (CONN_ENCODED).
bool accepts_encoded_content(CONNECTION_T* c);
// Whether the response carries a gzip or deflate coding that the proxy
// asked the upstream for (CONN_ENCODED) and the client did not: it is
// decoded on its way.
bool response_to_decode(const CONNECTION_T* c);

// ------------------------------------------------------------ processors

// The response-check processors, then (when none refused) the
// response-modification processors, on a buffered body. False when refused
// (the record gets status 403 and cache code 9).
bool process_response(CONNECTION_T* c, Filebuf* buffer);

// ------------------------------------------------------------ sending

// Sends the connection's response and its body from the upstream as
// CONN_BUFFER (set by buffering_decide) and its coding say: held whole,
// decoded on its way, or streamed as it is. `counting` is enabled whenever
// the body's blocks must pass the read callback.
ResponseEnd response_deliver(CONNECTION_T* c, Framing framing, ReadCallbackGuard& counting);
// Sends a whole body that was read: decoded, shown to the hooks and the
// response processors, encoded for the client and sent with its length.
ResponseEnd buffered_send(CONNECTION_T* c, Filebuf* body);

// The response's status, size (the body bytes the client took), MIME type
// and texts into the record.
void record_response(CONNECTION_T* c);

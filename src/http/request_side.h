#pragma once
// The request side of the exchange, as the pipeline calls it: the
// authentication and request-modification processors (and sending the
// answer one of them made in place of the exchange), "Expect:
// 100-continue", reading the request body the way the upstream will get
// it, Max-Forwards, and sending the request header and body upstream.
//
// Runs on the worker that owns the connection; no locks of its own (the
// processors take their sections' locks).

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// ------------------------------------------------------------ processors

// Runs the authentication processors on `buffer` (the request body). A
// processor that answered (challenge or refusal) has its response sent here
// with `buffer` as body: false. Otherwise true unless the connection still
// has to authenticate (auth_flags bit 2).
bool process_auth(CONNECTION_T* c, Filebuf* buffer);
// The authentication processors again, then the request-modification
// processors. False when one of them answered (sent here).
bool process_request(CONNECTION_T* c, Filebuf* buffer);

// ------------------------------------------------------------ request bodies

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

// ------------------------------------------------------------ Max-Forwards

// What Max-Forwards (RFC 9110 7.6.2) makes of a request before it is
// forwarded. Only OPTIONS and TRACE heed it: with a count of 0 the proxy is
// their final recipient, and the result is the status it answers with
// itself (200 for OPTIONS, 405 for TRACE); a larger count is lowered by one
// in the request's line (in the filtered list when the header filter made
// one) and the result is 0, forward it. Other methods, a
// request without the field, and a value that is not one decimal count
// (left as it is) give 0 with the request unchanged.
[[nodiscard]] int max_forwards_check(HEADER& request);
// Runs max_forwards_check on the connection's request and, when the proxy
// is the final recipient, answers it: an "Allow" line with the methods the
// proxy relays and Content-Length 0, and writes the access-log records
// (the status, size 0, peer the proxy itself). True when answered.
bool max_forwards_answer(CONNECTION_T* c);

// ------------------------------------------------------------ to the upstream

// Sends the request header to the upstream, in the form for an upstream
// proxy (forward_type 0) or an origin. False when it could not be sent.
bool send_request_header(CONNECTION_T* c);
// Sends a buffered request body, or relays one still on the client
// connection (what was read of a chunked body first). Returns whether
// anything was sent that the upstream must answer without a time limit (a
// body of some size).
bool send_request_body(CONNECTION_T* c);

#pragma once
// The HTTP exchange with the upstream.

struct CONNECTION_T;
class Filebuf;

// Upstream descriptor (>= 0) or a failure code (-2 no connection, -3 name
// not resolved).
int protocol_start(CONNECTION_T* c);
// Runs the exchange; -1 on failure, 1 when handled.
int protocol_http(CONNECTION_T* c);
void keepalive_check_client(CONNECTION_T* c);
// Authentication and request-modification processors; false when one of
// them has answered the request.
bool process_request(CONNECTION_T* c, Filebuf* buffer);
bool accepts_encoded_content(CONNECTION_T* c);

#pragma once
// The request pipeline: one request of a client connection, from reading its
// header to answering it.

struct CONNECTION_T;

// Runs one request on `c`. What happens to the connection afterwards is left
// in its keep-alive members and flags.
void handle_request(CONNECTION_T* c);

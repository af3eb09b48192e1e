#pragma once
// The request pipeline: one request of a client connection, from reading its
// header to answering it.

#include <optional>
#include <string>

class Socket;
struct CONNECTION_T;

// Runs one request on `c`. What happens to the connection afterwards is left
// in its keep-alive members and flags.
void handle_request(CONNECTION_T* c);

// Reads one header from `socket`: the whole header must arrive within
// `timeout` seconds, so a client that dribbles bytes is cut off.
// *status receives the HG_* outcome.
std::optional<std::string> header_get_socket(Socket& socket, const std::string& peer, int timeout, int* status);

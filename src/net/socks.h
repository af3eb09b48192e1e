#pragma once
// SOCKS upstreams: the SOCKS4 dialogue and the SOCKS5 one (RFC 1928, with
// the username/password method of RFC 1929) that ask a SOCKS server, over a
// plain socket already connected to it, for a connection to a host. After a
// granted dialogue the socket carries the byte stream to that host, and the
// exchange (or a client's tunnel) goes on as over a direct connection.
//
// Every reply is read exactly: all of its bytes however TCP splits them, and
// never a byte past its end (what follows belongs to the stream being
// made). The whole dialogue must be over within `timeout` seconds: a silent
// server fails it instead of holding the worker. Names are sent whole or
// not at all: a host, user or password longer than SOCKS_NAME_MAX bytes
// refuses the dialogue before anything is sent, because a cut name would
// connect to another host than the one the filters checked.
//
// No locks of its own; any thread (the SOCKS4 resolution takes the DNS
// cache's lock).

#include <cstddef>
#include <string>

class Socket;

// Results of the dialogues (the failure codes of the upstream connection).
constexpr int SOCKS_GRANTED = 1;
constexpr int SOCKS_FAILED = -1;     // SOCKS4: a reply code other than 90 to 93
constexpr int SOCKS_REFUSED = -2;    // refused by the server, a reply short, late or malformed, a name too long
constexpr int SOCKS_NORESOLVE = -3;  // SOCKS4: the host does not resolve
constexpr int SOCKS_IDENT = -4;      // SOCKS4: codes 92 and 93 (the server's identd check)

// Longest host, user or password a dialogue carries: one length byte.
constexpr std::size_t SOCKS_NAME_MAX = 255;

// SOCKS4: resolves `host` (net_dns) and asks for a connection to its IPv4
// address and `port`, with `userid` (the run-as user name, may be empty).
// The request is 04 01, the port (big-endian), the address, the user id and
// a zero byte. The 8-byte reply must start with version 0 (else
// SOCKS_REFUSED); its code decides: 90 SOCKS_GRANTED, 91 SOCKS_REFUSED, 92
// and 93 SOCKS_IDENT, any other SOCKS_FAILED; an unresolvable host
// SOCKS_NORESOLVE, a short or late reply SOCKS_REFUSED.
[[nodiscard]] int proxy_socks4(Socket& s, const std::string& host, int port, const std::string& userid, int timeout);

// SOCKS5: offers the methods "none" and "username/password"; for the
// latter sends `user` and `password` (both needed, an empty one counts as
// none: SOCKS_REFUSED without sending either), then asks for `host` by name and `port`, and reads
// the reply with the bound address of its type (1 IPv4, 3 a name with its
// length byte, 4 IPv6). The method choice and the connect reply must carry
// version 5, and the address one of those three types (another leaves the
// reply's end unknown). SOCKS_GRANTED, or SOCKS_REFUSED for any failure.
[[nodiscard]] int proxy_socks5(Socket& s, const std::string& host, int port, const std::string& user,
                               const std::string& password, int timeout);

#pragma once
// Domain sign-on on a client connection: a `Negotiate` or `NTLM` credential
// is tried as a Kerberos token in the process (auth/negotiate), and what
// Kerberos does not prove is relayed to the authentication service
// (velostrim-authd, at the access section's `authservice`). The service
// answers each relayed message with a challenge for the client (407), the
// proven user (200, with "DN;groups" in Location when it has a directory) or
// a refusal (any other answer, or a 407 that closes).
//
// A challenge is answered on the client's kept-alive connection and the
// request ends there; the service's connection waits on the client
// connection (`auth_relay`) for the client's next request, which comes down
// the whole road like any request and continues the handshake here. It must
// repeat the method and target of the first, come within
// SIGNON_CLIENT_WAIT seconds and be at most the SIGNON_ROUNDS-th message;
// otherwise the handshake is given up (407 and close). So no worker waits
// for a client between two messages.
//
// Locks: none of its own (Kerberos takes `krblock` inside negotiate). The
// service is written to and read with no lock held, each step bounded by
// SIGNON_SERVICE_WAIT seconds (connecting: the connection's time-out, at
// most as long).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct CONNECTION_T;
struct HEADER;

// Messages relayed per handshake, and the waits of one.
constexpr int SIGNON_ROUNDS = 3;
constexpr int SIGNON_CLIENT_WAIT = 15;
constexpr int SIGNON_SERVICE_WAIT = 15;
// The longest body of a service's answer that is read and dropped.
constexpr std::size_t SIGNON_BODY_MAX = 65536;
// The longest body of a challenged client request that is read and dropped
// so the handshake can go on on its connection.
constexpr uint64_t SIGNON_DRAIN_MAX = 1 << 20;

enum class Signon {
    Proven,     // `auth_user` holds the user, `auth_stage` AUTH_STAGE_PROVEN
    Challenge,  // `auth_token` holds the service's challenge for the client
    Failed,     // not proven: the client is challenged afresh and the connection closes
};

// Proves the connection's user from its credentials `value` ("scheme
// token"), Kerberos first, then the service at `service` ("host:port").
Signon ntlm_communicate(CONNECTION_T* c, std::string_view value, const std::string& service);

// The answer to a client in the middle of a handshake: 407 (401 for a
// transparent request) without a body, "Proxy-support:
// Session-Based-Authentication", and the connection's `auth_token` as the
// challenge.
std::unique_ptr<HEADER> signon_challenge_header(const CONNECTION_T* c);

// Gives up a handshake that waits for the client (its service connection
// closes).
void ntlm_relay_drop(CONNECTION_T* c);

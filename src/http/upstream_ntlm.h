#pragma once
// NTLM towards an upstream proxy: the proxy's own client side of the
// handshake (type 1, the proxy's type 2, type 3 with the configured upstream
// account), all on one upstream connection, and the bounded decoding of the
// type-2 message before libntlm sees it.
//
// Runs on the worker that owns the connection. Locks: `ntlm_build_lock`
// (process-wide, a leaf) around libntlm's message building only, never
// across network I/O: libntlm builds the type-3 message in a static buffer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct CONNECTION_T;
struct HEADER;

// ------------------------------------------------------------ the type-2 message

// The largest type-2 message libntlm's challenge structure holds: its fixed
// header (48 bytes) and its 1024-byte payload buffer.
constexpr std::size_t NTLM_TYPE2_MAX = 48 + 1024;
// The Base64 text of the largest such message.
constexpr std::size_t NTLM_TYPE2_TEXT_MAX = (NTLM_TYPE2_MAX + 2) / 3 * 4;
// The part of a type-2 message every one has: signature, type, target
// name, flags and the server's challenge.
constexpr std::size_t NTLM_TYPE2_MIN = 32;

// A decoded type-2 message, or why it was refused (a fixed text, safe to log).
struct NtlmChallenge {
    std::optional<std::string> message;
    const char* refusal = nullptr;
};
// Decodes the Base64 text of a type-2 message with every bound checked: a
// text no longer than NTLM_TYPE2_TEXT_MAX, clean Base64, at least
// NTLM_TYPE2_MIN and at most NTLM_TYPE2_MAX bytes, the "NTLMSSP\0"
// signature, the type (32-bit little-endian) 2, and the target name and
// (when the message is long enough to have it) the target information
// inside the message.
NtlmChallenge ntlm_type2_decode(std::string_view text);

// The NTLM message type of a decoded message (32-bit little-endian after the
// signature), or 0 when it is too short or has no signature.
unsigned ntlm_message_type(std::string_view message);

// ------------------------------------------------------------ the handshake

// The token of an NTLM challenge among the answer's Proxy-Authenticate
// lines: "" for a bare "NTLM" offer, the text after "NTLM " for a type-2
// message; nullopt when no line offers NTLM (the scheme compared without
// regard to case).
std::optional<std::string> ntlm_offer(const HEADER& answer);
// Whether the handshake can answer the connection's challenge: the upstream
// account has a user and a password, and the request's body (if any) is
// held, so that the type-3 request can carry it again.
bool ntlm_answerable(const CONNECTION_T* c);
// Whether the request's credentials for the upstream are an NTLM message:
// they prove that one connection only, so the request is not sent again on
// another, and a connection they proved is not pooled for other requests.
bool ntlm_credentials_sent(const CONNECTION_T* c);

// Answers the upstream proxy's NTLM challenge (the connection's response, a
// 407 whose body is still unread): drops that body, sends the type-1 message
// in a GET without body (a CONNECT stays a CONNECT), reads the type-2
// challenge on the same connection (its body dropped) and sends the request
// again, with its own method and announced body, carrying the type-3
// message in forward_auth (the caller sends the body and reads the answer;
// forward_auth stays set until the caller clears it). A 407 that ended its
// connection, or one to a request with a body (the proxy may still be
// reading it), starts the handshake on a new connection. False (logged "failed to
// send ntlm response") when any step failed; the upstream connection is then
// not to be reused.
bool send_ntlm_response(CONNECTION_T* c);

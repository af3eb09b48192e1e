#pragma once
// The authentication service's view of a client's credential: the
// Proxy-Authorization value split into scheme and token, strict Base64 both
// ways, and the NTLM message inside a token recognised with every length
// checked (signature, 32-bit little-endian type, the user name of a type-3
// message for the log). Pure functions on the caller's bytes; no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace authd {

// Base64 (RFC 4648, the standard alphabet). Decoding refuses any byte out
// of the alphabet, whitespace included, and padding anywhere but at the
// end; a missing final padding is accepted.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// A Proxy-Authorization value: the scheme (the first word) and the token
// after one or more blanks, with trailing blanks dropped.
struct Credential {
    std::string scheme;
    std::string token;
};
std::optional<Credential> split_credential(std::string_view value);

// The NTLM message type of `message` (1, 2, 3, ...): it must be at least 12
// bytes long and start with "NTLMSSP\0"; 0 otherwise.
std::uint32_t ntlm_message_type(std::string_view message);

// The user name a type-3 message carries, as printable ASCII (other
// characters become '?'), at most 64 characters; "" when the message has
// none or its fields point outside it. For log lines only: the helper, not
// this, decides who the user is.
std::string ntlm_type3_user(std::string_view message);

// Whether a user name the helper reported can be passed on: 1 to 255 bytes,
// no control character (below 0x20, or 0x7f).
bool plain_user_name(std::string_view name);

}  // namespace authd

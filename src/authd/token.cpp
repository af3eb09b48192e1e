// Credentials of the authentication service: Base64, the scheme and token
// of a Proxy-Authorization value, NTLM message recognition.

#include "authd/token.h"

#include <array>

namespace authd {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte in the alphabet, -1 for every other byte.
constexpr std::array<int, 256> decoding_table() {
    // Value-initialising zeroes every entry, and 'A' decodes to 0, so every byte outside the
    // alphabet is set to -1 first to tell it apart; the whole table is built at compile time.
    std::array<int, 256> table{};
    for (int& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
    return table;
}
constexpr std::array<int, 256> DECODE = decoding_table();

// Reads four bytes at `at` as a little-endian value, so the caller must ensure `at + 4` is within
// `bytes`; going through unsigned char stops bytes above 0x7f from sign-extending into the high
// bits.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::uint16_t le16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Every started group of three bytes becomes four characters; for 4 bytes, (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += ALPHABET[v >> 6 & 63];
        out += ALPHABET[v & 63];
    }
    // One or two bytes are left over; one byte 0x4d gives v = 0x4d0000, which yields two
    // characters and then "==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += rest == 2 ? ALPHABET[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Padding only at the end, at most two, and only where it completes a
    // quantum.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // Padding is accepted only when the padded text fills whole quanta: "QQ==" passes, while "QQ="
    // is refused.
    if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
    text.remove_suffix(padding);
    // A single leftover character carries only 6 bits, too few to make a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = DECODE[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Masking to 24 bits keeps the shifts from overflowing; `bits` counts the unread low bits,
        // and each time 8 are available the top byte is emitted. The 2 or 4 bits left at the end
        // are dropped without checking them.
        acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xff);
        }
    }
    return out;
}

std::optional<Credential> split_credential(std::string_view value) {
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    std::size_t end = 0;
    while (end < value.size() && !blank(value[end])) ++end;
    // An empty or all-blank value has no scheme; a value with no token, such as "NTLM", gives an
    // empty token.
    if (end == 0) return std::nullopt;
    Credential c{std::string(value.substr(0, end)), {}};
    std::size_t at = end;
    while (at < value.size() && blank(value[at])) ++at;
    c.token = std::string(value.substr(at));
    return c;
}

std::uint32_t ntlm_message_type(std::string_view message) {
    static constexpr std::string_view SIGNATURE("NTLMSSP\0", 8);
    // Twelve bytes are needed: the 8-byte signature plus the 4-byte type read at offset 8.
    if (message.size() < 12 || message.substr(0, 8) != SIGNATURE) return 0;
    return le32(message, 8);
}

std::string ntlm_type3_user(std::string_view message) {
    // UserName's security buffer (length, allocated length, offset) at 36;
    // the negotiated flags, whose lowest bit means UTF-16LE, at 60.
    if (ntlm_message_type(message) != 3 || message.size() < 44) return "";
    const std::size_t length = le16(message, 36);
    const std::size_t offset = le32(message, 40);
    // The check subtracts rather than adding `offset + length`, so a huge offset cannot wrap
    // around and pass.
    if (offset > message.size() || length > message.size() - offset) return "";
    // A message shorter than 64 bytes has no flags to read, so its user name is taken as 8-bit.
    const bool unicode = message.size() >= 64 && (le32(message, 60) & 1) != 0;
    const std::string_view field = message.substr(offset, length);
    std::string user;
    const std::size_t step = unicode ? 2 : 1;
    // In UTF-16LE, the bound `i + 2 <= size` keeps `field[i + 1]` inside the field, and an odd
    // trailing byte is dropped.
    for (std::size_t i = 0; i + step <= field.size() && user.size() < 64; i += step) {
        const unsigned char lo = static_cast<unsigned char>(field[i]);
        const bool ascii = lo >= 0x20 && lo < 0x7f && (!unicode || field[i + 1] == 0);
        user += ascii ? static_cast<char>(lo) : '?';
    }
    return user;
}

bool plain_user_name(std::string_view name) {
    // Only length and control bytes are checked, so bytes of 0x80 and above, UTF-8 included, pass.
    if (name.empty() || name.size() > 255) return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

}  // namespace authd

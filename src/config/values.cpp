// Structured configuration values and the number converters. Owns nothing
// shared; no locks.

#include "config/values.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "log/log.h"

namespace {

// strtol/strtoul/strtod need a terminated string; the texts are short.
template <typename T, typename F>
T read_whole(std::string_view text, F convert) {
    // The text is copied because the converter needs a terminated string and a string_view need
    // not end in one.
    std::string s(text);
    const char* begin = s.c_str();
    char* end = nullptr;
    // Cleared first because the converters set errno only on a range error, so a value left over
    // from an earlier call would otherwise refuse a good number.
    errno = 0;
    T v = convert(begin, &end);
    // Nothing read (including "" when an empty text is not allowed), text
    // left over, or a value no 64-bit number holds.
    if (end == begin || *end != '\0' || errno == ERANGE) throw ConfigError();
    return v;
}

long long read_signed(std::string_view text) {
    return read_whole<long long>(text, [](const char* b, char** e) { return std::strtoll(b, e, 10); });
}

unsigned long long read_unsigned(std::string_view text) {
    return read_whole<unsigned long long>(text, [](const char* b, char** e) { return std::strtoull(b, e, 10); });
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads "number [blanks] [unit] [blanks]" into a 64-bit count and a unit
// multiplier; the caller multiplies at its own width so that overflow wraps
// exactly as wide as the result.
void read_filesize(std::string_view text, unsigned long long& number, unsigned long long& multiplier) {
    std::string s(text);
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    // Unlike read_whole, text may follow the number here; it is read as the unit.
    number = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) throw ConfigError();
    const char* p = end;
    while (*p && is_blank(*p)) p++;
    // The unit is the first run of non-blank characters after the number: "10 kb" and "10kb" both
    // give 10 and "kb".
    const char* unit = p;
    while (*p && !is_blank(*p)) p++;
    std::string u(unit, static_cast<std::size_t>(p - unit));
    while (*p && is_blank(*p)) p++;
    if (*p) throw ConfigError();  // a second word after the unit

    if (u.empty())
        multiplier = 1;
    else if (!strcasecmp(u.c_str(), "k") || !strcasecmp(u.c_str(), "kb") || !strcasecmp(u.c_str(), "kbit"))
        multiplier = 1024ULL;
    else if (!strcasecmp(u.c_str(), "m") || !strcasecmp(u.c_str(), "mb") || !strcasecmp(u.c_str(), "mbit"))
        multiplier = 1048576ULL;
    else if (!strcasecmp(u.c_str(), "g") || !strcasecmp(u.c_str(), "gb") || !strcasecmp(u.c_str(), "gbit"))
        multiplier = 1073741824ULL;
    else
        throw ConfigError();
}

int port_number(std::string_view text) {
    // Neither end may be left out, so "100-" throws here, unlike an IpRange.
    if (text.empty()) throw ConfigError();
    long long v = read_signed(text);
    // "0" and "70000" are refused; a sign or leading spaces pass through read_signed.
    if (v < 1 || v > 65535) throw ConfigError();
    return static_cast<int>(v);
}

}  // namespace

// --- StringList ---------------------------------------------------------

StringList::StringList(std::string_view text, std::string_view separator) { parse(text, separator); }

void StringList::parse(std::string_view text, std::string_view separator) {
    if (text.empty()) return;
    // An empty separator keeps the whole text as one element; find would otherwise match at 0 on
    // every turn and never shorten `rest`.
    if (separator.empty()) {
        emplace_back(text);
        return;
    }
    std::string_view rest = text;
    // Tracing "a,,b": "a" is cut with ",b" left, then "" with "b" left, then "b" with no
    // separator. For "a," the rest becomes empty after "a" and the loop ends.
    while (!rest.empty()) {
        std::size_t at = rest.find(separator);
        if (at == std::string_view::npos) {
            emplace_back(rest);
            return;
        }
        emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + separator.size());
    }
}

bool StringList::has(std::string_view s) const {
    if (s.empty()) return false;
    for (const auto& e : *this)
        if (e == s) return true;
    return false;
}

void StringList::display(const std::string& s, std::string& buffer) {
    // Every element gets a trailing comma, so walking "a" and "b" builds "a,b,".
    buffer += s;
    buffer += ',';
}

// The buffer is replaced, not appended to, so after a walk it holds the last element only.
void StringList::get_strlist(const std::string& s, std::string& buffer) { buffer = s; }

int StringList::show_p(const std::string& name, const std::string& s) {
    putlog(LOG_PROFILES, "%s Profile: %s", name.c_str(), s.c_str());
    return 1;
}

Couple::Couple(std::string_view text) {
    parse(text, ",");
    // "a," gives one piece, since a trailing empty piece is dropped, so it throws like "a,b,c".
    if (size() != 2) throw ConfigError();
}

// --- addresses ------------------------------------------------------------

uint32_t address_to_int(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    uint32_t result = 0;
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Counted before reading, so a fifth part throws before its text is looked at.
        if (++parts > 4) throw ConfigError();
        // "10..1.2" reads as 10.0.1.2.
        long long v = part.empty() ? 0 : read_signed(part);
        if (v < 0 || v > 255) throw ConfigError();
        result = (result << 8) | static_cast<uint32_t>(v);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // "1.2.3" has three parts and throws here.
    if (parts != 4) throw ConfigError();
    return result;
}

IpRange::IpRange(std::string_view text) {
    std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        // Only an empty text spans every address; the header's "" case is this one.
        if (text.empty()) {
            low_text = "0.0.0.0";
            high_text = "255.255.255.255";
        } else {
            low_text = high_text = std::string(text);
        }
    } else {
        low_text = std::string(text.substr(0, dash));
        // Only the first dash splits the text; any further dash stays in the high text and makes
        // address_to_int throw.
        high_text = std::string(text.substr(dash + 1));
        if (low_text.empty()) low_text = "0.0.0.0";
        if (high_text.empty()) high_text = "255.255.255.255";
    }
    low = address_to_int(low_text);
    high = address_to_int(high_text);
}

bool IpRange::has(std::string_view address) const { return has(address_to_int(address)); }

IpRangeList::IpRangeList(std::string_view text) { parse(text); }

void IpRangeList::parse(std::string_view text) {
    // `source` is replaced by this text even though the ranges are appended to those already held.
    source = std::string(text);
    StringList pieces(text, ",");
    for (const auto& p : pieces) {
        if (p.empty()) throw ConfigError();
        emplace_back(p);
    }
}

bool IpRangeList::has(std::string_view address) const {
    // An empty list answers true before the address is read, so a malformed address is not refused
    // then.
    if (empty()) return true;
    return has(address_to_int(address));
}

bool IpRangeList::has(uint32_t address) const {
    if (empty()) return true;
    for (const auto& r : *this)
        if (r.has(address)) return true;
    return false;
}

// --- ports ----------------------------------------------------------------

PortRange::PortRange(std::string_view text) {
    std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        // "8080" gives low = high = 8080.
        low = high = port_number(text);
    } else {
        low = port_number(text.substr(0, dash));
        high = port_number(text.substr(dash + 1));
    }
}

PortRangeList::PortRangeList(std::string_view text) { parse(text); }

void PortRangeList::parse(std::string_view text) {
    StringList pieces(text, ",");
    // An empty piece, as in "80,,90", reaches port_number("") and throws.
    for (const auto& p : pieces) emplace_back(p);
}

bool PortRangeList::has(int port) const {
    if (empty()) return true;
    // A range given as "90-80" is kept but matches no port.
    for (const auto& r : *this)
        if (r.low <= port && port <= r.high) return true;
    return false;
}

// --- converters -------------------------------------------------------------

int string_to_int(std::string_view text) {
    if (text.empty()) return 0;
    // Read as 64 bits, then only the low 32 are kept: "4294967297" gives 1, "-1" gives -1.
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(read_signed(text))));
}

uint32_t string_to_uint(std::string_view text) {
    if (text.empty()) return 0;
    // "4294967296" gives 0, being cut to its low 32 bits.
    return static_cast<uint32_t>(read_unsigned(text));
}

double string_to_double(std::string_view text) {
    if (text.empty()) return 0;
    return read_whole<double>(text, [](const char* b, char** e) { return std::strtod(b, e); });
}

uint32_t string_to_filesize(std::string_view text) {
    unsigned long long number, multiplier;
    read_filesize(text, number, multiplier);
    // Both factors are cut to 32 bits before the product: "4g" is 4 x 1073741824 = 2^32, which
    // wraps to 0.
    return static_cast<uint32_t>(number) * static_cast<uint32_t>(multiplier);
}

uint64_t string_to_longfilesize(std::string_view text) {
    unsigned long long number, multiplier;
    read_filesize(text, number, multiplier);
    // Tested before multiplying: UINT64_MAX / 1024 is 18014398509481983, so "18014398509481984k"
    // throws.
    if (number > UINT64_MAX / multiplier) throw ConfigError();  // no size wraps round
    return static_cast<uint64_t>(number) * static_cast<uint64_t>(multiplier);
}

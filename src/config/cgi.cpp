// Form parameters of web-interface requests (see cgi.h).

#include "config/cgi.h"

#include <cstring>

#include "log/log.h"

namespace {

// The value of one hexadecimal digit in either case, or -1 for any other character; form_decode
// then keeps the '%' as a plain character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding with '+' as a space; a '%' without two hexadecimal
// digits stands for itself. The text ends at a decoded NUL byte.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        // A NUL from "%00" and a raw NUL byte both end the decoded text, so "ab%00cd" decodes to
        // "ab".
        if (c == '\0') break;
        out += c;
    }
    return out;
}

const std::string EMPTY;

}  // namespace

std::string cgi_log_text(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    // Pieces are copied as sent, undecoded; only the name is decoded for the test, so
    // "pass%77ord=x" is masked too. The test is case-sensitive and, as in parse, the last '='
    // splits name from value.
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const std::size_t eq = piece.rfind('=');
        if (start > 0) out += '&';
        if (eq != std::string_view::npos && form_decode(piece.substr(0, eq)).find("password") != std::string::npos) {
            out.append(piece.substr(0, eq + 1));
            out += "*****";
        } else {
            out.append(piece);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    // Runs after masking over the whole line, so a raw control byte cannot start a forged log
    // line; escapes such as "%0a" stay as their three characters.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

CGIMap::CGIMap(std::string_view text) { parse(text); }

void CGIMap::parse(std::string_view text) {
    if (log_enabled(LOG_DEBUG | LOG_REQUEST))
        putlog(LOG_DEBUG | LOG_REQUEST, "cgi arguments: %s", cgi_log_text(text).c_str());
    // Worked example: for "a&b=c" the piece "a" has no '=', so name_start stays 0; at "b=c" the
    // name is text[0, 3), "a&b", and the value is "c". A final piece without '=' is dropped.
    std::size_t name_start = 0;  // a piece without '=' joins the next one
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t amp = text.find('&', start);
        const std::size_t end = amp == std::string_view::npos ? text.size() : amp;
        std::string_view piece = text.substr(start, end - start);
        // The last '=' splits: "a=b=c" gives the name "a=b" and the value "c".
        const std::size_t eq = piece.rfind('=');
        if (eq != std::string_view::npos) {
            std::string_view name = text.substr(name_start, start + eq - name_start);
            std::string_view value = piece.substr(eq + 1);
            // Assignment, not insertion, so a later pair of the same decoded name wins.
            values_[form_decode(name)] = form_decode(value);
            name_start = end + 1;
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
}

const std::string& CGIMap::get(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? EMPTY : it->second;
}

bool CGIMap::has(std::string_view name) const { return values_.find(name) != values_.end(); }

long CGIMap::number(std::string_view name, long low, long high, long absent) const {
    const std::string& text = get(name);
    // An empty value counts as absent, so xatoi's -1 never reaches the caller; with low 1 and high
    // 100, "250" gives 100 and "x" (read as 0) gives 1.
    if (text.empty()) return absent;
    long n = xatoi(text);
    return n < low ? low : n > high ? high : n;
}

void CGIMap::erase(std::string_view name) {
    auto it = values_.find(name);
    if (it != values_.end()) values_.erase(it);
}

int xatoi(std::string_view text) {
    if (text.empty()) return -1;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    bool negative = false;
    // One sign at most, after spaces and tabs: " +12abc" gives 12.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        n = n * 10 + (text[i] - '0');
        // The cap at INT_MAX + 1 keeps long digit strings from overflowing long long and lets
        // "-2147483648" reach INT_MIN exactly; "99999999999" ends as INT_MAX.
        if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) n = -n;
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

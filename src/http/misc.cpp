// Small shared routines: URLs and percent coding, string arrays, HTML
// escaping, time windows and HTTP dates, Base64, MD5, permission strings,
// command lines, paths and the status/error name tables.
//
// Owns no state and takes no locks. Nothing here logs: callers decide what a
// malformed input means.

#include "http/misc.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "config/html.h"
#include "log/log.h"
#include "log/logentry.h"

namespace {

// Lower-case hex digits, used by the percent encoders and md5_string.
constexpr char HEX_LOWER[] = "0123456789abcdef";

// Returns -1 for anything but a hex digit. url_decode and the IPv6 literal check test for this.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds ASCII only, whatever the locale, so iequals and string_tolower never touch bytes of 0x80
// and above.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool scheme_valid(std::string_view s) {
    // The first character must be a letter, and every character is then checked against the
    // allowed set.
    if (s.empty() || !is_alpha(s[0])) return false;
    for (char c : s)
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// 1..65535 from nothing but decimal digits; -1 otherwise.

}  // namespace

// Strings of different length differ at once. Otherwise each byte is compared after ASCII folding.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// ---------------------------------------------------------------- URLs

bool url_host_valid(std::string_view host) {
    // Only a leading '[' together with a ':' takes the IPv6 path. "[host]" without a colon falls
    // to the general loop, which allows brackets anywhere.
    if (!host.empty() && host.front() == '[' && host.find(':') != std::string_view::npos) {
        // An IPv6 literal: nothing may follow its closing bracket.
        if (host.size() < 4 || host.back() != ']') return false;
        // Inside the brackets only hex digits, colons and dots pass. Dots allow an embedded IPv4
        // tail.
        for (char c : host.substr(1, host.size() - 2))
            if (hex_value(c) < 0 && c != ':' && c != '.') return false;
        return true;
    }
    // Letters, digits, '-', '.', '_' and brackets pass. An empty host passes too.
    for (char c : host) {
        if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '[' || c == ']')
            continue;
        return false;
    }
    return true;
}

std::unique_ptr<URL> url_parse(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !scheme_valid(text.substr(0, colon))) return nullptr;
    std::string_view rest = text.substr(colon + 1);
    if (rest.size() < 2) return nullptr;
    rest.remove_prefix(2);  // the "//", taken on trust

    auto url = std::make_unique<URL>();
    url->proto.assign(text.substr(0, colon));
    string_tolower(url->proto);

    // The authority ends where the path, query or fragment begins (RFC 3986
    // 3.2), so a ':' in a query is never taken for a port.
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    std::size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        std::size_t sep = info.find(':');
        // Userinfo without ':' rejects the whole URL, as does an empty user or password, or one
        // longer than URL_USERINFO_MAX.
        if (sep == std::string_view::npos) return nullptr;
        std::string_view user = info.substr(0, sep), pass = info.substr(sep + 1);
        if (user.empty() || pass.empty() || user.size() > URL_USERINFO_MAX ||
            pass.size() > URL_USERINFO_MAX)
            return nullptr;
        url->username.emplace(user);
        url->password.emplace(pass);
        authority.remove_prefix(at + 1);
    }

    std::string_view host, port;
    if (!authority_split(authority, host, port)) return nullptr;
    // An empty port is the scheme's default (RFC 3986 3.2.3).
    if (!port.empty()) {
        // port_value returns -1 for "0", "65536" and anything with a non-digit, which rejects the
        // URL.
        url->port = port_value(port);
        if (url->port < 0) return nullptr;
    } else {
        // A scheme protocol_port does not know gets port 0.
        url->port = protocol_port(url->proto);
    }

    url->host.assign(host);
    // Strips spaces and control bytes. Because the cast is to signed char, bytes of 0x80 and above
    // go too.
    url_strip(url->host);
    string_tolower(url->host);
    if (!url_host_valid(url->host)) return nullptr;

    std::string_view without_fragment = path.substr(0, path.find('#'));
    // The length limit counts the path and query only, not the fragment.
    if (without_fragment.size() > URL_PATH_MAX) return nullptr;
    if (path.empty() || path.front() == '#') {
        url->file = "/";
    } else if (path.front() == '?') {
        url->file = url_path_fix("/" + std::string(without_fragment));
    } else {
        url->file = url_path_fix(without_fragment);
    }
    // url_path_fix may strip a path down to nothing, for example one made only of blanks.
    if (url->file.empty()) url->file = "/";
    return url;
}

std::string url_create(const URL& url) {
    std::string text = url.proto + "://" + url.host + ":" + std::to_string(url.port) + url.file;
    if (text.size() > URL_TEXT_MAX) text.resize(URL_TEXT_MAX);
    return text;
}

void url_free(URL* url) { delete url; }

int urlcmp(const URL& a, const URL& b) {
    // User names and passwords are compared only when both URLs carry one. Host and scheme ignore
    // case, the file does not. Returns 1 for equal and 0 otherwise.
    if (a.username && b.username && *a.username != *b.username) return 0;
    if (a.password && b.password && *a.password != *b.password) return 0;
    if (a.port != b.port) return 0;
    if (!iequals(a.proto, b.proto) || !iequals(a.host, b.host)) return 0;
    return a.file == b.file ? 1 : 0;
}

int protocol_port(std::string_view scheme) {
    if (iequals(scheme, "http")) return 80;
    if (iequals(scheme, "https")) return 443;
    if (iequals(scheme, "ftp")) return 21;
    return 0;
}

std::string url_path_fix(std::string_view path) {
    // Cuts to URL_PATH_MAX first, then at the first '#', then strips blanks, control bytes and
    // high bytes.
    std::string fixed(path.substr(0, std::min(path.size(), URL_PATH_MAX)));
    if (std::size_t hash = fixed.find('#'); hash != std::string::npos) fixed.resize(hash);
    url_strip(fixed);
    return fixed;
}

void url_strip(std::string& text) {
    std::erase_if(text, [](char c) { return static_cast<signed char>(c) <= 0x20; });
}

std::string url_encode(std::string_view text, long length) {
    // A negative `length` means the whole text.
    if (length >= 0 && static_cast<std::size_t>(length) < text.size()) text = text.substr(0, length);
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // Space becomes '+'. Letters, digits, "+,-./" and bytes of 0x80 and above pass as they
        // are. "a b&c" gives "a+b%26c".
        if (c == ' ') {
            out += '+';
        } else if (is_alpha(c) || is_digit(c) || c == '+' || c == ',' || c == '-' || c == '.' ||
                   c == '/' || u >= 0x80) {
            out += c;
        } else {
            out += '%';
            out += HEX_LOWER[u >> 4];
            out += HEX_LOWER[u & 15];
        }
    }
    return out;
}

std::string url_encode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // Only letters, digits and "-._~" pass. "a b" gives "a%20b".
        if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += HEX_LOWER[u >> 4];
            out += HEX_LOWER[u & 15];
        }
    }
    return out;
}

std::string url_decode(std::string_view text, long length) {
    if (length >= 0 && static_cast<std::size_t>(length) < text.size()) text = text.substr(0, length);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------- String arrays and text

StringArray string_break(std::string_view text, char separator) {
    StringArray pieces;
    std::size_t i = 0;
    // Runs of separators count as one, and separators at either end are dropped. "a,,b," gives
    // {"a","b"}.
    while (i < text.size()) {
        while (i < text.size() && text[i] == separator) i++;
        std::size_t start = i;
        while (i < text.size() && text[i] != separator) i++;
        if (i > start) pieces.emplace_back(text.substr(start, i - start));
    }
    // Empty input, or input of separators only, gives one empty piece, so the result is never
    // empty.
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}

std::size_t array_length(const StringArray& a) { return a.size(); }

// Swapping with a new array releases the storage as well.
void array_free(StringArray& a) { StringArray().swap(a); }

StringArray array_dup(const StringArray& a) { return a; }

StringArray& array_add(StringArray& a, std::string_view text) {
    a.emplace_back(text);
    return a;
}

StringArray& array_delete(StringArray& a, std::string_view text) {
    // Removes every equal entry. The comparison is exact and case-sensitive.
    std::erase_if(a, [text](const std::string& s) { return s == text; });
    return a;
}

int array_find(const StringArray& a, std::string_view text) {
    // Exact, case-sensitive match. Returns 1 or 0.
    return std::find(a.begin(), a.end(), text) != a.end() ? 1 : 0;
}

std::string array_merge(const StringArray& a, char separator) {
    std::string out;
    for (std::size_t i = 0; i < a.size(); i++) {
        if (i) out += separator;
        out += a[i];
    }
    return out;
}

void string_append(std::optional<std::string>& text, std::string_view more) {
    if (text) text->append(more);
    else text.emplace(more);
}

void string_tolower(std::string& text) {
    for (char& c : text) c = lower(c);
}

char* s_strncpy(char* dst, const char* src, std::size_t size) {
    if (size == 0) return dst;
    // Copies at most size - 1 bytes and always terminates when size is positive. With size 4,
    // "hello" gives "hel", and size 1 gives "".
    std::size_t n = size < 2 ? 0 : s_strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char* s_strncat(char* dst, const char* src, std::size_t size) {
    if (size == 0) return dst;
    if (size < 2) {
        dst[0] = '\0';
        return dst;
    }
    // A dst not terminated within size - 1 bytes counts as full: n becomes 0 and a terminator is
    // written at size - 1. With size 8, "abc" plus "defgh" gives "abcdefg".
    std::size_t have = s_strnlen(dst, size - 1);
    std::size_t n = s_strnlen(src, size - 1 - have);
    std::memcpy(dst + have, src, n);
    dst[have + n] = '\0';
    return dst;
}

std::size_t s_strnlen(const char* text, std::size_t max) {
    std::size_t n = 0;
    while (n < max && text[n]) n++;
    return n;
}

std::size_t s_strcasestr(std::string_view text, std::string_view word) {
    // Returns the offset of the first case-insensitive match, or npos. An empty word matches at 0.
    if (word.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + word.size() <= text.size(); i++)
        if (iequals(text.substr(i, word.size()), word)) return i;
    return std::string_view::npos;
}

// True when the first `length` bytes hold no visible character, so empty text is true.
bool isempty(std::string_view text, std::size_t length) {
    length = std::min(length, text.size());
    for (std::size_t i = 0; i < length; i++)
        if (std::isgraph(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

std::string string_to_html(std::string_view text, int options, int linelength) {
    static constexpr std::string_view REGEX_CHARS = ";.?/\\[]{}()+*$|'";
    // Line breaking applies only when the options are exactly HTML_NEWLINES with a positive line
    // length, not when it is combined with other flags.
    bool breaks = options == HTML_NEWLINES && linelength > 0;
    int run = 0;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (char c : text) {
        // The regex escape takes priority over entities and the other options for the characters
        // it lists.
        if ((options & HTML_REGEX) && REGEX_CHARS.find(c) != std::string_view::npos) {
            out += '\\';
            out += c;
        } else if (const char* entity = html_entity(c)) {
            out += entity;
        } else if ((options & HTML_NEWLINES) && c == '\n') {
            out += "<br>";
        } else if ((options & HTML_SPACES) && c == ' ') {
            out += "&nbsp;";
        } else {
            out += c;
        }
        if (breaks) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                run = 0;
            } else if (++run == linelength) {
                out += "<br>";
                run = 0;
            }
        }
    }
    return out;
}

std::string filesize(uint64_t bytes) {
    char text[64];
    float b = static_cast<float>(bytes);
    // Each unit starts at the next power of 1024. 1536 gives "1.5 KB" and 1023 gives "1023.0 B".
    if (bytes > 1073741823ULL)
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(b / 1073741824.0f));
    else if (bytes > 1048575ULL)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(b / 1048576.0f));
    else if (bytes < 1024ULL)
        std::snprintf(text, sizeof text, "%.1f B", static_cast<double>(b));
    else
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(b / 1024.0f));
    return text;
}

namespace {
constexpr const char* MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
constexpr const char* WEEKDAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                    "Thursday", "Friday", "Saturday"};
}  // namespace

// Month and weekday numbers start at 1. Any other number gives "Invalid".
const char* month_name(int n) { return (n >= 1 && n <= 12) ? MONTHS[n - 1] : "Invalid"; }
const char* weekday_name(int n) { return (n >= 1 && n <= 7) ? WEEKDAYS[n - 1] : "Invalid"; }

std::string timeval_to_string(const struct timeval& tv) {
    char text[64];
    long long s = tv.tv_sec;
    // Reads tv as a duration: hours do not wrap at 24, and the fraction is in hundredths. 3723.45
    // seconds gives "01:02:03.45".
    std::snprintf(text, sizeof text, "%.2lld:%.2lld:%.2lld.%.2ld", s / 3600, (s / 60) % 60, s % 60,
                  static_cast<long>(tv.tv_usec / 10000));
    return text;
}

long long timeval_diff_ms(const struct timeval& a, const struct timeval& b) {
    // Gives b minus a in milliseconds. The microsecond part is divided with truncation toward
    // zero.
    return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1000 +
           (static_cast<long long>(b.tv_usec) - a.tv_usec) / 1000;
}

int timeval_cmp(const struct timeval& a, const struct timeval& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
    return 0;
}

// ---------------------------------------------------------------- MD5

md5_context::md5_context() : evp(EVP_MD_CTX_new()) {
    // Failing to allocate the EVP context ends the process.
    if (!evp) fatal_stop("src/misc", __LINE__, "md5_context", sizeof(void*));
}

md5_context::~md5_context() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(evp)); }

void md5_starts(md5_context* ctx) {
    // Any failure of the digest calls is treated as an assertion failure rather than returned to
    // the caller.
    if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx->evp), EVP_md5(), nullptr) != 1)
        vlstrm_assert_fail();
}

void md5_update(md5_context* ctx, const void* data, std::size_t length) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx->evp), data, length) != 1) vlstrm_assert_fail();
}

void md5_finish(md5_context* ctx, unsigned char digest[16]) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx->evp), digest, &n) != 1 || n != 16)
        vlstrm_assert_fail();
}

std::string md5_string(std::string_view text) {
    md5_context ctx;
    unsigned char digest[16];
    md5_starts(&ctx);
    md5_update(&ctx, text.data(), text.size());
    md5_finish(&ctx, digest);
    // Returns 32 lower-case hex digits, two per digest byte, high nibble first.
    std::string out(32, '0');
    for (int i = 0; i < 16; i++) {
        out[2 * i] = HEX_LOWER[digest[i] >> 4];
        out[2 * i + 1] = HEX_LOWER[digest[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------- Base64

namespace {
// The alphabet that b64_value inverts. Index 62 is '+' and 63 is '/'.
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

// `n` is 1 to 3. Missing input bytes count as zero and their output places become '='. The one
// byte "M" gives "TQ==".
void encodeblock(const unsigned char in[3], char out[4], int n) {
    unsigned b0 = in[0], b1 = n > 1 ? in[1] : 0, b2 = n > 2 ? in[2] : 0;
    out[0] = B64[b0 >> 2];
    out[1] = B64[((b0 & 3) << 4) | (b1 >> 4)];
    out[2] = n > 1 ? B64[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    out[3] = n > 2 ? B64[b2 & 63] : '=';
}

void decodeblock(const unsigned char in[4], unsigned char out[3]) {
    // Takes 6-bit values. Bits pushed above the byte are lost in the cast.
    out[0] = static_cast<unsigned char>((in[0] << 2) | (in[1] >> 4));
    out[1] = static_cast<unsigned char>((in[1] << 4) | (in[2] >> 2));
    out[2] = static_cast<unsigned char>((in[2] << 6) | in[3]);
}

std::string to64frombits(std::string_view bytes) {
    std::string out;
    // Every started group of three bytes costs four characters, so 4 bytes give 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned char in[3] = {0, 0, 0};
        int n = static_cast<int>(std::min<std::size_t>(3, bytes.size() - i));
        std::memcpy(in, bytes.data() + i, n);
        char quantum[4];
        encodeblock(in, quantum, n);
        out.append(quantum, 4);
    }
    return out;
}

std::optional<std::string> from64tobits(std::string_view text) {
    // Padding may only close the text: strip it, then the rest must be pure
    // alphabet whose length leaves 0, 2 or 3 characters in the last quantum.
    std::size_t pad = 0;
    // Strips at most two '='. A third '=' stays in the text and then fails the alphabet check.
    while (!text.empty() && text.back() == '=' && pad < 2) {
        text.remove_suffix(1);
        pad++;
    }
    // A single leftover character carries only 6 bits, which is not enough for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    // Padding must complete the last quantum. "TQ==" passes, "TQ=" fails, and unpadded "TQ" passes
    // too.
    if (pad && (text.size() + pad) % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned char quantum[4];
    std::size_t filled = 0;
    for (char c : text) {
        int v = b64_value(c);
        // Blanks and line breaks are rejected like any other character outside the alphabet.
        if (v < 0) return std::nullopt;
        quantum[filled++] = static_cast<unsigned char>(v);
        if (filled == 4) {
            unsigned char bytes[3];
            decodeblock(quantum, bytes);
            out.append(reinterpret_cast<char*>(bytes), 3);
            filled = 0;
        }
    }
    if (filled) {
        for (std::size_t i = filled; i < 4; i++) quantum[i] = 0;
        unsigned char bytes[3];
        decodeblock(quantum, bytes);
        // A last quantum of 2 characters yields 1 byte, and one of 3 characters yields 2 bytes.
        // Empty text yields an empty string.
        out.append(reinterpret_cast<char*>(bytes), filled - 1);
    }
    return out;
}

// ---------------------------------------------------------------- Times

namespace {
// The fields of a time window in comparison order.
struct WindowField {
    const tm_partial::field& start;
    const tm_partial::field& end;
    int now;
};
}  // namespace

bool in_absolutetimerange(const struct tm& now, const tm_partial& start, const tm_partial& end) {
    const WindowField fields[] = {
        {start.year, end.year, now.tm_year}, {start.month, end.month, now.tm_mon},
        {start.mday, end.mday, now.tm_mday}, {start.wday, end.wday, now.tm_wday},
        {start.hour, end.hour, now.tm_hour}, {start.min, end.min, now.tm_min},
    };
    // Compares field by field in order, skipping absent fields. The first present field that
    // differs decides, and equal fields pass to the next. With only hour and minute, start 9:30
    // rejects 9:15, while 10:05 passes at the hour.
    for (const auto& f : fields) {
        if (!f.start.present) continue;
        if (f.now < f.start.value) return false;
        if (f.now > f.start.value) break;
    }
    // The same walk against the end. With end 17:00, 10:05 passes at the hour.
    for (const auto& f : fields) {
        if (!f.end.present) continue;
        if (f.now > f.end.value) return false;
        if (f.now < f.end.value) break;
    }
    return true;
}

bool in_alltimerange(const struct tm& now, const tm_partial& start, const tm_partial& end) {
    const WindowField dates[] = {
        {start.year, end.year, now.tm_year},
        {start.month, end.month, now.tm_mon},
        {start.mday, end.mday, now.tm_mday},
        {start.wday, end.wday, now.tm_wday},
    };
    // Each date field must lie in its own range independently, so a weekday range 1..5 holds on
    // every such day of any month.
    for (const auto& f : dates) {
        if (f.start.present && f.now < f.start.value) return false;
        if (f.end.present && f.now > f.end.value) return false;
    }
    // Hour and minute form one clock time checked on every day. A start with minutes but no hour
    // checks the minute within every hour.
    if (start.hour.present) {
        if (now.tm_hour < start.hour.value) return false;
        if (now.tm_hour == start.hour.value && start.min.present && now.tm_min < start.min.value)
            return false;
    } else if (start.min.present && now.tm_min < start.min.value) {
        return false;
    }
    if (end.hour.present) {
        if (now.tm_hour > end.hour.value) return false;
        if (now.tm_hour == end.hour.value && end.min.present && now.tm_min > end.min.value)
            return false;
    } else if (end.min.present && now.tm_min > end.min.value) {
        return false;
    }
    return true;
}

// time() already counts UTC seconds, and timegm() reads a broken-down UTC
// time exactly in every season, so the clock and the date conversion agree
// on hosts in any time zone without a start-up offset.
time_t utc_time(time_t* out) {
    time_t now = time(nullptr);
    if (out) *out = now;
    return now;
}

// Reads the fields as UTC through timegm, which matches utc_time.
time_t local_mktime(struct tm* tm) { return timegm(tm); }

namespace {
constexpr const char* SHORT_DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* SHORT_MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over a date text.
struct DateReader {
    std::string_view s;
    std::size_t i = 0;

    // Case-sensitive. Advances only on a match.
    bool literal(std::string_view word) {
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }
    // Exactly `min`..`max` digits.
    bool number(int min, int max, int& value) {
        // Reads up to `max` digits and fails on fewer than `min`. A failed read still moves the
        // cursor, so each caller abandons its whole chain.
        int n = 0;
        value = 0;
        while (i < s.size() && n < max && is_digit(s[i])) {
            value = value * 10 + (s[i++] - '0');
            n++;
        }
        return n >= min;
    }
    bool month(int& value) {
        for (int m = 0; m < 12; m++)
            if (literal(SHORT_MONTHS[m])) {
                value = m;
                return true;
            }
        return false;
    }
    // A short weekday name, or with `full` the whole English name.
    bool weekday(bool full, int& value) {
        for (int d = 0; d < 7; d++) {
            std::string_view name = full ? WEEKDAYS[d] : SHORT_DAYS[d];
            if (literal(name)) {
                value = d;
                return true;
            }
        }
        return false;
    }
    bool clock(struct tm& tm) {
        return number(2, 2, tm.tm_hour) && literal(":") && number(2, 2, tm.tm_min) && literal(":") &&
               number(2, 2, tm.tm_sec);
    }
    // Trailing text of any kind makes a format fail.
    bool done() const { return i == s.size(); }
};

bool date_fields_valid(const struct tm& tm) {
    static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February allows 29 here. http_date_parse checks the leap year afterwards. Seconds up to 60
    // admit a leap second.
    return tm.tm_mday >= 1 && tm.tm_mday <= DAYS[tm.tm_mon] && tm.tm_hour <= 23 && tm.tm_min <= 59 &&
           tm.tm_sec <= 60;
}
}  // namespace

std::string http_date_format(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[64];
    // Always the fixed English form with "GMT", built from the UTC fields.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", SHORT_DAYS[tm.tm_wday],
                  tm.tm_mday, SHORT_MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

std::optional<time_t> http_date_parse(std::string_view text) {
    struct tm tm {};
    int wday = 0, year = 0;
    bool ok = false;

    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    DateReader r{text};
    if (r.weekday(false, wday) && r.literal(", ") && r.number(2, 2, tm.tm_mday) && r.literal(" ") &&
        r.month(tm.tm_mon) && r.literal(" ") && r.number(4, 4, year) && r.literal(" ") && r.clock(tm) &&
        r.literal(" GMT") && r.done()) {
        ok = true;
    }
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT (also seen with a short
    // weekday and a four-digit year).
    for (bool full : {true, false}) {
        if (ok) break;
        r = DateReader{text};
        std::size_t year_at = 0;
        if (!(r.weekday(full, wday) && r.literal(", ") && r.number(2, 2, tm.tm_mday) && r.literal("-") &&
              r.month(tm.tm_mon) && r.literal("-")))
            continue;
        year_at = r.i;
        if (!r.number(2, 4, year)) continue;
        std::size_t year_digits = r.i - year_at;
        // Two- and four-digit years are taken. Three digits are refused.
        if (year_digits == 3 || !(r.literal(" ") && r.clock(tm) && r.literal(" GMT") && r.done())) continue;
        if (year_digits == 2) {
            // RFC 9110 5.6.7: a two-digit year that would lie more than 50
            // years in the future is the most recent such year in the past.
            time_t now = time(nullptr);
            struct tm current {};
            gmtime_r(&now, &current);
            int this_year = current.tm_year + 1900;
            // The century of the current year is added. 94 becomes that century plus 94, and loses
            // 100 when the result lies more than 50 years ahead.
            year += (this_year / 100) * 100;
            if (year > this_year + 50) year -= 100;
        }
        ok = true;
    }
    // asctime: Sun Nov  6 08:49:37 1994
    if (!ok) {
        r = DateReader{text};
        // A single-digit day follows an extra space ("Nov  6"). Otherwise two digits are needed.
        if (r.weekday(false, wday) && r.literal(" ") && r.month(tm.tm_mon) && r.literal(" ") &&
            (r.literal(" ") ? r.number(1, 1, tm.tm_mday) : r.number(2, 2, tm.tm_mday)) && r.literal(" ") &&
            r.clock(tm) && r.literal(" ") && r.number(4, 4, year) && r.done()) {
            ok = true;
        }
    }
    if (!ok) return std::nullopt;
    tm.tm_year = year - 1900;
    if (!date_fields_valid(tm)) return std::nullopt;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // A 29 February in a year that is not a leap year is refused.
    if (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap) return std::nullopt;
    return timegm(&tm);
}

// ---------------------------------------------------------------- Permissions

std::string mode_create(unsigned bits) {
    // Builds ten characters whose first is always '-'. 0x100 is octal 0400. 0x1ED (0755) gives
    // "-rwxr-xr-x".
    std::string s = "----------";
    if (bits & 0x100) s[1] = 'r';
    if (bits & 0x80) s[2] = 'w';
    // The set-user bit shows 's' whether or not the owner may execute, and it hides the owner's x.
    if (bits & 0x800) s[3] = 's';
    else if (bits & 0x40) s[3] = 'x';
    if (bits & 0x20) s[4] = 'r';
    if (bits & 0x10) s[5] = 'w';
    if (bits & 0x400) s[6] = 'S';
    else if (bits & 0x8) s[6] = 'x';
    if (bits & 0x4) s[7] = 'r';
    if (bits & 0x2) s[8] = 'w';
    if (bits & 0x200) s[9] = 't';
    else if (bits & 0x1) s[9] = 'x';
    return s;
}

unsigned mode_parse(std::string_view text) {
    // The first character is ignored, and text shorter than ten characters gives 0.
    if (text.size() < 10) return 0;
    unsigned bits = 0;
    if (text[1] == 'r') bits |= 0x100;
    if (text[2] == 'w') bits |= 0x80;
    if (text[3] == 'x') bits |= 0x40;
    else if (text[3] == 's') bits |= 0x840;
    if (text[4] == 'r') bits |= 0x20;
    if (text[5] == 'w') bits |= 0x10;
    if (text[6] == 'x') bits |= 0x8;
    else if (text[6] == 'S') bits |= 0x408;
    if (text[7] == 'r') bits |= 0x4;
    if (text[8] == 'w') bits |= 0x2;
    if (text[9] == 'x') bits |= 0x1;
    else if (text[9] == 't') bits |= 0x201;
    return bits;
}

// ---------------------------------------------------------------- Command lines and paths

StringArray cmdline_parse(std::string_view text) {
    StringArray args;
    std::string current;
    bool in_arg = false;
    char quote = 0;
    // Characters past CMDLINE_ARG_MAX in one argument are dropped, and the argument is still kept.
    auto add = [&](char c) {
        if (current.size() < CMDLINE_ARG_MAX) current += c;
    };
    for (std::size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
            else add(c);
        } else if (c == '\\') {
            in_arg = true;
            if (i + 1 < text.size()) add(text[++i]);
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_arg = true;
        } else if (c == ' ') {
            if (in_arg) args.push_back(std::move(current));
            current.clear();
            in_arg = false;
        } else {
            add(c);
            in_arg = true;
        }
    }
    if (in_arg) args.push_back(std::move(current));
    return args;
}

std::string resolve_path(std::string_view path) {
    StringArray parts;
    std::size_t i = 0;
    // The `<=` lets the piece after the last slash be handled.
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(i, slash - i);
        if (part == "..") {
            // ".." above the root is dropped, so "../.." gives "/".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        i = slash + 1;
    }
    std::string out = "/" + array_merge(parts, '/');
    // A trailing slash survives when the input had one: "a/./b/../c/" gives "/a/c/".
    if (!parts.empty() && !path.empty() && path.back() == '/') out += '/';
    return out;
}

std::string path_to_url(std::string_view path) {
    // Path components come from request URLs: escape them so a listing page
    // cannot be made to carry markup.
    std::string out = "<a href=\"/\">/</a>";
    std::string cumulative = "/";
    // Builds one link per component, each pointing to the path so far. "/x/y" links "/", "/x/" and
    // "/x/y/".
    for (const std::string& part : string_break(path, '/')) {
        if (part.empty()) continue;
        cumulative += part + "/";
        out += "<a href=\"" + string_to_html(cumulative, 0) + "\">" + string_to_html(part, 0) + "/</a>";
    }
    return out;
}

// ---------------------------------------------------------------- Status and error names

const char* code_to_error(int code) {
    // Codes not listed give "Unknown".
    switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Document Moved";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Service Temporarily Unavailable";
    case 503: return "Connection Failed";
    case 530: return "Login incorrect";
    default: return "Unknown";
    }
}

const char* error_to_template(int code) {
    // Maps the negative error codes to template names. Any other code gives "unknown".
    switch (code) {
    case -3: return "nodns";
    case -2: return "noconnect";
    case -4: return "badauth";
    default: return "unknown";
    }
}

int port_value(std::string_view digits) {
    // More than five digits are refused before any arithmetic, so the sum cannot overflow. "080"
    // gives 80, while "0" and "65536" give -1.
    if (digits.empty() || digits.size() > 5) return -1;
    int port = 0;
    for (char c : digits) {
        if (!is_digit(c)) return -1;
        port = port * 10 + (c - '0');
    }
    return (port >= 1 && port <= 65535) ? port : -1;
}

std::string url_log_text(std::string_view url) { return log_url_text(url); }

// "[::1]:8080" gives host "[::1]" and port "8080". "h:" gives an empty port, for which url_parse
// uses the scheme's default.
bool authority_split(std::string_view authority, std::string_view& host, std::string_view& port) {
    host = authority;
    port = std::string_view();
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
    } else if (std::size_t c = authority.find(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    return true;
}

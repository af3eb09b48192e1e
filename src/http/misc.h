#pragma once
// Small shared routines: the URL parser and percent coding, string arrays,
// HTML escaping, partial-date time windows and HTTP dates, Base64 and MD5,
// permission strings, command-line splitting, path normalisation and the
// status-line and error-template name tables.
//
// Owns no state and takes no locks; every function may run on any thread.
// Every returned text is a new owned value. Parsers report malformed input by
// their result and log nothing.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"

// ---------------------------------------------------------------- URLs

// Longest path (with query) a URL or request keeps.
constexpr std::size_t URL_PATH_MAX = 2047;
// Longest text url_create writes.
constexpr std::size_t URL_TEXT_MAX = 1023;
// Longest user name and longest password in the user information.
constexpr std::size_t URL_USERINFO_MAX = 128;

// Parses "scheme://[user:password@]host[:port][/path][?query][#fragment]".
// The scheme is lower-cased; the two characters after its ':' are skipped
// unchecked. The authority ends at the first '/', '?' or '#'. User
// information needs both a user name and a password of 1..128 characters.
// An IPv6 literal "[...]" is kept with its brackets. The port, when given,
// is 1..65535; an empty or absent port means the scheme's default
// (protocol_port). The host is stripped (url_strip), lower-cased and must
// pass url_host_valid (it may be empty). The fragment is dropped; a path
// longer than URL_PATH_MAX fails.
// Returns the record, or null on malformed input.
std::unique_ptr<URL> url_parse(std::string_view text);

// "scheme://host:port/path" with the port always written, cut to
// URL_TEXT_MAX characters.
std::string url_create(const URL& url);

// Releases a record made by url_parse (null accepted).
void url_free(URL* url);

// 1 when the URLs name the same thing: user names compared exactly only when
// both have one, passwords likewise; equal ports; schemes and hosts equal
// without case; paths equal exactly. 0 otherwise.
int urlcmp(const URL& a, const URL& b);

// Default port of a scheme (without case): http 80, https 443, ftp 21,
// anything else 0.
int protocol_port(std::string_view scheme);

// Copy of at most URL_PATH_MAX characters with everything from the first '#'
// removed, then stripped (url_strip).
std::string url_path_fix(std::string_view path);

// Removes in place every byte whose signed value is at most 0x20: spaces,
// control characters and every byte from 0x80 up.
void url_strip(std::string& text);

// Percent-encodes the first `length` bytes (-1: all): a space becomes '+';
// '+' ',' '-' '.' '/', letters, digits and bytes from 0x80 up stay; every
// other byte becomes '%' and two lower-case hexadecimal digits.
std::string url_encode(std::string_view text, long length = -1);

// Encodes every byte except the unreserved characters (letters, digits,
// '-' '.' '_' '~'), for a user name or password placed inside a URL, where
// '/', '@', ':' and '+' would change its meaning.
std::string url_encode_component(std::string_view text);

// Decodes the first `length` bytes (-1: all): '+' becomes a space; '%' and
// two hexadecimal digits become that byte; a '%' not followed by two
// hexadecimal digits is copied unchanged, like everything else.
std::string url_decode(std::string_view text, long length = -1);

// True when `host` (already percent-decoded) may stand in a Host line,
// request line, log record or cache key: only letters, digits, '-', '.',
// '_', and the '[' ']' of URL-command labels; or an IPv6 literal: '[',
// hexadecimal digits, ':' and '.', then ']'. The empty text is valid here;
// callers that need a host test for it.
bool url_host_valid(std::string_view host);

// Splits an authority "host[:port]" or "[v6 literal][:port]" into its host
// (brackets kept) and port texts; `port` is empty when none is given. False
// for an unterminated literal or anything but ":port" after it.
bool authority_split(std::string_view authority, std::string_view& host, std::string_view& port);

// A port number of 1 to 65535 written with at most five digits, or -1.
int port_value(std::string_view digits);

// A URL as the error log shows it: the password of its user information
// becomes "*" ("http://user:secret@host/" is shown "http://user:*@host/");
// the user name and the rest stay as written. Every log line that names a
// request URL, or dumps text that may hold one, goes through this.
// The rules are log_url_text's (log/logentry.h), which the access logs use.
// Costs a copy: call it only for a line that will be written (log_enabled).
std::string url_log_text(std::string_view url);

// ---------------------------------------------------------------- String arrays and text

// An array of owned texts (the null terminator of the C form is the end of
// the vector).
using StringArray = std::vector<std::string>;

// The non-empty pieces between runs of `separator`. A text that is empty or
// made only of separators gives one empty piece.
StringArray string_break(std::string_view text, char separator);

std::size_t array_length(const StringArray& a);
// Empties the array and releases its storage.
void array_free(StringArray& a);
StringArray array_dup(const StringArray& a);
// Appends a copy of `text`; returns the array.
StringArray& array_add(StringArray& a, std::string_view text);
// Removes every element equal to `text`; returns the array.
StringArray& array_delete(StringArray& a, std::string_view text);
// 1 when an element equals `text`, else 0.
int array_find(const StringArray& a, std::string_view text);
// The elements joined with `separator`.
std::string array_merge(const StringArray& a, char separator);

// `text` grown by `more`; an absent text becomes `more`.
void string_append(std::optional<std::string>& text, std::string_view more);
void string_tolower(std::string& text);

// Bounded C-string copies for fixed-size records: copy or append so that the
// result holds at most size - 1 bytes and is always terminated; a size below
// 2 gives an empty result (nothing is written for size 0). Return `dst`.
char* s_strncpy(char* dst, const char* src, std::size_t size);
char* s_strncat(char* dst, const char* src, std::size_t size);
std::size_t s_strnlen(const char* text, std::size_t max);
// Whether `a` and `b` are the same text without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);
// Position of the first occurrence of `word` in `text` without case, or
// std::string_view::npos.
std::size_t s_strcasestr(std::string_view text, std::string_view word);

// True when none of the first `length` bytes is a printable non-space
// character.
bool isempty(std::string_view text, std::size_t length);

// HTML-escaping options.
constexpr int HTML_NEWLINES = 1;  // newline becomes "<br>"
constexpr int HTML_SPACES = 2;    // space becomes "&nbsp;"
constexpr int HTML_REGEX = 4;     // ; . ? / \ [ ] { } ( ) + * $ | ' get a backslash

// Escapes `text` for HTML: '"' '<' '>' '&' become entities, the option bits
// apply as named above. When `options` is exactly HTML_NEWLINES and
// `linelength` (the general section's line length) is above 0, a "<br>" is
// also inserted after every linelength-th character of a run without
// white space.
std::string string_to_html(std::string_view text, int options, int linelength = 0);

// "%.1f GB", "%.1f MB", "%.1f KB" or "%.1f B" in units of 1024.
std::string filesize(uint64_t bytes);

// "January".."December" for 1..12; "Sunday".."Saturday" for 1..7;
// anything else "Invalid".
const char* month_name(int n);
const char* weekday_name(int n);

// A duration as "hh:mm:ss.cc" (hours not wrapped).
std::string timeval_to_string(const struct timeval& tv);
// b - a in milliseconds.
long long timeval_diff_ms(const struct timeval& a, const struct timeval& b);
// Sign of a - b: -1, 0 or 1.
int timeval_cmp(const struct timeval& a, const struct timeval& b);

// MD5 (RFC 1321).
struct md5_context {
    md5_context();
    ~md5_context();
    md5_context(const md5_context&) = delete;
    md5_context& operator=(const md5_context&) = delete;
    void* evp = nullptr;  // the library's digest context
};
void md5_starts(md5_context* ctx);
void md5_update(md5_context* ctx, const void* data, std::size_t length);
void md5_finish(md5_context* ctx, unsigned char digest[16]);
// The digest of `text` as 32 lower-case hexadecimal digits.
std::string md5_string(std::string_view text);

// ---------------------------------------------------------------- Base64 (RFC 4648)

// One quantum: `n` (1..3) input bytes to four characters, '=' filling for n
// of 1 or 2.
void encodeblock(const unsigned char in[3], char out[4], int n);
// Four characters (no '=') to three bytes.
void decodeblock(const unsigned char in[4], unsigned char out[3]);
// Standard alphabet with '=' padding.
std::string to64frombits(std::string_view bytes);
// Decodes the standard alphabet; the '=' padding may be left out. Any other
// character, a stray '=' or a length that cannot come from encoding gives
// nullopt.
std::optional<std::string> from64tobits(std::string_view text);

// ---------------------------------------------------------------- Times

// A partial date: each field takes part only when present. Values follow
// struct tm (years since 1900, months 0-11, weekday 0 = Sunday).
struct tm_partial {
    struct field {
        bool present = false;
        int value = 0;
    };
    field year, month, mday, wday, hour, min;
};

// The present fields of start and end taken as one date each (year, month,
// day, weekday, hour, minute); true when start <= now <= end.
bool in_absolutetimerange(const struct tm& now, const tm_partial& start, const tm_partial& end);
// Every present date field on its own (start <= value <= end); hour and
// minute together as a time of day. Windows never wrap around midnight.
bool in_alltimerange(const struct tm& now, const tm_partial& start, const tm_partial& end);

// The current time in seconds since the epoch (UTC), also stored through
// `out` when given. Cache and date arithmetic all use this clock.
time_t utc_time(time_t* out = nullptr);
// A broken-down UTC time to seconds since the epoch on the utc_time clock
// (fields are normalised like mktime does). -1 when it cannot be represented.
time_t local_mktime(struct tm* tm);

// "%a, %d %b %Y %T GMT" for `t` (English names whatever the locale).
std::string http_date_format(time_t t);
// Reads an HTTP date: the IMF-fixdate above, the obsolete RFC 850 form
// (two- or four-digit year, full or short weekday) and the asctime form
// (RFC 9110 5.6.7). nullopt when the text is none of these or names an
// impossible date.
std::optional<time_t> http_date_parse(std::string_view text);

// ---------------------------------------------------------------- Permissions

// "-rwxrwxrwx" for the permission bits; 's' for owner x with 0x800, 'S' for
// group x with 0x400, 't' for other x with 0x200.
std::string mode_create(unsigned bits);
// The bits of such a text (at least 10 characters, else 0).
unsigned mode_parse(std::string_view text);

// ---------------------------------------------------------------- Command lines and paths

// Longest argument cmdline_parse keeps.
constexpr std::size_t CMDLINE_ARG_MAX = 255;
// Splits at spaces; a backslash outside quotes makes the next character
// literal; '...' and "..." stretches keep their spaces (inside them a
// backslash and the other quote are ordinary); quotes are removed.
StringArray cmdline_parse(std::string_view text);
// Normalised absolute path: empty and "." components dropped, ".." removes
// the previous one (never above the root); a trailing '/' is kept when the
// result has a component.
std::string resolve_path(std::string_view path);
// HTML links for every level of `path`: the root, then each component with
// its cumulative path (texts escaped for HTML).
std::string path_to_url(std::string_view path);

// ---------------------------------------------------------------- Status and error names

// Reason phrase for a status code ("Unknown" for codes without one).
const char* code_to_error(int code);
// Template name for a failed upstream connection: -3 "nodns",
// -2 "noconnect", -4 "badauth", anything else "unknown".
const char* error_to_template(int code);

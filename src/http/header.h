#pragma once
// The HTTP message record (HEADER, HTTP_HEADER): reading a header line by
// line, parsing requests and responses, classifying header lines, writing
// the proxy's wire form, and the small builders for Via, X-Cache,
// conditional and authentication headers.
//
// A HEADER owns every text it holds and belongs to one connection (and so
// to one thread) at a time. No locks. The parsers never trust the peer: a
// message whose length cannot be known for sure, or whose host, names or
// values could smuggle bytes into another line, is refused with a result
// that names the status to answer.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `flags` bits.
constexpr uint32_t HDR_ALTLIST = 1;      // write icap_headers instead of headers
constexpr uint32_t HDR_LENGTH = 2;       // content_length is known
constexpr uint32_t HDR_DEFAULTPORT = 4;  // the request named no port
constexpr uint32_t HDR_AUTH = 8;         // credentials present, or a 401/407 response
constexpr uint32_t HDR_COOKIES = 16;     // a Cookie or Set-Cookie line was seen

// `type` values.
constexpr int HEADER_CONNECT = 0;
constexpr int HEADER_RESPONSE = 1;
constexpr int HEADER_PROXY = 2;         // absolute URL
constexpr int HEADER_ORIGIN = 3;        // path only (transparent)
constexpr int HEADER_ICAP_REQUEST = 4;
constexpr int HEADER_ICAP_RESPONSE = 5;
constexpr int HEADER_ICAP_RESPONSE2 = 6;

// Sizes the reader and the parsers hold to.
constexpr std::size_t HEADER_AREA = 81920;     // one header as read
constexpr std::size_t HEADER_MAX = 81917;      // bytes collected before "too large"
constexpr std::size_t HEADER_LINE_MAX = 16384; // one header line
constexpr std::size_t HEADER_URL_MAX = 2047;   // the full URL header_complete builds
constexpr std::size_t REQUEST_METHOD_MAX = 23;
constexpr std::size_t REQUEST_TARGET_MAX = 2047;
constexpr std::size_t REQUEST_VERSION_MAX = 9;
constexpr std::size_t STATUS_LINE_MAX = 255;   // response first line with its '\n'
constexpr std::size_t VARIABLE_NAME_MAX = 1023;

struct HTTP_HEADER {
    int unparsed = 1;  // 1: sent as received; 0: a HEADER member carries it
    std::string name;
    std::string value;
};

struct HEADER {
    std::optional<std::string> raw;  // as received, through the blank line
    std::optional<std::string> url;  // "proto://host:port/file" (header_complete)
    int type = 0;                    // HEADER_* above
    int version = 0;                 // 0 HTTP/0.9, 1 HTTP/1.0 or other, 2 HTTP/1.1
    int port = 0;                    // request port
    int code = -1;                   // response status; -1 in requests
    uint64_t content_length = 0;     // valid with HDR_LENGTH
    int chunked = 0;                 // 1: Transfer-Encoding is exactly chunked
    int keepalive = -1;              // Connection/Keep-Alive: -1 not given, 0 close, 1 keep-alive
    int proxy_keepalive = -1;        // Proxy-Connection: the same
    std::optional<std::string> username;  // from the request URL, decoded
    std::optional<std::string> password;  // from the request URL, decoded
    std::optional<std::string> method;
    std::optional<std::string> proto;  // scheme, lower case ("http", "ftp", "connect", ...)
    std::optional<std::string> host;   // lower case, decoded and checked
    std::optional<std::string> file;   // path and query
    std::optional<std::string> referer;
    std::optional<std::string> user_agent;
    std::optional<std::string> location;
    std::optional<std::string> content_type_full;
    std::optional<std::string> content_encoding;
    std::optional<std::string> accept_encoding;
    std::optional<std::string> www_authenticate;  // several joined by "\r\nWWW-Authenticate: "
    std::optional<std::string> authorization;
    std::optional<std::string> range;
    std::optional<std::string> proxy_authenticate;
    std::optional<std::string> proxy_authorization;
    std::optional<std::string> host_header;
    std::optional<std::string> content_type;  // content_type_full up to its first ';'
    std::optional<std::string> cache_control;
    std::optional<std::string> expires;
    std::optional<std::string> if_modified_since;
    std::optional<std::string> last_modified;
    std::optional<std::string> warning;
    std::optional<std::string> age;
    std::optional<std::string> x_cache;
    std::optional<std::string> x_forwarded_for;
    std::optional<std::string> via;
    std::optional<std::string> encapsulated;
    std::vector<HTTP_HEADER> headers;       // every line, in order of arrival
    std::vector<HTTP_HEADER> icap_headers;  // used instead of headers with HDR_ALTLIST
    uint32_t flags = 0;                     // HDR_* bits
};

// Names of the set HDR_* bits, for debug lines ("LENGTH|AUTH"; "" for none).
std::string header_flags_text(uint32_t flags);

// An empty record: texts absent, code -1, both keep-alive members -1.
std::unique_ptr<HEADER> header_new();
// Releases a record (null accepted).
void http_header_free(HEADER* h);
std::unique_ptr<HEADER> http_header_dup(const HEADER& h);
// Whether `h` is a request with the method `method` (without case); false
// for null.
bool method_is(const HEADER* h, const char* method);

// Sets `url` to "proto://host:port/file". Returns false, with the URL cut to
// HEADER_URL_MAX, when it is longer: a cut URL must not name the request
// (it would share a cache key with another), so the caller refuses it (414).
bool header_complete(HEADER& h);

// Bytes up to and including the first blank line (two '\n' with only '\r'
// between them), else up to `max` or the end of the text.
std::size_t header_length(std::string_view text, std::size_t max);

// 1 (response) when the text starts with "HTTP/" without case, else 3.
int header_type(std::string_view text);

// ---------------------------------------------------------------- Parsing

// Results of the parsers. Every refusal is final for the message: the
// caller answers with header_parse_status(result) and closes the connection
// (for the framing results the body length is unknown, so nothing that
// follows on the connection can be trusted).
constexpr int HDR_PARSE_OK = 0;
constexpr int HDR_PARSE_BAD = -1;            // malformed request: 400
constexpr int HDR_PARSE_BAD_FRAMING = -2;    // conflicting or unreadable body length: 400, close
constexpr int HDR_PARSE_URI_TOO_LONG = -3;   // 414
constexpr int HDR_PARSE_TOO_LARGE = -4;      // a header line or the header too long: 431
constexpr int HDR_PARSE_UNSUPPORTED = -5;    // a transfer coding other than chunked alone: 501
constexpr int HDR_PARSE_BAD_RESPONSE = -6;   // unusable upstream response: 502

// The status a refusal is answered with (400, 414, 431, 501 or 502); 0 for
// HDR_PARSE_OK.
int header_parse_status(int result);

// Parses a request header (request line, header lines, blank line). Blank
// lines before the request line are skipped. The request line must be three
// fields split by single spaces: a token method of at most 23 characters, a
// target (origin-form "/...", absolute-form "scheme://authority...", or for
// CONNECT the authority-form "host[:port]") of at most 2047 characters, and
// "HTTP/d.d". The decoded host must pass url_host_valid. Header lines must
// be "token:value" without space before the colon, obsolete folding, bare
// CR or control characters; Host at most once; Content-Length and
// Transfer-Encoding follow RFC 9112 6 (see HDR_PARSE_BAD_FRAMING).
// Returns the record, or null with *result (when given) set to the reason;
// a refusal logs "malformatted request header".
std::unique_ptr<HEADER> http_header_parse_request(std::string_view text, int* result = nullptr);

// Parses a response header: "PROTO/d.d NNN reason" (first line at most 255
// bytes, status 100..599), then the header lines. Obsolete folding is
// unfolded, space before a colon removed, NUL, bare CR and other control
// characters in values become spaces. Content-Length together with
// Transfer-Encoding, differing or unreadable Content-Length values, chunked
// not last or repeated, and any status line that does not parse (including
// the header-less HTTP/0.9 form) give null with HDR_PARSE_BAD_RESPONSE and
// log "malformatted server response:\n%s" with the first line.
std::unique_ptr<HEADER> http_header_parse_response(std::string_view text, int* result = nullptr);

// Classifies the header lines after the first line of `text` into `h` (see
// the table in header.cpp). Requests (any `type` but the response types)
// are checked strictly, responses are repaired where RFC 9112 allows.
// Returns HDR_PARSE_OK or a refusal.
int http_header_list_parse(HEADER& h, std::string_view text);

// ---------------------------------------------------------------- Reading

// What a line source reports.
enum class HeaderLine {
    Line,     // `line` holds the next line; it ends in '\n' unless cut at `max`
    Closed,   // the peer closed; nothing more will come
    Timeout,  // no complete line within the time limit
    Failed,   // a socket failed (the source has marked it)
    Again,    // nothing yet, but the peer is still busy: restart the clock
};

// Where header_get takes lines from. Bound to the client or upstream socket
// (Socket::GetLine, watching the other socket of the connection) by the
// connection code, and to memory in tests.
class HeaderLineSource {
public:
    virtual ~HeaderLineSource() = default;
    // Replaces `line` with the next line, through its '\n', reading at most
    // `max` bytes of it (the rest of a longer line is dropped). Waits at most
    // `timeout_ms` milliseconds (-1: no limit, 0: only what is buffered).
    virtual HeaderLine GetLine(std::string& line, std::size_t max, int timeout_ms) = 0;
    // The bytes the source holds that GetLine would return next, read at
    // once without copying; when it holds none, it may wait up to
    // `timeout_ms` for some first. Empty when it cannot tell.
    virtual std::string_view Buffered(int /*timeout_ms*/) { return {}; }
    // Drops `count` bytes of what Buffered showed, as if read by GetLine.
    virtual void Skip(std::size_t /*count*/) {}
};

// Outcome of header_get.
constexpr int HG_COMPLETE = 0;   // ended by a blank line
constexpr int HG_PARTIAL = 1;    // the peer closed or went silent mid-header; text returned
constexpr int HG_TOO_LARGE = 2;  // more than HEADER_MAX bytes (or a line cut); text returned
constexpr int HG_NONE = 3;       // nothing at all
constexpr int HG_FIRST_LINE_TOO_LONG = 4;  // the first line alone did not fit: 414 to a client

struct HeaderGetOptions {
    std::string_view peer;  // client address, request host or "server", for log lines
    int timeout = -1;       // seconds of silence allowed between lines; negative: none
    bool log_null = true;   // log "got NULL headers" when nothing came
};

// Reads one header: blank lines before the first line are skipped, a blank
// line after it completes the header. Returns the lines read with "\r\n"
// appended, or nullopt when nothing came (*status says which; a refusal for
// HG_TOO_LARGE or HG_FIRST_LINE_TOO_LONG is the caller's: 431 or 414 to a
// client, 502 for an upstream).
// HG_PARTIAL is logged as a warning; a request cut off this way should be
// answered 400 and the connection closed, since its header lines may be
// incomplete. The caller marks sockets failed when nothing came.
std::optional<std::string> header_get(HeaderLineSource& source, const HeaderGetOptions& options,
                                      int* status = nullptr);

// ---------------------------------------------------------------- Writing

// What a cookie check decided about one Cookie or Set-Cookie line.
constexpr int HDR_COOKIE_KEEP = 0;      // send it as received
constexpr int HDR_COOKIE_CHANGED = 1;   // send the rebuilt value instead
constexpr int HDR_COOKIE_BLOCKED = -1;  // drop it
// (line, response?, rebuilt value out) -> HDR_COOKIE_*
using HeaderCookieCheck = std::function<int(const HTTP_HEADER& line, bool response, std::string& rebuilt)>;

// The pieces of the connection the writer needs.
struct HeaderWriteContext {
    bool transparent = false;                  // the request arrived in origin form
    std::optional<std::string> forward_auth;   // Proxy-Authorization for an upstream proxy
    // Whether the client's own Proxy-Authorization may go to an upstream
    // proxy (without forward_auth): only when no forward credentials are
    // configured and the access rule did not take it for the client's login.
    bool client_proxy_authorization = false;
    int client_keepalive = -1;
    int server_keepalive = -1;
    uint32_t clientid = 0;
    uint32_t requests = 0;
    bool request_authorization = false;  // the client's request carried Authorization
    std::string request_host;            // for cookie log lines
    HeaderCookieCheck cookie_check;      // empty: cookie lines pass unchanged
};

// Modes of the writer.
constexpr int HDR_MODE_ORIGIN = 0;    // request to an origin server
constexpr int HDR_MODE_PROXY = 1;     // request to an upstream HTTP proxy
constexpr int HDR_MODE_CLIENT = 2;    // response to the client
constexpr int HDR_MODE_CLIENT2 = 5;   // response to the client
// Other modes are for ICAP messages.

// Appends the wire form of `h` to `out`: the first line from the members,
// the unparsed lines as received (cookie lines through the cookie check),
// then the parsed fields in the fixed order of `mode` with the proxy's own
// connection management, and the closing blank line.
void header_write(std::string& out, const HEADER& h, const HeaderWriteContext& ctx, int mode);

// ---------------------------------------------------------------- Log dumps

// A header's text as the error log shows it. Every dump of header text goes
// through this: client requests as read, requests as sent upstream,
// responses as read from the upstream and as sent to the client.
// - The value of each Authorization, Proxy-Authorization, Cookie and
//   Set-Cookie line (and of names beginning with "Cookie" or "Set-Cookie",
//   which the parser treats as cookie lines) becomes "*****", behind the
//   name as written ("Cookie: *****"); so does each continuation line that
//   follows one (obsolete folding).
// - URLs keep no password (url_log_text): every word of the first line,
//   and every word holding "://" in a header value.
// - Bytes that could forge or hide log lines are escaped as log_field does
//   (log/logentry.h): control bytes, tabs included, as "\xHH" and the
//   backslash as "\\". Line ends ("\n", "\r\n") stay; a bare CR is shown
//   as "\x0d".
// A bare CR ends a line here as a line feed does, so that no line escapes
// the masking by hiding behind one. Everything else stays as it is. Takes
// any text: a header as read (also one the parser will refuse) or the wire
// form header_write built.
// Costs a copy: call it only for a line that will be written (log_enabled).
std::string header_log_text(std::string_view text);

// ---------------------------------------------------------------- Builders

// Sets variables[prefix + "[" + lower-case name + "]"] = value for each line
// (the name cut to VARIABLE_NAME_MAX characters; later lines replace).
void header_variables(std::map<std::string, std::string>& variables, std::string_view prefix,
                      const std::vector<HTTP_HEADER>& list);
// Removes the lines that belong to one hop (RFC 9110 7.6.1): Connection,
// Proxy-Connection, Keep-Alive, TE, Trailer and Upgrade as received, and
// every field a Connection or Proxy-Connection line names (the framing
// fields and Host excepted), parsed members included.
void hop_by_hop_remove(HEADER& h);
// If-Modified-Since := the HTTP date of `modified` (seconds on the
// utc_time clock), replacing what the client sent.
void conditional_header(HEADER& request, time_t modified);
// Via := "[old, ]interface:port (Velostrim version)".
void via_header_update(HEADER& request, std::string_view interface, unsigned port);
// X-Cache := "[old, ]MISS|HIT from Velostrim version".
void xcache_header_update(HEADER& response, int miss);
// A 401 (www) or 407 challenge with Content-Length 0: "Negotiate" and "NTLM"
// lines when NTLM is offered, then "Basic realm=\"realm\"".
std::unique_ptr<HEADER> auth_header(bool www, bool ntlm, std::string_view realm);

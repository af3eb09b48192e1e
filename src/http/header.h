#pragma once
// The HTTP message record (HEADER, HTTP_HEADER): reading a header line by
// line, parsing requests and responses, classifying header lines. The wire
// form, the log dumps and the builders of the proxy's own lines are in
// http/header_write.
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

// Whether a line of this name is a cookie line: Cookie, Set-Cookie, and
// names beginning with either (without case).
bool header_cookie_name(std::string_view name);

// After lines were taken out of a message (the header filter): sets the
// member that parsed lines named `name` fill (User-Agent, Referer, Via,
// Location, Cache-Control, Authorization, WWW-Authenticate, X-Cache, ...)
// again from the parsed lines of that name left in `kept`, as the parser
// would have from them, or clears it when none is left. Returns false, and
// changes nothing, for a name whose line fills no such member, or frames
// the message or the connection (Content-Length, Transfer-Encoding,
// Content-Type, Host, Connection, Keep-Alive, ...): those are not the
// filter's to take out.
bool header_member_refill(HEADER& h, std::string_view name, const std::vector<HTTP_HEADER>& kept);

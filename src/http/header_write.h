#pragma once
// Headers going out and the proxy's own lines: the wire form of a message
// (the first line, the lines as received with cookies through a check, the
// parsed fields in the order of the writer's mode, the proxy's own
// connection management), the text of a header as the error log shows it
// (credentials and cookies masked, URLs without passwords, control bytes
// escaped), and the builders of the lines the proxy adds or removes (the
// variables of a header, hop-by-hop lines, If-Modified-Since, Via, X-Cache,
// authentication challenges).
//
// No state and no locks; a HEADER belongs to one connection's thread.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"

struct CONNECTION_T;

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

// What writing a header for this connection needs to know of it (the
// transparent flag, keep-alive decisions, ids, the credentials for an
// upstream proxy and the request's Host and Authorization).
HeaderWriteContext write_context(const CONNECTION_T* c);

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
//   follows one (obsolete folding). A Proxy-Authenticate or
//   WWW-Authenticate line with an NTLM, Negotiate or Kerberos token keeps
//   only its scheme ("Proxy-Authenticate: NTLM *****").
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
// The value of one header line as header_log_text shows it: "*****" for a
// credential or cookie line, URLs without passwords, bytes escaped.
std::string header_value_log_text(std::string_view name, std::string_view value);

// ---------------------------------------------------------------- Builders

// Sets variables[prefix + "[" + lower-case name + "]"] = value for each line
// (the name cut to VARIABLE_NAME_MAX characters; later lines replace).
void header_variables(std::map<std::string, std::string>& variables, std::string_view prefix,
                      const std::vector<HTTP_HEADER>& list);
// Removes the lines that belong to one hop (RFC 9110 7.6.1): Connection,
// Proxy-Connection, Keep-Alive, TE, Trailer and Upgrade as received, and
// every field a Connection or Proxy-Connection line names (the framing
// fields and Host excepted), parsed members included; from the filtered
// list too when the header has one (HDR_ALTLIST), so filtering cannot bring
// such a line back.
void hop_by_hop_remove(HEADER& h);
// If-Modified-Since := the HTTP date of `modified` (seconds on the
// utc_time clock), replacing what the client sent.
void conditional_header(HEADER& request, time_t modified);
// Via := "[old, ]interface:port (Velostrim version)".
void via_header_update(HEADER& request, std::string_view interface, unsigned port);
// X-Cache := "[old, ]MISS|HIT from Velostrim version".
void xcache_header_update(HEADER& response, int miss);
// A 401 (www) or 407 without a body and without lines: the start of a
// challenge, whose lines the caller adds.
std::unique_ptr<HEADER> challenge_header(bool www);
// A 401 (www) or 407 challenge with Content-Length 0: "Negotiate" and "NTLM"
// lines when NTLM is offered, then "Basic realm=\"realm\"".
std::unique_ptr<HEADER> auth_header(bool www, bool ntlm, std::string_view realm);

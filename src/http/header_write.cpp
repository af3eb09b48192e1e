// Headers going out: the writer, the log dumps and the builders.
//
// Owns no shared state and takes no locks.

#include "http/header_write.h"

#include <algorithm>
#include <cstring>

#include "base/connection.h"
#include "base/version.h"
#include "http/content_filters.h"
#include "http/misc.h"
#include "log/log.h"
#include "log/logentry.h"

namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// A control character a field value may not hold (the tab aside).
bool is_value_ctl(char c) {
    // The cast keeps bytes 0x80 and above out: as a signed char they would be negative and pass
    // the `< 0x20` test.
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
}

}  // namespace

// ---------------------------------------------------------------- Writing

namespace {

// Appends "name: value\r\n" exactly as given, with no check of either text.
void add_line(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out += ": ";
    out.append(value);
    out += "\r\n";
}

void add_if(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    if (value) add_line(out, name, *value);
}

// Responses and ICAP messages get a fixed status or request line whatever version was received.
// The reason phrase comes from code_to_error. Only the HTTP request types go on to the
// mode-dependent forms below.
void first_line(std::string& out, const HEADER& h, int mode) {
    const std::string empty;
    const std::string& method = h.method ? *h.method : empty;
    switch (h.type) {
    case HEADER_RESPONSE:
        out += "HTTP/1.1 " + std::to_string(h.code) + " " + code_to_error(h.code) + "\r\n";
        return;
    case HEADER_ICAP_REQUEST:
        out += method + " " + h.url.value_or("") + " ICAP/1.0\r\n";
        return;
    case HEADER_ICAP_RESPONSE:
    case HEADER_ICAP_RESPONSE2:
        out += "ICAP/1.0 " + std::to_string(h.code) + " " + code_to_error(h.code) + "\r\n";
        return;
    default:
        break;
    }
    // CONNECT is written in authority form ("host:port") in every mode but origin. In origin mode
    // it falls to the next branch and is written with its file.
    if (h.type == HEADER_CONNECT && mode != HDR_MODE_ORIGIN) {
        out += "CONNECT " + h.host.value_or("") + ":" + std::to_string(h.port) + " HTTP/1.1\r\n";
    } else if (mode == HDR_MODE_ORIGIN) {
        // Origin mode sends the path alone, "/" when the record has none.
        out += method + " " + h.file.value_or("/") + " HTTP/1.1\r\n";
    } else if (h.username && h.password) {
        // Credentials are encoded whole, so that a decoded '/', '@' or ':'
        // in them cannot move the authority the next proxy reads.
        out += method + " " + h.proto.value_or("http") + "://" + url_encode_component(*h.username) + ":" +
               url_encode_component(*h.password) + "@" + h.host.value_or("") + ":" + std::to_string(h.port) +
               h.file.value_or("/") + " HTTP/1.1\r\n";
    } else {
        // The full URL only when header_complete set `url`; otherwise the file, as in origin mode.
        out += method + " " + (h.url ? *h.url : h.file.value_or("/")) + " HTTP/1.1\r\n";
    }
}

}  // namespace

// Writes the first line, then the raw lines of the chosen list in arrival order, then the framing
// members, then a group that depends on `mode`. Every path ends with the blank line. Client modes
// return after their own group, and modes other than proxy and origin return at once. Proxy mode
// falls through to the request members at the end, as origin mode does.
void header_write(std::string& out, const HEADER& h, const HeaderWriteContext& ctx, int mode) {
    first_line(out, h, mode);

    const bool response = h.type == HEADER_RESPONSE;
    const std::vector<HTTP_HEADER>& list = (h.flags & HDR_ALTLIST) ? h.icap_headers : h.headers;
    for (const HTTP_HEADER& line : list) {
        // Only the HTTP types (those below HEADER_ICAP_REQUEST) pass cookie lines through the
        // checker. `continue` keeps a cookie line from also being written by the plain path below.
        if (h.type < HEADER_ICAP_REQUEST && header_cookie_name(line.name)) {
            std::string rebuilt;
            // Without a checker every cookie line is kept. A blocked line is logged and left out.
            // A changed one is written with the checker's rebuilt value.
            int verdict = ctx.cookie_check ? ctx.cookie_check(line, response, rebuilt) : HDR_COOKIE_KEEP;
            if (verdict == HDR_COOKIE_BLOCKED) {
                putlog(LOG_COOKIEFILTER, response ? "blocked: incoming from %s" : "blocked: outgoing to %s",
                       ctx.request_host.c_str());
            } else if (verdict == HDR_COOKIE_CHANGED) {
                add_line(out, line.name, rebuilt);
            } else if (line.unparsed) {
                add_line(out, line.name, line.value);
            }
            continue;
        }
        if (line.unparsed) add_line(out, line.name, line.value);
    }

    // Content-Type is written from the member, and not at all when that member is an empty string.
    if (h.content_type_full && !h.content_type_full->empty()) add_line(out, "Content-Type", *h.content_type_full);
    // With HDR_LENGTH the length is always written, so a length of 0 gives "Content-Length: 0" (as
    // challenge_header needs).
    if (h.flags & HDR_LENGTH) add_line(out, "Content-Length", std::to_string(h.content_length));
    if (h.chunked) out += "Transfer-Encoding: chunked\r\n";

    // A request to a next proxy always asks for keep-alive. Credentials set on the connection take
    // the place of the client's own Proxy-Authorization, which is passed on only when the context
    // allows it.
    if (mode == HDR_MODE_PROXY) {
        out += "Proxy-Connection: keep-alive\r\n";
        if (ctx.forward_auth) add_line(out, "Proxy-Authorization", *ctx.forward_auth);
        else if (ctx.client_proxy_authorization) add_if(out, "Proxy-Authorization", h.proxy_authorization);
        add_if(out, "Cache-Control", h.cache_control);
    } else if (mode == HDR_MODE_CLIENT || mode == HDR_MODE_CLIENT2) {
        add_if(out, "Cache-Control", h.cache_control);
        add_if(out, "Expires", h.expires);
        add_if(out, "Last-Modified", h.last_modified);
        add_if(out, "Location", h.location);
        add_if(out, "WWW-Authenticate", h.www_authenticate);
        add_if(out, "Proxy-Authenticate", h.proxy_authenticate);
        add_if(out, "Content-Encoding", h.content_encoding);
        // Transparent clients get "Connection"; proxy clients get "Proxy-Connection". A
        // client_keepalive of -1 writes neither.
        const char* connection = ctx.transparent ? "Connection" : "Proxy-Connection";
        if (ctx.client_keepalive == 0) add_line(out, connection, "close");
        else if (ctx.client_keepalive == 1) add_line(out, connection, "keep-alive");
        add_if(out, "X-Cache", h.x_cache);
        add_if(out, "Age", h.age);
        add_if(out, "Warning", h.warning);
        add_line(out, "X-ClientID", std::to_string(ctx.clientid));
        add_line(out, "X-RequestID", std::to_string(static_cast<int>(ctx.requests)));
        // Announced when the response carries a WWW-Authenticate challenge or the request carried
        // Authorization.
        if (h.www_authenticate || ctx.request_authorization)
            out += "Proxy-support: Session-Based-Authentication\r\n";
        out += "\r\n";
        return;
    } else if (mode != HDR_MODE_ORIGIN) {
        out += "\r\n";
        return;
    }

    add_if(out, "Authorization", h.authorization);
    add_if(out, "If-Modified-Since", h.if_modified_since);
    add_if(out, "Referer", h.referer);
    add_if(out, "User-Agent", h.user_agent);
    add_if(out, "Range", h.range);
    add_if(out, "Accept-Encoding", h.accept_encoding);
    // A request body keeps the coding it was sent with.
    add_if(out, "Content-Encoding", h.content_encoding);
    // The port is left out of Host when it equals the scheme's protocol_port, so a host on its
    // scheme's usual port gets no ":port". CONNECT always keeps the port.
    if (h.host) {
        if (h.type != HEADER_CONNECT && h.port == protocol_port(h.proto.value_or("")))
            add_line(out, "Host", *h.host);
        else
            add_line(out, "Host", *h.host + ":" + std::to_string(h.port));
    } else {
        // Without a parsed host, the received Host value is passed on as it was.
        add_if(out, "Host", h.host_header);
    }
    // Any side that asked to close (server, client or the request itself) gives "close".
    // "keep-alive" is written only when the client asked for it; otherwise no Connection line is
    // written.
    if (ctx.server_keepalive == 0 || ctx.client_keepalive == 0 || h.keepalive == 0)
        out += "Connection: close\r\n";
    else if (ctx.client_keepalive == 1)
        out += "Connection: keep-alive\r\n";
    add_if(out, "X-Forwarded-For", h.x_forwarded_for);
    add_if(out, "Via", h.via);
    add_if(out, "Encapsulated", h.encapsulated);
    out += "\r\n";
}

// ---------------------------------------------------------------- Log dumps

namespace {

// Lines whose values are credentials or session state.
bool is_secret_name(std::string_view name) {
    return header_cookie_name(name) || iequals(name, "Authorization") || iequals(name, "Proxy-Authorization");
}

// Whether a challenge line (Proxy-Authenticate, WWW-Authenticate) carries a
// sign-on token (NTLM, Negotiate, Kerberos and a word after it); `scheme`
// then holds the scheme.
bool is_token_challenge(std::string_view name, std::string_view value, std::string_view& scheme) {
    // Needs a scheme followed by at least one more word. For "  Negotiate abc" the leading blanks
    // go, `end` is 9 and the scheme is "Negotiate". A bare "NTLM" has no token and returns false.
    if (!iequals(name, "Proxy-Authenticate") && !iequals(name, "WWW-Authenticate")) return false;
    const std::size_t start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    value.remove_prefix(start);
    const std::size_t end = value.find_first_of(" \t");
    if (end == std::string_view::npos || value.find_first_not_of(" \t", end) == std::string_view::npos) return false;
    scheme = value.substr(0, end);
    return iequals(scheme, "NTLM") || iequals(scheme, "Negotiate") || iequals(scheme, "Kerberos");
}

// Appends `text` with every word (split at spaces and tabs) that holds an
// '@' shown as url_log_text shows it; with `urls_only`, only words that
// also hold "://".
void append_masking_urls(std::string& out, std::string_view text, bool urls_only) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t word = text.find_first_not_of(" \t", i);
        // Trailing blanks leave an empty word, which is appended as nothing.
        if (word == std::string_view::npos) word = text.size();
        out.append(text.substr(i, word - i));
        std::size_t end = std::min(text.find_first_of(" \t", word), text.size());
        std::string_view w = text.substr(word, end - word);
        if (w.find('@') != std::string_view::npos && (!urls_only || w.find("://") != std::string_view::npos))
            out += url_log_text(w);
        else
            out.append(w);
        i = end;
    }
}

}  // namespace

// Splits the text at each run of CR and LF. Each line is masked into `shown` and escaped by
// log_field_append, and the run of breaks after it is handled on its own. `first` and `hiding`
// carry state from one line to the next.
std::string header_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string shown;    // one line, masked, before its bytes are escaped
    bool first = true;    // the next line with text is the first line
    bool hiding = false;  // continuation lines belong to a masked line
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = std::min(text.find_first_of("\r\n", i), text.size());
        std::string_view line = text.substr(i, end - i);
        // `i` skips the whole run, so "\r\n\r\n" is one run of four breaks. An empty line can only
        // come first, when the text starts with a break.
        i = std::min(text.find_first_not_of("\r\n", end), text.size());
        std::string_view breaks = text.substr(end, i - end);
        shown.clear();
        if (line.empty()) {
            // Nothing before the first break.
        } else if (first) {
            first = false;
            append_masking_urls(shown, line, false);
        } else if (is_ows(line.front())) {
            if (hiding) {
                shown.append(line.substr(0, line.find_first_not_of(" \t")));
                shown += "*****";
            } else {
                append_masking_urls(shown, line, true);
            }
        } else {
            // The name is cut before the first colon with trailing blanks removed, so "Cookie : x"
            // is still masked. A line without a colon has an empty name and gets URL masking only.
            std::size_t colon = line.find(':');
            std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
            while (!name.empty() && is_ows(name.back())) name.remove_suffix(1);
            hiding = colon != std::string_view::npos && is_secret_name(name);
            if (hiding) {
                shown.append(name);
                shown += ": *****";
            } else if (std::string_view scheme; colon != std::string_view::npos && is_token_challenge(name, line.substr(colon + 1), scheme)) {
                // A sign-on challenge's token: the scheme is shown.
                shown.append(name);
                shown += ": ";
                shown.append(scheme);
                shown += " *****";
                // Set so that continuation lines of the challenge hide the rest of the token.
                hiding = true;
            } else {
                append_masking_urls(shown, line, true);
            }
        }
        log_field_append(out, shown, LOG_FIELD_PLAIN);
        // Line ends stay; a carriage return that ends no line is shown, so
        // that it cannot make a terminal write over what came before it.
        for (std::size_t b = 0; b < breaks.size(); b++) {
            // A CR directly before an LF is kept; any other CR is written as the four characters
            // "\x0d". For example "\r\r\n" becomes "\x0d\r\n".
            if (breaks[b] == '\n') out += '\n';
            else if (b + 1 < breaks.size() && breaks[b + 1] == '\n') out += '\r';
            else out += "\\x0d";
        }
    }
    return out;
}

std::string header_value_log_text(std::string_view name, std::string_view value) {
    // Secret values give only the stars, with no escaping needed. Challenges show their scheme.
    // Everything else is URL-masked and then escaped.
    if (is_secret_name(name)) return "*****";
    if (std::string_view scheme; is_token_challenge(name, value, scheme)) return log_field(std::string(scheme) + " *****", LOG_FIELD_PLAIN);
    std::string shown;
    append_masking_urls(shown, value, true);
    return log_field(shown, LOG_FIELD_PLAIN);
}

// ---------------------------------------------------------------- Builders

void header_variables(std::map<std::string, std::string>& variables, std::string_view prefix,
                      const std::vector<HTTP_HEADER>& list) {
    // One key buffer for all lines; an existing variable takes the value in
    // its own storage.
    std::string key;
    key.reserve(prefix.size() + 34);
    // Each line sets "prefix[name]", with A-Z lowered and the name cut to VARIABLE_NAME_MAX
    // characters. User-Agent under prefix "req" gives "req[user-agent]". A later line of the same
    // name overwrites an earlier one, so the last value wins.
    for (const HTTP_HEADER& line : list) {
        key.assign(prefix);
        key += '[';
        std::size_t n = std::min<std::size_t>(line.name.size(), VARIABLE_NAME_MAX);
        for (std::size_t i = 0; i < n; i++)
            key += line.name[i] >= 'A' && line.name[i] <= 'Z' ? static_cast<char>(line.name[i] + 32) : line.name[i];
        key += ']';
        auto found = variables.find(key);
        if (found != variables.end())
            found->second = line.value;
        else
            variables.emplace(key, line.value);
    }
}

namespace {

// Members a Connection line can name (RFC 9110 7.6.1: a proxy removes every
// field the Connection field lists). The framing fields and Host are
// decided before this and stay.
struct NamedMember {
    std::string_view name;
    // Pointer to the HEADER member that a listed name clears.
    std::optional<std::string> HEADER::*member;
};
constexpr NamedMember CONNECTION_NAMEABLE[] = {
    {"Content-Encoding", &HEADER::content_encoding},   {"Accept-Encoding", &HEADER::accept_encoding},
    {"Location", &HEADER::location},                   {"Referer", &HEADER::referer},
    {"User-Agent", &HEADER::user_agent},               {"Cache-Control", &HEADER::cache_control},
    {"Expires", &HEADER::expires},                     {"If-Modified-Since", &HEADER::if_modified_since},
    {"Last-Modified", &HEADER::last_modified},         {"Range", &HEADER::range},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate}, {"Proxy-Authorization", &HEADER::proxy_authorization},
    {"Via", &HEADER::via},                             {"X-Forwarded-For", &HEADER::x_forwarded_for},
    {"Age", &HEADER::age},                             {"Authorization", &HEADER::authorization},
    {"WWW-Authenticate", &HEADER::www_authenticate},   {"X-Cache", &HEADER::x_cache},
    {"Warning", &HEADER::warning},                     {"Content-Type", &HEADER::content_type_full},
};

// Lines that belong to one hop whatever the Connection line says (RFC 9110
// 7.6.1); the parser already keeps most of them from being written back.
// A transfer coding other than chunked stays: the body keeps it, and the
// client must know.
constexpr std::string_view HOP_BY_HOP[] = {"Connection", "Proxy-Connection", "Keep-Alive", "TE", "Trailer",
                                           "Upgrade"};

}  // namespace

// Works in three steps. It gathers the names listed in Connection and Proxy-Connection lines, then
// drops the raw lines that are hop-by-hop or listed, then clears the listed members. The names
// must be gathered first, because the Connection lines themselves are erased in the second step.
// Names are read only from `headers`, even when HDR_ALTLIST selects `icap_headers`.
void hop_by_hop_remove(HEADER& h) {
    std::vector<std::string> named;
    for (const HTTP_HEADER& line : h.headers) {
        if (!iequals(line.name, "Connection") && !iequals(line.name, "Proxy-Connection")) continue;
        std::string_view value = line.value;
        // Splits at commas and trims blanks, so "a, , b" lists "a" and "b". close, keep-alive, and
        // the framing and Host names are never taken as names to drop.
        while (!value.empty()) {
            std::size_t comma = value.find(',');
            std::string_view token = value.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            if (!token.empty() && !iequals(token, "close") && !iequals(token, "keep-alive") &&
                !iequals(token, "Content-Length") && !iequals(token, "Transfer-Encoding") && !iequals(token, "Host"))
                named.emplace_back(token);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    auto drop = [&named](const HTTP_HEADER& line) {
        // Parsed lines stay in the list. For them only the member is cleared below, when the table
        // holds the name.
        if (!line.unparsed) return false;
        for (std::string_view name : HOP_BY_HOP)
            if (iequals(line.name, name)) return true;
        for (const std::string& name : named)
            if (iequals(line.name, name)) return true;
        return false;
    };
    h.headers.erase(std::remove_if(h.headers.begin(), h.headers.end(), drop), h.headers.end());
    if (h.flags & HDR_ALTLIST)
        h.icap_headers.erase(std::remove_if(h.icap_headers.begin(), h.icap_headers.end(), drop),
                             h.icap_headers.end());
    // A listed name that is not in the table only drops lines. Content-Type also clears the short
    // `content_type` derived from the full value.
    for (const std::string& name : named)
        for (const NamedMember& m : CONNECTION_NAMEABLE)
            if (iequals(name, m.name)) {
                h.*(m.member) = std::nullopt;
                if (m.member == &HEADER::content_type_full) h.content_type.reset();
            }
}

void conditional_header(HEADER& request, time_t modified) {
    // Replaces any If-Modified-Since the client sent.
    request.if_modified_since = http_date_format(modified);
}

void via_header_update(HEADER& request, std::string_view interface, unsigned port) {
    // The entry is "interface:port (edition version)". It is appended after ", " to an existing
    // Via, or becomes the whole value.
    std::string mine = std::string(interface) + ":" + std::to_string(static_cast<int>(port)) + " (" +
                       VELOSTRIM_EDITION + " " + VELOSTRIM_VERSION + ")";
    request.via = request.via ? *request.via + ", " + mine : mine;
}

void xcache_header_update(HEADER& response, int miss) {
    // "MISS" or "HIT", appended like the Via entry above.
    std::string mine = std::string(miss ? "MISS" : "HIT") + " from " + VELOSTRIM_EDITION + " " + VELOSTRIM_VERSION;
    response.x_cache = response.x_cache ? *response.x_cache + ", " + mine : mine;
}

// A 401 for www, otherwise 407. It is sent as HTTP/1.1 (version 2), with a known length of 0 so
// the writer adds "Content-Length: 0" and no body is expected.
std::unique_ptr<HEADER> challenge_header(bool www) {
    auto h = header_new();
    h->type = HEADER_RESPONSE;
    h->version = 2;
    h->code = www ? 401 : 407;
    h->content_length = 0;
    h->flags |= HDR_LENGTH | HDR_AUTH;
    return h;
}

std::unique_ptr<HEADER> auth_header(bool www, bool ntlm, std::string_view realm) {
    std::unique_ptr<HEADER> h = challenge_header(www);
    const char* name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
    if (ntlm) {
        // Negotiate and NTLM come before Basic, as raw lines so header_write sends them in this
        // order.
        h->headers.push_back({1, name, "Negotiate"});
        h->headers.push_back({1, name, "NTLM"});
    }
    // The realm is configured text placed in a quoted-string (RFC 9110 5.6.4).
    std::string quoted;
    // Control characters are dropped; quotes and backslashes are escaped. A realm a"b gives Basic
    // realm="a\"b".
    for (char c : realm) {
        if (is_value_ctl(c)) continue;
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    h->headers.push_back({1, name, "Basic realm=\"" + quoted + "\""});
    return h;
}

// `c` is dereferenced, so it must not be null. Without a current request, request_authorization
// and request_host keep their defaults.
HeaderWriteContext write_context(const CONNECTION_T* c) {
    HeaderWriteContext ctx;
    ctx.transparent = (c->flags & CONN_TRANSPARENT) != 0;
    if (!c->forward_auth.empty()) ctx.forward_auth = c->forward_auth;
    // The client's own Proxy-Authorization is forwarded only when no forward user or password is
    // set and the connection's credentials were not used.
    ctx.client_proxy_authorization = c->forward_user.empty() && c->forward_password.empty() &&
                                     !(c->auth_flags & AUTH_CREDENTIALS_USED);
    ctx.client_keepalive = c->client_keepalive;
    ctx.server_keepalive = c->server_keepalive;
    ctx.clientid = c->clientid;
    ctx.requests = c->requests;
    if (c->request) {
        ctx.request_authorization = c->request->authorization.has_value();
        ctx.request_host = c->request->host.value_or("");
    }
    // Cookie lines go through the cookie filter when one is installed; it
    // lets the web interface's own (its login) through.
    if (cookie_check_function check = cookie_filter())
        ctx.cookie_check = [c, check](const HTTP_HEADER& line, bool response, std::string& rebuilt) {
            // The lambda holds the connection pointer, so the context must not be used after the
            // connection is gone.
            return check(c, line, response, rebuilt);
        };
    return ctx;
}

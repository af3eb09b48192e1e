// The HTTP message record: reading a header line by line, parsing requests
// and responses, the header-line table. Writing one, and the proxy's own
// lines, are http/header_write's.
//
// Owns no shared state and takes no locks; a HEADER belongs to the thread
// that runs its connection.
//
// Requests come from clients we do not trust and are checked strictly
// (RFC 9112): anything that could make this proxy and the next hop disagree
// about where a message ends, or carry bytes from one line into another, is
// refused rather than repaired. Responses come from origin servers and are
// repaired where RFC 9112 tells a proxy to (folding, space before a colon,
// stray control characters), but an ambiguous body length is still refused.

#include "http/header.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/version.h"
#include "http/misc.h"
#include "log/log.h"
#include "log/logentry.h"

namespace {

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ows(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 5.6.2 tchar.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// A control character that may not appear in a field value: everything
// below 0x20 except HTAB, and DEL (RFC 9110 5.5).
bool is_value_ctl(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

// Calls `f` with each trimmed element of a comma-separated list.
template <typename F>
void for_each_element(std::string_view value, F f) {
    std::size_t i = 0;
    while (i <= value.size()) {
        std::size_t comma = value.find(',', i);
        if (comma == std::string_view::npos) comma = value.size();
        f(trim_ows(value.substr(i, comma - i)));
        i = comma + 1;
    }
}

// Nothing but decimal digits, without overflow.
bool parse_decimal(std::string_view s, uint64_t& value) {
    if (s.empty()) return false;
    value = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// 1..65535, or -1.

// A Host field value: host [":" port], the host as url_host_valid allows
// (not percent-decoded: a '%' is refused).
bool host_field_valid(std::string_view value) {
    std::string_view host, port;
    if (!authority_split(value, host, port)) return false;
    if (host.empty() || !url_host_valid(host)) return false;
    return port.empty() || port_value(port) > 0;
}

// ---------------------------------------------------------------- the header-line table

enum class Kind {
    ContentLength,
    TransferEncoding,
    ContentType,
    Text,              // member := value; a repeated line replaces it
    Host,              // Text, at most once in a request and checked
    Authorization,     // Text and HDR_AUTH
    WwwAuthenticate,   // joined so that each is written back as its own line
    XCache,            // the first line only
    Drop,              // hop-by-hop lines the proxy never forwards
    KeepAlive,
    Connection,
    ProxyConnection,
};

struct KnownHeader {
    std::string_view name;
    Kind kind;
    std::optional<std::string> HEADER::*member;
};

// Lines mapped onto HEADER members; every other line is kept unparsed and
// sent as received. Cookie and Set-Cookie (and names beginning with them)
// are matched before this table.
constexpr KnownHeader KNOWN_HEADERS[] = {
    {"Content-Length", Kind::ContentLength, nullptr},
    {"Transfer-Encoding", Kind::TransferEncoding, nullptr},
    {"Content-Type", Kind::ContentType, &HEADER::content_type_full},
    {"Content-Encoding", Kind::Text, &HEADER::content_encoding},
    {"Accept-Encoding", Kind::Text, &HEADER::accept_encoding},
    {"Location", Kind::Text, &HEADER::location},
    {"Host", Kind::Host, &HEADER::host_header},
    {"Referer", Kind::Text, &HEADER::referer},
    {"User-Agent", Kind::Text, &HEADER::user_agent},
    {"Cache-Control", Kind::Text, &HEADER::cache_control},
    {"Expires", Kind::Text, &HEADER::expires},
    {"If-Modified-Since", Kind::Text, &HEADER::if_modified_since},
    {"Last-Modified", Kind::Text, &HEADER::last_modified},
    {"Range", Kind::Text, &HEADER::range},
    {"Proxy-Authenticate", Kind::Text, &HEADER::proxy_authenticate},
    {"Proxy-Authorization", Kind::Text, &HEADER::proxy_authorization},
    {"Via", Kind::Text, &HEADER::via},
    {"Encapsulated", Kind::Text, &HEADER::encapsulated},
    {"X-Forwarded-For", Kind::Text, &HEADER::x_forwarded_for},
    // The proxy writes its own Age; keeping an upstream Age unparsed as well
    // would send two.
    {"Age", Kind::Text, &HEADER::age},
    {"Authorization", Kind::Authorization, &HEADER::authorization},
    {"WWW-Authenticate", Kind::WwwAuthenticate, &HEADER::www_authenticate},
    {"X-Cache", Kind::XCache, &HEADER::x_cache},
    {"TE", Kind::Drop, nullptr},
    {"Trailers", Kind::Drop, nullptr},
    {"Upgrade", Kind::Drop, nullptr},
    {"Keep-Alive", Kind::KeepAlive, nullptr},
    {"Connection", Kind::Connection, nullptr},
    {"Proxy-Connection", Kind::ProxyConnection, nullptr},
};

const KnownHeader* find_known(std::string_view name) {
    if (name.empty()) return nullptr;
    const char first = static_cast<char>(name[0] | 0x20);  // letters only below
    for (const KnownHeader& k : KNOWN_HEADERS)
        if (k.name.size() == name.size() && (k.name[0] | 0x20) == first && iequals(k.name, name)) return &k;
    return nullptr;
}

bool is_response_type(int type) {
    return type == HEADER_RESPONSE || type == HEADER_ICAP_RESPONSE || type == HEADER_ICAP_RESPONSE2;
}

struct ListOptions {
    bool strict = true;      // a request: refuse instead of repair
    bool http10 = false;     // an HTTP/1.0 message (Transfer-Encoding makes its framing faulty)
};

// What the body-length lines said, checked once all lines are in.
struct Framing {
    bool has_length = false;
    uint64_t length = 0;
    std::vector<std::string> codings;  // every transfer coding, lower case, in order
    bool connection_close = false;
    bool proxy_connection_close = false;
};

// RFC 9112 6.1 and 6.3.
int check_framing(const Framing& f, const ListOptions& o, HEADER& h) {
    const int bad = o.strict ? HDR_PARSE_BAD_FRAMING : HDR_PARSE_BAD_RESPONSE;
    h.chunked = 0;
    if (f.codings.empty()) return HDR_PARSE_OK;
    if (f.has_length || o.http10) return bad;
    long chunked = std::count(f.codings.begin(), f.codings.end(), "chunked");
    if (chunked > 1) return bad;
    if (f.codings.back() != "chunked") {
        // A request without chunked last has no knowable length. A response
        // runs until the connection closes, and its codings pass through.
        if (o.strict) return bad;
        return chunked ? bad : HDR_PARSE_OK;
    }
    if (f.codings.size() > 1) return o.strict ? HDR_PARSE_UNSUPPORTED : HDR_PARSE_BAD_RESPONSE;
    h.chunked = 1;
    return HDR_PARSE_OK;
}

// Applies one header line. `value` is trimmed and already checked.
int apply_line(HEADER& h, std::string_view name, std::string value, const ListOptions& o, Framing& f) {
    HTTP_HEADER line{1, std::string(name), std::string()};
    const int bad_framing = o.strict ? HDR_PARSE_BAD_FRAMING : HDR_PARSE_BAD_RESPONSE;

    if (header_cookie_name(name)) {
        h.flags |= HDR_COOKIES;
    } else if (const KnownHeader* k = find_known(name)) {
        line.unparsed = 0;
        switch (k->kind) {
        case Kind::ContentLength: {
            // RFC 9110 8.6: a list of identical values counts as one; any
            // other disagreement makes the length unknowable.
            bool ok = true;
            for_each_element(value, [&](std::string_view element) {
                uint64_t v = 0;
                if (!parse_decimal(element, v) || (f.has_length && v != f.length)) ok = false;
                f.has_length = true;
                f.length = v;
            });
            if (!ok) return bad_framing;
            h.content_length = f.length;
            h.flags |= HDR_LENGTH;
            break;
        }
        case Kind::TransferEncoding:
            for_each_element(value, [&](std::string_view element) {
                if (element.empty()) return;  // RFC 9110 5.6.1: empty list elements are ignored
                std::string coding(element);
                string_tolower(coding);
                f.codings.push_back(std::move(coding));
            });
            // Only a plain "chunked" is carried by the member; anything else
            // is passed on as received.
            if (!iequals(value, "chunked")) line.unparsed = 1;
            break;
        case Kind::ContentType: {
            h.content_type_full = value;
            std::string_view type = value;
            type = trim_ows(type.substr(0, type.find(';')));
            h.content_type.emplace(type);
            break;
        }
        case Kind::Host:
            if (o.strict && (h.host_header || !host_field_valid(value))) return HDR_PARSE_BAD;
            h.*(k->member) = value;
            break;
        case Kind::Text:
            h.*(k->member) = value;
            break;
        case Kind::Authorization:
            h.authorization = value;
            h.flags |= HDR_AUTH;
            break;
        case Kind::WwwAuthenticate:
            h.flags |= HDR_AUTH;
            if (h.www_authenticate) *h.www_authenticate += "\r\nWWW-Authenticate: " + value;
            else h.www_authenticate = value;
            break;
        case Kind::XCache:
            if (h.x_cache) line.unparsed = 1;
            else h.x_cache = value;
            break;
        case Kind::Drop:
            break;
        case Kind::KeepAlive:
            h.keepalive = 1;
            break;
        case Kind::Connection:
        case Kind::ProxyConnection: {
            // RFC 9112 9.6: "close" anywhere in the list wins.
            bool proxy = k->kind == Kind::ProxyConnection;
            int& member = proxy ? h.proxy_keepalive : h.keepalive;
            for_each_element(value, [&](std::string_view option) {
                if (iequals(option, "close")) (proxy ? f.proxy_connection_close : f.connection_close) = true;
                else if (iequals(option, "keep-alive")) member = 1;
            });
            break;
        }
        }
    }
    line.value = std::move(value);
    h.headers.push_back(std::move(line));
    return HDR_PARSE_OK;
}

int list_parse(HEADER& h, std::string_view text, const ListOptions& o) {
    Framing f;
    // At most one line per line feed: the list grows once.
    std::size_t line_feeds = 0;
    for (const char* p = text.data(), *end = p + text.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; p++)
        line_feeds++;
    h.headers.reserve(h.headers.size() + line_feeds);
    std::size_t pos = text.find('\n');
    pos = pos == std::string_view::npos ? text.size() : pos + 1;

    // One physical line, without its line ending, advancing `at`.
    auto next_line = [&text](std::size_t& at) {
        std::size_t eol = text.find('\n', at);
        std::size_t end = eol == std::string_view::npos ? text.size() : eol;
        std::string_view line = text.substr(at, end - at);
        if (eol != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = eol == std::string_view::npos ? text.size() : eol + 1;
        return line;
    };
    auto starts_folded = [&text](std::size_t at) { return at < text.size() && is_ows(text[at]); };

    std::string folded;
    while (pos < text.size()) {
        std::string_view line = next_line(pos);
        // header_length also ends a header at a line of nothing but CRs;
        // every reader must agree on where the header ends.
        if (line.find_first_not_of('\r') == std::string_view::npos) {
            if (!line.empty() && o.strict) return HDR_PARSE_BAD;
            break;
        }
        if (is_ows(line.front())) {
            // Obsolete folding (RFC 9112 5.2) in a request, or white space
            // before the first header line of a response: no field to join.
            if (o.strict) return HDR_PARSE_BAD;
            continue;
        }
        if (o.strict && line.size() > HEADER_LINE_MAX) return HDR_PARSE_TOO_LARGE;
        if (!o.strict && starts_folded(pos)) {
            folded.assign(line);
            while (starts_folded(pos)) {
                folded += ' ';
                folded += trim_ows(next_line(pos));
            }
            line = folded;
        }
        if (line.size() > HEADER_LINE_MAX) line = line.substr(0, HEADER_LINE_MAX);

        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (o.strict) return HDR_PARSE_BAD;
            continue;
        }
        std::string_view name = line.substr(0, colon);
        if (!o.strict) {
            // RFC 9112 5.1: a proxy removes white space before the colon.
            while (!name.empty() && is_ows(name.back())) name.remove_suffix(1);
        }
        if (!is_token(name)) {
            if (o.strict) return HDR_PARSE_BAD;
            continue;
        }
        std::string_view raw_value = trim_ows(line.substr(colon + 1));
        std::string value(raw_value);
        for (char& c : value) {
            if (!is_value_ctl(c)) continue;
            // RFC 9110 5.5: refuse, or replace with a space before use.
            if (o.strict) return HDR_PARSE_BAD;
            c = ' ';
        }
        if (value.empty()) {
            const KnownHeader* k = find_known(name);
            if (k && (k->kind == Kind::ContentLength || k->kind == Kind::TransferEncoding))
                return o.strict ? HDR_PARSE_BAD_FRAMING : HDR_PARSE_BAD_RESPONSE;
            continue;
        }
        if (int rc = apply_line(h, name, std::move(value), o, f); rc != HDR_PARSE_OK) return rc;
    }
    if (f.connection_close) h.keepalive = 0;
    if (f.proxy_connection_close) h.proxy_keepalive = 0;
    int rc = check_framing(f, o, h);
    if (rc == HDR_PARSE_OK && h.chunked) {
        // The member now says chunked; a written-back line would say it twice.
        for (HTTP_HEADER& line : h.headers)
            if (iequals(line.name, "Transfer-Encoding")) line.unparsed = 0;
    }
    return rc;
}

// "HTTP/d.d" without case on the protocol name.
bool request_version_valid(std::string_view v) {
    return v.size() == 8 && iequals(v.substr(0, 5), "HTTP/") && is_digit(v[5]) && v[6] == '.' &&
           is_digit(v[7]);
}

bool scheme_valid(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool has_ctl(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f) return true;
    return false;
}

// The authority and path of an absolute-form or authority-form target.
int parse_authority(std::string_view rest, HEADER& h, bool connect) {
    std::size_t end = rest.find_first_of("/?#");
    if (connect && end != std::string_view::npos) return HDR_PARSE_BAD;  // authority-form only
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    std::size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (!info.empty()) {
            std::size_t sep = info.find(':');
            std::string_view user = info.substr(0, sep);
            std::string_view pass = sep == std::string_view::npos ? std::string_view() : info.substr(sep + 1);
            if (user.empty() || user.size() > URL_USERINFO_MAX || pass.size() > URL_USERINFO_MAX)
                return HDR_PARSE_BAD;
            h.username = url_decode(user);
            if (!pass.empty()) h.password = url_decode(pass);
            // Decoded credentials end up in log lines and upstream headers.
            if (has_ctl(*h.username) || (h.password && has_ctl(*h.password))) return HDR_PARSE_BAD;
            if (h.password) h.flags |= HDR_AUTH;
        }
    }

    std::string_view host, port;
    if (!authority_split(authority, host, port)) return HDR_PARSE_BAD;
    if (!port.empty()) {
        h.port = port_value(port);
        if (h.port < 0) return HDR_PARSE_BAD;
    } else {
        h.flags |= HDR_DEFAULTPORT;
        h.port = connect ? 443 : protocol_port(*h.proto);
    }

    // The decoded host goes into Host lines, request lines, log records and
    // cache keys: it must stay a plain host name.
    std::string decoded = url_decode(host);
    string_tolower(decoded);
    if (decoded.empty() || !url_host_valid(decoded)) return HDR_PARSE_BAD;
    h.host = std::move(decoded);

    if (path.empty() || path.front() == '#') h.file = "/";
    else if (path.front() == '?') h.file = url_path_fix("/" + std::string(path));
    else h.file = url_path_fix(path);
    if (h.file->empty()) h.file = "/";
    return HDR_PARSE_OK;
}

int parse_request(std::string_view text, HEADER& h) {
    if (text.size() < 10) return HDR_PARSE_BAD;
    // RFC 9112 2.2: blank lines before the request line are ignored.
    while (!text.empty() && (text.front() == '\n' || text.substr(0, 2) == "\r\n"))
        text.remove_prefix(text.front() == '\n' ? 1 : 2);

    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (eol != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 || u >= 0x7f)) return HDR_PARSE_BAD;
    }
    // Exactly three fields split by single spaces (RFC 9112 3).
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return HDR_PARSE_BAD;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return HDR_PARSE_BAD;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (target.empty()) return HDR_PARSE_BAD;
    if (target.size() > REQUEST_TARGET_MAX) return HDR_PARSE_URI_TOO_LONG;
    if (!is_token(method) || method.size() > REQUEST_METHOD_MAX) return HDR_PARSE_BAD;
    if (version.size() > REQUEST_VERSION_MAX || !request_version_valid(version)) return HDR_PARSE_BAD;

    h.code = -1;
    h.version = iequals(version, "HTTP/1.1") ? 2 : 1;
    if (iequals(method, "CONNECT")) h.type = HEADER_CONNECT;
    else if (target.front() == '/') h.type = HEADER_ORIGIN;
    else h.type = HEADER_PROXY;

    if (h.type == HEADER_ORIGIN) {
        h.proto = "http";
        h.file = url_path_fix(target);
        h.port = 80;
    } else {
        std::string_view rest = target;
        if (h.type == HEADER_PROXY) {
            std::size_t colon = target.find(':');
            if (colon == std::string_view::npos || !scheme_valid(target.substr(0, colon)) ||
                target.substr(colon, 3) != "://")
                return HDR_PARSE_BAD;
            std::string proto(target.substr(0, colon));
            string_tolower(proto);
            h.proto = std::move(proto);
            rest = target.substr(colon + 3);
        } else {
            h.proto = "connect";
        }
        if (int rc = parse_authority(rest, h, h.type == HEADER_CONNECT); rc != HDR_PARSE_OK) return rc;
        if (!header_complete(h)) return HDR_PARSE_URI_TOO_LONG;
    }

    h.method.emplace(method);
    ListOptions o;
    o.strict = true;
    o.http10 = h.version != 2;
    if (int rc = list_parse(h, text, o); rc != HDR_PARSE_OK) return rc;
    // Credentials keep the connection (a session-based login goes on over
    // it), unless the client itself closes: RFC 9112 9.6.
    if (h.authorization && h.keepalive != 0) h.keepalive = 1;
    h.raw.emplace(text.substr(0, header_length(text, text.size())));
    return HDR_PARSE_OK;
}

int parse_response(std::string_view text, HEADER& h) {
    if (text.size() < 10) return HDR_PARSE_BAD_RESPONSE;
    std::size_t eol = text.find('\n');
    std::size_t first = eol == std::string_view::npos ? text.size() : eol + 1;
    if (first > STATUS_LINE_MAX) return HDR_PARSE_BAD_RESPONSE;
    std::string_view line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // PROTO "/" DIGIT "." DIGIT SP 3DIGIT [SP reason]
    std::size_t slash = line.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash > 10) return HDR_PARSE_BAD_RESPONSE;
    std::string_view proto = line.substr(0, slash);
    if (!is_token(proto)) return HDR_PARSE_BAD_RESPONSE;
    std::string_view rest = line.substr(slash + 1);
    if (rest.size() < 7 || !is_digit(rest[0]) || rest[1] != '.' || !is_digit(rest[2]) || rest[3] != ' ' ||
        !is_digit(rest[4]) || !is_digit(rest[5]) || !is_digit(rest[6]) || (rest.size() > 7 && rest[7] != ' '))
        return HDR_PARSE_BAD_RESPONSE;
    int code = (rest[4] - '0') * 100 + (rest[5] - '0') * 10 + (rest[6] - '0');
    if (code < 100 || code > 599) return HDR_PARSE_BAD_RESPONSE;

    h.type = HEADER_RESPONSE;
    h.code = code;
    h.version = (iequals(proto, "HTTP") && rest.substr(0, 3) == "1.1") ? 2 : 1;
    ListOptions o;
    o.strict = false;
    o.http10 = iequals(proto, "HTTP") && rest.substr(0, 3) == "1.0";
    if (int rc = list_parse(h, text, o); rc != HDR_PARSE_OK) return rc;
    h.raw.emplace(text.substr(0, header_length(text, text.size())));
    if (code == 401 || code == 407) h.flags |= HDR_AUTH;
    return HDR_PARSE_OK;
}

}  // namespace

std::string header_flags_text(uint32_t flags) {
    static constexpr std::pair<uint32_t, const char*> NAMES[] = {
        {HDR_ALTLIST, "ALTLIST"}, {HDR_LENGTH, "LENGTH"}, {HDR_DEFAULTPORT, "DEFAULTPORT"},
        {HDR_AUTH, "AUTH"},       {HDR_COOKIES, "COOKIES"},
    };
    std::string out;
    for (const auto& [bit, name] : NAMES) {
        if (!(flags & bit)) continue;
        if (!out.empty()) out += '|';
        out += name;
    }
    return out;
}

std::unique_ptr<HEADER> header_new() { return std::make_unique<HEADER>(); }

void http_header_free(HEADER* h) { delete h; }

std::unique_ptr<HEADER> http_header_dup(const HEADER& h) { return std::make_unique<HEADER>(h); }

bool method_is(const HEADER* h, const char* method) { return h && h->method && iequals(*h->method, method); }

bool header_complete(HEADER& h) {
    std::string url = h.proto.value_or("") + "://" + h.host.value_or("") + ":" + std::to_string(h.port) +
                      h.file.value_or("");
    bool fits = url.size() <= HEADER_URL_MAX;
    if (!fits) url.resize(HEADER_URL_MAX);
    h.url = std::move(url);
    return fits;
}

std::size_t header_length(std::string_view text, std::size_t max) {
    // The end is a line feed followed by nothing but carriage returns and
    // another line feed.
    std::size_t limit = std::min(max, text.size());
    const char* base = text.data();
    for (std::size_t i = 0; i < limit;) {
        const void* lf = std::memchr(base + i, '\n', limit - i);
        if (!lf) break;
        std::size_t j = static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
        while (j < limit && base[j] == '\r') j++;
        if (j < limit && base[j] == '\n') return j + 1;
        i = j;
    }
    return limit;
}

int header_type(std::string_view text) {
    return istarts_with(text, "HTTP/") ? HEADER_RESPONSE : HEADER_ORIGIN;
}

int header_parse_status(int result) {
    switch (result) {
    case HDR_PARSE_OK: return 0;
    case HDR_PARSE_URI_TOO_LONG: return 414;
    case HDR_PARSE_TOO_LARGE: return 431;
    case HDR_PARSE_UNSUPPORTED: return 501;
    case HDR_PARSE_BAD_RESPONSE: return 502;
    default: return 400;
    }
}

std::unique_ptr<HEADER> http_header_parse_request(std::string_view text, int* result) {
    auto h = header_new();
    int rc = parse_request(text, *h);
    if (result) *result = rc;
    if (rc == HDR_PARSE_OK) return h;
    putlog(LOG_ERROR | LOG_SECURITY, "malformatted request header");
    return nullptr;
}

std::unique_ptr<HEADER> http_header_parse_response(std::string_view text, int* result) {
    auto h = header_new();
    int rc = parse_response(text, *h);
    if (result) *result = rc;
    if (rc == HDR_PARSE_OK) return h;
    // Only the first line: the rest may carry the origin's cookies.
    std::string_view first = text.substr(0, std::min(text.find('\n'), STATUS_LINE_MAX));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    putlog(LOG_ERROR | LOG_HEADER, "malformatted server response:\n%s",
           log_field(first, LOG_FIELD_PLAIN).c_str());
    return nullptr;
}

int http_header_list_parse(HEADER& h, std::string_view text) {
    ListOptions o;
    o.strict = !is_response_type(h.type);
    o.http10 = o.strict && h.version != 2;
    return list_parse(h, text, o);
}

// ---------------------------------------------------------------- Reading

namespace {

// A whole header that the source already holds, taken in one piece: the
// text through the line before the blank line, and the bytes to skip (the
// blank line included). Only a header the line-by-line reading below would
// return complete and unchanged qualifies; anything else (blank lines before
// it, a line or a total over the limits, no blank line yet) is left to that
// reading.
struct WholeHeader {
    std::size_t text = 0;
    std::size_t skip = 0;
    int lines = 0;
};

std::optional<WholeHeader> whole_header(std::string_view held) {
    WholeHeader w;
    std::size_t at = 0;
    while (at < held.size()) {
        const void* lf = std::memchr(held.data() + at, '\n', held.size() - at);
        if (!lf) return std::nullopt;
        std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - held.data()) + 1;
        std::size_t length = end - at;
        bool blank = length == 1 || (length == 2 && held[at] == '\r');
        if (blank) {
            if (w.lines == 0) return std::nullopt;
            w.text = at;
            w.skip = end;
            return w;
        }
        // The room a line gets below: what is left of HEADER_MAX, plus two.
        if (length > HEADER_MAX - std::min(at, HEADER_MAX) + 2 || end > HEADER_MAX) return std::nullopt;
        w.lines++;
        at = end;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> header_get(HeaderLineSource& source, const HeaderGetOptions& options,
                                      int* status) {
    {
        std::string_view held = source.Buffered(options.timeout < 0 ? -1 : options.timeout * 1000);
        if (std::optional<WholeHeader> w = whole_header(held)) {
            std::string area;
            area.reserve(w->text + 2);
            area.assign(held.data(), w->text);
            area += "\r\n";
            source.Skip(w->skip);
            if (status) *status = HG_COMPLETE;
            if (log_enabled(LOG_DEBUG | LOG_HEADER))
                putlog(LOG_DEBUG | LOG_HEADER, "%s:%d got %d byte %d line headers from %s in %d msec after %d retries",
                       "header_get", __LINE__, static_cast<int>(area.size()), w->lines,
                       std::string(options.peer).c_str(), 0, w->lines + 1);
            return area;
        }
    }
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    auto last_line = started;
    auto ms_since = [](clock::time_point t) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count());
    };

    std::string area, line;
    std::size_t consumed = 0;  // skipped blank lines count too, so endless ones end
    int lines = 0, retries = 0;
    int result = HG_PARTIAL;
    for (;;) {
        retries++;
        int wait = -1;
        if (options.timeout >= 0) {
            long long left = static_cast<long long>(options.timeout) * 1000 - ms_since(last_line);
            wait = static_cast<int>(std::max(0LL, left));
        }
        // Room for one more line, and always for the blank line that ends it.
        std::size_t room = HEADER_MAX - std::min(consumed, HEADER_MAX) + 2;
        HeaderLine got = source.GetLine(line, room, wait);
        if (got == HeaderLine::Again) {
            last_line = clock::now();
            continue;
        }
        if (got != HeaderLine::Line) break;
        last_line = clock::now();
        consumed += line.size();
        if (line == "\n" || line == "\r\n") {
            if (lines == 0) {
                if (consumed > HEADER_MAX) {
                    result = HG_TOO_LARGE;
                    break;
                }
                continue;
            }
            result = HG_COMPLETE;
            break;
        }
        bool cut = line.empty() || line.back() != '\n';
        area += line;
        lines++;
        if (cut || consumed > HEADER_MAX) {
            result = lines == 1 ? HG_FIRST_LINE_TOO_LONG : HG_TOO_LARGE;
            break;
        }
    }

    std::string peer(options.peer);
    int ms = static_cast<int>(ms_since(started));
    if (area.empty()) {
        if (result != HG_TOO_LARGE) result = HG_NONE;
        if (status) *status = result;
        if (options.log_null)
            putlog(LOG_ERROR | LOG_HEADER, "%s:%d got NULL headers from %s in %d msec after %d retries",
                   "header_get", __LINE__, peer.c_str(), ms, retries);
        return std::nullopt;
    }
    if (area.size() > HEADER_MAX) area.resize(HEADER_MAX);
    area += "\r\n";
    if (status) *status = result;
    if (result == HG_COMPLETE) {
        putlog(LOG_DEBUG | LOG_HEADER, "%s:%d got %d byte %d line headers from %s in %d msec after %d retries",
               "header_get", __LINE__, static_cast<int>(area.size()), lines, peer.c_str(), ms, retries);
    } else {
        putlog(LOG_WARNING | LOG_HEADER,
               "%s:%d got %d byte %d line headers from %s in %d msec after %d retries:", "header_get",
               __LINE__, static_cast<int>(area.size()), lines, peer.c_str(), ms, retries);
    }
    return area;
}

bool header_cookie_name(std::string_view name) {
    return istarts_with(name, "Set-Cookie") || istarts_with(name, "Cookie");
}

bool header_member_refill(HEADER& h, std::string_view name, const std::vector<HTTP_HEADER>& kept) {
    const KnownHeader* k = header_cookie_name(name) ? nullptr : find_known(name);
    if (!k || !k->member) return false;
    std::optional<std::string> value;
    switch (k->kind) {
    case Kind::Text:
    case Kind::Authorization:
        // A repeated line replaces the value: the last one left counts.
        for (const HTTP_HEADER& line : kept)
            if (!line.unparsed && iequals(line.name, k->name)) value = line.value;
        break;
    case Kind::WwwAuthenticate:
        for (const HTTP_HEADER& line : kept)
            if (!line.unparsed && iequals(line.name, k->name))
                value = value ? *value + "\r\nWWW-Authenticate: " + line.value : line.value;
        break;
    case Kind::XCache:
        // Only the first line fills the member; later ones are unparsed.
        for (const HTTP_HEADER& line : kept)
            if (!line.unparsed && iequals(line.name, k->name)) {
                value = line.value;
                break;
            }
        break;
    default:
        return false;
    }
    h.*(k->member) = std::move(value);
    return true;
}

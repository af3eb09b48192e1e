// URL commands: reading and writing the labels, taking them out of a
// request, and carrying them to a redirect's Location.

#include "http/urlcommand.h"

#include <strings.h>

#include <algorithm>
#include <memory>

#include "base/connection.h"
#include "base/version.h"
#include "http/body.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/wire.h"
#include "log/log.h"

namespace {

constexpr std::string_view LABEL_PREFIX = "xx--";

bool name_valid(std::string_view name) {
    if (name.empty()) return false;
    for (char ch : name)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
              ch == '-'))
            return false;
    return true;
}

// Options end up in Location lines, log lines and pages: nothing that could
// end a line or a word, or open markup.
bool options_valid(std::string_view options) {
    for (char ch : options) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u <= 0x20 || u == 0x7f || ch == '"' || ch == '<' || ch == '>') return false;
    }
    return true;
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Percent-decodes `raw`; offsets[i] is where decoded byte i starts in `raw`,
// and offsets[decoded.size()] is raw.size(), so a decoded prefix maps back to
// the bytes that were sent. '+' stays: it means a space only in form data.
void decode_mapped(std::string_view raw, std::string& decoded, std::vector<std::size_t>& offsets) {
    decoded.clear();
    offsets.clear();
    for (std::size_t i = 0; i < raw.size();) {
        offsets.push_back(i);
        int hi = -1, lo = -1;
        if (raw[i] == '%' && i + 2 < raw.size() && (hi = hex_value(raw[i + 1])) >= 0 &&
            (lo = hex_value(raw[i + 2])) >= 0) {
            decoded += static_cast<char>(hi * 16 + lo);
            i += 3;
        } else {
            decoded += raw[i];
            i++;
        }
    }
    offsets.push_back(raw.size());
}

// Where the authority of a URL (or a bare authority) starts and how long it
// is: after the first "://" (from the start without one), up to the first
// '/', '?' or '#'.
std::string_view authority_of(std::string_view url, std::size_t* start = nullptr) {
    std::size_t from = url.find("://");
    from = from == std::string_view::npos ? 0 : from + 3;
    if (start) *start = from;
    std::string_view rest = url.substr(from);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// The scheme of a URL reference (RFC 3986 3.1), or empty for a relative one.
std::string_view scheme_of(std::string_view reference) {
    std::size_t colon = reference.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > reference.find_first_of("/?#")) return {};
    std::string_view scheme = reference.substr(0, colon);
    auto alpha = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
    if (!alpha(scheme[0])) return {};
    for (char ch : scheme)
        if (!alpha(ch) && !(ch >= '0' && ch <= '9') && ch != '+' && ch != '-' && ch != '.') return {};
    return scheme;
}

void set_lines(HEADER& r, std::string_view name, const std::string& value) {
    // The lines as received feed the request's CLIENT variables: they say
    // what the request now says.
    for (HTTP_HEADER& line : r.headers)
        if (iequals(line.name, name)) line.value = value;
}

// The host a transparent request names in its Host line, lower case; empty
// when there is none or it does not read.
std::string host_line_host(const HEADER& r) {
    std::string_view host, port;
    if (!r.host_header || !authority_split(*r.host_header, host, port)) return {};
    std::string h(host);
    string_tolower(h);
    return h;
}

// Answers a GET whose Referer carried commands with its own URL, commands
// in front of the host.
void redirect_with(CONNECTION_T* c, const std::vector<url_command_t>& commands, const std::string& host, int port) {
    HEADER& r = *c->request;
    std::string location = r.proto.value_or("http") + "://" + url_command_create(commands) + host + ":" +
                           std::to_string(port) + r.file.value_or("/");
    putlog(LOG_URLCOMMAND, "[IP:%s] redirect with the commands of the referer: %s", c->ip.c_str(),
           url_log_text(location).c_str());
    // A body the request announced is still on the connection: it would be
    // read as the next request.
    if (announces_body(r)) c->client_keepalive = 0;
    redirect_send(c, std::move(location));
}

}  // namespace

std::size_t url_command_scan(std::string_view text, std::vector<url_command_t>* out) {
    std::size_t pos = 0;
    // Once no ']' is left in the text, no later label needs to look for one
    // again: the reading stays linear in the length of the text.
    bool closing_left = true;
    for (;;) {
        std::string_view rest = text.substr(pos);
        if (rest.size() <= LABEL_PREFIX.size() || !iequals(rest.substr(0, LABEL_PREFIX.size()), LABEL_PREFIX)) break;
        std::size_t dot = rest.find('.', LABEL_PREFIX.size());
        if (dot == std::string_view::npos) break;
        std::size_t bracket = rest.substr(0, dot).find('[', LABEL_PREFIX.size());
        std::string_view name;
        std::optional<std::string_view> options;
        std::size_t end = dot;  // the label's closing '.'
        if (bracket != std::string_view::npos) {
            name = rest.substr(LABEL_PREFIX.size(), bracket - LABEL_PREFIX.size());
            std::size_t close = closing_left ? rest.find(']', bracket + 1) : std::string_view::npos;
            if (close == std::string_view::npos) {
                closing_left = false;  // an unclosed '[': the label has no options
            } else {
                // Options may hold dots (a user name); the label then ends at
                // the '.' right after the ']'.
                if (close + 1 >= rest.size() || rest[close + 1] != '.') break;
                options = rest.substr(bracket + 1, close - bracket - 1);
                end = close + 1;
            }
        } else {
            name = rest.substr(LABEL_PREFIX.size(), dot - LABEL_PREFIX.size());
        }
        if (!name_valid(name) || (options && !options_valid(*options))) break;
        if (out && out->size() < URL_COMMANDS_MAX)
            out->push_back({std::string(name), options ? std::optional<std::string>(std::string(*options)) : std::nullopt});
        pos += end + 1;
    }
    return pos;
}

std::vector<url_command_t> url_command_parse(std::string& text) {
    std::vector<url_command_t> list;
    std::size_t length = url_command_scan(text, &list);
    text.erase(0, length);
    return list;
}

std::string url_command_create(const std::vector<url_command_t>& list) {
    std::string out;
    for (const url_command_t& u : list) {
        out += LABEL_PREFIX;
        out += u.name;
        if (u.options) {
            out += '[';
            out += *u.options;
            out += ']';
        }
        out += '.';
    }
    return out;
}

const url_command_t* url_command_find(const std::vector<url_command_t>& list, std::string_view name) {
    for (const url_command_t& u : list)
        if (iequals(u.name, name)) return &u;
    return nullptr;
}

void url_command_log(const std::vector<url_command_t>& list) {
    for (const url_command_t& u : list) {
        if (u.options)
            putlog(LOG_URLCOMMAND, "command: %s, options: %s", u.name.c_str(), u.options->c_str());
        else
            putlog(LOG_URLCOMMAND, "command: %s", u.name.c_str());
    }
}

std::optional<std::string> url_command_add(const CONNECTION_T* c, std::string_view location) {
    if (c->url_commands.empty() || !c->request || !c->request->host || c->request->host->empty())
        return std::nullopt;
    const HEADER& r = *c->request;
    const std::string scheme = r.proto.value_or("http");
    std::string out;
    std::string_view scheme_given = scheme_of(location);
    if (!scheme_given.empty() || location.substr(0, 2) == "//") {
        // An absolute URL keeps its own scheme; only one on the request's
        // scheme may carry the commands (http to https must not turn back).
        std::string_view rest;
        if (!scheme_given.empty()) {
            if (!iequals(scheme_given, scheme) || location.substr(scheme_given.size(), 3) != "://") return std::nullopt;
            rest = location.substr(scheme_given.size() + 3);
        } else {
            rest = location.substr(2);
        }
        std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        std::size_t at = authority.rfind('@');
        std::size_t host_at = at == std::string_view::npos ? 0 : at + 1;
        if (url_command_scan(rest.substr(host_at), nullptr) > 0) return std::nullopt;
        out.reserve(scheme.size() + 3 + rest.size() + 64);
        out += scheme_given.empty() ? std::string_view(scheme) : scheme_given;
        out += "://";
        out += rest.substr(0, host_at);
        out += url_command_create(c->url_commands);
        out += rest.substr(host_at);
    } else {
        out = scheme + "://" + url_command_create(c->url_commands) + *r.host + ":" + std::to_string(r.port);
        std::string_view file = r.file ? std::string_view(*r.file) : std::string_view("/");
        std::string_view path = file.substr(0, file.find_first_of("?#"));
        if (location.empty() || location.front() == '#') {
            out += file;
        } else if (location.front() == '?') {
            out += path;
        } else if (location.front() != '/') {
            std::size_t slash = path.rfind('/');
            out += slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
        }
        out += location;
    }
    if (out.size() > URL_COMMAND_LOCATION_MAX) return std::nullopt;
    return out;
}

bool url_command_referer(std::string& referer, std::vector<url_command_t>& commands) {
    std::size_t start = 0;
    std::string_view raw = authority_of(referer, &start);
    if (raw.empty() || !(raw[0] == 'x' || raw[0] == 'X' || raw[0] == '%')) return false;
    std::string decoded;
    std::vector<std::size_t> offsets;
    decode_mapped(raw, decoded, offsets);
    std::size_t length = url_command_scan(decoded, &commands);
    if (length == 0) return false;
    referer.erase(start, offsets[length]);
    return true;
}

std::string url_command_referer_host(std::string_view referer) {
    std::string_view authority = authority_of(referer);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host, port;
    if (!authority_split(authority, host, port)) return {};
    std::string decoded;
    std::vector<std::size_t> offsets;
    decode_mapped(host, decoded, offsets);
    string_tolower(decoded);
    return decoded;
}

int url_command_extract(CONNECTION_T* c) {
    c->url_commands.clear();
    HEADER* r = c->request.get();
    if (!r || is_interface_request(c, *r)) return URLCMD_CONTINUE;

    if (r->type == HEADER_ORIGIN) {
        if (r->host_header) {
            c->url_commands = url_command_parse(*r->host_header);
            if (!c->url_commands.empty()) {
                if (host_line_host(*r).empty()) return URLCMD_INVALID;
                set_lines(*r, "Host", *r->host_header);
            }
        } else if (r->file && r->file->size() > 1) {
            // No Host line: the commands may stand in the first path
            // segment, which then goes.
            std::string_view file = *r->file;
            std::size_t end = std::min(file.find_first_of("/?", 1), file.size());
            std::string decoded;
            std::vector<std::size_t> offsets;
            decode_mapped(file.substr(1, end - 1), decoded, offsets);
            if (url_command_scan(decoded, &c->url_commands) > 0) {
                std::string rest(file.substr(end));
                if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
                r->file = std::move(rest);
            }
        }
    } else if (r->host) {
        c->url_commands = url_command_parse(*r->host);
        if (!c->url_commands.empty()) {
            if (r->host->empty()) return URLCMD_INVALID;
            header_complete(*r);  // shorter than before: it fits
        }
        // The Host line of a proxy request is not sent on; it loses its
        // labels all the same, for what the request's variables show.
        if (r->host_header) {
            if (std::size_t length = url_command_scan(*r->host_header, nullptr); length > 0) {
                r->host_header->erase(0, length);
                set_lines(*r, "Host", *r->host_header);
            }
        }
    }

    if (r->referer) {
        std::vector<url_command_t> from_referer;
        if (url_command_referer(*r->referer, from_referer)) {
            set_lines(*r, "Referer", *r->referer);
            // A page's commands follow it only to its own host: they must not
            // reach, say, a bypass of the filters for third-party content.
            std::string host = r->type == HEADER_ORIGIN ? host_line_host(*r) : r->host.value_or("");
            if (c->url_commands.empty() && !host.empty() && url_command_referer_host(*r->referer) == host) {
                if (r->method && *r->method == "GET") {
                    int port = r->port;
                    if (r->type == HEADER_ORIGIN) {
                        std::string_view h, p;
                        authority_split(*r->host_header, h, p);
                        port = p.empty() ? protocol_port(r->proto.value_or("http")) : port_value(p);
                    }
                    redirect_with(c, from_referer, host, port);
                    c->url_commands = std::move(from_referer);
                    return URLCMD_ANSWERED;
                }
                c->url_commands = std::move(from_referer);
            }
        }
    }
    return URLCMD_CONTINUE;
}

void bypass_check(CONNECTION_T* c) {
    if (!(c->allow & ALLOW_BYPASS)) return;
    const url_command_t* it = url_command_find(c->url_commands, "bypass");
    if (!it) return;
    if (!it->options) {
        c->bypass = BYPASS_ALL;
        return;
    }
    // The letters are those of BYPASS_NAMES (base/connection.h).
    bool add = true;
    for (char ch : *it->options) {
        if (ch == '+') add = true;
        else if (ch == '-') add = false;
        else
            for (const BypassName& b : BYPASS_NAMES)
                if (b.letter != 0 && b.letter == ch) {
                    if (add) c->bypass |= b.bit;
                    else c->bypass &= ~b.bit;
                }
    }
}

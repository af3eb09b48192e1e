// Redirection: the section's entries, the choice of an entry for a URL,
// the new URL, the 302 answer, the in-place rewrite of a request, and the
// rewrite of a server's Location.
//
// Owns: the section's entries (an immutable snapshot, replaced whole by
// update()) and the process-wide section pointer (written once at
// start-up).

#include "policy/redirect.h"

#include <mutex>
#include <shared_mutex>

#include "base/connection.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/urlcommand.h"
#include "http/wire.h"
#include "log/log.h"
#include "log/logentry.h"
#include "policy/rewrite.h"

// Null until start-up creates the section; while it is null, redirect_request and
// redirect_location do nothing and return 0.
RedirectSection* redirect_section = nullptr;

namespace {

// The positions of an entry's fields; the static_assert below checks that ENTRY_FIELDS lists them
// in this same order, so a new field must be added at the same place in both.
enum : std::size_t {
    F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES, F_PATTERN, F_REPLACEMENT, F_PORT, F_SENDREDIRECT,
    F_ENCODING, F_APPLYTO
};
// As in the rewrite section, option i of a select-many field becomes bit i, so "encode", "decode"
// and "decodepath" line up with REDIRECT_ENCODE_PATH (1), REDIRECT_DECODE_MATCH (2) and
// REDIRECT_DECODE_PATH (4).
constexpr std::string_view ENCODING_OPTIONS[] = {"encode", "decode", "decodepath"};
// A select-one field keeps the index of its option, so this order must match
// REDIRECT_APPLY_LOCATION (0), REDIRECT_APPLY_REQUEST (1) and REDIRECT_APPLY_BOTH (2).
constexpr std::string_view APPLYTO_OPTIONS[] = {"location", "request", "both"};
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {F_PROFILES, "profiles", Field::STRING_LIST},
    {F_PATTERN, "pattern", Field::STRING},
    {F_REPLACEMENT, "replacement", Field::STRING},
    {F_PORT, "port", Field::INT},
    {F_SENDREDIRECT, "sendredirect", Field::BOOL},
    {F_ENCODING, "encoding", Field::STRING_SELECT_MANY, ENCODING_OPTIONS},
    {F_APPLYTO, "applyto", Field::STRING_SELECT_ONE, APPLYTO_OPTIONS},
};
enum : std::size_t { G_ENABLED };
constexpr FieldSpec GLOBAL_FIELDS[] = {{G_ENABLED, "enabled", Field::BOOL}};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// Caseless, multiline, dot matches a line break, extended.
constexpr int PATTERN_OPTIONS = REG_SUB_CASELESS | REG_SUB_MULTILINE | REG_SUB_DOTALL | REG_SUB_EXTENDED;

Redirect redirect_from(const FieldVector& f) {
    Redirect e;
    e.common = EntryProfiles::from_fields(f, F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES);
    e.pattern = f[F_PATTERN].text;
    e.replacement = f[F_REPLACEMENT].text;
    e.port = f[F_PORT].int_value;
    e.sendredirect = f[F_SENDREDIRECT].int_value != 0;
    e.encoding = static_cast<uint32_t>(f[F_ENCODING].int_value);
    e.applyto = f[F_APPLYTO].int_value;
    // An empty pattern leaves regex null, and find skips an entry without a regex.
    if (!e.pattern.empty()) e.regex = reg_sub_compile(e.pattern.c_str(), PATTERN_OPTIONS);
    return e;
}

// Any other applyto value covers neither mode. For example, an entry set to "location" is skipped
// when a request is checked.
bool covers(int applyto, int mode) {
    if (applyto == REDIRECT_APPLY_BOTH) return true;
    if (applyto == REDIRECT_APPLY_REQUEST) return mode == REDIRECT_MODE_REQUEST;
    if (applyto == REDIRECT_APPLY_LOCATION) return mode == REDIRECT_MODE_LOCATION;
    return false;
}

// Where the path of `url` starts: the first '/' after "://", or after the
// start when there is none; npos without one.
std::size_t path_start(std::string_view url) {
    const std::size_t scheme = url.find("://");
    return url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
}

// The request's URL as the entries see it: "proto://host/path", or the
// path alone for a request without a host. The port is never part of it.
std::string request_text(const HEADER& r) {
    // A missing proto is taken as "http". Because the port is left out, a pattern cannot match on
    // it.
    if (r.host && !r.host->empty()) return r.proto.value_or("http") + "://" + *r.host + r.file.value_or("");
    return r.file.value_or("");
}

}  // namespace

// Hex digits are lower case. For example, a space (0x20) becomes "%20" and a carriage return
// becomes "%0d".
std::string url_controls_escape(std::string_view url) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(url.size());
    for (char ch : url) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x21 || byte == 0x7f) {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string redirect_url_build(const Redirect& entry, const RegexMatch& match,
                               std::map<std::string, std::string>& variables) {
    std::string url = reg_sub_parse(match, entry.replacement, variables);
    const std::size_t slash = path_start(url);
    // The '/' itself is kept and only the text after it is changed. If both bits are set, encoding
    // wins. A URL with no path leaves both bits without effect.
    if (slash != std::string::npos && (entry.encoding & (REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH))) {
        std::string_view rest = std::string_view(url).substr(slash + 1);
        std::string path = (entry.encoding & REDIRECT_ENCODE_PATH) ? url_encode(rest) : url_decode(rest);
        url.resize(slash + 1);
        url += path;
    }
    // Escaping runs last, so control bytes that path decoding has just produced are escaped as
    // well.
    return url_controls_escape(url);
}

std::optional<RedirectTarget> RedirectConfig::find(const CONNECTION_T* c, int mode, std::string_view text,
                                                   std::map<std::string, std::string>& variables) const {
    // The decoded text is made at most once, on the first entry that asks for it, and then shared
    // by later ones. The first matching entry wins and the entries after it are not tried.
    if (!enabled || (c->bypass & BYPASS_REDIRECT)) return std::nullopt;
    std::optional<std::string> decoded;
    for (const Redirect& e : entries) {
        if (!e.common.applies(c) || !e.regex || !covers(e.applyto, mode)) continue;
        std::string_view subject = text;
        if (e.encoding & REDIRECT_DECODE_MATCH) {
            if (!decoded) decoded = url_decode(text);
            subject = *decoded;
        }
        std::optional<RegexMatch> match = reg_sub_exec(e.regex.get(), subject);
        if (!match) continue;
        // entry points into this snapshot's vector, so it stays valid only while the caller holds
        // the snapshot.
        return RedirectTarget{&e, redirect_url_build(e, *match, variables)};
    }
    return std::nullopt;
}

InPlace redirect_in_place(HEADER& r, std::string_view url, int port) {
    std::optional<std::string> proto;
    std::string_view rest = url;
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        proto = std::string(url.substr(0, scheme));
        rest = url.substr(scheme + 3);
    }
    // This tests url rather than rest, so a path-only URL is one that has no scheme at all.
    const bool path_only = !url.empty() && url.front() == '/';
    const std::size_t slash = path_only ? 0 : rest.find('/');
    std::optional<std::string> host;
    int new_port = r.port;
    if (!path_only) {
        std::string_view authority = rest.substr(0, slash);
        std::string_view name, digits;
        // Each failure returns before r is touched.
        if (!authority_split(authority, name, digits) || name.empty() || !url_host_valid(name)) return InPlace::Invalid;
        if (!digits.empty()) {
            new_port = port_value(digits);
            if (new_port < 0) return InPlace::Invalid;
        }
        host = std::string(name);
        string_tolower(*host);
    }
    // The entry's own port overrides any port in the URL, but it must still lie in 1-65535.
    if (port != -1) {
        if (port < 1 || port > 65535) return InPlace::Invalid;
        new_port = port;
    }
    std::string file = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));

    // Everything is built and checked in next first, so Invalid or TooLong leaves r exactly as it
    // was.
    HEADER next;  // the URL's members only, tried before the request takes them
    // A CONNECT keeps its own proto and file and takes only host and port.
    next.proto = r.type == HEADER_CONNECT ? r.proto : (proto ? proto : r.proto);
    next.host = host ? host : r.host;
    next.file = r.type == HEADER_CONNECT ? r.file : std::optional<std::string>(file);
    next.port = new_port;
    const bool has_host = next.host && !next.host->empty();
    // A request without a host is not checked, and its url is left as it was.
    if (has_host && !header_complete(next)) return InPlace::TooLong;

    r.proto = std::move(next.proto);
    r.host = std::move(next.host);
    r.file = std::move(next.file);
    r.port = new_port;
    if (has_host) {
        // r.url is taken from next.url, the only place this function can have set it, namely the
        // header_complete check.
        r.url = std::move(next.url);
        if (r.type != HEADER_CONNECT) {
            if (r.type == HEADER_ORIGIN) putlog(LOG_WARNING | LOG_HEADER, "this was a HTTP request, it's now a proxy request");
            r.type = HEADER_PROXY;
        }
    }
    return InPlace::Applied;
}

RedirectSection::RedirectSection() : Section("redirect", 0) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"rule"});
    entries_expect("rule", ENTRY_FIELDS);
    // update must run under the write side of the section's lock. Calling it here means config_
    // holds a snapshot before anyone can read it.
    std::unique_lock<const Section> guard(*this);
    update();
}

void RedirectSection::update() {
    // A fresh config is built and replaces the old one whole, so a reader still holding the old
    // snapshot keeps a consistent view. subsections[0] is "rule", the only subsection expected.
    auto config = std::make_shared<RedirectConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    for (const Item& item : subsections[0].items) config->entries.push_back(redirect_from(item.fields));
    config_.replace(std::move(config));
}

int RedirectSection::redirect_do(CONNECTION_T* c, int mode) {
    HEADER* r = c->request.get();
    if (!r || is_interface_request(c, *r)) return 0;
    HEADER* resp = c->response;
    if (mode == REDIRECT_MODE_LOCATION && (!resp || !resp->location)) return 0;
    // The text is copied because resp->location is overwritten below, and the log lines still need
    // the old value.
    const std::string text = mode == REDIRECT_MODE_LOCATION ? *resp->location : request_text(*r);

    // Chosen and built on a snapshot; nothing is held while answering.
    std::optional<RedirectTarget> target;
    int port = -1;
    bool send = false;
    {
        // The snapshot lives only in this block. port and sendredirect are copied out because
        // target->entry points into it.
        const std::shared_ptr<const RedirectConfig> config = config_.get();
        target = config->find(c, mode, text, c->variables);
        if (!target) return 0;
        port = target->entry->port;
        send = target->entry->sendredirect;
    }
    const std::string& url = target->url;

    // In Location mode the entry's sendredirect and port are ignored, and the result is always 0.
    if (mode == REDIRECT_MODE_LOCATION) {
        putlog(LOG_REDIRECT, "[IP:%s] 302 redirect for %s to %s", c->ip.c_str(), log_url_text(text).c_str(),
               log_url_text(url).c_str());
        resp->location = url;
        return 0;
    }

    if (send && r->type != HEADER_CONNECT) {
        std::string location = url;
        if (!url.empty() && url.front() != '/' && !c->url_commands.empty()) {
            const std::string labels = url_command_create(c->url_commands);
            const std::size_t scheme = url.find("://");
            location = scheme == std::string::npos ? labels + url
                                                   : url.substr(0, scheme + 3) + labels + url.substr(scheme + 3);
        }
        putlog(LOG_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s", c->ip.c_str(),
               log_url_text(text).c_str(), log_url_text(location).c_str());
        // An upload not read yet would be taken for the next request.
        if (c->flags & CONN_UNBUFFERED_POST) c->client_keepalive = 0;
        redirect_send(c, std::move(location));
        // The proxy's own answer, not a refusal: recorded as a page it
        // answers itself (TCP_MISS from DIRECT/velostrim), filter "redirect".
        c->log.set_cachecode(2);
        c->log.filter_name = "redirect";
        // The record is written here because the result 1 ends the request.
        log_write(c);
        return 1;
    }
    // A 302 entry leaves a CONNECT unchanged instead of rewriting it in place.
    if (send) return 0;  // a CONNECT stays a tunnel to the host it named

    switch (redirect_in_place(*r, url, port)) {
        case InPlace::Invalid:
            putlog(LOG_ERROR | LOG_REDIRECT, "[IP:%s] rule for %s gives no valid host and port: %s", c->ip.c_str(),
                   log_url_text(text).c_str(), log_url_text(url).c_str());
            return 0;
        case InPlace::TooLong:
            putlog(LOG_REDIRECT, "[IP:%s] request for %s: the new URL is too long", c->ip.c_str(),
                   log_url_text(text).c_str());
            // The 414 closes the connection, and the result 1 ends the request.
            refuse(c, {.status = 414, .record_status = 414, .close = true});
            return 1;
        case InPlace::Applied:
            break;
    }
    // A request with a host is logged as a full URL, and one without a host as the path alone.
    if (r->host && !r->host->empty())
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s://%s%s", c->ip.c_str(), log_url_text(text).c_str(),
               r->proto.value_or("").c_str(), r->host->c_str(), log_url_text(r->file.value_or("")).c_str());
    else
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s", c->ip.c_str(), log_url_text(text).c_str(),
               log_url_text(r->file.value_or("")).c_str());
    return 0;
}

int redirect_request(CONNECTION_T* c) {
    // A result of 1 means the client was answered here.
    return redirect_section ? redirect_section->redirect_do(c, REDIRECT_MODE_REQUEST) : 0;
}

void redirect_location(CONNECTION_T* c) {
    if (redirect_section) redirect_section->redirect_do(c, REDIRECT_MODE_LOCATION);
}

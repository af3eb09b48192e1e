// The web interface's dispatcher: recognition, permission, form parameters,
// the login and its cookie, the Referer and Origin check, the frame and the
// menu, and the raw resources (templates, the configuration as XML, the
// directory cache).
//
// Owns: the login key (drawn once at start-up, then only read), the table
// of failed logins (login_failures_lock, a leaf), the installed page of
// active connections (an atomic pointer).

#include "ui/interface.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <strings.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>

#include "auth/ldap_profile.h"
#include "base/connection.h"
#include "base/stats.h"
#include "base/version.h"
#include "config/editor.h"
#include "config/general.h"
#include "config/html.h"
#include "config/sync.h"
#include "config/xml.h"
#include "http/form.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/wire.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/relay.h"
#include "net/socket.h"
#include "policy/templates.h"
#include "ui/metrics.h"
#include "ui/status.h"

namespace {

// ---------------------------------------------------------------- the key

unsigned char login_key[32];
std::once_flag login_key_once;

void draw_login_key() {
    if (RAND_bytes(login_key, sizeof login_key) != 1) {
        // Without randomness no token could be trusted: a key nobody can
        // know is still drawn from the clock and the address of the stack,
        // and the failure is logged.
        putlog(LOG_ERROR | LOG_SECURITY, "web interface: no random login key; tokens are weak");
        const uint64_t seed = static_cast<uint64_t>(time(nullptr)) ^ reinterpret_cast<uintptr_t>(&login_key_once);
        for (std::size_t i = 0; i < sizeof login_key; i++) login_key[i] = static_cast<unsigned char>(seed >> (i % 8 * 8));
    }
}

std::string hmac_hex(std::string_view user, std::string_view password, long long expiry) {
    std::call_once(login_key_once, draw_login_key);
    // Lengths first, so that no split of the texts gives the same input.
    std::string message = std::to_string(user.size()) + ":" + std::string(user) + ":" +
                          std::to_string(password.size()) + ":" + std::string(password) + ":" +
                          std::to_string(expiry);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), login_key, sizeof login_key, reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &length);
    OPENSSL_cleanse(message.data(), message.size());
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; i++) {
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------- failed logins

struct Failures {
    time_t start = 0;  // the minute counted from here
    int count = 0;
};
std::mutex login_failures_lock;
std::map<std::string, Failures> login_failures;  // guarded by login_failures_lock
constexpr std::size_t LOGIN_FAILURES_TRACKED = 4096;

// Whether `ip` has used up its attempts of the current minute.
bool login_throttled(const std::string& ip, time_t now) {
    std::lock_guard<std::mutex> guard(login_failures_lock);
    auto it = login_failures.find(ip);
    if (it == login_failures.end()) return false;
    if (now - it->second.start >= 60) {
        login_failures.erase(it);
        return false;
    }
    return it->second.count >= INTERFACE_LOGIN_FAILURES;
}

void login_failed(const std::string& ip, time_t now) {
    std::lock_guard<std::mutex> guard(login_failures_lock);
    if (login_failures.size() >= LOGIN_FAILURES_TRACKED) {
        for (auto it = login_failures.begin(); it != login_failures.end();)
            it = now - it->second.start >= 60 ? login_failures.erase(it) : std::next(it);
        if (login_failures.size() >= LOGIN_FAILURES_TRACKED) login_failures.erase(login_failures.begin());
    }
    Failures& f = login_failures[ip];
    if (now - f.start >= 60) f = Failures{now, 0};
    f.count++;
}

void login_succeeded(const std::string& ip) {
    std::lock_guard<std::mutex> guard(login_failures_lock);
    login_failures.erase(ip);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------- small helpers

std::atomic<interface_page_function> connections_page{nullptr};

bool page_connections(std::string& body, CGIMap& parameters, CONNECTION_T* c) {
    interface_page_function f = connections_page.load(std::memory_order_acquire);
    if (!f) {
        interface_not_available(body, "Active connections");
        return true;
    }
    return f(body, parameters, c);
}

bool istarts(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool iequal(std::string_view a, std::string_view b) { return a.size() == b.size() && istarts(a, b); }

std::string gmt_time(time_t t, const char* format) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, format, &tm);
    return text;
}

// The value of the cookie `name` in the first Cookie line of the request.
std::string request_cookie(const HEADER& r, std::string_view name) {
    for (const HTTP_HEADER& line : r.headers) {
        if (strcasecmp(line.name.c_str(), "Cookie") != 0) continue;
        std::string_view rest = line.value;
        while (!rest.empty()) {
            std::size_t semi = rest.find(';');
            std::string_view pair = rest.substr(0, semi);
            while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
            std::size_t eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
                std::string_view value = pair.substr(eq + 1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
                return std::string(value);
            }
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
        return "";
    }
    return "";
}

// Whether the authority `host[:port]` is the proxy itself on this
// listener: its host name or the listener's address, with this listener's
// port (or none when that is 80).
bool authority_is_proxy(const CONNECTION_T* c, std::string_view authority) {
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        if (!after.empty()) port = after.substr(1);
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (port.empty()) {
        if (c->port != 80) return false;
    } else if (port != std::to_string(c->port)) {
        return false;
    }
    const std::string name = proxy_hostname();
    return (!host.empty() && iequal(host, c->interface)) || (!name.empty() && iequal(host, name));
}

// Whether the authority is the interface host (its port, when named, the
// one a browser uses for it).
bool authority_is_interface(std::string_view authority) {
    if (iequal(authority, INTERFACE_HOST)) return true;
    return iequal(authority, std::string(INTERFACE_HOST) + ":80");
}

// Whether an origin ("http://authority") may act on the interface.
bool origin_acceptable(const CONNECTION_T* c, std::string_view origin) {
    if (!istarts(origin, "http://")) return false;
    std::string_view authority = origin.substr(7);
    return authority_is_interface(authority) || authority_is_proxy(c, authority);
}

// Whether a Referer URL is a page of the interface.
bool referer_acceptable(const CONNECTION_T* c, std::string_view referer) {
    if (!istarts(referer, "http://")) return false;
    std::string_view rest = referer.substr(7);
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority_is_interface(authority)) return true;
    if (!authority_is_proxy(c, authority)) return false;
    // On the proxy's own name only the interface's path counts.
    const std::string prefix = std::string("/") + INTERFACE_HOST;
    if (!istarts(path, prefix)) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/' || path[prefix.size()] == '?';
}

// Whether the request reached the interface by the path-prefix form.
bool by_path_prefix(const HEADER& r) {
    if (r.type != HEADER_ORIGIN || !r.file) return false;
    std::string_view path = *r.file;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return istarts(path, INTERFACE_HOST);
}

// The page path: what follows "/<interface host>" in the path-prefix form,
// else the request's path with its query.
std::string page_path(const HEADER& r) {
    std::string_view path = r.file ? std::string_view(*r.file) : std::string_view("/");
    if (by_path_prefix(r)) {
        if (!path.empty() && path.front() == '/') path.remove_prefix(1);
        path.remove_prefix(std::strlen(INTERFACE_HOST));
    }
    return std::string(path);
}

// The response header every interface page shares.
void frame_headers(HEADER& h, int code) {
    h.type = HEADER_RESPONSE;
    h.version = 2;
    h.code = code;
    h.cache_control = "no-cache";
    h.headers.push_back({1, "Date", gmt_time(time(nullptr), "%a, %d %b %Y %T GMT")});
    h.headers.push_back({1, "X-Frame-Options", "DENY"});
    h.headers.push_back({1, "Content-Security-Policy", "frame-ancestors 'none'"});
}

// Sends the header and `body`; fills the access-log record.
void send_page(CONNECTION_T* c, HEADER& h, const std::string& body, const char* type) {
    if (!c->client || c->client->failed) return;
    h.content_type_full = type;
    h.content_type = type;
    h.content_length = body.size();
    h.flags |= HDR_LENGTH;
    if (header_send(h, c, SIDE_CLIENT, HDR_MODE_CLIENT) < 0) return;
    if (!(c->flags & CONN_HEAD) && !body.empty()) c->client->Write(body.data(), static_cast<ssize_t>(body.size()));
    c->client->Flush();
    c->log.status = h.code;
    c->log.size = body.size();
    c->log.mime = type;
}

// A bare answer that closes the connection (404 for a missing template).
void send_bare(CONNECTION_T* c, int code, const char* reason) {
    c->client_keepalive = 0;
    if (!c->client || c->client->failed) return;
    c->client->PutSock("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", code, reason);
    c->client->Flush();
    c->log.status = code;
    c->log.size = 0;
}

void login_form(std::string& body, std::string_view action, const char* message) {
    body += "<table class=\"bigdialog\">\n<form action=\"";
    body += html_escape(action);
    body += "\" method=\"POST\">\n";
    body += "<tr><td class=\"listhead\" colspan=\"2\" align=\"center\">Web interface login</td></tr>\n";
    if (message) {
        body += "<tr><td colspan=\"2\" align=\"center\">";
        body += message;
        body += "</td></tr>\n";
    }
    body += "<tr class=\"listeven\"><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\"></td></tr>\n"
            "<tr class=\"listodd\"><td>Password</td><td><input type=\"password\" name=\"password\" size=\"80\"></td></tr>\n"
            "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
            "</form>\n</table>\n";
}

// The login cookie, good for an hour. Reached by the path form, the
// cookie is kept to the interface's path: the proxy's own host name or
// address may serve other things on other ports, and cookies know no ports.
std::string login_cookie(const CONNECTION_T* c, time_t now) {
    const long long expiry = static_cast<long long>(now) + 3600;
    const std::string path = by_path_prefix(*c->request) ? std::string("/") + INTERFACE_HOST : std::string("/");
    return "login=" + interface_login_token(c->login_user, c->login_password, expiry) + "; path=" + path +
           "; expires=" + gmt_time(static_cast<time_t>(expiry), "%a, %d-%b-%Y %H:%M:%S GMT") +
           "; HttpOnly; SameSite=Strict";
}

// The login: true when the client may see the pages (with `set_cookie` the
// refreshed or new cookie); false after the form was written into `body`.
// `posted` holds the pairs of a POST body (credentials come from nowhere
// else).
// Whether the request carries a login cookie good for its entry's
// interface credentials now.
bool login_cookie_valid(CONNECTION_T* c, time_t now) {
    const std::string cookie = request_cookie(*c->request, "login");
    return !cookie.empty() &&
           interface_login_token_valid(cookie, c->login_user, c->login_password, static_cast<long long>(now));
}

bool interface_login(CONNECTION_T* c, const CGIMap& posted, std::string& set_cookie, std::string& body,
                     std::string_view action) {
    if (c->login_user.empty() || c->login_password.empty()) return true;
    const time_t now = time(nullptr);
    if (login_cookie_valid(c, now)) {
        set_cookie = login_cookie(c, now);
        return true;
    }
    const char* message = nullptr;
    if (posted.has("username") || posted.has("password")) {
        if (login_throttled(c->ip, now)) {
            putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface login refused: too many failures",
                   c->ip.c_str());
            message = "Too many failed logins; try again in a minute.";
        } else if (equal_constant_time(posted.get("username"), c->login_user) &
                   equal_constant_time(posted.get("password"), c->login_password)) {
            login_succeeded(c->ip);
            putlog(LOG_SECURITY, "[IP: %s] web interface login of %s", c->ip.c_str(), c->login_user.c_str());
            set_cookie = login_cookie(c, now);
            return true;
        } else {
            login_failed(c->ip, now);
            putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface login failed", c->ip.c_str());
        }
    }
    login_form(body, action, message);
    return false;
}

void frame_open(std::string& body, CONNECTION_T* c) {
    body += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n";
    page_text("interface.css", c, body);
    page_text("tooltip", c, body);
    body += "<title>Velostrim ";
    body += VELOSTRIM_VERSION;
    body += " web interface for ";
    body += html_escape(proxy_hostname());
    body += "</title></head>\n<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n";
    page_text("interfacehead", c, body);
    body += "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n<tr><td align=\"center\">\n";
}

void frame_close(std::string& body) { body += "</td></tr></table></body></html>\n"; }

void menu(std::string& body) {
    static const char* const links[4][4][2] = {
        {{"connections", "Active connections"}, {"stats", "Statistics"}, {"dnscache", "DNS cache"},
         {"headers", "Show headers"}},
        {{"cache", "View cache entries"}, {"pool", "Connection pool"}, {"prefetch", "Prefetch queue"},
         {"urlbl", "URL blacklist"}},
        {{"config", "Config"}, {"log", "View log entries"}, {"save", "Save settings"}, {"load", "Load settings"}},
        {{"ldap", "Show LDAP Profiles"}, {"cprofile", "Test cProfiles"}, {nullptr, nullptr}, {nullptr, nullptr}},
    };
    body += "<table class=\"menu\">\n<tr><td class=\"topmenu\" colspan=\"4\" align=\"center\">Top Menu</td></tr>\n";
    for (const auto& row : links) {
        body += "<tr>";
        for (const auto& cell : row) {
            if (!cell[0]) {
                body += "<td></td>";
                continue;
            }
            body += "<td><a href=\"";
            body += cell[0];
            body += "\">";
            body += cell[1];
            body += "</a></td>";
        }
        body += "</tr>\n";
    }
    body += "</table><br>\n";
}

// Whether the table path `path` is asked for by `page` (the page path
// without its query when one was read, else the whole page path).
bool page_matches(const InterfacePage& p, std::string_view page, bool query_read) {
    if (!query_read || p.acting) return iequal(page, p.path);
    return istarts(p.path, page);
}

// The pages of the raw resources and of "/userstats" record themselves;
// this is the record of a refused request.
// Serves the configuration as XML: built under the document's lock, sent
// after it is released (a client that reads slowly holds no lock).
void send_xml(CONNECTION_T* c, const std::string& set_cookie) {
    std::string text;
    time_t loaded = 0;
    {
        std::lock_guard<std::mutex> guard(documentlock);
        config_xml_build();
        std::ostringstream out;
        document.save(out, "  ");
        text = out.str();
        loaded = documentsynctime;
    }
    HEADER h;
    frame_headers(h, 200);
    h.last_modified = gmt_time(loaded, "%a, %d %b %Y %T GMT");
    // With a shared key the document is signed, date and all, so a slave
    // takes only what this master served.
    if (sync_key_present()) h.headers.push_back({1, SYNC_SIGNATURE_HEADER, sync_signature(*h.last_modified, text)});
    if (!set_cookie.empty()) h.headers.push_back({1, "Set-Cookie", set_cookie});
    c->client_keepalive = 0;
    send_page(c, h, text, "text/xml");
}

// Whether the client may read "/metrics": with interface credentials on its
// access entry, a login cookie or, for a scraper that keeps no cookie,
// Basic credentials with the same user and password (failures count
// towards the same per-address limit as logins).
bool metrics_allowed(CONNECTION_T* c) {
    if (c->login_user.empty() || c->login_password.empty()) return true;
    const time_t now = time(nullptr);
    if (login_cookie_valid(c, now)) return true;
    const std::optional<std::string>& given = c->request->authorization;
    if (!given || given->size() < 6 || strncasecmp(given->c_str(), "Basic ", 6) != 0) return false;
    if (login_throttled(c->ip, now)) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] metrics refused: too many failed logins", c->ip.c_str());
        return false;
    }
    std::string_view encoded(*given);
    encoded.remove_prefix(6);
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    const std::optional<std::string> pair = from64tobits(encoded);
    const std::size_t colon = pair ? pair->find(':') : std::string::npos;
    if (colon != std::string::npos &&
        (equal_constant_time(std::string_view(*pair).substr(0, colon), c->login_user) &
         equal_constant_time(std::string_view(*pair).substr(colon + 1), c->login_password)))
        return true;
    login_failed(c->ip, now);
    putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] metrics: credentials refused", c->ip.c_str());
    return false;
}

void send_metrics(CONNECTION_T* c) {
    HEADER h;
    c->client_keepalive = 0;
    if (!metrics_allowed(c)) {
        frame_headers(h, 401);
        h.headers.push_back({1, "WWW-Authenticate", "Basic realm=\"Velostrim metrics\""});
        send_page(c, h, "credentials needed\n", "text/plain; charset=utf-8");
        return;
    }
    frame_headers(h, 200);
    send_page(c, h, metrics_text(), "text/plain; version=0.0.4; charset=utf-8");
}

void send_ldapcache(CONNECTION_T* c, const std::string& set_cookie) {
    HEADER h;
    frame_headers(h, 200);
    h.last_modified = gmt_time(time(nullptr), "%a, %d %b %Y %T GMT");
    if (!set_cookie.empty()) h.headers.push_back({1, "Set-Cookie", set_cookie});
    c->client_keepalive = 0;
    send_page(c, h, ldap_cache_text(), "text/xml");
}

}  // namespace

// ---------------------------------------------------------------- the table

const InterfacePage interface_pages[] = {
    {"/connections", page_connections, false},
    {"/dnscache", interface_page_dnscache, false},
    {"/headers", interface_page_headers, false},
    {"/config", interface_page_config, true},
    {"/save", interface_page_save, true},
    {"/load", interface_page_load, true},
    {"/log", interface_page_log, true},
    {"/cache", interface_page_cache, true},
    {"/pool", interface_page_pool, false},
    {"/prefetch", interface_page_prefetch, true},
    {"/stats", interface_page_stats, false},
    {"/urlbl", interface_page_urlbl, false},
    {"/ldap", interface_page_ldap, false},
    {"/cprofile", interface_page_cprofile, true},
    {nullptr, nullptr, false},
};

void interface_connections_install(interface_page_function f) {
    connections_page.store(f, std::memory_order_release);
}

void interface_init() { std::call_once(login_key_once, draw_login_key); }

std::string interface_login_token(std::string_view user, std::string_view password, long long expiry) {
    return std::to_string(expiry) + "." + hmac_hex(user, password, expiry);
}

bool interface_login_token_valid(std::string_view token, std::string_view user, std::string_view password,
                                 long long now) {
    const std::size_t dot = token.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 19) return false;
    long long expiry = 0;
    for (char ch : token.substr(0, dot)) {
        if (ch < '0' || ch > '9') return false;
        expiry = expiry * 10 + (ch - '0');
    }
    // A token from the future beyond one hour was not made here.
    if (expiry <= now || expiry > now + 3600) return false;
    return equal_constant_time(token.substr(dot + 1), hmac_hex(user, password, expiry));
}

bool interface_request(CONNECTION_T* c) { return isthis_interface_request(c); }

bool interface_body_refused(CONNECTION_T* c) {
    if (!c || !c->request) return false;
    const HEADER& r = *c->request;
    const bool too_large = ((r.flags & HDR_LENGTH) && !r.chunked && r.content_length > INTERFACE_BODY_MAX) ||
                           (c->post_body && c->post_body->size > INTERFACE_BODY_MAX) ||
                           (r.chunked && (c->flags & CONN_UNBUFFERED_POST));
    if (!too_large) return false;
    putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface request body too large", c->ip.c_str());
    refuse(c, {.status = 413, .record_status = 413, .close = true});
    return true;
}

bool interface_check_referer(CONNECTION_T* c) {
    return request_from_page(
        c, "web interface", [c](std::string_view origin) { return origin_acceptable(c, origin); },
        [c](std::string_view referer) { return referer_acceptable(c, referer); });
}

void interface_handle_request(CONNECTION_T* c) {
    if (!c || !c->request || !c->client) return;
    HEADER& r = *c->request;
    const std::string path = page_path(r);
    // A body too large for the upload buffer is read only by a page that
    // wants it; otherwise the connection closes after the answer.
    const bool post = r.method && strcasecmp(r.method->c_str(), "POST") == 0;
    if ((c->flags & CONN_UNBUFFERED_POST) && !post) c->client_keepalive = 0;
    const std::string_view base = std::string_view(path).substr(0, path.find('?'));

    // 1: templates, for the pages' images and style sheets.
    if (istarts(path, "/template")) {
        std::string_view name;
        if (istarts(path, "/template/")) name = base.substr(std::strlen("/template/"));
        c->log.set_cachecode(9);
        c->log.set_peercode(1);
        c->log.peer_host = "velostrim";
        if (c->flags & CONN_UNBUFFERED_POST) c->client_keepalive = 0;
        if (name.empty() || !template_section || !template_section->send(name, c, 200))
            send_bare(c, 404, "Not Found");
        return;
    }

    // 2: the permission ("/userstats" is every admitted user's own page).
    const bool userstats = iequal(base, "/userstats");
    if (!userstats && !(c->allow & ALLOW_INTERFACE)) {
        putlog(LOG_SECURITY, "[IP:%s] web interface access not allowed", c->ip.c_str());
        refuse(c, {.page = "noaccess", .close = true});
        return;
    }

    // Metrics, for scrapers: their own credentials, no frame.
    if (iequal(base, "/metrics")) {
        send_metrics(c);
        return;
    }

    // 4: the path-prefix form without its slash.
    if (by_path_prefix(r) && (path.empty() || path.front() != '/')) {
        HEADER h;
        frame_headers(h, 302);
        h.location = std::string(INTERFACE_HOST) + "/";
        if (c->flags & CONN_UNBUFFERED_POST) c->client_keepalive = 0;
        send_page(c, h, "", "text/html");
        return;
    }

    // Parameters, only from the interface's own pages.
    CGIMap parameters, posted;
    const bool acceptable = interface_check_referer(c);
    bool query_read = false;
    if (acceptable) {
        const std::size_t q = path.find('?');
        if (q != std::string::npos) {
            parameters.parse(std::string_view(path).substr(q + 1));
            query_read = true;
        }
        if (post) {
            posted.parse(request_form_body(c, INTERFACE_BODY_MAX));
            for (const auto& [name, value] : posted.values()) parameters.set(name, value);
        }
    } else if (c->flags & CONN_UNBUFFERED_POST) {
        c->client_keepalive = 0;
    }

    std::string set_cookie, body;
    frame_open(body, c);
    if (userstats) {
        if (c->stats) stats_display(body, *c->stats);
    } else if (interface_login(c, posted, set_cookie, body, r.file.value_or("/"))) {
        // 5, 6: the raw resources, behind the login.
        if (iequal(base, "/ldapcache")) {
            send_ldapcache(c, set_cookie);
            return;
        }
        if (iequal(base, "/xml")) {
            send_xml(c, set_cookie);
            return;
        }
        menu(body);
        const std::string_view asked = query_read ? base : std::string_view(path);
        for (const InterfacePage* p = interface_pages; p->path; p++) {
            if (!page_matches(*p, asked, query_read)) continue;
            if (!p->function(body, parameters, c))
                putlog(LOG_WARNING | LOG_REQUEST, "web interface page %s could not be built", p->path);
        }
    }
    frame_close(body);
    HEADER h;
    frame_headers(h, 200);
    if (!set_cookie.empty()) h.headers.push_back({1, "Set-Cookie", set_cookie});
    send_page(c, h, body, "text/html");
}

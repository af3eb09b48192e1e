// The page sender of the protocol handlers, the sender of complete pages
// built by the proxy, and the recognition of web-interface requests.
//
// Owns: the installed sender and text function (written at start-up, read by
// workers).

#include "http/pages.h"

#include <strings.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/connection.h"
#include "base/version.h"
#include "config/general.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/wire.h"
#include "net/filebuf.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {
std::atomic<page_sender_function> sender{nullptr};
std::atomic<page_text_function> texter{nullptr};
std::atomic<raw_page_function> raw_page{nullptr};
std::atomic<exchange_page_function> exchange_page{nullptr};
}  // namespace

void page_sender_install(page_sender_function f) { sender.store(f, std::memory_order_release); }

bool page_send(std::string_view name, CONNECTION_T* connection, int status) {
    page_sender_function f = sender.load(std::memory_order_acquire);
    return f && f(name, connection, status);
}

void refusal_note(CONNECTION_T* c, const Refusal& r) {
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    if (!r.filter.empty()) c->variables["FILTER"] = std::string(r.filter);
    if (!r.reason.empty()) c->variables["REASON"] = std::string(r.reason);
    c->log.set_cachecode(r.cache_code);
    c->log.set_peercode(1);
    if (r.cache_code == REFUSAL_DENIED) c->log.peer_host = "velostrim";
    c->log.status = r.record_status;
    c->log.size = r.record_size.value_or(0);
    c->log.filter_name = std::string(r.log_filter);
    c->log.filter_reason = std::string(r.log_reason);
}

namespace {

// A status line and no body, and the connection closes after it.
bool send_bare(CONNECTION_T* c, int status) {
    c->client_keepalive = 0;
    if ((c->flags & CONN_NOCLIENT) || !c->client || c->client->failed) return false;
    c->client->PutSock("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                       code_to_error(status));
    c->client->Flush();
    return !c->client->failed;
}

}  // namespace

void redirect_send(CONNECTION_T* c, std::string location) {
    std::unique_ptr<HEADER> answer = header_new();
    answer->type = HEADER_RESPONSE;
    answer->code = 302;
    answer->location = std::move(location);
    answer->flags |= HDR_LENGTH;
    header_send(*answer, c, SIDE_CLIENT, HDR_MODE_CLIENT);
    c->log.set_peercode(1);
    c->log.peer_host = "velostrim";
    c->log.status = 302;
    c->log.size = 0;
}

bool refuse(CONNECTION_T* c, const Refusal& r) {
    refusal_note(c, r);
    bool sent = !r.page.empty() && page_send(r.page, c, r.status);
    // Without its page (none configured, the templates not loaded) the
    // refusal still gets an answer: its status, bare.
    if (!sent) sent = send_bare(c, r.page.empty() ? r.status : r.record_status);
    if (!sent || r.close) c->client_keepalive = 0;
    // The page's sender fills the record as for any page it sends: the
    // record shows the refusal's codes and status, and the bytes of the page
    // unless the refusal names a size of its own.
    const uint64_t page_size = c->log.size;
    refusal_note(c, r);
    if (!r.record_size) c->log.size = page_size;
    if (!r.record_mime.empty()) c->log.mime = std::string(r.record_mime);
    log_write(c);
    return sent;
}

void page_text_install(page_text_function f) { texter.store(f, std::memory_order_release); }

bool page_text(std::string_view name, CONNECTION_T* connection, std::string& out) {
    page_text_function f = texter.load(std::memory_order_acquire);
    return f && f(name, connection, out);
}

void raw_page_install(raw_page_function f) { raw_page.store(f, std::memory_order_release); }

bool raw_page_send(CONNECTION_T* connection, const Filebuf& body) {
    raw_page_function f = raw_page.load(std::memory_order_acquire);
    return f && f(connection, body);
}

void exchange_page_install(exchange_page_function f) { exchange_page.store(f, std::memory_order_release); }

bool exchange_page_send(std::string_view command, CONNECTION_T* connection) {
    exchange_page_function f = exchange_page.load(std::memory_order_acquire);
    return f && f(command, connection);
}

bool interface_send_response(CONNECTION_T* c, const Filebuf& body) {
    if (!c || (c->flags & CONN_NOCLIENT) || !c->client || c->client->failed) return false;
    HEADER h;
    h.type = HEADER_RESPONSE;
    h.version = 2;
    h.code = 200;
    h.content_type_full = "text/html";
    h.content_type = "text/html";
    h.cache_control = "no-cache";
    // No other site may show the proxy's own pages in a frame.
    h.headers.push_back({1, "X-Frame-Options", "DENY"});
    h.headers.push_back({1, "Content-Security-Policy", "frame-ancestors 'none'"});
    h.content_length = body.size;
    h.flags |= HDR_LENGTH;
    if (header_send(h, c, SIDE_CLIENT, HDR_MODE_CLIENT) < 0) return false;
    if (!(c->flags & CONN_HEAD) && body.size > 0) net_filebuf_send(body, c, RELAY_TO_CLIENT);
    c->log.status = 200;
    c->log.size = body.size;
    c->log.mime = "text/html";
    return true;
}

namespace {

bool host_equal(std::string_view a, std::string_view b) {
    return !a.empty() && a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the Host line names the interface host (with any port or none).
bool host_line_is_interface(const HEADER& r) {
    if (!r.host_header) return false;
    std::string_view host, port;
    if (!authority_split(*r.host_header, host, port)) return false;
    return host_equal(host, INTERFACE_HOST);
}

}  // namespace

bool is_interface_request(const HEADER& r) {
    const std::string_view name = INTERFACE_HOST;
    if (r.type == HEADER_ORIGIN) {
        std::string_view path = r.file ? std::string_view(*r.file) : std::string_view();
        if (!path.empty() && path.front() == '/') path.remove_prefix(1);
        if (path.size() >= name.size() && strncasecmp(path.data(), name.data(), name.size()) == 0) return true;
        return host_line_is_interface(r);
    }
    return r.host && strcasecmp(r.host->c_str(), INTERFACE_HOST) == 0;
}

namespace {

// Whether the Host line of an origin-form request leaves the interface to
// its path: no Host, the interface host, or the proxy itself (its host
// name or the listener's address, with this listener's port when one is
// named). Any other host is a site the request is meant for.
bool host_is_proxy(const CONNECTION_T* c, const HEADER& r) {
    if (!r.host_header || r.host_header->empty()) return true;
    std::string_view authority = *r.host_header, host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            port = authority.substr(close + 2);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host_equal(host, INTERFACE_HOST)) return true;
    if (!port.empty() && port != std::to_string(c->port)) return false;
    return host_equal(host, c->interface) || host_equal(host, proxy_hostname());
}

}  // namespace

bool is_interface_request(const CONNECTION_T* c, const HEADER& r) {
    if (!is_interface_request(r)) return false;
    return r.type != HEADER_ORIGIN || host_line_is_interface(r) || host_is_proxy(c, r);
}

bool isthis_interface_request(CONNECTION_T* c) {
    if (!c || !c->request) return false;
    HEADER& r = *c->request;
    if (!is_interface_request(c, r)) return false;
    // A transparent request that names the interface in its Host line (what
    // a browser sends when its traffic reaches the proxy without a proxy
    // setting) is served as a proxy request for the interface host: its path
    // is the page. Its host is set here, so every later look at the request
    // still sees the interface's and nothing takes it for a site to fetch.
    if (r.type == HEADER_ORIGIN && host_line_is_interface(r)) {
        r.type = HEADER_PROXY;
        r.proto = "http";
        r.host = INTERFACE_HOST;
        r.port = 80;
        r.flags |= HDR_DEFAULTPORT;
        header_complete(r);
    }
    return true;
}

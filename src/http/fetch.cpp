// The internal HTTP client: one GET on an internal connection record.
//
// Owns nothing beyond a call: the connection record, the request and (unless
// handed to the caller) the response are freed before http_fetch returns; a
// kept upstream connection goes to the upstream pool. No locks of its own.

#include "http/fetch.h"

#include <memory>
#include <string>

#include <strings.h>

#include "base/connection.h"
#include "base/global.h"
#include "http/body.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/proto_http.h"
#include "http/record.h"
#include "http/upstream.h"
#include "http/url.h"
#include "http/wire.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"

HTTPRESPONSE::HTTPRESPONSE() = default;
HTTPRESPONSE::~HTTPRESPONSE() = default;

void httpresponse_free(HTTPRESPONSE* response) { delete response; }

namespace {

// Interim (1xx) answers read past before the final one.
constexpr int FETCH_INTERIM_MAX = 8;

// The connection record of one fetch, freed with everything it holds; its
// upstream socket is closed unless it was given to the pool. The response
// being read is bound as the record's while the fetch runs.
struct FetchConnection {
    std::unique_ptr<CONNECTION_T> c{connection_new()};
    std::unique_ptr<HEADER> response;
    ResponseBinding bound{c.get(), nullptr};
    ~FetchConnection() {
        if (c->server) net_linger_off(c->server->fd);
    }
};

std::unique_ptr<HEADER> fetch_request(const URL& url, const std::vector<HTTP_HEADER>* headers) {
    std::unique_ptr<HEADER> r = get_request_new(url);
    r->username = url.username;
    r->password = url.password;
    if (headers)
        r->headers = *headers;
    else
        r->headers.push_back({1, "User-Agent", HTTP_FETCH_USER_AGENT});
    if (url.username && url.password) {
        r->authorization = "Basic " + to64frombits(*url.username + ":" + *url.password);
        r->flags |= HDR_AUTH;
    }
    (void)header_complete(*r);
    return r;
}

// Sends the request and reads the response header; a connection from the
// pool that gives no answer is replaced by a fresh one once (it may have
// been closed by the server while idle).
std::optional<std::string> exchange(CONNECTION_T* c, int timeout) {
    for (int attempt = 0; attempt < 2; attempt++) {
        std::optional<std::string> text;
        int status = HG_NONE;
        if (header_send(*c->request, c, SIDE_SERVER, HDR_MODE_ORIGIN) >= 0)
            text = header_get(c, SIDE_SERVER, timeout, &status);
        if (text && status == HG_COMPLETE) return text;
        if (text || !(c->flags & CONN_REUSED)) return std::nullopt;
        c->flags &= ~CONN_FAILED;
        if (protocol_reconnect(c) < 0) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<HTTPRESPONSE> http_fetch(const URL& url, const std::vector<HTTP_HEADER>* headers,
                                         const FetchLimits& limits) {
    const std::string shown = url_log_text(url_create(url));
    if (url.proto != "http" && url.proto != "https") {
        putlog(LOG_ERROR | LOG_NETWORK, "internal client: %s: scheme not supported", shown.c_str());
        return nullptr;
    }
    FetchConnection f;
    CONNECTION_T* c = f.c.get();
    c->flags = CONN_NOCLIENT | CONN_INTERNAL;
    c->ip = "127.0.0.1";
    c->interface = "127.0.0.1";
    c->forward_type = 4;
    c->ctimeout = limits.ctimeout > 0 ? limits.ctimeout : 60;
    c->timeout = limits.timeout > 0 ? limits.timeout : 60;
    c->request = fetch_request(url, headers);

    if (protocol_start(c) < 0) {
        putlog(LOG_DEBUG | LOG_NETWORK, "internal client: no connection for %s", shown.c_str());
        c->server_keepalive = 0;
        return nullptr;
    }
    std::optional<std::string> text = exchange(c, c->timeout);
    for (int interim = 0; text; interim++) {
        f.response = http_header_parse_response(*text);
        f.bound.bind(f.response.get());
        if (!f.response || f.response->code < 100 || f.response->code >= 200 || f.response->code == 101) break;
        if (interim == FETCH_INTERIM_MAX) {
            f.response.reset();
            break;
        }
        int status = HG_NONE;
        text = header_get(c, SIDE_SERVER, c->timeout, &status);
        if (text && status != HG_COMPLETE) text.reset();
    }
    if (!text || !f.response || f.response->code == 101 || f.response->code < 200) {
        putlog(LOG_DEBUG | LOG_NETWORK, "internal client: no response header for %s", shown.c_str());
        return nullptr;
    }
    std::unique_ptr<Filebuf> body = http_transfer_filebuf_max(c, SIDE_SERVER, limits.max_body);
    if (!body) {
        if (c->flags & CONN_FAILED)
            putlog(LOG_ERROR | LOG_NETWORK, "internal client: response from %s broke off", shown.c_str());
        else
            putlog(LOG_ERROR | LOG_NETWORK, "internal client: response from %s exceeds %llu bytes", shown.c_str(),
                   static_cast<unsigned long long>(limits.max_body));
        return nullptr;
    }
    keepalive_check_server(c);
    Socket* s = c->server.get();
    if (limits.pool && c->server_keepalive == 1 && s && !s->failed && s->rbuf_len == 0 &&
        !(c->flags & CONN_FAILED) && global && global->serverpool) {
        const std::string scheme = (c->flags & CONN_HTTPS_UPSTREAM) ? "https" : url.proto;
        const unsigned owner = c->private_id < 0 ? SERVERPOOL_SHARED : static_cast<unsigned>(c->private_id);
        global->serverpool->Add(std::move(c->server), scheme, url.host, url.port, url.username, url.password,
                                owner);
    }
    auto result = std::make_unique<HTTPRESPONSE>();
    result->header = std::move(f.response);
    result->body = std::move(body);
    return result;
}

std::unique_ptr<HEADER> get_request_new(const URL& url) {
    std::unique_ptr<HEADER> r = header_new();
    r->type = HEADER_PROXY;
    r->version = 2;
    r->method = "GET";
    r->proto = url.proto;
    r->host = url.host;
    r->port = url.port;
    r->file = url.file.empty() ? "/" : url.file;
    return r;
}

namespace {

// Fetches the document `text` names for the configuration's loaders; null
// when nothing usable came, and `valid` false when `text` is no URL.
std::unique_ptr<HTTPRESPONSE> fetch_document(const std::string& text, const FetchLimits& limits, bool& valid) {
    std::unique_ptr<URL> url = url_parse(text);
    valid = url && !url->host.empty();
    if (!valid) return nullptr;
    return http_fetch(*url, nullptr, limits);
}

}  // namespace

ConfigFetchResult fetch_configuration(const std::string& text) {
    ConfigFetchResult result;
    FetchLimits limits;
    limits.pool = false;
    std::unique_ptr<HTTPRESPONSE> response = fetch_document(text, limits, result.url_valid);
    if (!response) return result;
    result.answered = true;
    result.status = response->header->code;
    if (response->body && response->body->size > 0) result.body.assign(response->body->data, response->body->size);
    return result;
}

SyncFetchResult fetch_master_configuration(const std::string& text) {
    SyncFetchResult result;
    // Short waits: a master that is down or silent is tried again at the
    // next interval, and the slave keeps the copy it has meanwhile.
    FetchLimits limits;
    limits.ctimeout = SYNC_FETCH_CONNECT_TIMEOUT;
    limits.timeout = SYNC_FETCH_TIMEOUT;
    limits.max_body = SYNC_FETCH_BODY_MAX;
    limits.pool = false;
    std::unique_ptr<HTTPRESPONSE> response = fetch_document(text, limits, result.url_valid);
    if (!response) return result;
    result.answered = true;
    result.status = response->header->code;
    if (response->header->last_modified) result.last_modified = *response->header->last_modified;
    for (const HTTP_HEADER& line : response->header->headers)
        if (!strcasecmp(line.name.c_str(), SYNC_SIGNATURE_HEADER)) result.signature = line.value;
    if (response->body && response->body->size > 0) result.body.assign(response->body->data, response->body->size);
    return result;
}

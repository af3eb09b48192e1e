// The connection record: creation, the flag names for debug lines, and its
// release.

#include "core/connection.h"

#include <cstring>
#include <utility>

#include "core/global.h"
#include "core/settings.h"
#include "http/header.h"
#include "http/header_write.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/serverpool.h"
#include "net/socket.h"


// Every entry of categories starts at -1 instead of zero.
CONNECTION_T::CONNECTION_T() {
    for (int& c : categories) c = -1;
}

CONNECTION_T::~CONNECTION_T() = default;

CONNECTION_T* connection_new() { return new CONNECTION_T(); }

// Gathers into one context what the header writer needs from this connection. Proxy authorization
// from the client may be passed on only when no forward user or password is set and no credentials
// have been used (AUTH_CREDENTIALS_USED). The request fields are filled only when a request
// exists, with the host empty when the request has none.
HeaderWriteContext write_context(const CONNECTION_T* c) {
    HeaderWriteContext ctx;
    ctx.transparent = (c->flags & CONN_TRANSPARENT) != 0;
    if (!c->forward_auth.empty()) ctx.forward_auth = c->forward_auth;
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
    return ctx;
}

void log_write(CONNECTION_T* c) {
    // One record per request, however many stages say it ended there.
    if (c->log.written) return;
    // The flag is set before either write, so the access and Apache-format records are each
    // written once per connection record.
    c->log.written = true;
    c->log.Write();
    c->log.apache_Write();
}

// A null connection is ignored. The server pool's tunnel for this client is closed only when
// private_id is not negative, equals clientid, and the global server pool exists. The check for a
// negative value comes before the unsigned cast, so a negative private_id never matches.
void connection_free(CONNECTION_T* c) {
    if (!c) return;
    // Upstream connections private to this client go with it.
    if (c->private_id >= 0 && static_cast<unsigned>(c->private_id) == c->clientid && global && global->serverpool)
        global->serverpool->CloseMyTunnel(c->clientid);
    delete c;
}

// Names the set bits in table order, joined by '|'. For example, CONN_BUFFER|CONN_HEAD gives
// "BUFFER|HEAD". Bits missing from the table are left out, and no listed bit gives an empty
// string.
std::string connection_flags_text(uint32_t flags) {
    static constexpr struct {
        uint32_t bit;
        const char* name;
    } names[] = {
        {CONN_BUFFER, "BUFFER"},       {CONN_VALIDATE, "VALIDATE"},
        {CONN_VALIDATED, "VALIDATED"}, {CONN_STORE, "STORE"},
        {CONN_PROXYAUTH_TRIED, "PROXYAUTH_TRIED"}, {CONN_OFFLINE, "OFFLINE"},
        {CONN_FILTER, "FILTER"},       {CONN_REUSED, "REUSED"},
        {CONN_LIMIT_CACHED, "LIMIT_CACHED"}, {CONN_PREFETCH, "PREFETCH"},
        {CONN_ENCODED, "ENCODED"},     {CONN_FAILED, "FAILED"},
        {0x1000, "HTTPS"},             {CONN_HTTPS_UPSTREAM, "HTTPS_UPSTREAM"},
        {CONN_NOCLIENT, "NOCLIENT"},   {CONN_INTERNAL, "INTERNAL"},
        {CONN_HEAD, "HEAD"},           {CONN_CARP, "CARP"},
        {CONN_UNBUFFERED_POST, "UNBUFFERED_POST"}, {CONN_TRANSPARENT, "TRANSPARENT"},
    };
    std::string text;
    for (const auto& n : names)
        if (flags & n.bit) {
            if (!text.empty()) text += '|';
            text += n.name;
        }
    return text;
}

void net_close(CONNECTION_T* c) {
    if (!c) return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests", c->ip.c_str(), static_cast<int>(c->requests));
    // The client socket is released before the record is freed.
    c->client.reset();
    connection_free(c);
}

std::string_view connection_request_host(const CONNECTION_T* c) {
    // The view points into the request's host string, so it is valid only while that request
    // lives. It is empty when there is no request or no host.
    return c->request && c->request->host ? std::string_view(*c->request->host) : std::string_view();
}

int connection_response_code(const CONNECTION_T* c) { return c->response ? c->response->code : -1; }

void connection_respond(CONNECTION_T* c, std::unique_ptr<HEADER> h) {
    c->owned_response = std::move(h);
    // response points into owned_response, so moving in a new header frees the one held before.
    c->response = c->owned_response.get();
}

void connection_response_clear(CONNECTION_T* c) {
    // The borrowed pointer is cleared first, so response never names a header already freed.
    c->response = nullptr;
    c->owned_response.reset();
}

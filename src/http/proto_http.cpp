// The HTTP exchange with the upstream, as named steps.
//
// Owns nothing that outlives a request: the response record it reads lives
// from the response header to the end of protocol_http, bound as the
// connection's meanwhile (ResponseBinding), and the upstream socket belongs
// to the connection (the worker later pools or closes it). No locks of its
// own; sections, the template table and the upstream pool take theirs.
//
// Hop-by-hop header lines never cross the proxy in either direction. An
// upstream that answers out of step (before it had the whole request, a
// protocol switch nobody asked for, more interim answers than any real
// server sends) never keeps its connection.

#include "http/proto_http.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>

#include "base/connection.h"
#include "base/modules.h"
#include "base/settings.h"
#include "base/stats.h"
#include "config/general.h"
#include "http/body.h"
#include "http/cache_access.h"
#include "http/cache_serve.h"
#include "http/content_filters.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/request_side.h"
#include "http/response_side.h"
#include "http/upstream.h"
#include "http/upstream_ntlm.h"
#include "http/urlcommand.h"
#include "http/wire.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

std::atomic<response_profiles_function> response_profiles{nullptr};

// RFC 9110 9.2.2: only these may be sent again without the client asking.
bool idempotent(const HEADER* h) {
    for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (method_is(h, m)) return true;
    return false;
}

// A client that has closed or reset its connection (one that merely sent
// more bytes has not gone).
bool client_gone(const CONNECTION_T* c) {
    if (!c->client || (c->flags & CONN_NOCLIENT)) return false;
    if (c->client->failed) return true;
    struct pollfd p = {c->client->fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace

void response_profiles_install(response_profiles_function f) {
    response_profiles.store(f, std::memory_order_release);
}

void response_profiles_apply(CONNECTION_T* c) {
    if (response_profiles_function f = response_profiles.load(std::memory_order_acquire)) f(c);
}

// ================================================================== keep-alive

void keepalive_check_client(CONNECTION_T* c) {
    if (c->flags & (CONN_FAILED | CONN_NOCLIENT)) {
        c->client_keepalive = 0;
        c->server_keepalive = 0;
        return;
    }
    const HEADER* r = c->request.get();
    c->client_keepalive = r && r->type != HEADER_CONNECT && r->keepalive != 0 && r->proxy_keepalive != 0 ? 1 : 0;
}

void keepalive_check_server(CONNECTION_T* c) {
    const HEADER* r = c->response;
    if (!r) return;
    if (c->flags & CONN_FAILED) {
        c->client_keepalive = 0;
        c->server_keepalive = 0;
    } else if (!(r->flags & HDR_LENGTH) && !r->chunked && response_framing(c) != Framing::None) {
        // The body ends when the upstream closes.
        c->client_keepalive = 0;
        c->server_keepalive = 0;
    } else if (!c->server || c->server->failed || r->keepalive == 0 ||
               (r->code > 200 && r->code < 300 && response_framing(c) != Framing::None)) {
        // A 2xx other than 200 ends the upstream connection when a body
        // follows; a 204, or an answer to HEAD, has none that could be
        // misread.
        c->server_keepalive = 0;
    } else if (c->request && (c->request->keepalive == 0 || c->client_keepalive == 0)) {
        // The request went out with "Connection: close" (RFC 9112 9.6: no
        // further request may follow on it), whatever the upstream answers.
        c->server_keepalive = 0;
    } else {
        c->server_keepalive =
            r->keepalive == 1 || r->proxy_keepalive == 1 || (r->version == 2 && r->keepalive != 0 && r->proxy_keepalive != 0)
                ? 1
                : 0;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d connection->keepalive_server = %d", "keepalive_check_server", __LINE__,
           c->server_keepalive);
}

// ================================================================== reading the response header

namespace {

// A header the upstream cut off or overfilled cannot be trusted, whatever
// its lines say: it becomes an empty text, which no parser accepts.
std::optional<std::string> complete_header(std::optional<std::string> text, int status) {
    if (text && status != HG_COMPLETE) text->clear();
    return text;
}

// One more header from the upstream on the same connection, without a
// retry (an interim answer's successor, or the answer to an expectation).
// The read's outcome is known only once it is done, so it is taken in a
// statement of its own: as arguments of one call, the two would be
// evaluated in an order the language leaves open.
std::optional<std::string> upstream_header(CONNECTION_T* c, int timeout) {
    int status = HG_NONE;
    std::optional<std::string> text = header_get(c, SIDE_SERVER, timeout, &status);
    return complete_header(std::move(text), status);
}

// Interim (1xx) answers taken before the final one; a peer sending more
// is not answering and would keep the worker for as long as it likes.
constexpr int INTERIM_MAX = 32;

// Whether a header text is an interim answer the exchange reads past:
// any 1xx but 101 (RFC 9110 15.2), which nothing here asked for.
bool interim_answer(std::string_view text) {
    return text.size() >= 12 && iequals(text.substr(0, 5), "HTTP/") && text[8] == ' ' && text[9] == '1' &&
           text.compare(9, 3, "101") != 0;
}

}  // namespace

std::optional<std::string> header_get_reconnect(CONNECTION_T* c, int timeout) {
    HEADER* r = c->request.get();
    const std::string name = server_name(c);
    // A connection that was idle before this request may have been closed by
    // the upstream meanwhile; for a request that may be sent twice, a short
    // first wait finds out and the request goes again on a fresh connection.
    // NTLM credentials prove this one connection: on another they are void.
    const bool may_retry = !(c->flags & CONN_UNBUFFERED_POST) && !ntlm_credentials_sent(c) && idempotent(r) &&
                           !(r->chunked && (!c->post_body || c->post_body->size == 0));
    const bool short_wait = may_retry && !announces_body(*r);
    int wait = short_wait ? CLIENT_POOL_TIMEOUT : timeout;
    putlog(LOG_DEBUG | LOG_HEADER, "%s:%d getting headers from server %s timeout: %d", "header_get_reconnect",
           __LINE__, name.c_str(), wait);
    int status = HG_NONE;
    std::optional<std::string> text = header_get(c, SIDE_SERVER, wait, &status);
    if (text) {
        if (log_enabled(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "from server: %s:\n%s", name.c_str(), header_log_text(*text).c_str());
        return complete_header(std::move(text), status);
    }
    if (client_gone(c)) return std::nullopt;
    if (c->server) net_linger_off(c->server->fd);

    if (c->server_keepalive == 0 && !(c->flags & CONN_PROXYAUTH_TRIED)) {
        putlog(LOG_ERROR | LOG_HEADER, "%s:%d got empty headers from SERVER: %s", "header_get_reconnect", __LINE__,
               name.c_str());
        refuse(c, upstream_failure("noconnect", 503));
        c->server_keepalive = 0;
        if (r && r->host) net_dns_purge(r->host->c_str());
        return std::nullopt;
    }
    if (!may_retry) {
        if (c->flags & CONN_UNBUFFERED_POST)
            putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] server: %s dropped connection during direct POST", c->ip.c_str(),
                   name.c_str());
        else
            putlog(LOG_ERROR | LOG_HEADER, "%s:%d got empty headers from SERVER: %s", "header_get_reconnect", __LINE__,
                   name.c_str());
        refuse(c, upstream_failure("noconnect", 503));
        c->server_keepalive = 0;
        return std::nullopt;
    }

    // One more attempt: an upstream that stays silent on a fresh connection
    // as well is not asked a third time.
    if (r && r->host) net_dns_purge(r->host->c_str());
    r->keepalive = 0;
    c->client_keepalive = 0;
    c->server_keepalive = 0;
    int fd = protocol_reconnect(c);
    if (fd < 0) {
        refuse(c, upstream_failure(error_to_template(fd), 503));
        return std::nullopt;
    }
    // The failure was the old connection's.
    c->flags &= ~CONN_FAILED;
    putlog(LOG_WARNING | LOG_HEADER, "%s:%d resending headers to SERVER: %s", "header_get_reconnect", __LINE__,
           name.c_str());
    if (send_request_header(c) && c->post_body && c->post_body->size > 0)
        net_filebuf_send(*c->post_body, c, RELAY_TO_SERVER);
    int unsent = 0;
    if (c->server && net_get_unsent(c->server->fd, &unsent) > 0)
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d unsent: %lu", "header_get_reconnect", __LINE__,
               static_cast<unsigned long>(unsent));
    text = header_get(c, SIDE_SERVER, timeout, &status);
    if (text) {
        if (log_enabled(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "retry successful from server %s:\n%s", name.c_str(),
                   header_log_text(*text).c_str());
        return complete_header(std::move(text), status);
    }
    putlog(LOG_ERROR | LOG_HEADER, "%s:%d retry failed: got empty headers from SERVER: %s", "header_get_reconnect",
           __LINE__, name.c_str());
    c->server_keepalive = 0;
    // A client that has gone gets no page; its record still shows the
    // failure (written by the caller).
    if (client_gone(c))
        refusal_note(c, upstream_failure("noconnect", 503));
    else
        refuse(c, upstream_failure("noconnect", 503));
    return std::nullopt;
}

// ================================================================== the exchange

namespace {

// The response to the 100-continue check of a request whose Expect line
// reached the upstream: a final answer instead of 100 is kept as the
// response. Interim answers read past are counted in `interim`.
std::optional<std::string> expect_continue_check(CONNECTION_T* c, int& interim) {
    HEADER* r = c->request.get();
    auto expect = std::find_if(r->headers.begin(), r->headers.end(),
                               [](const HTTP_HEADER& l) { return l.unparsed && iequals(l.name, "Expect"); });
    if (expect == r->headers.end() || !c->server) return std::nullopt;
    if (log_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "request: %s %s checking for Continue response", r->method.value_or("").c_str(),
               url_log_text(r->url.value_or("")).c_str());
    for (bool answered = false;;) {
        // An upstream that does not know the expectation stays silent; after
        // a second the body goes anyway (RFC 9110 10.1.1), also after other
        // interim answers.
        struct pollfd p = {c->server->fd, POLLIN, 0};
        if (c->server->rbuf_len == 0 && poll(&p, 1, 1000) <= 0) {
            if (!answered)
                putlog(LOG_ERROR | LOG_HEADER, "the server did not respond to the Expect: 100-continue in request headers");
            return std::nullopt;
        }
        std::optional<std::string> text = upstream_header(c, line_timeout(c));
        if (!text) {
            putlog(LOG_ERROR | LOG_HEADER, "the server did not respond to the Expect: 100-continue in request headers");
            return std::nullopt;
        }
        if (text->size() >= 12 && iequals(text->substr(0, 5), "HTTP/") && text->compare(9, 3, "100") == 0) {
            putlog(LOG_REQUEST, "got response to the 100 continue request");
            return std::nullopt;
        }
        // Another interim answer (102, 103, ...) says nothing about the
        // body: dropped, and the wait for 100 goes on. The one past the
        // limit goes to the exchange, which refuses it.
        if (!interim_answer(*text) || ++interim > INTERIM_MAX) return text;
        putlog(LOG_DEBUG | LOG_HEADER, "%s:%d response headers: status code %.3s: must get headers again",
               "expect_continue_check", __LINE__, text->c_str() + 9);
        answered = true;
    }
}

// What a step of the exchange decided: go on to the next one, or (any
// other value) end protocol_http with that result.
constexpr int GO_ON = 0;

// One run of protocol_http: the response record it reads, bound as the
// connection's while the run lasts, and what its steps tell each other.
struct Exchange {
    CONNECTION_T* c;
    HEADER* r;
    CacheAccess* cache;
    std::unique_ptr<HEADER> response;
    ResponseBinding bound;
    // Interim answers read past, those of an expectation included.
    int interim = 0;
    // The upstream answered before it had the whole request: the connection
    // is out of step and is not kept, whatever the answer says.
    bool upstream_spent = false;
    // A request body went out: its answer may take as long as it likes.
    bool waited_body = false;

    Exchange(CONNECTION_T* conn, CacheAccess* access)
        : c(conn), r(conn->request.get()), cache(access), bound(conn, nullptr) {}
    // The upstream proxy's credentials went into this request only.
    ~Exchange() { c->forward_auth.clear(); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void adopt(std::unique_ptr<HEADER> h) {
        response = std::move(h);
        bound.bind(response.get());
    }
    void drop() {
        bound.bind(nullptr);
        response.reset();
    }
    // A failure: the record is written when the client was answered (it
    // then has its status).
    int failed() const {
        if (c->log.status != 0 && !(c->flags & CONN_NOCLIENT)) log_write(c);
        return -1;
    }
    // The upstream sent something unusable: "badresponse" in its place.
    int bad_response() {
        c->server_keepalive = 0;
        refuse(c, upstream_failure("badresponse", 502, REFUSAL_MISS));
        return -1;
    }
};

bool client_failed(const CONNECTION_T* c) { return c->client && c->client->failed && !(c->flags & CONN_NOCLIENT); }

// The request header, with X-Forwarded-For and Via as the general section
// says and no hop-by-hop lines.
void request_send(Exchange& x) {
    CONNECTION_T* c = x.c;
    if (general_section && general_section->xforwardedfor_get(c) == 1) x.r->x_forwarded_for = c->ip;
    if (general_section && general_section->via_get(c) == 1) via_header_update(*x.r, c->interface, c->port);
    hop_by_hop_remove(*x.r);
    send_request_header(c);
}

// The body, unless the upstream already answered the expectation, then the
// text of the upstream's answer into `text`.
int answer_text(Exchange& x, std::optional<std::string>& text) {
    CONNECTION_T* c = x.c;
    text = expect_continue_check(c, x.interim);
    x.waited_body = false;
    if (text) {
        // The body stays unsent: the upstream cannot be reused, and an
        // unread body on the client connection ends it too.
        c->server_keepalive = 0;
        x.upstream_spent = true;
        if ((c->flags & CONN_UNBUFFERED_POST) || !c->post_body) c->client_keepalive = 0;
        return GO_ON;
    }
    if (client_failed(c)) {
        c->client_keepalive = 0;
        c->server_keepalive = 0;
        return -1;
    }
    x.waited_body = send_request_body(c);
    if (client_failed(c)) {
        c->server_keepalive = 0;
        return -1;
    }
    text = header_get_reconnect(c, x.waited_body ? -1 : line_timeout(c));
    return text ? GO_ON : x.failed();
}

// The response header parsed from `text`. Interim answers (1xx but 101) are
// read and dropped, up to INTERIM_MAX of them; each may be followed by the
// next as late as the first answer could come.
int response_parse(Exchange& x, std::optional<std::string> text) {
    CONNECTION_T* c = x.c;
    for (;;) {
        if (text->size() >= 5 && iequals(text->substr(0, 5), "HTTP/") && processors_registered(PROC_RESPHEADER)) {
            Filebuf raw;
            raw.Add(*text);
            run_processors(PROC_RESPHEADER, c, &raw);
            text->assign(raw.data ? raw.data : "", raw.size);
        }
        x.adopt(http_header_parse_response(*text));
        // Nothing asked for a protocol switch (Upgrade never leaves the
        // proxy).
        if (!x.response || x.response->code == 101) {
            putlog(LOG_ERROR | LOG_HEADER, "[IP:%s] NULL or unparasable response headers from server", c->ip.c_str());
            x.drop();
            return x.bad_response();
        }
        if (x.response->code < 100 || x.response->code >= 200) return GO_ON;
        const int code = x.response->code;
        x.drop();
        if (++x.interim > INTERIM_MAX) {
            putlog(LOG_ERROR | LOG_HEADER, "[IP:%s] more than %d interim responses from %s", c->ip.c_str(),
                   INTERIM_MAX, server_name(c).c_str());
            return x.bad_response();
        }
        putlog(LOG_DEBUG | LOG_HEADER, "%s:%d response headers: status code %d: must get headers again",
               "protocol_http", __LINE__, code);
        text = upstream_header(c, x.waited_body ? -1 : line_timeout(c));
        if (!text) return x.bad_response();
    }
}

// The final response header becomes the request's: a connection answered
// with credentials turns private, the SERVER variables and the profiles
// follow the response, and the upstream's keep-alive is decided.
void response_adopt(Exchange& x) {
    CONNECTION_T* c = x.c;
    HEADER* resp = x.response.get();
    if (resp->flags & HDR_AUTH) {
        c->private_id = static_cast<int>(c->clientid);
        putlog(LOG_DEBUG | LOG_HEADER, "%s:%d connection set to private", "protocol_http", __LINE__);
    }
    resp->host = x.r->host;
    resp->file = x.r->file;
    if (resp->content_type) statincr_mimes(c, *resp->content_type);
    header_variables(c->variables, "SERVER", resp->headers);
    if (!(c->flags & CONN_PREFETCH)) response_profiles_apply(c);
    keepalive_check_server(c);
    // A connection an NTLM handshake proved belongs to the upstream account
    // of this request: it is not pooled for another.
    if (x.upstream_spent || ntlm_credentials_sent(c)) c->server_keepalive = 0;
}

// What became of an upstream proxy's challenge.
enum class Challenge {
    Passed,    // the response goes to the client as it is
    Answered,  // the request went out again with credentials: its answer is read anew
    Failed,    // an NTLM handshake broke off: the client has been answered with a page
};

// An upstream proxy asking for credentials is answered once, unless the
// request's body cannot be sent again. An NTLM handshake that broke off has
// used up the challenge's body and left the connection half-way: the client
// gets "badresponse" instead.
Challenge upstream_challenge(Exchange& x) {
    CONNECTION_T* c = x.c;
    HEADER* resp = x.response.get();
    if (resp->code != 407 || c->forward_type != 0 || (c->flags & CONN_PROXYAUTH_TRIED)) return Challenge::Passed;
    // A body relayed past the upload buffer went out with the request and
    // cannot go again: the challenge is the client's.
    if (c->flags & CONN_UNBUFFERED_POST) return Challenge::Passed;
    const bool ntlm = ntlm_offer(*resp) && ntlm_answerable(c);
    if (!ntlm && !(x.r->proxy_authorization || (!c->forward_user.empty() && !c->forward_password.empty())))
        return Challenge::Passed;
    if (proxy_authenticate(c)) {
        x.drop();
        c->flags |= CONN_PROXYAUTH_TRIED;
        return Challenge::Answered;
    }
    if (ntlm) {
        x.drop();
        c->server_keepalive = 0;
        refuse(c, upstream_failure("badresponse", 502));
        return Challenge::Failed;
    }
    resp->proxy_authenticate.reset();
    return Challenge::Passed;
}

// Sends the request and reads the final response header.
int response_read(Exchange& x) {
    for (;;) {
        std::optional<std::string> text;
        if (int end = answer_text(x, text); end != GO_ON) return end;
        if (int end = response_parse(x, std::move(text)); end != GO_ON) return end;
        response_adopt(x);
        switch (upstream_challenge(x)) {
        case Challenge::Passed: return GO_ON;
        case Challenge::Answered: break;
        case Challenge::Failed: return x.failed();
        }
    }
}

// The diagnostic pages of the exchange answer instead of the response;
// its body is left unread, so the upstream connection ends.
int diagnostic_pages(Exchange& x) {
    CONNECTION_T* c = x.c;
    for (const char* command : {"headers", "cookies", "mimeprofiles"}) {
        if (!url_command_find(c->url_commands, command)) continue;
        if (!exchange_page_send(command, c)) break;
        c->server_keepalive = 0;
        c->log.set_peercode(1);
        return x.failed();
    }
    return GO_ON;
}

// The answer to a revalidation: a 304, or a full answer whose
// Last-Modified is the copy's own, confirms the copy (whose own
// Last-Modified came from the origin, unlike its stored time), which is
// then served; any other answer replaces it.
int revalidation_answer(Exchange& x) {
    CONNECTION_T* c = x.c;
    HEADER* resp = x.response.get();
    if (!c->cache || !x.cache || !(c->flags & CONN_VALIDATE)) return GO_ON;
    if (log_enabled(LOG_DEBUG | LOG_CACHE))
        putlog(LOG_DEBUG | LOG_CACHE, "validating: server response: %d last modified: %s", resp->code,
               resp->last_modified ? log_field(*resp->last_modified, LOG_FIELD_PLAIN).c_str() : "NULL");
    bool valid = resp->code == 304;
    if (!valid && resp->code == 200 && resp->last_modified) {
        const time_t own = x.cache->lmtime(c->cache);
        std::optional<time_t> theirs = http_date_parse(*resp->last_modified);
        valid = own != 0 && theirs && *theirs == own;
    }
    const std::string url = url_log_text(x.r->url.value_or(""));
    if (valid) {
        c->log.set_cachecode(3);
        statincr_cacherefreshhit(c);
        c->flags = (c->flags | CONN_VALIDATED) & ~CONN_VALIDATE;
        x.cache->validated(c->cache);
        putlog(LOG_CACHE, "validated: %s", url.c_str());
        if (response_framing(c) != Framing::None) {
            // The full answer's body is not read: the connection cannot
            // carry another request.
            net_linger_off(c->server->fd);
            c->server.reset();
            c->server_keepalive = 0;
        }
        x.drop();
        return serve_cached(c, true);
    }
    c->log.set_cachecode(5);
    statincr_cacherefreshmiss(c);
    putlog(LOG_CACHE, "failed validation: %s", url.c_str());
    x.cache->invalidate(c->cache);
    c->cache = nullptr;
    c->flags &= ~CONN_VALIDATE;
    return GO_ON;
}

// The response as the client gets it: no hop-by-hop lines, X-Cache MISS, a
// cache object opened for a fresh response that may be kept (its blocks
// then pass `counting`), a redirect's Location rewritten by the redirection
// rules and the request's URL commands kept in it.
// Returns the response's framing.
Framing response_prepare(Exchange& x, ReadCallbackGuard& counting) {
    CONNECTION_T* c = x.c;
    HEADER* r = x.r;
    HEADER* resp = x.response.get();
    hop_by_hop_remove(*resp);
    xcache_header_update(*resp, 1);
    const Framing framing = response_framing(c);
    if (!c->cache && x.cache && framing != Framing::None && x.cache->cacheable(*r) && x.cache->cacheable(*resp) &&
        resp->raw && r->url) {
        c->cache = x.cache->open(c, *r->url, &*resp->raw,
                                 (c->flags & CONN_PREFETCH) ? CACHE_OPEN_PREFETCH : CACHE_OPEN_WRITE);
        if (c->cache) {
            c->flags |= CONN_STORE;
            counting.enable();
        }
    }
    if ((resp->code == 301 || resp->code == 302) && resp->location) {
        location_rewrite_run(c);
        if (!c->url_commands.empty())
            if (std::optional<std::string> location = url_command_add(c, *resp->location))
                resp->location = std::move(location);
    }
    return framing;
}

// The response goes out: a page of the proxy's for its status, the header
// alone when no body can follow, else header and body as the response side
// decides.
ResponseEnd response_send(Exchange& x, Framing framing, ReadCallbackGuard& counting) {
    CONNECTION_T* c = x.c;
    HEADER* resp = x.response.get();
    if (page_send(std::to_string(resp->code), c, resp->code)) return ResponseEnd::Discard;
    switch (response_header_filters(c, framing != Framing::None)) {
    case ResponseHeaderVerdict::Deliver: break;
    // A page in the response's place (the refusal's record is written, a
    // diagnostic page has none); a copy this request was writing goes.
    case ResponseHeaderVerdict::Answered:
    case ResponseHeaderVerdict::Refused: return ResponseEnd::Discard;
    }
    if (framing == Framing::None) {
        header_send(*resp, c, SIDE_CLIENT, HDR_MODE_CLIENT);
        return ResponseEnd::HeaderOnly;
    }
    buffering_decide(c);
    return response_deliver(c, framing, counting);
}

// The bookkeeping after the response: an exchange that ends without the
// response's body keeps no copy; the record is written as `end` says.
int exchange_finish(Exchange& x, ResponseEnd end) {
    CONNECTION_T* c = x.c;
    if (end == ResponseEnd::Discard && c->cache && x.cache) {
        x.cache->invalidate(c->cache);
        c->cache = nullptr;
        c->flags &= ~CONN_STORE;
    }
    switch (end) {
    case ResponseEnd::Logged:
        record_response(c);
        log_write(c);
        break;
    case ResponseEnd::Answered:
        log_write(c);
        break;
    case ResponseEnd::HeaderOnly:
        // A request handled like any other, only without a body: one record.
        // No body bytes follow such an answer on the upstream connection
        // (RFC 9112 6.3), so it stays as keepalive_check_server left it; a
        // peer that sends some anyway leaves bytes the pool refuses.
        record_response(c);
        c->log.size = 0;
        log_write(c);
        break;
    case ResponseEnd::Discard:
    case ResponseEnd::Plain:
        c->server_keepalive = 0;
        break;
    case ResponseEnd::Failed:
        return x.failed();
    }
    return 1;
}

}  // namespace

int protocol_http(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    CacheAccess* cache = cache_access();
    // A cached copy that needs no validation is served without the upstream.
    if (r && c->cache && cache && !(c->flags & CONN_VALIDATE)) return serve_cached(c, false);
    if (!r || !c->server) return -1;
    Exchange x(c, cache);
    c->bytes_received = 0;
    c->bytes_sent = 0;
    request_send(x);
    if (int end = response_read(x); end != GO_ON) return end;
    if (int end = diagnostic_pages(x); end != GO_ON) return end;
    if (int end = revalidation_answer(x); end != GO_ON) return end;
    ReadCallbackGuard counting(c);
    const Framing framing = response_prepare(x, counting);
    return exchange_finish(x, response_send(x, framing, counting));
}

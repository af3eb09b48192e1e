// Serving a response from the cache.
//
// Owns the response record it makes of the copy's stored header, for the
// length of serve_cached, bound as the connection's meanwhile. No locks of
// its own; CacheAccess takes the cache's mutex.

#include "http/cache_serve.h"

#include <algorithm>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/connection.h"
#include "base/modules.h"
#include "http/body.h"
#include "http/cache_access.h"
#include "http/content_filters.h"
#include "http/header.h"
#include "http/html_stream.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/proto_http.h"
#include "http/response_side.h"
#include "http/wire.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/filebuf.h"
#include "net/socket.h"

namespace {

// The copy's stored header, through the response-header processors when
// there are any; the framing stays the stored one. Null when the copy has
// no usable header.
std::unique_ptr<HEADER> cached_header(CONNECTION_T* c, CacheAccess& cache, CacheAccess::Copy& copy) {
    std::unique_ptr<HEADER> response = std::move(copy.header);
    if (!response || !processors_registered(PROC_RESPHEADER)) return response;
    std::optional<std::string> text = cache.headers(c->cache);
    if (!text) return response;
    Filebuf raw;
    raw.Add(*text);
    run_processors(PROC_RESPHEADER, c, &raw);
    const std::string_view rewritten(raw.data ? raw.data : "", raw.size);
    // Text handed back unchanged parses to the header already there.
    std::unique_ptr<HEADER> processed = rewritten == *text ? nullptr : http_header_parse_response(rewritten);
    if (!processed) return response;
    processed->chunked = 0;
    processed->content_length = response->content_length;
    processed->flags = (processed->flags & ~HDR_LENGTH) | (response->flags & HDR_LENGTH);
    return processed;
}

// Makes the copy's header the response the client gets: the request's host
// and file, the SERVER variables and the profiles computed again, no
// hop-by-hop lines, its Age, a Warning for a stale copy the origin did not
// just confirm, and X-Cache HIT.
void cached_header_prepare(CONNECTION_T* c, HEADER& resp, const CacheAccess::Copy& copy, bool validated) {
    const HEADER* r = c->request.get();
    resp.host = r->host;
    resp.file = r->file;
    header_variables(c->variables, "SERVER", resp.headers);
    if (!(c->flags & CONN_PREFETCH)) response_profiles_apply(c);
    hop_by_hop_remove(resp);
    const time_t now = utc_time();
    resp.age = std::to_string(static_cast<unsigned>(now > copy.stored ? now - copy.stored : 0));
    if (!validated && (copy.flags & CACHE_EXPIRED)) resp.warning = "110 stale cache";
    xcache_header_update(resp, 0);
}

// The copy held whole for the response processors, then sent with its
// length.
int cached_send_buffered(CONNECTION_T* c, CacheAccess& cache) {
    buffertimeout_set(c);
    std::unique_ptr<Filebuf> body = cache.read_filebuf(c->cache);
    if (!body) {
        // The copy went away while it was still arriving.
        refuse(c, upstream_failure("badresponse", 502, REFUSAL_HIT));
        return -1;
    }
    if (c->flags & CONN_NOCLIENT) return 1;
    // A page the prefetcher follows sees the copy as it was stored.
    if (c->prefetch_stream) {
        html_stream_feed(c, body->data, std::min<std::size_t>(body->size, HTML_SCAN_LIMIT));
        html_stream_free(c);
    }
    const ResponseEnd end = buffered_send(c, body.get());
    if (end == ResponseEnd::Logged) record_response(c);
    if (end == ResponseEnd::Logged || end == ResponseEnd::Answered) log_write(c);
    return 1;
}

// The copy streamed from the cache. One still arriving without a length
// goes chunked to an HTTP/1.1 client and up to the close to an HTTP/1.0
// one.
int cached_stream(CONNECTION_T* c, CacheAccess& cache) {
    HEADER* resp = c->response;
    // A page the prefetcher follows: a complete copy of a few MiB at most is
    // fed to its parser (only the parser's scan limit is looked at); one
    // still arriving is followed by the request writing it.
    if (c->prefetch_stream && !(cache.flags(c->cache) & CACHE_WRITING) && (resp->flags & HDR_LENGTH) &&
        resp->content_length <= 2 * HTML_SCAN_LIMIT) {
        if (std::unique_ptr<Filebuf> body = cache.read_filebuf(c->cache)) {
            const std::size_t n = std::min<std::size_t>(body->size, HTML_SCAN_LIMIT);
            html_stream_feed(c, body->data, n);
        }
        html_stream_free(c);
    }
    bool chunked = false;
    if (!(resp->flags & HDR_LENGTH)) {
        if (c->request->version == 2) {
            resp->chunked = 1;
            chunked = true;
        } else {
            c->client_keepalive = 0;
        }
    }
    std::string& wire = wire_area();
    header_write(wire, *resp, write_context(c), HDR_MODE_CLIENT);
    if (log_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "sent[%zu] to %s:\n%s", wire.size(), c->ip.c_str(),
               header_log_text(wire).c_str());
    bool complete = false;
    Socket* client = side_destination(c, SIDE_SERVER);
    if (client && !client->failed) c->bytes_sent = cache.send(c->cache, c, wire, chunked, complete);
    if (!complete) {
        // The client has a short body: its connection ends here.
        c->flags |= CONN_FAILED;
        c->client_keepalive = 0;
    }
    record_response(c);
    log_write(c);
    return 1;
}

}  // namespace

int serve_cached(CONNECTION_T* c, bool validated) {
    CacheAccess* cache = cache_access();
    const HEADER* r = c->request.get();
    c->bytes_sent = 0;
    CacheAccess::Copy copy = cache->response(c->cache);
    std::unique_ptr<HEADER> response = cached_header(c, *cache, copy);
    if (!response) {
        putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", url_log_text(r->url.value_or("")).c_str());
        cache->invalidate(c->cache);
        c->cache = nullptr;
        refuse(c, upstream_failure("badresponse", 502));
        return -1;
    }
    ResponseBinding bound(c, response.get());
    cached_header_prepare(c, *response, copy, validated);
    if (page_send(std::to_string(response->code), c, response->code)) {
        c->server_keepalive = 0;
        return 1;
    }
    // The filters on the response header run on a copy as on a fresh
    // response. A refusal leaves the copy as it is (another request may be
    // allowed it): only this request's reference is given back.
    switch (response_header_filters(c, response_framing(c) != Framing::None)) {
    case ResponseHeaderVerdict::Deliver: break;
    case ResponseHeaderVerdict::Answered:
    case ResponseHeaderVerdict::Refused: c->server_keepalive = 0; return 1;
    }
    buffering_decide(c);
    return (c->flags & CONN_BUFFER) ? cached_send_buffered(c, *cache) : cached_stream(c, *cache);
}

int http_serve_cached(CONNECTION_T* c, bool validated) {
    if (!c->cache || !cache_access() || !c->request) return -1;
    return serve_cached(c, validated);
}

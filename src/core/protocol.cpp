// The request pipeline: one request of a client connection, from the first
// byte of its header to the protocol handler, as a fixed table of named
// phases (ROAD, at the end) that one loop runs in order until a phase ends
// the request. Every refusal goes through refuse() (http/pages), which sends
// the page, closes the connection when none went out and writes the record.
//
// Locks: none of its own. Phases call the sections' getters and checks, which
// take their section's lock for one decision and release it before they
// return; no lock is held from one phase to the next.

#include "core/protocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <ctime>

#include "base/connection.h"
#include "base/modules.h"
#include "base/settings.h"
#include "base/stats.h"
#include "base/version.h"
#include "cache/cache.h"
#include "cache/forward.h"
#include "config/general.h"
#include "core/prefetcher.h"
#include "core/sections.h"
#include "core/workers.h"
#include "http/body.h"
#include "http/content_filters.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/proto_connect.h"
#include "http/proto_ftp.h"
#include "http/proto_http.h"
#include "http/request_side.h"
#include "http/response_side.h"
#include "http/upstream.h"
#include "http/urlcommand.h"
#include "http/wire.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/cprofiles.h"
#include "policy/limits.h"
#include "policy/profiles.h"
#include "policy/redirect.h"
#include "policy/templates.h"
#include "policy/urlfilter.h"
#include "ui/interface.h"
#include "ui/status.h"

namespace {


// A request that cannot be read or trusted: a bare status, and the
// connection closes (RFC 9112: the rest of the stream is unusable).
Refusal bare_refusal(int status) {
    return {.status = status, .record_status = status, .log_filter = "security-restrictions",
            .log_reason = "invalid headers", .close = true};
}

void set_var(CONNECTION_T* c, const char* name, const std::string& value) { c->variables[name] = value; }

// X-Forwarded-For into the record, and credentials make the upstream
// connection private to this client.
void forwarded_and_private(CONNECTION_T* c) {
    if (c->request->x_forwarded_for) c->log.client = *c->request->x_forwarded_for;
    if (c->request->flags & HDR_AUTH) {
        c->private_id = static_cast<int>(c->clientid);
        putlog(LOG_DEBUG | LOG_HEADER, "%s:%d connection set to private", "handle_request", __LINE__);
    }
}

void record_request(CONNECTION_T* c) {
    HEADER& r = *c->request;
    c->log.method = r.method.value_or("");
    if (r.url) c->log.url = *r.url;
    c->log.user_agent = r.user_agent.value_or("-");
    c->log.referer = r.referer.value_or("-");
}

void http_variables(CONNECTION_T* c) {
    HEADER& r = *c->request;
    if (r.host && !r.host->empty()) set_var(c, "HTTP_HOST", *r.host);
    set_var(c, "HTTP_FILE", r.file.value_or(""));
    set_var(c, "HTTP_METHOD", r.method.value_or(""));
    set_var(c, "HTTP_PROTO", r.proto.value_or(""));
    set_var(c, "HTTP_PORT", std::to_string(r.port));
}

// The request header as the proxy keeps it for the next parse: the raw text
// the client sent (request-header processors may rewrite it).
std::string raw_header(const CONNECTION_T* c) { return c->request->raw.value_or(""); }


bool protocol_registered(const std::string& scheme) {
    for (const Protocol& p : protocols.list())
        if (p.scheme == scheme) return true;
    return false;
}

// Answers a request whose protocol handler is not available in this build.
void answer_not_implemented(CONNECTION_T* c) { refuse(c, {.status = 501, .record_status = 501, .close = true}); }

// Takes the request's URL commands. False when the request ends here, its
// record written: a command that cannot be taken (refused, no page), or a
// redirect that carries the Referer's commands.
bool url_commands_take(CONNECTION_T* c) {
    const int result = url_command_extract(c);
    url_command_log(c->url_commands);
    if (result == URLCMD_CONTINUE) return true;
    record_request(c);
    if (result == URLCMD_INVALID) {
        c->client_keepalive = 0;
        refusal_note(c, {.record_status = 400, .log_filter = "security-restrictions",
                         .log_reason = "invalid url command"});
    }
    log_write(c);
    return false;
}

// The cached copy of the request's URL, unless the URL command
// "fresh" asks for the origin's. Sets the record's cache code, and
// CONN_VALIDATE with the conditional header when the copy must be
// revalidated. False when the request ends here (answered).
bool cache_lookup(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (url_command_find(c->url_commands, "fresh") || !r->url || !cacheable(*r)) {
        c->log.set_cachecode(2);
        return true;
    }
    const bool offline = (c->flags & CONN_OFFLINE) != 0;
    c->cache = cache_section->cache_open(c, *r->url, nullptr, offline ? CACHE_OPEN_OFFLINE : CACHE_OPEN_READ);
    const uint32_t flags = c->cache ? cache_section->flag_get(c->cache) : 0;
    if (flags & CACHE_INVALID) {
        // Opening never hands out an invalid copy: another request has
        // dropped it since (a failed validation, a replacement). That is a
        // miss, not a refusal.
        cache_section->cache_close(c->cache, false);
        c->cache = nullptr;
    }
    if (!c->cache) {
        c->log.set_cachecode(2);
        statincr_cachemiss(c);
        if (log_enabled(LOG_DEBUG | LOG_CACHE))
            putlog(LOG_DEBUG | LOG_CACHE, "[IP:%s] miss: %s", c->ip.c_str(), url_log_text(*r->url).c_str());
        return true;
    }
    if (flags & CACHE_BUFFERWAIT) {
        cache_section->send_status(c, c->cache);
        c->client_keepalive = 0;
        log_write(c);
        return false;
    }
    if (!offline && (cache_section->check(c->cache, *r) & CACHE_VALIDATE)) {
        c->flags |= CONN_VALIDATE;
        conditional_header(*r, cache_section->get_mtime(c->cache));
    }
    c->log.set_cachecode(1);
    statincr_cachehit(c);
    if (log_enabled(LOG_DEBUG | LOG_CACHE))
        putlog(LOG_DEBUG | LOG_CACHE, "hit: %s validation %s required", url_log_text(*r->url).c_str(),
               (c->flags & CONN_VALIDATE) ? "" : "not");
    return true;
}

// ================================================================== the phases
//
// Each phase is one stage of the road, in the order the design fixes. A
// phase returns Next to hand the request on, or End when the request is over
// here: answered (a page, a refusal, a protocol handler) with its record
// written, or, for a connection with nothing left to read, without one.

// What the phases of one request share besides the connection.
struct Road {
    CONNECTION_T* c;
    bool first;                  // the connection's first request
    std::string header;          // the request header as read
    bool for_interface = false;  // addressed to the web interface
    bool origin_form = false;    // arrived as a transparent request (before any rewrite)
};

enum class Verdict { Next, End };

// The slot, the first line of a connection, the request's variables and the
// record's connection fields.
Verdict phase_start(Road& road) {
    CONNECTION_T* c = road.c;
    thread_slot_serving(c);
    if (road.first)
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", c->client->fd, c->ip.c_str(),
               static_cast<int>(c->port));
    set_var(c, "IP", c->ip);
    set_var(c, "PORT", std::to_string(c->port));
    set_var(c, "TIME", std::to_string(time(nullptr)));
    set_var(c, "INTERFACE", c->interface);
    set_var(c, "VERSION", VELOSTRIM_VERSION);
    set_var(c, "CLIENTID", std::to_string(c->clientid));
    c->log.interface_ip = c->interface;
    c->log.interface_port = std::to_string(c->port);
    c->log.client_id = c->clientid;
    return Verdict::Next;
}

Verdict phase_read_header(Road& road) {
    CONNECTION_T* c = road.c;
    int got = HG_NONE;
    std::optional<std::string> text = header_get(c, SIDE_CLIENT, road.first ? c->timeout : c->keeptimeout, &got);
    c->log.Reset();
    if (!text) {
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] %s waiting for header", c->ip.c_str(),
               road.first ? "header timeout" : "keepalive timeout");
        if (road.first) {
            // One more wait, in the client pool, before the connection is given up.
            c->client_keepalive = c->client->failed ? 0 : 1;
            return Verdict::End;
        }
        // Nothing is answered; the record says why the connection ended.
        c->client_keepalive = 0;
        refusal_note(c, {.record_status = 408, .log_filter = "security-restrictions",
                         .log_reason = "keepalive timeout"});
        c->log.set_cachecode(0);
        c->log.set_peercode(0);
        c->log.peer_host = "-";
        log_write(c);
        return Verdict::End;
    }
    if (got != HG_COMPLETE) {
        // Cut off, too large, or a request line too long: the header cannot
        // be trusted and the connection cannot be read any further.
        const int status = got == HG_TOO_LARGE ? 431 : got == HG_FIRST_LINE_TOO_LONG ? 414 : 400;
        putlog(LOG_WARNING | LOG_HEADER, "[IP:%s] request: invalid header recieved from client", c->ip.c_str());
        refuse(c, bare_refusal(status));
        return Verdict::End;
    }
    road.header = std::move(*text);
    return Verdict::Next;
}

Verdict phase_parse(Road& road) {
    CONNECTION_T* c = road.c;
    if (log_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] client [request:%d] headers:\n%s", c->ip.c_str(),
               static_cast<int>(c->requests), header_log_text(road.header).c_str());
    int result = HDR_PARSE_OK;
    c->request = http_header_parse_request(road.header, &result);
    if (!c->request) {
        if (road.first)
            putlog(LOG_WARNING | LOG_HEADER, "[IP:%s] request: invalid header recieved from client", c->ip.c_str());
        refuse(c, bare_refusal(header_parse_status(result)));
        return Verdict::End;
    }
    const HEADER* r = c->request.get();
    if (r->type == HEADER_ORIGIN) c->flags |= CONN_TRANSPARENT;
    if (log_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] %s for %s", c->ip.c_str(),
               r->type == HEADER_ORIGIN ? "Transparent request" : "Proxy Request",
               url_log_text(r->url.value_or("")).c_str());
    forwarded_and_private(c);
    keepalive_check_client(c);
    return Verdict::Next;
}

Verdict phase_url_commands(Road& road) { return url_commands_take(road.c) ? Verdict::Next : Verdict::End; }

// The host's categories as far as the cache knows them (the service is
// asked only once the request is admitted), then the request profiles.
Verdict phase_profiles(Road& road) {
    cprofiles_first(road.c);
    profiles_update(road.c);
    return Verdict::Next;
}

// Request-header processors may rewrite the raw header. Without any, the
// text would come back as it is and parse to the same header.
Verdict phase_header_processors(Road& road) {
    CONNECTION_T* c = road.c;
    if (!processors_registered(PROC_REQHEADER)) return Verdict::Next;
    Filebuf headers;
    std::string raw = raw_header(c);
    headers.Add(raw);
    // The processors see no parsed header. Text they hand back unchanged
    // would parse to the same header again: that one is kept.
    std::unique_ptr<HEADER> parsed = std::move(c->request);
    run_processors(PROC_REQHEADER, c, &headers);
    std::string_view rewritten(headers.data ? headers.data : "", headers.size);
    if (rewritten.empty()) {
        if (road.first) putlog(LOG_WARNING | LOG_HEADER, "[IP:%s] request processors returned empty headers", c->ip.c_str());
        refuse(c, bare_refusal(400));
        return Verdict::End;
    }
    int result = HDR_PARSE_OK;
    c->request = rewritten == raw ? std::move(parsed) : http_header_parse_request(rewritten, &result);
    if (!c->request) {
        if (road.first) putlog(LOG_WARNING | LOG_HEADER, "request processors returned invalid headers");
        refuse(c, bare_refusal(400));
        return Verdict::End;
    }
    // A new header brings its commands again (the kept one has already
    // given them up).
    if (rewritten != raw && !url_commands_take(c)) return Verdict::End;
    return Verdict::Next;
}

// The request as the record and the pages know it.
Verdict phase_request_record(Road& road) {
    CONNECTION_T* c = road.c;
    HEADER* r = c->request.get();
    forwarded_and_private(c);
    if (r->username) {
        c->private_id = static_cast<int>(c->clientid);
        putlog(LOG_DEBUG | LOG_HEADER, "%s:%d connection set to private", "handle_request", __LINE__);
    }
    record_request(c);
    header_variables(c->variables, "CLIENT", r->headers);
    if (r->method && strcasecmp(r->method->c_str(), "HEAD") == 0) c->flags |= CONN_HEAD;
    http_variables(c);
    return Verdict::Next;
}

// Admission and authentication, by the authentication processors (the
// access section's first). A challenge or refusal has been sent when they
// did not admit the request.
Verdict phase_authenticate(Road& road) {
    CONNECTION_T* c = road.c;
    c->post_body = std::make_unique<Filebuf>();
    if (!process_auth(c, c->post_body.get())) {
        log_write(c);
        return Verdict::End;
    }
    c->post_body.reset();
    // Admitted: the category service may be asked about the host now; its
    // answer joins the profiles.
    if (cprofiles_admitted(c)) profiles_update(c);
    return Verdict::Next;
}

// A request body larger than the upload allowance (announced, or read so
// far of a chunked one) is refused; the connection ends with it.
void upload_refuse(CONNECTION_T* c, uint64_t length) {
    upload_limit_log(c, length);
    const std::string limit = std::to_string(c->upload_limit);
    set_var(c, "LIMIT_TYPE", "Upload Limit");
    set_var(c, "UPLOADLIMIT", limit);
    refuse(c, {.page = "uploadlimit", .filter = "Upload Limits", .reason = limit, .log_filter = "limit_section",
               .log_reason = limit, .record_size = length, .close = true});
}

// The transfer limits, once the request is admitted (the access entry's
// bypass bits and the directory profiles exist only then): a time block or
// a used-up request quota refuses it, the quotas set its allowances (the
// body's before it is read) and the pacing of the client.
Verdict phase_limits(Road& road) {
    return limit_section && limit_section->check_and_block(road.c, true) ? Verdict::End : Verdict::Next;
}

// The limits again, for the profiles and bypass bits the request ends with.
Verdict phase_limits_again(Road& road) {
    return limit_section && limit_section->check_and_block(road.c, false) ? Verdict::End : Verdict::Next;
}

// The request body, refused by its announced length before any byte of it
// is read. Within the upload buffer it is read now; a larger one is relayed
// to the upstream later (CONN_UNBUFFERED_POST). A body announced only by
// chunked coding is de-chunked here: its bytes must never be left on the
// connection, where they would be read as the next request. Within the
// upload buffer it is forwarded with a Content-Length, a larger one is
// relayed in its chunked framing. A client waiting for "100 Continue" gets
// it first: the body is read here, before there is an upstream to ask.
Verdict phase_request_body(Road& road) {
    CONNECTION_T* c = road.c;
    const HEADER* r = c->request.get();
    c->post_body = std::make_unique<Filebuf>();
    road.for_interface = interface_request(c);
    if (road.for_interface && interface_body_refused(c)) {
        log_write(c);
        return Verdict::End;
    }
    if (r->flags & HDR_LENGTH && r->content_length > 0) {
        const uint64_t length = r->content_length;
        putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  must get %zu bytes of POSTDATA", "handle_request", __LINE__,
               static_cast<std::size_t>(length));
        if (!road.for_interface && c->upload_limit < length) {
            upload_refuse(c, length);
            return Verdict::End;
        }
    }
    http_expect_continue(c);
    if (!http_request_body(c)) {
        c->client_keepalive = 0;
        // A chunked body that ran over the upload allowance: its page goes
        // out, and the rest of the body with the connection.
        if (c->flags & CONN_LIMIT_CUT) {
            c->flags &= ~CONN_LIMIT_CUT;
            upload_refuse(c, c->post_body ? c->post_body->size : 0);
            return Verdict::End;
        }
        c->client->failed = true;
        refusal_note(c, {.record_status = 400, .log_filter = "security-restrictions",
                         .log_reason = "incomplete request body"});
        log_write(c);
        return Verdict::End;
    }
    if (road.for_interface && interface_body_refused(c)) {
        log_write(c);
        return Verdict::End;
    }
    return Verdict::Next;
}

// The request-modification processors, and the profiles again for the
// request as they left it.
Verdict phase_request_modification(Road& road) {
    CONNECTION_T* c = road.c;
    if (!process_request(c, c->post_body.get())) {
        log_write(c);
        return Verdict::End;
    }
    profiles_update(c);
    return Verdict::Next;
}

// Commands need their permission; bypass needs its own as well. "https"
// asks for TLS towards the origin, on 443 unless a port was named.
Verdict phase_command_permissions(Road& road) {
    CONNECTION_T* c = road.c;
    HEADER* r = c->request.get();
    if (!c->url_commands.empty() && !(c->allow & ALLOW_URLCOMMANDS)) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] URL Command not permitted", c->ip.c_str());
        c->url_commands.clear();
    }
    bypass_check(c);
    if (url_command_find(c->url_commands, "https")) {
        bool defaulted = r->flags & HDR_DEFAULTPORT;
        std::string_view host, port;
        if (r->type == HEADER_ORIGIN)  // its port comes from the Host line later
            defaulted = !r->host_header || (authority_split(*r->host_header, host, port) && port.empty());
        if (defaulted) {
            r->port = 443;
            if (r->type != HEADER_ORIGIN) header_complete(*r);
        }
        c->flags |= CONN_HTTPS;
    }
    thread_slot_request(r->url.value_or(""), r->method.value_or(""));
    return Verdict::Next;
}

// Redirection by rule, once the bypass bits are final: a 302 answers the
// request here; an in-place rewrite changes the URL the rest of the road
// sees. The way the request arrived is kept for its permission check.
Verdict phase_redirect(Road& road) {
    CONNECTION_T* c = road.c;
    road.origin_form = c->request->type == HEADER_ORIGIN;
    if (road.for_interface) return Verdict::Next;
    return redirect_request(c) == 1 ? Verdict::End : Verdict::Next;
}

// The header filter on the request, once the bypass bits are final: the
// lines it keeps and adds are the ones forwarded.
Verdict phase_header_filter(Road& road) {
    header_filter_run(road.c, HEADER_FILTER_REQUEST);
    return Verdict::Next;
}

Verdict phase_web_interface(Road& road) {
    CONNECTION_T* c = road.c;
    if (c->request->type == HEADER_CONNECT || !interface_request(c)) return Verdict::Next;
    putlog(LOG_REQUEST, "request for web interface from %s", c->ip.c_str());
    interface_handle_request(c);
    log_write(c);
    return Verdict::End;
}

// A transparent request names its host in the Host line; the host is known
// only now. False when refused (answered).
bool transparent_host(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (r->host && !r->host->empty()) return true;
    const std::string value = r->host_header.value_or("");
    std::string_view host, port;
    if (!(c->allow & ALLOW_HOSTHEADER) || value.empty() || !authority_split(value, host, port) || host.empty() ||
        !url_host_valid(host) || (!port.empty() && port_value(port) < 0)) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header", c->ip.c_str());
        putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", c->ip.c_str(), r->host.value_or("").c_str(),
               r->file.value_or("").c_str());
        refuse(c, {.page = "nofile", .status = 404, .filter = "Security", .reason = "malformatted request",
                   .log_filter = "security", .log_reason = "malformatted request", .close = true});
        return false;
    }
    std::string h(host);
    string_tolower(h);
    r->host = h;
    if (!port.empty()) r->port = port_value(port);
    cprofiles_admitted(c);
    profiles_update(c);
    return true;
}

// A transparent request becomes a proxy request for its host.
Verdict transparent_permissions(CONNECTION_T* c) {
    const bool named_host = c->request->host && !c->request->host->empty();
    if (!transparent_host(c)) return Verdict::End;
    // The rules see a host taken from the Host line only now.
    if (!named_host && redirect_request(c) == 1) return Verdict::End;
    HEADER* r = c->request.get();
    if (r->port == static_cast<int>(c->port)) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", c->ip.c_str(), r->port);
        const std::string why = "request to " + std::to_string(r->port);
        refuse(c, {.page = "nofile", .record_status = 405, .filter = "security-restrictions", .reason = why,
                   .log_filter = "security-restrictions", .log_reason = why});
        return Verdict::End;
    }
    if (!header_complete(*r)) {
        refuse(c, bare_refusal(414));
        return Verdict::End;
    }
    thread_slot_request(r->url.value_or(""), r->method.value_or(""));
    r->type = HEADER_PROXY;
    return Verdict::Next;
}

Verdict connect_permissions(CONNECTION_T* c) {
    const HEADER* r = c->request.get();
    if (!(c->allow & ALLOW_CONNECT)) {
        putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", c->ip.c_str());
        refuse(c, {.page = "noaccess", .filter = "Security", .reason = "CONNECT Method", .log_filter = "security",
                   .log_reason = "CONNECT Method", .close = true});
        return Verdict::End;
    }
    if (!general_section->cportrange_check(c, r->port)) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d", c->ip.c_str(), r->port);
        const std::string why = "CONNECT:" + std::to_string(r->port);
        refuse(c, {.page = "noaccess", .status = 404, .filter = "security-restrictions", .reason = why,
                   .log_filter = "security-restrictions", .log_reason = why, .close = true});
        return Verdict::End;
    }
    return Verdict::Next;
}

// The access permissions the request's kind needs, and the host and port a
// transparent request may go to.
Verdict phase_permissions(Road& road) {
    CONNECTION_T* c = road.c;
    const HEADER* r = c->request.get();
    if (r->type == HEADER_CONNECT) return connect_permissions(c);
    // A rule may have made a transparent request a proxy request: its
    // permission is still the transparent one.
    const bool transparent = r->type == HEADER_ORIGIN || road.origin_form;
    if (!(c->allow & (transparent ? ALLOW_TRANSPARENT : ALLOW_PROXY))) {
        const std::string why = std::string(transparent ? "Transparent" : "Proxy") + " access not allowed";
        putlog(LOG_SECURITY, "[IP:%s] Blocked: Security Breach: %s", c->ip.c_str(), why.c_str());
        refuse(c, {.page = "noaccess", .filter = "security-restrictions", .reason = why, .log_filter = "security",
                   .log_reason = why, .close = true});
        return Verdict::End;
    }
    return transparent ? transparent_permissions(c) : Verdict::Next;
}

Verdict phase_request_variables(Road& road) {
    CONNECTION_T* c = road.c;
    http_variables(c);
    set_var(c, "URL", c->request->url.value_or(""));
    record_request(c);
    return Verdict::Next;
}

// The URL commands that answer by themselves.
Verdict phase_answering_commands(Road& road) {
    CONNECTION_T* c = road.c;
    if (const url_command_t* t = url_command_find(c->url_commands, "template")) {
        const std::string name = t->options && !t->options->empty() ? *t->options : "unknown";
        // A name without a page must not leave the client waiting.
        if (!template_section->send(name, c, 200) && !template_section->send("unknown", c, 404))
            c->client_keepalive = 0;
        log_write(c);
        return Verdict::End;
    }
    if (url_command_find(c->url_commands, "offline")) c->flags |= CONN_OFFLINE;
    if (url_command_find(c->url_commands, "cache")) {
        cache_section->cache_show(c);
        log_write(c);
        return Verdict::End;
    }
    // The diagnostic pages that need nothing but the request ("headers"
    // waits for the upstream's header, in the exchange).
    const bool variables = url_command_find(c->url_commands, "variables") != nullptr;
    if (variables || url_command_find(c->url_commands, "profiles")) {
        c->log.set_cachecode(9);
        c->log.set_peercode(1);
        c->log.peer_host = "velostrim";
        if (!(variables ? show_variables(c) : show_profiles(c))) c->client_keepalive = 0;
        log_write(c);
        return Verdict::End;
    }
    if (url_command_find(c->url_commands, "limits")) {
        limits_show(c);
        log_write(c);
        return Verdict::End;
    }
    if (filter_section && url_command_find(c->url_commands, "filter")) {
        filter_section->check_show(c);
        log_write(c);
        return Verdict::End;
    }
    return Verdict::Next;
}

// The request-check processors (the URL filter's among them). One that
// refuses has answered.
Verdict phase_request_checks(Road& road) {
    CONNECTION_T* c = road.c;
    if (run_processors(PROC_REQCHECK, c, c->post_body.get()) != 1) return Verdict::Next;
    c->log.set_cachecode(9);
    log_write(c);
    return Verdict::End;
}

// The URL command "prefetch": the URL is queued only once the request
// checks let it pass, and the client gets a page instead of the object.
Verdict phase_prefetch_command(Road& road) {
    CONNECTION_T* c = road.c;
    if (!url_command_find(c->url_commands, "prefetch")) return Verdict::Next;
    prefetch_command_answer(c);
    return Verdict::End;
}

// An OPTIONS or TRACE whose Max-Forwards has run out ends here, answered by
// the proxy as its final recipient; neither cache nor upstream sees it. A
// larger count leaves one lower.
Verdict phase_max_forwards(Road& road) { return max_forwards_answer(road.c) ? Verdict::End : Verdict::Next; }

// The cached copy; "offline" serves from the cache only.
Verdict phase_cache(Road& road) {
    CONNECTION_T* c = road.c;
    if (!cache_lookup(c)) return Verdict::End;
    if ((c->flags & CONN_OFFLINE) && !c->cache) {
        if (!template_section->send("nocache", c, 404)) c->client_keepalive = 0;
        log_write(c);
        return Verdict::End;
    }
    return Verdict::Next;
}

// Compression towards the upstream.
// The codings of an Accept-Encoding value the proxy can decode (gzip,
// x-gzip, deflate), with their weights, in the client's order.
std::string decodable_codings(std::string_view value) {
    std::string out;
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        std::string_view coding = item.substr(0, item.find(';'));
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (!iequals(coding, "gzip") && !iequals(coding, "x-gzip") && !iequals(coding, "deflate")) continue;
        if (!out.empty()) out += ", ";
        out.append(item);
    }
    return out;
}

Verdict phase_upstream_encoding(Road& road) {
    CONNECTION_T* c = road.c;
    HEADER* r = c->request.get();
    if (general_section->compressin_get(c) == 1 && !accepts_encoded_content(c)) {
        c->flags |= CONN_ENCODED;
        r->accept_encoding = "gzip, deflate";
        putlog(LOG_DEBUG | LOG_REQUEST, "asking server for encoded content");
    } else if (general_section->compressin_get(c) != 1) {
        r->accept_encoding.reset();
    } else if (r->accept_encoding && r->type != HEADER_CONNECT) {
        // A body the filters may have to read must come in a coding the
        // proxy can decode: the client's other codings (br, zstd, ...) are
        // not passed on. (CONN_FILTER is set only at "dispatch", after
        // this phase: every request but a tunnel is filtered there.)
        r->accept_encoding = decodable_codings(*r->accept_encoding);
        if (r->accept_encoding->empty()) r->accept_encoding.reset();
    }
    return Verdict::Next;
}

bool scheme_known(const CONNECTION_T* c) {
    const HEADER* r = c->request.get();
    static const std::string none;
    const std::string& proto = r->proto ? *r->proto : none;
    return proto == "http" || proto == "ftp" || proto == "https" || r->type == HEADER_CONNECT ||
           protocol_registered(proto);
}

// The upstream: chosen (an upstream proxy or direct) and connected, unless a
// copy is served as it is. A copy that cannot be revalidated because the
// origin is unreachable is served as it is.
Verdict phase_upstream(Road& road) {
    CONNECTION_T* c = road.c;
    const HEADER* r = c->request.get();
    if (r->type == HEADER_CONNECT) {
        c->private_id = static_cast<int>(c->clientid);
        putlog(LOG_DEBUG | LOG_HEADER, "%s:%d connection set to private", "handle_request", __LINE__);
    }
    if (!scheme_known(c)) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", c->ip.c_str(), r->proto.value_or("").c_str());
        putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", c->ip.c_str(), r->host.value_or("").c_str(),
               r->file.value_or("").c_str());
        refuse(c, {.page = "badprotocol", .filter = "Security", .reason = "URL Filtering Policy",
                   .log_filter = "security", .log_reason = "bad protocol", .close = true});
        return Verdict::End;
    }
    const bool from_cache = c->cache && !(c->flags & CONN_VALIDATE);
    if (c->server || from_cache) return Verdict::Next;
    c->flags &= ~CONN_REUSED;
    c->forward_type = FORWARD_DIRECT;
    c->forward_host.reset();
    forward_do(c);
    const int fd = protocol_start(c);
    if (fd >= 0) return Verdict::Next;
    if (c->cache) {
        c->flags &= ~CONN_VALIDATE;
        putlog(LOG_WARNING | LOG_CACHE, "using unvalidated cache for failed connection");
        return Verdict::Next;
    }
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s", c->ip.c_str(), r->host.value_or("").c_str());
    c->server_keepalive = 0;
    refuse(c, {.page = error_to_template(fd), .status = 503, .record_status = 503, .cache_code = REFUSAL_FAILED,
               .close = true});
    return Verdict::End;
}

// The protocol handler: CONNECT, the upstream self-test, a module's handler
// for the scheme, HTTP or FTP. Every handler answers and writes the record.
Verdict phase_dispatch(Road& road) {
    CONNECTION_T* c = road.c;
    const HEADER* r = c->request.get();
    const std::string proto = r->proto.value_or("");
    statincr_hosts(c, r->host.value_or(""));
    if (r->type == HEADER_CONNECT)
        statincr_connectrequests(c);
    else if (proto == "ftp" && c->forward_type != FORWARD_HTTP)
        statincr_ftprequests(c);
    else
        statincr_httprequests(c);
    if (r->type == HEADER_CONNECT) {
        protocol_connect(c);
        return Verdict::End;
    }
    if (url_command_find(c->url_commands, "proxytest")) {
        show_proxytest(c);
        return Verdict::End;
    }
    c->flags |= CONN_FILTER;
    if (c->forward_type == FORWARD_HTTP || (c->cache && !(c->flags & CONN_VALIDATE)))
        protocol_http(c);
    else if (protocols.Execute(proto, c) != -1)
        return Verdict::End;  // a module's handler took it
    else if (proto == "http" || proto == "https")
        protocol_http(c);
    else if (proto == "ftp")
        protocol_ftp(c);
    else
        answer_not_implemented(c);
    return Verdict::End;
}

// The road: every request passes these phases in this order until one ends
// it. Processors are the extension points inside phases; the order of the
// phases is the design's and is not configured.
struct Phase {
    const char* name;
    Verdict (*run)(Road&);
};

constexpr Phase ROAD[] = {
    {"start", phase_start},
    {"read header", phase_read_header},
    {"parse", phase_parse},
    {"URL commands", phase_url_commands},
    {"profiles", phase_profiles},
    {"header processors", phase_header_processors},
    {"request record", phase_request_record},
    {"authenticate", phase_authenticate},
    {"limits", phase_limits},
    {"request body", phase_request_body},
    {"request modification", phase_request_modification},
    {"command permissions", phase_command_permissions},
    {"limits again", phase_limits_again},
    {"redirect", phase_redirect},
    {"header filter", phase_header_filter},
    {"web interface", phase_web_interface},
    {"permissions", phase_permissions},
    {"request variables", phase_request_variables},
    {"answering commands", phase_answering_commands},
    {"request checks", phase_request_checks},
    {"prefetch command", phase_prefetch_command},
    {"max-forwards", phase_max_forwards},
    {"cache", phase_cache},
    {"upstream encoding", phase_upstream_encoding},
    {"upstream", phase_upstream},
    {"dispatch", phase_dispatch},
};

}  // namespace

void handle_request(CONNECTION_T* c) {
    Road road{c, c->requests == 0, {}};
    for (const Phase& phase : ROAD) {
        const Verdict verdict = phase.run(road);
        // The start of a "why was this request refused?" trace.
        if (log_enabled(LOG_DEBUG | LOG_REQUEST))
            putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] phase %s: %s", c->ip.c_str(), phase.name,
                   verdict == Verdict::Next ? "passed" : "ended the request");
        if (verdict == Verdict::End) return;
    }
}

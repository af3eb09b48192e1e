// The request pipeline: one request of a client connection, from the first
// byte of its header to the protocol handler, with every policy stage in its
// fixed order, the refusals with their pages and access-log records, and the
// reading of request bodies.

#include "core/protocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <ctime>

#include "cache/cache.h"
#include "cache/forward.h"
#include "config/general.h"
#include "core/connection.h"
#include "core/modules.h"
#include "core/sections.h"
#include "core/settings.h"
#include "core/version.h"
#include "core/workers.h"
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
#include "log/stats.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/profiles.h"
#include "policy/templates.h"
#include "policy/urlfilter.h"
#include "ui/interface.h"
#include "ui/status.h"

namespace {


// Fills the record of a refused request: cache code 9, peer code 1, peer
// host the product name.
void log_refusal(CONNECTION_T* c, int status, uint64_t size, const char* filter, const std::string& reason) {
    c->log.set_cachecode(9);
    c->log.set_peercode(1);
    c->log.peer_host = "velostrim";
    c->log.status = status;
    c->log.size = size;
    c->log.filter_name = filter;
    c->log.filter_reason = reason;
}

// Answers a request that cannot be read or trusted with a bare status and
// closes the connection (RFC 9112: the rest of the stream is unusable).
void refuse_bare(CONNECTION_T* c, int status) {
    const char* reason = status == 414 ? "URI Too Long"
                         : status == 431 ? "Request Header Fields Too Large"
                         : status == 501 ? "Not Implemented"
                                         : "Bad Request";
    c->client->PutSock("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason);
    c->client->Flush();
    c->client_keepalive = 0;
}

void set_var(CONNECTION_T* c, const char* name, const std::string& value) { c->variables[name] = value; }

void refusal_vars(CONNECTION_T* c, const char* filter, const std::string& reason) {
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    set_var(c, "FILTER", filter);
    set_var(c, "REASON", reason);
}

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
void answer_not_implemented(CONNECTION_T* c) {
    refuse_bare(c, 501);
    c->log.status = 501;
    c->log.set_peercode(1);
    log_write(c);
}

void protocol_dispatch_other(CONNECTION_T* c) { answer_not_implemented(c); }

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
        log_refusal(c, 400, 0, "security-restrictions", "invalid url command");
    }
    log_write(c);
    return false;
}

// Step 32: the cached copy of the request's URL, unless the URL command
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

}  // namespace


void handle_request(CONNECTION_T* c) {
    const bool first = c->requests == 0;

    // 1-3: the slot, the first line of a connection, the request variables.
    thread_slot_serving(c);
    if (first)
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

    // 4-5: the header.
    int got = HG_NONE;
    std::optional<std::string> text = header_get(c, SIDE_CLIENT, first ? c->timeout : c->keeptimeout, &got);
    c->log.Reset();
    if (!text) {
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] %s waiting for header", c->ip.c_str(),
               first ? "header timeout" : "keepalive timeout");
        if (first) {
            // One more wait, in the client pool, before the connection is given up.
            c->client_keepalive = c->client->failed ? 0 : 1;
            return;
        }
        c->client_keepalive = 0;
        log_refusal(c, 408, 0, "security-restrictions", "keepalive timeout");
        c->log.set_cachecode(0);
        c->log.set_peercode(0);
        c->log.peer_host = "-";
        log_write(c);
        return;
    }
    if (got != HG_COMPLETE) {
        // Cut off, too large, or a request line too long: the header cannot
        // be trusted and the connection cannot be read any further.
        int status = got == HG_TOO_LARGE ? 431 : got == HG_FIRST_LINE_TOO_LONG ? 414 : 400;
        putlog(LOG_WARNING | LOG_HEADER, "[IP:%s] request: invalid header recieved from client", c->ip.c_str());
        refuse_bare(c, status);
        log_refusal(c, status, 0, "security-restrictions", "invalid headers");
        log_write(c);
        return;
    }

    // 6: parse.
    if (log_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] client [request:%d] headers:\n%s", c->ip.c_str(),
               static_cast<int>(c->requests), header_log_text(*text).c_str());
    int result = HDR_PARSE_OK;
    c->request = http_header_parse_request(*text, &result);
    if (!c->request) {
        if (first)
            putlog(LOG_WARNING | LOG_HEADER, "[IP:%s] request: invalid header recieved from client", c->ip.c_str());
        refuse_bare(c, header_parse_status(result));
        log_refusal(c, header_parse_status(result), 0, "security-restrictions", "invalid headers");
        log_write(c);
        return;
    }
    HEADER* r = c->request.get();

    // 7-9.
    if (r->type == HEADER_ORIGIN) c->flags |= CONN_TRANSPARENT;
    if (log_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] %s for %s", c->ip.c_str(),
               r->type == HEADER_ORIGIN ? "Transparent request" : "Proxy Request",
               url_log_text(r->url.value_or("")).c_str());
    forwarded_and_private(c);
    keepalive_check_client(c);

    // 10: URL commands.
    if (!url_commands_take(c)) return;

    // 11: the request's profiles.
    profiles_update(c);

    // 12-13: request-header processors may rewrite the raw header. Without
    // any, the text would come back as it is and parse to the same header.
    if (processors_registered(PROC_REQHEADER)) {
        Filebuf headers;
        std::string raw = raw_header(c);
        headers.Add(raw);
        // The processors see no parsed header. Text they hand back
        // unchanged would parse to the same header again: that one is kept.
        std::unique_ptr<HEADER> parsed = std::move(c->request);
        run_processors(PROC_REQHEADER, c, &headers);
        std::string_view rewritten(headers.data ? headers.data : "", headers.size);
        if (rewritten.empty()) {
            if (first) putlog(LOG_WARNING | LOG_HEADER, "[IP:%s] request processors returned empty headers", c->ip.c_str());
            refuse_bare(c, 400);
            log_refusal(c, 400, 0, "security-restrictions", "invalid headers");
            log_write(c);
            return;
        }
        if (rewritten == raw)
            c->request = std::move(parsed);
        else
            c->request = http_header_parse_request(rewritten, &result);
        if (!c->request) {
            if (first) putlog(LOG_WARNING | LOG_HEADER, "request processors returned invalid headers");
            refuse_bare(c, 400);
            log_refusal(c, 400, 0, "security-restrictions", "invalid headers");
            log_write(c);
            return;
        }
        r = c->request.get();
        // 15: a new header brings its commands again (the kept one has
        // already given them up).
        if (rewritten != raw && !url_commands_take(c)) return;
    }

    // 14-16.
    forwarded_and_private(c);
    if (r->username) {
        c->private_id = static_cast<int>(c->clientid);
        putlog(LOG_DEBUG | LOG_HEADER, "%s:%d connection set to private", "handle_request", __LINE__);
    }
    record_request(c);
    header_variables(c->variables, "CLIENT", r->headers);
    if (r->method && strcasecmp(r->method->c_str(), "HEAD") == 0) c->flags |= CONN_HEAD;
    http_variables(c);

    // 17: transfer limits join here.

    // 18: admission and authentication, by the authentication processors
    // (the access section's first). A challenge or refusal has been sent
    // when they did not admit the request.
    c->post_body = std::make_unique<Filebuf>();
    if (!process_auth(c, c->post_body.get())) {
        log_write(c);
        return;
    }
    c->post_body.reset();

    // 19: the request body, refused by its announced length before any
    // byte of it is read.
    c->post_body = std::make_unique<Filebuf>();
    const bool for_interface = interface_request(c);
    if (for_interface && interface_body_refused(c)) {
        log_write(c);
        return;
    }
    if (r->flags & HDR_LENGTH && r->content_length > 0) {
        uint64_t length = r->content_length;
        putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  must get %zu bytes of POSTDATA", "handle_request", __LINE__,
               static_cast<std::size_t>(length));
        if (!for_interface && c->upload_limit < length) {
            putlog(LOG_LIMITS, "blocked: upload: %zu bytes, upload limit :%zu bytes", static_cast<std::size_t>(length),
                   static_cast<std::size_t>(c->upload_limit));
            std::string limit = std::to_string(c->upload_limit);
            refusal_vars(c, "Upload Limits", limit);
            set_var(c, "LIMIT_TYPE", "Upload Limit");
            set_var(c, "UPLOADLIMIT", limit);
            c->client_keepalive = 0;
            template_section->send("uploadlimit", c, 200);
            log_refusal(c, 403, length, "limit_section", limit);
            log_write(c);
            return;
        }
    }
    // Within the upload buffer the body is read now; a larger one is relayed
    // to the upstream later (CONN_UNBUFFERED_POST). A body announced only by
    // chunked coding is de-chunked here: its bytes must never be left on the
    // connection, where they would be read as the next request. Within the
    // upload buffer it is forwarded with a Content-Length, a larger one is
    // relayed in its chunked framing. A client waiting for "100 Continue"
    // gets it first: the body is read here, before there is an upstream to
    // ask.
    http_expect_continue(c);
    if (!http_request_body(c)) {
        c->client_keepalive = 0;
        c->client->failed = true;
        log_refusal(c, 400, 0, "security-restrictions", "incomplete request body");
        log_write(c);
        return;
    }
    if (for_interface && interface_body_refused(c)) {
        log_write(c);
        return;
    }

    // 20: request modification.
    if (!process_request(c, c->post_body.get())) {
        log_write(c);
        return;
    }

    // 21: the request's profiles again, for the request as modified.
    profiles_update(c);

    // 23-24, 26: limits, redirection, the header filter join here.
    // 22: commands need their permission; bypass needs its own as well.
    if (!c->url_commands.empty() && !(c->allow & ALLOW_URLCOMMANDS)) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] URL Command not permitted", c->ip.c_str());
        c->url_commands.clear();
    }
    bypass_check(c);
    // 25: "https" asks for TLS towards the origin, on 443 unless a port was
    // named.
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

    // 27: the web interface, then access permissions.
    if (r->type != HEADER_CONNECT && interface_request(c)) {
        putlog(LOG_REQUEST, "request for web interface from %s", c->ip.c_str());
        interface_handle_request(c);
        log_write(c);
        return;
    }
    if (r->type != HEADER_CONNECT) {
        bool transparent = r->type == HEADER_ORIGIN;
        uint32_t needed = transparent ? ALLOW_TRANSPARENT : ALLOW_PROXY;
        if (!(c->allow & needed)) {
            c->client_keepalive = 0;
            std::string why = std::string(transparent ? "Transparent" : "Proxy") + " access not allowed";
            putlog(LOG_SECURITY, "[IP:%s] Blocked: Security Breach: %s", c->ip.c_str(), why.c_str());
            refusal_vars(c, "security-restrictions", why);
            template_section->send("noaccess", c, 200);
            log_refusal(c, 403, 0, "security", why);
            log_write(c);
            return;
        }
        // 28: a transparent request names its host in the Host header.
        if (transparent) {
            if (!r->host || r->host->empty()) {
                std::string value = r->host_header.value_or("");
                std::string_view host, port;
                if (!(c->allow & ALLOW_HOSTHEADER) || value.empty() || !authority_split(value, host, port) ||
                    host.empty() || !url_host_valid(host) || (!port.empty() && port_value(port) < 0)) {
                    putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header", c->ip.c_str());
                    c->client_keepalive = 0;
                    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", c->ip.c_str(), r->host.value_or("").c_str(),
                           r->file.value_or("").c_str());
                    refusal_vars(c, "Security", "malformatted request");
                    template_section->send("nofile", c, 404);
                    log_refusal(c, 403, 0, "security", "malformatted request");
                    log_write(c);
                    return;
                }
                std::string h(host);
                string_tolower(h);
                r->host = h;
                if (!port.empty()) r->port = port_value(port);
                // The host is known only now: the profiles again.
                profiles_update(c);
            }
            if (r->port == static_cast<int>(c->port)) {
                putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", c->ip.c_str(), r->port);
                std::string why = "request to " + std::to_string(r->port);
                refusal_vars(c, "security-restrictions", why);
                template_section->send("nofile", c, 200);
                log_refusal(c, 405, 0, "security-restrictions", why);
                log_write(c);
                return;
            }
            if (!header_complete(*r)) {
                refuse_bare(c, 414);
                log_refusal(c, 414, 0, "security-restrictions", "invalid headers");
                log_write(c);
                return;
            }
            thread_slot_request(r->url.value_or(""), r->method.value_or(""));
            r->type = HEADER_PROXY;
        }
    } else {
        if (!(c->allow & ALLOW_CONNECT)) {
            putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", c->ip.c_str());
            c->client_keepalive = 0;
            refusal_vars(c, "Security", "CONNECT Method");
            template_section->send("noaccess", c, 200);
            log_refusal(c, 403, 0, "security", "CONNECT Method");
            log_write(c);
            return;
        }
        if (!general_section->cportrange_check(c, r->port)) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d", c->ip.c_str(), r->port);
            c->client_keepalive = 0;
            std::string why = "CONNECT:" + std::to_string(r->port);
            refusal_vars(c, "security-restrictions", why);
            template_section->send("noaccess", c, 404);
            log_refusal(c, 403, 0, "security-restrictions", why);
            log_write(c);
            return;
        }
    }

    // 29.
    http_variables(c);
    set_var(c, "URL", r->url.value_or(""));
    record_request(c);

    // 30: URL commands that answer by themselves. Those whose pages are
    // not part of this build yet are taken and logged, and do nothing.
    if (const url_command_t* t = url_command_find(c->url_commands, "template")) {
        const std::string name = t->options && !t->options->empty() ? *t->options : "unknown";
        // A name without a page must not leave the client waiting.
        if (!template_section->send(name, c, 200) && !template_section->send("unknown", c, 404))
            c->client_keepalive = 0;
        log_write(c);
        return;
    }
    if (url_command_find(c->url_commands, "offline")) c->flags |= CONN_OFFLINE;
    if (url_command_find(c->url_commands, "cache")) {
        cache_section->cache_show(c);
        log_write(c);
        return;
    }
    // The diagnostic pages that need nothing but the request ("headers"
    // waits for the upstream's header, in the exchange).
    if (url_command_find(c->url_commands, "variables") || url_command_find(c->url_commands, "profiles")) {
        c->log.set_cachecode(9);
        c->log.set_peercode(1);
        c->log.peer_host = "velostrim";
        bool sent = url_command_find(c->url_commands, "variables") ? show_variables(c) : show_profiles(c);
        if (!sent) c->client_keepalive = 0;
        log_write(c);
        return;
    }
    if (filter_section && url_command_find(c->url_commands, "filter")) {
        filter_section->check_show(c);
        log_write(c);
        return;
    }

    // 31: request checks.
    if (run_processors(PROC_REQCHECK, c, c->post_body.get()) == 1) {
        c->log.set_cachecode(9);
        log_write(c);
        return;
    }

    // An OPTIONS or TRACE whose Max-Forwards has run out ends here, answered
    // by the proxy as its final recipient; neither cache nor upstream sees
    // it. A larger count leaves one lower.
    if (max_forwards_answer(c)) return;

    // 32: the cache.
    if (!cache_lookup(c)) return;
    // 33: "offline" serves from the cache only.
    if ((c->flags & CONN_OFFLINE) && !c->cache) {
        if (!template_section->send("nocache", c, 404)) c->client_keepalive = 0;
        log_write(c);
        return;
    }

    // 34: compression towards the upstream.
    if (general_section->compressin_get(c) == 1 && !accepts_encoded_content(c)) {
        c->flags |= CONN_ENCODED;
        r->accept_encoding = "gzip, deflate";
        putlog(LOG_DEBUG | LOG_REQUEST, "asking server for encoded content");
    } else if (general_section->compressin_get(c) != 1) {
        r->accept_encoding.reset();
    }

    // 35: connect.
    if (r->type == HEADER_CONNECT) {
        c->private_id = static_cast<int>(c->clientid);
        putlog(LOG_DEBUG | LOG_HEADER, "%s:%d connection set to private", "handle_request", __LINE__);
    }
    std::string proto = r->proto.value_or("");
    bool known = proto == "http" || proto == "ftp" || proto == "https" || r->type == HEADER_CONNECT ||
                 protocol_registered(proto);
    if (!known) {
        // 36, last case: a scheme nobody handles.
        putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", c->ip.c_str(), proto.c_str());
        c->client_keepalive = 0;
        putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", c->ip.c_str(), r->host.value_or("").c_str(),
               r->file.value_or("").c_str());
        refusal_vars(c, "Security", "URL Filtering Policy");
        template_section->send("badprotocol", c, 200);
        log_refusal(c, 403, 0, "security", "bad protocol");
        log_write(c);
        return;
    }
    // A copy served without validation needs no upstream.
    const bool from_cache = c->cache && !(c->flags & CONN_VALIDATE);
    if (!c->server && !from_cache) {
        c->flags &= ~CONN_REUSED;
        c->forward_type = FORWARD_DIRECT;
        c->forward_host.reset();
        forward_do(c);
        int fd = protocol_start(c);
        if (fd < 0 && c->cache) {
            // The origin cannot be asked: the copy is served as it is.
            c->flags &= ~CONN_VALIDATE;
            putlog(LOG_WARNING | LOG_CACHE, "using unvalidated cache for failed connection");
        } else if (fd < 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s", c->ip.c_str(),
                   r->host.value_or("").c_str());
            c->client_keepalive = 0;
            c->server_keepalive = 0;
            c->variables.erase("FILTER");
            c->variables.erase("REASON");
            template_section->send(error_to_template(fd), c, 503);
            c->log.set_cachecode(16);
            c->log.set_peercode(1);
            c->log.status = 503;
            log_write(c);
            return;
        }
    }

    // 36: dispatch.
    statincr_hosts(c, r->host.value_or(""));
    if (r->type == HEADER_CONNECT)
        statincr_connectrequests(c);
    else if (proto == "ftp" && c->forward_type != FORWARD_HTTP)
        statincr_ftprequests(c);
    else
        statincr_httprequests(c);
    if (r->type == HEADER_CONNECT) {
        protocol_connect(c);
        return;
    }
    if (url_command_find(c->url_commands, "proxytest")) {
        show_proxytest(c);
        return;
    }
    c->flags |= CONN_FILTER;
    if (c->forward_type == FORWARD_HTTP || (c->cache && !(c->flags & CONN_VALIDATE))) {
        protocol_http(c);
        return;
    }
    if (protocols.Execute(proto, c) != -1) return;
    if (proto == "http" || proto == "https") {
        protocol_http(c);
        return;
    }
    if (proto == "ftp") {
        protocol_ftp(c);
        return;
    }
    protocol_dispatch_other(c);
}

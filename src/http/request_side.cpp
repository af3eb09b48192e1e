// The request side of the exchange: processors, request bodies,
// Max-Forwards, and the request on its way upstream.
//
// Owns nothing beyond a request: the body it reads goes into the
// connection's post_body, and an answer a processor made is the
// connection's own (connection_respond) until it is sent here. No locks of
// its own; the processors take their sections' locks.

#include "http/request_side.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "base/connection.h"
#include "base/modules.h"
#include "config/general.h"
#include "http/body.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/record.h"
#include "http/wire.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/filebuf.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

uint64_t maxubuffer(const CONNECTION_T* c) { return general_section ? general_section->maxubuffer_get(c) : 0; }

// Sends the response a processor made in place of the exchange.
void send_processor_answer(CONNECTION_T* c, Filebuf* buffer) {
    HEADER* r = c->request.get();
    const bool body_read = buffer && buffer->size > 0;
    if (r && !body_read && !(c->flags & CONN_UNBUFFERED_POST) && (r->flags & HDR_LENGTH) && r->content_length > 0 &&
        r->content_length <= maxubuffer(c)) {
        putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it", "process_auth", __LINE__);
        http_transfer_discard(c, SIDE_CLIENT);
    } else if (r && !body_read && announces_body(*r)) {
        // A body left unread on the connection would be read as the next
        // request.
        c->client_keepalive = 0;
    }
    HEADER* answer = c->response;
    answer->content_length = buffer ? buffer->size : 0;
    answer->flags |= HDR_LENGTH;
    answer->chunked = 0;
    header_send(*answer, c, SIDE_CLIENT, HDR_MODE_CLIENT);
    if (buffer && buffer->size > 0) http_send_body(c, buffer);
    connection_response_clear(c);
}

void user_bookkeeping(CONNECTION_T* c) {
    if (c->username.empty()) return;
    c->log.username = c->username;
    c->variables["USERNAME"] = c->username;
}

// A body read into the buffer is sent with its size.
void body_as_length(CONNECTION_T* c, Filebuf* buffer) {
    HEADER* r = c->request.get();
    if (!r || !buffer || buffer->size == 0 || (c->flags & CONN_UNBUFFERED_POST)) return;
    r->chunked = 0;
    r->content_length = buffer->size;
    r->flags |= HDR_LENGTH;
}

}  // namespace

// ================================================================== processors

bool process_auth(CONNECTION_T* c, Filebuf* buffer) {
    run_processors(PROC_AUTH, c, buffer);
    user_bookkeeping(c);
    if (c->response) {
        send_processor_answer(c, buffer);
        return false;
    }
    body_as_length(c, buffer);
    return !(c->auth_flags & AUTH_PENDING);
}

bool process_request(CONNECTION_T* c, Filebuf* buffer) {
    run_processors(PROC_AUTH, c, buffer);
    user_bookkeeping(c);
    if (!c->response) run_processors(PROC_REQMOD, c, buffer);
    if (c->response) {
        send_processor_answer(c, buffer);
        return false;
    }
    body_as_length(c, buffer);
    return true;
}

// ================================================================== request bodies

void http_expect_continue(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (!r || !announces_body(*r) || !c->client || (c->flags & CONN_NOCLIENT)) return;
    auto it = std::find_if(r->headers.begin(), r->headers.end(),
                           [](const HTTP_HEADER& l) { return iequals(l.name, "Expect"); });
    if (it == r->headers.end()) return;
    // RFC 9110 10.1.1: only 100-continue is an expectation anyone knows.
    if (r->version == 2 && iequals(it->value, "100-continue")) {
        c->client->Write("HTTP/1.1 100 Continue\r\n\r\n", 25);
        c->client->Flush();
    }
    r->headers.erase(it);
}

bool http_request_body(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (!c->post_body) c->post_body = std::make_unique<Filebuf>();
    if (!r) return true;
    const uint64_t limit = maxubuffer(c);
    if ((r->flags & HDR_LENGTH) && r->content_length > 0 && !r->chunked) {
        c->post_length = static_cast<int64_t>(r->content_length);
        if (r->content_length > limit) {
            c->flags |= CONN_UNBUFFERED_POST;
            putlog(LOG_DEBUG | LOG_REQUEST, "[IP: %s] content (%zu) exceeds maximum upload buffer size (%zu)",
                   c->ip.c_str(), static_cast<std::size_t>(r->content_length), static_cast<std::size_t>(limit));
            return true;
        }
        c->post_body = http_transfer_filebuf(c, SIDE_CLIENT);
        putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", "handle_request", __LINE__,
               static_cast<std::size_t>(c->post_body->size));
        return !(c->flags & CONN_FAILED);
    }
    if (!r->chunked) return true;
    ChunkWalk walk = chunks_walk(c, SIDE_CLIENT, [&](int64_t size) {
        // Counted as it is read: a chunk beyond the upload allowance stops
        // the body (the pipeline refuses it).
        if (static_cast<uint64_t>(size) > allowance_after(c->upload_limit, c->post_body->size)) {
            c->flags |= CONN_LIMIT_CUT;
            return false;
        }
        if (c->post_body->size + static_cast<uint64_t>(size) > limit) {
            // Too large to hold: the chunk-size line goes back, and the rest of
            // the body is relayed in its chunked framing.
            char line[24];
            int n = snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(size));
            c->client->PushFront(line, static_cast<std::size_t>(n));
            c->flags |= CONN_UNBUFFERED_POST;
            return false;
        }
        return net_filebuf_read(c->post_body.get(), c, RELAY_FROM_CLIENT, size, relay_context(c)) != 0;
    });
    if (walk == CHUNKS_DONE) {
        body_as_length(c, c->post_body.get());
        if (c->post_body->size == 0) {
            r->chunked = 0;
            r->content_length = 0;
            r->flags |= HDR_LENGTH;
        }
        c->post_length = static_cast<int64_t>(c->post_body->size);
        return true;
    }
    if (walk == CHUNKS_STOPPED && (c->flags & CONN_UNBUFFERED_POST)) return true;
    c->flags |= CONN_FAILED;
    c->client_keepalive = 0;
    return false;
}

// ================================================================== Max-Forwards

int max_forwards_check(HEADER& request) {
    const bool options = method_is(&request, "OPTIONS");
    if (!options && !method_is(&request, "TRACE")) return 0;
    HTTP_HEADER* field = nullptr;
    // The count goes out in the list the writer writes: the filtered one
    // once the header filter has made it.
    std::vector<HTTP_HEADER>& lines = (request.flags & HDR_ALTLIST) ? request.icap_headers : request.headers;
    for (HTTP_HEADER& line : lines) {
        if (!iequals(line.name, "Max-Forwards")) continue;
        // Two of them give no count to trust.
        if (field) return 0;
        field = &line;
    }
    if (!field || field->value.empty()) return 0;
    // Max-Forwards = 1*DIGIT. Anything else, or a count beyond 64 bits that
    // no chain of proxies could use up, is not the proxy's to interpret: the
    // line goes on unchanged, as if the proxy did not know the field.
    uint64_t hops = 0;
    for (char ch : field->value) {
        if (ch < '0' || ch > '9') return 0;
        const auto digit = static_cast<uint64_t>(ch - '0');
        if (hops > (UINT64_MAX - digit) / 10) return 0;
        hops = hops * 10 + digit;
    }
    if (hops == 0) return options ? 200 : 405;
    field->value = std::to_string(hops - 1);
    return 0;
}

namespace {

// The methods the proxy relays, for the Allow line of its own answers. A
// TRACE with its count run out is not echoed back (the echo would carry the
// client's credentials and cookies into a page), so the 405 names the others.
constexpr const char* RELAYED_METHODS = "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS, TRACE";
constexpr const char* RELAYED_METHODS_BUT_TRACE = "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS";

}  // namespace

bool max_forwards_answer(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (!r) return false;
    const int status = max_forwards_check(*r);
    if (status == 0) return false;
    putlog(LOG_REQUEST, "[IP:%s] %s %s answered by the proxy: Max-Forwards 0", c->ip.c_str(),
           r->method.value_or("").c_str(), r->url.value_or("").c_str());
    // A body still on the client connection would be read as the next
    // request.
    if (c->flags & CONN_UNBUFFERED_POST) c->client_keepalive = 0;
    std::unique_ptr<HEADER> answer = header_new();
    answer->type = HEADER_RESPONSE;
    answer->code = status;
    answer->headers.push_back({1, "Allow", status == 200 ? RELAYED_METHODS : RELAYED_METHODS_BUT_TRACE});
    answer->flags |= HDR_LENGTH;
    header_send(*answer, c, SIDE_CLIENT, HDR_MODE_CLIENT);
    // The answer came from the proxy itself, as a refusal's does.
    c->log.set_peercode(1);
    c->log.peer_host = "velostrim";
    c->log.status = status;
    c->log.size = 0;
    log_write(c);
    return true;
}

// ================================================================== to the upstream

bool send_request_header(CONNECTION_T* c) {
    return header_send(*c->request, c, SIDE_SERVER, c->forward_type == 0 ? HDR_MODE_PROXY : HDR_MODE_ORIGIN) >= 0;
}

bool send_request_body(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    Framing framing = request_framing(r);
    if (framing == Framing::None) return false;
    const bool buffered = c->post_body && !(c->flags & CONN_UNBUFFERED_POST) && framing == Framing::Length;
    if (buffered) {
        putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d sending buffered POST body from client to server", "protocol_http",
               __LINE__);
        c->server->Blocking(true);
        ssize_t sent = net_filebuf_send(*c->post_body, c, RELAY_TO_SERVER);
        putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d sent buffered POST body %d bytes from client to server", "protocol_http",
               __LINE__, static_cast<int>(sent));
        return c->post_body->size > 0;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d starting unbuffered transfer of POST body from client to server",
           "protocol_http", __LINE__);
    // What was read of a chunked body before it outgrew the upload buffer
    // goes first, as one chunk.
    if (framing == Framing::Chunked && c->post_body && c->post_body->size > 0)
        net_filebuf_send_chunked_p(*c->post_body, c, RELAY_TO_SERVER);
    // A chunked body's length is known once it has passed: what was read
    // before, then what the relay moved (counted against the upload
    // allowance as it goes).
    if (framing == Framing::Chunked) c->post_length = c->post_body ? static_cast<int64_t>(c->post_body->size) : 0;
    const ssize_t moved = http_transfer(c, SIDE_CLIENT);
    if (framing == Framing::Chunked && moved > 0) c->post_length += moved;
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d completed unbuffered transfer of POST body from client to server",
           "protocol_http", __LINE__);
    return true;
}

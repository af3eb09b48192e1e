// The response side of the exchange, towards the client.
//
// Owns nothing beyond a call: a held body lives until it is sent, an
// inflater on the stack. No locks of its own; the processors, hooks and
// the general section take theirs, and a refusal page is sent by the
// templates with no lock held.
//
// A body held whole goes out with its length; a streamed body of unknown
// length goes to an HTTP/1.1 client chunked and to an HTTP/1.0 client up to
// the close (see http/body for why).

#include "http/response_side.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/connection.h"
#include "base/modules.h"
#include "base/settings.h"
#include "config/general.h"
#include "config/html.h"
#include "http/header.h"
#include "http/html_stream.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/proto_http.h"
#include "http/urlcommand.h"
#include "http/wire.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/filebuf.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

// The download buffer: never more than one Filebuf holds.
uint64_t maxdbuffer(const CONNECTION_T* c) {
    return std::min<uint64_t>(general_section ? general_section->maxdbuffer_get(c) : 0, FILEBUF_MAX_SIZE - 1);
}

// The Accept-Encoding the client sent. The request's member may have been
// replaced (the proxy asking for a coding) or removed (the proxy wanting
// the body as it is); the line as received stays in the list.
std::optional<std::string> client_accept_encoding(const CONNECTION_T* c) {
    if (!c->request) return std::nullopt;
    for (const HTTP_HEADER& line : c->request->headers)
        if (iequals(line.name, "Accept-Encoding")) return line.value;
    return c->request->accept_encoding;
}

// Bodies up to this size that are already read ahead go out with their
// header.
constexpr uint64_t SMALL_BODY = 16384;

// Whether the proxy compresses this response for the client.
bool compression_applies(CONNECTION_T* c) {
    const HEADER* r = c->response;
    if (!general_section || general_section->compressout_get(c) != 1) return false;
    if (!client_accept_encoding(c) || !r->content_type || r->content_encoding) return false;
    return accepts_encoded_content(c) && general_section->encodemime_check(c, *r->content_type) == 1;
}

// Streams a response whose body needs no processing. The header goes out
// first; the body follows block by block.
void stream_response(CONNECTION_T* c, Framing framing, ReadCallbackGuard& counting) {
    HEADER* resp = c->response;
    const uint64_t length = resp->content_length;
    bool out_chunked = false;
    // A body of known length that the transfer limit cannot cut short is
    // counted once it has passed, so nothing has to see it block by block
    // and the relay may move it without copying.
    // A body being stored must pass the callback, which feeds the cache.
    // So must a page the prefetcher follows.
    const bool count_after = framing == Framing::Length && length < c->transfer_limit &&
                             !(c->flags & CONN_INTERNAL) && !(c->flags & CONN_STORE) && !c->prefetch_stream;
    if (!count_after) counting.enable();
    auto account = [c, count_after](uint64_t bytes) {
        if (!count_after) return;
        c->bytes_received += bytes;
        c->transfer_limit = allowance_after(c->transfer_limit, bytes);
    };
    if (framing != Framing::Length) {
        // Unknown length: chunked to an HTTP/1.1 client, so that a body cut
        // short can never look complete; an HTTP/1.0 client reads to the
        // close.
        resp->flags &= ~HDR_LENGTH;
        if (c->request->version == 2) {
            resp->chunked = 1;
            out_chunked = true;
        } else {
            resp->chunked = 0;
            c->client_keepalive = 0;
        }
    }
    // A small body that has already arrived with the header leaves with it
    // in one write.
    Socket* server = c->server.get();
    Socket* client = side_destination(c, SIDE_SERVER);
    if (framing == Framing::Length && client && !client->failed && length <= SMALL_BODY &&
        server->rbuf_len >= length) {
        std::string& wire = wire_area();
        header_write(wire, *resp, write_context(c), HDR_MODE_CLIENT);
        std::size_t head = wire.size();
        wire.resize(head + static_cast<std::size_t>(length));
        if (length > 0 && server->Read(wire.data() + head, static_cast<ssize_t>(length)) != static_cast<ssize_t>(length)) {
            c->flags |= CONN_FAILED;
            return;
        }
        account(length);
        {
            ClientMeter meter(c);
            meter.overhead = head;
            client->Write(wire.data(), static_cast<ssize_t>(wire.size()));
            if (client->wbuf_len > 0) client->Flush();
        }
        if (client->failed) {
            c->flags |= CONN_FAILED;
            c->client_keepalive = 0;
            c->server_keepalive = 0;
        }
        if (log_enabled(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "sent[%zu] to %s:\n%s", wire.size(), c->ip.c_str(),
                   header_log_text(std::string_view(wire).substr(0, head)).c_str());
        return;
    }
    if (header_send(*resp, c, SIDE_CLIENT, HDR_MODE_CLIENT) < 0) {
        c->server_keepalive = 0;
        return;
    }
    ssize_t moved = relay_body(c, SIDE_SERVER, framing, length, out_chunked);
    if (moved > 0) account(static_cast<uint64_t>(moved));
}

// Streams the rest of a body through `reader`, decoding it when `inflater`
// is given, after `prefix` (bytes already read). The header goes out first,
// without a length: chunked to an HTTP/1.1 client, else up to the close.
void stream_through(CONNECTION_T* c, BodyReader& reader, const Filebuf* prefix, StreamInflater* inflater) {
    HEADER* resp = c->response;
    resp->flags &= ~HDR_LENGTH;
    const bool chunked = c->request->version == 2;
    resp->chunked = chunked ? 1 : 0;
    if (!chunked) c->client_keepalive = 0;
    if (inflater) resp->content_encoding.reset();
    if (header_send(*resp, c, SIDE_CLIENT, HDR_MODE_CLIENT) < 0) {
        c->server_keepalive = 0;
        return;
    }
    ClientMeter meter(c);
    auto emit = [c, chunked, &meter](const char* data, std::size_t length) {
        if (chunked && length > 0) meter.overhead += net_chunk_overhead(length);
        return client_write(c, data, length, chunked);
    };
    auto pass = [&](const char* data, std::size_t length) {
        if (inflater) {
            if (!inflater->feed(data, length, emit)) {
                putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] undecodable response body", c->ip.c_str());
                c->flags |= CONN_FAILED;
                return false;
            }
            return true;
        }
        return emit(data, length);
    };
    bool ok = !prefix || prefix->size == 0 || pass(prefix->data, prefix->size);
    std::vector<char> block(BLOCKSIZE > 0 ? BLOCKSIZE : 8192);
    while (ok) {
        ssize_t got = reader.next(block.data(), block.size());
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = pass(block.data(), static_cast<std::size_t>(got));
    }
    if (!ok) c->flags |= CONN_FAILED;
    Socket* s = side_destination(c, SIDE_SERVER);
    if (ok && chunked) {
        meter.overhead += LAST_CHUNK.size();
        write_last_chunk(s);
    } else if (s) {
        s->Flush();
    }
}

// Streams the rest of the response body through `reader` after `prefix`
// (bytes of it already read), decoded on its way when response_to_decode.
void stream_rest(CONNECTION_T* c, BodyReader& reader, const Filebuf* prefix) {
    if (!response_to_decode(c)) {
        stream_through(c, reader, prefix, nullptr);
        return;
    }
    StreamInflater inflater(s_strcasestr(*c->response->content_encoding, "gzip") != std::string_view::npos);
    stream_through(c, reader, prefix, &inflater);
}

// Sends a buffered, complete body with its length.
void send_buffered(CONNECTION_T* c, Filebuf* body) {
    HEADER* resp = c->response;
    keepalive_check_client(c);
    resp->content_length = body ? body->size : 0;
    resp->flags |= HDR_LENGTH;
    resp->chunked = 0;
    if (header_send(*resp, c, SIDE_CLIENT, HDR_MODE_CLIENT) < 0) return;
    ClientMeter meter(c);
    if (body && body->size > 0) http_send_body(c, body);
}

// The buffered path. Returns how the exchange ends.
ResponseEnd buffered_response(CONNECTION_T* c, Framing framing) {
    buffertimeout_set(c);
    std::unique_ptr<Filebuf> body;
    if (framing == Framing::Length) {
        body = http_transfer_filebuf(c, SIDE_SERVER);
    } else {
        // A body of unknown length is held only up to the download buffer;
        // beyond that it is streamed as it is, unprocessed.
        body = std::make_unique<Filebuf>();
        BodyReader reader(c, SIDE_SERVER, framing, 0);
        if (!buffer_up_to(reader, *body, maxdbuffer(c)) && !(c->flags & CONN_FAILED)) {
            stream_rest(c, reader, body.get());
            return ResponseEnd::Logged;
        }
    }
    if (c->flags & CONN_FAILED) {
        // The upstream did not deliver the body it announced; the client has
        // received nothing yet and gets an error page, not a short body.
        putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] incomplete response body from %s", c->ip.c_str(),
               server_name(c).c_str());
        c->server_keepalive = 0;
        refuse(c, upstream_failure("badresponse", 502, REFUSAL_MISS));
        return ResponseEnd::Failed;
    }
    if (c->flags & CONN_NOCLIENT) return ResponseEnd::Plain;
    return buffered_send(c, body.get());
}

}  // namespace

// ================================================================== deciding

bool accepts_encoded_content(CONNECTION_T* c) {
    if (!(c->flags & CONN_ENCODED)) {
        std::optional<std::string> ae = client_accept_encoding(c);
        if (ae && (s_strcasestr(*ae, "gzip") != std::string_view::npos ||
                   s_strcasestr(*ae, "deflate") != std::string_view::npos))
            return true;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] client doesn't support encoded content", c->ip.c_str());
    return false;
}

bool buffer_check(CONNECTION_T* c) {
    const HEADER* r = c->response;
    if (!r) return false;
    if ((r->flags & HDR_LENGTH) && r->content_length > maxdbuffer(c) && !url_command_find(c->url_commands, "process")) {
        putlog(LOG_DEBUG | LOG_REQUEST, "warn: [IP:%s] response exceeds maximum download buffer size", c->ip.c_str());
        return false;
    }
    // Nor can a body be held that no buffer holds, whatever the settings.
    if ((r->flags & HDR_LENGTH) && r->content_length > FILEBUF_MAX_SIZE) return false;
    // A prefetch request is never held: its parser follows the body block
    // by block as it arrives (inflating a coded one itself).
    if (c->flags & CONN_PREFETCH) return false;
    if (((r->flags & HDR_LENGTH) && r->content_length == 0) || (!(r->flags & HDR_LENGTH) && !r->chunked)) return false;
    if (r->content_encoding && !accepts_encoded_content(c)) return true;
    if (r->chunked && c->request && c->request->version != 2) return true;
    if (run_processors(PROC_BUFFCHECK, c, nullptr) == 1) return true;
    c->flags &= ~CONN_FILTER;
    if (url_command_find(c->url_commands, "raw") || url_command_find(c->url_commands, "htmltree")) return true;
    return compression_applies(c);
}

void buffertimeout_set(CONNECTION_T* c) {
    int wait = general_section ? general_section->bufferwait_get(c) : 0;
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffer timeout: %u", c->ip.c_str(), static_cast<unsigned>(wait));
    c->buffer_deadline = wait > 0 ? static_cast<int64_t>(time(nullptr)) + wait : 0;
}

void buffering_decide(CONNECTION_T* c) {
    const HEADER* r = c->request.get();
    // Not a debug line: the ring of recent lines takes it whatever -d
    // says, so it is always written.
    putlog((c->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", r->method.value_or("").c_str(),
           url_log_text(r->url.value_or("")).c_str());
    html_stream_setup(c);
    if ((c->flags & (CONN_FILTER | CONN_PREFETCH)) && buffer_check(c)) c->flags |= CONN_BUFFER;
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffering: %s processing: %s", c->ip.c_str(),
           (c->flags & CONN_BUFFER) ? "TRUE" : "FALSE", (c->flags & CONN_FILTER) ? "TRUE" : "FALSE");
}

bool response_to_decode(const CONNECTION_T* c) {
    const HEADER* resp = c->response;
    return (c->flags & CONN_ENCODED) && resp->content_encoding &&
           (s_strcasestr(*resp->content_encoding, "gzip") != std::string_view::npos ||
            s_strcasestr(*resp->content_encoding, "deflate") != std::string_view::npos);
}

// ================================================================== processors

bool process_response(CONNECTION_T* c, Filebuf* buffer) {
    if (run_processors(PROC_RESPCHECK, c, buffer) == 1) {
        c->log.set_cachecode(9);
        c->log.status = 403;
        return false;
    }
    // The cache object is not marked here: CACHE_CLEAN says a scanner read
    // the whole body and found it clean, which only the scanner knows.
    run_processors(PROC_RESPMOD, c, buffer);
    return true;
}

// ================================================================== sending

ResponseEnd response_deliver(CONNECTION_T* c, Framing framing, ReadCallbackGuard& counting) {
    if (c->flags & CONN_BUFFER) {
        counting.enable();
        return buffered_response(c, framing);
    }
    if (response_to_decode(c)) {
        counting.enable();
        // The proxy asked for the coding; the client did not, and the body
        // is too large to hold: it is decoded on its way.
        BodyReader reader(c, SIDE_SERVER, framing, c->response->content_length);
        stream_rest(c, reader, nullptr);
    } else {
        stream_response(c, framing, counting);
    }
    return ResponseEnd::Logged;
}

namespace {

// The page of the URL command "htmltree": the parsed tree of the body.
bool htmltree_page_send(CONNECTION_T* c, const Filebuf& body) {
    HTMLStream tree(true, body.size);
    tree.Add(body.data, body.size);
    tree.Add(nullptr, 0);
    Filebuf page;
    page.Add("<!DOCTYPE html>\n<html><head><title>HTML tree</title></head><body>\n<h1>HTML tree of ");
    std::string url;
    html_escape_append(url, c->request && c->request->url ? *c->request->url : std::string());
    page.Add(url);
    page.Add("</h1>\n");
    page.Add(tree.tree_html());
    page.Add("</body></html>\n");
    return interface_send_response(c, page);
}

}  // namespace

ResponseEnd buffered_send(CONNECTION_T* c, Filebuf* body) {
    HEADER* resp = c->response;
    if (!body || body->size == 0) {
        send_buffered(c, nullptr);
        return ResponseEnd::Logged;
    }
    bool decoded_ok = true;
    if (resp->content_encoding) {
        if (body->Decode(*resp->content_encoding)) resp->content_encoding.reset();
        else decoded_ok = false;
    }
    // "raw": the body itself, as text, in place of the response.
    if (decoded_ok && url_command_find(c->url_commands, "raw") && raw_page_send(c, *body)) return ResponseEnd::Answered;
    if (decoded_ok) {
        if (run_hooks(HOOK_RESPONSE_PRE, c, body) == 1) return ResponseEnd::Plain;
        if (!process_response(c, body)) {
            // The refusal page went out in the response's place: its size
            // is the record's.
            const uint64_t page = c->log.size;
            record_response(c);
            c->log.size = page;
            c->log.status = 403;
            log_write(c);
            return ResponseEnd::Plain;
        }
        if (run_hooks(HOOK_RESPONSE_POST, c, body) != 0) return ResponseEnd::Plain;
        // "htmltree": the tree the parser makes of the body, in place of it.
        if (url_command_find(c->url_commands, "htmltree") && htmltree_page_send(c, *body)) return ResponseEnd::Answered;
        std::string coding;
        bool mime_ok = resp->content_type && general_section &&
                       general_section->encodemime_check(c, *resp->content_type) == 1;
        if (body->Encode(client_accept_encoding(c), accepts_encoded_content(c),
                         mime_ok && general_section->compressout_get(c) == 1, coding))
            resp->content_encoding = coding;
    }
    send_buffered(c, body);
    return ResponseEnd::Logged;
}

void record_response(CONNECTION_T* c) {
    HEADER* resp = c->response;
    c->log.status = resp->code;
    c->log.size = c->bytes_sent;
    c->log.mime = resp->content_type && !resp->content_type->empty() ? *resp->content_type : "-";
    if (resp->user_agent) c->log.user_agent = *resp->user_agent;
    if (resp->referer) c->log.referer = *resp->referer;
}

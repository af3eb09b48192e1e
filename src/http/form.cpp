// Forms that act: the Origin and Referer check and the posted form body.
//
// Owns nothing; no locks.

#include "http/form.h"

#include <strings.h>

#include <memory>

#include "base/connection.h"
#include "http/body.h"
#include "http/header.h"
#include "http/misc.h"
#include "http/wire.h"
#include "log/log.h"
#include "net/filebuf.h"

// Linear scan in header order with a case-insensitive name compare, so when a name repeats the
// first such line wins.
const HTTP_HEADER* request_line_named(const HEADER& r, const char* name) {
    for (const HTTP_HEADER& line : r.headers)
        if (strcasecmp(line.name.c_str(), name) == 0) return &line;
    return nullptr;
}

bool request_from_page(CONNECTION_T* c, const char* what,
                       const std::function<bool(std::string_view origin)>& origin_ok,
                       const std::function<bool(std::string_view referer)>& referer_ok) {
    const HEADER& r = *c->request;
    // An Origin line is optional, but when present it is checked before the Referer and can refuse
    // on its own.
    if (const HTTP_HEADER* origin = request_line_named(r, "Origin")) {
        if (!origin_ok(origin->value)) {
            putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] %s request from invalid origin (%s)", c->ip.c_str(), what,
                   log_escape(url_log_text(origin->value)).c_str());
            return false;
        }
    }
    // A missing Referer refuses even when an Origin line passed.
    if (!r.referer) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] %s request without referer", c->ip.c_str(), what);
        return false;
    }
    if (referer_ok(*r.referer)) return true;
    putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] %s request from invalid referer (%s)", c->ip.c_str(), what,
           log_escape(url_log_text(*r.referer)).c_str());
    return false;
}

std::string request_form_body(CONNECTION_T* c, std::size_t max) {
    if (c->flags & CONN_UNBUFFERED_POST) {
        const HEADER& r = *c->request;
        // Only a body with a stated length of at most `max` bytes is read here; a chunked or
        // unsized body takes the refusal path below.
        if (!r.chunked && (r.flags & HDR_LENGTH) && r.content_length <= max) {
            std::unique_ptr<Filebuf> body = http_transfer_filebuf(c, SIDE_CLIENT);
            // The flag is cleared once the read was attempted, even if it came up short.
            c->flags &= ~CONN_UNBUFFERED_POST;
            // A declared 100 bytes with 60 received fails this test and falls through.
            if (body && body->size == r.content_length) return std::string(body->data, body->size);
        }
        // Keep-alive is off, so bytes left unread are never parsed as a next request.
        c->client_keepalive = 0;
        return "";
    }
    if (!c->post_body || c->post_body->size == 0) return "";
    return std::string(c->post_body->data, c->post_body->size);
}

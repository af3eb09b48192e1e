#pragma once
// How the protocol handlers answer a request with one of the proxy's own
// pages ("badresponse", "noconnect", a page named by a status code, ...);
// how any stage sends a complete page it built itself (the diagnostic pages
// of the filters and the web interface); and which requests are addressed to
// the web interface.
//
// The template pages are made by the templates section, which sits above
// this layer (it reads the request's profiles and variables); start-up
// installs its sender here, so the handlers call down, not up. Without an
// installed sender (units tested alone) no page is sent.
//
// No locks: the sender is installed once, before any worker runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct CONNECTION_T;
class Filebuf;
struct HEADER;

// Sends the page `name` as the complete answer to `connection`, with
// `status` unless the page's entry gives its own; false when nothing was
// sent (no such page, no client).
using page_sender_function = bool (*)(std::string_view name, CONNECTION_T* connection, int status);

void page_sender_install(page_sender_function sender);

// Answers with the page through the installed sender; false when there is
// none or it sent nothing.
bool page_send(std::string_view name, CONNECTION_T* connection, int status);

// The access-log cache codes of a refusal.
constexpr int REFUSAL_DENIED = 9;   // TCP_DENIED: the proxy's own rules
constexpr int REFUSAL_FAILED = 16;  // the upstream could not be reached or failed
constexpr int REFUSAL_MISS = 2;     // TCP_MISS: the upstream answered, with nothing usable
constexpr int REFUSAL_HIT = 1;      // TCP_HIT: the cached copy could not be served

// A refusal: the page a request is answered with in place of what it asked
// for, and how its access-log record shows it. The page goes out with
// `status` (200 by design: a browser shows a page it gets with 200 whatever
// its settings), the record shows `record_status`. A refusal by the proxy's
// rules (cache code 9, TCP_DENIED) names the proxy as the peer; any other
// leaves the peer as it was (the page, when it goes out, names the proxy).
struct Refusal {
    std::string_view page = {};         // the template page; empty: a bare status line, then the
                                        // connection closes (a request that cannot be read or trusted)
    int status = 200;                   // on the wire
    int record_status = 403;            // in the record
    int cache_code = REFUSAL_DENIED;    // one of the REFUSAL_ codes
    std::string_view filter = {};       // the page's FILTER variable; empty: none
    std::string_view reason = {};       // the page's REASON variable; empty: none
    std::string_view log_filter = "-";  // the extended log's filter name
    std::string_view log_reason = "-";  // and its reason
    std::optional<uint64_t> record_size = {};  // the record's size; unset: the page's bytes sent
    std::string_view record_mime = {};  // the record's type; empty: the page's (a refused response
                                        // names its own)
    bool close = false;                 // close the client connection even when the page went out
};

// The refusal of a request its upstream failed (or whose cached copy could
// not be served): `page` in place of the response, with `status` on the
// wire and in the record, and the client connection not kept.
constexpr Refusal upstream_failure(std::string_view page, int status, int cache_code = REFUSAL_FAILED) {
    return {.page = page, .status = status, .record_status = status, .cache_code = cache_code, .close = true};
}

// Sets what the refusal's page and record need without sending anything:
// FILTER and REASON (those of an earlier refusal erased first), and the
// record's codes, peer, status, size (0 unless given), filter and reason.
// For a stage that leaves its page to be sent by another (a processor's
// answer).
void refusal_note(CONNECTION_T* connection, const Refusal& refusal);

// The one way a request is refused: refusal_note, the page sent (without
// one, a bare answer with the record's status), the client connection closed
// when no page went out (the client must not wait for an answer that never
// comes) or when the refusal asks for it, and the record written (once:
// log_write). True when an answer went out.
bool refuse(CONNECTION_T* connection, const Refusal& refusal);

// Answers the request with a 302 to `location` and no body, as the proxy's
// own answer: the record says status 302, size 0, peer DIRECT/velostrim.
// The caller sets the record's cache code and filter and writes it.
void redirect_send(CONNECTION_T* connection, std::string location);

// Appends the text of the page `name` to `out` (the style sheet
// "interface.css" for a page the handler builds itself); false when there
// is no such page.
using page_text_function = bool (*)(std::string_view name, CONNECTION_T* connection, std::string& out);

void page_text_install(page_text_function text);

// The text through the installed function; false when there is none or it
// found no page.
bool page_text(std::string_view name, CONNECTION_T* connection, std::string& out);

// Sends `body` as a complete HTML page: status 200, "Content-Type:
// text/html", "Cache-Control: no-cache", "X-Frame-Options: DENY", a
// Content-Security-Policy of "frame-ancestors 'none'", Content-Length, then the body (not
// for HEAD). Fills the access-log record's status, size and content type
// (the caller writes it). False when nothing could be sent (no client, a
// failed client socket, or a header that did not go out).
bool interface_send_response(CONNECTION_T* connection, const Filebuf& body);

// The page of the URL command "raw": the response body, shown as text in
// place of the response. The interface installs it at start-up; without it
// (units tested alone) the command does nothing.
using raw_page_function = bool (*)(CONNECTION_T* connection, const Filebuf& body);
void raw_page_install(raw_page_function f);
// Sends the page through the installed function; false when there is none
// or nothing was sent.
bool raw_page_send(CONNECTION_T* connection, const Filebuf& body);

// The pages of the URL commands that show the exchange once the upstream's
// response header has arrived ("headers": both headers; "cookies": the
// cookies of both; "mimeprofiles": the profiles as the response left them),
// sent in place of the response.
// Installed by the interface; without it the commands do nothing.
using exchange_page_function = bool (*)(std::string_view command, CONNECTION_T* connection);
void exchange_page_install(exchange_page_function f);
// The page through the installed function; false when there is none or
// nothing was sent.
bool exchange_page_send(std::string_view command, CONNECTION_T* connection);

// Whether the request is addressed to the web interface (the reserved host
// INTERFACE_HOST, without regard to case). False without a parsed request.
// An origin-form request is one when its path, after the leading '/',
// begins with the host name and its Host line is absent, names the
// interface, or names the proxy itself (its host name or the listener's
// address, with the listener's port when one is given); or else when its
// Host line names the interface, and the request is then turned into a
// proxy request (its path is the page). Any
// other request is one when its URL's host is the name.
bool isthis_interface_request(CONNECTION_T* connection);
// The same test on a parsed request of `connection`, which is left as it
// is.
bool is_interface_request(const CONNECTION_T* connection, const HEADER& request);
// The test on the request alone: an origin-form request counts by its path
// whatever its Host line names.
bool is_interface_request(const HEADER& request);

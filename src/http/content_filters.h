#pragma once
// The points where the exchange hands a message to the content filters of
// the policy layer, which sits above it: the header filter (on the request
// before it is forwarded, on the response once its header is parsed), the
// MIME check with its "mime" page, and the cookie check the header writer
// asks about each Cookie and Set-Cookie line. Each filter's section installs
// its function at start-up; an uninstalled point lets everything pass.
//
// Also the response-header steps both ways of answering run, a fresh
// response and a copy from the cache alike: header filter, then (unless no
// body follows) the "mime" page and the MIME check.
//
// No locks: the functions are installed once, before any worker runs, and
// the filters take their own snapshots.

#include <string>

struct CONNECTION_T;
struct HTTP_HEADER;

// Which message the header filter works on.
constexpr int HEADER_FILTER_REQUEST = 1;
constexpr int HEADER_FILTER_RESPONSE = 2;

// Filters `which` message of the connection: writes the filtered line list
// (HEADER::icap_headers with HDR_ALTLIST) and clears the parsed members of
// the lines it removed.
using header_filter_function = void (*)(CONNECTION_T* c, int which);
// Decides on the connection's response by its type: true when it may be
// delivered; false when it was refused, its page sent and its record
// written (refuse(), http/pages).
using mime_check_function = bool (*)(CONNECTION_T* c);
// Sends the "mime" URL command's page (the entry that decides) in the
// response's place; like the other diagnostic pages it writes no record.
using mime_show_function = void (*)(CONNECTION_T* c);
// Decides on one Cookie (`response` false) or Set-Cookie line: an
// HDR_COOKIE_* verdict of http/header_write, `rebuilt` set for
// HDR_COOKIE_CHANGED.
using cookie_check_function = int (*)(const CONNECTION_T* c, const HTTP_HEADER& line, bool response,
                                      std::string& rebuilt);

// Rewrites the Location of the connection's 301 or 302 response in place
// when a rule says so.
using location_rewrite_function = void (*)(CONNECTION_T* c);

// Start-up only, before any worker runs.
void header_filter_install(header_filter_function filter);
void mime_filter_install(mime_check_function check, mime_show_function show);
void cookie_filter_install(cookie_check_function check);
void location_rewrite_install(location_rewrite_function rewrite);

// Runs the installed header filter on `which` message (nothing without one,
// without the message, or for a request to the web interface).
void header_filter_run(CONNECTION_T* c, int which);
// Runs the installed Location rewrite (nothing without one).
void location_rewrite_run(CONNECTION_T* c);
// The installed cookie check, or null.
cookie_check_function cookie_filter();

// The response's announced length against the request's download
// allowance: a longer one is refused with the "downloadlimit" page (its
// record written, the client connection not kept; false). A copy from the
// cache is limited only when the limits said so (CONN_LIMIT_CACHED);
// requests to the web interface never are. A response without a length is
// cut where the allowance runs out instead (the read callback).
bool transfer_limit_check(CONNECTION_T* c);

// What the response-header steps decided.
enum class ResponseHeaderVerdict {
    Deliver,   // the response goes on as it is (its header filtered)
    Answered,  // the "mime" page went out in its place; no record
    Refused,   // refused by its type: page sent, record written
};

// The response-header steps on the connection's response: the header
// filter, then, when a body follows (`body_follows`: not HEAD, 1xx, 204 or
// 304), the "mime" page when asked for, the download allowance
// (transfer_limit_check) and the MIME check. A response
// announcing Content-Length 0 has nothing to filter and skips the check.
// Before the check the record takes the response's User-Agent and Referer,
// which a refusal's record keeps (its type is the refusal's, record_mime).
ResponseHeaderVerdict response_header_filters(CONNECTION_T* c, bool body_follows);

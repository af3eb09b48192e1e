#pragma once
// The web interface: the proxy's own administration pages, reached through
// the reserved host INTERFACE_HOST either as a proxy request
// (http://<host>/page) or as a request sent to the proxy as if it were a
// server (http://<proxy>:<port>/<host>/page). The dispatcher checks the
// client's permission and the login, reads the form parameters of requests
// that come from the interface itself (Referer and Origin), wraps every page
// in the frame with its menu and runs the page functions of the table.
//
// Login: the access entry that admitted the request names the interface
// user and password; the browser keeps a cookie "login" holding an expiry
// time and an HMAC-SHA-256 over user, password and expiry under a key drawn
// at start-up, so that a token dies with its hour, with a changed password
// and with a restart. Credentials are read from a POST body only.
//
// Locks: the table of failed logins has its own mutex (a leaf). The pages
// take the locks of what they show (see status.h).

#include <string>
#include <string_view>

#include "config/cgi.h"

struct CONNECTION_T;

// The largest request body an interface page accepts; a larger one is
// answered 413 and the connection closed.
constexpr std::size_t INTERFACE_BODY_MAX = 1024 * 1024;
// Failed logins from one address within a minute after which further
// attempts are refused until the minute is over.
constexpr int INTERFACE_LOGIN_FAILURES = 5;

// Draws the key of the login tokens. Called once at start-up, before any
// worker runs (a token made before that uses a key drawn then).
void interface_init();

// Whether the request is for the interface: the reserved host, in either
// addressing form (see isthis_interface_request), where the form with the
// host as the first path segment counts only when the request names no
// Host, or names a listener's address or the proxy's host name (a site
// reached by interception never serves the interface as its own).
bool interface_request(CONNECTION_T* c);

// For an interface request: refuses a body larger than INTERFACE_BODY_MAX
// (announced, or read so far, or chunked beyond the upload buffer) with 413
// and a closed connection. True when it answered. The pipeline asks before
// the body is read and again after.
bool interface_body_refused(CONNECTION_T* c);

// Serves the interface request completely on the client socket.
void interface_handle_request(CONNECTION_T* c);

// Whether the request comes from a page of the interface: its Referer (and
// its Origin, when it has one) names the interface host, or the proxy's
// host name or the listener's address with this listener's port and the
// interface path. Logs a refusal as a security warning.
bool interface_check_referer(CONNECTION_T* c);

// The login token for `user` and `password` that expires at `expiry`:
// "<expiry>.<64 hex digits>".
std::string interface_login_token(std::string_view user, std::string_view password, long long expiry);
// Whether `token` is a token for `user` and `password` that has not expired
// at `now` (compared in constant time).
bool interface_login_token_valid(std::string_view token, std::string_view user, std::string_view password,
                                 long long now);

// The path of a page of the table, the function that builds it and whether
// it acts (changes state): acting pages run only on an exact path.
struct InterfacePage {
    const char* path;
    interface_page_function function;
    bool acting;
};
// The page table, in menu order of the dispatcher; ends with a null path.
extern const InterfacePage interface_pages[];

// The active-connections page needs the thread table of the process core,
// which sits above this layer: start-up installs it here. Without it the
// page says it is not available.
void interface_connections_install(interface_page_function f);

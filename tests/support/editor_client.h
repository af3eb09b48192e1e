#pragma once
// Drives the configuration editor's pages ("/config", "/save", "/load")
// through a running proxy, as the browser of a logged-in administrator
// does: a form POSTed to the interface host as a proxy request, with the
// interface's own page as Referer and the login cookie. Every wait has a
// deadline (that of proxy_request).

#include <map>
#include <string>

#include "http_peers.h"

namespace vtest {

// The pairs of `form` encoded as an "application/x-www-form-urlencoded"
// body (every byte but letters, digits and "-._~" percent-encoded).
std::string editor_form_encode(const std::map<std::string, std::string>& form);

// POSTs `form` to the interface page `page` ("config", "save", "load")
// through the proxy listening on 127.0.0.1:`proxy_port`. `cookie` is the
// value of the Cookie header (for example "login=<token>"; empty: none).
Response editor_post(int proxy_port, const std::string& cookie, const std::string& page,
                     const std::map<std::string, std::string>& form);

// Logs in to the interface with `user` and `password` (a POST of the login
// form to "/config") and returns the "login=<token>" pair of the cookie the
// proxy sets, for editor_post; empty when no cookie was set.
std::string editor_login(int proxy_port, const std::string& user, const std::string& password);

// The change serial carried by the first editor form of `body` (the value
// of its hidden "serial" input), or an empty text when there is none. A
// change is refused without the section's current serial, so a test reads
// it from the page it acts on, as a browser would.
std::string editor_serial(const std::string& body);

}  // namespace vtest

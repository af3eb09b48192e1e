#pragma once
// URL commands: labels written in front of the host of a URL through which
// a user steers the proxy for one request ("xx--bypass[fa].xx--offline.
// example.org" asks for example.org with the commands bypass, options "fa",
// and offline). This unit reads and writes the labels, takes them out of a
// request before anything else sees it (the host, the Host line, the first
// path segment of a request without Host, the Referer), carries a page's
// commands to the requests the page makes on its own host, and puts them
// back in front of the host of a redirect's Location.
//
// The labels come from clients and from pages: only plain labels are
// taken. A name must be letters, digits, '_' and '-'; options must hold no
// space, control character, DEL, '"', '<' or '>' once decoded, so a command
// can never break a header line, a log line or a page. The first label that
// is not plain ends the reading; the commands before it stay.
//
// No state, no locks: everything works on the connection of the calling
// worker.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/connection.h"

// Most commands one request takes; further labels are taken out of the text
// but not kept.
constexpr std::size_t URL_COMMANDS_MAX = 16;
// Longest Location url_command_add writes; a longer one is left as it was.
constexpr std::size_t URL_COMMAND_LOCATION_MAX = 4096;

// Reads the labels at the start of `text` (already decoded). Appends the
// commands to `out` (when given) up to URL_COMMANDS_MAX in all, and returns
// the length of the label prefix: the bytes the caller removes. A label is
// "xx--" (any case), a name, optionally "[options]", and '.'. Reading ends
// at the first text that is not such a label, and at once when "xx--" has
// no '.' after it. Costs no allocation beyond the commands kept.
std::size_t url_command_scan(std::string_view text, std::vector<url_command_t>* out);

// Takes the labels off the start of `text` (in place) and returns their
// commands; empty when there were none.
std::vector<url_command_t> url_command_parse(std::string& text);

// The labels for `list`: "xx--name[options]." or "xx--name." each, in order.
std::string url_command_create(const std::vector<url_command_t>& list);

// The first command called `name` (without case), or null.
const url_command_t* url_command_find(const std::vector<url_command_t>& list, std::string_view name);

// Logs each command as "command: %s, options: %s" or "command: %s".
void url_command_log(const std::vector<url_command_t>& list);

// The Location `location` with the request's commands in front of its host,
// for a redirect answered to a request that carried them:
// - absolute ("scheme://..."): only when its scheme is the request's (an
//   http to https redirect must stay one); the labels go after "://" and
//   any user information;
// - scheme-relative ("//host/..."): the request's scheme, then the same;
// - absolute path ("/..."): scheme://labels host:port and the path;
// - relative: the same with the request's directory in front.
// nullopt when nothing is to change: no commands, no request host, another
// scheme, labels already there, or a result over URL_COMMAND_LOCATION_MAX
// (a cut Location would send the client somewhere else).
std::optional<std::string> url_command_add(const CONNECTION_T* c, std::string_view location);

// Takes the labels out of a Referer value, byte for byte: the labels at the
// start of its host (read percent-decoded) are cut out of the text as it was
// sent, and every other byte stays. Appends their commands to `commands` and
// returns true when there were any.
bool url_command_referer(std::string& referer, std::vector<url_command_t>& commands);

// The host of a URL as written in a Referer (no user information, no port),
// decoded and lower-cased; empty when there is none.
std::string url_command_referer_host(std::string_view referer);

// Results of url_command_extract.
constexpr int URLCMD_INVALID = 0;   // the request cannot be taken as it is: refuse it, nothing was sent
constexpr int URLCMD_CONTINUE = 1;  // go on
constexpr int URLCMD_ANSWERED = 2;  // the client got a redirect; the record's status is set, not written

// Takes the URL commands out of the request into c->url_commands (any of an
// earlier pass are dropped first):
// - a transparent request: from its Host line, or without one from its
//   first path segment (which is then removed);
// - any other request: from its host; the URL is rebuilt;
// - the Referer loses its labels either way. Its commands serve only a
//   request to the same host that has none of its own: a GET is answered at
//   once with a 302 to its own URL with the commands in front of the host
//   (URLCMD_ANSWERED); another method adopts them.
// A request to the proxy's own web interface is left untouched. A host left
// empty once its labels are gone gives URLCMD_INVALID.
int url_command_extract(CONNECTION_T* c);

// Applies the "bypass" URL command to c->bypass when the access entry allows
// bypassing (ALLOW_BYPASS): without options every bit is set; options are
// read in turn, '+' adding and '-' removing the bits of the letters that
// follow (f URL filter, h header filter, m MIME filter, r redirection,
// c cookie filter, w rewriting, e external programs, p upstream proxy
// selection, k keyword scoring, d DNS blacklists, a antivirus, i ICAP),
// starting by adding to what the access entry set. Other characters are
// ignored.
void bypass_check(CONNECTION_T* c);

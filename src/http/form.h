#pragma once
// Forms that act: whether a request comes from the page that offered the
// form (its Origin and Referer lines), and the body of a posted form. The
// web interface's acting pages and the FTP listing's file operations take
// their parameters only through these, so a page elsewhere cannot make the
// browser act on the user's behalf.
//
// Owns no state and takes no locks.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct CONNECTION_T;
struct HEADER;
struct HTTP_HEADER;

// The request's first header line named `name` (without case), or null.
const HTTP_HEADER* request_line_named(const HEADER& r, const char* name);

// Whether the request comes from the page: an Origin line, when there is
// one, must satisfy `origin_ok`; a Referer line must be there and satisfy
// `referer_ok`. A refusal is logged as a security warning naming `what`:
// "[IP: %s] <what> request from invalid origin (%s)", "... without
// referer", "... from invalid referer (%s)" (the texts escaped, a URL's
// password masked).
bool request_from_page(CONNECTION_T* c, const char* what,
                       const std::function<bool(std::string_view origin)>& origin_ok,
                       const std::function<bool(std::string_view referer)>& referer_ok);

// The body of a posted form: the body the pipeline buffered, or one read
// now when it did not fit the upload buffer and holds at most `max` bytes.
// A body that cannot be had (larger, chunked beyond the buffer, cut short)
// gives "" and closes the client connection after the answer, so that
// nothing of it is read as the next request.
std::string request_form_body(CONNECTION_T* c, std::size_t max);

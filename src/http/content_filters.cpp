// The content filters' points in the exchange: the installed functions and
// the response-header steps.
//
// Owns the installed function pointers (written at start-up, read-only
// afterwards). No locks.

#include "http/content_filters.h"

#include "base/connection.h"
#include "http/header.h"
#include "http/pages.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "log/logentry.h"

namespace {

header_filter_function installed_header_filter = nullptr;
mime_check_function installed_mime_check = nullptr;
mime_show_function installed_mime_show = nullptr;
cookie_check_function installed_cookie_check = nullptr;
location_rewrite_function installed_location_rewrite = nullptr;

}  // namespace

void header_filter_install(header_filter_function filter) { installed_header_filter = filter; }

void mime_filter_install(mime_check_function check, mime_show_function show) {
    installed_mime_check = check;
    installed_mime_show = show;
}

void cookie_filter_install(cookie_check_function check) { installed_cookie_check = check; }

cookie_check_function cookie_filter() { return installed_cookie_check; }

void location_rewrite_install(location_rewrite_function rewrite) { installed_location_rewrite = rewrite; }

void location_rewrite_run(CONNECTION_T* c) {
    if (installed_location_rewrite) installed_location_rewrite(c);
}

void header_filter_run(CONNECTION_T* c, int which) {
    if (!installed_header_filter || !c->request) return;
    if (which == HEADER_FILTER_RESPONSE && !c->response) return;
    // The web interface's own messages are never filtered.
    if (is_interface_request(c, *c->request)) return;
    installed_header_filter(c, which);
}

bool transfer_limit_check(CONNECTION_T* c) {
    const HEADER* resp = c->response;
    if (!resp || !c->request || is_interface_request(c, *c->request)) return true;
    if (!(resp->flags & HDR_LENGTH) || resp->content_length <= c->transfer_limit) return true;
    // A copy from the cache is limited only in the mode that says so.
    if (served_from_cache(c) && !(c->flags & CONN_LIMIT_CACHED)) return true;
    putlog(LOG_WARNING | LOG_LIMITS, "[IP:%s] transfer would exceed transfer limit", c->ip.c_str());
    const std::string limit = std::to_string(c->transfer_limit);
    c->variables["LIMIT_TYPE"] = "Download Limit";
    c->variables["DOWNLOADLIMIT"] = limit;
    refuse(c, {.page = "downloadlimit", .filter = "Download Limits", .reason = limit, .log_filter = "limit_section",
               .log_reason = limit, .record_size = resp->content_length, .close = true});
    return false;
}

ResponseHeaderVerdict response_header_filters(CONNECTION_T* c, bool body_follows) {
    header_filter_run(c, HEADER_FILTER_RESPONSE);
    const HEADER* resp = c->response;
    if (!body_follows || !resp || is_interface_request(c, *c->request)) return ResponseHeaderVerdict::Deliver;
    if (installed_mime_show && url_command_find(c->url_commands, "mime")) {
        installed_mime_show(c);
        return ResponseHeaderVerdict::Answered;
    }
    if (!transfer_limit_check(c)) return ResponseHeaderVerdict::Refused;
    if (!installed_mime_check) return ResponseHeaderVerdict::Deliver;
    // A response that announces an empty body (a redirect, say) carries
    // nothing a type could describe: a white list must not block it.
    if ((resp->flags & HDR_LENGTH) && resp->content_length == 0) return ResponseHeaderVerdict::Deliver;
    if (resp->user_agent) c->log.user_agent = *resp->user_agent;
    if (resp->referer) c->log.referer = *resp->referer;
    return installed_mime_check(c) ? ResponseHeaderVerdict::Deliver : ResponseHeaderVerdict::Refused;
}

// The FTP gateway.
//
// Owns nothing that outlives a request: the data sockets and listening
// sockets it opens are closed before it returns; the control connection
// belongs to the connection record, and the worker pools or closes it as
// server_keepalive says. No locks of its own.
//
// Every exchange on the control connection reads exactly one reply per
// command, so the connection stays in step; whenever that cannot be known
// (silence, a data transfer cut short, an unreadable reply) the connection
// is not pooled.

#include "http/proto_ftp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/connection.h"
#include "base/modules.h"
#include "base/settings.h"
#include "config/general.h"
#include "http/body.h"
#include "http/cache_access.h"
#include "http/cache_serve.h"
#include "http/content_filters.h"
#include "http/dirlist.h"
#include "http/form.h"
#include "http/ftp_control.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/proto_http.h"
#include "http/response_side.h"
#include "http/upstream.h"
#include "http/urlcommand.h"
#include "http/wire.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

using steady = std::chrono::steady_clock;

// ------------------------------------------------------------ the request

// The query parameters of a directory request.
struct FtpParams {
    std::string action;
    std::optional<std::string> argument;
    std::vector<std::string> filenames;
    std::string order;
    std::string field;
};

// "a=1&b=2" as form parameters ('+' a space, percent escapes decoded).
FtpParams params_parse(std::string_view query) {
    FtpParams p;
    // A query longer than a URL can be is no form.
    for (int n = 0; !query.empty() && n < 256; n++) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        std::size_t eq = pair.find('=');
        std::string name = url_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
        if (name == "action") p.action = value;
        else if (name == "argument") p.argument = value;
        else if (name == "filename") p.filenames.push_back(value);
        else if (name == "order") p.order = value;
        else if (name == "field") p.field = value;
    }
    return p;
}

// Where a request stands, for the bookkeeping at its end.
struct FtpRequest {
    std::string path_raw;  // the path as the URL gave it, without the query
    std::string query;
    std::string path;      // percent-decoded
    std::string user;
    std::string password;
    FtpParams params;
    bool may_act = false;  // a form posted from this very listing
    bool logged_in = false;
    bool in_step = true;   // every reply of the control connection read
};

// Whether `text`, a Referer (or with `origin` an Origin), names the listing
// the request is for: an ftp URL of the request's host and port (21 when it
// names none) and, for a Referer, the same directory (percent escapes
// decoded; the query, such as a sort order, and a fragment do not count).
// An Origin has no path. User information plays no part: a browser never
// sends it, while the listing's own URL may carry it.
bool names_listing(const CONNECTION_T* c, const FtpRequest& q, std::string_view text, bool origin) {
    constexpr std::string_view scheme = "ftp://";
    if (text.size() < scheme.size() || strncasecmp(text.data(), scheme.data(), scheme.size()) != 0) return false;
    text.remove_prefix(scheme.size());
    const std::size_t end = text.find_first_of("/?#");
    std::string_view authority = text.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host, port;
    if (!authority_split(authority, host, port)) return false;
    const int number = port.empty() ? protocol_port("ftp") : port_value(port);
    if (number != c->request->port || host.empty() || !iequals(host, c->request->host.value_or(""))) return false;
    if (origin) return rest.empty();
    std::string path = ftp_path_decode(rest.substr(0, rest.find_first_of("?#")));
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    return path == q.path;
}

// The file operations come only from a form posted from the listing itself
// (its Referer, and its Origin when it sends one): any other page could have
// the browser send the same request. Such a form's fields replace the
// operation the URL's query may name; a GET, or a form posted from
// elsewhere, only shows the listing.
void form_read(CONNECTION_T* c, FtpRequest& q) {
    const HEADER& r = *c->request;
    const bool posted = r.method && strcasecmp(r.method->c_str(), "POST") == 0;
    if (posted && request_from_page(
                      c, "ftp listing", [&](std::string_view origin) { return names_listing(c, q, origin, true); },
                      [&](std::string_view referer) { return names_listing(c, q, referer, false); })) {
        FtpParams form = params_parse(request_form_body(c, FTP_FORM_MAX));
        q.params.action = std::move(form.action);
        q.params.argument = std::move(form.argument);
        q.params.filenames = std::move(form.filenames);
        if (!form.order.empty()) q.params.order = std::move(form.order);
        if (!form.field.empty()) q.params.field = std::move(form.field);
        q.may_act = true;
    }
    // A body still on the client connection would be read as the next
    // request.
    if (c->flags & CONN_UNBUFFERED_POST) c->client_keepalive = 0;
}

// Refuses the request with a page (refuse(), http/pages): sent with
// `send_status`, recorded with `record_status` as a miss. The control
// connection is kept only when it is logged in and in step.
int answer_page(CONNECTION_T* c, FtpRequest& q, const char* page, int send_status, int record_status) {
    refuse(c, {.page = page, .status = send_status, .record_status = record_status, .cache_code = REFUSAL_MISS});
    c->server_keepalive = q.logged_in && q.in_step ? 1 : 0;
    return 1;
}

// A request that could smuggle a second command onto the control
// connection is refused before anything is sent.
bool request_safe(CONNECTION_T* c, const FtpRequest& q) {
    const char* bad = nullptr;
    if (!ftp_text_safe(q.user)) bad = "user name";
    else if (!ftp_text_safe(q.password)) bad = "password";
    else if (!ftp_text_safe(q.path)) bad = "path";
    else if (q.params.argument && !ftp_text_safe(*q.params.argument)) bad = "argument";
    else
        for (const std::string& f : q.params.filenames)
            if (!ftp_text_safe(f)) bad = "file name";
    if (!bad) return true;
    putlog(LOG_SECURITY, "[IP:%s] ftp: refused: a line break in the %s of %s", c->ip.c_str(), bad,
           ftp_logged_url(c).c_str());
    return false;
}

// The greeting of a new control connection: 220, after any 120 ("ready
// in n minutes").
int greeting(CONNECTION_T* c) {
    int code = ftp_code_wait(c, 220, 120);
    for (int n = 0; code == 120 && n < 4; n++) code = ftp_code_wait(c, 220, 120);
    return code;
}

// Logs in on a new control connection. False when the client has been
// answered (and the record written).
bool login(CONNECTION_T* c, FtpRequest& q) {
    const char* ip = c->ip.c_str();
    int code = greeting(c);
    if (code == 220) {
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending username: %s", log_escape(q.user).c_str());
        code = ftp_send(c, "USER " + q.user) ? ftp_code_wait(c, 331, 230) : -1;
    }
    if (code == 530) {
        putlog(LOG_ERROR, "ftp: [IP:%s] authentication failed for user: %s", ip, log_escape(q.user).c_str());
        answer_page(c, q, "badauth", 200, 530);
        return false;
    }
    if (code < 0) {
        q.in_step = false;
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s %s", ip, ftp_method(c),
               ftp_logged_url(c).c_str());
        answer_page(c, q, "noconnect", 200, 503);
        return false;
    }
    // A server may let the user in on the name alone (230 straight after
    // USER): no password is sent then.
    if (code == 331) {
        // The password never reaches the log.
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending password: %s", "*");
        std::string reply;
        code = ftp_send(c, "PASS " + q.password) ? ftp_code_wait(c, 230, 202, &reply) : -1;
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: response: %s", log_escape(reply).c_str());
        if (code < 0 || code == 530 || code == 332) {
            if (code < 0) q.in_step = false;
            putlog(LOG_WARNING | LOG_REQUEST,
                   "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password", ip,
                   log_escape(q.user).c_str());
            answer_page(c, q, "badauth", 200, 530);
            return false;
        }
    }
    if (code != 230 && code != 202) {
        putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", ip, ftp_method(c), ftp_logged_url(c).c_str());
        answer_page(c, q, "badresponse", 200, 503);
        return false;
    }
    q.logged_in = true;
    return true;
}

// TYPE I, on a new or a pooled session.
bool binary_mode(CONNECTION_T* c, FtpRequest& q) {
    if (!ftp_send_logged(c, "TYPE I")) return false;
    int code = ftp_code_wait(c, 200, 0);
    if (code < 0) q.in_step = false;
    return code == 200;
}

// Logs in (or takes the pooled session) and switches to binary mode. False
// when the client has been answered.
bool session_start(CONNECTION_T* c, FtpRequest& q) {
    // A pooled session may have died while idle; a dead one is replaced by
    // a new connection (which the pool may again supply), a few times over.
    for (int attempt = 0; attempt < 4; attempt++) {
        const bool pooled = (c->flags & CONN_REUSED) != 0;
        if (pooled) {
            q.logged_in = true;
            q.in_step = true;
            if (binary_mode(c, q)) return true;
        } else {
            q.logged_in = false;
            q.in_step = true;
            if (!login(c, q)) return false;
            if (binary_mode(c, q)) return true;
            q.logged_in = false;
            putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s %s", c->ip.c_str(), ftp_method(c),
                   ftp_logged_url(c).c_str());
            answer_page(c, q, "noconnect", 200, 503);
            return false;
        }
        int fd = protocol_reconnect(c);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] connection failed again to %s %s", c->ip.c_str(), ftp_method(c),
                   ftp_logged_url(c).c_str());
            q.logged_in = false;
            answer_page(c, q, "noconnect", 200, 503);
            return false;
        }
    }
    q.logged_in = false;
    answer_page(c, q, "noconnect", 200, 503);
    return false;
}

// The answer to CWD: its code, -1 for nothing.
int change_directory(CONNECTION_T* c, FtpRequest& q, const std::string& path) {
    if (!ftp_send_logged(c, "CWD " + path)) {
        q.in_step = false;
        return -1;
    }
    int code = ftp_code_wait(c, 250, 550);
    if (code < 0) q.in_step = false;
    return code;
}

enum class Listing { Ok, Failed, TooLarge };

// LIST of the current directory, read whole up to FTP_LISTING_MAX.
Listing list_directory(CONNECTION_T* c, FtpRequest& q, std::string& text) {
    text.clear();
    std::unique_ptr<Socket> data = ftp_transfer_setup(c, "LIST", &q.in_step);
    if (!data) return Listing::Failed;
    std::vector<char> block(BLOCKSIZE > 0 ? BLOCKSIZE : 8192);
    Listing result = Listing::Failed;
    // The whole listing is due within the time-out: a server that keeps
    // sending a byte now and then does not hold the request any longer.
    const int timeout = ftp_timeout();
    const steady::time_point deadline = steady::now() + std::chrono::seconds(timeout);
    for (;;) {
        // Bytes already read ahead come first.
        const int ready = data->rbuf_len > 0 ? 1 : ftp_readable_before(data->fd, deadline);
        if (ready == 0)
            putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] listing not complete within %d s: %s", c->ip.c_str(),
                   timeout, ftp_logged_url(c).c_str());
        if (ready <= 0) break;
        ssize_t n = data->Read(block.data(), static_cast<ssize_t>(block.size()), 0);
        if (n < 0 && !data->failed && (errno == EAGAIN || errno == EINTR)) continue;
        if (n == 0) {
            result = Listing::Ok;
            break;
        }
        if (n < 0) break;
        if (text.size() + static_cast<std::size_t>(n) > FTP_LISTING_MAX) {
            putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] listing larger than %zu bytes: %s", c->ip.c_str(),
                   FTP_LISTING_MAX, ftp_logged_url(c).c_str());
            result = Listing::TooLarge;
            break;
        }
        text.append(block.data(), static_cast<std::size_t>(n));
    }
    net_linger_off(data->fd);
    data.reset();
    if (result == Listing::Failed) {
        // A data connection that failed or fell silent: the closing reply
        // may never come, and the session is given up.
        q.in_step = false;
        return result;
    }
    // The transfer's closing reply (226) comes after the data.
    int code = ftp_code_wait(c, 226, 250);
    if (code < 0) q.in_step = false;
    if (result == Listing::Ok && (code < 200 || code > 299)) result = Listing::Failed;
    return result;
}

// Sorting from the "order" and "field" parameters, else the configured
// defaults.
void listing_sort(DirList& list, const FtpParams& p) {
    int descending = -1, field = DIR_SORT_NONE;
    if (p.order == "ascending") descending = 0;
    else if (p.order == "descending") descending = 1;
    if (p.field == "name") field = DIR_SORT_NAME;
    else if (p.field == "size") field = DIR_SORT_SIZE;
    else if (p.field == "date") field = DIR_SORT_DATE;
    if (descending < 0 || field == DIR_SORT_NONE) {
        descending = ftp_section ? ftp_section->sortorder_get() : 0;
        field = ftp_section ? ftp_section->sortfield_get() : DIR_SORT_NAME;
    }
    dir_list_sort(list, descending, field);
}

// The file operations of the listing's form, before the listing. Each
// command's reply is read, so the control connection stays in step.
void directory_action(CONNECTION_T* c, FtpRequest& q) {
    const FtpParams& p = q.params;
    const bool acting = p.action == "mkdir" || p.action == "raw" || p.action == "delete" || p.action == "rmdir" ||
                        p.action == "rename";
    if (acting && !q.may_act) {
        putlog(LOG_WARNING | LOG_SECURITY, "ftp: [IP:%s] %s not done: not posted from the listing %s", c->ip.c_str(),
               log_escape(p.action).c_str(), ftp_logged_url(c).c_str());
        return;
    }
    const std::string argument = p.argument.value_or("");
    std::vector<std::string> commands;
    if (p.action == "mkdir" && !argument.empty()) commands.push_back("MKD " + argument);
    else if (p.action == "raw" && !argument.empty()) commands.push_back(argument);
    else if (p.action == "delete")
        for (const std::string& f : p.filenames) commands.push_back("DELE " + f);
    else if (p.action == "rmdir")
        for (const std::string& f : p.filenames) commands.push_back("RMD " + f);
    if (p.action == "rename" && !p.filenames.empty() && !argument.empty()) {
        if (!ftp_send_logged(c, "RNFR " + p.filenames.front())) {
            q.in_step = false;
            return;
        }
        int code = ftp_code_wait(c, 350, 0);
        if (code < 0) q.in_step = false;
        if (code == 350) commands.push_back("RNTO " + argument);
    }
    for (std::size_t i = 0; i < commands.size() && i < 100 && q.in_step; i++) {
        if (!ftp_send_logged(c, commands[i])) {
            q.in_step = false;
            return;
        }
        if (ftp_code_wait(c, 200, 250) < 0) q.in_step = false;
    }
}

// Gives up the connection's cache object: a copy being written, or one
// that is not to be served, is invalidated (`drop`); otherwise the reference
// is given back.
void cache_forget(CONNECTION_T* c, bool drop) {
    CacheAccess* cache = cache_access();
    if (!c->cache || !cache) return;
    if (drop) cache->invalidate(c->cache);
    else cache->close(c->cache, false);
    c->cache = nullptr;
    c->flags &= ~(CONN_STORE | CONN_VALIDATE);
}

// The header text a file is stored with: what a client is told of it,
// without anything that belongs to one connection.
std::string stored_header(const HEADER& h) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    if (h.last_modified) text += "Last-Modified: " + *h.last_modified + "\r\n";
    if (h.flags & HDR_LENGTH) text += "Content-Length: " + std::to_string(h.content_length) + "\r\n";
    return text + "\r\n";
}

// A directory: the redirect that adds '/', or the listing.
int answer_directory(CONNECTION_T* c, FtpRequest& q) {
    // A directory is never served from the cache: a copy of the URL goes.
    cache_forget(c, true);
    if (q.path_raw.empty() || q.path_raw.back() != '/') {
        HEADER h;
        h.type = HEADER_RESPONSE;
        h.version = 2;
        h.code = 302;
        h.location = q.path_raw + "/" + (q.query.empty() ? "" : "?" + q.query);
        h.flags |= HDR_LENGTH;
        header_send(h, c, SIDE_CLIENT, HDR_MODE_CLIENT);
        c->log.status = 302;
        c->log.size = 0;
        c->server_keepalive = q.in_step ? 1 : 0;
        log_write(c);
        return 1;
    }
    if (!q.params.action.empty()) directory_action(c, q);
    std::string text;
    Listing got = q.in_step ? list_directory(c, q, text) : Listing::Failed;
    if (got == Listing::TooLarge) return answer_page(c, q, "badresponse", 200, 503);
    if (got == Listing::Failed) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s %s", c->ip.c_str(), ftp_method(c),
               ftp_logged_url(c).c_str());
        return answer_page(c, q, "noconnect", 200, 503);
    }
    long long sent;
    if (url_command_find(c->url_commands, "raw")) {
        sent = dirlist_send(c, text, "text/plain");
    } else {
        DirList list = dir_list_parse(text);
        if (q.params.action == "rematch" && q.params.argument) dir_list_filter(list, *q.params.argument);
        listing_sort(list, q.params);
        DirListPage page;
        page.host = c->request->host.value_or("");
        page.port = c->request->port;
        page.path = q.path;
        page.action = q.path_raw;
        page_text("interface.css", c, page.stylesheet);
        sent = show_dirlist(c, list, page);
    }
    c->log.status = 200;
    c->log.size = sent > 0 ? static_cast<uint64_t>(sent) : 0;
    c->log.mime = url_command_find(c->url_commands, "raw") ? "text/plain" : "text/html";
    c->server_keepalive = q.in_step ? 1 : 0;
    log_write(c);
    return 1;
}

// The listing entry of `name`: a symbolic link stands for the entry it
// names in the same directory (its own size is the length of the link).
const dir_t* file_entry(const DirList& list, const std::string& name) {
    const dir_t* e = nullptr;
    for (const dir_t& d : list)
        if (d.name == name) e = &d;
    for (int hops = 0; e && !e->link.empty() && hops < 8; hops++) {
        const std::string target = e->link;
        e = nullptr;
        if (target.find('/') != std::string::npos) break;
        for (const dir_t& d : list)
            if (d.name == target) e = &d;
    }
    if (e && (e->directory || !e->link.empty())) return nullptr;
    return e;
}

// Closes the data connection and reads the reply that ends the transfer;
// the session stays usable only when the whole file passed and the server
// confirmed it. After a transfer cut short the session is given up at once
// (whatever the server still says is not waited for).
void transfer_end(CONNECTION_T* c, FtpRequest& q, std::unique_ptr<Socket>& data, bool complete) {
    if (data) {
        if (!complete) net_linger_off(data->fd);
        data.reset();
    }
    if (!complete) {
        q.in_step = false;
        return;
    }
    int code = ftp_code_wait(c, 226, 250);
    if (code < 200 || code > 299) q.in_step = false;
}

// The file's response header from its listing entry: Last-Modified, and
// Content-Length when the entry's size is one (without it the body ends
// with the connection).
std::unique_ptr<HEADER> file_header(CONNECTION_T* c, const dir_t* entry, bool sized) {
    std::unique_ptr<HEADER> h = header_new();
    h->type = HEADER_RESPONSE;
    h->version = 2;
    h->code = 200;
    if (entry) h->last_modified = http_date_format(entry->modified);
    if (sized) {
        h->content_length = entry->size;
        h->flags |= HDR_LENGTH;
    } else if (entry) {
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] size %llu of %s is no length: sent without one",
               c->ip.c_str(), static_cast<unsigned long long>(entry->size), ftp_logged_url(c).c_str());
        c->client_keepalive = 0;
    } else {
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] failed to retrieve FTP file information %s %s", c->ip.c_str(),
               ftp_method(c), ftp_logged_url(c).c_str());
        c->client_keepalive = 0;
    }
    return h;
}

// A cached copy is validated against the listing's time: true when it was
// (the copy is then served). A fresh anonymous download is stored.
bool file_cache(CONNECTION_T* c, FtpRequest& q, const dir_t* entry, const HEADER& h) {
    CacheAccess* cache = cache_access();
    if (c->cache && cache) {
        const time_t own = cache->lmtime(c->cache);
        if (entry && own != 0 && own == entry->modified) {
            putlog(LOG_CACHE, "ftp: [IP:%s] validated: %s", c->ip.c_str(), ftp_logged_url(c).c_str());
            c->log.set_cachecode(3);
            c->flags = (c->flags | CONN_VALIDATED) & ~CONN_VALIDATE;
            cache->validated(c->cache);
            c->server_keepalive = q.logged_in && q.in_step ? 1 : 0;
            return true;
        }
        c->log.set_cachecode(5);
        putlog(LOG_CACHE, "ftp: [IP:%s] validation failed: %s", c->ip.c_str(), ftp_logged_url(c).c_str());
        cache_forget(c, true);
    }
    if (entry && cache && !(c->flags & CONN_HEAD) && strcasecmp(q.user.c_str(), "anonymous") == 0 &&
        c->request->url) {
        const std::string text = stored_header(h);
        c->cache = cache->open(c, *c->request->url, &text,
                               (c->flags & CONN_PREFETCH) ? CACHE_OPEN_PREFETCH : CACHE_OPEN_WRITE);
        if (c->cache) {
            putlog(LOG_CACHE, "ftp: [IP:%s] create: %s", c->ip.c_str(), ftp_logged_url(c).c_str());
            c->flags |= CONN_STORE;
        }
    }
    return false;
}

// The file's record (status 200, `size` bytes, text/plain), with the
// control connection kept only when logged in and in step. Returns 1.
int file_record(CONNECTION_T* c, const FtpRequest& q, uint64_t size) {
    c->log.status = 200;
    c->log.size = size;
    c->log.mime = "text/plain";
    c->server_keepalive = q.logged_in && q.in_step ? 1 : 0;
    log_write(c);
    return 1;
}

// The file streamed from the data connection after its header. A body cut
// short leaves the client's stream out of step: it ends with the
// connection.
int file_stream(CONNECTION_T* c, FtpRequest& q, const HEADER& h, std::unique_ptr<Socket>& data, int64_t length) {
    if (header_send(h, c, SIDE_CLIENT, HDR_MODE_CLIENT) < 0) {
        transfer_end(c, q, data, false);
        return file_record(c, q, 0);
    }
    if (length != 0) ftp_transfer(c, data, length);
    const bool complete = !(c->flags & CONN_FAILED);
    if (!complete) c->client_keepalive = 0;
    transfer_end(c, q, data, complete);
    return file_record(c, q, c->bytes_sent);
}

// How sending the file went when it could not be sent: the page that goes
// in its place, or none.
enum class FileFailure { None, NoFile, Broken };

// The file held whole for the hooks and the response processors, then
// sent with its length. A file that did not arrive whole is Broken (the
// client has received nothing yet).
FileFailure file_buffered(CONNECTION_T* c, FtpRequest& q, HEADER& h, std::unique_ptr<Socket>& data, int64_t length) {
    buffertimeout_set(c);
    std::unique_ptr<Filebuf> body = length == 0 ? std::make_unique<Filebuf>() : ftp_transfer_filebuf(c, data, length);
    const bool complete = !(c->flags & CONN_FAILED);
    transfer_end(c, q, data, complete);
    if (!complete) {
        c->flags &= ~CONN_FAILED;
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to retrieve FTP file %s %s", c->ip.c_str(), ftp_method(c),
               ftp_logged_url(c).c_str());
        return FileFailure::Broken;
    }
    if (c->flags & CONN_NOCLIENT) {
        file_record(c, q, c->bytes_sent);
        return FileFailure::None;
    }
    if (body->size > 0) {
        if (run_hooks(HOOK_RESPONSE_PRE, c, body.get()) == 1) return FileFailure::None;
        if (!process_response(c, body.get())) {
            c->log.mime = "text/plain";
            c->server_keepalive = q.logged_in && q.in_step ? 1 : 0;
            log_write(c);
            return FileFailure::None;
        }
        if (run_hooks(HOOK_RESPONSE_POST, c, body.get()) != 0) return FileFailure::None;
    }
    keepalive_check_client(c);
    h.content_length = body->size;
    h.flags |= HDR_LENGTH;
    if (header_send(h, c, SIDE_CLIENT, HDR_MODE_CLIENT) >= 0 && body->size > 0) {
        const ssize_t sent = net_filebuf_send(*body, c, RELAY_TO_CLIENT);
        if (sent > 0) c->bytes_sent += static_cast<uint64_t>(sent);
    }
    file_record(c, q, c->bytes_sent);
    return FileFailure::None;
}

// RETR: the file's header alone for HEAD, else the file streamed or held
// whole, with `h` as the connection's response meanwhile.
FileFailure file_send(CONNECTION_T* c, FtpRequest& q, HEADER& h, int64_t length) {
    ResponseBinding bound(c, &h);
    if (c->flags & CONN_HEAD) {
        header_send(h, c, SIDE_CLIENT, HDR_MODE_CLIENT);
        file_record(c, q, 0);
        return FileFailure::None;
    }
    std::unique_ptr<Socket> data = ftp_transfer_setup(c, "RETR " + q.path, &q.in_step);
    if (!data) {
        cache_forget(c, true);
        putlog(LOG_ERROR, "ftp: [IP:%s] failed to retrieve FTP file %s %s", c->ip.c_str(), ftp_method(c),
               ftp_logged_url(c).c_str());
        return FileFailure::NoFile;
    }
    c->bytes_received = 0;
    c->bytes_sent = 0;  // the record's size: what the client was sent
    if ((c->flags & CONN_FILTER) && buffer_check(c)) c->flags |= CONN_BUFFER;
    putlog(LOG_DEBUG, "[IP:%s] buffering: %d processing: %d", c->ip.c_str(), (c->flags & CONN_BUFFER) ? 1 : 0,
           (c->flags & CONN_FILTER) ? 1 : 0);
    if (!(c->flags & CONN_BUFFER)) {
        file_stream(c, q, h, data, length);
        return FileFailure::None;
    }
    return file_buffered(c, q, h, data, length);
}

// A file: its listing entry gives Content-Length and Last-Modified, then
// RETR streams it (or holds it for the response processors).
int answer_file(CONNECTION_T* c, FtpRequest& q) {
    const char* ip = c->ip.c_str();
    std::size_t slash = q.path.rfind('/');
    std::string directory = q.path.substr(0, slash + 1);
    std::string name = q.path.substr(slash + 1);
    int code = change_directory(c, q, directory);
    if (code == 550 || (code == 250 && name.empty())) {
        putlog(LOG_REQUEST, "ftp: [IP:%s] file not found %s %s", ip, ftp_method(c), ftp_logged_url(c).c_str());
        return answer_page(c, q, "nofile", 200, 404);
    }
    if (code != 250) {
        putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", ip, ftp_method(c),
               ftp_logged_url(c).c_str());
        return answer_page(c, q, "badresponse", 200, 503);
    }
    std::string text;
    Listing got = list_directory(c, q, text);
    if (got == Listing::TooLarge) return answer_page(c, q, "badresponse", 200, 503);
    if (got == Listing::Failed) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s %s", ip, ftp_method(c),
               ftp_logged_url(c).c_str());
        return answer_page(c, q, "noconnect", 200, 404);
    }
    DirList list = dir_list_parse(text);
    const dir_t* entry = file_entry(list, name);
    // A size beyond what a (signed 64-bit) length can hold is no size: the
    // file goes out without one, ending with the connection.
    const bool sized = entry && entry->size <= static_cast<uint64_t>(INT64_MAX);
    std::unique_ptr<HEADER> response = file_header(c, entry, sized);
    if (file_cache(c, q, entry, *response)) return http_serve_cached(c, true);
    xcache_header_update(*response, 1);
    // A file longer than the download allowance is refused before RETR.
    bool allowed;
    {
        ResponseBinding bound(c, response.get());
        allowed = (c->flags & CONN_HEAD) || transfer_limit_check(c);
    }
    if (!allowed) {
        cache_forget(c, true);
        return 1;
    }
    switch (file_send(c, q, *response, sized ? static_cast<int64_t>(entry->size) : -1)) {
    case FileFailure::NoFile:
        return answer_page(c, q, "nofile", 200, 404);
    case FileFailure::Broken:
        return answer_page(c, q, "badresponse", 200, 503);
    case FileFailure::None:
        break;
    }
    return 1;
}

}  // namespace

// ================================================================== the request

int protocol_ftp(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (!r || !c->server) return -1;
    putlog((c->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", ftp_method(c), ftp_logged_url(c).c_str());
    // The statistics count an FTP request here once they exist.
    c->bytes_received = 0;

    FtpRequest q;
    const std::string file = r->file.value_or("/");
    const std::size_t mark = file.find('?');
    q.path_raw = file.substr(0, mark);
    if (mark != std::string::npos) q.query = file.substr(mark + 1);
    q.path = ftp_path_decode(q.path_raw);
    if (q.path.empty() || q.path.front() != '/') q.path.insert(0, "/");
    q.params = params_parse(q.query);
    form_read(c, q);
    if (r->username) {
        q.user = *r->username;
        q.password = r->password.value_or("");
    } else if (ftp_section) {
        q.user = ftp_section->ftpuser_get();
        q.password = ftp_section->ftppassword_get();
    } else {
        q.user = "anonymous";
    }

    if (!request_safe(c, q)) {
        // Nothing has been sent; the greeting of a new control connection is
        // still unread.
        q.in_step = (c->flags & CONN_REUSED) != 0;
        q.logged_in = q.in_step;
        return answer_page(c, q, "badresponse", 400, 400);
    }
    if (!session_start(c, q)) return 1;

    int code = change_directory(c, q, q.path);
    if (code == 250) return answer_directory(c, q);
    if (code == 550) return answer_file(c, q);
    if (code < 0) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to change directory to %s", c->ip.c_str(),
               log_escape(q.path).c_str());
        return answer_page(c, q, "noconnect", 200, 503);
    }
    putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", c->ip.c_str(), ftp_method(c),
           ftp_logged_url(c).c_str());
    return answer_page(c, q, "badresponse", 200, 503);
}

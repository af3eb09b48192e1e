// The request pipeline. For now it reads and parses each request, forwards
// proxy requests for http:// URLs to their origin, and answers everything
// else with a fixed "not implemented" page, keeping the connection alive.

#include "protocol.h"

#include <chrono>
#include <cmath>

#include <strings.h>

#include "connection.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "proto_http.h"
#include "sections.h"
#include "socket.h"
#include "templates.h"

namespace {

// Header lines from a client socket, bounded by one deadline for the whole
// header.
class SocketLineSource : public HeaderLineSource {
public:
    // A negative timeout means no deadline, with time_point::max as the marker. Otherwise the
    // deadline is fixed here, so every line of one header shares it.
    SocketLineSource(Socket& socket, int timeout)
        : socket_(socket),
          deadline_(timeout < 0 ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + std::chrono::seconds(timeout)) {}

    // The third argument is ignored; only the remaining time to the deadline limits the wait.
    HeaderLine GetLine(std::string& line, std::size_t max, int) override {
        line.clear();
        // Room for the max + 1 bytes asked of the socket plus one spare byte.
        buffer_.resize(max + 2);
        int wait = -1;
        if (deadline_ != std::chrono::steady_clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) return HeaderLine::Timeout;
            // The remaining time is rounded up to whole seconds: 1500 ms left waits 2 s, and 1 ms
            // left waits 1 s.
            wait = static_cast<int>((left.count() + 999) / 1000);
        }
        // One byte more than max is requested; a longer line is cut to max bytes below.
        ssize_t n = socket_.GetLine(buffer_.data(), static_cast<ssize_t>(max + 1), wait);
        if (n > 0) {
            line.assign(buffer_.data(), static_cast<std::size_t>(n) <= max ? static_cast<std::size_t>(n) : max);
            return HeaderLine::Line;
        }
        // 0 means the peer closed. A negative result is a failure when the socket says so, and
        // otherwise counts as a timeout.
        if (n == 0) return HeaderLine::Closed;
        if (socket_.failed) return HeaderLine::Failed;
        return HeaderLine::Timeout;
    }

private:
    Socket& socket_;
    std::chrono::steady_clock::time_point deadline_;
    std::string buffer_;
};

void send_simple(CONNECTION_T* c, int status, const char* reason, bool keep) {
    char page[512];
    // body_len is what snprintf reports for this short fixed page, and the same number goes into
    // Content-Length. The Connection header follows `keep`.
    int body_len = snprintf(page, sizeof page, "<html><body><h1>%d %s</h1></body></html>\n", status, reason);
    c->client->PutSock("HTTP/1.1 %d %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n",
                       status, reason, body_len, keep ? "keep-alive" : "close");
    c->client->Write(page, body_len);
}

void log_write(CONNECTION_T* c) {
    c->log.Write();
    c->log.apache_Write();
}

// An http:// proxy request, straight to its origin.
void forward_http(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    // The log record is reset first, so fields from an earlier request on a kept-alive connection
    // don't carry over.
    c->log.Reset();
    c->log.method = r->method.value_or("");
    c->log.url = r->url.value_or("-");
    c->log.user_agent = r->user_agent.value_or("-");
    c->log.referer = r->referer.value_or("-");
    keepalive_check_client(c);
    if (r->method && strcasecmp(r->method->c_str(), "HEAD") == 0) c->flags |= CONN_HEAD;

    http_expect_continue(c);
    // When the request body can't be read, the connection is closed after a 400 answer.
    if (!http_request_body(c)) {
        c->client_keepalive = 0;
        send_simple(c, 400, "Bad Request", false);
        c->log.status = 400;
        log_write(c);
        return;
    }
    c->log.set_cachecode(2);
    // When compressin is 1 and the client accepts neither gzip nor deflate, the server is asked
    // for encoded content and CONN_ENCODED is set. When compressin is 1 and the client does accept
    // them, its header is sent on unchanged. In every other case, including no general section,
    // the client's Accept-Encoding is dropped.
    if (general_section && general_section->compressin_get(c) == 1 && !accepts_encoded_content(c)) {
        c->flags |= CONN_ENCODED;
        r->accept_encoding = "gzip, deflate";
        putlog(LOG_DEBUG | LOG_REQUEST, "asking server for encoded content");
    } else if (!general_section || general_section->compressin_get(c) != 1) {
        r->accept_encoding.reset();
    }

    // CONN_REUSED is cleared because protocol_start() always opens a new upstream connection.
    c->flags &= ~CONN_REUSED;
    c->forward_type = 4;
    int fd = protocol_start(c);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s", c->ip.c_str(),
               r->host.value_or("").c_str());
        c->client_keepalive = 0;
        c->server_keepalive = 0;
        // FILTER and REASON are erased so the error page shows no filter variables left over from
        // earlier. The template is chosen from the failure code and sent with status 503.
        c->variables.erase("FILTER");
        c->variables.erase("REASON");
        if (template_section) template_section->send(error_to_template(fd), c, 503);
        c->log.set_cachecode(16);
        c->log.set_peercode(1);
        c->log.status = 503;
        log_write(c);
        return;
    }
    c->flags |= CONN_FILTER;
    protocol_http(c);
}

}  // namespace

std::optional<std::string> header_get_socket(Socket& socket, const std::string& peer, int timeout, int* status) {
    // The same timeout drives the whole-header deadline in the line source and is also passed on
    // in the options.
    SocketLineSource source(socket, timeout);
    HeaderGetOptions options;
    options.peer = peer;
    options.timeout = timeout;
    return header_get(source, options, status);
}

void handle_request(CONNECTION_T* c) {
    int got = HG_NONE;
    // The first request on a connection waits `timeout`; later ones wait `keeptimeout`.
    int wait = c->requests == 0 ? c->timeout : c->keeptimeout;
    std::optional<std::string> text = header_get_socket(*c->client, c->ip, wait, &got);
    // With no header, nothing is sent back: the wait is logged as a header or keep-alive timeout
    // and the connection is closed.
    if (!text) {
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] %s waiting for header", c->ip.c_str(),
               c->requests == 0 ? "header timeout" : "keepalive timeout");
        c->client_keepalive = 0;
        return;
    }
    if (got == HG_TOO_LARGE || got == HG_FIRST_LINE_TOO_LONG || got == HG_PARTIAL) {
        c->client_keepalive = 0;
        if (got == HG_TOO_LARGE)
            send_simple(c, 431, "Request Header Fields Too Large", false);
        else if (got == HG_FIRST_LINE_TOO_LONG)
            send_simple(c, 414, "URI Too Long", false);
        else
            send_simple(c, 400, "Bad Request", false);
        return;
    }
    int result = HDR_PARSE_OK;
    c->request = http_header_parse_request(*text, &result);
    if (!c->request) {
        putlog(LOG_WARNING | LOG_HEADER, "[IP:%s] request: invalid header recieved from client", c->ip.c_str());
        c->client_keepalive = 0;
        // The parser's result code picks the status, and the status picks the reason phrase.
        int status = header_parse_status(result);
        send_simple(c, status, status == 414 ? "URI Too Long" : status == 431 ? "Request Header Fields Too Large"
                                                                               : "Bad Request",
                    false);
        return;
    }
    HEADER* r = c->request.get();
    // Only proxy requests whose protocol is "http" are forwarded. Anything else gets a 501 page
    // but keeps the connection alive.
    if (r->type != HEADER_PROXY || r->proto.value_or("") != "http") {
        c->client_keepalive = 1;
        send_simple(c, 501, "Not Implemented", true);
        return;
    }
    forward_http(c);
}

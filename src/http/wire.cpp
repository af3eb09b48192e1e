// A connection's wire: headers read from and written to either socket.
//
// Owns nothing that outlives a call but the thread's line area and wire
// area, each sized by its largest use and kept for the next. No locks.

#include "http/wire.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "base/connection.h"
#include "http/header.h"
#include "http/header_write.h"
#include "log/log.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// A wait "without limit", in seconds.
constexpr int NO_LIMIT = 365 * 24 * 3600;

// Header lines from one socket of the connection. The whole header must
// arrive within `timeout` seconds (negative: no limit), so a peer that
// dribbles its header a byte at a time is cut off all the same.
class ConnectionLineSource : public HeaderLineSource {
public:
    ConnectionLineSource(Socket& socket, int timeout)
        : socket_(socket),
          deadline_(timeout < 0 ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + std::chrono::seconds(timeout)) {}

    HeaderLine GetLine(std::string& line, std::size_t max, int) override {
        line.clear();
        // A line may be as long as a whole header: the area is the thread's,
        // sized once and never cleared, so only what lines touch is in
        // memory.
        thread_local std::unique_ptr<char[]> area;
        thread_local std::size_t size = 0;
        if (size < max + 2) {
            area.reset(new char[max + 2]);
            size = max + 2;
        }
        int wait = 0;
        if (!wait_left(wait)) return HeaderLine::Timeout;
        ssize_t n = socket_.GetLine(area.get(), static_cast<ssize_t>(max + 1), wait);
        if (n > 0) {
            line.assign(area.get(), std::min(static_cast<std::size_t>(n), max));
            return HeaderLine::Line;
        }
        if (n == 0) return HeaderLine::Closed;
        return socket_.failed ? HeaderLine::Failed : HeaderLine::Timeout;
    }

    // The read-ahead buffer; when empty, one read within the deadline first.
    // Whatever that read meets (end of stream, failure, silence) the next
    // GetLine meets again and reports.
    std::string_view Buffered(int) override {
        int wait = 0;
        if (socket_.rbuf_len == 0 && !socket_.failed && wait_left(wait)) socket_.Read(nullptr, -1, wait);
        return {socket_.rbuf, socket_.rbuf_len};
    }

    void Skip(std::size_t count) override { socket_.Skip(count); }

private:
    // Seconds left until the deadline, rounded up, for one wait; false when
    // it has passed. Without a limit the wait is still a poll, so the
    // socket's mode does not matter.
    bool wait_left(int& wait) const {
        wait = NO_LIMIT;
        if (deadline_ == std::chrono::steady_clock::time_point::max()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        wait = static_cast<int>((left.count() + 999) / 1000);
        return true;
    }

    Socket& socket_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

std::string& wire_area() {
    thread_local std::string area;
    if (area.capacity() > 32768) std::string().swap(area);
    area.clear();
    return area;
}

std::string server_name(const CONNECTION_T* c) {
    return c->request && c->request->host && !c->request->host->empty() ? *c->request->host : "server";
}

RelayContext relay_context(const CONNECTION_T* c) {
    RelayContext context;
    if (c->request && c->request->host) context.server_name = *c->request->host;
    if (c->response) context.response_code = c->response->code;
    return context;
}

std::optional<std::string> header_get(CONNECTION_T* c, int side, int timeout, int* status) {
    Socket* s = side ? c->server.get() : c->client.get();
    if (!s) {
        if (status) *status = HG_NONE;
        return std::nullopt;
    }
    return header_get(*s, side ? server_name(c) : c->ip, timeout, status);
}

std::optional<std::string> header_get(Socket& s, std::string_view peer, int timeout, int* status) {
    ConnectionLineSource source(s, timeout);
    HeaderGetOptions options;
    options.peer = peer;
    options.timeout = timeout;
    return header_get(source, options, status);
}

ssize_t header_send(const HEADER& h, CONNECTION_T* c, int side, int mode) {
    if (side == SIDE_CLIENT && (c->flags & CONN_NOCLIENT)) return 0;
    std::string& wire = wire_area();
    header_write(wire, h, write_context(c), mode);
    Socket* s = side ? c->server.get() : c->client.get();
    ssize_t sent = -1;
    if (s && !s->failed) {
        s->Write(wire.data(), static_cast<ssize_t>(wire.size()));
        // What could not go out at once is pushed now; with nothing left the
        // socket keeps its mode.
        if (s->wbuf_len > 0) s->Flush();
        if (!s->failed) sent = static_cast<ssize_t>(wire.size());
    }
    if (log_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "sent[%zd(%zu/%zu)] to %s:\n%s", sent, wire.size(), wire.capacity(),
               (side ? server_name(c) : c->ip).c_str(), header_log_text(wire).c_str());
    if (sent < 0) {
        putlog(LOG_ERROR | LOG_HEADER, "failed to send the headers to %s", (side ? server_name(c) : c->ip).c_str());
        if (side) {
            if (c->request && c->request->host) net_dns_purge(c->request->host->c_str());
            if (s) s->failed = true;
        } else if (s) {
            s->failed = true;
        }
        c->flags |= CONN_FAILED;
    }
    return sent;
}

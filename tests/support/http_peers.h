#pragma once
// HTTP peers for end-to-end tests on 127.0.0.1: a scripted origin server
// that answers with exact bytes, a raw client that sends exact bytes and
// reads one response with a deadline, and an nginx origin started privately.
// Every wait has a deadline.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "test_support.h"

namespace vtest {

using namespace std::chrono_literals;

// One side of a TCP connection, with reads bounded by deadlines.
class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    int fd() const { return fd_; }
    bool send(std::string_view bytes);
    // Reads what arrives within `timeout` (at least one byte, or nothing when
    // the peer closed or time ran out).
    std::string read_some(std::chrono::milliseconds timeout);
    // Reads through the first "\r\n\r\n". nullopt on close or time-out.
    std::optional<std::string> read_header(std::chrono::milliseconds timeout);
    // Reads exactly n bytes (fewer when the peer closed or time ran out).
    std::string read_exact(std::size_t n, std::chrono::milliseconds timeout);
    // Reads until the peer closes (or time runs out).
    std::string read_to_close(std::chrono::milliseconds timeout);
    // Whether the peer closed within `timeout` (nothing more arriving).
    bool closed_within(std::chrono::milliseconds timeout);
    void shutdown_write();
    void close();
    // Gives up the descriptor without closing it.
    int release();
    // Bytes read past what a read function returned.
    std::string& pending() { return pending_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_;
    std::string pending_;
    bool eof_ = false;
};

// Opens a connection to 127.0.0.1:port (null when refused).
std::unique_ptr<Conn> connect_local(int port);

// A response as the client saw it.
struct Response {
    bool complete = false;     // framing satisfied (length reached, last chunk seen, or closed for close-delimited)
    std::string status_line;   // without CRLF
    int status = 0;
    std::string head;          // the whole header
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;          // de-chunked
    bool chunked = false;
    bool has_length = false;

    // The first value of a header (case-insensitive name), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

// Reads one response from `conn`; interim (1xx) responses are skipped unless
// `keep_interim`. `head_only` for HEAD and other body-less answers.
Response read_response(Conn& conn, bool head_only = false, std::chrono::milliseconds timeout = 10s,
                       bool keep_interim = false);

// A complete request through the proxy on a fresh connection.
Response proxy_request(int proxy_port, const std::string& request, std::chrono::milliseconds timeout = 10s);

// Splits a request read by an origin into its header and body (de-chunked
// when chunked).
struct ReceivedRequest {
    std::string head;
    std::string body;
    bool chunked = false;
    std::optional<std::string> header(std::string_view name) const;
};
ReceivedRequest parse_request(const std::string& raw);

// An origin server on 127.0.0.1 (port chosen by the system). Each accepted
// connection runs `handler` on a thread of its own with the connection and
// its number (from 0). Requests read through Conn helpers are recorded.
class ScriptedOrigin {
public:
    using Handler = std::function<void(ScriptedOrigin&, Conn&, int index)>;
    // On `port` of 127.0.0.1, or one the system chooses (0). When the port
    // cannot be had, port() is 0 and nobody connects.
    explicit ScriptedOrigin(Handler handler, int port = 0);
    // The same on a UNIX stream socket at `path` (replaced; removed again on
    // destruction): a scripted daemon.
    ScriptedOrigin(Handler handler, const std::string& path);
    ~ScriptedOrigin();
    ScriptedOrigin(const ScriptedOrigin&) = delete;
    ScriptedOrigin& operator=(const ScriptedOrigin&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_.load(); }

    // Reads one request (header, then a Content-Length or chunked body as
    // sent) and records it raw. nullopt when the peer closed or time ran out.
    std::optional<std::string> read_request(Conn& conn, std::chrono::milliseconds timeout = 10s);
    std::vector<std::string> requests() const;

    // Lets a handler wait for the test: wait_signal returns false when
    // `timeout` passed without signal().
    void signal();
    bool wait_signal(std::chrono::milliseconds timeout = 10s);

    // A handler that answers every request on every connection with
    // `response` and keeps the connection open.
    static Handler always(std::string response);

private:
    void accept_loop();

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::string path_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex lock_;           // guards requests_, conns_, threads_, signalled_
    std::vector<std::string> requests_;
    std::vector<int> conns_;            // descriptors to shut down when stopping
    std::vector<std::thread> threads_;
    std::condition_variable signal_cond_;
    int signalled_ = 0;
};

// A private nginx origin on a free loopback port serving `root` (files made
// by the test). Skips the test when nginx is not installed.
class NginxOrigin {
public:
    // `extra` goes into the server block.
    explicit NginxOrigin(const std::string& extra = "");
    ~NginxOrigin();
    NginxOrigin(const NginxOrigin&) = delete;
    NginxOrigin& operator=(const NginxOrigin&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    // Writes a file under the document root (directories made as needed).
    void put(const std::string& name, const std::string& content);
    // Where a file under the document root is, for a test that makes it
    // itself (readable by nginx's workers: mode 0644).
    std::string file(const std::string& name) const { return dir_.file("www/" + name); }
    std::string url(const std::string& path) const;
    // Sets the modification time of a file under the document root.
    void touch(const std::string& name, time_t mtime);
    // nginx's access log: one line per request it answered.
    std::string access_log() const;
    // How many requests for `path` the access log holds.
    int requests_for(const std::string& path) const;

    // Locations for cache tests, for the constructor's `extra`: /cache/
    // fresh for an hour ("Cache-Control: max-age=3600"), /nocache/ with
    // "Cache-Control: no-store", /slow/ sent at 20 KB/s (and fresh for an
    // hour, so a second client is served from the copy still arriving),
    // /ims/ answering If-Modified-Since with 304 for any date not before the
    // file's ("if_modified_since before"); everywhere else nginx's default,
    // 304 only for the file's exact date.
    static std::string cache_locations();

private:
    TempDir dir_;
    int port_ = 0;
    std::optional<Daemon> daemon_;  // after dir_: its files are printed from there
    bool started_ = false;
};

bool nginx_available();

// A self-signed certificate for "localhost" and 127.0.0.1 (or the names of
// `names`, in subjectAltName form) written to dir/cert.pem with its key in
// dir/key.pem, both readable by nginx's workers. False when openssl could
// not make it.
bool make_test_certificate(const TempDir& dir, const std::string& names = "DNS:localhost,IP:127.0.0.1");

// Random bytes (fixed seed per call site) for bodies.
std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace vtest

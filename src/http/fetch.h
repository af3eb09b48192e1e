#pragma once
// The internal HTTP client: the proxy fetching a document for itself (a
// configuration named by URL, a scanner's answer over HTTP). It runs the
// same connection record and exchange functions as a client's request, but
// with no client socket and no response processing, and hands back the
// response header and the whole body.
//
// Every wait is bounded (connecting, the response header, each read of the
// body) and so is the body: a larger one is refused, never held. An https://
// URL goes over TLS with the server's certificate verified; other schemes
// than http and https are refused.
//
// Runs on the calling thread; no locks of its own (the upstream pool and
// the DNS cache take theirs). Never call it under a section lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/sync.h"
#include "config/xml.h"

struct URL;
struct HEADER;
struct HTTP_HEADER;
class Filebuf;

// The answer to a fetch: the parsed response header and the whole body,
// de-chunked (possibly empty). Freed with httpresponse_free.
struct HTTPRESPONSE {
    std::unique_ptr<HEADER> header;
    std::unique_ptr<Filebuf> body;

    HTTPRESPONSE();
    ~HTTPRESPONSE();
};

// Releases a response and both its parts (null accepted).
void httpresponse_free(HTTPRESPONSE* response);

// The largest body a fetch holds unless the caller sets its own limit.
constexpr uint64_t HTTP_FETCH_BODY_MAX = 16ULL << 20;
// The User-Agent line a fetch sends when the caller gives no header lines.
constexpr const char* HTTP_FETCH_USER_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

struct FetchLimits {
    int ctimeout = 60;                       // seconds to connect
    int timeout = 60;                        // seconds for the header, and for each read of the body
    uint64_t max_body = HTTP_FETCH_BODY_MAX; // bytes
    bool pool = true;                        // a reusable connection goes to the upstream pool
};

// Fetches `url` with GET, HTTP/1.1, directly (never through an upstream
// proxy). `headers`: the request's header lines; null sends only
// HTTP_FETCH_USER_AGENT. A URL with user information sends Basic
// credentials built from it. A pooled connection that turns out dead is
// replaced once by a fresh one. A reusable connection is given to the
// upstream pool when `limits.pool` says so. Returns the response (any
// status: the caller checks it), or null when no connection could be made,
// no usable response header came in time, the body broke off, or the body
// exceeded `limits.max_body` (logged "internal client: response from %s
// exceeds %llu bytes"). The caller owns the result.
std::unique_ptr<HTTPRESPONSE> http_fetch(const URL& url, const std::vector<HTTP_HEADER>* headers = nullptr,
                                         const FetchLimits& limits = {});

// A GET request for `url` in proxy form, HTTP/1.1, with no header lines yet
// (the path "/" when the URL has none): what the proxy's own fetches start
// from. Not yet completed (header_complete).
std::unique_ptr<HEADER> get_request_new(const URL& url);

// The configuration loader's fetcher (see config_fetch_install): parses
// `url` and fetches it with no connection pooling (the configuration is
// being loaded), logging why nothing came.
ConfigFetchResult fetch_configuration(const std::string& url);

// Waits and body limit of a slave fetching its master's configuration.
constexpr int SYNC_FETCH_CONNECT_TIMEOUT = 3;
constexpr int SYNC_FETCH_TIMEOUT = 5;
constexpr uint64_t SYNC_FETCH_BODY_MAX = 64ULL << 20;

// The synchronisation's fetcher (see config_sync_fetch_install): the
// master's document with its Last-Modified and signature lines, never
// pooled, every wait short.
SyncFetchResult fetch_master_configuration(const std::string& url);

#pragma once
// CONNECTION_T: one record per client connection, from accept to close. It
// belongs to exactly one thread at a time: the accept loop, then a worker
// while a request runs, then the client pool while parked.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logentry.h"

class Socket;
class Filebuf;
struct HEADER;
struct CACHEMAP;
class HTMLStream;
class Stats;

// flags: per-request bits, cleared after every request.
constexpr uint32_t CONN_BUFFER = 0x1;
constexpr uint32_t CONN_VALIDATE = 0x2;
constexpr uint32_t CONN_VALIDATED = 0x4;
constexpr uint32_t CONN_STORE = 0x8;
constexpr uint32_t CONN_PROXYAUTH_TRIED = 0x10;
constexpr uint32_t CONN_OFFLINE = 0x20;
constexpr uint32_t CONN_FILTER = 0x40;
constexpr uint32_t CONN_REUSED = 0x80;
constexpr uint32_t CONN_LIMIT_CACHED = 0x100;
constexpr uint32_t CONN_PREFETCH = 0x200;
constexpr uint32_t CONN_ENCODED = 0x400;
constexpr uint32_t CONN_FAILED = 0x800;
constexpr uint32_t CONN_HTTPS = 0x1000 | 0x2000;
constexpr uint32_t CONN_HTTPS_UPSTREAM = 0x2000;  // the upstream connection uses TLS
constexpr uint32_t CONN_NOCLIENT = 0x4000;
constexpr uint32_t CONN_INTERNAL = 0x8000;
constexpr uint32_t CONN_HEAD = 0x10000;
constexpr uint32_t CONN_CARP = 0x20000;
constexpr uint32_t CONN_UNBUFFERED_POST = 0x40000;
constexpr uint32_t CONN_TRANSPARENT = 0x80000;
constexpr uint32_t CONN_LIMIT_COUNT = 0x100000;  // admitted: the transfer limits count the request
constexpr uint32_t CONN_LIMIT_CUT = 0x200000;    // the download or upload allowance cut a transfer

// Names of the set flag bits, for debug lines.
std::string connection_flags_text(uint32_t flags);

// auth_flags
constexpr uint32_t AUTH_PENDING = 0x4;
// The request's credentials logged the client in here: they are the
// proxy's, and never go on to an upstream proxy. Cleared after every
// request.
constexpr uint32_t AUTH_CREDENTIALS_USED = 0x8;
// The proxy answered a transparent request on this connection with a 401
// offering NTLM and Negotiate: the client's Authorization of those schemes
// on it is meant for the proxy.
constexpr uint32_t AUTH_WWW_CHALLENGED = 0x10;

// allow: permission bits of the matching access rule. Bit i is option i of
// the access entry's "allow" field, whose options ALLOW_OPTIONS names in
// order (the access section checks the schema against it).
constexpr uint32_t ALLOW_INTERFACE = 1u << 0;
constexpr uint32_t ALLOW_PROXY = 1u << 1;
constexpr uint32_t ALLOW_TRANSPARENT = 1u << 2;
constexpr uint32_t ALLOW_HOSTHEADER = 1u << 3;
constexpr uint32_t ALLOW_CONNECT = 1u << 4;
constexpr uint32_t ALLOW_BYPASS = 1u << 5;
constexpr uint32_t ALLOW_URLCOMMANDS = 1u << 6;
constexpr std::string_view ALLOW_OPTIONS[] = {"interface", "proxy",  "transparent", "hostheader",
                                              "connect",   "bypass", "urlcommands"};
static_assert(std::size(ALLOW_OPTIONS) == 7, "one option per permission bit");

// bypass: the stages a connection skips. Set by the access entry's "bypass"
// field (bit i is its option i) and by the URL command "bypass" (by
// letter); each stage tests its own bit. Every bit is named here once, with
// its option name and its letter, and nowhere else.
constexpr uint32_t BYPASS_FILTER = 1u << 0;        // the URL filter
constexpr uint32_t BYPASS_HEADER = 1u << 1;        // the header filter
constexpr uint32_t BYPASS_MIME = 1u << 2;          // the MIME filter
constexpr uint32_t BYPASS_REDIRECT = 1u << 3;      // redirection
constexpr uint32_t BYPASS_COOKIE = 1u << 4;        // the cookie filter
constexpr uint32_t BYPASS_REWRITE = 1u << 5;       // rewriting
constexpr uint32_t BYPASS_EXTERNAL = 1u << 6;      // external programs
constexpr uint32_t BYPASS_FORWARD = 1u << 7;       // upstream proxy selection
constexpr uint32_t BYPASS_KEYWORD = 1u << 8;       // keyword scoring
constexpr uint32_t BYPASS_DNSBL = 1u << 9;         // DNS blacklists
constexpr uint32_t BYPASS_LIMITS = 1u << 10;       // transfer limits
constexpr uint32_t BYPASS_ANTIVIRUS = 1u << 11;    // every antivirus scanner
constexpr uint32_t BYPASS_ICAP = 1u << 12;         // ICAP
constexpr uint32_t BYPASS_URLBLACKLIST = 1u << 13; // URL blacklists
constexpr uint32_t BYPASS_ALL = 0xffffffffu;       // "bypass" without options

struct BypassName {
    uint32_t bit;
    std::string_view option;  // the option of the access entry's "bypass" field
    char letter;              // of the URL command "bypass"; 0: none
};
constexpr BypassName BYPASS_NAMES[] = {
    {BYPASS_FILTER, "filter", 'f'},
    {BYPASS_HEADER, "header", 'h'},
    {BYPASS_MIME, "mime", 'm'},
    {BYPASS_REDIRECT, "redirect", 'r'},
    {BYPASS_COOKIE, "cookie", 'c'},
    {BYPASS_REWRITE, "rewrite", 'w'},
    {BYPASS_EXTERNAL, "external", 'e'},
    {BYPASS_FORWARD, "forward", 'p'},
    {BYPASS_KEYWORD, "keyword", 'k'},
    {BYPASS_DNSBL, "dnsbl", 'd'},
    {BYPASS_LIMITS, "limits", 0},
    {BYPASS_ANTIVIRUS, "antivirus", 'a'},
    {BYPASS_ICAP, "icap", 'i'},
    {BYPASS_URLBLACKLIST, "urlblacklist", 0},
};
// The option names of BYPASS_NAMES in bit order, as the access section
// checks the schema's options.
constexpr auto BYPASS_OPTIONS = [] {
    std::array<std::string_view, std::size(BYPASS_NAMES)> names{};
    for (std::size_t i = 0; i < names.size(); i++) names[i] = BYPASS_NAMES[i].option;
    return names;
}();

constexpr bool bypass_bits_in_order() {
    for (std::size_t i = 0; i < std::size(BYPASS_NAMES); i++)
        if (BYPASS_NAMES[i].bit != 1u << i) return false;
    return true;
}
static_assert(bypass_bits_in_order(), "bit i is option i");

// The allowances of a connection (transfer_limit, upload_limit): bytes it
// may still download or upload. They start without a limit; only a
// transfer-limit entry lowers them, never raises them again.
constexpr uint64_t ALLOWANCE_UNLIMITED = UINT64_MAX;
// What is left of `allowance` once `used` more bytes have passed: no limit
// stays no limit, and a limit goes down to 0 and no further.
constexpr uint64_t allowance_after(uint64_t allowance, uint64_t used) {
    if (allowance == ALLOWANCE_UNLIMITED) return allowance;
    return used >= allowance ? 0 : allowance - used;
}

// A command taken from the host part of the request URL.
struct url_command_t {
    std::string name;
    std::optional<std::string> options;
};

// A connection keeps up to this many variable names between its requests;
// values over VARIABLE_VALUE_KEPT bytes give their storage back.
constexpr std::size_t VARIABLES_KEPT = 64;
constexpr std::size_t VARIABLE_VALUE_KEPT = 256;

// An NTLM handshake relayed to the authentication service that waits for
// the client's next message on the same connection: the service's
// connection, the rounds relayed so far, when the client was challenged,
// and the method and target the next request must repeat.
struct AuthRelay {
    std::unique_ptr<Socket> service;
    int rounds = 0;
    int64_t challenged = 0;  // steady clock, milliseconds
    std::string method;
    std::string target;
};

struct CONNECTION_T {
    int thread_slot = 0;
    uint32_t clientid = 0;
    uint32_t flags = 0;
    uint32_t auth_flags = 0;
    std::unique_ptr<Socket> client;
    std::unique_ptr<Socket> server;
    uint32_t prefetch_level = 0;
    int auth_stage = 0;
    std::string ip;
    uint32_t port = 0;
    std::string interface;
    uint32_t requests = 0;
    int client_keepalive = -1;
    int server_keepalive = -1;
    int64_t buffer_deadline = 0;
    // Response body bytes of the current request read from the upstream
    // (what the transfer limit counts) and taken by the client's connection
    // (what the access log records).
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    uint64_t transfer_limit = ALLOWANCE_UNLIMITED;
    int64_t post_length = 0;
    uint64_t upload_limit = ALLOWANCE_UNLIMITED;
    std::string forward_auth;
    std::optional<std::string> forward_host;  // null: direct
    uint32_t forward_port = 0;
    uint32_t forward_type = 4;
    std::string username;
    std::string auth_user;
    std::string auth_token;
    std::string auth_data1;
    std::string auth_data2;
    AuthRelay auth_relay;
    std::string dn;
    std::vector<std::string> ldap_profiles;
    std::string forward_user;
    std::string forward_password;
    std::string forward_domain;
    std::string login_user;
    std::string login_password;
    uint32_t allow = 0;
    uint32_t bypass = 0;
    std::vector<url_command_t> url_commands;
    std::vector<std::string> profiles;
    CACHEMAP* cache = nullptr;
    std::unique_ptr<HEADER> request;
    // The request's response: the exchange's (bound for as long as it runs,
    // see ResponseBinding), or the answer a processor or page made
    // (owned_response). Null when there is none.
    HEADER* response = nullptr;
    // A response a processor or page made as the answer to the request; the
    // record owns it until the answer went out or the request ends
    // (connection_respond, connection_response_clear).
    std::unique_ptr<HEADER> owned_response;
    std::unique_ptr<Filebuf> post_body;
    HTMLStream* prefetch_stream = nullptr;
    // Template variables of the current request. Between requests the
    // values are emptied and the names kept (see VARIABLES_KEPT).
    std::map<std::string, std::string> variables;
    LogEntry log;
    // The statistics of the access entry that admitted the request; shared
    // with the entry, null when there is none.
    std::shared_ptr<Stats> stats;
    uint32_t auth_scheme = 0;
    int categories[32];
    int private_id = -1;
    int ctimeout = 60;
    int timeout = 60;
    int keeptimeout = 60;

    // Made and freed only where the types it owns are whole (http/record):
    // connection_new, connection_free.
    CONNECTION_T();
    ~CONNECTION_T();
    CONNECTION_T(const CONNECTION_T&) = delete;
    CONNECTION_T& operator=(const CONNECTION_T&) = delete;
};

// Whether the request is answered with a copy from the cache: it has a
// cache object it is not storing while fetching.
inline bool served_from_cache(const CONNECTION_T* c) { return c->cache && !(c->flags & CONN_STORE); }

// Writes the request's record to both access logs, once: a later call for
// the same request does nothing (a stage that ended the request and the
// pipeline may both say so).
void log_write(CONNECTION_T* c);

// Binds a response someone else owns (the exchange's, a page's header while
// it is on the wire) as the connection's `response` while the binding
// lives; at its end the response bound before is bound again, however the
// scope is left. The bound response must outlive the binding.
class ResponseBinding {
public:
    ResponseBinding(CONNECTION_T* c, HEADER* h) : c_(c), previous_(c->response) { c->response = h; }
    ~ResponseBinding() { c_->response = previous_; }
    ResponseBinding(const ResponseBinding&) = delete;
    ResponseBinding& operator=(const ResponseBinding&) = delete;
    // Binds another response (null: none) for the rest of the binding.
    void bind(HEADER* h) { c_->response = h; }

private:
    CONNECTION_T* c_;
    HEADER* previous_;
};

// Sign-on load for the benchmark: parallel clients that each sign on to a
// proxy again and again, every sign-on on a new connection of its own, and
// fetch one URL through it once signed on. Not part of the test suite;
// bench/run builds it (bench/Makefile) and runs it.
//
//   ntlm       type 1 -> 407 with the type 2 -> type 3 -> 200, on one
//              connection (libntlm: an NTLMv1 answer, which samba accepts
//              with "ntlm auth = yes")
//   negotiate  a fresh SPNEGO token (gss_init_sec_context for the service,
//              the user's tickets) sent with the request, -> 200; tokens are
//              single-use, so every sign-on makes a new one
//   plain      the request alone, no credentials (the cost of a new
//              connection and the fetch without any sign-on, for comparison)
//
// Bounded by a count (--max) and a time (--seconds); every read and write
// waits at most --io-timeout seconds. The latency of a sign-on runs from the
// connect to the end of the last answer. Negotiate tokens are all made
// before the run (two threads), so that making them takes no CPU from the
// servers while they are measured. Prints one line of
//   signons=N failed=N seconds=S rate=R p50_ms=A p99_ms=B driver_cpu_us=C token_cpu_us=T statuses=...
// where driver_cpu_us is this process's CPU per sign-on during the run and
// token_cpu_us the CPU of making one token (so that a reader sees the driver
// is not the bottleneck), and statuses counts the final statuses other than
// 200 (0: no answer, -1: a type 2 message that does not decode).
//
// --once prints the final status of a single sign-on and exits 0 when it is
// --expect; --replay (negotiate) sends one token on two connections and
// prints both statuses ("200 407" from an acceptor with a replay cache).

#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <ntlm.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct Options {
    std::string mode;
    std::string proxy_host = "127.0.0.1";
    int proxy_port = 0;
    std::string url;
    int clients = 16;
    double seconds = 10;
    long max = 100000;
    int io_timeout = 10;
    std::string user = "ftp";
    std::string domain = "VELOTEST";
    std::string password = "ftppass";
    std::string service = "HTTP@localhost";
    bool once = false;
    bool replay = false;
    int expect = 200;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: signon_bench --mode ntlm|negotiate|plain --proxy HOST:PORT --url URL [--clients N]\n"
                 "       [--seconds S] [--max N] [--io-timeout S] [--user U --domain D --password P]\n"
                 "       [--service HTTP@host] [--once [--expect STATUS]] [--replay]\n");
    std::exit(2);
}

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Decoded bytes of a Base64 text, nullopt when it is not Base64.
std::optional<std::string> unbase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    out.resize(size);
    return out;
}

// One client connection with a deadline on every wait.
class Connection {
public:
    Connection(const Options& o) : o_(o) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(o_.proxy_port));
        ::inet_pton(AF_INET, o_.proxy_host.c_str(), &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        if (errno != EINPROGRESS || !wait(POLLOUT)) return false;
        int err = 0;
        socklen_t len = sizeof err;
        return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }

    bool send(const std::string& data) {
        for (std::size_t sent = 0; sent < data.size();) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN && wait(POLLOUT)) continue;
            return false;
        }
        return true;
    }

    struct Response {
        int status = 0;
        std::string headers;  // the header block, lines joined by "\r\n"
        bool close = false;
        // The value of the first header `name` (case-insensitive) that starts
        // with `prefix` (which is dropped).
        std::optional<std::string> header(const char* name, const char* prefix = "") const {
            const std::string want = std::string("\r\n") + name + ":";
            for (std::size_t at = 0;;) {
                auto it = std::search(headers.begin() + static_cast<long>(at), headers.end(), want.begin(), want.end(),
                                      [](char a, char b) {
                                          return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b));
                                      });
                if (it == headers.end()) return std::nullopt;
                std::size_t start = static_cast<std::size_t>(it - headers.begin()) + want.size();
                while (start < headers.size() && headers[start] == ' ') ++start;
                std::size_t end = headers.find("\r\n", start);
                if (end == std::string::npos) end = headers.size();
                std::string value = headers.substr(start, end - start);
                const std::size_t plen = std::strlen(prefix);
                if (value.size() >= plen && strncasecmp(value.c_str(), prefix, plen) == 0) return value.substr(plen);
                at = end;
            }
        }
    };

    // Reads one response, its body by length or chunks (or to the close),
    // and drops the body.
    std::optional<Response> read_response() {
        Response r;
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (buf_.size() > 65536 || !fill()) return std::nullopt;
        }
        r.headers = "\r\n" + buf_.substr(0, end);
        buf_.erase(0, end + 4);
        if (r.headers.size() < 14 || r.headers.compare(2, 5, "HTTP/") != 0) return std::nullopt;
        r.status = std::atoi(r.headers.c_str() + 11);
        const std::string conn = r.header("Connection").value_or("") + r.header("Proxy-Connection").value_or("");
        r.close = strcasestr(conn.c_str(), "close") != nullptr || r.headers.compare(2, 8, "HTTP/1.0") == 0;
        if (const auto te = r.header("Transfer-Encoding"); te && strcasestr(te->c_str(), "chunked")) {
            for (;;) {
                std::size_t eol;
                while ((eol = buf_.find("\r\n")) == std::string::npos)
                    if (!fill()) return std::nullopt;
                const long size = std::strtol(buf_.c_str(), nullptr, 16);
                buf_.erase(0, eol + 2);
                if (size < 0) return std::nullopt;
                if (size == 0) {
                    // Trailers up to the empty line.
                    while ((eol = buf_.find("\r\n")) != 0) {
                        if (eol == std::string::npos) {
                            if (!fill()) return std::nullopt;
                            continue;
                        }
                        buf_.erase(0, eol + 2);
                    }
                    buf_.erase(0, 2);
                    break;
                }
                if (!skip(static_cast<std::size_t>(size) + 2)) return std::nullopt;
            }
        } else if (const auto cl = r.header("Content-Length")) {
            if (!skip(static_cast<std::size_t>(std::atol(cl->c_str())))) return std::nullopt;
        } else if (r.status != 204 && r.status != 304) {
            while (fill()) buf_.clear();
            buf_.clear();
            r.close = true;
        }
        return r;
    }

private:
    bool wait(short events) {
        pollfd p{fd_, events, 0};
        for (;;) {
            const int n = ::poll(&p, 1, o_.io_timeout * 1000);
            if (n < 0 && errno == EINTR) continue;
            return n > 0;
        }
    }
    bool fill() {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buf_.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            if (errno == EAGAIN && wait(POLLIN)) continue;
            return false;
        }
    }
    bool skip(std::size_t n) {
        while (buf_.size() < n) {
            n -= buf_.size();
            buf_.clear();
            if (!fill()) return false;
        }
        buf_.erase(0, n);
        return true;
    }

    const Options& o_;
    int fd_ = -1;
    std::string buf_;
};

std::string request(const Options& o, const std::string& authorization) {
    // The URL's host for the Host header.
    std::string host = o.url;
    if (const std::size_t s = host.find("://"); s != std::string::npos) host.erase(0, s + 3);
    host = host.substr(0, host.find('/'));
    return "GET " + o.url + " HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: signon_bench\r\nAccept: */*\r\nProxy-Connection: Keep-Alive\r\n" +
           (authorization.empty() ? "" : "Proxy-Authorization: " + authorization + "\r\n") + "\r\n";
}

// ---------------------------------------------------------------- NTLM
int ntlm_signon(const Options& o, Connection& c) {
    tSmbNtlmAuthRequest t1{};
    buildSmbNtlmAuthRequest(&t1, o.user.c_str(), o.domain.c_str());
    if (!c.send(request(o, "NTLM " + base64(reinterpret_cast<unsigned char*>(&t1), SmbLength(&t1))))) return 0;
    const auto r1 = c.read_response();
    if (!r1) return 0;
    if (r1->status != 407 || r1->close) return r1->status;
    const auto challenge = r1->header("Proxy-Authenticate", "NTLM ");
    if (!challenge) return r1->status;
    const auto bytes = unbase64(*challenge);
    if (!bytes || bytes->size() < 32) return -1;
    tSmbNtlmAuthChallenge t2{};
    std::memcpy(&t2, bytes->data(), std::min(bytes->size(), sizeof t2));
    tSmbNtlmAuthResponse t3{};
    buildSmbNtlmAuthResponse(&t2, &t3, o.user.c_str(), o.password.c_str());
    if (!c.send(request(o, "NTLM " + base64(reinterpret_cast<unsigned char*>(&t3), SmbLength(&t3))))) return 0;
    const auto r3 = c.read_response();
    return r3 ? r3->status : 0;
}

// ---------------------------------------------------------------- Negotiate
gss_OID_desc spnego_oid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

std::string gss_error(OM_uint32 major, OM_uint32 minor) {
    std::string text;
    for (auto [code, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
        OM_uint32 m, ctx = 0;
        gss_buffer_desc t;
        gss_display_status(&m, code, type, GSS_C_NO_OID, &ctx, &t);
        text += std::string(static_cast<char*>(t.value), t.length) + "; ";
        gss_release_buffer(&m, &t);
    }
    return text;
}

// The user's tickets copied into a memory cache (so that no sign-on reads
// the ticket file) and the service's name.
struct Initiator {
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_name_t target = GSS_C_NO_NAME;

    bool setup(const Options& o) {
        krb5_context ctx;
        if (krb5_init_context(&ctx) != 0) return false;
        krb5_ccache file, mem;
        krb5_principal me;
        if (krb5_cc_default(ctx, &file) != 0 || krb5_cc_get_principal(ctx, file, &me) != 0) {
            std::fprintf(stderr, "signon_bench: no tickets in the default cache (kinit first)\n");
            return false;
        }
        if (krb5_cc_new_unique(ctx, "MEMORY", nullptr, &mem) != 0 || krb5_cc_initialize(ctx, mem, me) != 0 ||
            krb5_cc_copy_creds(ctx, file, mem) != 0)
            return false;
        OM_uint32 minor;
        OM_uint32 major = gss_krb5_import_cred(&minor, mem, nullptr, nullptr, &cred);
        if (GSS_ERROR(major)) {
            std::fprintf(stderr, "signon_bench: gss_krb5_import_cred: %s\n", gss_error(major, minor).c_str());
            return false;
        }
        gss_buffer_desc name{o.service.size(), const_cast<char*>(o.service.data())};
        major = gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &target);
        if (GSS_ERROR(major)) return false;
        // The memory cache lives as long as the process (the credential
        // refers to it); the first token fetches the service ticket into it.
        return token().has_value();
    }

    // A fresh "Negotiate <token>" value: a new context each time, so a new
    // authenticator.
    std::optional<std::string> token() const {
        OM_uint32 minor;
        gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        const OM_uint32 major =
            gss_init_sec_context(&minor, cred, &ctx, target, &spnego_oid, GSS_C_MUTUAL_FLAG, 0,
                                 GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &out, nullptr, nullptr);
        std::optional<std::string> value;
        if (GSS_ERROR(major))
            std::fprintf(stderr, "signon_bench: gss_init_sec_context: %s\n", gss_error(major, minor).c_str());
        else
            value = "Negotiate " + base64(static_cast<unsigned char*>(out.value), out.length);
        gss_release_buffer(&minor, &out);
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        return value;
    }
};

// One request with `token` (none: empty) on the connection; its status.
int negotiate_send(const Options& o, Connection& c, const std::string& token) {
    if (!c.send(request(o, token))) return 0;
    const auto r = c.read_response();
    return r ? r->status : 0;
}

// One sign-on in the mode of the options (plain: the request alone).
int sign_on(const Options& o, Connection& c, const std::string* token) {
    if (o.mode == "ntlm") return ntlm_signon(o, c);
    return negotiate_send(o, c, token ? *token : std::string());
}

// ---------------------------------------------------------------- the run
struct Totals {
    std::mutex mutex;
    std::vector<double> latencies_ms;
    std::map<int, long> failures;
};

// The next of the tokens made before the run, nullopt when all are used.
struct TokenPool {
    std::vector<std::string> tokens;
    std::atomic<std::size_t> next{0};
    const std::string* take() {
        const std::size_t at = next.fetch_add(1);
        return at < tokens.size() ? &tokens[at] : nullptr;
    }
};

void client_loop(const Options& o, TokenPool* pool, clock_type::time_point deadline, std::atomic<long>& budget,
                 Totals& totals) {
    std::vector<double> latencies;
    std::map<int, long> failures;
    while (clock_type::now() < deadline && budget.fetch_sub(1) > 0) {
        const std::string* token = nullptr;
        if (pool && !(token = pool->take())) break;
        const auto start = clock_type::now();
        int status = 0;
        {
            Connection c(o);
            if (c.open()) status = sign_on(o, c, token);
        }
        if (status == 200)
            latencies.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        else
            ++failures[status];
    }
    std::lock_guard lock(totals.mutex);
    totals.latencies_ms.insert(totals.latencies_ms.end(), latencies.begin(), latencies.end());
    for (auto [status, n] : failures) totals.failures[status] += n;
}

double cpu_us() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--mode") o.mode = next();
        else if (a == "--proxy") {
            const std::string p = next();
            const std::size_t colon = p.rfind(':');
            if (colon == std::string::npos) usage();
            o.proxy_host = p.substr(0, colon);
            o.proxy_port = std::atoi(p.c_str() + colon + 1);
        } else if (a == "--url") o.url = next();
        else if (a == "--clients") o.clients = std::atoi(next().c_str());
        else if (a == "--seconds") o.seconds = std::atof(next().c_str());
        else if (a == "--max") o.max = std::atol(next().c_str());
        else if (a == "--io-timeout") o.io_timeout = std::atoi(next().c_str());
        else if (a == "--user") o.user = next();
        else if (a == "--domain") o.domain = next();
        else if (a == "--password") o.password = next();
        else if (a == "--service") o.service = next();
        else if (a == "--once") o.once = true;
        else if (a == "--replay") o.replay = true;
        else if (a == "--expect") o.expect = std::atoi(next().c_str());
        else usage();
    }
    if ((o.mode != "ntlm" && o.mode != "negotiate" && o.mode != "plain") || o.proxy_port <= 0 || o.url.empty() || o.clients < 1 ||
        o.clients > 1024 || o.seconds <= 0 || o.max < 1 || o.io_timeout < 1)
        usage();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const Options o = parse(argc, argv);
    std::optional<Initiator> init;
    if (o.mode == "negotiate") {
        init.emplace();
        if (!init->setup(o)) return 1;
    }

    if (o.replay) {
        if (!init) usage();
        const auto token = init->token();
        if (!token) return 1;
        int status[2];
        for (int& s : status) {
            Connection c(o);
            s = c.open() ? negotiate_send(o, c, *token) : 0;
        }
        std::printf("%d %d\n", status[0], status[1]);
        return status[0] == 200 && status[1] == 407 ? 0 : 1;
    }
    if (o.once) {
        int status = 0;
        Connection c(o);
        if (c.open()) {
            std::optional<std::string> token;
            if (init && !(token = init->token())) return 1;
            status = sign_on(o, c, token ? &*token : nullptr);
        }
        std::printf("%d\n", status);
        return status == o.expect ? 0 : 1;
    }

    // Negotiate: every token the run may use is made before it; a token is
    // a few minutes old at most when it is used, well inside the acceptors'
    // clock skew.
    TokenPool pool;
    double token_us = 0;
    if (init) {
        pool.tokens.resize(static_cast<std::size_t>(o.max));
        std::atomic<bool> ok{true};
        const double before = cpu_us();
        std::vector<std::thread> makers;
        for (std::size_t part = 0; part < 2; ++part)
            makers.emplace_back([&, part] {
                for (std::size_t i = part; i < pool.tokens.size() && ok; i += 2) {
                    auto t = init->token();
                    if (!t) ok = false;
                    else pool.tokens[i] = std::move(*t);
                }
            });
        for (std::thread& t : makers) t.join();
        if (!ok) return 1;
        token_us = (cpu_us() - before) / static_cast<double>(o.max);
    }

    Totals totals;
    std::atomic<long> budget{o.max};
    const double cpu_before = cpu_us();
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < o.clients; ++i)
        threads.emplace_back(client_loop, std::cref(o), init ? &pool : nullptr, deadline, std::ref(budget),
                             std::ref(totals));
    for (std::thread& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    const double cpu = cpu_us() - cpu_before;

    std::vector<double>& l = totals.latencies_ms;
    std::sort(l.begin(), l.end());
    auto pct = [&](double p) {
        if (l.empty()) return 0.0;
        const std::size_t at = std::min(l.size() - 1, static_cast<std::size_t>(p * static_cast<double>(l.size())));
        return l[at];
    };
    long failed = 0;
    std::string statuses;
    for (auto [status, n] : totals.failures) {
        failed += n;
        statuses += (statuses.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(n);
    }
    const double done = static_cast<double>(l.size());
    std::printf("signons=%zu failed=%ld seconds=%.2f rate=%.1f p50_ms=%.2f p99_ms=%.2f driver_cpu_us=%.1f "
                "token_cpu_us=%.1f statuses=%s\n",
                l.size(), failed, elapsed, done / elapsed, pct(0.50), pct(0.99),
                done + static_cast<double>(failed) > 0 ? cpu / (done + static_cast<double>(failed)) : 0.0, token_us,
                statuses.empty() ? "-" : statuses.c_str());
    return 0;
}

// Peers for the CONNECT tests: squid as the upstream proxy, a TLS client
// through a tunnel, and where the browser is.

#include "tunnel_peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http_peers.h"

namespace vtest {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* SQUID = "/usr/sbin/squid";
constexpr const char* BASIC_HELPER = "/usr/lib/squid/basic_ncsa_auth";
constexpr const char* NTLM_FAKE_HELPER = "/usr/lib/squid/ntlm_fake_auth";

// Whole milliseconds until `deadline`, clamped at zero so poll gets an immediate check rather than
// a negative timeout, which poll would take as waiting forever. For example, a deadline 250 ms
// ahead gives 250, and one already past gives 0.
int ms_left(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One read of what `fd` has within the deadline; false on close, error or
// time-out.
bool read_some(int fd, std::string& out, clock_type::time_point deadline) {
    // Only readability is asked for. A poll result of 0 (time-out) or -1 (error, including an
    // interrupted call) ends the read as a failure. A hang-up also wakes poll, and then the read
    // below returns 0.
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) return false;
    char buf[16384];
    // A single read, not a loop: callers check what has gathered after each call, since a header
    // or TLS record may arrive split over several reads.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Loops because a socket write may take only part of the bytes. A zero or negative return aborts
// with false. An empty string writes nothing and returns true, which the handshake loop relies on
// when the engine has nothing to send.
bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything the TLS engine has to send.
std::string pending_output(BIO* out) {
    // Drains the memory BIO that the SSL object writes its records into. BIO_read returns 0 or
    // less once it is empty, so an empty result means nothing is pending.
    std::string bytes;
    char buf[16384];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    return bytes;
}

// One deleter for both OpenSSL object types, so each unique_ptr releases its object with the
// matching free function on every return path.
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* x) const { SSL_CTX_free(x); }
};

}  // namespace

// Checks only squid itself and the Basic helper; the NTLM helper has its own check in
// squid_ntlm_available.
bool squid_available() { return access(SQUID, X_OK) == 0 && access(BASIC_HELPER, X_OK) == 0; }

Daemon::Options squid_options(const std::string& d) {
    return Daemon::Options{.name = "squid",
                           .argv = {SQUID, "--foreground", "-f", d + "/squid.conf"},
                           .stop_signal = SIGKILL,
                           .logs = {d + "/cache.log"}};
}

// Without squid the constructor returns at once, leaving started_ false and port_ 0; tests read
// started() to skip.
SquidPeer::SquidPeer(const std::vector<int>& tunnel_ports, const std::string& user, const std::string& password) {
    if (!squid_available()) return;
    // squid's worker runs as the user "proxy": the directory must be open
    // to it.
    chmod(dir_.path().c_str(), 0777);
    port_ = free_port();
    const std::string& d = dir_.path();
    std::string ports;
    // Each port gets a leading space, so {443, 8443} gives " 443 8443", and the acl line below
    // becomes "acl tunnel_ports port 443 8443".
    for (int p : tunnel_ports) ports += " " + std::to_string(p);
    std::string conf = "http_port 127.0.0.1:" + std::to_string(port_) + "\n";
    if (!user.empty()) {
        // The hash is written to `<dir>/hash` by shell redirection. A nonzero exit status records
        // a gtest failure and returns with started_ still false.
        const std::string cmd = "openssl passwd -apr1 '" + password + "' > " + d + "/hash";
        if (std::system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "openssl passwd failed";
            return;
        }
        std::string hash = read_file(d + "/hash");
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        dir_.write("passwd", user + ":" + hash + "\n");
        // Readable by other users, like the directory opened above, since squid's worker does not
        // run as the test's user.
        chmod((d + "/passwd").c_str(), 0644);
        conf += std::string("auth_param basic program ") + BASIC_HELPER + " " + d +
                "/passwd\nauth_param basic realm tests\nacl users proxy_auth REQUIRED\n";
    }
    // squid applies http_access lines in order and the first match wins. CONNECT to an unlisted
    // port is therefore refused before credentials are asked for, then unauthenticated requests
    // are refused, then loopback is allowed and everything else is denied.
    conf += "acl tunnel_ports port" + ports + "\nhttp_access deny CONNECT !tunnel_ports\n";
    if (!user.empty()) conf += "http_access deny !users\n";
    conf += "http_access allow localhost\nhttp_access deny all\ncache deny all\ncache_mem 8 MB\n"
            "access_log stdio:" + d + "/access.log\ncache_store_log none\ncache_log " + d + "/cache.log\n"
            "pid_filename " + d + "/squid.pid\ncoredump_dir " + d + "\ncache_effective_user proxy\n"
            "shutdown_lifetime 0 seconds\npinger_enable off\ndns_nameservers 127.0.0.1\ndns_timeout 3 seconds\n"
            "visible_hostname test-peer\n";
    dir_.write("squid.conf", conf);
    // The config must be on disk before this. start_ready polls the lambda until connect_local
    // yields a connection to port_, giving up after 20 seconds.
    daemon_.emplace(squid_options(d));
    const testing::AssertionResult ready =
        daemon_->start_ready([this] { return connect_local(port_) != nullptr; }, 20s, "accepting connections");
    EXPECT_TRUE(ready);
    // A failed start is already reported by EXPECT_TRUE; started_ lets the test stop instead of
    // talking to a dead port.
    started_ = static_cast<bool>(ready);
}

// Members are destroyed in reverse order, so daemon_ (declared after dir_) stops squid before the
// private directory goes away.
SquidPeer::~SquidPeer() = default;

// Read from disk on each call, so it shows whatever squid has written by then.
std::string SquidPeer::access_log() const { return read_file(dir_.file("access.log")); }

bool squid_ntlm_available() { return access(SQUID, X_OK) == 0 && access(NTLM_FAKE_HELPER, X_OK) == 0; }

// A null `samba` selects squid's fake NTLM helper; otherwise samba's helper command replaces it.
NtlmSquid::NtlmSquid(const SambaPeer* samba) {
    if (!squid_ntlm_available()) return;
    chmod(dir_.path().c_str(), 0777);
    port_ = free_port();
    const std::string& d = dir_.path();
    std::string helper = NTLM_FAKE_HELPER;
    if (samba) {
        helper.clear();
        // Joins samba's argv with single spaces into one command line, for example {"a", "b", "c"}
        // gives "a b c"; the empty check keeps a leading space off the first word.
        for (const std::string& word : samba->ntlm_auth_argv()) helper += (helper.empty() ? "" : " ") + word;
    }
    // The "conn" logformat puts client address and port first, so all legs of one NTLM handshake
    // share a prefix. "deny !authed" makes every request authenticate, and the winbindd_priv group
    // is set only when samba's helper is used.
    std::string conf = "http_port 127.0.0.1:" + std::to_string(port_) + "\n" +
                       "auth_param ntlm program " + helper + "\n"
                       "auth_param ntlm children 2 startup=1\nauth_param ntlm keep_alive on\n"
                       "acl authed proxy_auth REQUIRED\nhttp_access deny !authed\nhttp_access allow authed\n"
                       "http_access deny all\ncache deny all\ncache_mem 8 MB\n"
                       "logformat conn %>a:%>p %Ss/%03>Hs %rm %ru %un\n"
                       "access_log stdio:" + d + "/access.log conn\ncache_store_log none\ncache_log " + d +
                       "/cache.log\npid_filename " + d + "/squid.pid\ncoredump_dir " + d +
                       "\ncache_effective_user proxy\n" +
                       (samba ? "cache_effective_group winbindd_priv\n" : "") +
                       "shutdown_lifetime 0 seconds\npinger_enable off\ndns_nameservers 127.0.0.1\n"
                       "dns_timeout 3 seconds\nvisible_hostname ntlm-peer\n";
    dir_.write("squid.conf", conf);
    daemon_.emplace(squid_options(d));
    const testing::AssertionResult ready =
        daemon_->start_ready([this] { return connect_local(port_) != nullptr; }, 20s, "accepting connections");
    EXPECT_TRUE(ready);
    started_ = static_cast<bool>(ready);
}

std::string NtlmSquid::access_log() const { return read_file(dir_.file("access.log")); }

// TLS runs over two memory BIOs instead of the socket, so this function decides when bytes reach
// the wire. That is what lets the hello share a write with the CONNECT, and lets bytes that follow
// the proxy's empty line be handed to TLS.
TunnelExchange tls_through_tunnel(int proxy_port, const std::string& connect, const std::string& request,
                                  const std::string& sni, bool early_hello) {
    TunnelExchange result;
    std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
    // No certificate check: only that a handshake completes and data flows is of interest.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // `in` and `out` are still used below as raw pointers; they stay valid while `ssl` lives.
    SSL_set_bio(ssl.get(), in, out);  // owned by ssl from here on
    SSL_set_connect_state(ssl.get());
    SSL_set_tlsext_host_name(ssl.get(), sni.c_str());

    // On failure only `error` is set; ctx and ssl are released by their deleters.
    int fd = connect_loopback(proxy_port);
    if (fd < 0) {
        result.error = "no connection to the proxy";
        return result;
    }
    std::unique_ptr<Conn> conn = std::make_unique<Conn>(fd);
    // Each phase takes a fresh ten-second deadline when it begins, not one deadline for the whole
    // exchange.
    auto step = [] { return clock_type::now() + 10s; };

    // The client hello is made before anything is sent, so that it can
    // travel in the same write as the CONNECT.
    SSL_do_handshake(ssl.get());
    std::string hello = pending_output(out);
    if (!write_all(fd, early_hello ? connect + hello : connect)) {
        result.error = "could not write the request";
        return result;
    }
    std::string received;
    auto deadline = step();
    std::size_t end;
    // The empty line may arrive over several reads. A failed read keeps the partial answer so the
    // caller can see what came.
    while ((end = received.find("\r\n\r\n")) == std::string::npos)
        if (!read_some(fd, received, deadline)) {
            result.answer = received;
            result.error = "no complete answer to the CONNECT";
            return result;
        }
    // `end + 4` includes the CRLFCRLF. For "HTTP/1.1 200 OK\r\n\r\n" followed by server bytes,
    // `answer` gets the first 19 bytes and `tls` keeps the rest for the handshake.
    result.answer = received.substr(0, end + 4);
    std::string tls = received.substr(end + 4);
    // rfind at position 0 is a prefix test. Any other answer, such as a 407, returns with no
    // error, leaving the caller to judge `answer`.
    if (result.answer.rfind("HTTP/1.1 200 ", 0) != 0) return result;
    if (!early_hello && !write_all(fd, hello)) {
        result.error = "could not write the client hello";
        return result;
    }

    deadline = step();
    for (;;) {
        // Each round feeds received bytes in, runs the handshake and flushes whatever it produced.
        // It ends on success, on a failed write, on an error other than "wants more", or when the
        // socket gives nothing before the deadline.
        if (!tls.empty()) BIO_write(in, tls.data(), static_cast<int>(tls.size()));
        tls.clear();
        int r = SSL_do_handshake(ssl.get());
        if (!write_all(fd, pending_output(out))) break;
        if (r == 1) {
            result.handshake = true;
            break;
        }
        if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ || !read_some(fd, tls, deadline)) break;
    }
    if (!result.handshake) {
        result.error = "TLS handshake failed";
        return result;
    }

    // The request is encrypted into `out` and flushed in one write.
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    write_all(fd, pending_output(out));
    deadline = step();
    char buf[16384];
    // Plaintext is drained until SSL_read wants more, and only then is the socket read. The loop
    // stops on the server's close_notify, on any other error, or when the single deadline set
    // above passes.
    for (;;) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n > 0) {
            result.response.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        int e = SSL_get_error(ssl.get(), n);
        if (e == SSL_ERROR_ZERO_RETURN) break;
        if (e != SSL_ERROR_WANT_READ) break;
        if (!read_some(fd, tls, deadline)) break;
        BIO_write(in, tls.data(), static_cast<int>(tls.size()));
        tls.clear();
    }
    return result;
}

// A fixed install path; "" when it is missing or not executable.
std::string chromium_path() {
    const char* path = "/usr/lib/chromium/chromium";
    return access(path, X_OK) == 0 ? path : "";
}

}  // namespace vtest

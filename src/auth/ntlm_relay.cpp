// Domain sign-on on a client connection (see ntlm_relay.h): Kerberos first,
// then the relay to the authentication service, one message per request.

#include "auth/ntlm_relay.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <string>

#include "auth/access.h"
#include "auth/ldap_profile.h"
#include "auth/negotiate.h"
#include "base/connection.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/upstream_ntlm.h"
#include "http/wire.h"
#include "log/log.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// Steady-clock milliseconds, so changes to the wall clock do not shorten or stretch the relay's
// waiting windows.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "kerberos: not setup", at most once a minute.
void kerberos_absent(const CONNECTION_T* c) {
    static std::atomic<int64_t> last{0};
    const int64_t now = now_ms();
    int64_t seen = last.load(std::memory_order_relaxed);
    // With the last message at 10000 ms, a call at 50000 returns (40000 < 60000) and one at 70000
    // logs; 0 means nothing logged yet.
    if (seen != 0 && now - seen < 60000) return;
    // Only the thread whose exchange succeeds logs, so concurrent callers in one window give one
    // line.
    if (!last.compare_exchange_strong(seen, now, std::memory_order_relaxed)) return;
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] kerberos: not setup", c->ip.c_str());
}

// What a credential looks like in a log line: its scheme, its length and,
// for NTLM, its message type; never the token.
std::string credential_text(std::string_view value) {
    const std::size_t space = value.find(' ');
    const std::string_view scheme = value.substr(0, space);
    // With no space, the whole value is taken as the scheme and the token is empty.
    std::string_view token = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
    // The scheme is cut to 16 characters and escaped, since it is client-supplied.
    std::string text = log_escape(std::string(scheme.substr(0, 16)));
    text += " token of " + std::to_string(token.size()) + " characters";
    // The type is added only when the token decodes and ntlm_message_type reports a nonzero type.
    if (std::optional<std::string> bytes = from64tobits(token))
        if (const unsigned type = ntlm_message_type(*bytes); type != 0) text += ", NTLM type " + std::to_string(type);
    return text;
}

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

bool loopback_name(std::string_view host) {
    // Matches by text only: "localhost", any "127." address, and "::1" with or without brackets.
    return host == "localhost" || host.starts_with("127.") || host == "::1" || host == "[::1]";
}

// The service's connection, opened for a new handshake; null when that
// failed (logged, `auth_stage` -1).
std::unique_ptr<Socket> service_connect(CONNECTION_T* c, const std::string& service) {
    std::string_view host, port_text;
    int port = 0;
    // A split failure or an empty port leaves port 0, which the range test below refuses.
    if (authority_split(service, host, port_text) && !port_text.empty()) port = atoi(std::string(port_text).c_str());
    if (host.empty() || port <= 0 || port > 65535) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] authentication service \"%s\" is not host:port", c->ip.c_str(),
               log_escape(service).c_str());
        return nullptr;
    }
    if (static_cast<uint32_t>(port) == c->port && loopback_name(host)) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] authentication service %s is this proxy's own port", c->ip.c_str(),
               log_escape(service).c_str());
        return nullptr;
    }
    // "[::1]" becomes "::1", the form the connect call gets.
    const std::string name(host.starts_with('[') ? host.substr(1, host.size() - 2) : host);
    // The client's connect timeout is used only when positive and never beyond
    // SIGNON_SERVICE_WAIT.
    const int wait = c->ctimeout > 0 ? std::min(c->ctimeout, SIGNON_SERVICE_WAIT) : SIGNON_SERVICE_WAIT;
    const int fd = net_connect(name.c_str(), port, wait);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_SECURITY, "creating new %s connection:%d", signon_scheme_name(c->auth_scheme), fd);
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] connection failed to %s:%d", c->ip.c_str(), name.c_str(), port);
        c->auth_stage = -1;
        return nullptr;
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "creating new %s connection:%d", signon_scheme_name(c->auth_scheme), fd);
    return std::make_unique<Socket>(fd);
}

// Reads and drops a body of `length` bytes; false when it did not all come.
bool discard(Socket& s, uint64_t length) {
    char area[4096];
    while (length > 0) {
        // Reads at most 4096 bytes at a time: 10000 bytes take reads of 4096, 4096 and 1808.
        const ssize_t n = s.Read(area, static_cast<ssize_t>(std::min<uint64_t>(length, sizeof area)),
                                 SIGNON_SERVICE_WAIT * 1000);
        if (n <= 0) return false;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// One message relayed: the service's answer, or null when it could not be
// had (logged, `auth_stage` -1). `keep` says whether the service's
// connection can carry the next message.
std::unique_ptr<HEADER> relay_step(CONNECTION_T* c, Socket& s, std::string_view value, const std::string& service,
                                   bool& keep) {
    // Cleared first, so every failure path reports a connection that cannot carry another message.
    keep = false;
    const HEADER& r = *c->request;
    // The client's credential goes verbatim in Proxy-Authorization; X-Forwarded-For prefers the
    // request's own header over the client address.
    std::string message = "GET http://" + service + "/authenticate HTTP/1.1\r\nHost: " + service +
                          "\r\nX-Forwarded-For: " + (r.x_forwarded_for ? *r.x_forwarded_for : c->ip) +
                          "\r\nProxy-Authorization: ";
    message.append(value);
    message += "\r\nConnection: Keep-Alive\r\n\r\n";
    s.Write(message.data(), static_cast<ssize_t>(message.size()));
    s.Flush();
    const std::string logged_service = log_escape(service);
    if (s.failed) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:socket write failed", c->ip.c_str(), signon_scheme_name(c->auth_scheme),
               static_cast<int>(c->requests), logged_service.c_str());
        c->auth_stage = -1;
        return nullptr;
    }
    int got = HG_NONE;
    // Reads only the response header; the body is handled by the keep test below.
    std::optional<std::string> text = header_get(s, service, SIGNON_SERVICE_WAIT, &got);
    if (!text || got != HG_COMPLETE) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:socket read failed", c->ip.c_str(), signon_scheme_name(c->auth_scheme),
               static_cast<int>(c->requests), logged_service.c_str());
        c->auth_stage = -1;
        return nullptr;
    }
    if (log_enabled(LOG_DEBUG | LOG_SECURITY))
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] auth service:\n%s", c->ip.c_str(), header_log_text(*text).c_str());
    std::unique_ptr<HEADER> answer = http_header_parse_response(*text);
    if (!answer) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:response corrupted", c->ip.c_str(), signon_scheme_name(c->auth_scheme),
               static_cast<int>(c->requests), logged_service.c_str());
        return nullptr;
    }
    // Its body is dropped by its length; one without a length, or a long
    // one, ends the service's connection.
    keep = answer->keepalive != 0 && answer->proxy_keepalive != 0 && (answer->flags & HDR_LENGTH) && !answer->chunked &&
           answer->content_length <= SIGNON_BODY_MAX && discard(s, answer->content_length);
    return answer;
}

// The service's answer taken: the outcome of the step.
Signon service_outcome(CONNECTION_T* c, const HEADER& answer, bool keep, std::unique_ptr<Socket>& s) {
    // The relay state is written only on a challenge, which keeps the service connection for the
    // next request.
    AuthRelay& relay = c->auth_relay;
    // An absent Proxy-Authenticate header gives the empty string, which never passes the user
    // check or the challenge test.
    const std::string challenge = answer.proxy_authenticate.value_or("");
    putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: %s response code:%d challenge: %s", "validate_auth_tracking", __LINE__,
           signon_scheme_name(c->auth_scheme), answer.code, credential_text(challenge).c_str());
    if (answer.code == 200) {
        // On 200 the service names the user in Proxy-Authenticate, with surrounding spaces and
        // tabs trimmed.
        std::string user(trimmed(challenge));
        if (!signon_user_plain(user)) {
            putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] %s: the service named no plain user (%zu bytes)", c->ip.c_str(),
                   signon_scheme_name(c->auth_scheme), user.size());
            return Signon::Failed;
        }
        const std::string ldapinfo = answer.location.value_or("");
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] %s: authenticated: [user:%s] [ldapinfo:%s]", c->ip.c_str(),
               signon_scheme_name(c->auth_scheme), log_escape(user).c_str(), log_escape(ldapinfo).c_str());
        if (!ldapinfo.empty()) {
            // Split at the first ';': "a;b;c" gives "a" and "b;c"; with no ';' the second part is
            // empty.
            const std::size_t semicolon = ldapinfo.find(';');
            update_dn_cache(user, ldapinfo.substr(0, semicolon),
                            semicolon == std::string::npos ? std::string() : ldapinfo.substr(semicolon + 1));
        }
        c->auth_user = std::move(user);
        c->auth_stage = AUTH_STAGE_PROVEN;
        c->auth_token.clear();
        return Signon::Proven;
    }
    // A challenge is kept only when the answer is a 407, the service connection can carry the next
    // message, and there is a challenge to pass on.
    if (answer.code == 407 && answer.proxy_keepalive != 0 && keep && !challenge.empty()) {
        c->auth_token = challenge;
        c->auth_stage = 0;
        const HEADER& r = *c->request;
        // Takes the caller's socket, leaving it null, so it outlives this request.
        relay.service = std::move(s);
        relay.rounds++;
        // Time, method and target let continues check that the client's next message answers this
        // challenge.
        relay.challenged = now_ms();
        relay.method = r.method.value_or("");
        relay.target = r.url.value_or("");
        return Signon::Challenge;
    }
    // Any other answer ends the handshake with no challenge token; only non-407 codes are logged
    // here.
    c->auth_token.clear();
    if (answer.code != 407)
        putlog(LOG_ERROR | LOG_SECURITY, "code:%d challenge: %s", answer.code, credential_text(challenge).c_str());
    return Signon::Failed;
}

// Whether the waiting handshake may go on with this request.
bool continues(CONNECTION_T* c) {
    const AuthRelay& relay = c->auth_relay;
    const HEADER& r = *c->request;
    const char* why = nullptr;
    // SIGNON_CLIENT_WAIT is in seconds, the timestamps in milliseconds.
    if (now_ms() - relay.challenged > SIGNON_CLIENT_WAIT * 1000)
        why = "came too late";
    else if (r.method.value_or("") != relay.method || r.url.value_or("") != relay.target)
        why = "is not the challenged request";
    else if (relay.rounds >= SIGNON_ROUNDS)
        why = "is one round too many";
    if (!why) return true;
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] [request:%d] %s: the client's answer %s", c->ip.c_str(),
           static_cast<int>(c->requests), signon_scheme_name(c->auth_scheme), why);
    return false;
}

}  // namespace

Signon ntlm_communicate(CONNECTION_T* c, std::string_view value, const std::string& service) {
    // Without a request there is nothing to relay, and no relay state changes.
    if (!c->request) return Signon::Failed;
    AuthRelay& relay = c->auth_relay;
    std::unique_ptr<Socket> s;
    if (relay.service) {
        // Moved out before the checks, so a refused continuation closes the service connection
        // when s goes out of scope.
        s = std::move(relay.service);
        if (!continues(c)) {
            ntlm_relay_drop(c);
            return Signon::Failed;
        }
    } else {
        // A new handshake starts from empty state, with rounds at 0.
        relay = AuthRelay();
        // Kerberos is tried only when a handshake starts; continuation messages go straight to the
        // held service connection.
        if (!kerberos_ready())
            kerberos_absent(c);
        else if (try_kerberos_authentication(c, value) == 200) {
            putlog(LOG_SECURITY, "[IP:%s] kerberos: %s:%d %s authenticated", c->ip.c_str(), signon_scheme_name(c->auth_scheme),
                   static_cast<int>(c->requests), log_escape(c->auth_user).c_str());
            return Signon::Proven;
        }
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] WILL attempt alternative authentication to %s (%s)", c->ip.c_str(),
               log_escape(service).c_str(), credential_text(value).c_str());
        s = service_connect(c, service);
        if (!s) return Signon::Failed;
    }
    bool keep = false;
    // The same step serves new and continued handshakes; only the socket's origin differs.
    std::unique_ptr<HEADER> answer = relay_step(c, *s, value, service, keep);
    if (!answer) {
        ntlm_relay_drop(c);
        return Signon::Failed;
    }
    const Signon outcome = service_outcome(c, *answer, keep, s);
    // Every outcome except a challenge clears the relay state, including the held service
    // connection.
    if (outcome != Signon::Challenge) ntlm_relay_drop(c);
    return outcome;
}

std::unique_ptr<HEADER> signon_challenge_header(const CONNECTION_T* c) {
    // An origin request is challenged with WWW-Authenticate, a proxy request with
    // Proxy-Authenticate.
    const bool www = c->request && c->request->type == HEADER_ORIGIN;
    std::unique_ptr<HEADER> h = challenge_header(www);
    h->headers.push_back({1, "Proxy-support", "Session-Based-Authentication"});
    // Carries auth_token as set by the last step: the Kerberos answer, the service's challenge, or
    // empty.
    h->headers.push_back({1, www ? "WWW-Authenticate" : "Proxy-Authenticate", c->auth_token});
    return h;
}

// Replaces the whole relay state, which also gives up any held service connection.
void ntlm_relay_drop(CONNECTION_T* c) { c->auth_relay = AuthRelay(); }

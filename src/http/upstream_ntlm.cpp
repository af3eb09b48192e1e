// NTLM towards an upstream proxy: the handshake on one upstream connection
// and the bounded decoding of the proxy's type-2 message.
//
// Owns nothing beyond one handshake: the messages it builds and the answer
// to the type-1 message live for the call. Locks: `ntlm_build_lock` around
// libntlm's calls only (libntlm builds the type-3 message through a static
// buffer); it is never held across network I/O and nothing is taken under
// it.
//
// No secret reaches a log line: the lines name the scheme, the message type
// and the message's length, never a message or the account's password.

#include "http/upstream_ntlm.h"

#include <ntlm.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "base/connection.h"
#include "http/body.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/upstream.h"
#include "http/wire.h"
#include "log/log.h"
#include "net/socket.h"

namespace {

std::mutex ntlm_build_lock;

// The wire layout of a type-2 message is that of libntlm's structure up to
// its payload buffer: a message within NTLM_TYPE2_MAX fits it whole.
static_assert(offsetof(tSmbNtlmAuthChallenge, buffer) == 48, "libntlm's type-2 header is 48 bytes");
static_assert(NTLM_TYPE2_MAX == offsetof(tSmbNtlmAuthChallenge, buffer) + NTLM_MSG_BUFSIZE,
              "a bounded type-2 message fills libntlm's structure at most up to its buffer's end");

constexpr char SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};

// Longest user, domain and password the messages are built with: libntlm
// puts each into a fixed buffer of 1024 bytes as UTF-16.
constexpr std::size_t ACCOUNT_FIELD_MAX = 255;

uint32_t le32(std::string_view m, std::size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(m[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(m[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(m[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(m[at + 3])) << 24;
}

uint16_t le16(std::string_view m, std::size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(m[at]) |
                                 static_cast<unsigned char>(m[at + 1]) << 8);
}

// Whether the security buffer (length, allocated length, offset) at `at`
// lies inside the message. An empty one may point anywhere.
bool field_inside(std::string_view m, std::size_t at) {
    const uint64_t length = le16(m, at);
    const uint64_t offset = le32(m, at + 4);
    return length == 0 || (offset >= NTLM_TYPE2_MIN && offset + length <= m.size());
}

// Whether the answer lets the connection carry the next message: its body
// has a known end, and neither the answer nor the socket ends it.
bool answer_keeps_connection(const HEADER& a, const Socket* s) {
    if (!s || s->failed) return false;
    if (!(a.flags & HDR_LENGTH) && !a.chunked) return false;
    if (a.keepalive == 0 || a.proxy_keepalive == 0) return false;
    return a.version == 2 || a.keepalive == 1 || a.proxy_keepalive == 1;
}

// The request as the handshake sends it, for as long as this lives: a GET
// without a body (a CONNECT stays as it is) that asks to keep the
// connection, whatever the client asked; then the request's own method,
// body and keep-alive again.
class HandshakeRequest {
public:
    explicit HandshakeRequest(CONNECTION_T* c)
        : c_(c), r_(c->request.get()), method_(r_->method), content_length_(r_->content_length),
          flags_(r_->flags), chunked_(r_->chunked), keepalive_(r_->keepalive), client_keepalive_(c->client_keepalive) {
        // The type-2 message must come back on this connection.
        r_->keepalive = 1;
        c_->client_keepalive = 1;
        if (r_->type == HEADER_CONNECT) return;
        r_->method = "GET";
        r_->flags &= ~HDR_LENGTH;
        r_->content_length = 0;
        r_->chunked = 0;
    }
    ~HandshakeRequest() { restore(); }
    HandshakeRequest(const HandshakeRequest&) = delete;
    HandshakeRequest& operator=(const HandshakeRequest&) = delete;

    void restore() {
        if (restored_) return;
        restored_ = true;
        r_->method = method_;
        r_->content_length = content_length_;
        r_->flags = flags_;
        r_->chunked = chunked_;
        r_->keepalive = keepalive_;
        c_->client_keepalive = client_keepalive_;
    }

private:
    CONNECTION_T* c_;
    HEADER* r_;
    std::optional<std::string> method_;
    uint64_t content_length_;
    decltype(HEADER::flags) flags_;
    decltype(HEADER::chunked) chunked_;
    int keepalive_;
    int client_keepalive_;
    bool restored_ = false;
};

std::string type1_message(const std::string& user, const std::string& domain) {
    tSmbNtlmAuthRequest request;
    std::memset(&request, 0, sizeof request);
    std::lock_guard<std::mutex> hold(ntlm_build_lock);
    buildSmbNtlmAuthRequest(&request, user.c_str(), domain.c_str());
    return std::string(reinterpret_cast<const char*>(&request), SmbLength(&request));
}

std::string type3_message(std::string challenge, const std::string& user, const std::string& password) {
    // An empty field may name any offset: libntlm is shown one inside.
    for (std::size_t at : {std::size_t{12}, std::size_t{40}})
        if (challenge.size() >= at + 8 && le16(challenge, at) == 0) challenge.replace(at + 4, 4, "\x30\0\0\0", 4);
    // The decoder bounded the message by the structure: it fits, and the
    // rest of the structure is zero.
    tSmbNtlmAuthChallenge type2;
    std::memset(&type2, 0, sizeof type2);
    std::memcpy(&type2, challenge.data(), std::min(challenge.size(), NTLM_TYPE2_MAX));
    tSmbNtlmAuthResponse response;
    std::memset(&response, 0, sizeof response);
    std::lock_guard<std::mutex> hold(ntlm_build_lock);
    buildSmbNtlmAuthResponse(&type2, &response, user.c_str(), password.c_str());
    return std::string(reinterpret_cast<const char*>(&response), SmbLength(&response));
}

// The upstream proxy, for log lines.
std::string upstream_name(const CONNECTION_T* c) {
    return c->forward_host ? *c->forward_host + ":" + std::to_string(static_cast<int>(c->forward_port))
                           : std::string("upstream");
}

// Sends the request with `message` as its NTLM credentials.
bool send_message(CONNECTION_T* c, const std::string& message) {
    c->forward_auth = "NTLM " + to64frombits(message);
    putlog(LOG_FORWARD, "[IP:%s] NTLM to upstream proxy %s: type %u message, %zu bytes", c->ip.c_str(),
           upstream_name(c).c_str(), ntlm_message_type(message), message.size());
    return header_send(*c->request, c, SIDE_SERVER, HDR_MODE_PROXY) >= 0;
}

// The connection for the handshake: the challenge's own when it stays
// open, else a new one to the same proxy. A challenge to a request with a
// body may come before the proxy has read that body, and a proxy that keeps
// the connection may still be busy with it, so such a request starts the
// handshake on a new connection too.
bool handshake_connection(CONNECTION_T* c, bool had_body) {
    if (!had_body && c->server_keepalive != 0 && c->server && !c->server->failed && !(c->flags & CONN_FAILED))
        return true;
    c->flags &= ~CONN_FAILED;
    const bool tunnel = c->request->type == HEADER_CONNECT;
    return (tunnel ? upstream_proxy_reconnect(c) : protocol_reconnect(c)) >= 0 && c->server;
}

// The type-2 message the upstream answers the type-1 message with (its
// answer's body dropped), or null (logged).
std::optional<std::string> read_challenge(CONNECTION_T* c) {
    int got = HG_NONE;
    std::optional<std::string> text = header_get(c, SIDE_SERVER, line_timeout(c), &got);
    if (!text || got != HG_COMPLETE) {
        putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] no answer from upstream proxy %s to the NTLM type 1 message",
               c->ip.c_str(), upstream_name(c).c_str());
        return std::nullopt;
    }
    std::unique_ptr<HEADER> answer = http_header_parse_response(*text);
    if (!answer) {
        putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] failed to parse header received from upstream proxy server",
               c->ip.c_str());
        return std::nullopt;
    }
    std::optional<std::string> token = ntlm_offer(*answer);
    if (answer->code != 407 || !token || token->empty()) {
        putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] upstream proxy %s answered the NTLM type 1 message with %d and %s",
               c->ip.c_str(), upstream_name(c).c_str(), answer->code,
               token ? "no challenge" : "no NTLM offer");
        return std::nullopt;
    }
    // The type-3 message must go on this connection.
    if (!answer_keeps_connection(*answer, c->server.get())) {
        putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] upstream proxy %s closes the connection of its NTLM challenge",
               c->ip.c_str(), upstream_name(c).c_str());
        return std::nullopt;
    }
    NtlmChallenge challenge = ntlm_type2_decode(*token);
    if (!challenge.message) {
        putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] NTLM challenge of upstream proxy %s refused: %s (%zu characters)",
               c->ip.c_str(), upstream_name(c).c_str(), challenge.refusal, token->size());
        return std::nullopt;
    }
    putlog(LOG_FORWARD, "[IP:%s] NTLM from upstream proxy %s: type 2 message, %zu bytes", c->ip.c_str(),
           upstream_name(c).c_str(), challenge.message->size());
    ResponseBinding bound(c, answer.get());
    http_transfer_discard(c, SIDE_SERVER);
    if (!c->server || c->server->failed || (c->flags & CONN_FAILED)) {
        putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] upstream proxy %s: the NTLM challenge's body did not arrive",
               c->ip.c_str(), upstream_name(c).c_str());
        return std::nullopt;
    }
    return challenge.message;
}

}  // namespace

// ================================================================== the type-2 message

unsigned ntlm_message_type(std::string_view message) {
    if (message.size() < 12 || message.compare(0, sizeof SIGNATURE, std::string_view(SIGNATURE, sizeof SIGNATURE)))
        return 0;
    return le32(message, 8);
}

NtlmChallenge ntlm_type2_decode(std::string_view text) {
    if (text.size() > NTLM_TYPE2_TEXT_MAX) return {std::nullopt, "too long"};
    std::optional<std::string> message = from64tobits(text);
    if (!message) return {std::nullopt, "not Base64"};
    const std::string_view m = *message;
    if (m.size() < NTLM_TYPE2_MIN) return {std::nullopt, "too short"};
    if (m.size() > NTLM_TYPE2_MAX) return {std::nullopt, "too long"};
    if (m.compare(0, sizeof SIGNATURE, std::string_view(SIGNATURE, sizeof SIGNATURE)) != 0)
        return {std::nullopt, "no NTLMSSP signature"};
    if (le32(m, 8) != 2) return {std::nullopt, "not a type 2 message"};
    // Target name at 12; target information at 40 in a message that has it.
    if (!field_inside(m, 12)) return {std::nullopt, "target name outside the message"};
    if (m.size() >= 48 && !field_inside(m, 40)) return {std::nullopt, "target information outside the message"};
    return {std::move(message), nullptr};
}

// ================================================================== the handshake

std::optional<std::string> ntlm_offer(const HEADER& answer) {
    for (const HTTP_HEADER& line : answer.headers) {
        if (!iequals(line.name, "Proxy-Authenticate")) continue;
        std::string_view v = line.value;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (v.size() < 4 || strncasecmp(v.data(), "NTLM", 4) != 0) continue;
        if (v.size() == 4) return std::string();
        if (v[4] != ' ' && v[4] != '\t') continue;
        v.remove_prefix(5);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        return std::string(v);
    }
    return std::nullopt;
}

bool ntlm_answerable(const CONNECTION_T* c) {
    if (c->forward_user.empty() || c->forward_password.empty()) return false;
    if (c->forward_user.size() > ACCOUNT_FIELD_MAX || c->forward_password.size() > ACCOUNT_FIELD_MAX ||
        c->forward_domain.size() > ACCOUNT_FIELD_MAX)
        return false;
    // A body relayed past the upload buffer went out with the first request
    // and cannot go out again.
    return !(c->flags & CONN_UNBUFFERED_POST);
}

bool ntlm_credentials_sent(const CONNECTION_T* c) {
    return c->forward_auth.size() > 5 && strncasecmp(c->forward_auth.c_str(), "NTLM ", 5) == 0;
}

bool send_ntlm_response(CONNECTION_T* c) {
    if (!c->request || !c->response || !ntlm_answerable(c)) return false;
    http_transfer_discard(c, SIDE_SERVER);
    const bool had_body = announces_body(*c->request);
    bool sent = false;
    {
        HandshakeRequest handshake(c);
        if (handshake_connection(c, had_body)) {
            // The handshake needs this one connection.
            c->server_keepalive = 1;
            if (send_message(c, type1_message(c->forward_user, c->forward_domain))) {
                if (std::optional<std::string> challenge = read_challenge(c)) {
                    const std::string type3 = type3_message(*challenge, c->forward_user, c->forward_password);
                    handshake.restore();
                    sent = send_message(c, type3);
                }
            }
        }
    }
    if (!sent) {
        putlog(LOG_ERROR | LOG_FORWARD, "failed to send ntlm response");
        c->forward_auth.clear();
    }
    // The connection the type-3 message went on carries its answer; one
    // left half-way through the handshake carries nothing more.
    c->server_keepalive = sent ? 1 : 0;
    return sent;
}

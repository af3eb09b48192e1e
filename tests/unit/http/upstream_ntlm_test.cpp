// NTLM towards an upstream proxy: the type-2 message is decoded with every
// bound checked before libntlm sees it (short, foreign, of another type,
// fields pointing outside it, larger than libntlm's structure), NTLM offers
// are found among a challenge's lines, and the handshake of a CONNECT runs
// against a scripted proxy on loopback: type 1, the proxy's type 2 and
// type 3 on one connection, a challenge that closes its connection, and
// every broken handshake a refusal logged "failed to send ntlm response",
// with no message and no password in any log line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/connection.h"
#include "http/header.h"
#include "http/misc.h"
#include "http/proto_connect.h"
#include "http/record.h"
#include "http/upstream.h"
#include "http/upstream_ntlm.h"
#include "log_capture.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

using namespace std::chrono_literals;

void put16(std::string& m, std::size_t at, uint32_t v) {
    m[at] = static_cast<char>(v & 0xff);
    m[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& m, std::size_t at, uint32_t v) {
    put16(m, at, v & 0xffff);
    put16(m, at + 2, v >> 16);
}

// A type-2 message as a proxy sends it: the 48-byte header, the target
// name "VELO" in UTF-16 and `info_size` bytes of target information, then
// `extra` bytes of padding.
std::string type2(std::size_t info_size = 12, std::size_t extra = 0) {
    const std::string name("V\0E\0L\0O\0", 8);
    std::string m(48, '\0');
    m.replace(0, 8, std::string("NTLMSSP\0", 8));
    put32(m, 8, 2);
    put16(m, 12, 8);
    put16(m, 14, 8);
    put32(m, 16, 48);
    put32(m, 20, 0x00028201);
    m.replace(24, 8, "\x01\x23\x45\x67\x89\xab\xcd\xef");
    put16(m, 40, static_cast<uint32_t>(info_size));
    put16(m, 42, static_cast<uint32_t>(info_size));
    put32(m, 44, 56);
    m += name;
    m += std::string(info_size, '\x07');
    m += std::string(extra, '\0');
    return m;
}

TEST(NtlmType2, DecodedOnlyWithinItsBounds) {
    const std::size_t largest_extra = NTLM_TYPE2_MAX - type2().size();
    struct Case {
        const char* name;
        std::string message;
        bool accepted;
    } cases[] = {
        {"a proxy's challenge", type2(), true},
        {"the smallest: no target name, no target information",
         [] { std::string m = type2().substr(0, NTLM_TYPE2_MIN); put16(m, 12, 0); return m; }(), true},
        {"the smallest with a target name it cannot hold", type2().substr(0, NTLM_TYPE2_MIN), false},
        {"as large as libntlm's structure holds", type2(12, largest_extra), true},
        {"one byte larger", type2(12, largest_extra + 1), false},
        {"2 KiB", type2(12, 2048 - type2().size()), false},
        {"shorter than the fixed header", type2().substr(0, NTLM_TYPE2_MIN - 1), false},
        {"signature only", std::string("NTLMSSP\0", 8), false},
        {"empty", "", false},
        {"wrong signature", "NTLMSSX" + type2().substr(7), false},
        {"type 1", [] { std::string m = type2(); put32(m, 8, 1); return m; }(), false},
        {"type 3", [] { std::string m = type2(); put32(m, 8, 3); return m; }(), false},
        {"type 2 read big-endian", [] { std::string m = type2(); put32(m, 8, 0x02000000); return m; }(), false},
        {"type 2 plus high bits", [] { std::string m = type2(); put32(m, 8, 0x00010002); return m; }(), false},
        {"target name past the end", [] { std::string m = type2(); put32(m, 16, 70); return m; }(), false},
        {"target name longer than the message", [] { std::string m = type2(); put16(m, 12, 200); return m; }(), false},
        {"target name offset wrapping 32 bits",
         [] { std::string m = type2(); put32(m, 16, 0xfffffffc); return m; }(), false},
        {"target name inside the header", [] { std::string m = type2(); put32(m, 16, 8); return m; }(), false},
        {"empty target name anywhere", [] { std::string m = type2(); put16(m, 12, 0); put32(m, 16, 0xffffffff); return m; }(), true},
        {"target information past the end", [] { std::string m = type2(); put32(m, 44, 60); return m; }(), false},
        {"target information longer than the message",
         [] { std::string m = type2(); put16(m, 40, 0xffff); return m; }(), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        NtlmChallenge decoded = ntlm_type2_decode(to64frombits(k.message));
        EXPECT_EQ(decoded.message.has_value(), k.accepted) << (decoded.refusal ? decoded.refusal : "");
        if (k.accepted) {
            EXPECT_EQ(*decoded.message, k.message);
        } else {
            EXPECT_NE(decoded.refusal, nullptr);
        }
    }
    // The text is refused by its length before it is decoded, and only
    // Base64 is decoded.
    EXPECT_FALSE(ntlm_type2_decode(std::string(NTLM_TYPE2_TEXT_MAX + 1, 'A')).message);
    EXPECT_FALSE(ntlm_type2_decode(to64frombits(type2()) + "!").message);
    EXPECT_FALSE(ntlm_type2_decode("TlRMTVNTUAACAAAA*").message);

    EXPECT_EQ(ntlm_message_type(type2()), 2u);
    EXPECT_EQ(ntlm_message_type(type2().substr(0, 11)), 0u);
    EXPECT_EQ(ntlm_message_type("NTLMSSX" + type2().substr(7)), 0u);
}

TEST(NtlmType2, OffersAmongTheChallengeLines) {
    struct Case {
        const char* name;
        std::string lines;
        std::optional<std::string> offer;
    } cases[] = {
        {"a bare offer", "Proxy-Authenticate: NTLM\r\n", ""},
        {"a challenge", "Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n", "TlRMTVNTUAACAAAA"},
        {"any case, spaces around", "proxy-authenticate:   ntlm   abc  \r\n", "abc"},
        {"after a Basic line", "Proxy-Authenticate: Basic realm=\"r\"\r\nProxy-Authenticate: NTLM\r\n", ""},
        {"before a Basic line", "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"r\"\r\n", ""},
        {"Basic only", "Proxy-Authenticate: Basic realm=\"r\"\r\n", std::nullopt},
        {"a scheme that begins with NTLM", "Proxy-Authenticate: NTLMv9 x\r\n", std::nullopt},
        {"another line naming NTLM", "WWW-Authenticate: NTLM\r\nX-Auth: NTLM\r\n", std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto h = http_header_parse_response("HTTP/1.1 407 Proxy Authentication Required\r\n" + k.lines +
                                            "Content-Length: 0\r\n\r\n");
        ASSERT_TRUE(h);
        EXPECT_EQ(ntlm_offer(*h), k.offer);
    }
}

// ---------------------------------------------------------------- the handshake of a CONNECT

int listen_loopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

int accept_within(int listener, std::chrono::milliseconds timeout) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    return accept(listener, nullptr, nullptr);
}

// Reads through the first empty line (5 s at most); empty on close.
std::string read_header(int fd) {
    std::string text;
    char ch;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (text.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        if (read(fd, &ch, 1) != 1) return text;
        text += ch;
    }
    return text;
}

// The NTLM message a request carries, decoded; "" without one.
std::string ntlm_message(const std::string& request) {
    const std::string mark = "\r\nProxy-Authorization: NTLM ";
    std::size_t at = request.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return from64tobits(request.substr(at, request.find("\r\n", at) - at)).value_or("?");
}

std::string challenge(const std::string& offer, const std::string& more = "") {
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + offer + "\r\n" + more +
           "Content-Length: 5\r\n\r\nnope!";
}

const std::string OFFER = challenge("NTLM");
const std::string OPEN = "HTTP/1.1 200 Connection established\r\n\r\n";

class UpstreamNtlm : public vtest::LogCaptureTest {};

TEST_F(UpstreamNtlm, TheConnectHandshakeRunsOnOneConnection) {
    const std::string good = challenge("NTLM " + to64frombits(type2()));
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // one per request received; "" closes without answer
        std::string password;
        int result;
        std::vector<unsigned> types;    // the NTLM message type of each request (0: none)
        std::vector<int> connections;   // the connection each request came on
    } cases[] = {
        {"offer, challenge, tunnel", {OFFER, good, OPEN}, "secret", 1, {0, 1, 3}, {0, 0, 0}},
        {"an offer that closes: the handshake on a new connection",
         {challenge("NTLM", "Connection: close\r\n"), good, OPEN}, "secret", 1, {0, 1, 3}, {0, 1, 1}},
        {"a wrong password: the second refusal stands", {OFFER, good, OFFER}, "secret", PROTO_NOCONNECT, {0, 1, 3},
         {0, 0, 0}},
        {"a 2 KiB challenge", {OFFER, challenge("NTLM " + to64frombits(type2(12, 2048 - type2().size())))},
         "secret", PROTO_NOCONNECT, {0, 1}, {0, 0}},
        {"a challenge of type 3",
         {OFFER, challenge("NTLM " + to64frombits([] { std::string m = type2(); put32(m, 8, 3); return m; }()))},
         "secret", PROTO_NOCONNECT, {0, 1}, {0, 0}},
        {"a challenge that is not Base64", {OFFER, challenge("NTLM %%%%")}, "secret", PROTO_NOCONNECT, {0, 1},
         {0, 0}},
        {"type 1 answered without a challenge", {OFFER, OFFER}, "secret", PROTO_NOCONNECT, {0, 1}, {0, 0}},
        {"type 1 answered with 403", {OFFER, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, "secret",
         PROTO_NOCONNECT, {0, 1}, {0, 0}},
        {"a challenge that closes its connection", {OFFER, challenge("NTLM " + to64frombits(type2()),
                                                                     "Connection: close\r\n")},
         "secret", PROTO_NOCONNECT, {0, 1}, {0, 0}},
        {"type 1 not answered", {OFFER, ""}, "secret", PROTO_NOCONNECT, {0, 1}, {0, 0}},
        {"no password: not answered", {OFFER}, "", PROTO_NOCONNECT, {0}, {0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        clear_log();
        loglevel = 0x0fffffff;
        int port = 0;
        int listener = listen_loopback(port);
        struct Received {
            std::string request;
            int connection;
        };
        std::vector<Received> received;
        std::thread proxy([&] {
            int fd = accept_within(listener, 5s);
            int connection = 0;
            for (const std::string& answer : k.answers) {
                if (fd < 0) {
                    fd = accept_within(listener, 5s);
                    connection++;
                }
                ASSERT_GE(fd, 0);
                std::string request = read_header(fd);
                if (request.empty()) break;
                received.push_back({request, connection});
                if (!answer.empty()) {
                    ASSERT_EQ(write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
                }
                if (answer.empty() || answer.find("Connection: close") != std::string::npos) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) {
                pollfd p = {fd, POLLIN, 0};
                poll(&p, 1, 5000);
                close(fd);
            }
        });

        std::unique_ptr<CONNECTION_T> c(connection_new());
        c->ip = "127.0.0.1";
        c->timeout = 5;
        c->ctimeout = 5;
        c->request = http_header_parse_request("GET http://origin.test/page HTTP/1.1\r\nHost: origin.test\r\n\r\n");
        c->forward_type = 3;
        c->forward_host = "127.0.0.1";
        c->forward_port = static_cast<uint32_t>(port);
        c->forward_user = "alice";
        c->forward_password = k.password;
        c->forward_domain = "VELO";
        int fd = net_connect("127.0.0.1", port, 5);
        ASSERT_GE(fd, 0);
        c->server = std::make_unique<Socket>(fd);

        EXPECT_EQ(proxy_connect(c.get()), k.result);
        ASSERT_TRUE(c->request);
        EXPECT_EQ(c->request->method.value_or(""), "GET");
        EXPECT_TRUE(c->forward_auth.empty());
        c->server.reset();
        proxy.join();
        close(listener);

        ASSERT_EQ(received.size(), k.types.size());
        for (std::size_t i = 0; i < received.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(received[i].request.rfind("CONNECT origin.test:80 HTTP/1.1\r\n", 0), 0u) << received[i].request;
            EXPECT_EQ(ntlm_message_type(ntlm_message(received[i].request)), k.types[i]) << received[i].request;
            EXPECT_EQ(received[i].connection, k.connections[i]);
        }
        // The type-3 message names the account (in UTF-16).
        if (k.types.size() == 3) {
            const std::string type3 = ntlm_message(received[2].request);
            EXPECT_NE(type3.find(std::string("a\0l\0i\0c\0e\0", 10)), std::string::npos);
        }
        const bool broken = k.result != 1 && k.types.size() == 2;
        EXPECT_EQ(logged("failed to send ntlm response"), broken) << log_text();
        // The lines name the message types, never a message or the password.
        if (k.types.size() > 1) {
            EXPECT_TRUE(logged("NTLM to upstream proxy 127.0.0.1:" + std::to_string(port) + ": type 1 message, "))
                << log_text();
        }
        if (k.types.size() > 2) {
            EXPECT_TRUE(logged(": type 2 message, " + std::to_string(type2().size()) + " bytes")) << log_text();
            EXPECT_TRUE(logged(": type 3 message, ")) << log_text();
        }
        const std::string log = log_text();
        EXPECT_EQ(log.find("secret"), std::string::npos) << log;
        for (const Received& r : received) {
            const std::string mark = "Proxy-Authorization: NTLM ";
            std::size_t at = r.request.find(mark);
            if (at == std::string::npos) continue;
            at += mark.size();
            const std::string token = r.request.substr(at, r.request.find("\r\n", at) - at);
            EXPECT_EQ(log.find(token), std::string::npos) << token;
        }
        EXPECT_EQ(log.find(to64frombits(type2())), std::string::npos) << log;
        loglevel = 0;
    }
}

}  // namespace

// The CONNECT dialogue with an upstream proxy that only tunnels, against a
// scripted proxy on loopback: the tunnel opens on 200 only, one Basic
// challenge is answered with the configured credentials (also on a new
// connection when the challenge closed the old one), and every other
// answer, a second challenge and a challenge that cannot be answered are
// refusals. Also the self-test's listener, which takes only the upstream
// proxy's address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/connection.h"
#include "http/header.h"
#include "http/proto_connect.h"
#include "http/record.h"
#include "http/upstream.h"
#include "log_capture.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

using namespace std::chrono_literals;

// A listening socket on `address`, port chosen by the system.
int listen_on(const char* address, int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// A connection to address:port made from the local address `from`.
int connect_from(const char* from, const char* address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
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

void put(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

const std::string CHALLENGE =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\nContent-Length: 5\r\n\r\n"
    "nope!";
const std::string CHALLENGE_CLOSE =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\nConnection: close\r\n"
    "Content-Length: 5\r\n\r\nnope!";
const std::string OPEN = "HTTP/1.1 200 Connection established\r\n\r\n";

class ProxyConnect : public vtest::LogCaptureTest {};

TEST_F(ProxyConnect, OpensOnlyWhatTheProxyOpens) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // one per CONNECT received; "" closes without answer
        std::string user, password;
        int result;
        std::size_t connects;  // CONNECT requests the proxy receives
    } cases[] = {
        {"200 opens", {OPEN + "early"}, "", "", 1, 1},
        {"one Basic challenge is answered", {CHALLENGE, OPEN}, "alice", "secret", 1, 2},
        {"a challenge that closes: answered on a new connection", {CHALLENGE_CLOSE, OPEN}, "alice", "secret", 1, 2},
        {"no credentials: a challenge refuses", {CHALLENGE}, "", "", PROTO_NOCONNECT, 1},
        {"a user without password cannot answer", {CHALLENGE}, "alice", "", PROTO_NOCONNECT, 1},
        {"wrong credentials: a second challenge refuses", {CHALLENGE, CHALLENGE}, "alice", "wrong", PROTO_NOCONNECT, 2},
        {"a scheme other than Basic and NTLM refuses",
         {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"t\", nonce=\"n\"\r\n"
          "Content-Length: 0\r\n\r\n"},
         "alice", "secret", PROTO_NOCONNECT, 1},
        {"403 refuses", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, "", "", PROTO_NOCONNECT, 1},
        {"no answer refuses", {""}, "", "", PROTO_NOCONNECT, 1},
        {"garbage refuses", {"SSH-2.0-OpenSSH\r\n\r\n"}, "", "", PROTO_NOCONNECT, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int port = 0;
        int listener = listen_on("127.0.0.1", port);
        std::vector<std::string> received;
        std::thread proxy([&] {
            int fd = accept_within(listener, 5s);
            for (const std::string& answer : k.answers) {
                if (fd < 0) fd = accept_within(listener, 5s);
                ASSERT_GE(fd, 0);
                std::string request = read_header(fd);
                if (request.empty()) break;
                received.push_back(request);
                put(fd, answer);
                if (answer.empty() || answer.find("Connection: close") != std::string::npos) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) {
                // Hold the connection until the client lets go of it.
                pollfd p = {fd, POLLIN, 0};
                poll(&p, 1, 5000);
                close(fd);
            }
        });

        std::unique_ptr<CONNECTION_T> c(connection_new());
        c->ip = "127.0.0.1";
        c->timeout = 5;
        c->ctimeout = 5;
        c->request = http_header_parse_request("GET http://origin.test:8080/page HTTP/1.1\r\nHost: origin.test\r\n\r\n");
        c->forward_type = 3;
        c->forward_host = "127.0.0.1";
        c->forward_port = static_cast<uint32_t>(port);
        c->forward_user = k.user;
        c->forward_password = k.password;
        int fd = net_connect("127.0.0.1", port, 5);
        ASSERT_GE(fd, 0);
        c->server = std::make_unique<Socket>(fd);

        EXPECT_EQ(proxy_connect(c.get()), k.result);
        // The client's request is back, and the credentials went only into
        // the CONNECT.
        ASSERT_TRUE(c->request);
        EXPECT_EQ(c->request->method.value_or(""), "GET");
        EXPECT_TRUE(c->forward_auth.empty());
        if (k.result == 1) {
            ASSERT_TRUE(c->server);
            // What the proxy sent after its answer belongs to the tunnel.
            if (k.answers.size() == 1) {
                EXPECT_EQ(std::string(c->server->rbuf, c->server->rbuf_len), "early");
            }
        }
        c->server.reset();
        proxy.join();
        close(listener);

        ASSERT_EQ(received.size(), k.connects);
        for (std::size_t i = 0; i < received.size(); i++) {
            EXPECT_EQ(received[i].rfind("CONNECT origin.test:8080 HTTP/1.1\r\n", 0), 0u) << received[i];
            // Credentials only in answer to the challenge, and only the
            // configured ones.
            const bool credentials = received[i].find("Proxy-Authorization: Basic ") != std::string::npos;
            EXPECT_EQ(credentials, i > 0) << received[i];
            if (i > 0 && k.password == "secret") {
                EXPECT_NE(received[i].find("Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"), std::string::npos);
            }
        }
    }
}

// The self-test's listener sits on the local address of the upstream
// connection (127.0.0.1 here, the scripted proxy on 127.0.0.2). A
// connection from any other address is closed and the wait goes on; the
// request the proxy's own address forwards is the one captured.
TEST_F(ProxyConnect, TheSelfTestTakesOnlyTheUpstreamProxy) {
    int port = 0;
    int listener = listen_on("127.0.0.2", port);
    std::string intruder_saw = "unset";
    std::thread proxy([&] {
        int fd = accept_within(listener, 5s);
        ASSERT_GE(fd, 0);
        std::string request = read_header(fd);
        // "GET http://127.0.0.1:<port>/ HTTP/1.1"
        std::size_t colon = request.find(':', request.find("127.0.0.1"));
        ASSERT_NE(colon, std::string::npos) << request;
        int back = std::stoi(request.substr(colon + 1));
        int intruder = connect_from("127.0.0.3", "127.0.0.1", back);
        put(intruder, "GET /intruder HTTP/1.1\r\nHost: x\r\n\r\n");
        pollfd p = {intruder, POLLIN, 0};
        char ch;
        // Closed with its request unread: an end of stream or a reset.
        intruder_saw = poll(&p, 1, 5000) > 0 && read(intruder, &ch, 1) <= 0 ? "closed" : "open";
        close(intruder);
        int own = connect_from("127.0.0.2", "127.0.0.1", back);
        put(own, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nVia: 1.1 peer\r\nCookie: id=secret\r\n\r\n");
        pollfd q = {own, POLLIN, 0};
        poll(&q, 1, 5000);
        close(own);
        close(fd);
    });

    std::unique_ptr<CONNECTION_T> c(connection_new());
    c->ip = "127.0.0.1";
    c->timeout = 5;
    c->request = http_header_parse_request("GET http://origin.test/x HTTP/1.1\r\nHost: origin.test\r\n\r\n");
    c->forward_type = 0;
    c->forward_host = "127.0.0.2";
    c->forward_port = static_cast<uint32_t>(port);
    c->server = std::make_unique<Socket>(connect_from("127.0.0.1", "127.0.0.2", port));
    std::string captured;
    EXPECT_TRUE(proxy_test(c.get(), captured));
    proxy.join();
    close(listener);
    EXPECT_EQ(intruder_saw, "closed");
    EXPECT_EQ(captured.rfind("GET / HTTP/1.1\r\n", 0), 0u) << captured;
    EXPECT_NE(captured.find("Via: 1.1 peer"), std::string::npos);
    EXPECT_EQ(c->request->file.value_or(""), "/x");
    EXPECT_EQ(c->server_keepalive, 0);
}

}  // namespace

// Decisions of the HTTP exchange taken without a network: keep-alive on
// both sides.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/record.h"
#include "net/socket.h"

namespace {

std::unique_ptr<HEADER> request(const std::string& text) {
    auto h = http_header_parse_request(text);
    EXPECT_TRUE(h) << text;
    return h;
}

std::unique_ptr<HEADER> response(const std::string& text) {
    auto h = http_header_parse_response(text);
    EXPECT_TRUE(h) << text;
    return h;
}

TEST(ProtoHttp, ClientKeepAlive) {
    struct Case {
        const char* name;
        std::string request;
        uint32_t flags;
        int want;
    } cases[] = {
        {"1.1 default", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 0, 1},
        {"close", "GET http://a/ HTTP/1.1\r\nConnection: close\r\n\r\n", 0, 0},
        {"proxy close", "GET http://a/ HTTP/1.1\r\nProxy-Connection: close\r\n\r\n", 0, 0},
        {"1.0 without a word counts as not given", "GET http://a/ HTTP/1.0\r\n\r\n", 0, 1},
        {"CONNECT", "CONNECT a:443 HTTP/1.1\r\n\r\n", 0, 0},
        {"failed connection", "GET http://a/ HTTP/1.1\r\n\r\n", CONN_FAILED, 0},
        {"no client", "GET http://a/ HTTP/1.1\r\n\r\n", CONN_NOCLIENT, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::unique_ptr<CONNECTION_T> c(connection_new());
        c->request = request(t.request);
        c->flags = t.flags;
        keepalive_check_client(c.get());
        EXPECT_EQ(c->client_keepalive, t.want);
    }
}

TEST(ProtoHttp, ServerKeepAlive) {
    struct Case {
        const char* name;
        std::string request_method;
        std::string response;
        int server, client;
        std::string request_lines = "";
    } cases[] = {
        {"1.1 with length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 1, 1},
        {"1.1 chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1, 1},
        {"1.0 with length only", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", 0, 1},
        {"1.0 keep-alive", "GET", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n", 1, 1},
        {"close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\n", 0, 1},
        {"2xx other than 200", "GET", "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\n", 0, 1},
        {"until close ends both", "GET", "HTTP/1.1 200 OK\r\n\r\n", 0, 0},
        {"no body for HEAD", "HEAD", "HTTP/1.1 200 OK\r\n\r\n", 1, 1},
        {"no body in a 304", "GET", "HTTP/1.1 304 Not Modified\r\n\r\n", 1, 1},
        {"no body in a 204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 1, 1},
        {"no body for HEAD, whatever the 2xx", "HEAD", "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\n",
         1, 1},
        {"the request said close", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 0, 1,
         "Connection: close\r\n"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::unique_ptr<CONNECTION_T> c(connection_new());
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c->server = std::make_unique<Socket>(sv[0]);
        c->request = request(t.request_method + " http://a/ HTTP/1.1\r\n" + t.request_lines + "\r\n");
        auto r = response(t.response);
        c->response = r.get();
        c->client_keepalive = 1;
        c->server_keepalive = 1;
        keepalive_check_server(c.get());
        EXPECT_EQ(c->server_keepalive, t.server);
        EXPECT_EQ(c->client_keepalive, t.client);
        c->response = nullptr;
        close(sv[1]);
    }
}

}  // namespace

// Decisions of the HTTP exchange taken without a network: keep-alive on
// both sides, whether a response is held whole, which client takes a coded
// body, the chunk-size reader, and the transfer limit's count.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/general.h"
#include "core/connection.h"
#include "core/modules.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "net/filebuf.h"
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

TEST(ProtoHttp, MaxForwards) {
    struct Case {
        const char* name;
        std::string method;
        std::string lines;
        int want;                   // 0: forward
        std::string value_after;    // the Max-Forwards line as it leaves ("" for none)
    } cases[] = {
        {"OPTIONS at 0 is answered", "OPTIONS", "Max-Forwards: 0\r\n", 200, "0"},
        {"TRACE at 0 is refused", "TRACE", "Max-Forwards: 0\r\n", 405, "0"},
        {"zeros are 0", "options", "max-forwards: 000\r\n", 200, "000"},
        {"a count goes on one lower", "OPTIONS", "Max-Forwards: 5\r\n", 0, "4"},
        {"1 leaves as 0", "TRACE", "Max-Forwards: 1\r\n", 0, "0"},
        {"leading zeros", "OPTIONS", "Max-Forwards: 010\r\n", 0, "9"},
        {"the largest count", "OPTIONS", "Max-Forwards: 18446744073709551615\r\n", 0, "18446744073709551614"},
        {"beyond 64 bits is left alone", "OPTIONS", "Max-Forwards: 18446744073709551616\r\n", 0,
         "18446744073709551616"},
        {"not a number is left alone", "OPTIONS", "Max-Forwards: 0x\r\n", 0, "0x"},
        {"a sign is not a digit", "TRACE", "Max-Forwards: -1\r\n", 0, "-1"},
        {"two lines are left alone", "OPTIONS", "Max-Forwards: 0\r\nMax-Forwards: 3\r\n", 0, "0"},
        {"other methods ignore it", "GET", "Max-Forwards: 0\r\n", 0, "0"},
        {"no field", "OPTIONS", "", 0, ""},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        auto r = request(t.method + " http://a/ HTTP/1.1\r\nHost: a\r\n" + t.lines + "\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(max_forwards_check(*r), t.want);
        std::string after;
        for (const HTTP_HEADER& line : r->headers)
            if (strcasecmp(line.name.c_str(), "Max-Forwards") == 0) {
                after = line.value;
                break;
            }
        EXPECT_EQ(after, t.value_after);
    }
}

TEST(ProtoHttp, WhatIsHeldWhole) {
    // Without a general section no buffer is configured (0 bytes) and no
    // compression is on; a test that ran before may have left one set up.
    struct NoGeneral {
        GeneralSection* saved = general_section;
        NoGeneral() { general_section = nullptr; }
        ~NoGeneral() { general_section = saved; }
    } no_general;
    struct Case {
        const char* name;
        std::string request;
        std::string response;
        uint32_t flags;
        bool want;
    } cases[] = {
        {"plain body streams", "GET http://a/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
         false},
        {"chunked to a 1.0 client", "GET http://a/ HTTP/1.0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, true},
        {"coding the proxy asked for", "GET http://a/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", CONN_ENCODED, true},
        {"coding the client accepts", "GET http://a/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 0, false},
        {"longer than the download buffer", "GET http://a/ HTTP/1.0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n", CONN_ENCODED, false},
        {"until close", "GET http://a/ HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n",
         CONN_ENCODED, false},
        {"empty", "GET http://a/ HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::unique_ptr<CONNECTION_T> c(connection_new());
        c->request = request(t.request);
        auto r = response(t.response);
        c->response = r.get();
        c->flags = t.flags | CONN_FILTER;
        EXPECT_EQ(buffer_check(c.get()), t.want);
        c->response = nullptr;
    }
    // The "process" command holds a body beyond the download buffer, but
    // never one no buffer can hold: that one streams.
    for (const char* length : {"1000", "5000000000"}) {
        SCOPED_TRACE(length);
        std::unique_ptr<CONNECTION_T> c(connection_new());
        c->request = request("GET http://a/ HTTP/1.0\r\n\r\n");
        c->url_commands.push_back({"process", std::nullopt});
        auto r = response(std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: ") + length +
                          "\r\n\r\n");
        c->response = r.get();
        c->flags = CONN_ENCODED | CONN_FILTER;
        EXPECT_EQ(buffer_check(c.get()), length[0] == '1');
        c->response = nullptr;
    }
}

TEST(ProtoHttp, AcceptsEncodedContent) {
    struct Case {
        const char* name;
        std::string request;
        uint32_t flags;
        bool want;
    } cases[] = {
        {"gzip", "GET http://a/ HTTP/1.1\r\nAccept-Encoding: GZIP;q=1\r\n\r\n", 0, true},
        {"deflate", "GET http://a/ HTTP/1.1\r\nAccept-Encoding: br, deflate\r\n\r\n", 0, true},
        {"neither", "GET http://a/ HTTP/1.1\r\nAccept-Encoding: br\r\n\r\n", 0, false},
        {"none", "GET http://a/ HTTP/1.1\r\n\r\n", 0, false},
        {"the proxy asked", "GET http://a/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", CONN_ENCODED, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::unique_ptr<CONNECTION_T> c(connection_new());
        c->request = request(t.request);
        c->flags = t.flags;
        EXPECT_EQ(accepts_encoded_content(c.get()), t.want);
    }
    // What the client sent counts even after the proxy took the line out of
    // its request to the upstream.
    std::unique_ptr<CONNECTION_T> c(connection_new());
    c->request = request("GET http://a/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
    c->request->accept_encoding.reset();
    EXPECT_TRUE(accepts_encoded_content(c.get()));
}

TEST(ProtoHttp, ChunkSizeLines) {
    struct Case {
        const char* line;
        int64_t want;
    } cases[] = {
        {"1a\r\n", 26},
        {"0\r\n", 0},
        {"FF;name=value\r\n", 255},
        {"10 \r\n", 16},
        {"ffffffff\n", 4294967295LL},
        {"\r\n", -1},
        {"zz\r\n", -1},
        {"-1\r\n", -1},
        {"1a garbage\r\n", -1},
        {"0x10\r\n", -1},
        {"10000000000000000\r\n", -1},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.line);
        std::unique_ptr<CONNECTION_T> c(connection_new());
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c->server = std::make_unique<Socket>(sv[0]);
        c->timeout = 1;
        ASSERT_GT(write(sv[1], t.line, strlen(t.line)), 0);
        EXPECT_EQ(next_chunksize(c.get(), SIDE_SERVER), t.want);
        close(sv[1]);
    }
    // A closed connection is not the last chunk.
    std::unique_ptr<CONNECTION_T> c(connection_new());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    c->server = std::make_unique<Socket>(sv[0]);
    close(sv[1]);
    EXPECT_EQ(next_chunksize(c.get(), SIDE_SERVER), -1);
}

}  // namespace

namespace {

// What the transfer limit lets through: without a limit every body passes,
// 4 GiB and more included, however many bodies a kept-alive connection
// carries; a limit goes down to 0 and stops the body that reaches it.
TEST(ProtoHttp, TransferLimitArithmetic) {
    constexpr uint64_t GiB = 1ULL << 30;
    struct Case {
        uint64_t allowance, used, left;
    } cases[] = {
        {ALLOWANCE_UNLIMITED, 5 * GiB, ALLOWANCE_UNLIMITED},
        {ALLOWANCE_UNLIMITED, ALLOWANCE_UNLIMITED, ALLOWANCE_UNLIMITED},
        {ALLOWANCE_UNLIMITED - 1, ALLOWANCE_UNLIMITED, 0},
        {10 * GiB, 4 * GiB + 1, 6 * GiB - 1},
        {10, 10, 0},
        {10, 11, 0},
        {0, 1, 0},
        {7, 0, 7},
    };
    for (const Case& t : cases) EXPECT_EQ(allowance_after(t.allowance, t.used), t.left) << t.allowance << " - " << t.used;

    // A new connection has no limit in either direction.
    std::unique_ptr<CONNECTION_T> c(connection_new());
    EXPECT_EQ(c->transfer_limit, ALLOWANCE_UNLIMITED);
    EXPECT_EQ(c->upload_limit, ALLOWANCE_UNLIMITED);

    // The read callback counts 4.5 GiB of blocks of one connection (two
    // responses on one kept-alive connection) and lets every block through.
    static char block[1 << 20];
    const int n = static_cast<int>(sizeof block);
    int aborted = 0;
    for (int i = 0; i < 4608; i++) aborted += protocol_http_read_callback(c.get(), n, block) != 0;
    EXPECT_EQ(aborted, 0);
    EXPECT_EQ(c->bytes_received, 4608ULL << 20);
    EXPECT_FALSE(c->flags & CONN_FAILED);

    // With a limit of three blocks the third block ends the transfer.
    c->bytes_received = 0;
    c->transfer_limit = 3ULL << 20;
    EXPECT_EQ(protocol_http_read_callback(c.get(), n, block), 0);
    EXPECT_EQ(protocol_http_read_callback(c.get(), n, block), 0);
    EXPECT_EQ(protocol_http_read_callback(c.get(), n, block), -1);
    EXPECT_EQ(c->transfer_limit, 0u);
    EXPECT_TRUE(c->flags & CONN_FAILED);
}

}  // namespace

namespace {

std::unique_ptr<HEADER> answer_header(int code) {
    auto h = header_new();
    h->type = HEADER_RESPONSE;
    h->version = 2;
    h->code = code;
    return h;
}

// Two processors answering one after the other (an access challenge, then
// a program's answer), with a page's header bound while it is on the wire
// in between.
int answer_twice(CONNECTION_T* c, Filebuf*) {
    connection_respond(c, answer_header(401));
    HEADER* first = c->response;
    {
        HEADER page;
        ResponseBinding bound(c, &page);
        EXPECT_EQ(c->response, &page);
        bound.bind(nullptr);
    }
    EXPECT_EQ(c->response, first);
    connection_respond(c, answer_header(407));
    return 1;
}

// The answer a processor made belongs to the connection record: a later
// answer frees the earlier one, process_auth sends the last to the client,
// and the record holds none afterwards.
TEST(ProtoHttp, AProcessorsAnswerBelongsToTheRecord) {
    ASSERT_EQ(processors.Add(answer_twice, PROC_AUTH), 1);
    struct Registered {
        ~Registered() { processors.Remove(answer_twice); }
    } registered;
    std::unique_ptr<CONNECTION_T> c(connection_new());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    c->client = std::make_unique<Socket>(sv[0]);
    c->request = request("GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n");
    Filebuf body;
    EXPECT_FALSE(process_auth(c.get(), &body));
    EXPECT_EQ(c->response, nullptr);
    EXPECT_EQ(c->owned_response, nullptr);
    char got[64] = "";
    ASSERT_GT(read(sv[1], got, sizeof got - 1), 0);
    EXPECT_EQ(std::string(got).substr(0, 12), "HTTP/1.1 407");
    close(sv[1]);
}

}  // namespace

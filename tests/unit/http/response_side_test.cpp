// The response side of the exchange without a network: whether a response
// is held whole, and which client takes a coded body.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/connection.h"
#include "config/general.h"
#include "http/header.h"
#include "http/record.h"
#include "http/response_side.h"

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

TEST(ResponseSide, WhatIsHeldWhole) {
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

TEST(ResponseSide, AcceptsEncodedContent) {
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

}  // namespace

// The request side of the exchange: Max-Forwards, and the answer a
// processor made in place of the exchange.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/connection.h"
#include "base/modules.h"
#include "http/header.h"
#include "http/record.h"
#include "http/request_side.h"
#include "net/filebuf.h"
#include "net/socket.h"

namespace {

std::unique_ptr<HEADER> request(const std::string& text) {
    auto h = http_header_parse_request(text);
    EXPECT_TRUE(h) << text;
    return h;
}

TEST(RequestSide, MaxForwards) {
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
TEST(RequestSide, AProcessorsAnswerBelongsToTheRecord) {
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

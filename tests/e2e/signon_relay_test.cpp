// The proxy's side of the NTLM relay, against a scripted authentication
// service that can answer what a real one never would: the handshake on one
// client connection and one service connection, the proven connection
// afterwards, a POST that starts a handshake, and the ways a handshake ends
// (a refusal, a user name that is no name, another request in the middle,
// too many rounds). The real service with samba is in authd tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::Response;
using vtest::ScriptedOrigin;

const std::string OK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The service: answers by the credentials it is given.
//   NTLM one      -> 407 with the challenge "NTLM two" (and a body to drop)
//   NTLM three    -> 200 for VELOTEST\ftp, with "DN;groups"
//   NTLM again    -> 407 with another challenge, every time
//   NTLM longname -> 200 naming a 300-byte user
//   anything else -> 407 with Proxy-Connection: close (a refusal)
void service(ScriptedOrigin& self, vtest::Conn& conn, int) {
    for (;;) {
        std::optional<std::string> raw = self.read_request(conn, 20s);
        if (!raw) return;
        const std::optional<std::string> value = vtest::parse_request(*raw).header("Proxy-Authorization");
        const std::string v = value.value_or("");
        std::string answer;
        if (v == "NTLM one")
            answer = "HTTP/1.1 407 Authentication Required\r\nProxy-Authenticate: NTLM two\r\nContent-Length: 5\r\n\r\nhello";
        else if (v == "NTLM three")
            answer =
                "HTTP/1.1 200 OK\r\nProxy-Authenticate: VELOTEST\\ftp\r\nLocation: uid=ftp,dc=velo,dc=test;staff,web\r\n"
                "Content-Length: 0\r\n\r\n";
        else if (v == "NTLM again")
            answer = "HTTP/1.1 407 Authentication Required\r\nProxy-Authenticate: NTLM more\r\nContent-Length: 0\r\n\r\n";
        else if (v == "NTLM longname")
            answer = "HTTP/1.1 200 OK\r\nProxy-Authenticate: " + std::string(300, 'u') + "\r\nContent-Length: 0\r\n\r\n";
        else
            answer = "HTTP/1.1 407 Refused\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n";
        if (!conn.send(answer)) return;
    }
}

class Relay : public testing::Test {
protected:
    ScriptedOrigin origin{ScriptedOrigin::always(OK)};
    ScriptedOrigin auth{service};
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/page";
    vtest::ProxyUnderTest p{vtest::SectionXml("access")
                                .set("ntlm", true)
                                .set("authservice", "127.0.0.1:" + std::to_string(auth.port()))
                                .entry("allow", {{"ipranges", "127.0.0.1"}, {"authenticate", true}})
                                .xml(),
                            {"-d", "268435455"}};

    // One request on `conn` with `credentials` (none when empty).
    Response step(vtest::Conn& conn, const std::string& credentials, const std::string& method = "GET",
                  const std::string& body = "", const std::string& target = "") {
        std::string request = method + " " + (target.empty() ? url : target) + " HTTP/1.1\r\nHost: origin\r\n";
        if (!credentials.empty()) request += "Proxy-Authorization: " + credentials + "\r\n";
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        conn.send(request + "\r\n" + body);
        return vtest::read_response(conn);
    }
};

TEST_F(Relay, TwoMessagesOnOneConnectionProveTheUserForTheConnectionOnly) {
    auto conn = vtest::connect_local(p.port());
    ASSERT_TRUE(conn);
    Response r = step(*conn, "NTLM one");
    EXPECT_EQ(r.status, 407) << r.head;
    EXPECT_EQ(r.header("Proxy-Authenticate").value_or(""), "NTLM two") << r.head;
    EXPECT_EQ(r.header("Proxy-support").value_or(""), "Session-Based-Authentication") << r.head;
    EXPECT_EQ(r.header("Content-Length").value_or(""), "0") << r.head;

    r = step(*conn, "NTLM three");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "ok");
    // The connection keeps the user; another name on it is not taken.
    EXPECT_EQ(step(*conn, "").status, 200);
    // Its headers page names the scheme and the user, never a token.
    r = step(*conn, "", "GET", "", "http://xx--headers.127.0.0.1:" + std::to_string(origin.port()) + "/page");
    EXPECT_TRUE(has(r.body, "<td>Scheme</td><td>NTLM</td>")) << r.body;
    EXPECT_TRUE(has(r.body, "<td>User</td><td>VELOTEST\\ftp</td>")) << r.body;
    EXPECT_EQ(step(*conn, "Basic " + vtest::basic_credentials("bob", "x")).status, 407);

    // Both messages went over one connection to the service, with the
    // client's address.
    EXPECT_EQ(auth.connections(), 1);
    const std::vector<std::string> seen = auth.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(has(seen[0], "GET http://127.0.0.1:" + std::to_string(auth.port()) + "/authenticate HTTP/1.1\r\n"))
        << seen[0];
    EXPECT_TRUE(has(seen[0], "X-Forwarded-For: 127.0.0.1\r\n")) << seen[0];

    const std::vector<std::string> records = p.wait_records(5);
    ASSERT_GE(records.size(), 5u);
    EXPECT_TRUE(has(records[0], "/407 ")) << records[0];
    EXPECT_TRUE(has(records[1], "VELOTEST\\\\ftp@127.0.0.1")) << records[1];
    EXPECT_TRUE(has(records[2], "VELOTEST\\\\ftp@127.0.0.1")) << records[2];
    EXPECT_FALSE(has(records[4], "bob")) << records[4];
    // The challenge is not in the log, only its scheme.
    EXPECT_FALSE(has(p.error_log(), "NTLM two")) << p.error_log();
}

TEST_F(Relay, APostThatStartsAHandshakeHasItsBodyDroppedAndTheRepeatedPostCarriesIt) {
    auto conn = vtest::connect_local(p.port());
    ASSERT_TRUE(conn);
    EXPECT_EQ(step(*conn, "NTLM one", "POST", "first-body").status, 407);
    Response r = step(*conn, "NTLM three", "POST", "the-body");
    EXPECT_EQ(r.status, 200) << r.head;
    const std::vector<std::string> got = origin.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(vtest::parse_request(got[0]).body, "the-body");
}

TEST_F(Relay, AHandshakeEndsWithAChallengeAndACloseWhenItCannotGoOn) {
    struct Case {
        const char* what;
        std::vector<std::string> messages;  // the client's, in order; the last is refused
        std::string other_target;           // the last message asks for another URL
    };
    const Case cases[] = {
        {"the service refuses", {"NTLM one", "NTLM wrong"}, ""},
        {"the service names no plain user", {"NTLM one", "NTLM longname"}, ""},
        {"another request in the middle", {"NTLM one", "NTLM three"}, "http://127.0.0.1:1/other"},
        {"a fourth round", {"NTLM again", "NTLM again", "NTLM again", "NTLM again"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = vtest::connect_local(p.port());
        ASSERT_TRUE(conn);
        for (std::size_t i = 0; i + 1 < c.messages.size(); i++) EXPECT_EQ(step(*conn, c.messages[i]).status, 407);
        Response r = step(*conn, c.messages.back(), "GET", "", c.other_target);
        EXPECT_EQ(r.status, 407) << r.head;
        // A fresh challenge with every scheme, and the connection ends.
        EXPECT_TRUE(has(r.head, "Proxy-Authenticate: Basic")) << r.head;
        EXPECT_TRUE(conn->closed_within(5s));
    }
    EXPECT_TRUE(origin.requests().empty());
}

}  // namespace

// The SOCKS dialogues against a scripted server on loopback: the bytes of
// each request (zero bytes in the SOCKS4 port and address), the result of
// every reply code and method, replies of the wrong version and bound
// addresses of unknown types refused, each known address type of the
// SOCKS5 reply read to its exact end (what follows stays for the stream),
// replies in pieces, a silent server, and names too long to send whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/network.h"
#include "net/socket.h"
#include "net/socks.h"
#include "socks_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::ScriptedSocks;
using vtest::SocksScript;
using vtest::socks5_reply;

constexpr const char* TAIL = "after the reply";

struct Dialogue {
    int result = 0;
    std::string next;  // what the socket delivers after the dialogue
};

// Connects to the server, runs one dialogue with a three-second time-out,
// then reads what comes next on the same socket.
Dialogue run(const ScriptedSocks& server, int version, const std::string& host, int port, const std::string& user,
             const std::string& password) {
    Dialogue d;
    int fd = net_connect("127.0.0.1", server.port(), 5);
    EXPECT_GE(fd, 0);
    if (fd < 0) return d;
    Socket s(fd);
    d.result = version == 4 ? proxy_socks4(s, host, port, user, 3) : proxy_socks5(s, host, port, user, password, 3);
    if (d.result == SOCKS_GRANTED) {
        std::string block(64, '\0');
        ssize_t n = s.Read(block.data(), static_cast<ssize_t>(block.size()), 2);
        if (n > 0) d.next.assign(block.data(), static_cast<std::size_t>(n));
    }
    return d;
}

TEST(Socks4, TheRequestIsBuiltAsBytes) {
    ScriptedSocks server(SocksScript{4, 0, 0, std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8), 0, TAIL});
    // Port 256 and 127.0.0.1 both hold zero bytes.
    Dialogue d = run(server, 4, "127.0.0.1", 256, "proxyuser", "");
    EXPECT_EQ(d.result, SOCKS_GRANTED);
    EXPECT_EQ(d.next, TAIL);
    std::vector<vtest::SocksSeen> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].raw, std::string("\x04\x01\x01\x00\x7f\x00\x00\x01proxyuser\x00", 18));
}

TEST(Socks4, ReplyCodesAndVersions) {
    struct Case {
        unsigned char version;
        unsigned char code;
        int result;
    };
    // A reply's version is 0: a granting code under any other is no grant.
    for (const Case& c : std::vector<Case>{{0, 90, SOCKS_GRANTED}, {0, 91, SOCKS_REFUSED}, {0, 92, SOCKS_IDENT},
                                           {0, 93, SOCKS_IDENT}, {0, 94, SOCKS_FAILED}, {4, 90, SOCKS_REFUSED},
                                           {5, 90, SOCKS_REFUSED}, {1, 90, SOCKS_REFUSED}}) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.code));
        std::string reply(8, '\0');
        reply[0] = static_cast<char>(c.version);
        reply[1] = static_cast<char>(c.code);
        ScriptedSocks server(SocksScript{4, 0, 0, reply, 0, ""});
        EXPECT_EQ(run(server, 4, "127.0.0.1", 80, "", "").result, c.result);
    }
}

TEST(Socks4, RefusedBeforeSending) {
    ScriptedSocks server(SocksScript{4, 0, 0, std::string(8, '\0'), 0, ""});
    // An address that is not one, a name too long to be a host, and a user
    // id too long: nothing goes out.
    EXPECT_EQ(run(server, 4, "999.0.0.1", 80, "", "").result, SOCKS_NORESOLVE);
    EXPECT_EQ(run(server, 4, std::string(256, 'a') + ".test", 80, "", "").result, SOCKS_REFUSED);
    EXPECT_EQ(run(server, 4, "127.0.0.1", 80, std::string(256, 'u'), "").result, SOCKS_REFUSED);
    ASSERT_TRUE(vtest::wait_until([&] { return server.seen().size() == 3; }, 5s, "three connections"));
    for (const vtest::SocksSeen& seen : server.seen()) EXPECT_EQ(seen.raw, "");
}

TEST(Socks5, Dialogues) {
    const std::string name10 = "bound.test";  // a type-3 reply: 12 bytes after its length byte
    struct Case {
        const char* what;
        SocksScript script;
        std::string user, password;
        int result;
        bool credentials_sent;
    };
    std::vector<Case> cases = {
        {"IPv4 bound address", {5, 0, 0, socks5_reply(0, 1), 0, TAIL}, "", "", SOCKS_GRANTED, false},
        {"name as bound address", {5, 0, 0, socks5_reply(0, 3, name10), 0, TAIL}, "", "", SOCKS_GRANTED, false},
        {"IPv6 bound address", {5, 0, 0, socks5_reply(0, 4), 0, TAIL}, "", "", SOCKS_GRANTED, false},
        // The reply's end is unknown for another address type: refused, not
        // guessed.
        {"unknown address type 9", {5, 0, 0, socks5_reply(0, 9), 0, TAIL}, "", "", SOCKS_REFUSED, false},
        {"unknown address type 0", {5, 0, 0, socks5_reply(0, 0), 0, TAIL}, "", "", SOCKS_REFUSED, false},
        {"connect reply of version 4", {5, 0, 0, "\x04" + socks5_reply(0, 1).substr(1), 0, TAIL}, "", "",
         SOCKS_REFUSED, false},
        {"connect reply of version 0", {5, 0, 0, std::string(1, '\0') + socks5_reply(0, 1).substr(1), 0, TAIL}, "",
         "", SOCKS_REFUSED, false},
        {"reply in pieces of two bytes", {5, 0, 0, socks5_reply(0, 3, name10), 2, TAIL}, "", "", SOCKS_GRANTED, false},
        {"user and password accepted", {5, 2, 0, socks5_reply(0, 1), 0, TAIL}, "alice", "secret", SOCKS_GRANTED, true},
        {"password refused", {5, 2, 1, socks5_reply(0, 1), 0, ""}, "alice", "wrong", SOCKS_REFUSED, true},
        {"asked for a password there is none of", {5, 2, 0, socks5_reply(0, 1), 0, ""}, "alice", "",
         SOCKS_REFUSED, false},
        {"no acceptable method", {5, 255, 0, socks5_reply(0, 1), 0, ""}, "", "", SOCKS_REFUSED, false},
        {"method choice of version 4", {5, 0, 0, socks5_reply(0, 1), 0, TAIL, 4}, "", "", SOCKS_REFUSED, false},
        {"method choice of version 4 asking for a password", {5, 2, 0, socks5_reply(0, 1), 0, TAIL, 4}, "alice",
         "secret", SOCKS_REFUSED, false},
        {"connect refused", {5, 0, 0, socks5_reply(5, 1), 0, ""}, "", "", SOCKS_REFUSED, false},
        {"reply cut short", {5, 0, 0, std::string("\x05\x00\x00", 3), 0, ""}, "", "", SOCKS_REFUSED, false},
        {"silent server", {5, 0, 0, "", 0, ""}, "", "", SOCKS_REFUSED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSocks server(c.script);
        Dialogue d = run(server, 5, "origin.test", 8080, c.user, c.password);
        EXPECT_EQ(d.result, c.result);
        if (c.result == SOCKS_GRANTED) {
            EXPECT_EQ(d.next, TAIL);
        }
        std::vector<vtest::SocksSeen> seen = server.seen();
        ASSERT_EQ(seen.size(), 1u);
        // Both methods are offered, whatever is configured.
        EXPECT_EQ(seen[0].raw.substr(0, 4), std::string("\x05\x02\x00\x02", 4));
        EXPECT_EQ(seen[0].user, c.credentials_sent ? c.user : "");
        EXPECT_EQ(seen[0].password, c.credentials_sent ? c.password : "");
        if (c.script.method != 255 && c.script.choice_version == 5 && c.script.auth == 0 &&
            (c.script.method != 2 || c.credentials_sent)) {
            EXPECT_TRUE(seen[0].connect);
            EXPECT_EQ(seen[0].host, "origin.test");
            EXPECT_EQ(seen[0].port, 8080);
        }
    }
}

TEST(Socks5, NamesTooLongAreNeverSent) {
    ScriptedSocks server(SocksScript{5, 2, 0, socks5_reply(0, 1), 0, ""});
    const std::string long_name(256, 'x');
    EXPECT_EQ(run(server, 5, long_name, 80, "", "").result, SOCKS_REFUSED);
    EXPECT_EQ(run(server, 5, "origin.test", 80, long_name, "secret").result, SOCKS_REFUSED);
    EXPECT_EQ(run(server, 5, "origin.test", 80, "alice", long_name).result, SOCKS_REFUSED);
    ASSERT_TRUE(vtest::wait_until([&] { return server.seen().size() == 3; }, 5s, "three connections"));
    std::vector<vtest::SocksSeen> seen = server.seen();
    for (const vtest::SocksSeen& s : seen) EXPECT_EQ(s.raw, "");
    // 255 bytes still fit.
    EXPECT_EQ(run(server, 5, std::string(255, 'h'), 80, "alice", "secret").result, SOCKS_GRANTED);
    seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].host, std::string(255, 'h'));
}

}  // namespace

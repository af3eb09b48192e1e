// The FTP control connection without an FTP server: reading replies, the
// PORT/PASV address texts, path decoding and the line-break check that
// keeps a request from adding commands.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "base/connection.h"
#include "http/ftp_control.h"
#include "http/record.h"
#include "net/socket.h"

namespace {

// A connection whose control connection reads what `server` sends.
struct Control {
    std::unique_ptr<CONNECTION_T> c{connection_new()};
    int server = -1;
    Control() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c->server = std::make_unique<Socket>(sv[0]);
        server = sv[1];
    }
    ~Control() {
        if (server >= 0) close(server);
    }
    void send(const std::string& bytes) { ASSERT_EQ(write(server, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
};

TEST(FtpControl, ReadsOneReplyAtATime) {
    struct Case {
        const char* name;
        std::string sent;
        std::vector<int> codes;  // the results of successive reads
        std::string last;        // the last line of the first reply
    } cases[] = {
        {"single line", "220 ready\r\n", {220}, "220 ready"},
        {"bare code", "200\r\n", {200}, "200"},
        {"multi-line", "230-Welcome\r\n230-to here\r\n230 Logged in\r\n", {230}, "230 Logged in"},
        {"inner lines may look like replies", "211-Status\r\n 200 not the end\r\n200 nor this\r\n211 End\r\n", {211},
         "211 End"},
        {"the next reply waits for the next read", "150 Opening\r\n226 Done\r\n", {150, 226}, "150 Opening"},
        {"not a reply", "hello\r\n", {-1}, ""},
        {"a program's complaint on the connection", "PWRAP_ERROR[x] - no default config\r\n", {-1}, ""},
        {"four digits", "2000 odd\r\n", {-1}, ""},
        {"code out of range", "650 odd\r\n", {-1}, ""},
        {"closed before a reply", "", {-1}, ""},
        {"closed inside a multi-line reply", "230-Welcome\r\n", {-1}, ""},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Control control;
        control.send(t.sent);
        shutdown(control.server, SHUT_WR);
        std::string last;
        EXPECT_EQ(ftp_code_wait(control.c.get(), 0, 0, &last), t.codes[0]);
        if (t.codes[0] > 0) {
            EXPECT_EQ(last, t.last);
        }
        for (std::size_t i = 1; i < t.codes.size(); i++) EXPECT_EQ(ftp_code_wait(control.c.get(), 0, 0), t.codes[i]);
    }
}

TEST(FtpControl, PortTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> address;  // "a.b.c.d:port"
    } cases[] = {
        {"plain", "127,0,0,1,4,1", std::string("127.0.0.1:1025")},
        {"as in a PASV reply", "10,1,2,3,200,10).", std::string("10.1.2.3:51210")},
        {"spaces around numbers", "1, 2, 3, 4, 0, 21", std::string("1.2.3.4:21")},
        {"five numbers", "1,2,3,4,5", std::nullopt},
        {"seven numbers", "1,2,3,4,5,6,7", std::nullopt},
        {"a number above 255", "256,0,0,1,1,1", std::nullopt},
        {"a port byte above 255", "1,2,3,4,1,256", std::nullopt},
        {"port 0", "1,2,3,4,0,0", std::nullopt},
        {"a letter", "1,2,3,4,a,1", std::nullopt},
        {"an empty number", "1,,3,4,5,6", std::nullopt},
        {"negative", "1,2,3,4,-5,6", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::optional<sockaddr_in> a = ftpport_parse(t.text);
        ASSERT_EQ(a.has_value(), t.address.has_value());
        if (!a) continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
        EXPECT_EQ(std::string(ip) + ":" + std::to_string(ntohs(a->sin_port)), *t.address);
        // And back.
        std::optional<sockaddr_in> again = ftpport_parse(ftpport_create(*a));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->sin_addr.s_addr, a->sin_addr.s_addr);
        EXPECT_EQ(again->sin_port, a->sin_port);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1025);
    inet_pton(AF_INET, "192.168.0.9", &a.sin_addr);
    EXPECT_EQ(ftpport_create(a), "192,168,0,9,4,1");
}

TEST(FtpControl, PathsAndLineBreaks) {
    struct Case {
        const char* name;
        std::string path;
        std::string decoded;
        bool safe;
    } cases[] = {
        {"a space", "/pub/with%20space.txt", "/pub/with space.txt", true},
        {"a plus stays a plus", "/a+b.txt", "/a+b.txt", true},
        {"upper and lower hex", "/%2A%2a", "/**", true},
        {"a lone percent", "/100%", "/100%", true},
        {"not hex", "/%zz", "/%zz", true},
        {"CR LF", "/x%0d%0aDELE%20y", "/x\r\nDELE y", false},
        {"LF", "/x%0aDELE", "/x\nDELE", false},
        {"NUL", "/x%00y", std::string("/x\0y", 4), false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::string decoded = ftp_path_decode(t.path);
        EXPECT_EQ(decoded, t.decoded);
        EXPECT_EQ(ftp_text_safe(decoded), t.safe);
    }
    EXPECT_FALSE(ftp_text_safe("user\r"));
}

}  // namespace

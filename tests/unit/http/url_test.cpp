// The URL record: parsing, writing, comparing, percent coding and host checks.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "http/misc.h"
#include "http/url.h"

namespace {

using namespace std::string_literals;

TEST(UrlParse, Accepted) {
    struct Case {
        const char* name;
        std::string text;
        const char* username;  // null: absent
        const char* password;
        const char* proto;
        const char* host;
        int port;
        const char* file;
    } cases[] = {
        {"everything", "HTTP://user:pw@Example.COM:8080/a#frag", "user", "pw", "http", "example.com", 8080, "/a"},
        {"ftp defaults", "ftp://host", nullptr, nullptr, "ftp", "host", 21, "/"},
        {"https default", "https://host/x", nullptr, nullptr, "https", "host", 443, "/x"},
        {"other scheme", "gopher://host/x", nullptr, nullptr, "gopher", "host", 0, "/x"},
        {"colon in query", "http://host/a?b=c:d", nullptr, nullptr, "http", "host", 80, "/a?b=c:d"},
        {"query without path", "http://host?q=1", nullptr, nullptr, "http", "host", 80, "/?q=1"},
        {"fragment without path", "http://host#top", nullptr, nullptr, "http", "host", 80, "/"},
        {"empty port", "http://host:/x", nullptr, nullptr, "http", "host", 80, "/x"},
        {"port without path", "http://host:81", nullptr, nullptr, "http", "host", 81, "/"},
        {"ipv6 with port", "http://[::1]:8080/x", nullptr, nullptr, "http", "[::1]", 8080, "/x"},
        {"ipv6 without port", "http://[2001:DB8::1]/", nullptr, nullptr, "http", "[2001:db8::1]", 80, "/"},
        {"credentials and ipv6", "http://a:b@[::1]:81/", "a", "b", "http", "[::1]", 81, "/"},
        {"stripped host", "http://ex ample.com/", nullptr, nullptr, "http", "example.com", 80, "/"},
        {"stripped path", "http://h/a b\x01" "c", nullptr, nullptr, "http", "h", 80, "/abc"},
        {"url command labels", "http://xx--offline.example.org/", nullptr, nullptr, "http",
         "xx--offline.example.org", 80, "/"},
        {"empty host", "file:///etc/x", nullptr, nullptr, "file", "", 0, "/etc/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = url_parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->username, c.username ? std::optional<std::string>(c.username) : std::nullopt);
        EXPECT_EQ(url->password, c.password ? std::optional<std::string>(c.password) : std::nullopt);
        EXPECT_EQ(url->proto, c.proto);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->file, c.file);
        url_free(url.release());
    }
    url_free(nullptr);
}

TEST(UrlParse, Refused) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"no colon", "example.com/x"},
        {"empty scheme", "://host/"},
        {"scheme not a scheme", "1a://host/"},
        {"nothing after colon", "http:"},
        {"one character after colon", "http:/"},
        {"port followed by junk", "http://host:8080x"},
        {"port zero", "http://host:0/"},
        {"port too big", "http://host:65536/"},
        {"negative port", "http://host:-1/"},
        {"user without password", "http://user@host/"},
        {"empty password", "http://user:@host/"},
        {"empty user", "http://:pw@host/"},
        {"user too long", "http://" + std::string(129, 'u') + ":p@host/"},
        {"password too long", "http://u:" + std::string(129, 'p') + "@host/"},
        {"two at-signs", "http://a:b@c@d/"},
        {"unclosed ipv6", "http://[::1/x"},
        {"junk after ipv6", "http://[::1]80/"},
        {"ipv6 with letters", "http://[::g]/"},
        {"percent in host", "http://ex%2fample.com/"},
        {"backslash in host", "http://ex\\ample.com/"},
        {"path too long", "http://h/" + std::string(URL_PATH_MAX, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(url_parse(c.text));
    }
    // The longest path that fits.
    EXPECT_TRUE(url_parse("http://h/" + std::string(URL_PATH_MAX - 1, 'a')));
}

TEST(Url, CreateAndCompare) {
    auto a = url_parse("http://u:p@Ex.com/x");
    ASSERT_TRUE(a);
    EXPECT_EQ(url_create(*a), "http://ex.com:80/x");
    URL long_url{std::nullopt, std::nullopt, "http", "h", std::string(2000, 'a'), 80};
    EXPECT_EQ(url_create(long_url).size(), URL_TEXT_MAX);

    struct Case {
        const char* name;
        const char* other;
        int equal;
    } cases[] = {
        {"same", "http://u:p@ex.com:80/x", 1},
        {"no credentials", "http://ex.com/x", 1},
        {"other user", "http://v:p@ex.com/x", 0},
        {"other password", "http://u:q@ex.com/x", 0},
        {"scheme and host case", "HTTP://EX.COM/x", 1},
        {"path case", "http://ex.com/X", 0},
        {"other port", "http://ex.com:81/x", 0},
        {"other host", "http://ex.org/x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = url_parse(c.other);
        ASSERT_TRUE(b);
        EXPECT_EQ(urlcmp(*a, *b), c.equal);
        EXPECT_EQ(urlcmp(*b, *a), c.equal);
    }
}

TEST(Url, PortsPathsAndAddresses) {
    EXPECT_EQ(protocol_port("http"), 80);
    EXPECT_EQ(protocol_port("HTTP"), 80);
    EXPECT_EQ(protocol_port("ftp"), 21);
    EXPECT_EQ(protocol_port("https"), 443);
    EXPECT_EQ(protocol_port("gopher"), 0);

    EXPECT_EQ(url_path_fix("/a b#frag ment"), "/ab");
    EXPECT_EQ(url_path_fix("/" + std::string(3000, 'x')).size(), URL_PATH_MAX);

    std::string s = "a\tb c\x01\x7f\x80\xff" "d";
    url_strip(s);
    EXPECT_EQ(s, "abc\x7f" "d");  // DEL is above 0x20 and stays

}

TEST(Url, PercentCoding) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"a b&c", "a+b%26c"},
        {"+,-./09AZaz", "+,-./09AZaz"},
        {"_~:@?=\"", "%5f%7e%3a%40%3f%3d%22"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(url_encode(c.plain), c.encoded);
    }
    EXPECT_EQ(url_decode("a+b%26c"), "a b&c");
    EXPECT_EQ(url_encode("a b&c", 3), "a+b");
    EXPECT_EQ(url_encode(std::string("a\0b", 3)), "a%00b");

    struct Decode {
        std::string text;
        std::string plain;
    } decodes[] = {
        {"%41%62", "Ab"},
        {"%4", "%4"},
        {"%", "%"},
        {"a%zzb", "a%zzb"},   // not hexadecimal: copied, never a NUL byte
        {"%4g", "%4g"},
        {"%00", "\0"s},
        {"%0D%0a", "\r\n"},
        {"100%", "100%"},
    };
    for (const auto& d : decodes) {
        SCOPED_TRACE(d.text);
        EXPECT_EQ(url_decode(d.text), d.plain);
    }
    EXPECT_EQ(url_decode("%41%42", 4), "A%");

    EXPECT_EQ(url_encode_component("a/b@c:d+e f~_.-"), "a%2fb%40c%3ad%2be%20f~_.-");
    EXPECT_EQ(url_decode(url_encode_component("x/y@z:+%")), "x/y@z:+%");  // '+' survives the round trip
}

TEST(Url, HostCheck) {
    struct Case {
        std::string host;
        bool valid;
    } cases[] = {
        {"example.com", true},
        {"a-b_c.d9", true},
        {"xx--bypass[fa].example.org", true},
        {"[::1]", true},
        {"[2001:db8::ff00:42:8329]", true},
        {"[::ffff:10.0.0.1]", true},
        {"", true},
        {"ex ample", false},
        {"a\r\nb", false},
        {"a\0b"s, false},
        {"a/b", false},
        {"a@b", false},
        {"a:80", false},
        {"a\\b", false},
        {"a%41", false},
        {"a?b", false},
        {"a#b", false},
        {"caf\xc3\xa9", false},
        {"[::1]x", false},
        {"[::1", false},
        {"[:::z]", false},
        {"[]", true},  // no ':' inside: plain label characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(url_host_valid(c.host), c.valid);
    }
}

TEST(Url, LogTextHidesThePassword) {
    struct Case {
        const char* name;
        std::string url;
        std::string shown;
    } cases[] = {
        {"user and password", "http://user:secret@host/", "http://user:*@host/"},
        {"port, path and query kept", "HTTP://u:pw@Example.COM:8080/a?b=c", "HTTP://u:*@Example.COM:8080/a?b=c"},
        {"no user information", "http://host:81/a", "http://host:81/a"},
        {"user without password", "http://user@host/", "http://user@host/"},
        {"empty password", "http://user:@host/", "http://user:*@host/"},
        {"colon in the password", "http://user:pa:ss@host/", "http://user:*@host/"},
        {"raw at-sign in the password", "http://user:p@ss@host/", "http://user:*@host/"},
        {"percent-encoded credentials", "http://us%40er:p%3Aw%40rd@host/x", "http://us%40er:*@host/x"},
        {"at-sign in the path", "http://host/a@b:c", "http://host/a@b:c"},
        {"at-sign in the query", "http://host?to=a:b@c", "http://host?to=a:b@c"},
        {"at-sign in the fragment", "http://host#a:b@c", "http://host#a:b@c"},
        {"ipv6 host", "ftp://u:p@[::1]:21/", "ftp://u:*@[::1]:21/"},
        {"authority form", "user:secret@host:443", "user:*@host:443"},
        {"path only", "/a:b@c", "/a:b@c"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(url_log_text(c.url), c.shown);
    }
}

// Random bytes and mutated URLs: url_parse never crashes, and whatever it
// accepts is well formed.
TEST(UrlFuzz, NeverCrashes) {
    const std::string seeds[] = {"http://u:p@ex.com:8080/a?b#c", "ftp://[::1]:21/x", "https://h"};
    const std::string specials = ":/@%[]?#\r\n \0\x01\xff.a9"s;
    std::mt19937 rng(424242);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int i = 0; i < 3000; i++) {
        std::string text = seeds[pick(3)];
        for (int e = 0, edits = 1 + static_cast<int>(pick(3)); e < edits && !text.empty(); e++) {
            std::size_t at = pick(text.size());
            if (pick(2)) text[at] = specials[pick(specials.size())];
            else text.insert(at, 1, specials[pick(specials.size())]);
        }
        auto url = url_parse(text);
        if (!url) continue;
        SCOPED_TRACE(text);
        EXPECT_TRUE(url_host_valid(url->host));
        EXPECT_FALSE(url->file.empty());
        EXPECT_EQ(url->file.front(), '/');
        EXPECT_GE(url->port, 0);
        EXPECT_LE(url->port, 65535);
        for (char c : url->file) EXPECT_GT(static_cast<signed char>(c), 0x20);
    }
}

}  // namespace

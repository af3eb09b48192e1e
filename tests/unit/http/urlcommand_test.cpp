// URL commands: reading and writing labels, finding a command, carrying
// commands to a redirect's Location, taking them out of the Referer byte
// for byte, taking them out of a whole request, and what "bypass" makes of
// the bits the access entry set.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/connection.h"
#include "http/header.h"
#include "http/record.h"
#include "http/urlcommand.h"
#include "log_capture.h"
#include "net/socket.h"

namespace {

using namespace std::string_literals;

// The commands as "name[options]" or "name", joined by ','; written here so
// that the tests of url_command_create do not check it against itself.
std::string shown(const std::vector<url_command_t>& list) {
    std::string out;
    for (const url_command_t& u : list) {
        // The comma goes only between entries, so an empty list shows as "", which the case tables
        // use to mean that no commands were read.
        if (!out.empty()) out += ',';
        out += u.name;
        // Options that are present but empty show as "[]" and absent ones show nothing, so
        // "template[]" and "template" stay different.
        if (u.options) out += "[" + *u.options + "]";
    }
    return out;
}

TEST(UrlCommandParse, LabelsAtTheStartOfTheHost) {
    struct Case {
        const char* name;
        std::string text;
        std::string rest;      // the text once the labels are gone
        std::string commands;  // as shown()
    } cases[] = {
        {"two labels", "xx--bypass[fa].xx--offline.example.org", "example.org", "bypass[fa],offline"},
        {"prefix in any case, name kept as written", "XX--Fresh.example.org", "example.org", "Fresh"},
        {"no '.' after the prefix", "xx--bypass", "xx--bypass", ""},
        {"labels only at the start", "www.xx--bypass.example.org", "www.xx--bypass.example.org", ""},
        {"the whole text", "xx--a.xx--b_c-1.", "", "a,b_c-1"},
        {"options holding dots", "xx--password[john.doe].host", "host", "password[john.doe]"},
        {"empty options", "xx--template[].host", "host", "template[]"},
        {"unclosed bracket: no options", "xx--bypass[fa.example.org", "example.org", "bypass"},
        {"bytes from 0x80 up in options", "xx--password[j\xc3\xbcrgen].h", "h", "password[j\xc3\xbcrgen]"},
        {"a sign and a minus in options", "xx--bypass[+f-w].h", "h", "bypass[+f-w]"},
        // Malformed labels end the reading; what came before stays.
        {"empty name", "xx--.example.org", "xx--.example.org", ""},
        {"space in name", "xx--by pass.h", "xx--by pass.h", ""},
        {"slash in name", "xx--by/pass.h", "xx--by/pass.h", ""},
        {"malformed second label", "xx--ok.xx--b@d.host", "xx--b@d.host", "ok"},
        {"CR LF in options", "xx--template[a\r\nX-Forged: y].host", "xx--template[a\r\nX-Forged: y].host", ""},
        {"space in options", "xx--template[a b].host", "xx--template[a b].host", ""},
        {"tab in options", "xx--template[a\tb].host", "xx--template[a\tb].host", ""},
        {"NUL in options", "xx--template[a\0b].host"s, "xx--template[a\0b].host"s, ""},
        {"DEL in options", "xx--template[a\x7f].host", "xx--template[a\x7f].host", ""},
        {"quote in options", "xx--template[a\"b].host", "xx--template[a\"b].host", ""},
        {"markup in options", "xx--template[<b>].host", "xx--template[<b>].host", ""},
        {"something between ']' and '.'", "xx--bypass[fa]x.host", "xx--bypass[fa]x.host", ""},
        {"bracket closing at the end", "xx--a.xx--bypass[fa", "xx--bypass[fa", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // url_command_parse takes its text by reference and strips the labels it read, so it gets
        // a copy and c.text stays whole for the scan below.
        std::string text = c.text;
        std::vector<url_command_t> list = url_command_parse(text);
        EXPECT_EQ(text, c.rest);
        EXPECT_EQ(shown(list), c.commands);
        // url_command_scan leaves the text as it is and counts the leading bytes that are labels;
        // the null second argument asks for no list. The count must match what parse cut:
        // "xx--bypass[fa]." is 15 bytes and "xx--offline." is 12, so 27, which is 38 minus the 11
        // of "example.org".
        EXPECT_EQ(url_command_scan(c.text, nullptr), c.text.size() - c.rest.size());
    }
}

TEST(UrlCommandParse, AtMostSixteenCommandsAndEveryLabelTakenOut) {
    std::string many;
    // Five thousand labels, far past the limit, so the cap and the cost of the reading both show.
    for (int i = 0; i < 5000; i++) many += "xx--c" + std::to_string(i) + ".";
    std::string text = many + "example.org";
    std::vector<url_command_t> list = url_command_parse(text);
    // Only the first URL_COMMANDS_MAX commands are kept, c0 to c15, yet the next checks show that
    // every later label is still cut from the text.
    ASSERT_EQ(list.size(), URL_COMMANDS_MAX);
    EXPECT_EQ(list.front().name, "c0");
    EXPECT_EQ(list.back().name, "c15");
    EXPECT_EQ(text, "example.org");

    // Unclosed brackets in every label: each label is read once.
    std::string unclosed;
    // Each "xx--a[." is 7 bytes. An unclosed bracket gives no options but still ends a label named
    // "a", so the scan must count all 35000 bytes as labels.
    for (int i = 0; i < 5000; i++) unclosed += "xx--a[.";
    EXPECT_EQ(url_command_scan(unclosed, nullptr), unclosed.size());
}

TEST(UrlCommandCreate, WritesLabelsThatReadBackTheSame) {
    std::vector<url_command_t> list = {{"bypass", "fa"}, {"offline", std::nullopt}, {"template", ""}};
    std::string labels = url_command_create(list);
    // Each command becomes a prefixed label ending in '.': options in brackets, none for nullopt,
    // and "[]" for an empty string, so prepending the result to a host gives the form parse reads.
    EXPECT_EQ(labels, "xx--bypass[fa].xx--offline.xx--template[].");
    std::string text = labels + "example.org";
    // Reading the labels back must give the same commands and leave exactly the host, so create
    // and parse stay inverse to each other.
    EXPECT_EQ(shown(url_command_parse(text)), shown(list));
    EXPECT_EQ(text, "example.org");
    // An empty list gives no labels, so prepending it leaves a host unchanged.
    EXPECT_EQ(url_command_create({}), "");
}

TEST(UrlCommandFind, FirstOfTheNameWithoutCase) {
    std::vector<url_command_t> list = {{"Bypass", "f"}, {"offline", std::nullopt}, {"bypass", "-f"}};
    // The match ignores case and the first match in list order wins: "Bypass" with "f" is
    // returned, not the later "bypass" with "-f".
    const url_command_t* found = url_command_find(list, "BYPASS");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->options.value_or(""), "f");
    EXPECT_EQ(url_command_find(list, "fresh"), nullptr);
    // An empty list gives null rather than failing.
    EXPECT_EQ(url_command_find({}, "bypass"), nullptr);
}

// The fixture captures what is logged, so logged() and log_text() can look at the lines
// url_command_log wrote.
class UrlCommandLog : public vtest::LogCaptureTest {};

TEST_F(UrlCommandLog, OneLinePerCommand) {
    // Each command gets a line of its own, and the options part appears only when options are
    // present.
    url_command_log({{"bypass", "fa"}, {"offline", std::nullopt}});
    EXPECT_TRUE(logged("command: bypass, options: fa")) << log_text();
    EXPECT_TRUE(logged("command: offline")) << log_text();
}

// A connection holding a parsed request and, when given, commands.
std::unique_ptr<CONNECTION_T> with_request(const std::string& text, std::vector<url_command_t> commands = {}) {
    std::unique_ptr<CONNECTION_T> c(connection_new());
    // The connection gets the request as parsed from raw text, the same parser the proxy uses, so
    // URL and Host fields are filled as in real traffic.
    c->request = http_header_parse_request(text);
    // A text that fails to parse is reported with the text itself, so the failing case can be told
    // apart in a table.
    EXPECT_TRUE(c->request) << text;
    // Stands in for commands that earlier processing of the request would have found.
    c->url_commands = std::move(commands);
    return c;
}

TEST(UrlCommandAdd, LocationFormsAndTheSchemeRule) {
    // One byte past URL_COMMAND_LOCATION_MAX once the leading '/' is counted, so the "past the
    // limit" case is left as it is.
    const std::string long_path = "/" + std::string(URL_COMMAND_LOCATION_MAX, 'a');
    struct Case {
        const char* name;
        std::string location;
        std::optional<std::string> want;  // nullopt: left as it is
    } cases[] = {
        {"absolute, same scheme", "http://other.test/p?q=1", "http://xx--bypass[fa].xx--fresh.other.test/p?q=1"},
        {"scheme in capitals", "HTTP://other.test/", "HTTP://xx--bypass[fa].xx--fresh.other.test/"},
        {"user information stays before the host", "http://u:p@other.test/", "http://u:p@xx--bypass[fa].xx--fresh.other.test/"},
        {"http to https stays as it is", "https://example.org/", std::nullopt},
        {"another scheme without //", "mailto:a@example.org", std::nullopt},
        {"labels already there", "http://xx--fresh.other.test/", std::nullopt},
        {"scheme-relative", "//cdn.test/a", "http://xx--bypass[fa].xx--fresh.cdn.test/a"},
        {"absolute path", "/new", "http://xx--bypass[fa].xx--fresh.example.org:8080/new"},
        {"relative path", "other.html", "http://xx--bypass[fa].xx--fresh.example.org:8080/dir/other.html"},
        {"query only", "?x=1", "http://xx--bypass[fa].xx--fresh.example.org:8080/dir/page.html?x=1"},
        {"past the limit", long_path, std::nullopt},
    };
    // Relative Locations are resolved against this request. "/new" takes the host and port 8080,
    // "other.html" takes the directory "/dir/", and "?x=1" keeps the path "/dir/page.html". The
    // query "q=/a/b" holds slashes that must not count as part of the directory.
    auto c = with_request("GET http://example.org:8080/dir/page.html?q=/a/b HTTP/1.1\r\n\r\n",
                          {{"bypass", "fa"}, {"fresh", std::nullopt}});
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // nullopt means the Location stays as sent. That happens for a scheme other than the
        // request's (the https case), for a Location that already carries labels, and past the
        // length limit.
        EXPECT_EQ(url_command_add(c.get(), t.location), t.want);
    }
    auto none = with_request("GET http://example.org/ HTTP/1.1\r\n\r\n");
    // Without commands on the connection there is nothing to carry, so even a relative Location is
    // left alone.
    EXPECT_EQ(url_command_add(none.get(), "/new"), std::nullopt);
}

TEST(UrlCommandReferer, LabelsCutOutByteForByte) {
    struct Case {
        const char* name;
        std::string referer;
        std::string want;      // the Referer afterwards
        std::string commands;  // as shown()
    } cases[] = {
        {"query with ':' '?' '=' and escapes", "http://xx--bypass[fa].example.org:81/a/b?c=d:e&f=%2F#g",
         "http://example.org:81/a/b?c=d:e&f=%2F#g", "bypass[fa]"},
        {"scheme kept", "https://xx--fresh.example.org/", "https://example.org/", "fresh"},
        {"encoded label", "http://xx--bypass%5Bfa%5D.example.org/p", "http://example.org/p", "bypass[fa]"},
        {"encoded prefix and dot", "http://%78X%2d%2Dfresh%2eexample.org/", "http://example.org/", "fresh"},
        {"no scheme", "xx--a.example.org/x", "example.org/x", "a"},
        {"plain '+' in options", "http://xx--bypass[+f].h/", "http://h/", "bypass[+f]"},
        {"encoded CR LF in options", "http://xx--template[%0d%0aX-Forged:%20y].h/",
         "http://xx--template[%0d%0aX-Forged:%20y].h/", ""},
        {"labels in the path are not commands", "http://example.org/xx--bypass./", "http://example.org/xx--bypass./", ""},
        {"no labels", "http://example.org/", "http://example.org/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // url_command_referer changes the Referer in place, so it works on a copy.
        std::string referer = c.referer;
        std::vector<url_command_t> list;
        // The result is true only when commands were found, which the table marks by a non-empty
        // commands field.
        EXPECT_EQ(url_command_referer(referer, list), !c.commands.empty());
        // Labels are recognised even when percent-encoded (brackets, prefix, dot), but only their
        // bytes are removed. The rest keeps its escapes as sent, such as "%2F" in the query.
        EXPECT_EQ(referer, c.want);
        // A label whose options decode to CR LF is not a command, so the Referer keeps it and the
        // list stays empty.
        EXPECT_EQ(shown(list), c.commands);
    }
}

TEST(UrlCommandReferer, HostWithoutUserPortOrCase) {
    // The host is lower-cased and loses its user information and port.
    EXPECT_EQ(url_command_referer_host("http://user:pw@Example.ORG:81/x"), "example.org");
    // An IPv6 host keeps its brackets; only the port after them goes.
    EXPECT_EQ(url_command_referer_host("http://[::1]:8/"), "[::1]");
    // Escapes in the host are decoded, and a '?' right after the host ends it just as '/' would.
    EXPECT_EQ(url_command_referer_host("http://ex%61mple.org?x"), "example.org");
    // With no host between "//" and the path, the result is empty.
    EXPECT_EQ(url_command_referer_host("http:///path"), "");
}

// A connection whose client is one end of a socket pair; the test reads
// what the proxy answered at the other end.
struct Client {
    // fds[0] is handed to the connection's Socket; the test reads the proxy's answer from fds[1].
    int fds[2] = {-1, -1};
    std::unique_ptr<CONNECTION_T> c;
    Client(const std::string& text, int keepalive = 1) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c = with_request(text);
        c->client = std::make_unique<Socket>(fds[0]);
        c->ip = "127.0.0.1";
        // keepalive is set so the tests can see whether url_command_extract clears it.
        c->client_keepalive = keepalive;
    }
    // Only fds[1] is closed here; fds[0] was handed to the Socket.
    ~Client() { close(fds[1]); }
    // The answer's header (the proxy has written it by the time the call
    // returns).
    std::string answer() {
        std::string got;
        pollfd p{fds[1], POLLIN, 0};
        char buf[4096];
        // Reading stops at the blank line that ends the header, when poll waits 2000 ms without
        // data, or on end of file or error. A missing answer then gives what arrived instead of
        // hanging the test.
        while (got.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 2000) > 0) {
            ssize_t n = read(fds[1], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
};

TEST(UrlCommandExtract, WhereCommandsComeFrom) {
    struct Case {
        const char* name;
        std::string request;
        int result;
        std::string commands;  // as shown()
        std::string url;       // the request's URL afterwards ("" when it has none yet)
        std::string host_line;
        std::string file;
        std::string referer;
    } cases[] = {
        {"proxy request: host and Host line", "GET http://xx--bypass.xx--offline.example.org/p HTTP/1.1\r\nHost: xx--bypass.xx--offline.example.org\r\n\r\n",
         URLCMD_CONTINUE, "bypass,offline", "http://example.org:80/p", "example.org", "/p", ""},
        {"transparent: Host line", "GET /p HTTP/1.1\r\nHost: xx--fresh.example.org:81\r\n\r\n", URLCMD_CONTINUE,
         "fresh", "", "example.org:81", "/p", ""},
        {"transparent without Host: first path segment", "GET /xx--offline./p?q HTTP/1.0\r\n\r\n", URLCMD_CONTINUE,
         "offline", "", "", "/p?q", ""},
        {"transparent without Host: encoded segment", "GET /xx--bypass%5Bf%5D.?q HTTP/1.0\r\n\r\n", URLCMD_CONTINUE,
         "bypass[f]", "", "", "/?q", ""},
        {"nothing left of the host", "GET http://xx--bypass./ HTTP/1.1\r\n\r\n", URLCMD_INVALID, "bypass", "", "", "/", ""},
        {"nothing left of the Host line", "GET / HTTP/1.1\r\nHost: xx--bypass.:81\r\n\r\n", URLCMD_INVALID, "bypass",
         "", ":81", "/", ""},
        {"the web interface is left alone",
         "GET http://velostrim.cfg/ HTTP/1.1\r\nReferer: http://xx--bypass.velostrim.cfg/\r\n\r\n", URLCMD_CONTINUE,
         "", "http://velostrim.cfg:80/", "", "/", "http://xx--bypass.velostrim.cfg/"},
        {"POST adopts the commands of a same-host Referer",
         "POST http://example.org/f HTTP/1.1\r\nReferer: http://xx--bypass.Example.org/page?a=b\r\nContent-Length: 0\r\n\r\n",
         URLCMD_CONTINUE, "bypass", "http://example.org:80/f", "", "/f", "http://Example.org/page?a=b"},
        {"another host's Referer gives nothing",
         "GET http://example.org/i.png HTTP/1.1\r\nReferer: http://xx--bypass.other.org/\r\n\r\n", URLCMD_CONTINUE,
         "", "http://example.org:80/i.png", "", "/i.png", "http://other.org/"},
        {"own commands win over the Referer's",
         "GET http://xx--fresh.example.org/ HTTP/1.1\r\nReferer: http://xx--bypass.example.org/\r\n\r\n",
         URLCMD_CONTINUE, "fresh", "http://example.org:80/", "", "/", "http://example.org/"},
        {"a Referer with a forged line stays as sent",
         "GET http://example.org/ HTTP/1.1\r\nReferer: http://xx--template[%0d%0aX:%20y].example.org/\r\n\r\n",
         URLCMD_CONTINUE, "", "http://example.org:80/", "", "/", "http://xx--template[%0d%0aX:%20y].example.org/"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // Each connection starts with an "earlier" command. None of the expected lists contain it,
        // so extract replaces the list rather than adding to it.
        auto c = with_request(t.request, {{"earlier", std::nullopt}});
        EXPECT_EQ(url_command_extract(c.get()), t.result);
        EXPECT_EQ(shown(c->url_commands), t.commands);
        // After URLCMD_INVALID the request fields are not checked; only the commands read before
        // the empty host was found are.
        if (t.result != URLCMD_CONTINUE) continue;
        const HEADER& r = *c->request;
        // A proxy request's URL is rebuilt with an explicit port (":80"). A transparent request
        // has no URL yet, so it compares as "".
        EXPECT_EQ(r.url.value_or(""), t.url);
        EXPECT_EQ(r.host_header.value_or(""), t.host_line);
        EXPECT_EQ(r.file.value_or(""), t.file);
        EXPECT_EQ(r.referer.value_or(""), t.referer);
        // The lines as received say the same, for the request's variables.
        for (const HTTP_HEADER& line : r.headers) {
            if (line.name == "Host") {
                EXPECT_EQ(line.value, t.host_line);
            } else if (line.name == "Referer") {
                EXPECT_EQ(line.value, t.referer);
            }
        }
    }
}

TEST(UrlCommandExtract, SameHostGetIsRedirectedWithTheCommands) {
    struct Case {
        const char* name;
        std::string request;
        std::string location;
        int keepalive;  // client_keepalive afterwards
    } cases[] = {
        {"proxy request", "GET http://example.org/img.png?x=1 HTTP/1.1\r\nReferer: http://xx--bypass[-f].example.org/page\r\n\r\n",
         "http://xx--bypass[-f].example.org:80/img.png?x=1", 1},
        {"transparent request",
         "GET /img HTTP/1.1\r\nHost: Example.org:8080\r\nReferer: http://xx--fresh.example.org:8080/\r\n\r\n",
         "http://xx--fresh.example.org:8080/img", 1},
        {"a body still unread closes the connection",
         "GET http://example.org/ HTTP/1.1\r\nReferer: http://xx--fresh.example.org/\r\nContent-Length: 3\r\n\r\n",
         "http://xx--fresh.example.org:80/", 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Client client(t.request);
        // A GET without commands of its own whose Referer has the same host, compared without case
        // ("Example.org"), is answered here with a redirect instead of going on.
        EXPECT_EQ(url_command_extract(client.c.get()), URLCMD_ANSWERED);
        std::string wire = client.answer();
        // rfind with position 0 is a prefix test: the answer must begin with the 302 status line.
        EXPECT_EQ(wire.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << wire;
        // The Location is the request's URL with the Referer's labels before the host and an
        // explicit port: ":80" for the proxy form, the Host line's ":8080" for the transparent
        // one.
        EXPECT_NE(wire.find("\r\nLocation: " + t.location + "\r\n"), std::string::npos) << wire;
        // The redirect has an empty body, so its length is stated as 0.
        EXPECT_NE(wire.find("\r\nContent-Length: 0\r\n"), std::string::npos) << wire;
        EXPECT_EQ(client.c->log.status, 302);
        // A Content-Length of 3 announces a body that was never read, and then keep-alive is
        // dropped; without a body it stays 1.
        EXPECT_EQ(client.c->client_keepalive, t.keepalive);
    }
}

// What the "bypass" command makes of the bits the access entry set.
TEST(BypassCheck, LettersAddAndRemoveTheirBits) {
    struct Case {
        const char* name;
        uint32_t allow;
        uint32_t from_access;
        std::optional<std::string> options;  // of the "bypass" command
        bool command;                        // whether the request carries one
        uint32_t want;
    } cases[] = {
        {"no options: everything", ALLOW_BYPASS, 0, std::nullopt, true, 0xffffffffu},
        {"starts adding", ALLOW_BYPASS, 0, "fa", true, 0x801},
        {"every letter", ALLOW_BYPASS, 0, "fhmrcwepkdai", true, 0x1bff},
        {"minus takes away what the access entry gave", ALLOW_BYPASS, 0x21, "-f", true, 0x20},
        {"switching back and forth", ALLOW_BYPASS, 0x20, "+f-w+k", true, 0x101},
        {"bits without a letter stay", ALLOW_BYPASS, 0xffff, "-fhmrcwepkdai", true, 0xe400},
        {"other characters are ignored", ALLOW_BYPASS, 0x4, "x?Z9", true, 0x4},
        {"not allowed to bypass", ALLOW_URLCOMMANDS, 0x4, std::nullopt, true, 0x4},
        {"no command", ALLOW_BYPASS, 0x4, std::nullopt, false, 0x4},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::unique_ptr<CONNECTION_T> c(connection_new());
        // The command has an effect only under ALLOW_BYPASS; with ALLOW_URLCOMMANDS alone the bits
        // the access entry set are kept.
        c->allow = t.allow;
        // bypass starts as the access entry's bits, and the letters change these bits rather than
        // replace them.
        c->bypass = t.from_access;
        // "offline" comes first, so bypass_check must look the command up by name rather than take
        // the first one.
        c->url_commands.push_back({"offline", std::nullopt});
        // "BYPASS" in capitals still counts, since the lookup ignores case.
        if (t.command) c->url_commands.push_back({"BYPASS", t.options});
        bypass_check(c.get());
        // Without options every bit is set. Otherwise letters without a sign add, '+' and '-'
        // switch adding and removing for the letters after them, and other characters are skipped.
        // All letters together cover 0x1bff, so "-" with every letter takes 0xffff to 0xe400.
        EXPECT_EQ(c->bypass, t.want);
    }
}

}  // namespace

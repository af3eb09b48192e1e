// The HTTP exchange as a client and an origin see it: the real server
// between a raw client and either nginx or a scripted origin on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::Conn;
using vtest::Response;
using vtest::ScriptedOrigin;

// The general settings a test runs the proxy with.
struct Settings {
    // The download buffer size in the configuration's own notation. The framing and coding tests
    // lower it to 64k, so a 300000-byte body is larger than the buffer while a 20000-byte one
    // fits, and the two take different paths through the proxy.
    std::string maxdbuffer = "1m";
    // The upload buffer size. RequestBodiesReachTheOriginByteForByte lowers it to 64k, so a
    // 1000-byte request body is held whole and a 200000-byte one is relayed as it arrives.
    std::string maxubuffer = "1m";
    // When true, the proxy may gzip a response for a client that sends Accept-Encoding: gzip; only
    // types matching the encodemime pattern set in config_text are coded.
    bool compressout = false;
    // When true, the proxy asks the origin for gzip itself and must decode the body before the
    // client sees it, since the client never asked.
    bool compressin = false;
    // Both pool values go in the second map given to general_settings_xml, apart from the general
    // values.
    int poolsize = 50;
    int pooltimeout = 30;
    int timeout = 10;  // ctimeout, timeout and keeptimeout
    // Appended verbatim after the general section, so it must be complete XML;
    // AnUpstreamFailureWithoutItsPageGetsItsStatusBare puts its templates here.
    std::string sections = "";  // more sections of the configuration
};

// Builds the whole configuration in a fixed order: loopback access rules, the general section
// filled from the Settings, then any extra sections. The one timeout value goes into all three
// time-outs.
std::string config_text(const Settings& s) {
    return vtest::loopback_access_xml() +
           vtest::general_settings_xml({{"comment", "test"},
                                        {"ctimeout", s.timeout},
                                        {"timeout", s.timeout},
                                        {"keeptimeout", s.timeout},
                                        {"maxdbuffer", s.maxdbuffer},
                                        {"maxubuffer", s.maxubuffer},
                                        {"encodemime", "^text/"},
                                        {"compressout", s.compressout},
                                        {"compressin", s.compressin}},
                                       {{"poolsize", s.poolsize}, {"pooltimeout", s.pooltimeout}}) +
           s.sections;
}

// The server under test with both access logs in its directory.
class Proxy : public vtest::ProxyUnderTest {
public:
    // With the default Settings the proxy runs with 1m buffers, no compression in either
    // direction, a pool of 50 kept for 30 seconds and 10-second time-outs.
    explicit Proxy(const Settings& s = {}) : ProxyUnderTest(config_text(s)) {}

    // Waits until both logs hold `n` records; the native log's records.
    std::vector<std::string> wait_records(std::size_t n) const {
        // The base class's wait does the waiting; its result is dropped because both logs are read
        // again below, after the pause.
        ProxyUnderTest::wait_records(n);
        // Nothing more arrives late.
        std::this_thread::sleep_for(100ms);
        // Each request must leave a record in both logs, so a count that differs means one log
        // skipped or doubled a request.
        EXPECT_EQ(records("extended.log").size(), records("access.log").size());
        // Callers get the native log's records, oldest first, one per request.
        return records("access.log");
    }
};

// An absolute URL, the form a client uses toward a proxy, so the proxy learns the origin's port
// from it.
std::string origin_url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

std::string request(const std::string& method, const std::string& url, const std::string& extra = "",
                    const std::string& version = "HTTP/1.1") {
    return method + " " + url + " " + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The length is taken from the body itself, so `extra` may add header lines but must not frame the
// body again.
std::string ok(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

// Encodes pieces as a chunked body: hex size line, data, CRLF for each. With last false the zero
// chunk is left out, so the body never ends, which the cut-body tests rely on.
std::string chunked(const std::vector<std::string>& pieces, bool last = true) {
    std::string out;
    for (const std::string& p : pieces) {
        // A size_t printed in hex plus CRLF and the terminating NUL fits easily in 32 bytes.
        char head[32];
        snprintf(head, sizeof head, "%zx\r\n", p.size());
        // For the 12-byte piece "first piece\n" this appends "c\r\nfirst piece\n\r\n".
        out += head + p + "\r\n";
    }
    // The zero-size chunk followed by an empty trailer section.
    if (last) out += "0\r\n\r\n";
    return out;
}

// The body a client should receive after the proxy strips the chunked framing built by chunked()
// from the same pieces.
std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& p : pieces) out += p;
    return out;
}

// Seeded random bytes turned into lowercase letters, so the body is text and can travel under a
// text/plain type.
std::string printable(std::size_t n, unsigned seed) {
    std::string s = vtest::random_bytes(n, seed);
    // Each byte is reduced modulo 26: a byte of 200 gives 200 % 26 = 18, the letter 's'.
    for (char& c : s) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    return s;
}

// gzip through the system tool, so the proxy's coding is checked by another
// implementation.
std::string gzip_tool(const std::string& data, bool decompress) {
    // The data goes through files in a temporary directory because the tool reads standard input
    // and writes standard output.
    vtest::TempDir dir;
    std::string in = dir.write("in", data);
    // With decompress true the command is "gzip -dc < in > out", otherwise "gzip -c < in > out".
    std::string cmd = std::string("gzip ") + (decompress ? "-dc" : "-c") + " < " + in + " > " + dir.file("out");
    // A failing tool yields a marker string that cannot equal any expected body, so the caller's
    // comparison fails instead of passing on empty data.
    if (std::system(cmd.c_str()) != 0) return "<gzip failed>";
    return vtest::read_file(dir.file("out"));
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// ---------------------------------------------------------------- against nginx

TEST(HttpNginx, BodiesByteForByteOverOneKeptAliveConnection) {
    // Checked before anything starts, so a machine without nginx skips rather than fails.
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed";
    vtest::NginxOrigin nginx;
    ASSERT_TRUE(nginx.started());
    const std::string small = "<html><body>hello from origin</body></html>\n";
    // 1 << 20 is 1048576 bytes, the size the second record must show.
    const std::string big = vtest::random_bytes(1 << 20, 1);
    const std::string text = printable(100000, 2);
    nginx.put("small.html", small);
    nginx.put("big.bin", big);
    nginx.put("text.txt", text);
    Proxy proxy;

    // All five cases share this one client connection, so each answer must be framed exactly or
    // the next response is read out of step.
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        // Null for the HEAD and the missing-file cases, which have no body to compare.
        const std::string* body;
    } cases[] = {
        {"small", "GET", "/small.html", &small},
        {"1 MiB", "GET", "/big.bin", &big},
        {"HEAD", "HEAD", "/small.html", nullptr},
        {"text", "GET", "/text.txt", &text},
        {"missing", "GET", "/none", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(conn->send(request(c.method, nginx.url(c.path))));
        // The second argument is true only for HEAD, whose answer carries a Content-Length but no
        // body; without it the reader would wait for bytes that never come.
        Response r = vtest::read_response(*conn, c.method == "HEAD");
        ASSERT_TRUE(r.complete) << r.head;
        // Every answer on the kept connection must tell the client the connection stays open.
        EXPECT_EQ(r.header("Proxy-Connection").value_or(""), "keep-alive");
        if (c.body) {
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.body == *c.body) << "body differs: " << r.body.size() << " bytes";
        } else if (c.method == "HEAD") {
            EXPECT_EQ(r.status, 200);
            // The HEAD answer announces the length that a GET of small.html would carry.
            EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(small.size()));
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.status, 404);
        }
    }
    // One record per request, the HEAD answer's with no bytes.
    std::vector<std::string> records = proxy.wait_records(5);
    ASSERT_EQ(records.size(), 5u);
    // A native record holds the result code and status, then the byte count, the method and the
    // URL, in that order.
    EXPECT_TRUE(has(records[0], "TCP_MISS/200 " + std::to_string(small.size()) + " GET " + nginx.url("/small.html")));
    EXPECT_TRUE(has(records[1], "TCP_MISS/200 1048576 GET " + nginx.url("/big.bin")));
    // The trailing space stops the URL from matching as a prefix of a longer one; a HEAD answer is
    // logged with 0 bytes.
    EXPECT_TRUE(has(records[2], "TCP_MISS/200 0 HEAD " + nginx.url("/small.html") + " ")) << records[2];
    EXPECT_TRUE(has(records[3], "TCP_MISS/200 100000 GET " + nginx.url("/text.txt") + " ")) << records[3];
    // The hierarchy field names the origin's address, followed by the content type.
    EXPECT_TRUE(has(records[3], " DIRECT/127.0.0.1 text/plain")) << records[3];
    EXPECT_TRUE(has(records[4], "TCP_MISS/404 "));
}

// A body of 4 GiB and more passes whole, without any transfer limit set:
// every byte arrives, the kept-alive connection carries the next request,
// and the record's size is what the client received. The body is a sparse
// file (holes read as zeros) with marks at its ends and across the 4 GiB
// line. Moving it over loopback three times (origin, proxy, client) takes
// 15 to 25 seconds on two busy cores, the longest test of the suite.
TEST(HttpNginx, BodyOfFourGigabytesAndMore) {
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed";
    vtest::NginxOrigin nginx;
    ASSERT_TRUE(nginx.started());
    // 9 << 29 is 4831838208 bytes, exactly 4.5 GiB; the extra 12345 makes the size odd and past
    // any round boundary.
    constexpr uint64_t SIZE = (9ULL << 29) + 12345;  // 4.5 GiB and some
    // Where a mark's text is written in the file, the text itself, and what the client actually
    // received at those offsets.
    struct Mark {
        uint64_t at;
        std::string text;
        std::string seen;
    } marks[] = {
        {0, "head", ""},
        {(1ULL << 32) - 8, "below-4G|above!", ""},
        {(1ULL << 32) + (1ULL << 20), "a MiB beyond", ""},
        {SIZE - 4, "tail", ""},
    };
    {
        const std::string path = nginx.file("big.bin");
        // O_TRUNC empties any earlier file, so the size below comes only from ftruncate and every
        // byte not written by a mark reads as zero.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extending with ftruncate makes the file sparse: no 4.5 GiB of disk is written.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(SIZE)), 0);
        for (const Mark& m : marks)
            ASSERT_EQ(pwrite(fd, m.text.data(), m.text.size(), static_cast<off_t>(m.at)),
                      static_cast<ssize_t>(m.text.size()));
        // The second mark starts at 4294967288 and its text is 15 bytes, so its '|' at index 8
        // lands exactly at offset 4294967296, the 4 GiB line; the tail mark's 4 bytes end exactly
        // at SIZE.
        close(fd);
        // Sets the mode outright, since the umask may have removed bits from the mode given to
        // open.
        chmod(path.c_str(), 0644);
    }
    nginx.put("small.txt", "small\n");
    Proxy proxy;

    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(request("GET", nginx.url("/big.bin"))));
    // Only the header is read here; the body is pulled by hand below so it is never held in memory
    // whole.
    std::optional<std::string> head = conn->read_header(10s);
    ASSERT_TRUE(head);
    // rfind with position 0 tests that the header starts with the status line.
    ASSERT_EQ(head->rfind("HTTP/1.1 200 ", 0), 0u) << *head;
    // The length must be printed in full; a 32-bit count would show a much smaller number.
    EXPECT_TRUE(has(*head, "Content-Length: " + std::to_string(SIZE) + "\r\n")) << *head;

    // Reads the body as it comes: the marks are copied out where they should
    // be, and everything else must be zeros.
    static const std::vector<char> zeros(1 << 20, '\0');
    // Body bytes seen so far, also the file offset of the next byte to arrive.
    uint64_t received = 0;
    // Counts whole chunks on the fast path, so it is only a signal; the test only requires it to
    // stay zero.
    uint64_t stray = 0;  // non-zero bytes outside the marks
    // For each mark, the overlap of the mark's range with the chunk's range is copied into `seen`.
    // A chunk at offset 4294967290 of 100 bytes gives from 4294967290 and to 4294967303, so 13
    // bytes are appended from the chunk's start; the mark's first 2 bytes came with an earlier
    // chunk.
    auto take = [&](const char* data, std::size_t n) {
        bool marked = false;
        for (Mark& m : marks) {
            const uint64_t from = std::max(m.at, received), to = std::min(m.at + m.text.size(), received + n);
            if (from >= to) continue;
            marked = true;
            m.seen.append(data + (from - received), static_cast<std::size_t>(to - from));
        }
        // A chunk touching no mark is compared against zeros in one call; a non-zero anywhere
        // counts the whole chunk.
        if (!marked && std::memcmp(data, zeros.data(), n) != 0) {
            stray += n;
        } else if (marked) {
            for (std::size_t k = 0; k < n; k++) {
                bool in_mark = false;
                for (const Mark& m : marks) in_mark = in_mark || (received + k >= m.at && received + k < m.at + m.text.size());
                if (!in_mark && data[k] != 0) stray++;
            }
        }
        received += n;
    };
    // Bytes that arrived together with the header wait in the connection's pending buffer; they
    // come first in the body. The moved-from string is cleared since its state after a move is
    // unspecified.
    std::string early = std::move(conn->pending());
    conn->pending().clear();
    // Capped at SIZE so that bytes of any later response are not counted as body.
    take(early.data(), std::min<std::size_t>(early.size(), SIZE));
    std::vector<char> buffer(1 << 20);
    // The whole transfer gets 100 seconds, and each wait for data 10 seconds; either running out
    // ends the loop and the size check below fails.
    const auto deadline = std::chrono::steady_clock::now() + 100s;
    while (received < SIZE && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {conn->fd(), POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        // Never asks for more than the body still owed, so no byte of the next response is
        // consumed here.
        ssize_t n = read(conn->fd(), buffer.data(), static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), SIZE - received)));
        if (n <= 0) break;
        take(buffer.data(), static_cast<std::size_t>(n));
    }
    // A short count means the proxy ended the body early or stopped sending.
    ASSERT_EQ(received, SIZE) << "the body was cut";
    EXPECT_EQ(stray, 0u);
    for (const Mark& m : marks) EXPECT_EQ(m.seen, m.text) << "at " << m.at;

    // The connection goes on.
    ASSERT_TRUE(conn->send(request("GET", nginx.url("/small.txt"))));
    Response r = vtest::read_response(*conn);
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.body, "small\n");

    // The records say what the client received.
    std::vector<std::string> records = proxy.wait_records(2);
    ASSERT_EQ(records.size(), 2u);
    // The native record splits into 10 fields; field 3 is the result code and status, field 4 the
    // byte count.
    std::optional<std::vector<std::string>> native = vtest::log_record_fields(records[0]);
    ASSERT_TRUE(native && native->size() == 10u) << records[0];
    EXPECT_EQ((*native)[3], "TCP_MISS/200");
    EXPECT_EQ((*native)[4], std::to_string(SIZE));
    std::vector<std::string> extended = proxy.records("extended.log");
    ASSERT_EQ(extended.size(), 2u);
    std::optional<std::vector<std::string>> ext = vtest::log_record_fields(extended[0]);
    // The extended record splits into 15 fields, with the status at 7 and the byte count at 8.
    ASSERT_TRUE(ext && ext->size() == 15u) << extended[0];
    EXPECT_EQ((*ext)[7], "200");
    EXPECT_EQ((*ext)[8], std::to_string(SIZE));
}

TEST(HttpNginx, CompressesForAClientThatAcceptsIt) {
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed";
    vtest::NginxOrigin nginx;
    ASSERT_TRUE(nginx.started());
    // Random letters followed by a long run of 'x' make a body gzip is sure to shrink.
    const std::string text = printable(50000, 3) + std::string(50000, 'x');
    nginx.put("text.txt", text);
    nginx.put("data.bin", text);
    Settings s;
    // Only outgoing compression is on; the origin is asked for plain bodies.
    s.compressout = true;
    Proxy proxy(s);

    // The client opts in with Accept-Encoding: gzip.
    Response gz = vtest::proxy_request(proxy.port(), request("GET", nginx.url("/text.txt"), "Accept-Encoding: gzip\r\n"));
    ASSERT_TRUE(gz.complete);
    EXPECT_EQ(gz.header("Content-Encoding").value_or(""), "gzip");
    EXPECT_LT(gz.body.size(), text.size());
    // The length announced is that of the coded body, not the 100000 bytes of the original.
    EXPECT_EQ(gz.header("Content-Length").value_or(""), std::to_string(gz.body.size()));
    // The system gzip tool must restore the exact original, so the proxy's coding is checked by
    // another implementation.
    EXPECT_TRUE(gzip_tool(gz.body, true) == text);

    // The two ways a response must go out plain although compression is on.
    struct Case {
        const char* name;
        std::string path;
        std::string extra;
    } plain[] = {
        {"client without Accept-Encoding", "/text.txt", ""},
        {"type outside the compressed types", "/data.bin", "Accept-Encoding: gzip\r\n"},
    };
    for (const Case& c : plain) {
        SCOPED_TRACE(c.name);
        Response r = vtest::proxy_request(proxy.port(), request("GET", nginx.url(c.path), c.extra));
        ASSERT_TRUE(r.complete);
        EXPECT_FALSE(r.header("Content-Encoding"));
        EXPECT_TRUE(r.body == text);
    }
}

TEST(HttpNginx, HttpsUrlsGoOverVerifiedTls) {
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed";
    vtest::TempDir certs;
    // The certificate and key are made into the temporary directory; without openssl the test is
    // skipped.
    if (!vtest::make_test_certificate(certs)) GTEST_SKIP() << "openssl could not make a certificate";
    int tls_port = vtest::free_port();
    // The extra lines make nginx listen with TLS on a free port in addition to its usual one.
    vtest::NginxOrigin nginx("    listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\n    ssl_certificate " +
                             certs.file("cert.pem") + ";\n    ssl_certificate_key " + certs.file("key.pem") + ";\n");
    ASSERT_TRUE(nginx.started());
    const std::string body = printable(30000, 13);
    nginx.put("secret.txt", body);
    const std::string url = "https://localhost:" + std::to_string(tls_port) + "/secret.txt";

    {
        // The certificate is not trusted: nothing is fetched.
        Proxy proxy;
        Response r = vtest::proxy_request(proxy.port(), request("GET", url));
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.header("X-Template").value_or(""), "noconnect");
    }
    // Trusted through the TLS library's own setting, inherited by the server.
    setenv("SSL_CERT_FILE", certs.file("cert.pem").c_str(), 1);
    Proxy proxy;
    unsetenv("SSL_CERT_FILE");
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    // Two requests on one client connection, both served from the TLS origin.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        conn->send(request("GET", url));
        Response r = vtest::read_response(*conn);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == body);
    }
}

// ---------------------------------------------------------------- framing

TEST(HttpScripted, ResponseFramingTowardsEachClient) {
    const std::vector<std::string> pieces = {"first piece\n", printable(5000, 4), "last\n"};
    const std::string large = printable(300000, 5);
    struct Case {
        const char* name;
        std::string response;  // the origin closes after it
        std::string version;
        // The framing the client must see: chunked, a Content-Length, or neither, which means the
        // body runs to the close.
        bool want_chunked;
        bool want_length;
        bool keep_alive;
        std::string body;
    } cases[] = {
        {"length to 1.1", ok(join(pieces)), "HTTP/1.1", false, true, true, join(pieces)},
        {"chunked to 1.1", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(pieces), "HTTP/1.1",
         true, false, true, join(pieces)},
        {"chunked to 1.0 is held and sent with its length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(pieces), "HTTP/1.0", false, true, true,
         join(pieces)},
        {"until close to 1.1 becomes chunked", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + large, "HTTP/1.1",
         true, false, false, large},
        {"until close to 1.0 stays until close", "HTTP/1.0 200 OK\r\n\r\n" + large, "HTTP/1.0", false, false, false,
         large},
        {"chunked beyond the download buffer to 1.0 runs to the close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({large.substr(0, 100000), large.substr(100000)}),
         "HTTP/1.0", false, false, false, large},
    };
    // With the download buffer at 64k, a 300000-byte chunked body cannot be held whole for a 1.0
    // client, so it runs until the connection closes instead of getting a length.
    Settings s;
    s.maxdbuffer = "64k";
    Proxy proxy(s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new origin for each case; the lambda holds `c` by reference, which stays valid while
        // the origin lives within this iteration.
        ScriptedOrigin origin([&c](ScriptedOrigin& o, Conn& conn, int) {
            if (o.read_request(conn)) conn.send(c.response);
        });
        auto conn = vtest::connect_local(proxy.port());
        ASSERT_TRUE(conn);
        // An HTTP/1.0 request asks for keep-alive explicitly, since 1.0 closes by default; that
        // lets the cases check whether the proxy keeps the connection.
        conn->send(request("GET", origin_url(origin.port(), "/x"), c.version == "HTTP/1.0" ? "Connection: keep-alive\r\n" : "",
                           c.version));
        Response r = vtest::read_response(*conn, false, 10s);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.chunked, c.want_chunked) << r.head;
        EXPECT_EQ(r.has_length, c.want_length) << r.head;
        EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
        // Only cases whose body had a known end can leave the client connection open; a body
        // ending at the close ends the connection too.
        if (c.keep_alive) {
            EXPECT_FALSE(conn->closed_within(200ms)) << "the proxy closed a kept-alive connection";
        }
    }
}

TEST(HttpScripted, StreamsWhileTheOriginSendsButHoldsWhatItMustReframe) {
    // The two 20000-byte parts together make the 40000 bytes the first case's Content-Length
    // announces.
    const std::string first = printable(20000, 6), second = printable(20000, 7);
    Proxy proxy;
    struct Case {
        const char* name;
        std::string head;
        std::string part1, part2;
        std::string version;
        // True when the proxy must pass the first part on before the second exists; false when it
        // must hold the body to re-frame it.
        bool streamed;
    } cases[] = {
        {"length streams", "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n", first, second, "HTTP/1.1", true},
        {"chunked to 1.0 is held", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked({first}, false),
         chunked({second}), "HTTP/1.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The origin sends the header and the first part, then holds back the rest until the test
        // signals, for at most 10 seconds.
        ScriptedOrigin origin([&c](ScriptedOrigin& o, Conn& conn, int) {
            if (!o.read_request(conn)) return;
            conn.send(c.head + c.part1);
            // A wait that runs out leaves the response unfinished, and the read below then fails.
            if (o.wait_signal(10s)) conn.send(c.part2);
        });
        auto conn = vtest::connect_local(proxy.port());
        ASSERT_TRUE(conn);
        conn->send(request("GET", origin_url(origin.port(), "/x"), "", c.version));
        // Bytes are expected within 5 seconds when streaming; when nothing should come, only half
        // a second is spent waiting.
        std::string early = conn->read_some(c.streamed ? 5s : 500ms);
        if (c.streamed) {
            EXPECT_TRUE(has(early, "200 OK")) << "nothing arrived while the origin held back the rest";
        } else {
            EXPECT_EQ(early, "") << "a body to be re-framed went out before it was complete";
        }
        // What was read early is handed back to the connection so read_response parses the whole
        // response from its start.
        conn->pending() = early;
        // Releases the second part only after the early check, so the held case truly had an
        // unfinished body.
        origin.signal();
        Response r = vtest::read_response(*conn);
        ASSERT_TRUE(r.complete);
        EXPECT_TRUE(r.body == first + second);
    }
}

// ---------------------------------------------------------------- keep-alive and the upstream pool

TEST(HttpScripted, TheFirstRequestOfAConnectionWaitsTheConfiguredTime) {
    // An origin that takes the request and never answers: the proxy gives
    // up after the general section's time-out (2 s), already on the first
    // request of a new client connection, not after the built-in 60 s.
    ScriptedOrigin origin([](ScriptedOrigin&, Conn& conn, int) { conn.read_exact(1 << 20, 30s); });
    // The value 2 sets ctimeout, timeout and keeptimeout alike.
    Proxy proxy({.timeout = 2});
    const auto start = std::chrono::steady_clock::now();
    // The client allows 40 seconds, longer than the built-in 60 s is not; the 20-second bound
    // below is what tells the configured time from the default.
    Response r = vtest::proxy_request(proxy.port(), request("GET", origin_url(origin.port(), "/silent")), 40s);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.complete) << r.head;
    // The origin keeps the request unanswered for up to 30 seconds, so finishing under 20 proves
    // the proxy gave up on its own.
    EXPECT_LT(waited, 20s);
}

TEST(HttpScripted, KeepAliveOnBothSidesAndPooledUpstreamReuse) {
    // The origin answers every request on each connection with the same 200.
    ScriptedOrigin origin(ScriptedOrigin::always(ok("pooled\n")));
    Proxy proxy;
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        conn->send(request("GET", origin_url(origin.port(), "/k" + std::to_string(i))));
        Response r = vtest::read_response(*conn);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.body, "pooled\n");
    }
    // Another client takes the pooled upstream connection. The worker pools
    // it only after the response has gone out, and nothing outside shows
    // that moment: the client closes and the pool gets a moment (here and
    // below).
    conn.reset();
    std::this_thread::sleep_for(200ms);
    Response other = vtest::proxy_request(proxy.port(), request("GET", origin_url(origin.port(), "/other")));
    EXPECT_EQ(other.body, "pooled\n");
    // A single upstream connection carried all four requests, the other client's included.
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(origin.requests().size(), 4u);
    // One record per request, three from the first client and one from the second.
    EXPECT_EQ(proxy.wait_records(4).size(), 4u);
}

TEST(HttpScripted, HeaderOnlyAnswersAreLoggedAndKeepTheUpstream) {
    // Any date in the past makes the origin answer 304 below.
    const std::string since = "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n";
    // One origin connection answers everything; a body after a header-only
    // answer would put it out of step with the next request.
    ScriptedOrigin origin([](ScriptedOrigin& o, Conn& conn, int) {
        // Every request on the one connection is answered by what it asks: a HEAD gets a length of
        // 1234 and no body, an If-Modified-Since gets 304, /empty gets 204, anything else a real
        // body.
        while (auto req = o.read_request(conn)) {
            // The HEAD answer announces 1234 bytes but sends none; a proxy that waited for them
            // would stall or read the next answer as body.
            if (req->rfind("HEAD ", 0) == 0)
                conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1234\r\n\r\n");
            else if (has(*req, "If-Modified-Since:"))
                conn.send("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n");
            else if (has(*req, "/empty"))
                conn.send("HTTP/1.1 204 No Content\r\n\r\n");
            else
                conn.send(ok("after\n"));
        }
    });
    Proxy proxy;
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::string extra;
        int status;
    } cases[] = {
        {"HEAD", "HEAD", "/page", "", 200},
        {"304 to If-Modified-Since", "GET", "/page", since, 304},
        {"204", "GET", "/empty", "", 204},
        {"a body after them", "GET", "/page", "", 200},
    };
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        conn->send(request(c.method, origin_url(origin.port(), c.path), c.extra));
        Response r = vtest::read_response(*conn, c.method == "HEAD");
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, c.status) << r.head;
    }
    // No stray bytes follow the last answer, so no header-only answer was given a body on the way.
    EXPECT_EQ(conn->read_some(200ms), "") << "bytes after a header-only answer";
    EXPECT_EQ(origin.connections(), 1) << "a header-only answer cost the upstream connection";

    std::vector<std::string> native = proxy.wait_records(std::size(cases));
    std::vector<std::string> extended = proxy.records("extended.log");
    ASSERT_EQ(native.size(), std::size(cases));
    ASSERT_EQ(extended.size(), std::size(cases));
    // The last case carries a body, so it is left out of the check for a size of 0.
    for (std::size_t i = 0; i + 1 < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string url = origin_url(origin.port(), c.path);
        const std::string status = std::to_string(c.status);
        // The native record shows the status then a size of 0; the extended one quotes the method
        // and URL, then the status and 0.
        EXPECT_TRUE(has(native[i], "/" + status + " 0 " + c.method + " " + url + " ")) << native[i];
        EXPECT_TRUE(has(extended[i], "\"" + c.method + " " + url + "\" " + status + " 0 ")) << extended[i];
    }
}

TEST(HttpScripted, PooledConnectionTheOriginClosedIsReplaced) {
    // The first connection answers once and then closes; the pooled copy
    // is found dead and a new one is made.
    ScriptedOrigin origin([](ScriptedOrigin& o, Conn& conn, int index) {
        if (!o.read_request(conn)) return;
        conn.send(ok("answer " + std::to_string(index) + "\n"));
        // Only the first connection, index 0, stops after one answer; any later connection keeps
        // answering, so the second request is served by a newly made connection.
        if (index > 0)
            while (o.read_request(conn)) conn.send(ok("again\n"));
    });
    Proxy proxy;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        Response r = vtest::proxy_request(proxy.port(), request("GET", origin_url(origin.port(), "/p")));
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.body, "answer " + std::to_string(i) + "\n");
    }
    // One connection that died in the pool and its replacement.
    EXPECT_EQ(origin.connections(), 2);
}

TEST(HttpScripted, RequestTheOriginDroppedOnAPooledConnectionIsSentAgain) {
    // The first connection answers once, then takes the next request and
    // closes without a word: the proxy sends that request again on a new
    // connection.
    ScriptedOrigin origin([](ScriptedOrigin& o, Conn& conn, int index) {
        if (!o.read_request(conn)) return;
        // Any connection after the first answers at once with the retried request.
        if (index > 0) {
            conn.send(ok("second try\n"));
            return;
        }
        conn.send(ok("first\n"));
        // The first connection reads the second request and returns without an answer, so the
        // proxy sees the request dropped.
        o.read_request(conn);
    });
    Proxy proxy;
    Response a = vtest::proxy_request(proxy.port(), request("GET", origin_url(origin.port(), "/a")));
    EXPECT_EQ(a.body, "first\n");
    // The upstream connection goes back to the pool just after the response
    // (see above).
    std::this_thread::sleep_for(200ms);
    Response b = vtest::proxy_request(proxy.port(), request("GET", origin_url(origin.port(), "/b")));
    ASSERT_TRUE(b.complete);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, "second try\n");
    // The dropped connection and the one the request was sent again on.
    EXPECT_EQ(origin.connections(), 2);
    ASSERT_EQ(origin.requests().size(), 3u);
    // The third request the origin saw is the resent /b, so the same request went out a second
    // time on the new connection.
    EXPECT_TRUE(has(origin.requests()[2], "GET /b HTTP/1.1"));
}

TEST(HttpScripted, PostIsNotSentTwiceWhenTheOriginDropsIt) {
    // Every connection reads one request and closes without answering.
    ScriptedOrigin origin([](ScriptedOrigin& o, Conn& conn, int) { o.read_request(conn); });
    Proxy proxy;
    Response r = vtest::proxy_request(
        proxy.port(), request("POST", origin_url(origin.port(), "/form"), "Content-Length: 5\r\n") + "hello");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("X-Template").value_or(""), "noconnect");
    // Unlike the GET in the test before, the POST reached the origin exactly once: a request with
    // a body is not sent again.
    EXPECT_EQ(origin.requests().size(), 1u);
    std::vector<std::string> records = proxy.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(has(records[0], "TCP_CONNECTION_FAILED/503"));
}

// ---------------------------------------------------------------- failures

TEST(HttpScripted, UnreachableAndUnresolvableOrigins) {
    // One proxy handles both cases, so both records land in the same logs in order.
    Proxy proxy;
    // A label longer than 63 characters is refused by the resolver itself,
    // so no query leaves the machine.
    const std::string unresolvable = "http://" + std::string(70, 'a') + ".invalid/";
    struct Case {
        const char* name;
        std::string url;
        std::string page;
    } cases[] = {
        {"nothing listening", origin_url(vtest::free_port(), "/"), "noconnect"},
        {"name does not resolve", unresolvable, "nodns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failure is answered with a 503 built from the named page template.
        Response r = vtest::proxy_request(proxy.port(), request("GET", c.url));
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.header("X-Template").value_or(""), c.page);
    }
    // One record for each failed request, both marked as failed connections.
    std::vector<std::string> records = proxy.wait_records(2);
    ASSERT_EQ(records.size(), 2u);
    for (const std::string& line : records) EXPECT_TRUE(has(line, " TCP_CONNECTION_FAILED/503 ")) << line;
}

TEST(HttpScripted, BodyCutShortNeverLooksComplete) {
    // 600 bytes, fewer than every length the cases promise.
    const std::string part = printable(600, 8);
    struct Case {
        const char* name;
        std::string response;
        std::string version;
        int status;
    } cases[] = {
        {"length, streamed", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + part, "HTTP/1.1", 200},
        {"chunked, streamed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({part}, false),
         "HTTP/1.1", 200},
        {"chunked, held for a 1.0 client",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({part}, false), "HTTP/1.0", 502},
        {"chunk shorter than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + part,
         "HTTP/1.1", 200},
    };
    Proxy proxy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The origin sends the partial response and returns, closing its side, so the proxy meets
        // an end of input mid-body.
        ScriptedOrigin origin([&c](ScriptedOrigin& o, Conn& conn, int) {
            if (o.read_request(conn)) conn.send(c.response);
        });
        auto conn = vtest::connect_local(proxy.port());
        ASSERT_TRUE(conn);
        conn->send(request("GET", origin_url(origin.port(), "/cut"), "", c.version));
        Response r = vtest::read_response(*conn);
        EXPECT_EQ(r.status, c.status) << r.head;
        // When the header already went out as 200, the only way to show the cut is an incomplete
        // body and a closed connection; a held body can still be replaced by a 502 page.
        if (c.status == 200) {
            EXPECT_FALSE(r.complete) << "a cut body reached the client as complete";
        } else {
            EXPECT_EQ(r.header("X-Template").value_or(""), "badresponse");
        }
        // The close tells the client the body ended early; keeping the connection open would leave
        // it waiting for bytes that never come.
        EXPECT_TRUE(conn->closed_within(5s)) << "the client connection stayed open after a cut body";
    }
}

TEST(HttpScripted, UnusableResponsesGetTheBadResponsePage) {
    struct Case {
        const char* name;
        std::string response;
        // When false the origin keeps the connection and answers each request the same way.
        bool close = false;  // the origin closes after it
    } cases[] = {
        {"length and chunked together",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"garbage status line", "HELLO THERE\r\nContent-Length: 2\r\n\r\nhi"},
        {"status not a number", "HTTP/1.1 2xx OK\r\nContent-Length: 2\r\n\r\nhi"},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi!"},
        {"header cut off by the close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", true},
    };
    Proxy proxy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin origin([&c](ScriptedOrigin& o, Conn& conn, int) {
            // Loops while a request arrives within 2 seconds and the answer is sent; a closing
            // case stops after the first answer.
            while (o.read_request(conn, 2s) && conn.send(c.response) && !c.close) {
            }
        });
        // Two requests per case; two origin connections afterwards show the first was not reused.
        for (int i = 0; i < 2; i++) {
            Response r = vtest::proxy_request(proxy.port(), request("GET", origin_url(origin.port(), "/bad")));
            ASSERT_TRUE(r.complete);
            EXPECT_EQ(r.status, 502);
            EXPECT_EQ(r.header("X-Template").value_or(""), "badresponse");
        }
        // The upstream connection that carried it was not kept.
        EXPECT_EQ(origin.connections(), 2);
    }
    // Two records for each of the five cases, all logged as 502 misses.
    std::vector<std::string> records = proxy.wait_records(2 * std::size(cases));
    for (const std::string& line : records) EXPECT_TRUE(has(line, " TCP_MISS/502 ")) << line;
}

// An upstream failure whose page cannot be made (its template's program
// writes nothing) is still answered: its status, bare, and the connection
// closes.
TEST(HttpScripted, AnUpstreamFailureWithoutItsPageGetsItsStatusBare) {
    // A page template whose type is program; with no path set its program writes nothing, so the
    // page cannot be made.
    auto program_template = [](const std::string& name) {
        return "<template><enabled>true</enabled><comment></comment><ldapprofiles></ldapprofiles><profiles>"
               "</profiles><name>" + name + "</name><file>true</file><mimetype>text/html</mimetype><code>200</code>"
               "<type>program</type><parse>false</parse></template>";
    };
    Settings s;
    // Both templates the upstream failures below would use are replaced this way.
    s.sections = "  <templates><path></path>" + program_template("badresponse") + program_template("noconnect") +
                 "</templates>\n";
    Proxy proxy(s);
    struct Case {
        const char* name;
        const char* method;
        std::string extra;  // request lines
        std::string body;
        // How the origin treats the one request it reads.
        std::function<void(ScriptedOrigin&, Conn&)> origin;
        int status;
        const char* record;
    } cases[] = {
        {"an unusable response", "GET", "", "",
         [](ScriptedOrigin& o, Conn& conn) {
             if (o.read_request(conn)) conn.send("HELLO THERE\r\n\r\n");
         },
         502, " TCP_MISS/502 "},
        {"a POST the origin dropped", "POST", "Content-Length: 5\r\n", "hello",
         [](ScriptedOrigin& o, Conn& conn) { o.read_request(conn); }, 503, " TCP_CONNECTION_FAILED/503 "},
    };
    // The proxy is shared across cases, so the expected count of records grows by one each time.
    std::size_t records = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin origin([&c](ScriptedOrigin& o, Conn& conn, int) { c.origin(o, conn); });
        auto conn = vtest::connect_local(proxy.port());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(request(c.method, origin_url(origin.port(), "/x"), c.extra) + c.body));
        Response r = vtest::read_response(*conn);
        ASSERT_TRUE(r.complete) << "no answer: " << r.head;
        EXPECT_EQ(r.status, c.status) << r.head;
        EXPECT_EQ(r.body, "");
        // With no page to send, the bare status ends the exchange and the client connection
        // closes.
        EXPECT_TRUE(conn->closed_within(5s)) << "the client connection stayed open";
        std::vector<std::string> lines = proxy.wait_records(++records);
        ASSERT_EQ(lines.size(), records);
        EXPECT_TRUE(has(lines.back(), c.record)) << lines.back();
    }
}

TEST(HttpScripted, HopByHopLinesStayOnTheirHop) {
    ScriptedOrigin origin([](ScriptedOrigin& o, Conn& conn, int) {
        if (!o.read_request(conn)) return;
        // The origin names X-Private in its Connection line, so that line is hop-by-hop as well
        // and must go with the standard ones, while X-Kept must pass.
        conn.send("HTTP/1.1 200 OK\r\nConnection: X-Private, keep-alive\r\nX-Private: p\r\nKeep-Alive: timeout=5\r\n"
                  "Trailer: X-Sum\r\nUpgrade: h2c\r\nProxy-Connection: keep-alive\r\nX-Kept: k\r\nContent-Length: 2\r\n\r\nok");
    });
    Proxy proxy;
    Response r = vtest::proxy_request(
        proxy.port(), request("GET", origin_url(origin.port(), "/h"),
                              "Connection: X-Secret, keep-alive\r\nX-Secret: s\r\nKeep-Alive: 300\r\nTE: trailers\r\n"
                              "Trailer: X-Sum\r\nUpgrade: websocket\r\nProxy-Authorization: Basic Zm9vOmJhcg==\r\n"
                              "X-Normal: n\r\n"));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.header("X-Kept").value_or(""), "k");
    // None of the response's hop-by-hop lines reach the client.
    for (const char* name : {"X-Private", "Keep-Alive", "Trailer", "Upgrade", "Connection"})
        EXPECT_FALSE(r.header(name)) << name << " reached the client";

    ASSERT_EQ(origin.requests().size(), 1u);
    vtest::ReceivedRequest sent = vtest::parse_request(origin.requests()[0]);
    EXPECT_EQ(sent.header("X-Normal").value_or(""), "n");
    // The request's hop-by-hop lines, X-Secret named by its Connection line and the proxy's own
    // credentials, must not reach the origin.
    for (const char* name : {"X-Secret", "Keep-Alive", "TE", "Trailer", "Upgrade", "Proxy-Authorization",
                             "Proxy-Connection"})
        EXPECT_FALSE(sent.header(name)) << name << " reached the origin:\n" << sent.head;
}

TEST(HttpScripted, InterimAnswersBeforeTheFinalOneAreDropped) {
    const std::string body = "the real answer\n";
    // A 103 carrying two Link lines that belong only to that interim answer.
    const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n"
                              "Link: </script.js>; rel=preload; as=script\r\n\r\n";
    std::string endless;
    // Forty interim answers in a row, more than the proxy is expected to accept before the final
    // one.
    for (int i = 0; i < 40; i++) endless += "HTTP/1.1 102 Processing\r\n\r\n";
    struct Case {
        const char* name;
        std::string interim;    // sent ahead of the final answer
        std::string extra = ""; // request lines
        int status = 200;       // what the client gets
    } cases[] = {
        {"103 with Link lines", hints},
        {"two in a row", "HTTP/1.1 102 Processing\r\n\r\n" + hints},
        {"a 1xx nobody knows", "HTTP/1.1 199 Whatever\r\nX-Note: n\r\n\r\n"},
        {"while the upstream is asked to expect", hints, "Expect: 100-continue\r\n"},
        {"101 nobody asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", "", 502},
        {"more than a few dozen", endless, "", 502},
    };
    Proxy proxy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures by reference; `c` and `body` stay valid while this origin lives.
        ScriptedOrigin origin([&](ScriptedOrigin& o, Conn& conn, int) {
            if (o.read_request(conn)) conn.send(c.interim + ok(body));
        });
        auto conn = vtest::connect_local(proxy.port());
        ASSERT_TRUE(conn);
        conn->send(request("GET", origin_url(origin.port(), "/hints"), c.extra));
        // The client sees the final answer first: nothing interim reaches it.
        Response r = vtest::read_response(*conn, false, 10s, true);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.status == 200) {
            EXPECT_TRUE(r.body == body) << r.body.size() << " bytes";
            // The Link lines of the interim answer must not be merged into the final one.
            EXPECT_FALSE(r.header("Link"));
            EXPECT_FALSE(conn->closed_within(200ms)) << "the proxy closed a kept-alive connection";
        } else {
            EXPECT_EQ(r.header("X-Template").value_or(""), "badresponse");
        }
    }
    // One record per case, each with the status the client got.
    std::vector<std::string> records = proxy.wait_records(std::size(cases));
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); i++)
        EXPECT_TRUE(has(records[i], "/" + std::to_string(cases[i].status) + " ")) << records[i];
}

TEST(HttpScripted, MaxForwardsRunOutIsAnsweredByTheProxy) {
    // The proxy answers OPTIONS and TRACE itself when Max-Forwards is 0, and otherwise passes them
    // on with the value lowered by one; other methods and values that are not a number pass
    // unchanged.
    struct Case {
        const char* name;
        std::string method;
        std::string max_forwards;  // the request's line value
        int status;                // what the client gets
        std::string arrives_as;    // the value at the origin; "" when nothing reaches it
    } cases[] = {
        {"OPTIONS at 0", "OPTIONS", "0", 200, ""},
        {"TRACE at 0", "TRACE", "0", 405, ""},
        {"OPTIONS at 5", "OPTIONS", "5", 200, "4"},
        {"TRACE at 1", "TRACE", "1", 200, "0"},
        {"malformed goes on unchanged", "OPTIONS", "zero", 200, "zero"},
        {"GET ignores it", "GET", "0", 200, "0"},
    };
    // All cases share one client connection, so the proxy's own answers must be framed to keep it
    // in step.
    Proxy proxy;
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh origin per case keeps its request count at zero or one.
        ScriptedOrigin origin(ScriptedOrigin::always(ok("relayed")));
        conn->send(request(c.method, origin_url(origin.port(), "/mf"), "Max-Forwards: " + c.max_forwards + "\r\n"));
        Response r = vtest::read_response(*conn);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.arrives_as.empty()) {
            // The proxy's own answer has an empty body with a length of 0.
            EXPECT_EQ(r.header("Content-Length").value_or(""), "0") << r.head;
            EXPECT_EQ(r.body, "");
            std::string allow = r.header("Allow").value_or("");
            EXPECT_TRUE(has(allow, "GET") && has(allow, "OPTIONS")) << r.head;
            // OPTIONS answers list TRACE as allowed; the 405 to TRACE leaves it out of Allow.
            EXPECT_EQ(has(allow, "TRACE"), c.method == "OPTIONS") << r.head;
            // No connection means the request stopped at the proxy.
            EXPECT_EQ(origin.connections(), 0) << "the origin was reached";
        } else {
            EXPECT_EQ(r.body, "relayed");
            ASSERT_EQ(origin.requests().size(), 1u);
            EXPECT_EQ(vtest::parse_request(origin.requests()[0]).header("Max-Forwards").value_or(""), c.arrives_as);
        }
    }
    // Each case leaves one record; the proxy's own answers with size 0.
    std::vector<std::string> records = proxy.wait_records(std::size(cases));
    ASSERT_EQ(records.size(), std::size(cases));
    // Only the first two cases are the proxy's own answers; their records show size 0 and name the
    // proxy itself in the hierarchy field instead of an origin address.
    for (std::size_t i = 0; i < 2; i++)
        EXPECT_TRUE(has(records[i], "/" + std::to_string(cases[i].status) + " 0 " + cases[i].method + " ") &&
                    has(records[i], " DIRECT/velostrim "))
            << records[i];
}

// ---------------------------------------------------------------- request bodies

TEST(HttpScripted, RequestBodiesReachTheOriginByteForByte) {
    // Fits within the 64k upload buffer, so it is held; the 200000-byte body does not and is
    // relayed.
    const std::string small = vtest::random_bytes(1000, 9);
    const std::string large = vtest::random_bytes(200000, 10);
    struct Case {
        const char* name;
        std::string extra;
        std::string body_on_wire;
        std::string body;
        bool origin_chunked;
    } cases[] = {
        {"length, held", "Content-Length: 1000\r\n", small, small, false},
        {"length, relayed", "Content-Length: 200000\r\n", large, large, false},
        {"chunked, held and sent with its length", "Transfer-Encoding: chunked\r\n",
         chunked({small.substr(0, 300), small.substr(300)}), small, false},
        {"chunked, relayed chunked", "Transfer-Encoding: chunked\r\n",
         chunked({large.substr(0, 50000), large.substr(50000, 50000), large.substr(100000)}), large, true},
    };
    Settings s;
    // A small upload buffer decides which request bodies are held whole and which are streamed.
    s.maxubuffer = "64k";
    Proxy proxy(s);
    ScriptedOrigin origin(ScriptedOrigin::always(ok("got it")));
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    for (std::size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The body follows the header directly in one send, on the same client connection as the
        // earlier cases.
        conn->send(request("POST", origin_url(origin.port(), "/up"), c.extra) + c.body_on_wire);
        Response r = vtest::read_response(*conn);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.body, "got it");
        ASSERT_EQ(origin.requests().size(), i + 1);
        vtest::ReceivedRequest got = vtest::parse_request(origin.requests()[i]);
        EXPECT_EQ(got.chunked, c.origin_chunked) << got.head;
        // A body the proxy held is sent on with a Content-Length equal to its decoded size, even
        // when the client sent it chunked.
        if (!c.origin_chunked) {
            EXPECT_EQ(got.header("Content-Length").value_or(""), std::to_string(c.body.size()));
        }
        EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes";
    }
    // The client connection is still in step: one more request on it.
    conn->send(request("GET", origin_url(origin.port(), "/after")));
    EXPECT_EQ(vtest::read_response(*conn).body, "got it");
}

// The client waits for 100 Continue before sending its body; the proxy must give it, not the
// origin.
TEST(HttpScripted, ExpectContinueIsAnsweredByTheProxy) {
    ScriptedOrigin origin(ScriptedOrigin::always(ok("done")));
    Proxy proxy;
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    conn->send(request("POST", origin_url(origin.port(), "/e"), "Content-Length: 5\r\nExpect: 100-continue\r\n"));
    // Reads only an interim header, for at most 3 seconds; the body has not been sent yet.
    Response interim = vtest::read_response(*conn, true, 3s, true);
    EXPECT_EQ(interim.status, 100) << "no 100 Continue within the client's patience";
    conn->send("hello");
    Response r = vtest::read_response(*conn);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, "done");
    ASSERT_EQ(origin.requests().size(), 1u);
    vtest::ReceivedRequest got = vtest::parse_request(origin.requests()[0]);
    EXPECT_EQ(got.body, "hello");
    // The origin gets the body without the Expect line, since the proxy already answered it.
    EXPECT_FALSE(got.header("Expect"));
}

// ---------------------------------------------------------------- codings

TEST(HttpScripted, BodyCodedOnlyBecauseTheProxyAskedIsDecoded) {
    // Printable text compresses well below 64k; the random bytes do not, so their gzip form stays
    // larger than the download buffer.
    const std::string small = printable(20000, 11);
    const std::string large = vtest::random_bytes(300000, 12);
    const std::string small_gz = gzip_tool(small, false), large_gz = gzip_tool(large, false);
    Settings s;
    s.compressin = true;
    // The 64k buffer decides that the small coded body is held and decoded whole, while the large
    // one is decoded while it travels and goes out chunked.
    s.maxdbuffer = "64k";
    Proxy proxy(s);
    struct Case {
        const char* name;
        const std::string* gz;
        const std::string* plain;
        bool chunked_out;
    } cases[] = {
        {"held and decoded", &small_gz, &small, false},
        {"decoded on its way", &large_gz, &large, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin origin([&c](ScriptedOrigin& o, Conn& conn, int) {
            auto req = o.read_request(conn);
            if (!req) return;
            // The origin codes its answer only when the proxy's request asks for gzip; otherwise
            // it sends a marker text that fails the body check.
            if (has(*req, "Accept-Encoding: gzip"))
                conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: " +
                          std::to_string(c.gz->size()) + "\r\n\r\n" + *c.gz);
            else
                conn.send(ok("the proxy did not ask for gzip"));
        });
        Response r = vtest::proxy_request(proxy.port(), request("GET", origin_url(origin.port(), "/z")));
        ASSERT_TRUE(r.complete) << r.head;
        // The client did not ask for gzip, so the body must arrive decoded and without a coding
        // line.
        EXPECT_FALSE(r.header("Content-Encoding")) << r.head;
        EXPECT_EQ(r.chunked, c.chunked_out);
        EXPECT_TRUE(r.body == *c.plain) << r.body.size() << " bytes: " << r.body.substr(0, 60);
    }
}

}  // namespace

// Socket over loopback TCP: line reading, push-back, timeouts, queued
// writes, callbacks, bandwidth buckets, and TLS with certificate checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "log/log.h"
#include "log_capture.h"
#include "net/atom.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class SocketTest : public vtest::LogCaptureTest {
};

int listen_loopback(int* port) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 8) != 0) {
        close(l);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return l;
}

using vtest::connect_loopback;

// Two connected loopback TCP descriptors: `ours` for the Socket under test,
// `peer` driven by the test.
struct TcpPair {
    int ours = -1;
    int peer = -1;
    TcpPair() {
        int port = 0;
        int l = listen_loopback(&port);
        if (l < 0) return;
        ours = connect_loopback(port);
        peer = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
    }
    ~TcpPair() {
        if (peer >= 0) close(peer);
        if (ours >= 0) close(ours);
    }
    // Hands `ours` to a Socket, which closes it.
    int release() {
        int fd = ours;
        ours = -1;
        return fd;
    }
};

void send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

bool readable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Reads from `fd` until `count` bytes arrived or 10 seconds passed.
std::string recv_count(int fd, std::size_t count) {
    std::string got;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    char block[65536];
    while (got.size() < count && Clock::now() < deadline) {
        if (!readable(fd, 100)) continue;
        ssize_t n = recv(fd, block, std::min(sizeof block, count - got.size()), 0);
        if (n <= 0) break;
        got.append(block, static_cast<std::size_t>(n));
    }
    return got;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST_F(SocketTest, LinesAcrossEveryReadBoundary) {
    const std::string message = "GET / HTTP/1.1\r\nHost: a\r\n\r\nX-tail";
    const std::vector<std::string> lines = {"GET / HTTP/1.1\r\n", "Host: a\r\n", "\r\n"};
    for (std::size_t split = 0; split <= message.size(); split++) {
        SCOPED_TRACE("split at " + std::to_string(split));
        TcpPair p;
        ASSERT_GE(p.peer, 0);
        Socket s(p.release());
        if (split > 0) {
            send_all(p.peer, message.substr(0, split));
            // Pull the first part in alone, so the second arrives in a later read.
            ASSERT_EQ(s.Read(nullptr, -1, 5), static_cast<ssize_t>(split));
        }
        send_all(p.peer, message.substr(split));
        shutdown(p.peer, SHUT_WR);

        std::vector<std::string> got;
        char line[256];
        ssize_t n = 0;
        for (int i = 0; i < 10 && (n = s.GetLine(line, sizeof line, 5)) > 0; i++)
            got.emplace_back(line, static_cast<std::size_t>(n));
        EXPECT_EQ(n, 0);  // peer closed
        EXPECT_EQ(got, lines);
        // The unterminated last line stays buffered.
        Filebuf rest;
        EXPECT_EQ(s.XfertoFilebuf(&rest, 0), 6u);
        EXPECT_EQ(std::string(rest.data, rest.size), "X-tail");
        EXPECT_EQ(s.rbuf_len, 0u);
        EXPECT_FALSE(s.failed);
    }
}

TEST_F(SocketTest, GetLineCutsToTheDestination) {
    TcpPair p;
    Socket s(p.release());
    send_all(p.peer, "HELLO WORLD\r\nABCD\nnext\nskipped line\nlast\n");

    char dest[16];
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(s.GetLine(dest, 5, 5), 5);
    EXPECT_STREQ(dest, "HELL");

    // A line that exactly fills the destination keeps the zero inside it.
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(s.GetLine(dest, 5, 5), 5);
    EXPECT_STREQ(dest, "ABCD");
    EXPECT_EQ(dest[5], '#');

    EXPECT_EQ(s.GetLine(dest, sizeof dest, 5), 5);
    EXPECT_STREQ(dest, "next\n");

    // size -1 only discards; the line was already buffered, so no read happened.
    EXPECT_EQ(s.GetLine(nullptr, -1, 5), 0);
    EXPECT_EQ(s.GetLine(dest, sizeof dest, 5), 5);
    EXPECT_STREQ(dest, "last\n");
}

TEST_F(SocketTest, OverlongLineIsRefused) {
    TcpPair p;
    Socket s(p.release());
    std::thread writer([fd = p.peer] { send_all(fd, std::string(SOCKET_LINE_MAX + 5000, 'a')); });
    char dest[100];
    ssize_t n = s.GetLine(dest, sizeof dest, 5);
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(s.rbuf_len, 0u);
    EXPECT_TRUE(logged("line longer than 131072 bytes refused")) << log_text();
    shutdown(p.peer, SHUT_RDWR);  // lets the writer finish whatever is unread
    writer.join();
}

TEST_F(SocketTest, PushFrontComesFirst) {
    TcpPair p;
    Socket s(p.release());
    send_all(p.peer, "world\n");
    EXPECT_EQ(s.PushFront("lo ", 3), 0u);
    EXPECT_EQ(s.PushFront("hel", 3), 3u);
    char line[64];
    EXPECT_EQ(s.GetLine(line, sizeof line, 5), 12);
    EXPECT_STREQ(line, "hello world\n");

    // Pushed-back bytes that contain a line feed end the next line early.
    s.PushFront("a\nb", 3);
    EXPECT_EQ(s.GetLine(line, sizeof line, 5), 2);
    EXPECT_STREQ(line, "a\n");
    char two[2];
    EXPECT_EQ(s.Read(two, 1), 1);
    EXPECT_EQ(two[0], 'b');
}

int count_event(void* arg, int length, const char* bytes) {
    auto* seen = static_cast<std::vector<std::string>*>(arg);
    seen->emplace_back(bytes ? std::string(bytes, static_cast<std::size_t>(length))
                             : "<" + std::to_string(length) + ">");
    return 0;
}

int refuse(void* arg, int, const char*) {
    (*static_cast<int*>(arg))++;
    return -1;
}

TEST_F(SocketTest, ReadTakesReadAheadFirst) {
    TcpPair p;
    Socket s(p.release());
    std::vector<std::string> events;
    s.CallBackAdd(count_event, &events, SOCKET_EVENT_READ | SOCKET_EVENT_ERROR);
    s.PushFront("abcd", 4);
    send_all(p.peer, "0123456789ABCDEFGHIJ");
    ASSERT_TRUE(readable(s.fd, 5000));
    char buf[10];
    EXPECT_EQ(s.Read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "abcd012345");
    EXPECT_EQ(s.rbuf_len, 14u);
    EXPECT_EQ(events, std::vector<std::string>{"abcd012345"});
    EXPECT_EQ(s.bytes_in, 20u);

    // Satisfied from the read-ahead alone.
    EXPECT_EQ(s.Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(events.size(), 2u);

    // A refusing callback turns the read into a failure, though the bytes
    // were copied.
    int refused = 0;
    s.CallBackAdd(refuse, &refused, SOCKET_EVENT_READ);
    EXPECT_EQ(s.Read(buf, 3), -1);
    EXPECT_EQ(std::string(buf, 3), "ABC");
    EXPECT_EQ(refused, 1);
}

TEST_F(SocketTest, ReadTimeoutAndPeerClose) {
    TcpPair p;
    Socket s(p.release());
    char buf[10];
    auto t0 = Clock::now();
    EXPECT_EQ(s.Read(buf, sizeof buf, 1), -1);
    auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 5000);
    EXPECT_FALSE(s.failed);

    send_all(p.peer, "late");
    EXPECT_EQ(s.Read(buf, sizeof buf, 5), 4);

    close(p.peer);
    p.peer = -1;
    EXPECT_EQ(s.Read(buf, sizeof buf, 5), 0);
    EXPECT_EQ(s.GetLine(buf, sizeof buf, 5), 0);
}

TEST_F(SocketTest, CallbacksInOrderAndAbort) {
    Socket s;
    std::vector<std::string> seen;
    int refused = 0;
    int first = s.CallBackAdd(refuse, &refused, SOCKET_EVENT_WRITE);
    int second = s.CallBackAdd(count_event, &seen, SOCKET_EVENT_WRITE | SOCKET_EVENT_READ);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(s.CallBackEvent(SOCKET_EVENT_WRITE, 2, "ab"), -1);
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(seen.empty());
    // The refusing callback does not listen to reads.
    EXPECT_EQ(s.CallBackEvent(SOCKET_EVENT_READ, 2, "cd"), 0);
    EXPECT_EQ(seen, std::vector<std::string>{"cd"});

    s.CallBackMaskSet(first, 0);
    EXPECT_EQ(s.CallBackMaskGet(first), 0);
    EXPECT_EQ(s.CallBackEvent(SOCKET_EVENT_WRITE, 1, "e"), 0);
    EXPECT_EQ(s.CallBackRemove(second), 1);
    EXPECT_EQ(s.CallBackEvent(SOCKET_EVENT_READ, 1, "f"), 0);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(s.CallBackAdd(count_event, &seen, 0), 2);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(s.CallBackRemove(second), testing::ExitedWithCode(1), "");
}

TEST_F(SocketTest, FrozenWritesWaitForFlush) {
    TcpPair p;
    Socket s(p.release());
    std::vector<std::string> events;
    s.CallBackAdd(count_event, &events, SOCKET_EVENT_WRITE);
    s.Freeze(true);
    EXPECT_EQ(s.Write("hello", 5), 0);
    EXPECT_EQ(s.PutSock(" %s %d", "world", 42), 0);
    EXPECT_EQ(s.wbuf_len, 14u);
    EXPECT_EQ(events, (std::vector<std::string>{"hello", " world 42"}));
    EXPECT_FALSE(readable(p.peer, 50));
    EXPECT_EQ(s.bytes_out, 0u);

    s.Flush();
    EXPECT_FALSE(s.frozen);
    EXPECT_EQ(s.wbuf_len, 0u);
    EXPECT_EQ(recv_count(p.peer, 14), "hello world 42");
    EXPECT_EQ(s.bytes_out, 14u);
}

TEST_F(SocketTest, PendingDataIsFlushed) {
    TcpPair p;
    Socket s(p.release());
    const std::string data = pattern(8 * 1024 * 1024);
    // Nobody reads yet: the kernel takes what it can, the rest is queued.
    ssize_t sent = s.Write(data.data(), static_cast<ssize_t>(data.size()));
    ASSERT_GE(sent, 0);
    EXPECT_LT(static_cast<std::size_t>(sent), data.size());
    EXPECT_EQ(s.wbuf_len, data.size() - static_cast<std::size_t>(sent));

    std::string received;
    std::thread reader([&] { received = recv_count(p.peer, data.size()); });
    s.Flush();
    reader.join();
    EXPECT_EQ(s.wbuf_len, 0u);
    EXPECT_EQ(s.bytes_out, data.size());
    EXPECT_TRUE(received == data);
    EXPECT_FALSE(s.failed);

    // Filebufs go out whole.
    Filebuf b;
    b.Add("filebuf body", 12);
    EXPECT_EQ(s.WriteFilebuf(b), 12);
    EXPECT_EQ(recv_count(p.peer, 12), "filebuf body");
}

TEST_F(SocketTest, WritingToAClosedPeerFailsWithoutSignal) {
    TcpPair p;
    Socket s(p.release());
    close(p.peer);
    p.peer = -1;
    // The first send may still be accepted; the reset makes a later one fail.
    // A SIGPIPE would end this test program.
    ssize_t r = 0;
    for (int i = 0; i < 200 && r != -1; i++) {
        r = s.Write("data", 4);
        if (r != -1) readable(s.fd, 10);  // give the reset time to arrive
    }
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(s.failed);
    EXPECT_TRUE(logged("[socket write.")) << log_text();
    char buf[4];
    EXPECT_LE(s.Read(buf, sizeof buf, 1), 0);
}

TEST_F(SocketTest, BucketArithmetic) {
    auto* g = new LimitGroup(1000);
    EXPECT_EQ(g->quantum, 100);
    const auto t0 = LimitClock::now();
    {
        std::lock_guard<std::mutex> guard(g->lock);
        struct Step {
            const char* name;
            int add;       // counted before the decision
            int at_ms;     // time of the decision
            int allow;
            long wait_us;
        } steps[] = {
            {.name = "idle bucket opens a slot", .add = 0, .at_ms = 0, .allow = 100, .wait_us = 0},
            {.name = "part used", .add = 40, .at_ms = 10, .allow = 60, .wait_us = 0},
            {.name = "used up: wait out the slot", .add = 60, .at_ms = 30, .allow = 100, .wait_us = 70000},
            {.name = "99 ms is still the same slot", .add = 0, .at_ms = 99, .allow = 100, .wait_us = 1000},
            {.name = "after 99 ms a new slot", .add = 0, .at_ms = 100, .allow = 100, .wait_us = 0},
            {.name = "new slot counts afresh", .add = 30, .at_ms = 150, .allow = 70, .wait_us = 0},
        };
        for (const auto& st : steps) {
            SCOPED_TRACE(st.name);
            g->used += st.add;  // what Incr does, without taking the lock again
            auto pace = g->Decide(t0 + milliseconds(st.at_ms));
            EXPECT_EQ(pace.allow, st.allow);
            EXPECT_EQ(pace.wait.count(), st.wait_us);
        }
        // After the wait, the caller opens the next slot.
        g->used = 100;  // slot opened at 100 ms
        auto pace = g->Decide(t0 + milliseconds(170));
        EXPECT_EQ(pace.wait.count(), 30000);
        EXPECT_EQ(g->StartSlot(t0 + milliseconds(200)), 100);
        EXPECT_EQ(g->used, 0);
        g->used = 10;
        EXPECT_EQ(g->Decide(t0 + milliseconds(290)).allow, 90);
    }
    EXPECT_EQ(g->Incr(25), 35);
    limitgroup_release(g);

    // What a sender is given is taken from the slot at once, no more than it
    // wants; what it did not move goes back, so two senders deciding
    // together never both get the same room.
    auto* shared = new LimitGroup(1000);
    EXPECT_EQ(limit_throttle(shared, 30), 30);
    EXPECT_EQ(limit_throttle(shared, 500), 70);
    limit_settle(shared, 70, 20);
    EXPECT_EQ(shared->used, 50);
    limit_settle(shared, 30, 0);
    EXPECT_EQ(shared->used, 20);
    limit_settle(shared, 0, 1000);  // moved beyond what it was given: counted
    EXPECT_EQ(shared->used, 1020);
    limit_settle(shared, 5000, 0);  // never below an empty slot
    EXPECT_EQ(shared->used, 0);
    limitgroup_release(shared);

    // Below 10 bytes per second the quantum is 0, which never paces.
    for (unsigned rate : {0u, 5u, 9u}) {
        SCOPED_TRACE(rate);
        auto* slow = new LimitGroup(rate);
        EXPECT_EQ(slow->quantum, 0);
        slow->Incr(100000);
        auto pace = slow->Decide(LimitClock::now());
        EXPECT_EQ(pace.allow, 0);
        EXPECT_EQ(pace.wait.count(), 0);
        EXPECT_EQ(limit_throttle(slow), 0);
        limitgroup_release(slow);
    }
    EXPECT_EQ(limit_throttle(nullptr), 0);
}

TEST_F(SocketTest, SocketsShareTheirBucket) {
    int live = limitgroup_live();
    auto* g = new LimitGroup(1000);
    TcpPair pa, pb;
    auto a = std::make_unique<Socket>(pa.release());
    Socket b(pb.release());
    a->SetRate(nullptr, g);
    b.SetRate(nullptr, g);
    limitgroup_release(g);  // the creator's reference
    EXPECT_EQ(g->refs.count(), 2);

    // Quantum 100: a write of 250 bytes sends 100 and queues 150.
    std::string data = pattern(250);
    EXPECT_EQ(a->Write(data.data(), 250), 100);
    EXPECT_EQ(a->wbuf_len, 150u);
    EXPECT_EQ(recv_count(pa.peer, 100), data.substr(0, 100));

    // The other socket of the group finds the slot used up.
    {
        std::lock_guard<std::mutex> guard(g->lock);
        EXPECT_EQ(g->used, 100);
        auto pace = g->Decide(g->slot_start + milliseconds(10));
        EXPECT_EQ(pace.wait.count(), 90000);
    }
    EXPECT_EQ(b.Throttle(0), 0);  // reading is not paced

    a.reset();
    EXPECT_EQ(g->refs.count(), 1);
    EXPECT_EQ(limitgroup_live(), live + 1);
    b.SetRate(nullptr, nullptr);  // the last reference
    EXPECT_EQ(limitgroup_live(), live);
}

TEST_F(SocketTest, PacedTransferTakesItsTime) {
    TcpPair p;
    Socket s(p.release());
    auto* g = new LimitGroup(20000);  // 2000 bytes per 100 ms slot
    s.SetRate(nullptr, g);
    limitgroup_release(g);
    const std::string data = pattern(10000);
    std::string received;
    std::thread reader([&] { received = recv_count(p.peer, data.size()); });
    auto t0 = Clock::now();
    s.Write(data.data(), static_cast<ssize_t>(data.size()));
    s.Flush();
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
    reader.join();
    EXPECT_TRUE(received == data);
    // Five slices: the first at once, each later one a slot after the last.
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 5000);
}

TEST_F(SocketTest, BuffersFollowTheGrowthRule) {
    Socket s;
    s.Resize(10, 0);
    EXPECT_EQ(s.rbuf_capacity, 65536u);
    s.Resize(200000, 1);
    EXPECT_EQ(s.wbuf_capacity, 262144u);
    EXPECT_EQ(s.wbuf_len, 200000u);
    s.Resize(100, 1);
    EXPECT_EQ(s.wbuf_capacity, 65536u);
    s.Clear(0);
    EXPECT_EQ(s.rbuf_len, 0u);
    EXPECT_NE(s.rbuf, nullptr);  // small storage is kept for reuse
    s.Resize(70000, 0);
    s.Clear(0);
    EXPECT_EQ(s.rbuf, nullptr);  // large storage is returned
    std::memcpy(s.wbuf, "queued", 6);
    s.Resize(6, 1);
    Filebuf f;
    EXPECT_EQ(s.XfertoFilebuf(&f, 1), 6u);
    EXPECT_EQ(std::string(f.data, f.size), "queued");
    EXPECT_EQ(s.wbuf, nullptr);
    EXPECT_EQ(s.XfertoFilebuf(nullptr, 1), 0u);
}

// ---- TLS --------------------------------------------------------------------

// A self-signed certificate for "localhost" and 127.0.0.1, made once.
class TlsTest : public SocketTest {
protected:
    static void SetUpTestSuite() {
        dir = new vtest::TempDir();
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                          " -keyout " + dir->file("key.pem") + " -out " + dir->file("cert.pem") +
                          " -days 2 -subj /CN=localhost"
                          " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
        made = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        SocketTest::SetUp();
        ASSERT_TRUE(made) << "openssl could not make a test certificate";
    }
    void TearDown() override {
        tls_client_trust("", "");
        SocketTest::TearDown();
    }
    static std::string cert() { return dir->file("cert.pem"); }
    static std::string key() { return dir->file("key.pem"); }

    static vtest::TempDir* dir;
    static bool made;
};
vtest::TempDir* TlsTest::dir = nullptr;
bool TlsTest::made = false;

// Serves one TLS connection on a loopback port: answers the line "ping" with
// "pong", then `extra` bytes in one write, then waits for the client to
// close. Every blocking step has a 10 second limit.
class TlsServer {
public:
    TlsServer(const std::string& cert, const std::string& key, std::size_t extra = 0, bool hang_up = false)
        : extra_(extra), hang_up_(hang_up) {
        listener_ = listen_loopback(&port_);
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        thread_.join();
        SSL_CTX_free(ctx_);
        close(listener_);
    }
    int port() const { return port_; }
    std::string servername;  // SNI the client sent; read after handshake_ok
    std::atomic<bool> handshake_ok{false};

private:
    void serve() {
        if (!readable(listener_, 10000)) return;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* s = SSL_new(ctx_);
        SSL_set_fd(s, fd);
        if (SSL_accept(s) == 1) {
            const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
            servername = name ? name : "";
            handshake_ok = true;
            char line[64];
            int n = SSL_read(s, line, sizeof line);
            if (n == 5 && std::string(line, 5) == "ping\n") {
                std::string reply = "pong\n" + std::string(extra_, 'z');
                SSL_write(s, reply.data(), static_cast<int>(reply.size()));
                while (!hang_up_ && SSL_read(s, line, sizeof line) > 0) {
                }
            }
        }
        SSL_free(s);
        close(fd);
        ERR_clear_error();
    }

    std::size_t extra_;
    bool hang_up_;
    int listener_ = -1;
    int port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
};

TEST_F(TlsTest, VerifiesTheServer) {
    struct Case {
        const char* name;
        bool trust;
        const char* host;
        bool ok;
        const char* log;
    } cases[] = {
        {.name = "untrusted by default", .trust = false, .host = "localhost", .ok = false,
         .log = "TLS: certificate verification failed for localhost: self"},
        {.name = "trusted", .trust = true, .host = "localhost", .ok = true, .log = nullptr},
        {.name = "trusted by address", .trust = true, .host = "127.0.0.1", .ok = true, .log = nullptr},
        {.name = "name mismatch", .trust = true, .host = "wrong.example", .ok = false,
         .log = "TLS: certificate verification failed for wrong.example: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logbuffer_clear(g.logbuffer.get());
        tls_client_trust(c.trust ? cert() : "", "");
        TlsServer server(cert(), key());
        Socket s(connect_loopback(server.port()));
        ASSERT_GE(s.fd, 0);
        EXPECT_EQ(s.Encrypt(1, c.host, 10), c.ok ? 1 : 0);
        EXPECT_EQ(s.ssl, c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(s.ssl_handle, nullptr);
            EXPECT_TRUE(logged(c.log)) << log_text();
            continue;
        }
        EXPECT_EQ(s.PutSock("ping\n"), 5);
        char line[16];
        EXPECT_EQ(s.GetLine(line, sizeof line, 10), 5);
        EXPECT_STREQ(line, "pong\n");
        ASSERT_TRUE(server.handshake_ok);
        // SNI carries names only.
        EXPECT_EQ(server.servername, std::string(c.host) == "localhost" ? "localhost" : "");
    }
}

TEST_F(TlsTest, DataAcrossRecords) {
    tls_client_trust(cert(), "");
    const std::size_t extra = 40000;  // several TLS records in one write
    TlsServer server(cert(), key(), extra);
    Socket s(connect_loopback(server.port()));
    ASSERT_EQ(s.Encrypt(1, "localhost", 10), 1);
    ASSERT_EQ(s.PutSock("ping\n"), 5);
    char line[16];
    ASSERT_EQ(s.GetLine(line, sizeof line, 10), 5);
    EXPECT_STREQ(line, "pong\n");
    std::string body;
    char buf[1000];
    for (int i = 0; i < 1000 && body.size() < extra; i++) {
        // Decrypted bytes never hide inside the TLS layer: what poll cannot
        // see is in the read-ahead buffer.
        ssize_t n = s.rbuf_len ? s.Read(buf, sizeof buf) : s.Read(buf, sizeof buf, 10);
        if (n <= 0) break;
        EXPECT_EQ(SSL_pending(s.ssl_handle), 0);
        body.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(body, std::string(extra, 'z'));
    EXPECT_GT(s.bytes_in, extra);
}

TEST_F(TlsTest, ServerGoneFailsWithoutSignal) {
    tls_client_trust(cert(), "");
    TlsServer server(cert(), key(), 0, true);
    Socket s(connect_loopback(server.port()));
    ASSERT_EQ(s.Encrypt(1, "localhost", 10), 1);
    ASSERT_EQ(s.PutSock("ping\n"), 5);
    char line[16];
    ASSERT_EQ(s.GetLine(line, sizeof line, 10), 5);
    // The server has closed its end; a SIGPIPE would end this test program.
    ssize_t r = 0;
    for (int i = 0; i < 200 && r != -1; i++) {
        r = s.Write("data", 4);
        if (r != -1) readable(s.fd, 10);
    }
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(s.failed);
}

TEST_F(TlsTest, SilentServerTimesOut) {
    int port = 0;
    int l = listen_loopback(&port);  // accepts in the kernel, never speaks
    ASSERT_GE(l, 0);
    Socket s(connect_loopback(port));
    auto t0 = Clock::now();
    EXPECT_EQ(s.Encrypt(1, "localhost", 1), 0);
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 5000);
    EXPECT_TRUE(logged("TLS: handshake with localhost timed out"));
    EXPECT_EQ(s.Encrypt(0, "localhost"), 0);  // only the client role exists
    close(l);
}

}  // namespace

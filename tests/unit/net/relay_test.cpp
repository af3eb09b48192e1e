// The relay loops over socket pairs: lengths, closes and silences on
// either side, what reaches the destination, and the chunked framings.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/connection.h"
#include "base/settings.h"
#include "http/header.h"
#include "http/record.h"
#include "net/filebuf.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

using namespace std::chrono_literals;

// A connection whose client and upstream sockets are socket pairs; the test
// holds the far ends ("client" and "origin").
class Pair {
public:
    // Sets BLOCKSIZE to 8192 so block-sized expectations, such as 0x2000-byte chunks, hold; the
    // destructor puts the old value back. a[0] and b[0] become the connection's client and server
    // sockets, and the test keeps a[1] and b[1]. Both keepalives start at 1 so tests can see them
    // cleared.
    Pair() : saved_blocksize_(BLOCKSIZE) {
        BLOCKSIZE = 8192;
        int a[2], b[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
        c.reset(connection_new());
        c->client = std::make_unique<Socket>(a[0]);
        client = a[1];
        c->server = std::make_unique<Socket>(b[0]);
        origin = b[1];
        c->ip = "127.0.0.1";
        c->ctimeout = 5;
        c->client_keepalive = 1;
        c->server_keepalive = 1;
    }
    // Only the test's ends are closed here; the connection's ends belong to the Socket objects
    // inside c.
    ~Pair() {
        if (client >= 0) close(client);
        if (origin >= 0) close(origin);
        BLOCKSIZE = saved_blocksize_;
    }

    // Everything readable at `fd` within `timeout`.
    static std::string drain(int fd, std::chrono::milliseconds timeout = 300ms) {
        std::string out;
        char buf[65536];
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            // Stops at the first gap of timeout with nothing readable, or at end of stream. The
            // result is what arrived in bursts less than 300 ms apart.
            if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Exactly n bytes from `fd` (fewer when it closes or 5 s pass).
    static std::string read_n(int fd, std::size_t n) {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            // Asks for no more than what is still missing, so bytes beyond n stay in the socket.
            ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    static void put(int fd, const std::string& bytes) {
        // The whole string must go out in one write; a failed ASSERT only leaves put, not the
        // calling test.
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::unique_ptr<CONNECTION_T> c;
    int client = -1;
    int origin = -1;

private:
    unsigned saved_blocksize_;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // Cycles through 23 letters starting at 'a'. Since 23 does not divide 8192, each block starts
    // at a different letter, and lost or reordered bytes change the content.
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

TEST(Relay, TransferOfAKnownLength) {
    struct Case {
        const char* name;
        std::size_t sent;      // bytes the origin sends, then it closes
        ssize_t length;        // what the transfer is asked for
        ssize_t returned;
        bool failed;
    } cases[] = {
        {"nothing asked", 0, 0, 0, false},
        {"exact", 30000, 30000, 30000, false},
        {"larger than a block", 3000000, 3000000, 3000000, false},
        {"more sent than asked stays for later", 1200, 1000, 1000, false},
        {"origin closes early", 600, 1000, 600, true},
    };
    // Without a read callback the bytes are moved by the kernel; with one
    // they pass through the proxy so the callback sees every byte.
    for (bool counted : {false, true})
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.name) + (counted ? ", counted" : ""));
        Pair p;
        std::size_t seen = 0;
        if (counted)
            p.c->server->CallBackAdd(
                [](void* arg, int n, const char*) {
                    *static_cast<std::size_t*>(arg) += static_cast<std::size_t>(n);
                    return 0;
                },
                &seen, SOCKET_EVENT_READ);
        std::string body = pattern(t.sent);
        std::thread origin([&] {
            if (!body.empty()) Pair::put(p.origin, body);
            // The origin closes its write side only when it sent no more than was asked. In the
            // over-send case the transfer must therefore stop at the length, not at end of stream.
            if (t.sent <= static_cast<std::size_t>(t.length)) shutdown(p.origin, SHUT_WR);
        });
        std::string received;
        // The client reads in parallel, so the relay's writes do not stall on a full socket buffer
        // in the 3000000-byte case.
        std::thread client([&] { received = Pair::read_n(p.client, static_cast<std::size_t>(t.returned)); });
        ssize_t got = net_transfer(p.c.get(), RELAY_FROM_SERVER, t.length);
        origin.join();
        client.join();
        EXPECT_EQ(got, t.returned);
        if (counted) {
            EXPECT_EQ(seen, static_cast<std::size_t>(t.returned));
        }
        // Only the early close marks the connection failed: 600 of 1000 bytes arrive, then end of
        // stream.
        EXPECT_EQ((p.c->flags & CONN_FAILED) != 0, t.failed);
        EXPECT_TRUE(received == body.substr(0, static_cast<std::size_t>(t.returned)));
        // What the client's connection took, for the access log.
        EXPECT_EQ(p.c->bytes_sent, received.size());
        if (t.sent > static_cast<std::size_t>(t.length)) {
            // The excess waits in the upstream socket for whoever reads next.
            char rest[512];
            // 1200 sent minus 1000 asked leaves 200 bytes, all of which must still be readable
            // from the upstream socket within 1 second.
            ssize_t excess = static_cast<ssize_t>(t.sent) - t.length;
            EXPECT_EQ(p.c->server->Read(rest, excess, 1), excess);
        }
    }
}

TEST(Relay, TransferUntilCloseWaitsThroughPausesButNotForever) {
    {
        Pair p;
        std::thread origin([&] {
            Pair::put(p.origin, "first ");
            std::this_thread::sleep_for(1500ms);
            Pair::put(p.origin, "second");
            shutdown(p.origin, SHUT_WR);
        });
        // A length of -1 reads until the origin closes. The 1500 ms pause is shorter than the
        // ctimeout of 5, so all 6 + 6 = 12 bytes arrive.
        EXPECT_EQ(net_transfer(p.c.get(), RELAY_FROM_SERVER, -1), 12);
        origin.join();
        EXPECT_FALSE(p.c->flags & CONN_FAILED) << "a pause shorter than ctimeout ended the body";
        EXPECT_EQ(Pair::read_n(p.client, 12), "first second");
    }
    {
        // A body that should end with the close but goes silent never looks
        // complete.
        Pair p;
        // With ctimeout 1 and no close, the transfer returns the 7 bytes after about a second of
        // silence and marks the connection failed.
        p.c->ctimeout = 1;
        Pair::put(p.origin, "partial");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(net_transfer(p.c.get(), RELAY_FROM_SERVER, -1), 7);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_TRUE(p.c->flags & CONN_FAILED);
    }
}

TEST(Relay, ClientThatLeavesEndsTheTransferAndEarlyRequestBytesAreKept) {
    {
        Pair p;
        // The client has gone before the transfer starts. At most the 100 available bytes are
        // read, none count as sent, and both keepalives are cleared so neither side is reused.
        close(p.client);
        p.client = -1;
        Pair::put(p.origin, pattern(100));
        ssize_t got = net_transfer(p.c.get(), RELAY_FROM_SERVER, 100000);
        EXPECT_LE(got, 100);
        EXPECT_EQ(p.c->bytes_sent, 0u) << "bytes read from the origin are not bytes the client got";
        EXPECT_TRUE(p.c->flags & CONN_FAILED);
        EXPECT_EQ(p.c->client_keepalive, 0);
        EXPECT_EQ(p.c->server_keepalive, 0);
    }
    {
        Pair p;
        std::string body = pattern(20000);
        std::thread origin([&] {
            Pair::put(p.origin, body.substr(0, 10000));
            // The 200 ms gap keeps the transfer waiting while the client's next request is already
            // on its socket.
            std::this_thread::sleep_for(200ms);
            Pair::put(p.origin, body.substr(10000));
        });
        // The client sends its next request while the body is on its way.
        Pair::put(p.client, "GET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(net_transfer(p.c.get(), RELAY_FROM_SERVER, 20000), 20000);
        origin.join();
        EXPECT_FALSE(p.c->flags & CONN_FAILED);
        EXPECT_EQ(Pair::read_n(p.client, body.size()), body);
        // The request bytes that came in during the transfer are kept in the client socket's read
        // buffer instead of being lost.
        EXPECT_EQ(std::string(p.c->client->rbuf, p.c->client->rbuf_len), "GET /next HTTP/1.1\r\n\r\n");
    }
}

TEST(Relay, ChunkedFramings) {
    {
        Pair p;
        Pair::put(p.origin, pattern(20000));
        EXPECT_EQ(net_transfer_chunked(p.c.get(), RELAY_FROM_SERVER, 20000), 20000);
        std::string out = Pair::drain(p.client);
        // Every block is one chunk, and no last chunk is written.
        std::string rebuilt;
        std::size_t pos = 0;
        // Each chunk is a hex size line, the data, then CRLF, so the next chunk starts at eol + 2
        // + size + 2. Every size must be positive, which also shows no zero-size last chunk is
        // written.
        while (pos < out.size()) {
            std::size_t eol = out.find("\r\n", pos);
            ASSERT_NE(eol, std::string::npos);
            std::size_t size = std::stoul(out.substr(pos, eol - pos), nullptr, 16);
            ASSERT_GT(size, 0u);
            rebuilt += out.substr(eol + 2, size);
            EXPECT_EQ(out.substr(eol + 2 + size, 2), "\r\n");
            pos = eol + 4 + size;
        }
        EXPECT_EQ(rebuilt, pattern(20000));
        // bytes_sent counts the 20000 body bytes, not the size lines and CRLFs.
        EXPECT_EQ(p.c->bytes_sent, 20000u) << "the framing is not the body";
    }
    {
        Pair p;
        Filebuf buffer;
        buffer.Add(pattern(20000));
        // The buffer is sent in BLOCKSIZE pieces: 8192 is 0x2000, and the remainder 20000 - 2 *
        // 8192 = 3616 is 0xe20. Flush pushes out anything still held in the server socket's write
        // buffer.
        EXPECT_EQ(net_filebuf_send_chunked_p(buffer, p.c.get(), RELAY_TO_SERVER), 20000);
        p.c->server->Flush();
        std::string want = "2000\r\n" + pattern(20000).substr(0, 8192) + "\r\n2000\r\n" +
                           pattern(20000).substr(8192, 8192) + "\r\ne20\r\n" + pattern(20000).substr(16384) + "\r\n";
        EXPECT_EQ(Pair::drain(p.origin), want);
    }
}

TEST(Relay, ReadingIntoABuffer) {
    {
        Pair p;
        Pair::put(p.origin, pattern(5000));
        // A null buffer reads and discards the 5000 bytes; 1 means success.
        EXPECT_EQ(net_filebuf_read(nullptr, p.c.get(), RELAY_FROM_SERVER, 5000), 1);
        EXPECT_FALSE(p.c->flags & CONN_FAILED);
    }
    {
        Pair p;
        Filebuf buffer;
        Pair::put(p.client, pattern(3000));
        shutdown(p.client, SHUT_WR);
        // A length of -1 reads until the client's shutdown ends the stream, and the buffer holds
        // all 3000 bytes.
        EXPECT_EQ(net_filebuf_read(&buffer, p.c.get(), RELAY_FROM_CLIENT, -1), 1);
        EXPECT_EQ(std::string(buffer.data, buffer.size), pattern(3000));
    }
    {
        // An error page from the upstream gets one second of silence, a
        // normal body the connection's ctimeout.
        Pair p;
        p.c->ctimeout = 10;
        Filebuf buffer;
        Pair::put(p.origin, pattern(50));
        auto start = std::chrono::steady_clock::now();
        // Asked for 100 bytes with only 50 sent, a 404 response stops after about one second
        // instead of ctimeout's 10. It returns 0, keeps the 50 bytes and marks the connection
        // failed.
        EXPECT_EQ(net_filebuf_read(&buffer, p.c.get(), RELAY_FROM_SERVER, 100, {.response_code = 404}), 0);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 900ms);
        EXPECT_LT(waited, 3s);
        EXPECT_EQ(buffer.size, 50u);
        EXPECT_TRUE(p.c->flags & CONN_FAILED);
        p.c->response = nullptr;
    }
}

TEST(Relay, SendingABuffer) {
    Pair p;
    Filebuf buffer;
    buffer.Add(pattern(100000));
    EXPECT_EQ(net_filebuf_send(buffer, p.c.get(), RELAY_TO_CLIENT), 100000);
    EXPECT_EQ(Pair::read_n(p.client, 100000), pattern(100000));
    p.c->flags |= CONN_NOCLIENT;
    // With CONN_NOCLIENT set, the send reports the full length but nothing reaches the client.
    EXPECT_EQ(net_filebuf_send(buffer, p.c.get(), RELAY_TO_CLIENT), 100000);
    EXPECT_EQ(Pair::drain(p.client, 100ms), "");
    p.c->server.reset();
    // With no server socket the send returns -1.
    EXPECT_EQ(net_filebuf_send(buffer, p.c.get(), RELAY_TO_SERVER), -1);
}

TEST(Relay, TunnelBothWays) {
    Pair p;
    std::thread peers([&] {
        Pair::put(p.client, "hello origin");
        EXPECT_EQ(Pair::read_n(p.origin, 12), "hello origin");
        Pair::put(p.origin, "hello client");
        EXPECT_EQ(Pair::read_n(p.client, 12), "hello client");
        shutdown(p.origin, SHUT_RDWR);
    });
    // Relays both ways until the origin shuts down and returns the bytes moved in both directions:
    // 12 + 12 = 24.
    ssize_t relayed = net_proxy(p.c.get(), -1);
    peers.join();
    EXPECT_EQ(relayed, 24);
}

TEST(Relay, AnIdleTunnelEndsAfterItsTimeOut) {
    // Traffic either way keeps a tunnel open past its one-second idle
    // time-out; a second of silence ends it with both sockets still open
    // (closing them is the caller's).
    Pair p;
    std::thread peers([&] {
        // Bytes go alternately from client and origin, 400 ms apart, so no gap reaches the
        // one-second idle limit; the second of silence after the last byte ends the tunnel.
        for (int i = 0; i < 4; i++) {
            std::this_thread::sleep_for(400ms);
            Pair::put(i % 2 == 0 ? p.client : p.origin, "x");
        }
    });
    // The third argument is the idle time-out in seconds.
    ssize_t relayed = net_proxy(p.c.get(), -1, 1);
    peers.join();
    EXPECT_EQ(relayed, 4);
    EXPECT_EQ(Pair::drain(p.origin, 100ms), "xx");
    EXPECT_EQ(Pair::drain(p.client, 100ms), "xx");
    EXPECT_FALSE(p.c->client->failed);
    EXPECT_FALSE(p.c->server->failed);
}

}  // namespace

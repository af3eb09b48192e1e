// Bodies on a connection: the chunk-size reader, and the transfer limit's
// count in the read callback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/connection.h"
#include "http/body.h"
#include "http/record.h"
#include "net/socket.h"

namespace {

TEST(Body, ChunkSizeLines) {
    struct Case {
        const char* line;
        int64_t want;
    } cases[] = {
        {"1a\r\n", 26},
        {"0\r\n", 0},
        {"FF;name=value\r\n", 255},
        {"10 \r\n", 16},
        {"ffffffff\n", 4294967295LL},
        {"\r\n", -1},
        {"zz\r\n", -1},
        {"-1\r\n", -1},
        {"1a garbage\r\n", -1},
        {"0x10\r\n", -1},
        {"10000000000000000\r\n", -1},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.line);
        std::unique_ptr<CONNECTION_T> c(connection_new());
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c->server = std::make_unique<Socket>(sv[0]);
        c->timeout = 1;
        ASSERT_GT(write(sv[1], t.line, strlen(t.line)), 0);
        EXPECT_EQ(next_chunksize(c.get(), SIDE_SERVER), t.want);
        close(sv[1]);
    }
    // A closed connection is not the last chunk.
    std::unique_ptr<CONNECTION_T> c(connection_new());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    c->server = std::make_unique<Socket>(sv[0]);
    close(sv[1]);
    EXPECT_EQ(next_chunksize(c.get(), SIDE_SERVER), -1);
}

// What the transfer limit lets through: without a limit every body passes,
// 4 GiB and more included, however many bodies a kept-alive connection
// carries; a limit goes down to 0 and stops the body that reaches it.
TEST(Body, TransferLimitArithmetic) {
    constexpr uint64_t GiB = 1ULL << 30;
    struct Case {
        uint64_t allowance, used, left;
    } cases[] = {
        {ALLOWANCE_UNLIMITED, 5 * GiB, ALLOWANCE_UNLIMITED},
        {ALLOWANCE_UNLIMITED, ALLOWANCE_UNLIMITED, ALLOWANCE_UNLIMITED},
        {ALLOWANCE_UNLIMITED - 1, ALLOWANCE_UNLIMITED, 0},
        {10 * GiB, 4 * GiB + 1, 6 * GiB - 1},
        {10, 10, 0},
        {10, 11, 0},
        {0, 1, 0},
        {7, 0, 7},
    };
    for (const Case& t : cases) EXPECT_EQ(allowance_after(t.allowance, t.used), t.left) << t.allowance << " - " << t.used;

    // A new connection has no limit in either direction.
    std::unique_ptr<CONNECTION_T> c(connection_new());
    EXPECT_EQ(c->transfer_limit, ALLOWANCE_UNLIMITED);
    EXPECT_EQ(c->upload_limit, ALLOWANCE_UNLIMITED);

    // The read callback counts 4.5 GiB of blocks of one connection (two
    // responses on one kept-alive connection) and lets every block through.
    static char block[1 << 20];
    const int n = static_cast<int>(sizeof block);
    int aborted = 0;
    for (int i = 0; i < 4608; i++) aborted += protocol_http_read_callback(c.get(), n, block) != 0;
    EXPECT_EQ(aborted, 0);
    EXPECT_EQ(c->bytes_received, 4608ULL << 20);
    EXPECT_FALSE(c->flags & CONN_FAILED);

    // An allowance of exactly three blocks lets all three through whole;
    // only a block beyond it ends the transfer, and says the limit did it.
    c->bytes_received = 0;
    c->transfer_limit = 3ULL << 20;
    for (int i = 0; i < 3; i++) EXPECT_EQ(protocol_http_read_callback(c.get(), n, block), 0);
    EXPECT_EQ(c->transfer_limit, 0u);
    EXPECT_FALSE(c->flags & (CONN_FAILED | CONN_LIMIT_CUT));
    EXPECT_EQ(protocol_http_read_callback(c.get(), n, block), -1);
    EXPECT_TRUE(c->flags & CONN_FAILED);
    EXPECT_TRUE(c->flags & CONN_LIMIT_CUT);
    EXPECT_EQ(c->bytes_received, 3ULL << 20);

    // Half a block left: the next whole block exceeds it.
    c->flags = 0;
    c->transfer_limit = 1ULL << 19;
    EXPECT_EQ(protocol_http_read_callback(c.get(), n, block), -1);
    EXPECT_TRUE(c->flags & CONN_LIMIT_CUT);
}

}  // namespace

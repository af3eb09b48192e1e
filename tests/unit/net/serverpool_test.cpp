// The upstream connection pool: matching by place, credentials, owner and
// the peer that carries a connection, the size limit with its warning, idle
// expiry, private entries, and the sockets it closes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/connection.h"
#include "base/global.h"
#include "base/settings.h"
#include "config/general.h"
#include "http/record.h"
#include "log/log.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "section_support.h"
#include "test_support.h"

namespace {

// The general section with the shipped schema and the given pool limits,
// standing in as the process-wide one while a test runs; the pool clock is
// the test's.
class Limits {
public:
    // Loads the general section from its schema with hostname "h" and the two pool limits. Sets
    // the pool clock to the static now, starting at 1000, which a capture-less lambda can read.
    Limits(int poolsize, int pooltimeout) {
        general_.make(general_section);
        vtest::configure(*general_, vtest::SectionXml("general")
                                        .set({{"hostname", "h"}, {"poolsize", poolsize}, {"pooltimeout", pooltimeout}})
                                        .xml());
        now = 1000;
        serverpool_clock = [] { return now; };
    }
    // Puts the wall clock back so later tests see real time.
    ~Limits() { serverpool_clock = [] { return time(nullptr); }; }
    // Static so the capture-less clock lambda can read it; tests advance it with Limits::now +=.
    static inline time_t now = 0;

private:
    vtest::ScopedSection<GeneralSection> general_;
};

// A socket whose far end the test keeps, to see when the pool closes it.
struct Pooled {
    // Moved into the pool by Add; the test keeps peer to watch the other end.
    std::unique_ptr<Socket> socket;
    int peer = -1;
    Pooled() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        socket = std::make_unique<Socket>(sv[0]);
        peer = sv[1];
    }
    ~Pooled() { close(peer); }
    // The pool's end was closed.
    bool closed() const {
        char c;
        // A non-blocking recv returns 0 only at end of stream, that is, once the pool closed its
        // end. An open, idle end gives -1 instead.
        return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
};

// The empty value used where no user name or password is given.
const std::optional<std::string> NONE;

TEST(ServerPool, FindMatchesPlaceCredentialsAndOwner) {
    Limits limits(50, 30);
    ServerPool pool;
    Pooled plain, with_user, mine;
    int plain_fd = plain.socket->fd, user_fd = with_user.socket->fd, mine_fd = mine.socket->fd;
    // Three entries for the same place: one plain with a mixed-case host name, one with
    // credentials, and one private to owner 7.
    pool.Add(std::move(plain.socket), "http", "Origin.Example", 80, NONE, NONE, SERVERPOOL_SHARED);
    pool.Add(std::move(with_user.socket), "http", "origin.example", 80, std::string("ann"), std::string("Secret"),
             SERVERPOOL_SHARED);
    pool.Add(std::move(mine.socket), "http", "origin.example", 80, NONE, NONE, 7);
    EXPECT_EQ(pool.size(), 3u);

    struct Miss {
        const char* name;
        std::string scheme, host;
        int port;
        std::optional<std::string> user, password;
        unsigned owner;
    } misses[] = {
        {"other port", "http", "origin.example", 81, NONE, NONE, SERVERPOOL_SHARED},
        {"other scheme", "ftp", "origin.example", 80, NONE, NONE, SERVERPOOL_SHARED},
        {"user without password", "http", "origin.example", 80, std::string("ann"), NONE, SERVERPOOL_SHARED},
        {"wrong password", "http", "origin.example", 80, std::string("ann"), std::string("nope"), SERVERPOOL_SHARED},
        {"password in another case", "http", "origin.example", 80, std::string("ann"), std::string("secret"),
         SERVERPOOL_SHARED},
        {"other client", "http", "origin.example", 80, NONE, NONE, 8},
    };
    for (const Miss& m : misses) {
        SCOPED_TRACE(m.name);
        // Each miss differs from the stored entries in one field, and a miss takes nothing out, so
        // the size stays 3.
        EXPECT_FALSE(pool.Find(m.scheme, m.host, m.port, m.user, m.password, m.owner));
    }
    EXPECT_EQ(pool.size(), 3u);

    // Names and user names compare without case, passwords exactly; a find
    // takes the entry out.
    auto got = pool.Find("HTTP", "origin.EXAMPLE", 80, std::string("ANN"), std::string("Secret"), SERVERPOOL_SHARED);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fd, user_fd);
    got = pool.Find("http", "origin.example", 80, NONE, NONE, SERVERPOOL_SHARED);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fd, plain_fd) << "a search without credentials took an entry opened with a user";
    // Owner 7 finds its private entry, which none of the shared searches took.
    got = pool.Find("http", "origin.example", 80, NONE, NONE, 7);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fd, mine_fd);
    EXPECT_EQ(pool.size(), 0u);
}

TEST(ServerPool, APeersConnectionServesOnlyThatPeerAndItsCredentials) {
    Limits limits(50, 30);
    ServerPool pool;
    // A route names the peer's kind, address, port and credentials.
    const PoolRoute alice = serverpool_route("socks5", "10.0.0.9", 1080, "alice", "secret");
    Pooled through_peer;
    const int fd = through_peer.socket->fd;
    pool.Add(std::move(through_peer.socket), "http", "origin.example", 80, NONE, NONE, SERVERPOOL_SHARED, alice);

    struct Miss {
        const char* name;
        PoolRoute route;
    } misses[] = {
        {"no peer (direct)", {}},
        {"another peer", serverpool_route("socks5", "10.0.0.10", 1080, "alice", "secret")},
        {"the peer on another port", serverpool_route("socks5", "10.0.0.9", 1081, "alice", "secret")},
        {"another user of the peer", serverpool_route("socks5", "10.0.0.9", 1080, "bob", "secret")},
        {"another password", serverpool_route("socks5", "10.0.0.9", 1080, "alice", "Secret")},
        {"no credentials", serverpool_route("socks5", "10.0.0.9", 1080, "", "")},
        {"SOCKS4 at the same address", serverpool_route("socks4", "10.0.0.9", 1080, "alice", "secret")},
        {"a tunnelling proxy at the same address", serverpool_route("connect", "10.0.0.9", 1080, "alice", "secret")},
    };
    for (const Miss& m : misses) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(pool.Find("http", "origin.example", 80, NONE, NONE, SERVERPOOL_SHARED, m.route));
    }
    // Nor does a direct connection serve a request meant for the peer.
    Pooled direct;
    // A direct entry for the same place does not answer a search for a route through a peer.
    pool.Add(std::move(direct.socket), "http", "origin.example", 80, NONE, NONE, SERVERPOOL_SHARED);
    EXPECT_FALSE(pool.Find("http", "origin.example", 80, NONE, NONE, SERVERPOOL_SHARED, misses[1].route));

    // What the pool's page shows names the peer and its user, never the
    // password; the digest is not the password either.
    std::vector<ServerPool::View> shown = pool.Snapshot();
    ASSERT_EQ(shown.size(), 2u);
    // The snapshot follows insertion order: the peer's entry first, then the direct one with an
    // empty via.
    EXPECT_EQ(shown[0].via, "socks5://alice@10.0.0.9:1080");
    EXPECT_EQ(shown[1].via, "");
    EXPECT_EQ(alice.credentials.find("secret"), std::string::npos);
    EXPECT_EQ(alice.credentials.size(), 64u);

    // A route built afresh with equal values matches, so routes compare by value.
    auto got = pool.Find("http", "origin.example", 80, NONE, NONE, SERVERPOOL_SHARED,
                         serverpool_route("socks5", "10.0.0.9", 1080, "alice", "secret"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fd, fd);
}

TEST(ServerPool, TheRouteOfAConnectionsUpstreamChoice) {
    CONNECTION_T c;
    // A default connection gives the empty route of a direct connection.
    EXPECT_EQ(serverpool_route(c), PoolRoute{}) << "direct";
    c.forward_host = "10.0.0.9";
    c.forward_port = 1080;
    c.forward_user = "alice";
    c.forward_password = "secret";
    struct Case {
        uint32_t type;
        PoolRoute route;
    } cases[] = {
        // An HTTP proxy is the pool's host itself.
        {0, {}},
        // SOCKS4 sends no configured credentials.
        {1, serverpool_route("socks4", "10.0.0.9", 1080, "", "")},
        {2, serverpool_route("socks5", "10.0.0.9", 1080, "alice", "secret")},
        {3, serverpool_route("connect", "10.0.0.9", 1080, "alice", "secret")},
        {4, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        // The same connection is reused for every case; only forward_type changes, and types 0 and
        // 4 both give the empty route.
        c.forward_type = k.type;
        EXPECT_EQ(serverpool_route(c), k.route);
    }
}

TEST(ServerPool, AddEmptiesTheSocketsBuffers) {
    Limits limits(50, 30);
    ServerPool pool;
    Pooled p;
    // Nine buffered bytes and a read callback are left on the socket before it is pooled.
    p.socket->PushFront("left over", 9);
    p.socket->CallBackAdd([](void*, int, const char*) { return -1; }, nullptr, SOCKET_EVENT_READ);
    pool.Add(std::move(p.socket), "http", "h", 80, NONE, NONE, SERVERPOOL_SHARED);
    auto got = pool.Find("http", "h", 80, NONE, NONE, SERVERPOOL_SHARED);
    ASSERT_TRUE(got);
    // Add empties the read and write buffers and drops the callbacks, so whoever takes the socket
    // next starts clean.
    EXPECT_EQ(got->rbuf_len, 0u);
    EXPECT_EQ(got->wbuf_len, 0u);
    EXPECT_TRUE(got->callbacks.empty());
}

TEST(ServerPool, SizeLimitClosesTheOldestAndWarnsOncePerSize) {
    Limits limits(2, 30);
    // Reset so the warning from this test shows. After the first overflow warn_level equals the
    // limit, 2.
    warn_level = 0;
    ServerPool pool;
    Pooled a, b, c, d;
    pool.Add(std::move(a.socket), "http", "a", 80, NONE, NONE, SERVERPOOL_SHARED);
    pool.Add(std::move(b.socket), "http", "b", 80, NONE, NONE, SERVERPOOL_SHARED);
    EXPECT_FALSE(a.closed());
    // A third entry over a limit of 2 closes the oldest, a, and the size stays 2.
    pool.Add(std::move(c.socket), "http", "c", 80, NONE, NONE, SERVERPOOL_SHARED);
    EXPECT_TRUE(a.closed());
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(warn_level, 2);
    // The next overflow closes b, now the oldest, and keeps c.
    pool.Add(std::move(d.socket), "http", "d", 80, NONE, NONE, SERVERPOOL_SHARED);
    EXPECT_TRUE(b.closed());
    EXPECT_FALSE(c.closed());
    EXPECT_EQ(pool.size(), 2u);
}

TEST(ServerPool, CleanExpiresIdleSharedEntriesAndKeepsPrivateOnes) {
    Limits limits(50, 30);
    ServerPool pool;
    Pooled old_shared, young_shared, old_private;
    // Both old entries are added at time 1000, the young one at 1010.
    pool.Add(std::move(old_shared.socket), "http", "a", 80, NONE, NONE, SERVERPOOL_SHARED);
    pool.Add(std::move(old_private.socket), "http", "a", 80, NONE, NONE, 7);
    Limits::now += 10;
    pool.Add(std::move(young_shared.socket), "http", "b", 80, NONE, NONE, SERVERPOOL_SHARED);

    // At 1029 the old entries are 29 seconds idle, under the 30-second limit, so nothing closes.
    Limits::now += 19;  // the old entries idle 29 seconds
    pool.Clean(0);
    EXPECT_EQ(pool.size(), 3u);
    // At 1030 an idle time of 30 reaches the limit. The old shared entry closes; the private one
    // of the same age and the 20-second-old shared one stay.
    Limits::now += 1;  // exactly the pool timeout
    pool.Clean(0);
    EXPECT_TRUE(old_shared.closed());
    EXPECT_FALSE(young_shared.closed());
    EXPECT_FALSE(old_private.closed());
    EXPECT_EQ(pool.size(), 2u);

    // A forced clean closes every shared entry whatever its age, but still leaves private ones.
    pool.Clean(1);
    EXPECT_TRUE(young_shared.closed());
    EXPECT_FALSE(old_private.closed()) << "a forced clean closed a private connection";
    // Closes the entries of the given owner and returns how many it closed: none for 8 or for
    // shared, one for 7.
    EXPECT_EQ(pool.CloseMyTunnel(8), 0);
    EXPECT_EQ(pool.CloseMyTunnel(SERVERPOOL_SHARED), 0);
    EXPECT_EQ(pool.CloseMyTunnel(7), 1);
    EXPECT_TRUE(old_private.closed());
    EXPECT_EQ(pool.size(), 0u);
}

TEST(ServerPool, PrivateConnectionsCloseWithTheirClient) {
    Limits limits(50, 30);
    GLOBAL* saved = global;
    GLOBAL g;
    // The pool is reached through global here, so the test installs its own GLOBAL holding a fresh
    // pool.
    g.serverpool = std::make_unique<ServerPool>();
    global = &g;
    Pooled mine, other;
    g.serverpool->Add(std::move(mine.socket), "http", "a", 80, NONE, NONE, 5);
    g.serverpool->Add(std::move(other.socket), "http", "a", 80, NONE, NONE, 6);
    CONNECTION_T* c = connection_new();
    c->clientid = 5;
    // With both ids set to 5, freeing the connection closes owner 5's pooled socket and leaves
    // owner 6's open.
    c->private_id = 5;
    connection_free(c);
    EXPECT_TRUE(mine.closed());
    EXPECT_FALSE(other.closed());
    global = saved;
}

}  // namespace

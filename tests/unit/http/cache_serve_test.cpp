// A cached copy that turns out unusable while it is served: the request is
// refused (with no page sender installed, a bare 502), the connection
// closes, and the record shows what failed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/connection.h"
#include "http/cache_access.h"
#include "http/cache_serve.h"
#include "http/header.h"
#include "http/pages.h"
#include "http/record.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "test_support.h"

namespace {

// A cache of one object: its stored header (empty: none that parses), and
// no body (it went away).
class BrokenCopy : public CacheAccess {
public:
    explicit BrokenCopy(std::string header) : header_(std::move(header)) {}
    bool invalidated = false;

    bool cacheable(const HEADER&) override { return true; }
    CACHEMAP* open(CONNECTION_T*, const std::string&, const std::string*, int) override { return nullptr; }
    int add(CACHEMAP*, const char*, std::size_t) override { return -1; }
    void close(CACHEMAP*, bool) override {}
    void invalidate(CACHEMAP*) override { invalidated = true; }
    Copy response(CACHEMAP*) override {
        Copy copy;
        if (!header_.empty()) copy.header = http_header_parse_response(header_);
        return copy;
    }
    std::optional<std::string> headers(CACHEMAP*) override { return std::nullopt; }
    uint64_t send(CACHEMAP*, CONNECTION_T*, std::string_view, bool, bool& complete) override {
        complete = false;
        return 0;
    }
    std::unique_ptr<Filebuf> read_filebuf(CACHEMAP*) override { return nullptr; }
    time_t mtime(CACHEMAP*) override { return 0; }
    time_t lmtime(CACHEMAP*) override { return 0; }
    uint32_t flags(CACHEMAP*) override { return 0; }
    void flag_set(CACHEMAP*, uint32_t) override {}
    void flag_unset(CACHEMAP*, uint32_t) override {}
    void validated(CACHEMAP*) override {}
    void send_status(CONNECTION_T*, CACHEMAP*) override {}

private:
    std::string header_;
};

// Installs a cache for one test and puts the one before back.
struct InstalledCache {
    CacheAccess* saved = cache_access();
    explicit InstalledCache(CacheAccess* cache) { cache_access_install(cache); }
    ~InstalledCache() { cache_access_install(saved); }
};

TEST(CacheServe, ACopyThatCannotBeServedIsRefused) {
    struct Case {
        const char* name;
        std::string header;   // the stored header; empty: none that parses
        std::string request;  // a 1.0 client makes a chunked copy be held whole
        int cache_code;
        bool invalidated;
    } cases[] = {
        {"no stored header that parses", "", "GET http://a.test/ HTTP/1.1\r\n\r\n", REFUSAL_FAILED, true},
        {"the body went away while it was held",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
         "GET http://a.test/ HTTP/1.0\r\n\r\n", REFUSAL_HIT, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BrokenCopy cache(k.header);
        InstalledCache installed(&cache);
        std::unique_ptr<CONNECTION_T> c(connection_new());
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c->client = std::make_unique<Socket>(fds[0]);
        c->request = http_header_parse_request(k.request);
        ASSERT_TRUE(c->request);
        // The fake never looks at the object.
        c->cache = reinterpret_cast<CACHEMAP*>(&cache);
        c->flags |= CONN_FILTER;
        c->client_keepalive = 1;

        EXPECT_EQ(http_serve_cached(c.get(), false), -1);
        c->client.reset();
        const std::string wire = vtest::read_until_closed(fds[1]);
        close(fds[1]);
        EXPECT_EQ(wire.rfind("HTTP/1.1 502 ", 0), 0u) << wire;
        EXPECT_EQ(c->client_keepalive, 0);
        EXPECT_EQ(c->log.cache_code, k.cache_code);
        EXPECT_EQ(c->log.status, 502);
        EXPECT_TRUE(c->log.written);
        EXPECT_EQ(cache.invalidated, k.invalidated);
    }
}

}  // namespace

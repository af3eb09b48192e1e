// Workers and the client pool: many keep-alive connections served, parked,
// picked up again, timed out, and the thread table's counts afterwards.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/connection.h"
#include "base/global.h"
#include "base/settings.h"
#include "base/timers.h"
#include "config/xml.h"
#include "core/clientpool.h"
#include "core/sections.h"
#include "core/workers.h"
#include "http/record.h"
#include "log/log.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The worker side of the server without listeners: the thread table, the
// pool and its poller, as config() sets them up.
class WorkerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        settings_reset();
        THREAD_TIMEOUT = 1;
        MAXTHREADS = 1024;
        threads_init();
        sectionxml = new pugi::xml_document();
        ASSERT_TRUE(sectionxml->load_file(vtest::source_path("etc/section.xml").c_str()));
        sections_create();
        // Keep-alive connections wait 2 seconds for their next request.
        ASSERT_TRUE(config_load_buffer(
            vtest::config_document(vtest::loopback_access_xml() +
                                   vtest::general_settings_xml({{"ctimeout", 60}, {"timeout", 60}, {"keeptimeout", 2}})),
            1));
        global = new GLOBAL();
        global->logbuffer = std::make_unique<LOGBUFFER>();
        logbuffer_install(global->logbuffer.get());
        global->clientpool = std::make_unique<ClientPool>();
        ASSERT_GE(thread_create_internal(clientpool_thread, global->clientpool.get()), 0);
    }

    // Lets the workers finish before the process exits.
    static void TearDownTestSuite() {
        vtest::wait_until([] { return counts(THREAD_CLIENT) == 0 && counts(THREAD_WAITING) == 0; },
                          std::chrono::seconds(10), "workers to end");
    }

    // A client connection handed to the pool as the accept loop would.
    int connect_client(int timeout = 60) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        CONNECTION_T* c = connection_new();
        c->client = std::make_unique<Socket>(sv[1]);
        c->ip = "127.0.0.1";
        c->interface = "127.0.0.1";
        c->port = 3128;
        c->clientid = next_id_++;
        c->timeout = c->keeptimeout = timeout;
        global->clientpool->Add(c);
        return sv[0];
    }

    static int counts(int state) {
        int report[5];
        thread_report(report);
        return report[state];
    }

    unsigned next_id_ = 1;
};

// A transparent request naming the proxy's own port: refused with the
// proxy's own page, and the connection stays open.
const std::string REQUEST = "GET / HTTP/1.1\r\nHost: 127.0.0.1:3128\r\n\r\n";

// Reads one whole response (header and Content-Length body) or fails.
testing::AssertionResult read_response(int fd, std::string& out) {
    out.clear();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t end = out.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t cl = out.find("Content-Length: ");
            if (cl != std::string::npos && out.size() >= end + 4 + std::stoul(out.substr(cl + 16)))
                return testing::AssertionSuccess();
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return testing::AssertionFailure() << "connection closed after " << out.size() << " bytes";
        out.append(buf, static_cast<std::size_t>(n));
    }
    return testing::AssertionFailure() << "no whole response within 10 s: " << out;
}

TEST_F(WorkerTest, ManyKeepAliveClientsParkAndReturn) {
    constexpr int N = 200;
    std::vector<int> clients;
    for (int i = 0; i < N; i++) clients.push_back(connect_client());
    for (int round = 0; round < 2; round++) {
        for (int fd : clients) ASSERT_EQ(write(fd, REQUEST.data(), REQUEST.size()), static_cast<ssize_t>(REQUEST.size()));
        std::string response;
        for (int fd : clients) {
            ASSERT_TRUE(read_response(fd, response)) << "round " << round;
            EXPECT_EQ(response.rfind("HTTP/1.1 200 ", 0), 0u);
        }
        // Idle again: every connection ends up parked in the pool.
        ASSERT_TRUE(vtest::wait_until([] { return global->clientpool->size() == N; }, 10s, "all clients parked"));
    }
    // Idle workers end after THREAD_TIMEOUT; the table then shows no client
    // or waiting slots, and the internal threads are still there.
    ASSERT_TRUE(vtest::wait_until([] { return counts(THREAD_CLIENT) == 0 && counts(THREAD_WAITING) == 0; }, 10s,
                                  "idle workers to end"));
    EXPECT_GE(counts(THREAD_SPECIAL), 2);  // main and pool threads
    EXPECT_EQ(counts(THREAD_FREE) + counts(THREAD_SPECIAL), MAXTHREADS);
    for (int fd : clients) close(fd);
    // Hang-ups are noticed and the connections closed.
    ASSERT_TRUE(vtest::wait_until([] { return global->clientpool->size() == 0; }, 10s, "closed clients to leave"));
}

// Idle workers end after THREAD_TIMEOUT, but a connection still waiting for
// its first request is watched by the last of them: a request sent long
// after every other worker has ended is answered.
TEST_F(WorkerTest, ALateFirstRequestIsStillAnswered) {
    int fd = connect_client();
    std::this_thread::sleep_for(std::chrono::seconds(THREAD_TIMEOUT * 3));
    EXPECT_LE(counts(THREAD_WAITING), 1);
    ASSERT_EQ(write(fd, REQUEST.data(), REQUEST.size()), static_cast<ssize_t>(REQUEST.size()));
    std::string response;
    ASSERT_TRUE(read_response(fd, response));
    EXPECT_EQ(response.rfind("HTTP/1.1 200 ", 0), 0u);
    close(fd);
}

TEST_F(WorkerTest, PipelinedRequestsAnsweredInOrder) {
    int fd = connect_client();
    std::string two = REQUEST + REQUEST;
    ASSERT_EQ(write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
    std::string a, b;
    ASSERT_TRUE(read_response(fd, a));
    // The first read may have taken both answers.
    std::size_t second = a.find("HTTP/1.1", 1);
    if (second == std::string::npos)
        ASSERT_TRUE(read_response(fd, b));
    else
        b = a.substr(second);
    EXPECT_EQ(b.rfind("HTTP/1.1 200 ", 0), 0u);
    close(fd);
}

TEST_F(WorkerTest, SilentParkedClientIsClosedAfterItsTimeout) {
    int fd = connect_client();
    ASSERT_EQ(write(fd, REQUEST.data(), REQUEST.size()), static_cast<ssize_t>(REQUEST.size()));
    std::string response;
    ASSERT_TRUE(read_response(fd, response));
    // Nothing more is sent: the pool hands the connection to a worker once
    // its keep-alive time has passed, and the worker closes it.
    auto start = std::chrono::steady_clock::now();
    char byte;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(read(fd, &byte, 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    close(fd);
}

TEST_F(WorkerTest, OversizedAndBrokenHeadersAreRefusedAndClosed) {
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"both framings", "POST http://e.org/ HTTP/1.1\r\nHost: e.org\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 "},
        {"huge header", "GET http://e.org/ HTTP/1.1\r\n" + std::string(90000, 'a') + ": b\r\n\r\n", "HTTP/1.1 431 "},
        {"control byte in a value", std::string("GET http://e.org/ HTTP/1.1\r\nX: a\x01b\r\n\r\n"), "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_client();
        std::size_t off = 0;
        while (off < c.request.size()) {
            ssize_t n = write(fd, c.request.data() + off, c.request.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        std::string response;
        EXPECT_TRUE(read_response(fd, response));
        EXPECT_EQ(response.rfind(c.status, 0), 0u) << response.substr(0, 80);
        // And the connection is closed afterwards.
        char buf[256];
        pollfd p{fd, POLLIN, 0};
        ssize_t n = 1;
        while (poll(&p, 1, 5000) == 1 && (n = read(fd, buf, sizeof buf)) > 0) {
        }
        EXPECT_EQ(n, 0);
        close(fd);
    }
}

}  // namespace

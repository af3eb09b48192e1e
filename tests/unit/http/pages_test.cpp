// The one refusal path: the variables its page shows, the page or (without
// one) a bare status, the connection closed whenever no page went out, and
// the record filled and written once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/connection.h"
#include "http/pages.h"
#include "log_capture.h"
#include "test_support.h"
#include "net/socket.h"

namespace {

// The installed page sender: "blocked" and "noconnect" exist.
bool fake_sender(std::string_view name, CONNECTION_T* c, int status) {
    if ((name != "blocked" && name != "noconnect") || !c->client || c->client->failed) return false;
    auto variable = [c](const char* key) {
        auto it = c->variables.find(key);
        return it == c->variables.end() ? std::string() : it->second;
    };
    const std::string body = std::string(name) + " " + variable("FILTER") + "/" + variable("REASON");
    c->client->PutSock("HTTP/1.1 %d X\r\nContent-Length: %zu\r\n\r\n%s", status, body.size(), body.c_str());
    c->client->Flush();
    c->log.size = body.size();
    c->log.status = status;
    return true;
}

class RefusalTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        page_sender_install(fake_sender);
    }
    void TearDown() override {
        page_sender_install(nullptr);
        LogCaptureTest::TearDown();
    }

    // Refuses on a fresh connection whose client is one end of a socket
    // pair; returns what arrived on the other end.
    std::string refused(const Refusal& refusal, bool* sent = nullptr) {
        c_ = std::make_unique<CONNECTION_T>();
        c_->client_keepalive = 1;
        c_->variables["FILTER"] = "earlier";
        c_->variables["REASON"] = "earlier";
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c_->client = std::make_unique<Socket>(fds[0]);
        const bool answered = refuse(c_.get(), refusal);
        if (sent) *sent = answered;
        c_->client.reset();
        const std::string raw = vtest::read_until_closed(fds[1]);
        close(fds[1]);
        return raw;
    }

    std::unique_ptr<CONNECTION_T> c_;
};

TEST_F(RefusalTest, PageVariablesRecordAndConnection) {
    struct Case {
        const char* name;
        Refusal refusal;
        const char* wire;  // what the client gets, from the start
        bool keepalive;
        int record_status;
        uint64_t record_size;
    } cases[] = {
        {"a page by the rules", {.page = "blocked", .filter = "URL Filter", .log_filter = "url-filter"},
         "HTTP/1.1 200 X\r\nContent-Length: 19\r\n\r\nblocked URL Filter/", true, 403, 19},
        {"closed though the page went out", {.page = "blocked", .reason = "r", .close = true},
         "HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\nblocked /r", false, 403, 10},
        {"a size of its own", {.page = "blocked", .record_size = 5000}, "HTTP/1.1 200 X", true, 403, 5000},
        {"no such page: a bare answer with the record's status, and closed",
         {.page = "nofile", .record_status = 405},
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, 405, 0},
        {"bare by design", {.status = 414, .record_status = 414},
         "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, 414, 0},
        {"an upstream that failed",
         {.page = "noconnect", .status = 503, .record_status = 503, .cache_code = REFUSAL_FAILED},
         "HTTP/1.1 503 X", true, 503, 11},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bool sent = false;
        const std::string wire = refused(k.refusal, &sent);
        EXPECT_TRUE(sent);
        EXPECT_EQ(wire.rfind(k.wire, 0), 0u) << wire;
        EXPECT_EQ(c_->client_keepalive != 0, k.keepalive);
        EXPECT_EQ(c_->log.status, k.record_status);
        EXPECT_EQ(c_->log.size, k.record_size);
        EXPECT_EQ(c_->log.cache_code, k.refusal.cache_code);
        EXPECT_EQ(c_->log.peer_code, 1);
        EXPECT_EQ(c_->log.peer_host, k.refusal.cache_code == REFUSAL_DENIED ? "velostrim" : "-");
        EXPECT_EQ(c_->log.filter_name, std::string(k.refusal.log_filter));
        EXPECT_TRUE(c_->log.written);
        // The earlier refusal's variables are gone, the new ones set.
        EXPECT_EQ(c_->variables.count("FILTER"), k.refusal.filter.empty() ? 0u : 1u);
        EXPECT_EQ(c_->variables.count("REASON"), k.refusal.reason.empty() ? 0u : 1u);
    }
}

TEST_F(RefusalTest, AClientThatCannotBeAnsweredIsClosed) {
    c_ = std::make_unique<CONNECTION_T>();
    c_->client_keepalive = 1;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    c_->client = std::make_unique<Socket>(fds[0]);
    c_->client->failed = true;
    EXPECT_FALSE(refuse(c_.get(), {.page = "blocked"}));
    EXPECT_EQ(c_->client_keepalive, 0);
    EXPECT_TRUE(c_->log.written);
}

TEST_F(RefusalTest, ANoteSendsNothingAndTheRecordIsWrittenOnce) {
    c_ = std::make_unique<CONNECTION_T>();
    refusal_note(c_.get(), {.record_status = 407, .filter = "access-restrictions", .log_filter = "access-restrictions"});
    EXPECT_EQ(c_->log.status, 407);
    EXPECT_EQ(c_->variables["FILTER"], "access-restrictions");
    EXPECT_FALSE(c_->log.written);
    log_write(c_.get());
    EXPECT_TRUE(c_->log.written);
    c_->log.Reset();
    EXPECT_FALSE(c_->log.written);
}

}  // namespace

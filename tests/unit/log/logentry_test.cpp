// Access-log record formats, the two files and the category feed.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/settings.h"
#include "log/logentry.h"
#include "test_support.h"

namespace {

class AccessLogTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        slogfile = dir.file("access.log");
        elogfile = dir.file("extended.log");
    }
    void TearDown() override {
        LOG_SIZE_LIMIT = 0;  // close without disposing of the test's files
        accesslog_rotate();
        settings_reset();
    }
    LogEntry refused() {
        LogEntry e;
        e.client = "127.0.0.1";
        e.method = "GET";
        e.url = "http://example.org:80/x";
        e.interface_ip = "127.0.0.1";
        e.interface_port = "8080";
        e.client_id = 7;
        e.set_cachecode(9);
        e.set_peercode(1);
        e.peer_host = "velostrim";
        e.status = 403;
        e.filter_name = "security";
        e.filter_reason = "Proxy access not allowed";
        return e;
    }
    vtest::TempDir dir;
};

TEST_F(AccessLogTest, CodeNames) {
    LogEntry e;
    struct {
        int cache, peer;
        const char* cache_name;
        const char* peer_name;
    } cases[] = {{9, 1, "TCP_DENIED", "DIRECT"}, {16, 19, "TCP_CONNECTION_FAILED", "CLOEST_DIRECT"},
                 {25, 20, "UNSPECIFIED", "NONE"}, {-1, -1, "UNSPECIFIED", "NONE"}};
    for (const auto& c : cases) {
        e.set_cachecode(c.cache);
        e.set_peercode(c.peer);
        EXPECT_STREQ(e.cachecode(), c.cache_name);
        EXPECT_STREQ(e.peercode(), c.peer_name);
    }
}

TEST_F(AccessLogTest, BothFormats) {
    LogEntry e = refused();
    e.size = 5000000000ULL;  // above 4 GiB: printed whole
    std::string native = e.Build();
    EXPECT_TRUE(std::regex_match(
        native, std::regex(R"(\n\d+\.\d{3} \d+ 127\.0\.0\.1 TCP_DENIED/403 5000000000 GET http://example\.org:80/x - DIRECT/velostrim -)")))
        << native;
    std::string ext = e.apache_Build();
    EXPECT_TRUE(std::regex_match(
        ext,
        std::regex(R"re(\n"\d+\.\d{3}-7-127\.0\.0\.1-8080" \d+ 127\.0\.0\.1 "-" "7" \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d\] "GET http://example\.org:80/x" 403 5000000000 "-" "-" - "security Proxy access not allowed" "-" "127\.0\.0\.1:8080")re")))
        << ext;
}

TEST_F(AccessLogTest, LegendAndSizeRotation) {
    PROCESS_OLD_LOGS = 2;
    LogEntry e = refused();
    e.Write();
    e.Write();
    std::string text = vtest::read_file(slogfile);
    EXPECT_EQ(text.rfind("#start_time_in_seconds.milliseconds elapsed_time client", 0), 0u);
    EXPECT_EQ(text.find("#", 1), std::string::npos);  // one legend
    EXPECT_EQ(text.back(), '-');                        // no trailing newline
    EXPECT_NE(text.find("peercode/peer mime\n\n"), std::string::npos);

    // A restart over a non-empty file adds no second legend.
    accesslog_rotate();  // renames under policy 2
    std::string kept = dir.write("access.log", "previous\n");
    e.Write();
    text = vtest::read_file(slogfile);
    EXPECT_EQ(text.rfind("previous\n\n", 0), 0u);

    // The record that reaches the limit is the last in its file; the next
    // one starts a new file with the legend.
    LOG_SIZE_LIMIT = 300;
    dir.write("access.log", "");
    accesslog_rotate();
    int records = 0;
    while (records < 10) {
        e.Write();
        records++;
        if (!vtest::file_exists(slogfile)) break;
        EXPECT_LT(vtest::read_file(slogfile).size(), 300u);
    }
    EXPECT_GT(records, 1);
    EXPECT_FALSE(vtest::file_exists(slogfile));
    e.Write();
    text = vtest::read_file(slogfile);
    EXPECT_EQ(text.rfind("#start_time", 0), 0u);
}

TEST_F(AccessLogTest, FeedFromAccessLog) {
    dir.write("access.log",
              "#legend\n"
              "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET http://one.example:80/a - DIRECT/one.example text/html"
              "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET http://noport.example/a - DIRECT/x text/html"
              "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET ftp://two.example:21/b - DIRECT/two.example -"
              "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET http://three.example:8080/ - DIRECT/x -\n");
    create_feedlog();
    EXPECT_EQ(vtest::read_file(slogfile + ".cpfeed"), "\none.example\ntwo.example\nthree.example");
}

}  // namespace

// Access-log record formats, the two files and the category feed.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/settings.h"
#include "log/log.h"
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

// Text from outside (a client's User-Agent, Referer, user name and
// X-Forwarded-For, an origin's content type, a scanner's virus name) can
// neither break a record nor forge fields: both formats keep their fields,
// hold no raw control byte, and give the texts back once the escapes are
// undone. URLs keep no password.
TEST_F(AccessLogTest, OutsideTextKeepsTheFields) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"quotes that would close the field", "Mozilla \"x\" 200 999 \"forged"},
        {"a forged record after a line feed", "a\n1.000 5 10.0.0.1 TCP_HIT/200 1 GET http://x/ - NONE/- -"},
        {"carriage return, tab, escape, DEL", "a\rb\tc\x1b[2Jd\x7f"},
        {"backslashes, also before a quote", "C:\\dir\\\" end\\"},
        {"an escape written out", "\\x41\\\\"},
        {"blanks only", "   "},
        {"empty", ""},
        {"UTF-8 stays", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogEntry e = refused();
        e.user_agent = c.text;
        e.referer = "http://ref/" + c.text;
        e.filter_reason = c.text;   // the virus name a scanner reported
        e.username = "u " + c.text; // a client's user name may have blanks
        e.client = "10.0.0.1, " + c.text;  // X-Forwarded-For
        e.mime = "text/html; " + c.text;

        std::string ext = e.apache_Build();
        std::optional<std::vector<std::string>> f = vtest::log_record_fields(ext);
        ASSERT_TRUE(f) << ext;
        ASSERT_EQ(f->size(), 15u) << ext;
        EXPECT_EQ((*f)[2], e.client);
        EXPECT_EQ((*f)[3], e.username);
        EXPECT_EQ((*f)[6], "GET http://example.org:80/x");
        EXPECT_EQ((*f)[7], "403");
        EXPECT_EQ((*f)[9], e.referer);
        EXPECT_EQ((*f)[10], c.text);
        EXPECT_EQ((*f)[11], e.mime);
        EXPECT_EQ((*f)[12], "security " + c.text);
        EXPECT_EQ((*f)[14], "127.0.0.1:8080");

        std::string native = e.Build();
        f = vtest::log_record_fields(native);
        ASSERT_TRUE(f) << native;
        ASSERT_EQ(f->size(), 10u) << native;
        EXPECT_EQ((*f)[2], e.client);
        EXPECT_EQ((*f)[3], "TCP_DENIED/403");
        EXPECT_EQ((*f)[7], e.username);
        EXPECT_EQ((*f)[9], e.mime);
    }

    // The escapes themselves, and a word that is empty.
    EXPECT_EQ(log_field("a\"b\\c\x01 d", LOG_FIELD_QUOTED), "a\\\"b\\\\c\\x01 d");
    EXPECT_EQ(log_field("a\"b\\c\x01 d", LOG_FIELD_WORD), "a\\\"b\\\\c\\x01\\x20d");
    EXPECT_EQ(log_field("a\"b\\c\x1f\x7f d", LOG_FIELD_PLAIN), "a\"b\\\\c\\x1f\\x7f d");
    EXPECT_EQ(log_field("", LOG_FIELD_WORD), "-");
    EXPECT_EQ(log_field("", LOG_FIELD_QUOTED), "");
}

TEST_F(AccessLogTest, UrlsKeepNoPassword) {
    LogEntry e = refused();
    e.url = "ftp://anna:url-secret@example.org:21/pub/";
    e.referer = "http://bob:referer-secret@ref.example/page?q=1";
    std::string ext = e.apache_Build();
    std::string native = e.Build();
    for (const std::string* line : {&ext, &native}) {
        EXPECT_EQ(line->find("secret"), std::string::npos) << *line;
        EXPECT_NE(line->find("ftp://anna:*@example.org:21/pub/"), std::string::npos) << *line;
    }
    EXPECT_NE(ext.find("\"http://bob:*@ref.example/page?q=1\""), std::string::npos) << ext;
    // The rules are the error log's (url_log_text takes them from here).
    EXPECT_EQ(log_url_text("http://user:p@ss@host/a@b"), "http://user:*@host/a@b");
    EXPECT_EQ(log_url_text("http://host/a:b@c"), "http://host/a:b@c");
    EXPECT_EQ(log_url_text("http://user@host/"), "http://user@host/");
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
              // A refused request chooses no look-up.
              "\n1.000 5 10.0.0.9 TCP_DENIED/403 0 GET http://refused.example:80/ - DIRECT/velostrim -"
              "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET ftp://two.example:21/b - DIRECT/two.example -"
              "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET http://three.example:8080/ - DIRECT/x -\n");
    create_feedlog();
    EXPECT_EQ(vtest::read_file(slogfile + ".cpfeed"), "\none.example\ntwo.example\nthree.example");
}

}  // namespace

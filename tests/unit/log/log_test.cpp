// Error-log formatting, filtering, size rotation and the ring buffer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>
#include <string>

#include "base/global.h"
#include "base/settings.h"
#include "log/log.h"
#include "test_support.h"

namespace {

// Points the error log at a fresh file with the given settings, and restores
// the defaults afterwards.
class LogTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        daemonize = 1;  // no console copy
        logfile = dir.file("native.log");
        global = &g;
        g.logbuffer = std::make_unique<LOGBUFFER>();
        g.logbuffer->capacity = 1000;
        logbuffer_install(g.logbuffer.get());
    }
    void TearDown() override {
        log_close();
        logbuffer_install(nullptr);
        global = nullptr;
        settings_reset();
    }
    std::string text() { return vtest::read_file(logfile); }

    vtest::TempDir dir;
    GLOBAL g;
};

TEST_F(LogTest, PrefixesAndFiltering) {
    struct Case {
        const char* name;
        int loglevel;
        int level;
        const char* expected;  // suffix after the date and client id, or null when dropped
    } cases[] = {
        {"error with category", 134217727, LOG_ERROR | LOG_NETWORK, "error: network: x"},
        {"error alone is advice", 134217727, LOG_ERROR, "error: advice: x"},
        {"advice is always written", 0, LOG_ADVICE, "advice: x"},
        {"debug with matching mask", LOG_DEBUG | LOG_NETWORK, LOG_DEBUG | LOG_ERROR | LOG_NETWORK,
         "debug: error: network: x"},
        {"debug dropped by default mask", 134217727, LOG_DEBUG | LOG_ERROR | LOG_NETWORK, nullptr},
        {"debug alone never written", -1, LOG_DEBUG, nullptr},
        {"category outside mask", LOG_ERROR, LOG_CACHE, nullptr},
        {"modifier inside mask", LOG_ERROR, LOG_ERROR | LOG_CACHE, "error: cache: x"},
        {"two categories give no prefix", 134217727, LOG_CACHE | LOG_NETWORK, "x"},
        {"warning", 134217727, LOG_WARNING | LOG_SECURITY, "warn: security: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_close();
        unlink(logfile.c_str());
        loglevel = c.loglevel;
        putlog(c.level, "x");
        std::string t = text();
        if (!c.expected) {
            EXPECT_EQ(t, "");
            continue;
        }
        std::regex line(R"(\d{4} \d\d \d\d \d\d:\d\d:\d\d \[0\] (.*)\n)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(t, m, line)) << t;
        EXPECT_EQ(m[1].str(), c.expected);
    }
}

TEST_F(LogTest, BufferGetsEveryNonDebugLine) {
    loglevel = LOG_ERROR;
    putlog(LOG_ERROR | LOG_CACHE, "one");
    putlog(LOG_CACHE, "two");
    putlog(LOG_DEBUG | LOG_CACHE, "three");
    std::string t = text();
    EXPECT_NE(t.find("one"), std::string::npos);
    EXPECT_EQ(t.find("two"), std::string::npos);
    ASSERT_EQ(g.logbuffer->count, 2);
    EXPECT_NE(g.logbuffer->lines[0].find("two"), std::string::npos);  // newest first
    EXPECT_NE(g.logbuffer->lines[1].find("one"), std::string::npos);
}

TEST_F(LogTest, NewlinesAndLongLines) {
    putlog(LOG_ADVICE, "ends with newline\n");
    std::string t = text();
    EXPECT_EQ(t.substr(t.size() - 2), "e\n");

    log_close();
    unlink(logfile.c_str());
    std::string huge(20000, 'a');
    putlog(LOG_ADVICE, "%s", huge.c_str());
    t = text();
    EXPECT_EQ(t.size(), LOG_LINE_MAX);
    EXPECT_EQ(t.back(), '\n');
    EXPECT_EQ(t.find('\n'), t.size() - 1);
}

TEST_F(LogTest, SizeLimitRenamesWithTimeStamp) {
    LOG_SIZE_LIMIT = 100;
    PROCESS_OLD_LOGS = 2;
    putlog(LOG_ADVICE, "%s", std::string(120, 'b').c_str());
    EXPECT_FALSE(vtest::file_exists(logfile));
    auto names = vtest::list_dir(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{14}-native\.log)"))) << names[0];
    putlog(LOG_ADVICE, "next");
    EXPECT_NE(text().find("next"), std::string::npos);
    EXPECT_EQ(text().find("bbb"), std::string::npos);
}

TEST_F(LogTest, SizeLimitDeletesUnderPolicyZero) {
    LOG_SIZE_LIMIT = 100;
    PROCESS_OLD_LOGS = 0;
    putlog(LOG_ADVICE, "%s", std::string(120, 'b').c_str());
    EXPECT_TRUE(vtest::list_dir(dir.path()).empty());
}

TEST_F(LogTest, CompressionPolicyQueuesAndZips) {
    LOG_SIZE_LIMIT = 100;
    PROCESS_OLD_LOGS = 1;
    // Two rotations within one second keep both archives.
    putlog(LOG_ADVICE, "%s", std::string(120, 'c').c_str());
    putlog(LOG_ADVICE, "%s", std::string(120, 'd').c_str());
    EXPECT_EQ(ziplist_size(), 2u);
    zip_files(nullptr);
    zip_files(nullptr);
    EXPECT_EQ(ziplist_size(), 0u);
    auto names = vtest::list_dir(dir.path());
    ASSERT_EQ(names.size(), 2u);
    std::string all;
    for (const auto& n : names) {
        ASSERT_TRUE(std::regex_match(n, std::regex(R"(\d{14}-native\.log(\.1)?\.gz)"))) << n;
        gzFile f = gzopen(dir.file(n).c_str(), "rb");
        char buf[512];
        int got = gzread(f, buf, sizeof buf);
        gzclose(f);
        all.append(buf, static_cast<std::size_t>(got > 0 ? got : 0));
    }
    EXPECT_NE(all.find(std::string(120, 'c')), std::string::npos);
    EXPECT_NE(all.find(std::string(120, 'd')), std::string::npos);
}

TEST_F(LogTest, UnreadableQueuedFileDoesNotBlockOthers) {
    testing::internal::CaptureStdout();
    add_to_ziplist(dir.file("missing.log"));
    std::string real = dir.write("real.log", "content");
    add_to_ziplist(real);
    zip_files(nullptr);  // fails on the missing file, which moves to the back
    zip_files(nullptr);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("fopen failed to get infile["), std::string::npos);
    EXPECT_TRUE(vtest::file_exists(real + ".gz"));
    EXPECT_EQ(ziplist_size(), 1u);
    testing::internal::CaptureStdout();
    logrotate();  // one pass: ends although the missing file stays queued
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ziplist_size(), 1u);
}

TEST(LogBuffer, ResizeAndClear) {
    LOGBUFFER b;
    b.capacity = 5;
    for (int i = 0; i < 7; i++) logbuffer_add(&b, "line" + std::to_string(i));
    EXPECT_EQ(b.count, 5);
    EXPECT_EQ(b.lines.front(), "line6");
    EXPECT_EQ(b.lines.back(), "line2");
    logbuffer_resize(&b, -1);
    EXPECT_EQ(b.capacity, 5);
    logbuffer_resize(&b, 3);
    EXPECT_EQ(b.count, 3);
    EXPECT_EQ(b.lines.back(), "line4");
    logbuffer_clear(&b);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.capacity, 3);
    logbuffer_resize(&b, 0);
    logbuffer_add(&b, "ignored");
    EXPECT_EQ(b.count, 0);
}

TEST(LogUnit, NameFromSourcePath) {
    EXPECT_EQ(log_unit_name("/work/main/src/log.cpp"), "src/log");
    EXPECT_EQ(log_unit_name("src/mem.cpp"), "src/mem");
}

TEST_F(LogTest, NoLineCarriesALoneCarriageReturnOrATerminalSequence) {
    // Whatever a caller forgot to escape: the line breaks of a dump stay,
    // every other control byte is shown as \xHH.
    putlog(LOG_ADVICE, "user %s", "a\rforged\x1b[2J\x07");
    putlog(LOG_ADVICE, "dump:\r\nline\tone\nline two\r");
    const std::string written = text();
    EXPECT_NE(written.find("user a\\x0dforged\\x1b[2J\\x07\n"), std::string::npos) << written;
    EXPECT_NE(written.find("dump:\r\nline\tone\nline two\\x0d\n"), std::string::npos) << written;
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
    EXPECT_EQ(g.logbuffer->lines.front().find('\x07'), std::string::npos);
}

TEST(LogEscape, ControlBytesAndBackslashes) {
    struct Case {
        const char* name;
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain text stays", "220 ready (ok) 100%", "220 ready (ok) 100%"},
        {"a CR and LF cannot end the line", "a\r\nforged", "a\\x0d\\x0aforged"},
        {"a terminal sequence", "\x1b[2J\x07", "\\x1b[2J\\x07"},
        {"NUL, tab and DEL", std::string("a\0b\tc\x7f", 6), "a\\x00b\\x09c\\x7f"},
        {"a backslash doubles, so an escape cannot be faked", "\\x1b", "\\\\x1b"},
        {"bytes above 0x7f stay", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_escape(c.text), c.escaped);
    }
}

}  // namespace

// The performance log's counters and file handling, in process.

#include "base/perflog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "base/settings.h"
#include "test_support.h"

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Sets plogfile for one test.
struct PlogFile {
    explicit PlogFile(const std::string& path) : saved(plogfile) { plogfile = path; }
    ~PlogFile() {
        plogfile = "";
        PerformanceLog().Write();  // closes the descriptor the test left open
        plogfile = saved;
    }
    std::string saved;
};

TEST(PerformanceLogCounters, HandledKeepsTheLargestAndGaugesAreReplaced) {
    PerformanceLog p;
    p.set_connections_handled(7);
    p.set_connections_handled(3);
    EXPECT_EQ(p.get_connections_handled(), 7u);
    p.set_clients_in_pool(5);
    p.set_clients_in_pool(2);
    EXPECT_EQ(p.get_clients_in_pool(), 2u);
    p.set_bytes_in(1000);
    p.set_bytes_in(2072);
    EXPECT_EQ(p.get_bytes_in(), 3072u);

    // The first line's deltas are its totals, the next line's only what came
    // in between; bytes are shown in KiB.
    p.set_requests_completed(4);
    auto fields = [](const std::string& line) {
        std::vector<std::string> out;
        std::string::size_type at = 1;  // after the leading newline
        for (;;) {
            auto next = line.find(',', at);
            out.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
            if (next == std::string::npos) return out;
            at = next + 1;
        }
    };
    auto first = fields(p.Build(true));
    ASSERT_EQ(first.size(), 63u);
    EXPECT_EQ(first[1], "0");
    EXPECT_EQ(first[4], "4");
    EXPECT_EQ(first[33], "4");
    EXPECT_EQ(first[16], "3");
    p.set_requests_completed(2);
    auto second = fields(p.Build(false));
    EXPECT_EQ(second[4], "6");
    EXPECT_EQ(second[33], "2");
    EXPECT_EQ(second[45], "0");
}

TEST(PerformanceLogFile, HeaderOnceAndNoHalfLineWhenTheDiskIsFull) {
    vtest::TempDir dir;
    const std::string path = dir.file("p.log");
    PlogFile use(path);
    {
        PerformanceLog p;
        p.Write();
        p.Write();
    }
    {
        PerformanceLog p;  // a restart: appended, no second header
        p.Write();
    }
    std::string text = vtest::read_file(path);
    EXPECT_EQ(count(text, "Time Stamp"), 1);
    EXPECT_EQ(text.rfind(PerformanceLog::header(), 0), 0u);
    EXPECT_EQ(count(text, "\n"), 4);  // the header's end and three lines
    EXPECT_NE(text.back(), '\n');

    // With room for only part of a line (the file size limit), the line is
    // cut back whole and the failure logged once.
    const std::size_t size = text.size();
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto old = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    tight.rlim_cur = size + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    {
        PerformanceLog p;
        for (int i = 0; i < 3; i++) p.Write();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old);
    EXPECT_EQ(vtest::read_file(path), text);
}

}  // namespace

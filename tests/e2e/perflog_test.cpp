// The performance log through the real server: the header, a line every two
// seconds whose transaction deltas add up to the requests made, appending
// after a restart, rotation by SIGUSR1, and a path that cannot be opened.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

using namespace std::chrono_literals;
using vtest::ScriptedOrigin;

namespace {

// The file's lines split into fields: the header's names, then each sample.
struct PerfFile {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> samples;
    int headers = 0;  // lines that are a header
    bool ends_with_newline = false;
};

std::vector<std::string> split(const std::string& line, const std::string& sep) {
    std::vector<std::string> out;
    std::string::size_type at = 0;
    for (;;) {
        auto next = line.find(sep, at);
        out.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return out;
        at = next + sep.size();
    }
}

PerfFile read_perf(const std::string& path) {
    PerfFile f;
    std::string text = vtest::read_file(path);
    f.ends_with_newline = !text.empty() && text.back() == '\n';
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.rfind("Time Stamp", 0) == 0) {
            f.headers++;
            // The names are joined by " , " (and ", " among the load and CPU columns).
            f.header = split(std::regex_replace(line, std::regex(" ?, "), "|"), "|");
        } else {
            f.samples.push_back(split(line, ","));
        }
    }
    return f;
}

// Column n (1-based) of a sample as a number.
long long column(const std::vector<std::string>& sample, int n) { return std::stoll(sample.at(n - 1)); }

std::string origin_response() { return "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"; }

TEST(PerformanceLog, LinesEveryTwoSecondsAddUpAppendAfterRestartAndRotate) {
    vtest::TempDir files;
    const std::string path = files.file("p.log");
    ScriptedOrigin origin(ScriptedOrigin::always(origin_response()));
    const std::string sections = vtest::loopback_access_xml() + vtest::general_settings_xml();

    // A second server whose performance log cannot be opened logs that once,
    // not every two seconds.
    vtest::ProxyUnderTest broken(sections, {"-r", files.file("missing/dir/p.log")});

    auto proxy = std::make_unique<vtest::ProxyUnderTest>(sections, std::vector<std::string>{"-r", path});
    ASSERT_GT(proxy->port(), 0);
    ASSERT_TRUE(vtest::wait_until([&] { return !read_perf(path).samples.empty(); }, 10s, "the first line"));
    const long long before = column(read_perf(path).samples.back(), 5);

    const int requests = 30;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/x";
    for (int i = 0; i < requests; i++)
        ASSERT_EQ(vtest::proxy_request(proxy->port(), "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10s).status,
                  200);
    ASSERT_TRUE(vtest::wait_until(
        [&] {
            auto f = read_perf(path);
            return column(f.samples.back(), 5) >= before + requests;
        },
        10s, "a line counting the requests"));

    PerfFile f = read_perf(path);
    EXPECT_EQ(f.headers, 1);
    ASSERT_EQ(f.header.size(), 63u);
    EXPECT_EQ(f.header[1], "Elapsed Time");
    EXPECT_EQ(f.header[62], "Total Time Delta");
    EXPECT_FALSE(f.ends_with_newline);
    long long delta_sum = 0, handled = 0;
    for (const auto& s : f.samples) {
        ASSERT_EQ(s.size(), 63u) << s.front();
        EXPECT_TRUE(std::regex_match(s[0], std::regex(R"(\d{14})"))) << s[0];
        EXPECT_TRUE(std::regex_match(s[57], std::regex(R"(\d+\.\d{6})"))) << s[57];  // user time
        EXPECT_GE(column(s, 3), handled);  // connections handled never go down
        handled = column(s, 3);
        delta_sum += column(s, 34);
    }
    EXPECT_EQ(column(f.samples.back(), 5), before + requests);
    EXPECT_EQ(delta_sum, column(f.samples.back(), 5));
    EXPECT_GE(column(f.samples.back(), 4), requests);  // each request came on a connection of its own
    EXPECT_GT(column(f.samples.back(), 27), 0);        // resident memory
    // Each request went out on a new upstream connection or a pooled one.
    EXPECT_EQ(column(f.samples.back(), 13) + column(f.samples.back(), 15), requests);

    // A restart appends under the one header.
    const std::size_t kept = f.samples.size();
    const std::string first_line = f.samples.front()[0];
    proxy.reset();
    proxy = std::make_unique<vtest::ProxyUnderTest>(sections, std::vector<std::string>{"-r", path});
    ASSERT_TRUE(vtest::wait_until([&] { return read_perf(path).samples.size() > kept; }, 10s, "a line after restart"));
    f = read_perf(path);
    EXPECT_EQ(f.headers, 1);
    EXPECT_EQ(f.samples.front()[0], first_line);
    EXPECT_EQ(column(f.samples[kept], 2), 0);  // elapsed time of the first line into a newly opened file

    // SIGUSR1: the file is renamed with a time stamp; the next line starts a
    // new one with the header and an elapsed time of 0.
    kill(proxy->server().pid(), SIGUSR1);
    std::string rotated;
    ASSERT_TRUE(vtest::wait_until(
        [&] {
            for (const auto& n : vtest::list_dir(files.path()))
                if (std::regex_match(n, std::regex(R"(\d{14}-p\.log)"))) rotated = n;
            return !rotated.empty();
        },
        10s, "the rotated file"));
    ASSERT_TRUE(vtest::wait_until([&] { return !read_perf(path).samples.empty(); }, 10s, "a line in the new file"));
    f = read_perf(path);
    EXPECT_EQ(f.headers, 1);
    EXPECT_EQ(column(f.samples.front(), 2), 0);
    EXPECT_EQ(read_perf(files.file(rotated)).headers, 1);

    // By now the broken server has tried several times.
    std::string log = broken.error_log();
    std::string::size_type first = log.find("failed to open " + files.file("missing/dir/p.log"));
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("failed to open", first + 1), std::string::npos) << log;
}

}  // namespace

// Downloads scanned by a real clamd through the real server: the virus page
// for the test marker and for EICAR (over TCP and over the daemon's UNIX
// socket), clean files byte-exact, a stopped daemon and a stream over the
// daemon's limit failing open, and the "scanned clean" mark on cached
// copies (a clean copy is not scanned again; one stored while the daemon
// was down is scanned on its next hit).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "av_peers.h"
#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Every category with its debug lines: the "already checked" line is one.
const char* const ALL_CATEGORIES = "268435455";

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// A memory cache keeping every cacheable answer for an hour.
std::string cache_xml() {
    return vtest::SectionXml("cache")
        .set("enabled", true)
        .entry("refresh", {{"cache", true}, {"default", 3600}})
        .xml();
}

// A clamav section with one entry for every request.
std::string clamav_xml(const std::string& address, int port) {
    return vtest::SectionXml("clamav")
        .set({{"enabled", true}, {"address", address}, {"port", port}})
        .entry("scan")
        .xml();
}

class Proxy : public vtest::ProxyUnderTest {
public:
    Proxy(const std::string& address, int port)
        : ProxyUnderTest(vtest::loopback_access_xml() + vtest::general_settings_xml() + cache_xml() +
                             clamav_xml(address, port),
                         {"-d", ALL_CATEGORIES}) {}

    vtest::Response get(const vtest::NginxOrigin& origin, const std::string& path) {
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
        return vtest::proxy_request(port(), "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority +
                                                "\r\n\r\n",
                                    20s);
    }

    // The `n`th record (from 1) of the native and of the extended access log.
    std::pair<std::string, std::string> record(std::size_t n) {
        auto a = wait_records(n, "access.log"), e = records("extended.log");
        return {a.size() >= n ? a[n - 1] : "", e.size() >= n ? e[n - 1] : ""};
    }
};

bool hit(const vtest::Response& r) { return has(r.header("X-Cache").value_or(""), "HIT from"); }

void expect_virus_page(Proxy& p, const vtest::Response& r, std::size_t record, const std::string& virus) {
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("X-Template").value_or(""), "virus") << r.head;
    EXPECT_TRUE(has(r.body, "ClamAV")) << r.body;
    EXPECT_TRUE(has(r.body, virus)) << r.body;
    auto [native, extended] = p.record(record);
    EXPECT_TRUE(has(native, " TCP_DENIED/403 ")) << native;
    EXPECT_TRUE(has(native, " DIRECT/velostrim ")) << native;
    EXPECT_TRUE(has(extended, "\"ClamAV " + virus + "\"")) << extended;
    EXPECT_TRUE(has(p.error_log(), "ClamAV: detected " + virus + " virus")) << p.error_log();
}

#define NEED_PEERS()                                                                      \
    if (!vtest::clamd_available()) GTEST_SKIP() << "clamd is not installed";             \
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed";             \
    vtest::NginxOrigin nginx(vtest::NginxOrigin::cache_locations());                      \
    ASSERT_TRUE(nginx.started())

TEST(ClamAV, InfectedFilesGetTheVirusPageAndCleanOnesPassByteExact) {
    NEED_PEERS();
    vtest::ClamdPeer clamd;
    ASSERT_TRUE(clamd.running());
    const std::string clean = vtest::random_bytes(300000, 17);
    nginx.put("cache/marker.txt", "some text\nVELOSTRIM-TEST-VIRUS-MARKER\nmore text\n");
    nginx.put("cache/eicar.com", vtest::eicar());
    nginx.put("cache/clean.bin", clean);
    nginx.put("cache/empty.txt", "");

    struct Case {
        const char* name;
        std::string address;
        int port;
    } cases[] = {
        {"TCP", "127.0.0.1", clamd.port()},
        {"UNIX socket", clamd.socket_path(), 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        const int before = clamd.scans();
        Proxy p(t.address, t.port);
        expect_virus_page(p, p.get(nginx, "/cache/marker.txt"), 1, vtest::VIRUS_MARKER_NAME);
        expect_virus_page(p, p.get(nginx, "/cache/eicar.com"), 2, vtest::EICAR_NAME);

        vtest::Response r = p.get(nginx, "/cache/clean.bin");
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_TRUE(r.body == clean) << "the clean body arrived changed, " << r.body.size() << " bytes";
        EXPECT_FALSE(r.header("X-Template")) << r.head;
        EXPECT_TRUE(has(p.record(3).first, "MISS/200 ")) << p.record(3).first;
        // The daemon logs each scan once it has answered: three of them.
        EXPECT_TRUE(vtest::wait_until([&] { return clamd.scans() == before + 3; }, 5s, "the daemon's scans"))
            << clamd.log();

        vtest::Response empty = p.get(nginx, "/cache/empty.txt");
        EXPECT_EQ(empty.status, 200) << empty.head;
        EXPECT_TRUE(empty.body.empty());
    }
}

TEST(ClamAV, AStoppedDaemonLetsFilesThroughAndTheirCopiesAreScannedOnTheNextHit) {
    NEED_PEERS();
    vtest::ClamdPeer clamd;
    ASSERT_TRUE(clamd.running());
    const std::string marked = "text\nVELOSTRIM-TEST-VIRUS-MARKER\n";
    const std::string clean = "a clean page\n";
    nginx.put("cache/marked.txt", marked);
    nginx.put("cache/clean.txt", clean);
    nginx.put("cache/later.txt", clean);
    Proxy p("127.0.0.1", clamd.port());

    // Scanned clean on the way in: the copy is served again unscanned.
    EXPECT_EQ(p.get(nginx, "/cache/clean.txt").body, clean);
    ASSERT_TRUE(vtest::wait_until([&] { return clamd.scans() == 1; }, 5s, "the first scan"));
    vtest::Response again = p.get(nginx, "/cache/clean.txt");
    EXPECT_TRUE(hit(again)) << again.head;
    EXPECT_EQ(again.body, clean);
    EXPECT_TRUE(has(p.error_log(), "ClamAV: cached file already checked for viruses")) << p.error_log();
    EXPECT_EQ(clamd.scans(), 1) << clamd.log();

    clamd.stop();
    vtest::Response passed = p.get(nginx, "/cache/marked.txt");
    EXPECT_EQ(passed.status, 200) << passed.head;
    EXPECT_EQ(passed.body, marked);
    EXPECT_TRUE(has(p.error_log(), "ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:" +
                                       std::to_string(clamd.port())))
        << p.error_log();
    EXPECT_TRUE(has(p.error_log(), "ClamAV: failed to check file for viruses")) << p.error_log();
    EXPECT_EQ(p.get(nginx, "/cache/later.txt").body, clean);

    // Back again: both copies stored while it was down are scanned on
    // their next hit.
    ASSERT_TRUE(clamd.start());
    expect_virus_page(p, p.get(nginx, "/cache/marked.txt"), 5, vtest::VIRUS_MARKER_NAME);
    vtest::Response later = p.get(nginx, "/cache/later.txt");
    EXPECT_TRUE(hit(later)) << later.head;
    EXPECT_EQ(later.body, clean);
    EXPECT_TRUE(vtest::wait_until([&] { return clamd.scans() == 3; }, 5s, "two scans by the restarted daemon"))
        << clamd.log();
    EXPECT_EQ(nginx.requests_for("/cache/marked.txt"), 1);
}

TEST(ClamAV, ABodyOverTheDaemonsStreamLimitPassesUnchecked) {
    NEED_PEERS();
    vtest::ClamdPeer clamd("100K");
    ASSERT_TRUE(clamd.running());
    // The marker sits past the limit: the daemon never sees it.
    const std::string body = vtest::random_bytes(400000, 5) + "VELOSTRIM-TEST-VIRUS-MARKER";
    nginx.put("cache/big.bin", body);
    Proxy p("127.0.0.1", clamd.port());

    vtest::Response r = p.get(nginx, "/cache/big.bin");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(r.body == body) << r.body.size() << " bytes";
    EXPECT_TRUE(has(p.error_log(), "ClamAV: failed to check file for viruses")) << p.error_log();
    EXPECT_TRUE(has(p.error_log(), "size limit exceeded")) << p.error_log();
    // Not marked: its next hit is scanned (and fails open) again.
    vtest::Response again = p.get(nginx, "/cache/big.bin");
    EXPECT_TRUE(hit(again)) << again.head;
    EXPECT_TRUE(again.body == body);
    EXPECT_FALSE(has(p.error_log(), "cached file already checked")) << p.error_log();
}

}  // namespace

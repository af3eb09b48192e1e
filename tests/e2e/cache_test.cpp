// The object cache through the real server: hits and misses against nginx,
// the store across SIGTERM and kill -9 (also in the middle of a download),
// two clients on one object still arriving, revalidation (304 and exact
// date), what is never shared, max-stale, a lying Content-Length, a full
// disk and a flipped byte.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct CacheConfig {
    std::string store;  // directory; empty: memory only
    bool md5 = false;
    bool violations = false;
    unsigned maxsize = 10485760;
    std::string store_size = "100m";

    std::string xml() const {
        vtest::SectionXml x("cache");
        x.set({{"enabled", true}, {"violations", violations}, {"maxsize", maxsize}});
        if (!store.empty())
            x.entry("store", {{"directory", store}, {"size", store_size}, {"cleansize", "10m"}, {"md5", md5}});
        return x.entry("refresh", {{"cache", true}, {"default", 3600}}).xml();
    }
};

std::string sections(const CacheConfig& c) {
    return vtest::loopback_access_xml() + vtest::general_settings_xml() + c.xml();
}

std::unique_ptr<vtest::ProxyUnderTest> start(const CacheConfig& c) {
    return std::make_unique<vtest::ProxyUnderTest>(sections(c));
}

// The host and port of a URL, without user information.
std::string authority_of(const std::string& url) {
    std::string rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    return rest.substr(rest.find('@') == std::string::npos ? 0 : rest.find('@') + 1);
}

std::string get(const std::string& url, const std::string& lines = "") {
    return "GET " + url + " HTTP/1.1\r\nHost: " + authority_of(url) + "\r\n" + lines + "\r\n";
}

vtest::Response fetch(vtest::ProxyUnderTest& p, const std::string& url, const std::string& lines = "") {
    return vtest::proxy_request(p.port(), get(url, lines), 20s);
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

bool hit(const vtest::Response& r) { return has(r.header("X-Cache").value_or(""), "HIT from"); }

// The record of the `n`th request (from 1) in the native access log.
std::string record(vtest::ProxyUnderTest& p, std::size_t n) {
    auto records = p.wait_records(n);
    return records.size() >= n ? records[n - 1] : "";
}

// Waits until the cache holds `url` complete: the worker that fetched it
// finishes the copy after the client has its last byte, and a proxy stopped
// before that rightly drops the copy.
testing::AssertionResult wait_stored(vtest::ProxyUnderTest& p, const std::string& url) {
    const std::string page = "http://xx--cache." + url.substr(std::string("http://").size());
    return vtest::wait_until(
        [&] {
            const std::string body = fetch(p, page).body;
            return has(body, "CACHE_DISK") && !has(body, "CACHE_WRITING");
        },
        10s, "a complete copy of " + url);
}

// The object files of a store (everything but the journal).
std::vector<std::string> object_files(const std::string& store) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(store, ec))
        if (e.is_regular_file() && e.path().filename().string().rfind("journal", 0) != 0) out.push_back(e.path());
    return out;
}

// nginx writes a request's log line once the answer has gone out, a moment
// after the proxy may have passed it on: waits for `n` lines for `path`.
testing::AssertionResult origin_saw(const vtest::NginxOrigin& nginx, const std::string& path, int n) {
    return vtest::wait_until([&] { return nginx.requests_for(path) == n; }, 5s,
                             std::to_string(n) + " requests for " + path + " in nginx's log");
}

#define NEED_NGINX()                                                          \
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed"; \
    vtest::NginxOrigin nginx(vtest::NginxOrigin::cache_locations());         \
    ASSERT_TRUE(nginx.started())

TEST(Cache, AHitSurvivesSigtermAndKillAfterTheResponse) {
    NEED_NGINX();
    const std::string body = vtest::random_bytes(100000, 1);
    nginx.put("cache/100k.txt", body);
    const std::string url = nginx.url("/cache/100k.txt");
    vtest::TempDir store;
    auto proxy = start({.store = store.path()});

    vtest::Response miss = fetch(*proxy, url);
    EXPECT_EQ(miss.status, 200);
    EXPECT_TRUE(miss.body == body);
    EXPECT_TRUE(has(miss.header("X-Cache").value_or(""), "MISS from")) << miss.head;
    vtest::Response again = fetch(*proxy, url);
    EXPECT_TRUE(again.body == body);
    EXPECT_TRUE(hit(again)) << again.head;
    ASSERT_TRUE(again.header("Age")) << again.head;
    EXPECT_EQ(again.header("Content-Length").value_or(""), "100000");
    EXPECT_TRUE(has(record(*proxy, 1), " TCP_MISS/200 100000 "));
    EXPECT_TRUE(has(record(*proxy, 2), " TCP_HIT/200 100000 ")) << record(*proxy, 2);
    EXPECT_TRUE(origin_saw(nginx, "/cache/100k.txt", 1));

    // SIGTERM: the journal is written whole; the copy is still there.
    ASSERT_TRUE(wait_stored(*proxy, url));
    EXPECT_EQ(proxy->server().stop(SIGTERM), 0);
    EXPECT_TRUE(has(proxy->error_log(), "graceful exit done"));
    proxy = start({.store = store.path()});
    vtest::Response after_term = fetch(*proxy, url);
    EXPECT_TRUE(hit(after_term)) << after_term.head;
    EXPECT_TRUE(after_term.body == body);

    // kill -9 after a complete response: the appended records suffice.
    proxy->server().stop(SIGKILL);
    proxy = start({.store = store.path()});
    vtest::Response after_kill = fetch(*proxy, url);
    EXPECT_TRUE(hit(after_kill)) << after_kill.head;
    EXPECT_TRUE(after_kill.body == body);
    EXPECT_TRUE(origin_saw(nginx, "/cache/100k.txt", 1));
}

// kill -9 while a download is being written: the restarted proxy removes
// the object and fetches it again, at every point of the write.
TEST(Cache, AKillDuringADownloadNeverLeavesATornObject) {
    NEED_NGINX();
    const std::string body = vtest::random_bytes(100000, 2);  // about four seconds at 20 KB/s
    nginx.put("slow/100k.bin", body);
    const std::string url = nginx.url("/slow/100k.bin");
    vtest::TempDir store;
    int requests = 0;
    for (auto point : {300ms, 1500ms, 2800ms}) {
        SCOPED_TRACE(std::to_string(point.count()) + " ms into the download");
        auto proxy = start({.store = store.path()});
        auto conn = vtest::connect_local(proxy->port());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(get(url)));
        ASSERT_TRUE(conn->read_header(5s));
        requests++;
        // The kill falls at a chosen moment of the write.
        std::this_thread::sleep_for(point);
        proxy->server().stop(SIGKILL);
        ASSERT_FALSE(object_files(store.path()).empty());
        proxy = start({.store = store.path()});
        EXPECT_TRUE(has(proxy->error_log(), "object " + url + " final state was invalid")) << proxy->error_log();
        EXPECT_TRUE(vtest::wait_until([&] { return object_files(store.path()).empty(); }, 5s, "the torn file deleted"));
        // Asked again, the object comes from the origin.
        auto again = vtest::connect_local(proxy->port());
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->send(get(url)));
        std::optional<std::string> head = again->read_header(5s);
        requests++;
        ASSERT_TRUE(head);
        EXPECT_TRUE(has(*head, "MISS from")) << *head;
        again->close();
        EXPECT_TRUE(has(record(*proxy, 1), " TCP_MISS/200 ")) << record(*proxy, 1);
        EXPECT_TRUE(origin_saw(nginx, "/slow/100k.bin", requests));
    }
}

TEST(Cache, TwoClientsReceiveASlowObjectWhileItArrives) {
    NEED_NGINX();
    const std::string body = vtest::random_bytes(50000, 3);
    nginx.put("slow/50k.bin", body);
    const std::string url = nginx.url("/slow/50k.bin");
    auto proxy = start({});

    auto a = vtest::connect_local(proxy->port());
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->send(get(url)));
    ASSERT_TRUE(a->read_header(10s));
    // The second client asks once the first is well into the download.
    std::string first = a->read_exact(15000, 10s);
    ASSERT_EQ(first.size(), 15000u);
    auto b = vtest::connect_local(proxy->port());
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->send(get(url)));
    auto head = b->read_header(10s);
    ASSERT_TRUE(head);
    EXPECT_TRUE(has(*head, "HIT from")) << *head;
    std::string second = b->read_exact(20000, 10s);
    // Both are still waiting for the rest when the second has 20000 bytes.
    EXPECT_LT(first.size() + a->pending().size(), body.size()) << "the first download ended before the second began";
    first += a->read_exact(body.size() - first.size(), 20s);
    second += b->read_exact(body.size() - second.size(), 20s);
    EXPECT_TRUE(first == body) << first.size();
    EXPECT_TRUE(second == body) << second.size();
    EXPECT_TRUE(origin_saw(nginx, "/slow/50k.bin", 1));
    EXPECT_TRUE(has(record(*proxy, 2), " TCP_HIT/200 ")) << record(*proxy, 2);
}

TEST(Cache, AStaleCopyIsRevalidated) {
    NEED_NGINX();
    vtest::TempDir store;
    auto proxy = start({.store = store.path()});
    struct Case {
        const char* path;
        const char* origin_status;  // what nginx answers the conditional request with
    } cases[] = {
        {"/ims/page.txt", "\" 304 "},   // If-Modified-Since before: 304
        {"/exact/page.txt", "\" 200 "}, // exact dates only: a full answer with the same Last-Modified
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string body = "page " + std::string(c.path);
        nginx.put(std::string(c.path).substr(1), body);
        // Modified long before the proxy stores it: its If-Modified-Since
        // (the time it stored the copy) is later than the file's date.
        nginx.touch(std::string(c.path).substr(1), time(nullptr) - 1000);
        const std::string url = nginx.url(c.path);
        EXPECT_EQ(fetch(*proxy, url).body, body);
        n++;
        // The client insists on a check with the origin.
        vtest::Response r = fetch(*proxy, url, "Cache-Control: no-cache\r\n");
        n++;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, body);
        EXPECT_TRUE(hit(r)) << r.head;
        EXPECT_TRUE(has(record(*proxy, n), " TCP_REFRESH_HIT/200 ")) << record(*proxy, n);
        EXPECT_TRUE(origin_saw(nginx, c.path, 2));
        EXPECT_TRUE(has(nginx.access_log(), "GET " + std::string(c.path) + " HTTP/1.1" + c.origin_status))
            << nginx.access_log();
    }
    // A page changed since fails validation and is fetched anew.
    nginx.put("exact/page.txt", "changed page");
    nginx.touch("exact/page.txt", time(nullptr) + 60);
    vtest::Response changed = fetch(*proxy, nginx.url("/exact/page.txt"), "Cache-Control: no-cache\r\n");
    n++;
    EXPECT_EQ(changed.body, "changed page");
    EXPECT_TRUE(has(record(*proxy, n), " TCP_REFRESH_MISS/200 ")) << record(*proxy, n);
}

// What the cache never shares: requests with credentials, ranges or
// bodies, and responses the origin marked private or no-store (unless the
// administrator allows violations, or the client asks to be served offline).
TEST(Cache, WhatIsNeverShared) {
    const std::string ok = "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nContent-Length: 5\r\n\r\nhello";
    vtest::ScriptedOrigin origin([&ok](vtest::ScriptedOrigin& o, vtest::Conn& conn, int) {
        while (auto request = o.read_request(conn)) {
            if (has(*request, "/private")) conn.send("HTTP/1.1 200 OK\r\nCache-Control: private, max-age=60\r\nContent-Length: 5\r\n\r\nmine!");
            else if (has(*request, "/cookie")) conn.send("HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nSet-Cookie: id=7\r\nContent-Length: 5\r\n\r\ncooky");
            else if (has(*request, "/public")) conn.send("HTTP/1.1 200 OK\r\nCache-Control: public, max-age=60\r\nContent-Length: 5\r\n\r\npubli");
            else conn.send(ok);
        }
    });
    auto proxy = start({});
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    struct Case {
        const char* name;
        std::string request;  // sent twice, each on a connection of its own
        bool shared;          // the second is served from the cache
    } cases[] = {
        {"a plain GET", get("http://" + at + "/plain"), true},
        {"public, max-age=60 is fresh", get("http://" + at + "/public"), true},
        {"Authorization", get("http://" + at + "/auth", "Authorization: Basic dTpw\r\n"), false},
        {"Range", get("http://" + at + "/range", "Range: bytes=0-1\r\n"), false},
        {"POST", "POST http://" + at + "/post HTTP/1.1\r\nHost: " + at + "\r\nContent-Length: 2\r\n\r\nab", false},
        {"URL credentials", get("http://user:pw@" + at + "/credentials"), false},
        {"a URL user", get("http://bob@" + at + "/user"), false},
        {"Cache-Control: private", get("http://" + at + "/private"), false},
        {"Set-Cookie", get("http://" + at + "/cookie"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = origin.requests().size();
        vtest::Response first = vtest::proxy_request(proxy->port(), c.request);
        vtest::Response second = vtest::proxy_request(proxy->port(), c.request);
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.body, first.body);
        EXPECT_EQ(hit(second), c.shared) << second.head;
        EXPECT_EQ(origin.requests().size() - before, c.shared ? 1u : 2u);
    }
}

TEST(Cache, NoStoreIsServedOnlyAsAViolationOrOffline) {
    NEED_NGINX();
    nginx.put("nocache/page.txt", "not to be kept");
    const std::string url = nginx.url("/nocache/page.txt");
    const std::string offline = "http://xx--offline." + url.substr(7);
    {
        auto proxy = start({});
        EXPECT_EQ(fetch(*proxy, url).body, "not to be kept");
        vtest::Response again = fetch(*proxy, url);
        EXPECT_FALSE(hit(again)) << again.head;
        EXPECT_TRUE(origin_saw(nginx, "/nocache/page.txt", 2));
        // Offline, the copy kept as a violation is what there is.
        vtest::Response off = fetch(*proxy, offline);
        EXPECT_EQ(off.status, 200);
        EXPECT_EQ(off.body, "not to be kept");
        EXPECT_TRUE(hit(off)) << off.head;
        EXPECT_TRUE(origin_saw(nginx, "/nocache/page.txt", 2));
    }
    // Allowed as a violation, the copy is served, never without asking the
    // origin (no-store keeps it stale).
    auto allowing = start({.store = "", .violations = true});
    EXPECT_EQ(fetch(*allowing, url).body, "not to be kept");
    vtest::Response again = fetch(*allowing, url);
    EXPECT_EQ(again.body, "not to be kept");
    EXPECT_TRUE(hit(again)) << again.head;
    EXPECT_TRUE(has(record(*allowing, 2), " TCP_REFRESH_HIT/200 ")) << record(*allowing, 2);
    EXPECT_TRUE(origin_saw(nginx, "/nocache/page.txt", 4));
}

TEST(Cache, MaxStaleServesAnExpiredCopyWithoutAsking) {
    const std::string expired = "HTTP/1.1 200 OK\r\nExpires: " +
                                [] {
                                    char text[64];
                                    time_t t = time(nullptr) - 600;
                                    struct tm tm;
                                    gmtime_r(&t, &tm);
                                    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
                                    return std::string(text);
                                }() +
                                "\r\nContent-Length: 5\r\n\r\nstale";
    vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always(expired));
    auto proxy = start({});
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/old";
    EXPECT_EQ(fetch(*proxy, url).body, "stale");
    vtest::Response served = fetch(*proxy, url, "Cache-Control: max-stale=3600\r\n");
    EXPECT_EQ(served.body, "stale");
    EXPECT_TRUE(hit(served)) << served.head;
    EXPECT_EQ(served.header("Warning").value_or(""), "110 stale cache");
    EXPECT_EQ(origin.requests().size(), 1u);
    // Without it the expired copy goes back to the origin.
    fetch(*proxy, url);
    EXPECT_EQ(origin.requests().size(), 2u);
    EXPECT_TRUE(has(origin.requests().back(), "If-Modified-Since: ")) << origin.requests().back();
}

// An origin claiming a body of 10^12 bytes that sends a few and closes: the
// claim sizes nothing, the proxy goes on, and the torn object is dropped.
TEST(Cache, ALyingContentLengthCostsOnlyThatObject) {
    vtest::ScriptedOrigin origin([](vtest::ScriptedOrigin& o, vtest::Conn& conn, int) {
        if (!o.read_request(conn)) return;
        conn.send("HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nContent-Length: 1000000000000\r\n\r\n" +
                  std::string(20000, 'x'));
        conn.close();
    });
    vtest::TempDir store;
    auto proxy = start({.store = store.path(), .maxsize = 0});
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/huge";
    for (int i = 0; i < 2; i++) {
        auto conn = vtest::connect_local(proxy->port());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(get(url)));
        auto head = conn->read_header(5s);
        ASSERT_TRUE(head);
        EXPECT_TRUE(has(*head, "MISS from")) << *head;
        conn->read_to_close(5s);
    }
    EXPECT_EQ(origin.requests().size(), 2u);
    EXPECT_TRUE(proxy->server().running());
    EXPECT_TRUE(vtest::wait_until([&] { return object_files(store.path()).empty(); }, 5s, "the torn object deleted"));
    EXPECT_TRUE(vtest::wait_until([&] { return has(proxy->error_log(), "transfer failed"); }, 5s,
                                  "the failed transfer's line"));
}

// A store on a small tmpfs that fills up: the store is marked full and every
// request is still answered whole.
TEST(Cache, AFullStoreIsMarkedAndRequestsGoOn) {
    NEED_NGINX();
    vtest::TempDir store;
    if (mount("tmpfs", store.path().c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{store.path()};
    auto proxy = start({.store = store.path()});
    std::vector<std::string> bodies;
    for (int i = 0; i < 5; i++) {
        bodies.push_back(vtest::random_bytes(200000, 10 + i));
        nginx.put("cache/big" + std::to_string(i) + ".bin", bodies.back());
    }
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 5; i++) {
            SCOPED_TRACE("object " + std::to_string(i) + ", round " + std::to_string(round));
            vtest::Response r = fetch(*proxy, nginx.url("/cache/big" + std::to_string(i) + ".bin"));
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.body == bodies[i]) << r.body.size();
        }
    EXPECT_TRUE(has(proxy->error_log(), "diskfull: 1")) << proxy->error_log();
    EXPECT_TRUE(proxy->server().running());
}

TEST(Cache, AFlippedByteOnDiskIsCaughtByTheDigest) {
    NEED_NGINX();
    const std::string body = vtest::random_bytes(30000, 4);
    nginx.put("cache/digest.bin", body);
    const std::string url = nginx.url("/cache/digest.bin");
    vtest::TempDir store;
    auto proxy = start({.store = store.path(), .md5 = true});
    EXPECT_TRUE(fetch(*proxy, url).body == body);
    EXPECT_TRUE(hit(fetch(*proxy, url)));
    ASSERT_TRUE(wait_stored(*proxy, url));
    EXPECT_EQ(proxy->server().stop(SIGTERM), 0);
    std::vector<std::string> files = object_files(store.path());
    ASSERT_EQ(files.size(), 1u);
    std::string file = vtest::read_file(files[0]);
    file[file.size() - 100] ^= 0x20;
    {
        std::ofstream out(files[0], std::ios::binary | std::ios::trunc);
        out << file;
    }
    proxy = start({.store = store.path(), .md5 = true});
    vtest::Response r = fetch(*proxy, url);
    EXPECT_TRUE(r.body == body);
    EXPECT_TRUE(has(r.header("X-Cache").value_or(""), "MISS from")) << r.head;
    EXPECT_TRUE(has(proxy->error_log(), "md5_check: mismatch, expected: [")) << proxy->error_log();
    EXPECT_TRUE(origin_saw(nginx, "/cache/digest.bin", 2));
}

// The URL commands of the cache: "cache" shows what the cache holds for a
// URL, "fresh" fetches from the origin whatever the cache holds (and keeps
// the new copy).
TEST(Cache, TheCachePageAndTheFreshCommand) {
    vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always(
        "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nContent-Length: 4\r\n\r\nbody"));
    auto proxy = start({});
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    EXPECT_EQ(fetch(*proxy, "http://" + at + "/shown").body, "body");
    vtest::Response page = fetch(*proxy, "http://xx--cache." + at + "/shown");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "Cache information for http://" + at + "/shown")) << page.body;
    EXPECT_TRUE(has(page.body, "CACHE_MEM")) << page.body;
    EXPECT_TRUE(has(page.body, "max-age=3600")) << page.body;
    EXPECT_TRUE(has(fetch(*proxy, "http://xx--cache." + at + "/never").body, "Nothing found"));

    vtest::Response fresh = fetch(*proxy, "http://xx--fresh." + at + "/shown");
    EXPECT_EQ(fresh.body, "body");
    EXPECT_FALSE(hit(fresh)) << fresh.head;
    EXPECT_EQ(origin.requests().size(), 2u);
    EXPECT_TRUE(hit(fetch(*proxy, "http://" + at + "/shown")));
    EXPECT_EQ(origin.requests().size(), 2u);
}

}  // namespace

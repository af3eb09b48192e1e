// The object cache store: writing and reading objects in memory and on
// disk stores, the file layout, the journal across restarts (and after a
// crash), the digest check, the bounds a peer's Content-Length cannot pass,
// and a reader that streams an object while it arrives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/connection.h"
#include "cache/cache.h"
#include "http/header.h"
#include "http/misc.h"
#include "http_peers.h"
#include "log_capture.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "section_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// One store element of the configuration. md5 turns on the digest check that
// AFlippedByteFailsTheDigest relies on. An empty profiles value is written as is.
struct StoreEntry {
    std::string directory;
    std::string size = "100m";
    bool md5 = false;
    std::string profiles{};
};

// maxsize defaults to 10485760 bytes (10 MiB). With no stores, objects stay in memory, which is
// what the memory case of APeersContentLengthDoesNotSizeTheMapping uses.
struct Config {
    unsigned minsize = 0;
    unsigned maxsize = 10485760;
    std::vector<StoreEntry> stores{};
    bool refresh_cache = true;

    // Builds an enabled cache section with the size limits and one store entry per StoreEntry,
    // each with a fixed cleansize of 10m. It adds one refresh rule whose cache flag comes from
    // refresh_cache and whose default lifetime is 3600.
    std::string xml() const {
        vtest::SectionXml x("cache");
        x.set({{"enabled", true}, {"minsize", minsize}, {"maxsize", maxsize}});
        for (const StoreEntry& s : stores)
            x.entry("store", {{"profiles", s.profiles},
                              {"directory", s.directory},
                              {"size", s.size},
                              {"cleansize", "10m"},
                              {"md5", s.md5}});
        return x.entry("refresh", {{"cache", refresh_cache}, {"default", 3600}}).xml();
    }
};

// Every stored object is a 200 with max-age=3600. The caller's lines follow, then the blank line
// that ends the header.
std::string header_text(const std::string& lines) {
    return "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n" + lines + "\r\n";
}

class CacheStoreTest : public vtest::LogCaptureTest {
protected:
    // unlink_pending removes object files queued for deletion by invalidation during the test. It
    // runs before the log capture is torn down.
    void TearDown() override {
        CacheSection::unlink_pending();
        LogCaptureTest::TearDown();
    }

    std::unique_ptr<CacheSection> make(const Config& config) {
        auto s = vtest::make_section<CacheSection>();
        vtest::configure(*s, config.xml());
        return s;
    }

    // Writes a complete object; false when it could not be opened or taken.
    bool store(CacheSection& s, const std::string& key, const std::string& body, const std::string& lines = "") {
        // Content-Length is declared equal to the body length, so the object is complete once
        // every byte is added.
        const std::string head = header_text(lines + "Content-Length: " + std::to_string(body.size()) + "\r\n");
        CACHEMAP* o = s.cache_open(&c, key, &head, CACHE_OPEN_WRITE);
        if (!o) return false;
        // An empty body needs no add. A negative result from add means the object was invalidated
        // and may no longer be used, as ObjectsThatMayNotBeWritten shows.
        if (!body.empty() && s.add(o, body.data(), body.size()) < 0) return false;
        // true marks the write as finished, so the object can be kept and served.
        s.cache_close(o, true);
        return true;
    }

    // The body of a servable object, or nullopt.
    std::optional<std::string> fetch(CacheSection& s, const std::string& key, int mode = CACHE_OPEN_READ) {
        // No header is passed for a read. mode selects CACHE_OPEN_READ or, for copies not normally
        // served, CACHE_OPEN_OFFLINE.
        CACHEMAP* o = s.cache_open(&c, key, nullptr, mode);
        if (!o) return std::nullopt;
        // The body is taken while the object is still open. The close then passes false, the flag
        // used for readers throughout this fixture.
        std::unique_ptr<Filebuf> body = s.read_filebuf(o);
        s.cache_close(o, false);
        if (!body) return std::nullopt;
        // data may be null for an empty body, so an empty literal stands in before the size is
        // applied.
        return std::string(body->data ? body->data : "", body->size);
    }

    vtest::TempDir dir;
    CONNECTION_T c;
};

// The object file lies in a bucket directory under the store, named by the key's MD5 hex digest.
TEST_F(CacheStoreTest, ObjectFilesLieUnderTheirBucketAndDigest) {
    EXPECT_EQ(CacheSection::object_path("/d", "a"), "/d/61/" + md5_string("a"));
    EXPECT_EQ(md5_string("a"), "0cc175b9c0f1b6a831c399e269772661");
    auto s = make({.stores = {{dir.path()}}});
    const std::string key = "http://example.test:80/a.txt";
    ASSERT_TRUE(store(*s, key, "hello"));
    const std::string path = CacheSection::object_path(dir.path(), key);
    ASSERT_TRUE(vtest::file_exists(path));
    // The file holds the response header first and the body last.
    std::string file = vtest::read_file(path);
    EXPECT_EQ(file.substr(file.size() - 5), "hello");
    EXPECT_EQ(file.substr(0, 15), "HTTP/1.1 200 OK");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(fetch(*s, key).value_or("(none)"), "hello");
}

TEST_F(CacheStoreTest, MinsizeDecidesWhetherSmallBodiesStay) {
    struct Case {
        unsigned minsize;
        std::string body;
        bool kept;
    } cases[] = {{0, "", true}, {1, "", false}, {10, "12345", false}, {5, "12345", true}};
    // Zero minsize keeps even an empty body, and a body exactly minsize long is kept. store still
    // succeeds for shorter bodies; they are dropped afterwards and the drop is logged.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.minsize) + " / " + std::to_string(k.body.size()));
        auto s = make({.minsize = k.minsize});
        ASSERT_TRUE(store(*s, "http://example.test:80/x", k.body));
        EXPECT_EQ(fetch(*s, "http://example.test:80/x").has_value(), k.kept);
        if (!k.kept) {
            EXPECT_TRUE(logged("less than minsize"));
        }
    }
}

TEST_F(CacheStoreTest, ObjectsThatMayNotBeWritten) {
    auto s = make({});
    const std::string head = header_text("");
    // A key in use is not written over.
    CACHEMAP* reader_held = nullptr;
    ASSERT_TRUE(store(*s, "http://example.test:80/busy", "x"));
    // While a reader holds the object, an open for writing on the same key returns nullptr.
    reader_held = s->cache_open(&c, "http://example.test:80/busy", nullptr, CACHE_OPEN_READ);
    ASSERT_TRUE(reader_held);
    EXPECT_EQ(s->cache_open(&c, "http://example.test:80/busy", &head, CACHE_OPEN_WRITE), nullptr);
    s->cache_close(reader_held, false);
    // A key with a control byte names no file and no journal line.
    EXPECT_EQ(s->cache_open(&c, "http://example.test:80/a\n128\tforged", &head, CACHE_OPEN_WRITE), nullptr);
    EXPECT_FALSE(s->exists("http://example.test:80/a\n128\tforged"));
    // A refresh rule that forbids caching.
    auto forbidding = make({.refresh_cache = false});
    EXPECT_EQ(forbidding->cache_open(&c, "http://example.test:80/r", &head, CACHE_OPEN_WRITE), nullptr);
    EXPECT_TRUE(logged("refresh: uncachable: http://example.test:80/r"));
    // A declared length beyond maxsize.
    auto small = make({.maxsize = 100});
    const std::string big = header_text("Content-Length: 1000\r\n");
    EXPECT_EQ(small->cache_open(&c, "http://example.test:80/big", &big, CACHE_OPEN_WRITE), nullptr);
    // Bytes beyond maxsize: the object goes, and the writer's reference with it.
    CACHEMAP* o = small->cache_open(&c, "http://example.test:80/grow", &head, CACHE_OPEN_WRITE);
    ASSERT_TRUE(o);
    std::string body(200, 'b');
    EXPECT_EQ(small->add(o, body.data(), body.size()), -1);
    EXPECT_TRUE(logged("invalidating object: file size"));
    EXPECT_FALSE(small->exists("http://example.test:80/grow"));
}

TEST_F(CacheStoreTest, APeersContentLengthDoesNotSizeTheMapping) {
    for (bool on_disk : {false, true}) {
        SCOPED_TRACE(on_disk ? "disk" : "memory");
        // maxsize 0 lets a declared length of 10^12 bytes through the open, so only the mapping
        // bound is under test here.
        auto s = make({.maxsize = 0, .stores = on_disk ? std::vector<StoreEntry>{{dir.path()}} : std::vector<StoreEntry>{}});
        const std::string head = header_text("Content-Length: 1000000000000\r\n");
        const std::string key = std::string("http://example.test:80/huge-") + (on_disk ? "d" : "m");
        CACHEMAP* o = s->cache_open(&c, key, &head, CACHE_OPEN_WRITE);
        ASSERT_TRUE(o);
        std::string part(100000, 'p');
        ASSERT_EQ(s->add(o, part.data(), part.size()), 0);
        // Only 100000 bytes have arrived. The mapping, and on disk the file, must stay within the
        // header plus CACHE_PRESIZE_MAX, whatever length the peer declared.
        EXPECT_LE(o->map_len, head.size() + CACHE_PRESIZE_MAX);
        if (on_disk) {
            struct stat st;
            ASSERT_EQ(stat(CacheSection::object_path(dir.path(), key).c_str(), &st), 0);
            EXPECT_LE(static_cast<uint64_t>(st.st_size), head.size() + CACHE_PRESIZE_MAX);
        }
        // The peer closes early: the transfer failed and the object goes.
        s->invalidate(o);
        EXPECT_FALSE(s->exists(key));
    }
}

TEST_F(CacheStoreTest, TheJournalKeepsCompleteObjectsAcrossARestart) {
    const std::string key = "http://example.test:80/kept";
    const std::string torn = "http://example.test:80/torn";
    {
        auto s = make({.stores = {{dir.path()}}});
        ASSERT_TRUE(store(*s, key, "the body"));
        // A download cut off by a crash: opened, some bytes, never closed.
        const std::string head = header_text("Content-Length: 100\r\n");
        CACHEMAP* o = s->cache_open(&c, torn, &head, CACHE_OPEN_WRITE);
        ASSERT_TRUE(o);
        ASSERT_EQ(s->add(o, "partial", 7), 0);
    }
    ASSERT_TRUE(vtest::file_exists(CacheSection::object_path(dir.path(), torn)));
    // The restart reloads the journal. The torn entry's final state is invalid, so it is dropped,
    // logged, and its file queued for deletion until unlink_pending runs.
    auto s = make({.stores = {{dir.path()}}});
    EXPECT_EQ(fetch(*s, key).value_or("(none)"), "the body");
    EXPECT_FALSE(s->exists(torn));
    EXPECT_TRUE(logged("object " + torn + " final state was invalid")) << log_text();
    CacheSection::unlink_pending();
    EXPECT_FALSE(vtest::file_exists(CacheSection::object_path(dir.path(), torn)));
    // The journal was rewritten whole at the load.
    std::string journal = vtest::read_file(dir.file("journal"));
    EXPECT_NE(journal.find(key), std::string::npos);
    EXPECT_EQ(journal.find(torn), std::string::npos);
    EXPECT_FALSE(vtest::file_exists(dir.file("journal.new")));
}

TEST_F(CacheStoreTest, JournalLinesThatDoNotParseAreSkipped) {
    // Files for the keys, written as the cache writes them.
    auto put = [&](const std::string& key, const std::string& text) {
        const std::string path = CacheSection::object_path(dir.path(), key);
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    };
    const std::string text = header_text("Content-Length: 3\r\n") + "abc";
    const std::string n = std::to_string(text.size());
    const char* keys[] = {"http://t:80/full", "http://t:80/short", "http://t:80/cut", "http://t:80/bad",
                          "http://t:80/writing"};
    for (const char* k : keys) put(k, text);
    const std::string disk = std::to_string(CACHE_DISK);
    const std::string writing = std::to_string(CACHE_DISK | CACHE_WRITING);
    // Five journal records, each with the object flags, key, size and two stored times. "full" has
    // ten fields. "short" has six. "bad" has a size with a trailing letter. "writing" carries the
    // CACHE_WRITING flag. The last record is cut off without its newline, after an empty line.
    std::string journal = disk + "\thttp://t:80/full\t" + n + "\t1700000000\t1700000000\t0\t86400\t3600\t10\t0\n" +
                          disk + "\thttp://t:80/short\t" + n + "\t1700000000\t1700000000\t0\n" +  // 6 fields
                          disk + "\thttp://t:80/bad\t" + n + "x\t1700000000\t1700000000\n" +
                          writing + "\thttp://t:80/writing\t" + n + "\t1700000000\t1700000000\n" +
                          "\n" + disk + "\thttp://t:80/cut\t" + n.substr(0, 1);  // cut by a crash
    int fd = open(dir.file("journal").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(write(fd, journal.data(), journal.size()), static_cast<ssize_t>(journal.size()));
    close(fd);

    auto s = make({.stores = {{dir.path()}}});
    EXPECT_EQ(fetch(*s, "http://t:80/full").value_or("(none)"), "abc");
    // Five to eight fields: the refresh values come from the rule.
    EXPECT_EQ(fetch(*s, "http://t:80/short").value_or("(none)"), "abc");
    EXPECT_FALSE(s->exists("http://t:80/bad"));
    EXPECT_FALSE(s->exists("http://t:80/cut"));
    EXPECT_FALSE(s->exists("http://t:80/writing"));
    EXPECT_TRUE(logged("object http://t:80/writing final state was invalid"));
}

// With no journal file the store starts with no indexed objects, and the loss is logged.
TEST_F(CacheStoreTest, AMissingJournalStartsEmpty) {
    auto s = make({.stores = {{dir.path()}}});
    EXPECT_TRUE(logged("journal missing, all cached objects have been lost"));
    EXPECT_EQ(s->status_get().indexed, 0);
}

TEST_F(CacheStoreTest, OfTwoStoresTheLaterStoredRecordWins) {
    vtest::TempDir a, b;
    const std::string key = "http://t:80/twice";
    // Writes the same key with a one-byte body into a store, plus a journal of one record carrying
    // the given stored time in both time fields.
    auto put = [&](const vtest::TempDir& d, const std::string& body, const char* stored) {
        const std::string text = header_text("Content-Length: 1\r\n") + body;
        const std::string path = CacheSection::object_path(d.path(), key);
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        d.write(path.substr(d.path().size() + 1), text);
        d.write("journal", std::to_string(CACHE_DISK) + "\t" + key + "\t" + std::to_string(text.size()) + "\t" + stored +
                               "\t" + stored + "\t0\t86400\t3600\t10\t0\n");
    };
    // Both orders are tried so that the result depends on the stored time, not on which store is
    // listed first. The record stored at 1700000900 always wins.
    for (bool later_first : {true, false}) {
        SCOPED_TRACE(later_first ? "later store first" : "later store second");
        put(a, "A", later_first ? "1700000900" : "1700000000");
        put(b, "B", later_first ? "1700000000" : "1700000900");
        auto s = make({.stores = {{a.path()}, {b.path()}}});
        EXPECT_EQ(fetch(*s, key, CACHE_OPEN_OFFLINE).value_or("(none)"), later_first ? "A" : "B");
    }
}

TEST_F(CacheStoreTest, AFlippedByteFailsTheDigest) {
    const std::string key = "http://t:80/digest";
    {
        auto s = make({.stores = {{dir.path(), "100m", true}}});
        ASSERT_TRUE(store(*s, key, "abcdefgh"));
        EXPECT_EQ(fetch(*s, key).value_or("(none)"), "abcdefgh");
    }
    const std::string path = CacheSection::object_path(dir.path(), key);
    std::string file = vtest::read_file(path);
    // Flips the low bit of the second-to-last body byte, after the object was stored and read once
    // with the digest check on.
    file[file.size() - 2] ^= 1;
    dir.write(path.substr(dir.path().size() + 1), file);
    // A new section loads the changed file. The digest mismatch is logged, nothing is served, and
    // the object is removed.
    auto s = make({.stores = {{dir.path(), "100m", true}}});
    EXPECT_FALSE(fetch(*s, key).has_value());
    EXPECT_TRUE(logged("md5_check: mismatch, expected: [")) << log_text();
    EXPECT_FALSE(s->exists(key));
}

TEST_F(CacheStoreTest, ViolationsAreServedOnlyOfflineOrWhenAllowed) {
    auto s = make({});
    // A private response is still stored. A plain read refuses it as a violation, while
    // CACHE_OPEN_OFFLINE serves it.
    ASSERT_TRUE(store(*s, "http://t:80/private", "p", "Cache-Control: private\r\n"));
    EXPECT_FALSE(fetch(*s, "http://t:80/private").has_value());
    EXPECT_EQ(fetch(*s, "http://t:80/private", CACHE_OPEN_OFFLINE).value_or("(none)"), "p");
}

// A second reader receives an object while it arrives, byte for byte, and
// a reader whose client does not read holds up no other cache operation.
TEST_F(CacheStoreTest, AReaderStreamsAnObjectWhileItArrives) {
    auto s = make({});
    const std::string key = "http://t:80/streamed";
    const std::string body = vtest::random_bytes(600000, 7);
    const std::string head = header_text("Content-Length: " + std::to_string(body.size()) + "\r\n");
    CACHEMAP* writer = s->cache_open(&c, key, &head, CACHE_OPEN_WRITE);
    ASSERT_TRUE(writer);
    // Only the first 1000 bytes are added before the reader opens. That reader shares the writer's
    // CACHEMAP, as the next assertion checks.
    ASSERT_EQ(s->add(writer, body.data(), 1000), 0);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    CONNECTION_T reader;
    reader.client = std::make_unique<Socket>(pair[0]);
    reader.ctimeout = 10;
    CACHEMAP* r = s->cache_open(&reader, key, nullptr, CACHE_OPEN_READ);
    ASSERT_EQ(r, writer);
    std::atomic<bool> done{false};
    bool complete = false;
    uint64_t sent = 0;
    std::thread t([&] {
        // send writes "HEAD" first, then the body as it arrives. It returns only the number of
        // body bytes sent and sets complete.
        sent = s->send(r, &reader, "HEAD", false, complete);
        done = true;
    });
    // Nobody reads the reader's socket yet: it fills up while the writer
    // goes on adding, and other objects can be opened meanwhile.
    for (std::size_t at = 1000; at < body.size(); at += 50000) {
        std::size_t n = std::min<std::size_t>(50000, body.size() - at);
        ASSERT_EQ(s->add(writer, body.data() + at, n), 0);
    }
    EXPECT_TRUE(store(*s, "http://t:80/other", "o"));
    EXPECT_EQ(fetch(*s, "http://t:80/other").value_or("(none)"), "o");
    // Closing the writer as complete lets the blocked sender finish once the socket is drained.
    s->cache_close(writer, true);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    char buf[65536];
    // Drains the socket without blocking until the 4-byte prefix and the whole body have arrived,
    // or 10 seconds pass.
    while (got.size() < 4 + body.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(1ms);
    }
    // Joined only after draining, since the thread cannot finish while the socket is full.
    t.join();
    s->cache_close(r, false);
    close(pair[1]);
    EXPECT_TRUE(complete);
    EXPECT_EQ(sent, body.size());
    EXPECT_EQ(got.substr(0, 4), "HEAD");
    EXPECT_TRUE(got.substr(4) == body) << "received " << got.size() - 4 << " of " << body.size();
}

TEST_F(CacheStoreTest, AWriterThatFailsLeavesItsReaderAShortBody) {
    auto s = make({});
    const std::string key = "http://t:80/failing";
    const std::string head = header_text("Content-Length: 100000\r\n");
    CACHEMAP* writer = s->cache_open(&c, key, &head, CACHE_OPEN_WRITE);
    ASSERT_TRUE(writer);
    // Only 5 of the 100000 declared bytes are added.
    ASSERT_EQ(s->add(writer, "12345", 5), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    CONNECTION_T reader;
    reader.client = std::make_unique<Socket>(pair[0]);
    CACHEMAP* r = s->cache_open(&reader, key, nullptr, CACHE_OPEN_READ);
    ASSERT_TRUE(r);
    // complete starts true, so false afterwards can only come from send.
    bool complete = true;
    std::thread t([&] { s->send(r, &reader, "", false, complete); });
    // Once the reader has passed on what arrived, the download breaks off.
    std::string got;
    char buf[16];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < 5 && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(got, "12345");
    // Invalidating the writer mid-transfer ends send with complete false, and the object is
    // removed from the store.
    s->invalidate(writer);
    t.join();
    EXPECT_FALSE(complete);
    s->cache_close(r, false);
    EXPECT_FALSE(s->exists(key));
    close(pair[1]);
}

}  // namespace

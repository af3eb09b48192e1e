// Filebuf: growth rule, editing, files, line splitting, and the gzip/deflate
// conversions checked against the system's gzip tools.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/settings.h"
#include "log/log.h"
#include "log_capture.h"
#include "net/filebuf.h"
#include "test_support.h"

namespace {

// Each test gets a fresh fixture, so the captured log that logged() and clear_log() inspect starts
// out empty for it.
class FilebufTest : public vtest::LogCaptureTest {
protected:
    // The tests use dir.file(name) to build a path under this temporary directory and
    // dir.write(name, text) to store bytes there and get the path back.
    vtest::TempDir dir;
};

// data is null until the buffer first stores something, and building a std::string from a null
// pointer is undefined, so "" stands in and size is 0 then; passing the size keeps embedded zero
// bytes.
std::string contents(const Filebuf& b) { return std::string(b.data ? b.data : "", b.size); }

// Resize(0) empties the buffer but keeps its storage, so afterwards the buffer holds exactly s.
void fill(Filebuf& b, const std::string& s) {
    b.Resize(0);
    b.Add(s);
}

// Text that compresses like real pages: words from a small vocabulary in a
// fixed pseudo-random order.
std::string sample_text(std::size_t bytes) {
    // The fixed seed makes the text identical on every run, so compressed sizes and round trips
    // can be reproduced; (state >> 16) % 12 picks one of the twelve words.
    static const char* words[] = {"proxy", "cache", "header", "<div>", "filter", "\n",
                                  "response", "content", "gzip", "127.0.0.1", "&amp;", "x"};
    std::string s;
    uint32_t state = 12345;
    while (s.size() < bytes) {
        state = state * 1103515245u + 12345u;
        s += words[(state >> 16) % 12];
        s += ' ';
    }
    // The last word may be cut off so the result is exactly bytes long; a request for 0 returns an
    // empty string.
    s.resize(bytes);
    return s;
}

// std::system returns a wait status, not the exit code; a command that did not exit normally, for
// instance one killed by a signal, gives -1.
int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The cases show capacity rounding up to multiples of 65536 and storage shrinking only when the
// capacity exceeds the new size by more than one step: 131072 - 65536 keeps the storage, while
// 131072 - 65535 = 65537 shrinks it to 65536.
TEST_F(FilebufTest, GrowthRule) {
    struct Case {
        const char* name;
        int first;   // size before
        int second;  // size asked
        uint64_t capacity;
    } cases[] = {
        {.name = "one byte into an empty buffer", .first = 0, .second = 1, .capacity = 65536},
        {.name = "exactly one step", .first = 0, .second = 65536, .capacity = 65536},
        {.name = "one byte past a step", .first = 1, .second = 65537, .capacity = 131072},
        {.name = "large buffer shrunk to little", .first = 200000, .second = 100, .capacity = 65536},
        {.name = "shrunk by exactly one step keeps storage", .first = 131072, .second = 65536,
         .capacity = 131072},
        {.name = "shrunk by more than one step", .first = 131072, .second = 65535, .capacity = 65536},
        {.name = "within the capacity", .first = 10, .second = 60000, .capacity = 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Filebuf b;
        if (c.first) b.Resize(c.first);
        b.Resize(c.second);
        EXPECT_EQ(b.size, static_cast<uint64_t>(c.second));
        EXPECT_EQ(b.capacity, c.capacity);
    }

    // The first Add into a fresh buffer allocates one whole step even for a single byte.
    Filebuf b;
    b.Add("x", 1);
    EXPECT_EQ(b.size, 1u);
    EXPECT_EQ(b.capacity, 65536u);
    // Emptying keeps the storage, even far above one step.
    b.Resize(300000);
    // 300000 rounds up to 5 × 65536 = 327680, and a resize to zero is exempt from shrinking.
    b.Resize(0);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.capacity, 327680u);
    EXPECT_NE(b.data, nullptr);

    // Nothing stored yet: no storage at all.
    Filebuf empty;
    // A buffer that never stored anything stays without storage when it is emptied.
    empty.Resize(0);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.capacity, 0u);
}

// A thread hands the block of a released one-step buffer to its next buffer;
// buffers alive together never share one, and a block may come back from any
// thread, grow, or leave with a Swap.
TEST_F(FilebufTest, ReleasedBlocksAreReusedSafely) {
    // Only the address is kept, for comparison; it is never dereferenced after a is destroyed.
    const char* first;
    {
        Filebuf a;
        a.Add("a");
        first = a.data;
    }
    Filebuf b, c;
    b.Add("b");
    c.Add("c");
    // b is created right after a is released, so it receives a's block, while c, alive at the same
    // time, must get a different one.
    EXPECT_EQ(b.data, first);
    EXPECT_NE(c.data, b.data);
    EXPECT_EQ(contents(b), "b");
    EXPECT_EQ(contents(c), "c");

    // Released on another thread, which keeps or frees them at its end.
    auto moved = std::make_unique<Filebuf>();
    // After the swap, c's storage belongs to the heap object, and c is left empty.
    moved->Swap(&c);
    EXPECT_EQ(c.data, nullptr);
    // The lambda is mutable so that reset() can run on the captured pointer; the block is then
    // released on a thread other than the one that allocated it, and a new buffer is used on that
    // thread before it ends.
    std::thread([buffer = std::move(moved)]() mutable {
        buffer.reset();
        Filebuf there;
        there.Add("there");
        EXPECT_EQ(contents(there), "there");
    }).join();

    // A reused block grows and shrinks like any other.
    b.Resize(0);
    Filebuf grown;
    grown.Add("g");
    grown.Resize(200000);
    // Writing the last byte shows that all 200000 bytes are usable; 200000 rounds to 262144, which
    // lies far more than one step above 1, so Resize(1) shrinks the storage to 65536 and keeps the
    // first byte.
    grown.data[199999] = 'z';
    grown.Resize(1);
    EXPECT_EQ(grown.capacity, 65536u);
    EXPECT_EQ(contents(grown), "g");
}

TEST_F(FilebufTest, AddKeepsBytesAcrossGrowth) {
    Filebuf b;
    std::string expect;
    for (int i = 0; i < 300; i++) {
        // The pieces are 1000 to 1299 bytes long, 344850 bytes in total, and each starts with a
        // zero byte, so Add must take the explicit length and not stop at the first zero.
        std::string piece(1000 + i, static_cast<char>('a' + i % 26));
        piece[0] = '\0';  // arbitrary bytes, zeros included
        ASSERT_TRUE(b.Add(piece.data(), static_cast<int>(piece.size())));
        expect += piece;
    }
    EXPECT_EQ(contents(b), expect);
    EXPECT_EQ(b.capacity, filebuf_round(expect.size()));

    // Appending the buffer to itself survives the reallocation.
    ASSERT_TRUE(b.Add(b.data, static_cast<int>(b.size)));
    EXPECT_EQ(contents(b), expect + expect);
}

TEST_F(FilebufTest, ReplaceMovesTheTail) {
    struct Case {
        const char* name;
        int from, to;
        const char* text;
        const char* expected;
    } cases[] = {
        {.name = "longer", .from = 2, .to = 4, .text = "XYZW", .expected = "abXYZWefghij"},
        {.name = "shorter", .from = 2, .to = 6, .text = "X", .expected = "abXghij"},
        {.name = "equal", .from = 0, .to = 3, .text = "XYZ", .expected = "XYZdefghij"},
        {.name = "insert", .from = 5, .to = 5, .text = "--", .expected = "abcde--fghij"},
        {.name = "delete to the end", .from = 7, .to = 10, .text = "", .expected = "abcdefg"},
        {.name = "append at the end", .from = 10, .to = 10, .text = "!", .expected = "abcdefghij!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Filebuf b;
        fill(b, "abcdefghij");
        // from and to mark a half-open range that text replaces: in "longer", bytes 2 and 3 ("cd")
        // give way to "XYZW".
        b.Replace(c.from, c.to, c.text);
        EXPECT_EQ(contents(b), c.expected);
    }
    // A tail longer than one growth step survives in order.
    Filebuf big;
    std::string tail = sample_text(100000);
    fill(big, "<head>" + tail);
    // The new head is 32 bytes in place of 6, so the whole 100000-byte tail, more than one 65536
    // step, has to move 26 bytes toward the end.
    big.Replace(0, 6, "<a much longer replacement head>");
    EXPECT_EQ(contents(big), "<a much longer replacement head>" + tail);
}

TEST_F(FilebufTest, TrimShortenSwapDup) {
    Filebuf b;
    fill(b, "abcdef");
    // Trim drops bytes from the front and returns how many remain: 6 - 2 = 4.
    EXPECT_EQ(b.Trim(2), 4);
    EXPECT_EQ(contents(b), "cdef");
    EXPECT_EQ(b.Trim(4), 0);
    EXPECT_EQ(b.size, 0u);

    fill(b, "hello");
    // Shorten cuts capacity down to exactly size.
    b.Shorten();
    EXPECT_EQ(b.capacity, 5u);
    EXPECT_EQ(contents(b), "hello");

    // Swap is a move, and the content types stay where they were.
    Filebuf other;
    fill(other, "other data");
    other.type = "text/html";
    b.type = "text/css";
    b.Swap(&other);
    EXPECT_EQ(contents(b), "other data");
    EXPECT_EQ(*b.type, "text/css");
    EXPECT_EQ(other.data, nullptr);
    EXPECT_EQ(other.size, 0u);
    EXPECT_EQ(other.capacity, 0u);
    EXPECT_EQ(*other.type, "text/html");
    // Swapping with null just empties b.
    b.Swap(nullptr);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);

    fill(b, "copy me");
    b.type = "text/plain";
    // The copy gets its own storage sized exactly to the data, and no content type.
    auto copy = b.Dup();
    EXPECT_EQ(contents(*copy), "copy me");
    EXPECT_EQ(copy->capacity, 7u);
    EXPECT_FALSE(copy->type.has_value());
    EXPECT_NE(copy->data, b.data);

    Filebuf none;
    auto empty = none.Dup();
    EXPECT_EQ(empty->size, 0u);
    // Duplicating an empty buffer still returns an object, and a message goes to the log.
    EXPECT_TRUE(logged("duplicated a 0 size Filebuf"));
}

TEST_F(FilebufTest, TrimBeyondSizeIsFatal) {
    // The earlier test started a thread, and the threadsafe style runs the death test in a freshly
    // executed copy of the binary rather than a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Filebuf b;
    fill(b, "abc");
    // Trimming more bytes than are stored ends the process with exit code 1; the empty pattern
    // matches any output.
    EXPECT_EXIT(b.Trim(4), testing::ExitedWithCode(1), "");
}

TEST_F(FilebufTest, AddfCutsLongOutput) {
    Filebuf b;
    b.Add("<", 1);
    // Addf appends after the bytes already stored.
    b.Addf("%d-%s", 42, "x");
    EXPECT_EQ(contents(b), "<42-x");

    std::string big(20000, 'q');
    Filebuf c;
    c.Addf("%s", big.c_str());
    // Together the two checks tie FILEBUF_ADDF_MAX to 16383 bytes, to which longer formatted
    // output is cut.
    EXPECT_EQ(c.size, static_cast<uint64_t>(FILEBUF_ADDF_MAX));
    EXPECT_EQ(contents(c), std::string(16383, 'q'));
}

TEST_F(FilebufTest, SaveAndRead) {
    Filebuf b;
    std::string text = sample_text(100000);  // several BLOCKSIZE reads
    fill(b, text);
    std::string path = dir.file("saved");
    // Save returns the number of bytes written.
    EXPECT_EQ(b.Save(path), 100000);
    EXPECT_EQ(vtest::read_file(path), text);

    // Rewriting with less data leaves no stale tail behind.
    fill(b, "short");
    EXPECT_EQ(b.Save(path), 5);
    EXPECT_EQ(vtest::read_file(path), "short");

    Filebuf r;
    r.Add("prefix:", 7);
    // Read appends the file after the existing bytes and returns only the number of bytes read.
    EXPECT_EQ(r.Read(path), 5);
    EXPECT_EQ(contents(r), "prefix:short");

    fill(b, text);
    b.Save(path);
    Filebuf whole;
    EXPECT_EQ(whole.Read(path), 100000);
    EXPECT_EQ(contents(whole), text);

    // Both a file that cannot be opened for reading and a path that cannot be created give -1.
    EXPECT_EQ(whole.Read(dir.file("missing")), -1);
    EXPECT_EQ(b.Save(dir.file("no/such/dir")), -1);

    // The descriptor form is one plain write.
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fill(b, "fd data");
    EXPECT_EQ(b.Save(fileno(f)), 7);
    // Only the returned count is checked; closing the tmpfile removes it.
    fclose(f);
}

TEST_F(FilebufTest, ToStack) {
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> lines;
    } cases[] = {
        {.name = "final line feed adds no line", .data = "a\nb\n", .lines = {"a", "b"}},
        {.name = "empty middle line", .data = "a\n\nb", .lines = {"a", "", "b"}},
        {.name = "no line feed", .data = "single", .lines = {"single"}},
        {.name = "carriage returns stay", .data = "x\r\ny", .lines = {"x\r", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Filebuf b;
        fill(b, c.data);
        // Only '\n' splits lines, and no empty line follows a final line feed.
        EXPECT_EQ(b.to_stack(), c.lines);
    }
    Filebuf none;
    // A buffer without storage gives no lines.
    EXPECT_TRUE(none.to_stack().empty());
}

TEST_F(FilebufTest, GzipOfAbcHasFixedFrame) {
    Filebuf b;
    fill(b, "abc");
    // Compress returns 1 on success; an argument of 1 requests gzip framing.
    ASSERT_EQ(b.Compress(1), 1);
    std::string z = contents(b);
    // The header and the trailer take 18 bytes between them, so anything longer also holds a
    // deflate body.
    ASSERT_GT(z.size(), 18u);
    // The header is compared byte for byte, so it must come out the same on every run.
    EXPECT_EQ(z.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
    // CRC-32 of "abc" is 0x352441c2, then the length 3, both little-endian.
    EXPECT_EQ(z.substr(z.size() - 8), std::string("\xc2\x41\x24\x35\x03\0\0\0", 8));
    // After compression the storage is trimmed to the compressed size.
    EXPECT_EQ(b.capacity, b.size);

    std::string path = dir.write("abc.gz", z);
    EXPECT_EQ(run("gunzip -c " + path + " > " + dir.file("abc.out")), 0);
    EXPECT_EQ(vtest::read_file(dir.file("abc.out")), "abc");
}

TEST_F(FilebufTest, GzipToolsAgree) {
    // 0 checks empty input, and 300000 crosses several growth steps in both directions.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{8192}, std::size_t{300000}}) {
        SCOPED_TRACE(n);
        std::string text = sample_text(n);
        std::string in = dir.write("in", text);

        // What we compress, gunzip reads back.
        Filebuf ours;
        fill(ours, text);
        ours.type = "text/html";
        ASSERT_EQ(ours.Compress(1), 1);
        // Compression replaces the bytes but leaves the content type alone.
        EXPECT_EQ(*ours.type, "text/html");
        std::string ours_path = dir.write("ours.gz", contents(ours));
        ASSERT_EQ(run("gunzip -c " + ours_path + " > " + dir.file("ours.out")), 0);
        EXPECT_EQ(vtest::read_file(dir.file("ours.out")), text);

        // What gzip compresses (from a pipe: no file name stored), we read back.
        ASSERT_EQ(run("gzip -c < " + in + " > " + dir.file("theirs.gz")), 0);
        Filebuf theirs;
        std::string gz = vtest::read_file(dir.file("theirs.gz"));
        // Read into an empty buffer returns the whole file size.
        ASSERT_EQ(theirs.Read(dir.file("theirs.gz")), static_cast<ssize_t>(gz.size()));
        ASSERT_EQ(theirs.Uncompress(1), 1);
        EXPECT_EQ(contents(theirs), text);
        EXPECT_EQ(theirs.capacity, theirs.size);
    }
}

TEST_F(FilebufTest, RawDeflate) {
    std::string text = sample_text(50000);
    Filebuf b;
    fill(b, text);
    // An argument of 0 requests raw deflate without a header or trailer; the sample text must
    // shrink.
    ASSERT_EQ(b.Compress(0), 1);
    EXPECT_LT(b.size, text.size());
    // Raw deflate: neither a zlib header nor a gzip one.
    EXPECT_NE(static_cast<unsigned char>(b.data[0]), 0x1f);
    std::string raw = contents(b);
    ASSERT_EQ(b.Uncompress(0), 1);
    EXPECT_EQ(contents(b), text);

    // Inflate our raw stream with zlib directly, as a client would.
    z_stream zs{};
    // Negative window bits make zlib expect a raw deflate stream with a 32 KiB window.
    ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
    // Z_FINISH needs room for all of the output at once; 16 spare bytes keep a full buffer from
    // being mistaken for a short one.
    std::string out(text.size() + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, text);

    // A zlib-wrapped body (78 9C ...), as "deflate" is also sent, decodes too.
    uLongf len = compressBound(text.size());
    std::string zlibbed(len, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlibbed.data()), &len,
                        reinterpret_cast<const Bytef*>(text.data()), text.size(), 6),
              Z_OK);
    zlibbed.resize(len);
    ASSERT_EQ(static_cast<unsigned char>(zlibbed[0]), 0x78);
    fill(b, zlibbed);
    // Uncompress(0) accepts both raw and zlib-wrapped deflate.
    EXPECT_EQ(b.Uncompress(0), 1);
    EXPECT_EQ(contents(b), text);
}

TEST_F(FilebufTest, BadInputLeavesContents) {
    std::string text = sample_text(20000);
    Filebuf good;
    fill(good, text);
    ASSERT_EQ(good.Compress(1), 1);
    std::string gz = contents(good);

    std::string corrupt = gz;
    // Bytes 10 to 39 are overwritten, leaving the first ten header bytes intact, so the damage
    // lands in the compressed data.
    for (std::size_t i = 10; i < 40; i++) corrupt[i] = static_cast<char>(0xff);
    std::string truncated = gz.substr(0, gz.size() / 2);

    // gzip with the file-name flag set decodes; a damaged trailer CRC does not.
    ASSERT_EQ(run("printf 'abc' > " + dir.file("named") + " && gzip -c " + dir.file("named") + " > " +
                  dir.file("named.gz")),
              0);
    std::string named = vtest::read_file(dir.file("named.gz"));
    ASSERT_TRUE(named.size() > 3 && (named[3] & 0x08)) << "gzip stored no file name";
    {
        Filebuf b;
        fill(b, named);
        EXPECT_EQ(b.Uncompress(1), 1);
        EXPECT_EQ(contents(b), "abc");
    }
    std::string bad_crc = gz;
    // The trailer's first four bytes hold the CRC; flipping bits in one of them leaves the deflate
    // data valid.
    bad_crc[bad_crc.size() - 8] ^= 0x55;

    struct Case {
        const char* name;
        std::string input;
        int gzip;
        const char* log;  // null: nothing logged
    } cases[] = {
        {.name = "corrupt deflate data", .input = corrupt, .gzip = 1, .log = "zlib: data error"},
        {.name = "stream stops before its end", .input = truncated, .gzip = 1,
         .log = "zlib: unknown error 0"},
        {.name = "trailer CRC does not match", .input = bad_crc, .gzip = 1, .log = "zlib: data error"},
        {.name = "17 bytes", .input = gz.substr(0, 17), .gzip = 1, .log = nullptr},
        {.name = "plain text as deflate", .input = "this is not compressed at all", .gzip = 0,
         .log = "zlib: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        Filebuf b;
        fill(b, c.input);
        b.type = "application/x";
        // Every failure returns 0 and leaves both the bytes and the content type exactly as they
        // were.
        EXPECT_EQ(b.Uncompress(c.gzip), 0);
        EXPECT_EQ(contents(b), c.input);
        EXPECT_EQ(*b.type, "application/x");
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        } else {
            // No log line at all may appear.
            EXPECT_EQ(g.logbuffer->lines.size(), 0u);
        }
    }
}

TEST_F(FilebufTest, DecompressionIsBounded) {
    // 8 MiB of zeros deflate to a few kilobytes.
    std::string zeros(8 * 1024 * 1024, '\0');
    Filebuf b;
    fill(b, zeros);
    ASSERT_EQ(b.Compress(1), 1);
    ASSERT_LT(b.size, 20000u);
    std::string bomb = contents(b);

    // The optional second argument caps the output size; exceeding it fails, keeps the input and
    // logs the cap.
    EXPECT_EQ(b.Uncompress(1, 1024 * 1024), 0);
    EXPECT_EQ(contents(b), bomb);
    EXPECT_TRUE(logged("zlib: decompressed data exceeds 1048576 bytes"));

    fill(b, bomb);
    // Decode applies its size cap in the same way.
    EXPECT_EQ(b.Decode("gzip", 4096), 0);
    EXPECT_EQ(contents(b), bomb);

    // A cap equal to the output size is allowed, so the limit is inclusive.
    EXPECT_EQ(b.Uncompress(1, zeros.size()), 1);
    EXPECT_EQ(b.size, zeros.size());
}

TEST_F(FilebufTest, DecodeChoosesByContentEncoding) {
    std::string text = sample_text(5000);
    Filebuf gz, raw;
    fill(gz, text);
    fill(raw, text);
    ASSERT_EQ(gz.Compress(1), 1);
    ASSERT_EQ(raw.Compress(0), 1);
    struct Case {
        const char* name;
        const char* encoding;
        const Filebuf* body;
        int result;
        const char* log;
    } cases[] = {
        {.name = "gzip", .encoding = "gzip", .body = &gz, .result = 1, .log = nullptr},
        {.name = "x-gzip counts as gzip", .encoding = "x-gzip", .body = &gz, .result = 1, .log = nullptr},
        {.name = "case-insensitive", .encoding = "GZip", .body = &gz, .result = 1, .log = nullptr},
        {.name = "deflate", .encoding = "deflate", .body = &raw, .result = 1, .log = nullptr},
        {.name = "gzip label on deflate data", .encoding = "gzip", .body = &raw, .result = 0,
         .log = "failed to decompress gzip encoded content"},
        {.name = "deflate label on garbage", .encoding = "deflate", .body = nullptr, .result = 0,
         .log = "failed to decompress deflate encoded content"},
        {.name = "brotli", .encoding = "br", .body = &gz, .result = 0,
         .log = "unhandled content encoding: br"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        Filebuf b;
        // A null body stands for text that is no stream at all.
        std::string before = c.body ? contents(*c.body) : std::string("garbage that is no stream");
        fill(b, before);
        EXPECT_EQ(b.Decode(c.encoding), c.result);
        // On failure the body stays untouched; on success it becomes the original text.
        EXPECT_EQ(contents(b), c.result ? text : before);
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        }
    }
}

TEST_F(FilebufTest, EncodeFollowsTheClient) {
    std::string text = sample_text(5000);
    struct Case {
        const char* name;
        std::optional<std::string> accept;
        bool client_accepts;
        bool compressout;
        int result;
        const char* coding;  // Content-Encoding afterwards
    } cases[] = {
        {.name = "gzip preferred", .accept = "deflate, gzip", .client_accepts = true, .compressout = true,
         .result = 1, .coding = "gzip"},
        {.name = "deflate", .accept = "Deflate", .client_accepts = true, .compressout = true, .result = 1,
         .coding = "deflate"},
        {.name = "quality values ignored", .accept = "gzip;q=0, deflate", .client_accepts = true,
         .compressout = true, .result = 1, .coding = "gzip"},
        {.name = "nothing we speak", .accept = "br", .client_accepts = true, .compressout = true,
         .result = 0, .coding = ""},
        {.name = "no Accept-Encoding", .accept = std::nullopt, .client_accepts = true,
         .compressout = true, .result = 0, .coding = ""},
        {.name = "client takes no encoded content", .accept = "gzip", .client_accepts = false,
         .compressout = true, .result = 0, .coding = ""},
        {.name = "compressout disabled", .accept = "gzip", .client_accepts = true, .compressout = false,
         .result = 0, .coding = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Filebuf b;
        fill(b, text);
        std::string coding;
        // gzip wins whenever it is listed, whatever the order or q values; deflate is used only
        // without gzip; both client_accepts and compressout must be true, and coding is left empty
        // when nothing is applied.
        EXPECT_EQ(b.Encode(c.accept, c.client_accepts, c.compressout, coding), c.result);
        EXPECT_EQ(coding, c.coding);
        if (!c.result) {
            EXPECT_EQ(contents(b), text);
            continue;
        }
        // The name that Encode reports is fed back to Decode, proving it matches the encoding
        // actually used.
        ASSERT_EQ(b.Decode(coding), 1);
        EXPECT_EQ(contents(b), text);
    }
}

TEST_F(FilebufTest, ZlibErrorTexts) {
    struct Case {
        int status;
        const char* text;
    } cases[] = {
        {Z_NEED_DICT, "zlib: dictionary error"}, {Z_BUF_ERROR, "zlib: buffer error"},
        {Z_MEM_ERROR, "zlib: memory error"},     {Z_DATA_ERROR, "zlib: data error"},
        {Z_STREAM_ERROR, "zlib: stream error"},  {Z_ERRNO, "zlib: unknown error -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        clear_log();
        // Codes without their own text are logged with their number; Z_ERRNO is -1.
        zlib_error(c.status);
        EXPECT_TRUE(logged(c.text));
    }
}

}  // namespace

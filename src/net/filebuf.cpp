// Filebuf: growable byte buffer and its gzip/deflate conversion.
//
// Owns each buffer's heap block and content type. No locks: a buffer belongs
// to one thread at a time. Storage lives in a malloc block so that a large
// body grown in BLOCKSIZE pieces is extended by realloc (which can remap
// large blocks) instead of being copied at every step. Each thread keeps the
// last first-step block it released (see `spare_block`).

#include "net/filebuf.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "base/settings.h"
#include "log/compat.h"
#include "log/log.h"

namespace {

bool contains_nocase(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); i++) {
        std::size_t j = 0;
        while (j < needle.size() &&
               std::tolower(static_cast<unsigned char>(haystack[i + j])) ==
                   std::tolower(static_cast<unsigned char>(needle[j])))
            j++;
        if (j == needle.size()) return true;
    }
    return false;
}

void put_le32(unsigned char* out, uint32_t v) {
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
}

// Most buffers never grow beyond their first step: a request's header on its
// way out, a short page. Taking a fresh 64 KiB block from the shared arenas
// for each and giving it back afterwards made the arenas split those blocks
// for small allocations in between, so the next one came from new memory and
// the heap kept growing under steady load. A thread instead keeps the last
// such block it released and hands it to its next buffer; the block goes
// with the thread. Only pages a buffer wrote are resident, so a spare block
// of a thread that carried headers costs a page or two.
// A buffer released while the thread's storage is being torn down (after
// the spare's own destructor ran) is freed at once.
thread_local bool spare_gone = false;
struct SpareBlock {
    void* block = nullptr;
    ~SpareBlock() {
        free(block);
        block = nullptr;
        spare_gone = true;
    }
};
thread_local SpareBlock spare_block;

void release_block(char* data, uint64_t capacity) {
    if (data && capacity == FILEBUF_STEP && !spare_gone && !spare_block.block) {
        spare_block.block = data;
        return;
    }
    free(data);
}

}  // namespace

Filebuf::~Filebuf() { release_block(data, capacity); }

void Filebuf::Reallocate(uint64_t new_capacity) {
    if (!data && new_capacity == FILEBUF_STEP && !spare_gone && spare_block.block) {
        data = static_cast<char*>(spare_block.block);
        spare_block.block = nullptr;
        capacity = new_capacity;
        return;
    }
    void* p = realloc(data, new_capacity);
    if (!p) fatal_stop("src/filebuf", __LINE__, "Resize", new_capacity);
    data = static_cast<char*>(p);
    capacity = new_capacity;
}

void Filebuf::Resize(int n) {
    if (n < 0) vlstrm_assert_fail();
    uint64_t want = static_cast<uint64_t>(n);
    // Emptying keeps the storage for the next fill.
    if (want != 0 && (!data || want > capacity || capacity > want + FILEBUF_STEP))
        Reallocate(filebuf_round(want));
    size = want;
}

bool Filebuf::Add(const void* bytes, int length) {
    if (length <= 0) return length == 0;
    if (size + static_cast<uint64_t>(length) > FILEBUF_MAX_SIZE) {
        putlog(LOG_ERROR, "Filebuf: cannot grow beyond %llu bytes",
               static_cast<unsigned long long>(FILEBUF_MAX_SIZE));
        return false;
    }
    uint64_t old = size;
    // Appending part of our own data: growing may move it.
    const char* from = static_cast<const char*>(bytes);
    bool own = data && from >= data && from < data + capacity;
    uint64_t offset = own ? static_cast<uint64_t>(from - data) : 0;
    Resize(static_cast<int>(size + static_cast<uint64_t>(length)));
    std::memmove(data + old, own ? data + offset : from, static_cast<std::size_t>(length));
    return true;
}

bool Filebuf::Add(std::string_view text) {
    if (text.size() > FILEBUF_MAX_SIZE - size) {
        putlog(LOG_ERROR, "Filebuf: cannot grow beyond %llu bytes",
               static_cast<unsigned long long>(FILEBUF_MAX_SIZE));
        return false;
    }
    return Add(text.data(), static_cast<int>(text.size()));
}

void Filebuf::Addf(const char* format, ...) {
    char work[FILEBUF_ADDF_MAX + 1];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(work, sizeof work, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > FILEBUF_ADDF_MAX) n = FILEBUF_ADDF_MAX;
    Add(work, n);
}

void Filebuf::Replace(int from, int to, const char* text) {
    if (from < 0 || to < from || static_cast<uint64_t>(to) > size) vlstrm_assert_fail();
    uint64_t len = std::strlen(text);
    uint64_t removed = static_cast<uint64_t>(to - from);
    uint64_t tail = size - static_cast<uint64_t>(to);
    uint64_t new_size = size - removed + len;
    if (new_size > FILEBUF_MAX_SIZE) vlstrm_assert_fail();
    if (len > removed) {
        Resize(static_cast<int>(new_size));
        std::memmove(data + from + len, data + to, tail);
    } else if (len < removed) {
        std::memmove(data + from + len, data + to, tail);
        Resize(static_cast<int>(new_size));
    }
    if (len) std::memcpy(data + from, text, len);
}

int Filebuf::Trim(int n) {
    if (n < 0 || static_cast<uint64_t>(n) > size) fatal_stop("src/filebuf", __LINE__, "Trim");
    std::memmove(data, data + n, size - static_cast<uint64_t>(n));
    Resize(static_cast<int>(size - static_cast<uint64_t>(n)));
    return static_cast<int>(size);
}

void Filebuf::Shorten() {
    if (size > 0 && size < capacity) Reallocate(size);
}

void Filebuf::Swap(Filebuf* other) {
    if (other == this) return;
    release_block(data, capacity);
    data = nullptr;
    size = capacity = 0;
    if (!other) return;
    data = other->data;
    size = other->size;
    capacity = other->capacity;
    other->data = nullptr;
    other->size = other->capacity = 0;
}

std::unique_ptr<Filebuf> Filebuf::Dup() const {
    auto copy = std::make_unique<Filebuf>();
    if (size == 0) {
        putlog(LOG_ERROR, "duplicated a 0 size Filebuf");
        return copy;
    }
    copy->Reallocate(size);
    std::memcpy(copy->data, data, size);
    copy->size = size;
    return copy;
}

ssize_t Filebuf::Save(int fd) const { return ::write(fd, data, size); }

ssize_t Filebuf::Save(const std::string& path) const {
    // Truncating matters: rewriting a file with a shorter buffer must not
    // leave the old file's tail behind.
    int fd = s_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) return -1;
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return static_cast<ssize_t>(done);
}

ssize_t Filebuf::Read(const std::string& path) {
    int fd = s_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return -1;
    uint64_t block = BLOCKSIZE > 0 ? BLOCKSIZE : 8192;
    ssize_t total = 0;
    for (;;) {
        uint64_t old = size;
        if (old + block > FILEBUF_MAX_SIZE) {
            putlog(LOG_ERROR, "Filebuf: cannot grow beyond %llu bytes",
                   static_cast<unsigned long long>(FILEBUF_MAX_SIZE));
            break;
        }
        Resize(static_cast<int>(old + block));
        ssize_t n = ::read(fd, data + old, block);
        if (n < 0 && errno == EINTR) {
            Resize(static_cast<int>(old));
            continue;
        }
        Resize(static_cast<int>(old + (n > 0 ? static_cast<uint64_t>(n) : 0)));
        if (n <= 0) break;
        total += n;
    }
    ::close(fd);
    return total;
}

std::vector<std::string> Filebuf::to_stack() const {
    std::vector<std::string> lines;
    if (!data) return lines;
    uint64_t start = 0;
    for (uint64_t i = 0; i < size; i++) {
        if (data[i] == '\n') {
            lines.emplace_back(data + start, i - start);
            start = i + 1;
        }
    }
    if (start < size) lines.emplace_back(data + start, size - start);
    return lines;
}

int Filebuf::Compress(int gzip) {
    if (data) Shorten();
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;

    Filebuf out;
    if (gzip) out.Add(FILEBUF_GZIP_HEADER, sizeof FILEBUF_GZIP_HEADER);

    unsigned char window[FILEBUF_ZLIB_WINDOW];
    zs.next_in = reinterpret_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    int status = Z_OK;
    bool room = true;
    while (zs.avail_in > 0 && room) {
        zs.next_out = window;
        zs.avail_out = sizeof window;
        status = deflate(&zs, Z_NO_FLUSH);
        if (status != Z_OK) break;
        room = out.Add(window, static_cast<int>(sizeof window - zs.avail_out));
    }
    if (status == Z_OK && room) {
        for (;;) {
            zs.next_out = window;
            zs.avail_out = sizeof window;
            status = deflate(&zs, Z_FINISH);
            int produced = static_cast<int>(sizeof window - zs.avail_out);
            if (!out.Add(window, produced)) {
                room = false;
                break;
            }
            if (status == Z_STREAM_END || status == Z_STREAM_ERROR) break;
            // No space was the problem and nothing came out: no further
            // progress is possible.
            if (status == Z_BUF_ERROR && produced == 0) break;
        }
    }
    deflateEnd(&zs);
    if (!room) return 0;
    if (status != Z_STREAM_END) {
        zlib_error(status);
        return 0;
    }
    if (gzip) {
        unsigned char trailer[8];
        put_le32(trailer, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data),
                                                       static_cast<uInt>(size))));
        put_le32(trailer + 4, static_cast<uint32_t>(size & 0xffffffffu));
        if (!out.Add(trailer, sizeof trailer)) return 0;
    }
    out.Shorten();
    Swap(&out);
    return 1;
}

int Filebuf::Uncompress(int gzip, uint64_t max_output) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
    uint64_t in_len = size;
    if (gzip && size <= 17) return 0;
    // gzip: zlib reads the whole header (optional name, comment and extra
    // fields included) and checks the trailer's CRC and length. "deflate"
    // bodies come both raw and zlib-wrapped (RFC 9110 8.4.1.2 names the
    // wrapped form); a zlib header (CMF 8/15 with a valid check) selects it.
    int window_bits = -15;
    if (gzip)
        window_bits = 16 + 15;
    else if (in_len >= 2 && (in[0] & 0x0f) == 8 && (in[0] >> 4) <= 7 && ((in[0] << 8) | in[1]) % 31 == 0)
        window_bits = 15;
    z_stream zs{};
    int status = inflateInit2(&zs, window_bits);
    if (status != Z_OK) {
        zlib_error(status);
        return 0;
    }
    if (max_output > FILEBUF_MAX_SIZE) max_output = FILEBUF_MAX_SIZE;

    Filebuf out;
    unsigned char window[FILEBUF_ZLIB_WINDOW];
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(in_len);
    bool too_big = false;
    for (;;) {
        zs.next_out = window;
        zs.avail_out = sizeof window;
        status = inflate(&zs, zs.avail_in > 0 ? Z_NO_FLUSH : Z_SYNC_FLUSH);
        uint64_t produced = sizeof window - zs.avail_out;
        if (out.size + produced > max_output) {
            too_big = true;
            break;
        }
        out.Add(window, static_cast<int>(produced));
        if (status != Z_OK) break;
        // Input used up and the window not filled: the stream stopped before
        // its end marker, and the last status (Z_OK) is what gets reported.
        if (zs.avail_in == 0 && zs.avail_out != 0) break;
    }
    inflateEnd(&zs);
    if (too_big) {
        putlog(LOG_ERROR, "zlib: decompressed data exceeds %llu bytes",
               static_cast<unsigned long long>(max_output));
        return 0;
    }
    if (status != Z_STREAM_END) {
        zlib_error(status);
        return 0;
    }
    out.Shorten();
    Swap(&out);
    return 1;
}

int Filebuf::Decode(std::string_view content_encoding, uint64_t max_output) {
    if (contains_nocase(content_encoding, "gzip")) {
        if (Uncompress(1, max_output)) {
            putlog(LOG_DEBUG | LOG_REQUEST, "decompressed gzip encoded file");
            return 1;
        }
        putlog(LOG_ERROR | LOG_REQUEST, "failed to decompress gzip encoded content");
    } else if (contains_nocase(content_encoding, "deflate")) {
        if (Uncompress(0, max_output)) {
            putlog(LOG_DEBUG | LOG_REQUEST, "decompressed deflate encoded file");
            return 1;
        }
        putlog(LOG_ERROR | LOG_REQUEST, "failed to decompress deflate encoded content");
    } else {
        std::string text(content_encoding);
        putlog(LOG_WARNING | LOG_REQUEST, "unhandled content encoding: %s", text.c_str());
    }
    return 0;
}

int Filebuf::Encode(const std::optional<std::string>& accept_encoding, bool client_accepts_encoded,
                    bool compressout, std::string& content_encoding) {
    if (!client_accepts_encoded || !accept_encoding || !compressout) return 0;
    if (contains_nocase(*accept_encoding, "gzip")) {
        if (!Compress(1)) {
            putlog(LOG_ERROR, "failed to gzip encoded file");
            return 0;
        }
        putlog(LOG_DEBUG, "gzip encoded file");
        content_encoding = "gzip";
        return 1;
    }
    if (contains_nocase(*accept_encoding, "deflate")) {
        if (!Compress(0)) {
            putlog(LOG_ERROR, "failed to deflate encoded file");
            return 0;
        }
        putlog(LOG_DEBUG, "deflate encoded file");
        content_encoding = "deflate";
        return 1;
    }
    return 0;
}

void zlib_error(int status) {
    switch (status) {
        case Z_NEED_DICT: putlog(LOG_ERROR, "zlib: dictionary error"); break;
        case Z_BUF_ERROR: putlog(LOG_ERROR, "zlib: buffer error"); break;
        case Z_MEM_ERROR: putlog(LOG_ERROR, "zlib: memory error"); break;
        case Z_DATA_ERROR: putlog(LOG_ERROR, "zlib: data error"); break;
        case Z_STREAM_ERROR: putlog(LOG_ERROR, "zlib: stream error"); break;
        default: putlog(LOG_ERROR, "zlib: unknown error %d", status); break;
    }
}

#pragma once
// Filebuf: the growable byte buffer that carries bodies, pages and cache
// objects through the server, with conversion to and from the "gzip" and
// "deflate" content codings.
//
// A Filebuf has no lock: it belongs to one thread at a time, and handing it
// to another thread hands over ownership. A function that returns a heap
// Filebuf (std::unique_ptr) passes its ownership to the caller.

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Storage grows and shrinks in steps of this many bytes.
constexpr uint64_t FILEBUF_STEP = 65536;
// Sizes are signed 32-bit values, so one buffer holds less than 2 GiB.
constexpr uint64_t FILEBUF_MAX_SIZE = INT_MAX;
// Addf formats into a work area of 16384 bytes: longer output is cut here.
constexpr int FILEBUF_ADDF_MAX = 16383;
// Output window of compression and decompression.
constexpr int FILEBUF_ZLIB_WINDOW = 8192;
// Default ceiling for decompressed output. A body that would inflate beyond
// it is refused instead of exhausting memory ("zip bomb").
constexpr uint64_t FILEBUF_UNCOMPRESS_MAX = 128ull * 1024 * 1024;
// Fixed header of every gzip stream we write: ID1 ID2, deflate, no flags,
// modification time 0, no extra flags, operating system 3 (Unix).
inline constexpr unsigned char FILEBUF_GZIP_HEADER[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// The capacity a buffer gets when storage is (re)allocated for n bytes.
constexpr uint64_t filebuf_round(uint64_t n) {
    return (n + FILEBUF_STEP - 1) / FILEBUF_STEP * FILEBUF_STEP;
}

class Filebuf {
public:
    // Readable by anyone who holds the buffer; `data[0, size)` may be
    // written in place, but only the member functions change `size`,
    // `capacity` and `data`.
    uint64_t size = 0;        // bytes of valid data (not NUL-terminated)
    uint64_t capacity = 0;    // bytes allocated at `data`
    char* data = nullptr;     // null until something was stored
    // Content type that goes with the data, when a template or an external
    // program produced it; senders fall back to "text/plain".
    std::optional<std::string> type;

    Filebuf() = default;
    ~Filebuf();
    Filebuf(const Filebuf&) = delete;
    Filebuf& operator=(const Filebuf&) = delete;

    // Sets `size` to n (0 <= n), reallocating when n exceeds the capacity,
    // when the capacity exceeds n by more than FILEBUF_STEP, or when there is
    // no storage yet; the new capacity is n rounded up to FILEBUF_STEP.
    // Resize(0) empties the buffer and keeps its storage. Bytes added by
    // growth are undefined until written.
    void Resize(int n);
    // Appends `length` bytes. False (logged, buffer unchanged) when the result
    // would not fit in FILEBUF_MAX_SIZE.
    bool Add(const void* bytes, int length);
    // The same for a text; one longer than FILEBUF_MAX_SIZE is refused
    // (logged), never cut to the low bits of its length.
    bool Add(std::string_view text);
    // Appends formatted text, cut to FILEBUF_ADDF_MAX characters; no
    // terminating zero is added.
    [[gnu::format(printf, 2, 3)]] void Addf(const char* format, ...);
    // Replaces bytes [from, to) with `text`; the tail moves with it.
    // 0 <= from <= to <= size, or a fatal stop.
    void Replace(int from, int to, const char* text);
    // Removes the first n bytes (n <= size, or a fatal stop); returns the new
    // size.
    int Trim(int n);
    // Trims the storage to exactly `size` bytes when 0 < size < capacity.
    void Shorten();
    // Despite its name a move: frees our data, takes over `other`'s data,
    // size and capacity, and leaves `other` empty; with null just empties
    // this buffer. `type` stays with each side.
    void Swap(Filebuf* other);
    // Copy of the data with capacity exactly `size`; `type` is not copied.
    std::unique_ptr<Filebuf> Dup() const;
    // One write(2) of all data to `fd`; its result as it comes.
    ssize_t Save(int fd) const;
    // Writes all data to `path` (created with mode 0644, truncated first);
    // bytes written, or -1 when the file cannot be opened.
    ssize_t Save(const std::string& path) const;
    // Appends the whole contents of `path`, BLOCKSIZE bytes at a time;
    // bytes read, or -1 when it cannot be opened. A read error ends the
    // loop with the count so far.
    ssize_t Read(const std::string& path);
    // The data split at every line feed (not included); a final line feed
    // adds no empty line. Empty for a buffer without storage.
    std::vector<std::string> to_stack() const;

    // Replaces the contents by their gzip (gzip = 1) or raw deflate (0)
    // form. 1 on success; 0 (logged) leaves the contents as they were.
    int Compress(int gzip);
    // Replaces the contents by their decompressed form. gzip = 1 skips the
    // fixed 10-byte header and the 8-byte trailer (neither is interpreted);
    // both codings are then read as raw deflate data. Output larger than
    // `max_output` bytes fails. 1 on success; 0 leaves the contents as they
    // were (logged, except for a gzip buffer of 17 bytes or fewer).
    int Uncompress(int gzip, uint64_t max_output = FILEBUF_UNCOMPRESS_MAX);

    // Decompresses a buffered response body by its Content-Encoding value:
    // "gzip" anywhere in it (any case) means gzip, else "deflate" means raw
    // deflate. 1 on success; 0 otherwise (unknown coding or failure, logged),
    // in which case the body stays as it was. The caller removes the
    // Content-Encoding after success.
    int Decode(std::string_view content_encoding, uint64_t max_output = FILEBUF_UNCOMPRESS_MAX);
    // Compresses a response body for the client. Does nothing (0) when the
    // client cannot take an encoded body (`client_accepts_encoded` false),
    // when the request had no Accept-Encoding, or when compressing output is
    // not enabled for the connection. Otherwise "gzip" in Accept-Encoding
    // (any case, quality values ignored) is preferred over "deflate". 1 on
    // success, with `content_encoding` set to the coding used.
    int Encode(const std::optional<std::string>& accept_encoding, bool client_accepts_encoded,
               bool compressout, std::string& content_encoding);

private:
    void Reallocate(uint64_t new_capacity);
};

// Logs a zlib status in words (LOG_ERROR).
void zlib_error(int status);

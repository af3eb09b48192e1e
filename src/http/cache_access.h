#pragma once
// What the HTTP exchange and the FTP gateway do with the object cache: look
// at a cached copy, serve it, revalidate it, and store a response while it
// streams to the client. The cache itself sits in a layer above this one (it
// reads the request's profiles and its own configuration section); start-up
// installs it here, so the protocol handlers call down, not up. Without an
// installed cache (units tested alone) cache_access() is null and nothing is
// cached.
//
// No locks here: the cache is installed once, before any worker runs, and
// takes its own mutex inside every call.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct CONNECTION_T;
struct CACHEMAP;
struct HEADER;
class Filebuf;

// Object flags (CACHEMAP::flags). The open modes of CacheAccess::open use
// the same bits: they are OR-ed into a new object's flags.
constexpr uint32_t CACHE_WRITING = 0x1;       // the writer is still adding bytes
constexpr uint32_t CACHE_INVALID = 0x2;       // never served; removed when its last user lets go
constexpr uint32_t CACHE_EXPIRED = 0x4;       // stale
constexpr uint32_t CACHE_VALIDATE = 0x8;      // must be revalidated with the origin
constexpr uint32_t CACHE_PREFETCHED = 0x10;   // fetched by the prefetcher
constexpr uint32_t CACHE_VIOLATION = 0x20;    // stored although the origin said not to share it
constexpr uint32_t CACHE_OFFLINE = 0x40;      // open mode: serve violations too
constexpr uint32_t CACHE_DISK = 0x80;         // backed by a store file
constexpr uint32_t CACHE_MEM = 0x100;         // mapped into memory
constexpr uint32_t CACHE_READY = 0x200;       // the `ready` condition exists
constexpr uint32_t CACHE_CLEAN = 0x400;       // an antivirus scanner read the whole body and found it clean
constexpr uint32_t CACHE_BUFFERWAIT = 0x800;  // its client got the status page; the download goes on
constexpr uint32_t CACHE_DISCARD = 0x1000;    // temporary: removed 60 seconds after it was stored
constexpr uint32_t CACHE_FORCE = 0x2000;      // kept regardless of maxsize and refresh rules

// Open modes.
constexpr int CACHE_OPEN_READ = 0;
constexpr int CACHE_OPEN_WRITE = 0x1;
constexpr int CACHE_OPEN_PREFETCH = 0x11;
constexpr int CACHE_OPEN_OFFLINE = 0x40;
constexpr int CACHE_OPEN_BUFFERWAIT = 0x3001;  // temporary forced object for a waiting client

class CacheAccess {
public:
    virtual ~CacheAccess() = default;

    // Whether a request or a response may be cached: a response only with
    // status 200 (and no Vary beyond Accept-Encoding); a request only as a
    // proxy GET with an absolute URL, without Authorization, Range, cookies
    // or credentials, whose URL names no user but "anonymous".
    virtual bool cacheable(const HEADER& h) = 0;

    // Opens the object of `key`: for reading (mode 0, or CACHE_OPEN_OFFLINE
    // to take violations too) a reference to a servable copy; for writing
    // (`header` is the response header text the object starts with) a new
    // object that replaces an unused old one. Null when there is nothing to
    // serve or the object may not be written. The caller owns one reference
    // and gives it back with close() or invalidate().
    virtual CACHEMAP* open(CONNECTION_T* c, const std::string& key, const std::string* header, int mode) = 0;
    // Appends body bytes to an object being written. 0, or -1 when the
    // object could not take them: it is invalid then, and the caller's
    // reference is gone (forget the pointer).
    virtual int add(CACHEMAP* object, const char* data, std::size_t length) = 0;
    // Gives the reference back: `writer_final` for the writer of a complete
    // object, false for a reader (or a writer that wrote nothing).
    virtual void close(CACHEMAP* object, bool writer_final) = 0;
    // Marks the object invalid and gives the caller's reference back.
    virtual void invalidate(CACHEMAP* object) = 0;

    // The stored response header, parsed, with the framing a client gets
    // (Content-Length from the stored size once the object is complete),
    // with the object's flags and stored time as of the same moment. The
    // header is null when the object has none that parses.
    struct Copy {
        std::unique_ptr<HEADER> header;
        uint32_t flags = 0;
        time_t stored = 0;
    };
    virtual Copy response(CACHEMAP* object) = 0;
    // The stored header text.
    virtual std::optional<std::string> headers(CACHEMAP* object) = 0;
    // Writes `head` (the response header as the client gets it), then the
    // body: a small complete body in the same write, a larger one in large
    // pieces; for an object still arriving, the bytes as they come (in
    // chunks of the chunked coding when `chunked`), until the writer ends.
    // The cache's mutex is never held while the client's socket is full.
    // Returns the body bytes the client's connection took (sent, not merely
    // queued; chunk framing not counted); `complete` tells whether the
    // whole body went out.
    virtual uint64_t send(CACHEMAP* object, CONNECTION_T* c, std::string_view head, bool chunked,
                          bool& complete) = 0;
    // A copy of the whole body, once the writer has ended; null when the
    // object became invalid meanwhile.
    virtual std::unique_ptr<Filebuf> read_filebuf(CACHEMAP* object) = 0;
    // When the object was stored (or last validated), and its origin's
    // Last-Modified (0: none), on the utc_time clock.
    virtual time_t mtime(CACHEMAP* object) = 0;
    virtual time_t lmtime(CACHEMAP* object) = 0;
    virtual uint32_t flags(CACHEMAP* object) = 0;
    virtual void flag_set(CACHEMAP* object, uint32_t bits) = 0;
    virtual void flag_unset(CACHEMAP* object, uint32_t bits) = 0;
    // After a 304 (or a full answer with the stored Last-Modified): the copy
    // counts as stored now.
    virtual void validated(CACHEMAP* object) = 0;
    // Answers the client with the "downloading" status page of the object.
    virtual void send_status(CONNECTION_T* c, CACHEMAP* object) = 0;
};

// Installs the cache; start-up only, before any worker runs.
void cache_access_install(CacheAccess* cache);
// The installed cache, or null.
CacheAccess* cache_access();

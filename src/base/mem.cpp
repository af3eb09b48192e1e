// Allocation helpers and the out-of-memory handler.

#include "base/mem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <unistd.h>

#include "log/log.h"

// Uses calloc, so each block starts all zero; the string copies below rely on that for their
// terminator.
void* xmalloc(std::size_t size) {
    if (size == 0) fatal_stop("src/mem", 272, "xmalloc");
    void* p = calloc(1, size);
    if (!p)
        putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", errno,
               strerror(errno), "xmalloc");
    return p;
}

void* xrealloc(void* pointer, std::size_t size) {
    if (size == 0) fatal_stop("src/mem", 292, "xrealloc");
    // A null pointer goes to xmalloc, so the block is zero-filled; growing an existing block
    // through realloc leaves the added bytes unset.
    if (!pointer) return xmalloc(size);
    void* p = realloc(pointer, size);
    if (!p)
        putlog(LOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %u memory", errno,
               strerror(errno), "xrealloc", static_cast<unsigned>(size));
    return p;
}

char* xstrdup(const char* text) {
    if (!text) return nullptr;
    std::size_t n = std::strlen(text);
    char* p = static_cast<char*>(xmalloc(n + 1));
    // Only n bytes are copied: the terminator is the block's last byte, already zero.
    if (p) std::memcpy(p, text, n);
    return p;
}

char* xstrndup(const char* text, std::size_t max) {
    if (!text) return nullptr;
    // strnlen stops at `max`, so at most max bytes are copied and the result still ends in a zero
    // byte.
    std::size_t n = strnlen(text, max);
    char* p = static_cast<char*>(xmalloc(n + 1));
    if (p) std::memcpy(p, text, n);
    return p;
}

void out_of_memory() {
    putlog(LOG_ERROR, "Out of memory: %s:%d in function %s", "src/mem", 387, "out_of_memory");
    abort();
}

namespace {

// True when the environment already makes an allocator setting, by its own
// variable or as a glibc tunable.
bool environment_sets(const char* variable, const char* tunable) {
    // A plain substring search: GLIBC_TUNABLES holding glibc.malloc.arena_max=4 contains
    // "arena_max" and counts as set.
    const char* tunables = getenv("GLIBC_TUNABLES");
    return getenv(variable) || (tunables && strstr(tunables, tunable));
}

}  // namespace

void memory_allocator_setup() {
    if (!environment_sets("MALLOC_ARENA_MAX", "arena_max")) {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        // Counts below 2, including sysconf's -1 on error, become 2: one processor gives 2 arenas,
        // sixteen give 16.
        mallopt(M_ARENA_MAX, static_cast<int>(cpus < 2 ? 2 : cpus));
    }
    // Setting the threshold at all turns its adjustment off.
    if (!environment_sets("MALLOC_MMAP_THRESHOLD_", "mmap_threshold")) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

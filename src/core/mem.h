#pragma once
// Allocation helpers for memory handed to or taken from C libraries, and the
// handler that ends the process when `new` runs out of memory. Everything
// else in the server uses owned C++ containers.

#include <cstddef>

// Zero-filled block; a size of 0 is a fatal stop; null (logged) when the
// system has no memory left, so the caller can stop naming its own unit.
void* xmalloc(std::size_t size);
// Like realloc; a null `pointer` gives a zero-filled block.
void* xrealloc(void* pointer, std::size_t size);
char* xstrdup(const char* text);
char* xstrndup(const char* text, std::size_t max);
// Installed as the new-handler: logs and aborts.
[[noreturn]] void out_of_memory();

// Limits the C library's allocation arenas to one per online processor (at
// least two) before any thread starts, unless the environment already sets
// the limit (MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES). Workers move
// between connections and the default of eight arenas per processor lets
// the heap keep growing for minutes under a steady load; threads cannot run
// in more places at once than there are processors anyway.
void memory_arenas_limit();

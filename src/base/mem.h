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

// Sets up the C library's allocator before any thread starts; a setting the
// environment already makes (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, or the
// same in GLIBC_TUNABLES) is left alone.
// - One allocation arena per online processor (at least two). Workers move
//   between connections and the default of eight arenas per processor lets
//   the heap keep growing for minutes under a steady load; threads cannot
//   run in more places at once than there are processors anyway.
// - Blocks of 128 KiB and more always get their own mapping. By default the
//   library raises that threshold to the size of any such block freed, so
//   after the first worker ended, the relay work area of every later worker
//   came from the heap, where it stayed wedged between small allocations and
//   the heap grew with each worker that came and went.
void memory_allocator_setup();

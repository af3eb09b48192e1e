// The installed object cache (see cache_access.h).

#include "http/cache_access.h"

#include <atomic>

namespace {

std::atomic<CacheAccess*> installed{nullptr};

}  // namespace

void cache_access_install(CacheAccess* cache) { installed.store(cache, std::memory_order_release); }

CacheAccess* cache_access() { return installed.load(std::memory_order_acquire); }

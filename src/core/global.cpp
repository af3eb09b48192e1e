// The process-wide state record.
//
// Owns: `global` (created by config(), never freed).

#include "core/global.h"

#include "auth/password_cache.h"
#include "core/clientpool.h"
#include "core/timers.h"
#include "log/log.h"
#include "net/hash.h"
#include "net/serverpool.h"

GLOBAL* global = nullptr;

GLOBAL::GLOBAL() : dnscache(hash_create<std::string>(static_cast<int>(DNSCACHE_BUCKETS))) {}
GLOBAL::~GLOBAL() = default;

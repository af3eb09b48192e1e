#pragma once
// The process-wide state record `global`: created once by config() at
// start-up and never freed. Every subsystem reaches the shared tables through
// it (the error-log ring, the DNS cache, the upstream and client pools, the
// timer list); later subsystems add their members here in start-up order.
//
// This header names the members' types only, so that any layer may include
// it; the units that use a member include that member's own header.
// Locks: each member's own, as its comment says; `global` itself is written
// once, before any other thread runs.

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

struct LOGBUFFER;
class ServerPool;
class ClientPool;
struct TIMERS;
template <typename T>
struct HASH_TABLE;
struct PASSWORD_CACHE_TABLE;

// Resource totals gathered from getrusage when worker threads end.
struct RUSAGE_TOTALS {
    long utime_sec = 0, utime_usec = 0;
    long stime_sec = 0, stime_usec = 0;
    long minflt = 0, majflt = 0;
};

// Bucket count the DNS cache table is created with.
constexpr std::size_t DNSCACHE_BUCKETS = 8111;

// The process-wide state, created once by config() and never freed. Later
// subsystems add their members here in start-up order.
struct GLOBAL {
    GLOBAL();
    ~GLOBAL();
    GLOBAL(const GLOBAL&) = delete;
    GLOBAL& operator=(const GLOBAL&) = delete;

    std::mutex rusage_lock;           // guards rusage
    RUSAGE_TOTALS rusage;             // guarded by rusage_lock
    std::unique_ptr<LOGBUFFER> logbuffer;
    // Host name (lower case) to the dotted-quad text of its first IPv4
    // address, each entry stamped with the time it was inserted (or last
    // renewed); see net_dns. Made with the record. Guarded by dnscache_lock.
    std::unique_ptr<HASH_TABLE<std::string>> dnscache;
    std::unique_ptr<ServerPool> serverpool;
    std::unique_ptr<ClientPool> clientpool;
    std::unique_ptr<TIMERS> timers;
    // A leaf lock: nothing else is taken while it is held, and it is never
    // held across a resolver call.
    std::mutex dnscache_lock;
    // The password cache (auth/password_cache.h): made by config() with
    // password_cachesize buckets, null until then. Guarded by
    // password_cache_lock, a reader/writer lock taken after the access
    // section's lock is released and never together with another cache's.
    std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache;
    mutable std::shared_mutex password_cache_lock;
};
extern GLOBAL* global;

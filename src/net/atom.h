#pragma once
// Shared reference counts and bandwidth buckets.
//
// Owns: the process-wide mutex `atomlock`, under which every reference count
// of a shared statistics group or bandwidth bucket changes, and the bucket
// record `LimitGroup`. Lock order: `atomlock` is a leaf (nothing else is taken
// while it is held, and no group lock is held when it is taken); a group's own
// `lock` guards only its slot state and is never held together with another
// group's lock.

#include <chrono>
#include <cstddef>
#include <climits>
#include <mutex>

// Guards every `Atom` of a shared group; the holder that brings a count to 0
// destroys the group while still holding it.
extern std::mutex atomlock;

// Plain reference count. Starts at 1 (the creator's reference). Not atomic:
// callers hold `atomlock` around New and Delete.
class Atom {
public:
    Atom() = default;
    // Destroying a count that has not reached 0 is a fatal stop.
    ~Atom();
    Atom(const Atom&) = delete;
    Atom& operator=(const Atom&) = delete;

    void New() { count_++; }
    // True when the last reference is gone.
    bool Delete() { return --count_ == 0; }
    int count() const { return count_; }

private:
    int count_ = 1;
};

using LimitClock = std::chrono::steady_clock;

// Length of one pacing slot; a bucket allows rate/10 bytes per slot.
constexpr int LIMIT_SLOT_MS = 100;

// A bandwidth bucket shared by every socket of one limit rule. The sockets
// that use it each hold a reference (`refs`, changed under `atomlock`).
struct LimitGroup {
    // rate in bytes per second; a rate below 10 gives a quantum of 0, which
    // never paces.
    explicit LimitGroup(unsigned rate);
    ~LimitGroup();
    LimitGroup(const LimitGroup&) = delete;
    LimitGroup& operator=(const LimitGroup&) = delete;

    Atom refs;
    const unsigned rate;
    int used = 0;                        // guarded by lock
    const int quantum;                   // bytes per slot
    LimitClock::time_point slot_start{}; // guarded by lock
    std::mutex lock;

    void Lock() { lock.lock(); }
    void Unlock() { lock.unlock(); }
    // Counts n bytes moved in the current slot; returns the new `used`.
    // Takes `lock`.
    int Incr(int n);

    // The pacing decision at time `now`, without sleeping. Caller holds
    // `lock`. `allow` is the number of bytes the caller may move now (0 means
    // unlimited); when `wait` is non-zero the slot is used up and the caller
    // must sleep that long and then call StartSlot. `yield` asks the caller to
    // give up the processor after releasing the lock.
    struct Pace {
        int allow = 0;
        std::chrono::microseconds wait{0};
        bool yield = false;
    };
    Pace Decide(LimitClock::time_point now);
    // Opens a new slot at `now`; returns the quantum. Caller holds `lock`.
    int StartSlot(LimitClock::time_point now);
};

// Bytes the caller may move through `group` now, 0 for unlimited (no group,
// or a rate below 10). When the group's slot is used up this sleeps for the
// rest of the slot while holding the group's lock, so every socket of the
// group waits together. The bytes allowed, at most `wanted` (0: any
// number), are taken from the slot at once (so two senders deciding
// together share the slot's room); the caller then says what it moved with
// limit_settle.
int limit_throttle(LimitGroup* group, std::size_t wanted = 0);
// After moving `moved` bytes under an allowance of `reserved` from
// limit_throttle (0: none was taken): the room not used goes back to the
// slot, bytes beyond it are counted. Takes the group's lock.
void limit_settle(LimitGroup* group, int reserved, std::size_t moved);

// Adds a reference to `group` (null is ignored). Takes `atomlock`.
void limitgroup_hold(LimitGroup* group);
// Drops a reference to `group` (null is ignored), destroying it when that was
// the last one. Takes `atomlock`. The caller must not use `group` afterwards.
void limitgroup_release(LimitGroup* group);
// The same two for a caller that already holds `atomlock`.
void limitgroup_hold_locked(LimitGroup* group);
void limitgroup_release_locked(LimitGroup* group);

// Number of buckets that exist now (for status pages and tests).
int limitgroup_live();

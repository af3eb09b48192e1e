// Reference counts of shared groups and the pacing arithmetic of bandwidth
// buckets.
//
// Owns: `atomlock` (leaf lock for every shared reference count) and the
// count of live buckets. Each bucket's `lock` guards its slot state; a
// throttled sender sleeps inside it on purpose, so the whole group shares one
// slot at a time.

#include "net/atom.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "log/log.h"

std::mutex atomlock;

namespace {
std::atomic<int> live_groups{0};
}  // namespace

Atom::~Atom() {
    if (count_ != 0) fatal_stop("src/atom", __LINE__, "~Atom");
}

LimitGroup::LimitGroup(unsigned r)
    : rate(r), quantum(r / 10 > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(r / 10)) {
    live_groups++;
}

// Only the holder that dropped the last reference destroys a bucket; `refs`
// stops the process if anyone else does.
LimitGroup::~LimitGroup() { live_groups--; }

int LimitGroup::Incr(int n) {
    std::lock_guard<std::mutex> guard(lock);
    // A long unpaced stretch must not wrap the counter into a negative value.
    if (n > 0 && used > INT_MAX - n)
        used = INT_MAX;
    else
        used += n;
    return used;
}

LimitGroup::Pace LimitGroup::Decide(LimitClock::time_point now) {
    Pace p;
    // Below 10 bytes per second there is nothing to allot per slot; such a
    // bucket never paces, however much has been counted.
    if (quantum <= 0) return p;
    if (used == 0) {
        slot_start = now;
        p.allow = quantum;
        return p;
    }
    p.yield = true;
    long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - slot_start).count();
    if (elapsed < 0) elapsed = 0;
    if (elapsed > LIMIT_SLOT_MS - 1) {
        used = 0;
        slot_start = now;
        p.allow = quantum;
        return p;
    }
    if (used < quantum) {
        p.allow = quantum - used;
        return p;
    }
    p.wait = std::chrono::microseconds((LIMIT_SLOT_MS - elapsed) * 1000);
    p.allow = quantum;
    return p;
}

int LimitGroup::StartSlot(LimitClock::time_point now) {
    used = 0;
    slot_start = now;
    return quantum;
}

int limit_throttle(LimitGroup* group, std::size_t wanted) {
    if (!group || group->quantum <= 0) return 0;
    LimitGroup::Pace p;
    {
        std::lock_guard<std::mutex> guard(group->lock);
        p = group->Decide(LimitClock::now());
        if (p.wait.count() > 0) {
            std::this_thread::sleep_for(p.wait);
            p.allow = group->StartSlot(LimitClock::now());
        }
        // The allowance is taken from the slot now, no more than the caller
        // wants: senders of one group deciding before any of them has moved
        // its bytes must not each be given the same room, nor hold room
        // they will not use while the others wait out the slot.
        if (wanted > 0 && wanted < static_cast<std::size_t>(p.allow)) p.allow = static_cast<int>(wanted);
        group->used = p.allow > INT_MAX - group->used ? INT_MAX : group->used + p.allow;
    }
    if (p.yield) std::this_thread::yield();
    return p.allow;
}

void limit_settle(LimitGroup* group, int reserved, std::size_t moved) {
    if (!group) return;
    const long long delta = static_cast<long long>(std::min<std::size_t>(moved, INT_MAX)) - reserved;
    if (delta == 0) return;
    std::lock_guard<std::mutex> guard(group->lock);
    const long long used = static_cast<long long>(group->used) + delta;
    group->used = used < 0 ? 0 : used > INT_MAX ? INT_MAX : static_cast<int>(used);
}

void limitgroup_hold_locked(LimitGroup* group) {
    if (group) group->refs.New();
}

void limitgroup_release_locked(LimitGroup* group) {
    if (group && group->refs.Delete()) delete group;
}

void limitgroup_hold(LimitGroup* group) {
    if (!group) return;
    std::lock_guard<std::mutex> guard(atomlock);
    limitgroup_hold_locked(group);
}

void limitgroup_release(LimitGroup* group) {
    if (!group) return;
    std::lock_guard<std::mutex> guard(atomlock);
    limitgroup_release_locked(group);
}

int limitgroup_live() { return live_groups.load(); }

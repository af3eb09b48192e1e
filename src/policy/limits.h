#pragma once
// Transfer limits: the "limits" section, whose entries give groups of users
// download, upload and request quotas within a time window, block them
// during one, and pace the responses sent to them. An entry applies to the
// requests whose profiles it names; its usage counters are the group's,
// shared by every connection the entry applies to.
//
// The road checks a request twice once it is admitted (the access entry's
// bypass bits and the directory profiles exist only then): the first check
// starts the request from no limit and no pacing, each check refuses a time
// block or a used-up request quota, lowers the request's download and
// upload allowances to what the quotas leave, and paces the client socket.
// The exchange refuses a response that announces more than the allowance
// and cuts one without a length where it runs out (http/); the worker
// counts the finished request (limits_count), and a timer clears every
// second the counters of entries whose window is over (limits_reset).
//
// Counters are 64-bit and saturate; they live in the snapshot of the
// entries (a configuration load starts them from zero) and change by atomic
// operations, with no lock.
//
// Locks: the section's own reader/writer lock is taken only by loading and
// the editor; update() runs under its write side and publishes the entries
// as an immutable snapshot whose counters are atomics. Checks, counting and
// the reset read a snapshot with no section lock held; refusal pages are
// sent with none held. The reset runs on the timer thread while the timer
// list's mutex is held (the order is: timer list, then the snapshot's
// pointer lock, a leaf). The shared pacing buckets take `atomlock` for their
// reference counts (net/atom).

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/profile_match.h"
#include "config/section.h"
#include "http/misc.h"

struct CONNECTION_T;
struct LimitGroup;

// The bits of an entry's "mode".
constexpr uint32_t LIMIT_MODE_CACHED = 1;   // cache hits count and are limited too
constexpr uint32_t LIMIT_MODE_NOCOUNT = 2;  // usage is not counted for this entry
constexpr uint32_t LIMIT_MODE_SHARED = 4;   // one pacing bucket for all its connections

// Adds `n` to `counter`, stopping at the largest value instead of wrapping.
void counter_add_saturating(std::atomic<uint64_t>& counter, uint64_t n);

// What an entry has used in its current window.
struct LimitUsage {
    std::atomic<uint64_t> downloaded{0};
    std::atomic<uint64_t> uploaded{0};
    std::atomic<uint64_t> requested{0};
};

// A shared pacing bucket, holding the entry's reference to it.
class SharedBucket {
public:
    explicit SharedBucket(unsigned rate);
    ~SharedBucket();
    SharedBucket(const SharedBucket&) = delete;
    SharedBucket& operator=(const SharedBucket&) = delete;
    LimitGroup* group() const { return group_; }

private:
    LimitGroup* group_;
};

// One configured entry.
struct Limit {
    EntryProfiles common;        // enabled, comment, and the two profile lists
    bool block = false;          // refuse within the window
    std::string template_name;   // the refusal's page; empty: the default one
    tm_partial start;            // time window: the first values of the active fields
    tm_partial end;              // and their last values
    bool recurring = true;
    bool timed = false;          // some time field is active
    uint64_t downloadquota = 0;  // 0: none
    uint64_t uploadquota = 0;    // 0: none
    uint64_t requestquota = 0;   // 0: none
    unsigned rate = 0;           // bytes per second; 0: unpaced
    uint32_t mode = 0;           // LIMIT_MODE_* bits
    std::shared_ptr<LimitUsage> usage;    // never null
    std::shared_ptr<SharedBucket> shared; // with LIMIT_MODE_SHARED and a rate

    // Whether the window holds at `now` (always without an active field).
    bool in_window(const struct tm& now) const;
    // Enabled, the profile lists pass, and the window holds.
    bool applies(const CONNECTION_T* c, const struct tm& now) const;
};

// What the entries decided for one request.
struct LimitDecision {
    const Limit* refusing = nullptr;  // a time block or a used-up request quota
    bool time_block = false;          // `refusing` refuses by its time block
    bool any = false;                 // some entry applies
    bool cached = false;              // cache hits are limited too
    uint64_t transfer_limit = UINT64_MAX;
    uint64_t upload_limit = UINT64_MAX;
    uint64_t downloadquota = 0;       // of the entry that set transfer_limit
    uint64_t uploadquota = 0;         // of the entry that set upload_limit
    unsigned rate = 0;                // 0: unpaced
    LimitGroup* bucket = nullptr;     // the shared bucket of the rate, null: the connection's own
};

// The section's configuration at one moment (see Snapshot).
struct LimitConfig {
    bool enabled = false;
    std::vector<Limit> entries;  // configuration order

    // The entries that apply to `c` at `now`, in order: a refusal stops the
    // walk (the entries before it have lowered the allowances); the smallest
    // rate wins, an applicable entry without one after one with a rate
    // removes the pacing. `allowance_download` and `allowance_upload` are
    // the request's allowances so far, only ever lowered. No lock held.
    LimitDecision decide(const CONNECTION_T* c, const struct tm& now, uint64_t allowance_download,
                         uint64_t allowance_upload) const;
    // Counts a finished request against every entry that applies and
    // counts: `download` bytes when the entry counts them (a copy from the
    // cache only in the "cached" mode), the upload and one request.
    void count(const CONNECTION_T* c, const struct tm& now, uint64_t download, bool from_cache,
               uint64_t upload) const;
    // Clears the counters of the entries whose window is over at `now`.
    void reset(const struct tm& now) const;
};

class LimitSection : public Section {
public:
    // Checks the schema's fields against those read.
    LimitSection();

    // Publishes a new snapshot of the entries with fresh counters and
    // shared buckets. Caller holds the write lock.
    void update() override;

    // The current snapshot; never null.
    std::shared_ptr<const LimitConfig> config() const { return config_.get(); }

    // The request's check: refuses a time block or a used-up request quota
    // with its page (true: answered, the request ends), else lowers the
    // connection's allowances and sets the pacing of its client socket.
    // `first`: the first check of the request, which starts it from no
    // limit and no pacing (a kept-alive connection never carries the last
    // request's). Requests to the web interface are never limited.
    bool check_and_block(CONNECTION_T* c, bool first);
    // Counts the finished request (only one that a first check admitted).
    void update(CONNECTION_T* c);
    // Clears the counters of entries whose window is over.
    void reset();

private:
    Snapshot<LimitConfig> config_;
};

// The section, created at start-up and never freed.
extern LimitSection* limit_section;

// The timer callback: limit_section->reset().
void limits_reset(void*);
// The worker's counting of a finished request.
void limits_count(CONNECTION_T* c);
// The "limits" page: the request's remaining download and upload
// allowances ("unlimited" when no entry sets one).
void limits_show(CONNECTION_T* c);

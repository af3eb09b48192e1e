#pragma once
// The client pool: connections waiting for their next request (new ones for
// their first), each registered once-only for readability in one epoll set.
// Idle workers wait on that set themselves, so the worker the kernel wakes
// takes the ready connection and serves it: no thread in between. The pool
// thread only closes connections whose wait has run out.
//
// Ownership: whoever takes a connection's slot under pool_lock is its only
// owner; an epoll event carries the slot's index and generation, so a late
// event for a connection already taken (timed out, emptied) is ignored.
//
// Locks: pool_lock (the slots, the idle-worker count) is taken before
// threadlistlock (core/workers) and held for nothing slower than one
// epoll_ctl.

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

struct CONNECTION_T;

class ClientPool {
public:
    ClientPool();
    ~ClientPool();

    // Takes over `c` from the accept loop (or a kept-alive one from anyone
    // who does not wait for work afterwards): it waits in the pool until it
    // is readable; a worker is started when none is waiting.
    void Add(CONNECTION_T* c);
    // Takes over a kept-alive `c` from a worker that goes on to Wait, and
    // counts that worker as idle already: the connection may be ready, and
    // taken by another worker, before this one gets there.
    void Park(CONNECTION_T* c);
    // How a worker comes to Wait: started by the pool, after parking its
    // connection (Park counted it), or after closing one.
    enum class Arrival { Started, Parked, Closed };
    // An idle worker's wait: the next ready connection (the caller owns it;
    // a hang-up or error marks its client socket failed), or null when
    // `seconds` passed with nothing to do. The last idle worker keeps
    // waiting while connections are parked.
    CONNECTION_T* Wait(int seconds, Arrival arrival);
    // The pool thread's loop: closes connections whose time is up; never
    // returns.
    [[noreturn]] void Poll();
    // Closes every parked connection (descriptor exhaustion).
    void Clean();
    void load_shedding();
    void show_connections(std::string& buffer);
    std::size_t size();

private:
    struct Slot {
        CONNECTION_T* connection = nullptr;
        time_t parked = 0;
        uint32_t generation = 0;
    };
    // Registers `c`; with `want_worker`, true when no worker waits or is
    // starting (the caller then starts one: start_worker). With
    // `caller_waits`, counts the calling worker as idle.
    bool park(CONNECTION_T* c, bool want_worker, bool caller_waits);
    // Takes the connection an event names, under pool_lock_; null when that
    // slot has been emptied or reused since.
    CONNECTION_T* take_locked(uint64_t key);
    CONNECTION_T* release_locked(uint32_t index);
    // Starts a worker that goes straight to waiting (starting_ counted).
    void start_worker();
    void close_all(const char* message);

    int epfd_ = -1;
    std::mutex pool_lock_;               // taken before threadlistlock
    std::condition_variable scan_cond_;  // the pool thread: something is parked
    std::vector<Slot> slots_;            // guarded by pool_lock_
    std::vector<uint32_t> free_;         // guarded by pool_lock_
    std::size_t parked_ = 0;             // guarded by pool_lock_
    int idle_ = 0;                       // guarded by pool_lock_
    int starting_ = 0;                   // workers started, not yet waiting; guarded by pool_lock_
};

// Thread body of the pool's time-out scanner.
void* clientpool_thread(void* pool);

#pragma once
// Worker threads: the fixed table of thread slots (at most MAXTHREADS), the
// creation of worker and internal threads, and the worker loop that runs
// requests on a connection until it is parked or closed, then waits on the
// client pool for the next ready connection.
//
// Locks: `threadlistlock` guards every slot; a worker holds it only for slot
// updates. The client pool's lock may be held when it is taken, never the
// other way round.

#include <pthread.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

struct CONNECTION_T;

// Thread-slot states.
constexpr int THREAD_FREE = 0;
constexpr int THREAD_CLIENT = 1;   // running a request
constexpr int THREAD_WAITING = 2;  // idle worker
constexpr int THREAD_SPECIAL = 3;  // starting, main or internal thread
constexpr int THREAD_PREFETCH = 4;

struct THREAD_SLOT {
    pthread_t thread{};
    unsigned clientid = 0;
    int state = THREAD_FREE;
    int request = 0;
    std::string ip, url, method;         // for the status pages
    time_t released = 0;                 // when a worker last gave the slot up
};

// The slot table: MAXTHREADS slots. threadlistlock guards every slot.
extern std::mutex threadlistlock;
extern std::vector<THREAD_SLOT>& threads;

// Sets up the table; the calling (main) thread takes slot 0.
void threads_init();
// Worker creation: first free slot released more than a second ago; the new
// detached thread (stack max_opt_stack) runs start(arg). Slot or -1.
int thread_create(void* (*start)(void*), CONNECTION_T* arg);
// Internal thread (10 MiB stack) in any free slot. Slot or -1 (logged).
int thread_create_internal(void* (*start)(void*), void* arg);
// The worker body: serves `c` (may be null) and then, until THREAD_TIMEOUT
// passes with nothing to do, whatever the client pool hands it.
void* process_entry(void* c);
int thread_find();
unsigned thread_get_clientid();
void thread_set_clientid(unsigned id);
// Slots in state 0..4.
void thread_report(int report[5]);
// Marks the calling worker's slot as serving `c`'s current request.
void thread_slot_serving(CONNECTION_T* c);
void thread_slot_request(const std::string& url, const std::string& method);
// Marks the calling internal thread's slot as prefetching `url` (address
// "0.0.0.0", method "PREFETCH"), or, with an empty URL, as idle again.
void thread_slot_prefetch(const std::string& url);
// The end of a request (also an internal one): the cache object settled
// (kept when written whole, dropped when the transfer failed, given back
// when served), then the per-request state freed and the upstream socket
// pooled or closed.
void cache_settle(CONNECTION_T* c);
void request_cleanup(CONNECTION_T* c);
void rusage_update();

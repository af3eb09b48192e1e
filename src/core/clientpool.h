#pragma once
// The client pool: parked keep-alive connections, watched by one poll in the
// pool thread and handed to a worker when they become readable, hang up or
// time out.
//
// Locks, in the order they are taken: pool_lock (the pool list), then
// pending_lock (the pending list and wakepipe_calls). Add takes only
// pending_lock, so workers never wait for a poll pass.

#include <ctime>
#include <list>
#include <mutex>
#include <string>

struct CONNECTION_T;

class ClientPool {
public:
    ClientPool();
    ~ClientPool();

    // Takes over `c`: a new connection goes to a worker at once, a kept-alive
    // one is parked. The caller must not touch `c` afterwards.
    void Add(CONNECTION_T* c);
    // The pool thread's loop; never returns.
    [[noreturn]] void Poll();
    // Closes every parked connection (descriptor exhaustion).
    void Clean();
    void load_shedding();
    void Wakeup();
    void show_connections(std::string& buffer);
    std::size_t size();

private:
    struct Entry {
        CONNECTION_T* connection;
        time_t parked;
    };
    void close_all(const char* message);

    int wakepipe_[2] = {-1, -1};
    std::mutex pool_lock_;               // taken before pending_lock_
    std::list<Entry> pool_;              // guarded by pool_lock_
    std::mutex pending_lock_;
    std::list<Entry> pending_;           // guarded by pending_lock_
    int wakepipe_calls_ = 0;             // guarded by pending_lock_
};

// Thread body of the pool poller.
void* clientpool_thread(void* pool);

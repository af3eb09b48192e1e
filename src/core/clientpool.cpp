// The client pool: parked connections in one epoll set, the idle workers'
// wait on it, and the pool thread that closes connections past their time.

#include "core/clientpool.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/epoll.h>
#include <unistd.h>

#include "base/connection.h"
#include "base/perflog.h"
#include "base/settings.h"
#include "config/general.h"
#include "core/workers.h"
#include "http/record.h"
#include "log/compat.h"
#include "log/log.h"
#include "net/socket.h"

namespace {

// The generation goes in the high 32 bits and the index in the low: index 3, generation 5 gives
// 0x0000000500000003. take_locked splits it back, so an event that carries a key from before a
// slot was reused no longer matches.
uint64_t slot_key(uint32_t index, uint32_t generation) {
    return (static_cast<uint64_t>(generation) << 32) | index;
}

}  // namespace

ClientPool::ClientPool() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[system: epoll_create1:%d:%s], in %s, unable to create the poll set", errno,
               strerror(errno), "ClientPool");
        vlstrm_assert_fail();
    }
}

// Only the poll set is closed; connections still parked are not.
ClientPool::~ClientPool() { close(epfd_); }

std::size_t ClientPool::size() {
    std::lock_guard<std::mutex> guard(pool_lock_);
    return parked_;
}

// Caller holds pool_lock_. The generation moves on so older keys for this slot fail, the index
// goes back on the free list, and the caller now owns the returned connection.
CONNECTION_T* ClientPool::release_locked(uint32_t index) {
    Slot& s = slots_[index];
    CONNECTION_T* c = s.connection;
    s.connection = nullptr;
    s.generation++;
    free_.push_back(index);
    parked_--;
    return c;
}

CONNECTION_T* ClientPool::take_locked(uint64_t key) {
    uint32_t index = static_cast<uint32_t>(key & 0xffffffffu);
    uint32_t generation = static_cast<uint32_t>(key >> 32);
    // Null when the index is out of range, the slot was reused since the event was armed, or the
    // slot is empty.
    if (index >= slots_.size() || slots_[index].generation != generation || !slots_[index].connection)
        return nullptr;
    return release_locked(index);
}

bool ClientPool::park(CONNECTION_T* c, bool want_worker, bool caller_waits) {
    c->client->Blocking(true);
    std::unique_lock<std::mutex> guard(pool_lock_);
    uint32_t index;
    if (free_.empty()) {
        index = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        index = free_.back();
        free_.pop_back();
    }
    Slot& s = slots_[index];
    s.connection = c;
    s.parked = time(nullptr);
    // The first connection in an empty pool wakes Poll, which sleeps while nothing is parked.
    if (++parked_ == 1) scan_cond_.notify_one();
    // Registered under the lock: nobody can take and close the connection
    // (and its descriptor number be reused) before it is in the set. A
    // kept-alive connection's descriptor is re-armed, a new one added (each
    // falls back to the other).
    struct epoll_event ev = {};
    // One-shot: a ready connection is reported to one waiting worker only and stays disarmed until
    // it is parked again.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = slot_key(index, s.generation);
    const int fd = c->client->fd;
    const bool known = c->requests > 0;
    int rc = epoll_ctl(epfd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == (known ? ENOENT : EEXIST))
        rc = epoll_ctl(epfd_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0) {
        int e = errno;
        release_locked(index);
        // A waiting caller is counted idle on failure just as on success, so its count does not
        // depend on the outcome.
        if (caller_waits) idle_++;
        guard.unlock();
        putlog(LOG_ERROR | LOG_NETWORK, "[system: epoll_ctl:%d:%s], in %s, connection closed", e, strerror(e),
               "ClientPool");
        c->client->failed = true;
        net_close(c);
        return false;
    }
    if (caller_waits) idle_++;
    // True only when a worker is wanted and none is idle or starting; the caller must then call
    // start_worker. Example: with idle_ 0 and starting_ 0, Add returns true and starting_ becomes
    // 1, so a second Add before that worker waits returns false.
    if (!want_worker || idle_ + starting_ > 0) return false;
    starting_++;
    return true;
}

void ClientPool::start_worker() {
    // On success starting_ stays counted until a Wait with Arrival::Started takes it off.
    if (thread_create(process_entry, nullptr) >= 0) return;
    performance_log.set_threading_error(1);
    // No slot is free: the connection waits for the next worker that
    // becomes idle.
    std::lock_guard<std::mutex> guard(pool_lock_);
    starting_--;
}

void ClientPool::Add(CONNECTION_T* c) {
    // A client_keepalive of -1 marks a connection that has had no request yet.
    if (c->client_keepalive == -1) {
        // A new connection waits for its first request as long as the
        // general entry for a request without profiles says.
        c->client_keepalive = 0;
        if (general_section) general_section->timeouts_refresh(c);
    }
    if (park(c, true, false)) start_worker();
}

void ClientPool::Park(CONNECTION_T* c) { park(c, false, true); }

CONNECTION_T* ClientPool::Wait(int seconds, Arrival arrival) {
    // Park has already counted a Parked caller as idle; a Started worker also stops counting as
    // starting.
    if (arrival != Arrival::Parked) {
        std::lock_guard<std::mutex> guard(pool_lock_);
        idle_++;
        if (arrival == Arrival::Started) starting_--;
    }
    const auto span = std::chrono::seconds(seconds > 0 ? seconds : 1);
    auto deadline = std::chrono::steady_clock::now() + span;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped to zero so a deadline already passed polls without blocking.
        int ms = static_cast<int>(std::max<long long>(0, left.count()));
        struct epoll_event ev;
        int n = epoll_wait(epfd_, &ev, 1, ms);
        if (n == 1) {
            CONNECTION_T* c;
            bool start;
            {
                std::lock_guard<std::mutex> guard(pool_lock_);
                c = take_locked(ev.data.u64);
                // The same deadline stays in force after a lost race.
                if (!c) continue;  // taken by the time-out scan or emptied
                idle_--;
                // Someone must watch the rest while this one is served.
                start = idle_ + starting_ == 0 && parked_ > 0;
                if (start) starting_++;
            }
            // An error or hang-up only marks the connection; it is still handed to the caller.
            if (ev.events & (EPOLLERR | EPOLLHUP)) c->client->failed = true;
            if (start) start_worker();
            return c;
        }
        if (n < 0 && errno != EINTR) {
            putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: epoll_wait:%d:%s] client pool size: %zu", "Wait", errno,
                   strerror(errno), size());
            // The pause keeps a failing poll set from spinning; EINTR is retried at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (std::chrono::steady_clock::now() < deadline) continue;
        std::lock_guard<std::mutex> guard(pool_lock_);
        // The last idle worker waits another span while connections are parked, so someone always
        // watches them; any other worker leaves with null.
        if (idle_ == 1 && parked_ > 0) {
            deadline = std::chrono::steady_clock::now() + span;
            continue;
        }
        idle_--;
        return nullptr;
    }
}

void ClientPool::Poll() {
    std::vector<CONNECTION_T*> expired;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(pool_lock_);
            // The predicate covers spurious wake-ups and a pool emptied before this thread waits.
            scan_cond_.wait(guard, [this] { return parked_ > 0; });
        }
        // Connections are checked every CLIENT_POOL_TIMEOUT seconds (-C, at
        // least one): a wait ends within that long after its time.
        std::this_thread::sleep_for(std::chrono::seconds(CLIENT_POOL_TIMEOUT > 1 ? CLIENT_POOL_TIMEOUT : 1));
        {
            std::lock_guard<std::mutex> guard(pool_lock_);
            time_t now = time(nullptr);
            for (uint32_t i = 0; i < slots_.size(); i++) {
                const Slot& s = slots_[i];
                if (!s.connection) continue;
                const CONNECTION_T* c = s.connection;
                // A connection that never had a request uses timeout, a kept-alive one
                // keeptimeout. Example: parked at 100 with keeptimeout 15, it goes in the first
                // scan whose now is 116 or later.
                time_t deadline = s.parked + (c->requests == 0 ? c->timeout : c->keeptimeout);
                if (deadline < now) expired.push_back(release_locked(i));
            }
        }
        // Closed after pool_lock_ is released, each logged under its own client id.
        for (CONNECTION_T* c : expired) {
            log_set_thread_clientid(c->clientid);
            c->client->failed = true;
            net_close(c);
        }
        expired.clear();
        log_set_thread_clientid(0);
    }
}

// Every parked connection is released under the lock and closed outside it; unlike expiry, none is
// marked failed.
void ClientPool::close_all(const char* message) {
    putlog(LOG_WARNING | LOG_NETWORK, "%s", message);
    std::vector<CONNECTION_T*> all;
    {
        std::lock_guard<std::mutex> guard(pool_lock_);
        for (uint32_t i = 0; i < slots_.size(); i++)
            if (slots_[i].connection) all.push_back(release_locked(i));
    }
    for (CONNECTION_T* c : all) {
        log_set_thread_clientid(c->clientid);
        net_close(c);
    }
    log_set_thread_clientid(0);
}

void ClientPool::Clean() { close_all("client pool: emptying pool"); }

void ClientPool::load_shedding() { close_all("client pool: load shedding"); }

void ClientPool::show_connections(std::string& buffer) {
    std::lock_guard<std::mutex> guard(pool_lock_);
    char line[512];
    buffer += "<table class=\"list\">\n";
    snprintf(line, sizeof line,
             "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool size: %lu</b></td></tr>\n",
             static_cast<unsigned long>(parked_));
    buffer += line;
    buffer += "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n";
    time_t now = time(nullptr);
    bool even = true;
    for (const Slot& s : slots_) {
        if (!s.connection) continue;
        // Rows alternate classes; Idle is seconds since the connection was parked, and a row
        // longer than the buffer is cut short.
        snprintf(line, sizeof line, "<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                 even ? "listeven" : "listodd", s.connection->clientid, s.connection->ip.c_str(),
                 static_cast<int>(s.connection->requests), static_cast<int>(now - s.parked));
        buffer += line;
        even = !even;
    }
    buffer += "</table>\n";
}

// Poll never returns, so this thread runs for the life of the pool.
void* clientpool_thread(void* pool) { static_cast<ClientPool*>(pool)->Poll(); }

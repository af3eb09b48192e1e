// Thread slots and worker threads: slot bookkeeping, thread creation and the
// worker loop.
//
// Owns: the slot table `threads` and `threadlistlock` (guards every slot).

#include "core/workers.h"

#include <cstring>
#include <chrono>

#include <sys/resource.h>

#include "base/connection.h"
#include "base/global.h"
#include "base/perflog.h"
#include "base/settings.h"
#include "cache/cache.h"
#include "config/general.h"
#include "config/values.h"
#include "core/clientpool.h"
#include "core/protocol.h"
#include "http/header.h"
#include "http/html_stream.h"
#include "http/record.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "policy/limits.h"

// ---------------------------------------------------------------------------
// Thread slots and worker threads.
//
// threadlistlock guards the whole table; a worker holds it only for slot
// updates.

std::mutex threadlistlock;
// Never destroyed: detached workers may still use their slots while the
// process exits.
std::vector<THREAD_SLOT>& threads = *new std::vector<THREAD_SLOT>();  // guarded by threadlistlock

namespace {

// The slot of the calling thread, cached so that log lines and look-ups do
// not scan the table; -1 for threads without a slot.
thread_local int own_slot = -1;

struct ThreadStart {
    void* (*start)(void*);
    void* arg;
    int slot;
};

void* thread_trampoline(void* p) {
    ThreadStart s = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    own_slot = s.slot;
    return s.start(s.arg);
}

// Creates a detached thread on `slot`; the caller holds threadlistlock.
// Returns 0 or -1 (logged, slot back to state 0).
int start_thread(int slot, std::size_t stack, void* (*start)(void*), void* arg, const char* who,
                 const char* init_text) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, %s", rc, strerror(rc), who, init_text);
        threads[slot].state = THREAD_FREE;
        return -1;
    }
    rc = pthread_attr_setstacksize(&attr, stack);
    if (rc != 0) {
        putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread stack_size: %d",
               rc, strerror(rc), who, static_cast<int>(stack));
        pthread_attr_destroy(&attr);
        threads[slot].state = THREAD_FREE;
        return -1;
    }
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        putlog(LOG_ERROR, "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread", rc,
               strerror(rc), who);
        pthread_attr_destroy(&attr);
        threads[slot].state = THREAD_FREE;
        return -1;
    }
    auto* s = new ThreadStart{start, arg, slot};
    pthread_t tid;
    rc = pthread_create(&tid, &attr, thread_trampoline, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete s;
        putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", rc, strerror(rc), who);
        threads[slot].state = THREAD_FREE;
        return -1;
    }
    threads[slot].thread = tid;
    return 0;
}

void clear_slot_texts(THREAD_SLOT& slot) {
    slot.ip.clear();
    slot.url.clear();
    slot.method.clear();
}

}  // namespace

void threads_init() {
    std::lock_guard<std::mutex> guard(threadlistlock);
    threads = std::vector<THREAD_SLOT>(static_cast<std::size_t>(MAXTHREADS > 0 ? MAXTHREADS : 1));
    threads[0].thread = pthread_self();
    threads[0].state = THREAD_SPECIAL;
    threads[0].clientid = 0;
    own_slot = 0;
}

int thread_create(void* (*start)(void*), CONNECTION_T* arg) {
    std::lock_guard<std::mutex> guard(threadlistlock);
    time_t now = time(nullptr);
    for (std::size_t i = 0; i < threads.size(); i++) {
        THREAD_SLOT& t = threads[i];
        // A slot given up within the last second is not reused yet: its old
        // thread may still be on its way out.
        if (t.state != THREAD_FREE || t.released >= now - 1) continue;
        t.state = THREAD_SPECIAL;
        clear_slot_texts(t);
        t.request = 0;
        if (start_thread(static_cast<int>(i), max_opt_stack, start, arg, "thread_create",
                         "failed to initialize thread") < 0)
            return -1;
        return static_cast<int>(i);
    }
    return -1;
}

int thread_create_internal(void* (*start)(void*), void* arg) {
    std::lock_guard<std::mutex> guard(threadlistlock);
    for (std::size_t i = 0; i < threads.size(); i++) {
        THREAD_SLOT& t = threads[i];
        if (t.state != THREAD_FREE) continue;
        t.state = THREAD_SPECIAL;
        clear_slot_texts(t);
        t.request = 0;
        if (start_thread(static_cast<int>(i), 10485760, start, arg, "thread_create_internal",
                         "failed to inititalise thread") < 0)
            return -1;
        return static_cast<int>(i);
    }
    putlog(LOG_ERROR | LOG_NETWORK, "increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
    return -1;
}

int thread_find() {
    std::lock_guard<std::mutex> guard(threadlistlock);
    if (own_slot >= 0 && static_cast<std::size_t>(own_slot) < threads.size() &&
        threads[own_slot].state != THREAD_FREE && pthread_equal(threads[own_slot].thread, pthread_self()))
        return own_slot;
    fatal_stop("src/core/workers", __LINE__, "thread_find");
}

unsigned thread_get_clientid() { return log_thread_clientid(); }

void thread_set_clientid(unsigned id) {
    log_set_thread_clientid(id);
    std::lock_guard<std::mutex> guard(threadlistlock);
    if (own_slot >= 0 && static_cast<std::size_t>(own_slot) < threads.size()) threads[own_slot].clientid = id;
}

void thread_report(int report[5]) {
    for (int i = 0; i < 5; i++) report[i] = 0;
    std::lock_guard<std::mutex> guard(threadlistlock);
    for (const THREAD_SLOT& t : threads)
        if (t.state >= 0 && t.state <= 4) report[t.state]++;
}

void thread_slot_serving(CONNECTION_T* c) {
    std::lock_guard<std::mutex> guard(threadlistlock);
    if (own_slot < 0) return;
    THREAD_SLOT& t = threads[own_slot];
    t.state = THREAD_CLIENT;
    t.request = static_cast<int>(c->requests);
    t.ip = c->ip;
    t.released = time(nullptr);
}

void thread_slot_prefetch(const std::string& url) {
    std::lock_guard<std::mutex> guard(threadlistlock);
    if (own_slot < 0) return;
    THREAD_SLOT& t = threads[own_slot];
    t.state = url.empty() ? THREAD_SPECIAL : THREAD_PREFETCH;
    t.request = 0;
    t.ip = url.empty() ? "" : "0.0.0.0";
    t.url = url;
    t.method = url.empty() ? "" : "PREFETCH";
    t.released = time(nullptr);
}

void thread_slot_request(const std::string& url, const std::string& method) {
    std::lock_guard<std::mutex> guard(threadlistlock);
    if (own_slot < 0) return;
    threads[own_slot].url = url;
    threads[own_slot].method = method;
}

// ---------------------------------------------------------------------------
// The worker loop.

namespace {

// Quick-response wait of a worker: always 0 for slots above 0, as the
// read-ahead after a response only takes bytes that have already arrived.
unsigned quick_response_wait(int slot) {
    unsigned max = static_cast<unsigned>(MAXTHREADS);
    unsigned s = static_cast<unsigned>(slot);
    unsigned factor = overload_factor < 1 ? 1u : static_cast<unsigned>(overload_factor);
    unsigned denominator = max + s * factor;
    return denominator == 0 ? 0 : (max - s) / denominator;
}

}  // namespace

// The upstream socket after a request: back to the upstream pool when both
// sides agreed to keep it and nothing is left over on it, else closed.
void upstream_release(CONNECTION_T* c) {
    std::unique_ptr<Socket> s = std::move(c->server);
    const HEADER* r = c->request.get();
    if (c->server_keepalive != 1 || s->failed || s->rbuf_len > 0 || (c->flags & CONN_FAILED) || !r || !r->host ||
        !global || !global->serverpool) {
        net_linger_off(s->fd);
        return;
    }
    std::string host = *r->host;
    int port = r->port;
    if (c->forward_type == 0 && c->forward_host) {
        host = *c->forward_host;
        port = static_cast<int>(c->forward_port);
    }
    unsigned owner = c->private_id < 0 ? SERVERPOOL_SHARED : static_cast<unsigned>(c->private_id);
    // A connection made with TLS for a plain URL (the "https" command) is
    // kept apart from plain ones to the same place.
    const std::string scheme = (c->flags & CONN_HTTPS_UPSTREAM) ? "https" : r->proto.value_or("http");
    global->serverpool->Add(std::move(s), scheme, host, port, r->username, r->password, owner, serverpool_route(*c));
}

// W7: the cache object of the request. One being written is kept when the
// transfer completed and dropped when it failed; one being served is given
// back either way (a client that went away says nothing about the copy).
void cache_settle(CONNECTION_T* c) {
    if (!c->cache || !cache_section) return;
    if (c->flags & CONN_STORE) {
        if (c->flags & CONN_FAILED) {
            cache_section->invalidate(c->cache);
        } else {
            cache_section->flag_unset(c->cache, CACHE_BUFFERWAIT);
            cache_section->cache_close(c->cache, true);
        }
    } else {
        cache_section->cache_close(c->cache, false);
    }
    c->cache = nullptr;
}

// W8: releases what one request held.
void request_cleanup(CONNECTION_T* c) {
    c->url_commands.clear();
    html_stream_free(c);
    c->post_body.reset();
    if (c->server) upstream_release(c);
    // The upstream chosen for one request, and its credentials, are chosen
    // anew for the next.
    c->forward_host.reset();
    c->forward_user.clear();
    c->forward_password.clear();
    c->forward_domain.clear();
    c->forward_auth.clear();
    c->auth_flags &= ~AUTH_CREDENTIALS_USED;
    connection_response_clear(c);
    // Variables are emptied rather than removed: the next request on the
    // connection sets mostly the same names, and reuses their nodes and
    // storage. An empty variable reads as an unset one. A connection that
    // has gathered many names (a client sending ever new header names)
    // starts afresh.
    if (c->variables.size() > VARIABLES_KEPT)
        c->variables.clear();
    else
        for (auto& variable : c->variables) {
            if (variable.second.capacity() > VARIABLE_VALUE_KEPT)
                std::string().swap(variable.second);
            else
                variable.second.clear();
        }
    c->profiles.clear();
    c->ldap_profiles.clear();
    c->allow = 0;
    // What one request bypassed (its access entry, its "bypass" command)
    // must not carry over to the next request on the connection.
    c->bypass = 0;
    c->request.reset();
    for (int& cat : c->categories) cat = -1;
}

namespace {

// Runs requests on `c` until it is parked in the client pool (true) or
// closed.
bool serve_connection(CONNECTION_T* c, int slot) {
    c->thread_slot = slot;
    thread_set_clientid(c->clientid);
    // W3/W4: a kept-alive connection handed over with nothing to read has
    // gone away. What is readable is taken into the read-ahead buffer at
    // once (one call instead of asking for the count and then reading),
    // where the request header is read from.
    if (c->requests >= 1 && !(c->flags & CONN_NOCLIENT) && c->client && c->client->rbuf_len == 0) {
        if (c->client->failed || c->client->Read(nullptr, -1, 0) <= 0) c->client->failed = true;
    }
    if (c->client && c->client->failed) {
        thread_slot_serving(c);
        net_close(c);
        return false;
    }
    for (;;) {
        if (!(c->flags & CONN_NOCLIENT)) c->client->Set_start();
        try {
            handle_request(c);
        } catch (const ConfigError&) {
            // A value read while serving a request did not parse. Its reader
            // should have said so on its page; this request ends here and
            // the connection with it, never the process.
            putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] request ended: a value it carried could not be read",
                   c->ip.c_str());
            c->client_keepalive = 0;
            c->server_keepalive = 0;
            c->flags |= CONN_FAILED;
        }

        // The next request waits as long as the general entry that applies
        // to this request's profiles says.
        if (!(c->flags & CONN_NOCLIENT) && general_section) general_section->timeouts_refresh(c);
        if (!(c->flags & CONN_NOCLIENT) && log_enabled(LOG_DEBUG | LOG_NETWORK))
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d  request: %d read: %zu  written: %zu in %d msecs", "process_entry",
                   __LINE__, static_cast<int>(c->requests), static_cast<std::size_t>(c->client->bytes_in),
                   static_cast<std::size_t>(c->client->bytes_out), static_cast<int>(c->client->Get_delay()));

        if (c->flags & CONN_FAILED) {
            putlog(LOG_WARNING, "[IP:%s] process: transfer failed", c->ip.c_str());
            c->client_keepalive = 0;
            c->server_keepalive = 0;
        }
        limits_count(c);
        cache_settle(c);
        request_cleanup(c);
        performance_log.set_requests_completed(1);

        if (c->flags & CONN_NOCLIENT) {
            net_close(c);
            return false;
        }
        c->requests++;
        c->flags = 0;
        c->client->Flush();
        if (c->client_keepalive == 0 || c->client->failed) {
            net_close(c);
            return false;
        }
        c->client_keepalive = 0;
        unsigned wait = quick_response_wait(slot);
        if (c->client->rbuf_len > 0) {
            putlog(LOG_NETWORK, "[IP:%s] pipelining demanded", c->ip.c_str());
            continue;
        }
        // The read never blocks beyond the wait. It also reports a reset
        // that is pending on the descriptor (the socket is then marked
        // failed), and a client that has closed needs no parking.
        ssize_t quick = c->client->failed ? -1 : c->client->Read(nullptr, -1, static_cast<int>(wait));
        if (quick > 0) {
            putlog(LOG_NETWORK, "[IP:%s] quick response demanded", c->ip.c_str());
            continue;
        }
        c->keeptimeout -= static_cast<int>(wait);
        if (quick == 0 || c->keeptimeout < 1) c->client->failed = true;
        if (c->client->failed) {
            net_close(c);
        } else {
            putlog(LOG_DEBUG | LOG_NETWORK, "[IP:%s] connection added to client pool", c->ip.c_str());
            global->clientpool->Park(c);
            return true;
        }
        return false;
    }
}

}  // namespace

void* process_entry(void* arg) {
    auto* c = static_cast<CONNECTION_T*>(arg);
    int slot = thread_find();
    // A worker started without a connection (by the pool) goes straight to
    // waiting for one.
    ClientPool::Arrival arrival = c ? ClientPool::Arrival::Closed : ClientPool::Arrival::Started;
    for (;;) {
        if (c) arrival = serve_connection(c, slot) ? ClientPool::Arrival::Parked : ClientPool::Arrival::Closed;

        // W10: wait for another connection, end after THREAD_TIMEOUT.
        {
            std::lock_guard<std::mutex> lock(threadlistlock);
            THREAD_SLOT& t = threads[slot];
            clear_slot_texts(t);
            t.state = THREAD_WAITING;
            t.request = 0;
            t.clientid = 0;
        }
        log_set_thread_clientid(0);
        c = global->clientpool->Wait(THREAD_TIMEOUT, arrival);
        std::unique_lock<std::mutex> lock(threadlistlock);
        THREAD_SLOT& t = threads[slot];
        if (c) {
            t.state = THREAD_CLIENT;
            continue;
        }
        t.state = THREAD_FREE;
        t.released = time(nullptr);
        lock.unlock();
        rusage_update();
        return nullptr;
    }
}

void rusage_update() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0 || !global) return;
    std::lock_guard<std::mutex> guard(global->rusage_lock);
    RUSAGE_TOTALS& r = global->rusage;
    r.utime_sec += ru.ru_utime.tv_sec;
    r.utime_usec += ru.ru_utime.tv_usec;
    r.stime_sec += ru.ru_stime.tv_sec;
    r.stime_usec += ru.ru_stime.tv_usec;
    r.utime_sec += r.utime_usec / 1000000;
    r.utime_usec %= 1000000;
    r.stime_sec += r.stime_usec / 1000000;
    r.stime_usec %= 1000000;
    r.minflt += ru.ru_minflt;
    r.majflt += ru.ru_majflt;
}

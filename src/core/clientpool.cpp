// The client pool thread and its parked keep-alive connections.

#include "core/clientpool.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "core/compat.h"
#include "core/connection.h"
#include "core/settings.h"
#include "core/workers.h"
#include "log/log.h"
#include "net/socket.h"

ClientPool::ClientPool() {
    if (pipe2(wakepipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[system: pipe:%d:%s], in %s, unable to create wake-up pipe", errno,
               strerror(errno), "ClientPool");
        vlstrm_assert_fail();
    }
}

ClientPool::~ClientPool() {
    close(wakepipe_[0]);
    close(wakepipe_[1]);
}

std::size_t ClientPool::size() {
    std::lock_guard<std::mutex> guard(pool_lock_);
    return pool_.size();
}

void ClientPool::Add(CONNECTION_T* c) {
    if (c->client_keepalive == -1) {
        // A new connection is not parked: a worker reads its first request.
        log_set_thread_clientid(c->clientid);
        c->client_keepalive = 0;
        if (process_new(c) < 0) {
            c->client->failed = true;
            net_close(c);
        }
        log_set_thread_clientid(0);
        return;
    }
    c->client->Blocking(true);
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(pending_lock_);
        pending_.push_back({c, time(nullptr)});
        if (wakepipe_calls_ == 0) {
            wakepipe_calls_ = 1;
            wake = true;
        }
    }
    if (wake) Wakeup();
}

void ClientPool::Wakeup() {
    char b = 0;
    ssize_t n = write(wakepipe_[1], &b, 1);
    (void)n;  // a full pipe already wakes the poller
}

void ClientPool::Poll() {
    std::vector<struct pollfd> fds;
    for (;;) {
        int w;
        std::size_t n;
        int t;
        {
            std::lock_guard<std::mutex> pool_guard(pool_lock_);
            {
                std::lock_guard<std::mutex> pending_guard(pending_lock_);
                w = wakepipe_calls_;
                pool_.splice(pool_.end(), pending_);
                wakepipe_calls_ = 0;
            }
            n = pool_.size();
            t = n == 0 ? -1 : CLIENT_POOL_TIMEOUT;
            fds.resize(n + 1);
            fds[0] = {wakepipe_[0], POLLIN | POLLERR | POLLHUP | POLLNVAL, 0};
            time_t now = time(nullptr);
            std::size_t i = 1;
            for (const Entry& e : pool_) {
                fds[i++] = {e.connection->client->fd, POLLIN | POLLERR | POLLHUP | POLLNVAL, 0};
                // The poll time is the largest remaining wait, not the
                // smallest: connections whose time is up are closed on the
                // next wake-up, which keeps busy pools from spinning.
                long r = e.connection->keeptimeout - static_cast<long>(now - e.parked);
                if (r < 0)
                    t = 0;
                else if (r > t)
                    t = static_cast<int>(r);
            }
        }
        int ms = t >= 1 ? t * 1000 : t;
        int ready = p_poll(fds.data(), static_cast<nfds_t>(fds.size()), ms);
        if (ready < 0) {
            if (errno != EINTR)
                putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: poll:%d:%s] client pool size: %zu", "Poll", errno,
                       strerror(errno), n > 0 ? n - 1 : 0);
            continue;
        }
        if ((fds[0].revents & POLLIN) && w >= 1) {
            char drain[64];
            // The pipe may hold more bytes than w when Wakeup was called by
            // Clean or a full pipe: read all that is there.
            for (;;) {
                ssize_t got = read(wakepipe_[0], drain, sizeof drain);
                if (got > 0) continue;
                if (got < 0 && errno != EAGAIN && errno != EINTR) {
                    putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: read:%d:%s] failed to read from wakepipe", "Poll",
                           errno, strerror(errno));
                    putlog(LOG_ADVICE, "system unstable, please restart the service");
                }
                break;
            }
        }

        std::lock_guard<std::mutex> pool_guard(pool_lock_);
        time_t now = time(nullptr);
        std::size_t idx = 1;
        for (auto it = pool_.begin(); it != pool_.end();) {
            CONNECTION_T* c = it->connection;
            // Entries appended by Clean or Add since the poll array was built
            // are not in it: leave them for the next pass.
            if (idx >= fds.size() || fds[idx].fd != c->client->fd) {
                ++it;
                continue;
            }
            short re = fds[idx].revents;
            idx++;
            log_set_thread_clientid(c->clientid);
            bool hand = false;
            if (re & (POLLERR | POLLHUP | POLLNVAL)) {
                c->client->failed = true;
                hand = true;
            } else if (re & POLLIN) {
                hand = true;
            } else {
                time_t deadline = it->parked + (c->requests == 0 ? c->timeout : c->keeptimeout);
                if (deadline < now) {
                    c->client->failed = true;
                    hand = true;
                }
            }
            if (hand) {
                if (process_new(c) < 0) {
                    c->client->failed = true;
                    net_close(c);
                }
                it = pool_.erase(it);
            } else {
                ++it;
            }
            log_set_thread_clientid(0);
        }
    }
}

void ClientPool::close_all(const char* message) {
    putlog(LOG_WARNING | LOG_NETWORK, "%s", message);
    std::lock_guard<std::mutex> guard(pool_lock_);
    for (Entry& e : pool_) {
        log_set_thread_clientid(e.connection->clientid);
        net_close(e.connection);
    }
    pool_.clear();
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
             static_cast<unsigned long>(pool_.size()));
    buffer += line;
    buffer += "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n";
    time_t now = time(nullptr);
    bool even = true;
    for (const Entry& e : pool_) {
        snprintf(line, sizeof line, "<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                 even ? "listeven" : "listodd", e.connection->clientid, e.connection->ip.c_str(),
                 static_cast<int>(e.connection->requests), static_cast<int>(now - e.parked));
        buffer += line;
        even = !even;
    }
    buffer += "</table>\n";
}

void* clientpool_thread(void* pool) { static_cast<ClientPool*>(pool)->Poll(); }

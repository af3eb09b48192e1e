// The log writer thread and the buffers it drains.
//
// Owns: the per-destination buffers, the sequence counters and the writer
// thread (all guarded by log_writer_lock).

#include "log/logwriter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

// A destination's buffer may grow this far before appending threads wait:
// a disk that stalls for a while costs memory up to this bound, no lines.
constexpr std::size_t BUFFER_BOUND = 8u << 20;
// How long the writer lets lines gather before it writes them.
constexpr std::chrono::microseconds GATHER{1000};

struct Writer {
    std::mutex lock;                          // log_writer_lock
    std::condition_variable work;             // the writer waits here for bytes
    std::condition_variable written;          // flushers and throttled appenders wait here
    std::string pending[LOG_DESTINATIONS];    // guarded by lock
    bool idle = false;                        // guarded by lock: the writer waits on `work`
    uint64_t appended = 0;                    // guarded by lock: appends so far
    uint64_t done = 0;                        // guarded by lock: appends written so far
    std::atomic<bool> running{false};
    std::atomic<log_sink_function> sinks[LOG_DESTINATIONS] = {};
};

// Never destroyed: the writer thread and late log lines may outlive static
// destruction at exit.
Writer& writer() {
    static Writer* w = new Writer();
    return *w;
}

thread_local bool on_writer_thread = false;

bool has_pending(const Writer& w) {
    for (const std::string& p : w.pending)
        if (!p.empty()) return true;
    return false;
}

void writer_loop() {
    on_writer_thread = true;
    Writer& w = writer();
    std::string batch[LOG_DESTINATIONS];
    for (;;) {
        uint64_t taken;
        {
            std::unique_lock<std::mutex> guard(w.lock);
            while (!has_pending(w)) {
                w.idle = true;
                w.work.wait(guard);
            }
            w.idle = false;
        }
        // Let the lines of a busy moment gather: one pass per millisecond at
        // most, and no thread has to wake the writer while it is not idle.
        std::this_thread::sleep_for(GATHER);
        {
            std::lock_guard<std::mutex> guard(w.lock);
            for (int d = 0; d < LOG_DESTINATIONS; d++) batch[d].swap(w.pending[d]);
            taken = w.appended;
        }
        for (int d = 0; d < LOG_DESTINATIONS; d++) {
            if (batch[d].empty()) continue;
            if (log_sink_function sink = w.sinks[d].load(std::memory_order_acquire)) sink(batch[d].data(), batch[d].size());
            // Keep the storage of an ordinary batch for the next swap; give
            // back what a burst grew.
            if (batch[d].capacity() > (1u << 20)) std::string().swap(batch[d]);
            else batch[d].clear();
        }
        {
            std::lock_guard<std::mutex> guard(w.lock);
            w.done = taken;
        }
        w.written.notify_all();
    }
}

}  // namespace

void log_writer_sink(LogDestination destination, log_sink_function sink) {
    writer().sinks[destination].store(sink, std::memory_order_release);
}

bool log_writer_append(LogDestination destination, std::string_view bytes) {
    Writer& w = writer();
    if (!w.running.load(std::memory_order_acquire)) return false;
    bool wake = false;
    {
        std::unique_lock<std::mutex> guard(w.lock);
        if (!on_writer_thread && w.pending[destination].size() > BUFFER_BOUND) {
            w.written.wait_for(guard, std::chrono::seconds(2),
                               [&] { return w.pending[destination].size() <= BUFFER_BOUND; });
        }
        if (destination == LOG_TO_RING) {
            uint32_t length = static_cast<uint32_t>(bytes.size());
            w.pending[destination].append(reinterpret_cast<const char*>(&length), sizeof length);
        }
        w.pending[destination].append(bytes);
        w.appended++;
        if (w.idle) {
            w.idle = false;
            wake = true;
        }
    }
    if (wake) w.work.notify_one();
    return true;
}

void log_writer_start() {
    Writer& w = writer();
    if (w.running.exchange(true)) return;
    try {
        std::thread(writer_loop).detach();
    } catch (const std::system_error&) {
        // No thread to spare: every caller goes on writing for itself.
        w.running.store(false);
    }
}

void log_writer_flush() {
    Writer& w = writer();
    if (!w.running.load(std::memory_order_acquire) || on_writer_thread) return;
    std::unique_lock<std::mutex> guard(w.lock);
    const uint64_t target = w.appended;
    w.written.wait_for(guard, std::chrono::seconds(2), [&] { return w.done >= target; });
}

std::size_t log_writer_backlog() {
    Writer& w = writer();
    std::lock_guard<std::mutex> guard(w.lock);
    std::size_t bytes = 0;
    for (const std::string& p : w.pending) bytes += p.size();
    return bytes;
}

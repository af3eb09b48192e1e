#pragma once
// The performance log: process-wide load counters, fed by the units that see
// the events (connections accepted and closed, requests, outbound
// connections, the upstream pool, socket traffic, the cache's memory
// objects, the DNS cache), and a sampler thread that appends one
// comma-separated line of them every two seconds to the file named by -r,
// for spreadsheets and graphing tools.
//
// The file is opened for appending (a restart adds lines under the one
// header); the header goes into an empty file only. Each line is one
// write(); a short write is cut back so the file never ends in half a line.
// An open or write failure is logged once per kind of failure (errno), not
// every two seconds, until the file works again. SIGUSR1 renames the file
// with a time stamp; the next line starts a new file.
//
// Locks: the counters are relaxed atomics (the byte and request paths take
// no lock); `plogfile_lock` guards the descriptor and is a leaf taken by the
// sampler and the rotation only. The previous-line values belong to the
// sampler thread alone.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

class PerformanceLog {
public:
    // Columns of a line.
    static constexpr int COLUMNS = 63;

    // Keeps the largest value given (client ids handed out).
    void set_connections_handled(uint64_t n);
    void set_connections_closed(uint64_t n) { add(connections_closed_, n); }
    void set_requests_completed(uint64_t n) { add(requests_completed_, n); }
    void set_clients_active(uint64_t n) { add(clients_active_, n); }
    // Replaced by the value given.
    void set_clients_in_pool(uint64_t n) { clients_in_pool_.store(n, std::memory_order_relaxed); }
    void set_threading_error(uint64_t n) { add(threading_errors_, n); }
    void set_new_connection(uint64_t n) { add(new_connections_, n); }
    void set_connection_fail(uint64_t n) { add(connection_failures_, n); }
    void set_connection_pool_hit(uint64_t n) { add(pool_hits_, n); }
    // Replaced by the value given.
    void set_connection_pool_size(uint64_t n) { pool_size_.store(n, std::memory_order_relaxed); }
    void set_bytes_in(uint64_t n) { add(bytes_in_, n); }
    void set_bytes_out(uint64_t n) { add(bytes_out_, n); }
    void set_cache_mmaps_created(uint64_t n) { add(cache_created_, n); }
    void set_cache_mmaps_deleted(uint64_t n) { add(cache_deleted_, n); }
    void set_dns_hit(uint64_t n) { add(dns_hits_, n); }
    void set_dns_miss(uint64_t n) { add(dns_misses_, n); }
    void set_dns_fail(uint64_t n) { add(dns_failures_, n); }

    uint64_t get_connections_handled() const { return get(connections_handled_); }
    uint64_t get_connections_closed() const { return get(connections_closed_); }
    uint64_t get_requests_completed() const { return get(requests_completed_); }
    uint64_t get_clients_active() const { return get(clients_active_); }
    uint64_t get_clients_in_pool() const { return get(clients_in_pool_); }
    uint64_t get_threading_error() const { return get(threading_errors_); }
    uint64_t get_new_connection() const { return get(new_connections_); }
    uint64_t get_connection_fail() const { return get(connection_failures_); }
    uint64_t get_connection_pool_hit() const { return get(pool_hits_); }
    uint64_t get_connection_pool_size() const { return get(pool_size_); }
    uint64_t get_bytes_in() const { return get(bytes_in_); }
    uint64_t get_bytes_out() const { return get(bytes_out_); }
    uint64_t get_cache_mmaps_created() const { return get(cache_created_); }
    uint64_t get_cache_mmaps_deleted() const { return get(cache_deleted_); }
    uint64_t get_dns_hit() const { return get(dns_hits_); }
    uint64_t get_dns_miss() const { return get(dns_misses_); }
    uint64_t get_dns_fail() const { return get(dns_failures_); }

    // Marks the start of the run (the elapsed-time column counts from it).
    void start();
    // The next line (a newline, then the 63 values); `fresh` when the file
    // was not open before this line (elapsed time 0). Sampler thread only:
    // it moves the previous-line values on.
    std::string Build(bool fresh);
    // The five thread-slot counts (see performance_log_sampler_install),
    // with the read gauges refreshed; zeros without a sampler.
    void sample(unsigned threads[5]);
    // Builds a line and appends it to `plogfile` (nothing when the path is
    // empty), with the header first when the file is empty.
    void Write();
    // The header line of a new file (names, then a newline).
    static std::string header();

private:
    static void add(std::atomic<uint64_t>& c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
    static uint64_t get(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }
    std::string build(bool fresh, const unsigned threads[5]);

    std::atomic<uint64_t> connections_handled_{0}, connections_closed_{0}, requests_completed_{0},
        clients_active_{0}, clients_in_pool_{0}, threading_errors_{0}, new_connections_{0}, connection_failures_{0},
        pool_hits_{0}, pool_size_{0}, bytes_in_{0}, bytes_out_{0}, cache_created_{0}, cache_deleted_{0},
        dns_hits_{0}, dns_misses_{0}, dns_failures_{0};

    time_t started_ = 0;
    // Previous line: the cumulative columns 3 to 23 and the CPU times.
    int64_t prv_[21] = {};
    double prv_user_ = 0, prv_system_ = 0;
    // Last load average read (repeated when /proc/loadavg cannot be read).
    float load_[3] = {};
    unsigned running_ = 0, entities_ = 0;
};

extern PerformanceLog performance_log;

// Seconds between lines (2).
extern int performance_log_write_invl;
// Guards the performance log's descriptor (a leaf).
extern std::mutex plogfile_lock;

// Fills the five thread-slot counts (free, serving a client, waiting,
// starting or special, prefetching) and refreshes the gauges that are read
// rather than fed (clients in the pool, upstream pool size). Installed once
// at start-up by the core before the sampler starts; null: zeros.
void performance_log_sampler_install(void (*sample)(unsigned threads[5]));

// The sampler thread's body: a line, then sleep, for ever.
void* performance_check(void*);
// SIGUSR1: renames the file with a time stamp (open or not) and closes it;
// the next line starts a new file with the header.
void performance_log_rotate();

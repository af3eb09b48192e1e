// The performance log: counters, line building, the file and its rotation.
// See perflog.h for the locks.

#include "base/perflog.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "log/log.h"

PerformanceLog performance_log;
// Seconds between lines; performance_check falls back to 2 when this is zero or negative.
int performance_log_write_invl = 2;
std::mutex plogfile_lock;

namespace {

// Fills the five thread counts once installed; while it is null, sample leaves all five at zero.
void (*sampler)(unsigned threads[5]) = nullptr;

// Guarded by plogfile_lock.
int plogfd = -1;
// The errno of the last failure logged (0: none since the file last worked).
int logged_failure = 0;

// Names in the order build emits the values: time stamp and elapsed time, the 21 current values,
// two system memory figures, six process memory figures, the 21 deltas, three load averages and
// two process counts, then the three CPU times and their three deltas, 63 in all.
constexpr const char* COLUMN_NAMES[PerformanceLog::COLUMNS] = {
    "Time Stamp (YYYYMMDDhhmmss)",
    "Elapsed Time",
    "Client Connections Handled",
    "Client Connections Closed",
    "Client Transactions Handled",
    "Client Connections in Pool",
    "Spare Client Threads",
    "Client Threads in Use",
    "Client Threads in Waiting",
    "Threads Starting up",
    "Threads Reserved for Prefetching",
    "Threading Errors",
    "Outbound Connections created",
    "Outbound Connections Failed",
    "Outbound Connection Pool Reused",
    "Outbound Connections in Pool",
    "Bytes in (KBytes)",
    "Bytes Out (KBytes)",
    "Caching Objects Created in Memory",
    "Caching Objects Removed from Memory",
    "DNS Queries Reused",
    "New DNS Queries",
    "DNS Query failures",
    "Total System Memory (KBytes)",
    "Free System Memory (KBytes)",
    "Velostrim Virtual Memory (KBytes)",
    "Velostrim Resident Memory (KBytes)",
    "Velostrim Shared Memory (KBytes)",
    "Velostrim Code Memory (KBytes)",
    "Velostrim Data Memory (KBytes)",
    "Velostrim Library Memory (KBytes)",
    "Connections Handled Delta",
    "Connections Closed Delta",
    "Transactions Handled Delta",
    "Client Pool Delta",
    "Spare Threads Delta",
    "Active Threads Delta",
    "Threads Waiting Delta",
    "Threads Starting up Delta",
    "Threads Prefetching Delta",
    "Threading Errors Delta",
    "Outbound Connections created Delta",
    "Outbound Connections Failed Delta",
    "Outbound Connection Pool Reused Delta",
    "Outbound Connections in Pool Delta",
    "Bytes in (KBytes) Delta",
    "Bytes Out (KBytes) Delta",
    "Caching Objects Created in Memory Delta",
    "Caching Objects Removed from Memory Delta",
    "DNS Queries Reused Delta",
    "New DNS Queries Delta",
    "DNS Query failures Delta",
    "load avg.(1 min)",
    "load avg.(5 min)",
    "load avg.(15 min)",
    "Running Processes",
    "Waiting Processes",
    "User Time",
    "System Time",
    "Total (user + system) Time",
    "User Time Delta",
    "System Time Delta",
    "Total Time Delta",
};

// Formats one value into a 64-byte buffer and appends what fits: a result needing 70 characters is
// cut to its first 63, and a formatting error or empty result appends nothing.
void append(std::string& out, const char* format, auto... values) {
    char text[64];
    int n = snprintf(text, sizeof text, format, values...);
    if (n > 0) out.append(text, static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1);
}

// Logs a failure once per errno until the file works again. Under
// plogfile_lock.
void failure(const char* format, int e) {
    // Repeating the errno already reported stays silent; Write sets logged_failure back to 0 after
    // a complete line, so the same error is reported again if it comes back later.
    if (e == logged_failure) return;
    logged_failure = e;
    putlog(LOG_ERROR, format, plogfile.c_str(), e, strerror(e));
}

// Leaves plogfd at -1 in every case, which makes the next Write reopen the path and treat its line
// as fresh.
void close_file() {
    if (plogfd >= 0) ::close(plogfd);
    plogfd = -1;
}

// Writes `text` whole at the end of the file; on a short or failed write the
// file is cut back to `size`. Under plogfile_lock.
bool write_whole(const std::string& text, off_t size) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(plogfd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero-byte write makes no progress, so it is reported as ENOSPC instead of looping.
            int e = n < 0 ? errno : ENOSPC;
            if (done > 0 && ftruncate(plogfd, size) != 0) {
                // The half line stays; the file is reopened next time.
            }
            failure("failed to write into %s: %d:%s", e);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void PerformanceLog::set_connections_handled(uint64_t n) {
    // Raises the counter only to a larger n: a failed compare_exchange_weak reloads seen, so the
    // loop ends once the store succeeds or another thread has already stored at least n. With 10
    // stored, 12 gives 12 and 8 leaves 10.
    uint64_t seen = connections_handled_.load(std::memory_order_relaxed);
    while (n > seen && !connections_handled_.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}

void PerformanceLog::start() { started_ = time(nullptr); }

std::string PerformanceLog::header() {
    // Index i holds the (i+1)th name, so i = 52 (load avg.(1 min)) through i = 59 (Total (user +
    // system) Time) get ", " before them, and i = 60 (User Time Delta) gets " , " again.
    std::string out = COLUMN_NAMES[0];
    for (int i = 1; i < COLUMNS; i++) {
        // Columns 52 to 60 are joined by ", ", the others by " , ".
        out += (i + 1 >= 53 && i + 1 <= 60) ? ", " : " , ";
        out += COLUMN_NAMES[i];
    }
    out += '\n';
    return out;
}

void PerformanceLog::sample(unsigned threads[5]) {
    // Zeroed first so that a sampler filling only some slots, or no sampler at all, leaves defined
    // values.
    for (int i = 0; i < 5; i++) threads[i] = 0;
    if (sampler) sampler(threads);
}

std::string PerformanceLog::Build(bool fresh) {
    unsigned threads[5];
    sample(threads);
    return build(fresh, threads);
}

std::string PerformanceLog::build(bool fresh, const unsigned threads[5]) {
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);

    const long page = sysconf(_SC_PAGESIZE);
    // KiB per page, with 4 assumed when sysconf fails; a 4096-byte page gives 4, so 1000 pages
    // report as 4000 KiB.
    const uint64_t page_kib = page > 0 ? static_cast<uint64_t>(page) / 1024 : 4;
    const long phys = sysconf(_SC_PHYS_PAGES), avail = sysconf(_SC_AVPHYS_PAGES);
    const uint64_t total_kib = phys > 0 ? static_cast<uint64_t>(phys) * page_kib : 0;
    const uint64_t free_kib = avail > 0 ? static_cast<uint64_t>(avail) * page_kib : 0;

    // All seven statm fields stay zero when the file cannot be opened or does not parse as seven
    // numbers.
    unsigned long statm[7] = {};
    if (FILE* f = fopen("/proc/self/statm", "re")) {
        if (fscanf(f, "%lu %lu %lu %lu %lu %lu %lu", &statm[0], &statm[1], &statm[2], &statm[3], &statm[4],
                   &statm[5], &statm[6]) != 7)
            for (unsigned long& v : statm) v = 0;
        fclose(f);
    }
    if (FILE* f = fopen("/proc/loadavg", "re")) {
        float l[3];
        unsigned running, entities;
        if (fscanf(f, "%f %f %f %u/%u", &l[0], &l[1], &l[2], &running, &entities) == 5) {
            for (int i = 0; i < 3; i++) load_[i] = l[i];
            running_ = running;
            entities_ = entities;
        }
        fclose(f);
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const double user = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
    const double system = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;

    // Columns 3 to 23, in order.
    const uint64_t current[21] = {
        get_connections_handled(),  get_connections_closed(), get_requests_completed(), get_clients_in_pool(),
        threads[0],                 threads[1],               threads[2],               threads[3],
        threads[4],                 get_threading_error(),    get_new_connection(),     get_connection_fail(),
        get_connection_pool_hit(),  get_connection_pool_size(), get_bytes_in() / 1024,  get_bytes_out() / 1024,
        get_cache_mmaps_created(),  get_cache_mmaps_deleted(), get_dns_hit(),           get_dns_miss(),
        get_dns_fail(),
    };

    // Each line starts with its own newline, so the newline that ends one line is written with the
    // next.
    std::string out = "\n";
    out += stamp;
    // Elapsed time is also 0 before start() has run; otherwise it is the seconds since start().
    append(out, ",%lld", static_cast<long long>(fresh || started_ == 0 ? 0 : now - started_));
    for (uint64_t v : current) append(out, ",%" PRIu64, v);
    append(out, ",%" PRIu64 ",%" PRIu64, total_kib, free_kib);
    // Program, resident, shared, text, data, library.
    for (int i : {0, 1, 2, 3, 5, 4}) append(out, ",%" PRIu64, static_cast<uint64_t>(statm[i]) * page_kib);
    // Deltas are signed. Cumulative counters give their growth since the last line, but the
    // replaced gauges and the thread counts can fall: a pool of 5 followed by 3 gives -2. The
    // first line compares against zeros, so its deltas equal the values.
    for (int i = 0; i < 21; i++) {
        append(out, ",%lld", static_cast<long long>(static_cast<int64_t>(current[i]) - prv_[i]));
        prv_[i] = static_cast<int64_t>(current[i]);
    }
    append(out, ",%.2f,%.2f,%.2f,%u,%u", static_cast<double>(load_[0]), static_cast<double>(load_[1]),
           static_cast<double>(load_[2]), running_, entities_);
    append(out, ",%.6f,%.6f,%.6f", user, system, user + system);
    // prv_user_ and prv_system_ start at 0, so the first line's CPU deltas equal the totals.
    append(out, ",%.6f,%.6f,%.6f", user - prv_user_, system - prv_system_, (user + system) - (prv_user_ + prv_system_));
    prv_user_ = user;
    prv_system_ = system;
    return out;
}

void PerformanceLog::Write() {
    // The thread table and the pools are read before the file's lock is
    // taken, which stays a leaf.
    unsigned threads[5];
    sample(threads);
    std::lock_guard<std::mutex> guard(plogfile_lock);
    // An empty path turns the log off; an open descriptor is closed so a later path starts with a
    // fresh open.
    if (plogfile.empty()) {
        close_file();
        return;
    }
    bool fresh = false;
    if (plogfd < 0) {
        plogfd = ::open(plogfile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (plogfd < 0) {
            failure("failed to open %s: %d:%s", errno);
            // The values still move on, so the next line's deltas cover
            // only its own two seconds.
            build(true, threads);
            return;
        }
        fresh = true;
    }
    std::string line = build(fresh, threads);
    struct stat st {};
    // The size decides on the header and is the point the file is cut back to if the write comes
    // up short.
    if (fstat(plogfd, &st) != 0) {
        failure("failed to write into %s: %d:%s", errno);
        close_file();
        return;
    }
    // The header and the line go in one write into an empty file.
    if (st.st_size == 0) line = header().append(line);
    // The descriptor is dropped so the next line reopens the path, and logged_failure keeps its
    // errno so the same error is not logged again.
    if (!write_whole(line, st.st_size)) {
        close_file();
        return;
    }
    logged_failure = 0;
}

void performance_log_sampler_install(void (*sample)(unsigned threads[5])) { sampler = sample; }

void* performance_check(void*) {
    log_set_thread_clientid(0);
    for (;;) {
        performance_log.Write();
        sleep(static_cast<unsigned>(performance_log_write_invl > 0 ? performance_log_write_invl : 2));
    }
    return nullptr;
}

void performance_log_rotate() {
    // Holding plogfile_lock keeps the rename and close from interleaving with a Write in progress.
    std::lock_guard<std::mutex> guard(plogfile_lock);
    if (plogfile.empty()) return;
    time_stamped_rename(plogfile);
    if (plogfd >= 0) {
        // Flushed before closing; with plogfd back at -1, the next Write opens the path anew,
        // finds it empty and writes the header first.
        fsync(plogfd);
        close_file();
    }
}

// Error log: formats every diagnostic line, writes it to the console, the ring
// buffer and the error-log file, rotates log files by size or on request,
// compresses rotated files in the background, and performs the fatal stop.
//
// Owns: the error-log descriptor and size (logfile_lock), the compression
// queue (ziplist_lock). Lock order: none of these locks is ever held together
// with another, and putlog is never called while one is held.

#include "log/log.h"
#include "log/logwriter.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "log/logentry.h"

const LogCategoryName LOG_CATEGORY_NAMES[28] = {
    {1, "requests"},           {2, "network"},
    {4, "url filtering"},      {8, "header filtering"},
    {16, "mime filtering"},    {32, "cookie filtering"},
    {64, "redirections"},      {128, "templates"},
    {256, "keyword filtering"}, {512, "rewriting"},
    {1024, "limits"},          {2048, "caching"},
    {4096, "prefetching"},     {8192, "ICP"},
    {16384, "forwarding"},     {32768, "config syncronization"},
    {65536, "antivirus"},      {131072, "external parsers"},
    {262144, "ICAP"},          {524288, "DNS blacklist"},
    {1048576, "URL blacklist"}, {2097152, "URL commands"},
    {4194304, "modules"},      {8388608, "security"},
    {16777216, "warnings"},    {33554432, "errors"},
    {67108864, "profiles"},    {134217728, "debug"},
};

std::string logfile;
std::string slogfile;
std::string elogfile;
std::string cpfeed;
int loglevel = LOG_LEVEL_DEFAULT;
int daemonize = 1;
int LOG_SIZE_LIMIT = LOG_SIZE_LIMIT_DEFAULT;
int PROCESS_OLD_LOGS = 0;

void log_settings_reset() {
    logfile.clear();
    slogfile.clear();
    elogfile.clear();
    cpfeed.clear();
    loglevel = LOG_LEVEL_DEFAULT;
    daemonize = 1;
    LOG_SIZE_LIMIT = LOG_SIZE_LIMIT_DEFAULT;
    PROCESS_OLD_LOGS = 0;
}

namespace {

struct CategoryPrefix {
    int bit;
    const char* prefix;
};

constexpr CategoryPrefix CATEGORY_PREFIXES[] = {
    {LOG_REQUEST, "request: "},         {LOG_NETWORK, "network: "},
    {LOG_URLFILTER, "url filter: "},    {LOG_HEADER, "header: "},
    {LOG_MIMEFILTER, "mime filter: "},  {LOG_COOKIEFILTER, "cookie filter: "},
    {LOG_REDIRECT, "redirect: "},       {LOG_TEMPLATE, "template: "},
    {LOG_KEYWORDFILTER, "keyword filter: "}, {LOG_REWRITE, "rewriting: "},
    {LOG_LIMITS, "limits: "},           {LOG_CACHE, "cache: "},
    {LOG_PREFETCH, "prefetch: "},       {LOG_ICP, "ICP: "},
    {LOG_FORWARD, "forwarding: "},      {LOG_SYNC, "sync: "},
    {LOG_ANTIVIRUS, "antivirus: "},     {LOG_EXTERNAL, "external: "},
    {LOG_ICAP, "ICAP: "},               {LOG_DNSBL, "dnsbl: "},
    {LOG_URLBL, "URL blacklist: "},     {LOG_URLCOMMAND, "URL command: "},
    {LOG_MODULE, "module: "},           {LOG_SECURITY, "security: "},
    {LOG_PROFILES, "profiles: "},       {LOG_VERIFY, "verify: "},
};

std::mutex logfile_lock;
int logfd = -1;         // guarded by logfile_lock
int64_t logsize = 0;    // guarded by logfile_lock

std::mutex ziplist_lock;
std::list<std::string> zip_list;  // guarded by ziplist_lock
// Held for the whole compression of one file, so the minute timer and a
// rotation never compress the same entry at once.
std::mutex zip_run_lock;

thread_local unsigned thread_clientid = 0;

// The time stamp a line starts with, formatted once per second and thread:
// converting to local time takes a process-wide lock inside the C library.
struct TimeStamp {
    time_t second = -1;
    std::size_t length = 0;
    char text[32] = {};
};
thread_local TimeStamp thread_stamp;

const TimeStamp& time_stamp(time_t now) {
    TimeStamp& t = thread_stamp;
    if (t.second != now) {
        t.length = strftime(t.text, sizeof t.text, "%Y %m %d %H:%M:%S", &local_time(now));
        t.second = now;
    }
    return t;
}

// The ring of recent lines (logbuffer_install).
std::atomic<LOGBUFFER*> installed_ring{nullptr};

std::atomic<bool> stopping{false};
// The shutdown sequence the fatal stop ends with; see fatal_exit_install.
std::atomic<fatal_exit_function> fatal_exit{nullptr};

const char* category_prefix(int level) {
    if (level == 0) return "advice: ";
    for (const auto& c : CATEGORY_PREFIXES)
        if (level == c.bit) return c.prefix;
    return "";
}

// Appends into a fixed buffer, never past its end; returns the new length.
std::size_t append(char* buf, std::size_t len, std::size_t cap, const char* text) {
    std::size_t n = std::strlen(text);
    if (len + n >= cap) n = cap - 1 - len;
    std::memcpy(buf + len, text, n);
    buf[len + n] = '\0';
    return len + n;
}

bool write_all(int fd, const char* data, std::size_t len, ssize_t* written) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    *written = static_cast<ssize_t>(done);
    return done == len;
}

// Appends to the error-log file, opening it when needed and rotating it
// at the size limit or after a failed write.
void errorlog_write(const char* data, std::size_t len) {
    std::lock_guard<std::mutex> guard(logfile_lock);
    if (logfile.empty()) return;
    if (logfd == -1) {
        logfd = ::open(logfile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (logfd == -1) return;
        off_t end = lseek(logfd, 0, SEEK_END);
        logsize = end < 0 ? 0 : end;
    }
    ssize_t written = 0;
    write_all(logfd, data, len, &written);
    logsize += written;
    if (written < 1 || (LOG_SIZE_LIMIT > 0 && logsize >= LOG_SIZE_LIMIT)) {
        fsync(logfd);
        ::close(logfd);
        logfd = -1;
        logsize = 0;
        log_dispose_old(logfile);
    }
}

void console_write(const char* data, std::size_t len) {
    ssize_t ignored = 0;
    write_all(STDOUT_FILENO, data, len, &ignored);
}

// The writer's batch for the ring: 4-byte lengths, each followed by a line.
void ring_write(const char* data, std::size_t len) {
    LOGBUFFER* ring = installed_ring.load(std::memory_order_acquire);
    if (!ring) return;
    std::size_t at = 0;
    while (at + sizeof(uint32_t) <= len) {
        uint32_t length;
        std::memcpy(&length, data + at, sizeof length);
        at += sizeof length;
        if (length > len - at) break;
        logbuffer_add(ring, std::string_view(data + at, length));
        at += length;
    }
}

// The writer thread writes these destinations once it runs.
[[maybe_unused]] const bool sinks_set = [] {
    log_writer_sink(LOG_TO_CONSOLE, console_write);
    log_writer_sink(LOG_TO_ERRORLOG, errorlog_write);
    log_writer_sink(LOG_TO_RING, ring_write);
    return true;
}();

}  // namespace


void log_set_thread_clientid(unsigned id) { thread_clientid = id; }
unsigned log_thread_clientid() { return thread_clientid; }

std::string log_escape(std::string_view text) { return log_field(text, LOG_FIELD_PLAIN); }

void logbuffer_install(LOGBUFFER* ring) { installed_ring.store(ring, std::memory_order_release); }

namespace {

// The last line of defence against text from outside that a caller logged
// without log_escape: every control byte but the line breaks (LF, CRLF) and
// tabs of multi-line dumps becomes \xHH, so no line carries a lone carriage
// return or a terminal sequence. Rewrites `line` (of capacity `cap`) in
// place only when it holds one; returns the new length.
std::size_t control_bytes_escaped(char* line, std::size_t len, std::size_t cap) {
    auto stray = [line, len](std::size_t i) {
        const auto u = static_cast<unsigned char>(line[i]);
        if (u == '\r') return i + 1 >= len || line[i + 1] != '\n';
        return (u < 0x20 && u != '\n' && u != '\t') || u == 0x7f;
    };
    std::size_t i = 0;
    while (i < len && !stray(i)) i++;
    if (i == len) return len;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(line, i);
    for (; i < len; i++) {
        const auto u = static_cast<unsigned char>(line[i]);
        if (!stray(i)) {
            out += line[i];
            continue;
        }
        out += "\\x";
        out += HEX[u >> 4];
        out += HEX[u & 0xf];
    }
    len = std::min(out.size(), cap - 1);
    std::memcpy(line, out.data(), len);
    line[len] = '\0';
    return len;
}

}  // namespace

bool log_enabled(int level) {
    if (level & LOG_DEBUG)
        return (loglevel & LOG_DEBUG) && ((loglevel & ~LOG_DEBUG) & level);
    return level == 0 || (level & loglevel);
}

void putlog(int level, const char* format, ...) {
    // A debug line needs debug enabled and one of its other bits selected.
    if ((level & LOG_DEBUG) &&
        !((loglevel & LOG_DEBUG) && ((loglevel & ~LOG_DEBUG) & level)))
        return;

    char line[LOG_LINE_MAX + 1];
    constexpr std::size_t cap = sizeof line;
    const TimeStamp& stamp = time_stamp(time(nullptr));
    std::memcpy(line, stamp.text, stamp.length);
    std::size_t len = stamp.length;
    len += static_cast<std::size_t>(
        snprintf(line + len, cap - len, " [%u] ", thread_clientid));

    if (level & LOG_DEBUG) len = append(line, len, cap, "debug: ");
    if (level & LOG_ERROR) len = append(line, len, cap, "error: ");
    if (level & LOG_WARNING) len = append(line, len, cap, "warn: ");
    len = append(line, len, cap, category_prefix(level & ~(LOG_DEBUG | LOG_ERROR | LOG_WARNING)));

    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line + len, cap - len, format, ap);
    va_end(ap);
    if (n > 0) len = std::min(len + static_cast<std::size_t>(n), cap - 1);
    len = control_bytes_escaped(line, len, cap);

    LOGBUFFER* ring = installed_ring.load(std::memory_order_acquire);
    if (!(level & LOG_DEBUG) && ring && !log_writer_append(LOG_TO_RING, std::string_view(line, len)))
        logbuffer_add(ring, std::string_view(line, len));

    // Exactly one newline, and the line with it stays within LOG_LINE_MAX.
    if (len == 0 || line[len - 1] != '\n') {
        if (len >= LOG_LINE_MAX) len = LOG_LINE_MAX - 1;
        line[len++] = '\n';
        line[len] = '\0';
    }

    if (!daemonize && (level == 0 || (level & loglevel)) &&
        !log_writer_append(LOG_TO_CONSOLE, std::string_view(line, len))) {
        fwrite(line, 1, len, stdout);
        fflush(stdout);
    }

    if (logfile.empty() || (level != 0 && !(level & loglevel))) return;
    if (!log_writer_append(LOG_TO_ERRORLOG, std::string_view(line, len))) errorlog_write(line, len);
}

int log_descriptor() { return logfd; }

void log_close() {
    log_writer_flush();
    std::lock_guard<std::mutex> guard(logfile_lock);
    if (logfd != -1) {
        fsync(logfd);
        ::close(logfd);
        logfd = -1;
    }
}

void logbuffer_add(LOGBUFFER* buffer, std::string_view line) {
    std::unique_lock<std::shared_mutex> guard(buffer->lock);
    if (buffer->capacity == 0) return;
    if (buffer->count == buffer->capacity && !buffer->lines.empty()) {
        // The oldest line's storage takes the newest one: a full buffer
        // allocates nothing per line.
        std::string reused = std::move(buffer->lines.back());
        buffer->lines.pop_back();
        reused.assign(line);
        buffer->lines.push_front(std::move(reused));
    } else {
        buffer->lines.emplace_front(line);
        buffer->count++;
    }
}

void logbuffer_clear(LOGBUFFER* buffer) {
    std::unique_lock<std::shared_mutex> guard(buffer->lock);
    buffer->lines.clear();
    buffer->count = 0;
}

void logbuffer_resize(LOGBUFFER* buffer, int capacity) {
    if (capacity < 0) return;
    std::unique_lock<std::shared_mutex> guard(buffer->lock);
    while (static_cast<int>(buffer->lines.size()) > capacity) buffer->lines.pop_back();
    buffer->count = static_cast<int>(buffer->lines.size());
    buffer->capacity = capacity;
}

std::string time_stamped_rename(const std::string& path) {
    // A path without a directory part is renamed within the working directory.
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);

    std::string name = (slash == std::string::npos ? std::string() : dir + "/") + stamp + "-" + base;
    // Two rotations within one second must not overwrite the first archive.
    std::string candidate = name;
    struct stat st;
    for (int i = 1; ::lstat(candidate.c_str(), &st) == 0 ||
                    ::lstat((candidate + ".gz").c_str(), &st) == 0;
         i++)
        candidate = name + "." + std::to_string(i);
    if (candidate.size() > 254) candidate.resize(254);
    if (::rename(path.c_str(), candidate.c_str()) != 0) return std::string();
    return candidate;
}

void log_dispose_old(const std::string& path) {
    if (PROCESS_OLD_LOGS == 0) {
        ::unlink(path.c_str());
        return;
    }
    std::string renamed = time_stamped_rename(path);
    if (renamed.empty()) ::unlink(path.c_str());
    if (PROCESS_OLD_LOGS == 1 && !renamed.empty()) add_to_ziplist(renamed);
}

int add_to_ziplist(const std::string& name) {
    std::lock_guard<std::mutex> guard(ziplist_lock);
    zip_list.push_back(name);
    return static_cast<int>(zip_list.size());
}

std::size_t ziplist_size() {
    std::lock_guard<std::mutex> guard(ziplist_lock);
    return zip_list.size();
}

void zip_files(void*) {
    std::lock_guard<std::mutex> running(zip_run_lock);
    std::string name;
    {
        std::lock_guard<std::mutex> guard(ziplist_lock);
        if (zip_list.empty()) return;
        name = zip_list.front();
    }
    if (name.size() > 254) name.resize(254);

    // A file that cannot be compressed now goes to the back of the queue, so
    // it is retried later without holding up the files queued behind it.
    auto requeue = [&name] {
        std::lock_guard<std::mutex> guard(ziplist_lock);
        for (auto it = zip_list.begin(); it != zip_list.end(); ++it)
            if (*it == name) {
                zip_list.splice(zip_list.end(), zip_list, it);
                break;
            }
    };

    std::string gzname = name + ".gz";
    FILE* in = fopen(name.c_str(), "rb");
    if (!in) {
        printf("fopen failed to get infile[%s] pointer", name.c_str());
        fflush(stdout);
        requeue();
        return;
    }
    gzFile out = gzopen(gzname.c_str(), "wb");
    if (!out) {
        printf("fopen failed to get outfile[%s] pointer", gzname.c_str());
        fflush(stdout);
        fclose(in);
        requeue();
        return;
    }
    putlog(LOG_DEBUG, "compressing: log file %s", name.c_str());
    char chunk[256];
    std::size_t n;
    long total = 0;
    bool failed = false;
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) {
        int w = gzwrite(out, chunk, static_cast<unsigned>(n));
        if (w <= 0) {
            failed = true;
            break;
        }
        total += w;
    }
    fclose(in);
    if (gzclose(out) != Z_OK) failed = true;
    putlog(LOG_DEBUG, "generated: compressed log file %s", gzname.c_str());
    if (failed) {
        // Never delete the original when its archive may be incomplete.
        ::unlink(gzname.c_str());
        requeue();
        return;
    }
    if (total > 0) ::unlink(name.c_str());

    std::lock_guard<std::mutex> guard(ziplist_lock);
    zip_list.remove(name);
}

void logrotate() {
    // What was logged before the signal belongs in the files being closed.
    log_writer_flush();
    {
        std::lock_guard<std::mutex> guard(logfile_lock);
        if (logfd != -1) {
            fsync(logfd);
            ::close(logfd);
            logfd = -1;
            logsize = 0;
            log_dispose_old(logfile);
        }
    }
    accesslog_rotate();
    // One pass over what is queued now: a file that keeps failing is tried
    // once and left for the minute timer.
    for (std::size_t pending = ziplist_size(); pending > 0; pending--) zip_files(nullptr);
}

std::string log_unit_name(const char* file_name) {
    std::string path = file_name ? file_name : "";
    std::string::size_type src = path.rfind("/src/");
    if (src != std::string::npos)
        path = path.substr(src + 1);
    else if (path.rfind("src/", 0) != 0) {
        std::string::size_type slash = path.rfind('/');
        if (slash != std::string::npos) path = path.substr(slash + 1);
    }
    std::string::size_type dot = path.rfind('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) path.resize(dot);
    return path;
}

void fatal_stop(const char* unit, int line, const char* function, std::size_t alloc_size) {
    // A second fatal stop (from another thread, or from inside the first)
    // waits for the first to end the process.
    if (stopping.exchange(true)) {
        for (;;) pause();
    }
    putlog(LOG_ADVICE, "System Unstable: Please Restart");
    putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", unit, line, function);
    if (alloc_size > 0)
        putlog(LOG_ADVICE, "Failed to allocate %u bytes of memory", static_cast<unsigned>(alloc_size));
    printf("\nSystem Unstable: Please Restart\n");
    fflush(stdout);
    if (fatal_exit_function f = fatal_exit.load(std::memory_order_acquire)) f(1);
    log_close();
    _exit(1);
}

void fatal_exit_install(fatal_exit_function exit_function) {
    fatal_exit.store(exit_function, std::memory_order_release);
}

void vlstrm_assert_fail(std::size_t alloc_size, std::source_location where) {
    std::string unit = log_unit_name(where.file_name());
    fatal_stop(unit.c_str(), static_cast<int>(where.line()), where.function_name(), alloc_size);
}

const struct tm& local_time(time_t now) {
    thread_local time_t second = -1;
    thread_local struct tm broken {};
    if (now != second) {
        localtime_r(&now, &broken);
        second = now;
    }
    return broken;
}

#pragma once
// Error log: putlog and its level bits, the escaping of outside text for log
// lines, the error-log file with size-based and SIGUSR1 rotation, the old-log
// policy, the gzip compression queue, the ring of recent lines shown by the
// web interface, and the fatal stop.
//
// Locks (never two of these at once): logfile_lock (error-log descriptor and
// size), ziplist_lock (compression queue), the ring buffer's own rwlock.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

// Category bits (at most one per message) ...
constexpr int LOG_ADVICE = 0;
constexpr int LOG_REQUEST = 0x1;
constexpr int LOG_NETWORK = 0x2;
constexpr int LOG_URLFILTER = 0x4;
constexpr int LOG_HEADER = 0x8;
constexpr int LOG_MIMEFILTER = 0x10;
constexpr int LOG_COOKIEFILTER = 0x20;
constexpr int LOG_REDIRECT = 0x40;
constexpr int LOG_TEMPLATE = 0x80;
constexpr int LOG_KEYWORDFILTER = 0x100;
constexpr int LOG_REWRITE = 0x200;
constexpr int LOG_LIMITS = 0x400;
constexpr int LOG_CACHE = 0x800;
constexpr int LOG_PREFETCH = 0x1000;
constexpr int LOG_ICP = 0x2000;
constexpr int LOG_FORWARD = 0x4000;
constexpr int LOG_SYNC = 0x8000;
constexpr int LOG_ANTIVIRUS = 0x10000;
constexpr int LOG_EXTERNAL = 0x20000;
constexpr int LOG_ICAP = 0x40000;
constexpr int LOG_DNSBL = 0x80000;
constexpr int LOG_URLBL = 0x100000;
constexpr int LOG_URLCOMMAND = 0x200000;
constexpr int LOG_MODULE = 0x400000;
constexpr int LOG_SECURITY = 0x800000;
// ... and modifier bits, combined freely with a category.
constexpr int LOG_WARNING = 0x1000000;
constexpr int LOG_ERROR = 0x2000000;
constexpr int LOG_PROFILES = 0x4000000;
constexpr int LOG_DEBUG = 0x8000000;
constexpr int LOG_VERIFY = 0x10000000;

// Labels of the categories in the -d help text, lowest bit first.
struct LogCategoryName {
    int value;
    const char* label;
};
extern const LogCategoryName LOG_CATEGORY_NAMES[28];

// The settings of the logs, from the command line (written by option parsing
// before any other thread runs, read freely afterwards): the error log (-l),
// the access log (-a) and its category feed, the extended log (-e), the
// level (-d), the foreground switch (-f: daemonize 0, lines on the console
// too), the size limit (-J) and what happens to an old file (-j).
constexpr int LOG_LEVEL_DEFAULT = 134217727;     // every category, no debugging
constexpr int LOG_SIZE_LIMIT_DEFAULT = 52428800;  // 50 MB
extern std::string logfile;
extern std::string slogfile;
extern std::string elogfile;
extern std::string cpfeed;
extern int loglevel;
extern int daemonize;
extern int LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;
// Their defaults again (settings_reset, base/settings).
void log_settings_reset();

// The ring of recent lines that putlog fills: the process-wide record's
// (GLOBAL::logbuffer), handed over once it exists; null: no ring.
struct LOGBUFFER;
void logbuffer_install(LOGBUFFER* ring);

// Longest line putlog writes, newline included.
constexpr std::size_t LOG_LINE_MAX = 8191;

// Formats one message and sends it to the console (foreground only), the
// ring buffer and the error-log file, filtered by `loglevel`. Any thread.
void putlog(int level, const char* format, ...) [[gnu::format(printf, 2, 3)]];

// Text from outside (a peer's reply, a listing line, a client's path) made
// safe to stand inside a log line: every control byte (below 0x20, and 0x7f)
// becomes "\xHH" with two lower-case hexadecimal digits and a backslash
// becomes "\\", so no such text can end a line, start a forged one or reach
// a terminal as an escape sequence, and the escaped form reads back
// unambiguously. Every other byte (UTF-8 included) stays as it is.
std::string log_escape(std::string_view text);

// True when a message at `level` would be written anywhere but the ring buffer;
// lets callers skip building costly debug arguments.
bool log_enabled(int level);

// The client id that putlog stamps on lines written by the calling thread.
void log_set_thread_clientid(unsigned id);
unsigned log_thread_clientid();

// Recent log lines, newest first.
struct LOGBUFFER {
    mutable std::shared_mutex lock;
    int count = 0;                  // guarded by lock
    int capacity = 0;               // guarded by lock
    std::deque<std::string> lines;  // guarded by lock; front is the newest
};
void logbuffer_add(LOGBUFFER* buffer, std::string_view line);
void logbuffer_clear(LOGBUFFER* buffer);
void logbuffer_resize(LOGBUFFER* buffer, int capacity);

// Closes and rotates the error log (and the access logs), then compresses
// what is queued. Runs on the signal thread for SIGUSR1.
void logrotate();

// Applies the old-log policy (-j) to a log file that has just been closed.
void log_dispose_old(const std::string& path);

// Renames `path` to "<dir>/<YYYYmmddHHMMSS>-<base>"; returns the new name
// (empty when the rename failed).
std::string time_stamped_rename(const std::string& path);
// `now` in local time, converted once per second and thread: the C library's
// conversion takes a process-wide lock.
const struct tm& local_time(time_t now);

// Compression queue of rotated logs.
int add_to_ziplist(const std::string& name);
void zip_files(void* unused);
std::size_t ziplist_size();

// Descriptor of the open error log, or -1; read by the crash tracer.
int log_descriptor();

// Closes the error log (tests and shutdown).
void log_close();

// What the fatal stop runs after its lines are written: the process's
// shutdown sequence, which belongs to the server core above this unit and is
// installed by it at start-up. Until one is installed the fatal stop closes
// the error log and ends the process with the status.
using fatal_exit_function = void (*)(int status);
void fatal_exit_install(fatal_exit_function exit_function);

// Fatal stop: logs why, then shuts the process down with a failure status.
// Never returns. `alloc_size` > 0 adds the allocation-failure line.
[[noreturn]] void fatal_stop(const char* unit, int line, const char* function,
                             std::size_t alloc_size = 0);

// Fatal stop for a broken invariant, naming the caller's source position.
[[noreturn]] void vlstrm_assert_fail(
    std::size_t alloc_size = 0,
    std::source_location where = std::source_location::current());

// "src/log" from ".../src/log.cpp": the unit name fatal stops report.
std::string log_unit_name(const char* file_name);

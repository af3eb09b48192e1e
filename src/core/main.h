#pragma once
// Process start-up: the command-line settings, the process-wide state record
// `global`, the pid file, and the start-up order of every subsystem.
//
// Settings are written only by option parsing, before any other thread runs,
// and read freely afterwards.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "clientpool.h"
#include "serverpool.h"
#include "log.h"
#include "timers.h"

// Command-line settings. Texts keep the fixed sizes of the command line: a
// longer value is cut to the size minus one.
constexpr std::size_t SETTING_TEXT_SIZE = 256;
extern std::string configfile;
extern std::string sectionfile;
extern std::string logfile;
extern std::string slogfile;
extern std::string elogfile;
extern std::string plogfile;
extern std::string cpfeed;
extern std::string pidfile;
extern std::string username;
extern std::string group;
extern std::string proxyhost;
extern std::string listenip;
extern int listenport;
extern std::string masterhost;
extern int masterport;
extern int slave;
extern std::string syncsections;
extern std::string nosyncsections;
extern int syncinterval;
extern std::string moduledir;
extern std::string pamfile;
extern std::string krbSrvPrinc;
extern int loglevel;
extern int daemonize;
extern int MAXTHREADS;
extern std::size_t max_opt_stack;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int overload_factor;
extern int SND_BUF;
extern int RCV_BUF;
extern unsigned BLOCKSIZE;
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;
extern int LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;
extern unsigned clientid;
extern int gmtoffset;

constexpr int MAXTHREADS_LIMIT = 16384;

// Restores every setting to its default (start-up state; used by tests).
void settings_reset();

// Resource totals gathered from getrusage when worker threads end.
struct RUSAGE_TOTALS {
    long utime_sec = 0, utime_usec = 0;
    long stime_sec = 0, stime_usec = 0;
    long minflt = 0, majflt = 0;
};

// One DNS cache entry: the dotted-quad text of a name's first IPv4 address
// and when it was inserted (or last renewed).
struct DNSCACHE_ENTRY {
    std::string address;
    time_t time = 0;
};

// Bucket count the DNS cache table is created with.
constexpr std::size_t DNSCACHE_BUCKETS = 8111;

// The process-wide state, created once by config() and never freed. Later
// subsystems add their members here in start-up order.
struct GLOBAL {
    std::mutex rusage_lock;           // guards rusage
    RUSAGE_TOTALS rusage;             // guarded by rusage_lock
    std::unique_ptr<LOGBUFFER> logbuffer;
    // Host name (lower case) to address; see net_dns. Guarded by
    // dnscache_lock.
    std::unordered_map<std::string, DNSCACHE_ENTRY> dnscache;
    std::unique_ptr<ServerPool> serverpool;
    std::unique_ptr<ClientPool> clientpool;
    std::unique_ptr<TIMERS> timers;
    // A leaf lock: nothing else is taken while it is held, and it is never
    // held across a resolver call.
    std::mutex dnscache_lock;
};
extern GLOBAL* global;

// The parsed section schema, loaded at start-up and kept for the process.
extern pugi::xml_document* sectionxml;

// What option parsing decided.
struct OptionResult {
    bool exit = false;  // stop now with `status`
    int status = 0;
};

// Parses the command line into the settings (applied in order); prints the
// usage text or the version line where an option asks for it.
OptionResult parse_options(int argc, char** argv);
void show_help(char** argv);

// 0 when this process now owns the pid file, the id of the live process
// named in it, or 1 when it cannot be written. A file naming a live process
// is never touched.
unsigned pid_check(const std::string& path);
// Removes the pid file if it still names this process.
void pid_remove();

void fix_gid();
void fix_uid();

void config();
[[noreturn]] void mainloop();

// The next client id of the accept loop: `clientid`, which then moves on.
// Ids run from 1 to 4294967294, then start again at 1. Accept loop only.
unsigned clientid_next();

// The whole program: what main() runs.
int velostrim_main(int argc, char** argv);

struct CONNECTION_T;

// Thread-slot states.
constexpr int THREAD_FREE = 0;
constexpr int THREAD_CLIENT = 1;   // running a request
constexpr int THREAD_WAITING = 2;  // idle worker
constexpr int THREAD_SPECIAL = 3;  // starting, main or internal thread
constexpr int THREAD_PREFETCH = 4;

struct THREAD_SLOT {
    pthread_t thread{};
    std::condition_variable cond;        // a connection was handed over
    CONNECTION_T* connection = nullptr;  // the connection being handed over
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
// Runs `c` on an idle worker, or on a new one. Slot or -1 (`c` untouched).
int process_new(CONNECTION_T* c);
// The worker body.
void* process_entry(void* c);
int thread_find();
unsigned thread_get_clientid();
void thread_set_clientid(unsigned id);
// Slots in state 0..4.
void thread_report(int report[5]);
// Marks the calling worker's slot as serving `c`'s current request.
void thread_slot_serving(CONNECTION_T* c);
void thread_slot_request(const std::string& url, const std::string& method);
void rusage_update();

// Process start-up: command-line settings, the checks of the two input files,
// daemonising, identity switch, the pid file, config() which brings every
// subsystem up in its fixed order, and the accept loop.
//
// Owns: the command-line settings, `global`, `sectionxml`, the pid file.

#include "main.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <new>
#include <thread>

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clientpool.h"
#include "serverpool.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "modules.h"
#include "protocol.h"
#include "socket.h"
#include "mem.h"
#include "network.h"
#include "sections.h"
#include "signals.h"
#include "timers.h"
#include "version.h"
#include "xml.h"

std::string configfile;
std::string sectionfile;
std::string logfile;
std::string slogfile;
std::string elogfile;
std::string plogfile;
std::string cpfeed;
std::string pidfile;
std::string username;
std::string group;
std::string proxyhost;
std::string listenip;
int listenport;
std::string masterhost;
int masterport;
int slave;
std::string syncsections;
std::string nosyncsections;
int syncinterval;
std::string moduledir;
std::string pamfile;
std::string krbSrvPrinc;
int loglevel;
int daemonize;
int MAXTHREADS;
std::size_t max_opt_stack;
int THREAD_TIMEOUT;
int CLIENT_POOL_TIMEOUT;
int overload_factor;
int SND_BUF;
int RCV_BUF;
unsigned BLOCKSIZE;
int TCP_KEEPIDLE_TIME;
int TCP_KEEPINTVL_TIME;
int TCP_KEEPCNT_COUNTS;
int password_cachesize;
int password_cachexpire;
int authflag;
int LOG_SIZE_LIMIT;
int PROCESS_OLD_LOGS;
unsigned clientid;
int gmtoffset;

GLOBAL* global = nullptr;
pugi::xml_document* sectionxml = nullptr;

namespace {

constexpr const char* DEFAULT_PLOGFILE = "/opt/velostrim/velostrim/logs/performance/performance.log";
constexpr const char* DEFAULT_MODULEDIR = "/opt/velostrim/modules/";
constexpr const char* DEFAULT_PAMFILE = "velostrim";
constexpr int DEFAULT_LOGLEVEL = 134217727;

bool pid_owned = false;

// A command-line text setting keeps at most size - 1 characters.
std::string cut(const char* value, std::size_t size = SETTING_TEXT_SIZE) {
    std::string s = value ? value : "";
    if (s.size() > size - 1) s.resize(size - 1);
    return s;
}

// Splits "a:b:c" into its parts; missing parts are empty.
void split_colon(const std::string& text, std::string* parts, int count) {
    std::size_t start = 0;
    for (int i = 0; i < count; i++) {
        if (start > text.size()) {
            parts[i].clear();
            continue;
        }
        std::size_t colon = i == count - 1 ? std::string::npos : text.find(':', start);
        if (colon == std::string::npos) {
            parts[i] = text.substr(start);
            start = text.size() + 1;
        } else {
            parts[i] = text.substr(start, colon - start);
            start = colon + 1;
        }
    }
}

}  // namespace

void settings_reset() {
    configfile.clear();
    sectionfile.clear();
    logfile.clear();
    slogfile.clear();
    elogfile.clear();
    plogfile = DEFAULT_PLOGFILE;
    cpfeed.clear();
    pidfile.clear();
    username.clear();
    group.clear();
    proxyhost.clear();
    listenip.clear();
    listenport = 0;
    masterhost.clear();
    masterport = 0;
    slave = 0;
    syncsections.clear();
    nosyncsections.clear();
    syncinterval = 60;
    moduledir = DEFAULT_MODULEDIR;
    pamfile = DEFAULT_PAMFILE;
    krbSrvPrinc.clear();
    loglevel = DEFAULT_LOGLEVEL;
    daemonize = 1;
    MAXTHREADS = MAXTHREADS_LIMIT;
    max_opt_stack = 1048576;
    THREAD_TIMEOUT = 1;
    CLIENT_POOL_TIMEOUT = 1;
    overload_factor = 1;
    SND_BUF = 8192;
    RCV_BUF = 8192;
    BLOCKSIZE = 8192;
    TCP_KEEPIDLE_TIME = 900;
    TCP_KEEPINTVL_TIME = 75;
    TCP_KEEPCNT_COUNTS = 9;
    password_cachesize = 8111;
    password_cachexpire = 600;
    authflag = 0;
    LOG_SIZE_LIMIT = 52428800;
    PROCESS_OLD_LOGS = 0;
    clientid = 1;
    gmtoffset = 0;
}

namespace {
// Settings hold their defaults before main() runs.
struct SettingsInit {
    SettingsInit() { settings_reset(); }
} settings_init;
}  // namespace

void show_help(char** argv) {
    FILE* o = stderr;
    fprintf(o, "\n%s", VELOSTRIM_EDITION);
    fprintf(o, " - VERSION - %s - BUILD - %d", VELOSTRIM_VERSION, VELOSTRIM_BUILD);
    fprintf(o, "\nUsage: %s [options]\n\n", argv[0]);
    fputs(" -c <file>            : location of config file (required)\n", o);
    fputs(" -s <file>            : location of section file (required)\n", o);
    fputs(" -l <file>            : file to log activity to (native log)\n", o);
    fputs(" -a <file>            : alternate format log file (access log)\n", o);
    fputs(" -e <file>            : alternate format log file (extended log)\n", o);
    fputs(" -H <hostname>        : proxy's hostname (overrides configuration file)\n", o);
    fputs(" -L <ip:port>         : specify address and port to listen on\n", o);
    fputs(" -M <host:port>       : master host and port to syncronize configuration from\n", o);
    fputs(" -S <sections>        : comma separated list of sections to syncronize from master (default: all sections)\n", o);
    fputs(" -E <sections>        : comma separated list of sections to not syncronize from master (default: none)\n", o);
    fputs(" -I <seconds>         : time interval between syncronization attempts to master\n", o);
    fputs(" -m <dir>             : module directory\n", o);
    fputs(" -p <file>            : PID file\n", o);
    fputs(" -u <username>        : run as alternate user\n", o);
    fputs(" -g <groupname>       : run in alternate group\n", o);
    fprintf(o, " -x <pam>             : set the file containing PAM directives (default: %s) \n", DEFAULT_PAMFILE);
    fprintf(o, " -P <size:age>        : set the maximum size and age of the password_cache (default: %d:%d)\n", 8111, 600);
    fprintf(o, " -t <max_threads>     : specify the maximum number of allowed concurrent threads (less than: %d)\n", MAXTHREADS_LIMIT);
    fprintf(o, " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, sets the stack size to %d) \n", 1048576);
    fprintf(o, " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another connection (default: %d)\n", THREAD_TIMEOUT);
    fprintf(o, " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be presumed available (default: %d)\n", CLIENT_POOL_TIMEOUT);
    fprintf(o, " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes (default: %d:%d)\n", SND_BUF, RCV_BUF);
    fprintf(o, " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive parameters (default: %d:%d:%d)\n", TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    fprintf(o, " -o <overload_factor> : overload factor (default: %d)\n", 1);
    fputs(" -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n", o);
    fputs(" -j <process_old_logs>: specify action to take when log file size exceeds log_size_limit (default: 0)\n", o);
    fputs(" Add any of the following to specify action to take when log file size exceeds log_size_limit:\n", o);
    fputs(" 0 = Delete old log files\n", o);
    fputs(" 1 = Compress old log files using gzip\n", o);
    fputs(" 2 = Do nothing, leave old log files, as they are\n", o);
    fputs(" -f                   : don't daemonize (log written to stdout)\n", o);
    fputs(" -h                   : show this help, message and exit \n", o);
    fputs(" -v                   : show velostrim version, and exit \n", o);
    fprintf(o, " -d <level>           : set log level (default: %d)\n\n", loglevel);
    fputs(" Add any of the following to specify logging detail:\n", o);
    for (const auto& c : LOG_CATEGORY_NAMES) fprintf(o, " %9d = %s\n", c.value, c.label);
    fflush(o);
}

OptionResult parse_options(int argc, char** argv) {
    bool log_given = false;
    optind = 0;  // a fresh scan each call
    int opt;
    while ((opt = getopt(argc, argv, "hvfc:s:l:a:e:r:p:u:g:H:L:M:S:E:I:m:x:K:d:t:z:T:C:o:b:k:P:J:j:")) != -1) {
        std::string arg = optarg ? optarg : "";
        switch (opt) {
            case 'h':
                show_help(argv);
                return {true, 0};
            case 'v':
                printf("%s - VERSION - %s - BUILD - %d\n", VELOSTRIM_EDITION, VELOSTRIM_VERSION, VELOSTRIM_BUILD);
                fflush(stdout);
                return {true, 0};
            case 'f': daemonize = 0; break;
            case 'c': configfile = cut(optarg); break;
            case 's': sectionfile = cut(optarg); break;
            case 'l':
                logfile = cut(optarg);
                log_given = true;
                break;
            case 'a': slogfile = cut(optarg); break;
            case 'e': elogfile = cut(optarg); break;
            case 'r': plogfile = cut(optarg, 512); break;
            case 'p': pidfile = cut(optarg); break;
            case 'u': username = cut(optarg); break;
            case 'g': group = cut(optarg); break;
            case 'H': proxyhost = cut(optarg); break;
            case 'L': {
                std::size_t colon = arg.find(':');
                if (colon == std::string::npos || colon > 15) {
                    show_help(argv);
                    return {true, 1};
                }
                listenip = arg.substr(0, colon);
                listenport = atoi(arg.c_str() + colon + 1);
                break;
            }
            case 'M': {
                std::size_t colon = arg.find(':');
                if (colon == std::string::npos) break;
                if (colon > 255) {
                    show_help(argv);
                    return {true, 1};
                }
                masterhost = arg.substr(0, colon);
                masterport = atoi(arg.c_str() + colon + 1);
                slave = 1;
                break;
            }
            case 'S': syncsections = cut(optarg); break;
            case 'E': nosyncsections = cut(optarg); break;
            case 'I': syncinterval = atoi(optarg); break;
            case 'm':
                moduledir = cut(optarg);
                if (moduledir.empty() || moduledir.back() != '/') moduledir = cut((moduledir + "/").c_str());
                break;
            case 'x': pamfile = cut(optarg); break;
            case 'K': krbSrvPrinc = cut(optarg); break;
            case 'd': loglevel = atoi(optarg); break;
            case 't': {
                int n = atoi(optarg);
                if (n <= MAXTHREADS_LIMIT) MAXTHREADS = n;
                break;
            }
            case 'z': {
                // 2^n in 32-bit signed arithmetic: n >= 31 gives a size that
                // thread creation refuses.
                int n = atoi(optarg);
                int32_t size;
                if (n <= 0)
                    size = 1;
                else if (n >= 32)
                    size = 0;
                else
                    size = static_cast<int32_t>(static_cast<uint32_t>(1) << n);
                max_opt_stack = static_cast<std::size_t>(static_cast<long>(size));
                break;
            }
            case 'T': THREAD_TIMEOUT = atoi(optarg); break;
            case 'C': CLIENT_POOL_TIMEOUT = atoi(optarg); break;
            case 'o': overload_factor = atoi(optarg); break;
            case 'b': {
                std::string parts[2];
                split_colon(arg, parts, 2);
                if (!parts[0].empty()) SND_BUF = atoi(parts[0].c_str());
                if (!parts[1].empty()) RCV_BUF = atoi(parts[1].c_str());
                if (SND_BUF > 8192 || RCV_BUF > 8192)
                    BLOCKSIZE = static_cast<unsigned>(SND_BUF > RCV_BUF ? SND_BUF : RCV_BUF);
                break;
            }
            case 'k': {
                std::string parts[3];
                split_colon(arg, parts, 3);
                if (!parts[0].empty()) TCP_KEEPIDLE_TIME = atoi(parts[0].c_str());
                if (!parts[1].empty()) TCP_KEEPINTVL_TIME = atoi(parts[1].c_str());
                if (!parts[2].empty()) TCP_KEEPCNT_COUNTS = atoi(parts[2].c_str());
                break;
            }
            case 'P': {
                std::size_t colon = arg.find(':');
                if (colon == std::string::npos) {
                    show_help(argv);
                    return {true, 1};
                }
                int size = atoi(arg.substr(0, colon).c_str());
                int age = atoi(arg.c_str() + colon + 1);
                if (size > 0 || age > 0) {
                    password_cachesize = size;
                    password_cachexpire = age;
                    authflag = 0;
                } else if (size == 0 && age == 0) {
                    authflag = 1;
                }
                break;
            }
            case 'J': LOG_SIZE_LIMIT = atoi(optarg); break;
            case 'j': PROCESS_OLD_LOGS = atoi(optarg); break;
            default: break;  // getopt has reported it
        }
    }
    if (log_given) cpfeed = cut((slogfile + ".cpfeed").c_str());
    return {false, 0};
}

unsigned pid_check(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (f) {
        unsigned long pid = 0;
        int got = fscanf(f, "%lu", &pid);
        fclose(f);
        if (got == 1 && pid > 0 && pid <= static_cast<unsigned long>(INT_MAX) &&
            static_cast<pid_t>(pid) != getpid() &&
            (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            return static_cast<unsigned>(pid);
    }
    // Stale or absent: replace it. O_EXCL makes two instances starting at the
    // same moment agree on one owner.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    char text[32];
    int n = snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
    bool ok = write(fd, text, static_cast<std::size_t>(n)) == n;
    ok = (close(fd) == 0) && ok;
    if (!ok) {
        unlink(path.c_str());
        return 1;
    }
    pid_owned = true;
    return 0;
}

void pid_remove() {
    if (!pid_owned || pidfile.empty()) return;
    // Only a file that still names this process is ours to remove.
    int fd = open(pidfile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[32] = {0};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0 && strtoul(text, nullptr, 10) == static_cast<unsigned long>(getpid())) unlink(pidfile.c_str());
}

void fix_gid() {
    if (group.empty()) {
        gid_t gid = getgid();
        struct group* g = getgrgid(gid);
        group = g ? cut(g->gr_name) : std::to_string(gid);
        return;
    }
    struct group* g = getgrnam(group.c_str());
    if (!g) {
        fprintf(stderr, "getgrnam: unknown group\n");
        exit(1);
    }
    // Drop the supplementary groups of the starting identity as well.
    if (getuid() == 0 && setgroups(1, &g->gr_gid) != 0) {
        perror("setgroups");
        exit(1);
    }
    if (setgid(g->gr_gid) != 0) {
        perror("setgid");
        exit(1);
    }
}

void fix_uid() {
    if (username.empty()) {
        uid_t uid = getuid();
        struct passwd* p = getpwuid(uid);
        username = p ? cut(p->pw_name) : std::to_string(uid);
        return;
    }
    struct passwd* p = getpwnam(username.c_str());
    if (!p) {
        fprintf(stderr, "getpwnam: unknown user\n");
        exit(1);
    }
    if (setuid(p->pw_uid) != 0) {
        perror("setuid");
        exit(1);
    }
}

// ---------------------------------------------------------------------------
// Thread slots and worker threads.
//
// threadlistlock guards the whole table; a worker holds it only for slot
// updates and while it waits on its slot's condition.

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
        t.connection = arg;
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
        t.connection = nullptr;
        t.request = 0;
        if (start_thread(static_cast<int>(i), 10485760, start, arg, "thread_create_internal",
                         "failed to inititalise thread") < 0)
            return -1;
        return static_cast<int>(i);
    }
    putlog(LOG_ERROR | LOG_NETWORK, "increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
    return -1;
}

int process_new(CONNECTION_T* c) {
    THREAD_SLOT* woken = nullptr;
    int slot = -1;
    {
        std::lock_guard<std::mutex> guard(threadlistlock);
        for (std::size_t i = 0; i < threads.size(); i++) {
            THREAD_SLOT& t = threads[i];
            if (t.state != THREAD_WAITING) continue;
            c->thread_slot = static_cast<int>(i);
            t.connection = c;
            t.state = THREAD_SPECIAL;
            woken = &t;
            slot = static_cast<int>(i);
            break;
        }
    }
    // Signalled after the lock is released, so the worker does not wake
    // only to wait for it: the hand-over itself was made under the lock,
    // and the slot table never moves.
    if (woken) {
        woken->cond.notify_one();
        return slot;
    }
    return thread_create(process_entry, c);
}

int thread_find() {
    std::lock_guard<std::mutex> guard(threadlistlock);
    if (own_slot >= 0 && static_cast<std::size_t>(own_slot) < threads.size() &&
        threads[own_slot].state != THREAD_FREE && pthread_equal(threads[own_slot].thread, pthread_self()))
        return own_slot;
    fatal_stop("src/main", __LINE__, "thread_find");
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
    global->serverpool->Add(std::move(s), r->proto.value_or("http"), host, port, r->username, r->password, owner);
}

// W8: releases what one request held.
void request_cleanup(CONNECTION_T* c) {
    c->url_commands.clear();
    c->prefetch_stream = nullptr;
    c->post_body.reset();
    if (c->server) upstream_release(c);
    c->forward_host.reset();
    c->response = nullptr;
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
    c->request.reset();
    for (int& cat : c->categories) cat = -1;
}

}  // namespace

void* process_entry(void* arg) {
    auto* c = static_cast<CONNECTION_T*>(arg);
    int slot = thread_find();
    while (c) {
        c->thread_slot = slot;
        thread_set_clientid(c->clientid);
        bool serve = true;
        // W3/W4: a kept-alive connection handed over with nothing to read
        // has gone away. What is readable is taken into the read-ahead
        // buffer at once (one call instead of asking for the count and then
        // reading), where the request header is read from.
        if (c->requests >= 1 && !(c->flags & CONN_NOCLIENT) && c->client && c->client->rbuf_len == 0) {
            if (c->client->failed || c->client->Read(nullptr, -1, 0) <= 0) c->client->failed = true;
        }
        if (c->client && c->client->failed) {
            thread_slot_serving(c);
            net_close(c);
            c = nullptr;
            serve = false;
        }
        while (serve) {
            if (!(c->flags & CONN_NOCLIENT)) c->client->Set_start();
            handle_request(c);

            // The next request waits as long as the general entry that
            // applies to this request's profiles says.
            if (!(c->flags & CONN_NOCLIENT) && general_section) general_section->timeouts_refresh(c);
            if (!(c->flags & CONN_NOCLIENT) && log_enabled(LOG_DEBUG | LOG_NETWORK))
                putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d  request: %d read: %zu  written: %zu in %d msecs",
                       "process_entry", __LINE__, static_cast<int>(c->requests),
                       static_cast<std::size_t>(c->client->bytes_in), static_cast<std::size_t>(c->client->bytes_out),
                       static_cast<int>(c->client->Get_delay()));

            if (c->flags & CONN_FAILED) {
                putlog(LOG_WARNING, "[IP:%s] process: transfer failed", c->ip.c_str());
                c->client_keepalive = 0;
                c->server_keepalive = 0;
            }
            request_cleanup(c);

            if (c->flags & CONN_NOCLIENT) {
                net_close(c);
                c = nullptr;
                break;
            }
            c->requests++;
            c->flags = 0;
            c->client->Flush();
            if (c->client_keepalive == 0 || c->client->failed) {
                net_close(c);
                c = nullptr;
                break;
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
                global->clientpool->Add(c);
            }
            c = nullptr;
            break;
        }

        // W10: wait for another connection, end after THREAD_TIMEOUT.
        std::unique_lock<std::mutex> lock(threadlistlock);
        THREAD_SLOT& t = threads[slot];
        clear_slot_texts(t);
        t.state = THREAD_WAITING;
        t.connection = nullptr;
        t.request = 0;
        t.clientid = 0;
        log_set_thread_clientid(0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(THREAD_TIMEOUT);
        bool timed_out = !t.cond.wait_until(lock, deadline, [&t] { return t.connection != nullptr; });
        if (!timed_out) {
            c = t.connection;
            t.connection = nullptr;
            t.state = THREAD_CLIENT;
            continue;
        }
        // Timed out. A hand-over may still have slipped in between the
        // time-out and retaking the lock: run what the slot holds.
        if (t.connection) {
            c = t.connection;
            t.connection = nullptr;
            t.state = THREAD_CLIENT;
            continue;
        }
        t.state = THREAD_FREE;
        t.released = time(nullptr);
        lock.unlock();
        rusage_update();
        return nullptr;
    }
    return nullptr;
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

namespace {

// The daemon changes to "/", so relative file names given on the command
// line are anchored to the directory the server was started from.
void absolute_paths() {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return;
    auto anchor = [&cwd](std::string& path, std::size_t size) {
        if (path.empty() || path[0] == '/') return;
        path = cut((std::string(cwd) + "/" + path).c_str(), size);
    };
    // A configuration source with a ':' is a URL, not a file.
    if (configfile.find(':') == std::string::npos) anchor(configfile, SETTING_TEXT_SIZE);
    anchor(sectionfile, SETTING_TEXT_SIZE);
    anchor(logfile, SETTING_TEXT_SIZE);
    anchor(slogfile, SETTING_TEXT_SIZE);
    anchor(elogfile, SETTING_TEXT_SIZE);
    anchor(plogfile, 512);
    anchor(cpfeed, SETTING_TEXT_SIZE);
    anchor(pidfile, SETTING_TEXT_SIZE);
    anchor(moduledir, SETTING_TEXT_SIZE);
}

int compute_gmtoffset() {
    time_t now = time(nullptr);
    struct tm g;
    gmtime_r(&now, &g);
    g.tm_isdst = -1;  // let the local rules decide daylight saving
    return static_cast<int>(mktime(&g) - now);
}

}  // namespace

void config() {
    // After a daemon's forks the main thread is a new one.
    {
        std::lock_guard<std::mutex> guard(threadlistlock);
        if (!threads.empty()) threads[0].thread = pthread_self();
    }
    global = new GLOBAL();
    global->logbuffer = std::make_unique<LOGBUFFER>();
    global->logbuffer->capacity = 1000;

    gmtoffset = compute_gmtoffset();

    // OpenSSL 3 locks for itself and seeds its generator from the system.
    OPENSSL_init_ssl(0, nullptr);

    create_feedlog();

    global->dnscache.reserve(DNSCACHE_BUCKETS);

    global->timers.reset(timers_init());
    global->serverpool = std::make_unique<ServerPool>();
    server_pool_cleaner = [] { global->serverpool->Clean(1); };
    global->clientpool = std::make_unique<ClientPool>();
    client_pool_cleaner = [] { global->clientpool->Clean(); };

    sectionxml = new pugi::xml_document();
    pugi::xml_parse_result parsed = sectionxml->load_file(sectionfile.c_str());
    if (!parsed) {
        std::string why = std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset);
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", why.c_str());
        putlog(LOG_WARNING, "Please correct errors in section.xml: %s", why.c_str());
        exit(1);
    }

    sections_create();
    // Modules come after every built-in section, so their processors run
    // after the built-in ones of the same type.
    modules_load();

    signal_setup();
    net_init();

    if (!configfile.empty()) config_load(3, configfile);

    run_hooks(HOOK_STARTUP, nullptr, nullptr);

    putlog(LOG_NETWORK, "proxy hostname: %s", proxy_hostname().c_str());

    // A listener that fails is logged; start-up goes on with the others.
    if (listenport != 0 || !listenip.empty()) net_listen(listenport, listenip.c_str());
    network_section->check();
    // The URL blacklists are loaded here.

    timers_add(global->timers.get(), 60, TIMER_REPEAT, dnscache_clean, nullptr);
    if (PROCESS_OLD_LOGS == 1) timers_add(global->timers.get(), 60, TIMER_REPEAT, zip_files, nullptr);

    if (thread_create_internal(serverpool_clean, global->serverpool.get()) < 0) vlstrm_assert_fail();
    if (thread_create_internal(clientpool_thread, global->clientpool.get()) < 0) vlstrm_assert_fail();
    if (thread_create_internal(timer_thread, nullptr) < 0) vlstrm_assert_fail();

    putlog(LOG_DEBUG, "GMT offset is -%u seconds", static_cast<unsigned>(gmtoffset));
    putlog(LOG_ADVICE, "%s %s (build %d) running, pid %d", VELOSTRIM_EDITION, VELOSTRIM_VERSION, VELOSTRIM_BUILD,
           static_cast<int>(getpid()));
}

unsigned clientid_next() {
    // 4294967295 is never handed out; 0 means "no client" in log lines.
    if (clientid == 0 || clientid >= 4294967295u) clientid = 1;
    return clientid++;
}

void mainloop() {
    config();
    for (;;) {
        CONNECTION_T* c = net_accept(-1);
        if (!c) {
            // Without a time limit nothing comes back only when accepting
            // failed (descriptors exhausted, a client gone at once) or the
            // listeners were closed: pause briefly instead of spinning on a
            // listener that stays ready.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        c->clientid = clientid_next();
        log_set_thread_clientid(c->clientid);
        putlog(LOG_NETWORK, "accepted connection from %s on %s:%d", c->ip.c_str(), c->interface.c_str(),
               static_cast<int>(c->port));
        log_set_thread_clientid(0);
        // The pool owns the connection from here on.
        global->clientpool->Add(c);
    }
}

int velostrim_main(int argc, char** argv) {
    memory_arenas_limit();
    srand(static_cast<unsigned>(time(nullptr)) + static_cast<unsigned>(getpid()));
    std::set_new_handler(out_of_memory);

    if (argc < 2) {
        show_help(argv);
        return 0;
    }
    OptionResult r = parse_options(argc, argv);
    if (r.exit) return r.status;
    threads_init();

    // Values given on the command line (a master's address, paths) should not
    // show in process listings.
    for (int i = 1; i < argc; i++) memset(argv[i], 0, strlen(argv[i]));

    struct stat st;
    if (!configfile.empty()) {
        if (stat(configfile.c_str(), &st) != 0) {
            fprintf(stderr, "couldn't stat %s\n", configfile.c_str());
            return 1;
        }
    } else if (!slave) {
        fprintf(stderr, "config file option missing\n");
        return 1;
    }
    if (sectionfile.empty()) {
        fprintf(stderr, "section file option missing\n");
        return 1;
    }
    if (stat(sectionfile.c_str(), &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", sectionfile.c_str());
        return 1;
    }

    absolute_paths();

    if (!daemonize) {
        fix_gid();
        fix_uid();
        umask(027);
        mainloop();
    }

    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "failed to fork daemon: first fork failed\n");
        return 1;
    }
    if (pid > 0) _exit(0);
    if (chdir("/") != 0) { /* "/" always exists */ }
    setsid();
    umask(0);
    close(0);
    close(1);
    close(2);
    // Keep descriptors 0-2 taken, so no later socket or log file lands on
    // them and receives stray output.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    pid = fork();
    if (pid < 0) {
        fprintf(stderr, "failed to fork daemon: second fork failed\n");
        return 1;
    }
    if (pid > 0) _exit(0);
    umask(022);
    fix_gid();
    fix_uid();
    if (!pidfile.empty() && pid_check(pidfile) != 0) _exit(1);
    umask(027);
    mainloop();
}

// Process start-up: option parsing, the checks of the two input files,
// daemonising, identity switch, the pid file, config() which brings every
// subsystem up in its fixed order, and the accept loop.
//
// Owns: the pid file.

#include "core/main.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <chrono>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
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
#include <strings.h>
#include <unistd.h>

#include "auth/access.h"
#include "auth/negotiate.h"
#include "auth/password_cache.h"
#include "base/connection.h"
#include "base/global.h"
#include "base/mem.h"
#include "base/perflog.h"
#include "base/modules.h"
#include "base/settings.h"
#include "base/stats.h"
#include "base/timers.h"
#include "base/version.h"
#include "cache/icp.h"
#include "config/general.h"
#include "config/sync.h"
#include "config/xml.h"
#include "core/check.h"
#include "core/clientpool.h"
#include "core/interface_core.h"
#include "core/module_loader.h"
#include "core/prefetcher.h"
#include "core/protocol.h"
#include "core/sections.h"
#include "core/signals.h"
#include "core/workers.h"
#include "http/fetch.h"
#include "http/header.h"
#include "http/pages.h"
#include "http/record.h"
#include "log/compat.h"
#include "log/log.h"
#include "log/logentry.h"
#include "log/logwriter.h"
#include "net/filebuf.h"
#include "net/hash.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "policy/limits.h"
#include "ui/interface.h"
#include "ui/status.h"

namespace {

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


void show_help(char** argv) {
    FILE* o = stderr;
    fprintf(o, "\n%s", VELOSTRIM_EDITION);
    fprintf(o, " - VERSION - %s - BUILD - %d", VELOSTRIM_VERSION, VELOSTRIM_BUILD);
    fprintf(o, "\nUsage: %s [options]\n\n", argv[0]);
    fputs(" -c <file>            : location of config file (required)\n", o);
    fputs(" --check              : check the configuration file (-c) against the schema (-s) and exit: 0 when sound\n", o);
    fputs(" -s <file>            : location of section file (required)\n", o);
    fputs(" -l <file>            : file to log activity to (native log)\n", o);
    fputs(" -a <file>            : alternate format log file (access log)\n", o);
    fputs(" -e <file>            : alternate format log file (extended log)\n", o);
    fputs(" -H <hostname>        : proxy's hostname (overrides configuration file)\n", o);
    fputs(" -L <ip:port>         : specify address and port to listen on\n", o);
    fputs(" -M <host:port>       : master host and port to syncronize configuration from (https://host:port: over TLS)\n", o);
    fputs(" -S <sections>        : comma separated list of sections to syncronize from master (default: all sections)\n", o);
    fputs(" -E <sections>        : comma separated list of sections to not syncronize from master (default: none)\n", o);
    fputs(" -I <seconds>         : time interval between syncronization attempts to master\n", o);
    fputs(" -Y <file>            : shared key signing the configuration a master serves and a slave takes\n", o);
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

namespace {

// The options whose argument has parts. Each leaves `result` alone when the
// argument is taken, and sets it to stop when it is not.

void option_listen(const std::string& arg, char** argv, OptionResult& result) {
    std::size_t colon = arg.find(':');
    if (colon == std::string::npos || colon > 15) {
        show_help(argv);
        result = {true, 1};
        return;
    }
    listenip = arg.substr(0, colon);
    listenport = atoi(arg.c_str() + colon + 1);
}

void option_master(const std::string& given, char** argv, OptionResult& result) {
    // "https://host:port" reaches the master over TLS; "http://" may be
    // written out too.
    std::string arg = given;
    if (arg.size() > 8 && !strncasecmp(arg.c_str(), "https://", 8)) {
        arg.erase(0, 8);
        mastertls = 1;
    } else if (arg.size() > 7 && !strncasecmp(arg.c_str(), "http://", 7)) {
        arg.erase(0, 7);
    }
    if (!arg.empty() && arg.back() == '/') arg.pop_back();
    std::size_t colon = arg.find(':');
    if (colon == std::string::npos) return;
    if (colon > 255) {
        show_help(argv);
        result = {true, 1};
        return;
    }
    masterhost = arg.substr(0, colon);
    masterport = atoi(arg.c_str() + colon + 1);
    slave = 1;
}

// 2^n in 32-bit signed arithmetic: n >= 31 gives a size that thread creation
// refuses.
void option_stack_size(const char* arg) {
    int n = atoi(arg);
    int32_t size;
    if (n <= 0)
        size = 1;
    else if (n >= 32)
        size = 0;
    else
        size = static_cast<int32_t>(static_cast<uint32_t>(1) << n);
    max_opt_stack = static_cast<std::size_t>(static_cast<long>(size));
}

void option_buffers(const std::string& arg) {
    std::string parts[2];
    split_colon(arg, parts, 2);
    if (!parts[0].empty()) SND_BUF = atoi(parts[0].c_str());
    if (!parts[1].empty()) RCV_BUF = atoi(parts[1].c_str());
    if (SND_BUF > 8192 || RCV_BUF > 8192) BLOCKSIZE = static_cast<unsigned>(SND_BUF > RCV_BUF ? SND_BUF : RCV_BUF);
}

void option_keepalive(const std::string& arg) {
    std::string parts[3];
    split_colon(arg, parts, 3);
    if (!parts[0].empty()) TCP_KEEPIDLE_TIME = atoi(parts[0].c_str());
    if (!parts[1].empty()) TCP_KEEPINTVL_TIME = atoi(parts[1].c_str());
    if (!parts[2].empty()) TCP_KEEPCNT_COUNTS = atoi(parts[2].c_str());
}

void option_password_cache(const std::string& arg, char** argv, OptionResult& result) {
    std::size_t colon = arg.find(':');
    if (colon == std::string::npos) {
        show_help(argv);
        result = {true, 1};
        return;
    }
    int size = atoi(arg.substr(0, colon).c_str());
    int age = atoi(arg.c_str() + colon + 1);
    // A cache that keeps records needs a bucket for them, and neither number
    // can be negative.
    if (size < 0 || age < 0 || (size == 0 && age > 0)) {
        fprintf(stderr, "-P %s: the password cache needs a size of at least 1 and no negative values\n", arg.c_str());
        result = {true, 1, true};
        return;
    }
    if (size > 0 || age > 0) {
        password_cachesize = size;
        password_cachexpire = age;
        authflag = 0;
    } else {
        authflag = 1;
    }
}

// The options that set a file or a name.
bool option_path(int opt, const char* arg) {
    switch (opt) {
        case 'c': configfile = cut(arg); return true;
        case 's': sectionfile = cut(arg); return true;
        case 'l': logfile = cut(arg); return true;
        case 'a': slogfile = cut(arg); return true;
        case 'e': elogfile = cut(arg); return true;
        case 'r': plogfile = cut(arg, 512); return true;
        case 'p': pidfile = cut(arg); return true;
        case 'u': username = cut(arg); return true;
        case 'g': group = cut(arg); return true;
        case 'H': proxyhost = cut(arg); return true;
        case 'S': syncsections = cut(arg); return true;
        case 'E': nosyncsections = cut(arg); return true;
        case 'Y': synckeyfile = cut(arg); return true;
        case 'x': pamfile = cut(arg); return true;
        case 'K': krbSrvPrinc = cut(arg); return true;
        case 'm':
            moduledir = cut(arg);
            if (moduledir.empty() || moduledir.back() != '/') moduledir = cut((moduledir + "/").c_str());
            return true;
        default: return false;
    }
}

// The options that set a number.
bool option_number(int opt, const char* arg) {
    switch (opt) {
        case 'I': syncinterval = atoi(arg); return true;
        case 'd': loglevel = atoi(arg); return true;
        case 't':
            if (int n = atoi(arg); n <= MAXTHREADS_LIMIT) MAXTHREADS = n;
            return true;
        case 'T': THREAD_TIMEOUT = atoi(arg); return true;
        case 'C': CLIENT_POOL_TIMEOUT = atoi(arg); return true;
        case 'o': overload_factor = atoi(arg); return true;
        case 'J': LOG_SIZE_LIMIT = atoi(arg); return true;
        case 'j': PROCESS_OLD_LOGS = atoi(arg); return true;
        default: return false;
    }
}

}  // namespace

OptionResult parse_options(int argc, char** argv) {
    bool log_given = false;
    optind = 0;  // a fresh scan each call
    int opt;
    OptionResult result;
    while (!result.exit &&
           (opt = getopt(argc, argv, "hvfc:s:l:a:e:r:p:u:g:H:L:M:S:E:I:Y:m:x:K:d:t:z:T:C:o:b:k:P:J:j:")) != -1) {
        const std::string arg = optarg ? optarg : "";
        if (opt == 'l') log_given = true;
        if (option_path(opt, optarg) || option_number(opt, optarg)) continue;
        switch (opt) {
            case 'h':
                show_help(argv);
                return {true, 0};
            case 'v':
                printf("%s - VERSION - %s - BUILD - %d\n", VELOSTRIM_EDITION, VELOSTRIM_VERSION, VELOSTRIM_BUILD);
                fflush(stdout);
                return {true, 0};
            case 'f': daemonize = 0; break;
            case 'L': option_listen(arg, argv, result); break;
            case 'M': option_master(arg, argv, result); break;
            case 'z': option_stack_size(optarg); break;
            case 'b': option_buffers(arg); break;
            case 'k': option_keepalive(arg); break;
            case 'P': option_password_cache(arg, argv, result); break;
            default: break;  // getopt has reported it
        }
    }
    if (result.exit) return result;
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

// Socket totals go to the statistics and the performance log.
void socket_totals(uint64_t bytes_in, uint64_t bytes_out) {
    stat_socket_totals(bytes_in, bytes_out);
    performance_log.set_bytes_in(bytes_in);
    performance_log.set_bytes_out(bytes_out);
}

// What the performance log reads rather than being fed: the thread table
// and the two pools' sizes.
void performance_sample(unsigned counts[5]) {
    int report[5] = {};
    thread_report(report);
    for (int i = 0; i < 5; i++) counts[i] = report[i] > 0 ? static_cast<unsigned>(report[i]) : 0;
    if (!global) return;
    if (global->clientpool) performance_log.set_clients_in_pool(global->clientpool->size());
    if (global->serverpool) performance_log.set_connection_pool_size(global->serverpool->size());
}

}  // namespace

// The process-wide state record owns pools and caches of every layer, so it
// is made and freed only up here.
GLOBAL::GLOBAL() : dnscache(hash_create<std::string>(static_cast<int>(DNSCACHE_BUCKETS))) {}
GLOBAL::~GLOBAL() = default;

// --check: the sections are built from the schema and the configuration
// file read against them; nothing listens, no thread starts. 0 when the
// file is sound, 1 with every problem on standard error, 2 when there is
// nothing to check.
int check_run() {
    if (configfile.empty() || config_source_is_url(configfile)) {
        fprintf(stderr, "--check needs a configuration file (-c file)\n");
        return 2;
    }
    sectionxml = new pugi::xml_document();
    pugi::xml_parse_result parsed = sectionxml->load_file(sectionfile.c_str());
    if (!parsed) {
        fprintf(stderr, "%s: does not parse: %s at offset %zu\n", sectionfile.c_str(), parsed.description(),
                static_cast<std::size_t>(parsed.offset));
        return 1;
    }
    global = new GLOBAL();
    sections_create();
    const std::vector<std::string> problems = config_check(configfile);
    for (const std::string& p : problems) fprintf(stderr, "%s: %s\n", configfile.c_str(), p.c_str());
    if (!problems.empty()) {
        fprintf(stderr, "%s: %zu problem%s\n", configfile.c_str(), problems.size(), problems.size() == 1 ? "" : "s");
        return 1;
    }
    printf("%s: configuration OK (%zu sections)\n", configfile.c_str(), Section::map.size());
    return 0;
}

void config() {
    // After a daemon's forks the main thread is a new one.
    {
        std::lock_guard<std::mutex> guard(threadlistlock);
        if (!threads.empty()) threads[0].thread = pthread_self();
    }
    global = new GLOBAL();
    global->logbuffer = std::make_unique<LOGBUFFER>();
    global->logbuffer->capacity = 1000;
    logbuffer_install(global->logbuffer.get());

    gmtoffset = compute_gmtoffset();

    // OpenSSL 3 locks for itself and seeds its generator from the system.
    OPENSSL_init_ssl(0, nullptr);

    // Statistics and the interface's login key exist before any request.
    globalstats_init();
    performance_log.start();
    socket_totals_hook = socket_totals;
    performance_log_sampler_install(performance_sample);
    interface_init();
    interface_connections_install(interface_page_connections);
    raw_page_install(show_filebuf);
    exchange_page_install(show_exchange_page);

    create_feedlog();


    {
        // Option parsing has made sure the size is at least 1.
        std::unique_lock<std::shared_mutex> guard(global->password_cache_lock);
        global->password_cache = password_cache_create(password_cachesize);
    }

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

    // A configuration named by URL is fetched with the internal client.
    config_fetch_install(fetch_configuration);
    if (!configfile.empty()) config_load(3, configfile);

    // A slave takes its master's configuration before any listener opens.
    if (!synckeyfile.empty()) {
        std::string why;
        if (!sync_key_load(synckeyfile, why)) {
            putlog(LOG_ERROR | LOG_SYNC, "shared key not loaded: %s", why.c_str());
            fatal_stop("src/main", __LINE__, "config");
        }
    }
    if (slave) {
        config_sync_warn();
        config_sync_fetch_install(fetch_master_configuration);
        config_sync_attempt();
    }

    run_hooks(HOOK_STARTUP, nullptr, nullptr);

    // Kerberos for Negotiate: the acceptor credentials are acquired now,
    // as the run user, so a key table or replay cache it cannot use shows
    // at start-up.
    if (!krbSrvPrinc.empty() || (access_section && access_section->is_ntlm_enabled())) {
        if (setup_gss_service_name() != 0)
            putlog(LOG_ERROR | LOG_SECURITY, "GSS_API: Acquire Credentials failed");
    }

    putlog(LOG_NETWORK, "proxy hostname: %s", proxy_hostname().c_str());

    // The URL blacklist's lists are in place before the first listener
    // opens: no request is answered without them.
    if (urlbl_section) urlbl_section->load();
    // The category cache's files are in before any request is taken.
    cprofiles_load_at_start();

    // A listener that fails is logged; start-up goes on with the others.
    if (listenport != 0 || !listenip.empty()) net_listen(listenport, listenip.c_str());
    network_section->check();

    timers_add(global->timers.get(), 60, TIMER_REPEAT, dnscache_clean, nullptr);
    // Transfer-limit windows that are over start again from zero.
    timers_add(global->timers.get(), 1, TIMER_REPEAT, limits_reset, nullptr);
    timers_add(global->timers.get(), password_cachexpire, TIMER_REPEAT, password_cache_clean, nullptr);
    if (PROCESS_OLD_LOGS == 1) timers_add(global->timers.get(), 60, TIMER_REPEAT, zip_files, nullptr);
    // The timer only wakes the sync thread: a silent master never holds it.
    if (slave) timers_add(global->timers.get(), syncinterval > 0 ? syncinterval : 60, TIMER_REPEAT, config_sync, nullptr);

    prefetch_threads_start();
    if (thread_create_internal(serverpool_clean, global->serverpool.get()) < 0) vlstrm_assert_fail();
    if (thread_create_internal(icp_thread, nullptr) < 0) vlstrm_assert_fail();
    if (thread_create_internal(CacheSection::unlink_thread, nullptr) < 0) vlstrm_assert_fail();
    if (thread_create_internal(clientpool_thread, global->clientpool.get()) < 0) vlstrm_assert_fail();
    if (thread_create_internal(timer_thread, nullptr) < 0) vlstrm_assert_fail();
    if (thread_create_internal(performance_check, nullptr) < 0) vlstrm_assert_fail();
    if (thread_create_internal(cprofiles_cachedump, nullptr) < 0) vlstrm_assert_fail();
    if (slave && thread_create_internal(config_sync_thread, nullptr) < 0) vlstrm_assert_fail();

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
    // From here on the logs are written by their own thread; an exit()
    // still writes what it holds.
    log_writer_start();
    std::atexit(log_writer_flush);
    for (;;) {
        CONNECTION_T* c = connection_new();
        if (!net_accept(-1, c)) {
            connection_free(c);
            // Without a time limit nothing comes back only when accepting
            // failed (descriptors exhausted, a client gone at once) or the
            // listeners were closed: pause briefly instead of spinning on a
            // listener that stays ready.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        c->clientid = clientid_next();
        performance_log.set_connections_handled(c->clientid);
        log_set_thread_clientid(c->clientid);
        putlog(LOG_NETWORK, "accepted connection from %s on %s:%d", c->ip.c_str(), c->interface.c_str(),
               static_cast<int>(c->port));
        log_set_thread_clientid(0);
        // The pool owns the connection from here on.
        global->clientpool->Add(c);
    }
}

int velostrim_main(int argc, char** argv) {
    memory_allocator_setup();
    srand(static_cast<unsigned>(time(nullptr)) + static_cast<unsigned>(getpid()));
    std::set_new_handler(out_of_memory);

    if (argc < 2) {
        show_help(argv);
        return 0;
    }
    // --check, the one long option, is taken out before the short ones are read.
    bool check_only = false;
    std::vector<char*> args(argv, argv + argc);
    for (auto it = args.begin() + 1; it != args.end();) {
        if (!strcmp(*it, "--check")) {
            check_only = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    OptionResult r = parse_options(static_cast<int>(args.size()), args.data());
    if (r.fatal) fatal_stop("src/main", __LINE__, "parse_options");
    if (r.exit) return r.status;
    threads_init();

    // Values given on the command line (a master's address, paths) should not
    // show in process listings.
    for (int i = 1; i < argc; i++) memset(argv[i], 0, strlen(argv[i]));

    struct stat st;
    if (!configfile.empty()) {
        // A URL (a ':' between two non-empty parts) is fetched at start-up.
        if (!config_source_is_url(configfile) && stat(configfile.c_str(), &st) != 0) {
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
    if (check_only) return check_run();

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

// The process-wide settings and their defaults.
//
// Owns: every setting (see base/settings.h). No locks: settings are written
// only before other threads run.

#include "base/settings.h"

#include "log/log.h"

std::string configfile;
std::string sectionfile;
std::string plogfile;
std::string pidfile;
std::string username;
std::string group;
std::string proxyhost;
std::string listenip;
int listenport;
std::string masterhost;
int masterport;
int mastertls;
std::string synckeyfile;
int slave;
std::string syncsections;
std::string nosyncsections;
int syncinterval;
std::string moduledir;
std::string pamfile;
std::string krbSrvPrinc;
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
unsigned clientid;
int gmtoffset;

namespace {
constexpr const char* DEFAULT_PLOGFILE = "/opt/velostrim/velostrim/logs/performance/performance.log";
constexpr const char* DEFAULT_MODULEDIR = "/opt/velostrim/modules/";
}  // namespace

namespace {

// The settings of this unit (the logs' have their own).
void defaults() {
    configfile.clear();
    sectionfile.clear();
    plogfile = DEFAULT_PLOGFILE;
    pidfile.clear();
    username.clear();
    group.clear();
    proxyhost.clear();
    listenip.clear();
    listenport = 0;
    masterhost.clear();
    masterport = 0;
    mastertls = 0;
    synckeyfile.clear();
    slave = 0;
    syncsections.clear();
    nosyncsections.clear();
    syncinterval = 60;
    moduledir = DEFAULT_MODULEDIR;
    pamfile = DEFAULT_PAMFILE;
    krbSrvPrinc.clear();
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
    clientid = 1;
    gmtoffset = 0;
}

// Settings hold their defaults before main() runs. Only this unit's: the
// logs' are initialised in their own unit, which may not be ready yet.
struct SettingsInit {
    SettingsInit() { defaults(); }
} settings_init;

}  // namespace

void settings_reset() {
    log_settings_reset();
    defaults();
}

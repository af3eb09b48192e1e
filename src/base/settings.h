#pragma once
// The process-wide settings: the command-line values, thread limits,
// time-outs and buffer sizes, with their defaults.
//
// Written only by option parsing (core/main), before any other thread runs,
// and read freely afterwards by every subsystem. The settings of the logs
// (their files, the level, the foreground switch, the size limit and what
// happens to old files) are the error log's (log/log.h); settings_reset
// restores those too.

#include <cstddef>
#include <string>

// Command-line settings. Texts keep the fixed sizes of the command line: a
// longer value is cut to the size minus one.
constexpr std::size_t SETTING_TEXT_SIZE = 256;
extern std::string configfile;
extern std::string sectionfile;
extern std::string plogfile;
extern std::string pidfile;
extern std::string username;
extern std::string group;
extern std::string proxyhost;
extern std::string listenip;
extern int listenport;
extern std::string masterhost;
extern int masterport;
// The master is reached over TLS (-M https://host:port), its certificate
// checked by the internal client.
extern int mastertls;
extern int slave;
// File holding the key that signs the configuration a master serves and
// that a slave requires (-Y); empty: none.
extern std::string synckeyfile;
extern std::string syncsections;
extern std::string nosyncsections;
extern int syncinterval;
extern std::string moduledir;
extern std::string pamfile;
extern std::string krbSrvPrinc;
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
extern unsigned clientid;
extern int gmtoffset;

constexpr int MAXTHREADS_LIMIT = 16384;
constexpr const char* DEFAULT_PAMFILE = "velostrim";

// Restores every setting to its default (start-up state; used by tests).
void settings_reset();

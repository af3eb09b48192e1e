#pragma once
// The access-log record (LogEntry) that travels with a connection, its two
// line formats, the access log (-a) and extended log (-e) files, and the
// category feed built from the access log at start-up.
//
// Locks: slogfile_lock (access log), elogfile_lock (extended log); never
// held together with each other or with any other log lock.

#include <cstdint>
#include <string>
#include <sys/time.h>

struct LogEntry {
    int cache_code = 0;
    int peer_code = 0;
    std::string client = "-";
    struct timeval start {};
    struct timeval end {};
    int status = 0;
    uint64_t size = 0;
    std::string method;
    std::string url = "-";
    std::string username = "-";
    std::string peer_host = "-";
    std::string mime = "-";
    std::string user_agent = "-";
    std::string referer = "-";
    std::string filter_name = "-";
    std::string filter_reason = "-";
    std::string profiles = "-";
    std::string interface_ip;
    std::string interface_port;
    unsigned client_id = 0;

    LogEntry() { Reset(); }

    // Start of a request: new start time, codes, status and size cleared,
    // the per-request texts back to "-". Client, user and agent texts stay.
    void Reset();
    void set_cachecode(int code) { cache_code = code; }
    void set_peercode(int code) { peer_code = code; }
    const char* cachecode() const;
    const char* peercode() const;

    // The two line formats; each sets `end` to now.
    std::string Build();
    std::string apache_Build();
    // Append the record to the access log / the extended log.
    void Write();
    void apache_Write();
};

// Closes both access logs and applies the old-log policy (SIGUSR1).
void accesslog_rotate();

// Writes the category feed file (-l given: the access log path + ".cpfeed")
// with the hosts of up to 10001 access-log records.
void create_feedlog();

#pragma once
// The access-log record (LogEntry) that travels with a connection, its two
// line formats, the access log (-a) and extended log (-e) files, and the
// category feed built from the access log at start-up. Also how text from
// outside (clients, origins, scanners) is written into a log line: escaped,
// so that it can neither break a record nor forge one, and URLs without
// their passwords.
//
// Locks: slogfile_lock (access log), elogfile_lock (extended log); never
// held together with each other or with any other log lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/time.h>

// How a text goes into a log line: a backslash becomes "\\", and a byte
// below 0x20 or DEL becomes "\xHH" (two lower-case hexadecimal digits);
// bytes from 0x80 up stay as they are. LOG_FIELD_QUOTED also escapes the
// double quote ("\""): the text of a field in double quotes. LOG_FIELD_WORD
// also escapes the double quote and the blank ("\x20") and writes an empty
// text as "-": a field delimited by blanks.
enum LogFieldKind { LOG_FIELD_PLAIN, LOG_FIELD_QUOTED, LOG_FIELD_WORD };
void log_field_append(std::string& out, std::string_view text, LogFieldKind kind);
std::string log_field(std::string_view text, LogFieldKind kind);

// A URL as every log shows it: the password of its user information
// becomes "*" ("http://user:secret@host/" is shown "http://user:*@host/");
// the user name and the rest stay as written. Takes an absolute URL or an
// authority-form target ("user:pw@host:443"). The authority starts after
// the first "://" (from the start when there is none before any '/', '?' or
// '#') and ends at the first '/', '?' or '#', as the request parser reads
// it, so an '@' in the path or query is never taken for user information.
// Everything before the authority's last '@' is user information and
// everything after its first ':' the password: an empty password is shown
// as "*" as well, a password with a raw '@' is hidden whole, and
// percent-encoded credentials are masked as written, without decoding. Text
// without a password comes back unchanged.
std::string log_url_text(std::string_view url);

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
    bool written = false;  // the request's record is out (log_write writes one per request)

    LogEntry() { Reset(); }

    // Start of a request: new start time, codes, status and size cleared,
    // the per-request texts back to "-", no record written yet. Client,
    // user and agent texts stay.
    void Reset();
    void set_cachecode(int code) { cache_code = code; }
    void set_peercode(int code) { peer_code = code; }
    const char* cachecode() const;
    const char* peercode() const;

    // The two line formats; each sets `end` to now. Every text field is
    // written with log_field (the URL and the Referer through log_url_text
    // first), so a record always has its fields whatever the texts hold.
    std::string Build();
    std::string apache_Build();
    // Append the record to the access log / the extended log.
    void Write();
    void apache_Write();
};

// Closes both access logs and applies the old-log policy (SIGUSR1).
void accesslog_rotate();

// Writes the category feed file (-l given: the access log path + ".cpfeed")
// with the hosts of up to 10001 access-log records (refused requests left out).
void create_feedlog();

#pragma once
// What the antivirus daemon scanners share: the family's section base (the
// enabled switch, the default template and the scan entries chosen by
// profile), the decision to buffer a response for scanning, the scan of a
// buffered body with no section lock held, the virus page that replaces an
// infected response, the "scanned clean" mark on cache objects, and the
// small tools every daemon dialogue uses (connections, writes and reads
// bounded by deadlines, temporary files the daemon can read).
//
// Each member (clamav, fprot, kaspersky, sophie) derives its section from
// AntivirusSection and supplies the dialogue with its daemon as a ScanJob.
//
// A daemon that cannot be reached or whose answer is not understood lets
// the response through unscanned. Only a scan that read the whole body and
// got a definite clean answer marks the response's cache object as scanned
// clean (CACHE_CLEAN); such an object is not scanned again when served from
// the cache.
//
// Locks: each member's own section lock is taken only by loading and the
// editor; update() runs under its write side and publishes the member's
// entries and daemon address as an immutable snapshot. The entry is chosen
// from a snapshot, and the daemon is talked to, and the virus page sent,
// with no section lock held. The cache takes its own mutex for the mark.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/modules.h"
#include "config/profile_match.h"
#include "config/section.h"

struct CONNECTION_T;
class Filebuf;

// Longest virus name taken from a daemon's answer into pages and logs.
constexpr std::size_t VIRUS_NAME_MAX = 128;

// What one scan found.
enum class ScanVerdict {
    Clean,   // the daemon read the whole body and found nothing
    Virus,   // the daemon named a virus
    Failed,  // no definite answer: the response passes, unmarked
};

struct ScanResult {
    ScanVerdict verdict = ScanVerdict::Failed;
    std::string virus;  // with Virus: the name, already made safe (antivirus_name_clean)
};

// A daemon's text made fit for a page, a log line and a template variable:
// control bytes become '_', cut to VIRUS_NAME_MAX bytes.
std::string antivirus_name_clean(std::string_view name);

// One scan entry of a member.
struct AntivirusEntry {
    EntryProfiles common;
    std::string template_name;  // empty: the section's, else "virus"
    int archivedepth = 0;       // F-Prot only
    uint32_t scanflags = 0;     // F-Prot only
};

// Where a member's daemon is reached: the fields each member uses of it.
struct DaemonPlace {
    std::string socket;  // a UNIX socket path
    std::string host;    // a host name or address (ClamAV: or a socket path starting with "/")
    int port = 0;
};

// A member's configuration at one moment (see Snapshot).
struct AntivirusConfig {
    bool enabled = false;
    std::string template_name;  // the section's page; empty: "virus"
    std::vector<AntivirusEntry> entries;
    DaemonPlace daemon;

    // The first enabled entry whose profile lists fit `c`, or null; null
    // too when the section is off or the connection bypasses antivirus.
    const AntivirusEntry* find(const CONNECTION_T* c) const;
};

// The dialogue with a daemon for one body, built from a snapshot with
// copies of what it needs.
class ScanJob {
public:
    virtual ~ScanJob() = default;
    // Scans `body` for `c` (whose ctimeout and timeout bound every wait).
    // Logs the member's own lines. Never answers the client.
    virtual ScanResult run(CONNECTION_T* c, const Filebuf& body) = 0;
};

class AntivirusSection : public Section {
public:
    // The member's schema as its code reads it: the globals and the scan
    // entries (checked when the section is built), and the positions of the
    // section's enabled switch and template, and of an entry's enabled flag,
    // comment, LDAP profiles (-1: none), profiles and template.
    struct Layout {
        std::span<const FieldSpec> globals;
        std::span<const FieldSpec> entries;
        std::size_t g_enabled, g_template;
        std::size_t e_enabled, e_comment;
        int e_ldapprofiles;
        std::size_t e_profiles, e_template;
    };
    // `scanner`: the name pages, logs and the access log give the member
    // ("ClamAV", "F-Prot", ...). Checks the schema against `layout` (the
    // entries are the subsection "scan"). Registers the member's two
    // processors, `buffcheck` as a buffer check and `respcheck` as a
    // response check (see ProcessorRegistration).
    AntivirusSection(std::string name, std::string scanner, Layout layout, processor_function buffcheck,
                     processor_function respcheck);

    // Publishes a new snapshot of the entries and the member's own options
    // (daemon_read, entry_extra). Caller holds the write lock.
    void update() final;

    // A copy of the snapshot's entry for `c` (AntivirusConfig::find), or
    // none.
    std::optional<AntivirusEntry> find(const CONNECTION_T* c) const;
    // Whether the response must be buffered for a scan: an entry applies,
    // and it is not a copy served from the cache (CONN_STORE clear) that is
    // already marked scanned clean (then "<scanner>: cached file already
    // checked for viruses" is logged).
    bool check_match(CONNECTION_T* c) const;
    // Scans the buffered body when check_match says so and, on a virus,
    // answers with the virus page: the variables AVSCANNER and VIRUSNAME,
    // FILTER "Antivirus" and REASON the name; the record's filter name the
    // scanner's, its reason the name, TCP_DENIED, DIRECT, peer "velostrim",
    // status 403; the entry's template (else the section's, else "virus")
    // with status 200. A clean answer marks the cache object. True when
    // blocked (the caller writes the record).
    bool check_and_block(CONNECTION_T* c, Filebuf* body);

    const std::string& scanner_get() const { return scanner_; }

protected:
    // The member's own globals and entry fields; caller holds the write lock.
    virtual void daemon_read(DaemonPlace& /*daemon*/) const {}
    virtual void entry_extra(const FieldVector& /*fields*/, AntivirusEntry& /*entry*/) const {}
    // The dialogue for one body with `entry`, reaching the daemon at
    // `daemon` (both from one snapshot). Null when the member is not
    // configured to talk to a daemon.
    virtual std::unique_ptr<ScanJob> job_make(const DaemonPlace& daemon, const AntivirusEntry& entry) const = 0;

private:
    bool cached_clean(CONNECTION_T* c) const;

    const std::string scanner_;
    const Layout layout_;
    Snapshot<AntivirusConfig> config_;
    ProcessorRegistration registration_;
};

// The processors' common bodies: 0 for web-interface requests and for a
// section that does not exist.
int antivirus_buffcheck(AntivirusSection* section, CONNECTION_T* c);
int antivirus_respcheck(AntivirusSection* section, CONNECTION_T* c, Filebuf* body);

// ------------------------------------------------------------ daemon tools

using Deadline = std::chrono::steady_clock::time_point;
Deadline deadline_after(int seconds);

// One connection to a daemon, closed on destruction. Writes never raise
// SIGPIPE; every wait ends at its deadline.
class DaemonSocket {
public:
    DaemonSocket() = default;
    explicit DaemonSocket(int fd) : fd_(fd) {}
    ~DaemonSocket();
    DaemonSocket(DaemonSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DaemonSocket& operator=(DaemonSocket&& other) noexcept;
    DaemonSocket(const DaemonSocket&) = delete;
    DaemonSocket& operator=(const DaemonSocket&) = delete;

    // A UNIX stream socket connected to `path` within `timeout` seconds;
    // not open() on failure (errno says why).
    static DaemonSocket connect_unix(const std::string& path, int timeout);
    // A TCP connection (net_connect); *code receives net_connect's result.
    static DaemonSocket connect_tcp(const std::string& host, int port, int timeout, int* code = nullptr);

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    enum class Sent { Ok, Closed, Timeout, Error };
    // Writes all bytes. Closed: the peer closed or reset the connection
    // (EPIPE, ECONNRESET), which may still have sent an answer first.
    Sent send_all(std::string_view bytes, Deadline deadline);
    // Reads one line of at most `max` bytes (the line feed and a carriage
    // return before it removed) into `line`. False when the peer closed
    // before a line feed with nothing read, on an error or at the deadline;
    // a line cut at `max`, or ended by the close, is returned as it is.
    bool read_line(std::string& line, std::size_t max, Deadline deadline);

private:
    bool wait(short events, Deadline deadline);
    int fd_ = -1;
    std::string pending_;  // bytes read past the last line
};

// A temporary copy of a body for a daemon that reads files: a directory of
// its own (mode 0711: its entries cannot be listed) in `tempdir`, holding
// one file (mode 0644, readable by the daemon's user) under an unguessable
// name. Both are removed on destruction, on every path.
class ScanFile {
public:
    // Creates the directory and writes `body`; ok() false on failure
    // (logged).
    ScanFile(const std::string& tempdir, const Filebuf& body, const char* scanner);
    ~ScanFile();
    ScanFile(const ScanFile&) = delete;
    ScanFile& operator=(const ScanFile&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string base_name() const;
    uint64_t size() const { return size_; }
    // Removes the file and its directory now.
    void remove();

private:
    std::string dir_;
    std::string path_;
    uint64_t size_ = 0;
};

// The directory temporary files go to: the general section's, else "/tmp".
std::string antivirus_tempdir();

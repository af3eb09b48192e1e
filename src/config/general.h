#pragma once
// The general settings ("general": the proxy's host name, temporary
// directory, HTML line length, upstream pool limits, the idle time-out of
// CONNECT tunnels, and per-profile
// timeouts, buffering limits, CONNECT ports, compression and forwarding
// headers) and the FTP gateway settings ("ftp").
//
// Locks: each section's own reader/writer lock (lock mode 0), taken only
// by loading and the editor; update() runs under its write side and
// publishes the typed configuration as an immutable snapshot (Snapshot,
// config/section.h). Every getter reads the current snapshot with no
// section lock held.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/profile_match.h"
#include "config/regexp.h"
#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;

// Values a connection gets when no general entry applies to it.
constexpr int GENERAL_DEFAULT_TIMEOUT = 60;
// Seconds a CONNECT tunnel may stay idle when the configuration does not
// say (a configuration written before the setting existed).
constexpr int GENERAL_DEFAULT_TUNNEL_TIMEOUT = 600;

// One "settings" entry of the general section, in field order.
struct General {
    int enabled = 0;
    std::string comment;
    StringList ldapprofiles;
    StringList profiles;
    int ctimeout = GENERAL_DEFAULT_TIMEOUT;
    int timeout = GENERAL_DEFAULT_TIMEOUT;
    int keeptimeout = GENERAL_DEFAULT_TIMEOUT;
    uint32_t maxdbuffer = 0;
    uint32_t maxubuffer = 0;
    int bufferwait = 0;
    PortRangeList cportrange;
    std::string encodemime;
    int compressout = 0;
    int compressin = 0;
    int xforwardedfor = 0;
    int via = 0;
    RegexPtr encodemime_regex;  // null when `encodemime` is empty or does not compile
};

// The general section's configuration at one moment (see Snapshot).
struct GeneralConfig {
    std::string hostname;
    std::string tempdir;
    int linelength = 0;
    int poolsize = 0;
    int pooltimeout = 0;
    int tunneltimeout = 0;
    std::vector<General> list;  // entry order

    // The first enabled entry passing the common entry test, or null.
    const General* find(const CONNECTION_T* c) const;
};

class GeneralSection : public Section {
public:
    // Builds the section from its schema declaration (a declaration without
    // the fields this class reads, by name and type, is a fatal stop) and
    // publishes the schema's defaults.
    GeneralSection();
    // Notes whether the document about to be loaded names `tunneltimeout`:
    // a missing global loads as 0, which would mean no limit.
    void prepare(pugi::xml_document& document, int replace) override;
    // Publishes a new snapshot: the globals, and the entry list from the
    // first subsection's entries, in order, compiling each non-empty
    // `encodemime` (case-insensitive). After a load whose document did not
    // name `tunneltimeout`, sets it to GENERAL_DEFAULT_TUNNEL_TIMEOUT.
    // Caller holds the write lock.
    void update() override;

    // The current snapshot; never null.
    std::shared_ptr<const GeneralConfig> config() const { return config_.get(); }

    // Globals, each read from the current snapshot.
    std::string hostname_get() const;
    std::string tempdir_get() const;
    int linelength_get() const;
    int poolsize_get() const;
    int pooltimeout_get() const;
    // Seconds a CONNECT tunnel may stay without traffic either way before
    // it is closed; 0 (also for a negative setting): no limit.
    int tunneltimeout_get() const;

    // Per-connection values: the first enabled entry, in entry order, that
    // passes the common entry test for `c` decides; without one, the
    // default shown. The three timeouts (default 60) are also stored in the
    // connection's member of the same name.
    int ctimeout_get(CONNECTION_T* c) const;
    int timeout_get(CONNECTION_T* c) const;
    int keeptimeout_get(CONNECTION_T* c) const;
    uint32_t maxdbuffer_get(const CONNECTION_T* c) const;     // default 0
    uint32_t maxubuffer_get(const CONNECTION_T* c) const;     // default 0
    int bufferwait_get(const CONNECTION_T* c) const;          // default 0 (no limit)
    int compressout_get(const CONNECTION_T* c) const;         // default 0
    int compressin_get(const CONNECTION_T* c) const;          // default 0
    int xforwardedfor_get(const CONNECTION_T* c) const;       // default 0
    int via_get(const CONNECTION_T* c) const;                 // default 0
    // 1 when no entry applies; otherwise whether the entry's port ranges
    // hold `port` (an empty list holds every port).
    int cportrange_check(const CONNECTION_T* c, int port) const;
    // 1 when an entry applies and its expression matches `content_type`;
    // 0 otherwise (no entry, or an empty expression).
    int encodemime_check(const CONNECTION_T* c, const std::string& content_type) const;

    // Refreshes the connection's three timeouts from the entry that applies
    // to it now; one snapshot for all three.
    void timeouts_refresh(CONNECTION_T* c) const;

private:
    // Cleared by prepare() for a document without `tunneltimeout`, set
    // again by the update() that follows.
    std::atomic<bool> tunneltimeout_given_{true};
    Snapshot<GeneralConfig> config_;
};

// The FTP section's configuration at one moment (see Snapshot).
struct FtpConfig {
    int passive = 0;
    int timeout = 0;
    std::string ftpuser;
    std::string ftppassword;
    int sortorder = 0;
    int sortfield = 0;
};

class FtpSection : public Section {
public:
    // Checks the globals against the fields read and publishes the
    // schema's defaults.
    FtpSection();
    // Publishes a new snapshot of the globals. Caller holds the write lock.
    void update() override;

    int passive_get() const;
    int timeout_get() const;
    int sortorder_get() const;
    int sortfield_get() const;
    // User name and password sent when a request names no user.
    std::string ftpuser_get() const;
    std::string ftppassword_get() const;

private:
    Snapshot<FtpConfig> config_;
};

extern GeneralSection* general_section;
extern FtpSection* ftp_section;

// The proxy's host name: the one given on the command line (-H) when there
// is one, else the configured one (empty before the general section exists).
std::string proxy_hostname();

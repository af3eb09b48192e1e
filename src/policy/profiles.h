#pragma once
// Profiles: the "profiles" section, whose entries add names to a request's
// profile list and remove them, by the request's URL, port, URL commands and
// header, the response's type and header, the user's lists, the proxy's
// host name and the local time. Every policy section chooses its entries by
// the list built here; the list, joined, is the profile column of the
// extended access log.
//
// Also the configured pattern (Pattern) that policy entries keep compiled.
//
// Locks: the section's own reader/writer lock is taken only by loading and
// the editor; update() runs under its write side and publishes the entries
// as an immutable snapshot, which profiles_update() reads with no section
// lock held.

#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "config/regexp.h"
#include "config/section.h"
#include "config/values.h"
#include "http/misc.h"

struct CONNECTION_T;

// A configured regular expression: its text and its compiled form, made
// once when the entry is built (case-insensitive). An empty text, or one
// that does not compile (logged by reg_compile), sets no condition. Copying
// compiles the text again, so every copy owns its pattern.
class Pattern {
public:
    Pattern() = default;
    explicit Pattern(std::string text);
    Pattern(const Pattern& other) : Pattern(other.text_) {}
    Pattern& operator=(const Pattern& other);
    Pattern(Pattern&&) noexcept = default;
    Pattern& operator=(Pattern&&) noexcept = default;

    // Whether the pattern is a condition at all.
    bool set() const { return regex_ != nullptr; }
    // Whether it matches somewhere in `text` (text up to its first NUL).
    // Only for a set pattern.
    bool matches(const std::string& text) const { return reg_exec(regex_.get(), text.c_str()) == 0; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    RegexPtr regex_;
};

// One entry of the section, fields in configuration order.
struct Profile {
    bool enabled = false;
    std::string comment;
    bool logprofiles = false;     // log each name added or removed
    StringList ldapprofiles;      // against the connection's ldap_profiles
    StringList profiles;          // against the connection's profiles
    Pattern protocol;             // the URL's scheme
    Pattern host;                 // the URL's host
    Pattern file;                 // the URL's path
    Pattern mime;                 // the response's Content-Type, parameters included
    PortRangeList port;           // the URL's port; empty: any
    StringList urlcommands;       // one of these URL commands; empty: any request
    Pattern proxyhost;            // the proxy's own host name
    Pattern requestheader;        // the whole request header
    Pattern responseheader;       // the whole response header
    tm_partial start;             // time window: the first values of the active fields
    tm_partial end;               // and their last values
    bool recurring = true;        // true: each component on its own; false: one span
    StringList addprofiles;
    StringList removeprofiles;

    // The entry of a configured item (fields by position). Caller holds the
    // section's lock.
    static Profile from_fields(const FieldVector& fields);

    // Whether the time window holds at `now` (local time). No active
    // component: always. Recurring: every date component within its bounds
    // on its own, hour and minute together as a time of day. Otherwise the
    // active components, in the order year, month, day of month, weekday,
    // hour, minute, form one date compared with each bound. Neither wraps:
    // a window whose start lies after its end holds at no time.
    bool in_window(const struct tm& now) const;

    // Whether every condition holds for the connection at `now`.
    // `proxy_host` is the proxy's own host name (needed only when
    // `proxyhost` is set). Conditions on the response fail while there is
    // none.
    bool applies(const CONNECTION_T* c, const struct tm& now, const std::string& proxy_host) const;
};

// Time windows of policy entries (a profile's time of day, a cookie entry's
// expiry dates). An optional range field of the window: its first value into
// `start`, its last into `end`, both taking part only when the field is
// active; `offset` is taken off both (a year kept as years since 1900, as
// struct tm has it). Caller holds the section's lock.
void time_window_field(const Field& f, tm_partial::field& start, tm_partial::field& end, int offset = 0);
// Whether `when` lies in the window: recurring, each date component within
// its bounds on its own and hour and minute together as a time of day;
// otherwise the active components form one date compared with each bound.
bool time_window_holds(const struct tm& when, const tm_partial& start, const tm_partial& end, bool recurring);

// Longest profile text of the access-log record.
constexpr std::size_t PROFILES_LOG_MAX = 2045;

// The names joined with ",". A list longer than `limit` characters is cut
// after the last whole name that fits; a name is never cut.
std::string profiles_join(const std::vector<std::string>& names, std::size_t limit = PROFILES_LOG_MAX);

// The section's configuration at one moment (see Snapshot).
struct ProfileConfig {
    std::vector<Profile> entries;  // configuration order
    bool proxyhost_used = false;   // some entry tests the proxy's host name
};

class ProfileSection : public Section {
public:
    // Checks the schema's fields against those read.
    ProfileSection();

    // Publishes a new snapshot of the entries built from the items, their
    // patterns compiled. Caller holds the write lock.
    void update() override;

    // Applies every entry, in configuration order, to the connection's
    // profile list at the current local time: an entry whose conditions
    // all hold appends each of its `addprofiles` names not yet in the list
    // and then removes every occurrence of each `removeprofiles` name; each
    // entry sees the list as the entries before it left it. With
    // `logprofiles`, "Added Profile: <name>" is logged for each name
    // appended and "Removed Profile: <name>" for each name to remove
    // (present or not). The list is never emptied here. Then the category
    // entries run (cprofiles_second), and the joined list is stored as the
    // access-log record's profiles. Reads a snapshot.
    void profiles_update(CONNECTION_T* c);
    // The same at the local time `now` (the clock passed in).
    void profiles_update(CONNECTION_T* c, const struct tm& now);

private:
    Snapshot<ProfileConfig> config_;
};

// The section, created at start-up and never freed.
extern ProfileSection* profile_section;

// Runs the section's profiles_update for `c` (nothing before the section
// exists). The request pipeline and the access setup call this; start-up
// installs it as the exchange's response-profiles function.
void profiles_update(CONNECTION_T* c);

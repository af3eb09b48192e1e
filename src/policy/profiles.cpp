// Profiles: the "profiles" section's entries, their conditions and time
// windows, and the run that applies them to a request's profile list.
//
// Owns: the section's entry list (an immutable snapshot, replaced whole by
// update()) and the process-wide section pointer (written once at
// start-up).

#include "policy/profiles.h"

#include <algorithm>
#include <mutex>

#include "base/connection.h"
#include "config/general.h"
#include "config/profile_match.h"
#include "policy/cprofiles.h"
#include "http/header.h"
#include "log/log.h"
#include "log/logentry.h"

// Set once at start-up; the free profiles_update() further down does nothing while it is still
// null.
ProfileSection* profile_section = nullptr;

// ---------------------------------------------------------------- Patterns

Pattern::Pattern(std::string text) : text_(std::move(text)) {
    // An empty text leaves regex_ null, so set() is false and the entry has no condition here;
    // otherwise the text is compiled once, case-insensitive.
    if (!text_.empty()) regex_.reset(reg_compile(text_.c_str(), REG_FLAG_ICASE));
}

// Builds a fresh Pattern from the other's text and move-assigns it, so the target compiles its own
// regex and never shares the other's compiled form.
Pattern& Pattern::operator=(const Pattern& other) {
    if (this != &other) *this = Pattern(other.text_);
    return *this;
}

// ---------------------------------------------------------------- Entries

namespace {

// Field positions of an entry.
enum : std::size_t {
    // Each position must equal the index of the matching row in ENTRY_FIELDS, because
    // Profile::from_fields reads the item's fields by these numbers.
    P_ENABLED,
    P_COMMENT,
    P_LOGPROFILES,
    P_LDAPPROFILES,
    P_PROFILES,
    P_PROTOCOL,
    P_HOST,
    P_FILE,
    P_MIME,
    P_PORT,
    P_URLCOMMANDS,
    P_PROXYHOST,
    P_REQUESTHEADER,
    P_RESPONSEHEADER,
    P_MONTH,
    P_MONTHDAY,
    P_WEEKDAY,
    P_HOUR,
    P_MINUTE,
    P_RECURRING,
    P_ADDPROFILES,
    P_REMOVEPROFILES,
};
constexpr FieldSpec ENTRY_FIELDS[] = {
    {P_ENABLED, "enabled", Field::BOOL},
    {P_COMMENT, "comment", Field::STRING},
    {P_LOGPROFILES, "logprofiles", Field::BOOL},
    {P_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {P_PROFILES, "profiles", Field::STRING_LIST},
    {P_PROTOCOL, "protocol", Field::STRING},
    {P_HOST, "host", Field::STRING},
    {P_FILE, "file", Field::STRING},
    {P_MIME, "mime", Field::STRING},
    {P_PORT, "port", Field::PORT_RANGE_LIST},
    {P_URLCOMMANDS, "urlcommands", Field::STRING_LIST},
    {P_PROXYHOST, "proxyhost", Field::STRING},
    {P_REQUESTHEADER, "requestheader", Field::STRING},
    {P_RESPONSEHEADER, "responseheader", Field::STRING},
    {P_MONTH, "month", Field::INT_RANGE},
    {P_MONTHDAY, "monthday", Field::INT_RANGE},
    {P_WEEKDAY, "weekday", Field::INT_RANGE},
    {P_HOUR, "hour", Field::INT_RANGE},
    {P_MINUTE, "minute", Field::INT_RANGE},
    {P_RECURRING, "recurring", Field::BOOL},
    {P_ADDPROFILES, "addprofiles", Field::STRING_LIST},
    {P_REMOVEPROFILES, "removeprofiles", Field::STRING_LIST},
};
// Makes the build fail unless fields_ordered accepts the table's order.
static_assert(fields_ordered(ENTRY_FIELDS));

// When the request or its path is missing, the file pattern is matched against this empty text
// rather than failing outright, so a pattern such as "^$" still matches.
const std::string NO_TEXT;

}  // namespace

// The field's active flag goes to both bounds, and the offset comes off both values: a range of 3
// to 7 with offset 1 becomes start 2 and end 6.
void time_window_field(const Field& f, tm_partial::field& start, tm_partial::field& end, int offset) {
    start = {f.active, f.int_value - offset};
    end = {f.active, f.int_value2 - offset};
}

// The recurring flag picks the test: in_alltimerange checks each component on its own, and
// in_absolutetimerange treats the window as one span.
bool time_window_holds(const struct tm& when, const tm_partial& start, const tm_partial& end, bool recurring) {
    return recurring ? in_alltimerange(when, start, end) : in_absolutetimerange(when, start, end);
}

// Every time field is read with offset 0, so month, day, weekday, hour and minute bounds keep
// their configured values.
Profile Profile::from_fields(const FieldVector& f) {
    Profile p;
    p.enabled = f[P_ENABLED].int_value != 0;
    p.comment = f[P_COMMENT].text;
    p.logprofiles = f[P_LOGPROFILES].int_value != 0;
    p.ldapprofiles = f[P_LDAPPROFILES].strings;
    p.profiles = f[P_PROFILES].strings;
    p.protocol = Pattern(f[P_PROTOCOL].text);
    p.host = Pattern(f[P_HOST].text);
    p.file = Pattern(f[P_FILE].text);
    p.mime = Pattern(f[P_MIME].text);
    p.port = f[P_PORT].ports;
    p.urlcommands = f[P_URLCOMMANDS].strings;
    p.proxyhost = Pattern(f[P_PROXYHOST].text);
    p.requestheader = Pattern(f[P_REQUESTHEADER].text);
    p.responseheader = Pattern(f[P_RESPONSEHEADER].text);
    // The year never takes part in a profile's window.
    time_window_field(f[P_MONTH], p.start.month, p.end.month);
    time_window_field(f[P_MONTHDAY], p.start.mday, p.end.mday);
    time_window_field(f[P_WEEKDAY], p.start.wday, p.end.wday);
    time_window_field(f[P_HOUR], p.start.hour, p.end.hour);
    time_window_field(f[P_MINUTE], p.start.min, p.end.min);
    p.recurring = f[P_RECURRING].int_value != 0;
    p.addprofiles = f[P_ADDPROFILES].strings;
    p.removeprofiles = f[P_REMOVEPROFILES].strings;
    return p;
}

bool Profile::in_window(const struct tm& now) const {
    return time_window_holds(now, start, end, recurring);
}

// Cheapest checks come first and the time window last. A condition is tested only when it is set.
// A set condition fails when the request or response it needs is missing. The mime pattern sees
// the full Content-Type, parameters included.
bool Profile::applies(const CONNECTION_T* c, const struct tm& now, const std::string& proxy_host) const {
    if (!profile_entry_test(c, enabled, ldapprofiles, profiles)) return false;
    const HEADER* r = c->request.get();
    const HEADER* response = c->response;
    if (!port.empty() && !(r && port.has(r->port))) return false;
    if (mime.set() && !(response && response->content_type_full && mime.matches(*response->content_type_full)))
        return false;
    if (requestheader.set() && !(r && r->raw && requestheader.matches(*r->raw))) return false;
    if (responseheader.set() && !(response && response->raw && responseheader.matches(*response->raw)))
        return false;
    if (protocol.set() && !(r && r->proto && protocol.matches(*r->proto))) return false;
    if (host.set() && !(r && r->host && host.matches(*r->host))) return false;
    if (file.set() && !file.matches(r && r->file ? *r->file : NO_TEXT)) return false;
    // Holds when any one of the connection's URL command names is in the list; with no commands at
    // all, a non-empty list fails.
    if (!urlcommands.empty() &&
        std::none_of(c->url_commands.begin(), c->url_commands.end(),
                     [this](const url_command_t& u) { return urlcommands.has(u.name); }))
        return false;
    // proxy_host is empty unless the caller fetched it; see ProfileConfig::proxyhost_used.
    if (proxyhost.set() && !proxyhost.matches(proxy_host)) return false;
    return in_window(now);
}

// The loop stops at the first name that does not fit, even if a later, shorter name would fit.
// With limit 10 and names "alpha", "beta", "gamma": "alpha" is 5, "alpha,beta" is 10 and kept,
// adding ",gamma" would make 16, so the result is "alpha,beta".
std::string profiles_join(const std::vector<std::string>& names, std::size_t limit) {
    std::string text;
    for (const std::string& name : names) {
        std::size_t grown = text.size() + (text.empty() ? 0 : 1) + name.size();
        if (grown > limit) break;
        if (!text.empty()) text += ',';
        text += name;
    }
    return text;
}

// ---------------------------------------------------------------- The section

ProfileSection::ProfileSection() : Section("profiles", 0) {
    subsections_expect({"profile"});
    entries_expect("profile", ENTRY_FIELDS);
}

// The entries come from the single "profile" subsection in configuration order; proxyhost_used
// records whether any entry needs the proxy's host name.
void ProfileSection::update() {
    auto config = std::make_shared<ProfileConfig>();
    for (const Item& item : subsections.front().items) {
        config->entries.push_back(Profile::from_fields(item.fields));
        config->proxyhost_used = config->proxyhost_used || config->entries.back().proxyhost.set();
    }
    config_.replace(std::move(config));
}

void ProfileSection::profiles_update(CONNECTION_T* c) {
    profiles_update(c, local_time(time(nullptr)));
}

void ProfileSection::profiles_update(CONNECTION_T* c, const struct tm& now) {
    const std::shared_ptr<const ProfileConfig> config = config_.get();
    // The host name is looked up at most once per run, and only when some entry tests it.
    const std::string proxy_host = config->proxyhost_used ? proxy_hostname() : std::string();
    {
        std::vector<std::string>& list = c->profiles;
        for (const Profile& p : config->entries) {
            if (!p.applies(c, now, proxy_host)) continue;
            for (const std::string& name : p.addprofiles) {
                // Skips empty names and names already in the list, so no name appears twice after
                // adding.
                if (name.empty() || std::find(list.begin(), list.end(), name) != list.end()) continue;
                list.push_back(name);
                if (p.logprofiles) putlog(LOG_PROFILES, "%s Profile: %s", "Added", name.c_str());
            }
            for (const std::string& name : p.removeprofiles) {
                // The log line comes before the erase, so it is written whether or not the name
                // was present.
                if (p.logprofiles) putlog(LOG_PROFILES, "%s Profile: %s", "Removed", name.c_str());
                list.erase(std::remove(list.begin(), list.end(), name), list.end());
            }
        }
    }
    // Profiles from the categories of the host join here.
    cprofiles_second(c);
    // Stored after cprofiles_second, so the record includes the category profiles; the text is cut
    // at PROFILES_LOG_MAX.
    c->log.profiles = profiles_join(c->profiles);
}

void profiles_update(CONNECTION_T* c) {
    if (profile_section) profile_section->profiles_update(c);
}

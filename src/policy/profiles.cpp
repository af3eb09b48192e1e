// Profiles: the "profiles" section's entries, their conditions and time
// windows, and the run that applies them to a request's profile list.
//
// Owns: the section's entry list (guarded by the section lock) and the
// process-wide section pointer (written once at start-up).

#include "policy/profiles.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "config/general.h"
#include "config/profile_match.h"
#include "core/connection.h"
#include "http/header.h"
#include "log/log.h"
#include "log/logentry.h"

ProfileSection* profile_section = nullptr;

// ---------------------------------------------------------------- Patterns

Pattern::Pattern(std::string text) : text_(std::move(text)) {
    if (!text_.empty()) regex_.reset(reg_compile(text_.c_str(), REG_FLAG_ICASE));
}

Pattern& Pattern::operator=(const Pattern& other) {
    if (this != &other) *this = Pattern(other.text_);
    return *this;
}

void fields_expect(const std::string& section, const char* where, const FieldVector& fields,
                   std::initializer_list<int> types) {
    std::size_t i = 0;
    for (int type : types) {
        if (i >= fields.size() || fields[i].type != type) {
            putlog(LOG_ERROR, "section file, section %s: %s field %zu %s", section.c_str(), where, i,
                   i >= fields.size() ? "is missing"
                                      : ("(" + fields[i].name + ") is not of type " + Field::type_name(type)).c_str());
            vlstrm_assert_fail();
        }
        i++;
    }
}

// ---------------------------------------------------------------- Entries

namespace {

// Field positions of an entry.
enum : std::size_t {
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

// An optional range field: its first value into `start`, its last into
// `end`, both taking part only when the field is active.
void window_field(const Field& f, tm_partial::field& start, tm_partial::field& end) {
    start = {f.active, f.int_value};
    end = {f.active, f.int_value2};
}

const std::string NO_TEXT;

}  // namespace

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
    window_field(f[P_MONTH], p.start.month, p.end.month);
    window_field(f[P_MONTHDAY], p.start.mday, p.end.mday);
    window_field(f[P_WEEKDAY], p.start.wday, p.end.wday);
    window_field(f[P_HOUR], p.start.hour, p.end.hour);
    window_field(f[P_MINUTE], p.start.min, p.end.min);
    p.recurring = f[P_RECURRING].int_value != 0;
    p.addprofiles = f[P_ADDPROFILES].strings;
    p.removeprofiles = f[P_REMOVEPROFILES].strings;
    return p;
}

bool Profile::in_window(const struct tm& now) const {
    return recurring ? in_alltimerange(now, start, end) : in_absolutetimerange(now, start, end);
}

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
    if (!urlcommands.empty() &&
        std::none_of(c->url_commands.begin(), c->url_commands.end(),
                     [this](const url_command_t& u) { return urlcommands.has(u.name); }))
        return false;
    if (proxyhost.set() && !proxyhost.matches(proxy_host)) return false;
    return in_window(now);
}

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
    if (subsections.empty()) {
        putlog(LOG_ERROR, "section file, section profiles: no subsection of entries");
        vlstrm_assert_fail();
    }
    fields_expect("profiles", "entry", subsections.front().fields,
                  {Field::BOOL, Field::STRING, Field::BOOL, Field::STRING_LIST, Field::STRING_LIST, Field::STRING,
                   Field::STRING, Field::STRING, Field::STRING, Field::PORT_RANGE_LIST, Field::STRING_LIST,
                   Field::STRING, Field::STRING, Field::STRING, Field::INT_RANGE, Field::INT_RANGE, Field::INT_RANGE,
                   Field::INT_RANGE, Field::INT_RANGE, Field::BOOL, Field::STRING_LIST, Field::STRING_LIST});
}

void ProfileSection::update() {
    entries_.clear();
    bool proxyhost = false;
    for (const Item& item : subsections.front().items) {
        entries_.push_back(Profile::from_fields(item.fields));
        proxyhost = proxyhost || entries_.back().proxyhost.set();
    }
    proxyhost_used_.store(proxyhost, std::memory_order_relaxed);
}

void ProfileSection::profiles_update(CONNECTION_T* c) {
    profiles_update(c, local_time(time(nullptr)));
}

void ProfileSection::profiles_update(CONNECTION_T* c, const struct tm& now) {
    // The host name belongs to the general section, whose lock is not taken
    // while this one is held.
    const std::string proxy_host = proxyhost_used_.load(std::memory_order_relaxed) ? proxy_hostname() : std::string();
    {
        std::shared_lock<const Section> guard(*this);
        std::vector<std::string>& list = c->profiles;
        for (const Profile& p : entries_) {
            if (!p.applies(c, now, proxy_host)) continue;
            for (const std::string& name : p.addprofiles) {
                if (name.empty() || std::find(list.begin(), list.end(), name) != list.end()) continue;
                list.push_back(name);
                if (p.logprofiles) putlog(LOG_PROFILES, "%s Profile: %s", "Added", name.c_str());
            }
            for (const std::string& name : p.removeprofiles) {
                if (p.logprofiles) putlog(LOG_PROFILES, "%s Profile: %s", "Removed", name.c_str());
                list.erase(std::remove(list.begin(), list.end(), name), list.end());
            }
        }
    }
    // Profiles from the categories of the host join here.
    c->log.profiles = profiles_join(c->profiles);
}

void profiles_update(CONNECTION_T* c) {
    if (profile_section) profile_section->profiles_update(c);
}

// The cookie filter: the cookie parser, its entries, and the decision on
// one cookie line.
//
// Owns: the section's entry lists (an immutable snapshot, replaced whole by
// update()) and the process-wide section pointer (written once at
// start-up).

#include "policy/cookiefilter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/connection.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/pages.h"
#include "log/log.h"
#include "log/logentry.h"

// cookie_filter_check reads this pointer first; while it is null, every cookie line is kept.
CookieSection* cookie_section = nullptr;

namespace {

// Field positions of an entry, and of the globals, with the names and
// types the schema must give them.
enum : std::size_t {
    // These positions index an item's FieldVector. ENTRY_FIELDS below pairs each one with its name
    // and type in the same order, and the static_assert after the tables asks fields_ordered about
    // both tables at compile time.
    C_ENABLED,
    C_COMMENT,
    C_LDAPPROFILES,
    C_PROFILES,
    C_YEAR,
    C_MONTH,
    C_MONTHDAY,
    C_WEEKDAY,
    C_HOUR,
    C_MINUTE,
    C_DOMAIN,
    C_PATH,
    C_DIRECTION,
    C_RECURRING,
};
enum : std::size_t { G_ENABLED, G_ALLOWFIRST };
// The options of "direction", by value.
constexpr std::string_view DIRECTION_OPTIONS[] = {"incoming", "outgoing", "both"};
// The direction constants equal the options' positions in DIRECTION_OPTIONS. entry_from stores the
// field's int_value as the entry's direction as it stands, so reordering either side would swap
// directions silently.
static_assert(COOKIE_INCOMING == 0 && COOKIE_OUTGOING == 1 && COOKIE_BOTH == 2);
constexpr FieldSpec ENTRY_FIELDS[] = {
    {C_ENABLED, "enabled", Field::BOOL},
    {C_COMMENT, "comment", Field::STRING},
    {C_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {C_PROFILES, "profiles", Field::STRING_LIST},
    {C_YEAR, "year", Field::INT_RANGE},
    {C_MONTH, "month", Field::INT_RANGE},
    {C_MONTHDAY, "monthday", Field::INT_RANGE},
    {C_WEEKDAY, "weekday", Field::INT_RANGE},
    {C_HOUR, "hour", Field::INT_RANGE},
    {C_MINUTE, "minute", Field::INT_RANGE},
    {C_DOMAIN, "domain", Field::STRING},
    {C_PATH, "path", Field::STRING},
    {C_DIRECTION, "direction", Field::STRING_SELECT_ONE, DIRECTION_OPTIONS},
    {C_RECURRING, "recurring", Field::BOOL},
};
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_ALLOWFIRST, "allowfirst", Field::BOOL},
};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// The year window is read with an offset of 1900 so that its bounds compare with tm_year. The
// other five components go in as given. An entry whose domain or path text is empty gets a Pattern
// that check() treats as unset when set() is false.
CookieEntry entry_from(const Item& item) {
    const FieldVector& f = item.fields;
    CookieEntry e;
    e.common = EntryProfiles::from_fields(f, C_ENABLED, C_COMMENT, C_LDAPPROFILES, C_PROFILES);
    time_window_field(f[C_YEAR], e.start.year, e.end.year, 1900);
    time_window_field(f[C_MONTH], e.start.month, e.end.month);
    time_window_field(f[C_MONTHDAY], e.start.mday, e.end.mday);
    time_window_field(f[C_WEEKDAY], e.start.wday, e.end.wday);
    time_window_field(f[C_HOUR], e.start.hour, e.end.hour);
    time_window_field(f[C_MINUTE], e.start.min, e.end.min);
    // The window counts only when some component's start is present. check() looks at the cookie's
    // expiry only for such entries, so an entry with no window ticked also matches session and
    // outgoing cookies.
    e.window = e.start.year.present || e.start.month.present || e.start.mday.present || e.start.wday.present ||
               e.start.hour.present || e.start.min.present;
    e.recurring = f[C_RECURRING].int_value != 0;
    e.domain = Pattern(f[C_DOMAIN].text);
    e.path = Pattern(f[C_PATH].text);
    e.direction = f[C_DIRECTION].int_value;
    return e;
}

// The latest date the checks work with: 9999-12-31 23:59:59 GMT.
constexpr long long LATEST = 253402300799LL;

// The first format is also the one cookie_expiry_text writes, so Build() output parses back with
// the first try.
constexpr const char* EXPIRY_FORMAT = "%a, %d-%b-%Y %H:%M:%S GMT";
// expiry_parse tries these in order and takes the first that consumes the whole text. Only the
// second, with its two-digit year, is exempt from the four-digit-year test.
constexpr const char* EXPIRY_FORMATS[] = {EXPIRY_FORMAT, "%a, %d-%b-%y %H:%M:%S GMT", "%a, %d %b %Y %T GMT"};

// Only space and tab count. A CR or LF inside a value stays part of it.
bool is_space(char ch) { return ch == ' ' || ch == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The name of an item without its '$', for comparing with attributes.
std::string_view attribute_name(std::string_view name) {
    // Only one '$' is removed, so "$$path" keeps a '$' and is not an attribute.
    if (!name.empty() && name.front() == '$') name.remove_prefix(1);
    return name;
}

// Names of the attributes a cookie line may carry: their values are not
// secrets. Everything else is a cookie's own value.
bool is_attribute(std::string_view name) {
    // Names compare without regard to case after one '$' is dropped, so "$Path" and "PATH" both
    // count as attributes and keep their values in the log.
    name = attribute_name(name);
    for (std::string_view a : {"version", "domain", "path", "expires", "max-age", "secure", "httponly", "samesite",
                               "priority", "partitioned", "comment", "commenturl", "discard", "port"})
        if (iequals(name, a)) return true;
    return false;
}

// The text of a cookie line for a debug line: every cookie value masked,
// attributes as they are, bytes escaped.
std::string cookie_log_text(std::string_view text) {
    // The loop runs while start <= size so that a trailing ';' still yields a final empty item.
    // For example, "a=1; Secure;" becomes "a=*****; Secure;". An item without '=' is copied as is.
    // A masked item keeps its name untrimmed and its '='.
    std::string shown;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t semi = text.find(';', start);
        if (semi == std::string_view::npos) semi = text.size();
        std::string_view item = text.substr(start, semi - start);
        if (start > 0) shown += ';';
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos || is_attribute(trim(item.substr(0, eq))))
            shown.append(item);
        else
            shown.append(item.substr(0, eq + 1)).append("*****");
        start = semi + 1;
    }
    return log_field(shown, LOG_FIELD_PLAIN);
}

// Reads an expiry date in one of the three formats into `out` (GMT, the
// weekday set from the date). A format fits only when it takes the whole
// text; a four-digit year is needed where it asks for one.
bool expiry_parse(const std::string& text, struct tm& out) {
    // Each format starts from a zeroed tm. Blanks after the text are allowed, any other remainder
    // rejects that format.
    for (const char* format : EXPIRY_FORMATS) {
        struct tm tm {};
        const char* end = strptime(text.c_str(), format, &tm);
        if (!end) continue;
        while (is_space(*end)) end++;
        if (*end != '\0') continue;
        // A %Y format that read a short year is rejected so the two-digit format gets its turn.
        // For example, "Thu, 01-Jan-99 00:00:00 GMT" gives 99 under %Y, fails here, and then reads
        // as 1999 under %y.
        if (format != EXPIRY_FORMATS[1] && tm.tm_year + 1900 < 1000) continue;
        // The tm goes through timegm and back through gmtime_r so that the weekday and day of year
        // come from the date itself, not from the weekday name in the text.
        const time_t t = timegm(&tm);
        if (!gmtime_r(&t, &out)) continue;
        return true;
    }
    return false;
}

// A Max-Age value (RFC 6265 5.2.2): an optional '-' and digits.
std::optional<long long> max_age_parse(std::string_view value) {
    // No '+' and no blanks are accepted. An empty value or a lone "-" gives nullopt, which leaves
    // the cookie without a Max-Age.
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Longer than any date the checks work with: the latest one.
    if (digits.size() > 15) return value.front() == '-' ? -LATEST : LATEST;
    return std::strtoll(std::string(value).c_str(), nullptr, 10);
}

// RFC 6265 5.1.4: the directory of the request's path.
std::string default_path(std::string_view file) {
    // The query is cut first. A path not starting with '/' gives "/". Otherwise the result runs up
    // to the last '/', without it. For example, "/a/b/c.html?x=1" gives "/a/b", and "/index.html"
    // gives "/".
    file = file.substr(0, file.find('?'));
    if (file.empty() || file.front() != '/') return "/";
    const std::size_t last = file.rfind('/');
    if (last == 0) return "/";
    return std::string(file.substr(0, last));
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Each byte is cast to unsigned char before tolower, so bytes above 127 are passed as
    // non-negative values. No multibyte handling is done.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

}  // namespace

// The whole object is reset first, so parsing again leaves nothing of the previous line.
void CookieHeader::Parse(std::string_view text) {
    *this = CookieHeader();
    if (text.empty()) return;
    if (log_enabled(LOG_DEBUG | LOG_COOKIEFILTER))
        putlog(LOG_DEBUG | LOG_COOKIEFILTER, "%s: %s", "Parse", cookie_log_text(text).c_str());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t semi = text.find(';', start);
        if (semi == std::string_view::npos) semi = text.size();
        std::string_view item = text.substr(start, semi - start);
        // start moves past the ';' before any continue below, so dropped items cannot stall the
        // loop.
        start = semi + 1;
        while (!item.empty() && is_space(item.front())) item.remove_prefix(1);
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = trim(item.substr(0, eq));
        const std::string_view value = trim(item.substr(eq + 1));
        // An attribute with an empty value, such as "path=", is dropped entirely and leaves the
        // field empty.
        if (value.empty()) continue;
        const std::string_view attribute = attribute_name(name);
        if (iequals(attribute, "version")) {
            // atoi gives 0 for a value that is not a number, and Build() then treats the cookie as
            // having no version.
            version = std::atoi(std::string(value).c_str());
        } else if (iequals(attribute, "domain")) {
            // The Domain value is kept with any leading dot. cookie_scope removes one dot when it
            // judges the cookie.
            domain = value;
        } else if (iequals(attribute, "path")) {
            path = value;
        } else if (iequals(attribute, "expires")) {
            // A readable date is held only in expires and not as a pair. An unreadable one is kept
            // as a pair, so Build() writes it back as received.
            if (expiry_parse(std::string(value), expires)) {
                has_expiry = 1;
                continue;
            }
            putlog(LOG_WARNING | LOG_COOKIEFILTER, "%s: failed: cookie expiry time: %s", "Parse",
                   log_field(value, LOG_FIELD_PLAIN).c_str());
            pairs.emplace_back(name, value);
        } else {
            // Only a name spelled max-age (any case, without '$') is read as Max-Age, and the item
            // stays in pairs either way. A later Max-Age replaces an earlier one, even with
            // nullopt when it is not a number.
            if (iequals(name, "max-age")) max_age = max_age_parse(value);
            pairs.emplace_back(name, value);
        }
    }
}

std::string CookieHeader::Build() const {
    // Without pairs the result is empty, even when domain, path or expiry were read.
    if (pairs.empty()) return {};
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += "; ";
        out += name + "=" + value;
    }
    if (!domain.empty()) out += "; domain=" + domain;
    if (!path.empty()) out += "; path=" + path;
    if (has_expiry) out += "; expires=" + cookie_expiry_text(expires);
    if (version != 0) out += "; version=" + std::to_string(version);
    if (log_enabled(LOG_DEBUG | LOG_COOKIEFILTER))
        putlog(LOG_DEBUG | LOG_COOKIEFILTER, "%s: %s", "Build", cookie_log_text(out).c_str());
    return out;
}

std::string cookie_expiry_text(const struct tm& expires) {
    char text[64];
    // strftime returns 0 when the text would not fit, which yields an empty string.
    const std::size_t n = strftime(text, sizeof text, EXPIRY_FORMAT, &expires);
    return std::string(text, n);
}

CookieScope cookie_scope(const CookieHeader& cookie, int direction, const HEADER& request, time_t now) {
    CookieScope s;
    // A request without a host judges by an empty domain, and one without a file by "/".
    const std::string host = request.host.value_or("");
    const std::string file = request.file.value_or("/");
    // An outgoing cookie is judged where it is being sent: the lower-cased host and the path
    // without its query, with no expiry.
    if (direction == COOKIE_OUTGOING) {
        s.domain = lower(host);
        s.path = file.substr(0, file.find('?'));
        return s;
    }
    std::string_view domain = cookie.domain;
    // One leading dot is dropped before lowering, so ".Example.COM" is judged as "example.com".
    // The Path attribute below keeps its case.
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    s.domain = lower(domain.empty() ? std::string_view(host) : domain);
    s.path = cookie.path.empty() ? default_path(file) : cookie.path;
    // Max-Age wins over Expires (RFC 6265 5.3); zero or less: already gone.
    if (cookie.max_age) {
        const long long delta = *cookie.max_age;
        // With now = 1700000000 and Max-Age 3600, at is 1700003600. With Max-Age 0 or less, at is
        // 0, the epoch, a date in the past. The min() keeps the sum from overflowing and the next
        // line caps it at LATEST.
        long long at = delta <= 0 ? 0 : static_cast<long long>(now) + std::min(delta, LATEST);
        if (at > LATEST) at = LATEST;
        const time_t t = static_cast<time_t>(at);
        struct tm tm {};
        // When gmtime_r fails, the scope gets no expiry and is judged like a session cookie.
        if (gmtime_r(&t, &tm)) s.expiry = tm;
    } else if (cookie.has_expiry) {
        s.expiry = cookie.expires;
    }
    return s;
}

CookieSection::CookieSection() : Section("cookies-filtering", 0) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"allow", "deny"});
    entries_expect("allow", ENTRY_FIELDS);
    entries_expect("deny", ENTRY_FIELDS);
    // update() needs the write side of the section's lock. Taking it here keeps the first snapshot
    // under the same rule as later reloads.
    std::unique_lock<const Section> guard(*this);
    update();
}

void CookieSection::update() {
    auto config = std::make_shared<CookieConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    config->allowfirst = globals[G_ALLOWFIRST].int_value != 0;
    // subsections[0] and [1] follow the order given to subsections_expect: allow, then deny.
    for (const Item& item : subsections[0].items) config->allow.push_back(entry_from(item));
    for (const Item& item : subsections[1].items) config->deny.push_back(entry_from(item));
    // Readers that fetched the old snapshot keep it through their shared_ptr until they finish.
    config_.replace(std::move(config));
}

bool CookieConfig::active(const CONNECTION_T* c) const {
    // Deny first with nothing to deny lets every cookie pass.
    if (!allowfirst && deny.empty()) return false;
    return enabled && !(c->bypass & BYPASS_COOKIE);
}

bool CookieConfig::check(int direction, const CONNECTION_T* c, const CookieScope& scope) const {
    // An inactive filter lets every cookie pass, whatever the entries.
    if (!active(c)) return true;
    auto matches = [&](const CookieEntry& e) {
        // The cheap tests come first. An unset domain or path pattern matches anything, and a
        // window rejects a scope without expiry.
        if (e.direction != COOKIE_BOTH && e.direction != direction) return false;
        if (!e.common.applies(c)) return false;
        if (e.window) {
            if (!scope.expiry) return false;
            if (!time_window_holds(*scope.expiry, e.start, e.end, e.recurring)) return false;
        }
        if (e.domain.set() && !e.domain.matches(scope.domain)) return false;
        if (e.path.set() && !e.path.matches(scope.path)) return false;
        return true;
    };
    return profile_allow_deny<CookieEntry>(allowfirst, allow, deny, matches).allowed;
}

// The rebuilt string is never written, so a line is either kept or dropped, never altered.
int cookie_filter_check(const CONNECTION_T* c, const HTTP_HEADER& line, bool response, std::string&) {
    if (!cookie_section || !c->request || is_interface_request(c, *c->request)) return HDR_COOKIE_KEEP;
    // The snapshot is held for the whole call, so an update() meanwhile cannot change the entries
    // under the check.
    const std::shared_ptr<const CookieConfig> config = cookie_section->config();
    // Activity is tested before the line is parsed, so an inactive filter costs no parse.
    if (!config->active(c)) return HDR_COOKIE_KEEP;
    const int direction = response ? COOKIE_INCOMING : COOKIE_OUTGOING;
    const CookieHeader cookie(line.value);
    const CookieScope scope = cookie_scope(cookie, direction, *c->request, utc_time());
    return config->check(direction, c, scope) ? HDR_COOKIE_KEEP : HDR_COOKIE_BLOCKED;
}

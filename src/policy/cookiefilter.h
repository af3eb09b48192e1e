#pragma once
// The cookie filter: the "cookies-filtering" section, which decides, line by
// line, whether a cookie may pass the proxy: the Cookie lines clients send
// ("outgoing") and the Set-Cookie lines servers send ("incoming"). An allow
// list and a deny list are evaluated in the configured order; an entry
// chooses cookies by direction, profile, domain, path and (incoming) the
// window their expiry date falls in. The header writer asks about each line
// (cookie_filter_check, installed with cookie_filter_install): a line that
// passes goes out exactly as received, a refused one is left out. Also the
// cookie parser (CookieHeader) that the decision and the "cookies" page
// read.
//
// Which domain and path a cookie is judged by:
// - incoming: its Domain attribute (one leading dot dropped), else the
//   request's host (a host-only cookie); its Path attribute, else the
//   directory of the request's path (RFC 6265 5.1.4);
// - outgoing: the request's host and path (where the cookie is being sent).
// Its expiry date (GMT) is now + Max-Age when it has a Max-Age, else its
// Expires date. A cookie without either (a session cookie), and every
// outgoing cookie, has no expiry date and lies in no expiry window: an
// entry with a window never matches it.
//
// Locks: the section's own reader/writer lock is taken only by loading and
// the editor; update() runs under its write side and publishes the entries
// as an immutable snapshot, which the check reads with no section lock
// held. The parser uses only the caller's objects.

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/profile_match.h"
#include "config/section.h"
#include "http/misc.h"
#include "policy/profiles.h"

struct CONNECTION_T;
struct HEADER;
struct HTTP_HEADER;

// Directions of a cookie, and of an entry ("both" for an entry only).
constexpr int COOKIE_INCOMING = 0;  // Set-Cookie, from a server
constexpr int COOKIE_OUTGOING = 1;  // Cookie, from a client
constexpr int COOKIE_BOTH = 2;

// One parsed cookie line value.
struct CookieHeader {
    int has_expiry = 0;  // 1 when an Expires date was read
    int version = 0;     // a Version attribute, 0 when none
    // Every item "name=value" with a value that is not one of the
    // attributes read below, in order (Max-Age included).
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string domain;  // the Domain attribute as given; empty: none
    std::string path;    // the Path attribute; empty: none
    struct tm expires {};  // GMT, with has_expiry
    std::optional<long long> max_age;  // a Max-Age attribute that is a number

    CookieHeader() = default;
    explicit CookieHeader(std::string_view text) { Parse(text); }

    // Replaces the cookie with the one `text` holds: items split at ';',
    // leading spaces skipped, name and value split at the first '='; items
    // without '=' or with an empty value are dropped (flags such as Secure).
    // Names without regard to case, with or without a leading '$':
    // version, domain, path, expires (read with "%a, %d-%b-%Y %H:%M:%S GMT",
    // "%a, %d-%b-%y %H:%M:%S GMT" or "%a, %d %b %Y %T GMT"; a date in none
    // of them is logged and kept as a pair); everything else is a pair. The
    // text is logged at debug level with the pairs' values masked.
    void Parse(std::string_view text);
    // The normalised text: the pairs joined with "; ", then "; domain=",
    // "; path=", "; expires=" (in the first format above) and "; version="
    // when set; empty without pairs. For the "cookies" page only: a line
    // that passes the filter goes out as received, since this form drops
    // the attributes without '=' (Secure, HttpOnly).
    std::string Build() const;
};

// An expiry date as the "cookies" page and Build() write it.
std::string cookie_expiry_text(const struct tm& expires);

// What a cookie is judged by (see the header comment).
struct CookieScope {
    std::string domain;  // lower case
    std::string path;
    std::optional<struct tm> expiry;  // GMT; none: a session or outgoing cookie
};
// The scope of `cookie`, in `direction`, of a request for `request` (host
// and path), at `now` (seconds on the utc_time clock).
CookieScope cookie_scope(const CookieHeader& cookie, int direction, const HEADER& request, time_t now);

// One entry of the allow or deny list.
struct CookieEntry {
    EntryProfiles common;  // enabled, comment, and the two profile lists
    bool window = false;   // some component of the expiry window is ticked
    tm_partial start;      // the window's first values (years since 1900)
    tm_partial end;        // and its last values
    bool recurring = true; // each component on its own; else one span
    Pattern domain;        // on the scope's domain
    Pattern path;          // on the scope's path
    int direction = COOKIE_BOTH;
};

// The section's configuration at one moment.
struct CookieConfig {
    bool enabled = true;
    bool allowfirst = false;
    std::vector<CookieEntry> allow;
    std::vector<CookieEntry> deny;

    // Whether the filter judges the connection's cookies at all (on, the
    // connection does not bypass it, bit 0x10, and some entry could refuse
    // one).
    bool active(const CONNECTION_T* c) const;
    // True when a cookie of `direction` with `scope` may pass: the
    // allow/deny evaluation, an entry matching when it is a candidate for
    // the connection's profiles, its direction is both or the cookie's, its
    // window (if any) holds the cookie's expiry date, and its domain and
    // path patterns (if set) match the scope's. No lock held.
    bool check(int direction, const CONNECTION_T* c, const CookieScope& scope) const;
};

class CookieSection : public Section {
public:
    // Checks the schema's fields against those read.
    CookieSection();

    // Publishes a new snapshot: the allow entries (first subsection) and the
    // deny entries (second), in configuration order, with their patterns
    // compiled. Caller holds the write lock.
    void update() override;

    // The current snapshot; never null.
    std::shared_ptr<const CookieConfig> config() const { return config_.get(); }

private:
    Snapshot<CookieConfig> config_;
};

// The section, created at start-up and never freed.
extern CookieSection* cookie_section;

// The check installed for the header writer (cookie_filter_install): one
// Cookie line (`response` false) or Set-Cookie line of the connection's
// messages. HDR_COOKIE_KEEP (sent as received) or HDR_COOKIE_BLOCKED
// (left out); never a rebuilt line. Requests to the web interface and its
// answers (its login cookie) always keep their lines.
int cookie_filter_check(const CONNECTION_T* c, const HTTP_HEADER& line, bool response, std::string& rebuilt);

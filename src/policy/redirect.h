#pragma once
// Redirection: the "redirect" section, whose entries send a request
// elsewhere by regular-expression substitution on its URL. A matching
// entry either answers the client with a 302 to the new URL, or rewrites
// the request in place so that the proxy fetches the new URL instead (the
// URL, and with it the cache key and the request line to an upstream
// proxy, is rebuilt). The same entries may rewrite the Location of a 301
// or 302 from a server (installed in the exchange, http/content_filters).
//
// The URL a rule builds is never sent malformed: control bytes, spaces and
// DEL are percent-encoded, an in-place host must be a valid host and its
// port 1-65535 (else the rule does not apply), and nothing is cut short.
//
// Locks: the section's own reader/writer lock is taken only by loading and
// the editor; update() runs under its write side and publishes the entries
// as an immutable snapshot. A decision reads a snapshot with no section
// lock held; the 302 is sent with none held.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_match.h"
#include "config/regexp.h"
#include "config/section.h"
#include "policy/profiles.h"

struct CONNECTION_T;
struct HEADER;

// The bits of an entry's "encoding".
constexpr uint32_t REDIRECT_ENCODE_PATH = 1;   // URL-encode the new path
constexpr uint32_t REDIRECT_DECODE_MATCH = 2;  // URL-decode the URL before matching
constexpr uint32_t REDIRECT_DECODE_PATH = 4;   // URL-decode the new path

// What an entry applies to: the index of its "applyto".
constexpr int REDIRECT_APPLY_LOCATION = 0;
constexpr int REDIRECT_APPLY_REQUEST = 1;
constexpr int REDIRECT_APPLY_BOTH = 2;

// The modes of redirect_do.
constexpr int REDIRECT_MODE_REQUEST = 0;
constexpr int REDIRECT_MODE_LOCATION = 1;

// One configured entry with its compiled pattern.
struct Redirect {
    EntryProfiles common;     // enabled, comment, and the two profile lists
    std::string pattern;      // on the URL
    std::string replacement;  // the new URL ("$n", "@NAME@", "\c")
    int port = -1;            // port of an in-place rewrite; -1: the request's
    bool sendredirect = true; // true: a 302; false: rewrite in place
    uint32_t encoding = 0;    // REDIRECT_* encoding bits
    int applyto = REDIRECT_APPLY_REQUEST;
    RegexPtr regex;           // null: the entry never applies
};

// The URL an entry made of a text, and what it matched.
struct RedirectTarget {
    const Redirect* entry = nullptr;
    std::string url;
};

// The section's configuration at one moment (see Snapshot).
struct RedirectConfig {
    bool enabled = false;
    std::vector<Redirect> entries;  // configuration order

    // The first entry that applies to the connection in `mode` and matches
    // `text`, with the URL it builds (redirect_url_build), or nullopt: the
    // section is off, the connection bypasses redirection, or no entry
    // applies. `variables` fill the replacement's "@NAME@". No lock held.
    std::optional<RedirectTarget> find(const CONNECTION_T* c, int mode, std::string_view text,
                                       std::map<std::string, std::string>& variables) const;
};

// The new URL of `entry` for `match`: the replacement expanded, the path
// (after the first '/' past "://") URL-encoded or decoded as the entry's
// bits say, then every byte below 0x21 and DEL percent-encoded, so that a
// decoded "%0d%0a" can never become a line break or a space.
std::string redirect_url_build(const Redirect& entry, const RegexMatch& match,
                               std::map<std::string, std::string>& variables);

// Percent-encodes every byte below 0x21 and 0x7f of `url`.
std::string url_controls_escape(std::string_view url);

// How an in-place rewrite of a request went.
enum class InPlace {
    Applied,  // the request names the new URL (its `url` rebuilt)
    Invalid,  // the new URL's host or port is not valid: nothing changed
    TooLong,  // the new URL is longer than a request's URL may be: nothing changed
};

// Rewrites request `r` to `url`: scheme (when "://" is given), host and
// port (unless `url` is a path alone), path ("/" when none); `port` not -1
// replaces the port. A CONNECT takes only host and port and stays a
// tunnel; any other request with a host becomes a proxy request.
InPlace redirect_in_place(HEADER& r, std::string_view url, int port);

class RedirectSection : public Section {
public:
    // Checks the schema's fields against those read.
    RedirectSection();

    // Publishes a new snapshot of the entries with their patterns compiled
    // (a pattern that does not compile is logged and leaves its entry
    // idle). Caller holds the write lock.
    void update() override;

    // The current snapshot; never null.
    std::shared_ptr<const RedirectConfig> config() const { return config_.get(); }

    // Mode REDIRECT_MODE_REQUEST: the request's URL ("proto://host/path",
    // the path alone without a host) against the entries; a 302 entry
    // answers the client (its URL commands carried into the Location, the
    // record says status 302, size 0, filter "redirect", and is written:
    // result 1); an in-place entry rewrites the request (0). A CONNECT is
    // never answered with a 302. A new URL that is too long for a request
    // is refused with 414 (result 1). Mode REDIRECT_MODE_LOCATION: the
    // response's Location is replaced (0). Requests to the web interface
    // are never redirected.
    int redirect_do(CONNECTION_T* c, int mode);

private:
    Snapshot<RedirectConfig> config_;
};

// The section, created at start-up and never freed.
extern RedirectSection* redirect_section;

// The request step (1: answered, the request ends) and the Location step
// the section installs in the exchange.
int redirect_request(CONNECTION_T* c);
void redirect_location(CONNECTION_T* c);

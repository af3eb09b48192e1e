#pragma once
// The MIME filter: the "mime-filtering" section, which refuses responses by
// their content type, optionally only for some hosts and paths. An allow
// list and a deny list are evaluated in the configured order (a black list
// when the deny list comes first, a white list when the allow list does).
// The exchange asks it once the response header is parsed and filtered,
// before any byte of the body goes out, for a fresh response and for a copy
// from the cache alike (http/content_filters); a refused response is
// answered with a template page. Also the "mime" page, which shows the
// entry that decides for a response.
//
// Locks: the section's own reader/writer lock is taken by loading and the
// editor, and by the "mime" page only to show a deciding entry; update()
// runs under its write side and publishes the lists as an immutable
// snapshot. A decision reads a snapshot with no section lock held, and the
// refusal page is sent with none held.

#include <memory>
#include <string>
#include <vector>

#include "config/profile_match.h"
#include "config/section.h"
#include "policy/pattern_index.h"
#include "policy/profiles.h"

struct CONNECTION_T;

// One entry of the allow or deny list.
struct Mime {
    // The configured entry it was built from (for the "mime" page), null
    // for the section's built-in default entry. Valid only under the
    // section's lock while the snapshot holding this entry is the current
    // one.
    const Item* item = nullptr;
    EntryProfiles common;       // enabled, comment, and the two profile lists
    Pattern host;               // on the request URL's host name
    Pattern file;               // on the request URL's path
    Pattern mime;               // on the response's type (see MimeConfig::check)
    std::string template_name;  // page sent when this entry refuses; empty: the section's
};

// The section's configuration at one moment (see Snapshot).
struct MimeConfig {
    bool enabled = true;
    bool allowfirst = false;
    std::string template_name;  // the section's page; empty: "blocked"
    std::vector<Mime> allow;
    std::vector<Mime> deny;
    // The entries of each list found by a literal type ("^text/html$") in
    // one look-up; the others tried in turn.
    PatternIndex allow_index;
    PatternIndex deny_index;
    Mime fallback;  // enabled, no conditions, no template, no entry

    // The entry that refuses the connection's response, the built-in
    // default entry when the default verdict refuses it, or null when it
    // passes (the filter is off, the connection bypasses it, the request is
    // for the web interface, or the evaluation allows it). An entry matches
    // when it is a candidate for the connection's profiles, and its host,
    // file and mime patterns match the URL's host (without one trailing
    // dot), path and the response's type. The type is the Content-Type up
    // to its first ';', blanks around it taken off ("text/html;
    // charset=utf-8" is "text/html"); a response without one (or with an
    // empty one) never matches an entry that has a mime pattern. No lock
    // held.
    const Mime* check(const CONNECTION_T* c) const;
};

class MimeSection : public Section {
public:
    // Checks the schema's fields against those read.
    MimeSection();

    // Publishes a new snapshot: the allow entries (first subsection) and the
    // deny entries (second), in configuration order, with their patterns
    // compiled. Caller holds the write lock.
    void update() override;

    // The current snapshot; never null.
    std::shared_ptr<const MimeConfig> config() const { return config_.get(); }

    // True when the connection's response may be delivered. Otherwise logs
    // "blocked: mime-type <type> from <host><path>" and "blocked: [IP: <ip>]
    // <type>" and refuses it (refuse(), http/pages) with the deciding
    // entry's template, else the section's, else "blocked", with status
    // 200: the variables "FILTER" ("MiMe Filter"), "MIME" (the type, or
    // "(UNKNOWN)") and "REASON" (the type, or "(none)"); the record says
    // filter "mime-filter", reason the type or "(none)", TCP_DENIED,
    // DIRECT/velostrim, status 403, the response's type as its MIME type,
    // and is written. When no page could be sent the client connection is
    // closed. False then.
    bool check_and_block(CONNECTION_T* c);

    // Sends the "mime" page: the entry that decides for the response shown
    // as a configuration entry, "Global Policy" when the default entry
    // decides, or "None" when the response would pass. Writes no record.
    void check_show(CONNECTION_T* c);

private:
    Snapshot<MimeConfig> config_;
};

// The section, created at start-up and never freed.
extern MimeSection* mime_section;

// What the section installs in the exchange (mime_filter_install,
// http/content_filters): the check (true: deliver) and the "mime" page.
// Responses to the web interface always pass.
bool mime_check(CONNECTION_T* c);
void mime_show(CONNECTION_T* c);

#pragma once
// The URL blacklist: the "urlblacklist" section, which blocks requests by
// category lists kept on disk (a directory with one sub-directory per
// category, each with a "domains" and a "urls" file). Allow and deny entries
// name categories; they are evaluated in the configured order like the URL
// filter's, and a blocked request is answered with a template page before
// any connection to the server is made.
//
// Owns: the entry lists and the list store as one immutable snapshot
// (`URLBLConfig`), and the process-wide section pointer (written once at
// start-up).
//
// Locks: the section's reader/writer lock is taken by configuration loads
// and the editor (update() runs under its write side and publishes a new
// snapshot) and by load() only to read the directory and, at the end, to
// publish the store it built. The lists are read with no lock held, so a
// million lines never hold up another thread. A decision reads a snapshot
// with no section lock held, and the refusal page is sent with none held.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/modules.h"
#include "config/profile_match.h"
#include "config/section.h"
#include "policy/blacklist_store.h"

struct CONNECTION_T;
class Filebuf;

// One allow or deny entry.
struct URLBL {
    EntryProfiles common;       // enabled, comment, and the two profile lists
    std::uint64_t categories = 0;  // bits of the store's categories the entry names
    std::string template_name;  // page sent when this entry blocks; empty: the section's
};

// The section's configuration at one moment, with the list store it was
// built against (category bits are the store's indices).
struct URLBLConfig {
    bool enabled = false;
    bool allowfirst = false;
    std::string template_name;  // the section's page; empty: "blacklisted"
    std::shared_ptr<const BlacklistStore> store = std::make_shared<BlacklistStore>();
    std::vector<URLBL> allow;
    std::vector<URLBL> deny;
    URLBL fallback;  // enabled, no conditions, no categories, no template

    struct Decision {
        // The entry that blocks the request, the built-in default entry when
        // the default verdict blocks it, or null when it passes.
        const URLBL* entry = nullptr;
        // The category of the deciding entry's match (the first in name
        // order among those it names that list the request); -1 for the
        // default entry.
        int category = -1;
        // Categories of the entries that matched, in evaluation order (at
        // most one per list).
        int matched[2] = {-1, -1};
        int matches = 0;
    };

    // Nothing when the section is off or the connection bypasses it.
    // Otherwise the categories listing the request's host (a suffix of it at
    // a label boundary, compared as the store compares: lower case, one
    // trailing dot removed, address literals whole) and path are found with
    // one probe per suffix; an entry matches when it passes the common entry
    // test and names one of them; the allow/deny evaluation decides. No lock
    // held.
    Decision check(const CONNECTION_T* c) const;
};

class URLBLSection : public Section {
public:
    // Checks the schema's fields against those read; registers
    // urlbl_reqcheck as a request check.
    URLBLSection();

    // Publishes a new snapshot: the allow entries (first subsection) and the
    // deny entries (second), their category names turned into bits of the
    // current store (a name the store does not have is logged once the lists
    // are loaded and left out). Caller holds the write lock.
    void update() override;

    using Section::load;
    // Reads the lists of the configured directory (start-up, before the
    // listeners open) with no lock held, logs "loaded %d categories" and
    // what was read and skipped, then publishes the store with the entries
    // rebuilt against it. A directory that cannot be read logs "failed to
    // load URL blacklist from %s" and leaves the lists empty. Later
    // configuration loads rebuild the entries only.
    void load();

    // The current snapshot; never null.
    std::shared_ptr<const URLBLConfig> config() const { return config_.get(); }

    // For a request with a host: logs "[IP:..] match found in <category>
    // category" for each matching entry; when the decision blocks, logs
    // "blocked <host><path>" and refuses the request (refuse(), http/pages)
    // with the deciding entry's template, else the section's, else
    // "blacklisted", with status 200: "CATEGORY" is the category,
    // "FILTER" "URL BlackList" ("REASON" erased), the record says filter
    // "urlbl", reason the category ("-" for the default entry), status 403.
    // True when blocked.
    bool check_and_block(CONNECTION_T* c);

private:
    Snapshot<URLBLConfig> config_;
    std::shared_ptr<const BlacklistStore> store_ = std::make_shared<BlacklistStore>();  // under the lock
    bool loaded_ = false;                                                               // under the lock
    ProcessorRegistration registration_;
};

// The section, created at start-up and never freed.
extern URLBLSection* urlbl_section;

// The request check of the URL blacklist: 0 for requests to the web
// interface (never checked) and for requests that pass; 1 when the request
// was blocked and answered.
int urlbl_reqcheck(CONNECTION_T* c, Filebuf* buffer);

#pragma once
// The URL filter: the "url-filtering" section, which blocks requests by the
// host name and path of their URL and by the address the host resolves to.
// An allow list and a deny list are evaluated in the configured order, so
// the filter works as a black list (deny first) or a white list (allow
// first). A blocked request is answered with a template page before any
// connection to the server is made. Also the "filter" page, which shows the
// entry that decides for a URL.
//
// Locks: the section's own reader/writer lock is taken by loading and the
// editor, and by the "filter" page only to show a deciding entry; update()
// runs under its write side and publishes the lists as an immutable
// snapshot. A decision, the DNS look-up of its address ranges included,
// reads a snapshot with no section lock held, and the refusal page is sent
// with none held.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/modules.h"
#include "config/profile_match.h"
#include "config/section.h"
#include "config/values.h"
#include "policy/profiles.h"

struct CONNECTION_T;
class Filebuf;

// One entry of the allow or deny list.
struct Filter {
    // The configured entry it was built from (for the "filter" page), null
    // for the section's built-in default entry. Valid only under the
    // section's lock while the snapshot holding this entry is the current
    // one.
    const Item* item = nullptr;
    EntryProfiles common;        // enabled, comment, and the two profile lists
    Pattern host;                // on the request URL's host name
    Pattern file;                // on the request URL's path
    IpRangeList ipranges;        // the host must resolve into one of them; empty: any
    std::string template_name;   // page sent when this entry blocks; empty: the section's
};

// Entries whose host pattern names host names literally, found by the host
// instead of by trying each pattern: "^name$" (that host), "(^|\.)name$"
// (that host and the hosts under it) and "\.name$" (only the hosts under
// it), with the name's dots escaped. Every other entry is tried in turn.
// The first entry of the list that matches decides, as without the index.
class HostIndex {
public:
    void build(const std::vector<Filter>& list);
    // The position of the first entry of `list` (the one build() saw) that
    // `matches` accepts, or -1. `host` is the request's host name without
    // its trailing dot.
    template <typename Match>
    int first(const std::vector<Filter>& list, const std::string& host, Match&& matches) const;

private:
    // Looked up by a part of the request's host without copying it.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    using Names = std::unordered_map<std::string, std::vector<int>, NameHash, std::equal_to<>>;
    // Positions, in list order, of the entries a lower-case name selects.
    Names exact_;
    Names domain_;             // the name and the names under it
    Names below_;              // the names under it only
    std::vector<int> others_;  // tried in turn
    void candidates(const std::string& host, std::vector<int>& out) const;
};

// The section's configuration at one moment (see Snapshot).
struct FilterConfig {
    bool enabled = true;
    bool allowfirst = false;
    std::string template_name;  // the section's page; empty: "blocked"
    std::vector<Filter> allow;
    std::vector<Filter> deny;
    HostIndex allow_index;
    HostIndex deny_index;
    Filter fallback;  // enabled, no conditions, no template, no entry

    // The entry that blocks the request, the built-in default entry when
    // the default verdict blocks it, or null when it passes (the filter is
    // off, the connection bypasses it, or the evaluation allows it). An
    // entry matches when it is a candidate for the connection's profiles,
    // its host and file patterns match the URL's host (without one trailing
    // dot) and path, and, when it has address ranges and the request is not
    // offline, the host's first address lies in one of them. The host is
    // resolved (through the DNS cache) at most once per call, at the first
    // entry that needs it; a host that does not resolve counts as inside
    // every range. No lock held.
    const Filter* check(const CONNECTION_T* c) const;
};

class FilterSection : public Section {
public:
    // Checks the schema's fields against those read; registers
    // filter_reqcheck as a request check.
    FilterSection();

    // Publishes a new snapshot: the allow entries (first subsection) and the
    // deny entries (second), in configuration order, with their patterns
    // compiled. Caller holds the write lock.
    void update() override;

    // The current snapshot; never null.
    std::shared_ptr<const FilterConfig> config() const { return config_.get(); }

    // Blocks the request when the snapshot's check() says so: logs "[IP:..]
    // blocked: <host><path>" and refuses it (refuse(), http/pages) with the
    // deciding entry's template, else the section's, else "blocked", with
    // status 200: the variable "FILTER" is "URL Filter" ("REASON" erased),
    // the record says filter "url-filter", reason "-", TCP_DENIED,
    // DIRECT/velostrim, status 403, and is written. True when blocked.
    bool check_and_block(CONNECTION_T* c);

    // Sends the "filter" page: the entry that decides for the request's URL
    // shown as a configuration entry, "Global Policy" when the default entry
    // decides, or "None" when the request would pass. Fills the access-log
    // record's status, size and type; the caller writes it.
    void check_show(CONNECTION_T* c);

private:
    Snapshot<FilterConfig> config_;
    ProcessorRegistration registration_;
};

// The section, created at start-up and never freed.
extern FilterSection* filter_section;

// The request check of the URL filter: 0 for requests to the web interface
// (never filtered) and for requests that pass; 1 when the request was
// blocked and answered.
int filter_reqcheck(CONNECTION_T* c, Filebuf* buffer);

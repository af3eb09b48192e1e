#pragma once
// The header filter: the "header-filtering" section, which removes header
// lines from client requests and server responses and adds configured lines
// to them, per profile. An allow list and a deny list are evaluated for each
// line in the configured order; the insert list adds lines at the end. The
// filter never edits the parsed line list: it writes the filtered list
// (HEADER::icap_headers, flag HDR_ALTLIST), which the header writer then
// writes instead, and sets again (or clears) the parsed members of the lines
// it took out, so that a removed line does not go out from its member.
//
// Lines that frame the message or belong to one hop (Host, Content-Length,
// Transfer-Encoding, Connection, Proxy-Connection, Keep-Alive, TE, Upgrade)
// and the two the proxy itself reads (Content-Type, Content-Encoding) are
// never removed: a deny entry whose name pattern matches one of them is
// ignored for it (an error line at load says so). An insert entry that would
// add one, or whose name is not a token or whose value holds a control
// character, is refused with an error line at load.
//
// Locks: the section's own reader/writer lock is taken only by loading and
// the editor; update() runs under its write side and publishes the entries
// as an immutable snapshot, which the filter reads with no section lock
// held.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_match.h"
#include "config/section.h"
#include "http/header.h"
#include "policy/pattern_index.h"
#include "policy/profiles.h"

struct CONNECTION_T;

// Bits of an entry's "applyto", the same as the `which` of the filter
// (HEADER_FILTER_REQUEST, HEADER_FILTER_RESPONSE of http/content_filters).
constexpr uint32_t HEADER_APPLY_CLIENT = 1;
constexpr uint32_t HEADER_APPLY_SERVER = 2;

// One entry of the allow, deny or insert list.
struct HeaderEntry {
    EntryProfiles common;   // enabled, comment, and the two profile lists
    Pattern name;           // allow and deny: on the line's name
    // The name `name` spells out when it is "^Name$" (pattern_literal):
    // such an entry is found through the list's index by the line's name,
    // without running the pattern.
    std::string literal_name;
    Pattern value;          // allow and deny: on the line's value
    std::string insert_name;   // insert: the line to add
    std::string insert_value;
    uint32_t applyto = 0;   // HEADER_APPLY_* bits
};

// Whether a line of this name is never removed by the filter (framing,
// hop-by-hop, Content-Type, Content-Encoding); without regard to case.
bool header_filter_keeps(std::string_view name);

// What filtering one header made of it.
struct HeaderFilterResult {
    std::vector<HTTP_HEADER> lines;       // the filtered list, in order
    std::vector<HTTP_HEADER> removed;     // the lines taken out, in order
    std::vector<const HeaderEntry*> inserted;  // the insert entries that added a line
    // Nothing removed and nothing added: `lines` is left empty and the
    // message goes out as received.
    bool unchanged = false;
};

// The section's configuration at one moment.
struct HeaderFilterConfig {
    bool enabled = true;
    bool allowfirst = false;
    std::vector<HeaderEntry> allow;
    std::vector<HeaderEntry> deny;
    std::vector<HeaderEntry> insert;  // only entries that passed the checks at load
    // The allow and deny entries found by a literal name in one look-up.
    PatternIndex allow_index;
    PatternIndex deny_index;

    // Whether the filter works on the connection's messages at all (on, the
    // connection does not bypass it, and some entry could change a line).
    bool active(const CONNECTION_T* c) const;
    // Filters the lines of `h` (`which`: HEADER_APPLY_CLIENT for a request,
    // HEADER_APPLY_SERVER for a response) for the connection's profiles:
    // each line kept or removed by the allow/deny evaluation (lines the
    // filter never removes are kept), then the lines of the insert entries
    // that apply, in configuration order. Nothing is changed or logged. No
    // lock held.
    HeaderFilterResult filter(const CONNECTION_T* c, const HEADER& h, uint32_t which) const;
};

class HeaderSection : public Section {
public:
    // Checks the schema's fields against those read.
    HeaderSection();

    // Publishes a new snapshot: the allow, deny and insert entries (the
    // three subsections), in configuration order, with their patterns
    // compiled; an error line for each deny entry that names a line the
    // filter never removes, and for each insert entry that could break the
    // message (left out). Caller holds the write lock.
    void update() override;

    // The current snapshot; never null.
    std::shared_ptr<const HeaderFilterConfig> config() const { return config_.get(); }

    // Filters `which` message of the connection (HEADER_APPLY_*): writes its
    // filtered list afresh (HEADER::icap_headers, HDR_ALTLIST), sets the
    // parsed members of the lines it removed again from what is left, and
    // logs "removed: from client|server: <name>: <value>" and "added: to
    // client|server: <name>: <value>" (credential and cookie values
    // masked). Does nothing when the filter is off or bypassed (bit 0x2),
    // or without the message.
    void apply(CONNECTION_T* c, uint32_t which);

private:
    Snapshot<HeaderFilterConfig> config_;
};

// The section, created at start-up and never freed.
extern HeaderSection* header_section;

// The function installed as the exchange's header filter
// (header_filter_install): the section's apply(), but never for a request
// to the web interface.
void header_filter(CONNECTION_T* c, int which);

// The lines of `h` as they go out after header filtering, for the
// interface's headers page: its filtered list when it has one, else what the
// filter would make of it now for the connection (nothing logged or
// changed), else its own lines.
std::vector<HTTP_HEADER> header_filter_lines(const CONNECTION_T* c, const HEADER& h, uint32_t which);

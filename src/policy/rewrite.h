#pragma once
// Rewriting: the "rewrite" section, whose entries edit the raw request
// header, the raw response header, the request body and the response body
// by regular-expression substitution, chosen by profile and, for response
// bodies, by content type. Its five processors are registered when the
// section is constructed:
//   rewrite_reqheader  (request header text, before it is parsed)
//   rewrite_respheader (response header text, before it is parsed)
//   rewrite_reqmod     (a request body that is not empty)
//   rewrite_buffcheck  (should the response body be collected?)
//   rewrite_respmod    (the collected response body)
// None of them touches a request for the proxy's own web interface.
//
// Also the substitution of a buffer with variables ("@NAME@") in the
// replacement, which sits here because variables belong to templates.
//
// Locks: the section's reader/writer lock is taken only by loading and the
// editor; patterns are compiled under its write side in update(), which
// publishes the entries as an immutable snapshot. check_match and
// rewrite_do read a snapshot with no section lock held. Compiled patterns
// are only read while matching.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/modules.h"
#include "config/regexp.h"
#include "config/section.h"
#include "config/values.h"

class Filebuf;
struct CONNECTION_T;

// What an entry rewrites: the bits of its "applyto" field.
constexpr uint32_t REWRITE_CLIENT_HEADER = 1;
constexpr uint32_t REWRITE_SERVER_HEADER = 2;
constexpr uint32_t REWRITE_BODY = 4;
constexpr uint32_t REWRITE_POST_BODY = 8;

// Options every entry's pattern is compiled with: caseless, multiline, dot
// matches a line break, extended.
constexpr int REWRITE_PATTERN_OPTIONS =
    REG_SUB_CASELESS | REG_SUB_MULTILINE | REG_SUB_DOTALL | REG_SUB_EXTENDED;

// One configured entry, fields in schema order, with its compiled patterns.
// update() builds every entry anew from the configuration, each compiling
// its own patterns; entries move but are never copied.
struct Rewrite {
    bool enabled = true;
    std::string comment;
    StringList profiles;      // against the connection's profiles; no LDAP-profile list
    std::string mime;         // test pattern on the response's Content-Type; empty: any
    std::string pattern;      // search pattern
    std::string replacement;  // "$n", "\c" and "@NAME@" filled in per match
    uint32_t applyto = 0;     // REWRITE_* bits

    RegexPtr mime_regex;     // null: no condition (empty or not compiling)
    RegexPtr pattern_regex;  // null: the entry never rewrites
};

// The section's configuration at one moment (see Snapshot).
struct RewriteConfig {
    bool enabled = false;
    std::vector<Rewrite> entries;  // configuration order
};

class RewriteSection : public Section {
public:
    // Checks the schema's fields against those read; registers the five
    // processors (see ProcessorRegistration).
    RewriteSection();

    // Publishes a new snapshot of the entries with their patterns compiled
    // (a pattern that does not compile is logged and leaves its entry
    // without one). Caller holds the write lock.
    void update() override;

    // Whether an entry applies to `c` for `scope` (one REWRITE_* bit) and
    // has a compiled pattern: for REWRITE_BODY, whether the response body
    // must be collected. Reads a snapshot.
    bool check_match(CONNECTION_T* c, uint32_t scope) const;

    // Applies every entry of `scope` that applies to `c`, in configuration
    // order, each to the output of the previous one, replacing the contents
    // of `buffer` when something matched; logs each entry that matched.
    // True when at least one entry with a pattern applied. Reads a
    // snapshot.
    bool rewrite_do(CONNECTION_T* c, Filebuf* buffer, uint32_t scope) const;

private:
    Snapshot<RewriteConfig> config_;
    ProcessorRegistration registration_;
};

// The section, created at start-up and never freed.
extern RewriteSection* rewrite_section;

// The processors (see the unit comment). The header and body rewriters
// return 1 after running; rewrite_reqmod always returns 0, so the chain of
// request modifications goes on; rewrite_buffcheck returns 1 when the body
// must be collected. All return 0 for the web interface.
int rewrite_reqheader(CONNECTION_T* c, Filebuf* buffer);
int rewrite_respheader(CONNECTION_T* c, Filebuf* buffer);
int rewrite_reqmod(CONNECTION_T* c, Filebuf* buffer);
int rewrite_buffcheck(CONNECTION_T* c, Filebuf* buffer);
int rewrite_respmod(CONNECTION_T* c, Filebuf* buffer);

// The replacement for one match after the variables in `replacement` are
// substituted from `variables` (names not there are added, empty).
std::string reg_sub_parse(const RegexMatch& match, std::string_view replacement,
                          std::map<std::string, std::string>& variables);

// Replaces every match of `sub` in `buffer` (see reg_replace in
// config/regexp.h), the variables of `replacement` substituted first; a
// null `replacement` deletes every match. The buffer's contents are
// replaced only when something matched; its type stays. Returns the number
// of matches.
int reg_replace(Filebuf* buffer, const Regex* sub, const std::optional<std::string>& replacement,
                std::map<std::string, std::string>& variables);

#pragma once
// Profile lists: the match rule and the entry tests by which every section
// that selects entries by profile (the settings and network sections here,
// every policy section above) decides which of its entries apply to a
// request. The profiles themselves are computed per request by the policy
// layer; this unit only compares lists.
//
// No locks of its own: the functions read the caller's lists (a
// connection's lists belong to the worker serving it; an entry's lists are
// read under its section's lock, held by the caller).

#include <string>
#include <vector>

#include "config/values.h"

struct CONNECTION_T;
class FieldVector;

// Whether a request's list `have` (a connection's `profiles` or
// `ldap_profiles`) satisfies an entry's list `want`. A name in `want` may
// start with "!", which negates it.
//   - `want` empty: true.
//   - `have` empty: false, even when every wanted name is negated.
//   - otherwise the first name of `want`, in list order, whose profile name
//     is in `have` (exact, case-sensitive) decides: plain gives true,
//     negated gives false;
//   - no wanted name present: true when `want` holds a negated name, else
//     false.
// So "a,b" means a or b, "!a" means not a, "!a,b" means not a, or b (with a
// winning when both are present, as it comes first).
bool profile_find(const std::vector<std::string>& have, const std::vector<std::string>& want);

// The common entry test: an entry is a candidate for `c` only when it is
// enabled and both its LDAP-profile list (against `c->ldap_profiles`) and
// its profile list (against `c->profiles`) pass profile_find. The section's
// own conditions come on top. Sections whose entries have no LDAP-profile
// list pass an empty one.
bool profile_entry_test(const CONNECTION_T* c, bool enabled, const std::vector<std::string>& ldapprofiles,
                        const std::vector<std::string>& profiles);

// The fields every policy entry begins with: on/off, comment, and the two
// profile lists of the common entry test.
struct EntryProfiles {
    int enabled = 0;
    std::string comment;
    StringList ldapprofiles;
    StringList profiles;

    // Reads the four fields by position from an entry; the positions differ
    // by section. `ldap` < 0: the section's entries have no LDAP-profile
    // list (it stays empty and so never restricts). Caller holds the
    // section's lock.
    static EntryProfiles from_fields(const FieldVector& fields, int enabled, int comment, int ldap, int profiles);

    bool applies(const CONNECTION_T* c) const {
        return profile_entry_test(c, enabled != 0, ldapprofiles, profiles);
    }
};

// Allow/deny evaluation over two lists of entries. `matches(entry)` says
// whether a candidate's conditions hold (the common entry test included).
// Allow first (`allowfirst` true): the verdict starts as deny; the first
// match in `allow` turns it to allow and then the first match in `deny`
// turns it back. Deny first: the mirror image, starting from allow. The
// deciding entry is the last one that matched, null when none did (the
// caller then uses its built-in default entry).
template <typename Entry>
struct AllowDenyResult {
    bool allowed = false;
    const Entry* entry = nullptr;
};

// The same evaluation where the caller finds each list's first match
// (through an index, say): `first_allow()` and `first_deny()` give the first
// matching entry of their list, or null; each is called at most once.
template <typename Entry, typename FirstAllow, typename FirstDeny>
AllowDenyResult<Entry> allow_deny_by(bool allowfirst, FirstAllow&& first_allow, FirstDeny&& first_deny) {
    AllowDenyResult<Entry> r;
    r.allowed = !allowfirst;
    const Entry* hit = allowfirst ? first_allow() : first_deny();
    if (!hit) return r;
    r.allowed = allowfirst;
    r.entry = hit;
    if (const Entry* again = allowfirst ? first_deny() : first_allow()) {
        r.allowed = !allowfirst;
        r.entry = again;
    }
    return r;
}

template <typename Entry, typename List, typename Match>
AllowDenyResult<Entry> profile_allow_deny(bool allowfirst, const List& allow, const List& deny, Match&& matches) {
    auto first_match = [&matches](const List& list) -> const Entry* {
        for (const Entry& e : list)
            if (matches(e)) return &e;
        return nullptr;
    };
    return allow_deny_by<Entry>(allowfirst, [&] { return first_match(allow); }, [&] { return first_match(deny); });
}

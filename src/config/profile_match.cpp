// Profile lists: the match rule by which every section (settings, network
// interfaces, and every policy section) selects its entries for a request,
// and the common entry test built on it.
//
// Owns nothing and takes no locks: callers hold their section's lock while
// an entry's lists are read.

#include "config/profile_match.h"

#include <algorithm>
#include <string_view>

#include "base/connection.h"
#include "config/section.h"
#include "log/log.h"

bool profile_find(const std::vector<std::string>& have, const std::vector<std::string>& want) {
    if (want.empty()) return true;
    // A request without profiles matches no list, not even one of negated
    // names: "!guest" means "some profile, but not guest".
    if (have.empty()) return false;
    bool negated_seen = false;
    for (const std::string& name : want) {
        bool negated = !name.empty() && name[0] == '!';
        std::string_view profile = negated ? std::string_view(name).substr(1) : std::string_view(name);
        negated_seen = negated_seen || negated;
        if (std::find(have.begin(), have.end(), profile) != have.end()) return !negated;
    }
    return negated_seen;
}

bool profile_entry_test(const CONNECTION_T* c, bool enabled, const std::vector<std::string>& ldapprofiles,
                        const std::vector<std::string>& profiles) {
    return enabled && profile_find(c->ldap_profiles, ldapprofiles) && profile_find(c->profiles, profiles);
}

EntryProfiles EntryProfiles::from_fields(const FieldVector& fields, int enabled, int comment, int ldap,
                                         int profiles) {
    auto at = [&fields](int position) -> const Field& {
        if (position < 0 || static_cast<std::size_t>(position) >= fields.size()) vlstrm_assert_fail();
        return fields[static_cast<std::size_t>(position)];
    };
    EntryProfiles e;
    e.enabled = at(enabled).int_value;
    e.comment = at(comment).text;
    if (ldap >= 0) e.ldapprofiles = at(ldap).strings;
    e.profiles = at(profiles).strings;
    return e;
}

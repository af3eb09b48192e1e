// The profile-list match rule, the common entry test every policy section
// applies to its entries, and the allow/deny evaluation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/connection.h"
#include "config/profile_match.h"
#include "config/section.h"

namespace {

using Names = std::vector<std::string>;

// The cases pin down profile_find. An empty wanted list always matches, while an empty list of
// held names fails any non-empty wanted list, negated or not. Otherwise the wanted names are tried
// in order and the first that decides wins: a plain name that is held gives true, and a negated
// name that is held gives false. When no name decides, the result is true only if the list
// contains a negated name. Names compare exactly, case included, with no partial matches.
TEST(ProfileFind, Table) {
    struct Case {
        const char* name;
        Names have;
        Names want;
        bool result;
    } cases[] = {
        {"empty want matches anything", {"a"}, {}, true},
        {"empty want matches nothing too", {}, {}, true},
        {"empty have fails a plain name", {}, {"a"}, false},
        {"empty have fails even a negated list", {}, {"!guest"}, false},
        {"plain name present", {"x", "a"}, {"a"}, true},
        {"plain name absent", {"x"}, {"a"}, false},
        {"any of several", {"b"}, {"a", "b"}, true},
        {"negated name present", {"guest"}, {"!guest"}, false},
        {"negated name absent", {"staff"}, {"!guest"}, true},
        // "!a,b": not a, or b; a decides first when both are present.
        {"!a,b with a and b", {"a", "b"}, {"!a", "b"}, false},
        {"!a,b with b", {"b"}, {"!a", "b"}, true},
        {"!a,b with c", {"c"}, {"!a", "b"}, true},
        {"!a,b with a", {"a"}, {"!a", "b"}, false},
        {"b,!a with a and b: b comes first", {"a", "b"}, {"b", "!a"}, true},
        {"names are case-sensitive", {"Staff"}, {"staff"}, false},
        {"negated compare is case-sensitive", {"Guest"}, {"!guest"}, true},
        {"no partial names", {"staffer"}, {"staff"}, false},
        {"a lone ! negates the empty name", {"a"}, {"!"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(profile_find(c.have, c.want), c.result);
    }
}

// profile_entry_test fails for a disabled entry. Otherwise the wanted LDAP list is matched against
// the connection's ldap_profiles and the wanted profile list against its profiles, each by the
// profile_find rule, and both must pass. That rule's empty-held case explains the last row: a
// negated list still fails a request with no profiles.
TEST(ProfileEntryTest, EnabledAndBothListsMustPass) {
    struct Case {
        const char* name;
        bool enabled;
        Names ldap_want, profiles_want;
        Names ldap_have, profiles_have;
        bool result;
    } cases[] = {
        {"no lists", true, {}, {}, {}, {}, true},
        {"disabled", false, {}, {}, {"sales"}, {"staff"}, false},
        {"profile matches", true, {}, {"staff"}, {}, {"staff"}, true},
        {"profile does not", true, {}, {"staff"}, {}, {"guest"}, false},
        {"ldap matches", true, {"sales"}, {}, {"sales"}, {}, true},
        {"ldap does not", true, {"sales"}, {}, {"hr"}, {"staff"}, false},
        {"ldap wanted, user has no directory record", true, {"sales"}, {}, {}, {"staff"}, false},
        {"lists are not mixed up", true, {"sales"}, {"staff"}, {"staff"}, {"sales"}, false},
        {"both match", true, {"sales"}, {"staff"}, {"sales"}, {"staff"}, true},
        {"negated profile, request without profiles", true, {}, {"!guest"}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CONNECTION_T conn;
        conn.ldap_profiles = c.ldap_have;
        conn.profiles = c.profiles_have;
        EXPECT_EQ(profile_entry_test(&conn, c.enabled, c.ldap_want, c.profiles_want), c.result);
    }
}

// from_fields takes field positions in the order enabled, comment, ldapprofiles, profiles, so here
// 2, 0, 3, 1. A STRING_LIST value splits at commas and keeps the leading !.
TEST(EntryProfiles, ReadsTheCommonFieldsByPosition) {
    auto field = [](const char* name, int type, const char* value) {
        return Field(true, name, name, "", value, type, false);
    };
    FieldVector f;
    f.push_back(field("comment", Field::STRING, "note"));
    f.push_back(field("profiles", Field::STRING_LIST, "a,!b"));
    f.push_back(field("enabled", Field::BOOL, "true"));
    f.push_back(field("ldapprofiles", Field::STRING_LIST, "sales"));

    EntryProfiles e = EntryProfiles::from_fields(f, 2, 0, 3, 1);
    EXPECT_EQ(e.enabled, 1);
    EXPECT_EQ(e.comment, "note");
    EXPECT_EQ(e.ldapprofiles, (Names{"sales"}));
    EXPECT_EQ(e.profiles, (Names{"a", "!b"}));

    // Entries without an LDAP-profile list never restrict on it.
    EntryProfiles no_ldap = EntryProfiles::from_fields(f, 2, 0, -1, 1);
    EXPECT_TRUE(no_ldap.ldapprofiles.empty());
    // With the LDAP position -1, the empty LDAP list matches anything, so only the profiles a,!b
    // are tested; a is held, which gives true. The entry wanting sales fails on the connection's
    // hr.
    CONNECTION_T conn;
    conn.ldap_profiles = {"hr"};
    conn.profiles = {"a"};
    EXPECT_TRUE(no_ldap.applies(&conn));
    EXPECT_FALSE(e.applies(&conn));
}

// profile_allow_deny checks the first list: allow when allowfirst, otherwise deny. If none of its
// entries match, the default verdict stands (deny or allow respectively) with no deciding entry,
// even if the other list would match. When one matches, the second list is checked and its first
// match overrides; otherwise the first list's first match decides.
TEST(ProfileAllowDeny, VerdictAndDecidingEntry) {
    struct Entry {
        const char* name;
        bool matches;
    };
    using List = std::vector<Entry>;
    struct Case {
        const char* name;
        bool allowfirst;
        List allow, deny;
        bool allowed;
        const char* decided_by;  // null: none matched (the default entry stands in)
    } cases[] = {
        {"allow first, nothing matches", true, {{"a1", false}}, {{"d1", true}}, false, nullptr},
        {"allow first, allow only", true, {{"a1", false}, {"a2", true}}, {{"d1", false}}, true, "a2"},
        {"allow first, deny overrides", true, {{"a1", true}}, {{"d1", false}, {"d2", true}}, false, "d2"},
        {"deny first, nothing matches", false, {{"a1", true}}, {{"d1", false}}, true, nullptr},
        {"deny first, deny only", false, {{"a1", false}}, {{"d1", true}, {"d2", true}}, false, "d1"},
        {"deny first, allow overrides", false, {{"a1", true}}, {{"d1", true}}, true, "a1"},
        {"empty lists, allow first", true, {}, {}, false, nullptr},
        {"empty lists, deny first", false, {}, {}, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Entry is the template argument and the lambda is the per-entry test, so any entry type
        // can be evaluated.
        auto r = profile_allow_deny<Entry>(c.allowfirst, c.allow, c.deny, [](const Entry& e) { return e.matches; });
        EXPECT_EQ(r.allowed, c.allowed);
        if (c.decided_by) {
            ASSERT_NE(r.entry, nullptr);
            EXPECT_STREQ(r.entry->name, c.decided_by);
        } else {
            EXPECT_EQ(r.entry, nullptr);
        }
    }
}

}  // namespace

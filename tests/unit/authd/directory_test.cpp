// What the authentication service asks its directory: the login taken from a
// domain user's name, escaped into the search filter so that a name cannot
// change the filter, and group names read from memberOf DNs.
#include <gtest/gtest.h>

#include <string>

#include "authd/directory.h"

namespace {

TEST(AuthdDirectory, TheLoginIsTheNameWithoutDomainOrRealm) {
    const std::pair<const char*, const char*> cases[] = {
        {"VELOTEST\\ftp", "ftp"}, {"alice@VELO.TEST", "alice"}, {"bob", "bob"},
        {"A\\B\\carol", "carol"}, {"D\\dave@R", "dave"},      {"VELOTEST\\", ""}};
    for (const auto& [user, login] : cases) EXPECT_EQ(authd::directory_login(user), login) << user;
}

TEST(AuthdDirectory, TheLoginCannotChangeTheFilter) {
    EXPECT_EQ(authd::directory_filter("(uid=%s)", "alice"), "(uid=alice)");
    EXPECT_EQ(authd::directory_filter("(|(uid=%s)(mail=%s@x))", "a"), "(|(uid=a)(mail=a@x))");
    EXPECT_EQ(authd::directory_filter("(uid=%s)", "*)(uid=*"), "(uid=\\2a\\29\\28uid=\\2a)");
    EXPECT_EQ(authd::directory_filter("(uid=%s)", std::string("a\\b\0c", 5)), "(uid=a\\5cb\\00c)");
    // A "%" that is not "%s" stays.
    EXPECT_EQ(authd::directory_filter("(cn=100%)(uid=%s)", "x"), "(cn=100%)(uid=x)");
}

TEST(AuthdDirectory, AGroupIsTheCommonNameOfItsDn) {
    EXPECT_EQ(authd::common_name("cn=staff,ou=groups,dc=example,dc=test"), "staff");
    EXPECT_EQ(authd::common_name("CN=Domain Admins,CN=Users,DC=velo,DC=test"), "Domain Admins");
    EXPECT_EQ(authd::common_name("cn=a\\,b,dc=x"), "a,b");
    EXPECT_EQ(authd::common_name("uid=alice,ou=people,dc=x"), "");
    EXPECT_EQ(authd::common_name("not a dn"), "");
}

}  // namespace

// Whether a name the authentication service or GSSAPI returned can be a
// user name.
#include <gtest/gtest.h>

#include <string>

#include "auth/negotiate.h"

namespace {

TEST(SignOn, AUserNameIsOneTo255BytesWithoutControlCharacters) {
    EXPECT_TRUE(signon_user_plain("alice@VELO.TEST"));
    EXPECT_TRUE(signon_user_plain("VELOTEST\\ftp"));
    EXPECT_TRUE(signon_user_plain(std::string(255, 'u')));
    EXPECT_FALSE(signon_user_plain(std::string(256, 'u')));
    EXPECT_FALSE(signon_user_plain(""));
    EXPECT_FALSE(signon_user_plain("alice\r\nSet-Cookie: x"));
    EXPECT_FALSE(signon_user_plain(std::string("al\0ce", 5)));
    EXPECT_FALSE(signon_user_plain("tab\there"));
}

}  // namespace

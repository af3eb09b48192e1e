// What the sign-on code reads from client bytes before any library sees
// them: the NTLM message type (only from a whole signature and type field),
// and whether a name a service or GSSAPI returned can be a user name.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/negotiate.h"
#include "http/misc.h"

namespace {

TEST(SignOn, NtlmMessageTypeNeedsTheSignatureAndAWholeTypeField) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<uint32_t> type;
    } cases[] = {
        {"curl's type 1", *from64tobits("TlRMTVNTUAABAAAABoIIAAAAAAAAAAAAAAAAAAAAAAA="), 1u},
        {"type 3, little-endian", "NTLMSSP\0\x03\0\0\0rest"s, 3u},
        {"a type past one byte", "NTLMSSP\0\x01\x02\0\0"s, 0x201u},
        {"the type field cut short", "NTLMSSP\0\x01\0\0"s, std::nullopt},
        {"the signature without its NUL", "NTLMSSPX\x01\0\0\0"s, std::nullopt},
        {"a Kerberos token", "\x60\x82\x02\xc4\x06\x09\x2a\x86\x48\x86\xf7\x12"s, std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ntlm_message_type(c.bytes), c.type);
    }
}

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

// The authentication service's reading of credentials: strict Base64, the
// scheme and token of a Proxy-Authorization value, NTLM messages recognised
// by their signature and 32-bit type, the user of a type-3 message read
// within its bounds, and the user names the service passes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "authd/token.h"

namespace {

using namespace std::string_literals;

TEST(AuthdBase64, EncodesAndDecodesTheRfcVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"s, "//4A"}};
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(authd::base64_encode(plain), coded);
        EXPECT_EQ(authd::base64_decode(coded), plain) << coded;
    }
    // Without its final padding a quantum is still whole.
    EXPECT_EQ(authd::base64_decode("Zg"), "f");
    EXPECT_EQ(authd::base64_decode("Zm8"), "fo");
}

TEST(AuthdBase64, RefusesWhatIsNotBase64) {
    for (const char* bad : {"Zm9v!", "Zg=", "Z", "Zg==Zg==", "Zm=v", " Zm9v", "Zm9v\n", "Zm 9v", "====", "Zm9v-_"})
        EXPECT_FALSE(authd::base64_decode(bad)) << bad;
}

TEST(AuthdCredential, SplitsSchemeAndToken) {
    auto c = authd::split_credential("NTLM TlRMTVNTUAAB");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->scheme, "NTLM");
    EXPECT_EQ(c->token, "TlRMTVNTUAAB");
    c = authd::split_credential("  Negotiate \t YIIB  ");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->scheme, "Negotiate");
    EXPECT_EQ(c->token, "YIIB");
    c = authd::split_credential("NTLM");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->token, "");
    EXPECT_FALSE(authd::split_credential("   "));
}

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
            static_cast<char>(v >> 24 & 0xff)};
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
const std::string SIGNATURE = "NTLMSSP\0"s;

TEST(AuthdNtlm, TheTypeNeedsTwelveBytesAndIsALittleEndianWord) {
    // curl's type 1.
    EXPECT_EQ(authd::ntlm_message_type(*authd::base64_decode("TlRMTVNTUAABAAAABoIIAAAAAAAAAAAAAAAAAAAAAAA=")), 1u);
    EXPECT_EQ(authd::ntlm_message_type(SIGNATURE + le32(3)), 3u);
    // The type's high bytes count: this is not a type 1.
    EXPECT_EQ(authd::ntlm_message_type(SIGNATURE + "\x01\x00\x00\x01"s), 0x01000001u);
    EXPECT_EQ(authd::ntlm_message_type(SIGNATURE + "\x01\x00\x00"s), 0u);  // 11 bytes
    EXPECT_EQ(authd::ntlm_message_type("NTLMSSP\x01\x01\x00\x00\x00"s), 0u);
    EXPECT_EQ(authd::ntlm_message_type(""), 0u);
}

// A type-3 message whose user field has `length` bytes at `offset`, with the
// Unicode flag as given, followed by `payload`.
std::string type3(std::uint16_t length, std::uint32_t offset, bool unicode, const std::string& payload) {
    std::string m = SIGNATURE + le32(3) + std::string(24, '\0');  // up to the user field at 36
    m += le16(length) + le16(length) + le32(offset);
    m += std::string(16, '\0');                                   // workstation, session key
    m += le32(unicode ? 0x00088205u : 0x00088204u);               // flags at 60
    return m + payload;
}

TEST(AuthdNtlm, TheUserOfATypeThreeIsReadWithinItsBounds) {
    EXPECT_EQ(authd::ntlm_type3_user(type3(6, 64, true, "f\0t\0p\0"s)), "ftp");
    EXPECT_EQ(authd::ntlm_type3_user(type3(3, 64, false, "bob")), "bob");
    // Outside characters and control bytes are not carried into a log line.
    EXPECT_EQ(authd::ntlm_type3_user(type3(4, 64, true, "\xe9\0\n\0"s)), "??");
    for (const auto& [length, offset] : {std::pair<std::uint16_t, std::uint32_t>{7, 64}, {1, 70}, {0xffff, 0xfffffff0u}})
        EXPECT_EQ(authd::ntlm_type3_user(type3(length, offset, true, "f\0t\0p\0"s)), "") << length << "@" << offset;
    EXPECT_EQ(authd::ntlm_type3_user(SIGNATURE + le32(3)), "");
    EXPECT_EQ(authd::ntlm_type3_user(type3(3, 64, false, "bob").replace(8, 4, le32(1))), "");
}

TEST(AuthdNtlm, PlainUserNames) {
    EXPECT_TRUE(authd::plain_user_name("VELOTEST\\ftp"));
    EXPECT_TRUE(authd::plain_user_name("alice@VELO.TEST"));
    EXPECT_TRUE(authd::plain_user_name(std::string(255, 'a')));
    EXPECT_FALSE(authd::plain_user_name(std::string(256, 'a')));
    EXPECT_FALSE(authd::plain_user_name(""));
    for (const std::string& bad : {"a\r\nLocation: x"s, "a\0b"s, "a\x7f"s, "\tb"s})
        EXPECT_FALSE(authd::plain_user_name(bad)) << bad;
}

}  // namespace

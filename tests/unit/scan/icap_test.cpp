// The ICAP client's parsers of what a server sends: the Encapsulated value,
// chunk-size lines, and texts copied into template variables and logs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "scan/icap.h"

namespace {

// Each row gives an Encapsulated value, whether parsing should succeed, and the offset expected
// for each section, with -1 marking a section the value does not name.
struct EncapsulationCase {
    const char* value;
    bool ok;
    int64_t req_hdr, res_hdr, req_body, res_body, null_body;
};

TEST(IcapEncapsulation, ParsesEveryOffsetAndRefusesBrokenOnes) {
    // The rows show that names match regardless of case and that leading blanks or a missing space
    // after a comma are accepted. An unknown item such as opt-body is skipped. A non-numeric,
    // negative, empty, overflowing or repeated offset refuses the whole value.
    const EncapsulationCase cases[] = {
        {"req-hdr=0, res-hdr=137, res-body=296", true, 0, 137, -1, 296, -1},
        {"res-hdr=0, res-body=200", true, -1, 0, -1, 200, -1},
        {"req-hdr=0, null-body=75", true, 0, -1, -1, -1, 75},
        {"REQ-HDR=0,REQ-BODY=412", true, 0, -1, 412, -1, -1},
        {"  null-body=0", true, -1, -1, -1, -1, 0},
        {"opt-body=0, res-hdr=0, res-body=20", true, -1, 0, -1, 20, -1},  // unknown items ignored
        {"res-body=ten", false, -1, -1, -1, -1, -1},
        {"res-body=-1", false, -1, -1, -1, -1, -1},
        {"res-body=", false, -1, -1, -1, -1, -1},
        {"res-body=99999999999999999999", false, -1, -1, -1, -1, -1},
        {"res-hdr=0, res-hdr=10", false, -1, -1, -1, -1, -1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.value);
        Encapsulation e;
        ASSERT_EQ(encapsulation_parse(t.value, e), t.ok);
        // Offsets are compared only on success, so the expected numbers in refused rows are never
        // read.
        if (!t.ok) continue;
        EXPECT_EQ(e.req_hdr, t.req_hdr);
        EXPECT_EQ(e.res_hdr, t.res_hdr);
        EXPECT_EQ(e.req_body, t.req_body);
        EXPECT_EQ(e.res_body, t.res_body);
        EXPECT_EQ(e.null_body, t.null_body);
    }
}

// size and ieof are what a valid line must yield; rows with ok false leave both unchecked.
struct ChunkCase {
    const char* line;
    bool ok;
    uint64_t size;
    bool ieof;
};

TEST(IcapChunkSize, TakesUpToSixteenHexDigitsAndAnExtension) {
    // Hex digits count in either case, and at most sixteen are taken, so FFFFFFFFFFFFFFFF is
    // UINT64_MAX and seventeen digits are refused. Leading zeros count toward the sixteen, and a
    // bare LF ends a line. An extension after ';' may have blanks around it and sets ieof only for
    // the name ieof. A sign, an 0x prefix, an inner blank, an empty line or a control byte in the
    // extension is refused.
    const ChunkCase cases[] = {
        {"1a\r\n", true, 0x1a, false},
        {"0\r\n", true, 0, false},
        {"0; ieof\r\n", true, 0, true},
        {"0;ieof\r\n", true, 0, true},
        {"400 ; name=value\r\n", true, 0x400, false},
        {"FFFFFFFFFFFFFFFF\r\n", true, UINT64_MAX, false},
        {"0000000000000010\n", true, 16, false},
        {"10000000000000000\r\n", false, 0, false},  // 17 digits
        {"-5\r\n", false, 0, false},
        {"\r\n", false, 0, false},
        {"12 34\r\n", false, 0, false},
        {"0x10\r\n", false, 0, false},
        {"10;\x01\r\n", false, 0, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(t.line)));
        // Starting at 7 rather than 0 makes the zero-size rows catch a success that leaves size
        // unwritten.
        uint64_t size = 7;
        bool ieof = false;
        ASSERT_EQ(icap_chunk_size(t.line, size, &ieof), t.ok);
        if (!t.ok) continue;
        EXPECT_EQ(size, t.size);
        EXPECT_EQ(ieof, t.ieof);
    }
}

// Double quotes become single quotes, and a space or tab becomes an underscore. CR, LF, ESC and
// DEL are dropped while the printable rest of an escape sequence stays. Output is cut to
// ICAP_TEXT_MAX characters.
TEST(IcapLogValue, QuotesBlanksAndControlBytesAreMadeHarmless) {
    EXPECT_EQ(icap_log_value("Eicar \"Test\" Signature"), "Eicar_'Test'_Signature");
    EXPECT_EQ(icap_log_value("a\r\nb\x1b[31mc\x7f"), "ab[31mc");
    EXPECT_EQ(icap_log_value("tab\there"), "tab_here");
    EXPECT_EQ(icap_log_value(std::string(1000, 'x')).size(), ICAP_TEXT_MAX);
}

}  // namespace

// Configuration value types: lists, couples, address and port ranges, and
// the number converters.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/values.h"

namespace {

// Packs four octets into one 32-bit value with the first octet highest, so ip(10, 0, 0, 1) is
// 0x0A000001; the parameters are unsigned so shifting 255 left by 24 stays defined.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Splitting keeps interior and leading empty pieces and all spaces, but a single trailing empty
// piece is dropped: "a," gives one piece, "," gives one empty piece and "" gives none.
TEST(StringList, SplitsWithoutTrimming) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {.text = "a,b", .pieces = {"a", "b"}},
        {.text = "a,,b", .pieces = {"a", "", "b"}},
        {.text = ",a", .pieces = {"", "a"}},
        {.text = "a,", .pieces = {"a"}},
        {.text = "", .pieces = {}},
        {.text = ",", .pieces = {""}},
        {.text = " a , b", .pieces = {" a ", " b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Builds the list from the text in one step; the vector copy compares the pieces in order
        // against the expected pieces.
        StringList l(c.text, ",");
        EXPECT_EQ(std::vector<std::string>(l.begin(), l.end()), c.pieces);
    }
    // parse appends to what is there
    StringList l("a", ",");
    // parse adds to the one piece already held, so "a" then "b,c" gives three pieces rather than
    // two.
    l.parse("b,c", ",");
    EXPECT_EQ(l.size(), 3u);
    // a separator longer than one character
    StringList m("x::y", "::");
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.end()), (std::vector<std::string>{"x", "y"}));
}

// has compares case-sensitively and whole-piece, so "admin" and "user" miss, and an empty query is
// refused even though the middle piece is empty.
TEST(StringList, HasIsExactAndNeverMatchesEmpty) {
    StringList l("Admin,,users", ",");
    EXPECT_TRUE(l.has("Admin"));
    EXPECT_TRUE(l.has("users"));
    EXPECT_FALSE(l.has("admin"));
    EXPECT_FALSE(l.has(""));  // although the list holds an empty string
    EXPECT_FALSE(l.has("user"));

    std::string buffer;
    // display appends each piece followed by a comma, so three pieces give the text with a
    // trailing comma and the empty piece shows as ",,".
    for (const auto& s : l) StringList::display(s, buffer);
    EXPECT_EQ(buffer, "Admin,,users,");
}

// A couple needs exactly two pieces; an empty first piece is allowed, but "a," is refused like
// "a", matching the list's dropping of a trailing empty piece.
TEST(Couple, ExactlyTwo) {
    Couple c("low,high");
    EXPECT_EQ(c.first(), "low");
    EXPECT_EQ(c.second(), "high");
    Couple e(",b");
    EXPECT_EQ(e.first(), "");
    EXPECT_EQ(e.second(), "b");
    for (const char* bad : {"a,b,c", "a", "", "a,"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Couple{bad}, ConfigError);
    }
}

// Leading blanks are skipped but trailing ones refused; an empty octet as in "1..3.4" reads as 0,
// while octets above 255, negative octets, letters or a fifth octet throw.
TEST(AddressToInt, Table) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {.text = "10.0.0.1", .ok = true, .value = ip(10, 0, 0, 1)},
        {.text = "255.255.255.255", .ok = true, .value = 0xFFFFFFFFu},
        {.text = "0.0.0.0", .ok = true, .value = 0},
        {.text = "  10.0.0.1", .ok = true, .value = ip(10, 0, 0, 1)},
        {.text = "1..3.4", .ok = true, .value = ip(1, 0, 3, 4)},
        {.text = "10.0.0.1 ", .ok = false, .value = 0},
        {.text = "1.2.3", .ok = false, .value = 0},
        {.text = "1.2.3.4.5", .ok = false, .value = 0},
        {.text = "1.2.3.256", .ok = false, .value = 0},
        {.text = "1.2.3.-1", .ok = false, .value = 0},
        {.text = "a.b.c.d", .ok = false, .value = 0},
        {.text = "1.2.3.4x", .ok = false, .value = 0},
        {.text = "", .ok = false, .value = 0},
    };
    // For failing rows only the throw is checked, so their value column is never read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ok)
            EXPECT_EQ(address_to_int(c.text), c.value);
        else
            EXPECT_THROW(address_to_int(c.text), ConfigError);
    }
}

TEST(IpRange, ParsesAndMatches) {
    struct Case {
        const char* text;
        const char* low_text;
        const char* high_text;
        std::vector<const char*> inside;
        std::vector<const char*> outside;
    };
    const Case cases[] = {
        {.text = "10.0.0.1", .low_text = "10.0.0.1", .high_text = "10.0.0.1", .inside = {"10.0.0.1"},
         .outside = {"10.0.0.2", "10.0.0.0"}},
        {.text = "10.0.0.0-10.0.0.255", .low_text = "10.0.0.0", .high_text = "10.0.0.255",
         .inside = {"10.0.0.7", "10.0.0.0", "10.0.0.255"}, .outside = {"10.0.1.0", "9.255.255.255"}},
        {.text = "-10.0.0.255", .low_text = "0.0.0.0", .high_text = "10.0.0.255", .inside = {"0.0.0.0", "10.0.0.9"},
         .outside = {"10.0.1.0"}},
        {.text = "192.168.1.10-", .low_text = "192.168.1.10", .high_text = "255.255.255.255",
         .inside = {"255.255.255.255", "192.168.1.10"}, .outside = {"192.168.1.9"}},
        {.text = "", .low_text = "0.0.0.0", .high_text = "255.255.255.255", .inside = {"0.0.0.0", "200.1.1.1"},
         .outside = {}},
        // compared unsigned: the top half of the address space is inside
        {.text = "0.0.0.0-255.255.255.255", .low_text = "0.0.0.0", .high_text = "255.255.255.255",
         .inside = {"200.1.1.1", "128.0.0.0"}, .outside = {}},
        // no order check: a reversed range matches nothing
        {.text = "10.0.0.9-10.0.0.1", .low_text = "10.0.0.9", .high_text = "10.0.0.1", .inside = {},
         .outside = {"10.0.0.5", "10.0.0.1", "10.0.0.9"}},
        {.text = " 10.0.0.1", .low_text = " 10.0.0.1", .high_text = " 10.0.0.1", .inside = {"10.0.0.1"},
         .outside = {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Construction parses both bounds, so a malformed text throws here before any has call.
        IpRange r(c.text);
        EXPECT_EQ(r.low_text, c.low_text);
        EXPECT_EQ(r.high_text, c.high_text);
        for (const char* a : c.inside) EXPECT_TRUE(r.has(a)) << a;
        for (const char* a : c.outside) EXPECT_FALSE(r.has(a)) << a;
    }
    // Blanks around the dash, a trailing blank, slash notation, a second dash and host names are
    // all refused when the range is built.
    for (const char* bad : {"10.0.0.1 - 10.0.0.5", "10.0.0.1 ", "10.0.0.0/8", "1.2.3.4-5.6.7.8-9", "host"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(IpRange{bad}, ConfigError);
    }
    // has parses the address it is given and throws on bad input instead of answering false.
    EXPECT_THROW(IpRange("10.0.0.1").has("not an address"), ConfigError);
}

// An empty list, whether built from "" or default-constructed, admits every address, so it places
// no restriction.
TEST(IpRangeList, ParsesMatchesAndRefusesHoles) {
    IpRangeList empty("");
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(empty.has("1.2.3.4"));
    EXPECT_TRUE(IpRangeList().has("203.0.113.9"));

    IpRangeList l("10.0.0.1,192.168.0.10-192.168.0.20");
    // source keeps the text the list was built from, unchanged.
    EXPECT_EQ(l.source, "10.0.0.1,192.168.0.10-192.168.0.20");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(l.has("10.0.0.1"));
    EXPECT_TRUE(l.has("192.168.0.15"));
    EXPECT_FALSE(l.has("192.168.0.21"));
    EXPECT_FALSE(l.has("10.0.0.2"));
    // A malformed query address throws even when the list holds ranges.
    EXPECT_THROW(l.has("10.0.0"), ConfigError);

    // An empty piece would be the whole address space: a stray comma must
    // not open an address restriction to everyone.
    for (const char* bad : {"10.0.0.1,,10.0.0.2", ",10.0.0.1", "10.0.0.1,bad"}) {
        // Each bad text must throw while the list is built, not later when it is matched.
        SCOPED_TRACE(bad);
        EXPECT_THROW(IpRangeList{bad}, ConfigError);
    }
}

// Each bound must lie in 1 to 65535; a leading blank or plus sign is accepted and a reversed range
// is kept as given, but unlike address ranges an open end such as "80-" or "-80" is refused.
TEST(PortRange, Table) {
    struct Case {
        const char* text;
        bool ok;
        int low, high;
    };
    const Case cases[] = {
        {.text = "80", .ok = true, .low = 80, .high = 80},
        {.text = "8000-8080", .ok = true, .low = 8000, .high = 8080},
        {.text = "1-65535", .ok = true, .low = 1, .high = 65535},
        {.text = " 80", .ok = true, .low = 80, .high = 80},
        {.text = "+80", .ok = true, .low = 80, .high = 80},
        {.text = "9000-8000", .ok = true, .low = 9000, .high = 8000},
        {.text = "0", .ok = false, .low = 0, .high = 0},
        {.text = "65536", .ok = false, .low = 0, .high = 0},
        {.text = "80-", .ok = false, .low = 0, .high = 0},
        {.text = "-80", .ok = false, .low = 0, .high = 0},
        {.text = "abc", .ok = false, .low = 0, .high = 0},
        {.text = "80 ", .ok = false, .low = 0, .high = 0},
        {.text = "80x", .ok = false, .low = 0, .high = 0},
        {.text = "80-90-100", .ok = false, .low = 0, .high = 0},
        {.text = "", .ok = false, .low = 0, .high = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ok) {
            PortRange r(c.text);
            EXPECT_EQ(r.low, c.low);
            EXPECT_EQ(r.high, c.high);
        } else {
            EXPECT_THROW(PortRange{c.text}, ConfigError);
        }
    }
}

// An empty port list admits any port; every piece is checked as a port range, so an empty piece or
// the port 0 makes construction throw.
TEST(PortRangeList, ParsesAndMatches) {
    EXPECT_TRUE(PortRangeList("").has(12345));
    EXPECT_TRUE(PortRangeList().has(1));

    PortRangeList l("443,8000-8080");
    EXPECT_TRUE(l.has(443));
    EXPECT_TRUE(l.has(8000));
    EXPECT_TRUE(l.has(8080));
    EXPECT_FALSE(l.has(8081));
    EXPECT_FALSE(l.has(80));

    EXPECT_THROW(PortRangeList(",80"), ConfigError);
    EXPECT_THROW(PortRangeList("80,,81"), ConfigError);
    EXPECT_THROW(PortRangeList("80,0"), ConfigError);
}

// Empty text reads as 0; values beyond 32 bits are kept in their low 32 bits, so 2^32 gives 0 and
// 2^31 gives the most negative int, written as -2147483647 - 1 because 2147483648 is not an int
// literal.
TEST(Converters, Integers) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    const Case ints[] = {
        {.text = "", .ok = true, .value = 0},
        {.text = "42", .ok = true, .value = 42},
        {.text = "-42", .ok = true, .value = -42},
        {.text = "  7", .ok = true, .value = 7},
        {.text = "+7", .ok = true, .value = 7},
        {.text = "4294967296", .ok = true, .value = 0},  // cut to 32 bits
        {.text = "2147483648", .ok = true, .value = -2147483647 - 1},
        {.text = "7 ", .ok = false, .value = 0},
        {.text = "12abc", .ok = false, .value = 0},
        {.text = "abc", .ok = false, .value = 0},
        {.text = " ", .ok = false, .value = 0},
        {.text = "-", .ok = false, .value = 0},
        {.text = "1.5", .ok = false, .value = 0},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.text);
        // A row marked ok must convert to exactly its value; any other row must throw rather than
        // return something.
        if (c.ok)
            EXPECT_EQ(string_to_int(c.text), c.value);
        else
            EXPECT_THROW(string_to_int(c.text), ConfigError);
    }

    // Unsigned conversion also wraps rather than refusing: "-1" becomes 2^32 - 1, that is
    // 4294967295, and only text with non-digit characters throws.
    EXPECT_EQ(string_to_uint(""), 0u);
    EXPECT_EQ(string_to_uint("4000000000"), 4000000000u);
    EXPECT_EQ(string_to_uint("-1"), 4294967295u);
    EXPECT_THROW(string_to_uint("12x"), ConfigError);
    EXPECT_THROW(string_to_uint("x"), ConfigError);
}

// A leading blank is skipped as for integers, while trailing characters after the number make it
// throw.
TEST(Converters, Double) {
    EXPECT_DOUBLE_EQ(string_to_double("2.5"), 2.5);
    EXPECT_DOUBLE_EQ(string_to_double("-1e3"), -1000.0);
    EXPECT_DOUBLE_EQ(string_to_double(" 3"), 3.0);
    EXPECT_THROW(string_to_double("2.5x"), ConfigError);
    EXPECT_THROW(string_to_double("x"), ConfigError);
}

// The suffix k, m or g may be any case, follow a blank and carry "b" or "bit", each multiplying by
// 1024 to its power; the 32-bit result wraps, so 4g is 2^32 and gives 0, and 5G is 5368709120,
// which gives 1073741824.
TEST(Converters, FileSizes) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t small;
        uint64_t large;
    };
    const Case cases[] = {
        {.text = "120", .ok = true, .small = 120, .large = 120},
        {.text = "10k", .ok = true, .small = 10240, .large = 10240},
        {.text = "10 KB", .ok = true, .small = 10240, .large = 10240},
        {.text = "10Kbit", .ok = true, .small = 10240, .large = 10240},
        {.text = "1M", .ok = true, .small = 1048576, .large = 1048576},
        {.text = "1mbit", .ok = true, .small = 1048576, .large = 1048576},
        {.text = "1 mb ", .ok = true, .small = 1048576, .large = 1048576},
        {.text = "2gb", .ok = true, .small = 2147483648u, .large = 2147483648ull},
        {.text = "4gb", .ok = true, .small = 0, .large = 4294967296ull},
        {.text = "4g", .ok = true, .small = 0, .large = 4294967296ull},
        {.text = "5G", .ok = true, .small = 1073741824u, .large = 5368709120ull},
        {.text = "10q", .ok = false, .small = 0, .large = 0},
        {.text = "", .ok = false, .small = 0, .large = 0},
        {.text = "k", .ok = false, .small = 0, .large = 0},
        {.text = "10 kbytes", .ok = false, .small = 0, .large = 0},
        {.text = "10k 5", .ok = false, .small = 0, .large = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ok) {
            // Both widths are checked on the same text, so one suffix table is seen to serve both
            // converters.
            EXPECT_EQ(string_to_filesize(c.text), c.small);
            EXPECT_EQ(string_to_longfilesize(c.text), c.large);
        } else {
            EXPECT_THROW(string_to_filesize(c.text), ConfigError);
            EXPECT_THROW(string_to_longfilesize(c.text), ConfigError);
        }
    }
    // A 64-bit size never wraps round: 2^34 g is 2^64 bytes.
    EXPECT_EQ(string_to_longfilesize("17179869183g"), 18446744072635809792ull);
    // 17179869184 is 2^34, and times 2^30 for g this reaches 2^64, which does not fit, so it
    // throws; one less gives 2^64 - 2^30, the value accepted above.
    EXPECT_THROW(string_to_longfilesize("17179869184g"), ConfigError);
    // A plain number above 2^64 - 1 throws as well instead of wrapping.
    EXPECT_THROW(string_to_longfilesize("99999999999999999999"), ConfigError);
}

}  // namespace

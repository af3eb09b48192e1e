#pragma once
// Structured configuration values: comma-separated string lists, pairs, IPv4
// address ranges, TCP port ranges, and the text-to-number converters used by
// every numeric field type. A malformed value throws ConfigError; the caller
// decides whether that is a report, a fatal stop or a message on a page.
//
// No locks: these objects live inside field records and section lists and
// are read under their section's lock.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

// Thrown by every configuration parser and converter on a bad value. It
// carries no text: the code that catches it knows which field it was reading
// and words the message itself.
class ConfigError : public std::exception {
public:
    const char* what() const noexcept override { return "ConfigError"; }
};

// An ordered list of strings; duplicates allowed.
class StringList : public std::vector<std::string> {
public:
    StringList() = default;
    StringList(std::string_view text, std::string_view separator);

    // Appends the pieces of `text` cut at every `separator`. Nothing is
    // trimmed; an empty text adds nothing; empty pieces are kept except a
    // trailing one ("a,,b" gives a, "", b; ",a" gives "", a; "a," gives a).
    void parse(std::string_view text, std::string_view separator);

    // Whether `s` is an element (byte for byte). Always false for "".
    bool has(std::string_view s) const;

    // Callbacks for walking a list: append "s," to `buffer`; copy `s` into
    // `buffer`; log "<name> Profile: <s>" at LOG_PROFILES and return 1.
    static void display(const std::string& s, std::string& buffer);
    static void get_strlist(const std::string& s, std::string& buffer);
    static int show_p(const std::string& name, const std::string& s);
};

// Exactly two strings separated by a comma.
class Couple : public StringList {
public:
    explicit Couple(std::string_view text);
    std::string first() const { return (*this)[0]; }
    std::string second() const { return (*this)[1]; }
};

// IPv4 address a.b.c.d in host order. Leading spaces are skipped; anything
// but four decimal parts of 0..255 (an empty part reads as 0) throws.
uint32_t address_to_int(std::string_view text);

// An inclusive address range: "a.b.c.d", "low-high", "-high" (from
// 0.0.0.0), "low-" (to 255.255.255.255), or "" (every address). A range
// whose low is above its high matches nothing.
struct IpRange {
    std::string low_text;
    uint32_t low = 0;
    std::string high_text;
    uint32_t high = 0;

    explicit IpRange(std::string_view text);
    // Throws ConfigError when `address` is not a dotted IPv4 address.
    bool has(std::string_view address) const;
    bool has(uint32_t address) const { return low <= address && address <= high; }
};

// Comma-separated address ranges. An empty list matches every address.
class IpRangeList : public std::vector<IpRange> {
public:
    std::string source;  // the whole text the list was parsed from

    IpRangeList() = default;
    explicit IpRangeList(std::string_view text);
    // Appends the ranges of `text`. An empty piece ("a,,b" or ",a") throws:
    // on its own it would mean "every address" and silently open the list.
    void parse(std::string_view text);
    // Throws ConfigError when `address` is not a dotted IPv4 address.
    bool has(std::string_view address) const;
    bool has(uint32_t address) const;
};

// A TCP port or an inclusive "low-high" range, each 1..65535.
struct PortRange {
    int low = 0;
    int high = 0;
    explicit PortRange(std::string_view text);
};

// Comma-separated port ranges. An empty list matches every port.
class PortRangeList : public std::vector<PortRange> {
public:
    PortRangeList() = default;
    explicit PortRangeList(std::string_view text);
    void parse(std::string_view text);
    bool has(int port) const;
};

// Decimal with optional leading spaces and sign, the whole text consumed;
// "" is 0. The result is cut to 32 bits.
int string_to_int(std::string_view text);
// The same, read unsigned: "-1" gives 4294967295.
uint32_t string_to_uint(std::string_view text);
// A floating-point number, the whole text consumed; "" is 0.
double string_to_double(std::string_view text);
// An unsigned number with an optional unit after optional blanks: k, kb,
// kbit (x1024), m, mb, mbit (x1048576), g, gb, gbit (x1073741824), any case.
// The product wraps silently at 32 bits ("4g" is 0) or 64 bits.
uint32_t string_to_filesize(std::string_view text);
uint64_t string_to_longfilesize(std::string_view text);

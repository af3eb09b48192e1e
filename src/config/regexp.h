#pragma once
// Regular expressions: configured patterns compiled once, when a section
// rebuilds its entries, and matched per request; yes/no tests
// (reg_compile/reg_exec), search with capture groups (reg_sub_compile/
// reg_sub_exec), and search-and-replace over bytes (reg_replace,
// string_replace). Built on PCRE2's native interface, JIT-compiled where
// the platform allows.
//
// Patterns run on text that clients and servers control, so every match is
// bounded: a match, depth and heap limit, and a bounded JIT stack. A match
// that reaches a limit counts as no match; it is logged at most once per
// pattern per REG_LIMIT_LOG_INTERVAL seconds.
//
// No locks: a compiled pattern is immutable once made (only its atomic
// time stamp of the last limit line changes) and may be matched by many
// threads at once; it belongs to the entry that compiled it. The working
// memory of a match (match data, match context, JIT stack) belongs to the
// calling thread and is made on its first match.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A compiled pattern, of either kind. Opaque, so that PCRE2's declarations
// stay out of every unit that holds a pattern.
struct Regex;

// Releases a pattern made by reg_compile or reg_sub_compile (null accepted).
void reg_free(Regex* regex);

struct RegexFree {
    void operator()(Regex* regex) const { reg_free(regex); }
};
// An owned compiled pattern.
using RegexPtr = std::unique_ptr<Regex, RegexFree>;

// Limits of one match against outside text. A match may take at most
// REG_MATCH_LIMIT steps of the matcher, and either REG_DEPTH_LIMIT nested
// backtracking points and REG_HEAP_LIMIT_KIB of working memory (the
// interpreter) or a JIT stack of REG_JIT_STACK_MAX bytes (compiled code).
// A group repeated 100000 times (about 40 bytes of JIT stack each) fits;
// the JIT stack is reserved per thread and only touched as far as used.
constexpr uint32_t REG_MATCH_LIMIT = 10'000'000;
constexpr uint32_t REG_DEPTH_LIMIT = 250'000;
constexpr uint32_t REG_HEAP_LIMIT_KIB = 64 * 1024;
constexpr std::size_t REG_JIT_STACK_MAX = 4 * 1024 * 1024;
// Seconds between two log lines about one pattern reaching a limit.
constexpr int REG_LIMIT_LOG_INTERVAL = 60;

// ------------------------------------------------------------ yes/no tests

// Flag bits of reg_compile.
constexpr int REG_FLAG_ICASE = 1;    // case-insensitive
constexpr int REG_FLAG_NEWLINE = 2;  // "^" and "$" also match at line breaks

// Compiles `pattern` for yes/no tests. A pattern that does not compile is
// logged ("failed to compile regular expression: %s", LOG_ERROR) and gives
// null, which callers treat as no condition. The caller owns the result
// (hold it in a RegexPtr).
Regex* reg_compile(const char* pattern, int flags);
// Why `pattern` does not compile ("<message> at offset <n>"), or nothing
// when it does. Logs nothing: for checking a configuration before use.
std::optional<std::string> reg_check(std::string_view pattern);
// 0 when the pattern matches somewhere in `text`, non-zero otherwise (also
// for a null pattern and for a match stopped by a limit). The search ends at
// the first zero byte of `text`.
int reg_exec(const Regex* regex, const char* text);
int reg_exec(const Regex* regex, std::string_view text);

// ------------------------------------------------------------ substitution

// Option bits of reg_sub_compile, in the numbering the configuration uses.
constexpr int REG_SUB_CASELESS = 0x1;
constexpr int REG_SUB_MULTILINE = 0x2;   // "^" and "$" also match at line breaks
constexpr int REG_SUB_DOTALL = 0x4;      // "." matches a line break too
constexpr int REG_SUB_EXTENDED = 0x8;    // white space in the pattern ignored, "#" starts a comment
constexpr int REG_SUB_UNGREEDY = 0x200;  // quantifiers match as little as they can

// At most this many captured strings are reported: the whole match and 15
// groups. A match in which a later group took part counts as no match.
constexpr int REG_SUB_MAX_CAPTURES = 16;

// Compiles `pattern` for search and replace with the REG_SUB_* bits of
// `options` (other bits are ignored). Failure as for reg_compile. The
// caller owns the result.
RegexPtr reg_sub_compile(const char* pattern, int options);
// The same as reg_free, under the name the substitution side uses.
inline void reg_sub_free(Regex* sub) { reg_free(sub); }

// One match: the offsets of the whole match in the searched text, and the
// captured strings ([0] the whole match, then the groups that took part;
// an unset group is empty). The strings point into the searched text and
// are valid as long as it is.
struct RegexMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    int count = 0;  // captured strings: 1 + the highest group that took part
    std::array<std::string_view, REG_SUB_MAX_CAPTURES> strings{};
};

// The first match of `sub` in `text` (searched up to its first zero byte),
// or nullopt: no match, a match with more than 15 groups taking part, a
// limit reached, or a null pattern.
std::optional<RegexMatch> reg_sub_exec(const Regex* sub, std::string_view text);

// The replacement text for one match. In `replacement` (whose "@NAME@"
// variable references the caller has substituted already):
//   - "$" and a character c: when c - '0' is a captured-string number
//     (0 to count - 1; "$0" the whole match, "$1".."$9" the groups, and
//     groups 10 to 15 by the characters after '9' in ASCII), that string;
//     any other "$c" is dropped, both characters; "$$" gives "$"; a "$" at
//     the very end stays;
//   - "\\" gives "\", "\a" BEL, "\e" ESC, "\f" form feed, "\n" line feed,
//     "\r" carriage return, "\t" tab, "\" and any other character gives
//     that character; a "\" at the very end gives nothing;
//   - any other byte is copied.
std::string reg_sub_parse(const RegexMatch& match, std::string_view replacement);

// Replaces every match of `sub` in `text`: the search runs up to the first
// zero byte of `text`; each search starts anew at the end of the previous
// match (so "^" and look-behind see that offset as the beginning of the
// text), as long as that is before the end. After an empty match at offset
// p the byte at p is copied and the search goes on from p + 1, so a pattern
// that matches the empty text still moves forward. Each match is replaced by reg_sub_parse of `replacement`,
// or deleted when `replacement` is null. Every byte outside the matches,
// the zero byte and what follows it included, is kept by length. Returns
// the number of matches; only when it is positive is `out` set (to the
// whole new text), otherwise `out` is left untouched.
int reg_replace(std::string_view text, std::string& out, const Regex* sub,
                std::optional<std::string_view> replacement);

// Replaces every occurrence of the literal, non-empty `text` in `buffer` by
// `replacement`, or removes it when `replacement` is null; the search stops
// at the first zero byte of `buffer` and continues after each inserted
// replacement (at the same offset after a removal). Bytes after the zero
// byte are kept. Returns the number of occurrences (0 for an empty `text`).
int string_replace(std::string& buffer, std::string_view text, std::optional<std::string_view> replacement);

// Option bits for the letters in `letters`, without regard to case: "i"
// caseless, "m" multiline, "s" dot matches a line break, "x" extended, "u"
// ungreedy; other letters are ignored.
int pcre_options(std::string_view letters);

// The pattern text a compiled pattern was made from ("" for null).
const std::string& reg_pattern(const Regex* regex);

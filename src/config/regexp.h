#pragma once
// Regular expressions for yes/no tests: configured patterns are compiled
// once, when a section rebuilds its entries, with PCRE through its POSIX
// interface, and matched per request.
//
// No locks: a compiled pattern is immutable and may be matched by many
// threads at once; it belongs to the entry that compiled it.

#include <memory>

// A compiled pattern. Opaque, so that this header does not bring PCRE's
// POSIX declarations (which clash with the C library's <regex.h>) into
// every unit that holds a pattern.
struct Regex;

// Flag bits of reg_compile, as in the POSIX interface.
constexpr int REG_FLAG_ICASE = 1;    // case-insensitive
constexpr int REG_FLAG_NEWLINE = 2;  // "^" and "$" also match at line breaks

// Compiles `pattern`. A pattern that does not compile is logged ("failed to
// compile regular expression: %s", LOG_ERROR) and gives null, which callers
// treat as no condition. The caller owns the result (reg_free).
Regex* reg_compile(const char* pattern, int flags);
// 0 when the pattern matches somewhere in `text`, non-zero otherwise.
int reg_exec(const Regex* regex, const char* text);
// Releases a pattern made by reg_compile (null accepted).
void reg_free(Regex* regex);

struct RegexFree {
    void operator()(Regex* regex) const { reg_free(regex); }
};
// An owned compiled pattern.
using RegexPtr = std::unique_ptr<Regex, RegexFree>;

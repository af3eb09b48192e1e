// Regular expressions for yes/no tests, compiled with PCRE's POSIX
// interface. Owns nothing beyond the patterns it hands out; no locks.

#include "config/regexp.h"

#include <pcre2posix.h>

#include "log/log.h"

struct Regex {
    regex_t compiled;
};

Regex* reg_compile(const char* pattern, int flags) {
    auto regex = std::make_unique<Regex>();
    int cflags = 0;
    if (flags & REG_FLAG_ICASE) cflags |= REG_ICASE;
    if (flags & REG_FLAG_NEWLINE) cflags |= REG_NEWLINE;
    if (regcomp(&regex->compiled, pattern, cflags) != 0) {
        putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern);
        return nullptr;
    }
    return regex.release();
}

int reg_exec(const Regex* regex, const char* text) {
    return regexec(&regex->compiled, text, 0, nullptr, 0);
}

void reg_free(Regex* regex) {
    if (!regex) return;
    regfree(&regex->compiled);
    delete regex;
}

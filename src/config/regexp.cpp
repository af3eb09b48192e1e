// Regular expressions on PCRE2's native interface: compiling (with JIT where
// available), bounded matching with per-thread working memory, replacement
// texts and search-and-replace over bytes. No locks (see regexp.h).

#include "config/regexp.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstring>

#include "log/log.h"

struct Regex {
    pcre2_code* code = nullptr;  // owned
    bool jit = false;            // JIT-compiled: matched with pcre2_jit_match
    std::string pattern;
    // Steady-clock second of the last line about a limit reached; a limit
    // line is due when REG_LIMIT_LOG_INTERVAL seconds have passed since.
    mutable std::atomic<int64_t> limit_logged{INT64_MIN / 2};

    ~Regex() { pcre2_code_free(code); }
};

namespace {

// The working memory of one thread's matches: match data for the whole
// match and 15 groups, the limits, and the JIT stack. Made on the thread's
// first match and freed when the thread ends; never shared.
struct MatchArea {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;

    MatchArea() {
        data = pcre2_match_data_create(REG_SUB_MAX_CAPTURES, nullptr);
        context = pcre2_match_context_create(nullptr);
        if (!data || !context)
            fatal_stop("src/regexp", __LINE__, "MatchArea", 2 * REG_SUB_MAX_CAPTURES * sizeof(PCRE2_SIZE));
        pcre2_set_match_limit(context, REG_MATCH_LIMIT);
        pcre2_set_depth_limit(context, REG_DEPTH_LIMIT);
        pcre2_set_heap_limit(context, REG_HEAP_LIMIT_KIB);
        // Without a stack of its own, compiled code runs on 32 KiB of the
        // thread's stack, too little for a repeated group over a large body.
        // Without JIT support none is made and none is needed.
        stack = pcre2_jit_stack_create(32 * 1024, REG_JIT_STACK_MAX, nullptr);
        if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~MatchArea() {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
    }
    MatchArea(const MatchArea&) = delete;
    MatchArea& operator=(const MatchArea&) = delete;
};

MatchArea& match_area() {
    thread_local MatchArea area;
    return area;
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A match stopped by a limit (or failing otherwise) counts as no match; the
// pattern's line is written when none was in the last interval, by the one
// thread that moves the time stamp.
void limit_log(const Regex& re, int rc) {
    int64_t now = now_seconds();
    int64_t last = re.limit_logged.load(std::memory_order_relaxed);
    if (now - last < REG_LIMIT_LOG_INTERVAL) return;
    if (!re.limit_logged.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    PCRE2_UCHAR message[256];
    if (pcre2_get_error_message(rc, message, sizeof message) < 0) strcpy(reinterpret_cast<char*>(message), "error");
    putlog(LOG_ERROR, "regular expression %s: %s, taken as no match", re.pattern.c_str(),
           reinterpret_cast<const char*>(message));
}

// Searches `subject` (the whole of it; callers cut it at a zero byte). The
// number of pairs set in the thread's match data (> 0), or 0 when more
// captured strings took part than it holds, or -1 for no match.
int run(const Regex& re, std::string_view subject, MatchArea& area) {
    auto bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = re.jit ? pcre2_jit_match(re.code, bytes, subject.size(), 0, 0, area.data, area.context)
                    : pcre2_match(re.code, bytes, subject.size(), 0, 0, area.data, area.context);
    if (rc >= 0) return rc;
    if (rc != PCRE2_ERROR_NOMATCH && rc != PCRE2_ERROR_PARTIAL) limit_log(re, rc);
    return -1;
}

// The search length of a text: up to its first zero byte.
std::string_view searchable(std::string_view text) {
    if (text.empty()) return text;
    const void* nul = memchr(text.data(), 0, text.size());
    return nul ? text.substr(0, static_cast<const char*>(nul) - text.data()) : text;
}

Regex* compile(const char* pattern, uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr);
    if (!code) {
        if (error == PCRE2_ERROR_NOMEMORY) fatal_stop("src/regexp", __LINE__, "reg_compile", strlen(pattern) + 1);
        putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern);
        return nullptr;
    }
    auto regex = std::make_unique<Regex>();
    regex->code = code;
    regex->pattern = pattern;
    // Without JIT (no support on the platform, or a pattern it cannot
    // compile) the interpreter matches, under the depth and heap limits.
    regex->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    return regex.release();
}

}  // namespace

// ------------------------------------------------------------ yes/no tests

Regex* reg_compile(const char* pattern, int flags) {
    uint32_t options = 0;
    if (flags & REG_FLAG_ICASE) options |= PCRE2_CASELESS;
    if (flags & REG_FLAG_NEWLINE) options |= PCRE2_MULTILINE;
    return compile(pattern, options);
}

std::optional<std::string> reg_check(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error,
                                     &offset, nullptr);
    if (code) {
        pcre2_code_free(code);
        return std::nullopt;
    }
    PCRE2_UCHAR message[256];
    if (pcre2_get_error_message(error, message, sizeof message) < 0) message[0] = 0;
    return std::string(reinterpret_cast<const char*>(message)) + " at offset " + std::to_string(offset);
}

int reg_exec(const Regex* regex, std::string_view text) {
    if (!regex) return 1;
    return run(*regex, searchable(text), match_area()) >= 0 ? 0 : 1;
}

int reg_exec(const Regex* regex, const char* text) {
    return reg_exec(regex, std::string_view(text ? text : ""));
}

void reg_free(Regex* regex) { delete regex; }

const std::string& reg_pattern(const Regex* regex) {
    static const std::string none;
    return regex ? regex->pattern : none;
}

// ------------------------------------------------------------ substitution

RegexPtr reg_sub_compile(const char* pattern, int options) {
    // The configuration's bits are not PCRE2's: each is mapped by name.
    uint32_t flags = 0;
    if (options & REG_SUB_CASELESS) flags |= PCRE2_CASELESS;
    if (options & REG_SUB_MULTILINE) flags |= PCRE2_MULTILINE;
    if (options & REG_SUB_DOTALL) flags |= PCRE2_DOTALL;
    if (options & REG_SUB_EXTENDED) flags |= PCRE2_EXTENDED;
    if (options & REG_SUB_UNGREEDY) flags |= PCRE2_UNGREEDY;
    return RegexPtr(compile(pattern, flags));
}

namespace {

// The match the thread's match data holds after `run` returned `pairs` > 0,
// with offsets into `subject`.
RegexMatch match_from(std::string_view subject, const MatchArea& area, int pairs) {
    RegexMatch m;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(area.data);
    m.count = pairs;
    m.start = ovector[0];
    m.end = ovector[1];
    for (int i = 0; i < pairs; i++) {
        PCRE2_SIZE from = ovector[2 * i], to = ovector[2 * i + 1];
        // An unset group, or one that a \K left reversed, gives the empty text.
        if (from != PCRE2_UNSET && to != PCRE2_UNSET && from <= to) m.strings[i] = subject.substr(from, to - from);
    }
    // A \K in a look-ahead can report an end before the start: the match is
    // then taken as empty at its start.
    if (m.end < m.start) m.end = m.start;
    return m;
}

std::optional<RegexMatch> sub_exec(const Regex& sub, std::string_view subject, MatchArea& area) {
    int pairs = run(sub, subject, area);
    // 0: a group beyond the 15th took part; the vector holds only part of
    // the match and is not read.
    if (pairs <= 0) return std::nullopt;
    return match_from(subject, area, pairs);
}

}  // namespace

std::optional<RegexMatch> reg_sub_exec(const Regex* sub, std::string_view text) {
    if (!sub) return std::nullopt;
    return sub_exec(*sub, searchable(text), match_area());
}

namespace {

// Appends the replacement for `match` to `out` (see reg_sub_parse).
void append_replacement(std::string& out, const RegexMatch& match, std::string_view replacement) {
    const std::size_t n = replacement.size();
    for (std::size_t i = 0; i < n; i++) {
        char ch = replacement[i];
        if (ch == '$') {
            if (i + 1 == n) {
                out += '$';
                break;
            }
            char c = replacement[++i];
            if (c == '$') {
                out += '$';
                continue;
            }
            // Signed: a character below '0' gives a negative index, which
            // is outside the captured strings like any other.
            int index = static_cast<int>(static_cast<unsigned char>(c)) - '0';
            if (index >= 0 && index < match.count) out += match.strings[static_cast<std::size_t>(index)];
            continue;
        }
        if (ch == '\\') {
            if (i + 1 == n) break;
            char c = replacement[++i];
            switch (c) {
                case 'a': out += '\a'; break;
                case 'e': out += '\x1b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: out += c; break;
            }
            continue;
        }
        out += ch;
    }
}

}  // namespace

std::string reg_sub_parse(const RegexMatch& match, std::string_view replacement) {
    std::string out;
    out.reserve(replacement.size());
    append_replacement(out, match, replacement);
    return out;
}

int reg_replace(std::string_view text, std::string& out, const Regex* sub,
                std::optional<std::string_view> replacement) {
    if (!sub) return 0;
    const std::string_view search = searchable(text);
    MatchArea& area = match_area();
    std::string result;
    int count = 0;
    std::size_t offset = 0;  // bytes of `text` before it are in `result`
    // Every search starts at a byte of the text: once the end is reached
    // nothing is searched again, so "^.*$" replaces a whole text once, not
    // once more at its empty end.
    while (offset < search.size()) {
        const std::string_view subject = search.substr(offset);
        std::optional<RegexMatch> m = sub_exec(*sub, subject, area);
        if (!m) break;
        if (count == 0) result.reserve(text.size() + text.size() / 8);
        count++;
        result.append(subject.data(), m->start);
        if (replacement) append_replacement(result, *m, *replacement);
        if (m->end > m->start) {
            offset += m->end;
            continue;
        }
        // An empty match: keep the byte it stands before and search again
        // after it (at the end of the text there is none).
        std::size_t at = offset + m->start;
        if (at < search.size()) result += search[at];
        offset = at + 1;
    }
    if (count == 0) return 0;
    // The rest, the zero byte and whatever follows it included.
    offset = std::min(offset, search.size());
    result.append(text.data() + offset, text.size() - offset);
    out = std::move(result);
    return count;
}

int string_replace(std::string& buffer, std::string_view text, std::optional<std::string_view> replacement) {
    if (text.empty()) return 0;
    const std::string_view all(buffer);
    const std::string_view search = searchable(all);
    std::size_t offset = 0, found = search.find(text);
    if (found == std::string_view::npos) return 0;
    std::string result;
    result.reserve(buffer.size());
    int count = 0;
    for (; found != std::string_view::npos; found = search.find(text, offset)) {
        result.append(search.substr(offset, found - offset));
        if (replacement) result.append(*replacement);
        offset = found + text.size();
        count++;
    }
    result.append(all.substr(offset));
    buffer = std::move(result);
    return count;
}

int pcre_options(std::string_view letters) {
    int options = 0;
    for (char c : letters) {
        switch (c) {
            case 'i': case 'I': options |= REG_SUB_CASELESS; break;
            case 'm': case 'M': options |= REG_SUB_MULTILINE; break;
            case 's': case 'S': options |= REG_SUB_DOTALL; break;
            case 'x': case 'X': options |= REG_SUB_EXTENDED; break;
            case 'u': case 'U': options |= REG_SUB_UNGREEDY; break;
            default: break;
        }
    }
    return options;
}

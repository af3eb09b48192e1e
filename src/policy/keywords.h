#pragma once
// Keyword scoring: the "keywords-filtering" section, which blocks response
// bodies by what they say. Each entry names a keyword (a case-insensitive
// regular expression) and a score; the scores of the entries whose keyword
// occurs in a body are added up, and a body whose total reaches the
// section's threshold is refused with a template page. Entries are chosen
// per request by profile and by the response's content type. Also the
// "score" page, which shows the total of a page instead of the page.
//
// Bodies are scored as the exchange holds them: whole, and decoded. The
// search ends at the first zero byte of a body (what follows it is never
// scored). Keywords that are plain words (no pattern characters) are found
// together in one caseless pass over the body (LiteralSet, built once per
// snapshot); the others are PCRE2 patterns, compiled once per entry.
//
// Locks: the section's own reader/writer lock is taken only by loading and
// the editor; update() runs under its write side and publishes the entries
// as an immutable snapshot. Scoring, the refusal and the "score" page work
// on a snapshot with no section lock held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/modules.h"
#include "config/profile_match.h"
#include "config/regexp.h"
#include "config/section.h"
#include "policy/profiles.h"

struct CONNECTION_T;
class Filebuf;

// A set of words found together, without regard to ASCII case, in one pass
// over a text (Aho-Corasick, as a table of transitions over the byte
// classes the words use). Bytes other than ASCII letters are compared as
// they are, which is how a caseless PCRE2 pattern (no UTF mode) compares
// them. Immutable once built; searched by many threads at once.
class LiteralSet {
public:
    // The position of `word` (not empty) in the set, added when new. A word
    // that differs from one already added only by case is that one.
    int add(std::string_view word);
    // Builds the search table; after the last add(), before any search().
    void build();
    std::size_t size() const { return words_; }
    // Sets found[i] (found has size() flags) for every word i that occurs
    // in `text`. Returns how many were newly set.
    std::size_t search(std::string_view text, std::vector<char>& found) const;

private:
    std::size_t words_ = 0;
    std::vector<std::string> pending_;  // the words, folded, until build()
    int classes_ = 1;                   // byte classes; 0 is every byte no word holds
    uint8_t class_of_[256] = {};
    std::vector<int32_t> next_;         // state * classes_ + class -> state
    std::vector<int32_t> output_;       // state -> first state of its chain that ends words, or -1
    std::vector<int32_t> chain_;        // a state that ends words -> the next one of its chain, or -1
    std::vector<std::vector<int32_t>> ends_;  // state -> the words that end there
};

// One entry.
struct Keyword {
    EntryProfiles common;  // enabled, comment, and the two profile lists
    int mime = -1;         // its type pattern in the snapshot's `mimes`; -1: any type
    RegexPtr pattern;      // the keyword, when it is a real pattern (compiled caseless)
    int literal = -1;      // the keyword's word in the snapshot's LiteralSet, when it is a plain word
    int score = 0;

    // Whether the keyword is searched for at all; an entry without one
    // (empty, or a pattern that did not compile) always counts.
    bool searched() const { return literal >= 0 || pattern != nullptr; }
};

// The text a keyword stands for when it holds no pattern character (a
// backslash before a character that is not a letter or digit stands for
// that character); nullopt when it is a real pattern.
std::optional<std::string> keyword_literal(std::string_view keyword);

// The section's configuration at one moment.
struct KeywordConfig {
    bool enabled = false;
    int threshold = 100;
    std::string template_name;  // empty: "blocked"
    std::vector<Keyword> entries;
    // The entries' type patterns, each text once: a response's type is
    // tried against each at most once, however many entries share it.
    std::vector<Pattern> mimes;
    LiteralSet literals;

    // Whether the response should be held for scoring: the section is on,
    // the connection does not bypass it, and an entry that applies has a
    // keyword.
    bool wants_body(const CONNECTION_T* c) const;
    // The total of the entries that apply: an entry counts once when its
    // keyword occurs in `body` (searched up to its first zero byte), and
    // always when it has none; no body is searched as an empty one.
    // Added in 64 bits and clamped to the int range. 0 when the section is
    // off or bypassed.
    int score(const CONNECTION_T* c, const Filebuf* body) const;

private:
    // Calls `each` with every entry that applies to the connection's
    // response (enabled, profiles, and the type of its Content-Type, the
    // empty text without one) until it returns false.
    template <typename Each>
    void applicable(const CONNECTION_T* c, Each&& each) const;
};

class KeywordSection : public Section {
public:
    // Checks the schema's fields against those read; registers
    // keyword_buffcheck, keyword_respcheck and the keyword_prerespmod hook.
    KeywordSection();
    // Removes the hook (the processors go with their registration).
    ~KeywordSection() override;

    // Publishes a new snapshot: the entries in configuration order with
    // their patterns compiled and their plain words in one LiteralSet.
    // Caller holds the write lock.
    void update() override;

    // The current snapshot; never null.
    std::shared_ptr<const KeywordConfig> config() const { return config_.get(); }

    // Whether to hold the response for scoring (never for the web
    // interface).
    bool check_match(CONNECTION_T* c) const;
    // The total score of `body` (0 for the web interface).
    int check(CONNECTION_T* c, const Filebuf* body) const;
    // Scores the body; a total other than 0 sets the variables "SCORE" and
    // "THRESHOLD". At or above the threshold: logs "blocked: [IP: ..]
    // score:.. threshold:..", refuses the response (refuse(), http/pages)
    // with the section's template or "blocked", status 200: "FILTER" is
    // "KeyWord Filter", "REASON" "score: S exceeded threshold: T", the
    // record says filter "keyword-filter", reason S, TCP_DENIED,
    // DIRECT/velostrim, status 403, and is written. True when refused.
    bool check_and_block(CONNECTION_T* c, const Filebuf* body);

private:
    Snapshot<KeywordConfig> config_;
    ProcessorRegistration registration_;
    bool hooked_ = false;
};

// The section, created at start-up and never freed.
extern KeywordSection* keyword_section;

// Sends the "score" page: "Keyword score for <host><path>", the total in
// one dialog. Fills the access-log record's status, size and type.
void score_show(CONNECTION_T* c, int score);

// The buffer check: 1 when the response is to be held for scoring; 0 for
// requests to the web interface.
int keyword_buffcheck(CONNECTION_T* c, Filebuf* buffer);
// The response check: 1 when the body was refused and answered; 0 for
// requests to the web interface.
int keyword_respcheck(CONNECTION_T* c, Filebuf* body);
// The hook before response processing, (connection, body): answers the URL
// command "score" with the score page (1), else 0.
int keyword_prerespmod(void* connection, void* body);

// Keyword scoring: its entries, the caseless search for plain words, the
// score of a body, the refusal, and the "score" page.
//
// Owns: the section's entries and word set (an immutable snapshot, replaced
// whole by update()) and the process-wide section pointer (written once at
// start-up).

#include "policy/keywords.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/connection.h"
#include "config/html.h"
#include "http/header.h"
#include "http/pages.h"
#include "http/record.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "policy/templates.h"

// Scores response bodies against the keyword entries and refuses a response whose summed score
// reaches the threshold; it also sends a page showing the score when the URL carries the "score"
// command. update() turns the section's fields into an immutable KeywordConfig. Plain words go
// into one LiteralSet, a caseless automaton built once by build(). Other keywords are compiled as
// caseless patterns, and identical type patterns are shared by index. At request time the buffer
// check asks wants_body(), the response check scores and refuses, and the pre-response hook sends
// the score page, each on a copied snapshot with no section lock held.
KeywordSection* keyword_section = nullptr;

namespace {

// Field positions of an entry, and of the globals, with the names and
// types the schema must give them.
enum : std::size_t { K_ENABLED, K_COMMENT, K_LDAPPROFILES, K_PROFILES, K_MIME, K_KEYWORD, K_SCORE };
enum : std::size_t { G_ENABLED, G_THRESHOLD, G_TEMPLATE };
constexpr FieldSpec ENTRY_FIELDS[] = {
    {K_ENABLED, "enabled", Field::BOOL},
    {K_COMMENT, "comment", Field::STRING},
    {K_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {K_PROFILES, "profiles", Field::STRING_LIST},
    {K_MIME, "mime", Field::STRING},
    {K_KEYWORD, "keyword", Field::STRING},
    {K_SCORE, "score", Field::INT},
};
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_THRESHOLD, "threshold", Field::INT},
    {G_TEMPLATE, "template", Field::STRING},
};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// The section's processors (see PROCESSOR_ORDER for where they run).
constexpr ProcessorSpec KEYWORD_PROCESSORS[] = {
    {keyword_buffcheck, PROC_BUFFCHECK},
    {keyword_respcheck, PROC_RESPCHECK},
};

// ASCII-only folding: bytes from 0x80 up and non-letters pass unchanged, so the caseless word
// search ignores case only for A to Z.
char fold(unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch); }

// Lets applicable() bind a reference when there is no response or no content type, so type
// patterns are matched against empty text.
const std::string NO_TEXT;

// A connection without a parsed request counts as one for the interface, so no check scores it.
bool for_interface(const CONNECTION_T* c) { return !c->request || is_interface_request(c, *c->request); }

// The body as the search sees it: up to its first zero byte.
std::string_view searched_text(const Filebuf* body) {
    // The search stops at the first zero byte, so "abc\0def" is searched as "abc" (3 bytes), and a
    // body starting with a zero byte as empty text.
    if (!body || !body->data || body->size == 0) return {};
    const auto* nul = static_cast<const char*>(std::memchr(body->data, 0, body->size));
    return std::string_view(body->data, nul ? static_cast<std::size_t>(nul - body->data) : body->size);
}

}  // namespace

// ================================================================== plain words

std::optional<std::string> keyword_literal(std::string_view keyword) {
    // Keeps only escaped punctuation and unescaped ordinary bytes: "a\.b" gives "a.b", while
    // "a.b", "\d" or a trailing lone backslash give nullopt and leave the keyword to the pattern
    // compiler.
    std::string out;
    for (std::size_t i = 0; i < keyword.size(); i++) {
        const unsigned char ch = static_cast<unsigned char>(keyword[i]);
        if (ch == '\\') {
            // "\." is a dot; "\d", "\b", "\x41", ... are pattern syntax.
            if (++i >= keyword.size()) return std::nullopt;
            const unsigned char escaped = static_cast<unsigned char>(keyword[i]);
            if (escaped >= 0x80 || std::isalnum(escaped)) return std::nullopt;
            out += static_cast<char>(escaped);
            continue;
        }
        // A zero byte or any pattern metacharacter makes the keyword a pattern.
        if (ch == 0 || std::strchr("^$.[]|()?*+{}", ch)) return std::nullopt;
        out += static_cast<char>(ch);
    }
    // An empty keyword is no plain word; update() then gives it no search at all.
    if (out.empty()) return std::nullopt;
    return out;
}

// Returns the word's id, the index the search's found flags use. Words equal after folding share
// one id, so "Hello" and "hello" set the same flag. Every add() must come before build(), which
// consumes the pending words.
int LiteralSet::add(std::string_view word) {
    std::string folded;
    folded.reserve(word.size());
    for (char ch : word) folded += fold(static_cast<unsigned char>(ch));
    auto it = std::find(pending_.begin(), pending_.end(), folded);
    if (it != pending_.end()) return static_cast<int>(it - pending_.begin());
    pending_.push_back(std::move(folded));
    return static_cast<int>(words_++);
}

void LiteralSet::build() {
    // Byte classes: one per byte the words hold (an upper-case ASCII letter
    // shares its lower-case letter's), class 0 for every other byte.
    std::memset(class_of_, 0, sizeof class_of_);
    // Class 0 is kept for bytes that occur in no word, so they all share one column of the table.
    classes_ = 1;
    for (const std::string& w : pending_)
        for (char ch : w) {
            const unsigned char b = static_cast<unsigned char>(ch);
            if (class_of_[b]) continue;
            class_of_[b] = static_cast<uint8_t>(classes_);
            // Words are already folded, so mapping the upper-case letter to the same class is what
            // makes text "HELLO" follow the transitions of "hello".
            if (b >= 'a' && b <= 'z') class_of_[b - ('a' - 'A')] = static_cast<uint8_t>(classes_);
            classes_++;
        }
    // Rows of classes_ transitions followed by one slot for the state's
    // output (the first state of its chain that ends words, or -1); a
    // transition holds the offset of the row it leads to.
    const int stride = classes_ + 1;
    // Row 0 is the root, and every row starts at a multiple of stride, so a row's state number is
    // row / stride. Example: with classes 0, 'a' and 'b', stride is 4, and "ab" makes rows 4 and
    // 8, ending in state 2.
    std::vector<int32_t> trie(static_cast<std::size_t>(stride), -1);
    ends_.assign(1, {});
    for (std::size_t id = 0; id < pending_.size(); id++) {
        int32_t row = 0;
        for (char ch : pending_[id]) {
            const std::size_t slot = static_cast<std::size_t>(row) + class_of_[static_cast<unsigned char>(ch)];
            if (trie[slot] < 0) {
                const auto added = static_cast<int32_t>(trie.size());
                trie[slot] = added;
                trie.resize(trie.size() + static_cast<std::size_t>(stride), -1);
                ends_.emplace_back();
            }
            row = trie[slot];
        }
        ends_[static_cast<std::size_t>(row / stride)].push_back(static_cast<int32_t>(id));
    }
    // Breadth first: each state's fallback (the longest proper suffix that
    // is a state), missing transitions taken from it, outputs chained.
    const std::size_t states = ends_.size();
    std::vector<int32_t> fallback(states, 0);
    chain_.assign(states, -1);
    std::deque<int32_t> queue;
    auto output_of = [&](int32_t row) -> int32_t& { return trie[static_cast<std::size_t>(row + classes_)]; };
    output_of(0) = -1;
    // The root's missing transitions loop back to the root, and each depth-1 state falls back to
    // the root.
    for (int k = 0; k < classes_; k++) {
        int32_t& t = trie[static_cast<std::size_t>(k)];
        if (t < 0) {
            t = 0;
        } else {
            fallback[static_cast<std::size_t>(t / stride)] = 0;
            queue.push_back(t);
        }
    }
    while (!queue.empty()) {
        const int32_t row = queue.front();
        queue.pop_front();
        const std::size_t state = static_cast<std::size_t>(row / stride);
        const int32_t back = fallback[state];
        const int32_t back_output = output_of(back);
        chain_[state] = back_output;
        // A state's output is itself when a word ends there, else its fallback's output. chain_
        // links each word-ending state to the next shorter one, so the search visits exactly the
        // states whose words end at the current byte.
        output_of(row) = ends_[state].empty() ? back_output : static_cast<int32_t>(state);
        for (int k = 0; k < classes_; k++) {
            int32_t& t = trie[static_cast<std::size_t>(row + k)];
            // Breadth first guarantees the fallback row is shallower and already complete, so its
            // transition on k can be copied or used as the child's fallback.
            const int32_t via_back = trie[static_cast<std::size_t>(back + k)];
            if (t < 0) {
                t = via_back;
            } else {
                fallback[static_cast<std::size_t>(t / stride)] = via_back;
                queue.push_back(t);
            }
        }
    }
    next_ = std::move(trie);
    pending_.clear();
    pending_.shrink_to_fit();
}

// `found` must hold one flag per word id. Flags already set are counted as found. Returns how many
// flags this call set and stops early once all are set. Example: words "he", "she" and "hers" in
// "ushers" set all three flags.
std::size_t LiteralSet::search(std::string_view text, std::vector<char>& found) const {
    if (words_ == 0 || next_.empty()) return 0;
    std::size_t missing = static_cast<std::size_t>(std::count(found.begin(), found.end(), 0));
    const std::size_t before = missing;
    const int32_t* table = next_.data();
    const int32_t out = classes_;
    int32_t row = 0;
    for (char ch : text) {
        row = table[row + class_of_[static_cast<unsigned char>(ch)]];
        int32_t state = table[row + out];
        // No word ends at this byte.
        if (state < 0) continue;
        for (; state >= 0; state = chain_[static_cast<std::size_t>(state)])
            for (int32_t id : ends_[static_cast<std::size_t>(state)]) {
                char& flag = found[static_cast<std::size_t>(id)];
                if (!flag) {
                    flag = 1;
                    missing--;
                }
            }
        if (missing == 0) break;
    }
    return before - missing;
}

// ================================================================== scoring

template <typename Each>
void KeywordConfig::applicable(const CONNECTION_T* c, Each&& each) const {
    const HEADER* resp = c->response;
    const std::string& type = resp && resp->content_type ? *resp->content_type : NO_TEXT;
    // Per type pattern: -1 not tried yet, else whether it matched.
    thread_local std::vector<signed char> matched;
    matched.assign(mimes.size(), -1);
    for (const Keyword& e : entries) {
        if (e.mime >= 0) {
            signed char& m = matched[static_cast<std::size_t>(e.mime)];
            if (m < 0) m = mimes[static_cast<std::size_t>(e.mime)].matches(type) ? 1 : 0;
            if (!m) continue;
        }
        if (!e.common.applies(c)) continue;
        if (!each(e)) return;
    }
}

// True as soon as an applicable entry reports searched(); the walk stops there.
bool KeywordConfig::wants_body(const CONNECTION_T* c) const {
    if (!enabled || (c->bypass & BYPASS_KEYWORD)) return false;
    bool wanted = false;
    applicable(c, [&wanted](const Keyword& e) {
        wanted = e.searched();
        return !wanted;
    });
    return wanted;
}

// Sums the scores of the applicable entries whose keyword is found. The word automaton runs at
// most once per call, lazily, on the first entry with a plain word.
int KeywordConfig::score(const CONNECTION_T* c, const Filebuf* body) const {
    if (!enabled || (c->bypass & BYPASS_KEYWORD)) return 0;
    const std::string_view text = searched_text(body);
    thread_local std::vector<char> found;
    bool searched_words = false;
    // Each entry's score fits an int; their sum may not.
    int64_t total = 0;
    applicable(c, [&](const Keyword& e) {
        if (e.literal >= 0) {
            if (!searched_words) {
                // One pass finds every plain word of the snapshot.
                found.assign(literals.size(), 0);
                literals.search(text, found);
                searched_words = true;
            }
            if (!found[static_cast<std::size_t>(e.literal)]) return true;
        } else if (e.pattern && reg_exec(e.pattern.get(), text) != 0) {
            return true;
        }
        total += e.score;
        return true;
    });
    // Negative scores lower the total. Two entries of INT_MAX sum past the int range and are
    // clamped to INT_MAX.
    return static_cast<int>(std::clamp<int64_t>(total, INT_MIN, INT_MAX));
}

// ================================================================== the section

KeywordSection::KeywordSection()
    : Section("keywords-filtering", 0), registration_(name_get(), KEYWORD_PROCESSORS) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"keyword"});
    entries_expect("keyword", ENTRY_FIELDS);
    // hooked_ records whether the hook was added, so the destructor removes only a hook this
    // section added.
    hooked_ = hooks.Add(keyword_prerespmod, HOOK_RESPONSE_PRE) == 1;
    // update() expects the write lock to be held.
    std::unique_lock<const Section> guard(*this);
    update();
}

KeywordSection::~KeywordSection() {
    if (hooked_) hooks.Remove(keyword_prerespmod);
}

void KeywordSection::update() {
    auto config = std::make_shared<KeywordConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    config->threshold = globals[G_THRESHOLD].int_value;
    config->template_name = globals[G_TEMPLATE].text;
    for (const Item& item : subsections[0].items) {
        const FieldVector& f = item.fields;
        Keyword e;
        e.common = EntryProfiles::from_fields(f, K_ENABLED, K_COMMENT, K_LDAPPROFILES, K_PROFILES);
        const std::string& mime = f[K_MIME].text;
        // Entries with identical type text share one compiled pattern, so applicable() matches it
        // once per call.
        if (!mime.empty()) {
            auto same = std::find_if(config->mimes.begin(), config->mimes.end(),
                                     [&mime](const Pattern& p) { return p.text() == mime; });
            if (same == config->mimes.end()) {
                Pattern compiled(mime);
                // One that does not compile sets no condition.
                if (compiled.set()) {
                    config->mimes.push_back(std::move(compiled));
                    e.mime = static_cast<int>(config->mimes.size() - 1);
                }
            } else {
                e.mime = static_cast<int>(same - config->mimes.begin());
            }
        }
        const std::string& keyword = f[K_KEYWORD].text;
        if (std::optional<std::string> word = keyword_literal(keyword))
            e.literal = config->literals.add(*word);
        else if (!keyword.empty())
            // One that does not compile (logged) leaves the entry without
            // a search.
            e.pattern.reset(reg_compile(keyword.c_str(), REG_FLAG_ICASE));
        e.score = f[K_SCORE].int_value;
        config->entries.push_back(std::move(e));
    }
    // Must run after every add() and before the snapshot is published, because search() reads only
    // the built table.
    config->literals.build();
    config_.replace(std::move(config));
}

bool KeywordSection::check_match(CONNECTION_T* c) const {
    if (for_interface(c)) return false;
    return config_.get()->wants_body(c);
}

int KeywordSection::check(CONNECTION_T* c, const Filebuf* body) const {
    if (for_interface(c)) return 0;
    return config_.get()->score(c, body);
}

bool KeywordSection::check_and_block(CONNECTION_T* c, const Filebuf* body) {
    if (for_interface(c)) return false;
    int total = 0;
    int threshold = 0;
    std::string page;
    {
        // Scored on a snapshot with no section lock held.
        const std::shared_ptr<const KeywordConfig> config = config_.get();
        total = config->score(c, body);
        // A score of exactly zero passes without setting the SCORE and THRESHOLD variables.
        if (total == 0) return false;
        threshold = config->threshold;
        page = config->template_name.empty() ? "blocked" : config->template_name;
    }
    c->variables["THRESHOLD"] = std::to_string(threshold);
    c->variables["SCORE"] = std::to_string(total);
    // Blocks at or above the threshold: with a threshold of 10, a score of 10 blocks and 9 passes.
    // The variables stay set when the request passes.
    if (total < threshold) return false;
    putlog(LOG_KEYWORDFILTER, "blocked: [IP: %s] score:%d threshold:%d", c->ip.c_str(), total, threshold);
    const std::string reason = "score: " + std::to_string(total) + " exceeded threshold: " + std::to_string(threshold);
    const std::string log_reason = std::to_string(total);
    refuse(c, {.page = page, .filter = "KeyWord Filter", .reason = reason, .log_filter = "keyword-filter",
               .log_reason = log_reason});
    return true;
}

void score_show(CONNECTION_T* c, int score) {
    // Host and path come from the client: escaped before they reach the page.
    const std::string title = "Keyword score for " + html_escape(request_host(c) + request_path(c));
    diagnostic_page_send(c, diagnostic_page_head(c, title) + "<table class=\"bigdialog\" align=\"center\">\n" +
                                "<tr class=\"listhead\"><td>" + title + "</td></tr>\n<tr><td>Score: " +
                                std::to_string(score) + "</td></tr>\n</table>\n</body></html>\n");
}

// 1 asks for the body to be buffered for keyword_respcheck.
int keyword_buffcheck(CONNECTION_T* c, Filebuf*) {
    return keyword_section && keyword_section->check_match(c) ? 1 : 0;
}

int keyword_respcheck(CONNECTION_T* c, Filebuf* body) {
    return keyword_section && keyword_section->check_and_block(c, body) ? 1 : 0;
}

int keyword_prerespmod(void* connection, void* body) {
    auto* c = static_cast<CONNECTION_T*>(connection);
    // Returns 1 only when the score page was sent in place of the response.
    if (!keyword_section || !c || for_interface(c) || !url_command_find(c->url_commands, "score")) return 0;
    score_show(c, keyword_section->check(c, static_cast<const Filebuf*>(body)));
    return 1;
}

#pragma once
// An index of configured patterns that name one text literally: a pattern
// "^text$" (letters, digits and the punctuation of header names and media
// types, with '.', '+' and other special characters escaped) matches only
// that text, without regard to case, so its entries are found by the text
// in one look-up instead of by running each pattern. Every other pattern is
// tried in turn. The first entry of the list that matches decides, as
// without the index. The filters with long lists of names or types (the
// MIME filter, the header filter) keep one per list in their snapshot.
//
// Immutable once built; read by any number of threads. No locks.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The text a pattern spells out literally between "^" and "$", lower case;
// empty when the pattern is anything more than that.
std::string pattern_literal(std::string_view pattern);

class PatternIndex {
public:
    // `pattern(i)` is the text of entry i's pattern (empty: no condition,
    // which matches any text) for i in [0, count).
    void build(std::size_t count, const std::function<std::string_view(std::size_t)>& pattern);

    // The position of the first entry, in list order, whose pattern could
    // match `text` and that `matches(position)` accepts (that call tests
    // every condition of the entry, its pattern included), or -1.
    template <typename Match>
    int first(std::string_view text, Match&& matches) const {
        const std::vector<int>* named = nullptr;
        if (!exact_.empty()) {
            thread_local std::string lower;
            lower.assign(text);
            for (char& ch : lower)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            auto it = exact_.find(lower);
            if (it != exact_.end()) named = &it->second;
        }
        // Both position lists ascend: tried merged, in list order.
        static const std::vector<int> none;
        const std::vector<int>& a = named ? *named : none;
        std::size_t i = 0, j = 0;
        while (i < a.size() || j < others_.size()) {
            const int at = j >= others_.size() || (i < a.size() && a[i] < others_[j]) ? a[i++] : others_[j++];
            if (matches(static_cast<std::size_t>(at))) return at;
        }
        return -1;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::vector<int>, Hash, std::equal_to<>> exact_;
    std::vector<int> others_;
};

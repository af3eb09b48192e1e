// The index of literal patterns: recognising a literal and building the
// index. Owns nothing shared; no locks.

#include "policy/pattern_index.h"

#include <cctype>

std::string pattern_literal(std::string_view pattern) {
    if (pattern.size() < 3 || pattern.front() != '^' || pattern.back() != '$') return {};
    pattern.remove_prefix(1);
    pattern.remove_suffix(1);
    std::string text;
    for (std::size_t i = 0; i < pattern.size(); i++) {
        char ch = pattern[i];
        if (ch == '\\') {
            if (++i >= pattern.size()) return {};
            ch = pattern[i];
            // An escaped punctuation character is itself; an escaped letter
            // or digit is a class or a reference.
            if (std::isalnum(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) < 0x21 ||
                static_cast<unsigned char>(ch) > 0x7e)
                return {};
        } else if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '/' &&
                   ch != '!' && ch != '#' && ch != '%' && ch != '&' && ch != '\'' && ch != '`' && ch != '~' &&
                   ch != ',' && ch != ';' && ch != '=' && ch != ':' && ch != '@' && ch != '"' && ch != '<' &&
                   ch != '>') {
            // '.', '+', '*', '?', '(', ')', '[', ']', '{', '}', '|', '^', '$'
            // and spaces (extended mode) mean something unescaped.
            return {};
        }
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return text;
}

void PatternIndex::build(std::size_t count, const std::function<std::string_view(std::size_t)>& pattern) {
    exact_.clear();
    others_.clear();
    for (std::size_t i = 0; i < count; i++) {
        const int at = static_cast<int>(i);
        std::string literal = pattern_literal(pattern(i));
        if (literal.empty())
            others_.push_back(at);
        else
            exact_[literal].push_back(at);
    }
}

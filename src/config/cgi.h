#pragma once
// The form parameters of a web-interface request (CGIMap): the pairs of a
// query string or of an "application/x-www-form-urlencoded" body, read the
// way browsers write them, and the reading of numbers from them. The page
// functions of the interface (status pages, the configuration editor) all
// take their input through one map.
//
// A map belongs to the request that built it (one worker); no locks.

#include <climits>
#include <map>
#include <string>
#include <string_view>

struct CONNECTION_T;

class CGIMap {
public:
    CGIMap() = default;
    // The pairs of `text` (see parse).
    explicit CGIMap(std::string_view text);

    // Adds the pairs of `text`: the pieces between '&'; in each the last '='
    // separates the name from the value, and a piece without '=' is no pair:
    // its text, with the '&' after it, starts the next piece's name. Names
    // and values are percent-decoded ('+' is a space); a decoded value (or
    // name) ends at its first NUL byte ("%00"). A later pair replaces an
    // earlier one of the same name. Logs "cgi arguments: %s" (debug) with
    // the value of every "password" pair hidden.
    void parse(std::string_view text);

    // The value of `name`, or an empty text when there is no such pair.
    const std::string& get(std::string_view name) const;
    // Whether the pair `name` was given (perhaps with an empty value).
    bool has(std::string_view name) const;
    // The value read as a decimal number (xatoi): `absent` when the pair is
    // missing or empty, otherwise the number clamped to [low, high].
    long number(std::string_view name, long low, long high, long absent) const;

    void set(const std::string& name, const std::string& value) { values_[name] = value; }
    void erase(std::string_view name);
    bool empty() const { return values_.empty(); }
    std::size_t size() const { return values_.size(); }
    // Every pair, ordered by name.
    const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

private:
    std::map<std::string, std::string, std::less<>> values_;
};

// The text of the "cgi arguments" debug line: every pair whose name holds
// "password" shows "*****" as its value, control characters show as '?'.
std::string cgi_log_text(std::string_view text);

// -1 for an empty text; otherwise the leading decimal number of `text` (an
// optional sign, then digits; 0 when there are none), clamped to
// [INT_MIN, INT_MAX] instead of overflowing.
int xatoi(std::string_view text);

// What every page of the interface's table is: it appends its HTML to
// `body` (the page frame is the caller's), reads its input from
// `parameters` and the request from `c`, and returns false when the page
// could not be built. The body is a plain text so that the pages of every
// layer (the configuration editor below the network layer among them) can
// write it.
using interface_page_function = bool (*)(std::string& body, CGIMap& parameters, CONNECTION_T* c);

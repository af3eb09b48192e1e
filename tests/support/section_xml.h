#pragma once
// The configuration builder of the tests: one section's element of a
// configuration file with the fields the test names and every other field at
// its default, read from the shipped schema (etc/section.xml) when the test
// runs. The server reads a field missing from an entry as an empty text, so
// a configuration written by hand must name every field; with the builder a
// test names only what it is about, and a field added to the schema later
// gets its default in every test.
//
//     vtest::SectionXml("forward")
//         .set("enabled", true)
//         .entry("peer", {{"host", "127.0.0.1"}, {"port", squid.port()}, {"kind", "http"}})
//         .xml()
//
// Every value is written escaped for XML. A section, field or kind of entry
// the schema does not declare fails the test. Optional fields not named are
// written inactive with their default; named ones are active.

#include <concepts>
#include <string>
#include <utility>
#include <vector>

namespace vtest {

// A field's value as the configuration writes it: texts as they are,
// booleans as "true" or "false", numbers in decimal.
class FieldValue {
public:
    FieldValue(std::string text) : text_(std::move(text)) {}
    FieldValue(const char* text) : text_(text) {}
    FieldValue(bool value) : text_(value ? "true" : "false") {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    FieldValue(T value) : text_(std::to_string(value)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Field names with their values.
using Fields = std::vector<std::pair<std::string, FieldValue>>;

class SectionXml {
public:
    explicit SectionXml(std::string section);

    // Sets a global field of the section; the last value given wins.
    SectionXml& set(const std::string& field, const FieldValue& value);
    SectionXml& set(const Fields& fields);
    // Adds an entry of the subsection `kind` ("allow", "peer", ...) with
    // `fields` over the defaults of its template.
    SectionXml& entry(const std::string& kind, const Fields& fields = {});

    // The section's element: every global field, then the entries in the
    // order they were added, each with every field of its template.
    std::string xml() const;

private:
    struct Entry {
        std::string kind;
        Fields fields;
    };
    std::string section_;
    Fields globals_;
    std::vector<Entry> entries_;
};

// The text of a configuration file holding `sections` (section elements).
std::string config_document(const std::string& sections);

}  // namespace vtest

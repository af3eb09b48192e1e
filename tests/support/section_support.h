#pragma once
// Unit-test helpers for configuration sections: constructing a section from
// the shipped schema and loading configured entries into it. Header only:
// the end-to-end tests, which share the support library, do not link the
// server's units.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <pugixml.hpp>

#include "config/section.h"
#include "test_support.h"

namespace vtest {

// The shipped section schema, parsed once for the test program.
inline pugi::xml_document& shipped_schema() {
    static pugi::xml_document* schema = [] {
        auto* doc = new pugi::xml_document;
        pugi::xml_parse_result r = doc->load_file(source_path("etc/section.xml").c_str());
        EXPECT_TRUE(r) << r.description();
        return doc;
    }();
    return *schema;
}

// A new section of type T, built from the shipped schema.
template <typename T>
std::unique_ptr<T> make_section() {
    pugi::xml_document* saved = sectionxml;
    sectionxml = &shipped_schema();
    auto section = std::make_unique<T>();
    sectionxml = saved;
    return section;
}

// Replaces the section's globals and entries with those of `element`, the
// section's element of a configuration file ("<profiles>...</profiles>"),
// and rebuilds the section.
inline void configure(Section& section, const std::string& element) {
    pugi::xml_document doc;
    const std::string text = "<velostrim>" + element + "</velostrim>";
    ASSERT_TRUE(doc.load_string(text.c_str())) << text;
    section.load(doc, 1);
}

}  // namespace vtest

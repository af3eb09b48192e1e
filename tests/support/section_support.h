#pragma once
// Unit-test helpers for configuration sections: the shipped schema as the
// process-wide one for a scope, constructing a section from it, loading
// configured entries into it (a SectionXml's xml(), for one), and the
// section a test works on, installed where the server's code finds it.
// Header only: the end-to-end tests, which share the support library, do
// not link the server's units.
#include <gtest/gtest.h>

#include <functional>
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

// The shipped schema as the process-wide one (sectionxml) for the length
// of a scope: sections constructed meanwhile read their declarations from
// it. The schema before comes back when the scope ends.
class ShippedSchemaScope {
public:
    ShippedSchemaScope() : saved_(sectionxml) { sectionxml = &shipped_schema(); }
    ~ShippedSchemaScope() { sectionxml = saved_; }
    ShippedSchemaScope(const ShippedSchemaScope&) = delete;
    ShippedSchemaScope& operator=(const ShippedSchemaScope&) = delete;

private:
    pugi::xml_document* saved_;
};

// A new section of type T, built from the shipped schema.
template <typename T>
std::unique_ptr<T> make_section() {
    ShippedSchemaScope schema;
    return std::make_unique<T>();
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

// The section of type T a unit test works on: built from the shipped
// schema by make(), and with a `slot` installed as the process-wide pointer
// the server's code reads it through (access_section, forward_section, ...)
// until reset() or the end of the ScopedSection, which put the pointer's
// earlier value back before the section goes. Used like the unique_ptr it
// holds: *section, section->..., section.get().
template <typename T>
class ScopedSection {
public:
    ScopedSection() = default;
    ~ScopedSection() { reset(); }
    ScopedSection(const ScopedSection&) = delete;
    ScopedSection& operator=(const ScopedSection&) = delete;

    T& make() {
        reset();
        section_ = make_section<T>();
        return *section_;
    }
    template <typename P>
    T& make(P*& slot) {
        make();
        P* saved = slot;
        slot = section_.get();
        restore_ = [&slot, saved] { slot = saved; };
        return *section_;
    }
    void reset() {
        if (restore_) restore_();
        restore_ = nullptr;
        section_.reset();
    }

    T* get() const { return section_.get(); }
    T& operator*() const { return *section_; }
    T* operator->() const { return section_.get(); }
    explicit operator bool() const { return section_ != nullptr; }

private:
    std::unique_ptr<T> section_;
    std::function<void()> restore_;
};

}  // namespace vtest

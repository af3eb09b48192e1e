// The tests' configuration builder (tests/support/section_xml.h) against
// the server's own reading of the shipped schema: what it fills in is the
// default the server gives every field, named values are taken as given
// (escaped, optional ones active), and a name the schema does not know
// fails the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/section.h"
#include "section_support.h"
#include "section_xml.h"

namespace {

// Any section of the shipped schema, without typed data of its own.
class SchemaSection : public Section {
public:
    explicit SchemaSection(const std::string& name) : Section(name, 0) {}
    void update() override {}
};

std::unique_ptr<SchemaSection> shipped_section(const std::string& name) {
    vtest::ShippedSchemaScope schema;
    return std::make_unique<SchemaSection>(name);
}

void expect_same_fields(const FieldVector& loaded, const FieldVector& expected) {
    ASSERT_EQ(loaded.size(), expected.size());
    for (std::size_t i = 0; i < loaded.size(); i++) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(loaded[i].text, expected[i].text);
        EXPECT_EQ(loaded[i].active, expected[i].active);
        EXPECT_EQ(loaded[i].int_value, expected[i].int_value);
    }
}

TEST(SectionXml, WhatItFillsInIsTheServersDefault) {
    int sections = 0;
    for (const pugi::xml_node decl : vtest::shipped_schema().child("section").children()) {
        if (decl.type() != pugi::node_element) continue;
        SCOPED_TRACE(decl.name());
        sections++;
        // The defaults as the server sees them: a section nobody configured.
        auto fresh = shipped_section(decl.name());
        vtest::SectionXml built(decl.name());
        for (const Subsection& kind : fresh->subsections_get()) built.entry(kind.name);
        auto loaded = shipped_section(decl.name());
        vtest::configure(*loaded, built.xml());

        expect_same_fields(loaded->globals_get(), fresh->globals_get());
        for (std::size_t k = 0; k < fresh->subsections_get().size(); k++) {
            const Subsection& kind = loaded->subsections_get()[k];
            SCOPED_TRACE(kind.name);
            ASSERT_EQ(kind.items.size(), 1u);
            expect_same_fields(kind.items.front().fields, fresh->subsections_get()[k].fields);
        }
    }
    EXPECT_GT(sections, 20);
}

TEST(SectionXml, NamedValuesAreTakenAsGiven) {
    auto external = shipped_section("external");
    vtest::configure(*external, vtest::SectionXml("external")
                                    .set("enabled", true)
                                    .entry("filter", {{"program", "a <b> && 'c'"}, {"file", 2}, {"modes", "requests"}})
                                    .xml());
    EXPECT_EQ(external->globals_get()[0].int_value, 1);
    const FieldVector& filter = external->subsections_get()[0].items.front().fields;
    EXPECT_EQ(filter[4].text, "a <b> && 'c'");
    EXPECT_EQ(filter[5].int_value, 2);
    EXPECT_EQ(filter[6].text, "requests");

    // An optional field is active once named; the others keep their
    // defaults, inactive.
    auto profiles = shipped_section("profiles");
    vtest::configure(*profiles, vtest::SectionXml("profiles").entry("profile", {{"month", "2,3"}}).xml());
    const Subsection& kind = profiles->subsections_get()[0];
    const FieldVector& entry = kind.items.front().fields;
    for (std::size_t i = 0; i < entry.size(); i++) {
        SCOPED_TRACE(entry[i].name);
        const bool named = entry[i].name == "month";
        EXPECT_EQ(entry[i].active, named);
        EXPECT_EQ(entry[i].text, named ? "2,3" : kind.fields[i].text);
    }
}

TEST(SectionXml, NamesTheSchemaDoesNotKnowFailTheTest) {
    EXPECT_NONFATAL_FAILURE(vtest::SectionXml("access").set("allowfrist", true).xml(),
                            "section access has no field \"allowfrist\"");
    EXPECT_NONFATAL_FAILURE(vtest::SectionXml("access").entry("allow", {{"iprange", "10.0.0.1"}}).xml(),
                            "access entry allow has no field \"iprange\"");
    EXPECT_NONFATAL_FAILURE(vtest::SectionXml("access").entry("permit").xml(),
                            "section access has no kind of entry \"permit\"");
    EXPECT_NONFATAL_FAILURE(vtest::SectionXml("acess"), "declares no section acess");
}

}  // namespace

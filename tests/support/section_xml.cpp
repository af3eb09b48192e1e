// The configuration builder of the tests (see section_xml.h).

#include "section_xml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <pugixml.hpp>

#include "test_support.h"

namespace vtest {

namespace {

// The shipped schema, read once for the test program.
const pugi::xml_node& schema_root() {
    static const pugi::xml_document* doc = [] {
        auto* d = new pugi::xml_document;
        const pugi::xml_parse_result r = d->load_file(source_path("etc/section.xml").c_str());
        EXPECT_TRUE(r) << "etc/section.xml: " << r.description();
        return d;
    }();
    static const pugi::xml_node root = doc->child("section");
    return root;
}

bool is_true(const pugi::xml_node& node) { return std::strcmp(node.child_value(), "true") == 0; }

// The default text of the field declared by `field` in the section `decl`:
// its value, or for a choice field the options its list marks as chosen.
std::string default_text(const pugi::xml_node& decl, const pugi::xml_node& field) {
    const std::string type = field.child_value("type");
    const std::string value = field.child_value("value");
    if (type != "STRING_SELECT_ONE" && type != "STRING_SELECT_MANY" && type != "STRING_RANGE") return value;
    if (type == "STRING_RANGE") {
        ADD_FAILURE() << "field " << field.name() << " (STRING_RANGE) has no default: the test must name it";
        return "";
    }
    std::string chosen;
    for (const pugi::xml_node option : decl.child("select").child(value.c_str()).children()) {
        if (option.type() != pugi::node_element || !is_true(option.child("value"))) continue;
        // A single choice keeps the last option marked, as the server does.
        if (type == "STRING_SELECT_ONE") chosen.clear();
        chosen += (chosen.empty() ? "" : ",") + std::string(option.name());
    }
    return chosen;
}

// Appends the element of every field declared in `list`, with the value
// `given` names or the default; fails the test for a name not declared.
void append_fields(std::string& out, const pugi::xml_node& decl, const pugi::xml_node& list, const Fields& given,
                   const std::string& where) {
    std::set<std::string> declared;
    for (const pugi::xml_node field : list.children()) {
        if (field.type() != pugi::node_element) continue;
        const std::string name = field.name();
        declared.insert(name);
        const FieldValue* value = nullptr;
        for (const auto& [n, v] : given)
            if (n == name) value = &v;
        const bool optional = is_true(field.child("optional"));
        out += "<" + name + (optional && !value ? " active=\"false\"" : "") + ">" +
               xml_escaped(value ? value->text() : default_text(decl, field)) + "</" + name + ">";
    }
    for (const auto& [name, value] : given)
        if (!declared.count(name)) ADD_FAILURE() << where << " has no field \"" << name << "\" in etc/section.xml";
}

}  // namespace

SectionXml::SectionXml(std::string section) : section_(std::move(section)) {
    if (!schema_root().child(section_.c_str())) ADD_FAILURE() << "etc/section.xml declares no section " << section_;
}

SectionXml& SectionXml::set(const std::string& field, const FieldValue& value) {
    globals_.emplace_back(field, value);
    return *this;
}

SectionXml& SectionXml::set(const Fields& fields) {
    globals_.insert(globals_.end(), fields.begin(), fields.end());
    return *this;
}

SectionXml& SectionXml::entry(const std::string& kind, const Fields& fields) {
    entries_.push_back({kind, fields});
    return *this;
}

std::string SectionXml::xml() const {
    const pugi::xml_node decl = schema_root().child(section_.c_str());
    std::string out = "  <" + section_ + ">";
    append_fields(out, decl, decl.child("global"), globals_, "section " + section_);
    for (const Entry& e : entries_) {
        const pugi::xml_node kind = decl.child("subsection").child(e.kind.c_str());
        if (!kind) ADD_FAILURE() << "section " << section_ << " has no kind of entry \"" << e.kind << "\"";
        const pugi::xml_node fields = decl.child("template").child(kind.child_value("template"));
        out += "\n    <" + e.kind + ">";
        append_fields(out, decl, fields, e.fields, section_ + " entry " + e.kind);
        out += "</" + e.kind + ">";
    }
    return out + "\n  </" + section_ + ">\n";
}

std::string config_document(const std::string& sections) { return "<velostrim>\n" + sections + "</velostrim>\n"; }

}  // namespace vtest

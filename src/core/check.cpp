// The configuration check: every problem of a configuration file, with its
// place, before a start meets it.
//
// Owns nothing; takes each section's read lock while walking its schema.

#include "core/check.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <strings.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "config/regexp.h"
#include "config/section.h"
#include "config/xml.h"
#include "policy/templates.h"

namespace {

// Whether the schema says the field holds a regular expression. Entries
// that insert a header take the same fields as plain text.
bool is_pattern(const Field& f, const std::string& kind) {
    if (kind == "insert") return false;
    // A field counts as a pattern only by its string type and by its description holding the words
    // "regular expression" in any case; a field whose description lacks them gets no compile
    // check.
    return (f.type == Field::STRING || f.type == Field::MULTILINE_STRING) &&
           strcasestr(f.desc.c_str(), "regular expression") != nullptr;
}

// Problems are kept as "place: text" lines in the order found; root must be set and templates_read
// run before any section_check, because template_known relies on the names it gathers.
struct Checker {
    std::vector<std::string> problems;
    pugi::xml_node root;
    std::string template_path;                 // the templates section's directory
    std::vector<std::string> template_names;   // configured in the file

    void add(const std::string& where, const std::string& what) { problems.push_back(where + ": " + what); }

    // A name is known when a built-in page has it or an enabled templates entry of the file names
    // it, compared without case.
    bool template_known(const std::string& name) const {
        if (template_page_find(name)) return true;
        for (const auto& n : template_names)
            if (!strcasecmp(n.c_str(), name.c_str())) return true;
        return false;
    }

    // The templates the file configures, and their directory.
    void templates_read() {
        // Only the first templates element is read, matching the warning for a repeated section;
        // without one the path stays empty and no names are added.
        pugi::xml_node t = root.child("templates");
        template_path = t.child("path").child_value();
        for (pugi::xml_node e : t.children("template")) {
            // Only an enabled value of "false", in any case, leaves an entry out; a missing or
            // other value keeps it.
            if (!strcasecmp(e.child("enabled").child_value(), "false")) continue;
            std::string name = e.child("name").child_value();
            if (!name.empty()) template_names.push_back(name);
        }
    }

    // The fields of one element (the section's globals or one entry).
    void fields_check(const std::string& where, const std::string& kind, const FieldVector& fields,
                      const XmlElement& cursor, const std::string& section) {
        pugi::xml_node element = cursor.node();
        // A child element that is neither a field of this element nor, for the section's globals
        // (kind empty), the name of one of the section's subsections is reported as unknown.
        for (pugi::xml_node child : element.children()) {
            if (child.type() != pugi::node_element) continue;
            bool known = false;
            for (const auto& f : fields)
                if (f.name == child.name()) known = true;
            if (!known && !(kind.empty() && subsection_named(section, child.name())))
                add(where, std::string("unknown field \"") + child.name() + "\"");
        }
        for (const auto& f : fields) {
            // Disabled fields are neither checked nor reported.
            if (!f.enabled) continue;
            std::string why;
            pugi::xml_node value = element.child(f.name.c_str());
            // The field's own check decides; when it fails and the element is absent, the field is
            // required, so the problem is worded as missing.
            if (!f.check(cursor, why)) {
                if (!value) {
                    add(where + ", field " + f.name, "missing; it must be " + f.nature() + " (a start stops on it)");
                    continue;
                }
                // The field's own text names the section and element again.
                const std::size_t at = why.find(": ", why.find("element "));
                add(where + ", field " + f.name, at == std::string::npos ? why : why.substr(at + 2));
                continue;
            }
            if (!value) continue;
            const std::string text = value.child_value();
            // Empty values skip the pattern and template tests.
            if (text.empty()) continue;
            if (is_pattern(f, kind)) {
                if (auto error = reg_check(text))
                    add(where + ", field " + f.name, "the pattern \"" + text + "\" does not compile: " + *error);
            }
            // A template field outside the templates section must name a built-in page or a
            // templates entry of this file.
            if (f.name == "template" && section != "templates" && !template_known(text))
                add(where + ", field " + f.name,
                    "no template \"" + text + "\" (neither a built-in page nor a templates entry)");
        }
        // Template entries also have their file tested, after their fields.
        if (section == "templates" && kind == "template") template_file_check(where, element);
    }

    // A file page's file must be there to be read.
    void template_file_check(const std::string& where, pugi::xml_node entry) {
        if (!strcasecmp(entry.child("enabled").child_value(), "false")) return;
        const std::string type = entry.child("type").child_value();
        const std::string file = entry.child("file").child_value();
        // An empty type counts as a file page; other types and entries without a file are skipped.
        if (file.empty() || (!type.empty() && type != "file")) return;
        std::string path = file;
        // A relative file joins the directory with one slash: path "/t" or "/t/" with file
        // "a.html" both give "/t/a.html"; an absolute file is used as is.
        if (file[0] != '/' && !template_path.empty())
            path = template_path + (template_path.back() == '/' ? "" : "/") + file;
        if (::access(path.c_str(), R_OK) != 0)
            add(where + ", field file", "the template file " + path + " cannot be read");
    }

    bool subsection_named(const std::string& section, const char* name) const {
        auto it = Section::map.find(section);
        if (it == Section::map.end()) return false;
        for (const auto& sub : it->second->subsections_get())
            if (sub.name == name) return true;
        return false;
    }

    void section_check(Section& s, pugi::xml_document& doc) {
        const std::string name = s.name_get();
        XmlElement cursor(doc, name);
        if (!cursor.full()) return;
        // The section's read lock is held only while its schema is walked.
        std::shared_lock<const Section> guard(s);
        fields_check("section " + name, "", s.globals_get(), cursor, name);
        for (const auto& sub : s.subsections_get()) {
            XmlElement entry(doc, name, sub.name);
            if (!entry.full()) continue;
            int n = 1;
            // A do-while because a full cursor already stands on the first entry; entries are
            // numbered from 1 within each subsection.
            do {
                fields_check("section " + name + ", " + sub.name + " entry " + std::to_string(n), sub.name,
                             sub.fields, entry, name);
                n++;
            } while (entry.next());
        }
    }
};

}  // namespace

std::vector<std::string> config_check(const std::string& path) {
    Checker checker;
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_file(path.c_str(), CONFIG_PARSE_FLAGS);
    if (!parsed) {
        // A file that does not parse yields this one problem alone; no section is walked.
        checker.add(path, std::string("does not parse: ") + parsed.description() + " at offset " +
                              std::to_string(parsed.offset));
        return checker.problems;
    }
    checker.root = doc.child(CONFIG_ROOT);
    if (!checker.root) {
        checker.add(path, std::string("has no \"") + CONFIG_ROOT + "\" root element");
        return checker.problems;
    }
    for (pugi::xml_node child : checker.root.children()) {
        if (child.type() != pugi::node_element) continue;
        // Each repeat of a known section is reported once, on the repeated element.
        if (!Section::map.count(child.name()))
            checker.add(std::string("section ") + child.name(), "unknown section (the schema has none of that name)");
        else if (child.previous_sibling(child.name()))
            checker.add(std::string("section ") + child.name(), "given again: only its first element is read");
    }
    // Template names must be gathered before any section is walked, because template fields in any
    // section are tested against them.
    checker.templates_read();
    for (auto& [name, section] : Section::map) checker.section_check(*section, doc);
    return checker.problems;
}

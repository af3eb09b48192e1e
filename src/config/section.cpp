// Configuration sections: reading each section's declaration from the schema
// document into typed fields and entry kinds, loading and saving fields,
// entries and sections, and the section lock.
//
// Owns: the schema document pointer `sectionxml`, the section registry (Section::map, written only at start-up) and
// the entry id counter (Item::count, atomic). Each Section owns its fields
// and entries, guarded by its own lock. Lock order: documentlock, then one
// section lock; never two section locks at once.

#include "config/section.h"

#include <cstring>
#include <random>
#include <strings.h>

#include "config/xml.h"
#include "log/log.h"

// Builds each section from its declaration when it is constructed, then moves configuration
// between a document and the section. Field holds each value twice: load_text fills its text, and
// convert derives the typed form from it, throwing ConfigError on bad input. Section::load reads
// the globals and one Item per entry element through XmlElement cursors, validate runs the same
// conversions on copies of the fields, and save writes the texts back. A broken declaration goes
// to schema_fail, and a bad configured value goes to Field::error_log; both end in
// vlstrm_assert_fail. sectionxml must be set before the first Section is built, because the
// constructor reads it.
pugi::xml_document* sectionxml = nullptr;
std::map<std::string, Section*> Section::map;
std::atomic<int> Item::count{0};

namespace {

// One row of the table that links a type name used in the schema to its Field type code.
struct TypeName {
    const char* name;
    int type;
};

// The single table used by type_get, type_known and type_name. Names are compared with exact case,
// so "int" is an unknown type, and a type code missing from this table gets "" from type_name.
constexpr TypeName TYPE_NAMES[] = {
    {"INT", Field::INT},
    {"UINT", Field::UINT},
    {"BOOL", Field::BOOL},
    {"DOUBLE", Field::DOUBLE},
    {"STRING", Field::STRING},
    {"MULTILINE_STRING", Field::MULTILINE_STRING},
    {"STRING_SELECT_ONE", Field::STRING_SELECT_ONE},
    {"STRING_SELECT_MANY", Field::STRING_SELECT_MANY},
    {"STRING_LIST", Field::STRING_LIST},
    {"IP_RANGE_LIST", Field::IP_RANGE_LIST},
    {"PORT_RANGE_LIST", Field::PORT_RANGE_LIST},
    {"STRING_RANGE", Field::STRING_RANGE},
    {"INT_RANGE", Field::INT_RANGE},
    {"FILE_SIZE", Field::FILE_SIZE},
    {"LONG_FILE_SIZE", Field::LONG_FILE_SIZE},
};

// Types whose schema "value" names an option list under "select" instead of giving a default text.
// STRING_RANGE counts here, so its two halves must be names of options.
bool is_choice(int type) {
    return type == Field::STRING_SELECT_ONE || type == Field::STRING_SELECT_MANY || type == Field::STRING_RANGE;
}

// The size check comes first because strncasecmp compares only a.size() bytes. For example, "tru"
// against "true" fails on size, and "TRUE" against "true" is equal.
bool iequals(std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// A broken schema declaration: say what is wrong, then stop.
[[noreturn]] void schema_fail(const std::string& section, const std::string& what) {
    // Callers rely on this never returning. In FieldVector::parse, for example, `position` is left
    // unset after the catch for a malformed "n".
    putlog(LOG_ERROR, "section file, section %s: %s", section.c_str(), what.c_str());
    vlstrm_assert_fail();
}

// Where every section's change serial starts: drawn once per process, so
// the serials of one run do not repeat those of the last.
uint32_t serial_start() {
    // A function-local static, so it is drawn once even when sections are built on several
    // threads; a wider random_device result is cut to 32 bits.
    static const uint32_t start = [] {
        std::random_device source;
        return static_cast<uint32_t>(source());
    }();
    return start;
}

// Only element nodes count, so white space and comments between fields are skipped. Document order
// is kept, and parse's numbering check depends on it.
std::vector<pugi::xml_node> element_children(pugi::xml_node parent) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element) out.push_back(n);
    return out;
}

// A child that must exist and hold text.
std::string required_text(const std::string& section, pugi::xml_node node, const char* child) {
    // child_value() gives "" both for an empty element and for one whose first child is not text,
    // so both fail here.
    pugi::xml_node c = node.child(child);
    if (!c || !*c.child_value())
        schema_fail(section, std::string(node.name()) + " needs a non-empty \"" + child + "\"");
    return c.child_value();
}

// A child that must exist; its text may be empty.
std::string required_child(const std::string& section, pugi::xml_node node, const char* child) {
    // Unlike required_text, an empty element such as an empty "value" is accepted and gives "".
    pugi::xml_node c = node.child(child);
    if (!c) schema_fail(section, std::string(node.name()) + " needs a \"" + child + "\"");
    return c.child_value();
}

// A child that may be missing, but not empty when present.
bool optional_text(const std::string& section, pugi::xml_node node, const char* child, std::string& text) {
    // Returns false and leaves `text` untouched when the child is missing, so the caller's own
    // default stays.
    pugi::xml_node c = node.child(child);
    if (!c) return false;
    if (!*c.child_value())
        schema_fail(section, std::string(node.name()) + ": \"" + child + "\" is present but empty");
    text = c.child_value();
    return true;
}

// When the child is present, any text other than "true" in any case gives false. For example,
// "yes" gives false, not `absent`.
bool optional_flag(const std::string& section, pugi::xml_node node, const char* child, bool absent) {
    std::string text;
    if (!optional_text(section, node, child, text)) return absent;
    return iequals(text, "true");
}

}  // namespace

// --- StringSelectVector -----------------------------------------------------

int StringSelectVector::case_indexof(std::string_view text) const {
    // Finds the first option whose name matches regardless of case. When none matches it throws
    // ConfigError, which makes a STRING_RANGE conversion fail.
    for (std::size_t i = 0; i < size(); i++)
        if ((*this)[i].value.size() == text.size() &&
            strncasecmp((*this)[i].value.data(), text.data(), text.size()) == 0)
            return static_cast<int>(i);
    throw ConfigError();
}

void StringSelectVector::reset() {
    for (auto& o : *this) o.selected = false;
}

// --- Field ------------------------------------------------------------------

Field::Field(bool enabled_, std::string name_, std::string comment_, std::string desc_,
             const StringSelectVector& options_, int type_, bool optional_)
    : enabled(enabled_),
      name(std::move(name_)),
      type(type_),
      comment(std::move(comment_)),
      desc(std::move(desc_)),
      width(0),
      optional(optional_),
      choices(options_),
      options(options_) {
    // The declared selection is the value until the configuration says
    // otherwise, so saving an untouched field writes back what is shown.
    if (type == STRING_SELECT_ONE) {
        // When the schema marks several options as selected, the last one decides int_value and
        // text.
        for (std::size_t i = 0; i < choices.size(); i++)
            if (choices[i].selected) {
                int_value = static_cast<int>(i);
                text = choices[i].value;
            }
    } else if (type == STRING_SELECT_MANY) {
        for (std::size_t i = 0; i < choices.size(); i++)
            if (choices[i].selected) {
                strings.push_back(choices[i].value);
                // Option i sets bit i % 32. Option 33, for example, sets bit 1, the same bit as
                // option 1.
                int_value |= static_cast<int>(1u << (i % 32));
                if (!text.empty()) text += ',';
                text += choices[i].value;
            }
    }
}

// convert_default may throw ConfigError for a default that does not convert; FieldVector::parse
// turns that into a schema failure.
Field::Field(bool enabled_, std::string name_, std::string comment_, std::string desc_,
             std::string default_text, int type_, bool optional_)
    : enabled(enabled_),
      name(std::move(name_)),
      type(type_),
      comment(std::move(comment_)),
      desc(std::move(desc_)),
      optional(optional_),
      text(std::move(default_text)) {
    convert_default();
}

// Unlike convert, a BOOL default accepts "true" in any case and reads any other text as false. An
// INT_RANGE default gives the allowed bounds, and the value starts as the whole range.
void Field::convert_default() {
    switch (type) {
        case INT: int_value = string_to_int(text); break;
        case UINT: uint_value = string_to_uint(text); break;
        case BOOL: int_value = iequals(text, "true") ? 1 : 0; break;
        case DOUBLE: double_value = string_to_double(text); break;
        case INT_RANGE: {
            Couple bounds(text);
            range_min = string_to_int(bounds.first());
            range_max = string_to_int(bounds.second());
            int_value = range_min;
            int_value2 = range_max;
            break;
        }
        case FILE_SIZE: uint_value = string_to_filesize(text); break;
        case LONG_FILE_SIZE: long_value = string_to_longfilesize(text); break;
        // Lists keep their typed form in step with the text from the start.
        case STRING_LIST:
            width = 80;
            strings = StringList(text, ",");
            break;
        case IP_RANGE_LIST:
            width = 80;
            ip_ranges = IpRangeList(text);
            break;
        case PORT_RANGE_LIST:
            width = 80;
            ports = PortRangeList(text);
            break;
        case STRING: width = 80; break;
        default: break;
    }
}

// An unknown name stops the program here. FieldVector::parse calls type_known first, so that its
// own message names the field.
int Field::type_get(std::string_view name) {
    for (const auto& t : TYPE_NAMES)
        if (name == t.name) return t.type;
    putlog(LOG_ERROR, "unknown field type %.*s", static_cast<int>(name.size()), name.data());
    vlstrm_assert_fail();
}

bool Field::type_known(std::string_view name) {
    for (const auto& t : TYPE_NAMES)
        if (name == t.name) return true;
    return false;
}

const char* Field::type_name(int type) {
    for (const auto& t : TYPE_NAMES)
        if (type == t.type) return t.name;
    return "";
}

// Joins the declared options in order with commas. It reads `options`, which convert leaves
// unchanged, not `choices`, whose selection follows the configuration.
std::string Field::possible_values() const {
    std::string out;
    for (std::size_t i = 0; i < options.size(); i++) {
        if (i) out += ',';
        out += options[i].value;
    }
    return out;
}

// The wording used by check and error_log. An INT_RANGE field names its declared bounds, for
// example "between 0 and 100 inclusive".
std::string Field::nature() const {
    switch (type) {
        case INT: return "an integer";
        case UINT: return "a positive integer";
        case BOOL: return "true or false";
        case DOUBLE: return "a floating point number";
        case STRING: return "a string";
        case MULTILINE_STRING: return "a multi-line string";
        case STRING_SELECT_ONE: return "a string among these values : " + possible_values();
        case STRING_SELECT_MANY: return "a list of strings among these values : " + possible_values();
        case STRING_LIST: return "a string list";
        case IP_RANGE_LIST: return "an IP range list (see manual)";
        case PORT_RANGE_LIST: return "a port range list (see manual)";
        case STRING_RANGE: return "a couple of strings among these values : " + possible_values();
        case INT_RANGE:
            return "a couple of integers between " + std::to_string(range_min) + " and " +
                   std::to_string(range_max) + " inclusive";
        case FILE_SIZE:
        case LONG_FILE_SIZE: return "a file size (for example 120, 10K, 1M)";
        default: return "";
    }
}

// A disabled field and an inactive optional field keep their typed values. A conversion failure is
// logged and stopped by error_log, while a ConfigError from load_text goes back to the caller.
void Field::load(const XmlElement& cursor) {
    if (!enabled) return;
    if (!load_text(cursor)) return;
    try {
        convert();
    } catch (const ConfigError&) {
        error_log(cursor);
    }
}

// Works on a copy, so the live field never changes. `why` is written only when false is returned;
// a value that cannot be read counts as acceptable.
bool Field::check(const XmlElement& cursor, std::string& why) const {
    if (!enabled) return true;
    Field trial(*this);
    try {
        if (!trial.load_text(cursor)) return true;
    } catch (const ConfigError&) {
        return true;  // the field is abandoned with its defaults
    }
    try {
        trial.convert();
    } catch (const ConfigError&) {
        why = "section " + cursor.section_get() + ", element " + cursor.element_get() + ": " + name +
              " must be " + nature() + ", but it is given value " + trial.text;
        return false;
    }
    return true;
}

// The text is replaced even when the field turns out inactive. save then writes that text back
// together with active="false".
bool Field::load_text(const XmlElement& cursor) {
    std::string value = cursor.string_read(name);
    // Decided before anything changes, so a bad "active" leaves the field
    // exactly as it was.
    bool now_active = optional ? cursor.check_active(name) : active;
    text = std::move(value);
    if (optional) {
        active = now_active;
        if (!active) return false;
    }
    return true;
}

// Derives the typed value from `text`. On a ConfigError the earlier typed value is mostly kept,
// because most cases throw before they assign.
void Field::convert() {
    switch (type) {
        case INT: int_value = string_to_int(text); break;
        case UINT: uint_value = string_to_uint(text); break;
        case BOOL:
            // Stricter than convert_default: "True" throws here.
            if (text == "true" || text == "TRUE")
                int_value = 1;
            else if (text == "false" || text == "FALSE")
                int_value = 0;
            else
                throw ConfigError();
            break;
        case DOUBLE: double_value = string_to_double(text); break;
        case STRING:
        case MULTILINE_STRING: break;
        case STRING_SELECT_ONE:
            // The match is case-sensitive. Text that names no option clears every selection and
            // leaves int_value unchanged.
            for (std::size_t i = 0; i < choices.size(); i++) {
                choices[i].selected = choices[i].value == text;
                if (choices[i].selected) int_value = static_cast<int>(i);
            }
            break;
        case STRING_SELECT_MANY: {
            // Names that are not options still end up in `strings`; only the mask and the
            // selection flags follow the choices.
            StringList picked(text, ",");
            int mask = 0;
            for (std::size_t i = 0; i < choices.size(); i++) {
                choices[i].selected = picked.has(choices[i].value);
                if (choices[i].selected) mask |= static_cast<int>(1u << (i % 32));
            }
            strings = std::move(picked);
            int_value = mask;
            break;
        }
        case STRING_LIST: strings = StringList(text, ","); break;
        case IP_RANGE_LIST: ip_ranges = IpRangeList(text); break;
        case PORT_RANGE_LIST: ports = PortRangeList(text); break;
        case STRING_RANGE: {
            Couple pair(text);
            // Both lookups happen before anything is assigned, so one unknown half leaves both
            // values unchanged.
            int first = choices.case_indexof(pair.first());
            int second = choices.case_indexof(pair.second());
            int_value = first;
            int_value2 = second;
            break;
        }
        case INT_RANGE: {
            Couple pair(text);
            int first = string_to_int(pair.first());
            int second = string_to_int(pair.second());
            // Both halves must lie within the declared bounds. With bounds 1 and 10, for example,
            // halves 3 and 12 throw and keep the old pair.
            if (first < range_min || first > range_max || second < range_min || second > range_max)
                throw ConfigError();
            int_value = first;
            int_value2 = second;
            break;
        }
        case FILE_SIZE: uint_value = string_to_filesize(text); break;
        case LONG_FILE_SIZE: long_value = string_to_longfilesize(text); break;
        default: break;
    }
}

// Writes `text`, not the typed value, so what was read is written back as given.
void Field::save(pugi::xml_node parent) const {
    pugi::xml_node e = parent.append_child(name.c_str());
    if (optional) e.append_attribute("active") = active ? "true" : "false";
    e.text().set(text.c_str());
}

// The message names the section, element, field, expected kind and given text before the program
// stops.
void Field::error_log(const XmlElement& cursor) const {
    putlog(LOG_ERROR, "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
           cursor.section_get().c_str(), cursor.element_get().c_str(), name.c_str(), nature().c_str(),
           text.c_str());
    vlstrm_assert_fail();
}

// --- FieldVector --------------------------------------------------------------

FieldVector::FieldVector(pugi::xml_node list, const std::map<std::string, StringSelectVector>& selects,
                         const std::string& section) {
    parse(list, selects, section);
}

void FieldVector::parse(pugi::xml_node list, const std::map<std::string, StringSelectVector>& selects,
                        const std::string& section) {
    // The "n" attributes must count 0, 1, 2 and so on in document order. Fields numbered 0 and
    // then 2, for example, fail with "numbered 2 where 1 is expected".
    int expected = 0;
    for (pugi::xml_node f : element_children(list)) {
        std::string fname = f.name();
        pugi::xml_attribute n = f.attribute("n");
        if (!n) schema_fail(section, "field " + fname + " has no \"n\"");
        int position;
        try {
            position = string_to_int(n.value());
        } catch (const ConfigError&) {
            schema_fail(section, "field " + fname + " has a malformed \"n\"");
        }
        // An empty "n" is rejected even if string_to_int accepts it.
        if (!*n.value() || position != expected)
            schema_fail(section, "field " + fname + " is numbered " + n.value() + " where " +
                                     std::to_string(expected) + " is expected");
        std::string comment = required_text(section, f, "comment");
        std::string value = required_child(section, f, "value");
        std::string tname = required_text(section, f, "type");
        if (!Field::type_known(tname)) schema_fail(section, "field " + fname + " has unknown type " + tname);
        int type = Field::type_get(tname);
        bool optional = optional_flag(section, f, "optional", false);
        std::string desc = required_child(section, f, "desc");
        bool enabled = optional_flag(section, f, "enabled", true);

        // A choice field's value names an option list. A name with no list gives a field with no
        // options, not a failure.
        if (is_choice(type)) {
            auto it = selects.find(value);
            push_back(Field(enabled, fname, comment, desc, it == selects.end() ? StringSelectVector() : it->second,
                            type, optional));
        } else {
            // The default text is converted in the Field constructor, so a default that does not
            // fit its type is a schema error.
            try {
                push_back(Field(enabled, fname, comment, desc, value, type, optional));
            } catch (const ConfigError&) {
                schema_fail(section, "default value \"" + value + "\" of field " + fname + " is not valid for " +
                                         tname);
            }
        }
        expected = position + 1;
    }
}

// --- Field layouts -------------------------------------------------------------

namespace {

std::string quoted_field(std::string_view name, int type) {
    return "\"" + std::string(name) + "\" (" + Field::type_name(type) + ")";
}

// What differs between the options the code reads and those declared, or
// "" when they agree.
std::string options_differ(const Field& field, std::span<const std::string_view> want) {
    const StringSelectVector& have = field.options;
    for (std::size_t i = 0; i < want.size() && i < have.size(); i++)
        if (have[i].value != want[i])
            return "option " + std::to_string(i) + " is \"" + have[i].value + "\" where \"" + std::string(want[i]) +
                   "\" is read";
    if (have.size() != want.size())
        return "has " + std::to_string(have.size()) + " options where " + std::to_string(want.size()) + " are read";
    return {};
}

}  // namespace

// Checks at start-up that each position the code reads has the expected name and type. Schema
// fields beyond the end of `layout` are not checked, and an empty option list in a spec skips the
// option comparison.
void fields_expect(const std::string& section, std::string_view where, const FieldVector& fields,
                   std::span<const FieldSpec> layout) {
    const std::string place = std::string(where) + " field ";
    for (std::size_t i = 0; i < layout.size(); i++) {
        const FieldSpec& want = layout[i];
        const std::string at = place + std::to_string(i) + " ";
        // The table itself must name each position once, in order.
        if (want.position != i)
            schema_fail(section, "the code's table names " + at + "\"" + std::string(want.name) + "\" as position " +
                                     std::to_string(want.position));
        if (i >= fields.size()) schema_fail(section, at + "(" + quoted_field(want.name, want.type) + ") is missing");
        const Field& have = fields[i];
        if (have.name != want.name || have.type != want.type)
            schema_fail(section, at + "is " + quoted_field(have.name, have.type) + " where " +
                                     quoted_field(want.name, want.type) + " is read");
        if (!want.options.empty())
            if (std::string why = options_differ(have, want.options); !why.empty())
                schema_fail(section, at + "(\"" + have.name + "\") " + why);
    }
}

void Section::globals_expect(std::span<const FieldSpec> layout) const { fields_expect(name, "global", globals, layout); }

// Checks the first subsection with that name; a name that no subsection has is a schema failure.
void Section::entries_expect(std::string_view wanted, std::span<const FieldSpec> layout) const {
    for (const Subsection& s : subsections)
        if (s.name == wanted) return fields_expect(name, wanted, s.fields, layout);
    schema_fail(name, "no subsection \"" + std::string(wanted) + "\"");
}

// The comma-joined lists are compared as strings, so the names, their count and their order must
// all agree.
void Section::subsections_expect(std::initializer_list<std::string_view> names) const {
    std::string want, have;
    for (std::string_view n : names) want += (want.empty() ? "" : ",") + std::string(n);
    for (const Subsection& s : subsections) have += (have.empty() ? "" : ",") + s.name;
    if (want != have) schema_fail(name, "the subsections are \"" + have + "\" where \"" + want + "\" are read");
}

// --- Item and Subsection --------------------------------------------------------

Item::Item(const Subsection& kind, const XmlElement* cursor)
    : id(++count), section(kind.section), subsection(kind.name), fields(kind.fields) {
    // Without a cursor the entry keeps the template's defaults. Ids come from the shared counter,
    // so the first entry of the process gets 1 and no id is given twice.
    if (!cursor) return;
    for (auto& f : fields) {
        try {
            f.load(*cursor);
        } catch (const ConfigError&) {
            // Only this field keeps its default; the rest of the entry loads.
        }
    }
}

// A copy is a distinct entry with a fresh id, so item_get never finds it under the original's id.
Item::Item(const Item& other)
    : id(++count), section(other.section), subsection(other.subsection), fields(other.fields) {}

// Assignment also takes a fresh id; assigning an entry to itself keeps its id.
Item& Item::operator=(const Item& other) {
    if (this != &other) {
        id = ++count;
        section = other.section;
        subsection = other.subsection;
        fields = other.fields;
    }
    return *this;
}

Subsection::Subsection(bool enabled_, std::string section_, std::string name_, std::string comment_,
                       std::string desc_, FieldVector fields_)
    : enabled(enabled_),
      section(std::move(section_)),
      name(std::move(name_)),
      comment(std::move(comment_)),
      desc(std::move(desc_)),
      fields(std::move(fields_)) {}

// --- Section --------------------------------------------------------------------

Section::Section(std::string name_, int lock_mode_)
    : lock_mode(lock_mode_), change_serial_(serial_start()), name(std::move(name_)) {
    // Mode 0 uses a shared/exclusive lock. Mode 1 uses a plain mutex, which the condition waits
    // need; any other mode stops the program.
    if (lock_mode != 0 && lock_mode != 1) vlstrm_assert_fail();
    // A later section with the same name replaces this one in the registry, which is why the
    // destructor checks the pointer before erasing.
    map[name] = this;
    schema_read();
}

Section::~Section() {
    auto it = map.find(name);
    if (it != map.end() && it->second == this) map.erase(it);
}

// The order matters: option lists come first because globals and templates refer to them by name,
// and templates come before the subsections that copy them.
void Section::schema_read() {
    putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());
    pugi::xml_node root = sectionxml ? sectionxml->child("section") : pugi::xml_node();
    if (!root) schema_fail(name, "the section file has no \"section\" element");
    pugi::xml_node decl = root.child(name.c_str());
    if (!decl) schema_fail(name, "no declaration in the section file");

    comment = required_text(name, decl, "comment");
    desc = required_text(name, decl, "desc");
    enabled = optional_flag(name, decl, "enabled", true);

    // Option lists and templates are needed only while the fields are
    // built; every field and subsection keeps its own copy.
    std::map<std::string, StringSelectVector> selects;
    for (pugi::xml_node list : element_children(decl.child("select"))) {
        StringSelectVector& options = selects[list.name()];
        for (pugi::xml_node opt : element_children(list)) {
            StringSelect s;
            s.value = opt.name();
            // An option without a comment shows its own name.
            if (!optional_text(name, opt, "comment", s.comment)) s.comment = s.value;
            s.desc = opt.child("desc").child_value();
            s.selected = optional_flag(name, opt, "value", false);
            options.push_back(std::move(s));
        }
    }

    pugi::xml_node global = decl.child("global");
    if (!global) schema_fail(name, "no \"global\" element");
    globals.parse(global, selects, name);

    std::map<std::string, FieldVector> templates;
    for (pugi::xml_node t : element_children(decl.child("template")))
        templates[t.name()] = FieldVector(t, selects, name);

    for (pugi::xml_node s : element_children(decl.child("subsection"))) {
        std::string scomment = required_text(name, s, "comment");
        std::string tname = required_text(name, s, "template");
        std::string sdesc = required_text(name, s, "desc");
        bool senabled = optional_flag(name, s, "enabled", true);
        // A template name that is not declared gives the subsection an empty field list, not a
        // failure.
        auto it = templates.find(tname);
        subsections.emplace_back(senabled, name, s.name(), scomment, sdesc,
                                 it == templates.end() ? FieldVector() : it->second);
    }
}

// In mode 1 readers are exclusive too, since both paths lock the same mutex.
void Section::read_lock() const {
    if (lock_mode == 0)
        rwlock.lock_shared();
    else
        mutex.lock();
}

void Section::write_lock() const {
    if (lock_mode == 0) {
        rwlock.lock();
        write_held.store(true, std::memory_order_relaxed);
    } else {
        mutex.lock();
    }
}

void Section::unlock() const {
    if (lock_mode != 0) {
        mutex.unlock();
        return;
    }
    // While a writer holds the lock no reader can, so a set flag means the
    // caller is that writer. A reader always sees it clear: the last writer
    // cleared it before releasing.
    if (write_held.load(std::memory_order_relaxed)) {
        write_held.store(false, std::memory_order_relaxed);
        rwlock.unlock();
    } else {
        rwlock.unlock_shared();
    }
}

// For callers that go on to wait on a condition; only mode 1 has a mutex to wait with.
void Section::mutex_lock() const {
    if (lock_mode != 1) vlstrm_assert_fail();
    mutex.lock();
}

// The caller must already hold the mutex. adopt_lock wraps it without locking, and release()
// leaves it held on return, so the caller still unlocks. The wait may wake without a notify, so
// callers recheck their condition.
void Section::cond_wait(std::condition_variable& condition) const {
    if (lock_mode != 1) vlstrm_assert_fail();
    std::unique_lock<std::mutex> held(mutex, std::adopt_lock);
    condition.wait(held);
    held.release();
}

// True when woken before `deadline`, false on a timeout; in both cases the mutex is held again on
// return.
bool Section::cond_timedwait(std::condition_variable& condition,
                             std::chrono::steady_clock::time_point deadline) const {
    if (lock_mode != 1) vlstrm_assert_fail();
    std::unique_lock<std::mutex> held(mutex, std::adopt_lock);
    std::cv_status r = condition.wait_until(held, deadline);
    held.release();
    return r == std::cv_status::no_timeout;
}

namespace {
// Copies the value while the section's lock is held in shared form, so a writer that changes it
// under the write lock is never seen halfway.
template <typename T>
T read_under(const Section& s, const T* value) {
    std::shared_lock<const Section> guard(s);
    return *value;
}
}  // namespace

int Section::atomic_read(const int* value) const { return read_under(*this, value); }
unsigned int Section::atomic_read(const unsigned int* value) const { return read_under(*this, value); }
long Section::atomic_read(const long* value) const { return read_under(*this, value); }
unsigned long Section::atomic_read(const unsigned long* value) const { return read_under(*this, value); }

// The string getters below copy under the lock, so the caller keeps a stable value after the lock
// is released.
bool Section::is_enabled() const {
    std::shared_lock<const Section> guard(*this);
    return enabled;
}

std::string Section::name_get() const {
    std::shared_lock<const Section> guard(*this);
    return name;
}

std::string Section::comment_get() const {
    std::shared_lock<const Section> guard(*this);
    return comment;
}

std::string Section::desc_get() const {
    std::shared_lock<const Section> guard(*this);
    return desc;
}

// Takes no lock itself and gives nullptr for an unknown name.
Subsection* Section::subsection_get(std::string_view wanted) {
    for (auto& s : subsections)
        if (s.name == wanted) return &s;
    return nullptr;
}

// A linear search over every entry of every subsection. An unknown id throws ConfigError, and the
// returned list iterator stays valid until that entry is erased.
std::pair<Subsection*, std::list<Item>::iterator> Section::item_iterator_get(int id) {
    for (auto& s : subsections)
        for (auto it = s.items.begin(); it != s.items.end(); ++it)
            if (it->id == id) return {&s, it};
    throw ConfigError();
}

Item* Section::item_get(int id) { return &*item_iterator_get(id).second; }

// The default hook does nothing. load calls it with the same arguments before it takes the section
// lock.
void Section::prepare(pugi::xml_document&, int) {}

// A document without this section's element throws before anything changes.
void Section::load(pugi::xml_document& doc, int replace) {
    XmlElement cursor(doc, name);
    if (!cursor.full()) throw ConfigError();
    prepare(doc, replace);

    std::unique_lock<const Section> guard(*this);
    for (auto& f : globals) {
        try {
            f.load(cursor);
        } catch (const ConfigError&) {
            // This global keeps its value; the others still load.
        }
    }
    for (auto& sub : subsections) {
        // The entries are cleared before the document is checked, so replacing with a document
        // that has no entries of this kind empties the subsection. With replace 0, two held
        // entries and three in the document give five.
        if (replace) sub.items.clear();
        XmlElement entry(doc, name, sub.name);
        if (!entry.full()) continue;
        do {
            sub.items.emplace_back(sub, &entry);
        } while (entry.next());
    }
    // update() and the serial increment both happen under the write lock, so a reader never sees
    // new entries with the old serial.
    update();
    change_serial_++;
}

// A missing section counts as valid. The check stops at the first field that fails, and only that
// field's reason is put in `why`.
bool Section::validate(pugi::xml_document& doc, std::string& why) const {
    XmlElement cursor(doc, name);
    if (!cursor.full()) return true;
    std::shared_lock<const Section> guard(*this);
    for (const auto& f : globals)
        if (!f.check(cursor, why)) return false;
    for (const auto& sub : subsections) {
        XmlElement entry(doc, name, sub.name);
        if (!entry.full()) continue;
        do {
            for (const auto& f : sub.fields)
                if (!f.check(entry, why)) return false;
        } while (entry.next());
    }
    return true;
}

// Every child of the section's element is removed first, so anything not held in a field is
// dropped; entries are written as elements named after their subsection, with fields in template
// order.
void Section::save(pugi::xml_document& doc) const {
    std::shared_lock<const Section> guard(*this);
    pugi::xml_node element = section_select(doc, name);
    if (!element) element = doc.child(CONFIG_ROOT).append_child(name.c_str());
    element.remove_children();
    for (const auto& f : globals) f.save(element);
    for (const auto& sub : subsections)
        for (const auto& item : sub.items) {
            pugi::xml_node entry = element.append_child(sub.name.c_str());
            for (const auto& f : item.fields) f.save(entry);
        }
}

// Sections built from the schema: field declarations and types, loading
// fields and entries, entry ids, the section lock, fatal stops on a broken
// schema or a flawed value, and the shipped schema against its layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "config/section.h"
#include "config/xml.h"
#include "core/sections.h"
#include "log/log.h"
#include "test_support.h"

namespace {

// A schema with one global of every type, option lists, an optional
// field, a disabled field, a template and two kinds of entry.
const char* const SCHEMA = R"(<?xml version="1.0"?>
<section>
  <t-fields>
    <comment>Test fields</comment>
    <desc>Every field type.</desc>
    <enabled>false</enabled>
    <select>
      <colours>
        <red><comment>Red</comment><desc>warm</desc></red>
        <green><value>TRUE</value></green>
        <blue><comment>Blue</comment><value>true</value></blue>
      </colours>
      <sizes>
        <small/>
        <Large/>
      </sizes>
    </select>
    <global>
      <i n="0"><comment>An int</comment><value>-3</value><type>INT</type><desc></desc></i>
      <u n="1"><comment>A uint</comment><value>7</value><type>UINT</type><desc>d</desc></u>
      <b n="2"><comment>A bool</comment><value>TRUE</value><type>BOOL</type><desc/></b>
      <d n="3"><comment>A double</comment><value>1.5</value><type>DOUBLE</type><desc/></d>
      <s n="4"><comment>A string</comment><value>hello</value><type>STRING</type><desc/></s>
      <m n="5"><comment>Lines</comment><value></value><type>MULTILINE_STRING</type><desc/></m>
      <one n="6"><comment>One</comment><value>colours</value><type>STRING_SELECT_ONE</type><desc/></one>
      <many n="7"><comment>Many</comment><value>colours</value><type>STRING_SELECT_MANY</type><desc/></many>
      <list n="8"><comment>List</comment><value>a,b</value><type>STRING_LIST</type><desc/></list>
      <ips n="9"><comment>Addresses</comment><value>10.0.0.1</value><type>IP_RANGE_LIST</type><desc/></ips>
      <ports n="10"><comment>Ports</comment><value>443</value><type>PORT_RANGE_LIST</type><desc/></ports>
      <srange n="11"><comment>Sizes</comment><value>sizes</value><type>STRING_RANGE</type><desc/></srange>
      <irange n="12"><comment>Range</comment><value>1,10</value><type>INT_RANGE</type><desc/></irange>
      <fs n="13"><comment>Size</comment><value>1k</value><type>FILE_SIZE</type><desc/></fs>
      <lfs n="14"><comment>Big size</comment><value>8g</value><type>LONG_FILE_SIZE</type><desc/></lfs>
      <opt n="15"><comment>Optional</comment><value>5</value><type>INT</type><optional>True</optional><desc/></opt>
      <off n="16"><comment>Off</comment><value>9</value><type>INT</type><enabled>false</enabled><desc/></off>
      <nolist n="17"><comment>No list</comment><value>undefined</value><type>STRING_SELECT_ONE</type><desc/></nolist>
    </global>
    <template>
      <rule>
        <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
        <name n="1"><comment>Name</comment><value>x</value><type>STRING</type><desc/></name>
        <hour n="2"><comment>Hour</comment><value>0,23</value><type>INT_RANGE</type>
          <optional>true</optional><desc/></hour>
      </rule>
    </template>
    <subsection>
      <allow><comment>Allow</comment><template>rule</template><desc>Allowed.</desc></allow>
      <deny><comment>Deny</comment><template>rule</template><desc>Denied.</desc><enabled>false</enabled></deny>
      <other><comment>Other</comment><template>missing</template><desc>No template.</desc></other>
    </subsection>
  </t-fields>
</section>
)";

// Installs a schema document for the sections a test constructs.
class SchemaScope {
public:
    // Saves the sectionxml pointer in force, parses the given schema text into a document this
    // scope owns, then points sectionxml at it, so every Section constructed while the scope lives
    // is built from this schema. A parse failure is recorded as a test failure, but the pointer is
    // switched all the same.
    explicit SchemaScope(const std::string& xml) {
        saved_ = sectionxml;
        doc_ = std::make_unique<pugi::xml_document>();
        EXPECT_TRUE(doc_->load_string(xml.c_str()));
        sectionxml = doc_.get();
    }
    // Puts back the pointer saved at construction. Scopes declared as locals end in reverse order,
    // so a nested scope restores the outer schema before the outer scope restores the one before
    // it.
    ~SchemaScope() { sectionxml = saved_; }

private:
    // The schema pointer that was current before this scope, restored by the destructor.
    pugi::xml_document* saved_;
    // Owns the parsed schema, so sectionxml points at a live document for exactly as long as the
    // scope lasts.
    std::unique_ptr<pugi::xml_document> doc_;
};

// Exposes protected parts of Section to the tests: the three expectation checks through
// using-declarations, and mutable access to the globals and subsections.
class TestSection : public Section {
public:
    // The mode goes straight to Section. The lock tests show that 0 gives a reader-writer lock,
    // while 1 gives a single mutex that also supports condition waits.
    TestSection(const std::string& name, int mode = 0) : Section(name, mode) {}
    using Section::entries_expect;
    using Section::globals_expect;
    using Section::subsections_expect;
    // Counts calls to update. The load tests expect one call per load that succeeds and none when
    // load throws.
    void update() override { updates++; }
    int updates = 0;
    // Returns the globals by reference, so a case can inspect the converted values after load.
    FieldVector& g() { return globals; }
    std::vector<Subsection>& subs() { return subsections; }
};

// Parses a configuration text into a document.
std::unique_ptr<pugi::xml_document> config_doc(const std::string& body) {
    // A parse failure is reported along with the text that failed. The document is returned
    // anyway, so the caller goes on with whatever was parsed.
    auto doc = std::make_unique<pugi::xml_document>();
    EXPECT_TRUE(doc->load_string(body.c_str())) << body;
    return doc;
}

// A death-test body that writes the log lines to standard error, where the
// death test looks for them.
void log_to_stderr() {
    // Clears daemonize and sets loglevel before anything is logged. dup2 then makes descriptor 1
    // refer to the same stream as descriptor 2, so output written to standard output also reaches
    // the stream the death test matches.
    daemonize = 0;
    loglevel = 134217727;
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Constructing the section registers it in Section::map under its name. It also takes the comment,
// the description and the section-level enabled flag from the schema; here enabled is "false".
TEST(Schema, BuildsFieldsFromDeclaration) {
    SchemaScope schema(SCHEMA);
    TestSection s("t-fields");
    EXPECT_EQ(Section::map.at("t-fields"), &s);
    EXPECT_EQ(s.comment_get(), "Test fields");
    EXPECT_EQ(s.desc_get(), "Every field type.");
    EXPECT_FALSE(s.is_enabled());

    const FieldVector& g = s.globals_get();
    // The schema declares 18 globals numbered n=0 to 17, and the vector holds them in that order.
    ASSERT_EQ(g.size(), 18u);
    struct Expect {
        const char* name;
        int type;
        int width;
    };
    // Covers positions 0 to 14 only. Position 15 is optional, 16 is disabled and 17 names an
    // undefined list, so those three are checked on their own further down. The widths follow the
    // type: 80 for strings and lists, 0 for selections and the string range, 20 for the rest.
    const Expect fields[] = {
        {"i", Field::INT, 20},
        {"u", Field::UINT, 20},
        {"b", Field::BOOL, 20},
        {"d", Field::DOUBLE, 20},
        {"s", Field::STRING, 80},
        {"m", Field::MULTILINE_STRING, 20},
        {"one", Field::STRING_SELECT_ONE, 0},
        {"many", Field::STRING_SELECT_MANY, 0},
        {"list", Field::STRING_LIST, 80},
        {"ips", Field::IP_RANGE_LIST, 80},
        {"ports", Field::PORT_RANGE_LIST, 80},
        {"srange", Field::STRING_RANGE, 0},
        {"irange", Field::INT_RANGE, 20},
        {"fs", Field::FILE_SIZE, 20},
        {"lfs", Field::LONG_FILE_SIZE, 20},
    };
    // Each of these fifteen fields must come out enabled and not optional, because none of them
    // declares otherwise.
    for (std::size_t i = 0; i < std::size(fields); i++) {
        SCOPED_TRACE(fields[i].name);
        EXPECT_EQ(g[i].name, fields[i].name);
        EXPECT_EQ(g[i].type, fields[i].type);
        EXPECT_EQ(g[i].width, fields[i].width);
        EXPECT_TRUE(g[i].enabled);
        EXPECT_FALSE(g[i].optional);
    }
    // defaults converted by type
    EXPECT_EQ(g[0].int_value, -3);
    // The UINT default "7" is converted to the unsigned value 7.
    EXPECT_EQ(g[1].uint_value, 7u);
    EXPECT_EQ(g[2].int_value, 1);  // the schema's "TRUE" compared ignoring case
    EXPECT_EQ(g[4].text, "hello");
    EXPECT_EQ(g[12].range_min, 1);
    EXPECT_EQ(g[12].range_max, 10);
    // "1k" becomes 1 * 1024 = 1024, and "8g" becomes 8 * 1024^3 = 8589934592. This is why the
    // large size needs the long field.
    EXPECT_EQ(g[13].uint_value, 1024u);
    EXPECT_EQ(g[14].long_value, 8589934592ull);
    EXPECT_EQ(g[1].desc, "d");
    EXPECT_EQ(g[0].comment, "An int");

    // option lists: label defaults to the value; "value" true selects
    const StringSelectVector& o = g[6].options;
    // The option list comes from the select list named by the field's value ("colours"), in
    // declared order.
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].value, "red");
    EXPECT_EQ(o[0].comment, "Red");
    EXPECT_EQ(o[0].desc, "warm");
    EXPECT_FALSE(o[0].selected);
    // green has no comment element, so its label falls back to its value, "green". Its value
    // "TRUE" selects it, just as blue's "true" selects blue.
    EXPECT_EQ(o[1].comment, "green");
    EXPECT_TRUE(o[1].selected);
    EXPECT_EQ(o[1].desc, "");
    EXPECT_TRUE(o[2].selected);
    // possible_values joins the option values with commas, in declared order.
    EXPECT_EQ(g[6].possible_values(), "red,green,blue");
    // "undefined" names no list under select, so the options stay empty and possible_values is the
    // empty string.
    EXPECT_EQ(g[17].options.size(), 0u);  // an undefined list is empty
    EXPECT_EQ(g[17].possible_values(), "");

    // The optional field keeps its declared default but starts inactive until a configuration
    // supplies it.
    EXPECT_TRUE(g[15].optional);
    EXPECT_FALSE(g[15].active);
    EXPECT_FALSE(g[16].enabled);

    // Subsections keep their declared order: allow, deny, other.
    const auto& subs = s.subsections_get();
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_EQ(subs[0].name, "allow");
    EXPECT_EQ(subs[0].comment, "Allow");
    EXPECT_EQ(subs[0].desc, "Allowed.");
    EXPECT_TRUE(subs[0].enabled);
    EXPECT_FALSE(subs[1].enabled);
    // allow copies the three fields of the "rule" template.
    ASSERT_EQ(subs[0].fields.size(), 3u);
    // deny is disabled, but it still receives the template's fields, including hour's optional
    // flag.
    EXPECT_EQ(subs[1].fields[2].name, "hour");
    EXPECT_TRUE(subs[1].fields[2].optional);
    // other names a template that is not declared. It ends up with no fields, and building the
    // section does not stop.
    EXPECT_TRUE(subs[2].fields.empty());  // undefined template
}

// type_get maps the upper-case schema names to Field constants. nature() gives the phrase that
// appears in the error messages. The case table follows the order of the globals, so case i also
// checks global i.
TEST(Schema, TypeNamesAndNatures) {
    struct Case {
        const char* name;
        int type;
        const char* nature;
    };
    const Case cases[] = {
        {"INT", Field::INT, "an integer"},
        {"UINT", Field::UINT, "a positive integer"},
        {"BOOL", Field::BOOL, "true or false"},
        {"DOUBLE", Field::DOUBLE, "a floating point number"},
        {"STRING", Field::STRING, "a string"},
        {"MULTILINE_STRING", Field::MULTILINE_STRING, "a multi-line string"},
        {"STRING_SELECT_ONE", Field::STRING_SELECT_ONE, "a string among these values : red,green,blue"},
        {"STRING_SELECT_MANY", Field::STRING_SELECT_MANY, "a list of strings among these values : red,green,blue"},
        {"STRING_LIST", Field::STRING_LIST, "a string list"},
        {"IP_RANGE_LIST", Field::IP_RANGE_LIST, "an IP range list (see manual)"},
        {"PORT_RANGE_LIST", Field::PORT_RANGE_LIST, "a port range list (see manual)"},
        {"STRING_RANGE", Field::STRING_RANGE, "a couple of strings among these values : small,Large"},
        {"INT_RANGE", Field::INT_RANGE, "a couple of integers between 1 and 10 inclusive"},
        {"FILE_SIZE", Field::FILE_SIZE, "a file size (for example 120, 10K, 1M)"},
        {"LONG_FILE_SIZE", Field::LONG_FILE_SIZE, "a file size (for example 120, 10K, 1M)"},
    };
    // The schema is installed after the table is built. The natures of the select and range types
    // read the option lists and bounds from the schema's fields.
    SchemaScope schema(SCHEMA);
    TestSection s("t-fields");
    for (std::size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(Field::type_get(cases[i].name), cases[i].type);
        EXPECT_EQ(s.globals_get()[i].nature(), cases[i].nature);
    }
    // Type names are matched exactly. Lower-case "int" is unknown, and so is the incomplete name
    // "STRING_SELECT".
    EXPECT_FALSE(Field::type_known("int"));
    EXPECT_FALSE(Field::type_known("STRING_SELECT"));
}

// case_indexof compares while ignoring case and returns the position. A value that matches
// nothing, including the empty string, throws ConfigError. reset clears every selected flag.
TEST(StringSelectVector, CaseIndexofAndReset) {
    StringSelectVector v;
    v.push_back({.value = "Small", .comment = "", .desc = "", .selected = true});
    v.push_back({.value = "large", .comment = "", .desc = "", .selected = true});
    EXPECT_EQ(v.case_indexof("small"), 0);
    EXPECT_EQ(v.case_indexof("LARGE"), 1);
    EXPECT_THROW(v.case_indexof("medium"), ConfigError);
    EXPECT_THROW(v.case_indexof(""), ConfigError);
    v.reset();
    EXPECT_FALSE(v[0].selected);
    EXPECT_FALSE(v[1].selected);
}

// Values for the globals whose empty text is not a valid value, so that a
// section element must name them. A test's own element comes first and wins.
const char* const REQUIRED = "<b>true</b><srange>small,small</srange><irange>1,1</irange><fs>1</fs><lfs>1</lfs>";

// Loads the globals of a "t-fields" section from the given elements.
std::unique_ptr<TestSection> load_globals(const std::string& elements) {
    // Each call builds a new section, so cases share no loaded state. Passing 1 to load replaces
    // any entries that already exist.
    auto s = std::make_unique<TestSection>("t-fields");
    // REQUIRED comes after the test's own elements, so an element the test supplies is found
    // first.
    auto doc = config_doc("<velostrim><t-fields>" + elements + REQUIRED + "</t-fields></velostrim>");
    s->load(*doc, 1);
    return s;
}

// Each case loads a new section, runs its check on the globals and expects exactly one update
// call.
TEST(FieldLoad, AcceptedValues) {
    SchemaScope schema(SCHEMA);
    struct Case {
        const char* name;
        const char* elements;
        std::function<void(const FieldVector&)> check;
    };
    const Case cases[] = {
        {"empty int is 0", "<i></i><b>true</b>", [](const FieldVector& g) { EXPECT_EQ(g[0].int_value, 0); }},
        {"missing int is 0", "", [](const FieldVector& g) { EXPECT_EQ(g[0].int_value, 0); }},
        {"int and uint", "<i>-12</i><u>-1</u><b>true</b>",
         [](const FieldVector& g) {
             EXPECT_EQ(g[0].int_value, -12);
             // "-1" given to the UINT field is stored as 4294967295, which is -1 wrapped to an
             // unsigned 32-bit value.
             EXPECT_EQ(g[1].uint_value, 4294967295u);
         }},
        {"bool TRUE", "<b>TRUE</b>", [](const FieldVector& g) { EXPECT_EQ(g[2].int_value, 1); }},
        {"bool false", "<b>false</b>", [](const FieldVector& g) { EXPECT_EQ(g[2].int_value, 0); }},
        {"bool FALSE", "<b>FALSE</b>", [](const FieldVector& g) { EXPECT_EQ(g[2].int_value, 0); }},
        {"double and strings", "<d>0.25</d><s> spaced </s><m>one\ntwo</m>",
         [](const FieldVector& g) {
             EXPECT_DOUBLE_EQ(g[3].double_value, 0.25);
             EXPECT_EQ(g[4].text, " spaced ");
             EXPECT_EQ(g[5].text, "one\ntwo");
         }},
        {"select one", "<one>blue</one>",
         [](const FieldVector& g) {
             // A single selection stores the index of the matched option in int_value; blue is 2.
             // Only the per-load choices are changed.
             EXPECT_EQ(g[6].int_value, 2);
             EXPECT_FALSE(g[6].choices[0].selected);
             EXPECT_FALSE(g[6].choices[1].selected);
             EXPECT_TRUE(g[6].choices[2].selected);
             EXPECT_TRUE(g[6].options[1].selected);  // the declared selection stays
         }},
        {"select one without a match", "<one>Blue</one>",
         [](const FieldVector& g) {
             // The value is compared with case here, so "Blue" matches no option. The load still
             // succeeds, and text keeps the given value.
             for (const auto& c : g[6].choices) EXPECT_FALSE(c.selected);
             EXPECT_EQ(g[6].text, "Blue");
         }},
        {"select many skips the empty piece", "<many>red,,blue</many>",
         [](const FieldVector& g) {
             // All choices are cleared before the listed values are applied. The selected bits
             // then form int_value, one bit per position: red (bit 0) plus blue (bit 2) gives
             // 0b101 = 5. strings keeps all three pieces, including the empty one.
             EXPECT_TRUE(g[7].choices[0].selected);
             EXPECT_FALSE(g[7].choices[1].selected);  // declared selected, not listed
             EXPECT_TRUE(g[7].choices[2].selected);
             EXPECT_EQ(g[7].int_value, 0b101);
             EXPECT_EQ(g[7].strings.size(), 3u);
         }},
        {"string list", "<list>x,,y</list>",
         [](const FieldVector& g) { EXPECT_EQ(g[8].strings, StringList("x,,y", ",")); }},
        {"ranges", "<ips>10.0.0.0-10.0.0.9</ips><ports>80,8000-8080</ports>",
         [](const FieldVector& g) {
             // The IP range includes both of its ends: .5 lies inside 0–9, while .10 lies outside.
             EXPECT_TRUE(g[9].ip_ranges.has("10.0.0.5"));
             EXPECT_FALSE(g[9].ip_ranges.has("10.0.0.10"));
             EXPECT_TRUE(g[10].ports.has(8001));
             EXPECT_FALSE(g[10].ports.has(443));
         }},
        {"empty lists match everything", "<ips></ips><ports></ports>",
         [](const FieldVector& g) {
             // An empty list matches any address and any port.
             EXPECT_TRUE(g[9].ip_ranges.has("192.0.2.1"));
             EXPECT_TRUE(g[10].ports.has(443));
         }},
        {"string range ignores case", "<srange>LARGE,small</srange>",
         [](const FieldVector& g) {
             // Each half of the string range is looked up while ignoring case and stored as an
             // index in the given order: LARGE is 1 and small is 0.
             EXPECT_EQ(g[11].int_value, 1);
             EXPECT_EQ(g[11].int_value2, 0);
         }},
        {"int range within bounds, either order", "<irange>10,1</irange>",
         [](const FieldVector& g) {
             // The bounds of an integer range are kept in the order given, so 10,1 stays reversed.
             EXPECT_EQ(g[12].int_value, 10);
             EXPECT_EQ(g[12].int_value2, 1);
         }},
        {"file sizes", "<fs>10 KB</fs><lfs>4gb</lfs>",
         [](const FieldVector& g) {
             // "10 KB" gives 10 * 1024 = 10240; a space and a B suffix are accepted. "4gb" gives 4
             // * 1024^3 = 4294967296.
             EXPECT_EQ(g[13].uint_value, 10240u);
             EXPECT_EQ(g[14].long_value, 4294967296ull);
         }},
        {"disabled field is never read", "<off>not a number</off>",
         [](const FieldVector& g) {
             // The disabled field's element is never converted, so both the typed value and the
             // text stay at the schema default 9.
             EXPECT_EQ(g[16].int_value, 9);
             EXPECT_EQ(g[16].text, "9");
         }},
        {"unknown elements are ignored", "<stray>1</stray>",
         [](const FieldVector& g) { EXPECT_EQ(g[2].int_value, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = load_globals(c.elements);
        c.check(s->g());
        EXPECT_EQ(s->updates, 1);
    }
}

// Exercises the optional global at position 15, whose schema default is 5.
TEST(FieldLoad, OptionalFields) {
    SchemaScope schema(SCHEMA);
    struct Case {
        const char* name;
        const char* element;
        bool active;
        int value;
        const char* text;
    };
    const Case cases[] = {
        {.name = "missing element keeps defaults", .element = "", .active = false, .value = 5, .text = "5"},
        {.name = "no attribute means active", .element = "<opt>12</opt>", .active = true, .value = 12, .text = "12"},
        {.name = "active TRUE", .element = "<opt active=\"TRUE\">13</opt>", .active = true, .value = 13,
         .text = "13"},
        {.name = "inactive keeps the typed default but takes the text", .element = "<opt active=\"False\">14</opt>",
         .active = false, .value = 5, .text = "14"},
        {.name = "active=no abandons the field", .element = "<opt active=\"no\">15</opt>", .active = false,
         .value = 5, .text = "5"},
        // an inactive value is not validated
        {.name = "inactive and malformed", .element = "<opt active=\"false\">junk</opt>", .active = false,
         .value = 5, .text = "junk"},
    };
    // Traces the active attribute. With no attribute, or with TRUE, the field becomes active and
    // takes the value. With False, it takes the text but keeps the typed default. With "no", it is
    // left as if the element were absent. An inactive value is never checked, so "junk" passes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also sets i and b, so the case can show that the other globals still load whatever
        // happens to the optional field.
        auto s = load_globals(std::string("<i>4</i><b>false</b>") + c.element);
        const Field& f = s->g()[15];
        EXPECT_EQ(f.active, c.active);
        EXPECT_EQ(f.int_value, c.value);
        EXPECT_EQ(f.text, c.text);
        // the other globals load whatever happened to this one
        EXPECT_EQ(s->g()[0].int_value, 4);
        EXPECT_EQ(s->g()[2].int_value, 0);
        EXPECT_EQ(s->updates, 1);
        // and the section is unlocked afterwards
        s->write_lock();
        s->unlock();
    }
}

// The threadsafe style runs each death-test child as a fresh execution of the test program, so the
// parent's threads and globals are not inherited mid-state.
TEST(FieldLoadDeathTest, FlawedValuesStopWithTheirMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SchemaScope schema(SCHEMA);
    struct Case {
        const char* name;
        const char* elements;
        const char* message;  // a regular expression
    };
    // Bool accepts true, TRUE, false and FALSE but not True. Integer ranges must lie within 1..10
    // and need two numbers. Port 0 is rejected. An active optional field is validated like any
    // other field.
    const Case cases[] = {
        {"bool yes", "<b>yes</b>",
         "flawed XML file, section t-fields, element : b must be true or false, but it is given value yes\n"},
        {"bool empty", "<b></b>",
         "flawed XML file, section t-fields, element : b must be true or false, but it is given value \n"},
        {"bool True", "<b>True</b>", "b must be true or false, but it is given value True\n"},
        {"int range below", "<irange>0,5</irange>",
         "irange must be a couple of integers between 1 and 10 inclusive, but it is given value 0,5\n"},
        {"int range above", "<irange>5,11</irange>", "but it is given value 5,11\n"},
        {"int range single", "<irange>5</irange>", "but it is given value 5\n"},
        {"string range no option", "<srange>small,huge</srange>",
         "srange must be a couple of strings among these values : small,Large, but it is given value small,huge\n"},
        {"int", "<i>12abc</i>", "i must be an integer, but it is given value 12abc\n"},
        {"ports", "<ports>0</ports>",
         "ports must be a port range list \\(see manual\\), but it is given value 0\n"},
        {"file size", "<fs>10q</fs>",
         "fs must be a file size \\(for example 120, 10K, 1M\\), but it is given value 10q\n"},
        {"active optional", "<opt>x</opt>", "opt must be an integer, but it is given value x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each child sends its log to standard error and loads. It must exit with code 1 and print
        // a line that matches the case's expression.
        EXPECT_EXIT(
            {
                log_to_stderr();
                load_globals(c.elements);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

// Holds the required globals and four entries: the first allow entry has an inactive hour, the
// deny entry omits hour, and the last two allow entries are identical.
const char* const ENTRIES = R"(<velostrim><t-fields>
  <b>true</b><srange>small,small</srange><irange>1,1</irange><fs>1</fs><lfs>1</lfs>
  <allow><enabled>true</enabled><name>first</name><hour active="false">3,4</hour></allow>
  <deny><enabled>false</enabled><name>blocked</name></deny>
  <allow><enabled>true</enabled><name>second</name><hour>8,17</hour></allow>
  <allow><enabled>true</enabled><name>second</name><hour>8,17</hour></allow>
</t-fields></velostrim>)";

// Collects the name field (position 1) of each entry in order, so a test can compare entry lists
// in one step.
std::vector<std::string> names(const Subsection& sub) {
    std::vector<std::string> out;
    for (const auto& item : sub.items) out.push_back(item.fields[1].text);
    return out;
}

TEST(SectionLoad, EntriesReplaceOrAppend) {
    SchemaScope schema(SCHEMA);
    TestSection s("t-fields");
    auto doc = config_doc(ENTRIES);
    s.load(*doc, 1);
    // subsection_get finds a subsection by name and returns nullptr for an unknown one.
    Subsection* allow = s.subsection_get("allow");
    Subsection* deny = s.subsection_get("deny");
    ASSERT_TRUE(allow && deny);
    EXPECT_EQ(s.subsection_get("none"), nullptr);
    EXPECT_EQ(names(*allow), (std::vector<std::string>{"first", "second", "second"}));
    EXPECT_EQ(names(*deny), (std::vector<std::string>{"blocked"}));
    // an entry without its optional field keeps that field's default
    EXPECT_FALSE(deny->items.front().fields[2].active);
    EXPECT_EQ(deny->items.front().fields[2].text, "0,23");
    EXPECT_EQ(deny->items.front().fields[0].int_value, 0);

    const Item& first = allow->items.front();
    // Each entry records the names of its section and its subsection.
    EXPECT_EQ(first.section, "t-fields");
    EXPECT_EQ(first.subsection, "allow");
    // The first entry's hour carries active="false", so it stays inactive. The second entry's
    // "8,17" is taken as active.
    EXPECT_FALSE(first.fields[2].active);
    const Item& second = *std::next(allow->items.begin());
    EXPECT_TRUE(second.fields[2].active);
    EXPECT_EQ(second.fields[2].int_value, 8);
    EXPECT_EQ(second.fields[2].int_value2, 17);
    // identical entries are still distinct entries
    EXPECT_NE(second.id_get(), allow->items.back().id_get());

    std::vector<int> before;
    for (const auto& item : allow->items) before.push_back(item.id);
    // item_get finds an entry by id across all subsections. item_iterator_get returns the
    // subsection together with an iterator to the entry. An id that matches nothing, such as -1,
    // throws.
    EXPECT_EQ(s.item_get(before[1]), &*std::next(allow->items.begin()));
    auto [where, it] = s.item_iterator_get(deny->items.front().id);
    EXPECT_EQ(where, deny);
    EXPECT_EQ(it->fields[1].text, "blocked");
    EXPECT_THROW(s.item_get(-1), ConfigError);

    // replace 0: the file's entries come after the existing ones, with ids
    // never used before
    s.load(*doc, 0);
    EXPECT_EQ(names(*allow), (std::vector<std::string>{"first", "second", "second", "first", "second", "second"}));
    std::vector<int> after;
    for (const auto& item : allow->items) after.push_back(item.id);
    for (std::size_t i = 0; i < 3; i++) EXPECT_EQ(after[i], before[i]);
    // Every appended entry gets an id greater than any issued before.
    for (std::size_t i = 3; i < 6; i++) EXPECT_GT(after[i], before[2]);
    // deny now holds the old entry plus the one appended from the file.
    EXPECT_EQ(deny->items.size(), 2u);

    // replace 1: the old entries are gone
    s.load(*doc, 1);
    // Passing 1 drops the old entries. The new ones get fresh ids above every earlier id, and the
    // three loads made three update calls.
    EXPECT_EQ(allow->items.size(), 3u);
    EXPECT_GT(allow->items.front().id, after[5]);
    EXPECT_EQ(s.updates, 3);
}

// A document that lacks this section's element makes load throw ConfigError. The entries already
// loaded stay, and update is not called.
TEST(SectionLoad, MissingSectionElementChangesNothing) {
    SchemaScope schema(SCHEMA);
    TestSection s("t-fields");
    auto doc = config_doc(ENTRIES);
    s.load(*doc, 1);
    auto other = config_doc("<velostrim><elsewhere/></velostrim>");
    EXPECT_THROW(s.load(*other, 1), ConfigError);
    EXPECT_EQ(s.subsection_get("allow")->items.size(), 3u);
    EXPECT_EQ(s.updates, 1);
}

// A root element other than the expected one ends the process with code 1 instead of throwing. The
// empty expression accepts any output.
TEST(SectionLoadDeathTest, DocumentWithoutRootStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SchemaScope schema(SCHEMA);
    EXPECT_EXIT(
        {
            TestSection s("t-fields");
            auto doc = config_doc("<other><t-fields/></other>");
            s.load(*doc, 1);
        },
        testing::ExitedWithCode(1), "");
}

// Constructing an Item from a subsection copies the template defaults and takes a fresh id. Copy
// construction, copy assignment and move construction each take an id greater than any issued
// before.
TEST(Item, EveryCopyTakesANewId) {
    SchemaScope schema(SCHEMA);
    TestSection s("t-fields");
    const Subsection& kind = *s.subsection_get("allow");
    Item a(kind);
    Item b(kind);
    EXPECT_GT(b.id, a.id);
    EXPECT_EQ(a.fields[1].text, "x");  // the template's default
    Item c(a);
    EXPECT_GT(c.id, b.id);
    EXPECT_EQ(c.fields[1].text, "x");
    int before = c.id;
    c = b;
    EXPECT_GT(c.id, before);
    Item moved(std::move(c));
    EXPECT_GT(moved.id, before);

    // ids come from one counter shared by every thread
    std::vector<int> seen(2000);
    std::thread t1([&] {
        for (int i = 0; i < 1000; i++) seen[i] = Item(kind).id;
    });
    std::thread t2([&] {
        for (int i = 1000; i < 2000; i++) seen[i] = Item(kind).id;
    });
    t1.join();
    t2.join();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST(SectionLock, ReaderDelaysLoadAndLoadDelaysReader) {
    SchemaScope schema(SCHEMA);
    TestSection s("t-fields");
    auto doc = config_doc(ENTRIES);

    // The main thread holds the read side, and load needs the write side.
    s.read_lock();
    std::atomic<bool> loaded{false};
    std::thread loader([&] {
        s.load(*doc, 1);
        loaded = true;
    });
    // The loader must not get through while the read lock is held.
    EXPECT_FALSE(vtest::wait_until([&] { return loaded.load(); }, std::chrono::milliseconds(200), "load"));
    s.unlock();
    loader.join();
    EXPECT_TRUE(loaded);

    // A writer holding the lock keeps a reader (atomic_read) waiting.
    int value = 41;
    s.write_lock();
    std::atomic<int> read{0};
    std::thread reader([&] { read = s.atomic_read(&value); });
    EXPECT_FALSE(vtest::wait_until([&] { return read.load() != 0; }, std::chrono::milliseconds(200), "read"));
    value = 42;
    s.unlock();
    reader.join();
    EXPECT_EQ(read, 42);
}

// Mode 1 makes every lock call use one mutex, and allows waiting on a condition variable while
// holding it.
TEST(SectionLock, MutexModeWaitsOnConditions) {
    SchemaScope schema(SCHEMA);
    TestSection s("t-fields", 1);
    std::condition_variable cond;
    bool ready = false;

    s.mutex_lock();
    // With nobody to notify, the wait returns false once the 20 ms deadline passes.
    EXPECT_FALSE(s.cond_timedwait(cond, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    // The thread can take write_lock only while the main thread is inside cond_timedwait, which
    // releases the mutex during the wait.
    std::thread t([&] {
        s.write_lock();
        ready = true;
        s.unlock();
        cond.notify_all();
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready && std::chrono::steady_clock::now() < deadline) s.cond_timedwait(cond, deadline);
    EXPECT_TRUE(ready);
    s.unlock();
    t.join();

    // read and write sides are the same mutex
    s.read_lock();
    std::atomic<bool> got{false};
    std::thread other([&] {
        s.read_lock();
        got = true;
        s.unlock();
    });
    EXPECT_FALSE(vtest::wait_until([&] { return got.load(); }, std::chrono::milliseconds(100), "second reader"));
    s.unlock();
    other.join();
}

// Calling the mutex-only operations on a mode 0 section ends the process with code 1.
TEST(SectionLockDeathTest, MutexCallsOnReaderWriterSectionStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SchemaScope schema(SCHEMA);
    TestSection s("t-fields", 0);
    std::condition_variable cond;
    EXPECT_EXIT(s.mutex_lock(), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(s.cond_wait(cond), testing::ExitedWithCode(1), "");
}

// A second section with the same name replaces the first in the registry. Its destructor erases
// the name, and destroying the earlier section afterwards leaves the name absent.
TEST(Registry, LaterSectionOfSameNameReplacesAndLeavesOnDestruction) {
    SchemaScope schema(SCHEMA);
    auto a = std::make_unique<TestSection>("t-fields");
    {
        TestSection b("t-fields");
        EXPECT_EQ(Section::map.at("t-fields"), &b);
    }
    EXPECT_EQ(Section::map.count("t-fields"), 0u);
    a.reset();
    EXPECT_EQ(Section::map.count("t-fields"), 0u);
}

// Builds a schema with the single section "t-bad". extra goes before the global element, and
// global holds the given field declarations.
std::string schema_with(const std::string& global, const std::string& extra = "") {
    return "<section><t-bad><comment>c</comment><desc>d</desc>" + extra + "<global>" + global +
           "</global></t-bad></section>";
}

TEST(SchemaDeathTest, BrokenDeclarationsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two well-formed INT fields numbered 0 and 1, reused as the valid part of several cases.
    const std::string f0 = "<a n=\"0\"><comment>A</comment><value>1</value><type>INT</type><desc/></a>";
    const std::string f1 = "<b n=\"1\"><comment>B</comment><value>1</value><type>INT</type><desc/></b>";
    struct Case {
        const char* name;
        std::string schema;
    };
    // Each case breaks one rule of the schema: a gap in the numbering, a missing n, a lower-case
    // type, a missing comment, value or desc, an empty optional, a FILE_SIZE default that cannot
    // be converted, no global, no section comment, an empty enabled, an empty option comment, a
    // subsection without a template, or no declaration of the section at all.
    const Case cases[] = {
        {"numbered 0, 1, 3",
         schema_with(f0 + f1 + "<c n=\"3\"><comment>C</comment><value/><type>INT</type><desc/></c>")},
        {"no n", schema_with("<a><comment>A</comment><value>1</value><type>INT</type><desc/></a>")},
        {"unknown type", schema_with("<a n=\"0\"><comment>A</comment><value>1</value><type>int</type><desc/></a>")},
        {"field without comment", schema_with("<a n=\"0\"><value>1</value><type>INT</type><desc/></a>")},
        {"field without value", schema_with("<a n=\"0\"><comment>A</comment><type>INT</type><desc/></a>")},
        {"field without desc", schema_with("<a n=\"0\"><comment>A</comment><value>1</value><type>INT</type></a>")},
        {"empty optional",
         schema_with("<a n=\"0\"><comment>A</comment><value>1</value><type>INT</type><optional/><desc/></a>")},
        {"unconvertible default",
         schema_with("<a n=\"0\"><comment>A</comment><value></value><type>FILE_SIZE</type><desc/></a>")},
        {"no global", "<section><t-bad><comment>c</comment><desc>d</desc></t-bad></section>"},
        {"section without comment", "<section><t-bad><desc>d</desc><global/></t-bad></section>"},
        {"empty section enabled", schema_with(f0, "<enabled></enabled>")},
        {"empty option comment", schema_with(f0, "<select><l><o><comment/></o></l></select>")},
        {"subsection without template",
         schema_with(f0, "<subsection><s><comment>S</comment><desc>D</desc></s></subsection>")},
        {"section not declared", "<section><other/></section>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's schema is installed for the iteration and restored before the next case.
        SchemaScope schema(c.schema);
        EXPECT_EXIT(
            {
                log_to_stderr();
                TestSection s("t-bad");
            },
            testing::ExitedWithCode(1), "ASSERTION: src/config/section:");
    }
    // and the well-formed variant of the same list is accepted
    SchemaScope good(schema_with(f0 + f1));
    TestSection s("t-bad");
    EXPECT_EQ(s.globals_get().size(), 2u);
}

// The named field positions a section reads are checked against the schema
// when it is built: each place where the schema and the code's table
// differ stops the server with a line that says what differs.
TEST(FieldLayoutDeathTest, MismatchStopsWithTheDifference) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static constexpr std::string_view COLOURS[] = {"red", "green", "blue"};
    static constexpr std::string_view REORDERED[] = {"green", "red", "blue"};
    static constexpr std::string_view FEWER[] = {"red", "green"};
    // Each entry gives the position, name and type the code reads, plus the option values for the
    // select fields.
    static constexpr FieldSpec GLOBALS[] = {
        {0, "i", Field::INT}, {1, "u", Field::UINT}, {2, "b", Field::BOOL}, {3, "d", Field::DOUBLE},
        {4, "s", Field::STRING}, {5, "m", Field::MULTILINE_STRING}, {6, "one", Field::STRING_SELECT_ONE, COLOURS},
        {7, "many", Field::STRING_SELECT_MANY, COLOURS},
    };
    static constexpr FieldSpec RULE[] = {
        {0, "enabled", Field::BOOL}, {1, "name", Field::STRING}, {2, "hour", Field::INT_RANGE}};
    // Checked at compile time: fields_ordered has to hold for both tables.
    static_assert(fields_ordered(GLOBALS) && fields_ordered(RULE));

    // What the schema gives is taken.
    {
        SchemaScope schema(SCHEMA);
        TestSection s("t-fields");
        s.globals_expect(GLOBALS);
        // A table may cover only the first positions; the remaining globals are not checked.
        s.globals_expect(std::span(GLOBALS).first(2));  // a prefix is enough
        s.entries_expect("allow", RULE);
        // other has no template fields, so an empty table matches it.
        s.entries_expect("other", {});
        // The subsection check takes every name, in declared order.
        s.subsections_expect({"allow", "deny", "other"});
    }

    // Position 1 is given as "b" of type UINT, while the schema has "u" there.
    static constexpr FieldSpec RENAMED[] = {{0, "i", Field::INT}, {1, "b", Field::UINT}};
    static constexpr FieldSpec RETYPED[] = {{0, "i", Field::UINT}};
    static constexpr FieldSpec LONGER[] = {
        {0, "enabled", Field::BOOL}, {1, "name", Field::STRING}, {2, "hour", Field::INT_RANGE},
        {3, "extra", Field::STRING}};
    static constexpr FieldSpec OPTIONS_MOVED[] = {{0, "i", Field::INT}, {1, "u", Field::UINT}, {2, "b", Field::BOOL},
                                                  {3, "d", Field::DOUBLE}, {4, "s", Field::STRING},
                                                  {5, "m", Field::MULTILINE_STRING},
                                                  {6, "one", Field::STRING_SELECT_ONE, REORDERED}};
    static constexpr FieldSpec OPTIONS_FEWER[] = {{0, "i", Field::INT}, {1, "u", Field::UINT}, {2, "b", Field::BOOL},
                                                  {3, "d", Field::DOUBLE}, {4, "s", Field::STRING},
                                                  {5, "m", Field::MULTILINE_STRING},
                                                  {6, "one", Field::STRING_SELECT_ONE, FEWER}};
    // The only entry claims position 1, which makes the table itself out of order.
    static constexpr FieldSpec UNORDERED[] = {{1, "i", Field::INT}};
    struct Case {
        const char* name;
        void (*check)(TestSection&);
        const char* message;  // a regular expression
    };
    // Each message names the section, the field position and both sides of the difference: name
    // and type, a missing field, option order and count, the subsection list, an unknown
    // subsection, or a table out of order.
    const Case cases[] = {
        {"renamed", [](TestSection& s) { s.globals_expect(RENAMED); },
         "section t-fields: global field 1 is \"u\" \\(UINT\\) where \"b\" \\(UINT\\) is read"},
        {"retyped", [](TestSection& s) { s.globals_expect(RETYPED); },
         "global field 0 is \"i\" \\(INT\\) where \"i\" \\(UINT\\) is read"},
        {"missing", [](TestSection& s) { s.entries_expect("allow", LONGER); },
         "section t-fields: allow field 3 \\(\"extra\" \\(STRING\\)\\) is missing"},
        {"options moved", [](TestSection& s) { s.globals_expect(OPTIONS_MOVED); },
         "global field 6 \\(\"one\"\\) option 0 is \"red\" where \"green\" is read"},
        {"options fewer", [](TestSection& s) { s.globals_expect(OPTIONS_FEWER); },
         "global field 6 \\(\"one\"\\) has 3 options where 2 are read"},
        {"subsections", [](TestSection& s) { s.subsections_expect({"allow", "deny"}); },
         "the subsections are \"allow,deny,other\" where \"allow,deny\" are read"},
        {"no subsection", [](TestSection& s) { s.entries_expect("rules", RULE); }, "no subsection \"rules\""},
        {"table out of order", [](TestSection& s) { s.globals_expect(UNORDERED); },
         "the code's table names global field 0 \"i\" as position 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaScope schema(SCHEMA);
        EXPECT_EXIT(
            {
                log_to_stderr();
                TestSection s("t-fields");
                c.check(s);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

// A snapshot taken before a load stays what it was, whatever the load
// publishes; the next one taken is the new configuration.
TEST(Snapshot, TakenBeforeAReplaceStaysValid) {
    struct Config {
        std::vector<std::string> names{"first"};
    };
    Snapshot<Config> snapshot;
    // A new Snapshot already holds a default-constructed Config, so get returns a non-null pointer
    // holding "first".
    std::shared_ptr<const Config> before = snapshot.get();
    ASSERT_NE(before, nullptr);
    auto next = std::make_shared<Config>();
    next->names = {"second", "third"};
    // replace publishes the new object, while a pointer taken before keeps the object it shared.
    snapshot.replace(std::move(next));
    EXPECT_EQ(before->names, std::vector<std::string>{"first"});
    EXPECT_EQ(snapshot.get()->names, (std::vector<std::string>{"second", "third"}));
    before.reset();  // the last holder frees the old one
    // Once the old pointer is released, the count of 2 is the snapshot's own reference plus the
    // temporary returned by get.
    EXPECT_EQ(snapshot.get().use_count(), 2);
}

// Every line of the layout file is checked against the sections built from
// the shipped schema: field names and types by position, and each
// subsection with the template it uses.
TEST(ShippedSchema, MatchesLayout) {
    auto doc = std::make_unique<pugi::xml_document>();
    // Loads the shipped schema from the source tree.
    ASSERT_TRUE(doc->load_file(vtest::source_path("etc/section.xml").c_str()));
    // sectionxml is swapped in only for sections_create and restored right after it. Clearing
    // sections_created first means it records only the order of this call.
    pugi::xml_document* saved = sectionxml;
    sectionxml = doc.get();
    sections_created.clear();
    sections_create();
    sectionxml = saved;

    const std::vector<std::string> order = {
        "access",     "url-filtering", "prefetch",  "cache",         "general",        "dnsbl",
        "network",    "header-filtering", "templates", "cookies-filtering", "ldap",     "rewrite",
        "icap",       "fprot",         "kaspersky", "sophie",        "cProfiles",      "external",
        "ftp",        "profiles",      "mime-filtering", "redirect", "keywords-filtering", "forward",
        "limits",     "clamav",        "urlblacklist"};
    EXPECT_EQ(sections_created, order);
    // The global section pointers are listed in the same order as the names, so index i pairs a
    // name with its pointer.
    const std::vector<Section*> pointers = {
        access_section,   filter_section,   prefetch_section, cache_section,    general_section,
        dnsbl_section,    network_section,  header_section,   template_section, cookie_section,
        ldap_section,     rewrite_section,  icap_section,     fprot_section,    kaspersky_section,
        sophie_section,   cprofiles_section, external_section, ftp_section,     profile_section,
        mime_section,     redirect_section, keyword_section,  forward_section,  limit_section,
        clamav_section,   urlbl_section};
    for (std::size_t i = 0; i < order.size(); i++) {
        SCOPED_TRACE(order[i]);
        ASSERT_NE(pointers[i], nullptr);
        EXPECT_EQ(pointers[i]->name_get(), order[i]);
        EXPECT_EQ(Section::map.at(order[i]), pointers[i]);
        // Only prefetch and cache are built in mutex mode 1; every other section uses mode 0.
        EXPECT_EQ(pointers[i]->lock_mode_get(), (order[i] == "prefetch" || order[i] == "cache") ? 1 : 0);
    }

    // Templates are not kept by name once built, so a subsection's template
    // is recognised by the field list it copied.
    std::map<std::string, std::map<std::string, std::vector<std::pair<std::string, std::string>>>> templates;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> subsections;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> globals;
    // Each non-empty line starts with a section and a kind. "subsection" lines name a subsection
    // and its template. All other lines give a position, a name and a type. "global" lines go to
    // the globals, and any other kind counts as a template named by the kind from its tenth
    // character on.
    std::ifstream layout(vtest::source_path("tests/data/schema_layout.txt"));
    ASSERT_TRUE(layout.good());
    std::string line;
    int lines = 0;
    while (std::getline(layout, line)) {
        if (line.empty()) continue;
        lines++;
        std::istringstream words(line);
        std::string section, kind;
        words >> section >> kind;
        if (kind == "subsection") {
            std::string sub, tpl;
            words >> sub >> tpl;
            subsections[section].push_back({sub, tpl});
            continue;
        }
        std::size_t n;
        std::string name, type;
        words >> n >> name >> type;
        auto& list = kind == "global" ? globals[section] : templates[section][kind.substr(9)];
        // The position must equal the number of fields collected so far for that list, so each
        // list is written 0, 1, 2 and so on.
        EXPECT_EQ(list.size(), n) << line;  // lines come in position order
        list.push_back({name, type});
    }
    // Fewer than 301 lines would mean the file was not read in full.
    EXPECT_GT(lines, 300);

    for (const auto& section_name : order) {
        SCOPED_TRACE(section_name);
        Section* s = Section::map.at(section_name);
        // Section provides lock_shared and unlock_shared, so std::shared_lock holds its read side
        // while the fields are compared.
        std::shared_lock<Section> guard(*s);
        const FieldVector& g = s->globals_get();
        const auto& want = globals[section_name];
        ASSERT_EQ(g.size(), want.size());
        for (std::size_t i = 0; i < g.size(); i++) {
            EXPECT_EQ(g[i].name, want[i].first) << i;
            EXPECT_EQ(Field::type_name(g[i].type), want[i].second) << g[i].name;
        }
        const auto& subs = s->subsections_get();
        const auto& want_subs = subsections[section_name];
        ASSERT_EQ(subs.size(), want_subs.size());
        for (std::size_t i = 0; i < subs.size(); i++) {
            SCOPED_TRACE(want_subs[i].first);
            EXPECT_EQ(subs[i].name, want_subs[i].first);
            // A template missing from the file yields an empty list, which fails the size check
            // against fields the subsection really has.
            const auto& tpl = templates[section_name][want_subs[i].second];
            ASSERT_EQ(subs[i].fields.size(), tpl.size());
            for (std::size_t j = 0; j < tpl.size(); j++) {
                EXPECT_EQ(subs[i].fields[j].name, tpl[j].first);
                EXPECT_EQ(Field::type_name(subs[i].fields[j].type), tpl[j].second) << tpl[j].first;
            }
        }
    }

    // The sections live for the process in the server; here they go, so the
    // registry holds only what later tests construct.
    auto drop = [](auto*& p) {
        // Each section's destructor removes it from the registry, and nulling the pointer leaves
        // no stale global behind for later tests.
        delete p;
        p = nullptr;
    };
    drop(access_section), drop(filter_section), drop(prefetch_section), drop(cache_section);
    drop(general_section), drop(dnsbl_section), drop(network_section), drop(header_section);
    drop(template_section), drop(cookie_section), drop(ldap_section), drop(rewrite_section);
    drop(icap_section), drop(fprot_section), drop(kaspersky_section), drop(sophie_section);
    drop(cprofiles_section), drop(external_section), drop(ftp_section), drop(profile_section);
    drop(mime_section), drop(redirect_section), drop(keyword_section), drop(forward_section);
    drop(limit_section), drop(clamav_section), drop(urlbl_section);
    // With all 27 sections deleted, the registry must be empty.
    EXPECT_TRUE(Section::map.empty());
}

}  // namespace

// The configuration editor's pages over registered sections: reading every
// field type from a form, the entry actions, the search, the refusal of
// stale forms, "/save" and "/load", the lock order against a document
// build, and the escaping of every configuration text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "config/cgi.h"
#include "config/editor.h"
#include "config/section.h"
#include "config/xml.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// Positions of the globals of "t-ed" (the form names them F<position>).
enum {
    // Each value equals the n attribute of its global in SCHEMA, so PORTS is 10 and its form input
    // is F10.
    FLAG, COUNT, SIZE, RATIO, HOST, NOTES, MODE, KINDS, NAMES, NETS, PORTS, DAYS, HOURS, LIMIT, BIG, NOTE, HIDDEN
};

// Two sections. t-ed has globals 0 to 16 covering each field type, a "rule" template with a name
// and a port, and two kinds of entry: "rule" is enabled and "off" is disabled. t-other has no
// globals and only "site" entries.
const char* const SCHEMA = R"(<section>
  <t-ed>
    <comment>Edited</comment><desc>Every kind of field.</desc>
    <select>
      <modes><a><comment>Alpha</comment><desc>First.</desc></a><b/><c/></modes>
      <days><mon/><tue/><wed/><thu/><fri/></days>
    </select>
    <global>
      <flag n="0"><comment>Flag</comment><value>false</value><type>BOOL</type><desc/></flag>
      <count n="1"><comment>Count</comment><value>3</value><type>INT</type><desc/></count>
      <size n="2"><comment>Size</comment><value>4</value><type>UINT</type><desc/></size>
      <ratio n="3"><comment>Ratio</comment><value>0.5</value><type>DOUBLE</type><desc/></ratio>
      <host n="4"><comment>Host</comment><value>proxy.test</value><type>STRING</type><desc>Name.</desc></host>
      <notes n="5"><comment>Notes</comment><value></value><type>MULTILINE_STRING</type><desc/></notes>
      <mode n="6"><comment>Mode</comment><value>modes</value><type>STRING_SELECT_ONE</type><desc/></mode>
      <kinds n="7"><comment>Kinds</comment><value>modes</value><type>STRING_SELECT_MANY</type><desc/></kinds>
      <names n="8"><comment>Names</comment><value>x,y</value><type>STRING_LIST</type><desc/></names>
      <nets n="9"><comment>Networks</comment><value>127.0.0.1</value><type>IP_RANGE_LIST</type><desc/></nets>
      <ports n="10"><comment>Ports</comment><value>80</value><type>PORT_RANGE_LIST</type><desc/></ports>
      <days n="11"><comment>Days</comment><value>days</value><type>STRING_RANGE</type><desc/></days>
      <hours n="12"><comment>Hours</comment><value>0,23</value><type>INT_RANGE</type><desc/></hours>
      <limit n="13"><comment>Limit</comment><value>1K</value><type>FILE_SIZE</type><desc/></limit>
      <big n="14"><comment>Big</comment><value>1M</value><type>LONG_FILE_SIZE</type><desc/></big>
      <note n="15"><comment>Note</comment><value>off</value><type>STRING</type><optional>true</optional><desc/></note>
      <hidden n="16"><comment>Hidden</comment><value>secret</value><type>STRING</type><enabled>false</enabled>
        <desc/></hidden>
    </global>
    <template>
      <rule>
        <name n="0"><comment>Name</comment><value></value><type>STRING</type><desc/></name>
        <port n="1"><comment>Port</comment><value>80</value><type>PORT_RANGE_LIST</type><desc/></port>
      </rule>
    </template>
    <subsection>
      <rule><comment>Rule</comment><template>rule</template><desc>Rules.</desc></rule>
      <off><comment>Off</comment><template>rule</template><desc>Disabled.</desc><enabled>false</enabled></off>
    </subsection>
  </t-ed>
  <t-other>
    <comment>Other</comment><desc>Entries only.</desc>
    <global/>
    <template>
      <site><url n="0"><comment>Site</comment><value></value><type>STRING</type><desc/></url></site>
    </template>
    <subsection>
      <site><comment>Site</comment><template>site</template><desc>Sites.</desc></site>
    </subsection>
  </t-other>
</section>)";

// Every global of t-ed (each must be given: an empty value is no number).
std::string globals_xml(int count) {
    // Only the count varies, so a load can be told apart by COUNT: 7 in CONFIG, 5 in good.xml and
    // 1 in refused.xml. The optional note is given as inactive.
    return "<flag>false</flag><count>" + std::to_string(count) +
           "</count><size>4</size><ratio>0.5</ratio><host>proxy.test</host><notes></notes><mode>a</mode>"
           "<kinds></kinds><names>x,y</names><nets>127.0.0.1</nets><ports>80</ports><days>mon,fri</days>"
           "<hours>0,23</hours><limit>1K</limit><big>1M</big><note active=\"false\">off</note>";
}

// Three rules in this order, web, mail and news, which the checks on rules() expect. t-other has
// one site.
const std::string CONFIG = R"(<?xml version="1.0"?>
<velostrim>
  <t-ed>)" + globals_xml(7) + R"(
    <rule><name>web</name><port>80</port></rule>
    <rule><name>mail</name><port>25</port></rule>
    <rule><name>news</name><port>119</port></rule>
  </t-ed>
  <t-other>
    <site><url>www.example.test</url></site>
  </t-other>
</velostrim>
)";

// Exposes the protected globals and subsections, and counts calls to update so tests can see
// whether an action reached the section.
class EditorSection : public Section {
public:
    explicit EditorSection(const std::string& name) : Section(name, 0) {}
    void update() override { updates++; }
    int updates = 0;
    // Returns a reference: tests that need a scratch copy copy it themselves.
    FieldVector& g() { return globals; }
    // at() throws on an index past the end; index 0 is the "rule" kind and index 1 the "off" kind.
    Subsection& sub(std::size_t i) { return subsections.at(i); }
};

class EditorPages : public vtest::LogCaptureTest {
protected:
    // The test schema must be installed before the sections are built and the configuration is
    // loaded.
    void SetUp() override {
        LogCaptureTest::SetUp();
        schema_.load_string(SCHEMA);
        // The previous schema pointer is kept so TearDown can put it back.
        saved_schema_ = sectionxml;
        sectionxml = &schema_;
        ed = std::make_unique<EditorSection>("t-ed");
        other = std::make_unique<EditorSection>("t-other");
        configfile = dir.write("velostrim.xml", CONFIG);
        slave = 0;
        // The fixture stops here unless the load returns 1.
        ASSERT_EQ(config_load(1, configfile), 1);
        // Drops the lines logged during setup, so a logged() check can only match what the test
        // itself caused.
        clear_log();
    }
    void TearDown() override {
        // Releases the sections while the test schema is still installed, the reverse of SetUp.
        ed.reset();
        other.reset();
        sectionxml = saved_schema_;
        {
            // Takes the same mutex that a document build holds, so the reset cannot overlap a
            // build.
            std::lock_guard<std::mutex> g(documentlock);
            document.reset();
        }
        configfile.clear();
        LogCaptureTest::TearDown();
    }

    using Form = std::map<std::string, std::string>;
    // Fills the map with set instead of parse, so no query text has to be built or encoded.
    static CGIMap cgi(const Form& form) {
        CGIMap m;
        for (const auto& [name, value] : form) m.set(name, value);
        return m;
    }
    std::string config_page(const Form& form) {
        CGIMap m = cgi(form);
        std::string body;
        // Every request here is expected to return true, refused ones included. A refusal shows
        // only in the returned body.
        EXPECT_TRUE(interface_page_config(body, m, nullptr));
        return body;
    }
    // The serial every action form must echo. The refusal cases check that it stays put when an
    // action is refused.
    std::string serial() const { return std::to_string(ed->change_serial()); }
    // An action on a rule of t-ed with the current serial.
    std::string act(const std::string& action, int id, Form more = {}) {
        // The section is always t-ed. The subsection and serial are only defaulted, so a caller
        // can pass another kind, a stale serial or an empty one.
        more["section"] = "t-ed";
        if (!more.count("subsection")) more["subsection"] = "rule";
        more["action"] = action;
        // With id 0 no id is sent, which is what an add needs.
        if (id) more["id"] = std::to_string(id);
        if (!more.count("serial")) more["serial"] = serial();
        return config_page(more);
    }
    std::vector<std::string> rules() {
        std::vector<std::string> out;
        // fields[0] of a rule is its name field (n="0"), so this lists the entry names in order.
        for (const Item& item : ed->sub(0).items) out.push_back(item.fields[0].text);
        return out;
    }
    std::vector<int> rule_ids() {
        std::vector<int> out;
        // The ids let a check follow one entry across clones, deletes and moves.
        for (const Item& item : ed->sub(0).items) out.push_back(item.id);
        return out;
    }

    vtest::TempDir dir;
    std::unique_ptr<EditorSection> ed, other;

private:
    pugi::xml_document schema_;
    pugi::xml_document* saved_schema_ = nullptr;
};

// True when text occurs anywhere in body.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// --- reading fields ---------------------------------------------------------------------

TEST_F(EditorPages, EveryFieldTypeReadsItsValueOrGivesItsErrorText) {
    // Each case sends inputs for one global and checks the error text and the text the field holds
    // afterwards. A refused value is still kept in the text.
    struct Case {
        int position;
        Form form;          // the inputs, named after the position by the test
        std::string error;  // empty: accepted
        std::string text;   // the field's text afterwards
    } cases[] = {
        {FLAG, {{"", "true"}}, "", "true"},
        {FLAG, {{"", "yes"}}, "Flag must be true or false", "yes"},
        {COUNT, {{"", "-12"}}, "", "-12"},
        {COUNT, {{"", "12x"}}, "Count must be an integer", "12x"},
        {SIZE, {{"", "12x"}}, "Size must be a positive integer", "12x"},
        {RATIO, {{"", "1.25"}}, "", "1.25"},
        {RATIO, {{"", "many"}}, "Ratio must be a floating point number", "many"},
        {HOST, {{"", "gate.example.test"}}, "", "gate.example.test"},
        {HOST, {{"", "a\r\nSet-Cookie: x=y"}}, "Host must be a string without control characters",
         "a\r\nSet-Cookie: x=y"},
        {NOTES, {{"", "line one\r\nline two"}}, "", "line one\r\nline two"},
        {MODE, {{"", "b"}}, "", "b"},
        {MODE, {{"", "z"}}, "Mode must be a string among these values : a,b,c", "z"},
        {KINDS, {{"_a", "on"}, {"_c", "on"}}, "", "a,c"},
        {NAMES, {{"", "one,two"}}, "", "one,two"},
        {NETS, {{"", "10.0.0.1,192.168.1.1-192.168.1.9"}}, "", "10.0.0.1,192.168.1.1-192.168.1.9"},
        {NETS, {{"", "10.0.0.300"}}, "Networks must be an IP range list (see manual)", "10.0.0.300"},
        {PORTS, {{"", "0"}}, "Ports must be a port range list (see manual)", "0"},
        {PORTS, {{"", "80,8000-8080"}}, "", "80,8000-8080"},
        {DAYS, {{"", "tue"}, {"_2", "thu"}}, "", "tue,thu"},
        {DAYS, {{"", "tue"}, {"_2", "sun"}}, "Days must be a couple of strings among these values : mon,tue,wed,thu,fri",
         "tue,sun"},
        {HOURS, {{"", "8"}, {"_2", "17"}}, "", "8,17"},
        {HOURS, {{"", "8"}, {"_2", "24"}}, "Hours must be a couple of integers between 0 and 23 inclusive", "8,24"},
        {LIMIT, {{"", "10K"}}, "", "10K"},
        {LIMIT, {{"", "ten"}}, "Limit must be a file size (for example 120, 10K, 1M)", "ten"},
        {BIG, {{"", "8G"}}, "", "8G"},
        {NOTE, {{"_active", "on"}, {"", "now on"}}, "", "now on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("F" + std::to_string(c.position) + " " + c.text);
        // A fresh copy of the globals for each case, so one case's value never carries into the
        // next.
        FieldVector fields = ed->g();
        Form form;
        // Input names are "F", the position and the suffix. Position 11 with suffix "_2" gives
        // F11_2, the second half of a pair; "_active" is the box of an optional field.
        for (const auto& [suffix, value] : c.form) form["F" + std::to_string(c.position) + suffix] = value;
        // read returns one message per refused field; zero messages means the whole form was
        // accepted.
        StringList errors = fields.read(cgi(form));
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors.front(), c.error);
        }
        EXPECT_EQ(fields[c.position].text, c.text);
    }

    // The typed values behind the texts.
    FieldVector fields = ed->g();
    // One form sets many fields at once and must raise no error. The typed values checked below
    // come from this read.
    ASSERT_TRUE(fields.read(cgi({{"F1", "-12"}, {"F3", "1.25"}, {"F6", "b"}, {"F7_a", "on"}, {"F7_c", "on"},
                                 {"F11", "tue"}, {"F11_2", "thu"}, {"F12", "8"}, {"F12_2", "17"}, {"F13", "10K"},
                                 {"F14", "8G"}, {"F10", "8000-8080"}}))
                    .empty());
    EXPECT_EQ(fields[COUNT].int_value, -12);
    EXPECT_DOUBLE_EQ(fields[RATIO].double_value, 1.25);
    // "b" is index 1 among a, b and c.
    EXPECT_EQ(fields[MODE].int_value, 1);
    // Ticking a and c sets bits 0 and 2, which gives 0b101.
    EXPECT_EQ(fields[KINDS].int_value, 0b101);
    EXPECT_TRUE(fields[KINDS].strings.has("c"));
    // tue and thu are indexes 1 and 3 among mon to fri.
    EXPECT_EQ(fields[DAYS].int_value, 1);
    EXPECT_EQ(fields[DAYS].int_value2, 3);
    EXPECT_EQ(fields[HOURS].int_value, 8);
    EXPECT_EQ(fields[HOURS].int_value2, 17);
    // 10K reads as 10 times 1024, which is 10240.
    EXPECT_EQ(fields[LIMIT].uint_value, 10240u);
    // 8G is 8 times 2 to the 30th.
    EXPECT_EQ(fields[BIG].long_value, 8ull << 30);
    // The new range replaces the old list, so port 80 is gone.
    EXPECT_TRUE(fields[PORTS].ports.has(8080));
    EXPECT_FALSE(fields[PORTS].ports.has(80));
}

TEST_F(EditorPages, MissingInputsKeepTheirValuesButUntickedBoxesClear) {
    // Starts with option b of KINDS ticked and NOTE active, so the checks can see both cleared by
    // an empty form.
    FieldVector fields = ed->g();
    fields[KINDS].choices[1].selected = true;
    fields[KINDS].text = "b";
    fields[NOTE].active = true;
    // Nothing at all sent: only the boxes change (an unticked box is not sent).
    ASSERT_TRUE(fields.read(cgi({})).empty());
    EXPECT_EQ(fields[COUNT].text, "7");
    EXPECT_EQ(fields[HOST].text, "proxy.test");
    EXPECT_EQ(fields[HOURS].text, "0,23");
    // An absent box counts as unticked, so KINDS ends up empty even though nothing was sent.
    EXPECT_EQ(fields[KINDS].text, "");
    EXPECT_EQ(fields[KINDS].int_value, 0);
    // The optional field is inactive now but keeps its text for later.
    EXPECT_FALSE(fields[NOTE].active);
    EXPECT_EQ(fields[NOTE].text, "off");
    // An inactive optional field ignores its value input: F15 without F15_active leaves "off".
    ASSERT_TRUE(fields.read(cgi({{"F15", "ignored"}})).empty());
    EXPECT_EQ(fields[NOTE].text, "off");
    // The field disabled in the schema is never read.
    ASSERT_TRUE(fields.read(cgi({{"F16", "changed"}})).empty());
    EXPECT_EQ(fields[HIDDEN].text, "secret");
    // Half a pair keeps the other half.
    ASSERT_TRUE(fields.read(cgi({{"F12_2", "20"}})).empty());
    // Only the second half was sent, so the first half 0 is kept, giving "0,20".
    EXPECT_EQ(fields[HOURS].text, "0,20");
}

TEST_F(EditorPages, OptionsPastThirtyOneSetTheirBitModuloThirtyTwo) {
    StringSelectVector options;
    // 34 options, two more than there are bits in a 32-bit int.
    for (int i = 0; i < 34; i++) options.push_back({"o" + std::to_string(i), "", "", false});
    Field many(true, "many", "Many", "", options, Field::STRING_SELECT_MANY, false);
    // Position 0 names the boxes F0_ followed by the option name.
    many.read(cgi({{"F0_o33", "on"}, {"F0_o2", "on"}}), 0);
    // o33 sets bit 33 mod 32, which is 1, and o2 sets bit 2, so the value is 2 | 4 = 6. The text
    // still names both options, in option order.
    EXPECT_EQ(many.int_value, (1 << 1) | (1 << 2));
    EXPECT_EQ(many.text, "o2,o33");
}

// --- actions ---------------------------------------------------------------------------

TEST_F(EditorPages, AddEditCloneDeleteAndMoveEntries) {
    // Ids taken before any action, so later checks can find entries after they are moved.
    const std::vector<int> ids = rule_ids();
    ASSERT_EQ(rules(), (std::vector<std::string>{"web", "mail", "news"}));
    int updates = ed->updates;
    // Read before the add, so the check after it can see the sync time move.
    time_t synced = documentsynctime.load();

    std::string body = act("add", 0, {{"F0", "ftp"}, {"F1", "21"}});
    EXPECT_EQ(rules(), (std::vector<std::string>{"web", "mail", "news", "ftp"}));
    EXPECT_TRUE(ed->sub(0).items.back().fields[1].ports.has(21));
    EXPECT_TRUE(has(body, "Edited</b>") || has(body, "t-ed section")) << body;
    // A successful add runs the section's update exactly once.
    EXPECT_EQ(ed->updates, updates + 1);
    EXPECT_GT(documentsynctime.load(), synced);  // moves on even within one second

    // Only the name is sent; the check after it looks at the first entry, web, to confirm that
    // other entries are untouched.
    act("edit", ids[1], {{"F0", "smtp"}});
    EXPECT_EQ(rules(), (std::vector<std::string>{"web", "smtp", "news", "ftp"}));
    // An edit keeps the entry's id and its place.
    EXPECT_EQ(rule_ids()[1], ids[1]);
    EXPECT_EQ(ed->sub(0).items.begin()->fields[1].text, "80");  // an edit touches only its entry

    act("clone", ids[2]);
    EXPECT_EQ(rules(), (std::vector<std::string>{"web", "smtp", "news", "news", "ftp"}));
    EXPECT_GT(rule_ids()[2], ids[2]);  // the copy, before the original, has a new id
    EXPECT_EQ(rule_ids()[3], ids[2]);

    // Deletes the original news entry; its copy stays in third place.
    act("delete", ids[2]);
    EXPECT_EQ(rules(), (std::vector<std::string>{"web", "smtp", "news", "ftp"}));

    // Every move applies to web. Each row gives the order after the move, starting from web, smtp,
    // news, ftp. The rows at either end change nothing, and "top" from third place brings web back
    // to first.
    struct Move {
        const char* direction;
        int id;
        std::vector<std::string> after;
    } moves[] = {
        {"up", ids[0], {"web", "smtp", "news", "ftp"}},      // already first
        {"down", ids[0], {"smtp", "web", "news", "ftp"}},
        {"bottom", ids[0], {"smtp", "news", "ftp", "web"}},
        {"bottom", ids[0], {"smtp", "news", "ftp", "web"}},  // already last
        {"up", ids[0], {"smtp", "news", "web", "ftp"}},
        {"top", ids[0], {"web", "smtp", "news", "ftp"}},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(m.direction);
        std::string page = act("shift", m.id, {{"direction", m.direction}});
        EXPECT_EQ(rules(), m.after);
        EXPECT_FALSE(has(page, "ul style")) << page;
    }

    // One security line per action, naming what was done to which entry.
    EXPECT_TRUE(logged("web interface: add in rule, section t-ed: done, new entry")) << log_text();
    EXPECT_TRUE(logged("edit in rule of entry " + std::to_string(ids[1]) + ", section t-ed: done")) << log_text();
    EXPECT_TRUE(logged("delete in rule of entry " + std::to_string(ids[2]) + ", section t-ed: done")) << log_text();
    EXPECT_TRUE(logged("shift in rule of entry " + std::to_string(ids[0]) + " up, section t-ed: nothing to move"))
        << log_text();
}

// Each case takes a snapshot of the serial and the update count. After the page, the entries, the
// host global, the serial and the count must all be unchanged, and a "refused" line must be
// logged.
TEST_F(EditorPages, RefusedActionsChangeNothing) {
    const std::vector<int> ids = rule_ids();
    const std::string globals_before = ed->g()[HOST].text;
    struct Case {
        const char* name;
        Form form;
        std::string message;
    } cases[] = {
        {"stale serial", {{"action", "delete"}, {"id", std::to_string(ids[0])}, {"serial", "1"}},
         "This form is out of date"},
        {"no serial", {{"action", "delete"}, {"id", std::to_string(ids[0])}, {"serial", ""}}, "This form is out of date"},
        {"unknown id", {{"action", "delete"}, {"id", "999999"}}, "Entry ID doesn't exist"},
        {"id not a number", {{"action", "clone"}, {"id", "1x"}}, "Entry ID doesn't exist"},
        // without an id an edit is no globals form
        {"edit without id", {{"action", "edit"}, {"subsection", ""}, {"F4", "blanked"}}, "Entry ID doesn't exist"},
        {"bad value", {{"action", "add"}, {"F1", "0"}}, "Port must be a port range list (see manual)"},
        {"unknown direction", {{"action", "shift"}, {"id", std::to_string(ids[0])}, {"direction", "sideways"}},
         "Unknown direction"},
        {"unknown action", {{"action", "rename"}}, "Unknown action"},
        {"unknown subsection", {{"action", "add"}, {"subsection", "nope"}}, "has no kind of entry named"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Form form = c.form;
        form["section"] = "t-ed";
        if (!form.count("subsection")) form["subsection"] = "rule";
        // count() also finds a serial given as "", so the "no serial" case keeps its empty value
        // instead of getting the current one.
        if (!form.count("serial")) form["serial"] = serial();
        const uint32_t serial_before = ed->change_serial();
        const int updates = ed->updates;
        // Cleared per case, so "refused" can only match this request's line.
        clear_log();
        std::string body = config_page(form);
        EXPECT_TRUE(has(body, c.message)) << body;
        EXPECT_EQ(rule_ids(), ids);
        EXPECT_EQ(ed->g()[HOST].text, globals_before);
        EXPECT_EQ(ed->change_serial(), serial_before);
        EXPECT_EQ(ed->updates, updates);
        EXPECT_TRUE(logged("refused")) << log_text();
    }

    // A replayed form: the first submit acts, the same one again is refused.
    const Form add = {{"F0", "once"}, {"serial", serial()}};
    // The first add changes the serial, so the second submit of the same form carries a stale one
    // and is refused.
    act("add", 0, add);
    std::string again = act("add", 0, add);
    EXPECT_TRUE(has(again, "This form is out of date")) << again;
    EXPECT_EQ(rules(), (std::vector<std::string>{"web", "mail", "news", "once"}));

    // A disabled kind of entry is left alone.
    act("add", 0, {{"subsection", "off"}, {"F0", "x"}});
    EXPECT_TRUE(ed->sub(1).items.empty());
}

TEST_F(EditorPages, GlobalsFormChangesOnlyWithAValidForm) {
    // Without an action the page shows the globals form, with the current serial in a hidden input
    // and each field's value.
    std::string body = config_page({{"section", "t-ed"}});
    EXPECT_TRUE(has(body, "<input type=\"hidden\" name=\"serial\" value=\"" + serial() + "\">")) << body;
    EXPECT_TRUE(has(body, "name=\"F4\" value=\"proxy.test\"")) << body;

    // F10=0 is refused, so F1=9 is not applied either: a globals form applies entirely or not at
    // all.
    body = config_page({{"section", "t-ed"}, {"action", "global"}, {"serial", serial()}, {"F1", "9"}, {"F10", "0"}});
    EXPECT_TRUE(has(body, "<li>Ports must be a port range list (see manual)</li>")) << body;
    EXPECT_EQ(ed->g()[COUNT].text, "7");  // nothing of a refused form applies

    // Only F1 is sent; the host global, not in the form, keeps its value.
    body = config_page({{"section", "t-ed"}, {"action", "global"}, {"serial", serial()}, {"F1", "9"}});
    EXPECT_FALSE(has(body, "<li>")) << body;
    EXPECT_EQ(ed->g()[COUNT].int_value, 9);
    EXPECT_EQ(ed->g()[HOST].text, "proxy.test");  // not in the form: kept
}

TEST_F(EditorPages, DialogsShowTheEntryOrARefusal) {
    const int id = rule_ids()[1];
    // Showing an existing entry gives an edit form that carries the entry's id and its values.
    std::string body = config_page({{"section", "t-ed"}, {"subsection", "rule"}, {"dialog", "show"},
                                    {"id", std::to_string(id)}});
    EXPECT_TRUE(has(body, "<input type=\"hidden\" name=\"action\" value=\"edit\">")) << body;
    EXPECT_TRUE(has(body, "<input type=\"hidden\" name=\"id\" value=\"" + std::to_string(id) + "\">"));
    EXPECT_TRUE(has(body, "name=\"F0\" value=\"mail\""));

    // Without an id the dialog is an add form.
    body = config_page({{"section", "t-ed"}, {"subsection", "rule"}, {"dialog", "show"}});
    EXPECT_TRUE(has(body, "value=\"add\"")) << body;
    body = config_page({{"section", "t-ed"}, {"subsection", "rule"}, {"dialog", "show"}, {"id", "424242"}});
    EXPECT_TRUE(has(body, "Entry ID doesn't exist") || has(body, "Entry ID doesn't exist")) << body;
    // The text searched for is the start of an entry form for t-ed. An unknown id must not produce
    // one, and it logs a Bad Request.
    EXPECT_FALSE(has(body, "<form action=\"config\" method=\"POST\">\n<input type=\"hidden\" name=\"section\" value=\"t-ed\">\n<input type=\"hidden\" name=\"subsection\""));
    EXPECT_TRUE(logged("interface: Bad Request"));
}

TEST_F(EditorPages, UnknownSectionsAreAnsweredAndNeverCreated) {
    const std::size_t sections = Section::map.size();
    // "t-edx" has a real section name as its prefix. Each name is tried as a plain view, with a
    // dialog and with an action.
    for (const char* wanted : {"nope", "t-edx"}) {
        for (const char* extra : {"", "dialog", "action"}) {
            Form form{{"section", wanted}, {"subsection", "rule"}};
            if (*extra) form[extra] = "add";
            std::string body = config_page(form);
            // The name comes back between escaped quotes.
            EXPECT_TRUE(has(body, std::string("There is no section named &quot;") + wanted + "&quot;")) << body;
        }
    }
    // Asking for an unknown name must not add it to Section::map.
    EXPECT_EQ(Section::map.size(), sections);
    EXPECT_EQ(Section::map.count("nope"), 0u);
}

TEST_F(EditorPages, SearchListsMatchingEntriesAcrossSections) {
    // By value, across every section, with no globals form.
    std::string body = config_page({{"matchvalue", "^(mail|www\\.)"}});
    EXPECT_TRUE(has(body, "<td>mail</td>")) << body;
    EXPECT_TRUE(has(body, "<td>www.example.test</td>")) << body;
    EXPECT_FALSE(has(body, "<td>web</td>")) << body;
    EXPECT_FALSE(has(body, "action\" value=\"global\"")) << body;

    // By name and value together, within one section.
    body = config_page({{"section", "t-ed"}, {"matchname", "^port$"}, {"matchvalue", "^1"}});
    EXPECT_TRUE(has(body, "<td>news</td>")) << body;
    EXPECT_FALSE(has(body, "<td>mail</td>")) << body;
    EXPECT_FALSE(has(body, "www.example.test")) << body;

    // A pattern that does not compile matches nothing and says so.
    for (const char* section : {"t-ed", ""}) {
        // Tried both within a section and across all sections.
        body = config_page({{"section", section}, {"matchvalue", "("}});
        EXPECT_TRUE(has(body, "not a valid regular expression")) << body;
        EXPECT_FALSE(has(body, "<td>web</td>")) << body;
    }

    const Item& web = ed->sub(0).items.front();
    // With both patterns null, an entry that has fields matches, while an entry built with no
    // fields does not.
    EXPECT_TRUE(web.match(nullptr, nullptr));
    Item empty(Subsection(true, "t-ed", "none", "None", "", FieldVector()));
    EXPECT_FALSE(empty.match(nullptr, nullptr));
}

// --- save and load ---------------------------------------------------------------------

TEST_F(EditorPages, SaveWritesOnlyTheConfigurationFileOrAPlainNameBesideIt) {
    // The added entry lets a written file be recognized by <name>saved</name>.
    act("add", 0, {{"F0", "saved"}});
    auto save = [&](const std::string& name) {
        CGIMap m = cgi({{"filename", name}});
        std::string body;
        EXPECT_TRUE(interface_page_save(body, m, nullptr));
        return body;
    };
    vtest::TempDir elsewhere;
    // Accepted: the configuration file itself, a plain name beside it, or a full path in its
    // directory. Refused: another directory, "..", a subdirectory and a dot name.
    struct Case {
        std::string name;
        bool ok;
        std::string written;  // the file that must (or must not) hold the entry
    } cases[] = {
        {configfile, true, configfile},
        {"copy.xml", true, dir.file("copy.xml")},
        {dir.file("beside.xml"), true, dir.file("beside.xml")},
        {elsewhere.file("other.xml"), false, elsewhere.file("other.xml")},
        {"../escape.xml", false, dir.file("../escape.xml")},
        {"sub/deeper.xml", false, dir.file("sub/deeper.xml")},
        {".hidden", false, dir.file(".hidden")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = save(c.name);
        EXPECT_TRUE(has(body, c.ok ? "File saved" : "Saved failed")) << body;
        // For a refused name this also checks that no file with the entry appears at that path.
        EXPECT_EQ(vtest::file_exists(c.written) && has(vtest::read_file(c.written), "<name>saved</name>"), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(has(body, "may be saved only as") || has(body, "not a plain file name")) << body;
        }
        // The log names the resolved path when the file is written, and the name as given when it
        // is refused.
        EXPECT_TRUE(logged(std::string("web interface: save to ") + (c.ok ? c.written : c.name) + ": " +
                           (c.ok ? "done" : "failed")))
            << log_text();
    }
    // A link beside the file is not followed.
    ASSERT_EQ(symlink(elsewhere.file("target.xml").c_str(), dir.file("link.xml").c_str()), 0);
    // The link's target is not created, so the save did not follow the link.
    EXPECT_TRUE(has(save("link.xml"), "Saved failed"));
    EXPECT_FALSE(vtest::file_exists(elsewhere.file("target.xml")));

    // Without a file name: the form, filled in with the configuration file.
    EXPECT_TRUE(has(save(""), "name=\"filename\" size=\"80\" value=\"" + configfile + "\""));
}

TEST_F(EditorPages, LoadReplacesTheConfigurationOnlyWhenAllOfItIsGood) {
    // overwrite defaults to "yes", which replaces the entries.
    auto load = [&](const std::string& name, const std::string& overwrite = "yes") {
        CGIMap m = cgi({{"filename", name}, {"overwrite", overwrite}});
        std::string body;
        EXPECT_TRUE(interface_page_load(body, m, nullptr));
        return body;
    };
    const std::vector<std::string> before = rules();
    // Sets the count to 5 and holds one rule, "loaded".
    const std::string good = dir.write(
        "good.xml", "<velostrim><t-ed>" + globals_xml(5) + "<rule><name>loaded</name></rule></t-ed></velostrim>");
    struct Case {
        const char* name;
        std::string file;
    } bad[] = {
        {"does not parse", dir.write("broken.xml", "<velostrim><t-ed><rule>")},
        {"no root", dir.write("rootless.xml", "<other><t-ed><count>1</count></t-ed></other>")},
        {"a value its field refuses",
         dir.write("refused.xml", "<velostrim><t-ed>" + globals_xml(1) +
                                      "<rule><name>x</name><port>0</port></rule></t-ed></velostrim>")},
        {"missing", dir.file("missing.xml")},
        {"a name with a colon", "c:onfig.xml"},
        {"a URL that cannot be fetched", "http://127.0.0.1:1/xml"},
    };
    // For each bad file the entries, the COUNT global and the sync time must all stay as they
    // were, and the attempt must still be logged.
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        clear_log();
        const time_t synced = documentsynctime.load();
        std::string body = load(c.file);
        EXPECT_TRUE(has(body, "Load failed")) << body;
        EXPECT_FALSE(has(body, "File loaded")) << body;
        EXPECT_EQ(rules(), before);
        EXPECT_EQ(ed->g()[COUNT].int_value, 7);
        // An unchanged sync time shows that the document was not replaced.
        EXPECT_EQ(documentsynctime.load(), synced);
        EXPECT_TRUE(logged("web interface: load from")) << log_text();
    }
    // The document is still the old one: saving writes what was there.
    ASSERT_TRUE(config_save(dir.file("after.xml")));
    // The save writes mail, one of the entries from before the failed loads.
    EXPECT_TRUE(has(vtest::read_file(dir.file("after.xml")), "<name>mail</name>"));

    // With overwrite "no" the loaded entry is appended to the existing ones, while the globals
    // still take the file's count.
    EXPECT_TRUE(has(load(good, "no"), "File loaded"));
    EXPECT_EQ(rules(), (std::vector<std::string>{"web", "mail", "news", "loaded"}));
    EXPECT_EQ(ed->g()[COUNT].int_value, 5);
    // With overwrite "yes" the file's entries replace all of the existing ones.
    EXPECT_TRUE(has(load(good), "File loaded"));
    EXPECT_EQ(rules(), (std::vector<std::string>{"loaded"}));
    EXPECT_TRUE(logged("web interface: load from " + good + " (replacing entries): done")) << log_text();
}

// --- locks ----------------------------------------------------------------------------

// The document is built (as "/xml" does) under documentlock, taking each
// section's read lock in turn, while the editor changes a section under its
// write lock: with one lock order both finish.
TEST_F(EditorPages, AnEditWhileTheDocumentIsBuiltCompletes) {
    // A build holds documentlock from its first section to its last: an
    // edit in between must not need it.
    {
        // This thread holds documentlock for the whole wait while the edit runs on another thread.
        std::unique_lock<std::mutex> building(documentlock);
        auto edit = std::async(std::launch::async, [&] { act("add", 0, {{"F0", "during"}}); });
        // If the edit is not ready within 30 seconds, it is taken to be blocked on documentlock.
        const bool finished = edit.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        building.unlock();  // lets a waiting edit finish, so the test can end
        // Waits even when the edit was blocked, since the unlock above lets it finish.
        edit.wait();
        EXPECT_TRUE(finished) << "the edit waited for documentlock under the section lock";
    }
    EXPECT_EQ(rules().back(), "during");
    // Removes the added entry so the second part starts from the three original rules.
    act("delete", rule_ids().back());

    // Both at once, many times.
    std::atomic<bool> stop{false};
    std::atomic<int> builds{0};
    // Builds repeatedly under documentlock, as a document build does, until the edits finish or
    // 100000 builds are done.
    auto builder = std::async(std::launch::async, [&] {
        for (int i = 0; i < 100000 && !stop.load(); i++) {
            std::lock_guard<std::mutex> g(documentlock);
            config_xml_build();
            builds++;
        }
    });
    // 200 add and delete pairs, each leaving the rules as they were.
    auto editor = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; i++) {
            act("add", 0, {{"F0", "rule" + std::to_string(i)}});
            act("delete", rule_ids().back());
        }
    });
    const bool finished = editor.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    stop = true;
    EXPECT_TRUE(finished) << "the edits did not finish: a lock order cycle";
    EXPECT_EQ(builder.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The destructor of a std::async future waits for its thread, so a deadlocked thread would
    // hang the test; the process exits instead.
    if (!finished) std::_Exit(1);  // the threads cannot be joined
    EXPECT_EQ(rules(), (std::vector<std::string>{"web", "mail", "news"}));
    EXPECT_GT(builds.load(), 0);
}

// --- escaping ----------------------------------------------------------------------------

TEST_F(EditorPages, HostileTextsAreEscapedOnEveryPage) {
    const std::string hostile[] = {
        "<script>alert(1)</script>",
        "\"><img src=x onerror=alert(1)>",
        "'><svg onload=alert(1)>",
        "</textarea><b>",
    };
    for (const std::string& h : hostile) {
        SCOPED_TRACE(h);
        // Configuration texts: a global, an entry, a multi-line text.
        ed->write_lock();
        ed->g()[HOST].text = h;
        ed->g()[NOTES].text = h;
        ed->sub(0).items.front().fields[0].text = h;
        ed->unlock();
        const std::string id = std::to_string(rule_ids()[0]);
        // The pages, and whether each shows the text (escaped) at all.
        std::vector<std::pair<std::string, bool>> pages = {
            {config_page({{"section", "t-ed"}}), true},
            {config_page({{"section", "t-ed"}, {"subsection", "rule"}, {"dialog", "show"}, {"id", id}}), true},
            {config_page({{"matchvalue", "."}}), true},
            // Texts of the request echoed back.
            {config_page({{"section", h}}), true},
            {config_page({{"section", "t-ed"}, {"matchname", h}, {"matchvalue", h}}), true},
            {config_page({{"section", "t-ed"}, {"subsection", h}, {"dialog", "show"}}), true},
            {config_page({{"section", "t-ed"}, {"subsection", "rule"}, {"action", "shift"}, {"id", id},
                          {"direction", h}, {"serial", serial()}}),
             true},
        };
        // Both pages get a file name holding the text under a directory that does not exist. Only
        // the load page is expected to show the name.
        for (const char* page : {"save", "load"}) {
            CGIMap m = cgi({{"filename", "/nonexistent/" + h}});
            std::string body;
            if (std::string(page) == "save")
                interface_page_save(body, m, nullptr);
            else
                interface_page_load(body, m, nullptr);
            pages.emplace_back(body, std::string(page) == "load");
        }
        for (std::size_t i = 0; i < pages.size(); i++) {
            SCOPED_TRACE("page " + std::to_string(i));
            const auto& [body, shows] = pages[i];
            // The raw text must appear on no page. Where the text is shown, it must show in its
            // escaped form, which includes "&lt;".
            EXPECT_FALSE(has(body, h)) << body;
            if (shows) {
                EXPECT_TRUE(has(body, "&lt;")) << body;
            }
        }
    }
}

}  // namespace

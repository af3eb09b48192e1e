// The configuration document: the element cursor, loading a file into the
// registered sections, writing them back, and saving to disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "config/section.h"
#include "config/xml.h"
#include "log/log.h"
#include "test_support.h"

namespace {

const char* const SCHEMA = R"(<section>
  <t-one>
    <comment>One</comment><desc>First.</desc>
    <global>
      <flag n="0"><comment>Flag</comment><value>false</value><type>BOOL</type><desc/></flag>
      <count n="1"><comment>Count</comment><value>3</value><type>INT</type><desc/></count>
      <note n="2"><comment>Note</comment><value>none</value><type>STRING</type><optional>true</optional><desc/></note>
    </global>
    <template>
      <rule>
        <name n="0"><comment>Name</comment><value></value><type>STRING</type><desc/></name>
        <ports n="1"><comment>Ports</comment><value></value><type>PORT_RANGE_LIST</type><desc/></ports>
        <hours n="2"><comment>Hours</comment><value>0,23</value><type>INT_RANGE</type>
          <optional>true</optional><desc/></hours>
      </rule>
    </template>
    <subsection>
      <rule><comment>Rule</comment><template>rule</template><desc>Rules.</desc></rule>
    </subsection>
  </t-one>
  <t-two>
    <comment>Two</comment><desc>Second.</desc>
    <global>
      <level n="0"><comment>Level</comment><value>1</value><type>INT</type><desc/></level>
    </global>
  </t-two>
</section>)";

const char* const CONFIG = R"(<?xml version="1.0"?>
<velostrim>
  <!-- a comment the loader ignores -->
  <t-one>
    <flag>true</flag>
    <count>7</count>
    <note active="false">kept as text</note>
    <rule><name>web</name><ports>80,8000-8080</ports><hours>8,17</hours></rule>
    <rule><name>mail</name><ports>25</ports><hours active="false">1,2</hours></rule>
    <unknown>dropped on save</unknown>
  </t-one>
</velostrim>
)";

class TestSection : public Section {
public:
    explicit TestSection(const std::string& name) : Section(name, 0) {}
    void update() override { updates++; }
    int updates = 0;
    const FieldVector& g() const { return globals; }
    Subsection& rules() { return subsections.at(0); }
};

// Two registered sections built from SCHEMA, for the length of a test.
class ConfigFixture : public testing::Test {
protected:
    void SetUp() override {
        schema_.load_string(SCHEMA);
        saved_ = sectionxml;
        sectionxml = &schema_;
        one = std::make_unique<TestSection>("t-one");
        two = std::make_unique<TestSection>("t-two");
    }
    void TearDown() override {
        one.reset();
        two.reset();
        sectionxml = saved_;
        std::lock_guard<std::mutex> g(documentlock);
        document.reset();
    }
    // Replaces both sections with fresh ones at their schema defaults.
    void fresh_sections() {
        one.reset();
        two.reset();
        one = std::make_unique<TestSection>("t-one");
        two = std::make_unique<TestSection>("t-two");
    }
    std::vector<std::string> rule_names() {
        std::vector<std::string> out;
        for (const auto& item : one->rules().items) out.push_back(item.fields[0].text);
        return out;
    }

    vtest::TempDir dir;
    std::unique_ptr<TestSection> one, two;

private:
    pugi::xml_document schema_;
    pugi::xml_document* saved_ = nullptr;
};

TEST(XmlElement, CursorOverSectionAndEntries) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(
        "<velostrim><s><g>global</g><e><v>1</v></e><x/><e><v>2</v></e></s><empty/></velostrim>"));
    XmlElement section(doc, "s");
    EXPECT_TRUE(section.full());
    EXPECT_EQ(section.string_read("g"), "global");
    EXPECT_EQ(section.string_read("missing"), "");
    EXPECT_EQ(section.element_get(), "");
    EXPECT_EQ(section.section_get(), "s");
    EXPECT_FALSE(XmlElement(doc, "none").full());

    XmlElement entry(doc, "s", "e");
    EXPECT_EQ(entry.element_get(), "e");
    ASSERT_TRUE(entry.full());
    EXPECT_EQ(entry.string_read("v"), "1");
    EXPECT_TRUE(entry.next());  // skips <x/>
    EXPECT_EQ(entry.string_read("v"), "2");
    EXPECT_FALSE(entry.next());
    EXPECT_FALSE(entry.full());
    EXPECT_FALSE(XmlElement(doc, "empty", "e").full());
    EXPECT_EQ(section_select(doc, "empty").name(), std::string("empty"));
}

TEST(XmlElement, ActiveAttribute) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(R"(<velostrim><s>
        <plain>1</plain><yes active="true">1</yes><YES active="TRUE">1</YES>
        <no active="false">1</no><NO active="False">1</NO><bad active="no">1</bad><empty active="">1</empty>
      </s></velostrim>)"));
    XmlElement c(doc, "s");
    EXPECT_TRUE(c.check_active("plain"));
    EXPECT_TRUE(c.check_active("yes"));
    EXPECT_TRUE(c.check_active("YES"));
    EXPECT_FALSE(c.check_active("no"));
    EXPECT_FALSE(c.check_active("NO"));
    EXPECT_THROW(c.check_active("bad"), ConfigError);
    EXPECT_THROW(c.check_active("empty"), ConfigError);
    EXPECT_THROW(c.check_active("missing"), ConfigError);
}

TEST_F(ConfigFixture, LoadFillsSectionsAndLeavesAbsentOnesAlone) {
    std::string path = dir.write("config.xml", CONFIG);
    slave = 0;
    {
        std::lock_guard<std::mutex> g(documentlock);
        documentsynctime = 0;
    }
    time_t before = time(nullptr);
    EXPECT_EQ(config_load(3, path), 1);
    {
        std::lock_guard<std::mutex> g(documentlock);
        EXPECT_GE(documentsynctime, before);
    }

    EXPECT_EQ(one->g()[0].int_value, 1);
    EXPECT_EQ(one->g()[1].int_value, 7);
    EXPECT_FALSE(one->g()[2].active);
    EXPECT_EQ(one->g()[2].text, "kept as text");
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"web", "mail"}));
    EXPECT_EQ(one->updates, 1);
    // t-two has no element: defaults, no entries, no update
    EXPECT_EQ(two->g()[0].int_value, 1);
    EXPECT_EQ(two->updates, 0);
}

TEST_F(ConfigFixture, SaveAndLoadRoundTrip) {
    std::string path = dir.write("config.xml", CONFIG);
    config_load(1, path);
    std::string out = dir.file("saved.xml");
    ASSERT_TRUE(config_save(out));
    std::string text = vtest::read_file(out);
    // the inactive optional field is written with its flag and its text
    EXPECT_NE(text.find("<note active=\"false\">kept as text</note>"), std::string::npos) << text;
    EXPECT_NE(text.find("<hours active=\"true\">8,17</hours>"), std::string::npos) << text;
    EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
    // t-two had no element: it is added at the end of the root
    std::size_t at_one = text.find("<t-one>"), at_two = text.find("<t-two>");
    ASSERT_NE(at_two, std::string::npos) << text;
    EXPECT_LT(at_one, at_two);

    fresh_sections();
    config_load(1, out);
    EXPECT_EQ(one->g()[0].int_value, 1);
    EXPECT_EQ(one->g()[1].int_value, 7);
    EXPECT_FALSE(one->g()[2].active);
    EXPECT_EQ(one->g()[2].text, "kept as text");
    ASSERT_EQ(rule_names(), (std::vector<std::string>{"web", "mail"}));
    const Item& web = one->rules().items.front();
    const Item& mail = one->rules().items.back();
    EXPECT_TRUE(web.fields[1].ports.has(8080));
    EXPECT_FALSE(web.fields[1].ports.has(25));
    EXPECT_TRUE(web.fields[2].active);
    EXPECT_EQ(web.fields[2].int_value, 8);
    EXPECT_EQ(web.fields[2].int_value2, 17);
    EXPECT_FALSE(mail.fields[2].active);
    EXPECT_EQ(mail.fields[2].text, "1,2");
    EXPECT_EQ(two->updates, 1);  // now it has an element

    // saving again neither duplicates nor reorders the sections
    std::string again = dir.file("again.xml");
    ASSERT_TRUE(config_save(again));
    std::string second = vtest::read_file(again);
    EXPECT_EQ(second, vtest::read_file(out));
    EXPECT_EQ(second.find("<t-two>"), second.rfind("<t-two>"));
}

TEST_F(ConfigFixture, ReplaceZeroAppendsWithNewIds) {
    std::string path = dir.write("config.xml", CONFIG);
    config_load(1, path);
    std::vector<int> first;
    for (const auto& item : one->rules().items) first.push_back(item.id);

    config_load(0, path);
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"web", "mail", "web", "mail"}));
    std::vector<int> ids;
    for (const auto& item : one->rules().items) ids.push_back(item.id);
    EXPECT_EQ(ids[0], first[0]);
    EXPECT_EQ(ids[1], first[1]);
    EXPECT_GT(ids[2], first[1]);
    EXPECT_GT(ids[3], ids[2]);

    config_load(1, path);
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"web", "mail"}));
}

// What the installed fetcher answers next (the HTTP client sits above this
// layer; start-up installs the real one).
ConfigFetchResult next_fetch;
std::string fetched_url;
ConfigFetchResult scripted_fetch(const std::string& url) {
    fetched_url = url;
    return next_fetch;
}

TEST_F(ConfigFixture, UrlSourceIsLoadedOnlyFromAWhole200Answer) {
    std::string path = dir.write("config.xml", CONFIG);
    config_load(1, path);
    const std::string url = "http://admin:secret@127.0.0.1:8080/xml";
    const std::string document =
        "<velostrim><t-one><flag>false</flag><rule><name>only</name></rule></t-one></velostrim>";
    int saved_daemonize = daemonize, saved_level = loglevel;
    daemonize = 0;
    loglevel = 134217727;
    struct Case {
        const char* name;
        bool installed;
        ConfigFetchResult answer;
        std::string line;
    } cases[] = {
        {"no client installed", false, {}, "configuration from URL http://127.0.0.1:8080/xml not loaded: no HTTP client"},
        {"no answer", true, {true, false, 0, ""},
         "configuration from URL http://127.0.0.1:8080/xml not loaded: no usable answer"},
        // An error page is never a configuration, even one that parses.
        {"404", true, {true, true, 404, document},
         "configuration from URL http://127.0.0.1:8080/xml not loaded: status 404"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        config_fetch_install(t.installed ? scripted_fetch : nullptr);
        next_fetch = t.answer;
        testing::internal::CaptureStdout();
        EXPECT_EQ(config_load(1, url), 1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(t.line), std::string::npos) << out;
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
        EXPECT_EQ(rule_names(), (std::vector<std::string>{"web", "mail"}));
        EXPECT_EQ(one->updates, 1);
    }
    next_fetch = {true, true, 200, document};
    EXPECT_EQ(config_load(1, url), 1);
    config_fetch_install(nullptr);
    daemonize = saved_daemonize;
    loglevel = saved_level;
    EXPECT_EQ(fetched_url, url);
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"only"}));
}

TEST_F(ConfigFixture, FetchedBodyThatDoesNotParseKeepsEverything) {
    std::string path = dir.write("config.xml", CONFIG);
    config_load(1, path);
    EXPECT_FALSE(config_load_buffer("<velostrim><t-one>", 1));
    EXPECT_FALSE(config_load_buffer("<other/>", 1));
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"web", "mail"}));
    // the document is still there to be saved
    ASSERT_TRUE(config_save(dir.file("out.xml")));
    EXPECT_NE(vtest::read_file(dir.file("out.xml")).find("<name>web</name>"), std::string::npos);

    EXPECT_TRUE(config_load_buffer("<velostrim><t-one><flag>false</flag><rule><name>only</name></rule></t-one>"
                                   "</velostrim>",
                                   1));
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"only"}));
}

TEST_F(ConfigFixture, SaveReplacesTheFileOnlyWhenComplete) {
    std::string path = dir.write("config.xml", CONFIG);
    config_load(1, path);

    // a target that cannot be replaced: the directory stays as it was and no
    // temporary file is left behind
    ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0755), 0);
    EXPECT_FALSE(config_save(dir.file("taken")));
    EXPECT_FALSE(config_save(dir.file("no/such/dir/config.xml")));
    std::vector<std::string> names = vtest::list_dir(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.xml", "taken"}));

    // the replaced file keeps its permissions; a link keeps pointing at it
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    ASSERT_EQ(symlink(path.c_str(), dir.file("link.xml").c_str()), 0);
    one->write_lock();
    one->rules().items.pop_back();
    one->unlock();
    ASSERT_TRUE(config_save(dir.file("link.xml")));
    struct stat st;
    ASSERT_EQ(lstat(dir.file("link.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    std::string text = vtest::read_file(path);
    EXPECT_NE(text.find("<name>web</name>"), std::string::npos);
    EXPECT_EQ(text.find("<name>mail</name>"), std::string::npos);
}

TEST_F(ConfigFixture, SaveWithoutAnyLoadedDocumentCreatesTheRoot) {
    std::string out = dir.file("fresh.xml");
    ASSERT_TRUE(config_save(out));
    fresh_sections();
    config_load(1, out);
    EXPECT_EQ(one->updates, 1);
    EXPECT_EQ(two->updates, 1);
    EXPECT_EQ(one->g()[1].int_value, 3);
}

using ConfigFixtureDeathTest = ConfigFixture;

TEST_F(ConfigFixtureDeathTest, UnreadableOrUnparsableFileStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string broken = dir.write("broken.xml", "<velostrim><t-one></velostrim>");
    auto to_stderr = [] {
        daemonize = 0;
        loglevel = 134217727;
        dup2(STDERR_FILENO, STDOUT_FILENO);
    };
    EXPECT_EXIT(
        {
            to_stderr();
            config_load(1, broken);
        },
        testing::ExitedWithCode(1), "Error when parsing .*broken.xml: ");
    EXPECT_EXIT(
        {
            to_stderr();
            config_load(1, dir.file("missing.xml"));
        },
        testing::ExitedWithCode(1), "Error when parsing .*missing.xml: ");
    std::string rootless = dir.write("rootless.xml", "<other><t-one/></other>");
    EXPECT_EXIT(config_load(1, rootless), testing::ExitedWithCode(1), "");
}

}  // namespace

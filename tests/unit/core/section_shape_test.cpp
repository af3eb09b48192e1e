// The shape every section follows, over the real sections: the fields they
// read are checked by name against the schema when they are built; their
// processors run in the order of the processor-order table, whatever the
// order the sections were built in; and the request path reads their
// snapshots without ever waiting for a section lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <type_traits>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "auth/access.h"
#include "base/connection.h"
#include "base/modules.h"
#include "base/settings.h"
#include "cache/forward.h"
#include "config/general.h"
#include "config/regexp.h"
#include "config/section.h"
#include "http/header.h"
#include "http/record.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "policy/cookiefilter.h"
#include "policy/headerfilter.h"
#include "policy/keywords.h"
#include "policy/mimefilter.h"
#include "policy/profiles.h"
#include "policy/rewrite.h"
#include "policy/templates.h"
#include "policy/urlfilter.h"
#include "scan/clamav.h"
#include "scan/external.h"
#include "scan/fprot.h"
#include "scan/icap.h"
#include "scan/kaspersky.h"
#include "scan/sophie.h"
#include "section_support.h"

namespace {

template <typename T>
void build() {
    T section;
}

// The shipped schema with the names of two nodes swapped: fields, or the
// options of a choice, that keep their types.
std::unique_ptr<pugi::xml_document> swapped_schema(const char* a, const char* b) {
    auto doc = std::make_unique<pugi::xml_document>();
    doc->reset(vtest::shipped_schema());
    pugi::xml_node first = doc->select_node(a).node();
    pugi::xml_node second = doc->select_node(b).node();
    EXPECT_TRUE(first && second) << a << " " << b;
    const std::string name = first.name();
    first.set_name(second.name());
    second.set_name(name.c_str());
    return doc;
}

// A schema whose fields (or options) changed places while keeping their
// types used to be read wrongly, each value taken for another's; now it is
// refused when the section is built, with a line naming the field.
TEST(SectionShapeDeathTest, SchemaThatMovedAFieldIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        void (*build)();
        const char* message;  // a regular expression
    };
    const Case cases[] = {
        {"url filter host and file", "/section/url-filtering/template/filter/host",
         "/section/url-filtering/template/filter/file", build<FilterSection>,
         "section url-filtering: allow field 4 is \"file\" \\(STRING\\) where \"host\" \\(STRING\\) is read"},
        {"general timeouts", "/section/general/template/settings/ctimeout",
         "/section/general/template/settings/timeout", build<GeneralSection>,
         "section general: settings field 4 is \"timeout\" \\(INT\\) where \"ctimeout\" \\(INT\\) is read"},
        {"access bypass options", "/section/access/select/bypass/filter", "/section/access/select/bypass/header",
         build<AccessSection>,
         "section access: allow field 10 \\(\"bypass\"\\) option 0 is \"header\" where \"filter\" is read"},
        {"access permission options", "/section/access/select/allow/proxy", "/section/access/select/allow/connect",
         build<AccessSection>,
         "section access: allow field 9 \\(\"allow\"\\) option 1 is \"connect\" where \"proxy\" is read"},
        {"template types", "/section/templates/select/templatetype/file",
         "/section/templates/select/templatetype/program", build<TemplateSection>,
         "section templates: template field 8 \\(\"type\"\\) option 0 is \"program\" where \"file\" is read"},
        {"network listen", "/section/network/template/listen/comment", "/section/network/template/listen/ip",
         build<NetworkSection>,
         "section network: listen field 1 is \"ip\" \\(STRING\\) where \"comment\" \\(STRING\\) is read"},
        {"keyword type and keyword", "/section/keywords-filtering/template/keyword/mime",
         "/section/keywords-filtering/template/keyword/keyword", build<KeywordSection>,
         "section keywords-filtering: keyword field 4 is \"keyword\" \\(STRING\\) where \"mime\" \\(STRING\\) is "
         "read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<pugi::xml_document> schema = swapped_schema(c.a, c.b);
        EXPECT_EXIT(
            {
                daemonize = 0;
                loglevel = 134217727;
                dup2(STDERR_FILENO, STDOUT_FILENO);
                sectionxml = schema.get();
                c.build();
            },
            testing::ExitedWithCode(1), c.message);
    }
}

// The global registry for one test: empty while it runs, as it was after.
class RegistryScope {
public:
    RegistryScope() : saved_(processors) { processors = Processors(); }
    ~RegistryScope() { processors = saved_; }

private:
    Processors saved_;
};

int module_check(CONNECTION_T*, Filebuf*) { return 0; }

std::map<int, std::vector<processor_function>> by_stage() {
    std::map<int, std::vector<processor_function>> out;
    for (const Processor& p : processors.list()) out[p.type].push_back(p.function);
    return out;
}

// The sections are built here in the reverse of the server's order: the
// processors of each stage still run in the table's order, which is the
// order the server has always run them in.
TEST(SectionShape, ProcessorOrderComesFromTheTableNotFromConstruction) {
    RegistryScope registry;
    {
        auto clamav = vtest::make_section<ClamAVSection>();
        auto external = vtest::make_section<ExternalSection>();
        auto sophie = vtest::make_section<SophieSection>();
        auto kaspersky = vtest::make_section<KasperskySection>();
        auto fprot = vtest::make_section<FProtSection>();
        auto icap = vtest::make_section<ICAPSection>();
        auto rewrite = vtest::make_section<RewriteSection>();
        auto filter = vtest::make_section<FilterSection>();
        auto access = vtest::make_section<AccessSection>();

        const std::map<int, std::vector<processor_function>> expected = {
            {PROC_REQHEADER, {rewrite_reqheader}},
            {PROC_AUTH, {access_auth, external_auth}},
            {PROC_REQMOD, {rewrite_reqmod, icap_reqmod, external_reqmod}},
            {PROC_REQCHECK, {filter_reqcheck}},
            {PROC_RESPHEADER, {rewrite_respheader}},
            {PROC_BUFFCHECK,
             {rewrite_buffcheck, icap_buffcheck, fprot_buffcheck, kaspersky_buffcheck, sophie_buffcheck,
              external_buffcheck, clamav_buffcheck}},
            {PROC_RESPCHECK, {fprot_respcheck, kaspersky_respcheck, sophie_respcheck, clamav_respcheck}},
            {PROC_RESPMOD, {rewrite_respmod, icap_respmod, external_respmod}},
        };
        EXPECT_EQ(by_stage(), expected);

        // A module's processor comes after the sections' of its stage, even
        // when a section registers after it.
        filter.reset();
        EXPECT_EQ(processors.Add(module_check, PROC_REQCHECK), 1);
        filter = vtest::make_section<FilterSection>();
        EXPECT_EQ(by_stage()[PROC_REQCHECK], (std::vector<processor_function>{filter_reqcheck, module_check}));
        processors.Remove(module_check);
    }
    // Each section took its processors with it.
    EXPECT_TRUE(processors.list().empty());
}

// Every processor a section registers has its row: one for each built
// section and stage, and no row names a stage twice for one section.
TEST(SectionShape, ProcessorOrderTableHasOneRowPerSectionAndStage) {
    for (std::size_t i = 0; i < PROCESSOR_ORDER.size(); i++) {
        SCOPED_TRACE(std::string(PROCESSOR_ORDER[i].section));
        EXPECT_EQ(processor_rank(PROCESSOR_ORDER[i].section, PROCESSOR_ORDER[i].type), i);
    }
    EXPECT_EQ(processor_rank("mime-filtering", PROC_REQCHECK), PROCESSOR_UNRANKED);
}

std::unique_ptr<CONNECTION_T> request_connection() {
    std::unique_ptr<CONNECTION_T> c(connection_new());
    c->ip = "127.0.0.1";
    c->interface = "127.0.0.1";
    c->port = 3128;
    c->flags |= CONN_NOCLIENT;
    c->request = http_header_parse_request("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");
    return c;
}

// What the request path asks each section, run while a configuration load
// (or an editor change) holds the section's write lock: it reads the
// section's snapshot and never waits. Before, each of these waited for the
// lock, and so did every request for as long as a load took.
TEST(SectionShape, RequestPathNeverWaitsForASectionLock) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Section>()> make;
        std::function<void(Section&, CONNECTION_T*)> ask;
    };
    auto make = [](auto tag) {
        return [] { return std::unique_ptr<Section>(vtest::make_section<typename decltype(tag)::type>()); };
    };
    const Case cases[] = {
        {"general", make(std::type_identity<GeneralSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<GeneralSection&>(s).timeouts_refresh(c); }},
        {"ftp", make(std::type_identity<FtpSection>{}),
         [](Section& s, CONNECTION_T*) { static_cast<FtpSection&>(s).ftpuser_get(); }},
        {"access", make(std::type_identity<AccessSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<AccessSection&>(s).check_and_setup(c); }},
        {"url-filtering", make(std::type_identity<FilterSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<FilterSection&>(s).check_and_block(c); }},
        {"mime-filtering", make(std::type_identity<MimeSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<MimeSection&>(s).check_and_block(c); }},
        {"templates", make(std::type_identity<TemplateSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<TemplateSection&>(s).get(c, "blocked"); }},
        {"network", make(std::type_identity<NetworkSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<NetworkSection&>(s).interface_select(c); }},
        {"profiles", make(std::type_identity<ProfileSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<ProfileSection&>(s).profiles_update(c); }},
        {"rewrite", make(std::type_identity<RewriteSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<RewriteSection&>(s).check_match(c, REWRITE_BODY); }},
        {"header-filtering", make(std::type_identity<HeaderSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<HeaderSection&>(s).apply(c, HEADER_APPLY_CLIENT); }},
        {"cookies-filtering", make(std::type_identity<CookieSection>{}),
         [](Section& s, CONNECTION_T* c) {
             static_cast<CookieSection&>(s).config()->check(COOKIE_INCOMING, c, CookieScope{});
         }},
        {"keywords-filtering", make(std::type_identity<KeywordSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<KeywordSection&>(s).check_and_block(c, nullptr); }},
        {"icap", make(std::type_identity<ICAPSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<ICAPSection&>(s).check_match(c, ICAP_RESPMOD); }},
        {"external", make(std::type_identity<ExternalSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<ExternalSection&>(s).check_match(c, EXTERNAL_RESPONSES); }},
        {"clamav", make(std::type_identity<ClamAVSection>{}),
         [](Section& s, CONNECTION_T* c) { static_cast<ClamAVSection&>(s).check_match(c); }},
        {"forward", make(std::type_identity<ForwardSection>{}),
         [](Section& s, CONNECTION_T*) { static_cast<ForwardSection&>(s).config(); }},
    };
    RegistryScope registry;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<Section> section = k.make();
        std::unique_ptr<CONNECTION_T> c = request_connection();
        section->write_lock();
        auto asked = std::async(std::launch::async, [&] { k.ask(*section, c.get()); });
        // Not a measure of speed: the bound only keeps a waiting call from
        // hanging the suite.
        const bool answered = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        section->unlock();
        asked.get();
        EXPECT_TRUE(answered) << "waited for the section's lock";
    }
}

// A snapshot taken before a reload is still the configuration it was once
// the load published another, and the next request sees the new one.
TEST(SectionShape, SnapshotTakenBeforeAReloadStaysValid) {
    auto general = vtest::make_section<GeneralSection>();
    const std::string entry =
        "<settings><enabled>true</enabled><comment>c</comment><ldapprofiles></ldapprofiles><profiles></profiles>"
        "<ctimeout>11</ctimeout><timeout>22</timeout><keeptimeout>33</keeptimeout><maxdbuffer>1k</maxdbuffer>"
        "<maxubuffer>1k</maxubuffer><bufferwait>0</bufferwait><cportrange>443</cportrange>"
        "<encodemime>^text/</encodemime><compressout>false</compressout><compressin>false</compressin>"
        "<xforwardedfor>false</xforwardedfor><via>false</via></settings>";
    const std::string globals = "<tempdir>/tmp</tempdir><linelength>80</linelength><poolsize>10</poolsize>"
                                "<pooltimeout>60</pooltimeout><tunneltimeout>600</tunneltimeout>";
    vtest::configure(*general, "<general><hostname>before.test</hostname>" + globals + entry + "</general>");
    std::shared_ptr<const GeneralConfig> before = general->config();
    std::unique_ptr<CONNECTION_T> c = request_connection();
    ASSERT_NE(before->find(c.get()), nullptr);

    vtest::configure(*general, "<general><hostname>after.test</hostname>" + globals + "</general>");
    EXPECT_EQ(general->hostname_get(), "after.test");
    EXPECT_EQ(general->timeout_get(c.get()), GENERAL_DEFAULT_TIMEOUT);
    // The old one, entries and compiled pattern included, is untouched.
    EXPECT_EQ(before->hostname, "before.test");
    const General* g = before->find(c.get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->timeout, 22);
    ASSERT_TRUE(g->encodemime_regex);
    EXPECT_EQ(reg_exec(g->encodemime_regex.get(), "text/html"), 0);
}

}  // namespace

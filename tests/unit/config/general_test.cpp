// The general and FTP settings: globals, the per-profile entry that applies
// to a connection (the first enabled one passing the common entry test),
// the defaults when none does, CONNECT ports and compressible types, all
// loaded from small configurations with the shipped schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/settings.h"
#include "config/general.h"
#include "base/connection.h"
#include "base/settings.h"
#include "log/log.h"
#include "section_support.h"
#include "test_support.h"

namespace {

using ShippedSchema = vtest::ShippedSchemaScope;

using Values = std::map<std::string, std::string>;

// One <settings> entry with every field given: the values of `set` over
// neutral ones.
std::string settings(const Values& set) {
    // Fields are written in this fixed order whatever the order of the map. A field absent from
    // both `set` and the neutral values (comment, the two profile lists, cportrange, encodemime)
    // is written empty, since map operator[] inserts an empty string.
    static const char* const order[] = {"enabled",    "comment",   "ldapprofiles", "profiles",    "ctimeout",
                                         "timeout",    "keeptimeout", "maxdbuffer", "maxubuffer",  "bufferwait",
                                         "cportrange", "encodemime", "compressout", "compressin", "xforwardedfor",
                                         "via"};
    Values v = {{"enabled", "true"},      {"ctimeout", "60"},      {"timeout", "60"},    {"keeptimeout", "60"},
                {"maxdbuffer", "0"},      {"maxubuffer", "0"},     {"bufferwait", "0"},  {"compressout", "false"},
                {"compressin", "false"},  {"xforwardedfor", "false"}, {"via", "false"}};
    // Given values override the neutral ones; a key not listed in `order` is stored but never
    // written.
    for (const auto& [k, value] : set) v[k] = value;
    std::string out = "<settings>";
    for (const char* f : order) out += "<" + std::string(f) + ">" + v[f] + "</" + f + ">";
    return out + "</settings>";
}

// Wraps the bodies in the root, general and ftp elements. A parse failure is reported together
// with the text, but the document is still returned.
std::unique_ptr<pugi::xml_document> config(const std::string& general_body, const std::string& ftp_body = "") {
    auto doc = std::make_unique<pugi::xml_document>();
    std::string text = "<velostrim><general>" + general_body + "</general><ftp>" + ftp_body + "</ftp></velostrim>";
    EXPECT_TRUE(doc->load_string(text.c_str())) << text;
    return doc;
}

// Global settings placed before every general body; each is read back through its own getter.
const std::string GLOBALS =
    "<hostname>proxy.lan</hostname><tempdir>/var/tmp/v</tempdir><linelength>72</linelength>"
    "<poolsize>9</poolsize><pooltimeout>17</pooltimeout>";

TEST(GeneralSection, GlobalsAndProxyHostname) {
    ShippedSchema schema;
    GeneralSection general;
    auto doc = config(GLOBALS);
    general.load(*doc, 1);
    EXPECT_EQ(general.hostname_get(), "proxy.lan");
    EXPECT_EQ(general.tempdir_get(), "/var/tmp/v");
    EXPECT_EQ(general.linelength_get(), 72);
    EXPECT_EQ(general.poolsize_get(), 9);
    EXPECT_EQ(general.pooltimeout_get(), 17);
    // The tunnel idle time-out: the schema's ten minutes when not set; a
    // negative setting means no limit, as 0 does.
    EXPECT_EQ(general.tunneltimeout_get(), 600);
    // Each case loads a fresh section, so a value from an earlier case cannot carry over.
    for (const auto& [text, seconds] : std::vector<std::pair<std::string, int>>{{"45", 45}, {"0", 0}, {"-5", 0}}) {
        SCOPED_TRACE(text);
        GeneralSection set;
        auto with = config(GLOBALS + "<tunneltimeout>" + text + "</tunneltimeout>");
        set.load(*with, 1);
        EXPECT_EQ(set.tunneltimeout_get(), seconds);
    }

    // -H wins over the configured name.
    GeneralSection* saved_section = general_section;
    std::string saved_host = proxyhost;
    general_section = &general;
    proxyhost.clear();
    EXPECT_EQ(proxy_hostname(), "proxy.lan");
    proxyhost = "cmdline.example";
    EXPECT_EQ(proxy_hostname(), "cmdline.example");
    proxyhost = saved_host;
    general_section = saved_section;
}

// Values one connection should receive; the flag fields are compared as 0 or 1.
struct Expected {
    int ctimeout, timeout, keeptimeout;
    uint32_t maxdbuffer, maxubuffer;
    int bufferwait, compressout, compressin, xforwardedfor, via;
};

// What a connection gets when no entry applies.
constexpr Expected DEFAULTS = {60, 60, 60, 0, 0, 0, 0, 0, 0, 0};

// Builds a connection with the given profile and LDAP profile lists and checks every per-entry
// getter against `e`. The preset -5 matches no expected value, so a getter that returned the right
// number without storing it would fail.
void expect_values(const GeneralSection& g, const Expected& e, const std::vector<std::string>& profiles,
                   const std::vector<std::string>& ldap) {
    CONNECTION_T c;
    c.profiles = profiles;
    c.ldap_profiles = ldap;
    // The timeouts are stored in the connection as well as returned.
    c.ctimeout = c.timeout = c.keeptimeout = -5;
    EXPECT_EQ(g.ctimeout_get(&c), e.ctimeout);
    EXPECT_EQ(g.timeout_get(&c), e.timeout);
    EXPECT_EQ(g.keeptimeout_get(&c), e.keeptimeout);
    EXPECT_EQ(c.ctimeout, e.ctimeout);
    EXPECT_EQ(c.timeout, e.timeout);
    EXPECT_EQ(c.keeptimeout, e.keeptimeout);
    EXPECT_EQ(g.maxdbuffer_get(&c), e.maxdbuffer);
    EXPECT_EQ(g.maxubuffer_get(&c), e.maxubuffer);
    EXPECT_EQ(g.bufferwait_get(&c), e.bufferwait);
    EXPECT_EQ(g.compressout_get(&c), e.compressout);
    EXPECT_EQ(g.compressin_get(&c), e.compressin);
    EXPECT_EQ(g.xforwardedfor_get(&c), e.xforwardedfor);
    EXPECT_EQ(g.via_get(&c), e.via);

    // A second connection touched only by timeouts_refresh must end with the same three timeouts,
    // without any getter having run on it.
    CONNECTION_T r;
    r.profiles = profiles;
    r.ldap_profiles = ldap;
    g.timeouts_refresh(&r);
    EXPECT_EQ(r.ctimeout, e.ctimeout);
    EXPECT_EQ(r.timeout, e.timeout);
    EXPECT_EQ(r.keeptimeout, e.keeptimeout);
}

// Three entries: a disabled one for staff, an enabled staff entry setting every field, and an
// LDAP-only entry for sales. Size suffixes are binary: 2m is 2*1024*1024 = 2097152 and 10k is
// 10240. The value 4294967295, the largest uint32_t, is kept as given. Fields the third entry
// leaves unset keep the neutral values, so its maxubuffer and bufferwait are 0.
TEST(GeneralSection, FirstEnabledMatchingEntryDecides) {
    ShippedSchema schema;
    GeneralSection general;
    auto doc = config(GLOBALS +
                      settings({{"enabled", "false"}, {"profiles", "staff"}, {"ctimeout", "1"}, {"via", "true"}}) +
                      settings({{"profiles", "staff"},
                                {"ctimeout", "5"},
                                {"timeout", "6"},
                                {"keeptimeout", "7"},
                                {"maxdbuffer", "2m"},
                                {"maxubuffer", "10k"},
                                {"bufferwait", "30"},
                                {"compressout", "true"},
                                {"compressin", "true"},
                                {"xforwardedfor", "true"},
                                {"via", "true"}}) +
                      settings({{"ldapprofiles", "sales"},
                                {"ctimeout", "11"},
                                {"timeout", "12"},
                                {"keeptimeout", "13"},
                                {"maxdbuffer", "4294967295"},
                                {"compressin", "true"}}));
    general.load(*doc, 1);
    struct Case {
        const char* name;
        std::vector<std::string> profiles, ldap;
        Expected expected;
    } cases[] = {
        {"no entry applies", {}, {}, DEFAULTS},
        {"other profile", {"guest"}, {"hr"}, DEFAULTS},
        {"disabled first entry skipped", {"staff"}, {}, {5, 6, 7, 2097152, 10240, 30, 1, 1, 1, 1}},
        {"ldap entry", {"guest"}, {"sales"}, {11, 12, 13, 4294967295u, 0, 0, 0, 1, 0, 0}},
        {"first of two that apply", {"staff"}, {"sales"}, {5, 6, 7, 2097152, 10240, 30, 1, 1, 1, 1}},
    };
    // The guest/sales case reaches the third entry because that entry's empty profile list matches
    // any profiles. With staff and sales, both enabled entries apply and the earlier one wins.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_values(general, c.expected, c.profiles, c.ldap);
    }
}

TEST(GeneralSection, NoEntriesGiveDefaults) {
    ShippedSchema schema;
    GeneralSection general;
    auto doc = config(GLOBALS);
    general.load(*doc, 1);
    expect_values(general, DEFAULTS, {"staff"}, {"sales"});
    CONNECTION_T c;
    // With no entries, every port is allowed for CONNECT and no type counts as compressible.
    for (int port : {1, 22, 443, 65535}) EXPECT_EQ(general.cportrange_check(&c, port), 1) << port;
    EXPECT_EQ(general.encodemime_check(&c, "text/html"), 0);

    // Reloading replaces the entries: an entry that applied no longer does.
    auto one = config(GLOBALS + settings({{"ctimeout", "3"}}));
    // The reloaded entry has empty profile lists, so it applies even to this connection with no
    // profiles. Loading the first document again must drop that entry and bring back the default
    // of 60.
    general.load(*one, 1);
    EXPECT_EQ(general.ctimeout_get(&c), 3);
    general.load(*doc, 1);
    EXPECT_EQ(general.ctimeout_get(&c), 60);
}

// Entries for three profiles: a port list with a single port and a range plus an anchored type
// pattern, empty lists, and a pattern that does not compile. The type test ignores case, so
// TEXT/plain matches ^text/, and the anchor rejects application/text/x. An empty port list allows
// every port, and an empty or uncompilable pattern makes nothing compressible. A profile that no
// entry names falls back to the defaults.
TEST(GeneralSection, ConnectPortsAndCompressibleTypes) {
    ShippedSchema schema;
    GeneralSection general;
    auto doc = config(GLOBALS +
                      settings({{"profiles", "ranges"}, {"cportrange", "443,8000-8080"}, {"encodemime", "^text/"}}) +
                      settings({{"profiles", "open"}, {"cportrange", ""}, {"encodemime", ""}}) +
                      settings({{"profiles", "broken"}, {"encodemime", "(["}}));
    general.load(*doc, 1);
    struct Case {
        const char* name;
        const char* profile;
        int port;
        int port_allowed;
        const char* type;
        int compressible;
    } cases[] = {
        {"listed port", "ranges", 443, 1, "text/html", 1},
        {"range start", "ranges", 8000, 1, "TEXT/plain; charset=utf-8", 1},
        {"range end", "ranges", 8080, 1, "image/png", 0},
        {"outside", "ranges", 8081, 0, "application/text/x", 0},
        {"below", "ranges", 22, 0, "", 0},
        {"empty list allows every port", "open", 22, 1, "text/html", 0},
        {"empty list, high port", "open", 65535, 1, "text/plain", 0},
        {"pattern that does not compile", "broken", 443, 1, "text/html", 0},
        {"no entry applies", "nobody", 22, 1, "text/html", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CONNECTION_T conn;
        conn.profiles = {c.profile};
        EXPECT_EQ(general.cportrange_check(&conn, c.port), c.port_allowed);
        EXPECT_EQ(general.encodemime_check(&conn, c.type), c.compressible);
    }
}

// FtpSection reads only the ftp element, so the general body here is empty. Booleans come back as
// 0 or 1 and numbers as ints.
TEST(FtpSection, Globals) {
    ShippedSchema schema;
    FtpSection ftp;
    // The schema's defaults before any configuration.
    EXPECT_EQ(ftp.passive_get(), 1);
    EXPECT_EQ(ftp.ftpuser_get(), "anonymous");
    auto doc = config("", "<passive>false</passive><timeout>45</timeout><ftpuser>guest</ftpuser>"
                          "<ftppassword>guest@example.org</ftppassword><sortorder>1</sortorder>"
                          "<sortfield>3</sortfield>");
    ftp.load(*doc, 1);
    EXPECT_EQ(ftp.passive_get(), 0);
    EXPECT_EQ(ftp.timeout_get(), 45);
    EXPECT_EQ(ftp.ftpuser_get(), "guest");
    EXPECT_EQ(ftp.ftppassword_get(), "guest@example.org");
    EXPECT_EQ(ftp.sortorder_get(), 1);
    EXPECT_EQ(ftp.sortfield_get(), 3);
}

// The GeneralSection constructor reads its declaration from the global sectionxml. Two
// declarations must make it log an error naming the section and exit with code 1: one with a
// single global, and one with five globals but no entry part.
TEST(GeneralSectionDeathTest, SchemaWithoutTheExpectedFieldsStops) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary rather
    // than a fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An INT field body reused for the third to fifth globals of the second case.
    const std::string field = "<comment>x</comment><value>0</value><type>INT</type><desc/>";
    struct Case {
        const char* name;
        std::string declaration;
    } cases[] = {
        {"too few globals", "<general><comment>G</comment><desc>D</desc><global><hostname n=\"0\">" +
                                std::string("<comment>x</comment><value/><type>STRING</type><desc/></hostname>") +
                                "</global></general>"},
        {"no entries", "<general><comment>G</comment><desc>D</desc><global>"
                       "<a n=\"0\"><comment>x</comment><value/><type>STRING</type><desc/></a>"
                       "<b n=\"1\"><comment>x</comment><value/><type>STRING</type><desc/></b>"
                       "<c n=\"2\">" + field + "</c><d n=\"3\">" + field + "</d><e n=\"4\">" + field +
                           "</e></global></general>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(("<section>" + c.declaration + "</section>").c_str()));
        // The pointer is swapped only around EXPECT_EXIT and restored afterwards, so later tests
        // see the previous schema again.
        pugi::xml_document* saved = sectionxml;
        sectionxml = &doc;
        // Inside the child, stdout is made a copy of stderr, so output written to either reaches
        // stderr, where EXPECT_EXIT looks for the message.
        EXPECT_EXIT(
            {
                daemonize = 0;
                loglevel = 134217727;
                dup2(STDERR_FILENO, STDOUT_FILENO);
                GeneralSection g;
            },
            testing::ExitedWithCode(1), "section file, section general: ");
        sectionxml = saved;
    }
}

}  // namespace

// Start-up with the shipped schema and configuration, seen from outside the
// server: section construction order, loading, and the stops on a flawed or
// unreadable configuration.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "section_xml.h"
#include "test_support.h"

namespace {

// Every category including debug.
const std::string ALL_LEVELS = std::to_string(134217727 | 134217728);

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(ConfigStartup, ShippedFilesConstructEverySectionInOrderAndLoad) {
    vtest::ServerProcess server({"-f", "-c", vtest::source_path("etc/velostrim.xml"), "-s",
                                 vtest::source_path("etc/section.xml"), "-d", ALL_LEVELS});
    // logged once the configuration file has been loaded
    ASSERT_TRUE(server.wait_output("proxy hostname: "));
    EXPECT_TRUE(server.running());

    std::vector<std::string> created;
    std::istringstream lines(server.out());
    std::string line;
    const std::string marker = "debug: module: section ";
    while (std::getline(lines, line)) {
        std::size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + marker.size());
        created.push_back(rest.substr(0, rest.find(' ')));
    }
    const std::vector<std::string> order = {
        "access",       "url-filtering", "prefetch",       "cache",    "general",
        "dnsbl",        "network",       "header-filtering", "templates", "cookies-filtering",
        "ldap",         "rewrite",       "icap",           "fprot",    "kaspersky",
        "sophie",       "cProfiles",     "external",       "ftp",      "profiles",
        "mime-filtering", "redirect",    "keywords-filtering", "forward", "limits",
        "clamav",       "urlblacklist"};
    EXPECT_EQ(created, order);
    EXPECT_EQ(server.out().find("flawed XML file"), std::string::npos);
    EXPECT_EQ(server.out().find("System Unstable"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

TEST(ConfigStartup, FlawedOrUnreadableConfigurationStops) {
    const std::string shipped = vtest::read_file(vtest::source_path("etc/velostrim.xml"));
    ASSERT_FALSE(shipped.empty());
    struct Case {
        const char* name;
        std::string config;
        std::string expected;  // a line the server must have written
    };
    const Case cases[] = {
        {"global bool written yes", replaced(shipped, "<allowfirst>true</allowfirst>", "<allowfirst>yes</allowfirst>"),
         "flawed XML file, section access, element : allowfirst must be true or false, but it is given value yes\n"},
        {"entry address out of range", replaced(shipped, "<ipranges>127.0.0.1</ipranges>",
                                                "<ipranges>127.0.0.300</ipranges>"),
         "flawed XML file, section access, element allow: ipranges must be an IP range list (see manual), but it is "
         "given value 127.0.0.300\n"},
        {"listener port not a number", replaced(shipped, "<port>8080</port>", "<port>80x</port>"),
         "flawed XML file, section network, element listen: port must be an integer, but it is given value 80x\n"},
        {"file size unit", replaced(shipped, "<maxdbuffer>1m</maxdbuffer>", "<maxdbuffer>1q</maxdbuffer>"),
         "flawed XML file, section general, element settings: maxdbuffer must be a file size (for example 120, 10K, "
         "1M), but it is given value 1q\n"},
        {"not well-formed", replaced(shipped, "</velostrim>", ""), "Error when parsing "},
        {"no configuration root", "<?xml version=\"1.0\"?>\n<config><access/></config>\n", "System Unstable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::TempDir dir;
        std::string path = dir.write("velostrim.xml", c.config);
        vtest::RunResult r = vtest::run_server({"-f", "-c", path, "-s", vtest::source_path("etc/section.xml")});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("proxy hostname: "), std::string::npos) << "started anyway:\n" << r.out;
    }
}

TEST(Startup, ProxyHostnameFromCommandLineOrConfiguration) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string line;
    } cases[] = {
        {"configured", {}, "proxy hostname: localhost\n"},
        {"command line", {"-H", "cache.example.org"}, "proxy hostname: cache.example.org\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-f", "-c", vtest::source_path("etc/velostrim.xml"), "-s",
                                         vtest::source_path("etc/section.xml")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        vtest::ServerProcess server(args);
        EXPECT_TRUE(server.wait_output(c.line));
        EXPECT_EQ(server.stop(), 0);
    }
}

// The configuration check reads a file against the schema without starting:
// the shipped file is sound; a flawed one has every problem named with its
// place, and nothing listens meanwhile.
TEST(ConfigCheck, TheShippedFilePassesAndEveryProblemIsNamed) {
    const std::string schema = vtest::source_path("etc/section.xml");
    vtest::RunResult shipped =
        vtest::run_server({"--check", "-c", vtest::source_path("etc/velostrim.xml"), "-s", schema});
    EXPECT_EQ(shipped.status, 0) << shipped.err;
    EXPECT_NE(shipped.out.find("configuration OK"), std::string::npos) << shipped.out;
    // The copy the package installs (the service checks it before each start).
    const std::string binary = VELOSTRIM_BINARY;
    const std::string installed = binary.substr(0, binary.rfind('/')) + "/dist/velostrim.xml";
    vtest::RunResult packaged = vtest::run_server({"--check", "-c", installed, "-s", schema});
    EXPECT_EQ(packaged.status, 0) << installed << "\n" << packaged.err;

    vtest::TempDir dir;
    const std::string filter = vtest::SectionXml("url-filtering")
                                   .set("enabled", true)
                                   .set("template", "no-such-page")
                                   .entry("deny", {{"host", "([a-z"}, {"template", "blocked"}})
                                   .xml();
    std::string flawed = vtest::config_document(vtest::loopback_access_xml() + filter +
                                                "<nonsense><x>1</x></nonsense>\n" +
                                                vtest::SectionXml("urlblacklist").xml());
    flawed.replace(flawed.find("</deny>"), 0, "<colour>red</colour>");
    flawed.replace(flawed.find("<order>false</order>"), 20, "<order>perhaps</order>");
    const std::string file = dir.write("flawed.xml", flawed);
    vtest::RunResult checked = vtest::run_server({"--check", "-c", file, "-s", schema, "-L", "127.0.0.1:0"});
    EXPECT_EQ(checked.status, 1);
    for (const char* line : {
             "section nonsense: unknown section",
             "section url-filtering, field template: no template \"no-such-page\"",
             "section url-filtering, deny entry 1, field host: the pattern \"([a-z\" does not compile",
             "section url-filtering, deny entry 1: unknown field \"colour\"",
             "section urlblacklist, field order: order must be true or false, but it is given value perhaps",
             "5 problems",
         })
        EXPECT_NE(checked.err.find(line), std::string::npos) << line << "\n" << checked.err;
    EXPECT_EQ(checked.out.find("listening on"), std::string::npos);

    vtest::RunResult broken =
        vtest::run_server({"--check", "-c", dir.write("cut.xml", "<velostrim><access>"), "-s", schema});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("does not parse"), std::string::npos) << broken.err;
}

}  // namespace

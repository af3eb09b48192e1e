// The URL blacklist seen from outside: the real server with category lists
// on disk, between a raw client and a scripted origin (the test names
// resolve to it through a private hosts file), its page, access-log record
// and log lines; a list of a million lines at start-up; the /urlbl search
// page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string PAGE = "<html>ok</html>";
const std::string INTERFACE = "velostrim.cfg";

vtest::ScriptedOrigin::Handler html_page() {
    return vtest::ScriptedOrigin::always("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                         std::to_string(PAGE.size()) + "\r\n\r\n" + PAGE);
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Writes `lines` as directory/category/file, each ended by `eol`.
void write_list(const vtest::TempDir& dir, const std::string& category, const std::string& file,
                const std::vector<std::string>& lines, const std::string& eol = "\n") {
    mkdir(dir.file(category).c_str(), 0755);
    std::string text;
    for (const std::string& l : lines) text += l + eol;
    dir.write(category + "/" + file, text);
}

// The fixture's lists: "adult" with a domain and a URL, "news" with one
// domain, and a hidden directory that is no category.
void write_lists(const vtest::TempDir& dir, const std::string& eol) {
    write_list(dir, "adult", "domains", {"# adult sites", "", "blocked.example"}, eol);
    write_list(dir, "adult", "urls", {"partial.example/bad/"}, eol);
    write_list(dir, "news", "domains", {"news.example"}, eol);
    write_list(dir, ".svn", "domains", {"notblocked.example"}, eol);
}

struct Entry {
    std::string categories;
    std::string template_name{};
};

std::string urlbl_xml(const std::string& directory, bool enabled, bool allowfirst, const std::vector<Entry>& allow,
                      const std::vector<Entry>& deny) {
    vtest::SectionXml x("urlblacklist");
    x.set({{"enabled", enabled}, {"order", allowfirst}, {"directory", directory}});
    for (const Entry& e : allow) x.entry("allow", {{"categories", e.categories}, {"template", e.template_name}});
    for (const Entry& e : deny) x.entry("deny", {{"categories", e.categories}, {"template", e.template_name}});
    return x.xml();
}

// Every name of the tests on the scripted origin's address.
const std::vector<std::pair<std::string, std::string>> NAMES = {
    {"blocked.example", "127.0.0.1"},    {"www.blocked.example", "127.0.0.1"}, {"notblocked.example", "127.0.0.1"},
    {"partial.example", "127.0.0.1"},    {"news.example", "127.0.0.1"},        {"xblocked.example", "127.0.0.1"},
};

class Proxy : public vtest::ProxyUnderTest {
public:
    Proxy(const std::string& body, const vtest::TestResolver& names)
        : ProxyUnderTest(vtest::general_settings_xml() + body, vtest::ProxyOptions{.wrapper = names.wrapper()}) {}

    vtest::Response get(const std::string& host, int port, const std::string& path) {
        const std::string authority = host + ":" + std::to_string(port);
        return vtest::proxy_request(this->port(),
                                    "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    }

    // The `n`th record of each log once both hold `n` records.
    std::pair<std::string, std::string> record(std::size_t n) {
        auto a = wait_records(n, "access.log"), e = records("extended.log");
        return {a.size() >= n ? a[n - 1] : "", e.size() >= n ? e[n - 1] : ""};
    }
};

// What a client sees of a request the list blocked, and what the access
// logs hold about it: `category` "-" for the default entry.
void expect_blacklisted(Proxy& p, const vtest::Response& r, std::size_t record, const std::string& category,
                        const std::string& page = "blacklisted") {
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("X-Template").value_or(""), page) << r.head;
    if (category != "-" && page == "blacklisted") {
        EXPECT_TRUE(has(r.body, "in the blacklisted " + category + " category")) << r.body;
    }
    auto [native, extended] = p.record(record);
    EXPECT_TRUE(has(native, " TCP_DENIED/403 ")) << native;
    EXPECT_TRUE(has(extended, "\"urlbl " + category + "\"")) << extended;
}

void expect_passed(Proxy& p, const vtest::Response& r, std::size_t record) {
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, PAGE);
    EXPECT_FALSE(r.header("X-Template")) << r.head;
    auto [native, extended] = p.record(record);
    EXPECT_TRUE(has(native, "MISS/200 ")) << native;
    EXPECT_FALSE(has(extended, "urlbl")) << extended;
}

#define NEED_RESOLVER()                                   \
    if (!vtest::TestResolver::available())                \
    GTEST_SKIP() << "no private mount namespace for a test resolver here"

TEST(UrlBlacklist, ListedHostsAndPathsGetTheBlacklistedPageWithLfOrCrlfLists) {
    NEED_RESOLVER();
    vtest::TestResolver names(NAMES);
    vtest::ScriptedOrigin origin(html_page());
    const int port = origin.port();
    struct Case {
        std::string host, path;
        bool blocked;
    } cases[] = {
        {"www.blocked.example", "/", true},
        // Case and one trailing dot do not step around the list.
        {"BLOCKED.example.", "/index.html", true},
        {"notblocked.example", "/", false},  // listed only in a hidden directory
        {"xblocked.example", "/", false},    // the same ending without a dot boundary
        {"partial.example", "/bad/x", true},
        {"partial.example", "/BAD/y", true},
        {"partial.example", "/good", false},
        {"news.example", "/", false},  // a category no entry names
    };
    for (const std::string eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol == "\n" ? "LF lists" : "CRLF lists");
        vtest::TempDir lists;
        write_lists(lists, eol);
        Proxy p(vtest::loopback_access_xml() + urlbl_xml(lists.path(), true, false, {}, {{"adult"}}), names);
        ASSERT_NE(p.port(), 0);
        EXPECT_TRUE(has(p.error_log(), "loaded 2 categories")) << p.error_log();
        std::size_t n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.host + c.path);
            vtest::Response r = p.get(c.host, port, c.path);
            if (c.blocked)
                expect_blacklisted(p, r, ++n, "adult");
            else
                expect_passed(p, r, ++n);
        }
        const std::string log = p.error_log();
        EXPECT_TRUE(has(log, "[IP:127.0.0.1] match found in adult category")) << log;
        EXPECT_TRUE(has(log, "blocked www.blocked.example/")) << log;
        EXPECT_TRUE(has(log, "blocked blocked.example./index.html")) << log;
        EXPECT_TRUE(has(log, "blocked partial.example/bad/x")) << log;
    }
}

// The order option, the entry's template, the section switch and the
// access entry's bypass bit.
TEST(UrlBlacklist, OrderTemplatesSwitchAndBypass) {
    NEED_RESOLVER();
    vtest::TestResolver names(NAMES);
    vtest::ScriptedOrigin origin(html_page());
    vtest::TempDir lists;
    write_lists(lists, "\n");
    const std::string dir = lists.path();
    struct Case {
        const char* name;
        std::string config;
        std::string host;
        std::string category;  // empty: passes; "-": the default entry blocks
        std::string page = "blacklisted";
    } cases[] = {
        {"allow first: a host in no category is blocked by the default entry",
         vtest::loopback_access_xml() + urlbl_xml(dir, true, true, {{"news"}}, {}), "notblocked.example", "-"},
        {"allow first: an allowed category passes", vtest::loopback_access_xml() + urlbl_xml(dir, true, true, {{"news"}}, {}),
         "news.example", ""},
        {"allow first: a deny entry takes back the allow entry's verdict",
         vtest::loopback_access_xml() + urlbl_xml(dir, true, true, {{"news,adult"}}, {{"adult", "blocked"}}),
         "www.blocked.example", "adult", "blocked"},
        {"deny first: an allow entry takes back the deny",
         vtest::loopback_access_xml() + urlbl_xml(dir, true, false, {{"adult"}}, {{"adult"}}), "www.blocked.example",
         ""},
        {"the section off", vtest::loopback_access_xml() + urlbl_xml(dir, false, false, {}, {{"adult"}}),
         "www.blocked.example", ""},
        {"the client's access entry bypasses the list",
         vtest::loopback_access_xml("urlblacklist") + urlbl_xml(dir, true, true, {}, {{"adult"}}),
         "www.blocked.example", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proxy p(c.config, names);
        vtest::Response r = p.get(c.host, origin.port(), "/");
        if (c.category.empty())
            expect_passed(p, r, 1);
        else
            expect_blacklisted(p, r, 1, c.category, c.page);
    }
}

// The resident size of a process in bytes, from /proc.
long resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    return -1;
}

// A million names in ten categories, written quickly.
void write_million(const vtest::TempDir& dir) {
    char line[64];
    for (int cat = 0; cat < 10; cat++) {
        const std::string name = "cat" + std::to_string(cat);
        mkdir(dir.file(name).c_str(), 0755);
        std::FILE* f = std::fopen(dir.file(name + "/domains").c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 100000; i++) {
            const int n = std::snprintf(line, sizeof line, "site%07d.domain%d.example\n", i * 10 + cat, cat);
            std::fwrite(line, 1, static_cast<std::size_t>(n), f);
        }
        std::fclose(f);
    }
}

TEST(UrlBlacklist, AMillionNamesAreLoadedBeforeTheListenerOpensInLittleMemory) {
    vtest::TempDir lists;
    write_million(lists);
    auto resident = [&](bool enabled, const std::string& directory) {
        vtest::ProxyUnderTest p(vtest::loopback_access_xml() + urlbl_xml(directory, enabled, false, {}, {{"cat7"}}),
                                vtest::ProxyOptions{.start_timeout = 60s});
        EXPECT_NE(p.port(), 0);
        // The first request is answered with the list in place: the last
        // name of the last file read is already blocked.
        vtest::Response r = vtest::proxy_request(
            p.port(), "GET http://www.site0999997.domain7.example/ HTTP/1.1\r\nHost: www.site0999997.domain7.example\r\n\r\n");
        const std::string log = p.error_log();
        if (enabled) {
            EXPECT_EQ(r.header("X-Template").value_or(""), "blacklisted") << r.head;
            const std::size_t loaded = log.find("loaded 10 categories");
            EXPECT_NE(loaded, std::string::npos) << log;
            EXPECT_TRUE(has(log, "1000000 names and 0 path prefixes from 1000000 lines (0 skipped")) << log;
            // Nothing listens before the lists are in place.
            EXPECT_LT(loaded, log.find("listening on 127.0.0.1:")) << log;
        }
        return resident_bytes(p.server().pid());
    };
    const long without = resident(false, "");
    const long with = resident(true, lists.path());
    ASSERT_GT(without, 0);
    ASSERT_GT(with, 0);
#ifndef __SANITIZE_THREAD__
    // ThreadSanitizer's shadow memory multiplies every allocation.
    EXPECT_LE(with - without, 64L * 1024 * 1024) << "resident without the list " << without << ", with it " << with;
#endif
}

// The search page: a row per listed name and path, at most 1,000 of them,
// the categories to search ticked, the expressions escaped in the form.
TEST(UrlBlacklist, TheSearchPageFindsRowsAndStopsAtAThousand) {
    vtest::TempDir lists;
    std::vector<std::string> many;
    for (int i = 0; i < 1500; i++) many.push_back("host" + std::to_string(i) + ".many.example");
    write_list(lists, "bulk", "domains", many);
    write_list(lists, "adult", "domains", {"blocked.example"});
    write_list(lists, "adult", "urls", {"partial.example/bad/"});
    vtest::ProxyUnderTest p(vtest::general_settings_xml() +
                            vtest::loopback_access_xml("", "", std::string(vtest::LOOPBACK_ALLOW) + ",interface") +
                            urlbl_xml(lists.path(), true, false, {}, {{"adult"}}));
    auto page = [&](const std::string& query) {
        // Parameters are read only from the interface's own pages.
        return vtest::proxy_request(p.port(), "GET http://" + INTERFACE + "/urlbl" + query + " HTTP/1.1\r\nHost: " +
                                                  INTERFACE + "\r\nReferer: http://" + INTERFACE + "/urlbl\r\n\r\n");
    };
    auto rows = [](const std::string& body) {
        std::size_t n = 0;
        for (const std::string start : {"<tr class=\"listeven\"><td>bulk</td>", "<tr class=\"listodd\"><td>bulk</td>"})
            for (std::size_t at = body.find(start); at != std::string::npos; at = body.find(start, at + 1)) n++;
        return n;
    };

    // The first visit: the form with every category ticked, no rows.
    vtest::Response first = page("");
    EXPECT_EQ(first.status, 200) << first.head;
    EXPECT_TRUE(has(first.body, "Search URL blacklist")) << first.body;
    EXPECT_TRUE(has(first.body, "name=\"adult\" checked>")) << first.body;
    EXPECT_TRUE(has(first.body, "name=\"bulk\" checked>")) << first.body;
    EXPECT_FALSE(has(first.body, "<td>blocked.example</td>")) << first.body;

    vtest::Response all = page("?show=true&adult=on&bulk=on");
    EXPECT_TRUE(has(all.body, "<td>adult</td><td>blocked.example</td><td>/</td>")) << all.body;
    EXPECT_TRUE(has(all.body, "<td>adult</td><td>partial.example</td><td>/bad/</td>")) << all.body;
    // Two rows of "adult" come first: 998 of the 1,500 bulk names fit.
    EXPECT_EQ(rows(all.body), 998u);
    EXPECT_TRUE(has(all.body, "more matches not shown")) << all.body.substr(all.body.size() - 300);

    vtest::Response one = page("?show=true&bulk=on&domain=%5Ehost14%5C.&file=%3Cb%3E%7C%2F");
    EXPECT_EQ(rows(one.body), 1u) << one.body;
    EXPECT_TRUE(has(one.body, "<td>host14.many.example</td>")) << one.body;
    EXPECT_FALSE(has(one.body, "more matches not shown"));
    EXPECT_FALSE(has(one.body, "<td>blocked.example</td>")) << "adult was not ticked";
    EXPECT_TRUE(has(one.body, "name=\"adult\">")) << one.body;
    EXPECT_TRUE(has(one.body, "value=\"&lt;b&gt;|/\"")) << one.body;

    // After a submit with nothing ticked, nothing is listed.
    vtest::Response none = page("?show=true");
    EXPECT_FALSE(has(none.body, "<td>blocked.example</td>")) << none.body;
    EXPECT_EQ(rows(none.body), 0u);
}

}  // namespace

// Templates: the built-in pages and their frame, variable substitution and
// escaping, configured entries (file pages, per-profile choice, status
// codes, confinement to the template directory), and the response send()
// puts on the client socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/global.h"
#include "base/settings.h"
#include "base/version.h"
#include "config/section.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "policy/templates.h"
#include "log_capture.h"
#include "section_support.h"
#include "test_support.h"

namespace {

// Edition and version joined by one space, the text expected as the logo's alt and title.
std::string product() { return std::string(VELOSTRIM_EDITION) + " " + VELOSTRIM_VERSION; }

// Copies the buffer's bytes into a string; a zero size gives an empty string without touching
// data.
std::string text_of(const Filebuf& b) { return b.size ? std::string(b.data, b.size) : std::string(); }

// One configured entry, in the element form of the configuration file.
struct Entry {
    std::string name;
    std::string file{};
    int code = 200;
    std::string mimetype = "text/html";
    // "file" and "program" are the type names UpdateReadsFieldsByPosition reads back; the tests
    // expect any other name to give no page.
    std::string type = "file";
    bool parse = true;
    std::string profiles{};
    // Matched against c_.ldap_profiles, just as profiles is matched against c_.profiles.
    std::string ldapprofiles{};
    bool enabled = true;

    // The comment is always "c". The fields are listed in the same order
    // UpdateReadsFieldsByPosition checks them back.
    vtest::Fields fields() const {
        return {{"enabled", enabled}, {"comment", "c"},   {"ldapprofiles", ldapprofiles},
                {"profiles", profiles}, {"name", name},   {"file", file},
                {"mimetype", mimetype}, {"code", code},   {"type", type},
                {"parse", parse}};
    }
};

// What arrived on the client's side of the connection.
struct Response {
    // The first line without its CR, as in "HTTP/1.1 403 Forbidden".
    std::string status_line;
    std::map<std::string, std::string> headers;
    std::string body;
    // Everything received, kept even when no blank line ends the header, so tests can check that
    // nothing at all was sent.
    std::string raw;
};

// Trace for "HTTP/1.1 200 OK\r\nA: b\r\n\r\nx": the status line is "HTTP/1.1 200 OK", headers
// holds A=b and the body is "x". Without the "\r\n\r\n" only raw is filled. A header line without
// ": " is dropped, and a repeated name keeps its last value.
Response split(const std::string& raw) {
    Response r;
    r.raw = raw;
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.body = raw.substr(end + 4);
    // end + 2 keeps the CRLF of the last header line, so getline still returns that line.
    std::istringstream lines(raw.substr(0, end + 2));
    std::string line;
    std::getline(lines, line);
    // Drops the last character on the assumption that it is the CR of the status line.
    r.status_line = line.substr(0, line.size() - 1);
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t colon = line.find(": ");
        if (colon != std::string::npos) r.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return r;
}

// The section starts with no configuration, so get() and send() serve only the built-in pages
// until a test calls configure().
class TemplatesTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_.make();
        c_.ip = "192.0.2.7";
        // The client id comes back in the X-ClientID header of every response send() writes.
        c_.clientid = 41;
        c_.requests = 3;
        // These values feed the built-in pages: URL, HTTP_HOST, HTTP_PORT and HTTP_FILE fill the
        // messages and the form, while INTERFACE and PORT fill the proxy line of proxy.pac.
        c_.variables = {
            {"HTTP_HOST", "www.example.com"}, {"HTTP_FILE", "/a/b.html"}, {"HTTP_PORT", "80"},
            {"HTTP_PROTO", "http"}, {"URL", "http://www.example.com:80/a/b.html"}, {"INTERFACE", "10.1.2.3"},
            {"PORT", "8080"},
        };
    }
    void TearDown() override {
        section_.reset();
        LogCaptureTest::TearDown();
    }

    // path is the template directory that file names in entries are resolved against; the default
    // empty path is passed as written.
    void configure(const std::vector<Entry>& entries, const std::string& path = "") {
        vtest::SectionXml x("templates");
        x.set("path", path);
        for (const Entry& e : entries) x.entry("template", e.fields());
        vtest::configure(*section_, x.xml());
    }

    // A missing page counts as a failure here but still returns an empty string, so the calling
    // test runs on; tests that expect no page call get() directly.
    std::string page(const std::string& name, int* code = nullptr) {
        std::unique_ptr<Filebuf> b = section_->get(&c_, name, code);
        EXPECT_TRUE(b) << name;
        return b ? text_of(*b) : std::string();
    }

    // Runs send() with the client socket on one end of a socket pair and
    // returns everything that arrives on the other end.
    Response send(const std::string& name, int status, bool* result = nullptr) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The Socket owns fds[0] from here on, so only fds[1] is closed by hand.
        c_.client = std::make_unique<Socket>(fds[0]);
        bool sent = section_->send(name, &c_, status);
        if (result) *result = sent;
        c_.client.reset();  // closes our end, so the reader sees the end
        // This returns only at end of stream, which comes because our end was closed above, so it
        // collects everything send() wrote.
        const std::string raw = vtest::read_until_closed(fds[1]);
        close(fds[1]);
        return split(raw);
    }

    vtest::ScopedSection<TemplateSection> section_;
    CONNECTION_T c_;
};

// ---------------------------------------------------------------- Built-in pages

TEST_F(TemplatesTest, HtmlPagesCarryTitleMessageAndFrame) {
    // Each of these is read by exactly one page's message, for example DOWNLOADLIMIT in
    // "downloadlimit".
    c_.variables.insert({
        {"CATEGORY", "gambling"}, {"AVSCANNER", "ClamAV"}, {"VIRUSNAME", "Eicar-Test-Signature"},
        {"DOWNLOADLIMIT", "1000"}, {"UPLOADLIMIT", "2000"}, {"IMAGESCORE", "7"}, {"IMAGETHRESHOLD", "5"},
        {"TRANSFERRED", "10"}, {"SIZE", "20"},
    });
    const std::string url = "http://www.example.com:80/a/b.html";
    struct Case {
        const char* name;
        std::string title;
        std::string message;
    };
    const Case cases[] = {
        {"unknown", "Error", "Error"},
        {"badrequest", "Bad Request", "Bad Request"},
        {"badresponse", "Bad Response", "Bad Response"},
        {"nodns", "DNS Lookup failed", "DNS Lookup for www.example.com failed"},
        {"nofile", "File not found", "/a/b.html not found"},
        {"nocache", "Cache file not found", url + " not found"},
        {"noconnect", "Connection failed", "Connection to www.example.com:80 failed"},
        {"blocked", "Page Blocked", url + " is blocked"},
        {"blacklisted", "Page blacklisted", url + " is in the blacklisted gambling category"},
        {"virus", "Virus",
         "ClamAV detected:<font color=\"red\"> Eicar-Test-Signature </font><br>in<br> " + url + " "},
        {"badprotocol", "Protocol not implemented", "Protocol not implemented"},
        {"noaccess", "Access denied", "Access denied"},
        {"badauth", "Authentication Required for http://www.example.com:80/a/b.html",
         ""},  // the message is the form, checked below
        {"downloadlimit", "Download transfer limit exceeded",
         "You have exceeded your download limit of 1000 bytes"},
        {"uploadlimit", "Upload transfer limit exceeded", "You have exceeded your upload limit of 2000 bytes"},
        {"maxrequests", "Request limit exceeded", "Request limit exceeded"},
        {"imgfilter", "Possible pornographic image", "Possible porn detected, scored 7 with a threshold of 5"},
        {"downloading", "Download in progress", "Transferred 10 of 20 bytes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<Filebuf> b = section_->get(&c_, k.name);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->type, "text/html");
        std::string p = text_of(*b);
        // htmlheader, then the style sheet, then the page's own text
        EXPECT_EQ(p.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>", 0), 0u);
        EXPECT_NE(p.find("text/html; charset=utf-8"), std::string::npos);
        EXPECT_NE(p.find("<base href=\"http://" + std::string(INTERFACE_HOST) + "\">"), std::string::npos);
        std::size_t style = p.find("<style type=\"text/css\">");
        std::size_t title = p.find("<title>" + k.title + "</title></head><BODY>");
        ASSERT_NE(style, std::string::npos);
        ASSERT_NE(title, std::string::npos);
        EXPECT_LT(style, title);
        EXPECT_NE(p.find("src=\"/template/logo\""), std::string::npos);
        EXPECT_NE(p.find("alt=\"" + product() + "\""), std::string::npos);
        EXPECT_NE(p.find("class=\"centerdialog\""), std::string::npos);
        if (!k.message.empty()) {
            EXPECT_NE(p.find("<font size=\"2\">" + k.message), std::string::npos) << p;
        }
        // "</body></html>\n" is 15 characters, so this compares the page's last 15 characters.
        EXPECT_EQ(p.substr(p.size() - 15), "</body></html>\n");
        if (std::string(k.name) != "badauth") {  // its script writes one "@"
            // Any "@" left over would be an unsubstituted reference or a "@@" that was not
            // collapsed.
            EXPECT_EQ(p.find('@'), std::string::npos) << "a reference was left unsubstituted";
        }
    }

    // The downloading page reloads the requested URL after one second.
    std::string d = page("downloading");
    EXPECT_NE(d.find("<meta http-equiv=\"refresh\" content=\"1; URL=" + url + "\">"), std::string::npos);
}

TEST_F(TemplatesTest, BadauthFormHoldsFieldsAndTexts) {
    std::string p = page("badauth");
    // Each text must appear somewhere in the page; their order is not checked.
    const std::string expected[] = {
        "function AUTH()",
        "\"@\"",  // the "@@" of the script became one "@"
        "name=\"proto\" value=\"http\"",
        "name=\"HTTP_HOST\" value=\"www.example.com\"",
        "name=\"HTTP_PORT\" value=\"80\"",
        "name=\"HTTP_FILE\" value=\"/a/b.html\"",
        "name=\"username\"",
        "name=\"password\"",
        "Site www.example.com:80 requires Authentication",
        "Please Enter Your Valid Credentials for www.example.com:80",
        "value=\"Connect to http://www.example.com:80\"",
        "AUTH()\"",
        "The Username and Password will not be Stored on the Velostrim servers",
    };
    for (const std::string& text : expected) EXPECT_NE(p.find(text), std::string::npos) << text;
}

TEST_F(TemplatesTest, OtherBuiltInDocuments) {
    struct Case {
        const char* name;
        const char* type;
        // Sizes are fixed only for the binary documents; text pages are checked by prefix or
        // content further down.
        long size;            // -1: text of any length
        const char* starts;   // prefix, or null
        int width, height;    // GIF screen size, 0 for none
    };
    const Case cases[] = {
        {"tinygif", "image/gif", 43, "GIF89a", 1, 1},
        {"logo1", "image/gif", 4554, "GIF89a", 195, 42},
        {"logo", "image/gif", 2768, "GIF89a", 195, 42},
        {"checkeredgif", "image/gif", 64, "GIF89a", 4, 4},
        {"uparrow", "image/gif", 96, "GIF89a", 27, 27},
        {"downarrow", "image/gif", 97, "GIF89a", 27, 27},
        {"tinyswf", "application/x-shockwave", 327, "FWS", 0, 0},
        {"empty", "text/plain", 0, nullptr, 0, 0},
        {"interface.css", "text/plain", -1, "<style type=\"text/css\">", 0, 0},
        {"tooltip", "text/plain", -1, nullptr, 0, 0},
        {"proxy.pac", "application/x-ns-proxy-autoconfig", -1, nullptr, 0, 0},
        {"interfacehead", "text/plain", -1, nullptr, 0, 0},
        {"htmlheader", "text/plain", -1, "<!DOCTYPE HTML", 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<Filebuf> b = section_->get(&c_, k.name);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->type, k.type);
        std::string p = text_of(*b);
        if (k.size >= 0) {
            EXPECT_EQ(static_cast<long>(p.size()), k.size);
        }
        if (k.starts) {
            EXPECT_EQ(p.rfind(k.starts, 0), 0u);
        }
        // A GIF starts with the 6-byte signature followed by the logical screen width and height
        // as little-endian 16-bit values, so for tinygif bytes 6 and 7 are 1 and 0, giving width
        // 1.
        if (k.width) {
            ASSERT_GE(p.size(), 10u);
            auto u16 = [&](std::size_t at) {
                return static_cast<unsigned char>(p[at]) | static_cast<unsigned char>(p[at + 1]) << 8;
            };
            EXPECT_EQ(u16(6), k.width);
            EXPECT_EQ(u16(8), k.height);
            EXPECT_EQ(p.back(), ';');  // GIF trailer
        }
    }

    // Each class must start a line as ".name {", so a class that is only mentioned inside another
    // rule does not count.
    std::string css = page("interface.css");
    for (const char* cls : {"header", "topmenu", "menu", "listeven", "listodd", "entryfieldeven", "entryfieldodd",
                            "listhead", "listhead1", "list", "entrydialog", "entrydialoghead", "entrydialogfoot",
                            "entryeditdialog", "entryeditdialoghead", "entryeditdialogfoot", "sectiondesc",
                            "subsectionheader", "dialoghead", "checklist", "bigdialog", "smalldialog", "dialog",
                            "centerdialog", "dialogfoot", "tooltiptitle", "tooltipcontent", "ftphead", "diffadded",
                            "diffremoved", "diffline", "nav", "warning", "tblcomment", "topline", "tab", "tabs"})
        EXPECT_NE(css.find(std::string("\n.") + cls + " {"), std::string::npos) << cls;
    EXPECT_NE(css.find("#ToolTip {"), std::string::npos);
    EXPECT_NE(css.find("Tahoma"), std::string::npos);
    EXPECT_NE(css.find("11px"), std::string::npos);

    std::string tip = page("tooltip");
    for (const char* fn : {"function overhere(", "function EnterContent(", "function Activate(", "function deActivate("})
        EXPECT_NE(tip.find(fn), std::string::npos) << fn;

    std::string pac = page("proxy.pac");
    EXPECT_NE(pac.find("function FindProxyForURL(url, host)"), std::string::npos);
    EXPECT_NE(pac.find("return \"PROXY 10.1.2.3:8080;DIRECT\";"), std::string::npos) << pac;

    std::string head = page("interfacehead");
    EXPECT_EQ(head.rfind("<table class=\"header\"", 0), 0u);
    EXPECT_NE(head.find("src=\"/template/logo\""), std::string::npos);
    EXPECT_NE(head.find("title=\"" + product() + "\""), std::string::npos);
}

TEST_F(TemplatesTest, LookupIgnoresCaseAndUnknownNamesGiveNoPage) {
    EXPECT_TRUE(section_->get(&c_, "BLOCKED"));
    EXPECT_TRUE(section_->get(&c_, "Interface.CSS"));
    // Unknown names, the empty name, path-like names and a name with a trailing space all give no
    // page; get() then leaves code as it was, and insert() returns false with the buffer
    // untouched.
    for (const char* name : {"password", "error", "", "../templates/blocked", "/etc/passwd", "blocked "}) {
        SCOPED_TRACE(name);
        int code = -1;
        EXPECT_FALSE(section_->get(&c_, name, &code));
        EXPECT_EQ(code, -1);
        Filebuf into;
        into.Add("x");
        EXPECT_FALSE(section_->insert(&c_, &into, name));
        EXPECT_EQ(text_of(into), "x");
    }
    int code = -1;
    EXPECT_TRUE(section_->get(&c_, "blocked", &code));
    // A built-in page served without an entry never writes code.
    EXPECT_EQ(code, -1) << "no entry supplied the page: the caller's default stands";
}

TEST_F(TemplatesTest, InsertAppendsThePage) {
    Filebuf into;
    into.Add("<html>");
    ASSERT_TRUE(section_->insert(&c_, &into, "interface.css"));
    // insert() appends after what the buffer already holds, with the same bytes get() returns.
    EXPECT_EQ(text_of(into), "<html>" + page("interface.css"));
}

// ---------------------------------------------------------------- Substitution

TEST(VariablesParse, Substitution) {
    // Trace: a reference whose name has 62 characters is still resolved, but with 63 the closing
    // "@" is out of reach and the whole reference stays verbatim, so longer names cannot be
    // referenced.
    const std::string name62(62, 'N');
    const std::string name63(63, 'M');
    struct Case {
        const char* what;
        std::string text;
        bool html;
        std::string expected;
    };
    // Notable cases: "@X@@@" gives "one@" because the reference is read first and "@@" then
    // becomes "@"; a value is not scanned again, so "@AT@" yields the literal "@X@"; with html set
    // only the inserted values are escaped, not the surrounding "<b>" of the text.
    const Case cases[] = {
        {"plain text", "no references", false, "no references"},
        {"double at", "user@@example.com", false, "user@example.com"},
        {"reference", "[@X@]", false, "[one]"},
        {"adjacent references", "@X@@Y@", false, "onetwo"},
        {"reference then double at", "@X@@@", false, "one@"},
        {"names are case-sensitive", "[@x@]", false, "[]"},
        {"unknown name", "a@NOPE@b", false, "ab"},
        {"value not scanned again", "@AT@", false, "@X@"},
        {"lone at", "mail me @ home", false, "mail me @ home"},
        {"trailing at", "end@", false, "end@"},
        {"closing at within reach", "@" + name62 + "@", false, "long"},
        {"closing at out of reach", "@" + name63 + "@", false, "@" + name63 + "@"},
        {"script escaped", "<b>@REASON@</b>", true, "<b>&lt;script&gt;alert(1)&lt;/script&gt;</b>"},
        {"script raw without html", "@REASON@", false, "<script>alert(1)</script>"},
        {"quotes escaped", "@Q@", true, "&quot;&#39;&amp;"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::map<std::string, std::string> vars = {
            {"X", "one"}, {"Y", "two"}, {"AT", "@X@"}, {"REASON", "<script>alert(1)</script>"},
            {"Q", "\"'&"}, {name62, "long"}, {name63, "never"},
        };
        EXPECT_EQ(variables_parse(vars, k.text, k.html), k.expected);
    }
}

// The buffer form rewrites the buffer in place, keeps its type and adds each missing name to the
// map with an empty value; because names are case-sensitive, "x" is never added.
TEST(VariablesParse, UnknownNameIsAddedEmptyAndBufferIsReplaced) {
    std::map<std::string, std::string> vars = {{"X", "1"}};
    Filebuf b;
    b.Add("a@X@b@MISSING@c");
    b.type = "text/html";
    variables_parse(vars, &b);
    EXPECT_EQ(text_of(b), "a1bc");
    EXPECT_EQ(b.type, "text/html");
    ASSERT_EQ(vars.count("MISSING"), 1u);
    EXPECT_EQ(vars["MISSING"], "");
    EXPECT_EQ(vars.count("x"), 0u);
}

TEST_F(TemplatesTest, RequestValuesAreEscapedInHtmlPages) {
    // The closing quote and bracket would end the href and open a script if copied raw; the page
    // must carry them as entities.
    c_.variables["URL"] = "http://x.example/\"><script>alert(1)</script>";
    std::string p = page("blocked");
    EXPECT_EQ(p.find("<script>alert"), std::string::npos);
    EXPECT_NE(p.find("http://x.example/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt; is blocked"),
              std::string::npos);

    // Inside a form attribute the quotes must become &quot; or they would close the value.
    c_.variables["HTTP_HOST"] = "a\" onmouseover=\"x";
    std::string form = page("badauth");
    EXPECT_NE(form.find("name=\"HTTP_HOST\" value=\"a&quot; onmouseover=&quot;x\""), std::string::npos);
}

// ---------------------------------------------------------------- Configured entries

TEST_F(TemplatesTest, UpdateReadsFieldsByPosition) {
    // Positional fields: name, file, code, mimetype, type, parse, profiles, ldapprofiles; enabled
    // is set below because it is the last member.
    Entry e{"Blocked", "b.html", 403, "text/x-page", "program", false, "staff,!guest", "sales"};
    e.enabled = false;
    configure({e, Entry{"other"}}, "/srv/pages");
    EXPECT_EQ(section_->path_get(), "/srv/pages");
    std::vector<Template> t = section_->entries_get();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_FALSE(t[0].enabled);
    EXPECT_EQ(t[0].comment, "c");
    // Both profile lists are split on commas, and a leading "!" is kept in the item.
    EXPECT_EQ(t[0].ldapprofiles, StringList("sales", ","));
    EXPECT_EQ(t[0].profiles, StringList("staff,!guest", ","));
    EXPECT_EQ(t[0].name, "Blocked");
    EXPECT_EQ(t[0].file, "b.html");
    EXPECT_EQ(t[0].mimetype, "text/x-page");
    EXPECT_EQ(t[0].code, 403);
    EXPECT_EQ(t[0].type, TEMPLATE_PROGRAM);
    EXPECT_FALSE(t[0].parse);
    // The second entry takes every default: enabled, type "file", parsed.
    EXPECT_TRUE(t[1].enabled);
    EXPECT_EQ(t[1].type, TEMPLATE_FILE);
    EXPECT_TRUE(t[1].parse);
}

TEST_F(TemplatesTest, FileEntryReplacesBuiltInPageForItsProfiles) {
    vtest::TempDir dir;
    // The entry's name "Blocked" still serves lookups of "blocked", because names are matched
    // without regard to case.
    dir.write("blocked.html", "<p>@URL@ stopped by @FILTER@: @REASON@</p>");
    Entry e{"Blocked", "blocked.html", 403};
    e.profiles = "staff";
    configure({e}, dir.path());
    c_.variables["FILTER"] = "url-filtering";
    c_.variables["REASON"] = "<script>";

    c_.profiles = {"staff"};
    int code = -1;
    std::unique_ptr<Filebuf> b = section_->get(&c_, "blocked", &code);
    ASSERT_TRUE(b);
    // The file is read from the template directory and parsed as text/html, so the values are
    // inserted HTML-escaped and REASON's "<script>" arrives as entities.
    EXPECT_EQ(text_of(*b), "<p>http://www.example.com:80/a/b.html stopped by url-filtering: &lt;script&gt;</p>");
    EXPECT_EQ(b->type, "text/html");
    EXPECT_EQ(code, 403);

    // The entry's code 403 overrides the 200 the caller passes.
    Response r = send("blocked", 200);
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(r.body, "<p>http://www.example.com:80/a/b.html stopped by url-filtering: &lt;script&gt;</p>");

    // A request outside the entry's profiles gets the built-in page and the
    // caller's status.
    c_.profiles = {"guest"};
    code = -1;
    b = section_->get(&c_, "blocked", &code);
    ASSERT_TRUE(b);
    EXPECT_NE(text_of(*b).find("<title>Page Blocked</title>"), std::string::npos);
    EXPECT_EQ(code, -1);
    r = send("blocked", 200);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
}

// Entries for one name are tried in configuration order, skipping disabled ones, and the first
// whose profile conditions hold supplies the page; the last entry has no conditions and catches
// the rest.
TEST_F(TemplatesTest, EntryChoiceFollowsProfilesAndOrder) {
    vtest::TempDir dir;
    dir.write("one", "one");
    dir.write("two", "two");
    dir.write("three", "three");
    Entry off{"page", "one"};
    off.enabled = false;
    Entry not_guest{"page", "two"};
    not_guest.profiles = "!guest";
    Entry ldap{"page", "three"};
    ldap.ldapprofiles = "sales";
    configure({off, not_guest, ldap, Entry{"page", "one"}}, dir.path());

    struct Case {
        const char* what;
        std::vector<std::string> profiles;
        std::vector<std::string> ldap;
        std::string expected;
    };
    // Trace for the third case: with no profiles, "!guest" fails rather than holds, the LDAP entry
    // needs "sales", and only the unconditioned last entry is left, so the page is "one".
    const Case cases[] = {
        {"disabled entry skipped, negated profile holds", {"staff"}, {}, "two"},
        {"negated profile refuses, LDAP profile admits", {"guest"}, {"sales"}, "three"},
        {"negated list with no profiles fails", {}, {}, "one"},
        {"nothing but the catch-all", {"guest"}, {"it"}, "one"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        c_.profiles = k.profiles;
        c_.ldap_profiles = k.ldap;
        EXPECT_EQ(page("page"), k.expected);
    }
}

TEST_F(TemplatesTest, EntryWithoutFileKeepsBuiltInPageWithItsStatus) {
    // An entry with no file keeps the built-in page but still supplies its status, which also ends
    // up in the connection's log record.
    configure({Entry{"noaccess", "", 403}});
    Response r = send("noaccess", 200);
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_NE(r.body.find("<title>Access denied</title>"), std::string::npos);
    EXPECT_EQ(c_.log.status, 403);
}

TEST_F(TemplatesTest, EntryForUnknownNameWithoutFileGivesNoPage) {
    // With no file and no built-in page of that name there is nothing to serve, and the entry's
    // 401 is not reported either.
    configure({Entry{"password", "", 401}});
    int code = -1;
    EXPECT_FALSE(section_->get(&c_, "password", &code));
    EXPECT_EQ(code, -1);
}

TEST_F(TemplatesTest, FileEntryOptions) {
    vtest::TempDir dir;
    dir.write("p.txt", "value @X@ and @@");
    c_.variables["X"] = "<b>";
    struct Case {
        const char* what;
        std::string mimetype;
        bool parse;
        std::string body;
        std::optional<std::string> type;
    };
    // The mimetype decides escaping: text/html and an empty type escape values, while text/plain
    // keeps them raw. An empty type leaves the buffer with no type and is sent as text/plain.
    // parse false serves the file exactly as written, "@@" included.
    const Case cases[] = {
        {"parsed html", "text/html", true, "value &lt;b&gt; and @", "text/html"},
        {"parsed plain text keeps values raw", "text/plain", true, "value <b> and @", "text/plain"},
        {"no type: escaped, sent as text/plain", "", true, "value &lt;b&gt; and @", std::nullopt},
        {"not parsed", "text/html", false, "value @X@ and @@", "text/html"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Entry e{"page", "p.txt", 202, k.mimetype};
        e.parse = k.parse;
        configure({e}, dir.path());
        std::unique_ptr<Filebuf> b = section_->get(&c_, "page");
        ASSERT_TRUE(b);
        EXPECT_EQ(text_of(*b), k.body);
        EXPECT_EQ(b->type, k.type);
        Response r = send("page", 200);
        // 202 goes out with the reason text "Unknown", and the entry's code again replaces the
        // caller's 200.
        EXPECT_EQ(r.status_line, "HTTP/1.1 202 Unknown");
        EXPECT_EQ(r.headers["Content-Type"], k.type.value_or("text/plain"));
        EXPECT_EQ(r.body, k.body);
    }
}

TEST_F(TemplatesTest, MissingOrEscapingFileGivesEmptyPageWithEntryStatus) {
    vtest::TempDir dir;
    dir.write("secret", "do not serve");
    vtest::TempDir other;
    other.write("readable", "absolute ok");
    // An empty subdirectory serves as the template directory, so "../secret" would reach a real
    // file one level up if it were followed.
    std::string tpl = dir.file("tpl");
    ASSERT_EQ(mkdir(tpl.c_str(), 0755), 0);

    struct Case {
        const char* what;
        std::string file;
        std::string body;
    };
    // Every case still yields a page carrying the entry's 451 status, empty unless the file can be
    // read; only the absolute name configured outside the directory is served.
    const Case cases[] = {
        {"missing file", "nothere.html", ""},
        {"parent directory", "../secret", ""},
        {"parent directory inside the name", "sub/../../secret", ""},
        {"directory instead of a file", ".", ""},
        {"absolute name configured", other.file("readable"), "absolute ok"},
        {"over-long name", std::string(300, 'a'), ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        configure({Entry{"blocked", k.file, 451, "text/html"}}, tpl);
        int code = -1;
        std::unique_ptr<Filebuf> b = section_->get(&c_, "blocked", &code);
        ASSERT_TRUE(b) << "the entry supplies a page even when its file fails";
        EXPECT_EQ(text_of(*b), k.body);
        EXPECT_EQ(code, 451);
        Response r = send("blocked", 200);
        EXPECT_EQ(r.status_line.substr(0, 12), "HTTP/1.1 451");
        EXPECT_EQ(r.headers["Content-Length"], std::to_string(k.body.size()));
        EXPECT_EQ(r.body, k.body);
    }
    // At least one of the escaping names must have been logged as leaving the directory.
    EXPECT_TRUE(logged("leaves the template directory"));
}

TEST_F(TemplatesTest, ProgramAndUnknownTypesGiveNoPage) {
    for (const char* type : {"program", "bogus"}) {
        SCOPED_TRACE(type);
        // "program" is a recognised type and "bogus" is not, yet neither yields a page; send()
        // then writes nothing and returns false.
        configure({Entry{"blocked", "/bin/echo hello", 403, "", type}});
        int code = -1;
        EXPECT_FALSE(section_->get(&c_, "blocked", &code));
        EXPECT_EQ(code, -1);
        bool result = true;
        Response r = send("blocked", 200, &result);
        EXPECT_FALSE(result);
        EXPECT_EQ(r.raw, "");
    }
}

TEST_F(TemplatesTest, ConfiguredStyleSheetGoesIntoPagesUnscanned) {
    vtest::TempDir dir;
    dir.write("site.css", "<style>@media print { .x { color: red } }</style>");
    // A configured interface.css with parse off goes into each page as written, so "@media" is not
    // read as a reference, while the page's own references are still filled in.
    Entry css{"interface.css", "site.css", 200, "text/css"};
    css.parse = false;
    configure({css}, dir.path());
    std::string p = page("nofile");
    EXPECT_NE(p.find("<style>@media print { .x { color: red } }</style><title>File not found</title>"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("/a/b.html not found"), std::string::npos);
}

// ---------------------------------------------------------------- Sending

TEST_F(TemplatesTest, SendBlockedWithoutEntry) {
    // A keepalive of 1 on a non-transparent connection asks for "Proxy-Connection: keep-alive".
    c_.client_keepalive = 1;
    bool result = false;
    Response r = send("blocked", 200, &result);
    EXPECT_TRUE(result);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.headers["X-Template"], "blocked");
    EXPECT_EQ(r.headers["Content-Type"], "text/html");
    EXPECT_EQ(r.headers["Cache-Control"], "no-cache");
    EXPECT_EQ(r.headers["Content-Length"], std::to_string(r.body.size()));
    EXPECT_EQ(r.headers["Proxy-Connection"], "keep-alive");
    EXPECT_EQ(r.headers["X-ClientID"], "41");
    EXPECT_NE(r.body.find("http://www.example.com:80/a/b.html is blocked"), std::string::npos);
    EXPECT_EQ(r.body, page("blocked"));

    // send() also fills the connection's log record with the size, status and type of what was
    // sent, alongside these fixed codes and peer name.
    EXPECT_EQ(c_.log.cache_code, 2);
    EXPECT_EQ(c_.log.peer_code, 1);
    EXPECT_EQ(c_.log.peer_host, "velostrim");
    EXPECT_EQ(c_.log.size, r.body.size());
    EXPECT_EQ(c_.log.status, 200);
    EXPECT_EQ(c_.log.mime, "text/html");
    EXPECT_TRUE(logged("[IP:192.0.2.7] sent blocked"));
}

TEST_F(TemplatesTest, ConnectionManagementFollowsClientKeepalive) {
    struct Case {
        int keepalive;
        bool transparent;
        const char* header;
        const char* value;  // null: no such line
    };
    // Transparent connections use Connection and proxied ones Proxy-Connection, and never both; 1
    // sends keep-alive, 0 sends close, and -1 sends neither line.
    const Case cases[] = {
        {1, false, "Proxy-Connection", "keep-alive"},
        {0, false, "Proxy-Connection", "close"},
        {1, true, "Connection", "keep-alive"},
        {0, true, "Connection", "close"},
        {-1, false, "Proxy-Connection", nullptr},
        {-1, true, "Connection", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.keepalive << " " << k.transparent);
        c_.client_keepalive = k.keepalive;
        c_.flags = k.transparent ? CONN_TRANSPARENT : 0;
        Response r = send("noaccess", 200);
        if (k.value)
            EXPECT_EQ(r.headers[k.header], k.value);
        else
            EXPECT_EQ(r.headers.count(k.header), 0u);
        EXPECT_EQ(r.headers.count(k.transparent ? "Proxy-Connection" : "Connection"), 0u);
    }
}

TEST_F(TemplatesTest, SendEmptyAndHead) {
    // The status line carries the status passed in, 404 here; the empty page goes out as
    // text/plain with length 0.
    Response r = send("empty", 404);
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r.headers["Content-Type"], "text/plain");
    EXPECT_EQ(r.headers["Content-Length"], "0");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(c_.log.mime, "text/plain");

    // For HEAD the header still announces the page's 43 bytes, but no body follows.
    c_.flags = CONN_HEAD;
    r = send("tinygif", 200);
    EXPECT_EQ(r.headers["Content-Type"], "image/gif");
    EXPECT_EQ(r.headers["Content-Length"], "43");
    EXPECT_EQ(r.body, "") << "a HEAD request gets the header only";
}

TEST_F(TemplatesTest, SendWithoutUsableClientSendsNothing) {
    bool result = true;
    // An unknown name sends nothing and returns false.
    Response r = send("unknownname", 200, &result);
    EXPECT_FALSE(result);
    EXPECT_EQ(r.raw, "");

    // CONN_NOCLIENT stops send() before anything is written, and the log record stays unfilled.
    c_.flags = CONN_NOCLIENT;
    r = send("blocked", 200, &result);
    EXPECT_FALSE(result);
    EXPECT_EQ(r.raw, "");
    EXPECT_EQ(c_.log.status, 0) << "no record filled";

    c_.flags = 0;
    c_.client.reset();
    // With no client socket, or no connection at all, send() returns false.
    EXPECT_FALSE(section_->send("blocked", &c_, 200));
    EXPECT_FALSE(section_->send("blocked", nullptr, 200));

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    c_.client = std::make_unique<Socket>(fds[0]);
    c_.client->failed = true;
    EXPECT_FALSE(section_->send("blocked", &c_, 200));
    c_.client.reset();
    char byte;
    // read() returns 0, end of stream, only if send() wrote nothing to a socket already marked
    // failed before the reset closed it.
    EXPECT_EQ(read(fds[1], &byte, 1), 0);
    close(fds[1]);
}

TEST_F(TemplatesTest, PeerGoneMarksClientFailed) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The peer is closed before sending, so the first write of the headers fails.
    close(fds[1]);
    c_.client = std::make_unique<Socket>(fds[0]);
    EXPECT_FALSE(section_->send("blocked", &c_, 200));
    // The failure is recorded on both the socket and the connection flags, and the log names the
    // client address.
    EXPECT_TRUE(c_.client->failed);
    EXPECT_TRUE(c_.flags & CONN_FAILED);
    EXPECT_TRUE(logged("failed to send the headers to 192.0.2.7"));
}

}  // namespace

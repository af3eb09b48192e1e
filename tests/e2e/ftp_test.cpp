// The FTP gateway as a browser and an FTP server see it: the real server
// between a raw client and either a private vsftpd or a scripted FTP server
// that misbehaves on purpose.
#include <gtest/gtest.h>

#include <strings.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ftp_peers.h"
#include "http_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::Response;
using vtest::ScriptedFtp;
using vtest::VsftpdPeer;

// Every log category, debug included.
const std::string ALL_LEVELS = "268435455";

// `sections`: more sections of the configuration.
std::string config_text(bool passive, int timeout, const std::string& sections = "") {
    return vtest::loopback_access_xml() + vtest::general_settings_xml() +
           vtest::SectionXml("ftp")
               .set({{"passive", passive}, {"timeout", timeout}, {"ftpuser", "anonymous"}, {"ftppassword", "proxy@"}})
               .xml() +
           sections;
}

// The server under test with both access logs and a full error log.
class Proxy : public vtest::ProxyUnderTest {
public:
    // `timeout`: the FTP time-out in seconds; `sections`: more sections.
    explicit Proxy(bool passive = true, int timeout = 30, const std::string& sections = "")
        : ProxyUnderTest(config_text(passive, timeout, sections),
                         vtest::ProxyOptions{.args = {"-d", ALL_LEVELS}, .error_log_file = true}) {}
    std::string error_log() const { return error_log_file(); }
};

std::string get(const std::string& url, const std::string& method = "GET") {
    return method + " " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::size_t count(const std::vector<std::string>& list, const std::string& item) {
    std::size_t n = 0;
    for (const std::string& s : list) n += s == item;
    return n;
}

// 2021-06-01 12:00:00 UTC: old enough for a listing to show the year.
constexpr time_t JUNE_2021 = 1622548800;

// ---------------------------------------------------------------- against vsftpd

TEST(FtpVsftpd, FilesListingsAndRedirects) {
    if (!vtest::vsftpd_available()) GTEST_SKIP() << "vsftpd or pam_wrapper is not installed";
    VsftpdPeer ftp;
    ASSERT_TRUE(ftp.started());
    const std::string big = vtest::random_bytes(300000, 7);
    ftp.put("pub/big.bin", big, JUNE_2021);
    ftp.put("pub/hello.txt", "hello anonymous\n");
    ftp.put("pub/with space.txt", "spaced out\n");
    ftp.symlink("hello.txt", "pub/link.txt");
    ftp.put("pub/a\"<b>.txt", "quoted\n");
    ftp.put("pub/sub/inner.txt", "inner\n");
    Proxy proxy;
    // One client connection for every request: each runs after the one
    // before has given its control connection back to the pool.
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    auto fetch = [&](const std::string& path) {
        conn->send(get(ftp.url(path)));
        return vtest::read_response(*conn);
    };

    struct File {
        const char* name;
        std::string path;
        std::string body;
        std::string last_modified;  // empty: not checked
    } files[] = {
        {"binary, old enough to show the year", "/pub/big.bin", big, "Tue, 01 Jun 2021 00:00:00 GMT"},
        {"a name with a space", "/pub/with%20space.txt", "spaced out\n", ""},
        {"a symbolic link, sized by its target", "/pub/link.txt", "hello anonymous\n", ""},
        {"a name with quotes and angle brackets", "/pub/a%22%3Cb%3E.txt", "quoted\n", ""},
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        Response r = fetch(f.path);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == f.body) << r.body.size() << " bytes";
        EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(f.body.size()));
        if (!f.last_modified.empty()) {
            EXPECT_EQ(r.header("Last-Modified").value_or(""), f.last_modified);
        } else {
            EXPECT_TRUE(r.header("Last-Modified"));
        }
    }

    // A directory named without its slash is redirected to it.
    Response redirect = fetch("/pub");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.header("Location").value_or(""), "/pub/");

    Response listing = fetch("/pub/");
    ASSERT_EQ(listing.status, 200);
    EXPECT_EQ(listing.header("Content-Type").value_or(""), "text/html");
    const std::string& page = listing.body;
    EXPECT_TRUE(has(page, "<title>Directory listing for ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/pub/"));
    for (const char* href : {"./big.bin", "./hello.txt", "./with%20space.txt", "./link.txt", "./sub/",
                             "./a%22%3cb%3e.txt"})
        EXPECT_TRUE(has(page, std::string("<a href=\"") + href + "\">")) << href;
    EXPECT_TRUE(has(page, "value=\"a&quot;&lt;b&gt;.txt\""));
    EXPECT_TRUE(has(page, ">a&quot;&lt;b&gt;.txt</a>"));
    EXPECT_FALSE(has(page, "a\"<b>")) << "a file name became markup";
    EXPECT_TRUE(has(page, "<td>DIR</td>"));

    // Sorted by size on request: the largest first, or last.
    for (const char* order : {"descending", "ascending"}) {
        SCOPED_TRACE(order);
        Response sorted = fetch(std::string("/pub/?order=") + order + "&field=size");
        std::size_t largest = sorted.body.find("./big.bin");
        std::size_t smaller = sorted.body.find("./hello.txt");
        ASSERT_NE(largest, std::string::npos);
        ASSERT_NE(smaller, std::string::npos);
        EXPECT_EQ(largest < smaller, std::string(order) == "descending");
    }

    Response missing = fetch("/pub/nothere.txt");
    EXPECT_EQ(missing.header("X-Template").value_or(""), "nofile");
    EXPECT_TRUE(has(missing.body, "not found"));

    std::vector<std::string> records = proxy.wait_records(9);
    ASSERT_EQ(records.size(), 9u);
    EXPECT_TRUE(has(records[0], "TCP_MISS/200 300000 GET " + ftp.url("/pub/big.bin") + " ")) << records[0];
    EXPECT_TRUE(has(records[4], "/302 0 GET " + ftp.url("/pub") + " ")) << records[4];
    EXPECT_TRUE(has(records[5], "/200 ")) << records[5];
    EXPECT_TRUE(has(records[8], "/404 ")) << records[8];
    // The control connection of one request serves the next: one login.
    EXPECT_EQ(count(ftp.commands(), "USER anonymous"), 1u);
}

TEST(FtpVsftpd, ActiveDataConnections) {
    if (!vtest::vsftpd_available()) GTEST_SKIP() << "vsftpd or pam_wrapper is not installed";
    VsftpdPeer ftp;
    ASSERT_TRUE(ftp.started());
    const std::string big = vtest::random_bytes(200000, 9);
    ftp.put("pub/big.bin", big);
    Proxy proxy(false);

    Response file = vtest::proxy_request(proxy.port(), get(ftp.url("/pub/big.bin")));
    EXPECT_EQ(file.status, 200);
    EXPECT_TRUE(file.body == big) << file.body.size() << " bytes";
    Response listing = vtest::proxy_request(proxy.port(), get(ftp.url("/pub/")));
    EXPECT_TRUE(has(listing.body, "<a href=\"./big.bin\">"));
    std::vector<std::string> commands = ftp.commands();
    EXPECT_EQ(count(commands, "PASV"), 0u);
    EXPECT_EQ(count(commands, "LIST"), 2u);
}

std::size_t retrievals(const VsftpdPeer& ftp) {
    std::size_t n = 0;
    for (const std::string& c : ftp.commands()) n += c.rfind("RETR", 0) == 0;
    return n;
}

// Anonymous downloads are kept in the cache; a copy is checked against the
// listing's date before it is served again (without a refresh rule every
// copy is stale), and a file changed since is fetched anew.
TEST(FtpVsftpd, AnonymousFilesAreCachedAndValidatedByTheListing) {
    if (!vtest::vsftpd_available()) GTEST_SKIP() << "vsftpd or pam_wrapper is not installed";
    VsftpdPeer ftp;
    ASSERT_TRUE(ftp.started());
    ftp.put("pub/kept.txt", "first version\n", JUNE_2021);
    Proxy proxy;
    const std::string url = ftp.url("/pub/kept.txt");
    Response miss = vtest::proxy_request(proxy.port(), get(url));
    EXPECT_EQ(miss.body, "first version\n");
    EXPECT_TRUE(has(miss.header("X-Cache").value_or(""), "MISS")) << miss.head;
    Response validated = vtest::proxy_request(proxy.port(), get(url));
    EXPECT_EQ(validated.body, "first version\n");
    EXPECT_TRUE(has(validated.header("X-Cache").value_or(""), "HIT")) << validated.head;
    EXPECT_EQ(retrievals(ftp), 1u);

    ftp.put("pub/kept.txt", "second version\n", JUNE_2021 + 86400);
    Response changed = vtest::proxy_request(proxy.port(), get(url));
    EXPECT_EQ(changed.body, "second version\n");
    EXPECT_EQ(retrievals(ftp), 2u);
    std::vector<std::string> records = proxy.wait_records(3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(has(records[0], " TCP_MISS/200 ")) << records[0];
    EXPECT_TRUE(has(records[1], " TCP_REFRESH_HIT/200 ")) << records[1];
    EXPECT_TRUE(has(records[2], " TCP_REFRESH_MISS/200 ")) << records[2];
    EXPECT_TRUE(has(proxy.error_log(), "ftp: [IP:127.0.0.1] validated: ")) << proxy.error_log();
}

// A download quota reaches FTP files: one that fits what is left passes
// whole, a longer one gets the "downloadlimit" page before any RETR.
TEST(FtpVsftpd, TheDownloadQuotaRefusesAFileTooLongBeforeFetchingIt) {
    if (!vtest::vsftpd_available()) GTEST_SKIP() << "vsftpd or pam_wrapper is not installed";
    VsftpdPeer ftp;
    ASSERT_TRUE(ftp.started());
    ftp.put("pub/one.txt", "first version\n", JUNE_2021);
    ftp.put("pub/two.txt", "second version\n", JUNE_2021);
    const std::string limits = vtest::SectionXml("limits")
                                   .set("enabled", true)
                                   .entry("limit", {{"downloadquota", "20"}})
                                   .xml();
    Proxy proxy(true, 30, limits);
    Response one = vtest::proxy_request(proxy.port(), get(ftp.url("/pub/one.txt")));
    EXPECT_EQ(one.body, "first version\n");
    // The download is counted once its request has finished, a moment
    // after its record is written.
    proxy.wait_records(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Response two = vtest::proxy_request(proxy.port(), get(ftp.url("/pub/two.txt")));
    EXPECT_TRUE(has(two.body, "Download transfer limit exceeded")) << two.body;
    EXPECT_EQ(retrievals(ftp), 1u);
    std::vector<std::string> records = proxy.wait_records(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(has(records[1], " TCP_DENIED/403 ")) << records[1];
}

TEST(FtpVsftpd, LoginWithTheUrlsCredentials) {
    if (!vtest::vsftpd_available()) GTEST_SKIP() << "vsftpd or pam_wrapper is not installed";
    VsftpdPeer ftp;
    ASSERT_TRUE(ftp.started());
    ftp.put_user("alice", "alice.txt", "alice's file\n");
    Proxy proxy;

    // One client connection: the session logged in with the right password
    // must not serve a password that differs from it in case.
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    struct Step {
        const char* credentials;
        int logins;  // USER commands the server has seen afterwards
        bool admitted;
    } steps[] = {
        {"alice:secret", 1, true},
        {"alice:secret", 1, true},
        {"alice:SECRET", 2, false},
        {"alice:wrong", 3, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.credentials);
        ASSERT_TRUE(conn->send(get(ftp.url("/alice.txt", s.credentials))));
        Response r = vtest::read_response(*conn);
        ASSERT_TRUE(r.complete) << r.head;
        if (s.admitted) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "alice's file\n");
        } else {
            EXPECT_EQ(r.header("X-Template").value_or(""), "badauth");
        }
        EXPECT_EQ(count(ftp.commands(), "USER alice"), static_cast<std::size_t>(s.logins));
    }
    std::vector<std::string> records = proxy.wait_records(4);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(has(records[1], "/200 13 GET ")) << records[1];
    EXPECT_TRUE(has(records[2], "/530 ")) << records[2];
    EXPECT_TRUE(has(records[3], "/530 ")) << records[3];
    // No password reaches the error log.
    std::string log = proxy.error_log();
    EXPECT_TRUE(has(log, "FTP: sending password: *"));
    for (const char* secret : {"secret", "SECRET", "wrong"}) EXPECT_FALSE(has(log, secret)) << secret;
}

TEST(FtpVsftpd, LineBreaksInTheRequestSendNothing) {
    if (!vtest::vsftpd_available()) GTEST_SKIP() << "vsftpd or pam_wrapper is not installed";
    VsftpdPeer ftp;
    ASSERT_TRUE(ftp.started());
    ftp.put("pub/hello.txt", "hello anonymous\n");
    Proxy proxy;
    const std::string host = "127.0.0.1:" + std::to_string(ftp.port());
    const std::vector<std::string> urls = {
        "ftp://anonymous%0d%0aDELE%20hello.txt:y@" + host + "/pub/",
        "ftp://anonymous:y%0aDELE%20hello.txt@" + host + "/pub/",
        "ftp://" + host + "/pub/%0d%0aDELE%20hello.txt",
        "ftp://" + host + "/pub/hello.txt%00",
        "ftp://" + host + "/pub/?action=mkdir&argument=x%0d%0aDELE%20hello.txt",
        "ftp://" + host + "/pub/?action=delete&filename=x%0aDELE%20hello.txt",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        Response r = vtest::proxy_request(proxy.port(), get(url));
        EXPECT_EQ(r.status, 400) << r.head;
    }
    std::vector<std::string> records = proxy.wait_records(urls.size());
    for (const std::string& record : records) EXPECT_TRUE(has(record, "/400 ")) << record;
    EXPECT_TRUE(ftp.commands().empty()) << ftp.log();

    // The server was listening all along: a proper request's login is the
    // first command it sees.
    Response ok = vtest::proxy_request(proxy.port(), get(ftp.url("/pub/hello.txt")));
    EXPECT_EQ(ok.body, "hello anonymous\n");
    std::vector<std::string> commands = ftp.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "USER anonymous");
    for (const std::string& c : commands) EXPECT_FALSE(has(c, "DELE") || has(c, "MKD")) << c;
}

// ---------------------------------------------------------------- against a scripted server

const std::string PUB_LISTING =
    "total 8\r\n"
    "-rw-r--r--    1 0        0               5 Mar 04  2020 f.txt\r\n"
    "-rw-r--r--    1 0        0             100 Mar 04  2020 short.bin\r\n";

ScriptedFtp::Script script() {
    ScriptedFtp::Script s;
    s.listings["/"] = "";
    s.listings["/pub/"] = PUB_LISTING;
    s.files["/pub/f.txt"] = "hello";
    s.files["/pub/short.bin"] = std::string(50, 's');
    return s;
}

TEST(FtpScripted, PassiveAddressIgnoredAndLoginWithoutPassword) {
    ScriptedFtp::Script s = script();
    // A server naming another host for the data connection: the proxy
    // connects to the control connection's peer instead (the scripted
    // server listens on 127.0.0.1 only).
    s.pasv_address = "127,0,0,2";
    // Logged in on the user name alone.
    s.user_reply = "230 Welcome";
    ScriptedFtp ftp(s);
    Proxy proxy;
    Response r = vtest::proxy_request(proxy.port(), get(ftp.url("/pub/f.txt")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    std::vector<std::string> commands = ftp.commands();
    EXPECT_EQ(count(commands, "RETR /pub/f.txt"), 1u);
    for (const std::string& c : commands) EXPECT_NE(c.rfind("PASS", 0), 0u) << "a password after 230";
}

TEST(FtpScripted, ADeadPooledSessionIsReplaced) {
    ScriptedFtp::Script s = script();
    // One request's worth: USER PASS TYPE CWD CWD PASV LIST PASV RETR.
    s.commands_per_session = 9;
    ScriptedFtp ftp(s);
    Proxy proxy;
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(conn->send(get(ftp.url("/pub/f.txt"))));
        Response r = vtest::read_response(*conn);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello");
    }
    // The second request found the pooled session gone at TYPE and logged
    // in again.
    std::vector<std::string> commands = ftp.commands();
    EXPECT_EQ(count(commands, "TYPE I"), 3u);
    EXPECT_EQ(count(commands, "USER anonymous"), 2u);
}

TEST(FtpScripted, ShortTransferClosesTheClientConnection) {
    ScriptedFtp ftp(script());
    Proxy proxy;
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(get(ftp.url("/pub/short.bin"))));
    std::optional<std::string> head = conn->read_header(10s);
    ASSERT_TRUE(head);
    EXPECT_TRUE(has(*head, "Content-Length: 100\r\n")) << *head;
    std::string body = conn->pending() + conn->read_to_close(10s);
    EXPECT_EQ(body, std::string(50, 's'));
    EXPECT_TRUE(conn->closed_within(1s)) << "a short body left the connection open";
}

TEST(FtpScripted, FailuresAnswerWithTheirPages) {
    struct Case {
        const char* name;
        std::string type_reply;
        std::string big_listing;  // LIST text of "/big/"
        std::string path;
        std::string page;  // X-Template
        std::string record;
    } cases[] = {
        // The FTP time-out is 30 s and the client waits 10 s: an unexpected
        // reply must end the wait at once.
        {"unexpected reply to TYPE", "500 Not understood", "", "/pub/f.txt", "noconnect", " TCP_MISS/503 "},
        {"listing beyond the cap", "200 ok", std::string(4 * 1024 * 1024 + 4096, 'x'), "/big/", "badresponse",
         " TCP_MISS/503 "},
        {"file missing", "200 ok", "", "/pub/none.txt", "nofile", " TCP_MISS/404 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtp::Script s = script();
        s.type_reply = c.type_reply;
        s.listings["/big/"] = c.big_listing;
        ScriptedFtp ftp(s);
        Proxy proxy;
        Response r = vtest::proxy_request(proxy.port(), get(ftp.url(c.path)), 10s);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.header("X-Template").value_or(""), c.page);
        std::vector<std::string> records = proxy.wait_records(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(has(records[0], c.record)) << records[0];
    }
}

// A failure whose page cannot be made (its template's program writes
// nothing) is still answered: its status, bare, and the connection closes.
TEST(FtpScripted, AFailureWithoutItsPageGetsItsStatusBare) {
    ScriptedFtp ftp(script());
    const std::string templates =
        "  <templates><path></path><template><enabled>true</enabled><comment></comment>"
        "<ldapprofiles></ldapprofiles><profiles></profiles><name>nofile</name><file>true</file>"
        "<mimetype>text/html</mimetype><code>200</code><type>program</type><parse>false</parse></template>"
        "</templates>\n";
    Proxy proxy(true, 30, templates);
    auto conn = vtest::connect_local(proxy.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(get(ftp.url("/pub/none.txt"))));
    Response r = vtest::read_response(*conn, false, 10s);
    ASSERT_TRUE(r.complete) << "no answer: " << r.head;
    EXPECT_EQ(r.status, 404) << r.head;
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(conn->closed_within(5s)) << "the client connection stayed open without an answer";
    std::vector<std::string> records = proxy.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(has(records[0], " TCP_MISS/404 ")) << records[0];
}

// The listing's file operations act only on a form posted from the listing
// itself: any other page could make the browser send the same request.
TEST(FtpScripted, FileOperationsOnlyFromAFormPostedByTheListing) {
    ScriptedFtp ftp(script());
    Proxy proxy;
    const std::string server = "127.0.0.1:" + std::to_string(ftp.port());
    const std::string listing = "ftp://" + server + "/pub/";
    const std::string form = "filename=f.txt&action=delete&argument=";
    struct Case {
        const char* name;
        std::string method;
        std::string url;
        std::string referer;  // empty: none
        std::string origin;   // empty: none
        std::string body;
        bool deletes;
    } cases[] = {
        {"a GET naming the operation", "GET", listing + "?action=delete&filename=f.txt", listing, "", "", false},
        {"posted without a Referer", "POST", listing, "", "", form, false},
        {"posted from another site", "POST", listing, "http://evil.example/ftp.html", "", form, false},
        {"posted from another site that names the listing as Referer", "POST", listing, listing,
         "http://evil.example", form, false},
        {"posted from an opaque origin", "POST", listing, listing, "null", form, false},
        {"posted from another directory of the server", "POST", listing, "ftp://" + server + "/other/", "", form,
         false},
        {"posted from the same directory on another port", "POST", listing, "ftp://127.0.0.1:1/pub/", "", form,
         false},
        {"posted from the listing, the operation only in the query", "POST",
         listing + "?action=delete&filename=f.txt", listing, "", "order=ascending&field=name", false},
        {"posted from the listing", "POST", listing, listing, "", form, true},
        // The browser sends neither the URL's credentials nor, in the
        // Origin, a path; the listing may have been sorted.
        {"posted from the listing of a URL with credentials", "POST", "ftp://anonymous:pw@" + server + "/pub/",
         listing + "?order=descending&field=size", "ftp://" + server, form, true},
    };
    std::size_t deleted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = c.method + " " + c.url + " HTTP/1.1\r\nHost: " + server + "\r\n";
        if (!c.referer.empty()) request += "Referer: " + c.referer + "\r\n";
        if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
        if (c.method == "POST")
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(c.body.size()) + "\r\n";
        request += "\r\n" + c.body;
        Response r = vtest::proxy_request(proxy.port(), request);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(has(r.body, "<a href=\"./f.txt\">")) << "the listing is shown either way";
        EXPECT_TRUE(has(r.body, "method=\"POST\""));
        deleted += c.deletes;
        EXPECT_EQ(count(ftp.commands(), "DELE f.txt"), deleted);
    }
    EXPECT_TRUE(has(proxy.error_log(), "ftp listing request from invalid origin (http://evil.example)"))
        << proxy.error_log();
}

// Every reply, and every listing, is due within the FTP time-out as a
// whole: a server that sends a byte now and then, never finishing, is given
// up all the same (here after 2 s, while it would go on for 45 s).
TEST(FtpScripted, ADribblingServerIsGivenUpAfterTheTimeout) {
    struct Case {
        const char* name;
        std::string reply_to;  // the command whose reply never ends
        bool listing;          // the listing's data never ends
        std::string path;
    } cases[] = {
        {"a reply line that never ends", "CWD", false, "/pub/f.txt"},
        {"a listing that never ends", "", true, "/pub/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtp::Script s = script();
        s.dribble_reply_to = c.reply_to;
        s.dribble_listing = c.listing;
        ScriptedFtp ftp(s);
        Proxy proxy(true, 2);
        Response r = vtest::proxy_request(proxy.port(), get(ftp.url(c.path)), 15s);
        ASSERT_TRUE(r.complete) << "no answer while the server dribbled";
        EXPECT_EQ(r.header("X-Template").value_or(""), "noconnect");
        // The proxy closed the dribbling connection, not the server.
        EXPECT_TRUE(vtest::wait_until([&] { return ftp.dribbles_cut() == 1; }, 5s, "the dribble cut off"));
    }
}

// A listed size no signed 64-bit length holds is no length: the file is
// sent without one, and its bytes arrive.
TEST(FtpScripted, SizesBeyondALengthAreSentWithoutOne) {
    ScriptedFtp::Script s = script();
    s.listings["/huge/"] =
        "-rw-r--r--    1 0        0    9223372036854775808 Mar 04  2020 two63.bin\r\n"
        "-rw-r--r--    1 0        0    18446744073709551615 Mar 04  2020 max.bin\r\n";
    s.files["/huge/two63.bin"] = "not quite 2^63 bytes";
    s.files["/huge/max.bin"] = "nor 2^64 - 1";
    ScriptedFtp ftp(s);
    Proxy proxy;
    for (const char* name : {"two63.bin", "max.bin"}) {
        SCOPED_TRACE(name);
        Response r = vtest::proxy_request(proxy.port(), get(ftp.url(std::string("/huge/") + name)));
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.header("Content-Length")) << r.head;
        EXPECT_TRUE(r.header("Last-Modified")) << r.head;
        EXPECT_EQ(r.body, s.files.at(std::string("/huge/") + name));
    }
}

// What the server sends, and what the client asks for, reaches the error
// log with its control bytes escaped (no forged lines, no terminal
// sequences); URLs keep their passwords out of it.
TEST(FtpScripted, OutsideTextsReachTheLogEscaped) {
    ScriptedFtp::Script s = script();
    s.greeting = "220 hello\x1b]0;owned\x07";
    s.user_reply = "331 send it\rforged: line";
    s.listings["/pub/"] = PUB_LISTING + "garbage\rforged: entry \x1b[2J\r\n";
    s.files["/pub/\x1b[31mred.txt"] = "red";
    ScriptedFtp ftp(s);
    Proxy proxy;
    const std::string server = "127.0.0.1:" + std::to_string(ftp.port());
    for (const std::string path : {"/pub/", "/pub/%1b[31mred.txt", "/pub/none.txt"}) {
        SCOPED_TRACE(path);
        Response r = vtest::proxy_request(proxy.port(), get("ftp://anonymous:hunter2@" + server + path));
        ASSERT_TRUE(r.complete) << r.head;
    }
    proxy.wait_records(3);
    const std::string log = proxy.error_log();
    EXPECT_TRUE(has(log, "220 hello\\x1b]0;owned\\x07")) << log;
    EXPECT_TRUE(has(log, "331 send it\\x0dforged: line")) << log;
    EXPECT_TRUE(has(log, "unparsable ftp dir entry: garbage\\x0dforged: entry \\x1b[2J")) << log;
    EXPECT_TRUE(has(log, "CWD /pub/\\x1b[31mred.txt")) << log;
    EXPECT_FALSE(has(log, "\x1b")) << "a raw ESC in the log";
    EXPECT_FALSE(has(log, "\rforged")) << "a raw CR in the log";
    EXPECT_FALSE(has(log, "hunter2")) << "a password in the log";
}

}  // namespace

// Configuration synchronisation seen from outside: a slave proxy following
// a master proxy's configuration (a change on the master blocks on the
// slave, the slave's file is written, an unchanged master loads nothing,
// -S / -E choose sections), masters that fail in every way leaving the
// slave and its file untouched, the shared key, and a master reached over
// TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_peers.h"
#include "section_xml.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::ProxyOptions;
using vtest::ProxyUnderTest;
using vtest::Response;

// Host name of the proxy's configuration interface: master_load sends its POST to this host
// through the master's own port.
const std::string INTERFACE = "velostrim.cfg";
// Every category including debug (the sync lines and "already" among them).
const std::string ALL_LEVELS = std::to_string(134217727 | 134217728);
// passes() compares the whole body with this, so only an answer from the origin itself counts as
// passing.
const std::string ORIGIN_BODY = "origin-body";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The search restarts one past each hit, so overlapping occurrences count: "aaa" holds "aa" twice.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Content-Length is taken from the body, 11 for "origin-body", so the proxy can read a complete
// response.
std::string origin_response() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(ORIGIN_BODY.size()) +
           "\r\n\r\n" + ORIGIN_BODY;
}

// The master: its interface open to loopback, with the URL filter on and
// `deny` (a path pattern) as its one deny entry when given.
std::string master_sections(const std::string& deny = "") {
    vtest::SectionXml filter("url-filtering");
    filter.set("enabled", true);
    if (!deny.empty()) filter.entry("deny", {{"file", deny}});
    // The interface is added to the loopback allow list so that a slave can fetch this master's
    // configuration.
    return vtest::general_settings_xml() +
           vtest::loopback_access_xml("", "", std::string(vtest::LOOPBACK_ALLOW) + ",interface") + filter.xml();
}

// No url-filtering section here, so the slave lets every URL through until a copy from the master
// arrives.
std::string slave_sections() { return vtest::general_settings_xml() + vtest::loopback_access_xml(); }

std::vector<std::string> slave_args(int master_port, std::vector<std::string> more = {}) {
    // -d ALL_LEVELS (134217727 | 134217728 = 268435455) is needed for the sync lines the tests
    // wait for; extra options are appended after these.
    std::vector<std::string> args = {"-M", "127.0.0.1:" + std::to_string(master_port), "-I", "1", "-d", ALL_LEVELS};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Whether a GET of `url` through the proxy reaches the origin.
bool passes(int proxy_port, const std::string& url) {
    Response r = vtest::proxy_request(proxy_port, "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
    // An incomplete answer and one with any other body, such as a block page, both count as not
    // passing.
    return r.complete && r.body == ORIGIN_BODY;
}

// Loads `sections` into the running master through its interface.
void master_load(int master_port, const vtest::TempDir& dir, const std::string& sections) {
    // The whole document is written to disk and only its path is posted; an ASSERT failing in this
    // helper returns from the helper alone, and the calling test goes on.
    const std::string file = dir.write("changed.xml", vtest::config_document(sections));
    const std::string form = "filename=" + file + "&overwrite=yes";
    Response loaded = vtest::proxy_request(
        master_port, "POST http://" + INTERFACE + "/load HTTP/1.1\r\nHost: " + INTERFACE + "\r\nReferer: http://" +
                         INTERFACE + "/\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(form.size()) + "\r\n\r\n" + form);
    ASSERT_TRUE(has(loaded.body, "File loaded")) << loaded.body;
}

TEST(ConfigSync, SlaveFollowsTheMasterAndSavesItsFile) {
    vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always(origin_response()));
    const std::string blocked = "http://127.0.0.1:" + std::to_string(origin.port()) + "/blocked/page";
    ProxyUnderTest master(master_sections());
    ASSERT_NE(master.port(), 0);
    // -E network keeps that one section out of every copy.
    ProxyUnderTest slave(slave_sections(), ProxyOptions{slave_args(master.port(), {"-E", "network"})});
    ASSERT_NE(slave.port(), 0);

    // The start-up copy: every section but the excluded one, then the file.
    ASSERT_TRUE(vtest::wait_until([&] { return has(slave.error_log(), "synchronized local configuration file"); },
                                  5s, "the first copy"));
    const std::string first = slave.error_log();
    EXPECT_TRUE(has(first, "syncronizing with 127.0.0.1:" + std::to_string(master.port())));
    EXPECT_TRUE(has(first, "syncronized section: url-filtering"));
    EXPECT_FALSE(has(first, "syncronized section: network"));
    // The master has no deny entry yet, so the blocked URL still passes on the slave after the
    // first copy.
    EXPECT_TRUE(passes(slave.port(), blocked));

    // A change on the master blocks on the slave within a few seconds, and
    // reaches the slave's file.
    vtest::TempDir work;
    master_load(master.port(), work, master_sections("^/blocked/"));
    // The master blocks at once after the load; the slave gets up to 3s to follow.
    EXPECT_FALSE(passes(master.port(), blocked));
    EXPECT_TRUE(vtest::wait_until([&] { return !passes(slave.port(), blocked); }, 3s, "the slave blocking"));
    // The file is written once the sections are loaded, a moment later.
    EXPECT_TRUE(vtest::wait_until(
        [&] { return has(vtest::read_file(slave.dir().file("velostrim.xml")), "^/blocked/"); }, 3s,
        "the copy in the slave's file"));
    // Only paths matching the deny pattern are blocked; others still reach the origin.
    EXPECT_TRUE(passes(slave.port(), "http://127.0.0.1:" + std::to_string(origin.port()) + "/open"));

    // Nothing changed: the next attempts load nothing.
    ASSERT_TRUE(vtest::wait_until([&] { return has(slave.error_log(), "already syncronized with"); }, 3s,
                                  "an attempt that finds nothing new"));
    // Counted once an attempt has found nothing new; after 2.5s the count must not have grown, so
    // no later attempt copied again.
    const std::size_t copies = count(slave.error_log(), "syncronizing with");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(count(slave.error_log(), "syncronizing with"), copies);
}

TEST(ConfigSync, OnlyTheNamedSectionsAreCopied) {
    ProxyUnderTest master(master_sections("^/blocked/"));
    ASSERT_NE(master.port(), 0);
    // The -S list is written as "URL-filtering", yet the log names url-filtering as copied, so
    // names match regardless of case.
    ProxyUnderTest slave(slave_sections(), ProxyOptions{slave_args(master.port(), {"-S", "URL-filtering,access"})});
    ASSERT_NE(slave.port(), 0);
    ASSERT_TRUE(vtest::wait_until([&] { return has(slave.error_log(), "synchronized local configuration file"); },
                                  5s, "the first copy"));
    const std::string log = slave.error_log();
    EXPECT_TRUE(has(log, "syncronized section: url-filtering"));
    EXPECT_TRUE(has(log, "syncronized section: access"));
    EXPECT_FALSE(has(log, "syncronized section: cache"));
    EXPECT_FALSE(has(log, "syncronized section: general"));
}

// A master that fails in some way: the slave keeps its configuration and
// its file byte for byte.
TEST(ConfigSync, AFailingMasterChangesNothing) {
    // One fixed Last-Modified value used for every scripted answer below.
    const std::string now = "Mon, 14 Dec 2026 10:00:00 GMT";
    // A sound URL filter that would block everything, beside a value its
    // field refuses in another section: neither may be taken.
    const std::string mixed = vtest::config_document(
        master_sections(".") + vtest::SectionXml("urlblacklist").set("enabled", true).xml());
    std::string bad = mixed;
    const std::size_t section = bad.find("<urlblacklist>");
    ASSERT_NE(section, std::string::npos);
    const std::size_t value = bad.find("<enabled>true</enabled>", section);
    ASSERT_NE(value, std::string::npos) << bad.substr(section, 300);
    // 23 is the length of "<enabled>true</enabled>" (9 + 4 + 10), so exactly that element is
    // swapped for the refused value.
    bad.replace(value, 23, "<enabled>perhaps</enabled>");
    // Content-Length is passed in separately so that the "cut body" case can announce the full
    // document yet send only its first 200 bytes.
    auto answer = [&](const std::string& status, const std::string& body, std::size_t length) {
        return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nLast-Modified: " + now +
               "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string response;  // empty: the master accepts and never answers
        std::string line;
    } cases[] = {
        {"not found", answer("404 Not Found", "gone", 4), "responded with 404"},
        {"cut body", answer("200 OK", mixed.substr(0, 200), mixed.size()), "No Response from"},
        {"not XML", answer("200 OK", "hello", 5), "invalid data recieved from"},
        {"no date", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
         "Cannot estimate last configuration update of 127.0.0.1"},
        {"bad value", answer("200 OK", bad, bad.size()), "failed to syncronize section: urlblacklist "},
        {"silent", "", "No Response from"},
    };
    // Each case gets its own origin, fake master and slave, so no state carries over from one case
    // to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::ScriptedOrigin origin(vtest::ScriptedOrigin::always(origin_response()));
        // The handler reads one request and then either answers and closes, or, in the silent
        // case, holds the connection until signal() or 12s.
        vtest::ScriptedOrigin fake_master([&](vtest::ScriptedOrigin& self, vtest::Conn& conn, int) {
            if (!self.read_request(conn, 5s)) return;
            if (c.response.empty()) {
                self.wait_signal(12s);  // never answers while the slave runs
                return;
            }
            conn.send(c.response);
            conn.close();
        });
        vtest::TempDir work;
        const std::string perf = work.file("perf.log");
        // -r names a performance log, which the silent case checks for new lines.
        ProxyOptions options{slave_args(fake_master.port(), {"-r", perf})};
        options.start_timeout = 15s;
        ProxyUnderTest slave(slave_sections(), options);
        ASSERT_NE(slave.port(), 0);
        // Snapshot of the slave's file, compared byte for byte once the failures have been logged.
        const std::string file = vtest::read_file(slave.dir().file("velostrim.xml"));
        // Two failures ensure that at least one retry followed the first attempt, and that it
        // failed as well.
        ASSERT_TRUE(vtest::wait_until(
            [&] { return count(slave.error_log(), "failed to syncronize with master") >= 2; }, 12s,
            "two failed attempts"));
        const std::string log = slave.error_log();
        // Only the last 4000 characters of the log are printed on failure.
        EXPECT_TRUE(has(log, c.line)) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        EXPECT_FALSE(has(log, "syncronized section:"));
        EXPECT_EQ(vtest::read_file(slave.dir().file("velostrim.xml")), file);
        EXPECT_TRUE(passes(slave.port(), "http://127.0.0.1:" + std::to_string(origin.port()) + "/page"));
        if (c.response.empty()) {
            // The timers and the performance log go on while the master is silent.
            std::size_t lines = count(vtest::read_file(perf), "\n");
            // At least two new performance-log lines within 6s show the slave's timers are still
            // running while a request to the master hangs.
            EXPECT_TRUE(vtest::wait_until([&] { return count(vtest::read_file(perf), "\n") >= lines + 2; }, 6s,
                                          "performance-log lines"));
        }
        // Releases a handler still waiting in the silent case, so the fake master can shut down
        // before the next case.
        fake_master.signal();
    }
}

TEST(ConfigSync, TheSharedKeyDecidesWhatIsTaken) {
    vtest::TempDir keys;
    const std::string key = keys.write("key", "correct horse battery staple\n");
    const std::string other = keys.write("other", "another key of enough length\n");
    struct Case {
        const char* name;
        std::string master_key, slave_key;
        std::string line;
        bool copied;
    } cases[] = {
        {"same key", key, key, "synchronized local configuration file", true},
        {"other key", key, other, "its signature does not match the shared key", false},
        {"unsigned master", "", key, "it carries no signature", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> master_args;
        // An empty master_key starts the master without -Y, making it the unsigned case; the slave
        // always gets -Y.
        if (!c.master_key.empty()) master_args = {"-Y", c.master_key};
        ProxyUnderTest master(master_sections("^/blocked/"), ProxyOptions{master_args});
        ASSERT_NE(master.port(), 0);
        ProxyUnderTest slave(slave_sections(), ProxyOptions{slave_args(master.port(), {"-Y", c.slave_key})});
        ASSERT_NE(slave.port(), 0);
        ASSERT_TRUE(vtest::wait_until([&] { return has(slave.error_log(), c.line); }, 5s, c.line));
        EXPECT_EQ(has(slave.error_log(), "syncronized section: url-filtering"), c.copied);
        // Whenever the slave has -Y, the unauthenticated-master warning must not appear, whether
        // or not the copy is taken.
        EXPECT_FALSE(has(slave.error_log(), "is not authenticated"));
    }
}

TEST(ConfigSync, AnUnauthenticatedMasterIsWarnedOfAndABadKeyFileStops) {
    ProxyUnderTest master(master_sections());
    ASSERT_NE(master.port(), 0);
    // Without -Y the slave still starts, and the warning is already in its log once the port is
    // known.
    ProxyUnderTest slave(slave_sections(), ProxyOptions{slave_args(master.port())});
    ASSERT_NE(slave.port(), 0);
    EXPECT_TRUE(has(slave.error_log(), "is not authenticated"));

    vtest::TempDir dir;
    const std::string config = dir.write("velostrim.xml", vtest::config_document(slave_sections()));
    vtest::ServerProcess refused({"-f", "-c", config, "-s", vtest::source_path("etc/section.xml"), "-L",
                                  "127.0.0.1:0", "-M", "127.0.0.1:1", "-Y", dir.write("short", "abc\n")});
    EXPECT_NE(refused.wait_exit(10s), 0);
    EXPECT_TRUE(has(refused.out(), "shared key not loaded"));
}

TEST(ConfigSync, AMasterReachedOverTlsHasItsCertificateChecked) {
    vtest::TempDir certs;
    // The test is skipped rather than failed when no certificate can be made.
    if (!vtest::make_test_certificate(certs)) GTEST_SKIP() << "openssl could not make a certificate";
    ProxyUnderTest master(master_sections("^/blocked/"));
    ASSERT_NE(master.port(), 0);
    const int tls_port = vtest::free_port();
    // The nginx front accepts TLS on tls_port and forwards requests under the interface path to
    // the master over plain HTTP.
    vtest::NginxOrigin front("    listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\n    ssl_certificate " +
                             certs.file("cert.pem") + ";\n    ssl_certificate_key " + certs.file("key.pem") +
                             ";\n    location /" + INTERFACE + "/ { proxy_pass http://127.0.0.1:" +
                             std::to_string(master.port()) + "; }\n");
    const std::string at = "https://localhost:" + std::to_string(tls_port);
    struct Case {
        const char* name;
        bool trusted;
        std::string line;
    } cases[] = {
        {"trusted", true, "synchronized local configuration file"},
        {"untrusted", false, "No Response from localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SSL_CERT_FILE is set only while this slave starts and is removed right after, so the
        // untrusted case, and later tests, start without it.
        if (c.trusted) setenv("SSL_CERT_FILE", certs.file("cert.pem").c_str(), 1);
        ProxyUnderTest slave(slave_sections(), ProxyOptions{{"-M", at, "-I", "1", "-d", ALL_LEVELS}});
        unsetenv("SSL_CERT_FILE");
        ASSERT_NE(slave.port(), 0);
        ASSERT_TRUE(vtest::wait_until([&] { return has(slave.error_log(), c.line); }, 5s, c.line));
        // Only the trusted case may copy; with an unverified certificate the slave logs no
        // response and takes nothing.
        EXPECT_EQ(has(slave.error_log(), "syncronized section: url-filtering"), c.trusted);
        EXPECT_FALSE(has(slave.error_log(), "is not authenticated"));
    }
}

}  // namespace

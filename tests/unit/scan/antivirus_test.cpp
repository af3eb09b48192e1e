// The F-Prot, Kaspersky and Sophie members against small scripted daemons
// that speak what the proxy relies on: each a table of answers with what
// the member makes of them (the virus page's variables and the access-log
// record on a virus, a pass otherwise). The daemons also check the
// temporary file they are given: the body exactly, readable by anyone, in
// a directory nobody can list, and gone after the scan. F-Prot's fixed
// ports are taken in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/connection.h"
#include "http/record.h"
#include "http_peers.h"
#include "log_capture.h"
#include "net/filebuf.h"
#include "scan/fprot.h"
#include "scan/kaspersky.h"
#include "scan/sophie.h"
#include "section_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// True when needle occurs anywhere in text; an empty needle always matches, since find of an empty
// string returns 0.
bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// A kaspersky section with one entry for every request, asking the daemon
// at `socket`.
std::string kaspersky_xml(const std::string& socket) {
    return vtest::SectionXml("kaspersky").set({{"enabled", true}, {"socket", socket}}).entry("scan").xml();
}

// An fprot section with one entry for every request: archives five deep
// and the scan flags `flags`.
std::string fprot_xml(const std::string& flags) {
    // The archive depth of 5 and the flags come back in the scan URL's query; with flags
    // "archive,packed" the namespace test expects it to contain "-archive=5%20-packed%20".
    return vtest::SectionXml("fprot")
        .set("enabled", true)
        .entry("scan", {{"archivedepth", 5}, {"scanflags", flags}})
        .xml();
}

// One line from a daemon's client (through the line feed, which is kept).
std::string read_line(vtest::Conn& conn) {
    std::string line;
    // Reads one byte at a time, so nothing past the line feed is taken from the connection, where
    // the next read_line or read_exact still needs it; stops after 4096 bytes without a line feed.
    for (int i = 0; i < 4096; i++) {
        std::string c = conn.read_exact(1, 5s);
        // An empty read, from a closed connection or five seconds of quiet, ends the line with
        // whatever has arrived, possibly nothing.
        if (c.empty()) break;
        line += c;
        if (c == "\n") break;
    }
    return line;
}

// What a scripted daemon saw of the file it was asked about.
struct Seen {
    std::mutex lock;
    std::string path;
    std::string content;
    // True only when both stat calls succeed, the file's permission bits are exactly 0644 and its
    // directory's are exactly 0711, so anyone may read the file and pass through the directory but
    // not list it.
    bool modes_ok = false;
    int requests = 0;

    // Called by a daemon handler while the member waits for the answer, which is when the file
    // must still exist; the stat and the read happen before the lock, which only covers storing
    // the results.
    void file(const std::string& p) {
        struct stat f {}, d {};
        // For "/tmp/a/f" this gives "/tmp/a"; a path with no slash gives the whole path, because
        // rfind returns npos.
        const std::string dir = p.substr(0, p.rfind('/'));
        // Masking with 0777 drops the file-type and special bits, so only the permission bits are
        // compared.
        const bool ok = stat(p.c_str(), &f) == 0 && stat(dir.c_str(), &d) == 0 && (f.st_mode & 0777) == 0644 &&
                        (d.st_mode & 0777) == 0711;
        std::string text = vtest::read_file(p);
        std::lock_guard<std::mutex> g(lock);
        path = p;
        content = text;
        modes_ok = ok;
        requests++;
    }
};

// A connection whose response a member scans, with short time limits.
std::unique_ptr<CONNECTION_T> connection(uint32_t bypass = 0) {
    std::unique_ptr<CONNECTION_T> c(connection_new());
    c->ctimeout = 2;
    c->timeout = 2;
    // The bypass bits are the only field callers vary; BYPASS_ANTIVIRUS here is how the bypass
    // test turns the member off.
    c->bypass = bypass;
    return c;
}

// 51 bytes long (23 for the first line, 28 for the second), which the Sophie TCP case expects as
// "/51" in the announcement and as the exact byte count sent.
const std::string BODY = "the body of a download\nVELOSTRIM-TEST-VIRUS-MARKER\n";

struct Expect {
    bool blocked;
    std::string virus;  // with blocked
    std::string line;   // in the log; empty: no check
};

class StandIns : public vtest::LogCaptureTest {
protected:
    // Scans BODY for a new connection and checks the outcome.
    void scan(AntivirusSection& section, const Expect& want, uint32_t bypass = 0) {
        Filebuf body;
        ASSERT_TRUE(body.Add(BODY));
        std::unique_ptr<CONNECTION_T> c = connection(bypass);
        EXPECT_EQ(section.check_and_block(c.get(), &body), want.blocked) << log_text();
        if (want.blocked) {
            EXPECT_EQ(c->variables["AVSCANNER"], section.scanner_get());
            EXPECT_EQ(c->variables["VIRUSNAME"], want.virus);
            EXPECT_EQ(c->variables["FILTER"], "Antivirus");
            EXPECT_EQ(c->variables["REASON"], want.virus);
            EXPECT_EQ(c->log.filter_name, section.scanner_get());
            EXPECT_EQ(c->log.filter_reason, want.virus);
            EXPECT_EQ(c->log.status, 403);
        } else {
            EXPECT_EQ(c->variables.count("VIRUSNAME"), 0u);
            EXPECT_NE(c->log.status, 403);
        }
        if (!want.line.empty()) {
            EXPECT_TRUE(logged(want.line)) << log_text();
        }
    }

    // Run after the scan has returned: the daemon must have seen BODY byte for byte with the right
    // modes, and both the file and its directory must already be gone. If no request reached the
    // daemon, path and content stay empty and the content check fails.
    void expect_file_handled(Seen& seen) {
        std::lock_guard<std::mutex> g(seen.lock);
        EXPECT_EQ(seen.content, BODY);
        EXPECT_TRUE(seen.modes_ok) << seen.path;
        EXPECT_FALSE(vtest::file_exists(seen.path)) << "left behind: " << seen.path;
        const std::string dir = seen.path.substr(0, seen.path.rfind('/'));
        EXPECT_FALSE(vtest::file_exists(dir)) << "left behind: " << dir;
    }
};

TEST_F(StandIns, Kaspersky) {
    vtest::TempDir dir;
    const std::string path = dir.file("kav.sock");
    struct Case {
        const char* name;
        std::string answer;  // empty: the daemon stays silent
        Expect want;
    } cases[] = {
        {"clean", "201 scanning\r\n220 File is clean\r\n", {false, "", ""}},
        {"infected with a name", "201 scanning\r\n322 EICAR-Test-File /x/y\r\n325 cured\r\n230 infected\r\n",
         {true, "EICAR-Test-File", "detected EICAR-Test-File virus with Kaspersky"}},
        {"infected without a name", "230 infected\r\n", {true, "unknown", "detected unknown virus with Kaspersky"}},
        {"an unknown answer", "201 scanning\r\n599 what\r\n", {false, "", "unknown response from Kaspersky daemon: 599 what"}},
        {"silence", "", {false, "", ""}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        clear_log();
        Seen seen;
        std::string command, quit;
        std::mutex lock;
        // The handler plays one whole session: the command line, the scripted answer, then the
        // closing line. It stores the command only at the end, which is what the wait below looks
        // for.
        vtest::ScriptedOrigin daemon(
            [&](vtest::ScriptedOrigin&, vtest::Conn& conn, int) {
                std::string line = read_line(conn);
                const std::string head = "SCAN xmQPRSTUWabcdefghi ";
                // Requiring more than the prefix plus two characters means at least one character
                // of path; for a line ending "hi /d/f\r\n", the substr drops the prefix and the
                // final CR LF, giving "/d/f".
                if (line.rfind(head, 0) == 0 && line.size() > head.size() + 2)
                    seen.file(line.substr(head.size(), line.size() - head.size() - 2));
                // With no answer, the member must give up on its own time limit, and the checks
                // below still expect it to send QUIT.
                if (!t.answer.empty()) conn.send(t.answer);
                std::string end = read_line(conn);
                std::lock_guard<std::mutex> g(lock);
                command = line;
                quit = end;
            },
            path);
        auto section = vtest::make_section<KasperskySection>();
        vtest::configure(*section, kaspersky_xml(path));
        scan(*section, t.want);
        // The handler may still be finishing after scan returns, so the test waits up to five
        // seconds for the command to be stored before checking it and the file.
        EXPECT_TRUE(vtest::wait_until(
            [&] {
                std::lock_guard<std::mutex> g(lock);
                return !command.empty();
            },
            5s, "the daemon's exchange"));
        std::lock_guard<std::mutex> g(lock);
        EXPECT_TRUE(has(command, "\r\n")) << command;
        // Every case, including silence and the unknown 599 answer, must end the session with
        // QUIT.
        EXPECT_EQ(quit, "QUIT\r\n");
        expect_file_handled(seen);
    }
    // No daemon at all.
    clear_log();
    auto section = vtest::make_section<KasperskySection>();
    // A socket path in the temporary directory that nothing binds, so the connect fails.
    vtest::configure(*section, kaspersky_xml(dir.file("none")));
    scan(*section, {false, "", "connection to Kaspersky daemon failed"});
}

TEST_F(StandIns, Sophie) {
    vtest::TempDir dir;
    const std::string path = dir.file("sophie.sock");
    struct Case {
        const char* name;
        bool tcp;
        std::string ok;      // TCP: the answer to the announcement
        std::string answer;  // empty: silence
        Expect want;
    } cases[] = {
        {"UNIX: infected", false, "", "1:Sophos.Test\n", {true, "Sophos.Test", "detected Sophos.Test virus with Sophie"}},
        {"UNIX: clean", false, "", "0\n", {false, "", "no viruses detected by Sophie"}},
        {"UNIX: an error", false, "", "-1:cannot open\n", {false, "", ""}},
        {"UNIX: silence", false, "", "", {false, "", "error checking file for viruses"}},
        {"TCP: infected", true, "OK\n", "1 Sophos.Tcp\n", {true, "Sophos.Tcp", "detected Sophos.Tcp virus with Sophie"}},
        {"TCP: clean", true, "OK\n", "0\n", {false, "", "No virus Found"}},
        {"TCP: refused", true, "NO\n", "", {false, "", "'OK' not returned from Sophie"}},
    };
    // UNIX answers take the form "1:name" and TCP ones "1 name"; a TCP daemon that answers "NO" to
    // the announcement ends the exchange before any bytes are sent.
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        clear_log();
        Seen seen;
        std::mutex lock;
        std::string announced, received;
        auto handler = [&](vtest::ScriptedOrigin&, vtest::Conn& conn, int) {
            std::string line = read_line(conn);
            if (!t.tcp) {
                // Over UNIX the line is the file's path plus a line feed; dropping the last
                // character gives the path, and a bare line feed is ignored.
                if (line.size() > 1) seen.file(line.substr(0, line.size() - 1));
            } else {
                {
                    std::lock_guard<std::mutex> g(lock);
                    announced = line;
                }
                conn.send(t.ok);
                // Any reply but "OK\n" stops the handler here, so the body is never read, and the
                // member is expected to log that OK was not returned.
                if (t.ok != "OK\n") return;
                // Over TCP the member sends the body itself after the OK, and exactly BODY.size()
                // bytes are read back.
                std::string bytes = conn.read_exact(BODY.size(), 5s);
                std::lock_guard<std::mutex> g(lock);
                received = bytes;
            }
            // With no answer, the handler holds the connection open until the member closes it, so
            // the member gets no reply at all.
            if (t.answer.empty()) {
                conn.read_to_close(5s);
                return;
            }
            conn.send(t.answer);
        };
        std::unique_ptr<vtest::ScriptedOrigin> daemon =
            t.tcp ? std::make_unique<vtest::ScriptedOrigin>(handler)
                  : std::make_unique<vtest::ScriptedOrigin>(handler, path);
        auto section = vtest::make_section<SophieSection>();
        // Each case leaves the other transport unusable: an empty socket for TCP and port 0 for
        // UNIX.
        vtest::configure(*section, vtest::SectionXml("sophie")
                                       .set({{"enabled", true},
                                             {"socket", t.tcp ? "" : path},
                                             {"host", "127.0.0.1"},
                                             {"port", t.tcp ? daemon->port() : 0}})
                                       .entry("scan")
                                       .xml());
        scan(*section, t.want);
        daemon.reset();
        if (t.tcp) {
            // "<base name>/<size>", then the bytes themselves.
            std::lock_guard<std::mutex> g(lock);
            // With BODY's 51 bytes, the announcement must contain "/51\n".
            EXPECT_TRUE(has(announced, "/" + std::to_string(BODY.size()) + "\n")) << announced;
            // The first and last slash at the same place means there is only one slash, so the
            // name carries no directory part.
            EXPECT_EQ(announced.find('/'), announced.rfind('/')) << "a base name only: " << announced;
            if (t.ok == "OK\n") {
                EXPECT_EQ(received, BODY);
            }
        } else {
            expect_file_handled(seen);
        }
    }
}

// Brings the loopback interface of the calling thread's network namespace
// up.
bool loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct ifreq r {};
    // Copying at most IFNAMSIZ-1 bytes keeps the zeroed last byte as the terminator.
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so setting IFF_UP keeps the others; the set only runs if
    // the read succeeded.
    bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    close(s);
    return ok;
}

TEST_F(StandIns, FProtOnItsFixedPortsInANetworkNamespaceOfItsOwn) {
    // The namespace belongs to one thread: the stand-in's sockets and the
    // member's connections are made there, and nothing else sees them.
    bool isolated = false;
    std::thread worker([&] {
        // If unshare or the loopback fails, isolated stays false and the test is skipped after the
        // join.
        if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) return;
        isolated = true;
        // A DOCTYPE declaring an external entity that the document never uses; the cases carrying
        // it must still give the same verdicts.
        const std::string doctype =
            "<?xml version=\"1.0\"?>\n<!DOCTYPE fprot-results [ <!ENTITY x SYSTEM \"file:///etc/passwd\"> ]>\n";
        struct Case {
            const char* name;
            std::string xml;  // the answer's body
            Expect want;
        } cases[] = {
            {"infected", doctype + "<fprot-results><summary>infected</summary><detected><name>EICAR_Test_File</name>"
                                   "</detected></fprot-results>",
             {true, "EICAR_Test_File", "detected EICAR_Test_File virus with F-Prot"}},
            {"infected without a name", "<fprot-results><summary> infected </summary></fprot-results>",
             {true, "unknown", "detected unknown virus with F-Prot"}},
            {"clean", doctype + "<fprot-results><summary>clean</summary></fprot-results>",
             {false, "", "no viruses detected by F-Prot"}},
            {"not XML", "<fprot-results><summary>", {false, "", "error parsing F-Prot result XML"}},
        };
        // The "infected without a name" case pads its summary with spaces and still counts as
        // infected, with "unknown" as the name; truncated XML is a parse error and a pass.
        for (const Case& t : cases) {
            SCOPED_TRACE(t.name);
            clear_log();
            Seen seen;
            std::mutex lock;
            std::string target;
            // 10200 has nobody: the member goes on to the next port.
            vtest::ScriptedOrigin daemon(
                [&](vtest::ScriptedOrigin& origin, vtest::Conn& conn, int) {
                    std::optional<std::string> raw = origin.read_request(conn, 5s);
                    if (!raw) return;
                    std::string line = raw->substr(0, raw->find("\r\n"));
                    // Takes the request line from after its four-character method and space up to
                    // the last space before the version; for "GET /d/f?q HTTP/1.0" the target is
                    // "/d/f?q", and the path before '?' is "/d/f".
                    std::string uri = line.substr(4, line.rfind(' ') - 4);
                    seen.file(uri.substr(0, uri.find('?')));
                    {
                        std::lock_guard<std::mutex> g(lock);
                        target = uri;
                    }
                    // Content-Length together with Connection: close lets the member read exactly
                    // the XML and then see the end.
                    conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(t.xml.size()) + "\r\nConnection: close\r\n\r\n" + t.xml);
                },
                FPROT_PORT_FIRST + 1);
            ASSERT_EQ(daemon.port(), FPROT_PORT_FIRST + 1);
            auto section = vtest::make_section<FProtSection>();
            vtest::configure(*section, fprot_xml("archive,packed"));
            scan(*section, t.want);
            {
                std::lock_guard<std::mutex> g(lock);
                EXPECT_TRUE(has(target, "?-archive=5%20-packed%20-remote-dtd%20")) << target;
            }
            expect_file_handled(seen);
        }
        // Nobody on any of the ports.
        clear_log();
        auto section = vtest::make_section<FProtSection>();
        vtest::configure(*section, fprot_xml(""));
        scan(*section, {false, "", "connection to F-Prot daemon scanner failed"});
    });
    worker.join();
    // isolated is read only after the join, so the worker's write to it is complete.
    if (!isolated) GTEST_SKIP() << "no network namespace of our own here (unshare needs CAP_SYS_ADMIN)";
}

// fprot_query lists flags in its own fixed order: ARCHIVE, ONLYMACRO and AI come out as archive,
// ai, onlymacro. The depth appears only with ARCHIVE, so no flags with depth 5 leave just
// -remote-dtd; 0x3f sets six bits and yields six names.
TEST(FProt, TheQueryNamesTheSelectedFlagsInOrder) {
    EXPECT_EQ(fprot_query(0, 5), "-remote-dtd%20");
    EXPECT_EQ(fprot_query(FPROT_ARCHIVE | FPROT_ONLYMACRO | FPROT_AI, 3), "-archive=3%20-ai%20-onlymacro%20-remote-dtd%20");
    EXPECT_EQ(fprot_query(0x3f, 1), "-archive=1%20-packed%20-ai%20-noheur%20-nomacro%20-onlymacro%20-remote-dtd%20");
}

TEST_F(StandIns, TheAntivirusBypassBitTurnsEveryMemberOff) {
    vtest::TempDir dir;
    const std::string path = dir.file("kav.sock");
    // A daemon that would call any body infected: with the bypass bit the scan still passes, the
    // daemon is never contacted, and check_match refuses the connection too.
    vtest::ScriptedOrigin daemon(vtest::ScriptedOrigin::always("230 infected\r\n"), path);
    auto section = vtest::make_section<KasperskySection>();
    vtest::configure(*section, kaspersky_xml(path));
    scan(*section, {false, "", ""}, BYPASS_ANTIVIRUS);
    EXPECT_EQ(daemon.connections(), 0);
    std::unique_ptr<CONNECTION_T> c = connection(BYPASS_ANTIVIRUS);
    EXPECT_FALSE(section->check_match(c.get()));
}

}  // namespace

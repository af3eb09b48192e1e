// The ICAP peers of the tests: a private clamd, a private c-icap in front
// of it, and the reading side of a scripted ICAP server.

#include "icap_peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vtest {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const CICAP = "/usr/bin/c-icap";
const char* const CICAP_CLIENT = "/usr/bin/c-icap-client";
const char* const CICAP_MODULES = "/usr/lib/x86_64-linux-gnu/c_icap";

// c-icap runs as the user c-icap: its directory is open to it. Its shared
// memory is anonymous and its locks are files in its directory, so that an
// instance that is killed leaves nothing behind in /dev/shm.
const char* const CICAP_CONF = R"(PidFile @DIR@/c-icap.pid
CommandsSocket @DIR@/c-icap.ctl
Port 127.0.0.1:@PORT@
Timeout 30
MaxKeepAliveRequests 100
KeepAliveTimeout 60
StartServers 1
MaxServers 2
MinSpareThreads 2
MaxSpareThreads 8
ThreadsPerChild 8
MaxRequestsPerChild 0
User c-icap
Group c-icap
ServerName icap-test
TmpDir @DIR@/tmp
MaxMemObject 131072
DebugLevel 1
Pipelining on
ModulesDir @MODULES@
ServicesDir @MODULES@
TemplateDir /usr/share/c_icap/templates/
TemplateDefaultLanguage en
LoadMagicFile /etc/c-icap/c-icap.magic
RemoteProxyUsers off
InterProcessSharedMemScheme mmap
InterProcessLockingScheme file
ServerLog @DIR@/server.log
AccessLog @DIR@/access.log
Service echo srv_echo.so
Service url_check srv_url_check.so
url_check.LookupTableDB denyhosts host hash:@DIR@/denyhosts.txt "Denied hosts"
url_check.Profile default block denyhosts
url_check.Profile default pass ALL
Service cfilter srv_content_filtering.so
srv_content_filtering.Match Bad body /forbiddenword/i score=10
srv_content_filtering.Match Swap body /(foo)/g score=1 info{R}=BAR
srv_content_filtering.Action block score{Bad>5}
srv_content_filtering.Action replace score{Swap>0} replaceInfo=R
)";
const char* const AVSCAN_CONF = R"(Module common clamd_mod.so
clamd_mod.ClamdHost 127.0.0.1
clamd_mod.ClamdPort @CLAMD_PORT@
Service avscan virus_scan.so
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE
virus_scan.SendPercentData 5
virus_scan.StartSendPercentDataAfter 2M
virus_scan.MaxObjectSize 5M
virus_scan.DefaultEngine clamd
)";

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. For example, "@DIR@" becomes "/t" in "@DIR@/a @DIR@/b", which gives "/t/a /t/b".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs `command` through the shell with all of its output discarded. It is true only when the exit
// status is 0.
bool quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Reads one line through "\n" (at most 4096 bytes).
std::optional<std::string> read_line(Conn& conn, clock_type::time_point deadline) {
    // Reads a single byte per call, so no byte after the newline is taken from conn. The time left
    // is recomputed before each byte. Besides a time-out, a closed connection (an empty read) and
    // 4096 bytes without a newline also give nullopt.
    std::string line;
    while (line.size() < 4096) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return std::nullopt;
        std::string c = conn.read_exact(1, left);
        if (c.empty()) return std::nullopt;
        line += c;
        if (c[0] == '\n') return line;
    }
    return std::nullopt;
}

// The value of an "Encapsulated" item, or -1.
long encapsulated_offset(const std::string& value, const std::string& name) {
    // Finds "name=" anywhere in the header value and parses the decimal number after it. For
    // example, "req-hdr=0, req-body=412" with name "req-body" gives 412.
    std::size_t at = value.find(name + "=");
    if (at == std::string::npos) return -1;
    return std::strtol(value.c_str() + at + name.size() + 1, nullptr, 10);
}

// Reads chunks until the first zero-size chunk and appends their data to r.body. It is false on a
// time-out, a close, a bad size line, a missing CRLF after the data or a bad final line.
bool read_chunks(Conn& conn, IcapRequest& r, clock_type::time_point deadline) {
    for (int i = 0; i < 100000; i++) {
        std::optional<std::string> line = read_line(conn, deadline);
        if (!line) return false;
        char* end = nullptr;
        // The size is hexadecimal, and anything after it (such as "; ieof") is ignored. For
        // example, "1f4\r\n" gives 500. A line that does not start with a hex digit leaves end at
        // the start and fails.
        unsigned long size = std::strtoul(line->c_str(), &end, 16);
        if (end == line->c_str()) return false;
        if (size == 0) {
            // A final chunk such as "0; ieof\r\n" sets ieof. The line that follows must be exactly
            // "\r\n".
            r.ieof = line->find("ieof") != std::string::npos;
            std::optional<std::string> blank = read_line(conn, deadline);
            return blank && *blank == "\r\n";
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        // Reads the data and its trailing CRLF in one call: 500 bytes of data means 502 bytes. The
        // 1 ms floor still gives a last short try once the deadline has passed.
        std::string data = conn.read_exact(size + 2, std::max(left, 1ms));
        if (data.size() != size + 2 || data.substr(size) != "\r\n") return false;
        // The data is appended, not assigned, so the chunks read after a preview by read_icap_rest
        // add to the preview's data.
        r.body.append(data, 0, size);
    }
    // More than 100000 chunks counts as broken framing.
    return false;
}

}  // namespace

// Checks the server, the client used as the probe in start() and three service modules. Nothing
// else is looked at.
bool cicap_available() {
    std::string modules = CICAP_MODULES;
    return access(CICAP, X_OK) == 0 && access(CICAP_CLIENT, X_OK) == 0 &&
           access((modules + "/srv_url_check.so").c_str(), R_OK) == 0 &&
           access((modules + "/virus_scan.so").c_str(), R_OK) == 0 &&
           access((modules + "/srv_content_filtering.so").c_str(), R_OK) == 0;
}

std::string eicar_text() {
    // Written in two halves so that no file of the tree is the test file.
    std::string head = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    return head + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// Without c-icap, daemon_ stays empty: start() then reports a failure and running() is false.
CIcapPeer::CIcapPeer(int clamd_port) : clamd_port_(clamd_port) {
    if (!cicap_available()) return;
    ::mkdir(dir_.file("tmp").c_str(), 0777);
    ::chmod(dir_.path().c_str(), 0777);
    ::chmod(dir_.file("tmp").c_str(), 0777);
    // The host list that url_check's LookupTableDB line reads.
    dir_.write("denyhosts.txt", "blocked.example\nbad.test\n");
    // Chosen once: every later start() reuses this port.
    port_ = free_port();
    std::string conf = CICAP_CONF;
    // The avscan block is added only for a positive clamd port, with its own placeholder filled
    // first.
    if (clamd_port_ > 0) conf += replace_all(AVSCAN_CONF, "@CLAMD_PORT@", std::to_string(clamd_port_));
    // @DIR@ and @PORT@ are filled in first, and @MODULES@ last, on the whole text.
    conf = replace_all(replace_all(conf, "@DIR@", dir_.path()), "@PORT@", std::to_string(port_));
    dir_.write("c-icap.conf", replace_all(conf, "@MODULES@", CICAP_MODULES));
    // Its orderly stop can wait seconds for idle keep-alive connections, and
    // it is not what the tests look at: its group is killed at once.
    daemon_.emplace(Daemon::Options{.name = "c-icap",
                                    .argv = {CICAP, "-N", "-D", "-d", "1", "-f", dir_.file("c-icap.conf")},
                                    .cwd = dir_.path(),
                                    .stop_signal = SIGKILL,
                                    .logs = {dir_.file("server.log")}});
    // A failed start records a non-fatal failure, and the object stays usable: running() tells the
    // test whether it is up.
    EXPECT_TRUE(start());
}

CIcapPeer::~CIcapPeer() { stop(); }

testing::AssertionResult CIcapPeer::start() {
    if (!daemon_) return testing::AssertionFailure() << "c-icap is not installed";
    if (daemon_->running()) return testing::AssertionSuccess();
    // An old instance's pid file stops a new one from starting: it is
    // removed before every try.
    const std::string probe =
        std::string(CICAP_CLIENT) + " -i 127.0.0.1 -p " + std::to_string(port_) + " -s echo";
    // Until the probe succeeds or 20 s pass, a server that is not running is started again, so a
    // start that failed on a busy port is retried.
    for (auto deadline = clock_type::now() + 20s; clock_type::now() < deadline;) {
        if (!daemon_->running()) {
            // Not started yet, or it could not bind the port yet: the
            // children of the one stopped before may still hold it.
            daemon_->stop();
            ::unlink(dir_.file("c-icap.pid").c_str());
            ::unlink(dir_.file("c-icap.ctl").c_str());
            daemon_->start();
        }
        std::this_thread::sleep_for(50ms);
        // The probe's exit status 0 is what counts as an answer.
        if (quietly(probe)) return testing::AssertionSuccess();
    }
    // Kills whatever did start before reporting the failure.
    stop();
    return testing::AssertionFailure() << "c-icap did not answer OPTIONS within 20 s";
}

void CIcapPeer::stop() {
    if (!daemon_) return;
    daemon_->stop();
    // Its children die a moment after it: gone is when the port refuses.
    for (auto deadline = clock_type::now() + 5s; clock_type::now() < deadline && connect_local(port_);)
        std::this_thread::sleep_for(20ms);
}

std::string CIcapPeer::access_log() const { return read_file(dir_.file("access.log")); }

// Looks only after each CRLF, so the request line is never taken for a header. The name is
// compared without regard to case and must be followed directly by ':'. The first match wins.
std::optional<std::string> IcapRequest::header(std::string_view name) const {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        // The size check keeps head[at + name.size()] inside the string.
        if (head.size() - at > name.size() && strncasecmp(head.c_str() + at, name.data(), name.size()) == 0 &&
            head[at + name.size()] == ':') {
            std::size_t from = at + name.size() + 1;
            while (from < head.size() && head[from] == ' ') from++;
            // Leading spaces are skipped, and the value runs up to the next CRLF. For example,
            // "Encapsulated: req-hdr=0, null-body=75" gives "req-hdr=0, null-body=75".
            return head.substr(from, head.find("\r\n", from) - from);
        }
    }
    return std::nullopt;
}

std::optional<IcapRequest> read_icap_request(Conn& conn, std::chrono::milliseconds timeout) {
    // A single deadline covers the header, the encapsulated headers and the chunks together.
    auto deadline = clock_type::now() + timeout;
    std::optional<std::string> head = conn.read_header(timeout);
    if (!head) return std::nullopt;
    IcapRequest r;
    r.head = *head;
    // The text before the first space of the request line.
    r.method = head->substr(0, head->find(' '));
    std::string enc = r.header("Encapsulated").value_or("");
    long body_at = -1;
    // body_at keeps the offset of the last of these names present. Only req-body and res-body
    // announce a body; null-body does not, which the check on 'n' decides.
    for (const char* name : {"req-body", "res-body", "null-body"}) {
        long v = encapsulated_offset(enc, name);
        if (v >= 0) body_at = v;
        if (v >= 0 && name[0] != 'n') r.has_body = true;
    }
    // Without a body offset (no Encapsulated header, for instance), only the ICAP header is read.
    if (body_at < 0) return r;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    // The body offset is the length of the encapsulated HTTP headers. For example, req-body=412
    // means 412 bytes of headers come before the chunks.
    r.encapsulated = conn.read_exact(static_cast<std::size_t>(body_at), std::max(left, 1ms));
    if (r.encapsulated.size() != static_cast<std::size_t>(body_at)) return std::nullopt;
    if (r.has_body && !read_chunks(conn, r, deadline)) return std::nullopt;
    return r;
}

bool read_icap_rest(Conn& conn, IcapRequest& request, std::chrono::milliseconds timeout) {
    // Appends to request.body, so after a preview this continues the same body.
    return read_chunks(conn, request, clock_type::now() + timeout);
}

std::string icap_options_answer(long preview) {
    // The answer always allows 204 and names both methods.
    std::string out = "ICAP/1.0 200 OK\r\nMethods: REQMOD, RESPMOD\r\nISTag: \"standin-1\"\r\nAllow: 204\r\n";
    if (preview >= 0) out += "Preview: " + std::to_string(preview) + "\r\n";
    // An OPTIONS answer has no body, so the encapsulated part is empty. For example, preview 0
    // adds "Preview: 0", while -1 adds nothing.
    return out + "Encapsulated: null-body=0\r\n\r\n";
}

std::string icap_section_xml(const std::vector<IcapServiceXml>& services) {
    SectionXml x("icap");
    x.set("enabled", true);
    // One "service" entry per element, with the host fixed at 127.0.0.1.
    for (const IcapServiceXml& s : services)
        x.entry("service", {{"profiles", s.profiles},
                            {"host", "127.0.0.1"},
                            {"service", s.service},
                            {"port", s.port},
                            {"modes", s.modes}});
    return x.xml();
}

}  // namespace vtest

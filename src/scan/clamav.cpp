// The ClamAV member: its options and the INSTREAM dialogue.
//
// Owns: the process-wide section pointer (written once at start-up). The
// daemon's address and port are in the member's snapshot (scan/antivirus.h).

#include "scan/clamav.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/connection.h"
#include "log/log.h"
#include "net/filebuf.h"

// Both processors hand this pointer to the shared antivirus bodies, which return 0 while it is
// null.
ClamAVSection* clamav_section = nullptr;

namespace {

// Positions into the section's globals and each scan entry; the static_assert below checks that
// every table lists its fields in this order.
enum : std::size_t { G_ENABLED, G_ADDRESS, G_PORT, G_TEMPLATE };
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_ADDRESS, "address", Field::STRING},
    {G_PORT, "port", Field::INT},
    {G_TEMPLATE, "template", Field::STRING},
};
enum : std::size_t { F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES, F_TEMPLATE };
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {F_PROFILES, "profiles", Field::STRING_LIST},
    {F_TEMPLATE, "template", Field::STRING},
};
static_assert(fields_ordered(GLOBAL_FIELDS) && fields_ordered(ENTRY_FIELDS));

// Keeps its own copies of the daemon's address and port from one snapshot, so run() talks to the
// daemon with no section lock held.
class ClamAVJob : public ScanJob {
public:
    ClamAVJob(std::string address, int port) : address_(std::move(address)), port_(port) {}
    ScanResult run(CONNECTION_T* c, const Filebuf& body) override {
        // Only the connection's ctimeout is used; it bounds the connect, each chunk and the
        // answer.
        return clamav_scan(address_, port_, body, c->ctimeout);
    }

private:
    std::string address_;
    int port_;
};

// A default ScanResult has verdict Failed and no name, so the response passes unmarked; level 0
// logs at the plain antivirus level.
ScanResult failed_check(int level) {
    putlog(level | LOG_ANTIVIRUS, "ClamAV: failed to check file for viruses");
    return {};
}

}  // namespace

ClamAVSection::ClamAVSection()
    : AntivirusSection("clamav", "ClamAV",
                       Layout{GLOBAL_FIELDS, ENTRY_FIELDS, G_ENABLED, G_TEMPLATE, F_ENABLED, F_COMMENT, F_LDAPPROFILES,
                              F_PROFILES, F_TEMPLATE},
                       clamav_buffcheck, clamav_respcheck) {}

// Reached from update(), under the section's write lock.
void ClamAVSection::daemon_read(DaemonPlace& daemon) const {
    daemon.host = globals[G_ADDRESS].text;
    daemon.port = globals[G_PORT].int_value;
}

// The entry carries nothing ClamAV uses, and a job is always made.
std::unique_ptr<ScanJob> ClamAVSection::job_make(const DaemonPlace& daemon, const AntivirusEntry&) const {
    return std::make_unique<ClamAVJob>(daemon.host, daemon.port);
}

// The size test rejects an empty name: "stream: FOUND" is shorter than head plus tail and fails,
// "stream:   FOUND" fails on blanks only, and "stream: X FOUND" gives Virus "X".
ScanResult clamav_answer_parse(const std::optional<std::string>& line) {
    if (!line) return {};
    std::string_view answer = *line;
    if (answer == "stream: OK") return {ScanVerdict::Clean, {}};
    constexpr std::string_view head = "stream: ", tail = " FOUND";
    if (answer.size() > head.size() + tail.size() && answer.substr(0, head.size()) == head &&
        answer.substr(answer.size() - tail.size()) == tail) {
        std::string_view name = answer.substr(head.size(), answer.size() - head.size() - tail.size());
        if (name.find_first_not_of(' ') != std::string_view::npos)
            return {ScanVerdict::Virus, antivirus_name_clean(name)};
    }
    return {};
}

ScanResult clamav_scan(const std::string& address, int port, const Filebuf& body, int ctimeout) {
    // A ctimeout of zero or less falls back to 60 seconds.
    const int wait = ctimeout > 0 ? ctimeout : 60;
    // An empty address counts as a host and goes to connect_tcp.
    const bool local = !address.empty() && address[0] == '/';
    DaemonSocket s = local ? DaemonSocket::connect_unix(address, wait) : DaemonSocket::connect_tcp(address, port, wait);
    if (!s.open()) {
        if (local)
            putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify that ClamAV is listening on %s", address.c_str());
        else
            putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify that ClamAV is listening on %s:%d",
                   address.c_str(), port);
        return failed_check(LOG_ERROR);
    }

    // The whole dialogue runs on this one connection. The daemon answers
    // and closes when a stream passes its size limit: a closed connection
    // ends the writing, and the answer is read all the same.
    DaemonSocket::Sent sent = s.send_all("nINSTREAM\n", deadline_after(wait));
    std::size_t offset = 0;
    while (sent == DaemonSocket::Sent::Ok) {
        // For a 150000-byte body the chunks are 65536, 65536 and 18928 bytes, then n is 0 and only
        // the zero-length terminator is written; an empty body sends just the terminator.
        const std::size_t n = std::min(CLAMAV_CHUNK, body.size - offset);
        uint32_t length = htonl(static_cast<uint32_t>(n));
        char prefix[4];
        std::memcpy(prefix, &length, sizeof prefix);
        // Each chunk must be taken within the time limit.
        const Deadline deadline = deadline_after(wait);
        sent = s.send_all(std::string_view(prefix, sizeof prefix), deadline);
        if (n == 0) break;  // the terminator went out
        if (sent == DaemonSocket::Sent::Ok) sent = s.send_all(std::string_view(body.data + offset, n), deadline);
        offset += n;
    }
    // Closed is not treated as a write failure: the daemon may have answered before closing, so
    // the answer is still read.
    if (sent == DaemonSocket::Sent::Timeout || sent == DaemonSocket::Sent::Error) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Write Permissions");
        return failed_check(LOG_ERROR);
    }
    // True only when the loop ended with the terminator sent successfully.
    const bool whole = sent == DaemonSocket::Sent::Ok;

    // Starts engaged and empty; on a failed read it is emptied, so the parser returns Failed and
    // the final log line is an error.
    std::optional<std::string> line(std::in_place);
    if (!s.read_line(*line, CLAMAV_ANSWER_MAX, deadline_after(wait))) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Read Permissions");
        line.reset();
    }
    ScanResult result = clamav_answer_parse(line);
    // Clean means the daemon saw every byte.
    if (result.verdict == ScanVerdict::Clean && !whole) result = {};
    switch (result.verdict) {
    case ScanVerdict::Clean:
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: no viruses found");
        break;
    case ScanVerdict::Virus:
        putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", result.virus.c_str());
        break;
    case ScanVerdict::Failed:
        if (line) putlog(LOG_WARNING | LOG_ANTIVIRUS, "ClamAV: answer: %s", antivirus_name_clean(*line).c_str());
        // An unrecognised answer was already logged as a warning, so the failure line uses the
        // plain level; only a missing answer is logged as an error.
        failed_check(line ? 0 : LOG_ERROR);
        break;
    }
    return result;
}

// The buffer is not needed to decide whether to buffer the response.
int clamav_buffcheck(CONNECTION_T* c, Filebuf*) { return antivirus_buffcheck(clamav_section, c); }

int clamav_respcheck(CONNECTION_T* c, Filebuf* buffer) { return antivirus_respcheck(clamav_section, c, buffer); }

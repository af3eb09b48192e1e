// The Kaspersky member: its socket option and the SCAN dialogue.
//
// Owns: the process-wide section pointer (written once at start-up). The
// daemon's socket path is in the member's snapshot (scan/antivirus.h).

#include "scan/kaspersky.h"

#include "base/connection.h"
#include "log/log.h"
#include "net/filebuf.h"

// Scans one response body with the Kaspersky daemon. daemon_read copies the socket path from the
// section's globals, and job_make hands a copy of it to a KasperskyJob. The job writes the body to
// a temporary file, sends one SCAN command naming that file, and reads coded answer lines until
// one of them decides. line_code and line_step turn each line into a Step, and infected builds the
// virus verdict. kaspersky_buffcheck and kaspersky_respcheck pass kaspersky_section to the shared
// antivirus checks, so the section must be set before either runs.
KasperskySection* kaspersky_section = nullptr;

namespace {

// These indices name the global fields in the Layout below, and daemon_read reads G_SOCKET by
// index.
enum : std::size_t { G_ENABLED, G_TEMPLATE, G_SOCKET };
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_TEMPLATE, "template", Field::STRING},
    {G_SOCKET, "socket", Field::STRING},
};
enum : std::size_t { F_ENABLED, F_COMMENT, F_PROFILES, F_TEMPLATE };
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_PROFILES, "profiles", Field::STRING_LIST},
    {F_TEMPLATE, "template", Field::STRING},
};
static_assert(fields_ordered(GLOBAL_FIELDS) && fields_ordered(ENTRY_FIELDS));

// What one answer line means for the dialogue.
enum class Step { More, Infected, Clean, Unknown };

// Returns the three-digit code, or -1 in three cases: the line is shorter than three characters,
// one of the first three is not a digit, or a fourth character exists that is not a space, hyphen
// or tab. For example, "220 OK" gives 220, while "2201" and "22x" give -1. std::stoi only ever
// sees three checked digits.
int line_code(const std::string& line) {
    if (line.size() < 3) return -1;
    for (int i = 0; i < 3; i++)
        if (line[static_cast<std::size_t>(i)] < '0' || line[static_cast<std::size_t>(i)] > '9') return -1;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-' && line[3] != '\t') return -1;
    return std::stoi(line.substr(0, 3));
}

// One line; a 322 line's virus name goes to `name`.
Step line_step(const std::string& line, std::string& name) {
    switch (line_code(line)) {
    case 201:
    case 321:
    case 325:
        return Step::More;
    case 322:
        // Keeps the first word after the code. For "322 Worm.X /tmp/f", rest is "Worm.X /tmp/f"
        // and the name is "Worm.X". A later 322 line overwrites an earlier name.
        if (line.size() > 4) {
            std::string rest = line.substr(4);
            name = antivirus_name_clean(rest.substr(0, rest.find_first_of(" \t")));
        }
        return Step::More;
    case 230:
        return Step::Infected;
    case 220:
        return Step::Clean;
    // This also covers -1 from line_code, so a malformed line ends the dialogue just as an unknown
    // code does.
    default:
        putlog(LOG_WARNING | LOG_ANTIVIRUS, "unknown response from Kaspersky daemon: %s",
               antivirus_name_clean(line).c_str());
        return Step::Unknown;
    }
}

// When no 322 line came before the 230, the name is empty and is logged and returned as "unknown".
ScanResult infected(std::string name) {
    if (name.empty()) name = "unknown";
    putlog(LOG_ANTIVIRUS, "detected %s virus with Kaspersky", name.c_str());
    return {ScanVerdict::Virus, std::move(name)};
}

class KasperskyJob : public ScanJob {
public:
    explicit KasperskyJob(std::string socket) : socket_(std::move(socket)) {}

    ScanResult run(CONNECTION_T* c, const Filebuf& body) override {
        // With no socket configured, the job gives up before any temporary file is written.
        if (socket_.empty()) {
            putlog(LOG_ANTIVIRUS, "connection to Kaspersky daemon failed");
            return {};
        }
        ScanFile file(antivirus_tempdir(), body, "Kaspersky");
        if (!file.ok()) return {};
        DaemonSocket s = DaemonSocket::connect_unix(socket_, c->ctimeout);
        if (!s.open()) {
            putlog(LOG_ANTIVIRUS, "connection to Kaspersky daemon failed");
            return {};
        }
        // The result stays default-constructed unless a 220 or 230 line arrives. A send failure, a
        // read timeout, an unknown code or KASPERSKY_LINES_MAX lines of 201, 321, 322 or 325 all
        // leave it unchanged, and QUIT is sent in every case.
        ScanResult result;
        if (s.send_all("SCAN xmQPRSTUWabcdefghi " + file.path() + "\r\n", deadline_after(c->ctimeout)) ==
            DaemonSocket::Sent::Ok) {
            // The scan of a large file may take a while, but not for ever.
            const Deadline deadline = deadline_after(c->timeout);
            std::string line, name;
            // All lines share one deadline, and each read is capped at 1024 bytes. The loop stops
            // early when a read fails.
            for (int i = 0; i < KASPERSKY_LINES_MAX && s.read_line(line, 1024, deadline); i++) {
                Step step = line_step(line, name);
                if (step == Step::More) continue;
                if (step == Step::Infected) result = infected(name);
                if (step == Step::Clean) result.verdict = ScanVerdict::Clean;
                break;
            }
        }
        (void)s.send_all("QUIT\r\n", deadline_after(1));
        return result;
    }

private:
    std::string socket_;
};

}  // namespace

KasperskySection::KasperskySection()
    : AntivirusSection("kaspersky", "Kaspersky",
                       Layout{GLOBAL_FIELDS, ENTRY_FIELDS, G_ENABLED, G_TEMPLATE, F_ENABLED, F_COMMENT, -1, F_PROFILES,
                              F_TEMPLATE},
                       kaspersky_buffcheck, kaspersky_respcheck) {}

// Only the socket is used, so DaemonPlace's host and port are left as they were.
void KasperskySection::daemon_read(DaemonPlace& daemon) const { daemon.socket = globals[G_SOCKET].text; }

// The entry is not used. The job gets its own copy of the path, so run() reads no section state.
std::unique_ptr<ScanJob> KasperskySection::job_make(const DaemonPlace& daemon, const AntivirusEntry&) const {
    return std::make_unique<KasperskyJob>(daemon.socket);
}

int kaspersky_buffcheck(CONNECTION_T* c, Filebuf*) { return antivirus_buffcheck(kaspersky_section, c); }

int kaspersky_respcheck(CONNECTION_T* c, Filebuf* buffer) { return antivirus_respcheck(kaspersky_section, c, buffer); }

// The Sophie member: its address options and the two dialogues.
//
// Owns: the process-wide section pointer (written once at start-up). The
// daemon's socket path, host and port are in the member's snapshot
// (scan/antivirus.h).

#include "scan/sophie.h"

#include "base/connection.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/network.h"

// Scans one response body with the Sophie daemon, over a UNIX socket or over TCP. daemon_read
// copies the socket path, host and port from the section's globals, and job_make gives copies of
// them to a SophieJob. run() writes the body to a temporary file, then picks the transport: a
// non-empty socket path wins, and host and port are used only when it is empty. It then reads one
// answer line and maps a leading '1' to a virus, '0' to clean and anything else to failed. The two
// check functions pass sophie_section to the shared antivirus checks.
SophieSection* sophie_section = nullptr;

namespace {

enum : std::size_t { G_ENABLED, G_TEMPLATE, G_SOCKET, G_HOST, G_PORT };
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_TEMPLATE, "template", Field::STRING},
    {G_SOCKET, "socket", Field::STRING},
    {G_HOST, "host", Field::STRING},
    {G_PORT, "port", Field::INT},
};
enum : std::size_t { F_ENABLED, F_COMMENT, F_PROFILES, F_TEMPLATE };
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_PROFILES, "profiles", Field::STRING_LIST},
    {F_TEMPLATE, "template", Field::STRING},
};
static_assert(fields_ordered(GLOBAL_FIELDS) && fields_ordered(ENTRY_FIELDS));

class SophieJob : public ScanJob {
public:
    SophieJob(std::string socket, std::string host, int port)
        : socket_(std::move(socket)), host_(std::move(host)), port_(port) {}

    ScanResult run(CONNECTION_T* c, const Filebuf& body) override {
        // The file is written even for TCP, where only its base name and size are sent. If writing
        // fails, no connection is made.
        ScanFile file(antivirus_tempdir(), body, "Sophie");
        if (!file.ok()) return {};
        const bool local = !socket_.empty();
        DaemonSocket s;
        if (local) {
            s = DaemonSocket::connect_unix(socket_, c->ctimeout);
            if (!s.open()) {
                putlog(LOG_ANTIVIRUS, "connection to Sophie daemon failed");
                return {};
            }
            if (s.send_all(file.path() + "\n", deadline_after(c->ctimeout)) != DaemonSocket::Sent::Ok) {
                putlog(LOG_ANTIVIRUS, "error checking file for viruses");
                return {};
            }
        } else {
            // connect_tcp fills the code, and only NET_NORESOLVE gets its own log line.
            int code = 0;
            s = DaemonSocket::connect_tcp(host_, port_, c->ctimeout, &code);
            if (!s.open()) {
                if (code == NET_NORESOLVE)
                    putlog(LOG_ANTIVIRUS, "Unknown host %s \n", host_.c_str());
                else
                    putlog(LOG_ANTIVIRUS, "connection to Sophie failed");
                return {};
            }
            std::string ok;
            // The handshake sends "<base name>/<size>\n", for example "ab12/300\n", and the reply
            // line must begin with "OK". A reply of just "O" fails, because compare only sees one
            // character.
            if (s.send_all(file.base_name() + "/" + std::to_string(file.size()) + "\n", deadline_after(c->ctimeout)) !=
                    DaemonSocket::Sent::Ok ||
                !s.read_line(ok, SOPHIE_ANSWER_MAX, deadline_after(c->ctimeout)) || ok.compare(0, 2, "OK") != 0) {
                putlog(LOG_ANTIVIRUS, "'OK' not returned from Sophie");
                return {};
            }
            // A body with no data pointer is sent as empty text.
            if (s.send_all(std::string_view(body.data ? body.data : "", body.size), deadline_after(c->ctimeout)) !=
                DaemonSocket::Sent::Ok) {
                putlog(LOG_ANTIVIRUS, "error checking file for viruses");
                return {};
            }
        }
        std::string answer;
        // The verdict line may take up to the connection's full timeout, while the earlier steps
        // used the shorter connect timeout.
        if (!s.read_line(answer, SOPHIE_ANSWER_MAX, deadline_after(c->timeout))) {
            putlog(LOG_ANTIVIRUS, "error checking file for viruses");
            return {};
        }
        if (!answer.empty() && answer[0] == '1') {
            // The name starts after two characters. For "1 Troj/Foo" that gives "Troj/Foo", and a
            // bare "1" gives an empty name, which then becomes "unknown".
            std::string name = antivirus_name_clean(answer.size() > 2 ? answer.substr(2) : std::string());
            if (name.empty()) name = "unknown";
            putlog(LOG_ANTIVIRUS, "detected %s virus with Sophie", name.c_str());
            return {ScanVerdict::Virus, name};
        }
        putlog(LOG_ANTIVIRUS, local ? "no viruses detected by Sophie" : "No virus Found");
        // Only a leading '0' counts as clean. An empty or other answer is Failed, yet the same
        // no-virus message is logged for both.
        return {!answer.empty() && answer[0] == '0' ? ScanVerdict::Clean : ScanVerdict::Failed, {}};
    }

private:
    std::string socket_;
    std::string host_;
    int port_;
};

}  // namespace

SophieSection::SophieSection()
    : AntivirusSection("sophie", "Sophie",
                       Layout{GLOBAL_FIELDS, ENTRY_FIELDS, G_ENABLED, G_TEMPLATE, F_ENABLED, F_COMMENT, -1, F_PROFILES,
                              F_TEMPLATE},
                       sophie_buffcheck, sophie_respcheck) {}

// All three fields are copied even when the socket is set. SophieJob then ignores host and port.
void SophieSection::daemon_read(DaemonPlace& daemon) const {
    daemon.socket = globals[G_SOCKET].text;
    daemon.host = globals[G_HOST].text;
    daemon.port = globals[G_PORT].int_value;
}

std::unique_ptr<ScanJob> SophieSection::job_make(const DaemonPlace& daemon, const AntivirusEntry&) const {
    return std::make_unique<SophieJob>(daemon.socket, daemon.host, daemon.port);
}

int sophie_buffcheck(CONNECTION_T* c, Filebuf*) { return antivirus_buffcheck(sophie_section, c); }

int sophie_respcheck(CONNECTION_T* c, Filebuf* buffer) { return antivirus_respcheck(sophie_section, c, buffer); }

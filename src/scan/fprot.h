#pragma once
// The F-Prot member of the antivirus scanners: the "fprot" section. The
// body goes to a temporary file the daemon can read (scan/antivirus.h), and
// the daemon's HTTP interface on the loopback address is asked about it
// through the internal HTTP client, on the ports 10200 to 10204 in turn
// until one answers: a GET of the file's path whose query carries the
// entry's scan options and "-remote-dtd%20". The answer is an XML document
// whose fprot-results/summary says "infected" (the name in
// fprot-results/detected/name) or, for a definite clean answer, "clean".
//
// Locks: the section's reader/writer lock (see scan/antivirus.h).

#include <string>

#include "scan/antivirus.h"

struct CONNECTION_T;
class Filebuf;

// The daemon's ports, tried in this order.
constexpr int FPROT_PORT_FIRST = 10200;
constexpr int FPROT_PORT_LAST = 10204;
// Scan flags of an entry (the bits of its scanflags field).
constexpr uint32_t FPROT_ARCHIVE = 0x1;
constexpr uint32_t FPROT_PACKED = 0x2;
constexpr uint32_t FPROT_AI = 0x4;
constexpr uint32_t FPROT_NOHEUR = 0x8;
constexpr uint32_t FPROT_NOMACRO = 0x10;
constexpr uint32_t FPROT_ONLYMACRO = 0x20;
// Largest answer taken from the daemon.
constexpr uint64_t FPROT_ANSWER_MAX = 1 << 20;

class FProtSection : public AntivirusSection {
public:
    // Registers fprot_buffcheck and fprot_respcheck.
    FProtSection();

protected:
    void entry_extra(const FieldVector& fields, AntivirusEntry& entry) const override;
    std::unique_ptr<ScanJob> job_make(const DaemonPlace& daemon, const AntivirusEntry& entry) const override;
};

// The section, created at start-up and never freed.
extern FProtSection* fprot_section;

// The query of the scan request for these flags and archive depth, e.g.
// "-archive=5%20-packed%20-remote-dtd%20"; with no flags "-remote-dtd%20".
std::string fprot_query(uint32_t flags, int archivedepth);

// Reads the daemon's XML answer (logging the section's lines): Virus with
// the name ("unknown" when none is given), Clean for a "clean" summary,
// Failed otherwise.
ScanResult fprot_answer_parse(const std::string& xml);

int fprot_buffcheck(CONNECTION_T* c, Filebuf* buffer);
int fprot_respcheck(CONNECTION_T* c, Filebuf* buffer);

#pragma once
// The Kaspersky member of the antivirus scanners: the "kaspersky" section.
// The body goes to a temporary file the daemon can read (scan/antivirus.h);
// the daemon, on its UNIX socket, is asked to "SCAN xmQPRSTUWabcdefghi
// <path>" and answers with lines led by a code: 201, 321 and 325 go on, 322
// carries the virus name, 230 means infected and 220 clean. Anything else
// (or no answer in time) lets the response through unmarked. The dialogue
// ends with "QUIT".
//
// Locks: the section's reader/writer lock (see scan/antivirus.h).

#include <string>

#include "scan/antivirus.h"

struct CONNECTION_T;
class Filebuf;

// Answer lines read before the daemon is given up on.
constexpr int KASPERSKY_LINES_MAX = 64;

class KasperskySection : public AntivirusSection {
public:
    // Registers kaspersky_buffcheck and kaspersky_respcheck.
    KasperskySection();

protected:
    // The daemon's socket path.
    void daemon_read(DaemonPlace& daemon) const override;
    std::unique_ptr<ScanJob> job_make(const DaemonPlace& daemon, const AntivirusEntry& entry) const override;
};

// The section, created at start-up and never freed.
extern KasperskySection* kaspersky_section;

int kaspersky_buffcheck(CONNECTION_T* c, Filebuf* buffer);
int kaspersky_respcheck(CONNECTION_T* c, Filebuf* buffer);

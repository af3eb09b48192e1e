#pragma once
// The Sophie member of the antivirus scanners: the "sophie" section. The
// body goes to a temporary file the daemon can read (scan/antivirus.h).
// Over the daemon's UNIX socket the proxy sends the file's path and a line
// feed; over TCP (host and port, when no socket is set) it sends "<base
// name>/<size>" and a line feed, waits for a line starting with "OK", then
// sends the file's bytes. The answer (at most 512 bytes, up to its first
// line feed) starting with "1" names a virus after two characters; one
// starting with "0" is a definite clean answer; anything else passes the
// response unmarked.
//
// Locks: the section's reader/writer lock (see scan/antivirus.h).

#include <string>

#include "scan/antivirus.h"

struct CONNECTION_T;
class Filebuf;

// Longest answer read from the daemon.
constexpr std::size_t SOPHIE_ANSWER_MAX = 512;

class SophieSection : public AntivirusSection {
public:
    // Registers sophie_buffcheck and sophie_respcheck.
    SophieSection();

protected:
    // The daemon's socket path, or its host and port.
    void daemon_read(DaemonPlace& daemon) const override;
    std::unique_ptr<ScanJob> job_make(const DaemonPlace& daemon, const AntivirusEntry& entry) const override;
};

// The section, created at start-up and never freed.
extern SophieSection* sophie_section;

int sophie_buffcheck(CONNECTION_T* c, Filebuf* buffer);
int sophie_respcheck(CONNECTION_T* c, Filebuf* buffer);

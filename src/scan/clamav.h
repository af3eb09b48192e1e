#pragma once
// The ClamAV member of the antivirus scanners: the "clamav" section, whose
// daemon is reached over TCP (address and port) or a UNIX socket (an
// address starting with "/"), and which scans each buffered body it is
// given with the daemon's INSTREAM command on that one connection:
// "nINSTREAM\n", the body in chunks of a 4-byte big-endian length and the
// bytes, a zero length to end, then one answer line. Only "stream: OK" is
// clean and only "stream: <name> FOUND" names a virus; anything else (an
// unknown command, a stream over the daemon's size limit, silence, a
// closed connection) is a failed check, and the response passes.
//
// Locks: the section's reader/writer lock (see scan/antivirus.h); the
// daemon is talked to with no lock held.

#include <optional>
#include <string>

#include "scan/antivirus.h"

struct CONNECTION_T;
class Filebuf;

// Bytes of the body in one INSTREAM chunk.
constexpr std::size_t CLAMAV_CHUNK = 65536;
// Longest answer line read from the daemon.
constexpr std::size_t CLAMAV_ANSWER_MAX = 1024;

class ClamAVSection : public AntivirusSection {
public:
    // Registers clamav_buffcheck and clamav_respcheck.
    ClamAVSection();

protected:
    // The address (host, or a socket path starting with "/") and port.
    void daemon_read(DaemonPlace& daemon) const override;
    std::unique_ptr<ScanJob> job_make(const DaemonPlace& daemon, const AntivirusEntry& entry) const override;
};

// The section, created at start-up and never freed.
extern ClamAVSection* clamav_section;

// The answer line of an INSTREAM scan, without its line feed (nullopt: none
// came): Clean for exactly "stream: OK", Virus for "stream: <name> FOUND",
// Failed for anything else.
ScanResult clamav_answer_parse(const std::optional<std::string>& line);

// One INSTREAM scan of `body` by the daemon at `address` (a host, or a
// socket path starting with "/") and `port`, connecting within `ctimeout`
// seconds and waiting as long for each chunk to be taken and for the
// answer. Logs the section's lines. A clean answer counts only when the
// whole body was sent.
ScanResult clamav_scan(const std::string& address, int port, const Filebuf& body, int ctimeout);

// The processors: 1 when the response must be buffered for a scan; 1 when
// it was replaced by the virus page.
int clamav_buffcheck(CONNECTION_T* c, Filebuf* buffer);
int clamav_respcheck(CONNECTION_T* c, Filebuf* buffer);

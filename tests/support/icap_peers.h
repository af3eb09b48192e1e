#pragma once
// ICAP peers for end-to-end tests on 127.0.0.1: a private c-icap server
// (services echo, url_check, cfilter and, with a virus scanner behind it,
// avscan), the pieces of a scripted
// ICAP server (a ScriptedOrigin whose handler reads ICAP requests with
// read_icap_request and answers with exact bytes). Every wait has a
// deadline.
//
// c-icap's services:
//   echo       REQMOD and RESPMOD; alternates 200 and 204 between identical
//              requests: never expect a fixed answer from it
//   url_check  REQMOD; blocks the hosts blocked.example and bad.test with a
//              403 page of its own
//   cfilter    RESPMOD; always 200 for a text body: "foo" becomes "BAR"
//   avscan     RESPMOD (only with a clamd); an infected body is replaced by
//              a page of its own, named in "X-Infection-Found"
// The clamd behind avscan is av_peers.h's ClamdPeer.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "av_peers.h"
#include "daemon.h"
#include "http_peers.h"
#include "test_support.h"

namespace vtest {

// Whether c-icap (with its url_check, virus-scan and content-filtering
// modules) and clamd are installed (scripts/install-deps installs them).
bool cicap_available();

// The EICAR test file, put together at run time.
std::string eicar_text();

class CIcapPeer {
public:
    // With `clamd_port` non-zero the avscan service scans with that clamd.
    explicit CIcapPeer(int clamd_port = 0);
    ~CIcapPeer();
    CIcapPeer(const CIcapPeer&) = delete;
    CIcapPeer& operator=(const CIcapPeer&) = delete;
    // (Re)starts it on the same port; waits until OPTIONS is answered.
    testing::AssertionResult start();
    // Stops it (SIGKILL to its process group) and waits until its port
    // refuses connections.
    void stop();
    bool running() const { return daemon_ && daemon_->running(); }
    int port() const { return port_; }
    // Its access log: one line per request it answered.
    std::string access_log() const;

private:
    TempDir dir_;
    int clamd_port_;
    int port_ = 0;
    // mutable: running() asks whether it has ended.
    mutable std::optional<Daemon> daemon_;  // after dir_: its files are printed from there
};

// One ICAP request as a scripted server read it.
struct IcapRequest {
    std::string head;                // the ICAP header, through its blank line
    std::string method;              // OPTIONS, REQMOD or RESPMOD
    std::string encapsulated;        // the encapsulated HTTP header(s)
    bool has_body = false;           // req-body or res-body announced
    std::string body;                // de-chunked, what was sent so far
    bool ieof = false;               // the last chunk said "ieof"
    std::optional<std::string> header(std::string_view name) const;
};

// Reads one ICAP request: its header, the encapsulated headers and, when a
// body is announced, its chunks through the first zero-size chunk (the end
// of a preview or of the whole body). nullopt on close, time-out or broken
// framing.
std::optional<IcapRequest> read_icap_request(Conn& conn, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Reads the chunks that follow a "100 Continue" into request.body.
bool read_icap_rest(Conn& conn, IcapRequest& request, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// An OPTIONS answer naming `preview` (none when negative).
std::string icap_options_answer(long preview);

// The configuration of an icap section with its services: (host, port,
// service, modes) with modes "reqmod", "respmod" or "reqmod,respmod".
struct IcapServiceXml {
    int port;
    std::string service;
    std::string modes;
    std::string profiles = "";
};
std::string icap_section_xml(const std::vector<IcapServiceXml>& services);

}  // namespace vtest

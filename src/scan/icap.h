#pragma once
// The ICAP client (RFC 3507): the "icap" section, whose entries name ICAP
// services that requests (REQMOD) and responses (RESPMOD) are handed to for
// inspection or modification, chosen by profile. Its three processors are
// registered when the section is constructed:
//   icap_reqmod     (request modification: the request and its body)
//   icap_respmod    (response modification: a buffered response body)
//   icap_buffcheck  (should the response body be collected?)
// None of them touches a request for the proxy's own web interface.
//
// The services of a message form a chain in configuration order: each sees
// the message as the one before left it. A service that answers a request
// with a response of its own (a block page) ends the chain and the response
// goes to the client in place of the exchange; a service that reports an
// infection ends it too. A service that cannot be reached, stays silent,
// or answers with something unusable leaves the message as it was (the
// message passes: fail-open), and the next service is tried.
//
// Each service is asked with OPTIONS how much of a body it wants to see
// first (its preview size) when a configuration is loaded, before the
// entries take effect, and again later while it has not answered.
// Connections to ICAP servers live in the upstream pool (pool name "icap")
// between exchanges; one exchange at a time uses a connection.
//
// Locks: the section's reader/writer lock is taken by loading, the editor
// and prepare() (to copy the field templates); update() runs under its
// write side and publishes the entries as an immutable snapshot, which the
// processors read with no section lock held (never one while talking to a
// server). The answers of the OPTIONS probes are kept under `probes_lock`,
// a leaf taken alone or under the section's write lock in update().

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/modules.h"
#include "config/section.h"
#include "config/values.h"

class Filebuf;
class Socket;
struct CONNECTION_T;

// The bits of an entry's "modes" field.
constexpr uint32_t ICAP_REQMOD = 1;
constexpr uint32_t ICAP_RESPMOD = 2;

// The preview size of a service that named none (or was not asked): the
// whole body is sent at once, announced as the preview, and marked as
// complete ("0; ieof").
constexpr uint64_t ICAP_PREVIEW_NONE = UINT64_MAX;

// Seconds an OPTIONS probe waits for its answer.
constexpr int ICAP_OPTIONS_TIMEOUT = 6;
// Seconds before a service whose probe went unanswered is asked again.
constexpr int ICAP_PROBE_RETRY = 30;
// The largest body read from an ICAP server when the general section sets
// no download buffer (maxdbuffer).
constexpr uint64_t ICAP_BODY_MAX = 64ull * 1024 * 1024;
// The most bytes of encapsulated HTTP headers an answer may carry.
constexpr std::size_t ICAP_HEADERS_MAX = 2 * 81920;
// The longest text taken from a server's answer into a template variable
// or an access-log field.
constexpr std::size_t ICAP_TEXT_MAX = 128;

// One configured service, fields in schema order.
struct ICAP {
    bool enabled = true;
    std::string comment;
    StringList profiles;    // against the connection's profiles
    std::string host;       // empty: the entry is ignored
    std::string service;    // path after "icap://host:port"; empty: ignored
    int port = 1344;
    uint32_t modes = 0;     // ICAP_REQMOD | ICAP_RESPMOD
    // The preview size the server named when the entry was built
    // (ICAP_PREVIEW_NONE: none, or not known yet).
    uint64_t preview = ICAP_PREVIEW_NONE;

    // Whether the entry can be used at all (enabled, with host and service).
    bool usable() const { return enabled && !host.empty() && !service.empty(); }
    // "icap://host:port/service".
    std::string uri() const;
};

// The offsets of an "Encapsulated" value; -1 for a part that is absent.
struct Encapsulation {
    int64_t req_hdr = -1;
    int64_t res_hdr = -1;
    int64_t req_body = -1;
    int64_t res_body = -1;
    int64_t null_body = -1;
};

// Parses an "Encapsulated" value: items split at commas, leading blanks
// skipped, the names "req-hdr", "res-hdr", "req-body", "res-body" and
// "null-body" recognised without regard to case, other items ignored.
// False when a recognised item's offset is not a plain decimal number (or is
// absurdly large), or a name comes twice.
bool encapsulation_parse(std::string_view value, Encapsulation& out);

// Reads the size of a chunk-size line of an ICAP body ("1a2b; ieof"):
// 1 to 16 hexadecimal digits, then optional blanks and an extension after
// ';', then the line end. False for anything else.
bool icap_chunk_size(std::string_view line, uint64_t& size, bool* ieof = nullptr);

// A text from a server's answer made fit for a template variable and the
// access logs: control bytes dropped, double quotes turned into single
// quotes, blanks into underscores, cut to ICAP_TEXT_MAX bytes.
std::string icap_log_value(std::string_view text);

// What an exchange with one service did.
enum class IcapOutcome {
    Unchanged,  // nothing changed: 204, an error, no answer (fail-open)
    Adapted,    // the message was replaced by the server's version
    Verdict,    // the server reported an infection (the message may be replaced)
    Answered,   // REQMOD: the request is answered with the server's response
};

// The section's configuration at one moment (see Snapshot).
struct IcapConfig {
    bool enabled = false;
    std::vector<ICAP> entries;  // configuration order

    // Whether `e` serves `c` for `mode`: the section is on, the connection
    // does not bypass ICAP, and the entry is usable, has the mode and fits
    // the connection's profiles.
    bool applies(const CONNECTION_T* c, const ICAP& e, uint32_t mode) const;
};

class ICAPSection : public Section {
public:
    // Checks the schema's fields against those read; registers the three
    // processors (see ProcessorRegistration).
    ICAPSection();

    // Probes the services of the document's entries with OPTIONS, with no
    // lock held, so that update() finds their preview sizes.
    void prepare(pugi::xml_document& document, int replace) override;
    // Publishes a new snapshot of the entries, each with the preview size
    // its service named. Caller holds the write lock; no network.
    void update() override;

    // Whether a service applies to `c` for `mode` (one ICAP_* bit): not when
    // the connection bypasses ICAP or the section is off. Reads a snapshot.
    bool check_match(const CONNECTION_T* c, uint32_t mode) const;
    // Copies of the entries that apply to `c` for `mode`, in configuration
    // order, from a snapshot.
    std::vector<ICAP> matching(const CONNECTION_T* c, uint32_t mode) const;

    // Runs the chain of services for `mode` on the connection's request
    // (with `body`, the request body) or response (with `body`, the buffered
    // response body). 1 when a REQMOD service answered the request (the
    // response is installed in c->response and its body in `body`), else 0.
    int process(CONNECTION_T* c, Filebuf* body, uint32_t mode);

    // The preview size of the entry's service: what its OPTIONS answer said,
    // asked now (with no lock held) when it was never asked or its last
    // probe, ICAP_PROBE_RETRY seconds ago or more, went unanswered.
    uint64_t preview_for(const ICAP& entry);

private:
    struct Probe {
        bool answered = false;
        uint64_t preview = ICAP_PREVIEW_NONE;
        time_t when = 0;
    };
    static std::string probe_key(const ICAP& entry);
    // Asks the entry's service and stores the answer.
    uint64_t probe(const ICAP& entry);

    Snapshot<IcapConfig> config_;
    std::mutex probes_lock_;      // leaf
    std::map<std::string, Probe> probes_;  // guarded by probes_lock_; by host, port and service
    ProcessorRegistration registration_;
};

// The section, created at start-up and never freed.
extern ICAPSection* icap_section;

// The processors (see the unit comment). icap_reqmod returns 1 only when a
// service answered the request with a response, which is then installed;
// icap_respmod always returns 1; icap_buffcheck returns 1 when a RESPMOD
// service applies. All return 0 for the web interface.
int icap_reqmod(CONNECTION_T* c, Filebuf* buffer);
int icap_respmod(CONNECTION_T* c, Filebuf* buffer);
int icap_buffcheck(CONNECTION_T* c, Filebuf* buffer);

// A connection to an ICAP server: with `from_pool`, an idle one from the
// upstream pool (one that is still open and has nothing unread), else a new
// one, waiting CLIENT_POOL_TIMEOUT seconds. *reused tells which. Logs "%s:
// connection to %s:%d" ("failed" or "successful") for a new one.
std::unique_ptr<Socket> get_icap_socket(const std::string& host, int port, bool* reused = nullptr,
                                        bool from_pool = true);

// The OPTIONS probe: the preview size the service names, or
// ICAP_PREVIEW_NONE when it names none. *answered (when given) is false when
// no usable answer came. `modes` only names the probe in log lines.
uint64_t get_max_preview(uint32_t modes, const std::string& host, const std::string& service, int port,
                         bool* answered = nullptr);

// One exchange with one service for `mode` (ICAP_REQMOD or ICAP_RESPMOD),
// the body being the request body or the buffered response body, with
// `preview` bytes of it sent first. Never sent twice on one connection; a
// pooled connection that the server closed without an answer is replaced
// once by a new one. Waits the connection's ctimeout for each answer.
IcapOutcome protocol_icap(CONNECTION_T* c, Filebuf* body, uint32_t mode, const ICAP& entry, uint64_t preview);

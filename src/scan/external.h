#pragma once
// External filter programs: the "external" section, whose entries pass
// requests or responses through local programs, and the runner that starts
// one program, feeds it a message and collects what it writes (also used
// for template pages made by a program).
//
// A program gets the message on its standard input, or in a temporary file
// named by an extra last argument; with the entry's header bits it gets the
// request and/or response header in front of the body, as the proxy holds
// them now (after URL commands and decoding). What it writes replaces the
// message: with the header bits clear the whole output is the new body
// (such a program is not started for a message without a body);
// with them set the output starts with the header block(s), which may carry
// "X-username" and "X-profiles" lines for the proxy (read only from the
// program's output, never from the message it was given, and dropped from
// the header before it is installed).
//
// Programs run with posix_spawn (no shell, argv and environment built
// beforehand): an empty signal mask and default dispositions, their own
// process group, no descriptor of the proxy but the two pipes (standard
// error goes to /dev/null), and the request's variables as their whole
// environment (never the client's Proxy-Authorization). Each run has a
// deadline (the connection's general time-out) and a cap on its output; a
// program that passes either has its process group killed, and the message
// passes unchanged. A program killed by a signal has failed, whatever it
// wrote. Temporary files are removed on every path.
//
// Its four processors are registered when the section is constructed:
//   external_reqmod    (the request, after its body was read)
//   external_respmod   (a buffered response body)
//   external_auth      (authentication entries: none run)
//   external_buffcheck (should the response body be collected?)
//
// Locks: the section's reader/writer lock is taken only by loading and the
// editor; update() runs under its write side and publishes the entries as
// an immutable snapshot. Decisions read a snapshot, and programs run, with
// no section lock held.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/modules.h"
#include "config/section.h"
#include "config/values.h"

class Filebuf;
struct CONNECTION_T;
struct HEADER;

// Bits of an entry's "modes".
constexpr uint32_t EXTERNAL_REQUESTS = 1;
constexpr uint32_t EXTERNAL_RESPONSES = 2;
// Bits of an entry's "headers".
constexpr uint32_t EXTERNAL_REQUEST_HEADER = 1;
constexpr uint32_t EXTERNAL_RESPONSE_HEADER = 2;

// Output a program may write when no download buffer size applies to the
// request; more kills it.
constexpr uint64_t EXTERNAL_OUTPUT_MAX = 64ull * 1024 * 1024;

// One configured entry, fields in schema order.
struct External {
    bool enabled = false;
    std::string comment;
    StringList ldapprofiles;  // against the connection's ldap_profiles
    StringList profiles;      // against the connection's profiles
    std::string program;      // command line; empty: the entry is ignored
    int file = 0;             // 1: the message in a temporary file; 0: on standard input
    uint32_t modes = 0;       // EXTERNAL_REQUESTS / EXTERNAL_RESPONSES
    int auth = 0;             // 1: an authentication entry, never run
    uint32_t headers = 0;     // EXTERNAL_REQUEST_HEADER / EXTERNAL_RESPONSE_HEADER
};

// The section's configuration at one moment (see Snapshot).
struct ExternalConfig {
    bool enabled = false;
    std::vector<External> entries;  // configuration order
};

class ExternalSection : public Section {
public:
    // Checks the schema's fields against those read; registers the four
    // processors (see ProcessorRegistration).
    ExternalSection();

    // Publishes a new snapshot of the entries. Caller holds the write lock.
    void update() override;

    // Whether the section is on, `c` does not bypass it, and an enabled
    // filter entry with a program, for `mode` (EXTERNAL_REQUESTS or
    // EXTERNAL_RESPONSES), passes the common entry test. Reads a snapshot.
    bool check_match(const CONNECTION_T* c, uint32_t mode) const;

    // Passes the message through every entry for `mode` that applies, in
    // configuration order, each on the result of the previous one (an entry
    // is tested when its turn comes, so profiles a program added count for
    // the entries after it). `body` is the request or response body and is
    // replaced by a program's output. The entries come from one snapshot;
    // the programs run with no section lock held.
    void process(CONNECTION_T* c, Filebuf* body, uint32_t mode) const;

private:
    Snapshot<ExternalConfig> config_;
    ProcessorRegistration registration_;
};

// The section, created at start-up and never freed.
extern ExternalSection* external_section;

// What limits one run of a program.
struct ExternalLimits {
    int timeout = 60;                           // seconds for the whole run; <= 0: 60
    uint64_t output_max = EXTERNAL_OUTPUT_MAX;  // bytes of output; more kills the program
    std::string tempdir = "/tmp";               // where file mode puts the message
};

// The limits for a run on behalf of `c` (null: none): the connection's
// general time-out, the download buffer size when one applies (else
// EXTERNAL_OUTPUT_MAX), the general section's temporary directory.
ExternalLimits external_limits(CONNECTION_T* c);

// Runs the command line `command` (split into arguments, searched on the
// PATH) with `input` (may be null) on its standard input or, with `file`
// 1, in a temporary file named by an extra last argument (the program's
// standard input is then empty). Its environment is the variables of `c`
// (none without a connection). Returns the program's output (possibly
// empty) with its exit status (0..255) in *exit_code; null, with *exit_code
// -1, when it could not be started, ended by a signal, passed the deadline
// or wrote more than the cap (the last two kill its process group first).
// `limits` null: external_limits(c). Runs on the calling thread; takes no
// lock of this unit.
std::unique_ptr<Filebuf> external_exec(CONNECTION_T* c, std::string_view command, const Filebuf* input, int file,
                                       int* exit_code, const ExternalLimits* limits = nullptr);

// Kills the process group of every program running now. For the shutdown
// of the proxy, which must leave none of them behind; the workers that run
// them still reap them. Takes a leaf mutex of this unit.
void external_stop_all();

// The runner for template pages made by a program: the command line run
// for `c` with no input; its output whatever the exit status, or null as
// external_exec gives it. Installed into the templates at start-up.
std::unique_ptr<Filebuf> external_template_program(CONNECTION_T* c, const std::string& command);

// The environment a program run for `c` gets: "NAME=value" for every
// variable of the request except those that carry the client's
// Proxy-Authorization or an "X-username" / "X-profiles" line, and names
// that cannot stand in an environment (empty, or holding '=').
std::vector<std::string> external_environment(const CONNECTION_T* c);

// The text of `h` as a program gets it: the first line, every line as the
// proxy holds it now, Content-Length `length` in place of the framing
// lines when `length` >= 0, and the closing blank line; hop-by-hop lines,
// Proxy-Authorization, "X-username" and "X-profiles" left out. A request's
// target is its URL without credentials (origin form when it arrived so).
std::string external_header_text(const HEADER& h, int64_t length);

// The processors (see the unit comment). external_reqmod returns 1 when
// the connection now has a response to send (a program answered the
// request); external_respmod returns 1; external_buffcheck 1 when the
// response body must be collected; external_auth 1 when the connection
// already has a response. Requests for the web interface are left alone.
int external_reqmod(CONNECTION_T* c, Filebuf* body);
int external_respmod(CONNECTION_T* c, Filebuf* body);
int external_auth(CONNECTION_T* c, Filebuf* body);
int external_buffcheck(CONNECTION_T* c, Filebuf* body);

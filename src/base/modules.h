#pragma once
// Extension points and loadable modules: the process-wide registries of
// processors (functions that see a request or response at a fixed point),
// hooks (functions run at a few fixed moments) and protocol handlers
// (functions that take over a request for a URL scheme), the table that
// orders the sections' processors (PROCESSOR_ORDER) and the member object by
// which a section registers its own. Loading shared libraries from the module
// directory is core/module_loader's.
//
// The registries are never locked: every entry is added on the main thread
// during start-up (section constructors, then modules) before any worker
// thread exists, and only read afterwards.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Processor types: where in a request a processor runs, and what it is
// handed.
constexpr int PROC_REQCHECK = 0;    // request check before the cache lookup; no buffer; 1 = refused and answered
constexpr int PROC_REQMOD = 1;      // request modification; the request body
constexpr int PROC_RESPCHECK = 2;   // response check on a buffered body; 1 = refused
constexpr int PROC_RESPMOD = 3;     // response modification on a buffered body
constexpr int PROC_BUFFCHECK = 4;   // should the response be buffered? no buffer; 1 = buffer
constexpr int PROC_REQHEADER = 5;   // raw request header text before parsing (replaceable)
constexpr int PROC_RESPHEADER = 6;  // raw response header text before parsing (replaceable)
constexpr int PROC_AUTH = 7;        // authentication; the request body (may be empty)

// Types whose chain stops after the first processor that returns 1
// (bit n set: type n stops): 0, 1, 2, 4 and 7.
constexpr unsigned PROC_STOP_MASK = 0x97;

// Hook types.
constexpr int HOOK_STARTUP = 0;        // once, after the configuration is loaded; (null, null)
constexpr int HOOK_RESPONSE_PRE = 1;   // before response processing of a buffered body; (connection, body)
constexpr int HOOK_RESPONSE_POST = 2;  // after response processing succeeded; (connection, body)

using processor_function = int (*)(CONNECTION_T*, Filebuf*);
using hook_function = int (*)(void*, void*);
using protocol_function = int (*)(CONNECTION_T*);

struct Processor {
    int type;
    processor_function function;
    std::size_t rank;  // its row of PROCESSOR_ORDER; PROCESSOR_UNRANKED: none
};

// One row of the processor-order table: the processor section `section`
// runs at stage `type`.
struct ProcessorSlot {
    int type;
    std::string_view section;
};

// The order of all the sections' processors, one row per section and stage:
// within a stage, processors run in the order of their rows, whatever the
// order in which the sections were built. A processor with no row (a
// module's) runs after those of every row, in the order of registration.
extern const std::span<const ProcessorSlot> PROCESSOR_ORDER;
constexpr std::size_t PROCESSOR_UNRANKED = static_cast<std::size_t>(-1);
// The row of `section` at stage `type`, or PROCESSOR_UNRANKED.
std::size_t processor_rank(std::string_view section, int type);
// The name of a processor type, for messages ("request check", ...).
const char* processor_type_name(int type);

struct Hook {
    int type;
    hook_function function;
};

struct Protocol {
    std::string scheme;
    protocol_function function;
};

class Processors {
    friend bool module_load(const std::string&, const std::string&, const std::string&);

public:
    // 1 when added; 0 when `function` is already registered under any type
    // (nothing changes). It goes after every processor of a lower or equal
    // rank: a module's (unranked) at the end.
    int Add(processor_function function, int type, std::size_t rank = PROCESSOR_UNRANKED);
    // 1 when the first entry with `function` was removed, else 0.
    int Remove(processor_function function);
    // Calls every processor of `type`, in rank order (registration order
    // among equals), with (c, buffer). For the types of PROC_STOP_MASK the
    // chain stops after the first call that returns 1. Returns the last
    // result, 0 when none ran.
    int Execute(int type, CONNECTION_T* c, Filebuf* buffer) const;
    // Whether any processor of `type` is registered.
    bool Has(int type) const;
    const std::vector<Processor>& list() const { return list_; }

private:
    std::vector<Processor> list_;
};

class Hooks {
    friend bool module_load(const std::string&, const std::string&, const std::string&);

public:
    // As Processors::Add and Processors::Remove.
    int Add(hook_function function, int type);
    int Remove(hook_function function);
    // Calls every hook of `type`, in registration order, with (a, b),
    // stopping after the first that returns 1. Returns the last result, 0
    // when none ran.
    int Execute(int type, void* a, void* b) const;
    const std::vector<Hook>& list() const { return list_; }

private:
    std::vector<Hook> list_;
};

class Protocols {
    friend bool module_load(const std::string&, const std::string&, const std::string&);

public:
    // 1 when appended; 0 when `function` is already registered.
    int Add(protocol_function function, const std::string& scheme);
    int Remove(protocol_function function);
    // The result of the first handler whose scheme equals `scheme` exactly
    // (case-sensitive, same length), or -1 when none does.
    int Execute(std::string_view scheme, CONNECTION_T* c) const;
    const std::vector<Protocol>& list() const { return list_; }

private:
    std::vector<Protocol> list_;
};

// The registries. Filled at start-up only; read by every worker afterwards.
extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;

// One processor of a section's own table: its function and its stage.
struct ProcessorSpec {
    processor_function function;
    int type;
};

// How a section registers its processors: a member built from the
// section's own table, which adds each processor (placed by the section's
// rows of PROCESSOR_ORDER) when the section is built and removes what it
// added when the section goes, so none runs on a section that is gone. A
// function already registered (by another section of the same kind) is
// left to the one that registered it. A processor whose section and stage
// have no row is a fatal stop: every section's processor has its row.
class ProcessorRegistration {
public:
    ProcessorRegistration(std::string_view section, std::span<const ProcessorSpec> table);
    ~ProcessorRegistration();
    ProcessorRegistration(const ProcessorRegistration&) = delete;
    ProcessorRegistration& operator=(const ProcessorRegistration&) = delete;

private:
    std::vector<processor_function> added_;
};

// How the request pipeline runs the processors of one type: see
// Processors::Execute.
int run_processors(int type, CONNECTION_T* c, Filebuf* buffer);
// Whether run_processors would run anything for `type`: a stage with no
// processors need not copy what they would see.
bool processors_registered(int type);
// Runs the hooks of one type: see Hooks::Execute.
int run_hooks(int type, void* a, void* b);


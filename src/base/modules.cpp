// Extension points: the processor, hook and protocol registries, the
// processor-order table and the one place where a chain's results are
// interpreted.
//
// Owns: `processors`, `hooks`, `protocols` (filled on the main thread at
// start-up, read-only afterwards, so unlocked) and the constant
// processor-order table.

#include "base/modules.h"

#include <algorithm>
#include <map>
#include <memory>

#include "log/log.h"

Processors processors;
Hooks hooks;
Protocols protocols;

namespace {

// The processor-order table: for each stage, in the order the request road
// reaches it, the sections whose processors run there, in the order they
// run. A new section's processor needs its row here; moving a row is the
// one way to reorder the filters.
constexpr ProcessorSlot ORDER[] = {
    // Raw request header text, before it is parsed.
    {PROC_REQHEADER, "rewrite"},
    // Authentication: the access policy first.
    {PROC_AUTH, "access"},
    {PROC_AUTH, "external"},
    // Request modification (the request body).
    {PROC_REQMOD, "rewrite"},
    {PROC_REQMOD, "icap"},
    {PROC_REQMOD, "external"},
    // Request checks, before the cache look-up.
    {PROC_REQCHECK, "url-filtering"},
    {PROC_REQCHECK, "urlblacklist"},
    {PROC_REQCHECK, "dnsbl"},
    // Raw response header text, before it is parsed.
    {PROC_RESPHEADER, "rewrite"},
    // Should the response body be collected?
    {PROC_BUFFCHECK, "rewrite"},
    {PROC_BUFFCHECK, "keywords-filtering"},
    {PROC_BUFFCHECK, "icap"},
    {PROC_BUFFCHECK, "fprot"},
    {PROC_BUFFCHECK, "kaspersky"},
    {PROC_BUFFCHECK, "sophie"},
    {PROC_BUFFCHECK, "external"},
    {PROC_BUFFCHECK, "clamav"},
    // Response checks on the collected body. Keyword scoring first: it
    // reads the body in memory, so a page refused by its words is never
    // sent to a scanner's daemon. Then the scanners.
    {PROC_RESPCHECK, "keywords-filtering"},
    {PROC_RESPCHECK, "fprot"},
    {PROC_RESPCHECK, "kaspersky"},
    {PROC_RESPCHECK, "sophie"},
    {PROC_RESPCHECK, "clamav"},
    // Response modification on the collected body.
    {PROC_RESPMOD, "rewrite"},
    {PROC_RESPMOD, "icap"},
    {PROC_RESPMOD, "external"},
};

template <typename List, typename Function>
bool registered(const List& list, Function function) {
    return std::any_of(list.begin(), list.end(), [function](const auto& e) { return e.function == function; });
}

template <typename List, typename Function>
int remove_first(List& list, Function function) {
    auto it = std::find_if(list.begin(), list.end(), [function](const auto& e) { return e.function == function; });
    if (it == list.end()) return 0;
    list.erase(it);
    return 1;
}

bool stops_at_one(int type) {
    return type >= 0 && type < 32 && (PROC_STOP_MASK >> type) & 1u;
}

}  // namespace

const std::span<const ProcessorSlot> PROCESSOR_ORDER(ORDER);

std::size_t processor_rank(std::string_view section, int type) {
    for (std::size_t i = 0; i < PROCESSOR_ORDER.size(); i++)
        if (PROCESSOR_ORDER[i].type == type && PROCESSOR_ORDER[i].section == section) return i;
    return PROCESSOR_UNRANKED;
}

const char* processor_type_name(int type) {
    static constexpr const char* NAMES[] = {
        "request check", "request modification", "response check",  "response modification",
        "buffer check",  "request header",       "response header", "authentication",
    };
    return type >= 0 && type < static_cast<int>(std::size(NAMES)) ? NAMES[type] : "unknown stage";
}

int Processors::Add(processor_function function, int type, std::size_t rank) {
    if (registered(list_, function)) return 0;
    // After every entry of a lower or equal rank, so that the order within
    // a stage is the table's and equals keep their registration order.
    auto at = std::find_if(list_.begin(), list_.end(), [rank](const Processor& p) { return p.rank > rank; });
    list_.insert(at, {type, function, rank});
    return 1;
}

int Processors::Remove(processor_function function) { return remove_first(list_, function); }

int Processors::Execute(int type, CONNECTION_T* c, Filebuf* buffer) const {
    bool stop = stops_at_one(type);
    int result = 0;
    for (const Processor& p : list_) {
        if (p.type != type) continue;
        result = p.function(c, buffer);
        if (stop && result == 1) break;
    }
    return result;
}

bool Processors::Has(int type) const {
    for (const Processor& p : list_)
        if (p.type == type) return true;
    return false;
}

int Hooks::Add(hook_function function, int type) {
    if (registered(list_, function)) return 0;
    list_.push_back({type, function});
    return 1;
}

int Hooks::Remove(hook_function function) { return remove_first(list_, function); }

int Hooks::Execute(int type, void* a, void* b) const {
    int result = 0;
    for (const Hook& h : list_) {
        if (h.type != type) continue;
        result = h.function(a, b);
        if (result == 1) break;
    }
    return result;
}

int Protocols::Add(protocol_function function, const std::string& scheme) {
    if (registered(list_, function)) return 0;
    list_.push_back({scheme, function});
    return 1;
}

int Protocols::Remove(protocol_function function) { return remove_first(list_, function); }

int Protocols::Execute(std::string_view scheme, CONNECTION_T* c) const {
    for (const Protocol& p : list_)
        if (p.scheme == scheme) return p.function(c);
    return -1;
}

int run_processors(int type, CONNECTION_T* c, Filebuf* buffer) { return processors.Execute(type, c, buffer); }

ProcessorRegistration::ProcessorRegistration(std::string_view section, std::span<const ProcessorSpec> table) {
    for (const ProcessorSpec& p : table) {
        const std::size_t rank = processor_rank(section, p.type);
        if (rank == PROCESSOR_UNRANKED) {
            putlog(LOG_ERROR, "section %.*s: its %s processor has no row in the processor-order table",
                   static_cast<int>(section.size()), section.data(), processor_type_name(p.type));
            vlstrm_assert_fail();
        }
        if (processors.Add(p.function, p.type, rank) == 1) added_.push_back(p.function);
    }
}

ProcessorRegistration::~ProcessorRegistration() {
    for (processor_function f : added_) processors.Remove(f);
}

bool processors_registered(int type) { return processors.Has(type); }

int run_hooks(int type, void* a, void* b) { return hooks.Execute(type, a, b); }

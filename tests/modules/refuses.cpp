// A module that registers a section, a processor, a hook and a protocol
// handler, and then refuses to load. Nothing of it may stay registered once
// the server has closed it: the start-up hooks run after modules are
// loaded, and a hook left behind would call into unmapped code.

#include <memory>

#include "base/modules.h"
#include "config/section.h"

namespace {

class RefusesSection : public Section {
public:
    RefusesSection() : Section("refuses", 0) {}
    void update() override {}
};

// Freed when the library is closed.
std::unique_ptr<RefusesSection> section;

int refuses_reqcheck(CONNECTION_T*, Filebuf*) { return 1; }
int refuses_startup(void*, void*) { return 1; }
int refuses_protocol(CONNECTION_T*) { return 1; }

}  // namespace

extern "C" bool refuses_load() {
    section = std::make_unique<RefusesSection>();
    processors.Add(refuses_reqcheck, PROC_REQCHECK);
    hooks.Add(refuses_startup, HOOK_STARTUP);
    protocols.Add(refuses_protocol, "refused");
    return false;
}

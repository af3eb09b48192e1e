#pragma once
// Loadable modules: shared libraries from the module directory whose entry
// point adds sections, processors, hooks and protocol handlers to the
// registries (base/modules).
//
// Start-up only, on the main thread before any other thread exists: loading
// swaps the process-wide section schema while a module's entry point runs.

#include <string>

// Loads every "<dir>/<file>.so" of the module directory `moduledir` in
// directory order (entries that are not regular files, and names whose text
// from the last '.' is not ".so", are skipped). The module name is the file
// name without a leading "lib" and without ".so"; its schema file is
// "<dir>/<name>.xml". An unreadable directory is logged and nothing is
// loaded. A module that fails is skipped. Start-up only, after the
// built-in sections exist.
void modules_load();

// Loads one module: opens `library` (lazy binding, global symbols), looks up
// its entry point "<name>_load", installs the schema file `schema` as the
// process-wide section schema while the entry point runs (so sections the
// module constructs read their fields from it), then restores the server's
// schema. Every failure is logged and closes the library; whatever the
// library registered before failing (processors, hooks, protocol handlers,
// sections) is taken out again first, so nothing points into it. Returns
// the entry point's result (false on any failure). Start-up only.
bool module_load(const std::string& name, const std::string& library, const std::string& schema);

// Entry point of a module: extern "C" bool <name>_load(void).
using module_entry_function = bool (*)();

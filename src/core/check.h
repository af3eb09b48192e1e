#pragma once
// The configuration check (`velostrim --check`): reads a configuration file
// against the sections the schema built and reports every problem a start
// would meet — a file that does not parse, sections, entries and fields the
// schema does not know, values their type refuses, patterns that do not
// compile, templates that do not exist and template files that cannot be
// read — each with its section, entry and field. Nothing is loaded into the
// sections, nothing listens and no thread starts.
//
// Runs on the start-up thread before anything else; takes each section's
// lock (read side) while reading its schema.

#include <string>
#include <vector>

// The problems of the configuration file `path` (empty: none). The
// sections must have been constructed.
std::vector<std::string> config_check(const std::string& path);

// The direction of dependencies between the subsystem folders of src/,
// checked on every #include of the tree. docs/architecture.md explains the
// layers; this table is where they are enforced.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Each folder and the folders its units may include, besides its own and the
// shared base. Lower layers come first; a folder never names one below it
// here that names it back. core/ holds start-up and the pipeline, the top of
// the tree, and may include anything.
const std::map<std::string, std::set<std::string>> MAY_USE = {
    {"log", {}},
    {"config", {"log"}},
    {"net", {"log", "config"}},
    {"http", {"log", "config", "net"}},
    {"policy", {"log", "config", "net", "http"}},
    {"auth", {"log", "config", "net", "http", "policy"}},
    {"cache", {"log", "config", "net", "http", "policy", "auth"}},
    {"scan", {"log", "config", "net", "http", "policy", "auth", "cache"}},
    {"ui", {"log", "config", "net", "http", "policy", "auth", "cache", "scan"}},
    {"core", {"log", "config", "net", "http", "policy", "auth", "cache", "scan", "ui"}},
};

// The shared base: headers of core/ that every layer may include. They hold
// the records, settings and tables the whole process shares (the connection
// record, `global`, the extension registries through which lower layers run
// the processors and hooks that higher ones registered, the timer list on
// which a section's start-up hook puts its periodic work) and include
// nothing but each other and log/.
const std::set<std::string> BASE = {
    "core/settings.h", "core/global.h", "core/connection.h", "core/modules.h",
    "core/compat.h",   "core/mem.h",    "core/version.h",    "core/timers.h",
};

std::string layer_of(const std::string& relative) {
    if (BASE.count(relative)) return "base";
    return relative.substr(0, relative.find('/'));
}

bool allowed(const std::string& from, const std::string& to) {
    if (from == to || to == "base") return true;
    if (from == "base") return to == "log";
    auto rule = MAY_USE.find(from);
    return rule != MAY_USE.end() && rule->second.count(to) > 0;
}

// Every include of a project header that breaks the table, and every
// include that does not name its folder, as "file: line".
std::vector<std::string> layering_violations(const fs::path& src) {
    std::vector<std::string> found;
    static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        std::string ext = entry.path().extension();
        if (ext != ".h" && ext != ".cpp") continue;
        std::string file = fs::relative(entry.path(), src).generic_string();
        std::string from = layer_of(file);
        if (from != "base" && !MAY_USE.count(from)) {
            found.push_back(file + ": a folder the layer table does not know");
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, m, include_line)) continue;
            std::string target = m[1];
            if (target.find('/') == std::string::npos) {
                found.push_back(file + ": " + line + " (name the folder)");
                continue;
            }
            std::string to = layer_of(target);
            if (to != "base" && !MAY_USE.count(to)) {
                found.push_back(file + ": " + line + " (unknown folder)");
                continue;
            }
            if (!allowed(from, to)) found.push_back(file + ": " + line);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out;
}

TEST(Layering, TheTreeIncludesOnlyDownwards) {
    std::vector<std::string> found = layering_violations(vtest::source_path("src"));
    EXPECT_TRUE(found.empty()) << "includes against the direction of the layers:\n" << joined(found);
}

TEST(Layering, AWrongDirectionIncludeIsReported) {
    vtest::TempDir dir;
    for (const char* folder : {"net", "http", "core", "log"}) fs::create_directory(dir.file(folder));
    dir.write("net/relay.cpp", "#include \"net/relay.h\"\n#include \"http/header.h\"\n#include \"log/log.h\"\n");
    dir.write("http/header.cpp", "#include \"net/socket.h\"\n#include \"core/connection.h\"\n");
    dir.write("core/connection.h", "#include \"log/logentry.h\"\n#include \"net/socket.h\"\n");
    dir.write("log/log.cpp", "#include \"core/settings.h\"\n#include \"core/signals.h\"\n#include \"log.h\"\n");
    std::vector<std::string> found = layering_violations(dir.path());
    EXPECT_EQ(found, (std::vector<std::string>{
                         "core/connection.h: #include \"net/socket.h\"",
                         "log/log.cpp: #include \"core/signals.h\"",
                         "log/log.cpp: #include \"log.h\" (name the folder)",
                         "net/relay.cpp: #include \"http/header.h\"",
                     }));
}

}  // namespace

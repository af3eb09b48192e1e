// The direction of dependencies between the subsystem folders of src/,
// checked on every #include of the tree, of the loadable modules and of the
// test support. docs/architecture.md explains the layers; this table is
// where they are enforced.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Each folder and the folders its units may include, besides its own. Lower
// layers come first; a folder never names one below it here that names it
// back. base/ holds what the whole process shares (the settings, the
// connection record, `global`, the extension registries through which lower
// layers run the processors and hooks that higher ones registered, the timer
// list, the statistics): every layer above log/ may include it, and it
// includes only log/. authd/ is the shipped authentication service, a
// program of its own that uses only the layers up to net/. core/ holds start-up and the pipeline, the top of the
// tree, and may include anything.
const std::map<std::string, std::set<std::string>> MAY_USE = {
    {"log", {}},
    {"base", {"log"}},
    {"config", {"log", "base"}},
    {"net", {"log", "base", "config"}},
    // The authentication service, a program of its own beside the server.
    {"authd", {"log", "base", "config", "net"}},
    {"http", {"log", "base", "config", "net"}},
    {"policy", {"log", "base", "config", "net", "http"}},
    {"auth", {"log", "base", "config", "net", "http", "policy"}},
    {"cache", {"log", "base", "config", "net", "http", "policy", "auth"}},
    {"scan", {"log", "base", "config", "net", "http", "policy", "auth", "cache"}},
    {"ui", {"log", "base", "config", "net", "http", "policy", "auth", "cache", "scan"}},
    {"core", {"log", "base", "config", "net", "http", "policy", "auth", "cache", "scan", "ui"}},
};

// What a loadable module may include of the server: the registries it adds
// its processors to, the records they are handed, and the services a
// processor uses.
const std::set<std::string> MODULE_API = {
    "base/modules.h", "base/connection.h", "base/settings.h", "config/section.h",
    "log/log.h",      "net/filebuf.h",     "http/header.h",
};

std::string layer_of(const std::string& relative) { return relative.substr(0, relative.find('/')); }

bool allowed(const std::string& from, const std::string& to) {
    if (from == to) return true;
    auto rule = MAY_USE.find(from);
    return rule != MAY_USE.end() && rule->second.count(to) > 0;
}

// `path` with its "." and ".." segments resolved; empty when it climbs out
// of the tree.
std::string normalised(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return "";
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// One #include of a file, its target as written (a macro expanded) and
// whether it names a header of the server.
struct Include {
    std::string line;
    std::string target;     // normalised; empty when it climbs out of the tree
    bool quoted = false;
    bool unresolved = false;  // through a macro the file does not define
};

// The includes of `file` that may name a header of the server: every quoted
// one, every angle-bracket one whose path exists under `src`, and every one
// through a macro (expanded when the file defines it).
std::vector<Include> includes_of(const fs::path& file, const fs::path& src) {
    static const std::regex direct(R"(^\s*#\s*include\s*([<"])([^">]+)[">])");
    static const std::regex through_macro(R"(^\s*#\s*include\s+([A-Za-z_]\w*))");
    static const std::regex definition(R"(^\s*#\s*define\s+([A-Za-z_]\w*)\s+([<"])([^">]+)[">])");
    std::map<std::string, std::pair<bool, std::string>> macros;  // name: quoted, path
    std::vector<Include> found;
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    auto add = [&](const std::string& text, bool quoted, const std::string& path) {
        const std::string target = normalised(path);
        const bool ours = quoted || (!target.empty() && fs::exists(src / target));
        if (ours) found.push_back({text, target, quoted, false});
    };
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, definition)) {
            macros[m[1]] = {m[2] == "\"", m[3]};
        } else if (std::regex_search(line, m, direct)) {
            add(line, m[1] == "\"", m[2]);
        } else if (std::regex_search(line, m, through_macro)) {
            auto it = macros.find(m[1]);
            if (it == macros.end())
                found.push_back({line, "", true, true});
            else
                add(line, it->second.first, it->second.second);
        }
    }
    return found;
}

// Which part of the tree a file belongs to, and so which rule it follows.
enum class Part { Server, Module, Support };

std::vector<fs::path> sources(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::exists(dir)) return files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        const std::string ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The rule `include` of `file` (`from`: its layer, for server units) breaks,
// or "".
std::string broken_rule(Part part, const std::string& from, const fs::path& file, const Include& include) {
    if (include.unresolved) return " (through a macro the check cannot see)";
    if (include.target.empty()) return " (leaves the source tree)";
    if (part == Part::Support && include.quoted && fs::exists(file.parent_path() / include.target)) return "";
    if (include.target.find('/') == std::string::npos) return " (name the folder)";
    const std::string to = layer_of(include.target);
    if (!MAY_USE.count(to)) return " (unknown folder)";
    if (part == Part::Module) return MODULE_API.count(include.target) ? "" : " (not in the module interface)";
    if (part == Part::Support) return "";
    return allowed(from, to) ? "" : " ";
}

// Every include of a server header that breaks the table, as "file: line"
// (with the reason after it where the table is not what it breaks), for the
// tree under `root` (its src/, the modules in modules/ and tests/modules/,
// and tests/support/).
std::vector<std::string> layering_violations(const fs::path& root) {
    const fs::path src = root / "src";
    std::vector<std::string> found;
    const std::pair<fs::path, Part> parts[] = {
        {src, Part::Server},
        {root / "modules", Part::Module},
        {root / "tests" / "modules", Part::Module},
        {root / "tests" / "support", Part::Support}};
    for (const auto& [dir, part] : parts) {
        for (const fs::path& path : sources(dir)) {
            const std::string file = fs::relative(path, root).generic_string();
            const std::string from = layer_of(fs::relative(path, src).generic_string());
            if (part == Part::Server && !MAY_USE.count(from)) {
                found.push_back(file + ": a folder the layer table does not know");
                continue;
            }
            for (const Include& include : includes_of(path, src)) {
                const std::string why = broken_rule(part, from, path, include);
                if (why.empty()) continue;
                found.push_back(file + ": " + include.line + (why == " " ? "" : why));
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The folder graph of the server's includes, and a cycle in it as
// "a -> b -> a", or "" when there is none.
std::string folder_cycle(const fs::path& src) {
    std::map<std::string, std::set<std::string>> uses;
    for (const fs::path& path : sources(src)) {
        const std::string from = layer_of(fs::relative(path, src).generic_string());
        for (const Include& include : includes_of(path, src)) {
            if (include.target.empty() || include.target.find('/') == std::string::npos) continue;
            const std::string to = layer_of(include.target);
            if (to != from) uses[from].insert(to);
        }
    }
    std::map<std::string, int> state;  // 1: on the path, 2: done
    std::vector<std::string> path;
    std::string cycle;
    std::function<bool(const std::string&)> visit = [&](const std::string& folder) {
        state[folder] = 1;
        path.push_back(folder);
        for (const std::string& next : uses[folder]) {
            if (state[next] == 1) {
                auto start = std::find(path.begin(), path.end(), next);
                for (auto it = start; it != path.end(); ++it) cycle += *it + " -> ";
                cycle += next;
                return true;
            }
            if (state[next] == 0 && visit(next)) return true;
        }
        path.pop_back();
        state[folder] = 2;
        return false;
    };
    for (const auto& [folder, targets] : uses)
        if (state[folder] == 0 && visit(folder)) break;
    return cycle;
}

// The calls an include scan cannot see (a prototype written by hand, a
// symbol declared in one folder and defined in another): every reference of
// an object of the server's library to a symbol that an object of another
// folder defines, as "from.cpp -> symbol (to.cpp)" where the layers forbid
// it. Only strong definitions count (inline functions and templates are
// defined weakly in every object that uses them). The registries (base) are
// how lower layers reach higher ones at run time: through function pointers,
// which are no references at all, so no exception is needed for them.
// `listing`: the output of "nm -A --format=posix" over the library.
std::vector<std::string> link_violations(const std::string& listing, const fs::path& src) {
    std::map<std::string, std::string> folder_of;  // "relay.cpp.o": "net"
    for (const fs::path& path : sources(src))
        if (path.extension() == ".cpp")
            folder_of[path.filename().string() + ".o"] = fs::relative(path, src).begin()->string();
    std::map<std::string, std::string> defined;               // symbol: object
    std::map<std::string, std::set<std::string>> referenced;  // object: symbols
    static const std::regex line_form(R"(^[^\[\n]*\[([^\]]+)\]: (\S+) (\S))");
    std::istringstream lines(listing);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (!std::regex_search(line, m, line_form)) continue;
        const std::string object = m[1], symbol = m[2], type = m[3];
        if (type == "T" || type == "D" || type == "B" || type == "R")
            defined[symbol] = object;
        else if (type == "U")
            referenced[object].insert(symbol);
    }
    std::vector<std::string> found;
    for (const auto& [object, symbols] : referenced) {
        const std::string from = folder_of[object];
        for (const std::string& symbol : symbols) {
            auto at = defined.find(symbol);
            if (at == defined.end()) continue;
            const std::string to = folder_of[at->second];
            if (!from.empty() && !to.empty() && !allowed(from, to))
                found.push_back(object + " -> " + symbol + " (" + at->second + ")");
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string nm_listing(const std::string& library) {
    std::unique_ptr<FILE, int (*)(FILE*)> nm(popen(("nm -A --format=posix '" + library + "'").c_str(), "r"), pclose);
    std::string text;
    char block[65536];
    while (nm && !feof(nm.get())) {
        const std::size_t n = fread(block, 1, sizeof block, nm.get());
        if (n == 0) break;
        text.append(block, n);
    }
    return text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out;
}

TEST(Layering, TheTreeIncludesOnlyDownwards) {
    std::vector<std::string> found = layering_violations(vtest::source_path(""));
    EXPECT_TRUE(found.empty()) << "includes against the direction of the layers:\n" << joined(found);
    EXPECT_EQ(folder_cycle(vtest::source_path("src")), "");
}

TEST(Layering, TheCompiledCodeCallsOnlyDownwards) {
    const std::string listing = nm_listing(VELOSTRIM_CORE_LIBRARY);
    ASSERT_NE(listing.find("[relay.cpp.o]: "), std::string::npos) << "nm gave no listing of the library";
    std::vector<std::string> found = link_violations(listing, vtest::source_path("src"));
    EXPECT_TRUE(found.empty()) << "references against the direction of the layers:\n" << joined(found);
}


// docs/architecture.md's table of folders names every unit of the tree, and
// no unit the tree does not have.
TEST(Layering, TheArchitectureNamesEveryUnitOfTheTree) {
    std::ifstream doc(vtest::source_path("docs/architecture.md"));
    static const std::regex row(R"(^\| `(\w+)/` \|.*\| ([^|]*) \|$)");
    static const std::regex unit("`(\\w+)`");
    std::set<std::string> folders;
    std::string line;
    std::smatch m;
    while (std::getline(doc, line)) {
        if (!std::regex_match(line, m, row)) continue;
        const std::string folder = m[1];
        folders.insert(folder);
        std::set<std::string> named, present;
        const std::string list = m[2];
        for (std::sregex_iterator it(list.begin(), list.end(), unit), end; it != end; ++it) named.insert((*it)[1]);
        for (const fs::path& path : sources(vtest::source_path("src/" + folder))) present.insert(path.stem());
        EXPECT_EQ(named, present) << "the units of " << folder << "/";
    }
    for (const auto& [folder, below] : MAY_USE) EXPECT_TRUE(folders.count(folder)) << folder << "/ has no row";
}

// A scratch tree with a file `relative` holding `text` and the headers the
// planted includes name.
class PlantedTree {
public:
    PlantedTree() {
        for (const char* folder : {"src/net", "src/http", "src/core", "src/base", "src/log", "src/ui", "src/cache", "modules/m",
                                   "tests/support"})
            fs::create_directories(dir_.file(folder));
        for (const char* header : {"src/net/relay.h", "src/net/socket.h", "src/http/header.h", "src/log/log.h",
                                   "src/ui/x.h", "src/cache/cache.h", "src/base/connection.h", "src/base/modules.h"})
            dir_.write(header, "");
    }
    void write(const std::string& relative, const std::string& text) { dir_.write(relative, text); }
    fs::path root() const { return dir_.path(); }

private:
    vtest::TempDir dir_;
};

TEST(Layering, EveryFormOfAWrongDirectionIncludeIsReported) {
    PlantedTree tree;
    tree.write("src/net/relay.cpp",
               "#include \"net/relay.h\"\n#include \"http/header.h\"\n#include \"log/log.h\"\n"
               "#include <net/if.h>\n#include <vector>\n");
    tree.write("src/net/socket.cpp", "#include <cache/cache.h>\n");
    tree.write("src/http/header.cpp", "#include \"net/socket.h\"\n#include \"http/../ui/x.h\"\n");
    tree.write("src/http/misc.cpp", "#define PAGE \"ui/x.h\"\n#include PAGE\n#include HIDDEN\n");
    tree.write("src/http/url.cpp", "#include \"../../outside.h\"\n");
    tree.write("src/log/log.cpp", "#include \"base/connection.h\"\n#include \"log.h\"\n");
    tree.write("modules/m/m.cpp", "#include \"base/modules.h\"\n#include \"cache/cache.h\"\n");
    tree.write("tests/support/kit.cpp", "#include \"kit.h\"\n#include \"ui/x.h\"\n#include \"nowhere.h\"\n");
    tree.write("tests/support/kit.h", "");
    std::vector<std::string> found = layering_violations(tree.root());
    EXPECT_EQ(found, (std::vector<std::string>{
                         "modules/m/m.cpp: #include \"cache/cache.h\" (not in the module interface)",
                         "src/http/header.cpp: #include \"http/../ui/x.h\"",
                         "src/http/misc.cpp: #include HIDDEN (through a macro the check cannot see)",
                         "src/http/misc.cpp: #include PAGE",
                         "src/http/url.cpp: #include \"../../outside.h\" (leaves the source tree)",
                         "src/log/log.cpp: #include \"base/connection.h\"",
                         "src/log/log.cpp: #include \"log.h\" (name the folder)",
                         "src/net/relay.cpp: #include \"http/header.h\"",
                         "src/net/socket.cpp: #include <cache/cache.h>",
                         "tests/support/kit.cpp: #include \"nowhere.h\" (name the folder)",
                     }))
        << joined(found);
}

TEST(Layering, ACycleBetweenFoldersIsReported) {
    PlantedTree tree;
    tree.write("src/net/relay.cpp", "#include \"log/log.h\"\n");
    EXPECT_EQ(folder_cycle(tree.root() / "src"), "");
    // Allowed one by one in neither direction, and a cycle as a whole.
    tree.write("src/http/header.cpp", "#include \"cache/cache.h\"\n");
    tree.write("src/cache/cache.cpp", "#include \"http/header.h\"\n");
    EXPECT_EQ(folder_cycle(tree.root() / "src"), "cache -> http -> cache");
}

TEST(Layering, ACallUpwardsThatNoIncludeShowsIsReported) {
    PlantedTree tree;
    tree.write("src/net/relay.cpp", "");
    tree.write("src/http/header.cpp", "");
    tree.write("src/log/log.cpp", "");
    // A prototype written by hand in net/relay.cpp for a function of http,
    // a call down to log, and a weak (inline) definition, which never
    // counts.
    const std::string listing =
        "lib.a[relay.cpp.o]: _Z11header_copyv U\n"
        "lib.a[relay.cpp.o]: putlog U\n"
        "lib.a[relay.cpp.o]: _Z6inlinev U\n"
        "lib.a[header.cpp.o]: _Z11header_copyv T 0 10\n"
        "lib.a[header.cpp.o]: _Z6inlinev W 0 10\n"
        "lib.a[log.cpp.o]: putlog T 0 10\n";
    EXPECT_EQ(link_violations(listing, tree.root() / "src"),
              (std::vector<std::string>{"relay.cpp.o -> _Z11header_copyv (header.cpp.o)"}));
}

}  // namespace

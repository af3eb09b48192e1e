// Loading modules from the module directory through the dynamic loader.
//
// Owns: the handles of loaded modules, which stay open for the life of the
// process. Swaps `sectionxml` while a module's entry point runs.

#include "core/module_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "base/modules.h"
#include "base/settings.h"
#include "config/section.h"
#include "log/log.h"

namespace {

std::string loader_error() {
    const char* e = dlerror();
    return e ? e : "unknown error";
}

// Puts the server's schema back however the module's entry point ends.
class SchemaSwap {
public:
    explicit SchemaSwap(pugi::xml_document* module_schema) : saved_(sectionxml) { sectionxml = module_schema; }
    ~SchemaSwap() { sectionxml = saved_; }
    SchemaSwap(const SchemaSwap&) = delete;
    SchemaSwap& operator=(const SchemaSwap&) = delete;

private:
    pugi::xml_document* saved_;
};

}  // namespace

bool module_load(const std::string& name, const std::string& library, const std::string& schema) {
    // What the registries held before the library ran any code of its own
    // (its static constructors run inside dlopen): a module that fails is
    // taken out again before its library is closed, so no registry entry
    // and no section is left pointing into unmapped code.
    const std::vector<Processor> saved_processors = processors.list_;
    const std::vector<Hook> saved_hooks = hooks.list_;
    const std::vector<Protocol> saved_protocols = protocols.list_;
    const std::map<std::string, Section*> saved_sections = Section::map;
    auto fail = [&](void* handle) {
        processors.list_ = saved_processors;
        hooks.list_ = saved_hooks;
        protocols.list_ = saved_protocols;
        Section::map = saved_sections;
        if (handle) dlclose(handle);
        return false;
    };

    dlerror();
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {
        putlog(LOG_ERROR | LOG_MODULE, "%s failed to load %s", loader_error().c_str(), library.c_str());
        return fail(nullptr);
    }

    std::string entry_name = name + "_load";
    dlerror();
    auto entry = reinterpret_cast<module_entry_function>(dlsym(handle, entry_name.c_str()));
    if (!entry) {
        putlog(LOG_ERROR | LOG_MODULE, "%s loading %s ", loader_error().c_str(), library.c_str());
        return fail(handle);
    }

    auto document = std::make_unique<pugi::xml_document>();
    pugi::xml_parse_result parsed = document->load_file(schema.c_str());
    if (!parsed) {
        putlog(LOG_ERROR | LOG_MODULE, "Error: %s when parsing %s", parsed.description(), schema.c_str());
        return fail(handle);
    }

    bool loaded;
    {
        SchemaSwap swap(document.get());
        loaded = entry();
    }
    if (!loaded) {
        putlog(LOG_ERROR | LOG_MODULE, "failed to load %s", name.c_str());
        return fail(handle);
    }
    // The library stays open for the life of the process: its sections,
    // processors and hooks are in the registries now.
    putlog(LOG_MODULE, "loaded %s", name.c_str());
    return true;
}

void modules_load() {
    DIR* dir = opendir(moduledir.c_str());
    if (!dir) {
        putlog(LOG_ERROR | LOG_MODULE, "cannot read module directory %s", moduledir.c_str());
        return;
    }
    std::string base = moduledir;
    if (!base.empty() && base.back() != '/') base += '/';
    // Names first, then loading: a module's entry point may touch the
    // directory while it is being read.
    std::vector<std::string> names;
    while (struct dirent* d = readdir(dir)) names.emplace_back(d->d_name);
    closedir(dir);

    for (const std::string& file : names) {
        if (file == "." || file == "..") continue;
        std::size_t dot = file.rfind('.');
        if (dot == std::string::npos || file.compare(dot, std::string::npos, ".so") != 0) continue;
        std::string path = base + file;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string name = file.substr(0, dot);
        if (name.rfind("lib", 0) == 0) name.erase(0, 3);
        module_load(name, path, base + name + ".xml");
    }
}

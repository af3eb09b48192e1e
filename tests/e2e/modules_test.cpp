// Loading modules at start-up, seen from outside: the server started with -m
// loads the example module from a directory, skips what is not a module,
// logs a clear error for every module that cannot be loaded, and starts
// anyway. The example module is loaded with every symbol bound at load time
// (LD_BIND_NOW), so a server function it calls that the executable does not
// export fails the load instead of passing unnoticed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string ALL_LEVELS = std::to_string(134217727 | 134217728);

std::string build_dir() { return fs::path(vtest::binary_path()).parent_path().string(); }
std::string example_library() { return build_dir() + "/modules/libexample.so"; }
std::string example_schema() { return build_dir() + "/modules/example.xml"; }

// Sets an environment variable for the servers started while it lives.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~EnvScope() { unsetenv(name_); }

private:
    const char* name_;
};

struct Started {
    std::string out;
    bool running = false;
};

Started start_with_modules(const std::string& dir) {
    vtest::ServerProcess server({"-f", "-c", vtest::source_path("etc/velostrim.xml"), "-s",
                                 vtest::source_path("etc/section.xml"), "-m", dir, "-d", ALL_LEVELS});
    Started s;
    EXPECT_TRUE(server.wait_output("proxy hostname: "));
    s.running = server.running();
    s.out = server.out();
    EXPECT_EQ(server.stop(), 0);
    return s;
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(Modules, LoadsModulesSkipsOtherFilesAndSurvivesBrokenOnes) {
    vtest::TempDir tmp;
    const std::string dir = tmp.path() + "/";
    fs::copy_file(example_library(), dir + "libexample.so");
    fs::copy_file(example_schema(), dir + "example.xml");
    // Not modules: wrong ending, or not a regular file.
    fs::copy_file(example_library(), dir + "example.so.1");
    tmp.write("notes.txt", "not a module\n");
    fs::create_directory(dir + "dir.so");
    // Broken ones: not a library; a library without "other_load".
    tmp.write("broken.so", "this is not a shared library\n");
    fs::copy_file(example_library(), dir + "other.so");

    EnvScope bind_now("LD_BIND_NOW", "1");
    Started s = start_with_modules(dir);
    EXPECT_TRUE(s.running);
    const std::string& out = s.out;
    EXPECT_TRUE(has(out, "module: example: request header processor registered\n")) << out;
    EXPECT_TRUE(has(out, "module: loaded example\n")) << out;
    // The loader's own words (which name the file) come first.
    EXPECT_TRUE(has(out, "error: module: " + dir + "broken.so: ")) << out;
    EXPECT_TRUE(has(out, " failed to load " + dir + "broken.so\n")) << out;
    EXPECT_TRUE(has(out, "error: module: " + dir + "other.so: ")) << out;
    EXPECT_TRUE(has(out, "other_load loading " + dir + "other.so \n")) << out;
    for (const char* skipped : {"example.so.1", "notes.txt", "dir.so"}) EXPECT_FALSE(has(out, skipped)) << skipped;
    EXPECT_FALSE(has(out, "System Unstable"));
}

TEST(Modules, ModulesThatCannotLoadAreLoggedAndSkipped) {
    vtest::TempDir tmp;
    const std::string no_schema = tmp.path() + "/no-schema/";
    fs::create_directory(no_schema);
    fs::copy_file(example_library(), no_schema + "libexample.so");
    const std::string missing = tmp.path() + "/missing/";
    // A module whose entry point registers a start-up hook (and more) and
    // then refuses: the start-up hooks run after its library was closed, so
    // anything of it left registered would crash the server.
    const std::string refuses = tmp.path() + "/refuses/";
    fs::create_directory(refuses);
    fs::copy_file(build_dir() + "/test-modules/librefuses.so", refuses + "librefuses.so");
    tmp.write("refuses/refuses.xml",
              "<?xml version=\"1.0\"?>\n<section><refuses><comment>R</comment><desc>D</desc><global/></refuses>"
              "</section>\n");
    struct Case {
        const char* name;
        std::string dir;
        std::string line;
    } cases[] = {
        {"schema file missing", no_schema, "Error: File was not found when parsing " + no_schema + "example.xml\n"},
        {"directory missing", missing, "cannot read module directory " + missing + "\n"},
        {"entry point refuses", refuses, "error: module: failed to load refuses\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Started s = start_with_modules(c.dir);
        EXPECT_TRUE(s.running);
        EXPECT_TRUE(has(s.out, c.line)) << s.out;
        EXPECT_FALSE(has(s.out, "loaded example")) << s.out;
    }
}

}  // namespace

// The processor, hook and protocol registries (order, duplicates, the
// stop-at-first-1 rule), and loading real modules into this process: the
// example module's request-header processor, and a module that refuses to
// load leaving nothing registered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/modules.h"
#include "config/section.h"
#include "core/module_loader.h"
#include "net/filebuf.h"
#include "test_support.h"

namespace {

// Shared log of which callback ran, in order. It outlives each test, so every test clears it
// before the Execute it checks.
std::vector<std::string> calls;

// Each callback logs its letter and returns the number in its name, so a test sees both the order
// of calls and which result came back; a0 and a1 log the same letter.
int proc_a0(CONNECTION_T*, Filebuf*) { calls.push_back("a"); return 0; }
int proc_a1(CONNECTION_T*, Filebuf*) { calls.push_back("a"); return 1; }
int proc_b0(CONNECTION_T*, Filebuf*) { calls.push_back("b"); return 0; }
int proc_b1(CONNECTION_T*, Filebuf*) { calls.push_back("b"); return 1; }
int proc_b2(CONNECTION_T*, Filebuf*) { calls.push_back("b"); return 2; }
int proc_other(CONNECTION_T*, Filebuf*) { calls.push_back("other"); return 7; }

int hook_a1(void*, void*) { calls.push_back("a"); return 1; }
int hook_a2(void*, void*) { calls.push_back("a"); return 2; }
int hook_b0(void*, void*) { calls.push_back("b"); return 0; }

// Distinct return values let a test tell from Execute's result which handler answered.
int proto_a(CONNECTION_T*) { return 10; }
int proto_b(CONNECTION_T*) { return 20; }
int proto_c(CONNECTION_T*) { return 30; }

// Add returns 1 only for a function not yet listed; a second Add returns 0 whatever type it asks
// for, and the first entry keeps its type. Remove returns 1 once, then 0.
TEST(Processors, AddRemoveKeepOneEntryPerFunction) {
    Processors p;
    EXPECT_EQ(p.Add(proc_a0, PROC_REQCHECK), 1);
    EXPECT_EQ(p.Add(proc_b0, PROC_RESPMOD), 1);
    // Already registered, under the same type or another.
    EXPECT_EQ(p.Add(proc_a0, PROC_REQCHECK), 0);
    EXPECT_EQ(p.Add(proc_a0, PROC_AUTH), 0);
    ASSERT_EQ(p.list().size(), 2u);
    EXPECT_EQ(p.list()[0].function, proc_a0);
    EXPECT_EQ(p.list()[0].type, PROC_REQCHECK);

    EXPECT_EQ(p.Remove(proc_a0), 1);
    EXPECT_EQ(p.Remove(proc_a0), 0);
    // Removed, it may come back, at the end.
    EXPECT_EQ(p.Add(proc_a0, PROC_AUTH), 1);
    ASSERT_EQ(p.list().size(), 2u);
    EXPECT_EQ(p.list()[1].function, proc_a0);
    EXPECT_EQ(p.list()[1].type, PROC_AUTH);
}

TEST(Processors, ExecuteStopsAtFirstOneOnlyForCheckingTypes) {
    // Types 0, 1, 2, 4 and 7 stop after a 1; 3, 5 and 6 run every processor.
    struct Case {
        int type;
        bool stops;
    } cases[] = {
        {PROC_REQCHECK, true},  {PROC_REQMOD, true},     {PROC_RESPCHECK, true},   {PROC_RESPMOD, false},
        {PROC_BUFFCHECK, true}, {PROC_REQHEADER, false}, {PROC_RESPHEADER, false}, {PROC_AUTH, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Processors p;
        // A processor of another type comes first, so a run that ignored the type would log
        // "other"; PROC_REQMOD stands in when the case is PROC_REQCHECK so the two types always
        // differ.
        p.Add(proc_other, c.type == PROC_REQCHECK ? PROC_REQMOD : PROC_REQCHECK);
        p.Add(proc_a1, c.type);
        p.Add(proc_b2, c.type);
        calls.clear();
        // Connection and buffer are null, since none of these callbacks reads them.
        int result = p.Execute(c.type, nullptr, nullptr);
        if (c.stops) {
            EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
            EXPECT_EQ(result, 1);
        } else {
            EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
            EXPECT_EQ(result, 2);  // the last result
        }
    }
}

TEST(Processors, ExecuteRunsInRegistrationOrderAndReturnsLastResult) {
    Processors p;
    p.Add(proc_b0, PROC_REQCHECK);
    p.Add(proc_other, PROC_RESPMOD);
    p.Add(proc_a0, PROC_REQCHECK);
    calls.clear();
    // The PROC_RESPMOD entry between them is skipped, and the two PROC_REQCHECK entries run in the
    // order they were added, b then a, so a's 0 is the result.
    EXPECT_EQ(p.Execute(PROC_REQCHECK, nullptr, nullptr), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));

    // A 1 from the last processor is the result too.
    Processors q;
    q.Add(proc_a0, PROC_REQCHECK);
    q.Add(proc_b1, PROC_REQCHECK);
    calls.clear();
    EXPECT_EQ(q.Execute(PROC_REQCHECK, nullptr, nullptr), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));

    calls.clear();
    // With no processor of the type, nothing runs and the run yields 0.
    EXPECT_EQ(q.Execute(PROC_AUTH, nullptr, nullptr), 0);  // none of that type
    EXPECT_TRUE(calls.empty());
}

TEST(Hooks, ExecuteStopsAtFirstOneForEveryType) {
    Hooks h;
    EXPECT_EQ(h.Add(hook_b0, HOOK_RESPONSE_PRE), 1);
    EXPECT_EQ(h.Add(hook_a1, HOOK_RESPONSE_PRE), 1);
    EXPECT_EQ(h.Add(hook_a2, HOOK_RESPONSE_POST), 1);
    // hook_a1 is already listed under HOOK_RESPONSE_PRE, so adding it for another type is refused,
    // as with processors.
    EXPECT_EQ(h.Add(hook_a1, HOOK_STARTUP), 0);

    calls.clear();
    // b returns 0 and the run goes on; a returns 1, which ends the run and is its result.
    EXPECT_EQ(h.Execute(HOOK_RESPONSE_PRE, nullptr, nullptr), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));

    // Only a 1 stops: a later hook still runs after a 2, and the last
    // result is returned.
    EXPECT_EQ(h.Remove(hook_b0), 1);
    // Added again after Remove, hook_b0 now sits after hook_a2, so it runs second.
    EXPECT_EQ(h.Add(hook_b0, HOOK_RESPONSE_POST), 1);
    calls.clear();
    EXPECT_EQ(h.Execute(HOOK_RESPONSE_POST, nullptr, nullptr), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));

    calls.clear();
    // HOOK_STARTUP has no hook because hook_a1's add was refused, so nothing runs and 0 comes
    // back.
    EXPECT_EQ(h.Execute(HOOK_STARTUP, nullptr, nullptr), 0);
    EXPECT_TRUE(calls.empty());
}

// Of two handlers for "gopher", the first one added answers. A scheme must match exactly, case
// included, so a different case, a prefix, a longer string or an empty string gives -1; proto_a
// cannot be added a second time under "other".
TEST(Protocols, FirstExactSchemeMatchHandles) {
    Protocols p;
    EXPECT_EQ(p.Add(proto_a, "gopher"), 1);
    EXPECT_EQ(p.Add(proto_b, "gopher"), 1);
    EXPECT_EQ(p.Add(proto_c, "wais"), 1);
    EXPECT_EQ(p.Add(proto_a, "other"), 0);
    struct Case {
        const char* scheme;
        int result;
    } cases[] = {
        {"gopher", 10}, {"wais", 30}, {"Gopher", -1}, {"gophe", -1}, {"gophers", -1}, {"", -1}, {"http", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        EXPECT_EQ(p.Execute(c.scheme, nullptr), c.result);
    }
    // With proto_a gone, proto_b is the first "gopher" handler, hence 20.
    EXPECT_EQ(p.Remove(proto_a), 1);
    EXPECT_EQ(p.Execute("gopher", nullptr), 20);
    EXPECT_EQ(p.Remove(proto_a), 0);
}

// --- Loading real modules -------------------------------------------------------

std::string build_dir() { return std::filesystem::path(vtest::binary_path()).parent_path().string(); }

// Installs an (empty) server schema, as config() would have, so that the
// test can see it restored.
class ServerSchema {
public:
    // Keeps whatever sectionxml pointed to and points it at an empty document owned here; the
    // destructor puts the kept pointer back, so the global is restored even when an assertion
    // leaves the test early.
    ServerSchema() : saved_(sectionxml) { sectionxml = &doc_; }
    ~ServerSchema() { sectionxml = saved_; }

private:
    pugi::xml_document doc_;
    pugi::xml_document* saved_;
};

TEST(ModuleLoad, ExampleProcessorAddsItsHeaderLine) {
    ServerSchema schema;
    pugi::xml_document* server_schema = sectionxml;
    const std::string dir = build_dir() + "/modules/";
    ASSERT_TRUE(module_load("example", dir + "libexample.so", dir + "example.xml"));
    // After loading, sectionxml must point at the same document it pointed at before.
    EXPECT_EQ(sectionxml, server_schema);
    ASSERT_TRUE(Section::map.count("example"));
    // The module's processor is a request-header processor.
    bool found = false;
    // The global list is searched, not indexed, because other processors may already be registered
    // in this process.
    for (const Processor& p : processors.list()) found = found || p.type == PROC_REQHEADER;
    EXPECT_TRUE(found);

    struct Case {
        const char* name;
        std::string header;
        std::string expected;
    } cases[] = {
        {"crlf", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n",
         "GET http://a/ HTTP/1.1\r\nHost: a\r\nX-Velostrim-Example: 1\r\n\r\n"},
        {"lines ended by lf", "GET / HTTP/1.0\nHost: a\n\r\n", "GET / HTTP/1.0\nHost: a\nX-Velostrim-Example: 1\r\n\r\n"},
        {"request line only", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nX-Velostrim-Example: 1\r\n\r\n"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CONNECTION_T conn;
        Filebuf header;
        header.Add(c.header);
        run_processors(PROC_REQHEADER, &conn, &header);
        // data may be null when the buffer is empty, so an empty string takes its place. The
        // expected text puts the new line just before the blank line, ending it with CRLF even
        // when the other lines end with LF; an empty header stays empty.
        EXPECT_EQ(std::string(header.data ? header.data : "", header.size), c.expected);
    }
}

// Each way a load can fail must leave every registry, the section map and sectionxml as they were.
TEST(ModuleLoad, FailuresLeaveNothingRegistered) {
    ServerSchema schema;
    pugi::xml_document* server_schema = sectionxml;
    vtest::TempDir tmp;
    const std::string refuses_schema = tmp.write("refuses.xml", R"(<?xml version="1.0"?>
<section><refuses><comment>Refuses</comment><desc>Test.</desc><global/></refuses></section>
)");
    // A file with a library's name but plain text, so opening it as a library fails.
    const std::string not_library = tmp.write("broken.so", "this is not a library\n");
    const std::string example = build_dir() + "/modules/libexample.so";
    struct Case {
        const char* name;
        std::string module, library, schema;
    } cases[] = {
        {"not a library", "broken", not_library, refuses_schema},
        {"no entry point", "other", example, refuses_schema},
        {"schema missing", "example", example, tmp.file("missing.xml")},
        {"entry point refuses", "refuses", build_dir() + "/test-modules/librefuses.so", refuses_schema},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sizes are taken per case, so a case that leaves entries behind fails on its own rather
        // than a later case.
        const auto processors_before = processors.list().size();
        const auto hooks_before = hooks.list().size();
        const auto protocols_before = protocols.list().size();
        // The whole map is copied so that a replaced entry shows up, not only a change in size.
        const auto sections_before = Section::map;
        EXPECT_FALSE(module_load(c.module, c.library, c.schema));
        EXPECT_EQ(processors.list().size(), processors_before);
        EXPECT_EQ(hooks.list().size(), hooks_before);
        EXPECT_EQ(protocols.list().size(), protocols_before);
        EXPECT_EQ(Section::map, sections_before);
        EXPECT_EQ(sectionxml, server_schema);
        // -1 means no handler answers, so no failed load left a "refused" protocol registered.
        EXPECT_EQ(protocols.Execute("refused", nullptr), -1);
    }
}

}  // namespace

// External programs run for real: what one run gives (output, exit status,
// file mode, environment, descriptors, signal state, process group), its
// limits (deadline, output cap, a program that stops reading), and the
// section passing requests and responses through programs: header bits,
// X-username / X-profiles, entry order, answers to requests, and the
// switches that keep programs away.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/modules.h"
#include "http/header.h"
#include "http/record.h"
#include "log_capture.h"
#include "net/filebuf.h"
#include "policy/templates.h"
#include "scan/external.h"
#include "section_support.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

std::string text_of(const Filebuf* b) { return b && b->size ? std::string(b->data, b->size) : std::string(); }

std::unique_ptr<Filebuf> buffer(const std::string& text) {
    auto b = std::make_unique<Filebuf>();
    b->Add(text);
    return b;
}

// Bytes of every value, the same for the same seed.
std::string noise(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (char& ch : out) {
        seed = seed * 1103515245u + 12345u;
        ch = static_cast<char>(seed >> 16);
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class ExternalExecTest : public vtest::LogCaptureTest {
protected:
    struct Run {
        std::unique_ptr<Filebuf> output;
        int code = -2;
        std::string text() const { return text_of(output.get()); }
    };
    Run run(const std::string& command, const std::string& input = "", int file = 0,
            const ExternalLimits& limits = ExternalLimits()) {
        Run r;
        std::unique_ptr<Filebuf> in = buffer(input);
        r.output = external_exec(&c_, command, in.get(), file, &r.code, &limits);
        return r;
    }
    CONNECTION_T c_;
};

TEST_F(ExternalExecTest, OutputAndExitStatus) {
    struct Case {
        const char* name;
        std::string command;
        std::string input;
        bool output;  // an output buffer at all
        std::string text;
        int code;
    } cases[] = {
        {"stdin to stdout", "tr a-z A-Z", "one\n\ntwo", true, "ONE\n\nTWO", 0},
        {"quoted arguments, no shell", "sed 's/a b/x;y/'", "a b", true, "x;y", 0},
        {"standard error is not output", "sh -c 'echo err >&2; echo out'", "", true, "out\n", 0},
        {"exit status kept", "sh -c 'echo partial; exit 3'", "", true, "partial\n", 3},
        {"no output", "true", "ignored", true, "", 0},
        {"program that does not exist", "/nonexistent/program", "", false, "", -1},
        {"killed by a signal is a failure", "sh -c 'echo half; kill -9 $$'", "", false, "", -1},
        {"terminated by a signal, even after a clean-looking output", "sh -c 'echo x; kill -TERM $$'", "", false,
         "", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Run r = run(k.command, k.input);
        EXPECT_EQ(r.output != nullptr, k.output);
        EXPECT_EQ(r.text(), k.text);
        EXPECT_EQ(r.code, k.code);
    }
    EXPECT_TRUE(logged("ended by signal 9")) << log_text();
}

TEST_F(ExternalExecTest, FileModeNamesTheMessageAndRemovesIt) {
    vtest::TempDir dir;
    ExternalLimits limits;
    limits.tempdir = dir.path();
    // The file's name comes last: "$0" of the script. Its standard input
    // is empty.
    Run r = run("sh -c 'cat \"$0\"; echo; echo \"$0\"; cat'", "the message", 1, limits);
    ASSERT_TRUE(r.output);
    std::vector<std::string> lines = lines_of(r.text());
    ASSERT_EQ(lines.size(), 2u) << r.text();
    EXPECT_EQ(lines[0], "the message");
    EXPECT_EQ(lines[1].rfind(dir.path() + "/", 0), 0u) << lines[1];
    EXPECT_FALSE(vtest::file_exists(lines[1]));
    // Also gone when the program fails or cannot be run.
    run("sh -c 'exit 1'", "x", 1, limits);
    run("/nonexistent/program", "x", 1, limits);
    EXPECT_TRUE(vtest::list_dir(dir.path()).empty());
    // No file, no run: a directory that cannot take the file fails the run
    // before the program starts.
    limits.tempdir = dir.path() + "/missing";
    Run none = run("touch " + dir.path() + "/ran", "x", 1, limits);
    EXPECT_FALSE(none.output);
    EXPECT_EQ(none.code, -1);
    EXPECT_TRUE(logged("unable to create the temporary file")) << log_text();
    EXPECT_TRUE(vtest::list_dir(dir.path()).empty());
}

TEST_F(ExternalExecTest, TheChildGetsOnlyWhatItIsMeantTo) {
    c_.variables = {{"URL", "http://example.com/"},
                    {"CLIENT[user-agent]", "curl"},
                    {"CLIENT[proxy-authorization]", "Basic c2VjcmV0"},
                    {"CLIENT[x-profiles]", "admin"},
                    {"USERNAME", "alice smith"},
                    {"bad=name", "x"}};
    Run env = run("env");
    std::vector<std::string> got = lines_of(env.text());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"CLIENT[user-agent]=curl", "URL=http://example.com/",
                                             "USERNAME=alice smith"}));

    // A descriptor of the proxy without close-on-exec stays with the proxy;
    // a blocked or ignored signal is not blocked or ignored in the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    sigset_t usr2, saved;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &saved);
    struct sigaction ignore {}, old_hup {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &old_hup);

    // (The shell lists its descriptors through a child of its own.)
    Run fds = run("sh -c 'ls /proc/$$/fd; true'");
    Run mask = run("grep -E '^Sig(Blk|Ign):' /proc/self/status");
    Run group = run("sh -c 'read -r pid comm state ppid pgrp rest < /proc/$$/stat; [ \"$pid\" = \"$pgrp\" ] && echo leader'");

    sigaction(SIGHUP, &old_hup, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::close(leaked);
    EXPECT_EQ(fds.text(), "0\n1\n2\n");
    // Nothing blocked; nothing ignored among the signals programs use (the
    // C library leaves its two internal real-time signals, 32 and 33,
    // ignored in a spawned child).
    std::vector<std::string> mask_lines = lines_of(mask.text());
    ASSERT_EQ(mask_lines.size(), 2u) << mask.text();
    EXPECT_EQ(mask_lines[0], "SigBlk:\t0000000000000000");
    ASSERT_EQ(mask_lines[1].rfind("SigIgn:\t", 0), 0u) << mask_lines[1];
    const uint64_t ignored = std::stoull(mask_lines[1].substr(8), nullptr, 16);
    EXPECT_EQ(ignored & ~(3ull << 31), 0u) << mask_lines[1];
    EXPECT_EQ(group.text(), "leader\n");
}

TEST_F(ExternalExecTest, DeadlineAndCapKillTheProcessGroup) {
    vtest::TempDir dir;
    const std::string pidfile = dir.file("pid");
    ExternalLimits limits;
    limits.timeout = 1;
    auto started = std::chrono::steady_clock::now();
    // The shell's own child holds standard output open: the whole group
    // has to go.
    Run hung = run("sh -c 'sleep 3600 & echo $! > " + pidfile + "; wait'", "", 0, limits);
    EXPECT_FALSE(hung.output);
    EXPECT_EQ(hung.code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(logged("no answer within 1 seconds: killed")) << log_text();
    pid_t sleeper = static_cast<pid_t>(std::stol(vtest::read_file(pidfile)));
    EXPECT_TRUE(vtest::wait_until([&] { return !vtest::process_alive(sleeper); }, std::chrono::seconds(5),
                                  "the sleep is gone"));

    // A program that exits while a child it left behind goes on: the
    // straggler goes with it.
    Run quick = run("sh -c 'sleep 3600 >/dev/null & echo $! > " + pidfile + "; echo done'", "", 0, limits);
    EXPECT_EQ(quick.text(), "done\n");
    sleeper = static_cast<pid_t>(std::stol(vtest::read_file(pidfile)));
    EXPECT_TRUE(vtest::wait_until([&] { return !vtest::process_alive(sleeper); }, std::chrono::seconds(5),
                                  "the straggler is gone"));

    limits.timeout = 30;
    limits.output_max = 1 << 20;
    Run endless = run("yes", "", 0, limits);
    EXPECT_FALSE(endless.output);
    EXPECT_TRUE(logged("yes: output over 1048576 bytes: killed")) << log_text();
}

TEST_F(ExternalExecTest, InputLargerThanAPipe) {
    const std::string big = noise(3 << 20, 7);
    Run copy = run("cat", big);
    EXPECT_EQ(copy.code, 0);
    EXPECT_TRUE(copy.text() == big) << copy.text().size();
    // Programs that stop reading early: the rest is not written, nothing
    // is raised in the proxy, and the output still counts.
    Run head = run("head -c 5", big);
    EXPECT_EQ(head.code, 0);
    EXPECT_EQ(head.text(), big.substr(0, 5));
    Run none = run("true", big);
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.text(), "");
}

TEST(ExternalHeaderText, WhatAProgramSeesOfAHeader) {
    std::unique_ptr<HEADER> request = http_header_parse_request(
        "POST http://user:pw@example.com/form?a=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl\r\n"
        "Proxy-Authorization: Basic c2VjcmV0\r\nX-profiles: admin\r\nx-username: root\r\nConnection: keep-alive\r\n"
        "Content-Length: 3\r\nCookie: a=b\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(external_header_text(*request, 7),
              "POST http://example.com:80/form?a=1 HTTP/1.1\r\nCookie: a=b\r\nHost: example.com\r\n"
              "User-Agent: curl\r\nContent-Length: 7\r\n\r\n");

    std::unique_ptr<HEADER> origin = http_header_parse_request("GET /x HTTP/1.0\r\nHost: example.com\r\n\r\n");
    ASSERT_TRUE(origin);
    EXPECT_EQ(external_header_text(*origin, -1), "GET /x HTTP/1.0\r\nHost: example.com\r\n\r\n");

    std::unique_ptr<HEADER> response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\nX-Tag: a\r\n"
        "Content-Encoding: gzip\r\nX-Profiles: admin\r\n\r\n");
    ASSERT_TRUE(response);
    // Decoded by the proxy: the coding is gone from what the program sees.
    response->content_encoding.reset();
    EXPECT_EQ(external_header_text(*response, 12),
              "HTTP/1.1 200 OK\r\nX-Tag: a\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n");
}

// ---------------------------------------------------------------- the section

struct Entry {
    std::string program;
    std::string modes = "responses";
    std::string headers = "";
    std::string profiles = "";
    bool enabled = true;
    int file = 0;
    int auth = 0;

    vtest::Fields fields() const {
        return {{"enabled", enabled}, {"profiles", profiles}, {"program", program}, {"file", file},
                {"modes", modes},     {"auth", auth},         {"headers", headers}};
    }
};

class ExternalSectionTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        vtest::LogCaptureTest::SetUp();
        section_.make(external_section);
        c_.ip = "192.0.2.7";
        c_.request = http_header_parse_request(
            "POST http://www.example.com/form HTTP/1.1\r\nHost: www.example.com\r\nX-profiles: vip\r\n"
            "X-username: root\r\nContent-Length: 11\r\n\r\n");
        ASSERT_TRUE(c_.request);
        c_.profiles = {"staff"};
    }
    void TearDown() override {
        connection_response_clear(&c_);
        section_.reset();
        vtest::LogCaptureTest::TearDown();
    }
    void configure(const std::vector<Entry>& entries, bool enabled = true) {
        vtest::SectionXml x("external");
        x.set("enabled", enabled);
        for (const Entry& e : entries) x.entry("filter", e.fields());
        vtest::configure(*section_, x.xml());
    }
    void respond(const std::string& head) {
        response_ = http_header_parse_response(head);
        ASSERT_TRUE(response_);
        c_.response = response_.get();
    }
    std::string through(int (*processor)(CONNECTION_T*, Filebuf*), const std::string& body, int* result = nullptr) {
        std::unique_ptr<Filebuf> b = buffer(body);
        int r = processor(&c_, b.get());
        if (result) *result = r;
        return text_of(b.get());
    }

    vtest::ScopedSection<ExternalSection> section_;
    CONNECTION_T c_;
    std::unique_ptr<HEADER> response_;
};

TEST_F(ExternalSectionTest, BodyFiltersWithoutHeaders) {
    respond("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
    configure({{"tr a-z A-Z"}, {"sed s/ONE/1/"}});
    // Each program works on the previous one's output, and the first
    // paragraph is body like the rest.
    EXPECT_EQ(through(external_respmod, "one\n\ntwo\n"), "1\n\nTWO\n");
    EXPECT_TRUE(logged("parsed with sed s/ONE/1/"));
    EXPECT_EQ(c_.response->code, 200);

    // No output, or a failure, leaves the body as it was.
    configure({{"true"}, {"sh -c 'echo changed; exit 1'"}, {"sh -c 'kill -9 $$'"}});
    EXPECT_EQ(through(external_respmod, "kept"), "kept");
    EXPECT_TRUE(logged("parser: true exit code: 0, response: NULL"));

    // A body filter for requests is not started for a request without a
    // body.
    configure({{.program = "echo made up", .modes = "requests"}});
    EXPECT_EQ(through(external_reqmod, ""), "");
    EXPECT_FALSE(logged("parsed with echo made up"));
    EXPECT_EQ(through(external_reqmod, "x"), "made up\n");
}

TEST_F(ExternalSectionTest, WhichEntriesRun) {
    respond("HTTP/1.1 200 OK\r\n\r\n");
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool enabled;
        uint32_t bypass;
        std::string body;
    } cases[] = {
        {"responses entry", {{"tr a-z A-Z"}}, true, 0, "ABC"},
        {"section off", {{"tr a-z A-Z"}}, false, 0, "abc"},
        {"bypassed", {{"tr a-z A-Z"}}, true, BYPASS_EXTERNAL, "abc"},
        {"entry off", {{.program = "tr a-z A-Z", .enabled = false}}, true, 0, "abc"},
        {"requests only", {{.program = "tr a-z A-Z", .modes = "requests"}}, true, 0, "abc"},
        {"authentication entry", {{.program = "tr a-z A-Z", .auth = 1}}, true, 0, "abc"},
        {"other profile", {{.program = "tr a-z A-Z", .profiles = "guest"}}, true, 0, "abc"},
        {"own profile", {{.program = "tr a-z A-Z", .profiles = "staff"}}, true, 0, "ABC"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        configure(k.entries, k.enabled);
        c_.bypass = k.bypass;
        EXPECT_EQ(through(external_respmod, "abc"), k.body);
        EXPECT_EQ(external_buffcheck(&c_, nullptr), k.body == "ABC" ? 1 : 0);
    }
    // Requests for the web interface are left alone.
    c_.bypass = 0;
    configure({{"tr a-z A-Z"}});
    c_.request = http_header_parse_request("GET http://velostrim.cfg/status HTTP/1.1\r\nHost: velostrim.cfg\r\n\r\n");
    ASSERT_TRUE(c_.request);
    EXPECT_EQ(through(external_respmod, "abc"), "abc");
    EXPECT_EQ(external_buffcheck(&c_, nullptr), 0);
}

TEST_F(ExternalSectionTest, RequestProgramsWithTheRequestHeader) {
    // A copying program leaves the request as it was, and what the client
    // sent as X-profiles / X-username never reaches it.
    configure({{.program = "cat", .modes = "requests", .headers = "request"}});
    int answered = -1;
    EXPECT_EQ(through(external_reqmod, "name=secret", &answered), "name=secret");
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(c_.request->url.value_or(""), "http://www.example.com:80/form");
    EXPECT_EQ(c_.request->host_header.value_or(""), "www.example.com");
    EXPECT_EQ(c_.profiles, std::vector<std::string>{"staff"});
    EXPECT_EQ(c_.username, "");
    for (const HTTP_HEADER& line : c_.request->headers) EXPECT_NE(line.name.rfind("X-", 0), 0u) << line.name;

    // A program that rewrites the body and adds lines for the proxy: the
    // body's new length goes with the header, the lines take effect and
    // leave the header; an entry for the profile the program added runs
    // after it.
    vtest::TempDir dir;
    std::string script = dir.write("addlines.sh",
                                   "IFS= read -r first; printf '%s\\n' \"$first\"\n"
                                   "printf 'X-profiles: vip, staff ,team\\r\\nX-username: robot\\r\\n'\n"
                                   "sed 's/secret/hidden-value/'\n");
    configure({{.program = "sh " + script, .modes = "requests", .headers = "request"},
               {.program = "tr a-z A-Z", .modes = "requests", .profiles = "vip"}});
    EXPECT_EQ(through(external_reqmod, "name=secret"), "NAME=HIDDEN-VALUE");
    EXPECT_EQ(c_.request->content_length, 17u);
    EXPECT_TRUE(c_.request->flags & HDR_LENGTH);
    EXPECT_EQ(c_.profiles, (std::vector<std::string>{"staff", "vip", "team"}));
    EXPECT_EQ(c_.log.profiles, "staff,vip,team");
    EXPECT_EQ(c_.username, "robot");
    EXPECT_EQ(c_.log.username, "robot");
    for (const HTTP_HEADER& line : c_.request->headers) EXPECT_NE(line.name.rfind("X-", 0), 0u) << line.name;
}

TEST_F(ExternalSectionTest, AFailedProgramStillNamesProfiles) {
    // Exit status 3 with only a header: the profiles count, nothing else
    // changes.
    configure({{.program = "sh -c 'printf \"GET http://other.example/ HTTP/1.1\\r\\nX-profiles: a,b\\r\\n\\r\\n\"; exit 3'",
                .modes = "requests",
                .headers = "request"}});
    EXPECT_EQ(through(external_reqmod, "body"), "body");
    EXPECT_EQ(c_.profiles, (std::vector<std::string>{"staff", "a", "b"}));
    EXPECT_EQ(c_.request->host.value_or(""), "www.example.com");
}

TEST_F(ExternalSectionTest, AProgramAnswersARequest) {
    configure({{.program = "printf 'HTTP/1.1 403 Forbidden\\r\\nContent-Type: text/plain\\r\\n\\r\\nno'",
                .modes = "requests",
                .headers = "request"}});
    int answered = -1;
    EXPECT_EQ(through(external_reqmod, "", &answered), "no");
    EXPECT_EQ(answered, 1);
    ASSERT_TRUE(c_.response);
    EXPECT_EQ(c_.response->code, 403);
    EXPECT_EQ(external_auth(&c_, nullptr), 1);
}

TEST_F(ExternalSectionTest, ResponseProgramsWithHeaders) {
    respond("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Tag: origin\r\nX-profiles: vip\r\nContent-Length: 5\r\n\r\n");
    // The response header only: a copy changes one line.
    configure({{.program = "sed s/^X-Tag:\\ origin/X-Tag:\\ program/", .headers = "response"}});
    EXPECT_EQ(through(external_respmod, "hello"), "hello");
    EXPECT_EQ(c_.response, response_.get());
    bool tagged = false;
    for (const HTTP_HEADER& line : c_.response->headers)
        if (line.name == "X-Tag") tagged = line.value == "program";
    EXPECT_TRUE(tagged);
    EXPECT_EQ(c_.profiles, std::vector<std::string>{"staff"});

    // Both headers: the request's block only names users and profiles, the
    // response's replaces the response.
    configure({{.program = "sh -c 'cat >/dev/null; printf \"GET http://www.example.com/ HTTP/1.1\\r\\nX-username: "
                           "bob\\r\\n\\r\\nHTTP/1.1 404 Not Found\\r\\nX-profiles: late\\r\\n\\r\\ngone\"'",
                .headers = "request,response"}});
    EXPECT_EQ(through(external_respmod, "hello"), "gone");
    EXPECT_EQ(c_.response->code, 404);
    EXPECT_EQ(c_.username, "bob");
    EXPECT_EQ(c_.profiles, (std::vector<std::string>{"staff", "late"}));
    EXPECT_EQ(c_.request->url.value_or(""), "http://www.example.com:80/form");
}

TEST_F(ExternalSectionTest, TemplatePagesFromAProgram) {
    template_program_install(external_template_program);
    auto templates = vtest::make_section<TemplateSection>();
    vtest::configure(
        *templates,
        vtest::SectionXml("templates")
            .entry("template",
                   {{"name", "blocked"},
                    {"file", "sh -c 'printf \"HTTP/1.1 200 OK\\r\\nContent-Type: text/x-made\\r\\n\\r\\n%s @URL@\" \"$URL\"'"},
                    {"mimetype", ""},
                    {"code", 451},
                    {"type", "program"}})
            .xml());
    c_.variables["URL"] = "http://www.example.com/x";
    int code = -1;
    std::unique_ptr<Filebuf> page = templates->get(&c_, "blocked", &code);
    template_program_install(nullptr);
    ASSERT_TRUE(page);
    EXPECT_EQ(text_of(page.get()), "http://www.example.com/x http://www.example.com/x");
    EXPECT_EQ(page->type.value_or(""), "text/x-made");
    EXPECT_EQ(code, 451);
}

}  // namespace

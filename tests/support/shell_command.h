#pragma once
// Running a command-line tool of a peer to completion (kinit, klist,
// ntlm_auth, wbinfo, curl): through /bin/sh, with more environment variables,
// under a deadline (timeout(1)), its output captured.

#include <string>
#include <vector>

namespace vtest {

// What a command printed (standard output and error together) and how it
// ended: its exit status, 128 + a signal, or 124 when its deadline passed.
struct ToolResult {
    int status = -1;
    std::string out;
    bool ok() const { return status == 0; }
};

// Runs `command` (a shell command line) with `env` (NAME=value pairs, on
// top of the test's environment), for at most `seconds`; the standard input
// is /dev/null.
ToolResult run_shell(const std::vector<std::string>& env, const std::string& command, int seconds = 20);

// `text` as one single-quoted shell word.
std::string shell_quoted(const std::string& text);

}  // namespace vtest

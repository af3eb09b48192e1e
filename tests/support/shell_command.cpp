// Running a peer's command-line tool to completion.

#include "shell_command.h"

#include <sys/wait.h>

#include <cstdio>

namespace vtest {

std::string shell_quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

ToolResult run_shell(const std::vector<std::string>& env, const std::string& command, int seconds) {
    // env(1) sets the variables; timeout(1) ends the whole command (and
    // what it started in the foreground) when its time is up.
    std::string line = "exec env";
    for (const std::string& e : env) line += " " + shell_quoted(e);
    line += " timeout -k 2 " + std::to_string(seconds) + " /bin/sh -c " + shell_quoted(command) + " </dev/null 2>&1";
    ToolResult r;
    FILE* p = popen(line.c_str(), "r");
    if (!p) return r;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) r.out.append(chunk, n);
    const int status = pclose(p);
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.status = 128 + WTERMSIG(status);
    return r;
}

}  // namespace vtest

#pragma once
// The command line of the authentication service velostrim-authd: its
// settings with their defaults, the parser and the usage text. No state.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "authd/directory.h"

namespace authd {

struct ServiceOptions {
    std::string listen_host = "127.0.0.1";
    int listen_port = 8081;  // 0: the system chooses (logged)
    // The NTLM helper's command, split on blanks, run without a shell.
    std::vector<std::string> helper = {"/usr/bin/ntlm_auth", "--helper-protocol=squid-2.5-ntlmssp"};
    std::size_t helpers = 4;             // started in advance
    std::size_t max_connections = 64;    // connections served at once
    std::chrono::milliseconds timeout{15000};         // for each request header
    std::chrono::milliseconds helper_timeout{10000};  // for each helper answer
    std::optional<DirectoryOptions> directory;
    std::string log = "-";  // a file, or "-" for the standard output
};

struct ParsedOptions {
    enum class Action { Run, Help, Fail } action = Action::Run;
    ServiceOptions options;
    std::string message;  // why the command line was refused
};

// Reads `args` (without the program name). Options take their value as the
// next argument or after "=".
ParsedOptions parse_options(const std::vector<std::string>& args);

// What --help prints.
std::string usage_text();

}  // namespace authd

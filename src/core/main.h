#pragma once
// Process start-up: option parsing, the pid file, the identity switch,
// config() which brings every subsystem up in its fixed order, and the
// accept loop. The settings live in base/settings.h, the process-wide state
// in base/global.h, the worker threads in core/workers.h.

#include <string>

// What option parsing decided.
struct OptionResult {
    bool exit = false;  // stop now with `status`
    int status = 0;
    bool fatal = false;  // a value the process cannot run with: a fatal stop
};

// Parses the command line into the settings (applied in order); prints the
// usage text or the version line where an option asks for it.
OptionResult parse_options(int argc, char** argv);
void show_help(char** argv);

// 0 when this process now owns the pid file, the id of the live process
// named in it, or 1 when it cannot be written. A file naming a live process
// is never touched.
unsigned pid_check(const std::string& path);
// Removes the pid file if it still names this process.
void pid_remove();

void fix_gid();
void fix_uid();

void config();
[[noreturn]] void mainloop();

// The next client id of the accept loop: `clientid`, which then moves on.
// Ids run from 1 to 4294967294, then start again at 1. Accept loop only.
unsigned clientid_next();

// The whole program: what main() runs.
int velostrim_main(int argc, char** argv);


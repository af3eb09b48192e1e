#pragma once
// The PAM stack of the end-to-end tests: pam_wrapper with the pam_matrix
// module, so a program checks passwords against a private password file and
// nothing under /etc/pam.d is read. Service "velostrim": alice/secret and
// bob/builder; carol/pw belongs to another service, so the account check
// refuses her.

#include <string>
#include <vector>

#include "test_support.h"

namespace vtest {

class PamStack {
public:
    PamStack();
    ~PamStack();
    PamStack(const PamStack&) = delete;
    PamStack& operator=(const PamStack&) = delete;

    // Whether pam_wrapper and pam_matrix are installed.
    static bool available();
    // The command prefix that runs a program (the server) under this stack:
    // env(1) with pam_wrapper's variables (and, in a sanitizer build, what the
    // sanitizer needs to accept a preloaded library).
    std::vector<std::string> wrapper() const;
    // The service name to give the server (-x).
    static constexpr const char* SERVICE = "velostrim";

    // pam_wrapper copies its service files to one of a few fixed
    // directories /tmp/pam.X per process; a process that did not exit
    // normally leaves its own behind, and when all are taken logins fail.
    // Removes those whose "pid" file names a process that is gone.
    static void remove_stale_dirs();

private:
    TempDir dir_;
};

}  // namespace vtest

// The PAM stack of the end-to-end tests (see pam_peers.h).

#include "pam_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vtest {

namespace {

const char* const PAM_MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
const char* const PAM_WRAPPER_LIBRARY = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";

}  // namespace

PamStack::PamStack() {
    remove_stale_dirs();
    // Readable by a server that has switched to another user.
    ::chmod(dir_.path().c_str(), 0755);
    ::mkdir(dir_.file("services").c_str(), 0755);
    dir_.write("passdb", "alice:secret:velostrim\nbob:builder:velostrim\ncarol:pw:otherservice\n");
    std::string service;
    for (const char* type : {"auth", "account", "password", "session"})
        service += std::string(type) + " required " + PAM_MATRIX + " passdb=" + dir_.file("passdb") + "\n";
    dir_.write("services/velostrim", service);
    // Any other service name is refused.
    dir_.write("services/other",
               "auth required pam_deny.so\naccount required pam_deny.so\npassword required pam_deny.so\n"
               "session required pam_deny.so\n");
}

PamStack::~PamStack() { remove_stale_dirs(); }

bool PamStack::available() { return access(PAM_MATRIX, R_OK) == 0 && access(PAM_WRAPPER_LIBRARY, R_OK) == 0; }

std::vector<std::string> PamStack::wrapper() const {
    std::vector<std::string> env = {"/usr/bin/env", "LD_PRELOAD=libpam_wrapper.so", "PAM_WRAPPER=1",
                                    "PAM_WRAPPER_SERVICE_DIR=" + dir_.file("services"),
                                    // No RTLD_DEEPBIND, which sanitizer runtimes refuse
                                    // (pam_wrapper 1.1.4 reads the second name).
                                    "PAM_WRAPPER_DISABLE_DEEPBIND=1", "UID_WRAPPER_DISABLE_DEEPBIND=1"};
    // A sanitizer runtime wants to be the first library; the preloaded one
    // comes before it here.
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    return env;
}

void PamStack::remove_stale_dirs() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/tmp", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != 5 || name.compare(0, 4, "pam.") != 0 || !entry.is_directory(ec)) continue;
        std::ifstream pid_file(entry.path() / "pid");
        long pid = 0;
        // A directory whose pid is not written yet belongs to a process
        // starting now.
        if (!(pid_file >> pid) || pid <= 0) continue;
        if (!process_alive(static_cast<pid_t>(pid))) fs::remove_all(entry.path(), ec);
    }
}

}  // namespace vtest

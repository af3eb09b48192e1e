// velostrim-authd, the authentication service of the proxy: the program
// entry. Reads the command line, sets up the log, starts the service and
// runs it until SIGTERM, SIGINT or SIGHUP, which a thread of its own waits
// for (the signals are blocked in every other thread).

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "authd/options.h"
#include "authd/service.h"
#include "log/log.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const authd::ParsedOptions parsed = authd::parse_options(args);
    if (parsed.action == authd::ParsedOptions::Action::Help) {
        std::fputs(authd::usage_text().c_str(), stdout);
        return 0;
    }
    if (parsed.action == authd::ParsedOptions::Action::Fail) {
        std::fprintf(stderr, "velostrim-authd: %s\n(velostrim-authd --help lists the options)\n", parsed.message.c_str());
        return 2;
    }
    const authd::ServiceOptions& options = parsed.options;
    // The log: every line of the security and network categories, to the
    // file or to the standard output.
    daemonize = options.log == "-" ? 0 : 1;
    logfile = options.log == "-" ? "" : options.log;
    loglevel = LOG_LEVEL_DEFAULT;

    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    authd::Service service(options);
    std::string error;
    if (!service.start(&error)) {
        std::fprintf(stderr, "velostrim-authd: %s\n", error.c_str());
        if (daemonize) putlog(LOG_ERROR, "velostrim-authd: %s", error.c_str());
        log_close();
        return 1;
    }
    std::thread signals([&service, stops] {
        int sig = 0;
        sigwait(&stops, &sig);
        putlog(LOG_ADVICE, "velostrim-authd: signal %d, stopping", sig);
        service.stop();
    });
    // run() returns only after the signal thread has called stop().
    service.run();
    signals.join();
    putlog(LOG_ADVICE, "velostrim-authd: stopped");
    log_close();
    return 0;
}

// Signal handling and process shutdown. Owns the self-pipe between the signal
// handlers and the signal thread. The thread is the only place where TERM,
// HUP, USR1, USR2 and PIPE take effect.

#include "core/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/settings.h"
#include "base/perflog.h"
#include "cache/cache.h"
#include "core/main.h"
#include "core/workers.h"
#include "log/compat.h"
#include "log/log.h"
#include "net/network.h"
#include "policy/cprofiles.h"
#include "scan/external.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VELOSTRIM_LEAK_CHECK 1
#endif

namespace {

int signal_pipe[2] = {-1, -1};
std::atomic<bool> shutting_down{false};

void forward_signal(int signo) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    if (signal_pipe[1] >= 0) {
        ssize_t ignored = ::write(signal_pipe[1], &b, 1);
        (void)ignored;
    }
    errno = saved;
}

// Writes a text to the error log and, in the foreground, to standard output,
// without taking any lock: used only from the crash handlers.
void crash_line(const char* text) {
    char line[512];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    std::size_t len = strftime(line, sizeof line, "%Y %m %d %H:%M:%S", &tmv);
    int n = snprintf(line + len, sizeof line - len, " [%u] %s\n", log_thread_clientid(), text);
    if (n > 0) len += static_cast<std::size_t>(n);
    if (len >= sizeof line) len = sizeof line - 1;
    int fd = log_descriptor();
    ssize_t ignored;
    if (fd >= 0) ignored = ::write(fd, line, len);
    if (!daemonize) ignored = ::write(STDOUT_FILENO, line, len);
    (void)ignored;
}

void crash_handler(int signo) {
    vlstrm_trace();
    if (signo == SIGSEGV)
        crash_line("advice: Received Signal for Segmentation violation");
    else
        crash_line("error: advice: Received Signal for IOT trap ");
    pid_remove();
    // A crash is never reported as success.
    _exit(1);
}

void install(int signo, void (*handler)(int), int extra_flags) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | extra_flags;
    if (sigaction(signo, &sa, nullptr) != 0)
        putlog(LOG_ERROR, "[system: sigaction:%d:%s], in %s, unable to install handler for signal %d",
               errno, strerror(errno), "signal_setup", signo);
}

void on_hangup() {
    putlog(LOG_ADVICE, "Received HUP Signal for cleaning cache and closing all FDs");
    net_listen_closeall();
    if (cache_section) cache_section->graceful_exit();
    // The category cache saves its state here.
    cprofiles_save_now();
    fd_failure();
}

void* signal_thread(void*) {
    log_set_thread_clientid(0);
    for (;;) {
        unsigned char b;
        ssize_t n = ::read(signal_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) continue;
        switch (b) {
            case SIGHUP: on_hangup(); break;
            case SIGTERM:
                putlog(LOG_ADVICE, "Received TERM Signal to EXIT");
                shutdown_sequence(0);
            case SIGUSR1:
                putlog(LOG_ADVICE, "Recieved Signal for Log Rotation");
                logrotate();
                performance_log_rotate();
                break;
            case SIGUSR2: putlog(LOG_ADVICE, "Received Test Signal for USR2"); break;
            case SIGPIPE: putlog(LOG_ERROR, "Received Signal for Broken pipe"); break;
            default: break;
        }
    }
    return nullptr;
}

}  // namespace

void signal_setup() {
    // The fatal stop of the error log ends with the same shutdown as SIGTERM.
    fatal_exit_install(sigterm);
    if (signal_pipe[0] == -1) {
        if (pipe2(signal_pipe, O_CLOEXEC) != 0) {
            putlog(LOG_ERROR, "[system: pipe:%d:%s], in %s, unable to create signal pipe", errno,
                   strerror(errno), "signal_setup");
            vlstrm_assert_fail();
        }
        // Handlers must never block on a full pipe.
        fcntl(signal_pipe[1], F_SETFL, fcntl(signal_pipe[1], F_GETFL) | O_NONBLOCK);
    }
    install(SIGHUP, forward_signal, 0);
    install(SIGTERM, forward_signal, 0);
    install(SIGUSR1, forward_signal, 0);
    install(SIGUSR2, forward_signal, 0);
    install(SIGPIPE, forward_signal, SA_NOCLDSTOP | SA_NOCLDWAIT);
    install(SIGABRT, crash_handler, SA_RESETHAND);
    install(SIGSEGV, crash_handler, SA_RESETHAND);
    if (thread_create_internal(signal_thread, nullptr) < 0) {
        putlog(LOG_ERROR, "unable to start the signal thread");
        vlstrm_assert_fail();
    }
}

void shutdown_sequence(int status) {
    if (shutting_down.exchange(true)) {
        for (;;) pause();
    }
    net_listen_closeall();
    // Programs run by workers would outlive the proxy.
    external_stop_all();
    // The object cache, then the category cache, save their state.
    if (cache_section) cache_section->graceful_exit();
    cprofiles_save_now();
    pid_remove();
    log_close();
    fflush(stdout);
    fflush(stderr);
#ifdef VELOSTRIM_LEAK_CHECK
    // _exit skips the leak check the sanitizer makes at a normal exit: make
    // it here (what running workers and the process-wide state still hold
    // is reachable, not a leak). A leak is a failed stop.
    if (__lsan_do_recoverable_leak_check() != 0 && status == 0) status = 23;
#endif
    // Worker threads may still run: leave without static destructors.
    _exit(status);
}

void sigterm(int status) {
    putlog(LOG_ADVICE, "Received Signal for Termination");
    shutdown_sequence(status);
}

void vlstrm_trace() {
    void* frames[20];
    int n = backtrace(frames, 20);
    int fd = log_descriptor();
    backtrace_symbols_fd(frames, n, fd >= 0 ? fd : STDERR_FILENO);
}

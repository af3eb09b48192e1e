#pragma once
// Signals and process control: the handlers for HUP, TERM, USR1, USR2, PIPE,
// ABRT and SEGV, the one shutdown sequence shared by SIGTERM and the fatal
// stop, and the crash back trace.
//
// Handlers only write the signal number into a pipe; a dedicated thread reads
// it and does the work, so logging and shutting down never wait on a lock
// held by an interrupted thread. ABRT and SEGV are handled in place.

// Installs the handlers and starts the signal thread.
void signal_setup();

// "Received Signal for Termination", then the shutdown sequence: close the
// listeners, let the caches save their state, remove the pid file, exit with
// `status`. Never returns.
[[noreturn]] void sigterm(int status);

// The shutdown sequence itself, without the log line.
[[noreturn]] void shutdown_sequence(int status);

// Writes up to 20 stack frames to the error log, or to standard error when
// no log file is open.
void vlstrm_trace();

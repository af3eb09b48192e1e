#pragma once
// The log writer: once started, the error-log lines, their console copy,
// the ring of recent lines and the access-log records are handed to one
// writer thread instead of being written by the thread that made them. A
// worker only appends its bytes to the destination's buffer (a short
// critical section, no system call); the writer thread takes everything
// that has gathered and writes it with one write per destination, so the
// files see the same bytes in the same order with far fewer calls and no
// worker ever waits for a disk or for another worker's write.
//
// The writer wakes at most once a millisecond while lines keep coming (the
// first line after a quiet spell wakes it), so a line reaches its file about
// a millisecond after it was made. What is lost when the process is killed
// outright is what the writer has not written yet: the last millisecond or
// two, more only while a disk stalls. The shutdown sequence, the fatal stop and log rotation
// flush first. Before start() (and in a process that never starts it, such
// as the tests of single units) every caller writes synchronously itself.
//
// Locks: log_writer_lock guards the buffers and is never held while writing
// or while taking another lock; the destinations' own file locks are taken
// by their write functions on the writer thread only.

#include <cstddef>
#include <string_view>

enum LogDestination {
    LOG_TO_CONSOLE,   // standard output (foreground)
    LOG_TO_ERRORLOG,  // the -l file
    LOG_TO_RING,      // the ring of recent lines (one line per append)
    LOG_TO_ACCESS,    // the -a file
    LOG_TO_EXTENDED,  // the -e file
    LOG_DESTINATIONS
};

// Writes a batch of bytes to a destination. For LOG_TO_RING the batch is a
// sequence of appended lines, each a 4-byte length (host order) and its text.
using log_sink_function = void (*)(const char* data, std::size_t size);

// Sets the function that writes `destination`'s batches (the units that own
// the files do so before start()).
void log_writer_sink(LogDestination destination, log_sink_function sink);

// Appends bytes for `destination`; false when the writer is not running, and
// the caller writes them itself. A buffer grown past its bound (a stalled
// disk) makes the appending thread wait for the writer: nothing is dropped.
bool log_writer_append(LogDestination destination, std::string_view bytes);

// Bytes appended and not yet written, over every destination (for the
// metrics page). Takes log_writer_lock for a moment.
std::size_t log_writer_backlog();
// Starts the writer thread (after the daemon's forks). Idempotent.
void log_writer_start();

// Returns once everything appended before the call has been written, or
// after two seconds when the writer is stuck. No-op on the writer thread and
// when the writer is not running.
void log_writer_flush();

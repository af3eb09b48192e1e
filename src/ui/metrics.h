#pragma once
// The metrics page ("/metrics"): the statistics the proxy already keeps, in
// the Prometheus text exposition format (version 0.0.4), for monitoring
// systems to scrape. Counters end in "_total", sizes are in bytes and times
// in seconds, and labels take only small fixed sets of values (how a request
// ended, the filter that refused it, a worker's state) — never a URL, a
// host or a user.
//
// Locks: none of its own. Counters are read as relaxed atomics; the
// statistics groups' leaf mutexes, the log writer's lock and the thread
// table's lock are each taken for a moment, one at a time, as any request
// takes them.

#include <string>

// The whole page.
std::string metrics_text();

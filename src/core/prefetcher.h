#pragma once
// The prefetch threads: each takes the next URL from the prefetch queue
// (cache/prefetch), checks the target again (its host resolved now), runs
// the request checks with the requester's profiles, and fetches the URL
// into the cache on an internal connection record (no client), marking its
// thread slot as prefetching meanwhile. Also the URL command "prefetch" of
// the request road.
//
// Locks: none of its own. The queue is taken under the prefetch section's
// mutex (released before anything else happens); the thread slot under
// `threadlistlock`; the exchange takes what it takes for any request.

#include <cstdint>

struct CONNECTION_T;
struct PrefetchItem;

// Starts the prefetch section's `threads` internal threads. Start-up only.
void prefetch_threads_start();

// Fetches one queued URL into the cache. 0 when nothing was fetched (the
// cache holds it, a check refused it, no connection), 1 when fetched.
int protocol_prefetch(const PrefetchItem& item);

// The URL command "prefetch", once the request checks passed: queues the
// request's URL and answers with the "template" command's page (status
// 200), or "unknown" (status 404 without that command). Writes the record.
void prefetch_command_answer(CONNECTION_T* c);

#pragma once
// Serving a response from the cache: the copy's stored header with the
// proxy's own framing, Age, Warning and X-Cache, then its body, streamed
// from the cache (while it may still be arriving) or held whole for the
// response processors, and the access-log records.
//
// Runs on the worker that owns the connection; no locks of its own. The
// cache's mutex is taken inside CacheAccess, never while the client's
// socket is full.

struct CONNECTION_T;

// Serves the connection's cache object (c->cache) as the response: its
// stored header (through the response-header processors when there are
// any) with Age, X-Cache HIT (and Warning "110 stale cache" for a stale
// copy not `validated` just now, the origin having just confirmed it),
// then its body, streamed from the cache or held whole for the response
// processors; writes the access-log records. 1 when handled, -1 when the
// copy turned out unusable (the client got an error page). The connection
// must have a request, a cache object and the cache installed.
int serve_cached(CONNECTION_T* c, bool validated);
// The same, checked: -1 without a cache object, the cache or a request.
int http_serve_cached(CONNECTION_T* c, bool validated);

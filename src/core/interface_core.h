#pragma once
// The interface pages that read the process core's own tables (the worker
// threads' slots and the client pool), installed into the interface at
// start-up.

#include <string>

#include "config/cgi.h"

struct CONNECTION_T;

// "/connections": one row per worker slot serving a client or a prefetch
// (under the thread table's lock, copied, then formatted), the total, then
// the idle client connections of the client pool.
bool interface_page_connections(std::string& body, CGIMap& parameters, CONNECTION_T* c);

// The connection record's making and freeing, and the answer it owns.

#include "http/record.h"

#include <utility>

#include "base/connection.h"
#include "base/global.h"
#include "base/perflog.h"
#include "http/header.h"
#include "http/html_stream.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/serverpool.h"
#include "net/socket.h"

CONNECTION_T::CONNECTION_T() {
    for (int& c : categories) c = -1;
}

// prefetch_stream is the only member freed by hand here, and deleting a null pointer does nothing,
// so a record without a prefetch stream is freed the same way.
CONNECTION_T::~CONNECTION_T() { delete prefetch_stream; }

CONNECTION_T* connection_new() { return new CONNECTION_T(); }

void connection_free(CONNECTION_T* c) {
    if (!c) return;
    // Upstream connections private to this client go with it.
    if (c->private_id >= 0 && static_cast<unsigned>(c->private_id) == c->clientid && global && global->serverpool)
        global->serverpool->CloseMyTunnel(c->clientid);
    delete c;
}

void net_close(CONNECTION_T* c) {
    if (!c) return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests", c->ip.c_str(), static_cast<int>(c->requests));
    performance_log.set_connections_closed(1);
    // The client socket is closed here explicitly, since connection_free leaves sockets to the
    // caller.
    c->client.reset();
    connection_free(c);
}

void connection_respond(CONNECTION_T* c, std::unique_ptr<HEADER> h) {
    c->owned_response = std::move(h);
    c->response = c->owned_response.get();
}

void connection_response_clear(CONNECTION_T* c) {
    // The pointer is cleared before the owned header is freed, so response never points to freed
    // memory.
    c->response = nullptr;
    c->owned_response.reset();
}

namespace {

// A named static gives request_host and request_path a reference that outlives the call, which a
// temporary would not.
const std::string NO_TEXT;

}  // namespace

const std::string& request_host(const CONNECTION_T* c) {
    return c->request && c->request->host ? *c->request->host : NO_TEXT;
}

const std::string& request_path(const CONNECTION_T* c) {
    return c->request && c->request->file ? *c->request->file : NO_TEXT;
}

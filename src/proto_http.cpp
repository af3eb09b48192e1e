// The HTTP exchange with the upstream: connecting, and until forwarding is
// in place, an answer that says so.

#include "proto_http.h"

#include <cstring>
#include <strings.h>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "modules.h"
#include "network.h"
#include "socket.h"

// The host is passed as an empty string when the request has none. The port and the connect
// timeout come from the request and the connection.
int protocol_start(CONNECTION_T* c) {
    int fd = net_connect(c->request->host.value_or("").c_str(), c->request->port, c->ctimeout);
    // A negative result is returned unchanged; forward_http turns it into the error page with
    // error_to_template().
    if (fd < 0) return fd;
    // From here the Socket held in c->server owns the descriptor.
    c->server = std::make_unique<Socket>(fd);
    return fd;
}

int protocol_http(CONNECTION_T* c) {
    // Answers with an empty 501 body, records status 501 in both logs and returns 1, so the caller
    // counts the request as handled.
    c->client->PutSock("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n");
    c->log.status = 501;
    c->log.Write();
    c->log.apache_Write();
    return 1;
}

void keepalive_check_client(CONNECTION_T* c) {
    if ((c->flags & (CONN_FAILED | CONN_NOCLIENT))) {
        // A failed connection, or one with no client, keeps neither side alive.
        c->client_keepalive = c->server_keepalive = 0;
        return;
    }
    const HEADER& r = *c->request;
    // Client keep-alive needs a non-CONNECT request with both keepalive and proxy_keepalive
    // non-zero; for example, keepalive 1 and proxy_keepalive 0 gives 0. server_keepalive is left
    // as it was.
    c->client_keepalive = r.type != HEADER_CONNECT && r.keepalive != 0 && r.proxy_keepalive != 0 ? 1 : 0;
}

bool process_request(CONNECTION_T* c, Filebuf* buffer) {
    // Authentication runs before request modification. Their results are ignored, so this always
    // returns true.
    run_processors(PROC_AUTH, c, buffer);
    run_processors(PROC_REQMOD, c, buffer);
    return true;
}

bool accepts_encoded_content(CONNECTION_T* c) {
    // Once CONN_ENCODED is set, this reports false whatever the header says.
    if (c->flags & CONN_ENCODED) return false;
    const auto& ae = c->request->accept_encoding;
    // The search is a case-insensitive substring test, so a value such as "x-gzip" also counts. A
    // missing header gives false.
    return ae && (::strcasestr(ae->c_str(), "gzip") || ::strcasestr(ae->c_str(), "deflate"));
}

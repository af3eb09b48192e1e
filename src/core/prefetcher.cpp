// The prefetch threads and the fetch of one queued URL, and the answer of
// the URL command "prefetch".
//
// Owns: the internal connection record of the fetch running on each
// prefetch thread (freed before the next one is taken).

#include "core/prefetcher.h"

#include <memory>
#include <string>

#include "base/connection.h"
#include "base/modules.h"
#include "cache/cache.h"
#include "cache/forward.h"
#include "cache/prefetch.h"
#include "core/workers.h"
#include "http/fetch.h"
#include "http/header.h"
#include "http/misc.h"
#include "http/proto_ftp.h"
#include "http/proto_http.h"
#include "http/record.h"
#include "http/upstream.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "log/logentry.h"
#include "policy/templates.h"

namespace {

// The user agent of a prefetch whose page's request named none.
constexpr const char* PREFETCH_USER_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

struct RecordFree {
    void operator()(CONNECTION_T* c) const { connection_free(c); }
};

std::unique_ptr<HEADER> prefetch_request(const URL& url, const PrefetchItem& item) {
    std::unique_ptr<HEADER> r = get_request_new(url);
    r->referer = item.url;
    r->headers = item.headers;
    bool agent = false;
    for (const HTTP_HEADER& h : r->headers) agent = agent || iequals(h.name, "User-Agent");
    if (!agent) r->headers.push_back({1, "User-Agent", PREFETCH_USER_AGENT});
    (void)header_complete(*r);
    return r;
}

void* prefetch_thread(void*) {
    while (std::optional<PrefetchItem> item = prefetch_section->queue_take()) {
        thread_set_clientid(item->clientid);
        protocol_prefetch(*item);
        prefetch_section->queue_done(item->url);
    }
    return nullptr;
}

}  // namespace

void prefetch_threads_start() {
    if (!prefetch_section) return;
    const int count = prefetch_section->config()->threads;
    for (int i = 0; i < count; i++)
        if (thread_create_internal(prefetch_thread, nullptr) < 0) break;
}

int protocol_prefetch(const PrefetchItem& item) {
    const std::shared_ptr<const PrefetchConfig> config = prefetch_section->config();
    if (!config->enabled) return 0;
    std::unique_ptr<URL> url = url_parse(item.url);
    if (!url) return 0;
    if (const char* why = prefetch_target_refusal(*url, config->allow)) {
        prefetch_refusal_log(item.url, why);
        return 0;
    }
    if (cache_section && cache_section->exists(item.url)) return 0;

    thread_slot_prefetch(item.url);
    std::unique_ptr<CONNECTION_T, RecordFree> record(connection_new());
    CONNECTION_T* c = record.get();
    c->flags = CONN_NOCLIENT | CONN_PREFETCH;
    c->prefetch_level = item.level;
    c->clientid = item.clientid;
    c->thread_slot = thread_find();
    c->ip = "127.0.0.1";
    c->interface = "127.0.0.1";
    c->transfer_limit = item.limit ? item.limit : ALLOWANCE_UNLIMITED;
    c->profiles = item.profiles;
    c->request = prefetch_request(*url, item);
    c->log.Reset();
    c->log.username = "prefetch";
    c->log.method = "GET";
    c->log.url = item.url;
    c->log.set_cachecode(2);

    int fetched = 0;
    // The checks every request of the requester passes: a blocked URL is
    // never fetched.
    if (run_processors(PROC_REQCHECK, c, nullptr) == 1) {
        prefetch_refusal_log(item.url, "blocked by the request checks");
    } else {
        c->forward_type = FORWARD_DIRECT;
        c->forward_host.reset();
        forward_do(c);
        if (protocol_start(c) < 0) {
            putlog(LOG_DEBUG | LOG_PREFETCH, "no connection for %s", url_log_text(item.url).c_str());
            c->server_keepalive = 0;
        } else {
            if (url->proto == "ftp" && c->forward_type != FORWARD_HTTP)
                protocol_ftp(c);
            else
                protocol_http(c);
            fetched = 1;
        }
    }
    cache_settle(c);
    request_cleanup(c);
    // The record carries the requester's client id for the logs; going, it
    // must not take the requester's private upstream connections with it.
    c->private_id = -1;
    record.reset();
    thread_slot_prefetch("");
    return fetched;
}

void prefetch_command_answer(CONNECTION_T* c) {
    prefetch_command(c);
    const url_command_t* t = url_command_find(c->url_commands, "template");
    c->log.set_cachecode(9);
    bool sent;
    if (t)
        sent = template_section->send(t->options && !t->options->empty() ? *t->options : "unknown", c, 200);
    else
        sent = template_section->send("unknown", c, 404);
    if (!sent) c->client_keepalive = 0;
    log_write(c);
}

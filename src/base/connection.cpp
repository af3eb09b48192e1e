// The connection record: the flag names for debug lines and the writing of
// its access-log record (counted for the metrics page as it is written). Its making and freeing are http/record's: the
// record owns sockets and messages, which only that layer knows whole.

#include "base/connection.h"

#include <string>

#include "base/stats.h"
#include "log/logentry.h"

void log_write(CONNECTION_T* c) {
    // One record per request, however many stages say it ended there.
    if (c->log.written) return;
    c->log.written = true;
    stat_record(c->log.cachecode(), c->log.status, c->log.filter_name);
    c->log.Write();
    c->log.apache_Write();
}

std::string connection_flags_text(uint32_t flags) {
    static constexpr struct {
        uint32_t bit;
        const char* name;
    } names[] = {
        {CONN_BUFFER, "BUFFER"},       {CONN_VALIDATE, "VALIDATE"},
        {CONN_VALIDATED, "VALIDATED"}, {CONN_STORE, "STORE"},
        {CONN_PROXYAUTH_TRIED, "PROXYAUTH_TRIED"}, {CONN_OFFLINE, "OFFLINE"},
        {CONN_FILTER, "FILTER"},       {CONN_REUSED, "REUSED"},
        {CONN_LIMIT_CACHED, "LIMIT_CACHED"}, {CONN_PREFETCH, "PREFETCH"},
        {CONN_ENCODED, "ENCODED"},     {CONN_FAILED, "FAILED"},
        {0x1000, "HTTPS"},             {CONN_HTTPS_UPSTREAM, "HTTPS_UPSTREAM"},
        {CONN_NOCLIENT, "NOCLIENT"},   {CONN_INTERNAL, "INTERNAL"},
        {CONN_HEAD, "HEAD"},           {CONN_CARP, "CARP"},
        {CONN_UNBUFFERED_POST, "UNBUFFERED_POST"}, {CONN_TRANSPARENT, "TRANSPARENT"},
        {CONN_LIMIT_COUNT, "LIMIT_COUNT"}, {CONN_LIMIT_CUT, "LIMIT_CUT"},
    };
    std::string text;
    for (const auto& n : names)
        if (flags & n.bit) {
            if (!text.empty()) text += '|';
            text += n.name;
        }
    return text;
}

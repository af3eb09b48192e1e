// The metrics page in the Prometheus text format.
//
// Locks: none of its own (see metrics.h).

#include "ui/metrics.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string_view>

#include "base/perflog.h"
#include "base/stats.h"
#include "base/version.h"
#include "log/logwriter.h"

namespace {

// A label value as the format writes it: backslash, double quote and line
// feed escaped.
std::string label_value(std::string_view text) {
    // Reserving the input's length covers text with nothing to escape. Each escaped character adds
    // one byte, so a"b (3 bytes) comes out as a\"b (4 bytes).
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '"') out += "\\\"";
        else if (ch == '\n') out += "\\n";
        else out += ch;
    }
    return out;
}

// Page collects the whole exposition text in one string. family() writes a family's HELP and TYPE
// lines, and the sample() lines that follow belong to that family, so every family call must come
// before its samples. take() moves the text out, which leaves the page empty.
class Page {
public:
    // The HELP and TYPE lines of a family.
    void family(const char* name, const char* type, const char* help) {
        // Name, type and help text are written as given, unescaped. Every caller in this file
        // passes literals.
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }
    // One sample; `labels` already written as name="value" pairs.
    void sample(const char* name, const std::string& labels, uint64_t value) {
        // 32 bytes hold the largest uint64_t (20 digits) and the terminator.
        char number[32];
        snprintf(number, sizeof number, "%" PRIu64, value);
        line(name, labels, number);
    }
    void sample(const char* name, const std::string& labels, double value) {
        char number[48];
        // Six fixed decimals, so 1.5 seconds is written 1.500000. snprintf cuts the text to the
        // buffer rather than writing past it.
        snprintf(number, sizeof number, "%.6f", value);
        line(name, labels, number);
    }
    // A family of one counter or gauge without labels.
    void single(const char* name, const char* type, const char* help, uint64_t value) {
        family(name, type, help);
        // An empty label string makes line() leave out the braces, giving e.g.
        // "velostrim_thread_errors_total 0".
        sample(name, "", value);
    }
    std::string take() { return std::move(text_); }

private:
    // One sample line: name, the labels in braces when there are any, a blank, the number and a
    // line feed. Example: velostrim_workers{state="free"} 3.
    void line(const char* name, const std::string& labels, const char* number) {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            text_ += labels;
            text_ += '}';
        }
        text_ += ' ';
        text_ += number;
        text_ += '\n';
    }
    std::string text_;
};

// label("result", "hit") gives result="hit". Only the value is escaped; the name is a literal.
std::string label(const char* name, std::string_view value) {
    return std::string(name) + "=\"" + label_value(value) + "\"";
}

// Reads 0 when the global statistics object is missing or has no group of that name.
uint64_t group_value(const char* group, const char* counter) {
    if (!globalstats) return 0;
    const StatGroup* g = globalstats->Group(group);
    return g ? g->Value(counter) : 0;
}

// A family of hit and miss counts of one statistics group.
void hits_and_misses(Page& page, const char* name, const char* help, const char* group) {
    // One family header, then the hit sample and the miss sample, both taken from the same group.
    page.family(name, "counter", help);
    page.sample(name, label("result", "hit"), group_value(group, "hit"));
    page.sample(name, label("result", "miss"), group_value(group, "miss"));
}

void requests(Page& page) {
    // The records are read once, so the requests family and the refusals family below are built
    // from the same counts.
    const std::vector<StatRecordCount> records = stat_records();
    page.family("velostrim_requests_total", "counter",
                "Requests answered, by how they ended: the cache result, the status class and the filter that "
                "refused them (\"none\" for a request no filter refused).");
    // A std::map, so the refusal samples come out sorted by filter name, each summed over every
    // result and status class. Two records for filter x with counts 3 and 4 give one sample of 7.
    std::map<std::string, uint64_t> refused;
    for (const StatRecordCount& r : records) {
        // A status class of 0 is written "none"; any other class, e.g. 4, is written "4xx".
        const std::string status = r.status_class ? std::to_string(r.status_class) + "xx" : "none";
        // "-" in a record marks a request no filter refused. It is labelled "none" and left out of
        // the refusal sums below.
        const std::string filter = r.filter == "-" ? "none" : r.filter;
        page.sample("velostrim_requests_total",
                    label("result", r.result) + "," + label("status", status) + "," + label("filter", filter), r.count);
        if (r.filter != "-") refused[r.filter] += r.count;
    }
    page.family("velostrim_refusals_total", "counter", "Requests refused, by the filter that refused them.");
    for (const auto& [filter, count] : refused) page.sample("velostrim_refusals_total", label("filter", filter), count);

    page.family("velostrim_requests_dispatched_total", "counter",
                "Requests that passed every check and reached their protocol handler, by protocol.");
    page.sample("velostrim_requests_dispatched_total", label("protocol", "http"),
                group_value("requests", "HTTP requests"));
    page.sample("velostrim_requests_dispatched_total", label("protocol", "ftp"),
                group_value("requests", "FTP requests"));
    page.sample("velostrim_requests_dispatched_total", label("protocol", "connect"),
                group_value("requests", "CONNECT requests"));
}

void connections(Page& page) {
    // Each getter of the performance log is read on its own, so the values are not one snapshot
    // taken at a single moment.
    const PerformanceLog& p = performance_log;
    page.single("velostrim_client_connections_accepted_total", "counter", "Client connections accepted.",
                p.get_connections_handled());
    page.single("velostrim_client_connections_closed_total", "counter", "Client connections closed.",
                p.get_connections_closed());
    page.family("velostrim_upstream_connections_total", "counter",
                "Connections to servers and upstream proxies, by outcome.");
    page.sample("velostrim_upstream_connections_total", label("result", "success"),
                group_value("network", "successful connections"));
    page.sample("velostrim_upstream_connections_total", label("result", "failure"),
                group_value("network", "failed connections"));
    page.single("velostrim_dns_failures_total", "counter", "Host names that could not be resolved.",
                group_value("network", "DNS failures"));
    page.single("velostrim_network_receive_bytes_total", "counter", "Bytes received on every socket.",
                p.get_bytes_in());
    page.single("velostrim_network_transmit_bytes_total", "counter", "Bytes sent on every socket.", p.get_bytes_out());
    hits_and_misses(page, "velostrim_cache_lookups_total", "Object cache look-ups, by result.", "cache");
    hits_and_misses(page, "velostrim_cache_refresh_total", "Revalidations of cached objects, by result.",
                    "cache refresh");
    hits_and_misses(page, "velostrim_dns_cache_lookups_total", "DNS cache look-ups, by result.", "DNS cache");
    hits_and_misses(page, "velostrim_upstream_pool_lookups_total",
                    "Look-ups in the pool of idle upstream connections, by result.", "connection pool");
    page.family("velostrim_authentications_total", "counter",
                "Credentials checked for access entries that ask for them, by result.");
    page.sample("velostrim_authentications_total", label("result", "success"), stat_authentications(true));
    page.sample("velostrim_authentications_total", label("result", "failure"), stat_authentications(false));
    page.single("velostrim_cache_memory_objects_created_total", "counter", "Cache objects created in memory.",
                p.get_cache_mmaps_created());
    page.single("velostrim_cache_memory_objects_removed_total", "counter", "Cache objects removed from memory.",
                p.get_cache_mmaps_deleted());
}

void gauges(Page& page) {
    // sample() fills the five counts in the order of the states array below.
    unsigned threads[5];
    performance_log.sample(threads);
    static const char* const states[5] = {"free", "serving", "waiting", "starting", "prefetching"};
    page.family("velostrim_workers", "gauge", "Thread slots, by state.");
    // uint64_t{...} picks the integer overload of sample(), so the gauge is written as a whole
    // number and not with six decimals.
    for (int i = 0; i < 5; i++) page.sample("velostrim_workers", label("state", states[i]), uint64_t{threads[i]});
    page.single("velostrim_thread_errors_total", "counter", "Worker threads that could not be started.",
                performance_log.get_threading_error());
    page.single("velostrim_client_connections_waiting", "gauge",
                "Kept-alive client connections waiting in the client pool for their next request.",
                performance_log.get_clients_in_pool());
    page.single("velostrim_upstream_pool_connections", "gauge", "Idle upstream connections kept for reuse.",
                performance_log.get_connection_pool_size());
    page.single("velostrim_log_writer_backlog_bytes", "gauge", "Log bytes made and not yet written to their files.",
                log_writer_backlog());
}

void process(Page& page) {
    // The CPU time is user and system time added. Seconds and microseconds are summed apart, then
    // joined. Example: 2 s 500000 us user and 1 s 250000 us system give 3 + 750000/1e6 = 3.75.
    const struct rusage ru = usage_now();
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    page.family("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
    page.sample("process_cpu_seconds_total", "", cpu);
    const uint64_t resident = statm_field(1);
    page.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", resident);
    // The family has a single sample of value 1. The running version is carried as its label.
    page.family("velostrim_build_info", "gauge", "The running version (always 1).");
    page.sample("velostrim_build_info", label("version", VELOSTRIM_VERSION), uint64_t{1});
}

}  // namespace

// The sections are written in a fixed order, and every family name appears in only one section.
// The exposition format needs this, because a family's samples must follow its own HELP and TYPE
// lines.
std::string metrics_text() {
    Page page;
    requests(page);
    connections(page);
    gauges(page);
    process(page);
    return page.take();
}

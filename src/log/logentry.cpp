// Access-log records, their two formats and the two access-log files.

#include "log/logentry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "core/compat.h"
#include "core/settings.h"
#include "log/log.h"
#include "log/logwriter.h"

namespace {

constexpr const char* CACHE_CODES[] = {
    "UNSPECIFIED",        "TCP_HIT",        "TCP_MISS",   "TCP_REFRESH_HIT", "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS",   "TCP_CLIENT_REFRESH", "TCP_IMS_HIT", "TCP_IMS_MISS", "TCP_DENIED",
    "UDP_HIT",            "UDP_MISS",       "UDP_HIT_OBJ", "UDP_DENIED",     "UDP_INVALID",
    "DNS_FAILED",         "TCP_CONNECTION_FAILED",
};

constexpr const char* PEER_CODES[] = {
    "NONE",           "DIRECT",           "FIREWALL_IP_DIRECT", "FIRST_PARENT_MISS", "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT", "SIBLING_HIT",     "NO_DIRECT_FAIL",     "NO_PARENT_DIRECT",  "PARENT_HIT",
    "SINGLE_PARENT",  "SOURCE_FASTEST",   "PARENT_UDP_HIT_OBJ", "SIBLING_UDP_HIT_OBJ", "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS", "DEFAULT_PARENT",  "ROUNDROBIN_PARENT",  "CLOSEST_PARENT_MISS", "CLOEST_DIRECT",
};

constexpr const char* ACCESS_LEGEND =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url username "
    "peercode/peer mime\n";
constexpr const char* EXTENDED_LEGEND =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method proto://url\" status "
    "size \"http_referer\" \"useragent\" mime \"filter_name filtering_reason\" "
    "\"comma_separated_list_of_applied_profiles\" \"interface_ip:interface_port\n";

// One access-log file: its descriptor and size under its own lock.
struct AccessFile {
    std::mutex lock;
    int fd = -1;        // guarded by lock
    int64_t size = 0;   // guarded by lock
};
AccessFile slog;  // slogfile_lock
AccessFile elog;  // elogfile_lock

void write_record(AccessFile& file, const std::string& path, std::string_view line, const char* legend,
                  bool extended) {
    std::lock_guard<std::mutex> guard(file.lock);
    if (path.empty()) return;
    if (file.fd == -1) {
        file.fd = s_open64(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0640);
        if (file.fd == -1) {
            int e = errno;
            // putlog takes no access-log lock, so it may be called here.
            if (extended)
                putlog(LOG_ERROR, "[system: s_open64:%d:%s], in %s, unable to open file %s", e, strerror(e),
                       "apache_Write", path.c_str());
            else
                putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, unable to open logfile %s", e, strerror(e),
                       "Write", path.c_str());
            return;
        }
        off_t end = lseek(file.fd, 0, SEEK_END);
        file.size = end < 0 ? 0 : end;
        if (file.size == 0) {
            ssize_t n = ::write(file.fd, legend, strlen(legend));
            if (n > 0) file.size += n;
        }
    }
    ssize_t n = ::write(file.fd, line.data(), line.size());
    if (n > 0) file.size += n;
    if (n < 1 || (LOG_SIZE_LIMIT > 0 && file.size >= LOG_SIZE_LIMIT)) {
        fsync(file.fd);
        ::close(file.fd);
        file.fd = -1;
        file.size = 0;
        log_dispose_old(path);
    }
}

void access_write(const char* data, std::size_t size) {
    write_record(slog, slogfile, std::string_view(data, size), ACCESS_LEGEND, false);
}

void extended_write(const char* data, std::size_t size) {
    write_record(elog, elogfile, std::string_view(data, size), EXTENDED_LEGEND, true);
}

// The writer thread writes both files once it runs.
[[maybe_unused]] const bool sinks_set = [] {
    log_writer_sink(LOG_TO_ACCESS, access_write);
    log_writer_sink(LOG_TO_EXTENDED, extended_write);
    return true;
}();

void close_file(AccessFile& file, const std::string& path) {
    std::lock_guard<std::mutex> guard(file.lock);
    if (file.fd == -1) return;
    fsync(file.fd);
    ::close(file.fd);
    file.fd = -1;
    file.size = 0;
    log_dispose_old(path);
}

long elapsed_ms(const timeval& a, const timeval& b) {
    return (b.tv_sec - a.tv_sec) * 1000L + (b.tv_usec - a.tv_usec) / 1000L;
}

}  // namespace

void LogEntry::Reset() {
    gettimeofday(&start, nullptr);
    cache_code = peer_code = status = 0;
    size = 0;
    url = peer_host = mime = filter_name = filter_reason = profiles = "-";
}

const char* LogEntry::cachecode() const {
    return cache_code >= 0 && cache_code <= 16 ? CACHE_CODES[cache_code] : "UNSPECIFIED";
}

const char* LogEntry::peercode() const {
    return peer_code >= 0 && peer_code <= 19 ? PEER_CODES[peer_code] : "NONE";
}

std::string LogEntry::Build() {
    gettimeofday(&end, nullptr);
    std::string line;
    line.resize(1024 + client.size() + method.size() + url.size() + username.size() + peer_host.size() +
                mime.size());
    int n = snprintf(line.data(), line.size(), "\n%u.%.3d %d %s %s/%d %llu %s %s %s %s/%s %s",
                     static_cast<unsigned>(start.tv_sec), static_cast<int>(start.tv_usec / 1000),
                     static_cast<int>(elapsed_ms(start, end)), client.c_str(), cachecode(), status,
                     static_cast<unsigned long long>(size), method.c_str(), url.c_str(), username.c_str(),
                     peercode(), peer_host.c_str(), mime.c_str());
    line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return line;
}

std::string LogEntry::apache_Build() {
    gettimeofday(&end, nullptr);
    // Formatted once per second and thread.
    thread_local time_t date_second = -1;
    thread_local char date[64];
    time_t now = end.tv_sec;
    if (now != date_second) {
        strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &local_time(now));
        date_second = now;
    }
    std::string line;
    line.resize(1024 + client.size() + username.size() + method.size() + url.size() + referer.size() +
                user_agent.size() + mime.size() + filter_name.size() + filter_reason.size() + profiles.size() +
                2 * interface_ip.size() + 2 * interface_port.size());
    int n = snprintf(line.data(), line.size(),
                     "\n\"%u.%.3d-%u-%s-%s\" %d %s \"%s\" \"%u\" %s \"%s %s\" %d %llu \"%s\" \"%s\" %s \"%s %s\" "
                     "\"%s\" \"%s:%s\"",
                     static_cast<unsigned>(start.tv_sec), static_cast<int>(start.tv_usec / 1000), client_id,
                     interface_ip.c_str(), interface_port.c_str(), static_cast<int>(elapsed_ms(start, end)),
                     client.c_str(), username.c_str(), client_id, date, method.c_str(), url.c_str(), status,
                     static_cast<unsigned long long>(size), referer.c_str(), user_agent.c_str(), mime.c_str(),
                     filter_name.c_str(), filter_reason.c_str(), profiles.c_str(), interface_ip.c_str(),
                     interface_port.c_str());
    line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return line;
}

// A log that is not configured costs no formatting. The file names are set
// at start-up, before any worker runs.
void LogEntry::Write() {
    if (slogfile.empty()) return;
    std::string line = Build();
    if (!log_writer_append(LOG_TO_ACCESS, line)) access_write(line.data(), line.size());
}

void LogEntry::apache_Write() {
    if (elogfile.empty()) return;
    std::string line = apache_Build();
    if (!log_writer_append(LOG_TO_EXTENDED, line)) extended_write(line.data(), line.size());
}

void accesslog_rotate() {
    close_file(slog, slogfile);
    close_file(elog, elogfile);
}

void create_feedlog() {
    if (slogfile.empty()) return;
    std::string feed = slogfile + ".cpfeed";
    FILE* in = s_fopen(slogfile.c_str(), "r");
    if (!in) return;
    FILE* out = s_fopen(feed.c_str(), "w");
    if (!out) {
        fclose(in);
        return;
    }
    char line[4096];
    int hosts = 0;
    while (hosts < 10001 && fgets(line, sizeof line, in)) {
        // Skip six blank-separated fields; the seventh is the URL.
        char* p = line;
        for (int field = 0; field < 6 && p; field++) {
            while (*p == ' ') p++;
            p = strchr(p, ' ');
        }
        if (!p) continue;
        while (*p == ' ') p++;
        char scheme[16];
        char host[1024];
        unsigned port;
        if (sscanf(p, "%15[^:]://%1023[^:]:%u/", scheme, host, &port) == 3) {
            fprintf(out, "\n%s", host);
            hosts++;
        }
    }
    fflush(out);
    fsync(fileno(out));
    fclose(out);
    fclose(in);
}

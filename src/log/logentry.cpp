// Access-log records, their two formats and the two access-log files, and
// how outside text and URLs are written into any log line.

#include "log/logentry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "log/compat.h"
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
    written = false;
}

const char* LogEntry::cachecode() const {
    return cache_code >= 0 && cache_code <= 16 ? CACHE_CODES[cache_code] : "UNSPECIFIED";
}

const char* LogEntry::peercode() const {
    return peer_code >= 0 && peer_code <= 19 ? PEER_CODES[peer_code] : "NONE";
}

namespace {

// Appends the start time as "seconds.milliseconds".
void append_start(std::string& out, const timeval& start) {
    char text[32];
    int n = snprintf(text, sizeof text, "%u.%.3d", static_cast<unsigned>(start.tv_sec),
                     static_cast<int>(start.tv_usec / 1000));
    if (n > 0) out.append(text, static_cast<std::size_t>(n));
}

void append_number(std::string& out, long long value) { out += std::to_string(value); }

}  // namespace

void log_field_append(std::string& out, std::string_view text, LogFieldKind kind) {
    if (kind == LOG_FIELD_WORD && text.empty()) {
        out += '-';
        return;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::size_t plain = 0;  // start of the bytes not yet appended
    for (std::size_t i = 0; i < text.size(); i++) {
        const auto u = static_cast<unsigned char>(text[i]);
        const bool control = u < 0x20 || u == 0x7f;
        const bool quote = u == '"' && kind != LOG_FIELD_PLAIN;
        const bool blank = u == ' ' && kind == LOG_FIELD_WORD;
        if (!control && !quote && !blank && u != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        if (u == '\\' || quote) {
            out += '\\';
            out += static_cast<char>(u);
        } else {
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 0xf];
        }
    }
    out.append(text.substr(plain));
}

std::string log_field(std::string_view text, LogFieldKind kind) {
    std::string out;
    out.reserve(text.size());
    log_field_append(out, text, kind);
    return out;
}

std::string log_url_text(std::string_view url) {
    std::size_t start = url.find("://");
    if (start == std::string_view::npos || url.find_first_of("/?#") < start) start = 0;
    else start += 3;
    std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string_view authority = url.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string shown;
    shown.reserve(url.size() + 1);
    shown.append(url.substr(0, start + colon + 1));
    shown += '*';
    shown.append(url.substr(start + at));
    return shown;
}

std::string LogEntry::Build() {
    gettimeofday(&end, nullptr);
    std::string line;
    line.reserve(160 + client.size() + method.size() + url.size() + username.size() + peer_host.size() +
                 mime.size());
    line += '\n';
    append_start(line, start);
    line += ' ';
    append_number(line, static_cast<int>(elapsed_ms(start, end)));
    line += ' ';
    log_field_append(line, client, LOG_FIELD_WORD);
    line += ' ';
    line += cachecode();
    line += '/';
    append_number(line, status);
    line += ' ';
    line += std::to_string(size);
    line += ' ';
    log_field_append(line, method, LOG_FIELD_WORD);
    line += ' ';
    log_field_append(line, log_url_text(url), LOG_FIELD_WORD);
    line += ' ';
    log_field_append(line, username, LOG_FIELD_WORD);
    line += ' ';
    line += peercode();
    line += '/';
    log_field_append(line, peer_host, LOG_FIELD_WORD);
    line += ' ';
    log_field_append(line, mime, LOG_FIELD_WORD);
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
    line.reserve(256 + client.size() + username.size() + method.size() + url.size() + referer.size() +
                 user_agent.size() + mime.size() + filter_name.size() + filter_reason.size() + profiles.size() +
                 2 * interface_ip.size() + 2 * interface_port.size());
    line += "\n\"";
    append_start(line, start);
    line += '-';
    line += std::to_string(client_id);
    line += '-';
    log_field_append(line, interface_ip, LOG_FIELD_QUOTED);
    line += '-';
    log_field_append(line, interface_port, LOG_FIELD_QUOTED);
    line += "\" ";
    append_number(line, static_cast<int>(elapsed_ms(start, end)));
    line += ' ';
    log_field_append(line, client, LOG_FIELD_WORD);
    line += " \"";
    log_field_append(line, username, LOG_FIELD_QUOTED);
    line += "\" \"";
    line += std::to_string(client_id);
    line += "\" ";
    line += date;
    // The method and the URL share one pair of quotes, split by a blank:
    // neither may hold one of its own.
    line += " \"";
    log_field_append(line, method, LOG_FIELD_WORD);
    line += ' ';
    log_field_append(line, log_url_text(url), LOG_FIELD_WORD);
    line += "\" ";
    append_number(line, status);
    line += ' ';
    line += std::to_string(size);
    line += " \"";
    log_field_append(line, log_url_text(referer), LOG_FIELD_QUOTED);
    line += "\" \"";
    log_field_append(line, user_agent, LOG_FIELD_QUOTED);
    line += "\" ";
    log_field_append(line, mime, LOG_FIELD_WORD);
    // The filter's name is a word; its reason may have blanks.
    line += " \"";
    log_field_append(line, filter_name, LOG_FIELD_WORD);
    line += ' ';
    log_field_append(line, filter_reason, LOG_FIELD_QUOTED);
    line += "\" \"";
    log_field_append(line, profiles, LOG_FIELD_QUOTED);
    line += "\" \"";
    log_field_append(line, interface_ip, LOG_FIELD_QUOTED);
    line += ':';
    log_field_append(line, interface_port, LOG_FIELD_QUOTED);
    line += '"';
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
        // Skip six blank-separated fields; the seventh is the URL. A
        // refused request's host (the fourth field says TCP_DENIED) is not
        // fed: a client the proxy did not admit chooses no look-ups.
        char* p = line;
        bool denied = false;
        for (int field = 0; field < 6 && p; field++) {
            while (*p == ' ') p++;
            if (field == 3 && strncmp(p, "TCP_DENIED", 10) == 0) denied = true;
            p = strchr(p, ' ');
        }
        if (!p || denied) continue;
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

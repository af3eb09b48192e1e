// The status and diagnostic pages of the web interface (see status.h for
// the locks).

#include "ui/status.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "auth/access.h"
#include "auth/ldap_profile.h"
#include "base/connection.h"
#include "base/global.h"
#include "base/stats.h"
#include "cache/cache.h"
#include "cache/prefetch.h"
#include "config/html.h"
#include "config/regexp.h"
#include "config/values.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "log/log.h"
#include "log/logwriter.h"
#include "net/filebuf.h"
#include "net/hash.h"
#include "net/serverpool.h"
#include "policy/cookiefilter.h"
#include "policy/cprofiles.h"
#include "policy/headerfilter.h"
#include "policy/urlblacklist.h"

namespace {

// The largest log buffer the page sets.
constexpr long LOG_BUFFER_MAX = 100000;

// Stripes alternate by index, starting with "listeven" at 0.
const char* row_class(std::size_t i) { return i % 2 == 0 ? "listeven" : "listodd"; }

// The title goes in unescaped. Callers pass literal titles.
void head_row(std::string& body, const char* title, int columns) {
    body += "<tr><td class=\"listhead\" align=\"center\" colspan=\"" + std::to_string(columns) + "\">";
    body += title;
    body += "</td></tr>\n";
}

// The column names go in unescaped, like head_row's title.
void heads(std::string& body, std::initializer_list<const char*> names) {
    body += "<tr class=\"listhead\">";
    for (const char* n : names) {
        body += "<td>";
        body += n;
        body += "</td>";
    }
    body += "</tr>\n";
}

// One row of escaped cells.
void row(std::string& body, std::size_t i, std::initializer_list<std::string_view> cells) {
    // Every cell goes through html_escape_append, so header values, host names and other client
    // text are safe to put in the page.
    body += "<tr class=\"";
    body += row_class(i);
    body += "\">";
    for (std::string_view cell : cells) {
        body += "<td>";
        html_escape_append(body, cell);
        body += "</td>";
    }
    body += "</tr>\n";
}

// The header lines of `text` (a header as received, or one rebuilt),
// masked as the error log masks them, one row per line: name and value.
void header_rows(std::string& body, std::string_view text, std::string_view first_line = "Request") {
    // Masking happens before splitting, so no row ever sees an unmasked credential. Lines are
    // split at line feeds, a trailing carriage return is dropped, and blank lines are skipped.
    const std::string masked = header_log_text(text);
    std::size_t i = 0, start = 0;
    bool first = true;
    while (start < masked.size()) {
        std::size_t end = masked.find('\n', start);
        if (end == std::string::npos) end = masked.size();
        std::string_view line = std::string_view(masked).substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        if (line.empty()) continue;
        // The first non-blank line is the request or status line. It goes in whole, labelled
        // first_line ("Request", or "Status" for a response).
        if (first) {
            row(body, i++, {first_line, line});
            first = false;
            continue;
        }
        // Each other line is split at its first colon, and blanks in front of the value are
        // dropped. "Host:  a.b" gives Host / a.b. A line with no colon becomes a name with an
        // empty value.
        const std::size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon), value;
        if (colon != std::string_view::npos) {
            value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        }
        row(body, i++, {name, value});
    }
}

// Counts are written as plain decimal numbers, with no grouping.
std::string count_text(uint64_t n) { return std::to_string(n); }

// Diagnostic page frame: title (the request's host and path appended),
// style sheet, content, then sent.
bool send_diagnostic(CONNECTION_T* c, const char* title, const std::string& content) {
    // The request's host and path, e.g. "a.b" + "/x", are appended to the title. They are escaped
    // both in the title element and in the heading. Without a request nothing is appended.
    std::string where;
    if (c->request) where = c->request->host.value_or("") + c->request->file.value_or("");
    std::string page = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head><title>";
    page += title;
    html_escape_append(page, where);
    page += "</title></head>\n<body>\n";
    // The interface style sheet is put inline in the body, in front of the heading.
    page_text("interface.css", c, page);
    page += "<h3>";
    page += title;
    html_escape_append(page, where);
    page += "</h3>\n";
    page += content;
    page += "</body></html>\n";
    Filebuf out;
    out.Add(page);
    // The result is that of interface_send_response, so callers can tell whether the page was
    // sent.
    return interface_send_response(c, out);
}

}  // namespace

// Used by pages whose section or global object is absent: a one-cell dialog naming what is
// missing.
void interface_not_available(std::string& body, const char* what) {
    body += "<table class=\"smalldialog\">\n";
    head_row(body, what, 1);
    body += "<tr class=\"listeven\"><td>not available in this build</td></tr>\n</table>\n";
}

// ---------------------------------------------------------------- statistics

void stats_display(std::string& body, const Stats& stats) {
    // One small two-column table per group of the snapshot. The snapshot is formatted after it is
    // taken, so this loop holds no statistics lock.
    body += "<table>\n";
    for (const StatGroupView& g : stats.Snapshot()) {
        body += "<tr><td align=\"center\"><table class=\"smalldialog\">\n";
        body += "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">";
        html_escape_append(body, g.name);
        body += "</td></tr>\n";
        std::size_t i = 0;
        for (const StatCounterView& v : g.counters) {
            body += "<tr class=\"";
            body += row_class(i++);
            body += "\"><td width=\"40%\">";
            html_escape_append(body, v.name);
            body += "</td><td>";
            if (g.type == STAT_SHARES) {
                // A share is counted against its group's total, multiplied in 128 bits so that
                // value * 100 cannot overflow. The result is cut down, not rounded: 3 of 8 shows
                // 37%. A zero total shows 0%.
                const unsigned percent = g.total == 0 ? 0 : static_cast<unsigned>(
                    static_cast<unsigned __int128>(v.value) * 100 / g.total);
                body += count_text(v.value) + " (" + std::to_string(percent) + "%)";
            } else if (v.flags & STAT_TEXT) {
                html_escape_append(body, v.text);
            } else if (v.flags & STAT_SIZE) {
                html_escape_append(body, filesize(v.value));
            } else {
                body += count_text(v.value);
            }
            body += "</td></tr>\n";
        }
        body += "</table></td></tr> <tr><td><br></td></tr>\n";
    }
    body += "</table>\n";
}

bool interface_page_stats(std::string& body, CGIMap&, CONNECTION_T*) {
    // With no global statistics the page still succeeds, showing the not-available dialog.
    if (!globalstats) {
        interface_not_available(body, "Statistics");
        return true;
    }
    stats_display(body, *globalstats);
    return true;
}

// ---------------------------------------------------------------- DNS cache

bool interface_page_dnscache(std::string& body, CGIMap&, CONNECTION_T*) {
    // The entries are copied out under dnscache_lock and formatted after the lock is released, so
    // the lock is held only for the copy.
    struct Entry {
        std::string host, address;
        time_t stored;
    };
    std::vector<Entry> entries;
    if (global) {
        std::lock_guard<std::mutex> guard(global->dnscache_lock);
        if (global->dnscache)
            for (const auto& bucket : global->dnscache->buckets)
                for (const auto& e : bucket) entries.push_back({e.key, e.data, e.time});
    }
    const time_t now = time(nullptr);
    body += "<table class=\"list\">\n";
    head_row(body, "DNS cache", 3);
    heads(body, {"Hostname", "IP address", "Age"});
    std::size_t i = 0;
    // Age is in seconds since the entry was stored, from one reading of the clock taken after the
    // copy.
    for (const Entry& e : entries) row(body, i++, {e.host, e.address, std::to_string(now - e.stored)});
    body += "</table>\n";
    return true;
}

// ---------------------------------------------------------------- pool

bool interface_page_pool(std::string& body, CGIMap&, CONNECTION_T*) {
    std::vector<ServerPool::View> entries;
    // Snapshot() returns copies, so the rows below are formatted with no pool lock held.
    if (global && global->serverpool) entries = global->serverpool->Snapshot();
    const time_t now = time(nullptr);
    body += "<table class=\"list\">\n";
    head_row(body, "Connection pool", 7);
    heads(body, {"Protocol", "Host", "Port", "Username", "Via", "Age", "Privacy"});
    std::size_t i = 0;
    for (const ServerPool::View& e : entries)
        row(body, i++,
            {e.scheme, e.host, std::to_string(e.port), e.user ? std::string_view(*e.user) : "(none)",
             e.via.empty() ? std::string_view("(direct)") : std::string_view(e.via), std::to_string(now - e.added),
             e.owner == SERVERPOOL_SHARED ? std::string("common") : std::to_string(e.owner)});
    body += "</table>\n";
    return true;
}

// ---------------------------------------------------------------- headers

bool interface_page_headers(std::string& body, CGIMap&, CONNECTION_T* c) {
    body += "<table class=\"list\">\n";
    head_row(body, "Unfiltered", 2);
    heads(body, {"Type", "Value"});
    // The unfiltered table is built from the raw header as received. Without one, only its
    // headings are shown.
    if (c && c->request && c->request->raw) header_rows(body, *c->request->raw);
    body += "</table><br>\n<table class=\"list\">\n";
    head_row(body, "Filtered", 2);
    heads(body, {"Type", "Value"});
    if (c && c->request) {
        // The lines as the header filter leaves them for this client.
        std::string text = c->request->method.value_or("") + " " + c->request->url.value_or("") + "\n";
        for (const HTTP_HEADER& line : header_filter_lines(c, *c->request, HEADER_APPLY_CLIENT))
            text += line.name + ": " + line.value + "\n";
        header_rows(body, text);
    }
    body += "</table>\n";
    return true;
}

// ---------------------------------------------------------------- log

bool interface_page_log(std::string& body, CGIMap& parameters, CONNECTION_T*) {
    // Without a log buffer the page shows only the not-available dialog; no form is shown.
    LOGBUFFER* buffer = global ? global->logbuffer.get() : nullptr;
    if (!buffer) {
        interface_not_available(body, "Log");
        return true;
    }
    const char* message = nullptr;
    // The log writer fills the ring a moment after a line is made: let it
    // put in everything logged before this page was asked for.
    log_writer_flush();
    // A checkbox sends "on" only when ticked, so an unticked box leaves the buffer alone.
    if (parameters.get("clear") == "on") logbuffer_clear(buffer);
    const std::string& size_text = parameters.get("size");
    if (!size_text.empty()) {
        // Only a plain number in range resizes the buffer.
        bool digits = size_text.size() <= 6 && size_text.find_first_not_of("0123456789") == std::string::npos;
        long size = digits ? std::stol(size_text) : -1;
        if (size >= 0 && size <= LOG_BUFFER_MAX)
            logbuffer_resize(buffer, static_cast<int>(size));
        else
            message = "The log buffer size must be a number from 0 to 100000.";
    }
    // Copied under the lock, matched and formatted after it: a line logged
    // by the matcher (a pattern that fails) must not wait for this page.
    std::vector<std::string> lines;
    // The capacity is read under the same lock as the lines, so the form shows the size the copied
    // lines belong to.
    int capacity = 0;
    {
        std::shared_lock<std::shared_mutex> guard(buffer->lock);
        capacity = buffer->capacity;
        lines.assign(buffer->lines.begin(), buffer->lines.end());
    }
    const std::string& pattern = parameters.get("pattern");
    RegexPtr regex;
    if (!pattern.empty()) {
        // Matching ignores case. When compiling fails, a message is set and the line filter below
        // shows no lines at all.
        regex.reset(reg_compile(pattern.c_str(), REG_FLAG_ICASE));
        if (!regex) message = "The regular expression does not compile.";
    }

    body += "<table class=\"bigdialog\">\n<form action=\"log\" method=\"POST\">\n";
    head_row(body, "Regular expression match", 2);
    body += "<tr class=\"listeven\"><td>Pattern:</td><td><input type=\"text\" name=\"pattern\" size=\"80\" value=\"";
    html_escape_append(body, pattern);
    body += "\"></td></tr>\n<tr class=\"listodd\"><td>Log buffer size:</td><td><input type=\"text\" name=\"size\" "
            "value=\"" +
            std::to_string(capacity) +
            "\"></td></tr>\n<tr class=\"listeven\"><td>Clear:</td><td><input type=\"checkbox\" name=\"clear\">"
            "</td></tr>\n<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
            "</form>\n";
    // The message is always one of the literals above, so it goes in unescaped.
    if (message) {
        body += "<tr><td colspan=\"2\" align=\"center\">";
        body += message;
        body += "</td></tr>\n";
    }
    body += "</table><br>\n<table class=\"list\">\n";
    std::size_t i = 0;
    for (const std::string& line : lines) {
        // reg_exec returns 0 on a match. An empty pattern shows every line; a pattern that did not
        // compile shows none.
        if (!pattern.empty() && (!regex || reg_exec(regex.get(), line) != 0)) continue;
        body += "<tr class=\"";
        body += row_class(i++);
        body += "\"><td>";
        html_escape_append(body, line);
        body += "</td></tr>\n";
    }
    body += "</table>\n";
    return true;
}

// ---------------------------------------------------------------- cache

namespace {

// The month names are both the options of the form and the values moment_read compares the
// submitted month with.
const char* const MONTHS[12] = {"January", "February", "March",     "April",   "May",      "June",
                                "July",    "August",   "September", "October", "November", "December"};

// Rows of the cache browser beyond which objects are only counted.
constexpr std::size_t CACHE_ROWS_MAX = 5000;

// A URL made safe for an href: every byte outside the characters a URL is
// written with (quotes, angle brackets, blanks, controls, bytes from 0x80)
// percent-encoded. The result is escaped for HTML as well by the caller.
std::string href_encode(std::string_view url) {
    // Each encoded byte becomes two uppercase hex digits: a blank becomes %20, byte 0xC3 becomes
    // %C3. '%' itself is kept, so escapes already in the URL pass through unchanged.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : url) {
        if (ch > 0x20 && ch < 0x7f && ch != '"' && ch != '<' && ch != '>' && ch != '\'' && ch != '`' &&
            ch != '\\' && ch != '^' && ch != '{' && ch != '}' && ch != '|') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// One moment of the search form ("ma": modified after, "mb", "aa", "ab").
struct Moment {
    int month, day, year, hour, minute;
    bool box;  // "Epoch time" for an after moment, "Current time" for a before moment
    time_t when;
};

// A moment falls back to a default when its box is ticked or any field is missing. The default is
// 1 January 1970, 00:00 local time, for an after moment, and the current local time for a before
// moment. Otherwise each field is read with p.number between the bounds shown and with a fallback.
Moment moment_read(const CGIMap& p, const std::string& prefix, bool after) {
    Moment m{};
    m.box = p.get(prefix + (after ? "epoch" : "curtime")) == "on";
    int month = -1;
    for (int i = 0; i < 12; i++)
        if (p.get(prefix + "month") == MONTHS[i]) month = i;
    const bool missing = month < 0 || p.get(prefix + "day").empty() || p.get(prefix + "year").empty() ||
                         p.get(prefix + "hour").empty() || p.get(prefix + "minute").empty();
    time_t now = time(nullptr);
    struct tm tm {};
    if (m.box || missing) {
        if (after) {
            tm.tm_year = 70;
            tm.tm_mday = 1;
        } else {
            localtime_r(&now, &tm);
        }
    } else {
        tm.tm_mon = month;
        tm.tm_mday = static_cast<int>(p.number(prefix + "day", 1, 31, 1));
        tm.tm_year = static_cast<int>(p.number(prefix + "year", 1970, 2200, 1970)) - 1900;
        tm.tm_hour = static_cast<int>(p.number(prefix + "hour", 0, 23, 0));
        tm.tm_min = static_cast<int>(p.number(prefix + "minute", 0, 59, 0));
    }
    // The form fields are filled from tm before mktime runs, so the form shows the values as read
    // or defaulted.
    m.month = tm.tm_mon;
    m.day = tm.tm_mday;
    m.year = tm.tm_year + 1900;
    m.hour = tm.tm_hour;
    m.minute = tm.tm_min;
    // Seconds are zero for after moments and for typed moments. A before moment that defaults to
    // now keeps the current seconds.
    tm.tm_sec = after || !(m.box || missing) ? 0 : tm.tm_sec;
    // -1 lets mktime work out daylight saving time for the date itself.
    tm.tm_isdst = -1;
    m.when = mktime(&tm);
    // When mktime fails, an after moment opens to 0 and a before moment to now, so the range stays
    // as wide as the defaults.
    if (m.when == static_cast<time_t>(-1)) m.when = after ? 0 : now;
    return m;
}

// The options of the current month and day are marked selected. Year, hour and minute are text
// fields filled from the moment, and the checkbox is ticked when the moment's box was.
void moment_form(std::string& body, const char* label, const std::string& prefix, const Moment& m, bool after,
                 std::size_t row_index) {
    body += "<tr class=\"";
    body += row_class(row_index);
    body += "\"><td>";
    body += label;
    body += "</td><td><select name=\"" + prefix + "month\">";
    for (int i = 0; i < 12; i++) {
        body += "<option";
        if (i == m.month) body += " selected";
        body += ">";
        body += MONTHS[i];
        body += "</option>";
    }
    body += "</select> <select name=\"" + prefix + "day\">";
    for (int d = 1; d <= 31; d++)
        body += "<option" + std::string(d == m.day ? " selected" : "") + ">" + std::to_string(d) + "</option>";
    body += "</select> <input type=\"text\" name=\"" + prefix + "year\" size=\"4\" value=\"" +
            std::to_string(m.year) + "\"> <input type=\"text\" name=\"" + prefix + "hour\" size=\"2\" value=\"" +
            std::to_string(m.hour) + "\">:<input type=\"text\" name=\"" + prefix + "minute\" size=\"2\" value=\"" +
            std::to_string(m.minute) + "\"> " + (after ? "Epoch time" : "Current time") +
            ": <input type=\"checkbox\" name=\"" + prefix + (after ? "epoch" : "curtime") + "\"" +
            (m.box ? " checked" : "") + "></td></tr>\n";
}

// A size bound of the search form: empty is `fallback`; anything but a size
// ("1500", "64 k", "2g") leaves `ok` false and reads as `fallback`.
uint64_t size_read(const std::string& text, uint64_t fallback, bool& ok) {
    // `ok` is only ever set to false, never back to true. The caller starts it at true and shares
    // it between both bounds, so one bad bound fails the pair.
    if (text.empty()) return fallback;
    // The first character must be a digit, so "-1" and " 5" are refused before parsing.
    if (text[0] < '0' || text[0] > '9') {  // no sign, no blank in front
        ok = false;
        return fallback;
    }
    try {
        // Whatever string_to_longfilesize refuses with a ConfigError reads as the fallback and
        // clears `ok`.
        return string_to_longfilesize(text);
    } catch (const ConfigError&) {
        ok = false;
        return fallback;
    }
}

}  // namespace

bool interface_page_cache(std::string& body, CGIMap& parameters, CONNECTION_T*) {
    if (!cache_section) {
        interface_not_available(body, "Cache");
        return true;
    }
    // Size and entry counts of the memory cache, then one row per disk store.
    const CacheSection::Status s = cache_section->status_get();
    body += "<table class=\"smalldialog\">\n";
    head_row(body, "Cache information", 3);
    heads(body, {"Store", "Entries", "Bytes"});
    std::size_t i = 0;
    row(body, i++, {"Memory cache", std::to_string(s.objects), filesize(s.bytes)});
    for (const auto& store : s.stores)
        row(body, i++, {"Disk cache " + store.directory, std::to_string(store.entries), filesize(store.used)});
    body += "</table><br>\n";

    const Moment ma = moment_read(parameters, "ma", true), mb = moment_read(parameters, "mb", false);
    const Moment aa = moment_read(parameters, "aa", true), ab = moment_read(parameters, "ab", false);
    // With "All sizes" ticked, neither bound is read, and sizes_read stays true even if the size
    // fields hold text.
    const bool all_sizes = parameters.get("allsizes") == "on";
    bool sizes_read = true;
    const uint64_t min_size = all_sizes ? 0 : size_read(parameters.get("minsize"), 0, sizes_read);
    const uint64_t max_size = all_sizes ? UINT64_MAX : size_read(parameters.get("maxsize"), UINT64_MAX, sizes_read);
    const std::string& pattern = parameters.get("pattern");
    const bool remove = parameters.get("delete") == "on";

    body += "<table class=\"bigdialog\">\n<form action=\"cache\" method=\"POST\">\n"
            "<input type=\"hidden\" name=\"show\" value=\"yes\">\n";
    head_row(body, "Search cache", 2);
    body += "<tr class=\"listeven\"><td>URL pattern:</td><td><input type=\"text\" name=\"pattern\" size=\"80\" "
            "value=\"";
    html_escape_append(body, pattern);
    body += "\"></td></tr>\n";
    moment_form(body, "Modified after:", "ma", ma, true, 1);
    moment_form(body, "Modified before:", "mb", mb, false, 2);
    moment_form(body, "Accessed after:", "aa", aa, true, 3);
    moment_form(body, "Accessed before:", "ab", ab, false, 4);
    body += "<tr class=\"listodd\"><td>Size:</td><td><input type=\"text\" name=\"minsize\" value=\"" +
            std::to_string(min_size) + "\"> to <input type=\"text\" name=\"maxsize\" value=\"" +
            (max_size == UINT64_MAX ? std::string() : std::to_string(max_size)) + "\"> All sizes: <input type=\"checkbox\" name=\"allsizes\"" +
            (all_sizes ? " checked" : "") + "></td></tr>\n" +
            "<tr class=\"listeven\"><td>Delete matches: </td><td><input type=\"checkbox\" name=\"delete\"></td>"
            "</tr>\n<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
            "</form>\n</table><br>\n";

    if (parameters.get("show") != "yes") return true;
    // A bad size stops the page here, before any browse, so nothing is listed or deleted.
    if (!sizes_read) {
        body += "<p>A size must be a number of bytes, optionally followed by k, m or g.</p>\n";
        return true;
    }
    RegexPtr regex;
    if (!pattern.empty()) {
        regex.reset(reg_compile(pattern.c_str(), REG_FLAG_ICASE));
        // A pattern that does not compile also stops the page before browse, which matters most
        // when "Delete matches" is ticked.
        if (!regex) {
            body += "<p>The regular expression does not compile.</p>\n";
            return true;
        }
    }
    CacheSection::BrowseBounds bounds{ma.when, mb.when, aa.when, ab.when, min_size, max_size};
    std::function<bool(const std::string&)> match;
    // Without a pattern, `match` stays an empty std::function. With one, URLs are matched
    // case-insensitively, and 0 from reg_exec means a match.
    if (regex) match = [&regex](const std::string& url) { return reg_exec(regex.get(), url) == 0; };
    // With `remove`, matching objects are deleted rather than listed. CACHE_ROWS_MAX caps the rows
    // returned.
    const CacheSection::BrowseResult found = cache_section->browse(bounds, match, remove, CACHE_ROWS_MAX);

    body += "<table class=\"list\">\n";
    // A delete shows no rows, only the counts below.
    if (!remove) {
        heads(body, {"URL", "Size", "Mem", "Disk", "Users"});
        i = 0;
        for (const CacheSection::BrowseRow& r : found.rows) {
            // The link asks for the object's own page: the command "cache"
            // as a label of the host.
            std::string target = r.url;
            const std::size_t scheme = target.find("://");
            if (scheme != std::string::npos) target.insert(scheme + 3, "xx--cache.");
            body += "<tr class=\"";
            body += row_class(i++);
            body += "\"><td><a href=\"";
            // The link target is percent-encoded first and then escaped for HTML. The visible text
            // is only escaped.
            html_escape_append(body, href_encode(target));
            body += "\">";
            html_escape_append(body, target);
            body += "</a></td><td>" + std::to_string(r.size) + "</td><td>" + (r.memory ? "yes" : "no") + "</td><td>" +
                    (r.disk ? "yes" : "no") + "</td><td>" + std::to_string(r.users) + "</td></tr>\n";
        }
    }
    body += "</table>\n<p>";
    // One count line covers both list and delete, followed by the objects that were in use.
    body += (remove ? "deleted " : "listed ") + std::to_string(found.matched) + " files</p>\n<p>another " +
            std::to_string(found.in_use) + " files that were in use</p>\n";
    return true;
}

// ---------------------------------------------------------------- directory

bool interface_page_ldap(std::string& body, CGIMap& parameters, CONNECTION_T*) {
    // The LDAP cache HTML is built entirely by ldap_cache_html. Any non-empty "show" value asks it
    // to show.
    body += ldap_cache_html(parameters.get("upn"), !parameters.get("show").empty());
    return true;
}

// ---------------------------------------------------------------- prefetch queue

bool interface_page_prefetch(std::string& body, CGIMap&, CONNECTION_T*) {
    // Without a prefetch section the page says so and still succeeds.
    if (!prefetch_section) {
        body += "<p>No prefetch queue.</p>\n";
        return true;
    }
    // A copy taken under the section mutex; formatted with no lock held.
    const std::vector<PrefetchItem> queue = prefetch_section->queue_list();
    // A shared snapshot of the configuration keeps queuesize and enabled valid for the formatting
    // below.
    const std::shared_ptr<const PrefetchConfig> config = prefetch_section->config();
    const time_t now = time(nullptr);
    body += "<table class=\"list\">\n<tr><td class=\"listhead\" align=\"center\" colspan=\"4\">Prefetch queue</td></tr>\n"
            "<tr class=\"listhead\"><td>Client ID</td><td>Level</td><td>URL</td><td>Age</td></tr>\n";
    std::size_t i = 0;
    for (const PrefetchItem& item : queue) {
        body += "<tr class=\"";
        body += row_class(i++);
        body += "\"><td>" + std::to_string(item.clientid) + "</td><td>" + std::to_string(item.level) + "</td><td>";
        // URLs are shown as the log writes them, and escaped.
        html_escape_append(body, url_log_text(item.url));
        body += "</td><td>" + std::to_string(now - item.queued) + "</td></tr>\n";
    }
    body += "</table>\n<p>" + std::to_string(queue.size()) + " of at most " + std::to_string(config->queuesize) +
            " URLs queued; prefetching is " + (config->enabled ? "on" : "off") + ".</p>\n";
    return true;
}

// ---------------------------------------------------------------- URL blacklist

bool interface_page_urlbl(std::string& body, CGIMap& parameters, CONNECTION_T*) {
    if (!urlbl_section) {
        interface_not_available(body, "URL blacklist");
        return true;
    }
    // The snapshot holds the store: no lock of the section while searching
    // and formatting.
    const std::shared_ptr<const URLBLConfig> config = urlbl_section->config();
    // The store reference stays valid as long as `config` holds the snapshot, which is to the end
    // of this function.
    const BlacklistStore& store = *config->store;
    const std::vector<std::string>& names = store.categories();
    // Every category is ticked on the first visit; after a submit, those
    // the form sent.
    const bool submitted = parameters.has("show");
    const bool show = parameters.get("show") == "true";
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < names.size(); i++)
        if (!submitted || parameters.has(names[i])) mask |= std::uint64_t{1} << i;

    const std::string& domain = parameters.get("domain");
    const std::string& file = parameters.get("file");
    const char* message = nullptr;
    RegexPtr domain_regex, file_regex;
    if (!domain.empty()) {
        domain_regex.reset(reg_compile(domain.c_str(), REG_FLAG_ICASE));
        if (!domain_regex) message = "The domain expression does not compile.";
    }
    if (!file.empty()) {
        file_regex.reset(reg_compile(file.c_str(), REG_FLAG_ICASE));
        if (!file_regex) message = "The file expression does not compile.";
    }

    body += "<table class=\"bigdialog\">\n<form action=\"urlbl\" method=\"POST\">\n";
    head_row(body, "Search URL blacklist", 8);
    // Eight checkboxes per row, striped by row number. The last row is padded with empty cells up
    // to eight.
    for (std::size_t i = 0; i < names.size(); i += 8) {
        body += "<tr class=\"";
        body += row_class(i / 8);
        body += "\">";
        for (std::size_t j = i; j < i + 8; j++) {
            body += "<td>";
            if (j < names.size()) {
                body += "<input type=\"checkbox\" name=\"";
                html_escape_append(body, names[j]);
                // Each box is ticked from its bit in the mask, so a submit keeps the boxes as they
                // were sent.
                body += (mask >> j) & 1 ? "\" checked>" : "\">";
                html_escape_append(body, names[j]);
            }
            body += "</td>";
        }
        body += "</tr>\n";
    }
    body += "<tr><td colspan=\"2\">Domain:</td><td colspan=\"6\"><input type=\"text\" name=\"domain\" size=\"80\" "
            "value=\"";
    html_escape_append(body, domain);
    body += "\"></td></tr>\n<tr><td colspan=\"2\">File:</td><td colspan=\"6\"><input type=\"text\" name=\"file\" "
            "size=\"80\" value=\"";
    html_escape_append(body, file);
    body += "\"></td></tr>\n<tr><td colspan=\"8\" align=\"center\"><input type=\"hidden\" name=\"show\" "
            "value=\"true\"><input type=\"submit\" value=\"Search\"></td></tr>\n</form>\n";
    if (message) {
        body += "<tr><td colspan=\"8\" align=\"center\">";
        body += message;
        body += "</td></tr>\n";
    }
    body += "</table><br>\n";
    // The search runs only after a submit, and only when both expressions compiled.
    if (!show || message) return true;

    // No pattern gives an empty TextTest. A pattern gives a test that captures the compiled
    // pointer, which stays valid while the RegexPtr lives, that is, through the search call.
    auto test = [](const RegexPtr& regex) -> BlacklistStore::TextTest {
        if (!regex) return {};
        const auto* compiled = regex.get();
        return [compiled](std::string_view text) { return reg_exec(compiled, text) == 0; };
    };
    const BlacklistSearch found = store.search(mask, test(domain_regex), test(file_regex));
    body += "<table class=\"list\">\n";
    heads(body, {"Category", "Domain", "Path"});
    std::size_t i = 0;
    for (const BlacklistRow& r : found.rows)
        row(body, i++, {names[static_cast<std::size_t>(r.category)], r.domain, r.path});
    // When the store reports more matches than it returned, one closing row says so.
    if (found.more) {
        body += "<tr class=\"";
        body += row_class(i);
        body += "\"><td colspan=\"3\">more matches not shown</td></tr>\n";
    }
    body += "</table>\n";
    return true;
}

// ---------------------------------------------------------------- categories

namespace {

// The labels of the category page, in category order; the 32nd value
// stands under an empty cell.
constexpr const char* CATEGORY_LABELS[32] = {
    "Ads",     "Adult",    "Adult Education",  "Arts",   "Chat",    "Drugs",      "Education", "Fileshare",
    "Finance", "Gambling", "Games",            "Government", "Hacking", "Hate",   "Highrisk",  "Housekeeping",
    "Instantmessaging", "Jobs", "Leisure", "Mail",  "Multimedia", "News",   "Porn",      "Proxy",
    "Searchengines", "Shopping", "Social", "Sports", "Systemutils", "Travel", "Business", ""};

}  // namespace

bool interface_page_cprofile(std::string& body, CGIMap& parameters, CONNECTION_T*) {
    // Copied rather than referenced, because it is read again for every list below.
    const std::string domains = parameters.get("domain");
    body += "<table class=\"bigdialog\">\n<form action=\"cprofile\" method=\"POST\">\n";
    head_row(body, "Hostname", 2);
    body += "<tr class=\"listeven\"><td>Enter the comma separated list of domains to identify cProfile</td>"
            "<td><input type=\"text\" name=\"domain\" size=\"125\" value=\"";
    html_escape_append(body, domains);
    body += "\"></td></tr>\n<tr class=\"listodd\"><td>Refresh:</td><td>"
            "<input type=\"radio\" name=\"refresh\" value=\"yes\" checked> yes "
            "<input type=\"radio\" name=\"refresh\" value=\"no\"> no</td></tr>\n"
            "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
            "</form>\n</table>\n";
    if (domains.empty()) return true;
    const bool refresh = parameters.get("refresh") == "yes";
    std::size_t n = 0;
    // The list is split at commas. An empty name, or a missing section, shows every score as zero
    // without a lookup.
    for (const std::string& name : StringList(domains, ",")) {
        CategoryValues values{};
        if (cprofiles_section && !name.empty()) {
            // With refresh on, the cached entry is purged first, so the lookup below gets fresh
            // values.
            if (refresh) cprofiles_section->cache().purge(name);
            // The administrator asked: the service may be asked on a miss.
            if (std::optional<CategoryValues> found = cprofiles_section->lookup(name)) values = *found;
        }
        // Each domain's table takes the next stripe class, starting with "listodd".
        const char* cls = n++ % 2 == 0 ? "listodd" : "listeven";
        body += "<table class=\"list\">\n<tr class=\"listhead\"><td colspan=\"17\">";
        html_escape_append(body, name);
        body += "</td></tr>\n";
        // The 32 categories are shown in two halves of 16, each a label row over a score row.
        // Index 31 has an empty label.
        for (std::size_t half = 0; half < 2; half++) {
            body += std::string("<tr class=\"") + cls + "\"><td>Category</td>";
            for (std::size_t i = half * 16; i < half * 16 + 16; i++) {
                body += "<td>";
                body += CATEGORY_LABELS[i];
                body += "</td>";
            }
            body += std::string("</tr>\n<tr class=\"") + cls + "\"><td>Score</td>";
            for (std::size_t i = half * 16; i < half * 16 + 16; i++) body += "<td>" + std::to_string(values[i]) + "</td>";
            body += "</tr>\n";
        }
        body += "</table>\n";
    }
    return true;
}

// ---------------------------------------------------------------- diagnostics

bool show_headers(CONNECTION_T* c) {
    // The client header comes from the raw text, masked in header_rows like every other header
    // table.
    std::string content = "<table class=\"list\">\n";
    head_row(content, "Client header", 2);
    if (c->request && c->request->raw) header_rows(content, *c->request->raw);
    content += "</table>\n";
    // A connection proven by domain sign-on: its scheme and user (never a
    // token).
    if (c->auth_stage == AUTH_STAGE_PROVEN) {
        content += "<br><table class=\"list\">\n";
        head_row(content, "Sign-on", 2);
        row(content, 0, {"Scheme", signon_scheme_name(c->auth_scheme)});
        row(content, 1, {"User", c->auth_user});
        content += "</table>\n";
    }
    // The server header is shown only when a response with a raw header exists; its first line is
    // labelled "Status".
    if (c->response && c->response->raw) {
        content += "<br><table class=\"list\">\n";
        head_row(content, "Server header", 2);
        header_rows(content, *c->response->raw, "Status");
        content += "</table>\n";
    }
    // send_diagnostic appends the request's host and path to this title.
    return send_diagnostic(c, "HTTP headers to/from ", content);
}

bool show_variables(CONNECTION_T* c) {
    std::string content = "<table class=\"list\">\n";
    heads(content, {"Name", "Value"});
    std::size_t i = 0;
    for (const auto& [name, value] : c->variables) {
        // The client's credentials and cookies, copied into variables,
        // are shown as the error log shows them.
        std::string lower = name;
        // The test is case-insensitive and matches substrings, so names such as HTTP_AUTHORIZATION
        // or Set-Cookie are masked too.
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        const bool secret = lower.find("authorization") != std::string::npos || lower.find("cookie") != std::string::npos;
        row(content, i++, {name, secret ? std::string_view("*****") : std::string_view(value)});
    }
    content += "</table>\n";
    return send_diagnostic(c, "Variables for ", content);
}

bool show_filebuf(CONNECTION_T* c, const Filebuf& body) {
    // The raw contents are shown escaped inside pre. With no data the block is empty.
    std::string content = "<pre>";
    if (body.data) html_escape_append(content, std::string_view(body.data, body.size));
    content += "</pre>\n";
    return send_diagnostic(c, "Raw contents of ", content);
}

bool show_cookies(CONNECTION_T* c) {
    std::string content;
    // A case-insensitive prefix test, so "Cookie2" is shown as a sent cookie and "Set-Cookie2" as
    // a received one.
    auto begins = [](std::string_view name, std::string_view prefix) {
        return name.size() >= prefix.size() && iequals(name.substr(0, prefix.size()), prefix);
    };
    // Received cookies also show expiry, domain and path, when they have them, before their name
    // and value pairs. Sent cookies show only the pairs.
    auto dialog = [&content](const char* title, const CookieHeader& cookie, bool received) {
        content += "<table class=\"list\">\n";
        head_row(content, title, 2);
        std::size_t i = 0;
        if (received) {
            if (cookie.has_expiry) row(content, i++, {"Expires", cookie_expiry_text(cookie.expires)});
            if (!cookie.domain.empty()) row(content, i++, {"Domain", cookie.domain});
            if (!cookie.path.empty()) row(content, i++, {"Path", cookie.path});
        }
        for (const auto& [name, value] : cookie.pairs) row(content, i++, {name, value});
        content += "</table><br>\n";
    };
    if (c->request)
        for (const HTTP_HEADER& line : c->request->headers)
            if (begins(line.name, "Cookie")) dialog("Sent cookie", CookieHeader(line.value), false);
    if (c->response)
        for (const HTTP_HEADER& line : c->response->headers)
            if (begins(line.name, "Set-Cookie")) dialog("Received cookie", CookieHeader(line.value), true);
    return send_diagnostic(c, "Cookies for ", content);
}

// Any other command returns false, and nothing is sent.
bool show_exchange_page(std::string_view command, CONNECTION_T* c) {
    if (command == "headers") return show_headers(c);
    if (command == "cookies") return show_cookies(c);
    if (command == "mimeprofiles") return show_profiles(c);
    return false;
}

// The LDAP distinguished name shows "_NA_" when empty. The user name and DN are escaped like the
// profile rows.
bool show_profiles(CONNECTION_T* c) {
    std::string content = "<table class=\"list\">\n";
    heads(content, {"Profile"});
    std::size_t i = 0;
    for (const std::string& p : c->profiles) row(content, i++, {p});
    content += "</table><br>\n<p>LDAP profiles for ";
    html_escape_append(content, c->username);
    content += " LDAP DN: <B>";
    html_escape_append(content, c->dn.empty() ? std::string("_NA_") : c->dn);
    content += "</B></p>\n<table class=\"list\">\n";
    i = 0;
    for (const std::string& p : c->ldap_profiles) row(content, i++, {p});
    content += "</table>\n";
    return send_diagnostic(c, "Active profiles for ", content);
}

// FTP directory listings: the LIST parser, filtering and sorting, and the
// listing page.
//
// Owns nothing beyond the lists it returns; no locks (a compiled filter
// pattern lives only for the call).

#include "http/dirlist.h"

#include <strings.h>

#include <algorithm>
#include <memory>

#include "base/connection.h"
#include "base/version.h"
#include "config/regexp.h"
#include "http/body.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/wire.h"
#include "log/log.h"
#include "net/filebuf.h"

namespace {

// One blank-separated column of a line and where it starts.
struct Column {
    std::string_view text;
    std::size_t start;
};

std::vector<Column> columns(std::string_view line) {
    std::vector<Column> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
        out.push_back({line.substr(start, i - start), start});
    }
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal number of at most `digits` digits.
bool small_number(std::string_view s, std::size_t digits, int& out) {
    if (!all_digits(s) || s.size() > digits) return false;
    out = 0;
    for (char c : s) out = out * 10 + (c - '0');
    return true;
}

// A size as an unsigned 64-bit number; false when it is not all digits or
// does not fit.
bool size_parse(std::string_view s, uint64_t& out) {
    if (!all_digits(s)) return false;
    uint64_t v = 0;
    for (char c : s) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

int month_parse(std::string_view s) {
    static constexpr const char* MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};
    if (s.size() != 3) return -1;
    for (int i = 0; i < 12; i++)
        if (strncasecmp(s.data(), MONTHS[i], 3) == 0) return i;
    return -1;
}

// Fills the broken-down and the seconds form of a date; false for a date
// that does not exist.
bool date_set(dir_t& e, int year, int month, int day, int hour, int minute) {
    if (month < 0 || month > 11 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        year < 1970 || year > 9999)
        return false;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    time_t t = timegm(&tm);
    // timegm normalises 31 February into March: such a date was never sent.
    if (t == static_cast<time_t>(-1) || tm.tm_mday != day || tm.tm_mon != month) return false;
    e.mtime = tm;
    e.modified = t;
    return true;
}

// "HH:MM".
bool clock_parse(std::string_view s, int& hour, int& minute) {
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    return small_number(s.substr(0, colon), 2, hour) && small_number(s.substr(colon + 1), 2, minute);
}

// The columns of "ls -l": permissions, links, owner, group, size, month,
// day, time or year, name.
bool unix_parse(const std::vector<Column>& cols, time_t now, dir_t& e) {
    std::string_view perms = cols[0].text;
    if (perms.size() < 10 || std::string_view("-dlbcps").find(perms[0]) == std::string_view::npos) return false;
    for (std::size_t i = 1; i < 10; i++)
        if (std::string_view("rwxsStTl-").find(perms[i]) == std::string_view::npos) return false;
    e.directory = perms[0] == 'd';
    e.mode = mode_parse(perms);
    e.owner = cols[2].text;
    e.group = cols[3].text;
    if (!size_parse(cols[4].text, e.size)) return false;

    int month = month_parse(cols[5].text), day = 0, hour = 0, minute = 0, year = 0;
    if (month < 0 || !small_number(cols[6].text, 2, day)) return false;
    if (cols[7].text.find(':') != std::string_view::npos) {
        // Recent files show the time instead of the year: the year is the one
        // that does not put the date ahead of now (a day allowed for clocks
        // and time zones).
        if (!clock_parse(cols[7].text, hour, minute)) return false;
        struct tm today {};
        gmtime_r(&now, &today);
        year = today.tm_year + 1900;
        if (!date_set(e, year, month, day, hour, minute)) return false;
        if (e.modified > now + 86400 && !date_set(e, year - 1, month, day, hour, minute)) return false;
        return true;
    }
    if (!small_number(cols[7].text, 4, year)) return false;
    return date_set(e, year, month, day, 0, 0);
}

// The columns of "DIR": date, time, "<DIR>" or size, name.
bool dos_parse(const std::vector<Column>& cols, dir_t& e) {
    std::string_view date = cols[0].text, clock = cols[1].text;
    int month = 0, day = 0, year = 0, hour = 0, minute = 0;
    if (date.size() < 8 || date[2] != '-' || date[5] != '-') return false;
    if (!small_number(date.substr(0, 2), 2, month) || !small_number(date.substr(3, 2), 2, day)) return false;
    std::string_view y = date.substr(6);
    if (y.size() == 2 && small_number(y, 2, year)) year += year < 70 ? 2000 : 1900;
    else if (!(y.size() == 4 && small_number(y, 4, year))) return false;
    if (clock.size() < 7) return false;
    std::string_view half = clock.substr(clock.size() - 2);
    bool pm = strncasecmp(half.data(), "PM", 2) == 0;
    if (!pm && strncasecmp(half.data(), "AM", 2) != 0) return false;
    if (!clock_parse(clock.substr(0, clock.size() - 2), hour, minute) || hour < 1 || hour > 12) return false;
    hour = hour % 12 + (pm ? 12 : 0);
    if (!date_set(e, year, month - 1, day, hour, minute)) return false;
    std::string_view kind = cols[2].text;
    e.directory = s_strcasestr(kind, "dir") != std::string_view::npos;
    if (!e.directory && !size_parse(kind, e.size)) return false;
    e.mode = mode_parse("drwxr-xr-x");
    e.owner = "0";
    e.group = "0";
    return true;
}

// A DOS listing starts with a date "MM-DD-YY".
bool looks_dos(const std::vector<Column>& cols) {
    if (cols.size() < 4) return false;
    std::string_view d = cols[0].text;
    return d.size() >= 8 && d[2] == '-' && d[5] == '-' && d[0] >= '0' && d[0] <= '9';
}

// The rest of the line from a column on, as sent.
std::string_view rest(std::string_view line, const Column& from) { return line.substr(from.start); }

// The page's escaping of a text from the listing or the request.
std::string html(std::string_view text) { return string_to_html(text, 0); }

// The path as one link per level: each href is the percent-encoded path up
// to that level, each text the escaped name.
std::string path_links(std::string_view path) {
    std::string out = "<a href=\"/\">/</a>";
    std::string cumulative = "/";
    for (const std::string& part : string_break(path, '/')) {
        if (part.empty()) continue;
        cumulative += url_encode_component(part) + "/";
        out += "<a href=\"" + html(cumulative) + "\">" + html(part) + "/</a>";
    }
    return out;
}

}  // namespace

DirList dir_list_parse(std::string_view text) { return dir_list_parse(text, time(nullptr)); }

DirList dir_list_parse(std::string_view text, time_t now) {
    DirList list;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 5 && strncasecmp(line.data(), "total", 5) == 0) continue;
        std::vector<Column> cols = columns(line);
        if (cols.empty()) continue;
        const int n = static_cast<int>(cols.size());
        // Lines come from the server: control bytes in them (a CR, an ESC)
        // reach the log escaped.
        const std::string shown = log_escape(line);
        if (log_enabled(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "FTP: columns: %d: parsing ftp dir entry: %s", n, shown.c_str());

        dir_t e;
        bool ok = false;
        if (looks_dos(cols)) {
            ok = dos_parse(cols, e);
            if (ok) e.name = rest(line, cols[3]);
        } else if (n >= 9) {
            ok = unix_parse(cols, now, e);
            if (ok) {
                e.name = rest(line, cols[8]);
                std::size_t arrow = e.name.find(" -> ");
                if (line[0] == 'l' && arrow != std::string::npos) {
                    e.link = e.name.substr(arrow + 4);
                    e.name.resize(arrow);
                }
            }
        }
        if (!ok || e.name.empty()) {
            putlog(LOG_ERROR | LOG_NETWORK, "FTP: columns: %d: unparsable ftp dir entry: %s", n, shown.c_str());
            continue;
        }
        if (e.name == "." || e.name == "..") continue;
        dir_list_add(list, std::move(e));
    }
    return list;
}

void dir_list_add(DirList& list, dir_t entry) { list.push_back(std::move(entry)); }

void dir_list_filter(DirList& list, const std::string& pattern) {
    RegexPtr regex(reg_compile(pattern.c_str(), REG_FLAG_ICASE));
    if (!regex) return;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const dir_t& e) { return reg_exec(regex.get(), e.name.c_str()) != 0; }),
               list.end());
}

void dir_list_sort(DirList& list, int descending, int field) {
    auto less = [field](const dir_t& a, const dir_t& b) {
        switch (field) {
        case DIR_SORT_NAME: return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
        case DIR_SORT_SIZE: return a.size < b.size;
        case DIR_SORT_DATE: return a.modified < b.modified;
        default: return false;
        }
    };
    if (field != DIR_SORT_NAME && field != DIR_SORT_SIZE && field != DIR_SORT_DATE) return;
    if (descending)
        std::stable_sort(list.begin(), list.end(), [&](const dir_t& a, const dir_t& b) { return less(b, a); });
    else
        std::stable_sort(list.begin(), list.end(), less);
}

void dir_list_free(DirList& list) { DirList().swap(list); }

std::string dirlist_page(const DirList& list, const DirListPage& page) {
    const std::string images = std::string("http://") + INTERFACE_HOST + "/template/";
    std::string out;
    out.reserve(4096 + list.size() * 400);
    out += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";
    out += "<html><head><title>Directory listing for ftp://" + html(page.host) + ":" + std::to_string(page.port) +
           html(page.path) + "</title></head>";
    out += "<body>\n";
    out += page.stylesheet;
    out += "<table cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\n";
    out += "<tr><td align=\"center\"><table class=\"ftphead\">\n";
    out += "<tr><td align=\"center\">" + path_links(page.path) +
           "</td></tr></table></td></tr><tr><td><br></td></tr>\n";
    out += "<tr><td align=\"center\"><table class=\"list\">\n";
    out += "<tr class=\"dialoghead\"><td></td>\n";
    for (const char* field : {"name", "size", "date"}) {
        out += "<td align=\"center\">";
        out += std::string("<a href=\"?order=descending&field=") + field + "\"><img src=\"" + images +
               "uparrow\" border=\"0\"></a>";
        out += std::string("<a href=\"?order=ascending&field=") + field + "\"><img src=\"" + images +
               "downarrow\" border=\"0\"></a>";
        out += "</td>";
    }
    out += "</tr>";
    // Posted, never a GET: the gateway acts only on a form posted from this
    // page, so a link or image elsewhere cannot delete anything.
    out += "<form action=\"" + html(page.action) + "\" method=\"POST\">\n";
    bool even = true;
    for (const dir_t& e : list) {
        const std::string name = html(e.name);
        out += std::string("<tr class=\"") + (even ? "listeven" : "listodd") + "\">";
        even = !even;
        out += "<td align=\"center\"><input type=\"checkbox\" name=\"filename\" value=\"" + name + "\"></td>\n";
        // "./" keeps a name such as "javascript:..." or "//host" a path
        // below this directory.
        std::string href = "./" + url_encode_component(e.name) + (e.directory ? "/" : "");
        out += "<td><a href=\"" + html(href) + "\">" + name + "</a></td>";
        out += e.directory ? std::string("<td>DIR</td>") : "<td>" + filesize(e.size) + "</td>";
        out += "<td>" + http_date_format(e.modified) + "</td>";
        out += "</tr>\n";
    }
    out += "<tr class=\"dialogfoot\"><td align=\"center\" colspan=\"4\">Delete: <input type=\"radio\" name=\"action\" "
           "value=\"delete\"> Rename: <input type=\"radio\" name=\"action\" value=\"rename\"> Mkdir: <input "
           "type=\"radio\" name=\"action\" value=\"mkdir\"> Rmdir: <input type=\"radio\" name=\"action\" "
           "value=\"rmdir\"> Regexp match: <input type=\"radio\" name=\"action\" value=\"rematch\"> Raw command: "
           "<input type=\"radio\" name=\"action\" value=\"raw\"></td></tr>\n";
    out += "<tr><td align=\"center\" colspan=\"4\">Argument: <input type=\"text\" name=\"argument\" "
           "size=\"80\"><input type=\"submit\" value=\"Submit\"></td></tr>\n";
    out += "</form>\n";
    out += "</td></tr></table></table></body></html>\n";
    return out;
}

long long dirlist_send(CONNECTION_T* c, std::string_view body, const char* type) {
    HEADER h;
    h.type = HEADER_RESPONSE;
    h.version = 2;
    h.code = 200;
    h.content_length = body.size();
    h.flags |= HDR_LENGTH;
    h.content_type_full = type;
    h.content_type = type;
    h.cache_control = "no-cache";
    ssize_t sent;
    {
        ResponseBinding bound(c, &h);
        sent = header_send(h, c, SIDE_CLIENT, HDR_MODE_CLIENT);
    }
    if (sent < 0) return -1;
    Filebuf buffer;
    buffer.Add(body);
    http_send_body(c, &buffer);
    return static_cast<long long>(body.size());
}

long long show_dirlist(CONNECTION_T* c, const DirList& list, const DirListPage& page) {
    return dirlist_send(c, dirlist_page(list, page), "text/html");
}

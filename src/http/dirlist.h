#pragma once
// FTP directory listings: parsing the text an FTP server sends for LIST
// (Unix "ls -l" and DOS "DIR" styles) into entries, filtering and sorting
// them, and the HTML listing page the gateway answers a directory URL with.
//
// Owns no state and takes no locks. Every name, owner and link target in a
// listing comes from the FTP server and is treated as hostile: the page
// escapes them wherever they appear and links them by their percent-encoded
// form, so a name never turns into markup or another URL.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;

// One entry of a listing.
struct dir_t {
    bool directory = false;
    unsigned mode = 0;       // permission bits (mode_parse)
    std::string owner;
    std::string group;
    uint64_t size = 0;
    struct tm mtime {};      // modification time, broken down (UTC)
    time_t modified = 0;     // the same in seconds since the epoch
    std::string name;
    std::string link;        // target of a symbolic link; empty for other entries
};

// A listing, in the order the server sent it (or as sorted).
using DirList = std::vector<dir_t>;

// Sort fields of dir_list_sort (the "field" parameter: name, size, date).
constexpr int DIR_SORT_NONE = 0;
constexpr int DIR_SORT_NAME = 1;
constexpr int DIR_SORT_SIZE = 2;
constexpr int DIR_SORT_DATE = 3;

// Parses a LIST answer line by line. Lines starting with "total" (any case)
// and empty lines are skipped; so are the entries "." and "..".
// - DOS style: "MM-DD-YY[YY]  HH:MMAM|PM  <DIR>|size  name"; a directory when
//   the third column contains "dir" in any case. Owner and group "0",
//   permissions those of "drwxr-xr-x".
// - Unix style: at least nine columns: permissions, links, owner, group,
//   size, then "Mon DD HH:MM" (the year is the one that puts the date no
//   further than a day ahead of `now`) or "Mon DD YYYY"; the name is the rest
//   of the line, a symbolic link's " -> target" split off into `link`.
// The name keeps its inner spaces as sent. A size is read as an unsigned
// 64-bit number; one that is not all digits or overflows makes the line
// unparsable, and so does a date that cannot be read. Unparsable lines are
// logged ("FTP: columns: %d: unparsable ftp dir entry: %s", the line
// escaped) and skipped.
DirList dir_list_parse(std::string_view text, time_t now);
DirList dir_list_parse(std::string_view text);
// Appends an entry.
void dir_list_add(DirList& list, dir_t entry);
// Keeps only the entries whose name matches `pattern`, a case-insensitive
// regular expression; a pattern that does not compile leaves the list as
// it is.
void dir_list_filter(DirList& list, const std::string& pattern);
// Orders by name (without case), size or date, ascending or descending;
// DIR_SORT_NONE and unknown fields leave the order unchanged. Entries that
// compare equal keep their order.
void dir_list_sort(DirList& list, int descending, int field);
void dir_list_free(DirList& list);

// What the listing page needs to know of the request.
struct DirListPage {
    std::string host;        // the FTP server
    int port = 21;
    std::string path;        // the directory, percent-decoded, ending in '/'
    std::string action;      // the directory as the request named it (encoded), for the form
    std::string stylesheet;  // the style sheet of the proxy's pages
};

// The listing page: the title, the path as links to each level, a heading
// row with the sort links, one row per entry (a selection box, a link, the
// size or "DIR", the date) and the form of the file operations (posted to
// the directory's URL). Every text
// from the listing or the path is escaped for HTML; an entry links to
// "./" and its percent-encoded name ("/" added for a directory).
std::string dirlist_page(const DirList& list, const DirListPage& page);

// Sends `body` to the client as a complete response: status 200, the
// content type `type`, Content-Length, "Cache-Control: no-cache" (no body
// for HEAD). The body's size, or -1 when the client could not be written to.
long long dirlist_send(CONNECTION_T* c, std::string_view body, const char* type);
// Sends the listing page to the client as a complete HTML response
// (status 200, Content-Length, "Cache-Control: no-cache"; no body for
// HEAD). Returns the bytes of the page, or -1 when the client could not be
// written to.
long long show_dirlist(CONNECTION_T* c, const DirList& list, const DirListPage& page);

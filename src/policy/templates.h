#pragma once
// Templates: the pages the proxy makes itself (refusals, errors, the FTP
// login form, progress pages, the proxy auto-configuration script, the web
// interface's images and style sheet). Owns the built-in page table (PAGES),
// the "templates" section with its configured entries, the substitution of
// "@NAME@" variable references, and sending a page as a complete response.
//
// Locks: the templates section's own lock (section.h) is taken only by
// loading and the editor; update() runs under its write side and publishes
// the entries as an immutable snapshot. An entry is chosen from a snapshot
// and files are read, pages built and bytes sent with no section lock
// held, so building a page that embeds another page never waits for a
// lock. The built-in table is constant.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/html.h"
#include "config/section.h"
#include "config/values.h"

class Filebuf;
struct CONNECTION_T;

// One built-in page.
struct TemplatePage {
    std::string_view name;     // looked up without regard to case
    std::string_view content;  // text, or the bytes of an image
    std::string_view type;     // content type
    bool parse;                // variables are substituted in it
    bool html;                 // substituted values are HTML-escaped
};

// The built-in pages, in table order.
extern const std::vector<TemplatePage> PAGES;

// The built-in page named `name` (without regard to case), or null.
const TemplatePage* template_page_find(std::string_view name);

// One configured entry, fields in schema order.
struct Template {
    bool enabled = false;
    std::string comment;
    StringList ldapprofiles;  // against the connection's ldap_profiles
    StringList profiles;      // against the connection's profiles
    std::string name;         // the template it supplies; compared without case
    std::string file;         // file name (type 0) or command line (type 1); empty: built-in page
    std::string mimetype;     // content type of a file page; empty: none
    int code = 200;           // status sent with the page
    int type = 0;             // 0 file, 1 program; anything else (-1: no option chosen) gives no page
    bool parse = true;        // substitute variables
};

// Type values of an entry.
constexpr int TEMPLATE_FILE = 0;
constexpr int TEMPLATE_PROGRAM = 1;
// Longest file name a file entry may resolve to.
constexpr std::size_t TEMPLATE_PATH_MAX = 255;
// A reference's closing "@" must follow its opening one within this many
// bytes.
constexpr std::size_t TEMPLATE_VARIABLE_SPAN = 63;

// The section's configuration at one moment (see Snapshot).
struct TemplateConfig {
    std::string path;               // directory of relative file names
    std::vector<Template> entries;  // in configuration order
};

class TemplateSection : public Section {
public:
    // Checks the schema's fields against those read and publishes the
    // schema's defaults.
    TemplateSection();

    // Publishes a new snapshot of `path` and the entries from the section's
    // fields and items. Caller holds the write lock.
    void update() override;

    // A new buffer holding the page `name` for this request (its `type`
    // holds the content type), or null when there is no such page. The
    // first enabled entry for the name whose profile lists fit the request
    // decides; without one the built-in page is used. When an entry
    // supplied the page and `code` is given, *code receives the entry's
    // status; otherwise *code is left as the caller set it (callers set -1
    // and read -1 as "use your own default"). `connection` may be null:
    // then no profiles hold and substitution uses an empty variable set.
    std::unique_ptr<Filebuf> get(CONNECTION_T* connection, std::string_view name, int* code = nullptr);

    // Appends the page's bytes to `buffer`; false when there is no page.
    bool insert(CONNECTION_T* connection, Filebuf* buffer, std::string_view name);

    // Sends the page as a complete response on the client socket: status
    // `status` unless an entry gives its own (a 2xx status answering a
    // CONNECT becomes 403: the page refuses the tunnel), "X-Template: <name>",
    // Content-Type (the page's, else "text/plain"), Content-Length,
    // "Cache-Control: no-cache", the connection-management line for the
    // connection's client_keepalive, then the body (not for HEAD). Fills the
    // connection's access-log record (not written: the caller writes it).
    // False when nothing was sent: no page, no client socket
    // (CONN_NOCLIENT), a client socket already failed, or a header that
    // could not be sent (the socket is then marked failed, with CONN_FAILED).
    bool send(std::string_view name, CONNECTION_T* connection, int status);

    // Copies from the current snapshot.
    std::string path_get() const;
    std::vector<Template> entries_get() const;

private:
    Snapshot<TemplateConfig> config_;
};

// The section, created at start-up and never freed.
extern TemplateSection* template_section;

// Runs the command line of a program entry for `connection` (may be null)
// and returns what the program wrote, or null when it could not be run to
// its end. The runner of external programs sits above this layer: start-up
// installs it here before any worker runs. Without one, program entries
// give no page.
using template_program_function = std::unique_ptr<Filebuf> (*)(CONNECTION_T* connection, const std::string& command);
void template_program_install(template_program_function function);

// Sends the page `name` through the templates section (see
// TemplateSection::send); false when there is none. Installed as the page
// sender of the protocol layer at start-up.
bool template_page_send(std::string_view name, CONNECTION_T* connection, int status);
// Appends the text of the page `name` to `out` (TemplateSection::get);
// false when there is none. Installed as the page text function of the
// protocol layer at start-up.
bool template_page_text(std::string_view name, CONNECTION_T* connection, std::string& out);

// Substitution of variable references: "@@" gives "@"; "@NAME@" (closing
// "@" within TEMPLATE_VARIABLE_SPAN bytes) gives the value of NAME in
// `variables` (HTML-escaped with `html`), or nothing for a name that is not
// there, which is then added with an empty value. An "@" without a closing
// one in reach is kept as it is. Names are case-sensitive.
std::string variables_parse(std::map<std::string, std::string>& variables, std::string_view text,
                            bool html = false);
// The same on a buffer, whose contents are replaced (its type stays).
void variables_parse(std::map<std::string, std::string>& variables, Filebuf* buffer, bool html = false);

// ---------------------------------------------------------------- diagnostic pages

// The start of a diagnostic page of a filter (the "filter", "mime" and
// "score" URL commands): the document with `title` (escaped by the caller)
// and the style sheet, up to the opened body.
std::string diagnostic_page_head(CONNECTION_T* connection, const std::string& title);
// Sends a whole diagnostic page in place of the response; the client
// connection is not kept when it could not be sent.
void diagnostic_page_send(CONNECTION_T* connection, const std::string& page);

// The head of a filter's decision page (the "filter" and "mime" URL
// commands): the document, `title` (escaped by the caller) with the style
// sheet, and the dialog's head up to its entry table.
std::string decision_page_head(CONNECTION_T* connection, const std::string& title);
// Closes the page begun by decision_page_head and sends it in place of the
// response; the client connection is not kept when it could not be sent.
void decision_page_send(CONNECTION_T* connection, std::string body);

// Appends the row of the entry that decides for the request to `body`:
// "None" when it passes (null), "Global Policy" for the built-in default
// entry (no item), else the configured entry as its item shows it.
// `decide(config)` decides on a snapshot with no lock held; the configured
// entry is shown under the section's read lock, and only while the snapshot
// the decision saw is still the current one (after a load in between the
// decision is made again, up to three times, then the entry's comment is
// shown). Entries carry `item` and `common.comment`.
template <typename Config, typename Decide>
void decision_row(std::string& body, const Section& section, const Snapshot<Config>& snapshot, Decide&& decide) {
    for (int attempt = 0;; attempt++) {
        const std::shared_ptr<const Config> config = snapshot.get();
        const auto* entry = decide(*config);
        std::shared_lock<const Section> guard(section);
        if (entry && entry->item && snapshot.get() != config && attempt < 3) continue;
        if (!entry)
            body += "<tr><td>None</td></tr>\n";
        else if (!entry->item)
            body += "<tr><td>Global Policy</td></tr>\n";
        else if (snapshot.get() == config)
            entry->item->display(body, false);
        else
            body += "<tr><td>" + html_escape(entry->common.comment) + "</td></tr>\n";
        return;
    }
}

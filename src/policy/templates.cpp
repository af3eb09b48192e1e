// Templates: the built-in pages, the "templates" section, variable
// substitution and sending a page as a response. See templates.h for the
// lock rules: pages are chosen from a snapshot, with no section lock held.

#include "policy/templates.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "base/connection.h"
#include "base/settings.h"
#include "base/version.h"
#include "config/html.h"
#include "config/profile_match.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "policy/template_images.h"

namespace {

std::string product() { return std::string(VELOSTRIM_EDITION) + " " + VELOSTRIM_VERSION; }

// ---------------------------------------------------------------- Page texts

// Every literal "@" in a parsed page is written "@@".

const std::string HTMLHEADER =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
    "<html><head>\n"
    "<META http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
    "<base href=\"http://" +
    std::string(INTERFACE_HOST) + "\">\n";

const std::string BANNER =
    "<table class=\"header\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr>\n"
    "<td align=\"left\"><img src=\"/template/logo\" width=\"195\" height=\"42\" border=\"0\" alt=\"" +
    product() + "\" title=\"" + product() +
    "\"></td>\n"
    "<td align=\"right\" valign=\"middle\"><b>" +
    product() +
    "</b><br>filtering and caching web proxy&nbsp;</td>\n"
    "</tr></table>\n";

// The page's own text: everything after the head pieces.
std::string page_text(std::string_view title, std::string_view message, std::string_view head = {}) {
    // The result assumes HTMLHEADER and the style sheet come before it: it closes the head that
    // HTMLHEADER opens. For example, page_text("Error", "Error") starts
    // "<title>Error</title></head><BODY>", then the banner and a centred table holding "Error".
    // `head` goes in before the title, still inside the head element.
    std::string out(head);
    out += "<title>";
    out += title;
    out += "</title></head><BODY>\n";
    out += BANNER;
    out += "<br><br><br>\n";
    out += "<table class=\"centerdialog\" width=\"60%\" align=\"center\"><tr><td align=\"center\">"
           "<font size=\"2\">";
    out += message;
    out += "</font></td></tr></table>\n</body></html>\n";
    return out;
}

const std::string BADAUTH_FORM =
    "<script type=\"text/javascript\">\n"
    "function AUTH() {\n"
    "  var f = document.forms[\"auth\"];\n"
    "  window.location.href = f.proto.value + \"://\" + encodeURIComponent(f.username.value) + \":\" +\n"
    "    encodeURIComponent(f.password.value) + \"@@\" + f.HTTP_HOST.value + \":\" + f.HTTP_PORT.value +\n"
    "    f.HTTP_FILE.value;\n"
    "  return false;\n"
    "}\n"
    "</script>\n"
    "<form name=\"auth\" action=\"\" onsubmit=\"return AUTH();\">\n"
    "<input type=\"hidden\" name=\"proto\" value=\"@HTTP_PROTO@\">\n"
    "<input type=\"hidden\" name=\"HTTP_HOST\" value=\"@HTTP_HOST@\">\n"
    "<input type=\"hidden\" name=\"HTTP_PORT\" value=\"@HTTP_PORT@\">\n"
    "<input type=\"hidden\" name=\"HTTP_FILE\" value=\"@HTTP_FILE@\">\n"
    "<b>Site @HTTP_HOST@:@HTTP_PORT@ requires Authentication</b><br><br>\n"
    "Please Enter Your Valid Credentials for @HTTP_HOST@:@HTTP_PORT@<br><br>\n"
    "<table align=\"center\">\n"
    "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"30\"></td></tr>\n"
    "<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"30\"></td></tr>\n"
    "</table><br>\n"
    "<input type=\"button\" value=\"Connect to @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@\" onclick=\"AUTH()\">\n"
    "</form>\n"
    "<br>The Username and Password will not be Stored on the Velostrim servers\n";

// The PAC script hands every URL to the proxy at @INTERFACE@:@PORT@. The browser falls back to a
// direct connection when the proxy cannot be reached.
const std::string PROXY_PAC =
    "function FindProxyForURL(url, host)\n"
    "{\n"
    "    return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n"
    "}\n";

// Embedded in every parsed HTML page: it must hold no "@".
const std::string STYLESHEET =
    "<style type=\"text/css\">\n"
    "body, td, th, p, div, input, select, textarea { font-family: Tahoma, Verdana, Arial, sans-serif; "
    "font-size: 11px; color: #1a1a1a; }\n"
    "body { background-color: #ffffff; margin: 4px; }\n"
    "a:link { color: #1f4e8c; text-decoration: none; }\n"
    "a:visited { color: #3d5f8f; text-decoration: none; }\n"
    "a:hover { color: #c0392b; text-decoration: underline; }\n"
    "a:active { color: #c0392b; }\n"
    "table { border-collapse: collapse; }\n"
    "td, th { padding: 2px 4px; }\n"
    "input, select, textarea { border: 1px solid #8a9bb5; background-color: #fbfcfe; }\n"
    "input[type=submit], input[type=button] { background-color: #dfe7f2; cursor: pointer; }\n"
    "form { margin: 0; }\n"
    ".header { background-color: #143c78; color: #ffffff; width: 100%; }\n"
    ".header td { color: #ffffff; }\n"
    ".topmenu { background-color: #2b5797; color: #ffffff; font-weight: bold; padding: 3px; }\n"
    ".menu { width: 100%; background-color: #eef2f8; border: 1px solid #b8c6dc; }\n"
    ".menu td { padding: 3px 8px; }\n"
    ".listeven { background-color: #f4f7fb; }\n"
    ".listodd { background-color: #ffffff; }\n"
    ".entryfieldeven { background-color: #f4f7fb; vertical-align: top; }\n"
    ".entryfieldodd { background-color: #ffffff; vertical-align: top; }\n"
    ".listhead { background-color: #2b5797; color: #ffffff; font-weight: bold; }\n"
    ".listhead1 { background-color: #5a7fb8; color: #ffffff; font-weight: bold; }\n"
    ".list { width: 100%; border: 1px solid #b8c6dc; }\n"
    ".entrydialog { width: 100%; border: 1px solid #b8c6dc; margin-bottom: 4px; }\n"
    ".entrydialoghead { background-color: #d5dfee; font-weight: bold; }\n"
    ".entrydialogfoot { background-color: #eef2f8; text-align: right; }\n"
    ".entryeditdialog { width: 100%; border: 2px solid #2b5797; }\n"
    ".entryeditdialoghead { background-color: #2b5797; color: #ffffff; font-weight: bold; }\n"
    ".entryeditdialogfoot { background-color: #eef2f8; text-align: right; }\n"
    ".sectiondesc { color: #404040; font-style: italic; padding: 4px; }\n"
    ".subsectionheader { width: 100%; margin-top: 8px; }\n"
    ".dialoghead { background-color: #2b5797; color: #ffffff; font-weight: bold; padding: 3px; }\n"
    ".checklist { border: 1px solid #b8c6dc; background-color: #fbfcfe; }\n"
    ".bigdialog { width: 90%; border: 1px solid #b8c6dc; margin: 8px auto; }\n"
    ".smalldialog { width: 40%; border: 1px solid #b8c6dc; margin: 8px auto; }\n"
    ".dialog { width: 60%; border: 1px solid #b8c6dc; margin: 8px auto; }\n"
    ".centerdialog { border: 1px solid #b8c6dc; background-color: #f4f7fb; padding: 12px; "
    "text-align: center; margin-left: auto; margin-right: auto; }\n"
    ".dialogfoot { background-color: #eef2f8; text-align: center; }\n"
    ".tooltiptitle { background-color: #2b5797; color: #ffffff; font-weight: bold; width: 300px; }\n"
    ".tooltipcontent { background-color: #ffffe6; color: #1a1a1a; border: 1px solid #2b5797; width: 300px; }\n"
    ".ftphead { background-color: #d5dfee; font-weight: bold; }\n"
    ".diffadded { background-color: #dff5df; }\n"
    ".diffremoved { background-color: #f8dede; }\n"
    ".diffline { background-color: #eeeeee; color: #606060; }\n"
    ".nav { padding: 4px; text-align: center; }\n"
    ".warning { color: #b00000; font-weight: bold; }\n"
    ".tblcomment { color: #606060; font-style: italic; }\n"
    ".topline { border-top: 1px solid #b8c6dc; }\n"
    ".tab { background-color: #d5dfee; border: 1px solid #b8c6dc; padding: 3px 10px; }\n"
    ".tabs { border-bottom: 1px solid #b8c6dc; }\n"
    "#ToolTip { position: absolute; width: 300px; top: 0px; left: 0px; z-index: 4; visibility: hidden; }\n"
    "</style>\n";

// Places the tip 12 pixels right of and below the pointer, clamped to the window. With a window
// 1000 wide and the pointer at x=800, left is first 812; 812+310 > 1000, so left becomes 690.
const std::string TOOLTIP =
    "<script type=\"text/javascript\">\n"
    "var tooltip_on = false;\n"
    "var tooltip_x = 0;\n"
    "var tooltip_y = 0;\n"
    "function tooltip_place() {\n"
    "  var tip = document.getElementById(\"ToolTip\");\n"
    "  if (!tip) return;\n"
    "  var width = window.innerWidth || document.body.clientWidth;\n"
    "  var left = tooltip_x + 12;\n"
    "  if (left + 310 > width) left = Math.max(0, width - 310);\n"
    "  tip.style.left = left + \"px\";\n"
    "  tip.style.top = (tooltip_y + 12) + \"px\";\n"
    "}\n"
    "function overhere(e) {\n"
    "  e = e || window.event;\n"
    "  if (!e) return;\n"
    "  tooltip_x = e.pageX !== undefined ? e.pageX : e.clientX + document.body.scrollLeft;\n"
    "  tooltip_y = e.pageY !== undefined ? e.pageY : e.clientY + document.body.scrollTop;\n"
    "  if (tooltip_on) tooltip_place();\n"
    "}\n"
    "function EnterContent(title, content) {\n"
    "  var tip = document.getElementById(\"ToolTip\");\n"
    "  if (!tip) return;\n"
    "  tip.innerHTML = '<table class=\"tooltiptitle\"><tr><td>' + title + '</td></tr></table>' +\n"
    "    '<table class=\"tooltipcontent\"><tr><td>' + content + '</td></tr></table>';\n"
    "}\n"
    "function Activate() {\n"
    "  var tip = document.getElementById(\"ToolTip\");\n"
    "  tooltip_on = true;\n"
    "  tooltip_place();\n"
    "  if (tip) tip.style.visibility = \"visible\";\n"
    "}\n"
    "function deActivate() {\n"
    "  var tip = document.getElementById(\"ToolTip\");\n"
    "  tooltip_on = false;\n"
    "  if (tip) tip.style.visibility = \"hidden\";\n"
    "}\n"
    "</script>\n";

// Texts of the HTML pages, built once.
const std::string P_UNKNOWN = page_text("Error", "Error");
// All texts below go through variables_parse when served, so their "@NAME@" references are filled
// from the connection's variables.
const std::string P_BADREQUEST = page_text("Bad Request", "Bad Request");
const std::string P_BADRESPONSE = page_text("Bad Response", "Bad Response");
const std::string P_NODNS = page_text("DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed");
const std::string P_NOFILE = page_text("File not found", "@HTTP_FILE@ not found");
const std::string P_NOCACHE = page_text("Cache file not found", "@URL@ not found");
const std::string P_NOCONNECT = page_text("Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed");
const std::string P_BLOCKED = page_text("Page Blocked", "@URL@ is blocked");
const std::string P_BLACKLISTED =
    page_text("Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category");
const std::string P_VIRUS =
    page_text("Virus", "@AVSCANNER@ detected:<font color=\"red\"> @VIRUSNAME@ </font><br>in<br> @URL@ ");
const std::string P_BADPROTOCOL = page_text("Protocol not implemented", "Protocol not implemented");
const std::string P_NOACCESS = page_text("Access denied", "Access denied");
// In "@HTTP_PORT@@HTTP_FILE@" the scan resumes right after the "@" that closes HTTP_PORT. The next
// "@" therefore opens HTTP_FILE and is not read as an escaped "@@".
const std::string P_BADAUTH =
    page_text("Authentication Required for @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@", BADAUTH_FORM);
const std::string P_DOWNLOADLIMIT = page_text("Download transfer limit exceeded",
                                              "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes");
const std::string P_UPLOADLIMIT =
    page_text("Upload transfer limit exceeded", "You have exceeded your upload limit of @UPLOADLIMIT@ bytes");
const std::string P_MAXREQUESTS = page_text("Request limit exceeded", "Request limit exceeded");
const std::string P_IMGFILTER =
    page_text("Possible pornographic image",
              "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@");
// The head argument makes the browser reload @URL@ every second, so the progress message refreshes
// until the download ends.
const std::string P_DOWNLOADING = page_text("Download in progress", "Transferred @TRANSFERRED@ of @SIZE@ bytes",
                                            "<meta http-equiv=\"refresh\" content=\"1; URL=@URL@\">\n");

// The arrays are constant and live for the whole program, so these views stay valid. sizeof covers
// each whole array, including any zero bytes.
std::string_view bytes(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// get() compares a page's type with HTML to decide whether to put HTMLHEADER and the style sheet
// in front of it.
constexpr std::string_view HTML = "text/html";
constexpr std::string_view PLAIN = "text/plain";
constexpr std::string_view GIF = "image/gif";

}  // namespace

// This table is initialized after the texts above it, because objects in one file are initialized
// in the order they are defined; it must stay below them. Names are looked up case-insensitively,
// and the first match wins.
const std::vector<TemplatePage> PAGES = {
    {"htmlheader", HTMLHEADER, PLAIN, true, true},
    {"unknown", P_UNKNOWN, HTML, true, true},
    {"badrequest", P_BADREQUEST, HTML, true, true},
    {"badresponse", P_BADRESPONSE, HTML, true, true},
    {"nodns", P_NODNS, HTML, true, true},
    {"nofile", P_NOFILE, HTML, true, true},
    {"nocache", P_NOCACHE, HTML, true, true},
    {"noconnect", P_NOCONNECT, HTML, true, true},
    {"blocked", P_BLOCKED, HTML, true, true},
    {"blacklisted", P_BLACKLISTED, HTML, true, true},
    {"virus", P_VIRUS, HTML, true, true},
    {"badprotocol", P_BADPROTOCOL, HTML, true, true},
    {"noaccess", P_NOACCESS, HTML, true, true},
    {"badauth", P_BADAUTH, HTML, true, true},
    {"downloadlimit", P_DOWNLOADLIMIT, HTML, true, true},
    {"uploadlimit", P_UPLOADLIMIT, HTML, true, true},
    {"maxrequests", P_MAXREQUESTS, HTML, true, true},
    {"imgfilter", P_IMGFILTER, HTML, true, true},
    {"downloading", P_DOWNLOADING, HTML, true, true},
    {"proxy.pac", PROXY_PAC, "application/x-ns-proxy-autoconfig", true, false},
    {"interfacehead", BANNER, PLAIN, true, true},
    {"tinygif", bytes(TEMPLATE_TINYGIF, sizeof TEMPLATE_TINYGIF), GIF, false, false},
    {"logo1", bytes(TEMPLATE_LOGO1, sizeof TEMPLATE_LOGO1), GIF, false, false},
    {"logo", bytes(TEMPLATE_LOGO, sizeof TEMPLATE_LOGO), GIF, false, false},
    {"checkeredgif", bytes(TEMPLATE_CHECKEREDGIF, sizeof TEMPLATE_CHECKEREDGIF), GIF, false, false},
    {"tinyswf", bytes(TEMPLATE_TINYSWF, sizeof TEMPLATE_TINYSWF), "application/x-shockwave", false, false},
    {"empty", "", PLAIN, false, false},
    {"uparrow", bytes(TEMPLATE_UPARROW, sizeof TEMPLATE_UPARROW), GIF, false, false},
    {"downarrow", bytes(TEMPLATE_DOWNARROW, sizeof TEMPLATE_DOWNARROW), GIF, false, false},
    {"interface.css", STYLESHEET, PLAIN, false, false},
    {"tooltip", TOOLTIP, PLAIN, false, false},
};

// A linear search of PAGES ignoring case; for example, "Proxy.PAC" finds "proxy.pac". Null when no
// built-in page has the name.
const TemplatePage* template_page_find(std::string_view name) {
    for (const TemplatePage& page : PAGES)
        if (iequals(page.name, name)) return &page;
    return nullptr;
}

// ---------------------------------------------------------------- Substitution

namespace {

// string_to_html leaves "'" alone; configured pages may quote attributes
// with it.
void append_escaped(std::string& out, std::string_view value) { html_escape_append(out, value, true); }

}  // namespace

// Copies text, replacing each "@NAME@" with its value, escaped when html is set. "@@" gives one
// "@", so an empty name never occurs. A name not in the map is added with an empty value and
// produces nothing. An "@" with no closing "@" close enough stays as written.
std::string variables_parse(std::map<std::string, std::string>& variables, std::string_view text, bool html) {
    std::string out;
    // The extra eighth is only a capacity guess for values longer than their references; for 800
    // bytes of text it reserves 900.
    out.reserve(text.size() + text.size() / 8);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t at = text.find('@', i);
        if (at == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, at - i));
        if (at + 1 < text.size() && text[at + 1] == '@') {
            out += '@';
            i = at + 2;
            continue;
        }
        // Only a closing "@" at most TEMPLATE_VARIABLE_SPAN characters after the opening one
        // counts. An "@" in ordinary prose with the next "@" far away is therefore not taken as a
        // reference.
        std::size_t close = text.substr(0, std::min(text.size(), at + 1 + TEMPLATE_VARIABLE_SPAN)).find('@', at + 1);
        if (close == std::string_view::npos) {
            // No reference after all: the "@" stands for itself.
            out += '@';
            // Scanning resumes just after this "@", so a later "@" within the same stretch can
            // still open a reference.
            i = at + 1;
            continue;
        }
        std::string name(text.substr(at + 1, close - at - 1));
        auto found = variables.find(name);
        if (found == variables.end()) {
            // When the map is the connection's, the name stays recorded with an empty value. Later
            // references to it, here or in later pages for the same connection, find it and also
            // give nothing.
            variables.emplace(std::move(name), std::string());
        } else if (html) {
            append_escaped(out, found->second);
        } else {
            out += found->second;
        }
        i = close + 1;
    }
    return out;
}

// Replaces the buffer's contents with the substituted text. A null or empty buffer is left as it
// is.
void variables_parse(std::map<std::string, std::string>& variables, Filebuf* buffer, bool html) {
    if (!buffer || buffer->size == 0) return;
    std::string text = variables_parse(variables, std::string_view(buffer->data, buffer->size), html);
    buffer->Resize(0);
    buffer->Add(text);
}

// ---------------------------------------------------------------- The section

namespace {

// The common test of a policy entry against the request's two profile
// lists; a missing connection holds no profiles.
bool entry_applies(const CONNECTION_T* c, const Template& t) {
    // An entry applies only when both its LDAP-profile list and its profile list match. A null
    // connection is tested as having no profiles of either kind.
    static const std::vector<std::string> none;
    return profile_find(c ? c->ldap_profiles : none, t.ldapprofiles) &&
           profile_find(c ? c->profiles : none, t.profiles);
}

// Whether substituted values must be escaped in a page of this content
// type. A page without a type may still be taken for HTML by a browser.
bool type_is_html(const std::optional<std::string>& type) {
    // "text/html", "application/xhtml+xml" and a missing or empty type all count as HTML;
    // "text/plain" does not.
    return !type || type->empty() || s_strcasestr(*type, "html") != std::string_view::npos;
}

// Whether a relative file name climbs out of the directory it is resolved
// against.
bool leaves_directory(std::string_view name) {
    // True when any '/'-separated component is exactly "..". "a/../b" and "a/.." are true; "..foo"
    // and "a/b" are false. The "<=" lets a final component with no trailing '/' be tested.
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// The runner of program entries, installed at start-up (null: none).
template_program_function template_program = nullptr;

// The page a program entry makes: the program writes a whole HTTP response,
// whose body is the page and whose Content-Type, when it has one, the
// page's type. Null when the program could not be run or wrote nothing or
// no response.
std::unique_ptr<Filebuf> program_page(CONNECTION_T* c, const Template& t) {
    // With no runner installed, a program entry yields no page, and get() then returns null.
    if (!template_program) {
        putlog(LOG_WARNING | LOG_TEMPLATE, "template %s: program templates are not available", t.name.c_str());
        return nullptr;
    }
    std::unique_ptr<Filebuf> out = template_program(c, t.file);
    if (!out || out->size == 0) return nullptr;
    std::string_view text(out->data, out->size);
    // The header is parsed only when header_type returns 1 for the output. Anything else is
    // rejected as no HTTP response.
    std::size_t length = header_length(text, text.size());
    std::unique_ptr<HEADER> h = header_type(text) == 1 ? http_header_parse_response(text.substr(0, length)) : nullptr;
    if (!h) {
        putlog(LOG_ERROR | LOG_TEMPLATE, "template %s: %s wrote no HTTP response", t.name.c_str(), t.file.c_str());
        return nullptr;
    }
    auto page = std::make_unique<Filebuf>();
    // The body is everything after the header. Output that is only a header gives an empty page.
    if (length < text.size()) page->Add(text.substr(length));
    // The program's own Content-Type wins; otherwise the entry's mimetype is used; otherwise the
    // page has no type.
    if (h->content_type_full && !h->content_type_full->empty()) page->type = *h->content_type_full;
    else if (!t.mimetype.empty()) page->type = t.mimetype;
    return page;
}

// The page of a file entry. A file that cannot be read gives an empty page;
// so does a name that would leave the template directory or that is too
// long to be used as given.
std::unique_ptr<Filebuf> file_page(const std::string& directory, const Template& t) {
    // Every failure below returns this page empty rather than null. get() then sends an empty page
    // instead of failing.
    auto page = std::make_unique<Filebuf>();
    if (!t.mimetype.empty()) page->type = t.mimetype;

    std::string file;
    // get() calls this only when the file name is not empty, so [0] exists. Absolute names skip
    // the ".." check.
    if (t.file[0] == '/') {
        file = t.file;
    } else if (leaves_directory(t.file)) {
        putlog(LOG_ERROR | LOG_TEMPLATE, "template %s: file name %s leaves the template directory", t.name.c_str(),
               t.file.c_str());
        return page;
    } else {
        // With no template path configured, relative names are opened as given.
        file = directory.empty() ? t.file : directory + "/" + t.file;
    }
    // Checked after joining, so a short name under a long directory can still exceed the limit.
    if (file.size() > TEMPLATE_PATH_MAX) {
        putlog(LOG_ERROR | LOG_TEMPLATE, "template %s: file name longer than %zu characters: %s", t.name.c_str(),
               TEMPLATE_PATH_MAX, file.c_str());
        return page;
    }

    // Non-blocking open: a FIFO in place of a page must not hold the worker.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_TEMPLATE, "[system: open:%d:%s] unable to open template file %s", err,
               std::strerror(err), file.c_str());
        return page;
    }
    struct stat st;
    // fstat checks the file actually opened rather than the name, so the name cannot be switched
    // between the check and the read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        putlog(LOG_ERROR | LOG_TEMPLATE, "template file %s is not a regular file", file.c_str());
        ::close(fd);
        return page;
    }
    // A block of BLOCKSIZE bytes, or 8192 when BLOCKSIZE is not positive.
    std::string block(static_cast<std::size_t>(BLOCKSIZE > 0 ? BLOCKSIZE : 8192), '\0');
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        // A read cut short by a signal is retried. A return of 0 is the end of the file and ends
        // the loop as a complete read.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) {
                int err = errno;
                putlog(LOG_ERROR | LOG_TEMPLATE, "[system: read:%d:%s] unable to read template file %s", err,
                       std::strerror(err), file.c_str());
            }
            break;
        }
        // If the buffer refuses more data, reading stops and the part already read is served.
        if (!page->Add(block.data(), static_cast<int>(n))) break;
    }
    ::close(fd);
    return page;
}

// Sends bytes on the client socket in full. False when the socket failed.
bool client_write(Socket& socket, const char* data, std::size_t length) {
    socket.Freeze(false);  // a complete response goes out now, not later
    // A failed Write counts as failure only when nothing was left queued. Otherwise the queued
    // part is flushed below.
    if (length > 0 && socket.Write(data, static_cast<ssize_t>(length)) == -1 && socket.wbuf_len == 0)
        return false;
    // Whatever was queued goes out now, in blocking mode; a send that makes
    // no progress is a failure, not a reason to spin.
    while (socket.wbuf_len > 0) {
        std::size_t before = socket.wbuf_len;
        // A flush that fails, or leaves as much queued as before, ends the attempt.
        if (socket.Write(nullptr, -1) == -1 || socket.wbuf_len >= before) {
            socket.Clear(1);
            return false;
        }
    }
    return true;
}

}  // namespace

// Null until the section is constructed. The free functions below return false while it is null.
TemplateSection* template_section = nullptr;

namespace {

// These indices must match the order of ENTRY_FIELDS; the static_assert below checks that.
enum : std::size_t {
    T_ENABLED,
    T_COMMENT,
    T_LDAPPROFILES,
    T_PROFILES,
    T_NAME,
    T_FILE,
    T_MIMETYPE,
    T_CODE,
    T_TYPE,
    T_PARSE,
};
// The options of the type field, numbered as TEMPLATE_FILE and
// TEMPLATE_PROGRAM.
constexpr std::string_view TYPE_OPTIONS[] = {"file", "program"};
constexpr FieldSpec ENTRY_FIELDS[] = {
    {T_ENABLED, "enabled", Field::BOOL},
    {T_COMMENT, "comment", Field::STRING},
    {T_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {T_PROFILES, "profiles", Field::STRING_LIST},
    {T_NAME, "name", Field::STRING},
    {T_FILE, "file", Field::STRING},
    {T_MIMETYPE, "mimetype", Field::STRING},
    {T_CODE, "code", Field::INT},
    {T_TYPE, "type", Field::STRING_SELECT_ONE, TYPE_OPTIONS},
    {T_PARSE, "parse", Field::BOOL},
};
enum : std::size_t { G_PATH };
constexpr FieldSpec GLOBAL_FIELDS[] = {{G_PATH, "path", Field::STRING}};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));
static_assert(TEMPLATE_FILE == 0 && TEMPLATE_PROGRAM == 1);

}  // namespace

// The first snapshot is published under the write lock before the constructor returns, so get()
// always finds a configuration.
TemplateSection::TemplateSection() : Section("templates", 0) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"template"});
    entries_expect("template", ENTRY_FIELDS);
    std::unique_lock<const Section> guard(*this);
    update();
}

bool template_page_send(std::string_view name, CONNECTION_T* connection, int status) {
    return template_section && template_section->send(name, connection, status);
}

// Appends the page to out. True even for an empty page; out is untouched when no page exists.
bool template_page_text(std::string_view name, CONNECTION_T* connection, std::string& out) {
    if (!template_section) return false;
    std::unique_ptr<Filebuf> page = template_section->get(connection, name, nullptr);
    if (!page) return false;
    if (page->size > 0) out.append(page->data, page->size);
    return true;
}

// Builds its own head instead of HTMLHEADER, but takes the style sheet through insert(). A
// configured "interface.css" entry therefore applies. The caller must close the body and the html
// element.
std::string diagnostic_page_head(CONNECTION_T* c, const std::string& title) {
    std::string body = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n<title>" +
                       title + "</title>\n";
    if (template_section) {
        Filebuf css;
        template_section->insert(c, &css, "interface.css");
        if (css.size > 0) body.append(css.data, css.size);
    }
    body += "</head><body>\n";
    return body;
}

void diagnostic_page_send(CONNECTION_T* c, const std::string& page) {
    Filebuf out;
    out.Add(page);
    // When the response could not be sent, the client connection is not kept alive.
    if (!interface_send_response(c, out)) c->client_keepalive = 0;
}

// Opens three nested tables around the caller's rows; decision_page_send closes them in the
// reverse order.
std::string decision_page_head(CONNECTION_T* c, const std::string& title) {
    return diagnostic_page_head(c, title) + "<table class=\"dialog\" align=\"center\">\n<tr class=\"listhead\"><td>" +
           title + "</td></tr>\n<tr><td><table class=\"entrydialog\">\n";
}

void decision_page_send(CONNECTION_T* c, std::string body) {
    // Closes the inner table, the cell and row, the outer table, then the body and html opened by
    // diagnostic_page_head.
    body += "</table></td></tr>\n</table>\n</body></html>\n";
    diagnostic_page_send(c, body);
}

// Builds a fresh configuration from the fields read; nothing from the previous snapshot is reused.
void TemplateSection::update() {
    auto config = std::make_shared<TemplateConfig>();
    config->path = globals[G_PATH].text;
    for (const Item& item : subsections[0].items) {
        const FieldVector& f = item.fields;
        Template t;
        t.enabled = f[T_ENABLED].int_value != 0;
        t.comment = f[T_COMMENT].text;
        t.ldapprofiles = f[T_LDAPPROFILES].strings;
        t.profiles = f[T_PROFILES].strings;
        t.name = f[T_NAME].text;
        t.file = f[T_FILE].text;
        t.mimetype = f[T_MIMETYPE].text;
        t.code = f[T_CODE].int_value;
        // With no option selected, the type stays -1. An entry with a file but no type then gives
        // get() no page at all, and get() returns null.
        t.type = -1;
        for (std::size_t i = 0; i < f[T_TYPE].choices.size(); i++)
            if (f[T_TYPE].choices[i].selected) t.type = static_cast<int>(i);
        t.parse = f[T_PARSE].int_value != 0;
        config->entries.push_back(std::move(t));
    }
    // Readers that already hold the old snapshot keep using it until they release it.
    config_.replace(std::move(config));
}

// Both getters read the current snapshot and return copies.
std::string TemplateSection::path_get() const { return config_.get()->path; }

std::vector<Template> TemplateSection::entries_get() const { return config_.get()->entries; }

// Variables come from the connection when there is one. Without one, a scratch map is used and
// discarded, so pages for no connection see no variables.
std::unique_ptr<Filebuf> TemplateSection::get(CONNECTION_T* c, std::string_view name, int* code) {
    std::map<std::string, std::string> scratch;
    std::map<std::string, std::string>& variables = c ? c->variables : scratch;

    // The entry is chosen from a snapshot and the page built from it with
    // no section lock held.
    const std::shared_ptr<const TemplateConfig> config = config_.get();
    const Template* chosen = nullptr;
    // The first enabled, named entry whose name matches ignoring case and whose profiles match
    // wins. Later matches are ignored.
    for (const Template& t : config->entries)
        if (t.enabled && !t.name.empty() && iequals(t.name, name) && entry_applies(c, t)) {
            chosen = &t;
            break;
        }
    static const Template none;
    const bool found = chosen != nullptr;
    // entry is only read below when found is true.
    const Template& entry = found ? *chosen : none;
    const std::string& directory = config->path;

    // An entry with no file does not replace the page. It falls through to the built-in page of
    // the same name and lends it only its code.
    if (found && !entry.file.empty()) {
        std::unique_ptr<Filebuf> page;
        if (entry.type == TEMPLATE_FILE) {
            page = file_page(directory, entry);
        } else if (entry.type == TEMPLATE_PROGRAM) {
            page = program_page(c, entry);
        }
        // Null here means the program failed or the type is neither file nor program.
        if (!page) return nullptr;
        // The page's resulting type decides escaping. A file entry typed "text/html" escapes
        // values; one typed "text/plain" does not.
        if (entry.parse) variables_parse(variables, page.get(), type_is_html(page->type));
        if (code) *code = entry.code;
        return page;
    }

    // A name with neither a usable entry nor a built-in page gives null.
    const TemplatePage* record = template_page_find(name);
    if (!record) return nullptr;
    auto page = std::make_unique<Filebuf>();
    auto add = [&](std::string_view text) {
        if (record->parse)
            page->Add(variables_parse(variables, text, record->html));
        else
            page->Add(text);
    };
    // insert() calls get() again, so a configured "interface.css" entry replaces the built-in
    // style sheet in every HTML page.
    if (record->type == HTML && !iequals(record->name, "interface.css")) {
        add(HTMLHEADER);
        // The style sheet comes substituted (or not) by its own rules, so
        // its text is not scanned a second time with this page.
        insert(c, page.get(), "interface.css");
    }
    add(record->content);
    page->type = std::string(record->type);
    // A matching entry without a file still sets the status code of the built-in page.
    if (found && code) *code = entry.code;
    return page;
}

// True whenever the page exists, even if it is empty. A null buffer only tests that the page
// exists.
bool TemplateSection::insert(CONNECTION_T* c, Filebuf* buffer, std::string_view name) {
    std::unique_ptr<Filebuf> page = get(c, name, nullptr);
    if (!page) return false;
    if (buffer && page->size > 0) buffer->Add(page->data, static_cast<int>(page->size));
    return true;
}

bool TemplateSection::send(std::string_view name, CONNECTION_T* c, int status) {
    // A connection with no client, or whose client has already failed, gets nothing and false.
    if (!c || (c->flags & CONN_NOCLIENT) || !c->client || c->client->failed) return false;

    int code = -1;
    std::unique_ptr<Filebuf> page = get(c, name, &code);
    if (!page) return false;

    HEADER h;
    h.type = HEADER_RESPONSE;
    h.version = 2;
    // The entry's code overrides status unless it is -1. A built-in page with no matching entry
    // keeps status.
    h.code = code != -1 ? code : status;
    // Any 2xx answer to a CONNECT tells the client that its tunnel stands
    // (RFC 9110 9.3.6): a page sent in place of a tunnel refuses it.
    if (c->request && c->request->type == HEADER_CONNECT && h.code >= 200 && h.code < 300) h.code = 403;
    h.headers.push_back({1, "X-Template", std::string(name)});
    // The length is announced even for HEAD, which then gets the header but no body.
    h.content_length = page->size;
    h.flags |= HDR_LENGTH;
    h.content_type_full = page->type && !page->type->empty() ? *page->type : std::string(PLAIN);
    // The media type without parameters: "text/html; charset=utf-8" gives "text/html".
    h.content_type = h.content_type_full->substr(0, h.content_type_full->find(';'));
    h.cache_control = "no-cache";

    // The log record describes this page, its size and status, whether or not the send below
    // succeeds.
    c->log.set_cachecode(2);
    c->log.set_peercode(1);
    c->log.peer_host = "velostrim";
    c->log.size = page->size;
    c->log.status = h.code;
    c->log.mime = page->type && !page->type->empty() ? *page->type : std::string("-");

    // The upstream-proxy credentials in the context only go into requests
    // to a proxy, never into this response.
    std::string wire;
    header_write(wire, h, write_context(c), HDR_MODE_CLIENT);

    // The page's header stands as the response while it is on the wire.
    bool sent;
    {
        ResponseBinding bound(c, &h);
        sent = client_write(*c->client, wire.data(), wire.size());
    }
    // The sent size is logged as -1 when the header could not be written.
    if (log_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "sent[%zd(%zu/%zu)] to %s:\n%s", sent ? static_cast<ssize_t>(wire.size()) : -1,
               wire.size(), wire.capacity(), c->ip.c_str(), header_log_text(wire).c_str());
    // A failed header marks both the client and the connection failed, and the page counts as not
    // sent.
    if (!sent) {
        putlog(LOG_ERROR | LOG_HEADER, "failed to send the headers to %s", c->ip.c_str());
        c->client->failed = true;
        c->flags |= CONN_FAILED;
        return false;
    }

    // A failed body also marks the connection failed, but true is still returned, because the
    // header already went out.
    if (!(c->flags & CONN_HEAD) && page->size > 0) {
        if (!client_write(*c->client, page->data, page->size)) {
            c->client->failed = true;
            c->flags |= CONN_FAILED;
        }
    }
    putlog(LOG_TEMPLATE, "[IP:%s] sent %s", c->ip.c_str(), std::string(name).c_str());
    return true;
}

// Installing null disables program entries again.
void template_program_install(template_program_function function) { template_program = function; }

// The configuration document: loading the configuration file into every
// section, writing the sections back into the document, and saving it.
//
// Owns: `document`, `documentlock`, `documentsynctime`. Lock order:
// documentlock first, then each section's lock in turn, one at a time;
// documentsynctime is atomic, so marking a change needs neither.

#include "config/xml.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/settings.h"
#include "config/section.h"
#include "config/values.h"
#include "log/log.h"

pugi::xml_document document;
std::mutex documentlock;
std::atomic<time_t> documentsynctime{0};

namespace {

// Loads every section from `document` in registry order. A section without
// an element keeps what it had. Caller holds documentlock.
void sections_load(int replace) {
    for (auto& [name, section] : Section::map) {
        try {
            section->load(document, replace);
        } catch (const ConfigError&) {
        }
    }
}

std::string parse_error_text(const pugi::xml_parse_result& r) {
    return std::string(r.description()) + " at offset " + std::to_string(r.offset);
}

// Whether every section accepts what `doc` holds for it; the first refusal
// in `why`. Checked before anything changes, because a value a field
// refuses while it loads stops the process.
bool sections_check(pugi::xml_document& doc, std::string& why) {
    if (!doc.child(CONFIG_ROOT)) {
        why = std::string("the document has no \"") + CONFIG_ROOT + "\" root element";
        return false;
    }
    for (auto& [name, section] : Section::map)
        if (!section->validate(doc, why)) return false;
    return true;
}

// Makes `fresh` the document and loads every section from it.
void document_apply(pugi::xml_document& fresh, int replace) {
    std::lock_guard<std::mutex> guard(documentlock);
    document = std::move(fresh);
    sections_load(replace);
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void log_system(const char* call, const char* what, const std::string& object) {
    int e = errno;
    putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, %s %s", call, e, strerror(e), "config_save", what,
           object.c_str());
}

}  // namespace

// --- XmlElement -------------------------------------------------------------

XmlElement::XmlElement(pugi::xml_document& doc, const std::string& section_) : section(section_) {
    current = section_select(doc, section);
}

XmlElement::XmlElement(pugi::xml_document& doc, const std::string& section_, const std::string& element_)
    : section(section_), element(element_) {
    pugi::xml_node s = section_select(doc, section);
    if (s) current = s.child(element.c_str());
}

bool XmlElement::next() {
    if (!current) return false;
    current = current.next_sibling(current.name());
    return bool(current);
}

std::string XmlElement::string_read(const std::string& name) const {
    return current.child(name.c_str()).child_value();
}

bool XmlElement::check_active(const std::string& name) const {
    pugi::xml_node child = current.child(name.c_str());
    if (!child) throw ConfigError();
    pugi::xml_attribute a = child.attribute("active");
    if (!a) return true;
    if (!strcasecmp(a.value(), "true")) return true;
    if (!strcasecmp(a.value(), "false")) return false;
    throw ConfigError();
}

pugi::xml_node section_select(pugi::xml_document& doc, const std::string& name) {
    pugi::xml_node root = doc.child(CONFIG_ROOT);
    if (!root) {
        putlog(LOG_ERROR, "configuration has no \"%s\" root element", CONFIG_ROOT);
        vlstrm_assert_fail();
    }
    return root.child(name.c_str());
}

// --- loading ------------------------------------------------------------------

void config_changed() {
    const time_t now = time(nullptr);
    time_t last = documentsynctime.load();
    time_t next;
    do {
        next = now > last ? now : last + 1;
    } while (!documentsynctime.compare_exchange_weak(last, next));
}

bool config_source_is_url(const std::string& source) {
    StringList parts(source, ":");
    int nonempty = 0;
    for (const auto& p : parts)
        if (!p.empty()) nonempty++;
    return nonempty >= 2;
}

// The URL without its user information, so that no password reaches a log.
std::string config_source_for_log(const std::string& url) {
    std::size_t scheme = url.find("://");
    std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t end = url.find_first_of("/?#", host);
    std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < host) return url;
    return url.substr(0, host) + url.substr(at + 1);
}

namespace {
const std::string URL_UNPARSABLE = "the URL cannot be parsed";
}  // namespace

int config_load(int replace, const std::string& source) {
    if (config_source_is_url(source)) {
        // At start-up a URL that cannot even be parsed is a mistake on the
        // command line; any other failure leaves the proxy unconfigured.
        std::string why;
        if (!config_url_load(source, replace, &why) && why == URL_UNPARSABLE)
            fatal_stop("src/xml", __LINE__, "config_url_load");
        return 1;
    }

    std::lock_guard<std::mutex> guard(documentlock);
    pugi::xml_document fresh;
    pugi::xml_parse_result parsed = fresh.load_file(source.c_str(), CONFIG_PARSE_FLAGS);
    if (!parsed) {
        putlog(LOG_ERROR, "Error when parsing %s: %s", source.c_str(), parse_error_text(parsed).c_str());
        vlstrm_assert_fail();
    }
    document = std::move(fresh);
    sections_load(replace);
    if (!slave) config_changed();
    return 1;
}

namespace {

std::atomic<config_fetch_function> config_fetcher{nullptr};

}  // namespace

void config_fetch_install(config_fetch_function fetch) { config_fetcher.store(fetch, std::memory_order_release); }

bool config_url_load(const std::string& url, int replace, std::string* why) {
    const std::string shown = config_source_for_log(url);
    auto refuse = [&](const std::string& reason) {
        putlog(LOG_ERROR, "configuration from URL %s not loaded: %s", shown.c_str(), reason.c_str());
        if (why) *why = reason;
        return false;
    };
    config_fetch_function fetch = config_fetcher.load(std::memory_order_acquire);
    if (!fetch) return refuse("no HTTP client to fetch it with");
    // Fetched with no lock held: a slow server must not hold the document.
    ConfigFetchResult got = fetch(url);
    if (!got.url_valid) return refuse(URL_UNPARSABLE);
    if (!got.answered) return refuse("no usable answer");
    // Only the document itself is a configuration: never an error page.
    if (got.status != 200) return refuse("status " + std::to_string(got.status));
    if (!config_load_buffer(got.body, replace, why)) return false;
    putlog(LOG_DEBUG, "configuration loaded from URL %s", shown.c_str());
    return true;
}

bool config_reload(int replace, const std::string& source, std::string& why) {
    if (config_source_is_url(source)) {
        std::string reason;
        if (config_url_load(source, replace, &reason)) return true;
        why = "the configuration could not be fetched from " + config_source_for_log(source) + ": " + reason;
        return false;
    }
    // Parsed and checked with no lock held: only a configuration that
    // passes replaces the one in use.
    pugi::xml_document fresh;
    pugi::xml_parse_result parsed = fresh.load_file(source.c_str(), CONFIG_PARSE_FLAGS);
    if (!parsed) {
        why = "Error when parsing " + source + ": " + parse_error_text(parsed);
        putlog(LOG_ERROR, "%s", why.c_str());
        return false;
    }
    if (!sections_check(fresh, why)) {
        why = source + ": " + why;
        putlog(LOG_ERROR, "configuration not loaded, %s", why.c_str());
        return false;
    }
    document_apply(fresh, replace);
    if (!slave) config_changed();
    return true;
}

bool config_load_buffer(const std::string& body, int replace, std::string* why) {
    pugi::xml_document fresh;
    pugi::xml_parse_result parsed = fresh.load_buffer(body.data(), body.size(), CONFIG_PARSE_FLAGS);
    // A body that does not parse, or holds a value a field refuses, must not
    // cost the configuration we have.
    std::string reason;
    if (!parsed)
        reason = parse_error_text(parsed);
    else
        sections_check(fresh, reason);
    if (!reason.empty()) {
        putlog(LOG_ERROR, "Error when parsing fetched configuration: %s", reason.c_str());
        if (why) *why = reason;
        return false;
    }
    document_apply(fresh, replace);
    return true;
}

// --- saving ---------------------------------------------------------------------

void config_xml_build() {
    // A process started without a configuration (a slave before its first
    // copy) still gets a document it can save.
    if (!document.document_element()) document.append_child(CONFIG_ROOT);
    for (auto& [name, section] : Section::map) section->save(document);
}

bool config_save(const std::string& path) {
    std::lock_guard<std::mutex> guard(documentlock);
    config_xml_build();
    StringWriter writer;
    document.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);

    // Replace the file the path names, not a symbolic link to it.
    std::string target = path;
    struct stat st;
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (!::realpath(path.c_str(), resolved)) {
            log_system("realpath", "failed to resolve", path);
            return false;
        }
        target = resolved;
        exists = ::stat(target.c_str(), &st) == 0;
    }
    if (target.empty() || target.back() == '/') return false;

    static std::atomic<unsigned> serial{0};
    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = dir + "." + base + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial++);

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        log_system("open", "failed to open file", temp);
        return false;
    }
    // The new file keeps the permissions of the one it replaces.
    if (exists && S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 07777) != 0) {
        log_system("fchmod", "failed to set mode of", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    if (!write_all(fd, writer.out)) {
        log_system("write", "failed to write file", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    if (::fsync(fd) != 0) {
        log_system("fsync", "failed to flush file", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        log_system("close", "failed to close file", temp);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        log_system("rename", "failed to replace", target);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> config_save_target(const std::string& name, std::string& why) {
    if (configfile.empty() || config_source_is_url(configfile)) {
        why = "the server was started without a configuration file, so there is no directory to save in";
        return std::nullopt;
    }
    if (name == configfile) return configfile;
    const std::size_t slash = configfile.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : configfile.substr(0, slash + 1);
    std::string base;
    if (name.find('/') == std::string::npos)
        base = name;
    else if (!dir.empty() && name.size() > dir.size() && name.compare(0, dir.size(), dir) == 0 &&
             name.find('/', dir.size()) == std::string::npos)
        base = name.substr(dir.size());
    else {
        why = "the configuration may be saved only as " + configfile + " or under a plain file name in " +
              (dir.empty() ? std::string("its directory") : dir);
        return std::nullopt;
    }
    bool plain = !base.empty() && base[0] != '.';
    for (unsigned char ch : base)
        if (ch < 0x20 || ch == 0x7f) plain = false;
    if (!plain) {
        why = "the name is not a plain file name (no directory part, not hidden, no control characters)";
        return std::nullopt;
    }
    std::string path = dir + base;
    if (path == configfile) return path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        why = path + " exists and is not a plain file";
        return std::nullopt;
    }
    return path;
}

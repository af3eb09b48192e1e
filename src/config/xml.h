#pragma once
// The configuration document: the parsed configuration file kept for the
// life of the process, loading it into every section, writing every section
// back into it, and saving it to a file. Also the cursor (XmlElement) that
// sections read their elements through.
//
// Owns: `document`, `documentlock`, `documentsynctime`.
// Lock order: documentlock, then one section lock at a time. Nothing takes
// documentlock while it holds a section lock: the editor changes a section
// under that section's lock alone and marks the change through the atomic
// `documentsynctime`, which needs no lock.

#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include <pugixml.hpp>

// Name of the root element of a configuration file.
constexpr const char* CONFIG_ROOT = "velostrim";
// How every configuration text is parsed: whitespace-only values (a single
// blank string field) survive a round trip.
constexpr unsigned CONFIG_PARSE_FLAGS = pugi::parse_default | pugi::parse_ws_pcdata_single;

extern pugi::xml_document document;  // guarded by documentlock
extern std::mutex documentlock;
// When the configuration was last loaded or changed (on a synchronisation
// slave: the master's time of the copy last taken). Atomic, read and set
// without documentlock; every change moves it forward (see
// config_changed), so two changes within one second still give two times.
extern std::atomic<time_t> documentsynctime;

// Marks a change of the configuration: documentsynctime becomes the current
// time, or one second past its last value when that is not earlier. Takes
// no lock; safe under a section's lock.
void config_changed();

// Position in the configuration document.
class XmlElement {
public:
    // On the section element (not full() when the section has none). A
    // document without the root element is a fatal stop.
    XmlElement(pugi::xml_document& doc, const std::string& section);
    // On the first child of the section element named `element`.
    XmlElement(pugi::xml_document& doc, const std::string& section, const std::string& element);

    bool full() const { return bool(current); }
    // Moves to the next sibling with the same name; false when there is none.
    bool next();
    // Text of the child element `name` ("" when missing or empty).
    std::string string_read(const std::string& name) const;
    // The "active" attribute of the child `name`: absent or "true" (any
    // case) is true, "false" is false; anything else, or no such child,
    // throws ConfigError.
    bool check_active(const std::string& name) const;
    const std::string& section_get() const { return section; }
    const std::string& element_get() const { return element; }
    pugi::xml_node node() const { return current; }

private:
    pugi::xml_node current;
    std::string section;
    std::string element;  // entry element name; "" for a section's globals
};

// The element of section `name` under the root (null when missing). A
// document without the root is a fatal stop.
pugi::xml_node section_select(pugi::xml_document& doc, const std::string& name);

// Whether `source` names a URL rather than a file: a ":" between two
// non-empty parts.
bool config_source_is_url(const std::string& source);
// `source` without the user information of a URL, fit for a log line.
std::string config_source_for_log(const std::string& source);

// Loads the configuration from the file `source`, or from a URL when
// config_source_is_url(source). Every section is loaded in registry order; a
// section without an element keeps what it had. A file that cannot be read
// or parsed, or that holds a value its field refuses, is a fatal stop (this
// is the start-up load). With `replace` zero the file's entries are appended
// to the existing ones. Returns 1. Takes documentlock, then each section's
// write lock in turn.
int config_load(int replace, const std::string& source);

// What fetching a configuration named by URL gave.
struct ConfigFetchResult {
    bool url_valid = true;  // false: the URL does not parse
    bool answered = false;  // a whole response came: `status` and `body` hold it
    int status = 0;
    std::string body;
};

// The HTTP client sits above this layer; start-up installs the function that
// fetches a configuration URL with it, before the configuration is loaded.
// Without one (units tested alone) a URL source is refused with a line.
using config_fetch_function = ConfigFetchResult (*)(const std::string& url);
void config_fetch_install(config_fetch_function fetch);

// Loads the configuration from a URL: fetched with the installed function,
// and loaded as config_load_buffer does only when the answer has status 200
// and parses. Any other outcome is logged, changes nothing and answers
// false (the reason in `why` when given); never stops the process (the
// start-up load, config_load, stops for a URL that does not parse). No lock
// is held while fetching; documentlock and the section locks are taken for
// the load.
bool config_url_load(const std::string& url, int replace, std::string* why = nullptr);

// Loads the configuration from a file or a URL as config_load does, but
// never stops the process: the whole text is parsed and every value checked
// against its field first, and only a configuration that passes replaces
// the document and reaches the sections. False (with the reason in `why`)
// when anything failed; nothing has changed then. Takes documentlock, then
// each section's write lock in turn.
bool config_reload(int replace, const std::string& source, std::string& why);

// Parses `body` as a configuration and, when it parses and every value
// passes its field, makes it the document and loads every section from it.
// Otherwise the document and the sections stay as they were and the answer
// is false, with the reason in `why` when given. Takes documentlock, then
// each section's write lock in turn.
bool config_load_buffer(const std::string& body, int replace, std::string* why = nullptr);

// Writes every section into `document` in registry order (creating the root
// when the document is empty). Caller holds documentlock.
void config_xml_build();

// Builds the document and writes it to `path` through a temporary file in
// the same directory that replaces the old file only once it is complete.
// Returns false on any failure (the old file is then untouched). Takes
// documentlock.
bool config_save(const std::string& path);

// Where the web interface may save the configuration when asked for
// `name`: the configuration file given with -c itself, or a plain file name
// (no directory part, not hidden, no control characters) in that file's
// directory, also written as that directory followed by the name. Anything
// else, a name that is a symbolic link (other than the configuration file),
// or a process without a configuration file, gives no path and the reason
// in `why`.
std::optional<std::string> config_save_target(const std::string& name, std::string& why);

#pragma once
// The configuration document: the parsed configuration file kept for the
// life of the process, loading it into every section, writing every section
// back into it, and saving it to a file. Also the cursor (XmlElement) that
// sections read their elements through.
//
// Owns: `document`, `documentlock`, `documentsynctime`.
// Lock order: documentlock, then one section lock at a time.

#include <ctime>
#include <mutex>
#include <string>

#include <pugixml.hpp>

// Name of the root element of a configuration file.
constexpr const char* CONFIG_ROOT = "velostrim";

extern pugi::xml_document document;  // guarded by documentlock
extern std::mutex documentlock;
// When the document was last loaded or changed by a process that is not a
// synchronisation slave. Guarded by documentlock.
extern time_t documentsynctime;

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

// Whether a configuration source names a URL: a ':' separating two
// non-empty parts.
bool config_source_is_url(const std::string& source);

// Loads the configuration from the file `source`, or from a URL when
// `source` has a ":" between two non-empty parts. Every section is loaded in
// registry order; a section without an element keeps what it had. A file
// that cannot be read or parsed is a fatal stop. With `replace` zero the
// file's entries are appended to the existing ones. Returns 1. Takes
// documentlock, then each section's write lock in turn.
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
// and parses. Any other outcome is logged and changes nothing. A URL that
// does not parse is a fatal stop. No lock is held while fetching;
// documentlock and the section locks are taken for the load.
void config_url_load(const std::string& url, int replace);

// Parses `body` as a configuration and, when it parses, makes it the
// document and loads every section from it. A body that does not parse
// leaves the document and the sections as they were and returns false.
// Takes documentlock, then each section's write lock in turn.
bool config_load_buffer(const std::string& body, int replace);

// Writes every section into `document` in registry order (creating the root
// when the document is empty). Caller holds documentlock.
void config_xml_build();

// Builds the document and writes it to `path` through a temporary file in
// the same directory that replaces the old file only once it is complete.
// Returns false on any failure (the old file is then untouched). Takes
// documentlock.
bool config_save(const std::string& path);

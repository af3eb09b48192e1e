#pragma once
// Configuration sections: the schema-built typed fields (Field, FieldVector),
// the option lists of choice fields (StringSelect), the kinds of entry a
// section holds (Subsection), the configured entries (Item), and the Section
// base class with its lock, its loading and saving, and the registry of all
// sections by name. Also the two halves of the one shape every section
// follows: field layouts (the named positions a section reads its fields
// at, checked against the schema when the section is built) and snapshots
// (the immutable typed configuration the request path reads).
//
// Locks: each section has one lock, a reader/writer lock (mode 0) or a plain
// mutex (mode 1). Order: documentlock (xml.h) before any section lock; no
// code holds two section locks at once. Field, FieldVector, Subsection and
// Item have no lock of their own: they are guarded by their section's lock.
// A Snapshot's pointer lock is a leaf, held only to copy or swap a pointer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "config/values.h"

class XmlElement;
class CGIMap;
struct CONNECTION_T;
struct Regex;

// The parsed section schema: loaded by start-up (or swapped in for a module
// while its entry point runs) and kept for the process. Sections read their
// declarations from it when they are constructed.
extern pugi::xml_document* sectionxml;

// One option of a choice field.
struct StringSelect {
    std::string value;
    std::string comment;  // label; the value when the schema gives none
    std::string desc;
    bool selected = false;
};

class StringSelectVector : public std::vector<StringSelect> {
public:
    // Index of the first option whose value equals `text` ignoring case;
    // ConfigError when there is none.
    int case_indexof(std::string_view text) const;
    // Clears every selected flag.
    void reset();
};

// One typed field: its schema declaration and its current value.
class Field {
public:
    // Field types, by their schema names.
    enum Type : int {
        INT,
        UINT,
        BOOL,
        DOUBLE,
        STRING,
        MULTILINE_STRING,
        STRING_SELECT_ONE,
        STRING_SELECT_MANY,
        STRING_LIST,
        IP_RANGE_LIST,
        PORT_RANGE_LIST,
        STRING_RANGE,
        INT_RANGE,
        FILE_SIZE,
        LONG_FILE_SIZE,
    };

    bool enabled = true;
    std::string name;
    int type = STRING;
    std::string comment;
    std::string desc;
    int width = 20;  // edit box size: 0 for option types, 80 for long texts
    int range_min = 0, range_max = 0;
    bool optional = false;
    bool active = false;  // optional fields only: whether the value applies
    int int_value = 0;
    int int_value2 = 0;
    uint32_t uint_value = 0;
    uint64_t long_value = 0;
    std::string text;  // the value as text; the only form written back
    StringList strings;
    IpRangeList ip_ranges;
    PortRangeList ports;
    StringSelectVector choices;  // options with their current selection
    StringSelectVector options;  // options as declared
    double double_value = 0;

    Field() = default;
    // A choice field (STRING_SELECT_ONE, STRING_SELECT_MANY, STRING_RANGE).
    // The options' declared selection becomes the initial value.
    Field(bool enabled, std::string name, std::string comment, std::string desc,
          const StringSelectVector& options, int type, bool optional);
    // Any other field, with its default as text; the default is converted
    // by type (ConfigError when it does not convert).
    Field(bool enabled, std::string name, std::string comment, std::string desc,
          std::string default_text, int type, bool optional);

    // The type named `name`; a name outside the table is a fatal stop.
    static int type_get(std::string_view name);
    // Whether `name` names a type.
    static bool type_known(std::string_view name);
    // The schema name of `type` ("" for none).
    static const char* type_name(int type);
    // What a value of this field must be, for messages.
    std::string nature() const;
    // The option values joined by ",", in list order.
    std::string possible_values() const;

    // Reads the value from the child named after the field of the cursor's
    // element. Disabled fields are skipped. An optional field whose element
    // is missing or whose "active" attribute is neither true nor false throws
    // ConfigError and is left untouched. A value that does not convert is a
    // fatal stop through error_log. Caller holds the section's write lock.
    void load(const XmlElement& cursor);
    // Appends <name [active="..."]>text</name> to `parent`.
    void save(pugi::xml_node parent) const;
    // Logs the "flawed XML file" line for this field's text, then stops the
    // process.
    [[noreturn]] void error_log(const XmlElement& cursor) const;
    // Whether load(cursor) would accept the value the cursor's element gives
    // this field (an optional field it would abandon counts as accepted);
    // when not, the reason, worded as the "flawed XML file" line, is put in
    // `why`. Changes nothing.
    bool check(const XmlElement& cursor, std::string& why) const;

    // Appends the field's read-only row to an HTML table (editor.cpp):
    // nothing for a field disabled in the schema, an optional field that is
    // not active, or another field whose text is empty; otherwise a row of
    // class "entryfieldeven" or "entryfieldodd" (as `odd` says, which is
    // then flipped) with the comment and the escaped text.
    void display(std::string& body, bool& odd) const;

    // Appends the field's row of an edit form (editor.cpp): nothing for a
    // field disabled in the schema; otherwise a row of class
    // "entryfieldeven" or "entryfieldodd" (as `odd` says, then flipped) with
    // the comment, the description as tool tip, and the inputs of its type,
    // named after `position` ("F<position>", "F<position>_2",
    // "F<position>_active", "F<position>_<option>"), every text escaped.
    void dialog_display(std::string& body, const CGIMap& parameters, int position, bool& odd) const;
    // Reads the field's inputs at `position` from a submitted form
    // (editor.cpp). Skips a field disabled in the schema. An optional field
    // becomes active only with its box ticked, and an inactive one keeps its
    // value. A field whose input is missing from the form keeps its value,
    // except the options of a multiple choice, which are boxes: none ticked
    // is none sent. Throws ConfigError for a value its type refuses (the
    // text is set first, so it shows the value given), and ControlCharacters
    // for a control character in any field but a multi-line text.
    void read(const CGIMap& parameters, int position);

private:
    void convert_default();
    // Takes the text (and the active flag) from the cursor's element; false
    // for an optional field that is not active. ConfigError for an optional
    // field without its element or with a malformed "active".
    bool load_text(const XmlElement& cursor);
    // Converts `text` into the typed value; ConfigError when it does not.
    void convert();
};

// A control character in a single-line value: refused, because such values
// end up in header lines and log records.
class ControlCharacters : public ConfigError {};

// Fields in schema order: position i holds the field numbered i.
class FieldVector : public std::vector<Field> {
public:
    FieldVector() = default;
    FieldVector(pugi::xml_node list, const std::map<std::string, StringSelectVector>& selects,
                const std::string& section);
    // Appends the fields declared by the children of `list`. A broken
    // declaration is a fatal stop; `section` names it in the log line.
    void parse(pugi::xml_node list, const std::map<std::string, StringSelectVector>& selects,
               const std::string& section);
    // Every field's read-only row, the first shown one of class
    // "entryfieldeven" (editor.cpp).
    void display(std::string& body) const;
    // Every field's form row, numbered by position (editor.cpp).
    void dialog_display(std::string& body, const CGIMap& parameters) const;
    // Reads every field from a submitted form (editor.cpp); a field that
    // refuses its value adds "<comment> must be <nature>" to the answer (with
    // " without control characters" for those) and the others are still
    // read. Callers read into a copy and keep it only when the answer is
    // empty.
    StringList read(const CGIMap& parameters);
};

// One field as a section's code reads it: the position its unit's
// enumerator names, the name and type the schema must give that position,
// and, for a choice whose options the code gives meaning by position (an
// option number, a bit of a mask), the option names in order.
struct FieldSpec {
    std::size_t position;
    std::string_view name;
    int type;
    std::span<const std::string_view> options{};
};

// Whether every spec of `layout` sits at its own position (a unit can
// static_assert this of its tables).
constexpr bool fields_ordered(std::span<const FieldSpec> layout) {
    for (std::size_t i = 0; i < layout.size(); i++)
        if (layout[i].position != i) return false;
    return true;
}

// The check a section makes of its fields when it is built: the fields at
// `where` (the globals, or one kind of entry) of `section` must begin with
// the fields of `layout`, each with its name and type, and a spec with
// options must find exactly those options in that order. A schema that
// differs would be read wrongly: it is a fatal stop, with a line that names
// the section, the place, the position and what the schema gives there
// against what is read ("section file, section S: W field N is \"a\"
// (STRING) where \"b\" (STRING) is read").
void fields_expect(const std::string& section, std::string_view where, const FieldVector& fields,
                   std::span<const FieldSpec> layout);

class Subsection;

// One configured entry. Ids come from a process-wide counter; every copy of
// an entry takes a fresh id, so an id names an entry only until it is copied.
class Item {
public:
    static std::atomic<int> count;

    int id;
    std::string section;
    std::string subsection;
    FieldVector fields;

    // A new entry from the subsection's template; with a cursor positioned on
    // an entry element, each field is loaded from it (a ConfigError leaves
    // only that field at its default).
    explicit Item(const Subsection& kind, const XmlElement* cursor = nullptr);
    Item(const Item& other);
    Item& operator=(const Item& other);
    // Moving is not copying: the entry keeps its id.
    Item(Item&& other) noexcept = default;
    Item& operator=(Item&& other) noexcept = default;

    int id_get() const { return id; }

    // Appends the entry as rows of an HTML table (editor.cpp): a head row
    // "Option" / "Value", the fields' rows, and a foot row with the editor's
    // links to edit, delete and clone it, and with `with_moves` also to move
    // it up, down, to the top and to the bottom of its list. The links that
    // act carry `serial`, the section's change serial, when given (the
    // editor refuses an action without the current one). The caller holds
    // the section's lock and writes the table element around it.
    void display(std::string& body, bool with_moves, std::optional<uint32_t> serial = std::nullopt) const;
    // Reads the entry's fields from a submitted form (FieldVector::read).
    StringList read(const CGIMap& parameters) { return fields.read(parameters); }
    // Whether some enabled field has a name that `name` matches and a text
    // that `value` matches (a null pattern matches anything). An entry
    // without fields never matches.
    bool match(const Regex* name, const Regex* value) const;
};

// One kind of entry of a section.
class Subsection {
public:
    bool enabled = true;
    std::string section;
    std::string name;
    std::string comment;
    std::string desc;
    std::list<Item> items;  // in configuration order
    FieldVector fields;     // the template each new entry copies

    Subsection(bool enabled, std::string section, std::string name, std::string comment, std::string desc,
               FieldVector fields);
    const std::string& name_get() const { return name; }
};

// Base of every configuration section.
class Section {
public:
    // Registry of all sections by name, in byte order of the names. Filled
    // at start-up (and by module loading) before any other thread runs; read
    // freely afterwards.
    static std::map<std::string, Section*> map;

    // Registers the section (replacing one of the same name) and builds its
    // fields and subsections from its declaration in `sectionxml`; a
    // declaration that is missing or broken is a fatal stop.
    Section(std::string name, int lock_mode);
    virtual ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    // Rebuilds the derived class's typed data from the entries. Always called
    // with the write lock (or mutex) held.
    virtual void update() = 0;

    // Mode 0: reader or writer side of the lock; mode 1: the mutex for all.
    // unlock() releases whichever side the calling thread holds.
    void read_lock() const;
    void write_lock() const;
    void unlock() const;
    // Names that std::shared_lock / std::unique_lock / std::scoped_lock use.
    void lock_shared() const { read_lock(); }
    void unlock_shared() const { unlock(); }
    void lock() const { write_lock(); }

    // Mode 1 only (a fatal stop on a mode-0 section): take the mutex, or wait
    // with it held on a caller's condition variable. cond_timedwait returns
    // false when the deadline passed.
    void mutex_lock() const;
    void cond_wait(std::condition_variable& condition) const;
    bool cond_timedwait(std::condition_variable& condition,
                        std::chrono::steady_clock::time_point deadline) const;

    // A copy of one value, read under the read side (or the mutex).
    int atomic_read(const int* value) const;
    unsigned int atomic_read(const unsigned int* value) const;
    long atomic_read(const long* value) const;
    unsigned long atomic_read(const unsigned long* value) const;

    bool is_enabled() const;
    std::string name_get() const;
    std::string comment_get() const;
    std::string desc_get() const;
    int lock_mode_get() const { return lock_mode; }

    // Caller holds the lock. The subsection named `name`, or null.
    Subsection* subsection_get(std::string_view name);
    // Caller holds the lock. The entry with this id in any subsection, and
    // its position in its subsection's list; ConfigError when none has it.
    Item* item_get(int id);
    std::pair<Subsection*, std::list<Item>::iterator> item_iterator_get(int id);

    // Caller holds the lock (read side is enough to look).
    const FieldVector& globals_get() const { return globals; }
    const std::vector<Subsection>& subsections_get() const { return subsections; }

    // The section's change serial: it moves on with every load and every
    // change made in the editor. Every editor form carries the serial it was
    // built with, and an action whose serial is not the current one is
    // refused, so a stale or replayed form changes nothing. It starts from a
    // number drawn at start-up, so a form from an earlier run is refused too.
    uint32_t change_serial() const { return change_serial_.load(); }

    // Runs before load() takes the write lock, with the document about to be
    // loaded: a section whose new entries need work that may wait on the
    // network (asking a server what it supports) does it here, with no lock
    // held, so that update() finds the answers ready. Nothing by default.
    virtual void prepare(pugi::xml_document& document, int replace);

    // Loads the section's element of `document` under the write lock, then
    // runs update(); prepare() runs first, without the lock. A missing
    // section element throws ConfigError before anything changes; a document
    // without the root is a fatal stop. With `replace` non-zero the entries
    // are replaced, else the file's entries are appended. Global fields are
    // always overwritten.
    void load(pugi::xml_document& document, int replace);
    // Rewrites the section's element of `document` (appended to the root
    // when missing) from the current fields and entries, under the read lock.
    void save(pugi::xml_document& document) const;
    // Whether load(document, ...) would take every value the section's
    // element gives (Field::check for the globals and for each entry); the
    // first refusal in `why`. True when the element is missing. The document
    // must have the root element. Takes the read lock.
    bool validate(pugi::xml_document& document, std::string& why) const;

    // The editor (editor.cpp). `body` receives HTML; `parameters` are the
    // form's; `connection` is the administrator's (null in tests), named in
    // the security log. None of them takes another section's lock or
    // documentlock.
    //
    // The section view under the read lock: the heading, the globals' form
    // (with `errors` above it) unless a search is given, and for every
    // subsection enabled in the schema its header with an "Add" link and the
    // entries that match the search ("matchname", "matchvalue").
    void interface(std::string& body, const CGIMap& parameters, CONNECTION_T* connection,
                   const StringList& errors);
    // The add or edit form of one entry of "subsection" ("id" for an
    // existing one) under the read lock; with `errors`, only those.
    void interface_dialog(std::string& body, const CGIMap& parameters, CONNECTION_T* connection,
                          const StringList& errors);
    // Applies "action" ("global", "add", "edit", "delete", "clone", "shift"
    // with "direction") under the write lock and returns the messages for
    // the administrator (empty: done, or nothing asked). A change runs
    // update(), moves the change serial on and marks the configuration
    // changed; a refused one changes nothing. Every action asked for writes
    // one security log line.
    StringList interface_action(const CGIMap& parameters, CONNECTION_T* connection);

protected:
    // The layout checks a section's constructor makes (see fields_expect):
    // the globals; the entries of the subsection named `subsection`; and
    // that the subsections are exactly `names`, in this order (the code
    // tells them apart by position). Each failure is a fatal stop.
    void globals_expect(std::span<const FieldSpec> layout) const;
    void entries_expect(std::string_view subsection, std::span<const FieldSpec> layout) const;
    void subsections_expect(std::initializer_list<std::string_view> names) const;

    // Guarded by the section's lock.
    FieldVector globals;
    std::vector<Subsection> subsections;

private:
    mutable std::shared_mutex rwlock;  // mode 0
    mutable std::mutex mutex;          // mode 1
    // Set while the writer side of rwlock is held, so unlock() knows which
    // side to release: a writer excludes every reader.
    mutable std::atomic<bool> write_held{false};
    int lock_mode;
    std::atomic<uint32_t> change_serial_;  // moved on under the write lock
    bool enabled = true;
    std::string name;
    std::string comment;
    std::string desc;

    void schema_read();
};

// A section's typed configuration as the request path reads it: update()
// builds a new T from the fields and entries (under the section's write
// lock) and publishes it with replace(); a reader takes the current one
// with get() and works on it with no section lock held, for as long as it
// likes (across network I/O, while a page is sent). A published T is never
// changed: a load publishes a new one, so a snapshot taken before a reload
// stays valid and unchanged until its last holder lets it go. Anything a T
// points into that the section owns (an Item) is valid only while that T
// is still the current one and the section's lock is held.
//
// Lock: the pointer's own reader/writer lock, a leaf, held only while the
// pointer is copied or swapped. The T a replace() lets go is freed after
// that lock is released.
template <typename T>
class Snapshot {
public:
    Snapshot() : current_(std::make_shared<const T>()) {}
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // The current configuration; never null.
    std::shared_ptr<const T> get() const {
        std::shared_lock<std::shared_mutex> guard(lock_);
        return current_;
    }
    // Publishes `next` (not null) in place of the current one.
    void replace(std::shared_ptr<const T> next) {
        std::shared_ptr<const T> old;
        {
            std::unique_lock<std::shared_mutex> guard(lock_);
            old = std::exchange(current_, std::move(next));
        }
    }

private:
    mutable std::shared_mutex lock_;
    std::shared_ptr<const T> current_;
};

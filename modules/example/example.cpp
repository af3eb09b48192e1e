// An example module: one configuration section of its own ("example",
// declared in example.xml next to the library) and one request-header
// processor that adds a configured header line to every request before it
// is parsed.
//
// Owns: example_section, created by the entry point and kept for the life
// of the process. Lock: that section's reader/writer lock, held only to copy
// the two settings out.

#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/modules.h"
#include "config/section.h"
#include "log/log.h"
#include "net/filebuf.h"

namespace {

class ExampleSection : public Section {
public:
    ExampleSection() : Section("example", 0) {
        if (globals.size() < 2 || globals[0].type != Field::BOOL || globals[1].type != Field::STRING) {
            putlog(LOG_ERROR | LOG_MODULE, "example: unexpected fields in example.xml");
            vlstrm_assert_fail();
        }
    }
    void update() override {}

    // The line to add, or "" when the module is switched off. A line that
    // would break the header apart (a line break in it) is never added.
    std::string header_get() const {
        std::shared_lock<const Section> guard(*this);
        if (!globals[0].int_value) return "";
        const std::string& line = globals[1].text;
        if (line.find_first_of("\r\n") != std::string::npos) return "";
        return line;
    }
};

ExampleSection* example_section = nullptr;

// Adds the configured line just before the blank line that ends the raw
// header. Returns 0: it never stops the chain.
int example_reqheader(CONNECTION_T*, Filebuf* header) {
    if (!example_section || !header || header->size == 0) return 0;
    std::string line = example_section->header_get();
    if (line.empty()) return 0;
    std::string_view text(header->data, header->size);
    std::size_t end = text.size();
    if (text.ends_with("\r\n"))
        end -= 2;
    else if (text.ends_with("\n"))
        end -= 1;
    // After the terminator is set aside the text normally ends with the
    // last header line's break; without one the new line needs its own.
    bool at_line_start = end > 0 && text[end - 1] == '\n';
    std::string insert = at_line_start ? line + "\r\n" : "\r\n" + line;
    int at = static_cast<int>(end);
    header->Replace(at, at, insert.c_str());
    return 0;
}

}  // namespace

extern "C" bool example_load() {
    if (!example_section) example_section = new ExampleSection();
    processors.Add(example_reqheader, PROC_REQHEADER);
    putlog(LOG_MODULE, "example: request header processor registered");
    return true;
}

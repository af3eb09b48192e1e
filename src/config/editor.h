#pragma once
// The configuration editor: how fields and entries of a section are shown
// on the proxy's own pages (the read-only listing of an entry; the edit
// forms join here), and the HTML escaping every page of the server uses for
// texts it did not write itself.
//
// The display members of Field, FieldVector and Item are declared with
// their classes in section.h and defined in editor.cpp. No locks of their
// own: callers hold the section's lock while an entry is shown.

#include <string>
#include <string_view>

// The entity that stands for `c` in HTML text and attribute values: '"',
// '<', '>' and '&', and with `apostrophe` also '\''. Null when `c` stands
// for itself.
const char* html_entity(char c, bool apostrophe = false);
// Appends `text` to `out` with every such character replaced by its entity.
void html_escape_append(std::string& out, std::string_view text, bool apostrophe = false);
// `text` escaped as above.
std::string html_escape(std::string_view text, bool apostrophe = false);

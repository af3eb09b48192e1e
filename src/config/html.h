#pragma once
// Text made safe for the proxy's own pages: HTML escaping of texts the page
// did not write itself (every page of the server uses it), and
// percent-encoding of a value put into a link's query.
//
// Owns nothing; no locks.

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

// `text` percent-encoded for a value in a link's query: every byte but
// letters, digits, '-', '.', '_' and '~'. The link as a whole still goes
// through html_escape when it is put into a page.
std::string url_component_escape(std::string_view text);

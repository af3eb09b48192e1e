// The configuration editor: the read-only listing of fields and entries on
// the proxy's pages, and HTML escaping.
//
// Owns nothing and takes no locks: callers hold the lock of the section
// whose entry is shown.

#include "config/editor.h"

#include "config/section.h"

const char* html_entity(char c, bool apostrophe) {
    switch (c) {
    case '"': return "&quot;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '\'': return apostrophe ? "&#39;" : nullptr;
    default: return nullptr;
    }
}

void html_escape_append(std::string& out, std::string_view text, bool apostrophe) {
    for (char c : text) {
        if (const char* entity = html_entity(c, apostrophe))
            out += entity;
        else
            out += c;
    }
}

std::string html_escape(std::string_view text, bool apostrophe) {
    std::string out;
    out.reserve(text.size());
    html_escape_append(out, text, apostrophe);
    return out;
}

void Field::display(std::string& body, bool& odd) const {
    if (!enabled) return;
    if (optional ? !active : text.empty()) return;
    body += "<tr class=\"";
    body += odd ? "entryfieldodd" : "entryfieldeven";
    body += "\"><td width=\"20%\">";
    html_escape_append(body, comment);
    body += "</td><td>";
    html_escape_append(body, text);
    body += "</td></tr>\n";
    odd = !odd;
}

void FieldVector::display(std::string& body) const {
    bool odd = false;
    for (const Field& f : *this) f.display(body, odd);
}

void Item::display(std::string& body, bool with_moves) const {
    body += "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n";
    fields.display(body);

    // Section and subsection names come from the schema; escaped all the
    // same, as everything else put into an attribute.
    const std::string where = "config?section=" + html_escape(section) + "&amp;subsection=" + html_escape(subsection);
    const std::string ident = "&amp;id=" + std::to_string(id);
    auto link = [&body](const std::string& href, const char* label) {
        body += "<a href=\"";
        body += href;
        body += "\">";
        body += label;
        body += "</a> ";
    };
    body += "<tr class=\"entrydialogfoot\"><td colspan=\"2\">";
    link(where + "&amp;dialog=show" + ident, "Edit");
    link(where + "&amp;action=delete" + ident, "Delete");
    link(where + "&amp;action=clone" + ident, "Clone");
    if (with_moves) {
        const std::string shift = where + "&amp;action=shift" + ident + "&amp;direction=";
        link(shift + "up", "Up");
        link(shift + "down", "Down");
        link(shift + "top", "Top");
        link(shift + "bottom", "Bottom");
    }
    body += "</td></tr>\n";
}

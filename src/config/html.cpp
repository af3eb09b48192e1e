// HTML escaping and the percent-encoding of link values.

#include "config/html.h"

// Only these five characters map to an entity; every other byte, those above 0x7F included, is
// copied unchanged by the callers below.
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
    // The input length is only a lower bound; each entity adds up to five bytes more.
    out.reserve(text.size());
    html_escape_append(out, text, apostrophe);
    return out;
}

std::string url_component_escape(std::string_view text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Bytes are read unsigned so HEX[c >> 4] indexes 0 to 15: a space gives %20, byte 0xE9 gives
    // %E9.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

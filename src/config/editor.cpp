// The configuration editor: the "/config", "/save" and "/load" pages, the
// read-only listing and the edit forms of fields and entries, reading
// submitted forms back into fields, the entry actions.
//
// Owns nothing. Locks: one section's lock at a time (read side to show,
// write side to change); documentlock only through config_save and
// config_reload, never under a section lock.

#include "config/editor.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "base/connection.h"
#include "base/settings.h"
#include "config/cgi.h"
#include "config/html.h"
#include "config/regexp.h"
#include "config/section.h"
#include "config/xml.h"
#include "log/log.h"

namespace {

// `text` as the body of a single-quoted string of the page's script.
std::string script_string(std::string_view text) {
    // Backslash and both quotes get a backslash and control bytes become "\xNN" (a tab is "\x09"),
    // so the text cannot end the string literal or break the script; other bytes, those above 0x7f
    // among them, pass unchanged.
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\' || c == '\'' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string tooltip_attributes(std::string_view title, std::string_view content) {
    // Three layers: the inner html_escape makes the strings EnterContent receives already-escaped
    // HTML, script_string keeps them inside their single quotes, and the outer html_escape lets
    // the whole call sit in the double-quoted attribute, which the browser decodes once before
    // running it.
    const std::string call = "EnterContent('" + script_string(html_escape(title, true)) + "','" +
                             script_string(html_escape(content, true)) + "'); Activate();";
    return " onmouseover=\"" + html_escape(call, true) + "\" onmouseout=\"deActivate();\"";
}

// --- the read-only listing -------------------------------------------------------

void Field::display(std::string& body, bool& odd) const {
    // Disabled fields never show; an optional field shows only when active, any other only when
    // its text is not empty.
    if (!enabled) return;
    if (optional ? !active : text.empty()) return;
    body += "<tr class=\"";
    body += odd ? "entryfieldodd" : "entryfieldeven";
    body += "\"><td width=\"20%\">";
    html_escape_append(body, comment);
    body += "</td><td>";
    html_escape_append(body, text);
    body += "</td></tr>\n";
    // odd is shared through the reference, so only rows actually written alternate the stripe
    // class.
    odd = !odd;
}

void FieldVector::display(std::string& body) const {
    bool odd = false;
    for (const Field& f : *this) f.display(body, odd);
}

void Item::display(std::string& body, bool with_moves, std::optional<uint32_t> serial) const {
    body += "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n";
    fields.display(body);

    // The whole of where is HTML-escaped, matching the literal "&amp;" joins below, so each href
    // is one valid attribute value.
    const std::string where = html_escape("config?section=" + url_component_escape(section) +
                                          "&subsection=" + url_component_escape(subsection));
    const std::string ident = "&amp;id=" + std::to_string(id);
    // The serial goes only on links that change the section; interface_action refuses any whose
    // serial differs from change_serial(), so a link from an older listing does nothing. Edit
    // carries none because it only opens a form, which gets its own serial.
    const std::string check = serial ? "&amp;serial=" + std::to_string(*serial) : std::string();
    auto link = [&body](const std::string& href, const char* label) {
        body += "<a href=\"";
        body += href;
        body += "\">";
        body += label;
        body += "</a> ";
    };
    body += "<tr class=\"entrydialogfoot\"><td colspan=\"2\">";
    link(where + "&amp;dialog=show" + ident, "Edit");
    link(where + "&amp;action=delete" + ident + check, "Delete");
    link(where + "&amp;action=clone" + ident + check, "Clone");
    // The listing passes with_moves true only when the kind has more than one entry.
    if (with_moves) {
        for (const char* direction : {"up", "down", "top", "bottom"}) {
            std::string label = direction;
            // Capitalizes the first letter: "up" is labelled "Up".
            label[0] = static_cast<char>(label[0] - 'a' + 'A');
            link(where + "&amp;action=shift" + ident + "&amp;direction=" + direction + check, label.c_str());
        }
    }
    body += "</td></tr>\n";
}

bool Item::match(const Regex* name_pattern, const Regex* value_pattern) const {
    // An entry matches when one enabled field passes both patterns at once; a null pattern passes
    // every field, and reg_exec returns 0 on a match. The value pattern is tested against the
    // field's text only.
    for (const Field& f : fields) {
        if (!f.enabled) continue;
        // The listing shows a field by its label, so the label counts as
        // its name too.
        if (name_pattern && reg_exec(name_pattern, f.name) != 0 && reg_exec(name_pattern, f.comment) != 0) continue;
        if (value_pattern && reg_exec(value_pattern, f.text) != 0) continue;
        return true;
    }
    return false;
}

// --- edit forms ------------------------------------------------------------------

namespace {

void option_label(std::string& body, const StringSelect& option) {
    body += "<span";
    body += tooltip_attributes(option.comment, option.desc);
    body += ">";
    html_escape_append(body, option.comment);
    body += "</span>";
}

// Option values are sent, not indexes; inputs_get and option_index map them back. A chosen index
// of -1 or past the end marks no option as selected.
void option_select(std::string& body, const std::string& input, const StringSelectVector& options, int chosen) {
    body += "<select name=\"" + input + "\">";
    for (std::size_t i = 0; i < options.size(); i++) {
        body += "<option value=\"";
        html_escape_append(body, options[i].value);
        body += '"';
        if (static_cast<int>(i) == chosen) body += " selected";
        body += '>';
        html_escape_append(body, options[i].comment);
        body += "</option>";
    }
    body += "</select>";
}

void hidden_input(std::string& body, const char* name, std::string_view value) {
    body += "<input type=\"hidden\" name=\"";
    body += name;
    body += "\" value=\"";
    html_escape_append(body, value);
    body += "\">\n";
}

void error_rows(std::string& body, const std::vector<std::string>& errors) {
    if (errors.empty()) return;
    body += "<tr><td colspan=\"2\"><ul style=\"color: darkred\">\n";
    for (const std::string& e : errors) {
        body += "<li>";
        html_escape_append(body, e);
        body += "</li>\n";
    }
    body += "</ul></td></tr>\n";
}

const char* const SUBMIT_ROW = "<tr class=\"entrydialogfoot\"><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n";

}  // namespace

void Field::dialog_display(std::string& body, const CGIMap& /*parameters*/, int position, bool& odd) const {
    if (!enabled) return;
    // Inputs are named "F<position>", with "_active", "_2" or "_<option value>" suffixes;
    // Field::read rebuilds the same names from the same position, so position must be the field's
    // index in its vector, disabled fields included.
    const std::string input = "F" + std::to_string(position);
    body += "<tr class=\"";
    body += odd ? "entryfieldodd" : "entryfieldeven";
    body += "\"><td width=\"20%\"";
    body += tooltip_attributes(comment, desc);
    body += ">";
    html_escape_append(body, comment);
    body += "</td><td>";
    if (optional) {
        body += "<input type=\"checkbox\" name=\"" + input + "_active\"";
        if (active) body += " checked";
        body += "> active &nbsp;&nbsp;&nbsp;";
    }
    switch (type) {
    case BOOL: {
        // Only "true" or "TRUE" ticks Yes; any other text ticks No. These are the same spellings
        // single_assign accepts.
        const bool yes = text == "true" || text == "TRUE";
        body += "Yes: <input type=\"radio\" name=\"" + input + "\" value=\"true\"" + (yes ? " checked" : "") + ">";
        body += " No: <input type=\"radio\" name=\"" + input + "\" value=\"false\"" + (yes ? "" : " checked") + ">";
        break;
    }
    case STRING_SELECT_ONE:
        for (const StringSelect& option : choices) {
            option_label(body, option);
            body += " <input type=\"radio\" name=\"" + input + "\" value=\"";
            html_escape_append(body, option.value);
            body += '"';
            if (option.selected) body += " checked";
            body += "> ";
        }
        break;
    case STRING_SELECT_MANY:
        body += "<table class=\"checklist\">\n";
        for (const StringSelect& option : choices) {
            body += "<tr><td>";
            option_label(body, option);
            body += "</td><td><input type=\"checkbox\" name=\"";
            // The box has no value attribute, so a browser sends "on" for it when ticked, which is
            // what boxes_read tests for.
            html_escape_append(body, input + "_" + option.value);
            body += '"';
            if (option.selected) body += " checked";
            body += "></td></tr>\n";
        }
        body += "</table>";
        break;
    case STRING_RANGE:
        option_select(body, input, choices, int_value);
        body += "&nbsp;to ";
        option_select(body, input + "_2", choices, int_value2);
        break;
    case INT_RANGE:
        body += "<input type=\"text\" name=\"" + input + "\" size=\"" + std::to_string(width) + "\" value=\"" +
                std::to_string(int_value) + "\"> to <input type=\"text\" name=\"" + input + "_2\" size=\"" +
                std::to_string(width) + "\" value=\"" + std::to_string(int_value2) + "\">";
        break;
    case MULTILINE_STRING:
        body += "<textarea name=\"" + input + "\" cols=\"80\" rows=\"8\" wrap=\"virtual\">";
        html_escape_append(body, text);
        body += "</textarea>";
        break;
    default:
        body += "<input type=\"text\" name=\"" + input + "\" value=\"";
        html_escape_append(body, text);
        body += "\" size=\"" + std::to_string(width) + "\">";
        break;
    }
    body += "</td></tr>\n";
    odd = !odd;
}

void FieldVector::dialog_display(std::string& body, const CGIMap& parameters) const {
    bool odd = false;
    // The index, not a count of the fields shown, names the inputs, so a disabled field leaves a
    // gap that read skips the same way.
    for (std::size_t i = 0; i < size(); i++) (*this)[i].dialog_display(body, parameters, static_cast<int>(i), odd);
}

// --- reading forms -----------------------------------------------------------------

namespace {

bool has_control(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The index of the first option whose value is `text`; ConfigError when
// there is none.
int option_index(const StringSelectVector& options, std::string_view text) {
    for (std::size_t i = 0; i < options.size(); i++)
        if (options[i].value == text) return static_cast<int>(i);
    throw ConfigError();
}

// A multiple choice from its boxes `input`_<option>: a box that is not
// ticked is not sent, so every option not sent is off.
void boxes_read(Field& f, const CGIMap& parameters, const std::string& input) {
    // Absence cannot be told from an unticked box, so a form without these boxes clears the field.
    // Worked example: options a, b, c with a and c ticked give text "a,c", strings {a, c} and
    // int_value 5 (bits 0 and 2).
    f.text.clear();
    f.strings.clear();
    f.int_value = 0;
    for (std::size_t i = 0; i < f.choices.size(); i++) {
        f.choices[i].selected = parameters.get(input + "_" + f.choices[i].value) == "on";
        if (!f.choices[i].selected) continue;
        f.int_value |= static_cast<int>(1u << (i % 32));
        f.strings.push_back(f.choices[i].value);
        if (!f.text.empty()) f.text += ',';
        f.text += f.choices[i].value;
    }
}

// The submitted text of a field into `first` (and of a pair's second half
// into `second`). False when the form has none of its inputs: the field
// keeps its value. Of a pair, the missing half is its current value.
bool inputs_get(const Field& f, const CGIMap& parameters, const std::string& input, std::string& first,
                std::string& second) {
    const bool pair = f.type == Field::STRING_RANGE || f.type == Field::INT_RANGE;
    const std::string second_input = input + "_2";
    // A field none of whose inputs came is left untouched, so a form may carry only some of the
    // fields.
    if (!parameters.has(input) && !(pair && parameters.has(second_input))) return false;
    if (f.type == Field::STRING_RANGE) {
        // When a range is sent by halves, the missing half is rebuilt from the current index; an
        // index outside the choices gives an empty text, which option_index refuses unless some
        // option's value is empty.
        auto current = [&f](int i) {
            return i >= 0 && i < static_cast<int>(f.choices.size()) ? f.choices[i].value : std::string();
        };
        first = parameters.has(input) ? parameters.get(input) : current(f.int_value);
        second = parameters.has(second_input) ? parameters.get(second_input) : current(f.int_value2);
    } else if (f.type == Field::INT_RANGE) {
        // Example: with int_value 1 and only "F3_2" = "10" sent, first is "1" and second is "10".
        first = parameters.has(input) ? parameters.get(input) : std::to_string(f.int_value);
        second = parameters.has(second_input) ? parameters.get(second_input) : std::to_string(f.int_value2);
    } else {
        first = parameters.get(input);
    }
    return true;
}

// The value of a field of one input from its text. ConfigError, with the
// text set, when its type refuses it.
void single_assign(Field& f, const std::string& first) {
    // Each case sets text before converting, so when a conversion throws, the field still holds
    // what was sent.
    switch (f.type) {
    case Field::INT:
        f.text = first;
        f.int_value = string_to_int(first);
        break;
    case Field::UINT:
        f.text = first;
        f.uint_value = string_to_uint(first);
        break;
    case Field::DOUBLE:
        f.text = first;
        f.double_value = string_to_double(first);
        break;
    case Field::FILE_SIZE:
        f.text = first;
        f.uint_value = string_to_filesize(first);
        break;
    case Field::LONG_FILE_SIZE:
        f.text = first;
        f.long_value = string_to_longfilesize(first);
        break;
    case Field::BOOL:
        // Only what the configuration file accepts back, or the next start
        // would stop at this value.
        f.text = first;
        // Only the four spellings the configuration file accepts back; "yes" or "1" throws
        // ConfigError.
        if (first == "true" || first == "TRUE")
            f.int_value = 1;
        else if (first == "false" || first == "FALSE")
            f.int_value = 0;
        else
            throw ConfigError();
        break;
    case Field::STRING: f.text = first; break;
    case Field::MULTILINE_STRING:
        f.strings.clear();
        f.text = first;
        break;
    case Field::STRING_LIST:
        f.text = first;
        f.strings = StringList(first, ",");
        break;
    case Field::IP_RANGE_LIST:
        f.text = first;
        f.ip_ranges = IpRangeList(first);
        break;
    case Field::PORT_RANGE_LIST:
        f.text = first;
        f.ports = PortRangeList(first);
        break;
    // Choice and pair types are read by choice_assign and boxes_read; any other type is left
    // unchanged.
    default: break;
    }
}

// The value of a single choice or a pair from its texts. ConfigError, with
// the text set, for an option that is not one of the field's or a number
// out of the field's range.
void choice_assign(Field& f, const std::string& first, const std::string& second) {
    switch (f.type) {
    case Field::STRING_SELECT_ONE: {
        f.text = first;
        // option_index throws before reset, so a value that is no option leaves the selections as
        // they were.
        const int chosen = option_index(f.choices, first);
        f.choices.reset();
        f.choices[chosen].selected = true;
        f.int_value = chosen;
        break;
    }
    case Field::STRING_RANGE: {
        // The text is "low,high", for example "b,d"; both halves must be option values, or
        // option_index throws.
        f.text = first + "," + second;
        const int low = option_index(f.choices, first);
        const int high = option_index(f.choices, second);
        f.choices.reset();
        f.choices[low].selected = true;
        f.choices[high].selected = true;
        f.int_value = low;
        f.int_value2 = high;
        break;
    }
    case Field::INT_RANGE: {
        f.text = first + "," + second;
        const int low = string_to_int(first);
        const int high = string_to_int(second);
        // Both bounds must lie within [range_min, range_max]: with range 0..100, "5" and "200"
        // throw, with text already "5,200".
        if (low < f.range_min || low > f.range_max || high < f.range_min || high > f.range_max) throw ConfigError();
        f.int_value = low;
        f.int_value2 = high;
        break;
    }
    default: break;
    }
}

}  // namespace

void Field::read(const CGIMap& parameters, int position) {
    // Disabled fields keep their value whatever the form holds.
    if (!enabled) return;
    const std::string input = "F" + std::to_string(position);
    // Boxes that are not ticked are not sent: their absence is the answer.
    if (optional) {
        // An unticked or missing "_active" box sets active false and returns, so the stored value
        // stays for when the field is ticked again.
        active = parameters.get(input + "_active") == "on";
        if (!active) return;
    }
    if (type == STRING_SELECT_MANY) {
        boxes_read(*this, parameters, input);
        return;
    }
    std::string first, second;
    if (!inputs_get(*this, parameters, input, first, second)) return;
    // The control check comes before any conversion; multiline text is exempt because its line
    // breaks are control characters.
    if (type != MULTILINE_STRING && (has_control(first) || has_control(second))) {
        const bool pair = type == STRING_RANGE || type == INT_RANGE;
        // The text shows what was sent, a pair's halves joined with a comma as choice_assign would
        // join them.
        text = pair ? first + "," + second : first;
        throw ControlCharacters();
    }
    if (type == STRING_SELECT_ONE || type == STRING_RANGE || type == INT_RANGE)
        choice_assign(*this, first, second);
    else
        single_assign(*this, first);
}

StringList FieldVector::read(const CGIMap& parameters) {
    StringList errors;
    // Every field is read even after one fails, so a form reports all its bad fields at once;
    // interface_action keeps the vector only when the list comes back empty.
    for (std::size_t i = 0; i < size(); i++) {
        Field& f = (*this)[i];
        try {
            f.read(parameters, static_cast<int>(i));
        } catch (const ControlCharacters&) {
            // Each message combines the field's label with nature(), the kind of value it takes.
            errors.push_back(f.comment + " must be " + f.nature() + " without control characters");
        } catch (const ConfigError&) {
            errors.push_back(f.comment + " must be " + f.nature());
        }
    }
    return errors;
}

// --- sections ----------------------------------------------------------------------

namespace {

const char* const NO_ENTRY = "Entry ID doesn't exist";
const char* const BAD_PATTERN = "The search pattern is not a valid regular expression";
// interface_action compares the first error with this text to log a shorter outcome.
const char* const STALE_FORM =
    "This form is out of date: the section has changed since it was shown, or the form was sent twice. "
    "Nothing was changed; open the section again and repeat the change.";

// The administrator as the security log names them.
std::string who(const CONNECTION_T* c) {
    // A login name wins over the connection's username; no connection or no name shows "-".
    if (!c) return "[IP: -] -";
    const std::string& user = !c->login_user.empty() ? c->login_user : c->username;
    return "[IP: " + c->ip + "] " + (user.empty() ? std::string("-") : user);
}

// Writes one line of the security log; control characters in what the
// client sent become '?', so that no line can forge another.
void security_log(bool ok, std::string line) {
    // Covers the whole line, including the action names, kinds and ids taken from the form.
    for (char& ch : line)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    // Refused or failed changes are logged as warnings as well.
    putlog(ok ? LOG_SECURITY : LOG_SECURITY | LOG_WARNING, "%s", line.c_str());
}

// An entry id: decimal digits only, within int.
bool parse_id(const std::string& text, int& id) {
    // At most nine digits keep n within int (999999999 at most); signs, spaces and an empty text
    // are refused, while "0012" reads as 12.
    if (text.empty() || text.size() > 9) return false;
    int n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + (ch - '0');
    }
    id = n;
    return true;
}

std::string section_href(const std::string& section, const std::string& subsection) {
    std::string href = "config?section=" + url_component_escape(section);
    if (!subsection.empty()) href += "&subsection=" + url_component_escape(subsection);
    // Escaped last, so the "&" between parameters becomes "&amp;", like the joins callers append.
    return html_escape(href);
}

RegexPtr search_pattern(const std::string& text, bool& bad) {
    // An empty text sets no condition. bad is only ever set, never cleared, so after two calls it
    // reports a failure in either.
    if (text.empty()) return nullptr;
    RegexPtr pattern(reg_compile(text.c_str(), REG_FLAG_ICASE));
    if (!pattern) bad = true;
    return pattern;
}

}  // namespace

void Section::interface(std::string& body, const CGIMap& parameters, CONNECTION_T* /*connection*/,
                        const StringList& errors) {
    const std::string& matchname = parameters.get("matchname");
    const std::string& matchvalue = parameters.get("matchvalue");
    const bool search = !matchname.empty() || !matchvalue.empty();
    bool bad = false;
    // Compiled before the lock is taken, so compiling keeps no writer waiting.
    RegexPtr name_pattern = search_pattern(matchname, bad);
    RegexPtr value_pattern = search_pattern(matchvalue, bad);

    std::string out;
    int matches = 0;
    {
        // Shared side: listing does not block other readers, and the serial read here matches
        // every form and link built under the same lock.
        std::shared_lock<const Section> guard(*this);
        const std::string serial = std::to_string(change_serial());
        out += "<table class=\"sectiondesc\"><tr><td><b>";
        html_escape_append(out, name);
        out += " section</b></td></tr>\n<tr><td>";
        html_escape_append(out, desc);
        out += "</td></tr></table>\n";

        // Searches leave out the globals form; errors from a refused global change still show, in
        // that form or on their own.
        if (!globals.empty() && !search) {
            out += "<form action=\"config\" method=\"POST\">\n";
            hidden_input(out, "section", name);
            hidden_input(out, "action", "global");
            hidden_input(out, "serial", serial);
            out += "<table class=\"entryeditdialog\">\n";
            error_rows(out, errors);
            out += "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n";
            globals.dialog_display(out, parameters);
            out += SUBMIT_ROW;
            out += "</table>\n</form>\n";
        } else if (!errors.empty()) {
            out += "<table class=\"entryeditdialog\">\n";
            error_rows(out, errors);
            out += "</table>\n";
        }
        if (bad) {
            // Nothing can match a pattern that does not compile.
            out += "<table class=\"entryeditdialog\">\n";
            error_rows(out, {BAD_PATTERN});
            out += "</table>\n";
        }

        for (const Subsection& sub : subsections) {
            if (!sub.enabled) continue;
            std::string entries;
            for (const Item& item : sub.items) {
                // With a bad pattern no entry is listed at all; the error table above says why.
                if (bad || (search && !item.match(name_pattern.get(), value_pattern.get()))) continue;
                entries += "<table class=\"entrydialog\">\n";
                // Moves are offered only with more than one entry, since a lone entry has nowhere
                // to move.
                item.display(entries, sub.items.size() > 1, change_serial());
                entries += "</table>\n";
                matches++;
            }
            // A search shows only the kinds of entry with a match.
            if (search && entries.empty()) continue;
            out += "<table class=\"subsectionheader\"><tr class=\"listhead\"><td";
            out += tooltip_attributes(sub.comment, sub.desc);
            out += ">";
            html_escape_append(out, sub.comment);
            out += "</td><td align=\"right\"><a href=\"" + section_href(name, sub.name) +
                   "&amp;dialog=show\">Add</a></td></tr></table>\n";
            out += entries;
        }
    }
    // Searching the whole configuration shows only the sections with a match.
    if (search && matches == 0 && errors.empty() && parameters.get("section").empty()) return;
    // The page is built in out and appended only here, so a section with no match in a
    // configuration-wide search adds nothing; a search within one named section still shows its
    // description.
    body += out;
}

void Section::interface_dialog(std::string& body, const CGIMap& parameters, CONNECTION_T* /*connection*/,
                               const StringList& errors) {
    std::shared_lock<const Section> guard(*this);
    // A dialog needs a kind of entry; an unknown name yields an error and a back link instead of a
    // form.
    const std::string& wanted = parameters.get("subsection");
    Subsection* sub = subsection_get(wanted);
    const std::string back = "<p><a href=\"" + section_href(name, "") + "\">Back to the section</a></p>\n";
    if (!sub) {
        putlog(LOG_ERROR | LOG_REQUEST, "interface: Bad Request");
        body += "<table class=\"entryeditdialog\">\n";
        error_rows(body, {"Section " + name + " has no kind of entry named \"" + wanted + "\""});
        body += "</table>\n" + back;
        return;
    }
    // A disabled kind gives an empty body.
    if (!sub->enabled) return;

    const Item* item = nullptr;
    const std::string& id_text = parameters.get("id");
    if (!id_text.empty()) {
        int id = 0;
        try {
            // Any ConfigError here gives the same NO_ENTRY answer: an id that is not plain digits,
            // one item_get raises, or an entry of another kind.
            if (!parse_id(id_text, id)) throw ConfigError();
            item = item_get(id);
            if (item->subsection != sub->name) throw ConfigError();
        } catch (const ConfigError&) {
            putlog(LOG_ERROR | LOG_REQUEST, "interface: Bad Request");
            body += "<table class=\"entryeditdialog\">\n";
            error_rows(body, {NO_ENTRY});
            body += "</table>\n" + back;
            return;
        }
    }

    // After a refused add or edit, the errors and a back link replace the form; the submitted
    // values are not shown again.
    if (!errors.empty()) {
        body += "<table class=\"entryeditdialog\">\n";
        error_rows(body, errors);
        body += "</table>\n" + back;
        return;
    }
    body += "<form action=\"config\" method=\"POST\">\n";
    hidden_input(body, "section", name);
    hidden_input(body, "subsection", sub->name);
    // With an id the form edits that entry; otherwise it adds one, filled from the kind's default
    // fields.
    hidden_input(body, "action", item ? "edit" : "add");
    if (item) hidden_input(body, "id", std::to_string(item->id));
    // The serial read under this lock lets interface_action refuse the form if anything changed in
    // between.
    hidden_input(body, "serial", std::to_string(change_serial()));
    body += "<table class=\"entryeditdialog\">\n<tr class=\"listhead\"><td colspan=\"2\">";
    body += item ? "Edit: " : "New: ";
    html_escape_append(body, sub->comment);
    body += "</td></tr>\n<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n";
    (item ? item->fields : sub->fields).dialog_display(body, parameters);
    body += SUBMIT_ROW;
    body += "</table>\n</form>\n";
}

StringList Section::interface_action(const CGIMap& parameters, CONNECTION_T* connection) {
    const std::string& action = parameters.get("action");
    // Without an action there is nothing to do and nothing is logged.
    if (action.empty()) return {};
    const std::string& wanted = parameters.get("subsection");
    const std::string& id_text = parameters.get("id");

    StringList errors;
    std::string what = action;
    std::string outcome;
    {
        // The write side is held for every check and for the change, so the serial compared and
        // the entries changed belong to one state; the security log is written after release.
        std::unique_lock<const Section> guard(*this);
        if (!wanted.empty()) what += " in " + wanted;
        if (!id_text.empty()) what += " of entry " + id_text;
        if (action == "shift") what += " " + parameters.get("direction");

        // Checks run in this order: a kind that does not exist, a disabled kind, a stale serial,
        // then the action itself; a stale form never changes anything.
        Subsection* sub = wanted.empty() ? nullptr : subsection_get(wanted);
        bool changed = false;
        if (!wanted.empty() && !sub) {
            errors.push_back("Section " + name + " has no kind of entry named \"" + wanted + "\"");
        } else if (sub && !sub->enabled) {
            outcome = "ignored: entries of this kind are disabled";
        } else if (parameters.get("serial") != std::to_string(change_serial())) {
            errors.push_back(STALE_FORM);
        } else if (action == "global") {
            // Read into a copy and committed only without errors, so a form with one bad field
            // changes none.
            FieldVector copy = globals;
            errors = copy.read(parameters);
            if (errors.empty()) {
                globals = std::move(copy);
                changed = true;
            }
        } else if (action == "add") {
            if (!sub) {
                errors.push_back("No kind of entry was given to add to");
            } else {
                // A new entry is made from the kind's fields; its id is read before the move into
                // the list.
                Item item(*sub);
                errors = item.read(parameters);
                if (errors.empty()) {
                    outcome = "new entry " + std::to_string(item.id);
                    sub->items.push_back(std::move(item));
                    changed = true;
                }
            }
        } else if (action == "edit" || action == "delete" || action == "clone" || action == "shift") {
            int id = 0;
            std::pair<Subsection*, std::list<Item>::iterator> found{nullptr, {}};
            try {
                // parse_id failing and item_iterator_get throwing both leave found.first null, so
                // both report NO_ENTRY.
                if (!parse_id(id_text, id)) throw ConfigError();
                found = item_iterator_get(id);
            } catch (const ConfigError&) {
                found.first = nullptr;
            }
            if (!found.first) {
                errors.push_back(NO_ENTRY);
            } else if (!found.first->enabled) {
                outcome = "ignored: entries of this kind are disabled";
            } else {
                std::list<Item>& items = found.first->items;
                const auto it = found.second;
                if (action == "edit") {
                    FieldVector copy = it->fields;
                    errors = copy.read(parameters);
                    if (errors.empty()) {
                        it->fields = std::move(copy);
                        changed = true;
                    }
                } else if (action == "delete") {
                    items.erase(it);
                    changed = true;
                } else if (action == "clone") {
                    // The copy is inserted before the original, so it appears just above it.
                    const auto copy = items.insert(it, *it);
                    outcome = "new entry " + std::to_string(copy->id);
                    changed = true;
                } else {
                    // Moves relink the entry: it keeps its id.
                    const std::string& direction = parameters.get("direction");
                    // Worked example: in A B C, "down" on B splices C before B, giving A C B; "up"
                    // on B splices B before A, giving B A C.
                    const auto next = std::next(it);
                    if (direction == "up") {
                        if (it != items.begin()) items.splice(std::prev(it), items, it), changed = true;
                    } else if (direction == "down") {
                        if (next != items.end()) items.splice(it, items, next), changed = true;
                    } else if (direction == "top") {
                        if (it != items.begin()) items.splice(items.begin(), items, it), changed = true;
                    } else if (direction == "bottom") {
                        if (next != items.end()) items.splice(items.end(), items, it), changed = true;
                    } else {
                        errors.push_back("Unknown direction \"" + direction + "\"");
                    }
                    // When the entry is already at the edge in that direction, nothing changes,
                    // the serial is kept and the outcome says so.
                    if (errors.empty() && !changed) outcome = "nothing to move";
                }
            }
        } else {
            errors.push_back("Unknown action \"" + action + "\"");
        }

        if (changed) {
            // Only a change republishes: update() rebuilds what the section derives from its
            // fields, and raising the serial makes every form and link shown earlier stale.
            update();
            change_serial_++;
            config_changed();
            outcome = outcome.empty() ? "done" : "done, " + outcome;
        }
    }

    if (!errors.empty()) {
        // Only the first error is quoted, with a count of the rest; the stale-form text is
        // shortened.
        outcome = errors.front() == STALE_FORM ? std::string("refused: the form is out of date")
                                               : "refused: " + errors.front();
        if (errors.size() > 1) outcome += " (and " + std::to_string(errors.size() - 1) + " more)";
    }
    // Logged outside the section lock, for success and refusal alike.
    security_log(errors.empty(), who(connection) + ": web interface: " + what + ", section " + name + ": " + outcome);
    return errors;
}

// --- the pages --------------------------------------------------------------------------

namespace {

Section* section_find(const std::string& wanted) {
    // Only sections registered in Section::map can be named.
    auto it = Section::map.find(wanted);
    return it == Section::map.end() ? nullptr : it->second;
}

void no_such_section(std::string& body, const std::string& wanted) {
    putlog(LOG_ERROR | LOG_REQUEST, "interface: Bad Request");
    body += "<table class=\"entryeditdialog\">\n";
    error_rows(body, {"There is no section named \"" + wanted + "\""});
    body += "</table>\n";
}

void result_table(std::string& body, bool ok, const char* done, const char* failed, const std::string& why) {
    body += "<table class=\"bigdialog\">\n<tr><td>";
    body += ok ? done : failed;
    body += "</td></tr>\n";
    // The reason appears only on failure.
    if (!ok && !why.empty()) {
        body += "<tr><td>";
        html_escape_append(body, why);
        body += "</td></tr>\n";
    }
    body += "</table>\n";
}

void text_row(std::string& body, const char* label, const char* name, const std::string& value, int size) {
    body += "<tr><td>";
    body += label;
    body += "</td><td><input type=\"text\" name=\"";
    body += name;
    body += "\" size=\"" + std::to_string(size) + "\" value=\"";
    html_escape_append(body, value);
    body += "\"></td></tr>\n";
}

}  // namespace

bool interface_page_config(std::string& body, CGIMap& parameters, CONNECTION_T* c) {
    const std::string& wanted = parameters.get("section");
    body += "<form action=\"config\" method=\"POST\">\n<table class=\"bigdialog\">\n"
            "<tr class=\"listhead\"><td>Select a Section to Configure</td></tr>\n"
            "<tr><td><select name=\"section\">\n<option value=\"\">Select a section</option>\n";
    // Options follow the map's order, and the current section stays selected.
    for (const auto& [name, section] : Section::map) {
        body += "<option value=\"";
        html_escape_append(body, name);
        body += '"';
        if (name == wanted) body += " selected";
        body += '>';
        html_escape_append(body, section->comment_get());
        body += "</option>\n";
    }
    body += "</select> <input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n";

    body += "<form action=\"config\" method=\"POST\">\n";
    // The search form carries the chosen section, so a search with one selected stays within it.
    hidden_input(body, "section", wanted);
    body += "<table class=\"bigdialog\">\n<tr class=\"listhead\"><td colspan=\"2\">Search entries</td></tr>\n";
    text_row(body, "Option:", "matchname", parameters.get("matchname"), 20);
    text_row(body, "Value:", "matchvalue", parameters.get("matchvalue"), 20);
    body += SUBMIT_ROW;
    body += "</table>\n</form>\n";

    Section* section = section_find(wanted);
    // A dialog parameter wins over everything else; otherwise a named section runs its action, if
    // any, before its listing.
    if (!parameters.get("dialog").empty()) {
        if (!section)
            no_such_section(body, wanted);
        else
            section->interface_dialog(body, parameters, c, {});
    } else if (!wanted.empty()) {
        if (!section) {
            no_such_section(body, wanted);
        } else if (!parameters.get("action").empty()) {
            StringList errors = section->interface_action(parameters, c);
            // A refused change to an entry shows that entry's dialog with the errors; a refused
            // global change shows the listing with them.
            if (!errors.empty() && !parameters.get("subsection").empty())
                section->interface_dialog(body, parameters, c, errors);
            else
                section->interface(body, parameters, c, errors);
        } else {
            section->interface(body, parameters, c, {});
        }
    } else if (!parameters.get("matchname").empty() || !parameters.get("matchvalue").empty()) {
        // A pattern that does not compile is said once, not per section.
        bool bad = false;
        search_pattern(parameters.get("matchname"), bad);
        search_pattern(parameters.get("matchvalue"), bad);
        if (bad) {
            body += "<table class=\"entryeditdialog\">\n";
            error_rows(body, {BAD_PATTERN});
            body += "</table>\n";
        } else {
            // Each section decides for itself whether it has a match to show.
            for (const auto& [name, s] : Section::map) s->interface(body, parameters, c, {});
        }
    }
    // Returns true in every case; failures are reported in the page.
    return true;
}

bool interface_page_save(std::string& body, CGIMap& parameters, CONNECTION_T* c) {
    const std::string& filename = parameters.get("filename");
    // Without a file name the page is only the form, prefilled with the current configuration
    // file.
    if (filename.empty()) {
        body += "<form action=\"save\" method=\"POST\">\n<table class=\"bigdialog\">\n"
                "<tr class=\"listhead\"><td colspan=\"2\">Save settings</td></tr>\n";
        text_row(body, "File:", "filename", configfile, 80);
        body += SUBMIT_ROW;
        body += "</table>\n</form>\n";
        return true;
    }
    std::string why;
    bool ok = false;
    // config_save_target either gives the file to write or fills why; writing is tried only when
    // there is a target.
    std::optional<std::string> target = config_save_target(filename, why);
    if (target) {
        ok = config_save(*target);
        if (!ok) why = "writing " + *target + " failed (the error log says why)";
    }
    result_table(body, ok, "File saved", "Saved failed", why);
    // The log names the resolved target when there is one, otherwise the name as sent.
    security_log(ok, who(c) + ": web interface: save to " + (target ? *target : filename) + ": " +
                         (ok ? std::string("done") : "failed: " + why));
    return true;
}

bool interface_page_load(std::string& body, CGIMap& parameters, CONNECTION_T* c) {
    const std::string& filename = parameters.get("filename");
    if (filename.empty()) {
        body += "<form action=\"load\" method=\"POST\">\n<table class=\"bigdialog\">\n"
                "<tr class=\"listhead\"><td colspan=\"2\">Load settings</td></tr>\n";
        text_row(body, "File or URL:", "filename", configfile, 80);
        body += "<tr><td>Overwrite:</td><td>Yes: <input type=\"radio\" name=\"overwrite\" value=\"yes\" checked> "
                "No: <input type=\"radio\" name=\"overwrite\" value=\"no\"></td></tr>\n";
        body += SUBMIT_ROW;
        body += "</table>\n</form>\n";
        return true;
    }
    // Only "no" appends; any other value, or none, replaces entries.
    const int replace = parameters.get("overwrite") == "no" ? 0 : 1;
    std::string why;
    const bool ok = config_reload(replace, filename, why);
    result_table(body, ok, "File loaded", "Load failed", why);
    // The log names the source through config_source_for_log, not the raw parameter.
    security_log(ok, who(c) + ": web interface: load from " + config_source_for_log(filename) +
                         (replace ? " (replacing entries)" : " (appending entries)") + ": " +
                         (ok ? std::string("done") : "failed: " + why));
    return true;
}

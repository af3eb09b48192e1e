// The header filter: its entries, the filtered list of a request or a
// response, and the checks of the entries at load.
//
// Owns: the section's entry lists (an immutable snapshot, replaced whole by
// update()) and the process-wide section pointer (written once at
// start-up).

#include "policy/headerfilter.h"

#include <cctype>
#include <mutex>

#include "base/connection.h"
#include "http/content_filters.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "log/log.h"
#include "log/logentry.h"

HeaderSection* header_section = nullptr;

static_assert(HEADER_APPLY_CLIENT == HEADER_FILTER_REQUEST && HEADER_APPLY_SERVER == HEADER_FILTER_RESPONSE);

namespace {

// Field positions of an entry, and of the globals, with the names and
// types the schema must give them.
enum : std::size_t { H_ENABLED, H_COMMENT, H_LDAPPROFILES, H_PROFILES, H_NAME, H_VALUE, H_APPLYTO };
enum : std::size_t { G_ENABLED, G_ALLOWFIRST };
// The options of "applyto": bit i is option i.
constexpr std::string_view APPLYTO_OPTIONS[] = {"client", "server"};
constexpr FieldSpec ENTRY_FIELDS[] = {
    {H_ENABLED, "enabled", Field::BOOL},
    {H_COMMENT, "comment", Field::STRING},
    {H_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {H_PROFILES, "profiles", Field::STRING_LIST},
    {H_NAME, "name", Field::STRING},
    {H_VALUE, "value", Field::STRING},
    {H_APPLYTO, "applyto", Field::STRING_SELECT_MANY, APPLYTO_OPTIONS},
};
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_ALLOWFIRST, "allowfirst", Field::BOOL},
};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// Lines that frame the message or the connection, and the two the proxy
// reads itself.
constexpr std::string_view KEPT_NAMES[] = {
    "Host",    "Content-Length", "Transfer-Encoding", "Connection",   "Proxy-Connection",
    "Keep-Alive", "TE",          "Upgrade",           "Content-Type", "Content-Encoding",
};

HeaderEntry entry_from(const Item& item, bool insert) {
    const FieldVector& f = item.fields;
    HeaderEntry e;
    e.common = EntryProfiles::from_fields(f, H_ENABLED, H_COMMENT, H_LDAPPROFILES, H_PROFILES);
    if (insert) {
        e.insert_name = f[H_NAME].text;
        e.insert_value = f[H_VALUE].text;
    } else {
        e.name = Pattern(f[H_NAME].text);
        e.literal_name = pattern_literal(f[H_NAME].text);
        e.value = Pattern(f[H_VALUE].text);
    }
    e.applyto = static_cast<uint32_t>(f[H_APPLYTO].int_value);
    return e;
}

// RFC 9110 5.6.2: tchar.
bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (char ch : name) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
    }
    return true;
}

// A value that could end the line or hide bytes in it: CR, LF, NUL and the
// other control characters (the tab aside).
bool has_control(std::string_view value) {
    for (char ch : value) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if ((u < 0x20 && ch != '\t') || u == 0x7f) return true;
    }
    return false;
}

// Why an insert entry cannot be used, or null when it can.
const char* insert_fault(const HeaderEntry& e) {
    if (!is_token(e.insert_name)) return "its name is not a header name";
    if (header_filter_keeps(e.insert_name)) return "the proxy writes that line itself";
    if (has_control(e.insert_value)) return "its value holds a control character";
    return nullptr;
}

// The first name the filter keeps that a deny entry's name pattern
// matches, or null.
const std::string_view* kept_name_matched(const HeaderEntry& e) {
    if (!e.name.set()) return nullptr;
    for (const std::string_view& name : KEPT_NAMES)
        if (e.name.matches(std::string(name))) return &name;
    return nullptr;
}

const char* side_name(uint32_t which) { return which == HEADER_APPLY_CLIENT ? "client" : "server"; }

HEADER* message(CONNECTION_T* c, uint32_t which) {
    return which == HEADER_APPLY_CLIENT ? c->request.get() : c->response;
}

}  // namespace

bool header_filter_keeps(std::string_view name) {
    for (std::string_view kept : KEPT_NAMES)
        if (iequals(name, kept)) return true;
    return false;
}

HeaderSection::HeaderSection() : Section("header-filtering", 0) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"allow", "deny", "insert"});
    entries_expect("allow", ENTRY_FIELDS);
    entries_expect("deny", ENTRY_FIELDS);
    entries_expect("insert", ENTRY_FIELDS);
    std::unique_lock<const Section> guard(*this);
    update();
}

void HeaderSection::update() {
    auto config = std::make_shared<HeaderFilterConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    config->allowfirst = globals[G_ALLOWFIRST].int_value != 0;
    for (const Item& item : subsections[0].items) config->allow.push_back(entry_from(item, false));
    for (const Item& item : subsections[1].items) {
        HeaderEntry e = entry_from(item, false);
        // The lines that are never removed stay whatever the entry says; it
        // goes on applying to every other line.
        if (const std::string_view* kept = kept_name_matched(e))
            putlog(LOG_ERROR | LOG_HEADER,
                   "header filter: deny entry \"%s\" (name %s) would remove %.*s, which is never removed: the entry "
                   "is ignored for it",
                   log_field(e.common.comment, LOG_FIELD_QUOTED).c_str(),
                   log_field(e.name.text(), LOG_FIELD_PLAIN).c_str(), static_cast<int>(kept->size()), kept->data());
        config->deny.push_back(std::move(e));
    }
    for (const Item& item : subsections[2].items) {
        HeaderEntry e = entry_from(item, true);
        // Nothing to add: not an error, the entry adds nothing.
        if (e.insert_name.empty() || e.insert_value.empty()) continue;
        if (const char* fault = insert_fault(e)) {
            putlog(LOG_ERROR | LOG_HEADER, "header filter: insert entry \"%s\" (%s: %s) refused: %s",
                   log_field(e.common.comment, LOG_FIELD_QUOTED).c_str(),
                   log_field(e.insert_name, LOG_FIELD_PLAIN).c_str(),
                   log_field(e.insert_value, LOG_FIELD_PLAIN).c_str(), fault);
            continue;
        }
        config->insert.push_back(std::move(e));
    }
    auto index = [](PatternIndex& out, const std::vector<HeaderEntry>& list) {
        out.build(list.size(), [&list](std::size_t i) { return std::string_view(list[i].name.text()); });
    };
    index(config->allow_index, config->allow);
    index(config->deny_index, config->deny);
    config_.replace(std::move(config));
}

bool HeaderFilterConfig::active(const CONNECTION_T* c) const {
    // Deny first with nothing to deny or add leaves every line as it is.
    if (!allowfirst && deny.empty() && insert.empty()) return false;
    return enabled && !(c->bypass & BYPASS_HEADER);
}

HeaderFilterResult HeaderFilterConfig::filter(const CONNECTION_T* c, const HEADER& h, uint32_t which) const {
    HeaderFilterResult r;
    auto candidate = [c, which](const HeaderEntry& e) { return (e.applyto & which) && e.common.applies(c); };
    // The verdicts first, without copying a line: most messages lose none.
    thread_local std::vector<char> keep;
    keep.assign(h.headers.size(), 1);
    bool removed = false;
    for (std::size_t n = 0; n < h.headers.size(); n++) {
        const HTTP_HEADER& line = h.headers[n];
        // An entry with a literal name comes out of the index only for a
        // line of that name.
        auto found = [&](const std::vector<HeaderEntry>& list, const PatternIndex& index) {
            return index.first(line.name, [&](std::size_t i) {
                const HeaderEntry& e = list[i];
                if (!candidate(e)) return false;
                if (e.literal_name.empty() && e.name.set() && !e.name.matches(line.name)) return false;
                return !e.value.set() || e.value.matches(line.value);
            }) >= 0;
        };
        // The allow/deny evaluation: allow first keeps a line an allow entry
        // names and no deny entry does; deny first keeps it unless a deny
        // entry names it and no allow entry does.
        const bool kept = allowfirst ? found(allow, allow_index) && !found(deny, deny_index)
                                     : !found(deny, deny_index) || found(allow, allow_index);
        // Framing and the lines the proxy reads stay whatever the lists say
        // (asked last: most lines are kept before it matters).
        if (!kept && !header_filter_keeps(line.name)) {
            keep[n] = 0;
            removed = true;
        }
    }
    for (const HeaderEntry& e : insert)
        if (candidate(e)) r.inserted.push_back(&e);
    if (!removed && r.inserted.empty()) {
        r.unchanged = true;
        return r;
    }
    r.lines.reserve(h.headers.size() + r.inserted.size());
    for (std::size_t n = 0; n < h.headers.size(); n++) (keep[n] ? r.lines : r.removed).push_back(h.headers[n]);
    for (const HeaderEntry* e : r.inserted) r.lines.push_back({1, e->insert_name, e->insert_value});
    return r;
}

void HeaderSection::apply(CONNECTION_T* c, uint32_t which) {
    HEADER* h = message(c, which);
    if (!h) return;
    const std::shared_ptr<const HeaderFilterConfig> config = config_.get();
    if (!config->active(c)) return;
    HeaderFilterResult r = config->filter(c, *h, which);
    if (r.unchanged) {
        // Afresh each time: what an earlier run left goes.
        h->icap_headers.clear();
        h->flags &= ~HDR_ALTLIST;
        return;
    }
    const char* side = side_name(which);
    for (const HTTP_HEADER& line : r.removed) {
        // A parsed line goes out from its member: it must go with the line.
        if (!line.unparsed) header_member_refill(*h, line.name, r.lines);
        if (log_enabled(LOG_HEADER))
            putlog(LOG_HEADER, "removed: from %s: %s: %s", side, log_field(line.name, LOG_FIELD_PLAIN).c_str(),
                   header_value_log_text(line.name, line.value).c_str());
    }
    if (log_enabled(LOG_HEADER))
        for (const HeaderEntry* e : r.inserted)
            putlog(LOG_HEADER, "added: to %s: %s: %s", side, log_field(e->insert_name, LOG_FIELD_PLAIN).c_str(),
                   header_value_log_text(e->insert_name, e->insert_value).c_str());
    // Afresh each time: a second run filters the lines as received again.
    h->icap_headers = std::move(r.lines);
    h->flags |= HDR_ALTLIST;
}

void header_filter(CONNECTION_T* c, int which) {
    if (!header_section || !c->request || is_interface_request(c, *c->request)) return;
    header_section->apply(c, static_cast<uint32_t>(which));
}

std::vector<HTTP_HEADER> header_filter_lines(const CONNECTION_T* c, const HEADER& h, uint32_t which) {
    if (h.flags & HDR_ALTLIST) return h.icap_headers;
    if (header_section) {
        const std::shared_ptr<const HeaderFilterConfig> config = header_section->config();
        if (config->active(c)) {
            HeaderFilterResult r = config->filter(c, h, which);
            return r.unchanged ? h.headers : std::move(r.lines);
        }
    }
    return h.headers;
}

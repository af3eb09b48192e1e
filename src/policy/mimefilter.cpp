// The MIME filter: its entries, the allow/deny decision for a response, the
// refusal, and the "mime" page.
//
// Owns: the section's entry lists (an immutable snapshot, replaced whole by
// update()) and the process-wide section pointer (written once at
// start-up).

#include "policy/mimefilter.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "base/connection.h"
#include "config/html.h"
#include "http/header.h"
#include "http/pages.h"
#include "http/record.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "policy/templates.h"

MimeSection* mime_section = nullptr;

namespace {

// Field positions of an entry, and of the globals, with the names and
// types the schema must give them.
enum : std::size_t { F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES, F_HOST, F_FILE, F_MIME, F_TEMPLATE };
enum : std::size_t { G_ENABLED, G_ALLOWFIRST, G_TEMPLATE };
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {F_PROFILES, "profiles", Field::STRING_LIST},
    {F_HOST, "host", Field::STRING},
    {F_FILE, "file", Field::STRING},
    {F_MIME, "mime", Field::STRING},
    {F_TEMPLATE, "template", Field::STRING},
};
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_ALLOWFIRST, "allowfirst", Field::BOOL},
    {G_TEMPLATE, "template", Field::STRING},
};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

Mime mime_from(const Item& item) {
    const FieldVector& f = item.fields;
    Mime e;
    e.item = &item;
    e.common = EntryProfiles::from_fields(f, F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES);
    e.host = Pattern(f[F_HOST].text);
    e.file = Pattern(f[F_FILE].text);
    e.mime = Pattern(f[F_MIME].text);
    e.template_name = f[F_TEMPLATE].text;
    return e;
}

const std::string NO_TEXT;

// The response's type as the filter matches it: the parser keeps the
// Content-Type up to its first ';', without the blanks around it. Empty
// when there is none.
const std::string& response_type(const CONNECTION_T* c) {
    return c->response && c->response->content_type ? *c->response->content_type : NO_TEXT;
}

}  // namespace

MimeSection::MimeSection() : Section("mime-filtering", 0) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"allow", "deny"});
    entries_expect("allow", ENTRY_FIELDS);
    entries_expect("deny", ENTRY_FIELDS);
    std::unique_lock<const Section> guard(*this);
    update();
}

void MimeSection::update() {
    auto config = std::make_shared<MimeConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    config->allowfirst = globals[G_ALLOWFIRST].int_value != 0;
    config->template_name = globals[G_TEMPLATE].text;
    for (const Item& item : subsections[0].items) config->allow.push_back(mime_from(item));
    for (const Item& item : subsections[1].items) config->deny.push_back(mime_from(item));
    auto index = [](PatternIndex& out, const std::vector<Mime>& list) {
        out.build(list.size(), [&list](std::size_t i) { return std::string_view(list[i].mime.text()); });
    };
    index(config->allow_index, config->allow);
    index(config->deny_index, config->deny);
    config->fallback.common.enabled = 1;
    config_.replace(std::move(config));
}

const Mime* MimeConfig::check(const CONNECTION_T* c) const {
    if (!enabled || (c->bypass & BYPASS_MIME)) return nullptr;
    // The web interface's own answers are never filtered.
    if (!c->request || is_interface_request(c, *c->request)) return nullptr;

    // "www.example.test." names the same host as "www.example.test"; an
    // anchored pattern must not be stepped around with the dot.
    const std::string* name = &request_host(c);
    std::string without_dot;
    if (!name->empty() && name->back() == '.') {
        without_dot.assign(*name, 0, name->size() - 1);
        name = &without_dot;
    }
    const std::string& path = request_path(c);
    const std::string& type = response_type(c);

    auto matches = [&](const Mime& m) {
        if (!m.common.applies(c)) return false;
        if (m.host.set() && !m.host.matches(*name)) return false;
        if (m.file.set() && !m.file.matches(path)) return false;
        // A response without a type never matches an entry that names one.
        if (m.mime.set() && (type.empty() || !m.mime.matches(type))) return false;
        return true;
    };
    // The allow/deny evaluation, each list searched through its index: the
    // first list's first match turns the verdict, the second list's first
    // match turns it back.
    auto first_match = [&](const std::vector<Mime>& list, const PatternIndex& index) -> const Mime* {
        const int at = index.first(type, [&](std::size_t i) { return matches(list[i]); });
        return at < 0 ? nullptr : &list[static_cast<std::size_t>(at)];
    };
    const AllowDenyResult<Mime> r = allow_deny_by<Mime>(
        allowfirst, [&] { return first_match(allow, allow_index); }, [&] { return first_match(deny, deny_index); });
    if (r.allowed) return nullptr;
    return r.entry ? r.entry : &fallback;
}

bool MimeSection::check_and_block(CONNECTION_T* c) {
    std::string page;
    // Copied: the response may go before the record is written.
    const std::string type = response_type(c);
    {
        // The decision runs on a snapshot with no section lock held.
        const std::shared_ptr<const MimeConfig> config = config_.get();
        const Mime* m = config->check(c);
        if (!m) return true;
        page = !m->template_name.empty()        ? m->template_name
               : !config->template_name.empty() ? config->template_name
                                                : "blocked";
    }
    const std::string reason = type.empty() ? "(none)" : type;
    putlog(LOG_MIMEFILTER, "blocked: mime-type %s from %s%s", reason.c_str(), request_host(c).c_str(),
           request_path(c).c_str());
    c->variables.erase("MIME");
    c->variables["MIME"] = type.empty() ? "(UNKNOWN)" : type;
    putlog(LOG_MIMEFILTER, "blocked: [IP: %s] %s", c->ip.c_str(), reason.c_str());
    // The page comes from the templates section; no lock of this section
    // is held. The record keeps the refused response's type, not the
    // page's.
    refuse(c, {.page = page,
               .filter = "MiMe Filter",
               .reason = reason,
               .log_filter = "mime-filter",
               .log_reason = reason,
               .record_mime = type.empty() ? std::string_view("-") : std::string_view(type)});
    return false;
}

void MimeSection::check_show(CONNECTION_T* c) {
    // Host and path come from the client: escaped before they reach the page.
    std::string body =
        decision_page_head(c, "MIME filter match for " + html_escape(request_host(c) + request_path(c)));
    decision_row(body, *this, config_, [c](const MimeConfig& config) { return config.check(c); });
    decision_page_send(c, std::move(body));
}

bool mime_check(CONNECTION_T* c) { return !mime_section || mime_section->check_and_block(c); }

void mime_show(CONNECTION_T* c) {
    if (mime_section) mime_section->check_show(c);
}

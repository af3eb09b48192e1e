// The URL filter: its entries, the allow/deny decision for a request, the
// refusal, and the "filter" page.
//
// Owns: the section's entry lists (an immutable snapshot, replaced whole by
// update()) and the process-wide section pointer (written once at
// start-up).

#include "policy/urlfilter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/connection.h"
#include "base/modules.h"
#include "config/html.h"
#include "http/header.h"
#include "http/pages.h"
#include "http/record.h"
#include "log/compat.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "policy/templates.h"

FilterSection* filter_section = nullptr;

namespace {

// Field positions of an entry, and of the globals, with the names and
// types the schema must give them.
enum : std::size_t { F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES, F_HOST, F_FILE, F_IPRANGES, F_TEMPLATE };
enum : std::size_t { G_ENABLED, G_ALLOWFIRST, G_TEMPLATE };
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {F_PROFILES, "profiles", Field::STRING_LIST},
    {F_HOST, "host", Field::STRING},
    {F_FILE, "file", Field::STRING},
    {F_IPRANGES, "ipranges", Field::IP_RANGE_LIST},
    {F_TEMPLATE, "template", Field::STRING},
};
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_ALLOWFIRST, "allowfirst", Field::BOOL},
    {G_TEMPLATE, "template", Field::STRING},
};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// The section's processors (see PROCESSOR_ORDER for where they run).
constexpr ProcessorSpec FILTER_PROCESSORS[] = {{filter_reqcheck, PROC_REQCHECK}};

Filter filter_from(const Item& item) {
    const FieldVector& f = item.fields;
    Filter e;
    e.item = &item;
    e.common = EntryProfiles::from_fields(f, F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES);
    e.host = Pattern(f[F_HOST].text);
    e.file = Pattern(f[F_FILE].text);
    e.ipranges = f[F_IPRANGES].ip_ranges;
    e.template_name = f[F_TEMPLATE].text;
    return e;
}

// The host name a pattern spells out, when it is nothing but one: letters,
// digits, '-' and '_' as themselves, and dots escaped ("\."). Lower case,
// as patterns match without regard to case. Empty when not literal.
std::string literal_host(std::string_view text) {
    std::string name;
    for (std::size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        if (ch == '\\') {
            if (++i >= text.size()) return {};
            ch = text[i];
            if (ch != '.' && ch != '-' && ch != '_') return {};
        } else if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') {
            return {};
        }
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return name;
}

bool take_prefix(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

}  // namespace

void HostIndex::build(const std::vector<Filter>& list) {
    exact_.clear();
    domain_.clear();
    below_.clear();
    others_.clear();
    for (std::size_t i = 0; i < list.size(); i++) {
        const int at = static_cast<int>(i);
        const Filter& f = list[i];
        std::string_view text = f.host.text();
        if (!f.host.set() || text.size() < 2 || text.back() != '$') {
            others_.push_back(at);
            continue;
        }
        text.remove_suffix(1);
        Names* map = nullptr;
        if (take_prefix(text, "(^|\\.)") || take_prefix(text, "(\\.|^)"))
            map = &domain_;
        else if (take_prefix(text, "^"))
            map = &exact_;
        else if (take_prefix(text, "\\."))
            map = &below_;
        std::string name = map ? literal_host(text) : std::string();
        if (name.empty()) {
            others_.push_back(at);
            continue;
        }
        (*map)[name].push_back(at);
    }
}

void HostIndex::candidates(const std::string& host, std::vector<int>& out) const {
    if (exact_.empty() && domain_.empty() && below_.empty()) return;
    thread_local std::string lower;
    lower.assign(host);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto add = [&out](const Names& map, std::string_view key) {
        auto it = map.find(key);
        if (it != map.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    };
    add(exact_, lower);
    add(domain_, lower);
    // Every name the host lies under: "a.b.c" is under "b.c" and "c".
    for (std::size_t dot = lower.find('.'); dot != std::string::npos; dot = lower.find('.', dot + 1)) {
        std::string_view suffix = std::string_view(lower).substr(dot + 1);
        add(domain_, suffix);
        add(below_, suffix);
    }
    std::sort(out.begin(), out.end());
}

template <typename Match>
int HostIndex::first(const std::vector<Filter>& list, const std::string& host, Match&& matches) const {
    thread_local std::vector<int> picked;
    picked.clear();
    candidates(host, picked);
    // Both position lists ascend: try them merged, in list order.
    std::size_t a = 0, b = 0;
    while (a < picked.size() || b < others_.size()) {
        int at = b >= others_.size() || (a < picked.size() && picked[a] < others_[b]) ? picked[a++] : others_[b++];
        if (matches(list[static_cast<std::size_t>(at)])) return at;
    }
    return -1;
}

FilterSection::FilterSection() : Section("url-filtering", 0), registration_(name_get(), FILTER_PROCESSORS) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"allow", "deny"});
    entries_expect("allow", ENTRY_FIELDS);
    entries_expect("deny", ENTRY_FIELDS);
    std::unique_lock<const Section> guard(*this);
    update();
}

void FilterSection::update() {
    auto config = std::make_shared<FilterConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    config->allowfirst = globals[G_ALLOWFIRST].int_value != 0;
    config->template_name = globals[G_TEMPLATE].text;
    for (const Item& item : subsections[0].items) config->allow.push_back(filter_from(item));
    for (const Item& item : subsections[1].items) config->deny.push_back(filter_from(item));
    config->allow_index.build(config->allow);
    config->deny_index.build(config->deny);
    config->fallback.common.enabled = 1;
    config_.replace(std::move(config));
}

const Filter* FilterConfig::check(const CONNECTION_T* c) const {
    if (!enabled || (c->bypass & BYPASS_FILTER)) return nullptr;

    // "www.example.test." names the same host as "www.example.test"; an
    // anchored pattern must not be stepped around with the dot.
    const std::string* name = &request_host(c);
    std::string without_dot;
    if (!name->empty() && name->back() == '.') {
        without_dot.assign(*name, 0, name->size() - 1);
        name = &without_dot;
    }
    const std::string& path = request_path(c);
    const bool offline = (c->flags & CONN_OFFLINE) != 0;

    bool resolved = false;
    std::unique_ptr<HOSTENT> address;
    auto matches = [&](const Filter& f) {
        if (!f.common.applies(c)) return false;
        if (f.host.set() && !f.host.matches(*name)) return false;
        if (f.file.set() && !f.file.matches(path)) return false;
        if (!f.ipranges.empty() && !offline) {
            if (!resolved) {
                address = net_dns(name->c_str());
                resolved = true;
            }
            // A host that does not resolve is inside every range.
            if (address && !f.ipranges.has(static_cast<uint32_t>(ntohl(address->addr.s_addr)))) return false;
        }
        return true;
    };
    // The allow/deny evaluation, each list searched through its index: the
    // first list's first match turns the verdict, the second list's first
    // match turns it back.
    auto first_match = [&](const std::vector<Filter>& list, const HostIndex& index) -> const Filter* {
        int at = index.first(list, *name, matches);
        return at < 0 ? nullptr : &list[static_cast<std::size_t>(at)];
    };
    const AllowDenyResult<Filter> r = allow_deny_by<Filter>(
        allowfirst, [&] { return first_match(allow, allow_index); }, [&] { return first_match(deny, deny_index); });
    if (r.allowed) return nullptr;
    return r.entry ? r.entry : &fallback;
}

bool FilterSection::check_and_block(CONNECTION_T* c) {
    std::string page;
    {
        // The decision, its DNS look-up included, runs on a snapshot with no
        // section lock held.
        const std::shared_ptr<const FilterConfig> config = config_.get();
        const Filter* f = config->check(c);
        if (!f) return false;
        page = !f->template_name.empty()    ? f->template_name
               : !config->template_name.empty() ? config->template_name
                                                : "blocked";
        putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", c->ip.c_str(), request_host(c).c_str(),
               request_path(c).c_str());
    }
    // The page comes from the templates section; no lock of this section
    // is held.
    refuse(c, {.page = page, .filter = "URL Filter", .log_filter = "url-filter"});
    return true;
}

void FilterSection::check_show(CONNECTION_T* c) {
    // Host and path come from the client: escaped before they reach the page.
    std::string body = decision_page_head(c, "URL filter match for " + html_escape(request_host(c) + request_path(c)));
    decision_row(body, *this, config_, [c](const FilterConfig& config) { return config.check(c); });
    decision_page_send(c, std::move(body));
}

int filter_reqcheck(CONNECTION_T* c, Filebuf*) {
    if (isthis_interface_request(c)) return 0;
    return filter_section && filter_section->check_and_block(c) ? 1 : 0;
}

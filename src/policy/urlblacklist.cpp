// The URL blacklist: its entries, the list store they are read against,
// the allow/deny decision for a request and the refusal.
//
// Owns: the section's snapshot (entries and store, replaced whole by
// update()), the store last loaded (read and replaced under the section's
// lock) and the process-wide section pointer (written once at start-up).

#include "policy/urlblacklist.h"

#include <bit>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/connection.h"
#include "http/pages.h"
#include "http/record.h"
#include "log/log.h"

URLBLSection* urlbl_section = nullptr;

namespace {

// Field positions of an entry, and of the globals, with the names and
// types the schema must give them.
enum : std::size_t { F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES, F_CATEGORIES, F_TEMPLATE };
enum : std::size_t { G_ENABLED, G_ORDER, G_DIRECTORY, G_TEMPLATE };
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {F_PROFILES, "profiles", Field::STRING_LIST},
    {F_CATEGORIES, "categories", Field::STRING_LIST},
    {F_TEMPLATE, "template", Field::STRING},
};
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_ORDER, "order", Field::BOOL},
    {G_DIRECTORY, "directory", Field::STRING},
    {G_TEMPLATE, "template", Field::STRING},
};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// The section's processors (see PROCESSOR_ORDER for where they run).
constexpr ProcessorSpec URLBL_PROCESSORS[] = {{urlbl_reqcheck, PROC_REQCHECK}};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An entry with its category names as bits of `store`. Names the store does
// not have are logged when `report` is set (the lists are in place).
URLBL entry_from(const Item& item, const BlacklistStore& store, bool report) {
    const FieldVector& f = item.fields;
    URLBL e;
    e.common = EntryProfiles::from_fields(f, F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES);
    for (const std::string& text : f[F_CATEGORIES].strings) {
        const std::string_view name = trimmed(text);
        if (name.empty()) continue;
        const int at = store.category_index(name);
        if (at >= 0)
            e.categories |= std::uint64_t{1} << at;
        else if (report)
            putlog(LOG_URLBL | LOG_WARNING, "entry \"%s\" names the category \"%s\", which is not in the lists",
                   log_escape(e.common.comment).c_str(), log_escape(name).c_str());
    }
    e.template_name = f[F_TEMPLATE].text;
    return e;
}

}  // namespace

URLBLSection::URLBLSection() : Section("urlblacklist", 0), registration_(name_get(), URLBL_PROCESSORS) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"allow", "deny"});
    entries_expect("allow", ENTRY_FIELDS);
    entries_expect("deny", ENTRY_FIELDS);
    std::unique_lock<const Section> guard(*this);
    update();
}

void URLBLSection::update() {
    auto config = std::make_shared<URLBLConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    config->allowfirst = globals[G_ORDER].int_value != 0;
    config->template_name = globals[G_TEMPLATE].text;
    config->store = store_;
    for (const Item& item : subsections[0].items) config->allow.push_back(entry_from(item, *store_, loaded_));
    for (const Item& item : subsections[1].items) config->deny.push_back(entry_from(item, *store_, loaded_));
    config->fallback.common.enabled = 1;
    config_.replace(std::move(config));
}

void URLBLSection::load() {
    std::string directory;
    {
        std::shared_lock<const Section> guard(*this);
        directory = globals[G_DIRECTORY].text;
    }
    std::shared_ptr<const BlacklistStore> store = std::make_shared<BlacklistStore>();
    if (!directory.empty()) {
        // Read with no lock held: requests (there are none yet at start-up)
        // and the editor go on with the previous store meanwhile.
        BlacklistLoadStats stats;
        const auto started = std::chrono::steady_clock::now();
        store = BlacklistStore::load(directory, stats);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (!stats.opened) {
            putlog(LOG_URLBL | LOG_ERROR, "failed to load URL blacklist from %s", log_escape(directory).c_str());
        } else {
            for (const std::string& name : stats.dropped)
                putlog(LOG_URLBL | LOG_WARNING, "category %s left out: at most %zu categories are read",
                       log_escape(name).c_str(), BLACKLIST_MAX_CATEGORIES);
            putlog(LOG_URLBL, "loaded %d categories", static_cast<int>(stats.categories));
            putlog(LOG_URLBL,
                   "%zu names and %zu path prefixes from %zu lines (%zu skipped, %zu repeated, %zu blank or "
                   "comments), %zu bytes, in %.2f s",
                   stats.domains, stats.prefixes, stats.lines, stats.skipped, stats.redundant, stats.ignored,
                   store->memory_bytes(), took.count());
        }
    }
    std::unique_lock<const Section> guard(*this);
    store_ = std::move(store);
    loaded_ = true;
    update();
}

URLBLConfig::Decision URLBLConfig::check(const CONNECTION_T* c) const {
    Decision d;
    if (!enabled || (c->bypass & BYPASS_URLBLACKLIST)) return d;
    const std::string& host = request_host(c);
    const std::string& path = request_path(c);

    // The categories that list the request, found once, at the first entry
    // that takes part.
    bool probed = false;
    std::uint64_t listed = 0;
    auto matches = [&](const URLBL& e) {
        if (!e.common.enabled || !e.categories || !e.common.applies(c)) return false;
        if (!probed) {
            listed = store->categories_of(host, path);
            probed = true;
        }
        return (listed & e.categories) != 0;
    };
    auto first_match = [&](const std::vector<URLBL>& list) -> const URLBL* {
        for (const URLBL& e : list) {
            if (!matches(e)) continue;
            // Category bits follow name order: the lowest is the first name.
            d.matched[d.matches++] = std::countr_zero(listed & e.categories);
            return &e;
        }
        return nullptr;
    };
    const AllowDenyResult<URLBL> r =
        allow_deny_by<URLBL>(allowfirst, [&] { return first_match(allow); }, [&] { return first_match(deny); });
    if (r.allowed) return d;
    d.entry = r.entry ? r.entry : &fallback;
    d.category = r.entry ? d.matched[d.matches - 1] : -1;
    return d;
}

bool URLBLSection::check_and_block(CONNECTION_T* c) {
    if (!c->request || request_host(c).empty()) return false;
    const std::shared_ptr<const URLBLConfig> config = config_.get();
    const URLBLConfig::Decision d = config->check(c);
    const std::vector<std::string>& names = config->store->categories();
    for (int i = 0; i < d.matches; i++)
        putlog(LOG_URLBL, "[IP:%s] match found in %s category", c->ip.c_str(),
               log_escape(names[static_cast<std::size_t>(d.matched[i])]).c_str());
    if (!d.entry) return false;

    const std::string page = !d.entry->template_name.empty() ? d.entry->template_name
                             : !config->template_name.empty() ? config->template_name
                                                              : "blacklisted";
    const std::string category = d.category >= 0 ? names[static_cast<std::size_t>(d.category)] : "-";
    putlog(LOG_URLBL, "blocked %s%s", log_escape(request_host(c)).c_str(), log_escape(request_path(c)).c_str());
    if (d.category >= 0)
        c->variables["CATEGORY"] = category;
    else
        c->variables.erase("CATEGORY");
    // The page comes from the templates section; no lock of this section is
    // held.
    refuse(c, {.page = page, .filter = "URL BlackList", .log_filter = "urlbl", .log_reason = category});
    return true;
}

int urlbl_reqcheck(CONNECTION_T* c, Filebuf*) {
    if (isthis_interface_request(c)) return 0;
    return urlbl_section && urlbl_section->check_and_block(c) ? 1 : 0;
}

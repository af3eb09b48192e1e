// Rewriting: the "rewrite" section's entries, their compiled patterns, the
// five processors, and substitution with variables. See rewrite.h for the
// lock rules: a decision or rewrite reads a snapshot, with no lock held.

#include "policy/rewrite.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "base/connection.h"
#include "base/modules.h"
#include "base/version.h"
#include "config/profile_match.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/pages.h"
#include "log/log.h"
#include "net/filebuf.h"
#include "policy/templates.h"

RewriteSection* rewrite_section = nullptr;

namespace {

// Field positions of an entry, and of the globals.
enum RewriteField { R_ENABLED, R_COMMENT, R_PROFILES, R_MIME, R_PATTERN, R_REPLACEMENT, R_APPLYTO };
// The options of "applyto": bit i is option i (the REWRITE_* bits).
constexpr std::string_view APPLYTO_OPTIONS[] = {"clientheader", "serverheader", "body", "postbody"};
static_assert(REWRITE_CLIENT_HEADER == 1 && REWRITE_SERVER_HEADER == 2 && REWRITE_BODY == 4 &&
              REWRITE_POST_BODY == 8);
constexpr FieldSpec ENTRY_FIELDS[] = {
    {R_ENABLED, "enabled", Field::BOOL},
    {R_COMMENT, "comment", Field::STRING},
    {R_PROFILES, "profiles", Field::STRING_LIST},
    {R_MIME, "mime", Field::STRING},
    {R_PATTERN, "pattern", Field::STRING},
    {R_REPLACEMENT, "replacement", Field::STRING},
    {R_APPLYTO, "applyto", Field::STRING_SELECT_MANY, APPLYTO_OPTIONS},
};
enum : std::size_t { G_ENABLED };
constexpr FieldSpec GLOBAL_FIELDS[] = {{G_ENABLED, "enabled", Field::BOOL}};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

Rewrite rewrite_from(const FieldVector& f) {
    Rewrite r;
    r.enabled = f[R_ENABLED].int_value != 0;
    r.comment = f[R_COMMENT].text;
    r.profiles = f[R_PROFILES].strings;
    r.mime = f[R_MIME].text;
    r.pattern = f[R_PATTERN].text;
    r.replacement = f[R_REPLACEMENT].text;
    r.applyto = static_cast<uint32_t>(f[R_APPLYTO].int_value);
    // An empty or broken mime pattern is no condition; a broken search
    // pattern (logged by the compiler) leaves the entry idle.
    if (!r.mime.empty()) r.mime_regex.reset(reg_compile(r.mime.c_str(), REG_FLAG_ICASE));
    if (!r.pattern.empty()) r.pattern_regex = reg_sub_compile(r.pattern.c_str(), REWRITE_PATTERN_OPTIONS);
    return r;
}

const char* scope_place(uint32_t scope) {
    switch (scope) {
        case REWRITE_CLIENT_HEADER: return "client header";
        case REWRITE_SERVER_HEADER: return "server header";
        case REWRITE_BODY: return "body";
        case REWRITE_POST_BODY: return "post body";
        default: return "?";
    }
}

// Whether the request is one for the web interface. The request-header
// processors run while the request is only raw text (`raw`): it is parsed
// here to find out, which costs nothing unless an entry would rewrite it.
bool interface_request(const CONNECTION_T* c, const Filebuf* raw = nullptr) {
    if (c->request) return is_interface_request(c, *c->request);
    if (!raw || raw->size == 0) return false;
    std::unique_ptr<HEADER> parsed = http_header_parse_request(std::string_view(raw->data, raw->size));
    return parsed && is_interface_request(c, *parsed);
}

}  // namespace

// ---------------------------------------------------------------- section

namespace {

// In the order they run among the processors of other sections.
constexpr ProcessorSpec REWRITE_PROCESSORS[] = {
    {rewrite_reqmod, PROC_REQMOD},         {rewrite_respmod, PROC_RESPMOD},
    {rewrite_buffcheck, PROC_BUFFCHECK},   {rewrite_reqheader, PROC_REQHEADER},
    {rewrite_respheader, PROC_RESPHEADER},
};

}  // namespace

RewriteSection::RewriteSection() : Section("rewrite", 0), registration_(name_get(), REWRITE_PROCESSORS) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"rule"});
    entries_expect("rule", ENTRY_FIELDS);
    std::unique_lock<const Section> guard(*this);
    update();
}

void RewriteSection::update() {
    auto config = std::make_shared<RewriteConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    for (const Item& item : subsections[0].items) config->entries.push_back(rewrite_from(item.fields));
    config_.replace(std::move(config));
}

namespace {

// Whether `e` applies to `c` for `scope`.
bool applies(const CONNECTION_T* c, const Rewrite& e, uint32_t scope) {
    if (!e.enabled || !(e.applyto & scope) || !profile_find(c->profiles, e.profiles)) return false;
    if (!e.mime_regex) return true;
    // Headers and request bodies have no content type: a mime pattern that
    // cannot match the empty text keeps its entry to response bodies.
    std::string_view type;
    if (scope == REWRITE_BODY && c->response && c->response->content_type) type = *c->response->content_type;
    return reg_exec(e.mime_regex.get(), type) == 0;
}

}  // namespace

bool RewriteSection::check_match(CONNECTION_T* c, uint32_t scope) const {
    const std::shared_ptr<const RewriteConfig> config = config_.get();
    if (!config->enabled || (c->bypass & BYPASS_REWRITE)) return false;
    for (const Rewrite& e : config->entries)
        if (e.pattern_regex && applies(c, e, scope)) return true;
    return false;
}

bool RewriteSection::rewrite_do(CONNECTION_T* c, Filebuf* buffer, uint32_t scope) const {
    const std::shared_ptr<const RewriteConfig> config = config_.get();
    if (!config->enabled || (c->bypass & BYPASS_REWRITE)) return false;
    bool applied = false;
    for (const Rewrite& e : config->entries) {
        if (!e.pattern_regex || !applies(c, e, scope)) continue;
        applied = true;
        int count = reg_replace(buffer, e.pattern_regex.get(), e.replacement, c->variables);
        if (count <= 0) continue;
        putlog(LOG_REWRITE, "[IP:%s] %s matched %d times in %s", c->ip.c_str(), e.pattern.c_str(), count,
               scope_place(scope));
        if ((scope == REWRITE_CLIENT_HEADER || scope == REWRITE_SERVER_HEADER) &&
            log_enabled(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] modified: %s headers:\n%s", c->ip.c_str(),
                   scope == REWRITE_CLIENT_HEADER ? "request" : "response",
                   header_log_text(std::string_view(buffer->data ? buffer->data : "", buffer->size)).c_str());
    }
    return applied;
}

// ---------------------------------------------------------------- processors

int rewrite_reqheader(CONNECTION_T* c, Filebuf* buffer) {
    if (!buffer || !rewrite_section->check_match(c, REWRITE_CLIENT_HEADER) || interface_request(c, buffer)) return 0;
    rewrite_section->rewrite_do(c, buffer, REWRITE_CLIENT_HEADER);
    return 1;
}

int rewrite_respheader(CONNECTION_T* c, Filebuf* buffer) {
    if (!buffer || interface_request(c)) return 0;
    rewrite_section->rewrite_do(c, buffer, REWRITE_SERVER_HEADER);
    return 1;
}

int rewrite_reqmod(CONNECTION_T* c, Filebuf* buffer) {
    if (buffer && buffer->size > 0 && !interface_request(c)) rewrite_section->rewrite_do(c, buffer, REWRITE_POST_BODY);
    return 0;
}

int rewrite_buffcheck(CONNECTION_T* c, Filebuf*) {
    if (interface_request(c)) return 0;
    return rewrite_section->check_match(c, REWRITE_BODY) ? 1 : 0;
}

int rewrite_respmod(CONNECTION_T* c, Filebuf* buffer) {
    if (!buffer || interface_request(c)) return 0;
    rewrite_section->rewrite_do(c, buffer, REWRITE_BODY);
    return 1;
}

// ---------------------------------------------------------------- substitution

std::string reg_sub_parse(const RegexMatch& match, std::string_view replacement,
                          std::map<std::string, std::string>& variables) {
    return reg_sub_parse(match, variables_parse(variables, replacement));
}

int reg_replace(Filebuf* buffer, const Regex* sub, const std::optional<std::string>& replacement,
                std::map<std::string, std::string>& variables) {
    if (!buffer || !sub) return 0;
    // Variables first: a value may hold "$n" or "\c", which are then
    // read as such.
    std::string expanded;
    std::optional<std::string_view> text;
    if (replacement && replacement->find('@') == std::string::npos) {
        text = *replacement;
    } else if (replacement) {
        expanded = variables_parse(variables, *replacement);
        text = expanded;
    }
    std::string out;
    int count = reg_replace(std::string_view(buffer->data ? buffer->data : "", buffer->size), out, sub, text);
    if (count <= 0) return count;
    if (out.size() > FILEBUF_MAX_SIZE) {
        putlog(LOG_ERROR | LOG_REWRITE, "rewritten text of %zu bytes does not fit a buffer; left as it was",
               out.size());
        return 0;
    }
    buffer->Resize(static_cast<int>(out.size()));
    if (!out.empty()) memcpy(buffer->data, out.data(), out.size());
    return count;
}

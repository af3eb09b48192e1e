// LDAP directories (see ldap_profile.h): the section and its entries, the
// DN cache, the connection pool, imports, password checks, the refresh
// timer, stored bind passwords and the page data.
//
// Owns: the DN cache (table and lock) and the connection pool, both made on
// first use and never destroyed (a worker may still hold a pooled handle
// while the process exits); the section pointer (written once at start-up).

#include "auth/ldap_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <ldap.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/connection.h"
#include "base/global.h"
#include "base/modules.h"
#include "base/settings.h"
#include "base/timers.h"
#include "config/html.h"
#include "http/misc.h"
#include "log/log.h"
#include "policy/profiles.h"

// Connects the program to LDAP directories. The section turns configured directory entries into
// LdapAuth values, decrypting or encrypting stored bind passwords with a key kept beside the
// configuration. It imports the entries' users into a DN cache keyed by upper-cased login, and
// checks passwords by binding as a user's DN. Imports and password checks take connections from a
// shared pool and give them back tagged with a state: 2 after a service bind or an accepted user
// bind, 0 after a refused one. set_connection_dn consults the cache, then a per-user directory
// search, and remembers misses briefly; auth_ldap then binds with the DN it found, while a
// repeating timer calls refresh to prune the pool and reimport every period.
LdapSection* ldap_section = nullptr;

namespace {

// Field positions of a directory entry, and of the globals.
enum : std::size_t {
    // The order must match ENTRY_FIELDS, whose positions the static_assert below checks;
    // entry_from indexes item.fields by these values.
    F_ENABLED,
    F_COMMENT,
    F_EXCLUDEHOST,
    F_SERVER,
    F_PORT,
    F_SSL,
    F_RESERVED,
    F_SIZELIMIT,
    F_USERFILTER,
    F_GROUPFILTER,
    F_BINDDN,
    // Holds either a clear password or LDAP_PASSWORD_PREFIX followed by base64 of nonce,
    // ciphertext and tag; entry_from rewrites a clear one in place.
    F_BINDPASSWORD,
    F_BASEDN,
    F_DOMAIN,
    F_LOGINATTRIBUTES,
    F_GROUPATTRIBUTES,
};
// The one global field, the section's on/off switch, read by update.
enum : std::size_t { G_ENABLED };
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_EXCLUDEHOST, "excludehost", Field::STRING},
    {F_SERVER, "server", Field::STRING},
    {F_PORT, "port", Field::INT},
    {F_SSL, "ssl", Field::BOOL},
    {F_RESERVED, "reserved", Field::INT},
    {F_SIZELIMIT, "sizelimit", Field::INT},
    {F_USERFILTER, "userfilter", Field::STRING},
    {F_GROUPFILTER, "groupfilter", Field::STRING},
    {F_BINDDN, "binddn", Field::STRING},
    {F_BINDPASSWORD, "bindpassword", Field::STRING},
    {F_BASEDN, "basedn", Field::STRING},
    {F_DOMAIN, "domain", Field::STRING},
    {F_LOGINATTRIBUTES, "loginattributes", Field::STRING_LIST},
    {F_GROUPATTRIBUTES, "groupattributes", Field::STRING_LIST},
};
constexpr FieldSpec GLOBAL_FIELDS[] = {{G_ENABLED, "enabled", Field::BOOL}};
// Compilation fails when either table's positions are out of order, so the F_ and G_ indexes line
// up with the tables.
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// An AES-256 key is 32 bytes; the key file holds it as 64 hexadecimal digits.
constexpr std::size_t KEY_BYTES = 32;
// The GCM nonce, stored in front of each encrypted password.
constexpr std::size_t NONCE_BYTES = 12;
// The GCM tag, stored after the ciphertext.
constexpr std::size_t TAG_BYTES = 16;
// What a password is logged as.
constexpr const char* PASSWORD_MASK = "*****";

// Compares character by character after tolower, so only plain letter case is ignored; strings of
// different lengths never match.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return tolower(x) == tolower(y); });
}

// The key form of logins in DnTable; the cast to unsigned char keeps bytes above 127 valid
// arguments to toupper.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return out;
}

// The key form of the unknown-user map and of LdapGroupPool's indexes.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return out;
}

// Strips only spaces and tabs, not line ends; the result is a view into the caller's text, which
// must outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Attribute names of a configured list, trimmed, empty ones dropped.
StringList attribute_names(const StringList& configured) {
    StringList out;
    for (const std::string& name : configured)
        if (std::string_view t = trim(name); !t.empty()) out.emplace_back(t);
    return out;
}

// OPENSSL_cleanse overwrites the bytes before the string is cleared, so a password does not linger
// in the buffer; the capacity is kept.
void cleanse(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Both the import period and the timer's interval: password_cachexpire when positive, else 600
// seconds.
int period_seconds() { return password_cachexpire > 0 ? password_cachexpire : 600; }

// ---------------------------------------------------------------------------
// The DN cache.
//
// Its table is kept behind DnTable alone: records by their login in upper
// case, the records of one login in the order they were stored, which is
// the order a chained table keyed by the upper-cased login keeps them in.

struct DnRecord {
    // Set by show_users when the record is stored; expire compares it with now minus age.
    time_t time = 0;
    std::string login;
    // The user's DN, the one auth_ldap binds with.
    std::string udn;
    // From a login@domain value, else the entry's domain, else "_NA_" when the entry has none.
    std::string domain;
    // Components of the user's own DN and of its groups' DNs, without duplicates, in the order
    // found.
    std::vector<std::string> profiles;
};

// The login and, for login@domain and domain\login, the domain of a name.
struct NameParts {
    std::string_view login;
    std::string_view domain;
    bool has_domain = false;
};

// The first '@' is tried before any backslash: "DOM\bob@x" gives login "DOM\bob" and domain "x",
// while "DOM\bob" gives login "bob" and domain "DOM". The views point into name.
NameParts split_name(std::string_view name) {
    if (std::size_t at = name.find('@'); at != std::string_view::npos)
        return {name.substr(0, at), name.substr(at + 1), true};
    if (std::size_t bs = name.find('\\'); bs != std::string_view::npos)
        return {name.substr(bs + 1), name.substr(0, bs), true};
    return {name, {}, false};
}

// Keeps records chained per upper-cased login. The table has no lock of its own; every caller in
// this file reaches it through DnCache's lock.
class DnTable {
public:
    // The first record of the name's login; for a name with a domain, the
    // first whose domain also matches (without regard to case).
    const DnRecord* search(std::string_view name) const {
        NameParts parts = split_name(name);
        auto chain = chains_.find(upper(parts.login));
        if (chain == chains_.end()) return nullptr;
        // A name without '@' or '\' has no domain, so it takes the first record of its login
        // whatever that record's domain is.
        for (const DnRecord& r : chain->second)
            if (!parts.has_domain || iequal(r.domain, parts.domain)) return &r;
        return nullptr;
    }

    // Drops the record search(name) finds; whether there was one.
    bool purge_name(std::string_view name) {
        NameParts parts = split_name(name);
        auto chain = chains_.find(upper(parts.login));
        if (chain == chains_.end()) return false;
        auto& records = chain->second;
        auto it = std::find_if(records.begin(), records.end(), [&](const DnRecord& r) {
            return !parts.has_domain || iequal(r.domain, parts.domain);
        });
        if (it == records.end()) return false;
        records.erase(it);
        // An empty chain is removed, so search and sorted never walk empty vectors and the map
        // does not keep logins that have no records.
        if (records.empty()) chains_.erase(chain);
        return true;
    }

    // Drops the record with the same login and DN (without regard to case).
    void purge(std::string_view login, std::string_view udn) {
        auto chain = chains_.find(upper(login));
        if (chain == chains_.end()) return;
        auto& records = chain->second;
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const DnRecord& r) { return iequal(r.login, login) && iequal(r.udn, udn); });
        // Only the first match goes. show_users purges before each insert, so a login and DN keep
        // one record, the newest.
        if (it != records.end()) records.erase(it);
        if (records.empty()) chains_.erase(chain);
    }

    // Appends the record after the others of its login.
    void insert(DnRecord record) {
        std::string key = upper(record.login);
        // Called only by show_users, under the cache's unique lock.
        chains_[key].push_back(std::move(record));
    }

    // Drops every record stored at `now - age` or earlier.
    int expire(time_t age, time_t now) {
        int removed = 0;
        for (auto chain = chains_.begin(); chain != chains_.end();) {
            auto& records = chain->second;
            std::size_t before = records.size();
            std::erase_if(records, [&](const DnRecord& r) { return r.time <= now - age; });
            removed += static_cast<int>(before - records.size());
            chain = records.empty() ? chains_.erase(chain) : std::next(chain);
        }
        return removed;
    }

    // Every record, by login and then domain (for the pages).
    std::vector<const DnRecord*> sorted() const {
        // The pointers stay valid only while the caller holds cache.lock; both page functions hold
        // it while using them.
        std::vector<const DnRecord*> all;
        for (const auto& [key, records] : chains_)
            for (const DnRecord& r : records) all.push_back(&r);
        // Records with the same login and domain keep no set order, since std::sort is not stable.
        std::sort(all.begin(), all.end(), [](const DnRecord* a, const DnRecord* b) {
            return std::tie(a->login, a->domain) < std::tie(b->login, b->domain);
        });
        return all;
    }

private:
    std::unordered_map<std::string, std::vector<DnRecord>> chains_;
};

struct DnCache {
    // A leaf lock: nothing else is taken while it is held.
    std::shared_mutex lock;
    DnTable table;  // guarded by lock
};

// The local static gives a one-time construction that is safe even when the first calls come from
// several threads at once.
DnCache& dn_cache() {
    static DnCache* cache = new DnCache();
    return *cache;
}

// ---------------------------------------------------------------------------
// Talking to a directory.

struct MessageFree {
    // Lets MessagePtr free a search result on every return path, including a failed search that
    // still returned a message.
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;

void close_ld(LDAP* ld) {
    // ldap_unbind_ext_s frees the handle as well as closing it, so ld must not be used afterwards.
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

// A simple bind as `dn` (anonymous when empty, with an empty password).
int bind_as(LDAP* ld, const std::string& dn, const std::string& password) {
    // The DN is logged, the password never, only the mask.
    putlog(LOG_DEBUG | LOG_SECURITY, "user:%s pwd:%s", dn.c_str(), PASSWORD_MASK);
    berval credentials;
    // A synchronous call: the berval points into password, which lives until the call returns. A
    // null DN with an empty password is the anonymous bind.
    credentials.bv_val = const_cast<char*>(password.data());
    credentials.bv_len = password.size();
    return ldap_sasl_bind_s(ld, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr,
                            nullptr, nullptr);
}

// The service account's bind, or an anonymous one when the entry names no
// account: either way whatever identity a user's bind left on a pooled
// connection is gone before the connection searches.
int service_bind(LDAP* ld, const LdapAuth& entry) {
    // Both binddn and bindpassword must be set; if either is missing, the bind is anonymous.
    if (!entry.binddn.empty() && !entry.bindpassword.empty()) return bind_as(ld, entry.binddn, entry.bindpassword);
    return bind_as(ld, std::string(), std::string());
}

void log_ldap_error(int level, int rc, const char* what, const LdapAuth& entry) {
    putlog(level, "[LDAP:%d:%s] %s, server %s:%d", rc, ldap_err2string(rc), what, entry.server.c_str(), entry.port);
}

// The size limit of the entry's searches: its own, lowered to the library's
// default when that is positive and smaller.
int entry_size_limit(const LdapAuth& entry, bool log) {
    // Example: sizelimit 0 takes LDAP_DEFAULT_SIZELIMIT. With a library default of 500 and a limit
    // of 1000 the limit becomes 500, while a library default of 0 leaves it at 1000.
    int limit = entry.sizelimit < 1 ? LDAP_DEFAULT_SIZELIMIT : entry.sizelimit;
    int library = 0;
    // A null handle reads the library's global default.
    ldap_get_option(nullptr, LDAP_OPT_SIZELIMIT, &library);
    if (library < limit) {
        if (log)
            putlog(LOG_DEBUG | LOG_SECURITY, "[LDAP: max record query limit] supported: %d, server %s:%d", library,
                   entry.server.c_str(), entry.port);
        if (library > 0) limit = library;
    }
    return limit;
}

// Certificate and host-name verification on an ldaps:// connection,
// whatever ldap.conf says about TLS_REQCERT. The handle needs a TLS context
// of its own for that, and a new handle does not carry the CA settings the
// library read (LDAPTLS_CACERT, LDAPTLS_CACERTDIR, ldap.conf): they are
// copied onto it first. (libldap checks a server named "localhost" against
// this machine's host name: name the server by the address or name its
// certificate is made for.)
bool tls_demand(LDAP* ld, const LdapAuth& entry) {
    int rc = LDAP_OPT_SUCCESS;
    // The values come from the library's global defaults (null handle). A missing one is skipped;
    // a failed copy stops the loop and fails the whole setup.
    for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
        char* value = nullptr;
        if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS || !value) continue;
        rc = ldap_set_option(ld, option, value);
        // ldap_get_option hands back an allocated copy of a string option, freed here.
        ldap_memfree(value);
        if (rc != LDAP_OPT_SUCCESS) break;
    }
    int demand = LDAP_OPT_X_TLS_DEMAND;
    if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (rc == LDAP_OPT_SUCCESS) {
        int is_server = 0;
        // Comes after the other TLS options because NEWCTX builds the handle's context from the
        // options set so far; 0 makes it a client context.
        rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
    }
    if (rc != LDAP_OPT_SUCCESS) {
        log_ldap_error(LOG_ERROR | LOG_SECURITY, rc, "no TLS context", entry);
        return false;
    }
    return true;
}

// What one import run found.
struct ImportResult {
    int entries = 0;   // user entries with a DN
    int users = 0;     // users collected from them
    int groups = 0;    // group entries of the group search
    bool failed = false;  // the user search gave no result at all
};

// Calls `use` with each value of the attribute `attr` of the search
// result's entry `e`.
template <typename Use>
void each_value(LDAP* ld, LDAPMessage* e, const std::string& attr, Use&& use) {
    // The values are binary-safe: bv_len bounds each copy, so a value holding zero bytes stays
    // whole. An absent attribute gives no calls.
    berval** values = ldap_get_values_len(ld, e, attr.c_str());
    if (!values) return;
    for (berval** v = values; *v; v++) use(std::string((*v)->bv_val, (*v)->bv_len));
    ldap_value_free_len(values);
}

// The DN of the search result's entry `e`; none when it has none.
std::optional<std::string> entry_dn(LDAP* ld, LDAPMessage* e) {
    char* raw = ldap_get_dn(ld, e);
    if (!raw) return std::nullopt;
    std::string dn(raw);
    ldap_memfree(raw);
    return dn;
}

// The filter of the user search: `user` (every user when null) under any
// of the login attributes, within the entry's user filter when it has one.
std::string user_search_filter(const LdapAuth& entry, const StringList& login, const std::string* user) {
    // A user's name is a value, never filter syntax: "*" or "a*)(uid=*"
    // must not widen the search.
    const std::string value = user ? ldap_filter_escape(*user) : "*";
    // Example: login attributes uid and mail, user "bob" and userfilter "&(objectClass=person)"
    // give "(&(objectClass=person)(|(uid=bob)(mail=bob)))". The user filter is thus written
    // without its outer parentheses.
    std::string alternatives = "(|";
    for (const std::string& attr : login) alternatives += "(" + attr + "=" + value + ")";
    alternatives += ")";
    // Without a user filter the alternatives stand alone: "()" is no filter.
    return entry.userfilter.empty() ? alternatives : "(" + entry.userfilter + alternatives + ")";
}

// The users of the user search's result `res` into `pool`, each login value
// under its domain (login@domain counts for the entry's domain only), and,
// without a group filter, the groups their group attributes name.
void users_collect(LDAP* ld, LDAPMessage* res, const LdapAuth& entry, const StringList& login,
                   const StringList& groups, LdapGroupPool& pool, ImportResult& result) {
    // Entries without a DN are skipped and are not counted in result.entries.
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        const std::optional<std::string> found = entry_dn(ld, e);
        if (!found) continue;
        const std::string& dn = *found;
        result.entries++;
        for (const std::string& attr : login) {
            each_value(ld, e, attr, [&](const std::string& v) {
                putlog(LOG_DEBUG | LOG_SECURITY, "UserDN: %s found value for Login attribute: %s", dn.c_str(),
                       v.c_str());
                // "bob@corp" becomes login "bob" in domain "corp", kept only when the entry's
                // domain is empty or equals corp; a plain "bob" takes the entry's domain.
                if (std::size_t at = v.find('@'); at != std::string::npos) {
                    std::string domain = v.substr(at + 1);
                    if (entry.domain.empty() || iequal(entry.domain, domain))
                        pool.user_insert(v.substr(0, at), dn, domain);
                } else {
                    pool.user_insert(v, dn, entry.domain.empty() ? "_NA_" : entry.domain);
                }
            });
        }
        // With a group filter, membership comes from groups_collect instead, so group attributes
        // on user entries are ignored.
        if (!entry.groupfilter.empty()) continue;
        for (const std::string& attr : groups) {
            putlog(LOG_DEBUG | LOG_SECURITY, "searching for group info: %s", attr.c_str());
            // The user's DN is the member name here; group_insert finds the user through the by-DN
            // index.
            each_value(ld, e, attr, [&](const std::string& group) { pool.group_insert(dn, group); });
        }
    }
}

// The group search of an entry with a group filter: the members each group
// entry names (a DN, or a login; login@domain counts for the entry's domain
// only) join it in `pool`.
void groups_collect(LDAP* ld, const LdapAuth& entry, const StringList& groups, char** attrs, timeval* tv,
                    LdapGroupPool& pool, ImportResult& result) {
    putlog(LOG_DEBUG | LOG_SECURITY, "GROUP FILTER: %s", entry.groupfilter.c_str());
    LDAPMessage* raw = nullptr;
    // attrs and tv are those of the user search, so group entries are asked for the same attribute
    // names and under the same timeout.
    int rc = ldap_search_ext_s(ld, entry.basedn.c_str(), LDAP_SCOPE_SUBTREE, entry.groupfilter.c_str(), attrs, 0,
                               nullptr, nullptr, tv, entry_size_limit(entry, false), &raw);
    MessagePtr group_res(raw);
    if (rc != LDAP_SUCCESS) putlog(LOG_ERROR | LOG_SECURITY, "%d: %s", rc, ldap_err2string(rc));
    // A search that returns an error but still leaves a message, for example one over the size
    // limit, is used as far as it goes; only a missing message ends it here.
    if (!group_res) return;
    result.groups = ldap_count_entries(ld, group_res.get());
    putlog(LOG_DEBUG | LOG_SECURITY, "group num_entries_returned: %d", result.groups);
    for (LDAPMessage* e = ldap_first_entry(ld, group_res.get()); e; e = ldap_next_entry(ld, e)) {
        const std::optional<std::string> group_dn = entry_dn(ld, e);
        if (!group_dn) continue;
        for (const std::string& attr : groups) {
            each_value(ld, e, attr, [&](const std::string& member) {
                std::size_t at = member.find('@');
                // A value with a comma is taken as a DN even when it holds '@'. "bob@corp" without
                // a comma becomes login "bob" when corp matches the entry's domain, and a value of
                // another domain is dropped.
                if (at == std::string::npos || member.find(',') != std::string::npos) {
                    pool.group_insert(member, *group_dn);
                } else if (entry.domain.empty() || iequal(entry.domain, member.substr(at + 1))) {
                    pool.group_insert(member.substr(0, at), *group_dn);
                }
            });
        }
    }
}

// Runs the user search (one user when user is given, else all), collects the users into an
// LdapGroupPool, adds the group search when there is a group filter, and moves everything into the
// DN cache. failed is set only when the search left no message at all.
ImportResult import_users(LDAP* ld, const LdapAuth& entry, const std::string* user, int timeout) {
    ImportResult result;
    const StringList login = attribute_names(entry.loginattributes);
    const StringList groups = attribute_names(entry.groupattributes);
    if (login.empty()) {
        putlog(LOG_ERROR | LOG_SECURITY, "Error %s ", "in Ldap Rule atleast 1 Login attribute required");
        return result;
    }
    if (!ld) {
        putlog(LOG_ERROR | LOG_SECURITY, "Error %s ", "in obtaining Ldap Pointer to proceed");
        return result;
    }
    const std::string filter = user_search_filter(entry, login, user);
    putlog(LOG_DEBUG | LOG_SECURITY, "bind_filter: [%s]", filter.c_str());

    // names owns the strings whose data() pointers attrs holds, so it must outlive both searches;
    // attrs ends with the null the library needs.
    std::vector<std::string> names(login.begin(), login.end());
    names.insert(names.end(), groups.begin(), groups.end());
    std::vector<char*> attrs;
    for (std::size_t i = 0; i < names.size(); i++) {
        putlog(LOG_DEBUG | LOG_SECURITY, "user search Requested Attributes: %d# %s", static_cast<int>(i),
               names[i].c_str());
        attrs.push_back(names[i].data());
    }
    attrs.push_back(nullptr);

    // A single-user re-check asks for at most one entry; a full import uses the entry's limit.
    const int limit = user ? 1 : entry_size_limit(entry, false);
    timeval tv{timeout > 0 ? timeout : LDAP_IMPORT_TIMEOUT, 0};
    LDAPMessage* raw = nullptr;
    int rc = ldap_search_ext_s(ld, entry.basedn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs.data(), 0,
                               nullptr, nullptr, &tv, limit, &raw);
    MessagePtr res(raw);
    if (rc != LDAP_SUCCESS)
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] user search [%s] under [%s] pMsg is %s", rc,
               ldap_err2string(rc), filter.c_str(), entry.basedn.c_str(), res ? "Not NULL" : "NULL");
    if (!res) {
        result.failed = true;
        return result;
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "user search returned %d matching entries", ldap_count_entries(ld, res.get()));

    LdapGroupPool pool;
    users_collect(ld, res.get(), entry, login, groups, pool, result);
    // Counts pool users, one per distinct login, DN and domain, so one directory entry with two
    // login values counts twice.
    result.users = static_cast<int>(pool.users().size());
    putlog(LOG_SECURITY, "ldap: entries returned [%d] refreshed [%d]", result.entries, result.users);
    if (!entry.groupfilter.empty()) groups_collect(ld, entry, groups, attrs.data(), &tv, pool, result);
    // Must follow the group search: show_users empties the pool into the cache.
    pool.show_users();
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names, filters, DNs.

int get_user_domain(std::string_view name, std::string& domain) {
    // Returns 1 for login@domain, 2 for domain\login, and 3 for a name with a comma, whose domain
    // runs from the first "dc=" onward or is empty. Any other name returns 0 with an empty domain.
    // Example: "cn=bob,dc=corp,dc=com" gives 3 and "dc=corp,dc=com".
    domain.clear();
    if (std::size_t at = name.find('@'); at != std::string_view::npos) {
        domain = name.substr(at + 1);
        return 1;
    }
    if (std::size_t bs = name.find('\\'); bs != std::string_view::npos) {
        domain = name.substr(0, bs);
        return 2;
    }
    if (name.find(',') != std::string_view::npos) {
        std::size_t dc = s_strcasestr(name, "dc=");
        if (dc != std::string_view::npos) domain = name.substr(dc);
        return 3;
    }
    return 0;
}

std::string ldap_filter_escape(std::string_view value) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        if (ch == '*' || ch == '(' || ch == ')' || ch == '\\' || ch == '\0') {
            unsigned char u = static_cast<unsigned char>(ch);
            out += '\\';
            out += HEX[u >> 4];
            out += HEX[u & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

// Splits on commas not preceded by a backslash and keeps escaped pairs as written; parts are
// trimmed and empty ones dropped. Example: "cn=Smith\, J,ou=Staff" gives "cn=Smith\, J" and
// "ou=Staff".
std::vector<std::string> ldap_dn_components(std::string_view dn) {
    std::vector<std::string> out;
    std::string current;
    auto flush = [&] {
        if (std::string_view t = trim(current); !t.empty()) out.emplace_back(t);
        current.clear();
    };
    for (std::size_t i = 0; i < dn.size(); i++) {
        if (dn[i] == '\\' && i + 1 < dn.size()) {
            current += dn[i];
            current += dn[++i];
        } else if (dn[i] == ',') {
            flush();
        } else {
            current += dn[i];
        }
    }
    flush();
    return out;
}

const char* vlstrm_ldaperror(int code) {
    // The text for auth_ldap's result codes: 1 accepted, 0 refused, -1 undecided.
    switch (code) {
        case 0: return "Authentication failed";
        case 1: return "Authentication successful";
        case -1: return "Authentication could not be performed";
        default: return "OK";
    }
}

namespace {

// Users the directory did not know, each for UNKNOWN_USER_SECONDS: a client
// sending ever the same unknown name (domain sign-on passes every proven
// name here) does not make each of its requests a directory search. Its
// mutex is a leaf.
constexpr time_t UNKNOWN_USER_SECONDS = 60;
constexpr std::size_t UNKNOWN_USERS_MAX = 10000;

struct UnknownUsers {
    std::mutex lock;
    std::unordered_map<std::string, time_t> until;

    // Names compare in lower case, so Bob and bob share one entry. An expired entry stays in the
    // map until add prunes it or forget drops it.
    bool recent(const std::string& user, time_t now) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = until.find(lower(user));
        return it != until.end() && it->second > now;
    }
    void add(const std::string& user, time_t now) {
        std::lock_guard<std::mutex> guard(lock);
        // When the map is full, expired names go first; if every name is still live, the map is
        // emptied, so its size stays bounded at the cost of forgetting every name.
        if (until.size() >= UNKNOWN_USERS_MAX) std::erase_if(until, [now](const auto& e) { return e.second <= now; });
        if (until.size() >= UNKNOWN_USERS_MAX) until.clear();
        // A repeated add extends the window to 60 seconds from now.
        until[lower(user)] = now + UNKNOWN_USER_SECONDS;
    }
    void forget(const std::string& user) {
        std::lock_guard<std::mutex> guard(lock);
        until.erase(lower(user));
    }
};

UnknownUsers& unknown_users() {
    static UnknownUsers* users = new UnknownUsers();  // lives for the process
    return *users;
}

}  // namespace

// ---------------------------------------------------------------------------
// The DN cache's entry points.

bool check_dn_cache(const std::string& user, std::string& dn, std::vector<std::string>& profiles) {
    DnCache& cache = dn_cache();
    // The shared lock lets many readers in at once. profiles are appended to, not replaced, and dn
    // is left untouched on a miss.
    std::shared_lock<std::shared_mutex> guard(cache.lock);
    const DnRecord* r = cache.table.search(user);
    if (!r) return false;
    dn = r->udn;
    profiles.insert(profiles.end(), r->profiles.begin(), r->profiles.end());
    return true;
}

// Clears the user's negative entry and drops its cached record, so the next set_connection_dn asks
// the directory again.
void update_dn_cache(const std::string& user, const std::string&, const std::string&) {
    unknown_users().forget(user);
    DnCache& cache = dn_cache();
    std::unique_lock<std::shared_mutex> guard(cache.lock);
    cache.table.purge_name(user);
}

int dn_cache_expire(time_t age) {
    DnCache& cache = dn_cache();
    std::unique_lock<std::shared_mutex> guard(cache.lock);
    // Holds the unique lock over a walk of the whole table; returns how many records went.
    return cache.table.expire(age, time(nullptr));
}

// Makes a pool user whose profiles start as its own DN's components. It is indexed by lower-cased
// DN and by lower-cased login, so group_insert can find it by either form of member name. The same
// login, DN and domain, ignoring case, is added only once.
void LdapGroupPool::user_insert(const std::string& login, const std::string& udn, const std::string& domain) {
    if (!added_.insert(lower(login) + '\n' + lower(udn) + '\n' + lower(domain)).second) {
        putlog(LOG_DEBUG | LOG_SECURITY, "%s: already added Loginattribute: [%s] UDN: [%s] domain: [%s]",
               "user_insert", login.c_str(), udn.c_str(), domain.c_str());
        return;
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "%s: adding Loginattribute: [%s] UDN: [%s] domain: [%s]", "user_insert",
           login.c_str(), udn.c_str(), domain.c_str());
    const std::size_t index = users_.size();
    users_.push_back({login, udn, domain, {}});
    std::vector<std::string>& p = users_.back().profiles;
    for (std::string& part : ldap_dn_components(udn))
        if (std::find(p.begin(), p.end(), part) == p.end()) p.push_back(std::move(part));
    std::string by_dn = lower(udn), by_login = lower(login);
    by_name_[by_dn].push_back(index);
    // When a login value equals the DN, one index entry serves both.
    if (by_login != by_dn) by_name_[by_login].push_back(index);
}

// Every component of the group's DN becomes a profile of each user the member names, unless
// already there: cn=staff,ou=groups adds cn=staff and ou=groups. Returns how many pool users
// matched; 0 for a member outside the imported users.
int LdapGroupPool::group_insert(const std::string& member, const std::string& group) {
    auto found = by_name_.find(lower(member));
    if (found == by_name_.end()) return 0;
    const std::vector<std::string> parts = ldap_dn_components(group);
    for (std::size_t index : found->second) {
        groupinfo_t& u = users_[index];
        putlog(LOG_DEBUG | LOG_SECURITY, "User: [%s] Groupname: [%s]", u.login.c_str(), group.c_str());
        for (const std::string& part : parts) {
            if (std::find(u.profiles.begin(), u.profiles.end(), part) != u.profiles.end()) continue;
            putlog(LOG_DEBUG | LOG_SECURITY, "%s: adding LDAP profile: [%s] to Loginattribute: [%s] domain: [%s]",
                   "group_insert", part.c_str(), u.login.c_str(), u.domain.c_str());
            u.profiles.push_back(part);
        }
    }
    return static_cast<int>(found->second.size());
}

// Moves every pool user into the DN cache stamped with one common time, replacing any record with
// the same login and DN. It then empties the pool's users and both indexes, so the pool can be
// filled again.
void LdapGroupPool::show_users() {
    const time_t now = time(nullptr);
    DnCache& cache = dn_cache();
    std::unique_lock<std::shared_mutex> guard(cache.lock);
    for (groupinfo_t& u : users_) {
        cache.table.purge(u.login, u.udn);
        cache.table.insert({now, std::move(u.login), std::move(u.udn), std::move(u.domain), std::move(u.profiles)});
    }
    users_.clear();
    by_name_.clear();
    added_.clear();
}

// ---------------------------------------------------------------------------
// The connection pool.

LdapPool& ldap_pool() {
    static LdapPool* pool = new LdapPool();
    return *pool;
}

namespace {

// One pooled connection per 20 worker threads: MAXTHREADS 200 allows 10.
std::size_t pool_capacity() { return MAXTHREADS > 0 ? static_cast<std::size_t>(MAXTHREADS) / 20 : 0; }

}  // namespace

// Takes out the first connection with at least the wanted state, a matching domain and, when uri
// is given, the same URI. An empty domain on either side matches any domain. The caller then owns
// the handle and must return it with Add or close it; an empty Pooled means none matched.
LdapPool::Pooled LdapPool::Find(std::string_view domain, int state, std::string_view uri) {
    Pooled found;
    std::size_t size;
    {
        std::lock_guard<std::mutex> guard(lock_);
        size = list_.size();
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            if (it->state < state) continue;
            if (!domain.empty() && !it->domain.empty() && !iequal(domain, it->domain)) continue;
            if (!uri.empty() && uri != it->uri) continue;
            // The strings are moved out before the node is erased.
            found = {it->handle, std::move(it->domain), std::move(it->uri)};
            list_.erase(it);
            break;
        }
    }
    // The size logged is the count before removal.
    putlog(LOG_DEBUG, "ldap: pool size: %d", static_cast<int>(size));
    return found;
}

void LdapPool::Add(LDAP* handle, std::string domain, std::string uri, int state) {
    if (!handle) return;
    LDAP* oldest = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The list is kept in the order connections came back, so at capacity the front, the
        // longest-held, is evicted to make room.
        if (!list_.empty() && list_.size() >= pool_capacity()) {
            oldest = list_.front().handle;
            list_.pop_front();
        }
        list_.push_back({handle, time(nullptr), std::move(domain), std::move(uri), state});
    }
    // Unbinding writes to the socket: not under the mutex.
    close_ld(oldest);
}

// With all set, every pooled connection is closed. Otherwise those idle for CLIENT_POOL_TIMEOUT
// seconds or more go, and so does any at a list position of pool_capacity or beyond. Positions
// count every node in the original order, including those erased.
int LdapPool::Clean(bool all) {
    std::vector<LDAP*> closing;
    std::size_t total;
    {
        std::lock_guard<std::mutex> guard(lock_);
        total = list_.size();
        const time_t old = time(nullptr) - CLIENT_POOL_TIMEOUT;
        std::size_t position = 0;
        for (auto it = list_.begin(); it != list_.end(); position++) {
            if (all || it->time <= old || position >= pool_capacity()) {
                closing.push_back(it->handle);
                it = list_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Closed after the mutex is released, as in Add.
    for (LDAP* ld : closing) close_ld(ld);
    putlog(LOG_SECURITY, "ldap: deleted %d out of % d connections", static_cast<int>(closing.size()),
           static_cast<int>(total));
    return static_cast<int>(closing.size());
}

std::size_t LdapPool::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return list_.size();
}

// ---------------------------------------------------------------------------
// Entries and connections.

std::string LdapAuth::uri() const {
    // An IPv6 address needs its brackets in a URL.
    bool v6 = server.find(':') != std::string::npos && server.front() != '[';
    return std::string(ssl ? "ldaps://" : "ldap://") + (v6 ? "[" + server + "]" : server) + ":" +
           std::to_string(port);
}

// Too many attributes is logged as an error; the other failing conditions return false silently.
// An entry also fails on the host its excludehost names, compared with proxyhost without regard to
// case.
bool LdapAuth::validate() const {
    if (loginattributes.size() + groupattributes.size() > LDAP_MAX_ATTRIBUTES) {
        std::string why = "in Ldap Rule for " + server + ":" + std::to_string(port) + ": at most " +
                          std::to_string(LDAP_MAX_ATTRIBUTES) + " Login and Group attributes allowed";
        putlog(LOG_ERROR | LOG_SECURITY, "Error %s ", why.c_str());
        return false;
    }
    if (!enabled || port <= 0 || server.empty() || basedn.empty() || domain.empty() || loginattributes.empty())
        return false;
    return excludehost.empty() || !iequal(excludehost, proxyhost);
}

// Makes a new handle with protocol 3 and size, time and network limits; for ldaps it also demands
// certificate checks. ldap_initialize does not contact the server, so the first bind is what
// connects. Any failure frees the handle and returns null; on success the caller binds and owns
// it.
LDAP* get_simple_ld(const LdapAuth& entry, int timeout) {
    LDAP* ld = nullptr;
    const std::string uri = entry.uri();
    int rc = ldap_initialize(&ld, uri.c_str());
    if (rc != LDAP_SUCCESS || !ld) {
        putlog(LOG_ERROR | LOG_SECURITY, "ldap_init: [LDAP:%d:%s]", rc, ldap_err2string(rc));
        return nullptr;
    }
    auto fail = [&](int code, const char* what) -> LDAP* {
        log_ldap_error(LOG_ERROR | LOG_SECURITY, code, what, entry);
        close_ld(ld);
        return nullptr;
    };
    int version = LDAP_VERSION3;
    if ((rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version)) != LDAP_OPT_SUCCESS)
        return fail(rc, "incompatible version");
    int limit = entry_size_limit(entry, true);
    if ((rc = ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &limit)) != LDAP_OPT_SUCCESS)
        return fail(rc, "incompatible sizelimit");
    // A per-operation time limit in seconds, asked of the server, separate from the client-side
    // timeouts below.
    int timelimit = CLIENT_POOL_TIMEOUT;
    if ((rc = ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &timelimit)) != LDAP_OPT_SUCCESS)
        return fail(rc, "incompatible timelimit");
    // A directory that accepts the connection and then stays silent must
    // not hold a worker: both the connect and every operation time out.
    timeval tv{timeout > 0 ? timeout : LDAP_IMPORT_TIMEOUT, 0};
    if ((rc = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv)) != LDAP_OPT_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv)) != LDAP_OPT_SUCCESS)
        return fail(rc, "incompatible timeout");
    if (entry.ssl && !tls_demand(ld, entry)) {
        close_ld(ld);
        return nullptr;
    }
    return ld;
}

// Returns -11 when the search left no result; otherwise the number of user entries, or of group
// entries when the entry has a group filter.
int vlstrm_ldap_to_cache(LDAP* handle, const LdapAuth& entry, const std::string* user, int timeout) {
    ImportResult r = import_users(handle, entry, user, timeout);
    if (r.failed) return -11;
    return entry.groupfilter.empty() ? r.entries : r.groups;
}

// ---------------------------------------------------------------------------
// Stored bind passwords.

std::string ldap_key_path() {
    // A config path containing ':' is not used as a file path. The section file is tried next, and
    // an empty result means there is no file for the key.
    if (!configfile.empty() && configfile.find(':') == std::string::npos) return configfile + ".key";
    if (!sectionfile.empty()) return sectionfile + ".key";
    return std::string();
}

namespace {

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Trailing line ends and surrounding blanks are allowed; anything but exactly 64 hex digits is
// refused. Each pair of digits makes one byte, so "0a" gives 10.
std::optional<std::string> key_from_hex(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    text = trim(text);
    if (text.size() != 2 * KEY_BYTES) return std::nullopt;
    std::string key(KEY_BYTES, '\0');
    for (std::size_t i = 0; i < KEY_BYTES; i++) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<char>(hi * 16 + lo);
    }
    return key;
}

void log_system(const char* call, int e, const char* what, const std::string& path) {
    putlog(LOG_ERROR | LOG_SECURITY, "[system: %s:%d:%s], in %s, %s %s", call, e, strerror(e), "ldap_key_load", what,
           path.c_str());
}

}  // namespace

// Reads the key from path, or creates one with mode 0600 when the file does not exist. O_NOFOLLOW
// refuses a symbolic link, and O_EXCL makes creation fail when another process made the file
// first; the second pass then reads that file. A second EEXIST gives up.
std::optional<std::string> ldap_key_load(const std::string& path) {
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // Reads at most 72 bytes in one call, enough for 64 digits and a line end; a longer
            // file fails the size check.
            std::string text(2 * KEY_BYTES + 8, '\0');
            ssize_t n = read(fd, text.data(), text.size());
            struct stat st;
            // Any group or other permission bit only draws a warning; the key is still used.
            bool shared = fstat(fd, &st) == 0 && (st.st_mode & 077) != 0;
            close(fd);
            if (n < 0) {
                log_system("read", errno, "failed to read file", path);
                return std::nullopt;
            }
            text.resize(static_cast<std::size_t>(n));
            std::optional<std::string> key = key_from_hex(text);
            cleanse(text);
            if (!key) {
                putlog(LOG_ERROR | LOG_SECURITY, "ldap: key file %s does not hold a key (64 hexadecimal digits)",
                       path.c_str());
                return std::nullopt;
            }
            if (shared)
                putlog(LOG_WARNING | LOG_SECURITY, "ldap: key file %s is open to other users (mode should be 0600)",
                       path.c_str());
            return key;
        }
        if (errno != ENOENT) {
            log_system("open", errno, "failed to open file", path);
            return std::nullopt;
        }
        unsigned char bytes[KEY_BYTES];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            putlog(LOG_ERROR | LOG_SECURITY, "ldap: no random bytes for a key");
            return std::nullopt;
        }
        std::string key(reinterpret_cast<const char*>(bytes), sizeof bytes);
        OPENSSL_cleanse(bytes, sizeof bytes);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Made by someone else a moment ago: read theirs.
            if (errno == EEXIST) continue;
            log_system("open", errno, "failed to create file", path);
            return std::nullopt;
        }
        static constexpr char HEX[] = "0123456789abcdef";
        std::string text;
        for (unsigned char b : key) {
            text += HEX[b >> 4];
            text += HEX[b & 0xf];
        }
        text += '\n';
        // fchmod sets exactly 0600 whatever the umask did. fsync makes the key durable before
        // anything is encrypted with it, since losing the key leaves stored passwords unreadable.
        bool written = fchmod(fd, 0600) == 0 &&
                       write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
        // errno is saved before close can change it.
        int e = errno;
        close(fd);
        cleanse(text);
        if (!written) {
            log_system("write", e, "failed to write file", path);
            // A partly written file is removed, so the next load does not find a broken key.
            unlink(path.c_str());
            return std::nullopt;
        }
        putlog(LOG_SECURITY, "ldap: created the key of stored bind passwords in %s", path.c_str());
        return key;
    }
    return std::nullopt;
}

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Before the prefix and base64 come a 12-byte random nonce, ciphertext as long as clear, and a
// 16-byte tag; an 8-byte password thus makes 36 bytes. Any failure, or a key that is not 32 bytes,
// gives an empty string.
std::string ldap_password_encrypt(const std::string& key, std::string_view clear) {
    if (key.size() != KEY_BYTES) return std::string();
    std::string out(NONCE_BYTES + clear.size() + TAG_BYTES, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0, tail = 0;
    // A fresh random nonce on each call, so the same password encrypts differently each time; GCM
    // must not reuse a nonce under one key.
    if (!ctx || RAND_bytes(p, NONCE_BYTES) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), p) != 1 ||
        EVP_EncryptUpdate(ctx.get(), p + NONCE_BYTES, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                          static_cast<int>(clear.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), p + NONCE_BYTES + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, p + NONCE_BYTES + clear.size()) != 1)
        return std::string();
    return std::string(LDAP_PASSWORD_PREFIX) + to64frombits(out);
}

// Reverses ldap_password_encrypt. The tag is set before DecryptFinal, which fails on a wrong key
// or on any change to nonce, ciphertext or tag; the partial clear text is then wiped.
std::optional<std::string> ldap_password_decrypt(const std::string& key, std::string_view stored) {
    if (key.size() != KEY_BYTES || stored.substr(0, LDAP_PASSWORD_PREFIX.size()) != LDAP_PASSWORD_PREFIX)
        return std::nullopt;
    std::optional<std::string> raw = from64tobits(stored.substr(LDAP_PASSWORD_PREFIX.size()));
    // Anything shorter than nonce plus tag cannot be a stored password; exactly 28 bytes is an
    // empty password.
    if (!raw || raw->size() < NONCE_BYTES + TAG_BYTES) return std::nullopt;
    const std::size_t n = raw->size() - NONCE_BYTES - TAG_BYTES;
    unsigned char* p = reinterpret_cast<unsigned char*>(raw->data());
    std::string clear(n, '\0');
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0, tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), p) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len, p + NONCE_BYTES,
                                static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, p + NONCE_BYTES + n) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &tail) == 1;
    if (!ok) {
        cleanse(clear);
        return std::nullopt;
    }
    return clear;
}

// ---------------------------------------------------------------------------
// The section.

LdapSection::LdapSection() : Section("ldap", 0) {
    // The section parses a "directory" subsection of entries, which update reads as
    // subsections[0].
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"directory"});
    entries_expect("directory", ENTRY_FIELDS);
    // Only the path is fixed here; the key is read when first needed, in key_unlocked.
    key_path_ = ldap_key_path();
    // ldap_configure runs at start-up to start the refresh timer.
    hooks.Add(static_cast<int (*)(void*, void*)>(ldap_configure), HOOK_STARTUP);
}

// Loads the key once and keeps it in key_. After a failed load key_ stays empty, and the next call
// tries again. With no path the key is random and held only in memory, so passwords encrypted with
// it do not decrypt in another process.
const std::string& LdapSection::key_unlocked() {
    if (!key_.empty()) return key_;
    if (key_path_.empty()) {
        // No configuration file to keep it beside: a key for this process.
        unsigned char bytes[KEY_BYTES];
        if (RAND_bytes(bytes, sizeof bytes) == 1) key_.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
        OPENSSL_cleanse(bytes, sizeof bytes);
    } else if (std::optional<std::string> key = ldap_key_load(key_path_)) {
        key_ = std::move(*key);
    }
    return key_;
}

// The server is trimmed, a size limit below 1 becomes the default, and both attribute lists are
// trimmed with empty names dropped.
LdapAuth LdapSection::entry_from(Item& item) {
    FieldVector& f = item.fields;
    LdapAuth e;
    e.enabled = f[F_ENABLED].int_value != 0;
    e.comment = f[F_COMMENT].text;
    e.excludehost = f[F_EXCLUDEHOST].text;
    e.server = std::string(trim(f[F_SERVER].text));
    e.port = f[F_PORT].int_value;
    e.ssl = f[F_SSL].int_value != 0;
    e.sizelimit = f[F_SIZELIMIT].int_value < 1 ? LDAP_DEFAULT_SIZELIMIT : f[F_SIZELIMIT].int_value;
    e.userfilter = f[F_USERFILTER].text;
    e.groupfilter = f[F_GROUPFILTER].text;
    e.binddn = f[F_BINDDN].text;
    e.basedn = f[F_BASEDN].text;
    e.domain = f[F_DOMAIN].text;
    e.loginattributes = attribute_names(f[F_LOGINATTRIBUTES].strings);
    e.groupattributes = attribute_names(f[F_GROUPATTRIBUTES].strings);

    std::string& stored = f[F_BINDPASSWORD].text;
    // The key is loaded only when there is a password to handle; otherwise the cached key,
    // possibly empty, is used as it is.
    const std::string& key = stored.empty() ? key_ : key_unlocked();
    if (stored.rfind(LDAP_PASSWORD_PREFIX, 0) == 0) {
        // An encrypted password with no key, or one that does not decrypt, marks the entry
        // unreadable; import_entry then returns -1 for it without connecting.
        std::optional<std::string> clear = key.empty() ? std::nullopt : ldap_password_decrypt(key, stored);
        if (clear) {
            e.bindpassword = std::move(*clear);
        } else {
            e.bindpassword_unreadable = true;
            putlog(LOG_ERROR | LOG_SECURITY, "ldap: the bind password for %s:%d does not decrypt with the key in %s",
                   e.server.c_str(), e.port, key_path_.empty() ? "memory" : key_path_.c_str());
        }
    } else if (!stored.empty()) {
        // Written in clear: used as it is, and kept encrypted from now on,
        // so that the next save of the configuration stores it so.
        e.bindpassword = stored;
        if (!key.empty()) {
            std::string encrypted = ldap_password_encrypt(key, stored);
            if (!encrypted.empty()) {
                // The clear text in the item is wiped before being replaced, so only the encrypted
                // form stays in the configuration data.
                cleanse(stored);
                stored = std::move(encrypted);
            }
        }
    }
    e.usable = e.validate();
    return e;
}

// Reloads from configuration: empties the DN cache, closes every pooled connection, wipes the old
// passwords, rebuilds the entries and, when enabled, imports at once. Setting last_import_ first
// keeps refresh from importing again before a full period has passed.
void LdapSection::update() {
    enabled_ = globals[G_ENABLED].int_value != 0;
    dn_cache_expire(0);
    ldap_pool().Clean(true);
    last_import_ = time(nullptr);
    for (LdapAuth& e : entries_) cleanse(e.bindpassword);
    entries_.clear();
    for (Item& item : subsections[0].items) entries_.push_back(entry_from(item));
    if (enabled_) ldap_init_routine_unlocked();
}

bool LdapSection::is_ldap_enabled() const {
    std::shared_lock<const LdapSection> guard(*this);
    return enabled_;
}

std::vector<LdapAuth> LdapSection::entries() const {
    std::shared_lock<const LdapSection> guard(*this);
    // A copy, so callers work without the lock; the copies carry clear bind passwords.
    return entries_;
}

// Returns the number of users imported, or -1 when the password is unreadable, no connection binds
// or the search fails. A pooled state-2 connection for the same domain and URI is rebound as the
// service account before use.
int LdapSection::import_entry(const LdapAuth& entry, const std::string* user, int timeout) {
    if (entry.bindpassword_unreadable) return -1;
    const std::string uri = entry.uri();
    LDAP* ld = ldap_pool().Find(entry.domain, 2, uri).handle;
    if (ld) {
        // The pooled connection may carry a user's bind: search as the
        // service account, or on a new connection when this one is gone.
        int rc = service_bind(ld, entry);
        if (rc != LDAP_SUCCESS) {
            log_ldap_error(LOG_WARNING | LOG_SECURITY, rc, "pooled connection lost", entry);
            close_ld(ld);
            ld = nullptr;
        }
    }
    if (!ld) {
        ld = get_simple_ld(entry, timeout);
        if (!ld) return -1;
        int rc = service_bind(ld, entry);
        if (rc != LDAP_SUCCESS) {
            log_ldap_error(LOG_ERROR | LOG_SECURITY, rc, "bind failed", entry);
            close_ld(ld);
            return -1;
        }
    }
    ImportResult r = import_users(ld, entry, user, timeout);
    if (r.failed) {
        close_ld(ld);
        return -1;
    }
    // Back to the pool at state 2 only after a good search; every failure closes the handle
    // instead.
    ldap_pool().Add(ld, entry.domain, uri, 2);
    return r.users;
}

// Counts the entries that imported at least one user; unusable entries are skipped.
int LdapSection::ldap_init_routine_unlocked() {
    int imported = 0;
    for (const LdapAuth& e : entries_)
        if (e.usable && import_entry(e, nullptr, LDAP_IMPORT_TIMEOUT) > 0) imported++;
    return imported;
}

int LdapSection::ldap_init_routine() {
    std::shared_lock<const LdapSection> guard(*this);
    return ldap_init_routine_unlocked();
}

// For login@domain and domain\login only entries of that domain, ignoring case, are asked; other
// names try every usable entry. Returns 1 at the first entry that finds the user, 0 when none does
// or LDAP is off. The shared lock is held across the searches.
int LdapSection::re_check_dn_cache(const std::string& user, int timeout) {
    std::shared_lock<const LdapSection> guard(*this);
    if (!enabled_) return 0;
    std::string domain;
    int kind = get_user_domain(user, domain);
    for (const LdapAuth& e : entries_) {
        if (!e.usable) continue;
        if ((kind == 1 || kind == 2) && !iequal(e.domain, domain)) continue;
        putlog(LOG_DEBUG | LOG_SECURITY, "LDAP: entry domain:[%s] entry basedn:[%s]", e.domain.c_str(),
               e.basedn.c_str());
        if (import_entry(e, &user, timeout) > 0) return 1;
    }
    return 0;
}

// Returns 1 on an accepted bind and 0 on a refusal, either from the pooled connection at once or
// from the entries when every one of them answered. Returns -1 when LDAP is off or no directory
// gave an answer.
int LdapSection::do_ldap_auth(const std::string& dn, const std::string& password, const std::string& domain,
                              int timeout) {
    auto succeeded = [&](LDAP* ld, std::string pool_domain, std::string uri) {
        putlog(LOG_SECURITY, "LDAP: authentication %s: user[%s]", "succeeded", log_escape(dn).c_str());
        // An accepted connection goes back at state 2, so the next import may reuse it after a
        // service bind.
        ldap_pool().Add(ld, std::move(pool_domain), std::move(uri), 2);
        return 1;
    };
    auto rejected = [&](LDAP* ld, std::string pool_domain, std::string uri) {
        putlog(LOG_WARNING | LOG_SECURITY, "LDAP: authentication %s: user[%s]", "failed", log_escape(dn).c_str());
        // A refused connection is kept but at state 0, so import_entry, which asks for state 2,
        // does not take it; the next password check may.
        ldap_pool().Add(ld, std::move(pool_domain), std::move(uri), 0);
        return 0;
    };

    // Only "invalid credentials" is an answer about the password. Anything
    // else (a connection the directory dropped, a restarted directory, a
    // TLS or network error, a time-out) says nothing about it: that
    // connection goes, and a new one or the next entry is asked.
    LdapPool::Pooled pooled = ldap_pool().Find(domain, 0);
    if (pooled.handle) {
        int rc = bind_as(pooled.handle, dn, password);
        if (rc == LDAP_SUCCESS) return succeeded(pooled.handle, std::move(pooled.domain), std::move(pooled.uri));
        if (rc == LDAP_INVALID_CREDENTIALS)
            return rejected(pooled.handle, std::move(pooled.domain), std::move(pooled.uri));
        putlog(LOG_WARNING | LOG_SECURITY, "[LDAP:%d:%s] pooled connection lost, %s", rc, ldap_err2string(rc),
               pooled.uri.c_str());
        close_ld(pooled.handle);
    }

    std::vector<LdapAuth> entries;
    {
        std::shared_lock<const LdapSection> guard(*this);
        if (!enabled_) return -1;
        for (const LdapAuth& e : entries_)
            if (e.usable) entries.push_back(e);
    }
    bool refused = false, unanswered = false;
    for (LdapAuth& e : entries) {
        // The copies' bind passwords play no part in a user bind and are wiped at once.
        cleanse(e.bindpassword);
        putlog(LOG_DEBUG | LOG_SECURITY, "user domain:[%s] entry domain:[%s]  user basedn:[%s] entry basedn:[%s]",
               domain.c_str(), e.domain.c_str(), "", e.basedn.c_str());
        LDAP* ld = get_simple_ld(e, timeout);
        if (!ld) {
            unanswered = true;
            continue;
        }
        int rc = bind_as(ld, dn, password);
        if (rc == LDAP_SUCCESS) return succeeded(ld, e.domain, e.uri());
        if (rc == LDAP_INVALID_CREDENTIALS) {
            // The refusal is remembered, and the loop goes on to the remaining entries.
            rejected(ld, e.domain, e.uri());
            refused = true;
            continue;
        }
        log_ldap_error(LOG_ERROR | LOG_SECURITY, rc, "bind failed", e);
        close_ld(ld);
        unanswered = true;
    }
    // A rejection counts only when no directory was left unasked: the one
    // that could not answer may be the one that knows the user.
    return refused && !unanswered ? 0 : -1;
}

// With LDAP off, empties the pool and the cache. Otherwise each call prunes idle connections, and
// at most once per period it expires old records and reimports every entry. The unique lock guards
// only the time check; the import takes the lock shared.
void LdapSection::refresh() {
    if (!is_ldap_enabled()) {
        ldap_pool().Clean(true);
        dn_cache_expire(0);
        return;
    }
    ldap_pool().Clean(false);
    const int period = period_seconds();
    {
        std::unique_lock<const LdapSection> guard(*this);
        time_t now = time(nullptr);
        if (now - last_import_ < period) return;
        last_import_ = now;
    }
    // Example: period 600 at now 10000 drops records from 9400 or earlier, the previous full
    // import among them. Users still in the directory come back with the reimport; the rest stay
    // gone.
    dn_cache_expire(period);
    ldap_init_routine();
}

// ---------------------------------------------------------------------------
// The access policy's calls.

int auth_ldap(const std::string& user, const std::string& password, CONNECTION_T* connection) {
    // Returns 1 accepted, 0 refused, or -1 when LDAP cannot decide: it is off, there is no
    // connection or no DN, or no directory answered. connection->dn must already hold a DN from
    // set_connection_dn.
    int result;
    if (!connection || !ldap_section || !ldap_section->is_ldap_enabled()) {
        result = -1;
    } else if (password.empty()) {
        // An empty password makes a simple bind "unauthenticated", which a
        // directory may answer with success: never ask.
        result = 0;
    } else if (connection->dn.empty()) {
        result = -1;
    } else {
        std::string domain;
        // Only the domain is used; the kind returned is ignored.
        get_user_domain(user, domain);
        result = ldap_section->do_ldap_auth(connection->dn, password, domain, connection->ctimeout);
    }
    putlog(result < 1 ? LOG_WARNING | LOG_SECURITY : LOG_SECURITY, "LDAP: %s", vlstrm_ldaperror(result));
    return result;
}

// Resets the connection's DN and profiles and fills them from the DN cache. Returns the number of
// components of the cached DN, 0 when the user is not cached yet, and -1 when nothing can be
// looked up; a cached "uid=bob,ou=people,dc=corp" returns 3.
int set_connection_dn(const std::string& user, CONNECTION_T* connection) {
    if (!connection) return -1;
    connection->dn.clear();
    connection->ldap_profiles.clear();
    if (!ldap_section || user.empty() || !ldap_section->is_ldap_enabled()) return -1;
    if (check_dn_cache(user, connection->dn, connection->ldap_profiles))
        return static_cast<int>(ldap_dn_components(connection->dn).size());
    const time_t now = time(nullptr);
    if (unknown_users().recent(user, now)) return 0;
    // Known from the next request on, if the directory knows the user.
    if (ldap_section->re_check_dn_cache(user, connection->ctimeout) == 0) unknown_users().add(user, now);
    return 0;
}

// ---------------------------------------------------------------------------
// Start-up hook and timer.

int ldap_configure(void*, void*) {
    // Makes the pool before any worker uses it. The repeating timer calls the one-argument
    // overload every period_seconds, a value read once here.
    ldap_pool();
    if (global && global->timers)
        timers_add(global->timers.get(), period_seconds(), TIMER_REPEAT, static_cast<void (*)(void*)>(ldap_configure),
                   nullptr);
    return 0;
}

void ldap_configure(void*) {
    // The timer's callback; it does nothing until ldap_section is set.
    if (ldap_section) ldap_section->refresh();
}

// ---------------------------------------------------------------------------
// Page data.

namespace {

std::string joined(const std::vector<std::string>& names, const char* separator) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += separator;
        out += n;
    }
    return out;
}

// Each cell is escaped for HTML; a record with no profiles shows "No matching groups".
void record_row(std::string& page, const DnRecord& r) {
    page += "<tr><td>";
    html_escape_append(page, r.login);
    page += "</td><td>";
    html_escape_append(page, r.domain);
    page += "</td><td>";
    html_escape_append(page, r.profiles.empty() ? std::string("No matching groups") : joined(r.profiles, ", "));
    page += "</td></tr>\n";
}

}  // namespace

// upn may list several names separated by commas. With no names and show set, every cached record
// is listed; with no names and show unset, only the form. A name that is found shows the first
// record search picks for it.
std::string ldap_cache_html(const std::string& upn, bool show) {
    std::string page =
        "<form action=\"/ldap\" method=\"get\">\n<p>Enter the Login Attributes to identify DN</p>\n"
        "<input type=\"text\" name=\"upn\" size=\"60\" value=\"";
    html_escape_append(page, upn, true);
    page +=
        "\">\n<input type=\"hidden\" name=\"show\" value=\"yes\">\n<input type=\"submit\" value=\"Show\">\n"
        "</form>\n";

    std::vector<std::string> names;
    for (const std::string& n : StringList(upn, ","))
        if (std::string_view t = trim(n); !t.empty()) names.emplace_back(t);
    if (names.empty() && !show) return page;

    page += "<table>\n<tr><th>Login Attribute</th><th>LDAP Domain</th><th>LDAP Profiles</th></tr>\n";
    DnCache& cache = dn_cache();
    // Held until the table is built, because the record pointers from sorted and search are valid
    // only under it.
    std::shared_lock<std::shared_mutex> guard(cache.lock);
    if (names.empty()) {
        for (const DnRecord* r : cache.table.sorted()) record_row(page, *r);
    } else {
        for (const std::string& name : names) {
            if (const DnRecord* r = cache.table.search(name)) {
                record_row(page, *r);
                continue;
            }
            page += "<tr><td>";
            html_escape_append(page, name);
            page += "</td><td colspan=\"2\">No matching Domain</td></tr>\n";
        }
    }
    page += "</table>\n";
    return page;
}

// One line per record: login, a tab and the domain, then, when there are profiles, a tab and their
// comma-joined list, each part escaped for HTML.
std::string ldap_cache_text() {
    std::string text;
    DnCache& cache = dn_cache();
    std::shared_lock<std::shared_mutex> guard(cache.lock);
    for (const DnRecord* r : cache.table.sorted()) {
        html_escape_append(text, r->login);
        text += '\t';
        html_escape_append(text, r->domain);
        if (!r->profiles.empty()) {
            text += '\t';
            html_escape_append(text, joined(r->profiles, ","));
        }
        text += '\n';
    }
    return text;
}

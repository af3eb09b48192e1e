// The access section (see access.h): allow/deny entries matched against the
// listening socket, the client's own address and the user; admission with
// and without credentials; the authentication processor with its
// challenges, refusal pages and access-log records.

#include "auth/access.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "auth/ldap_profile.h"
#include "auth/negotiate.h"
#include "auth/ntlm_relay.h"
#include "auth/pam.h"
#include "auth/password_cache.h"
#include "base/connection.h"
#include "base/modules.h"
#include "base/stats.h"
#include "config/general.h"
#include "config/profile_match.h"
#include "http/body.h"
#include "http/header.h"
#include "http/header_write.h"
#include "http/misc.h"
#include "http/pages.h"
#include "http/record.h"
#include "http/upstream_ntlm.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/filebuf.h"
#include "policy/templates.h"

namespace {

// Field positions of an entry, and of the globals.
enum : std::size_t {
    A_ENABLED,
    A_COMMENT,
    A_LOGPROFILES,
    A_LDAPPROFILES,
    A_INTERFACES,
    A_IPRANGES,
    A_AUTHENTICATE,
    A_USERNAME,
    A_PASSWORD,
    A_ALLOW,
    A_BYPASS,
    A_INTERFACEUSER,
    A_INTERFACEPASSWORD,
    A_PROFILES,
};
constexpr FieldSpec ENTRY_FIELDS[] = {
    {A_ENABLED, "enabled", Field::BOOL},
    {A_COMMENT, "comment", Field::STRING},
    {A_LOGPROFILES, "logprofiles", Field::BOOL},
    {A_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {A_INTERFACES, "interfaces", Field::STRING_LIST},
    {A_IPRANGES, "ipranges", Field::IP_RANGE_LIST},
    {A_AUTHENTICATE, "authenticate", Field::BOOL},
    {A_USERNAME, "username", Field::STRING},
    {A_PASSWORD, "password", Field::STRING},
    // The permission and bypass bits are the options' positions.
    {A_ALLOW, "allow", Field::STRING_SELECT_MANY, ALLOW_OPTIONS},
    {A_BYPASS, "bypass", Field::STRING_SELECT_MANY, BYPASS_OPTIONS},
    {A_INTERFACEUSER, "interfaceuser", Field::STRING},
    {A_INTERFACEPASSWORD, "interfacepassword", Field::STRING},
    {A_PROFILES, "profiles", Field::STRING},
};
enum : std::size_t { G_ALLOWFIRST, G_NTLM, G_AUTHSERVICE };
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ALLOWFIRST, "allowfirst", Field::BOOL},
    {G_NTLM, "ntlm", Field::BOOL},
    {G_AUTHSERVICE, "authservice", Field::STRING},
};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// The section's processors (see PROCESSOR_ORDER for where they run).
constexpr ProcessorSpec ACCESS_PROCESSORS[] = {{access_auth, PROC_AUTH}};

Access access_from(const FieldVector& f) {
    Access a;
    a.stats = userstats_init();
    a.enabled = f[A_ENABLED].int_value != 0;
    a.comment = f[A_COMMENT].text;
    a.logprofiles = f[A_LOGPROFILES].int_value != 0;
    a.ldapprofiles = f[A_LDAPPROFILES].strings;
    a.interfaces = f[A_INTERFACES].strings;
    a.ipranges = f[A_IPRANGES].ip_ranges;
    a.authenticate = f[A_AUTHENTICATE].int_value != 0;
    a.username = f[A_USERNAME].text;
    // The pattern is compiled here, once per configuration load.
    if (a.authenticate && !a.username.empty()) a.username_pattern = Pattern(a.username);
    a.password = f[A_PASSWORD].text;
    a.allow = static_cast<uint32_t>(f[A_ALLOW].int_value);
    a.bypass = static_cast<uint32_t>(f[A_BYPASS].int_value);
    a.interfaceuser = f[A_INTERFACEUSER].text;
    a.interfacepassword = f[A_INTERFACEPASSWORD].text;
    a.profiles = StringList(f[A_PROFILES].text, ",");
    return a;
}

// "*:*", "addr:port", "*:port" or "addr:*" against the accepting socket.
bool interface_matches(const StringList& items, const CONNECTION_T* c) {
    if (items.empty()) return true;
    std::string port = std::to_string(c->port);
    for (const std::string& item : items) {
        if (item == "*:*") return true;
        std::size_t colon = item.find(':');
        if (colon == std::string::npos || colon > 15) continue;
        std::string addr = item.substr(0, colon), p = item.substr(colon + 1);
        if ((p == "*" || p == port) && (addr == "*" || addr == c->interface)) return true;
    }
    return false;
}

// A decoded credential that is wiped when it goes.
struct Secret {
    std::string text;
    Secret() = default;
    explicit Secret(std::string t) : text(std::move(t)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

// Names that would break a log line or the access log's fields are not
// taken as names (nor is a NUL byte in a password, which no verifier sees).
bool plain_user(std::string_view user) {
    return std::none_of(user.begin(), user.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return u < 0x20 || u == 0x7f;
    });
}

bool equals_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The response header a refusal or page is answered with.
std::unique_ptr<HEADER> page_header(int status, const char* name, const Filebuf* page) {
    auto h = header_new();
    h->type = HEADER_RESPONSE;
    h->version = 2;
    h->code = status;
    h->headers.push_back({1, "X-Template", name});
    h->flags |= HDR_LENGTH;
    h->content_length = page ? page->size : 0;
    h->content_type_full = page && page->type && !page->type->empty() ? *page->type : std::string("text/plain");
    h->content_type = h->content_type_full->substr(0, h->content_type_full->find(';'));
    h->cache_control = "no-cache";
    return h;
}

// Makes `h` the connection's response (the one it owned is freed).
void respond(CONNECTION_T* c, std::unique_ptr<HEADER> h) { connection_respond(c, std::move(h)); }

// Places the template `name` as the answer: the template's status, else
// 200; the page into `buffer`. The page's status and size (0 with
// `refusal`, whose record is already filled) go into the access-log record.
void answer_with_page(CONNECTION_T* c, Filebuf* buffer, const char* name, bool refusal) {
    int code = -1;
    std::unique_ptr<Filebuf> page = template_section ? template_section->get(c, name, &code) : nullptr;
    const int status = code != -1 ? code : 200;
    respond(c, page_header(status, name, page.get()));
    if (buffer) {
        buffer->Resize(0);
        if (page && page->size > 0) buffer->Add(page->data, static_cast<int>(page->size));
    }
    if (!refusal) {
        c->log.set_cachecode(2);
        c->log.set_peercode(1);
        c->log.peer_host = "velostrim";
        c->log.status = status;
        c->log.size = page ? page->size : 0;
        c->log.mime = page && page->type && !page->type->empty() ? *page->type : std::string("-");
    }
}

void challenge(CONNECTION_T* c, bool transparent, bool ntlm, const std::string& realm) {
    respond(c, auth_header(transparent, ntlm, realm));
    // A transparent client answers the 401 with its Authorization on this
    // connection, which marks NTLM and Negotiate credentials as the
    // proxy's. Any other client comes back with credentials on a new
    // connection.
    if (transparent && ntlm && c->client_keepalive == 1 && !c->auth_relay.service)
        c->auth_flags |= AUTH_WWW_CHALLENGED;
    else
        c->client_keepalive = 0;
}

}  // namespace

AccessSection* access_section = nullptr;

AccessSection::AccessSection() : Section("access", 0), registration_(name_get(), ACCESS_PROCESSORS) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"allow", "deny"});
    entries_expect("allow", ENTRY_FIELDS);
    entries_expect("deny", ENTRY_FIELDS);
    std::unique_lock<const Section> guard(*this);
    update();
}

void AccessSection::update() {
    auto config = std::make_shared<AccessConfig>();
    config->allowfirst = globals[G_ALLOWFIRST].int_value != 0;
    config->ntlm = globals[G_NTLM].int_value != 0;
    config->authservice = globals[G_AUTHSERVICE].text;
    if (config->authservice.empty()) config->authservice = ACCESS_AUTHSERVICE_DEFAULT;
    for (const Item& item : subsections[0].items) config->allow.push_back(access_from(item.fields));
    for (const Item& item : subsections[1].items) config->deny.push_back(access_from(item.fields));
    // A client that no entry names never reaches the web interface.
    config->fallback.allow &= ~ALLOW_INTERFACE;
    config_.replace(std::move(config));
}

// ---------------------------------------------------------------- the entry test

const Access* AccessConfig::check(const CONNECTION_T* c, const std::string* user, const std::string* password) const {
    // The address the client connected from decides; an X-Forwarded-For
    // line is the client's own claim and only goes into the access log.
    const std::string& address = c->ip;
    bool malformed = false;
    auto matches = [&](const Access& a) {
        if (malformed || !a.enabled) return false;
        if (!interface_matches(a.interfaces, c)) return false;
        if (!a.ipranges.empty()) {
            try {
                if (!a.ipranges.has(address)) return false;
            } catch (const ConfigError&) {
                putlog(LOG_ERROR | LOG_SECURITY, "%s malformatted: %s", "connection ip", address.c_str());
                malformed = true;  // ends this evaluation without a match
                return false;
            }
        }
        if (a.authenticate) {
            const bool named = user || !c->auth_user.empty();
            if (!a.username.empty()) {
                // The name given with these credentials, else the one the
                // connection proved.
                const std::string* name = user ? user : !c->auth_user.empty() ? &c->auth_user : nullptr;
                // No name yet: the entry applies, and asks for one.
                if (!name) return true;
                // A pattern that did not compile admits no name.
                if (!a.username_pattern.set() || !a.username_pattern.matches(*name)) return false;
            }
            // The password is verified by the caller.
            return !named || profile_find(c->ldap_profiles, a.ldapprofiles);
        }
        if (a.username.empty() ? user != nullptr : user && *user != a.username) return false;
        return a.password.empty() || !password || password_equal(a.password, *password);
    };
    auto r = profile_allow_deny<Access>(allowfirst, allow, deny, matches);
    if (!r.allowed) return nullptr;
    return r.entry ? r.entry : &fallback;
}

void AccessSection::setup(CONNECTION_T* c, const Access& a) const {
    if (a.demands_credentials())
        c->auth_flags |= AUTH_PENDING;
    else {
        c->username = "anonymous@" + c->ip;
        statincr_ipaddresses(c);
    }
    c->profiles.clear();
    for (const std::string& p : a.profiles) {
        if (p.empty() || std::find(c->profiles.begin(), c->profiles.end(), p) != c->profiles.end()) continue;
        c->profiles.push_back(p);
        if (a.logprofiles) putlog(LOG_PROFILES, "%s Profile: %s", "Added", p.c_str());
    }
    c->bypass |= a.bypass;
    c->allow = a.allow;
    c->login_user = a.interfaceuser;
    c->login_password = a.interfacepassword;
    c->stats = a.stats;
}

// ---------------------------------------------------------------- admission

bool AccessSection::check_and_setup(CONNECTION_T* c) {
    const std::shared_ptr<const AccessConfig> config = config_.get();
    if (const Access* a = config->check(c, nullptr, nullptr)) {
        setup(c, *a);
        // The profiles section builds on the profiles just seeded.
        profiles_update(c);
        return true;
    }
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d", c->ip.c_str(),
           static_cast<int>(c->port));
    // One record for the request, written by the pipeline once the page is
    // out.
    refusal_note(c, {.filter = "access-section", .reason = "access policy restrictions",
                     .log_filter = "access-section", .log_reason = "access policy restrictions"});
    return false;
}

bool AccessSection::check_and_setup(CONNECTION_T* c, const std::string& user, const std::string& password) {
    // A user the directory knows has the components of its name among its
    // LDAP profiles: at least two names.
    const std::size_t ldap_names = c->ldap_profiles.size();
    enum { NONE, LITERAL, AUTHENTICATE } found;
    {
        const std::shared_ptr<const AccessConfig> config = config_.get();
        const Access* a = config->check(c, &user, &password);
        found = !a ? NONE : a->authenticate ? AUTHENTICATE : LITERAL;
    }
    if (found == NONE) return fallback(c, user);

    bool verified = found == LITERAL;
    if (found == LITERAL) {
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] authentication succeeded for %s", c->ip.c_str(),
               log_escape(user).c_str());
    } else {
        if (user.empty() || password.empty() || user.size() > ACCESS_CREDENTIAL_MAX ||
            password.size() > ACCESS_CREDENTIAL_MAX) {
            c->auth_flags |= AUTH_PENDING;
            putlog(LOG_WARNING | LOG_SECURITY,
                   "[IP:%s] authentication failed either username or password is more than 510 characters",
                   c->ip.c_str());
            return true;
        }
        verified = verify(c, user, password, ldap_names);
        stat_authentication(verified);
    }
    // For an entry that asks for authentication the password has now been
    // proven (cache, PAM, directory); a literal one is compared again.
    if (!verified || !admit(c, user, password, found == AUTHENTICATE)) c->auth_flags |= AUTH_PENDING;
    return true;
}

bool AccessSection::verify(CONNECTION_T* c, const std::string& user, const std::string& password,
                           std::size_t ldap_names) const {
    // A connection NTLM or Negotiate proved vouches for its own user only:
    // any other name on it is verified like on any connection.
    if (c->auth_stage == AUTH_STAGE_PROVEN && user == c->auth_user) return true;
    if (password_cache_in_use()) {
        const int state = check_password_cache(user, password);
        if (state == PASSWORD_ACCEPTED) return true;
        if (state == PASSWORD_REJECTED) {
            putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] password cache: authentication failed for %s", c->ip.c_str(),
                   log_escape(user).c_str());
            return false;
        }
    }
    if (ldap_names < 2) {
        const int status = auth_pam(user, password);
        if (status == 0) {
            putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", c->ip.c_str(),
                   log_escape(user).c_str());
            update_password_cache(user, password, PASSWORD_ACCEPTED);
            return true;
        }
        display_pam_msg(status, user, password);
        return false;
    }
    const int result = auth_ldap(user, password, c);
    if (result == 1) {
        putlog(LOG_SECURITY, "[IP:%s] LDAP: authentication %s for %s", c->ip.c_str(), "successful",
               log_escape(user).c_str());
        update_password_cache(user, password, PASSWORD_ACCEPTED);
        return true;
    }
    // Only the directory's rejection is remembered: an unreachable
    // directory decides nothing.
    if (result == 0) update_password_cache(user, password, PASSWORD_REJECTED);
    return false;
}

bool AccessSection::admit(CONNECTION_T* c, const std::string& user, const std::string& password, bool verified) {
    {
        // A new snapshot: the configuration may have changed while the
        // password was being verified, and an entry that now asks for a
        // verification that did not happen admits no one.
        const std::shared_ptr<const AccessConfig> config = config_.get();
        const Access* a = config->check(c, &user, &password);
        if (!a || (a->authenticate && !verified)) return false;
        setup(c, *a);
        // An entry that names or verifies the user took these credentials
        // for the login here: no upstream proxy sees them.
        if (a->authenticate || !a->username.empty()) c->auth_flags |= AUTH_CREDENTIALS_USED;
    }
    bypass_check(c);
    profiles_update(c);
    c->auth_flags &= ~AUTH_PENDING;
    c->username = user + "@" + c->ip;
    statincr_users(c->username);
    return true;
}

bool AccessSection::fallback(CONNECTION_T* c, const std::string& user) {
    const HEADER* r = c->request.get();
    const bool carries = r && (r->type == HEADER_ORIGIN ? r->authorization : r->proxy_authorization).has_value();
    auto failed = [&] {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] authentication failed for %s@%s", c->ip.c_str(),
               log_escape(user).c_str(), c->ip.c_str());
    };
    if (!carries) {
        c->auth_flags |= AUTH_PENDING;
        failed();
        return true;
    }
    // The entry that takes the client without a name is applied as always:
    // one that asks for credentials leaves the user to authenticate (these
    // credentials were not good for it), one that asks for none admits the
    // client anonymously. A client no entry takes is refused.
    bool found = false;
    {
        const std::shared_ptr<const AccessConfig> config = config_.get();
        if (const Access* a = config->check(c, nullptr, nullptr)) {
            setup(c, *a);
            found = true;
        }
    }
    if (found) {
        if (c->auth_flags & AUTH_PENDING) failed();
        profiles_update(c);
        return true;
    }
    return check_and_setup(c);
}

bool AccessSection::is_ntlm_enabled() const { return config_.get()->ntlm; }

void AccessSection::display_pam_msg(int code, const std::string& user, const std::string& password) const {
    if (pam_failure_is_rejection(code)) update_password_cache(user, password, PASSWORD_REJECTED);
    putlog(LOG_ERROR | LOG_SECURITY, "%s", pam_failure_text(code).c_str());
}

// ---------------------------------------------------------------- answers

void access_block(CONNECTION_T* c, Filebuf* buffer) {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] Access Denied by Access Restrictions", c->ip.c_str());
    answer_with_page(c, buffer, "noaccess", true);
}

void report_password_change(CONNECTION_T* c, Filebuf* buffer) { answer_with_page(c, buffer, "password", false); }

int set_access_error_code(CONNECTION_T* c, int code) {
    struct Reason {
        int code;
        const char* reason;
        int status;
    };
    static constexpr Reason REASONS[] = {
        {1, "Access Policy Denied", 403},
        {2, "Proxy Authentication Required", 407},
        {3, "WWW Authentication Required", 401},
        {4, "unacceptable credential length", 401},
        {5, "negative in password cache", 403},
        {6, "Invalid LSA Auth", 403},
        {7, "Invalid LDAP Auth", 403},
        {8, "Invalid SSO Auth", 403},
    };
    const char* variable = "Access Policy Denied";
    const char* logged = "Unspecified";
    int status = 403;
    for (const Reason& r : REASONS)
        if (r.code == code) {
            variable = logged = r.reason;
            status = r.status;
        }
    refusal_note(c, {.record_status = status, .filter = "access-restrictions", .reason = variable,
                     .log_filter = "access-restrictions", .log_reason = logged});
    return code;
}

void unset_access_error_code(CONNECTION_T* c) {
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->log.set_cachecode(0);
    c->log.set_peercode(0);
    c->log.peer_host = "-";
    c->log.size = 0;
    c->log.status = 200;
    c->log.filter_name = "-";
    c->log.filter_reason = "-";
}

std::string access_realm() {
    std::string realm = proxy_hostname();
    if (realm.size() > ACCESS_REALM_MAX) realm.resize(ACCESS_REALM_MAX);
    return realm;
}

// ---------------------------------------------------------------- the processor

namespace {

// What the credentials of a request led to.
enum class Credentials {
    Unreadable,  // none that can be read: the request is taken as carrying none
    Tried,       // an admission test ran: its outcome is the auth-pending bit
    Refused,     // no entry takes the client at all: answered with "noaccess"
    Challenged,  // a sign-on handshake goes on: its challenge is the answer
};

// The `Basic` credentials in `encoded` (Base64 of "user:password").
Credentials basic_credentials(CONNECTION_T* c, std::string_view encoded) {
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
    std::optional<std::string> decoded = from64tobits(encoded);
    if (!decoded) return Credentials::Unreadable;
    Secret text(std::move(*decoded));
    const std::size_t colon = text.text.find(':');
    if (text.text.size() <= 3 || colon == std::string::npos) return Credentials::Unreadable;
    const Secret user(text.text.substr(0, colon));
    const Secret password(text.text.substr(colon + 1));
    if (!plain_user(user.text) || password.text.find('\0') != std::string::npos) return Credentials::Unreadable;
    set_connection_dn(user.text, c);
    return access_section->check_and_setup(c, user.text, password.text) ? Credentials::Tried : Credentials::Refused;
}

// Admission of the user the connection proved, by that name.
Credentials proven_user(CONNECTION_T* c) {
    const std::string user = c->auth_user;
    set_connection_dn(user, c);
    if (!access_section->check_and_setup(c, user, user)) return Credentials::Refused;
    if (c->auth_flags & AUTH_PENDING)
        putlog(LOG_WARNING | LOG_SECURITY, "IP:%s] NTLM user [%s] denied by access restrictions", c->ip.c_str(),
               log_escape(user).c_str());
    return Credentials::Tried;
}

// Whether `value` opens an NTLM handshake (a negotiate message): a client
// may start over on a proven connection.
bool opens_handshake(std::string_view value) {
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos || !equals_nocase(value.substr(0, space), "NTLM")) return false;
    std::optional<std::string> token = from64tobits(value.substr(space + 1));
    return token && ntlm_message_type(*token) == 1u;
}

// `Negotiate` and `NTLM` credentials: Kerberos, else the authentication
// service. A connection already proven keeps its user without trying them
// again (a Kerberos token seen twice is a replay, and the authentication
// processors run twice per request), unless the client opens a new NTLM
// handshake.
Credentials signon_credentials(CONNECTION_T* c, const std::string& value) {
    // A transparent client's Authorization that proves it to the proxy is
    // the proxy's: the site never sees it.
    auto proven = [c] {
        if (c->request->type == HEADER_ORIGIN) c->request->authorization.reset();
        return proven_user(c);
    };
    if (c->auth_stage == AUTH_STAGE_PROVEN && !c->auth_relay.service) {
        if (!opens_handshake(value)) return proven();
        c->auth_stage = 0;
        c->auth_user.clear();
    }
    const std::string service = access_section->snapshot()->authservice;
    switch (ntlm_communicate(c, value, service)) {
        case Signon::Proven:
            putlog(LOG_SECURITY, "[IP:%s] %s: user %s proven", c->ip.c_str(),
                   signon_scheme_name(c->auth_scheme), log_escape(c->auth_user).c_str());
            return proven();
        case Signon::Challenge: {
            HEADER& r = *c->request;
            respond(c, signon_challenge_header(c));
            // The handshake goes on on this connection (a CONNECT's too),
            // once the body of the challenged request is out of the way: one
            // of a known, bounded length is read and dropped; any other ends
            // the connection.
            c->client_keepalive = r.keepalive != 0 && r.proxy_keepalive != 0 ? 1 : 0;
            if (announces_body(r)) {
                if (!r.chunked && (r.flags & HDR_LENGTH) && r.content_length <= SIGNON_DRAIN_MAX) {
                    putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it",
                           "send_auth_request_to_client", __LINE__);
                    http_transfer_discard(c, SIDE_CLIENT);
                    r.content_length = 0;
                    if (c->flags & CONN_FAILED) c->client_keepalive = 0;
                } else {
                    c->client_keepalive = 0;
                }
            }
            set_access_error_code(c, r.type == HEADER_ORIGIN ? 3 : 2);
            return Credentials::Challenged;
        }
        case Signon::Failed:
            break;
    }
    c->auth_flags |= AUTH_PENDING;
    putlog(LOG_WARNING | LOG_SECURITY, "IP:%s] NTLM user [%s] denied by access restrictions", c->ip.c_str(),
           log_escape(c->auth_user).c_str());
    return Credentials::Tried;
}

// Reads the scheme of a credentials header value and tries what it holds.
Credentials try_credentials(CONNECTION_T* c, const std::string& value, bool ntlm) {
    const std::size_t space = value.find(' ');
    if (space == std::string::npos) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] invalid authorization header", c->ip.c_str());
        return Credentials::Unreadable;
    }
    const std::string_view scheme(value.data(), space);
    if (scheme.size() <= 9) {
        if (scheme.starts_with("Basic"))
            c->auth_scheme = AUTH_SCHEME_BASIC;
        else if (scheme.starts_with("NTLM"))
            c->auth_scheme = AUTH_SCHEME_NTLM;
        else if (scheme.starts_with("Negotiate"))
            c->auth_scheme = AUTH_SCHEME_NEGOTIATE;
    }
    if (c->auth_scheme == AUTH_SCHEME_BASIC) return basic_credentials(c, std::string_view(value).substr(space + 1));
    if (ntlm && (c->auth_scheme == AUTH_SCHEME_NTLM || c->auth_scheme == AUTH_SCHEME_NEGOTIATE))
        return signon_credentials(c, value);
    return Credentials::Unreadable;
}

// Whether a credentials value is of a domain sign-on scheme.
bool signon_scheme(std::string_view value) {
    const std::string_view scheme = value.substr(0, value.find(' '));
    return equals_nocase(scheme, "NTLM") || equals_nocase(scheme, "Negotiate");
}

// The credentials the request carries for the proxy, or null. A transparent
// request's Authorization is the proxy's when the request is addressed to
// the proxy itself (its Host line and URL name the realm, or nothing), and
// NTLM and Negotiate ones with `ntlm` as said below.
const std::string* credentials_of(const CONNECTION_T* c, const HEADER& r, const std::string& realm, bool ntlm) {
    if (r.type != HEADER_ORIGIN) return r.proxy_authorization ? &*r.proxy_authorization : nullptr;
    if (!r.authorization) return nullptr;
    // Sign-on credentials are the proxy's, whatever host the client thinks
    // it asks, when they answer the proxy's own 401 on this connection or
    // when the proxy demands sign-on from this client anyway; otherwise they
    // are the site's.
    if (ntlm && signon_scheme(*r.authorization)) {
        if ((c->auth_flags & AUTH_WWW_CHALLENGED) || c->auth_relay.service) return &*r.authorization;
        const std::shared_ptr<const AccessConfig> config = access_section->snapshot();
        if (const Access* a = config->check(c, nullptr, nullptr); a && a->demands_credentials())
            return &*r.authorization;
    }
    if (r.host_header) {
        std::string_view host, port;
        if (!authority_split(*r.host_header, host, port) || !equals_nocase(host, realm)) return nullptr;
    }
    if (r.host && !r.host->empty() && !equals_nocase(*r.host, realm)) return nullptr;
    return &*r.authorization;
}

}  // namespace

int access_auth(CONNECTION_T* c, Filebuf* buffer) {
    if (!access_section || !c->request) return 0;
    const HEADER& r = *c->request;

    // The "password" command forgets what the cache holds about a user (a
    // user who has just changed a password need not wait for the expiry).
    if (const url_command_t* command = url_command_find(c->url_commands, "password");
        command && command->options && !command->options->empty()) {
        const std::string& user = *command->options;
        const int count = password_cache_flush_user(user);
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] %d records for user: %s flushed from cache", c->ip.c_str(), count,
               log_escape(user).c_str());
        c->variables["USERNAME"] = user;
        c->variables["PASSCOUNT"] = std::to_string(count);
        report_password_change(c, buffer);
        return 1;
    }

    const std::string realm = access_realm();
    const bool transparent = r.type == HEADER_ORIGIN;
    const bool ntlm = access_section->is_ntlm_enabled();

    const std::string* value = credentials_of(c, r, realm, ntlm);
    // A handshake waiting for this client goes on only with credentials of
    // its kind.
    if (c->auth_relay.service && !(ntlm && value && signon_scheme(*value))) ntlm_relay_drop(c);
    Credentials tried = Credentials::Unreadable;
    if (value) tried = try_credentials(c, *value, ntlm);
    if (tried == Credentials::Refused) {
        access_block(c, buffer);
        return 1;
    }
    if (tried == Credentials::Challenged) return 1;
    if (tried == Credentials::Tried) {
        if (c->auth_flags & AUTH_PENDING) {
            challenge(c, transparent, ntlm, realm);
            // The record names the challenge that was sent.
            set_access_error_code(c, ntlm ? 8 : transparent ? 3 : 2);
            return 1;
        }
    } else {
        // No credentials (or none that can be read).
        if (!access_section->check_and_setup(c)) {
            access_block(c, buffer);
            return 1;
        }
        // Per-address statistics join with the statistics registry.
        if (c->auth_flags & AUTH_PENDING) {
            if (ntlm && c->auth_stage == AUTH_STAGE_PROVEN) {
                const std::string user = c->auth_user;
                set_connection_dn(user, c);
                if (!access_section->check_and_setup(c, user, user)) {
                    access_block(c, buffer);
                    return 1;
                }
                if (c->auth_flags & AUTH_PENDING)
                    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] access restrictions: blocked user[%s]",
                           c->ip.c_str(), log_escape(user).c_str());
            }
            if (c->auth_flags & AUTH_PENDING) {
                set_access_error_code(c, transparent ? 3 : 2);
                challenge(c, transparent, ntlm, realm);
                return 1;
            }
        }
    }
    unset_access_error_code(c);
    return 0;
}

#pragma once
// The access section: who may use the proxy, with which permissions, which
// filters a client bypasses, which profiles its requests start with, and
// whether the user must prove an identity first. Allow and deny entries are
// evaluated in the configured order against the listening socket, the
// client's own address and the user; `Basic` credentials are verified
// against the password cache, then PAM or the LDAP directory. The request
// processor access_auth (authentication, registered by the section) is the
// only place where the entries are applied.
//
// Locks: the section's own reader/writer lock is taken only by loading and
// the editor; update() runs under its write side and publishes the options
// and entries as an immutable snapshot. An entry is chosen and applied
// from a snapshot with no section lock held, so nothing slow (PAM, the
// directory) and no other section's lock (profiles, templates) is ever
// waited for under it. The password cache's lock is a leaf, taken inside
// the password-cache functions only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/modules.h"
#include "config/section.h"
#include "config/values.h"
#include "policy/profiles.h"

struct CONNECTION_T;
class Filebuf;

class Stats;

struct Access {
    bool enabled = true;
    std::string comment;
    bool logprofiles = false;
    StringList ldapprofiles;
    StringList interfaces;
    IpRangeList ipranges;
    bool authenticate = false;
    // With `authenticate`: a case-insensitive pattern the user name must
    // match (empty: any user). Without: a literal user name.
    std::string username;
    Pattern username_pattern;
    std::string password;  // without `authenticate`: the literal password
    uint32_t allow = (ALLOW_URLCOMMANDS << 1) - 1;  // every permission
    uint32_t bypass = 0;
    std::string interfaceuser;
    std::string interfacepassword;
    StringList profiles;
    // The statistics of the requests the entry admits (shared with their
    // connections); null for the built-in default.
    std::shared_ptr<Stats> stats;

    // Whether applying the entry leaves the user still to authenticate.
    bool demands_credentials() const { return authenticate || (!username.empty() && !password.empty()); }
};

// Schemes of the connection's `auth_scheme`.
constexpr uint32_t AUTH_SCHEME_BASIC = 0;
constexpr uint32_t AUTH_SCHEME_NTLM = 1;
constexpr uint32_t AUTH_SCHEME_NEGOTIATE = 2;

// The name of a domain sign-on scheme in log lines and pages.
inline const char* signon_scheme_name(uint32_t scheme) { return scheme == AUTH_SCHEME_NTLM ? "NTLM" : "Negotiate"; }
// `auth_stage` of a connection whose user NTLM or Negotiate proved.
constexpr int AUTH_STAGE_PROVEN = 2;

// The longest user name or password that is verified.
constexpr std::size_t ACCESS_CREDENTIAL_MAX = 510;
// The longest realm the challenge names.
constexpr std::size_t ACCESS_REALM_MAX = 255;

// The section's configuration at one moment (see Snapshot).
// Where the NTLM authentication service listens when `authservice` is
// empty.
inline constexpr const char* ACCESS_AUTHSERVICE_DEFAULT = "127.0.0.1:8081";

struct AccessConfig {
    bool allowfirst = true;
    bool ntlm = false;
    std::string authservice = ACCESS_AUTHSERVICE_DEFAULT;  // host:port of the NTLM service
    std::vector<Access> allow;
    std::vector<Access> deny;
    Access fallback;  // every field at its default, without the web interface

    // The deciding entry for the connection and the credentials given (each
    // may be null), or null when refused.
    const Access* check(const CONNECTION_T* c, const std::string* user, const std::string* password) const;
};

class AccessSection : public Section {
public:
    // Checks the schema's fields (and the options of "allow" and "bypass",
    // against ALLOW_OPTIONS and BYPASS_NAMES) against those read; registers
    // access_auth as the authentication processor.
    AccessSection();
    // Publishes a new snapshot of the options and the allow and deny
    // entries (the user-name patterns compiled here). Caller holds the
    // write lock.
    void update() override;

    // Admission without credentials: applies the deciding entry to the
    // connection (see setup) and returns true; or logs the refusal, fills the
    // access-log record as a refusal by the access policy (not written: the
    // caller writes it once the page is out) and returns false. Reads a
    // snapshot, then takes the profiles section's lock.
    bool check_and_setup(CONNECTION_T* c);

    // Admission with credentials (NTLM and Negotiate pass their proven user
    // as both). The outcome is the connection's auth-pending bit: clear when
    // the user was admitted (its `username` is then "user@address"), set
    // when it must (again) be challenged. Verifies the password of an entry
    // that asks for authentication through the password cache, then PAM (a
    // user with fewer than two LDAP profile names) or the directory, with no
    // lock held. An entry given by a literal user name and password compares
    // the password in constant time. Credentials that match no entry fall
    // back to the entry that takes the client without a name, applied as
    // always: one that asks for credentials leaves the user to authenticate,
    // one that asks for none admits the client anonymously. False only when
    // no entry takes the client at all: then refused as by
    // check_and_setup(c).
    bool check_and_setup(CONNECTION_T* c, const std::string& user, const std::string& password);

    bool is_ntlm_enabled() const;
    // The current snapshot (for the sign-on relay's service address).
    std::shared_ptr<const AccessConfig> snapshot() const { return config_.get(); }

    // Logs the PAM failure `code` (error and security), first caching the
    // user and password as rejected for the codes that say the credentials
    // are wrong.
    void display_pam_msg(int code, const std::string& user, const std::string& password) const;

private:
    // Applies an admitted entry: the auth-pending bit for an entry that asks
    // for credentials (else the anonymous user name), the entry's profiles,
    // bypass bits (added), permissions and web-interface credentials.
    void setup(CONNECTION_T* c, const Access& entry) const;
    // Verifies the password for an entry that asks for authentication: a
    // user NTLM or Negotiate proved, the password cache, then PAM (fewer than
    // two LDAP profile names) or the directory; the verdicts of PAM and the
    // directory go into the cache. No lock held.
    bool verify(CONNECTION_T* c, const std::string& user, const std::string& password,
                std::size_t ldap_names) const;
    // Applies the entry the credentials now match and completes the
    // admission (bypass command, profiles, the auth-pending bit cleared, the
    // user's name). False when no entry takes them any more, or when the one
    // that does asks for a verification that did not happen (the
    // configuration changed meanwhile). Reads a new snapshot, then takes the
    // profiles section's lock.
    bool admit(CONNECTION_T* c, const std::string& user, const std::string& password, bool verified);
    // When credentials matched no entry (see check_and_setup).
    bool fallback(CONNECTION_T* c, const std::string& user);

    Snapshot<AccessConfig> config_;
    ProcessorRegistration registration_;
};

extern AccessSection* access_section;

// The authentication processor. Answers the "password" command (forgets
// the named user's cached verdict), admits or refuses the client, verifies
// the credentials of the request (Proxy-Authorization; Authorization for a
// transparent request addressed to the proxy itself) and challenges a
// client that has to authenticate. 0: the request goes on; 1: it has been
// answered (the response header is left in c->response, its body in
// `buffer`).
int access_auth(CONNECTION_T* c, Filebuf* buffer);

// Answers with the "noaccess" page (status from the template, else 200).
void access_block(CONNECTION_T* c, Filebuf* buffer);
// Answers with the "password" page.
void report_password_change(CONNECTION_T* c, Filebuf* buffer);

// Fills FILTER and REASON and the access-log record for a refusal by the
// access policy with `code` (2: proxy authentication required, 3: WWW
// authentication required, ...); returns `code`.
int set_access_error_code(CONNECTION_T* c, int code);
// Takes the refusal back: FILTER and REASON erased, the record as for an
// admitted request.
void unset_access_error_code(CONNECTION_T* c);

// The realm of the challenge: the proxy's host name, cut to
// ACCESS_REALM_MAX characters.
std::string access_realm();

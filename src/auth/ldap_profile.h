#pragma once
// LDAP directories: the "ldap" section and its directory entries, the import
// of the directories' users and groups into the DN cache, the pool of idle
// directory connections, password checks by binding as the user, the user's
// LDAP profiles for a request, the periodic refresh, the key that encrypts
// stored bind passwords, and the data of the "ldap" and "ldapcache" pages.
//
// A user's LDAP profiles are the comma-separated components of the user's
// distinguished name followed by those of every group the user belongs to
// (uid=alice, ou=people, dc=example, dc=test, cn=staff, ou=groups). Every
// policy section matches them with profile_find.
//
// Owns: the DN cache and its reader/writer lock, the connection pool and its
// mutex (both live for the process, never destroyed), the section's entries
// (guarded by the section lock), and the short list of user names the
// directory did not know (a minute each; its mutex is a leaf), so an unknown
// name is searched for at most once a minute.
//
// Locks, in this order: the timer list's mutex (the refresh runs as a
// timer), the ldap section's lock, then either the DN cache lock or the pool
// mutex. Those two are leaves: neither is held while the other is taken, and
// nothing else is taken under them. Callers of auth_ldap hold no section
// lock (the access policy verifies passwords with its own released);
// nothing here takes another section's lock.
//
// Directory I/O: imports (the one of a configuration load, the periodic one
// and the per-user re-check) hold the section's lock while they talk to the
// directory, so that a configuration load, which empties the cache, never
// sees records of the entries it replaced arrive after it. A password check
// copies the entries it needs and talks to the directory without any lock.
// Every operation is bounded by the connection's time-out (`ctimeout`).

#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;
typedef struct ldap LDAP;

// Login and group attributes of one entry, together, at most.
constexpr std::size_t LDAP_MAX_ATTRIBUTES = 10;
// Size limit of a search when an entry gives none (below 1).
constexpr int LDAP_DEFAULT_SIZELIMIT = 1024;
// Time-out of directory operations that no client waits for (the imports
// of a configuration load and of the refresh timer): the one a client
// connection starts with.
constexpr int LDAP_IMPORT_TIMEOUT = 60;

// One directory server of the section, as configured.
struct LdapAuth {
    bool enabled = true;
    std::string comment;
    std::string excludehost;  // a proxy with this host name does not use the entry
    std::string server;
    int port = 389;
    bool ssl = false;  // LDAP over TLS (ldaps://), the certificate and host name verified
    int sizelimit = LDAP_DEFAULT_SIZELIMIT;
    std::string userfilter;
    std::string groupfilter;
    std::string binddn;
    std::string bindpassword;             // in clear, decrypted when the entry was built
    bool bindpassword_unreadable = false;  // stored encrypted, but not under this proxy's key
    std::string basedn;
    std::string domain;
    StringList loginattributes;
    StringList groupattributes;
    bool usable = false;  // set by update(): see validate()

    // "ldap://server:port" or, with `ssl`, "ldaps://server:port".
    std::string uri() const;
    // Whether the entry may be used: enabled, a positive port, a server, a
    // base DN and a domain, at least one login attribute, at most
    // LDAP_MAX_ATTRIBUTES login and group attributes together, and an
    // `excludehost` that is empty or not the proxy's host name. An entry with
    // too many attributes is logged as a configuration error.
    bool validate() const;
};

// One user collected by an import: its login, DN, domain and profiles.
struct groupinfo_t {
    std::string login;
    std::string udn;
    std::string domain;
    std::vector<std::string> profiles;
};

// The users one import run collects before they go into the DN cache.
class LdapGroupPool {
public:
    // Adds the user unless one with the same login, DN and domain (without
    // regard to case) is there; its first profiles are its DN's components.
    void user_insert(const std::string& login, const std::string& udn, const std::string& domain);
    // Adds the components of `group` (a DN), each at most once, to every
    // collected user whose DN or login equals `member` (without regard to
    // case). Returns how many users it found.
    int group_insert(const std::string& member, const std::string& group);
    // Moves the collected users into the DN cache under its write lock: each
    // replaces the record with the same login and DN, stamped now.
    void show_users();
    const std::vector<groupinfo_t>& users() const { return users_; }

private:
    std::vector<groupinfo_t> users_;
    // Positions in users_ by DN and by login (lower case), and the users
    // added (lower-case login, DN and domain): an import stays linear in
    // the size of the directory.
    std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
    std::unordered_set<std::string> added_;
};

// Idle directory connections, reused by domain. State 0: the last bind on
// the connection failed; 2: it succeeded. Holds at most MAXTHREADS/20 (and
// always room for one). The mutex is held only inside Find, Add and Clean.
class LdapPool {
public:
    struct Pooled {
        LDAP* handle = nullptr;  // null when none was found; the caller owns it otherwise
        std::string domain;
        std::string uri;
    };
    // Removes and returns the first connection whose state is at least
    // `state`, whose domain equals `domain` without regard to case (an empty
    // domain on either side matches any) and, when `uri` is not empty, which
    // leads to `uri`.
    Pooled Find(std::string_view domain, int state, std::string_view uri = {});
    // Takes the connection over; first closes the oldest one when the pool
    // is full.
    void Add(LDAP* handle, std::string domain, std::string uri, int state);
    // `all`: closes every connection; otherwise those pooled
    // CLIENT_POOL_TIMEOUT seconds ago or earlier and those beyond the
    // capacity. Returns how many it closed.
    int Clean(bool all);
    std::size_t size() const;

private:
    struct Entry {
        LDAP* handle;
        time_t time;
        std::string domain;
        std::string uri;
        int state;
    };
    mutable std::mutex lock_;
    std::deque<Entry> list_;  // guarded by lock_; oldest first
};

// The process-wide pool.
LdapPool& ldap_pool();

class LdapSection : public Section {
public:
    // Registers the start-up hook.
    LdapSection();

    // Under the write lock: empties the DN cache, closes every pooled
    // connection, rebuilds the entries (a bind password written in clear is
    // encrypted in the configured entry, so the configuration is saved
    // encrypted) and, when the section is enabled, imports every entry. The
    // key of stored bind passwords is read from ldap_key_path(), or made
    // there (mode 0600), the first time an entry has a password.
    void update() override;

    // The global `enabled` field, under the read lock.
    bool is_ldap_enabled() const;

    // Imports every usable entry (all their users): under the read lock, or
    // with a lock the caller holds. Returns how many entries imported
    // something.
    int ldap_init_routine();
    int ldap_init_routine_unlocked();

    // Imports one user (the re-check of a user the cache does not know),
    // under the read lock: for each usable entry of the user's domain, a
    // search for `user` (escaped) limited to one entry; stops after the
    // first entry that found it. Returns 1 when one did, else 0.
    int re_check_dn_cache(const std::string& user, int timeout);

    // The password check of auth_ldap: a pooled connection of the domain
    // first, then each usable entry. 1 accepted, 0 rejected ("invalid
    // credentials" only, and only when every entry tried could answer), -1
    // not decided. Takes the read lock only to copy the entries.
    int do_ldap_auth(const std::string& dn, const std::string& password, const std::string& domain,
                     int timeout);

    // The refresh timer's work (see ldap_configure).
    void refresh();

    // The bind-password key's file (empty: the key lives in memory only).
    const std::string& key_path() const { return key_path_; }

    // The entries as last built (tests and pages); under the read lock.
    std::vector<LdapAuth> entries() const;

private:
    // Imports one entry with the service account, on a pooled connection of
    // its domain and server or a new one. `user` null: every user.
    int import_entry(const LdapAuth& entry, const std::string* user, int timeout);
    LdapAuth entry_from(Item& item);
    // The key, loaded or made on first use; empty when neither worked.
    // Caller holds the write lock.
    const std::string& key_unlocked();

    bool enabled_ = false;            // guarded by the section lock
    std::vector<LdapAuth> entries_;   // guarded by the section lock
    time_t last_import_ = 0;          // guarded by the section lock
    std::string key_;                 // guarded by the section lock
    std::string key_path_;            // written by the constructor only
};

extern LdapSection* ldap_section;

// 1 when the directory accepted the password, 0 when it rejected it
// ("invalid credentials", or an empty password, refused before any bind),
// -1 when nothing was decided (LDAP off, the connection has no DN, no
// directory answered). Never cached by the caller when not 0 or 1. The bind
// is made as the connection's `dn`; the password is not kept past the call
// and is logged as "*****".
int auth_ldap(const std::string& user, const std::string& password, CONNECTION_T* connection);

// Fills the connection's `dn` and `ldap_profiles` for `user` from the DN
// cache; the number of components of the DN (0 when the cache does not know
// the user), or -1 when LDAP is off or the user is empty (the lists are then
// empty). A user the cache does not know is imported from the directory for
// the requests that follow; this request goes on without profiles.
int set_connection_dn(const std::string& user, CONNECTION_T* connection);

// The domain of a user name: 1 for login@domain, 2 for domain\login, 3 for a
// DN (the text from its first "dc=", found without regard to case), 0 for
// anything else (`domain` empty).
int get_user_domain(std::string_view name, std::string& domain);

// `value` escaped for an LDAP filter (RFC 4515, section 3): '*', '(', ')',
// '\' and NUL become \2a, \28, \29, \5c and \00.
std::string ldap_filter_escape(std::string_view value);

// The components of a DN, cut at every comma that is not escaped with '\',
// spaces around each trimmed, empty ones left out.
std::vector<std::string> ldap_dn_components(std::string_view dn);

// "Authentication failed" (0), "Authentication successful" (1),
// "Authentication could not be performed" (-1), "OK" (anything else).
const char* vlstrm_ldaperror(int code);

// The DN cache. check_dn_cache: under the read lock, the record found by
// `user` (login, login@domain or domain\login; case does not matter) gives
// its DN and appends its profiles; false when there is none.
// update_dn_cache: under the write lock, drops that record (it is read
// afresh); `dn` and `groups` are not used. dn_cache_expire: under the write
// lock, drops the records stored `age` seconds ago or earlier (age 0: all);
// returns how many.
bool check_dn_cache(const std::string& user, std::string& dn, std::vector<std::string>& profiles);
void update_dn_cache(const std::string& user, const std::string& dn, const std::string& groups);
int dn_cache_expire(time_t age);

// A new connection to the entry's server (not yet connected: libldap
// connects on the first operation), with protocol version 3, the entry's
// size limit, a time limit of CLIENT_POOL_TIMEOUT seconds, network and
// operation time-outs of `timeout` seconds, and for `ssl` a TLS context that
// demands a certificate valid for the server's name from libldap's CA
// sources (LDAPTLS_CACERT, ldap.conf). Null on failure (logged).
LDAP* get_simple_ld(const LdapAuth& entry, int timeout);

// Searches the entry's directory on `handle` (already bound) and moves what
// it finds into the DN cache. `user` null: every user (the value "*");
// otherwise that user, escaped, at most one entry. Returns the number of
// groups the group search found when the entry has a group filter, else the
// number of user entries; -11 when the search gave no result at all (the
// connection is then not worth keeping); 0 without login attributes or
// handle (logged).
int vlstrm_ldap_to_cache(LDAP* handle, const LdapAuth& entry, const std::string* user, int timeout);

// Bind passwords are stored as "{AES-GCM}" followed by the Base64 of a
// 12-byte nonce, the AES-256-GCM cipher text and its 16-byte tag, under a
// 32-byte key kept (as 64 hex digits) in the key file. A value without that
// prefix is a password written in clear.
constexpr std::string_view LDAP_PASSWORD_PREFIX = "{AES-GCM}";
// The key file: the configuration file's path with ".key" appended; for a
// configuration read from a URL, the section file's; empty when there is
// neither (the key then lives in memory only).
std::string ldap_key_path();
// Reads the key from `path`, or creates the file (mode 0600) with a new
// random key when it does not exist. Nullopt when it can be neither read nor
// made (logged).
std::optional<std::string> ldap_key_load(const std::string& path);
std::string ldap_password_encrypt(const std::string& key, std::string_view clear);
// Nullopt when the text is not in the stored form or does not decrypt under
// `key` (another key, or damaged).
std::optional<std::string> ldap_password_decrypt(const std::string& key, std::string_view stored);

// The "ldap" page: a form asking for login names ("upn", comma-separated)
// and, when `show` or names are given, a table of the matching records (all
// of them without names). The "ldapcache" data: one line per record with
// login, tab, domain and, when it has profiles, tab and the profiles joined
// with ",". Records are sorted by login and domain. Every text from the
// directory is escaped for HTML (and XML).
std::string ldap_cache_html(const std::string& upn, bool show);
std::string ldap_cache_text();

// The start-up hook (registered by the section): starts the refresh timer,
// every `password_cachexpire` seconds (600 when that is not positive). The
// timer: with LDAP off, close every pooled connection and empty the cache;
// otherwise close the pooled connections that are too old and, once a
// period has passed since the last import, drop the records older than a
// period and import every entry again.
int ldap_configure(void* a, void* b);
void ldap_configure(void* arg);

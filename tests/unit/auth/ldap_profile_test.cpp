// LDAP directories: names and filters, the DN cache and its pages, stored
// bind passwords, and imports, profiles and password checks against a real
// slapd on 127.0.0.1.

#include "auth/ldap_profile.h"

#include <gtest/gtest.h>
#include <ldap.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/connection.h"
#include "base/settings.h"
#include "config/profile_match.h"
#include "http_peers.h"
#include "ldap_peers.h"
#include "log_capture.h"
#include "section_support.h"

namespace {

using namespace std::chrono_literals;
using Profiles = std::vector<std::string>;

const Profiles ALICE = {"uid=alice", "ou=people", "dc=example", "dc=test", "cn=staff", "ou=groups", "cn=admins"};
const Profiles BOB = {"uid=bob", "ou=people", "dc=example", "dc=test", "cn=staff", "ou=groups"};
const Profiles CAROL = {"uid=carol", "ou=people", "dc=example", "dc=test"};

// The record the DN cache gives for `user`, or nullopt.
std::optional<std::pair<std::string, Profiles>> cached(const std::string& user) {
    std::string dn;
    Profiles profiles;
    if (!check_dn_cache(user, dn, profiles)) return std::nullopt;
    return std::make_pair(dn, profiles);
}

TEST(LdapNames, UserDomain) {
    struct Case {
        const char* name;
        int kind;
        const char* domain;
    } cases[] = {
        {.name = "jdoe@corp", .kind = 1, .domain = "corp"},
        {.name = "corp\\jdoe", .kind = 2, .domain = "corp"},
        {.name = "cn=jdoe,ou=Sales,DC=corp,dc=example", .kind = 3, .domain = "DC=corp,dc=example"},
        {.name = "cn=jdoe,ou=Sales", .kind = 3, .domain = ""},
        {.name = "jdoe", .kind = 0, .domain = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string domain = "stale";
        EXPECT_EQ(get_user_domain(c.name, domain), c.kind);
        EXPECT_EQ(domain, c.domain);
    }
}

// RFC 4515: a user's name can never turn into filter syntax.
TEST(LdapNames, FilterEscapeAndDnComponents) {
    EXPECT_EQ(ldap_filter_escape("*"), "\\2a");
    EXPECT_EQ(ldap_filter_escape("a*)(uid=*"), "a\\2a\\29\\28uid=\\2a");
    EXPECT_EQ(ldap_filter_escape("back\\slash"), "back\\5cslash");
    EXPECT_EQ(ldap_filter_escape(std::string("nul\0x", 5)), "nul\\00x");
    EXPECT_EQ(ldap_filter_escape("jdoe@corp.example"), "jdoe@corp.example");

    EXPECT_EQ(ldap_dn_components("cn=Smith\\, John, ou=Sales,dc=corp"),
              (Profiles{"cn=Smith\\, John", "ou=Sales", "dc=corp"}));
    EXPECT_EQ(ldap_dn_components(""), Profiles{});
}

class DnCacheTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        dn_cache_expire(0);
    }
    void TearDown() override {
        dn_cache_expire(0);
        LogCaptureTest::TearDown();
    }
};

TEST_F(DnCacheTest, ProfilesAndLookups) {
    LdapGroupPool pool;
    pool.user_insert("jdoe", "cn=jdoe,ou=Sales,dc=corp,dc=example", "corp");
    pool.user_insert("JDOE", "CN=jdoe,ou=Sales,dc=corp,dc=example", "CORP");  // the same user
    EXPECT_EQ(pool.group_insert("cn=jdoe,ou=sales,dc=corp,dc=example", "cn=Staff,ou=Groups,dc=corp,dc=example"), 1);
    EXPECT_EQ(pool.group_insert("nobody", "cn=Other,dc=corp"), 0);
    pool.user_insert("jdoe", "uid=jdoe,dc=branch", "branch");
    pool.show_users();

    const Profiles jdoe = {"cn=jdoe", "ou=Sales", "dc=corp", "dc=example", "cn=Staff", "ou=Groups"};
    struct Case {
        const char* name;
        const char* dn;  // null: not found
    } cases[] = {
        {.name = "jdoe", .dn = "cn=jdoe,ou=Sales,dc=corp,dc=example"},
        {.name = "JDOE", .dn = "cn=jdoe,ou=Sales,dc=corp,dc=example"},
        {.name = "JDOE@CORP", .dn = "cn=jdoe,ou=Sales,dc=corp,dc=example"},
        {.name = "corp\\jdoe", .dn = "cn=jdoe,ou=Sales,dc=corp,dc=example"},
        {.name = "jdoe@branch", .dn = "uid=jdoe,dc=branch"},
        {.name = "jdoe@other", .dn = nullptr},
        {.name = "other\\jdoe", .dn = nullptr},
        {.name = "jdo", .dn = nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = cached(c.name);
        if (!c.dn) {
            EXPECT_FALSE(r);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, c.dn);
        if (r->first[0] == 'c') {
            EXPECT_EQ(r->second, jdoe);
        }
    }

    // Stored a moment ago: kept by a refresh's expiry, dropped by age 0;
    // forgetting one record keeps the other.
    EXPECT_EQ(dn_cache_expire(600), 0);
    update_dn_cache("jdoe@CORP", "", "");
    EXPECT_FALSE(cached("jdoe@corp"));
    EXPECT_TRUE(cached("jdoe@branch"));
    EXPECT_EQ(dn_cache_expire(0), 1);
}

// What the directory says is shown escaped: a login or group may hold
// markup.
TEST_F(DnCacheTest, PagesEscapeDirectoryTexts) {
    LdapGroupPool pool;
    pool.user_insert("<b>eve</b>", "uid=x&y,dc=corp", "corp");
    pool.user_insert("plain", "uid=plain,dc=corp", "corp");
    pool.group_insert("uid=x&y,dc=corp", "cn=\"q\",dc=corp");
    pool.show_users();

    EXPECT_EQ(ldap_cache_text(),
              "&lt;b&gt;eve&lt;/b&gt;\tcorp\tuid=x&amp;y,dc=corp,cn=&quot;q&quot;\n"
              "plain\tcorp\tuid=plain,dc=corp\n");

    std::string all = ldap_cache_html("", true);
    EXPECT_NE(all.find("Enter the Login Attributes to identify DN"), std::string::npos);
    EXPECT_NE(all.find("<th>Login Attribute</th><th>LDAP Domain</th><th>LDAP Profiles</th>"), std::string::npos);
    EXPECT_NE(all.find("<td>&lt;b&gt;eve&lt;/b&gt;</td>"), std::string::npos);
    EXPECT_EQ(all.find("<b>eve"), std::string::npos);

    std::string some = ldap_cache_html("plain, <i>ghost</i>", false);
    EXPECT_NE(some.find("<td>plain</td><td>corp</td><td>uid=plain, dc=corp</td>"), std::string::npos);
    EXPECT_NE(some.find("<td>&lt;i&gt;ghost&lt;/i&gt;</td><td colspan=\"2\">No matching Domain</td>"),
              std::string::npos);
    EXPECT_EQ(some.find("eve"), std::string::npos);
    EXPECT_NE(some.find("value=\"plain, &lt;i&gt;ghost&lt;/i&gt;\""), std::string::npos);

    // The form alone until something is asked for.
    EXPECT_EQ(ldap_cache_html("", false).find("<table>"), std::string::npos);
}

// Workers look users up while an import replaces their records and the
// refresh drops old ones, and pooled connections come and go: every look-up
// sees a whole record or none (run under ThreadSanitizer in CI).
TEST_F(DnCacheTest, ConcurrentLookupsImportsAndPool) {
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            for (int i = 0; i < 20000 && !stop; i++) {
                auto r = cached(i % 2 ? "jdoe" : "jdoe@corp");
                if (r && (r->first != "cn=jdoe,dc=corp" || r->second != Profiles{"cn=jdoe", "dc=corp", "cn=g"}))
                    torn++;
            }
        });
    }
    LdapPool& pool = ldap_pool();
    for (int round = 0; round < 300; round++) {
        LdapGroupPool run;
        run.user_insert("jdoe", "cn=jdoe,dc=corp", "corp");
        run.group_insert("jdoe", "cn=g,dc=corp");
        run.show_users();
        if (round % 3 == 0) dn_cache_expire(0);
        // No connection is made: the handle only has to pass through.
        LDAP* ld = nullptr;
        ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:9"), LDAP_SUCCESS);
        pool.Add(ld, "corp", "ldap://127.0.0.1:9", 2);
        if (LDAP* back = pool.Find("CORP", 2).handle) pool.Add(back, "corp", "ldap://127.0.0.1:9", 0);
        if (round % 50 == 0) pool.Clean(true);
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    pool.Clean(true);
    EXPECT_EQ(pool.size(), 0u);
}

TEST(LdapPasswords, KeyFileAndStoredForm) {
    vtest::TempDir dir;
    settings_reset();
    configfile = dir.file("velostrim.xml");
    EXPECT_EQ(ldap_key_path(), configfile + ".key");
    configfile = "http://master:8080/xml";
    sectionfile = dir.file("section.xml");
    EXPECT_EQ(ldap_key_path(), sectionfile + ".key");
    settings_reset();

    const std::string path = dir.file("velostrim.xml.key");
    std::optional<std::string> key = ldap_key_load(path);
    ASSERT_TRUE(key);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(vtest::read_file(path).size(), 65u);  // 64 hex digits and a newline
    EXPECT_EQ(ldap_key_load(path), key);             // read back, not made again

    std::string stored = ldap_password_encrypt(*key, "readerpw");
    EXPECT_EQ(stored.rfind("{AES-GCM}", 0), 0u);
    EXPECT_EQ(stored.find("readerpw"), std::string::npos);
    EXPECT_NE(ldap_password_encrypt(*key, "readerpw"), stored);  // a new nonce each time
    EXPECT_EQ(ldap_password_decrypt(*key, stored), "readerpw");
    EXPECT_EQ(ldap_password_decrypt(*key, ldap_password_encrypt(*key, "")), "");

    std::string other_key(32, 'k');
    std::string damaged = stored;
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    for (const auto& [what, text, with] : std::vector<std::tuple<const char*, std::string, std::string>>{
             {"another key", stored, other_key},
             {"damaged", damaged, *key},
             {"clear text", "readerpw", *key},
             {"too short", "{AES-GCM}AAAA", *key},
         }) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(ldap_password_decrypt(with, text));
    }

    vtest::TempDir other;
    other.write("bad.key", "not a key\n");
    EXPECT_FALSE(ldap_key_load(other.file("bad.key")));
}

// ---------------------------------------------------------------------------
// Against a real directory.

class LdapDirectoryTest : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        if (!vtest::slapd_available()) GTEST_SKIP() << "slapd is not installed";
        // A dropped directory connection must show as an error, not end
        // the test program (the server handles SIGPIPE itself).
        signal(SIGPIPE, SIG_IGN);
        dn_cache_expire(0);
        ldap_pool().Clean(true);
    }
    void TearDown() override {
        section_.reset();
        dn_cache_expire(0);
        ldap_pool().Clean(true);
        LogCaptureTest::TearDown();
    }

    // A new section (reading `configfile` for its key) with these entries;
    // the import of a configuration load runs.
    void configure(const std::vector<vtest::LdapEntryXml>& entries, bool enabled = true) {
        if (!section_) section_.make(ldap_section);
        vtest::configure(*section_, vtest::ldap_section_xml(entries, enabled));
    }

    // set_connection_dn on a fresh connection: its result, DN and profiles.
    struct Lookup {
        int result;
        std::string dn;
        Profiles profiles;
    };
    Lookup lookup(const std::string& user, int ctimeout = 10) {
        CONNECTION_T c;
        c.ctimeout = ctimeout;
        int result = set_connection_dn(user, &c);
        return {result, c.dn, c.ldap_profiles};
    }

    int check(const std::string& user, const std::string& password, int ctimeout = 10) {
        CONNECTION_T c;
        c.ctimeout = ctimeout;
        set_connection_dn(user, &c);
        return auth_ldap(user, password, &c);
    }

    vtest::ScopedSection<LdapSection> section_;
};

TEST_F(LdapDirectoryTest, ImportsUsersAndTheirGroups) {
    vtest::SlapdPeer slapd;
    struct Case {
        const char* name;
        const char* loginattributes;
        const char* groupattributes;
        const char* groupfilter;
        const char* domain;
        std::map<std::string, std::optional<Profiles>> want;
    } cases[] = {
        {.name = "memberOf of the user entries",
         .loginattributes = "uid",
         .groupattributes = "memberOf",
         .groupfilter = "",
         .domain = "example.test",
         .want = {{"alice", ALICE}, {"bob", BOB}, {"carol", CAROL}, {"reader", std::nullopt}}},
        {.name = "posix groups naming logins",
         .loginattributes = "uid",
         .groupattributes = "memberUid",
         .groupfilter = "(objectClass=posixGroup)",
         .domain = "example.test",
         .want = {{"alice", Profiles{"uid=alice", "ou=people", "dc=example", "dc=test", "cn=users", "ou=groups"}},
                  {"carol", CAROL}}},
        {.name = "groupOfNames naming DNs",
         .loginattributes = "uid",
         .groupattributes = "member",
         .groupfilter = "(objectClass=groupOfNames)",
         .domain = "example.test",
         .want = {{"alice", ALICE}, {"bob", BOB}}},
        {.name = "login@domain of the entry's domain",
         .loginattributes = "uid, mail",
         .groupattributes = "memberOf",
         .groupfilter = "",
         .domain = "example.test",
         .want = {{"alice@example.test", ALICE}, {"example.test\\alice", ALICE}}},
        {.name = "login@domain of another domain is skipped",
         .loginattributes = "mail",
         .groupattributes = "memberOf",
         .groupfilter = "",
         .domain = "other.test",
         .want = {{"alice", std::nullopt}, {"alice@example.test", std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::LdapEntryXml e = vtest::ldap_entry_for(slapd);
        e.loginattributes = c.loginattributes;
        e.groupattributes = c.groupattributes;
        e.groupfilter = c.groupfilter;
        e.domain = c.domain;
        configure({e});
        for (const auto& [user, profiles] : c.want) {
            SCOPED_TRACE(user);
            auto r = cached(user);
            ASSERT_EQ(r.has_value(), profiles.has_value());
            if (r) {
                EXPECT_EQ(r->second, *profiles);
            }
        }
    }
    EXPECT_TRUE(logged("ldap: entries returned [3] refreshed [3]")) << log_text();

    // What an entry with the LDAP profiles "cn=staff" lets through.
    configure({vtest::ldap_entry_for(slapd)});
    for (const auto& [user, staff] : std::vector<std::pair<std::string, bool>>{
             {"alice", true}, {"bob", true}, {"carol", false}, {"eve", false}}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(profile_find(lookup(user).profiles, StringList("cn=staff", ",")), staff);
    }

    // Turned off: nothing is imported, and nobody gets profiles.
    configure({vtest::ldap_entry_for(slapd)}, false);
    EXPECT_EQ(ldap_cache_text(), "");
    EXPECT_EQ(lookup("alice").result, -1);
}

// A user the cache does not know yet (here: the directory was down when the
// configuration was loaded) gets no profiles on the request that asks, and
// DN and groups on the next one.
TEST_F(LdapDirectoryTest, FirstRequestHasNoProfilesTheNextHas) {
    vtest::SlapdPeer slapd(vtest::SlapdPeer::Options{.start = false});
    configure({vtest::ldap_entry_for(slapd)});
    EXPECT_EQ(ldap_cache_text(), "");
    ASSERT_TRUE(slapd.start());

    Lookup first = lookup("alice");
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.dn, "");
    EXPECT_EQ(first.profiles, Profiles{});

    Lookup next = lookup("ALICE");
    EXPECT_EQ(next.result, 4);
    EXPECT_EQ(next.dn, vtest::ldap_user_dn("alice"));
    EXPECT_EQ(next.profiles, ALICE);
    // Only the user asked for was imported.
    EXPECT_EQ(ldap_cache_text().find("bob"), std::string::npos);
    EXPECT_EQ(lookup("").result, -1);
}

TEST_F(LdapDirectoryTest, UserNamesAreValuesNotFilters) {
    vtest::SlapdPeer slapd;
    configure({vtest::ldap_entry_for(slapd)});
    dn_cache_expire(0);
    for (const char* name : {"*", "a*)(uid=*", "*)(|(uid=*", "alice)(uid=bob", "al*"}) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 2; round++) EXPECT_EQ(lookup(name).result, 0);
        EXPECT_EQ(ldap_cache_text(), "");
    }
    lookup("alice");
    EXPECT_EQ(ldap_cache_text(),
              "alice\texample.test\tuid=alice,ou=people,dc=example,dc=test,cn=staff,ou=groups,cn=admins\n");
}

TEST_F(LdapDirectoryTest, PasswordChecks) {
    vtest::SlapdPeer slapd;
    configure({vtest::ldap_entry_for(slapd)});
    struct Case {
        const char* user;
        const char* password;
        int want;
    } cases[] = {
        {.user = "alice", .password = "secret", .want = 1},
        {.user = "alice", .password = "wrong", .want = 0},
        {.user = "bob", .password = "builder", .want = 1},  // stored {SSHA}
        {.user = "bob", .password = "secret", .want = 0},
        {.user = "carol", .password = "anything", .want = 0},  // no password in the directory
        // An empty password would be an unauthenticated bind, which this
        // directory answers with an error (no decision): refused before.
        {.user = "alice", .password = "", .want = 0},
        {.user = "eve", .password = "secret", .want = -1},  // no DN to bind as
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password);
        EXPECT_EQ(check(c.user, c.password), c.want);
    }
    EXPECT_TRUE(logged("LDAP: authentication succeeded: user[uid=alice,ou=people,dc=example,dc=test]"));
    EXPECT_TRUE(logged("LDAP: authentication failed: user[uid=alice,ou=people,dc=example,dc=test]"));
    EXPECT_TRUE(logged("LDAP: Authentication successful"));
    EXPECT_TRUE(logged("LDAP: Authentication failed"));
    std::string all = log_text();
    for (const char* secret : {"secret", "builder", "readerpw"}) EXPECT_EQ(all.find(secret), std::string::npos) << all;

    // Turned off: no decision.
    configure({vtest::ldap_entry_for(slapd)}, false);
    CONNECTION_T c;
    c.dn = vtest::ldap_user_dn("alice");
    EXPECT_EQ(auth_ldap("alice", "secret", &c), -1);
}

// A directory that is down answers nothing, which is not a rejection; once
// it is back the same user is accepted at once, although the pool still
// held a connection from before the restart.
TEST_F(LdapDirectoryTest, DirectoryDownIsNoDecision) {
    vtest::SlapdPeer slapd;
    configure({vtest::ldap_entry_for(slapd)});
    ASSERT_EQ(check("alice", "secret"), 1);
    ASSERT_GE(ldap_pool().size(), 1u);

    slapd.stop();
    ASSERT_TRUE(slapd.start());
    EXPECT_EQ(check("alice", "secret"), 1);

    slapd.stop();
    const std::string before = ldap_cache_text();
    clear_log();
    EXPECT_EQ(check("alice", "secret"), -1);
    EXPECT_EQ(check("bob", "wrong"), -1);
    EXPECT_TRUE(logged("LDAP: Authentication could not be performed")) << log_text();
    // An unknown user asked for meanwhile is not remembered as anything.
    EXPECT_EQ(lookup("dave").result, 0);
    EXPECT_EQ(ldap_cache_text(), before);

    ASSERT_TRUE(slapd.start());
    EXPECT_EQ(check("alice", "secret"), 1);
    EXPECT_EQ(check("bob", "wrong"), 0);
}

// A pooled connection the last user bound on searches as the service
// account, never with that user's rights.
TEST_F(LdapDirectoryTest, ImportSearchesAsTheServiceAccount) {
    vtest::SlapdPeer slapd;
    configure({vtest::ldap_entry_for(slapd)});
    ASSERT_EQ(check("alice", "secret"), 1);
    ASSERT_EQ(ldap_pool().size(), 1u);

    update_dn_cache("bob", "", "");
    EXPECT_EQ(lookup("bob").result, 0);
    EXPECT_EQ(lookup("bob").profiles, BOB);
    std::optional<std::string> bind;
    EXPECT_TRUE(vtest::wait_until(
        [&] { return (bind = slapd.bind_before_search("(uid=bob)")).has_value(); }, 5s, "the search for bob"));
    EXPECT_EQ(bind, vtest::LDAP_READER_DN) << slapd.log();
}

// The bind password may be written in clear; the proxy keeps it encrypted
// under the key beside the configuration file and binds with it.
TEST_F(LdapDirectoryTest, BindPasswordStoredEncrypted) {
    vtest::SlapdPeer slapd;
    vtest::TempDir dir;
    configfile = dir.file("velostrim.xml");
    const std::string key_path = configfile + ".key";
    std::optional<std::string> key = ldap_key_load(key_path);
    ASSERT_TRUE(key);

    struct Case {
        const char* name;
        std::string bindpassword;
        bool imports;
        const char* logs;
    } cases[] = {
        {.name = "clear", .bindpassword = "readerpw", .imports = true, .logs = nullptr},
        {.name = "encrypted",
         .bindpassword = ldap_password_encrypt(*key, "readerpw"),
         .imports = true,
         .logs = nullptr},
        {.name = "wrong",
         .bindpassword = "nope",
         .imports = false,
         .logs = "[LDAP:49:Invalid credentials] bind failed"},
        {.name = "another key",
         .bindpassword = ldap_password_encrypt(std::string(32, 'x'), "readerpw"),
         .imports = false,
         .logs = "does not decrypt with the key in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        section_.reset();
        clear_log();
        vtest::LdapEntryXml e = vtest::ldap_entry_for(slapd);
        e.bindpassword = c.bindpassword;
        configure({e});
        EXPECT_EQ(section_->key_path(), key_path);
        EXPECT_EQ(ldap_cache_text().empty(), !c.imports) << log_text();
        if (c.logs) {
            EXPECT_TRUE(logged(c.logs)) << log_text();
        }
        std::string stored;
        {
            std::shared_lock<LdapSection> guard(*section_);
            stored = section_->subsections_get()[0].items.front().fields[11].text;
        }
        // What a save would write.
        EXPECT_EQ(stored.rfind("{AES-GCM}", 0), 0u);
        if (c.imports) {
            EXPECT_EQ(ldap_password_decrypt(*key, stored), "readerpw");
            EXPECT_EQ(slapd.bind_before_search("(uid=*)"), vtest::LDAP_READER_DN);
        }
    }
    struct stat st;
    ASSERT_EQ(stat(key_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LdapDirectoryTest, AtMostTenAttributes) {
    vtest::SlapdPeer slapd;
    struct Case {
        const char* loginattributes;
        const char* groupattributes;
        bool usable;
        bool too_many;
    } cases[] = {
        {.loginattributes = "uid,a1,a2,a3,a4,a5",
         .groupattributes = "memberOf,g1,g2,g3",
         .usable = true,
         .too_many = false},
        {.loginattributes = "uid,a1,a2,a3,a4,a5",
         .groupattributes = "memberOf,g1,g2,g3,g4",
         .usable = false,
         .too_many = true},
        {.loginattributes = "", .groupattributes = "memberOf", .usable = false, .too_many = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.loginattributes) + " / " + c.groupattributes);
        clear_log();
        vtest::LdapEntryXml e = vtest::ldap_entry_for(slapd);
        e.loginattributes = c.loginattributes;
        e.groupattributes = c.groupattributes;
        configure({e});
        std::vector<LdapAuth> entries = section_->entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].usable, c.usable);
        EXPECT_EQ(cached("alice").has_value(), c.usable);
        EXPECT_EQ(logged("at most 10 Login and Group attributes allowed"), c.too_many) << log_text();
    }
}

// A directory that takes the connection and then says nothing holds a
// worker no longer than the connection's time-out.
TEST_F(LdapDirectoryTest, SilentDirectoryTimesOut) {
    vtest::ScriptedOrigin silent([](vtest::ScriptedOrigin& origin, vtest::Conn&, int index) {
        // The first connection (the configuration's import) is closed at
        // once; later ones hear nothing for a minute.
        if (index > 0) origin.wait_signal(60s);
    });
    vtest::LdapEntryXml e;
    e.port = silent.port();
    configure({e});

    auto started = std::chrono::steady_clock::now();
    CONNECTION_T c;
    c.ctimeout = 1;
    c.dn = vtest::ldap_user_dn("alice");
    EXPECT_EQ(auth_ldap("alice", "secret", &c), -1);
    EXPECT_EQ(lookup("bob", 1).result, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// ldaps://: the directory's certificate must come from a trusted CA and be
// made for the name the entry connects to; anything else fails closed.
TEST_F(LdapDirectoryTest, LdapsVerifiesTheDirectory) {
    vtest::SlapdPeer slapd(vtest::SlapdPeer::Options{.tls = true});
    vtest::SlapdPeer other_name(vtest::SlapdPeer::Options{.tls = true, .cert_names = "DNS:other.test"});
    vtest::TempDir stranger;
    ASSERT_TRUE(vtest::make_test_certificate(stranger));

    // What LDAPTLS_CACERT sets in a server's environment.
    char* saved = nullptr;
    ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, &saved);
    struct Case {
        const char* name;
        const vtest::SlapdPeer* peer;
        std::string ca;
        int want;
    } cases[] = {
        {.name = "the directory's CA", .peer = &slapd, .ca = slapd.ca_file(), .want = 1},
        {.name = "another CA", .peer = &slapd, .ca = stranger.file("cert.pem"), .want = -1},
        {.name = "made for another name", .peer = &other_name, .ca = other_name.ca_file(), .want = -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, c.ca.c_str()), LDAP_OPT_SUCCESS);
        configure({vtest::ldap_entry_for(*c.peer, true)});
        EXPECT_EQ(cached("alice").has_value(), c.want == 1);
        CONNECTION_T conn;
        conn.ctimeout = 10;
        conn.dn = vtest::ldap_user_dn("alice");
        EXPECT_EQ(auth_ldap("alice", "secret", &conn), c.want);
        EXPECT_EQ(auth_ldap("alice", "wrong", &conn), c.want == 1 ? 0 : -1);
    }
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, saved);
    ldap_memfree(saved);
}

}  // namespace

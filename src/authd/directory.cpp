// The authentication service's directory look-up (see directory.h).

#include "authd/directory.h"

#include <ldap.h>
#include <strings.h>

#include <memory>
#include <vector>

namespace authd {

namespace {

// Any byte below 0x20, or 0x7f, counts. A DN or group name holding one is not reported, since the
// answer is written into a single header value.
bool has_control(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

struct LdapCloser {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
struct MessageFree {
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};

std::string ldap_text(int rc) { return std::string(ldap_err2string(rc)) + " (" + std::to_string(rc) + ")"; }

}  // namespace

std::string directory_login(std::string_view user) {
    // Keeps what follows the last backslash and precedes the first '@'. Example: "DOM\ann@realm"
    // gives "ann"; "DOM\" gives an empty login.
    const std::size_t slash = user.rfind('\\');
    if (slash != std::string_view::npos) user.remove_prefix(slash + 1);
    const std::size_t at = user.find('@');
    if (at != std::string_view::npos) user = user.substr(0, at);
    return std::string(user);
}

// The five characters the filter syntax reserves become a backslash and two hex digits; every
// other byte passes unchanged. Example: "a*(b" becomes "a\2a\28b".
std::string ldap_filter_escaped(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '*': out += "\\2a"; break;
            case '(': out += "\\28"; break;
            case ')': out += "\\29"; break;
            case '\\': out += "\\5c"; break;
            case '\0': out += "\\00"; break;
            default: out += c;
        }
    }
    return out;
}

std::string directory_filter(const std::string& pattern, std::string_view login) {
    const std::string escaped = ldap_filter_escaped(login);
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Each "%s" becomes the escaped login; a lone '%' or one before another letter is copied
        // as is. Example: "(uid=%s)" with "a*" gives "(uid=a\2a)".
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
            out += escaped;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string common_name(const std::string& dn) {
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || !parsed) return "";
    std::string name;
    // Only the first AVA of the leftmost RDN is read, and only when its type is cn in any case.
    // "CN=Staff,OU=Groups" gives "Staff"; "OU=Staff,DC=x" or a DN that does not parse gives an
    // empty name.
    if (parsed[0] && parsed[0][0]) {
        const LDAPAVA* ava = parsed[0][0];
        const std::string type(ava->la_attr.bv_val, ava->la_attr.bv_len);
        if (strcasecmp(type.c_str(), "cn") == 0) name.assign(ava->la_value.bv_val, ava->la_value.bv_len);
    }
    ldap_dnfree(parsed);
    return name;
}

DirectoryAnswer Directory::lookup(const std::string& user) const {
    DirectoryAnswer answer;
    const std::string login = directory_login(user);
    if (login.empty()) {
        answer.error = "no login in the user name";
        return answer;
    }
    LDAP* raw = nullptr;
    int rc = ldap_initialize(&raw, options_.uri.c_str());
    if (rc != LDAP_SUCCESS || !raw) {
        answer.error = "ldap_initialize: " + ldap_text(rc);
        return answer;
    }
    std::unique_ptr<LDAP, LdapCloser> ld(raw);
    const int version = LDAP_VERSION3;
    // Milliseconds to whole seconds, at least 1: 2500 ms gives 2 s, 800 ms gives 1 s. The same
    // value bounds the connection, each operation and the search.
    const long seconds = static_cast<long>(options_.timeout.count() / 1000);
    timeval tv{seconds > 0 ? seconds : 1, 0};
    const int limit = 2;  // one entry is an answer; two say the filter is ambiguous
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &tv);
    ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);

    berval credentials{};
    // Copied because berval takes a writable char pointer. An empty bind DN is passed as null, a
    // simple bind without a name.
    std::string password = options_.bind_password;
    credentials.bv_val = password.data();
    credentials.bv_len = password.size();
    rc = ldap_sasl_bind_s(ld.get(), options_.bind_dn.empty() ? nullptr : options_.bind_dn.c_str(), LDAP_SASL_SIMPLE,
                          &credentials, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        answer.error = "bind: " + ldap_text(rc);
        return answer;
    }

    const std::string filter = directory_filter(options_.filter, login);
    char member_of[] = "memberOf";
    char* attrs[] = {member_of, nullptr};
    LDAPMessage* res_raw = nullptr;
    rc = ldap_search_ext_s(ld.get(), options_.base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr,
                           nullptr, &tv, limit, &res_raw);
    std::unique_ptr<LDAPMessage, MessageFree> res(res_raw);
    // With a size limit of 2 the server answers with this code when a second entry exists; the
    // count check below covers a result that returns both entries anyway.
    if (rc == LDAP_SIZELIMIT_EXCEEDED) {
        answer.error = "more than one entry matches";
        return answer;
    }
    if (rc != LDAP_SUCCESS) {
        answer.error = "search: " + ldap_text(rc);
        return answer;
    }
    const int count = ldap_count_entries(ld.get(), res.get());
    if (count > 1) {
        answer.error = "more than one entry matches";
        return answer;
    }
    LDAPMessage* entry = ldap_first_entry(ld.get(), res.get());
    // No entry is not an error: found stays false and error stays empty, so the caller can tell an
    // unknown user from a failed look-up.
    if (count < 1 || !entry) return answer;

    char* dn_raw = ldap_get_dn(ld.get(), entry);
    const std::string dn = dn_raw ? dn_raw : "";
    if (dn_raw) ldap_memfree(dn_raw);
    // A semicolon separates the DN from the groups in info, so a DN holding one is refused rather
    // than reported ambiguously.
    if (dn.empty() || has_control(dn) || dn.find(';') != std::string::npos) {
        answer.error = "the entry's DN cannot be reported";
        return answer;
    }
    std::string groups;
    if (berval** values = ldap_get_values_len(ld.get(), entry, member_of)) {
        for (berval** v = values; *v; ++v) {
            const std::string name = common_name(std::string((*v)->bv_val, (*v)->bv_len));
            // Values that are not cn-first DNs, or whose name holds a control byte, a comma or a
            // semicolon, are skipped. Example: memberOf values "cn=A,ou=G" and "ou=B" give "A".
            if (name.empty() || has_control(name) || name.find_first_of(",;") != std::string::npos) continue;
            groups += (groups.empty() ? "" : ",") + name;
        }
        ldap_value_free_len(values);
    }
    answer.found = true;
    // Groups are comma-separated and may be empty. Example: "cn=u,dc=x;A,B", or "cn=u,dc=x;" with
    // no groups.
    answer.info = dn + ";" + groups;
    return answer;
}

}  // namespace authd

#pragma once
// The directory of the authentication service (optional): for a user the
// NTLM helper proved, the user's entry is searched by a filter in an LDAP
// directory and reported as "DN;group,group" (the DN, then the CN of each
// memberOf value). One connection per look-up, bound with the service
// account's password or anonymously, every operation bounded by a time-out.
// No locks: the settings are fixed once the service starts.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace authd {

struct DirectoryOptions {
    std::string uri;                    // ldap://host:port/ (or ldaps://)
    std::string base;                   // the search base
    std::string filter = "(uid=%s)";    // every %s becomes the escaped login
    std::string bind_dn;                // empty: anonymous
    std::string bind_password;          // read from the password file
    std::chrono::milliseconds timeout{5000};
};

// The login the directory knows a domain user by: "DOMAIN\name" and
// "name@REALM" give "name".
std::string directory_login(std::string_view user);

// `value` fit to stand inside an LDAP filter (RFC 4515): '*', '(', ')', '\'
// and NUL written as \2a, \28, \29, \5c and \00.
std::string ldap_filter_escaped(std::string_view value);

// The filter with every "%s" replaced by the escaped login.
std::string directory_filter(const std::string& pattern, std::string_view login);

// The value of the first RDN of `dn` when its type is "cn" (in any case),
// with the DN escapes undone; "" otherwise.
std::string common_name(const std::string& dn);

struct DirectoryAnswer {
    bool found = false;   // one entry matched
    std::string info;     // "DN;group,group" when found
    std::string error;    // why the look-up failed ("" when it ran)
};

class Directory {
public:
    explicit Directory(DirectoryOptions options) : options_(std::move(options)) {}
    // Looks `user` (as the helper named it) up. A DN or a group name that
    // could not stand in a header or in the list (a control character, ';'
    // in the DN, ',' or ';' in a group name) is left out: the entry is
    // reported without it, or not at all for such a DN.
    DirectoryAnswer lookup(const std::string& user) const;
    const DirectoryOptions& options() const { return options_; }

private:
    DirectoryOptions options_;
};

}  // namespace authd
